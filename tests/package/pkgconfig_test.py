"""qnbacktest.pc for each way CMAKE_INSTALL_LIBDIR is given: relative (the file finds the prefix
from where it lies, so a moved tree still works) and absolute (outside the prefix: named as it
is). It never imposes a C++ standard on the host and names Boost's include directory.

Usage: pkgconfig_test.py <cmake> <source dir>
Installs only the pkg-config rules of the project, from a small project of their own.
"""
import os
import shutil
import subprocess
import sys
import tempfile

PROJECT = """cmake_minimum_required(VERSION 3.16)
project(qnbacktest VERSION 1.2.3 LANGUAGES NONE)
include(GNUInstallDirs)
include({src}/cmake/PkgConfig.cmake)
qnbt_install_pkgconfig({src}/cmake/qnbacktest.pc.in /opt/boost-test/include 1.65)
"""


def run(cmd, env=None):
    done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit("failed: %s\n%s%s" % (" ".join(cmd), done.stdout, done.stderr))
    return done.stdout.strip()


def variables(pcdir):
    env = dict(os.environ, PKG_CONFIG_PATH=pcdir, PKG_CONFIG_ALLOW_SYSTEM_CFLAGS="1")
    get = lambda v: run(["pkg-config", "--variable=" + v, "qnbacktest"], env=env)
    return {"libdir": get("libdir"), "includedir": get("includedir"),
            "cflags": run(["pkg-config", "--cflags", "qnbacktest"], env=env),
            "libs": run(["pkg-config", "--libs", "qnbacktest"], env=env)}


def main():
    cmake, src = sys.argv[1:3]
    failures = []
    with tempfile.TemporaryDirectory(prefix="qnbt-pc-") as tmp:
        project = os.path.join(tmp, "project")
        os.makedirs(project)
        with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT.format(src=src))
        elsewhere = os.path.join(tmp, "elsewhere", "lib64")
        # (CMAKE_INSTALL_LIBDIR, where the file lands and the libdir it gives, relative to the prefix
        # unless absolute; whether moving the prefix moves libdir with it)
        cases = [("lib", "lib", True),
                 ("lib/x86_64-linux-gnu", "lib/x86_64-linux-gnu", True),
                 (elsewhere, elsewhere, False)]
        for n, (setting, libdir, relocatable) in enumerate(cases):
            build = os.path.join(tmp, "build%d" % n)
            prefix = os.path.join(tmp, "prefix%d" % n)
            run([cmake, "-S", project, "-B", build, "-DCMAKE_INSTALL_LIBDIR=" + setting])
            run([cmake, "--install", build, "--prefix", prefix])
            want_lib = libdir if os.path.isabs(libdir) else os.path.join(prefix, libdir)
            pcdir = os.path.join(want_lib, "pkgconfig")
            if not os.path.isfile(os.path.join(pcdir, "qnbacktest.pc")):
                failures.append("%s: no qnbacktest.pc in %s" % (setting, pcdir))
                continue
            got = variables(pcdir)
            checks = [("libdir", os.path.realpath(got["libdir"]) == os.path.realpath(want_lib)),
                      ("includedir", os.path.realpath(got["includedir"])
                       == os.path.realpath(os.path.join(prefix, "include", "qnbacktest"))),
                      ("no -std", "-std=" not in got["cflags"]),
                      ("Boost", "-I/opt/boost-test/include" in got["cflags"].split()),
                      ("library", "-lqnbacktest" in got["libs"].split())]
            for what, ok in checks:
                if not ok:
                    failures.append("%s: wrong %s: %s" % (setting, what, got))
            if relocatable:
                moved = prefix + "-moved"
                shutil.move(prefix, moved)
                got = variables(os.path.join(moved, libdir, "pkgconfig"))
                if os.path.realpath(got["libdir"]) != os.path.realpath(os.path.join(moved, libdir)):
                    failures.append("%s: a moved prefix keeps the old libdir: %s" % (setting, got["libdir"]))
            elif "${pcfiledir}" in open(os.path.join(pcdir, "qnbacktest.pc")).read():
                failures.append("%s: a libdir outside the prefix is given relative to the file" % setting)
    print("%d libdir settings checked" % len(cases))
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
