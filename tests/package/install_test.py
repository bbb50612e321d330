"""Installs the build into a temporary prefix and builds the example host against the installed
package alone: once through find_package(qnbacktest) and once through pkg-config. Each host must
run against the installed library (a configuration that does not exist gives the engine's refusal,
not a loader error), and each installed Python module must import with only the prefix on its path.

Usage: install_test.py <cmake> <generator> <c++ compiler> <build dir> <source dir> [<python>...]
QNBT_HOST_FLAGS holds compiler flags every host of this build needs (the sanitizer runtimes of an
instrumented library).
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

CMAKE_PROJECT = """cmake_minimum_required(VERSION 3.16)
project(installed_host LANGUAGES CXX)
find_package(qnbacktest 1 REQUIRED)
add_executable(host host_example.cpp)
target_link_libraries(host PRIVATE qnbacktest::qnbacktest)
"""

# Built with -std=c++20 followed by the pkg-config flags.
CXX20_HOST = """#include "backtest/QNOMSApi.h"
static_assert(__cplusplus >= 202002L, "the pkg-config flags lowered the host's C++ standard");
int main() { return 0; }
"""

# Prints the module's file and every libqnbacktest the process has mapped.
IMPORT_CHECK = """import qnbacktestpy
print(qnbacktestpy.__file__)
print("\\n".join(sorted({l.split()[-1] for l in open("/proc/self/maps") if "libqnbacktest" in l})))
"""


def run(cmd, env=None, cwd=None):
    print("$ " + " ".join(cmd), flush=True)
    done = subprocess.run(cmd, env=env, cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stdout.write(done.stdout + done.stderr)
        raise SystemExit("failed: %s (exit %d)" % (cmd[0], done.returncode))
    return done


def check_host(host, prefix, soname):
    """The host records the library's versioned SONAME, starts against the installed library and
    is refused a missing configuration."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(libqnbacktest[^\]]*)\]", run(["readelf", "-d", host]).stdout)
    if needed != [soname]:
        raise SystemExit("%s needs %s, not the SONAME %s" % (host, needed, soname))
    libs = run(["ldd", host]).stdout
    line = next((l for l in libs.splitlines() if "libqnbacktest.so" in l), "")
    if os.path.realpath(prefix) not in os.path.realpath(line.split("=>")[-1].split()[0]):
        raise SystemExit("%s does not load the installed library: %s" % (host, line.strip()))
    done = subprocess.run([host, os.path.join(prefix, "no-such-config.json")],
                          capture_output=True, text=True, env=dict(os.environ, TZ="Asia/Shanghai"))
    if done.returncode != 1 or "was refused" not in done.stderr:
        raise SystemExit("host did not run as expected (exit %d):\n%s%s"
                         % (done.returncode, done.stdout, done.stderr))


def check_library(prefix):
    """libqnbacktest.so links to libqnbacktest.so.N (the SONAME), which links to the file."""
    libs = glob.glob(os.path.join(prefix, "lib*", "libqnbacktest.so"))
    if len(libs) != 1:
        raise SystemExit("expected one installed libqnbacktest.so, found %s" % libs)
    real = os.path.realpath(libs[0])
    found = re.search(r"\(SONAME\)\s+Library soname: \[([^\]]+)\]", run(["readelf", "-d", real]).stdout)
    soname = found.group(1) if found else ""
    if not re.fullmatch(r"libqnbacktest\.so\.\d+", soname):
        raise SystemExit("installed library %s has SONAME %r, not libqnbacktest.so.N" % (real, soname))
    link = os.path.join(os.path.dirname(libs[0]), soname)
    if not os.path.islink(link) or os.path.realpath(link) != real:
        raise SystemExit("%s is not installed as a link to %s" % (link, real))
    return soname


def check_included_headers(prefix):
    """Every engine header an installed header includes is installed too."""
    top = glob.glob(os.path.join(prefix, "include", "qnbacktest"))[0]
    missing = []
    for header in glob.glob(os.path.join(top, "**", "*.h"), recursive=True):
        with open(header) as f:
            for name in re.findall(r'^\s*#\s*include\s+"([^"]+)"', f.read(), re.M):
                if not os.path.isfile(os.path.join(top, name)):
                    missing.append("%s includes %s, which is not installed" % (os.path.relpath(header, top), name))
    if missing:
        raise SystemExit("\n".join(missing))


def sanitizer_preload(cxx, host_flags):
    """An interpreter is not instrumented: an instrumented module needs the runtimes loaded first."""
    if not any(f.startswith("-fsanitize") for f in host_flags):
        return {}
    libs = [run([cxx, "-print-file-name=" + lib]).stdout.strip() for lib in ("libasan.so", "libubsan.so")]
    return {"LD_PRELOAD": " ".join(libs), "ASAN_OPTIONS": "detect_leaks=0"}


def main():
    cmake, generator, cxx, build, source = sys.argv[1:6]
    pythons = sys.argv[6:]
    host_flags = os.environ.get("QNBT_HOST_FLAGS", "").split()
    # An instrumented tool reports the leaks of its early exit; they are not what is checked here.
    tool_env = {"ASAN_OPTIONS": "detect_leaks=0"}
    with tempfile.TemporaryDirectory(prefix="qnbt-install-") as tmp:
        prefix = os.path.join(tmp, "prefix")
        run([cmake, "--install", build, "--prefix", prefix])
        soname = check_library(prefix)
        check_included_headers(prefix)

        # Nothing of the source or build tree is reachable: the host source stands alone.
        host_dir = os.path.join(tmp, "host")
        os.makedirs(host_dir)
        shutil.copy(os.path.join(source, "examples", "host_example.cpp"), host_dir)
        with open(os.path.join(host_dir, "CMakeLists.txt"), "w") as f:
            f.write(CMAKE_PROJECT)

        # 1. The CMake package.
        host_build = os.path.join(tmp, "host-build")
        run([cmake, "-S", host_dir, "-B", host_build, "-G", generator,
             "-DCMAKE_CXX_COMPILER=" + cxx, "-DCMAKE_PREFIX_PATH=" + prefix,
             "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF", "-DCMAKE_CXX_FLAGS=" + " ".join(host_flags)])
        run([cmake, "--build", host_build])
        check_host(os.path.join(host_build, "host"), prefix, soname)

        # 2. The pkg-config file.
        pc = glob.glob(os.path.join(prefix, "lib*", "**", "qnbacktest.pc"), recursive=True)
        if len(pc) != 1:
            raise SystemExit("expected one installed qnbacktest.pc, found %s" % pc)
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.dirname(pc[0]))
        flags = run(["pkg-config", "--cflags", "--libs", "qnbacktest"], env=env).stdout.split()
        pc_host = os.path.join(tmp, "host-pc")
        run([cxx, os.path.join(host_dir, "host_example.cpp"), "-o", pc_host] + host_flags + flags)
        check_host(pc_host, prefix, soname)
        # A host on a newer standard keeps it: the file's flags come after the host's own.
        newer = os.path.join(host_dir, "cxx20_host.cpp")
        with open(newer, "w") as f:
            f.write(CXX20_HOST)
        run([cxx, "-std=c++20", newer, "-o", os.path.join(tmp, "host-cxx20")] + host_flags + flags)

        # The tools that make a host's own data and reference data, and the database launcher:
        # usable from the prefix alone.
        for tool, usage in (("qnbt-datawriter", "usage:"), ("qnbt_mongo_load", "usage:")):
            path = os.path.join(prefix, "bin", tool)
            if not os.access(path, os.X_OK):
                raise SystemExit("%s is not installed in %s/bin" % (tool, prefix))
            done = subprocess.run([path], capture_output=True, text=True, env=dict(os.environ, **tool_env))
            if usage not in done.stdout + done.stderr:
                raise SystemExit("installed %s does not run: %s%s" % (tool, done.stdout, done.stderr))
        for name in ("README.md", "MongoServerLauncher.java", "pom.xml"):
            if not os.path.isfile(os.path.join(prefix, "share", "qnbacktest", "mongo-server", name)):
                raise SystemExit("the database launcher's %s is not installed" % name)

        # 3. The Python modules.
        for python in pythons:
            tag = run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"]).stdout.strip()
            site = glob.glob(os.path.join(prefix, "lib*", "python" + tag, "site-packages"))
            if len(site) != 1:
                raise SystemExit("no installed module directory for Python %s" % tag)
            env = dict(os.environ, PYTHONPATH=site[0], TZ="Asia/Shanghai", **sanitizer_preload(cxx, host_flags))
            env.pop("LD_LIBRARY_PATH", None)
            out = run([python, "-c", IMPORT_CHECK], env=env, cwd=tmp).stdout.split()
            real_prefix = os.path.realpath(prefix)
            if len(out) < 2 or not all(os.path.realpath(p).startswith(real_prefix) for p in out):
                raise SystemExit("Python %s loaded files from outside the prefix: %s" % (tag, out))
    print("installed package builds and runs the example host")
    return 0


if __name__ == "__main__":
    sys.exit(main())
