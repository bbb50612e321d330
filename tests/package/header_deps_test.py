"""Headers outside qnMongoDB/ and dfview/ pull in neither the MongoDB driver nor zlib or zstd, so
a host that includes the engine's headers needs none of their include paths or headers.

Usage: header_deps_test.py <c++ compiler> <source dir> <generated dir>
Each header is preprocessed on its own with only those two include directories; a header that is
not found there (a driver's, jsoncpp's) is listed by name instead of failing. The test fails when
the dependency list of a header names a driver or decompressor header.
"""
import os
import subprocess
import sys

SCANNED = ["QNBasic", "backtest"]
SKIPPED = ["backtest/pybind11"]  # built against the Python headers, never included by hosts
FORBIDDEN = ["bson.h", "bson/", "mongoc", "zlib.h", "zconf.h", "zstd.h"]


def headers(src, gen):
    found = []
    for top in SCANNED:
        for root, _dirs, files in os.walk(os.path.join(src, top)):
            rel = os.path.relpath(root, src)
            if any(rel == s or rel.startswith(s + "/") for s in SKIPPED):
                continue
            found += [os.path.join(root, f) for f in files if f.endswith(".h")]
    found += [os.path.join(gen, "backtest", "backtest_autogen.h")]
    return sorted(found)


def main():
    cxx, src, gen = sys.argv[1:4]
    failures = []
    checked = headers(src, gen)
    for header in checked:
        run = subprocess.run([cxx, "-std=c++17", "-x", "c++", "-M", "-MG", "-I", src, "-I", gen, header],
                             capture_output=True, text=True)
        name = os.path.relpath(header, src) if header.startswith(src) else header
        if run.returncode != 0:
            failures.append("%s: cannot be preprocessed alone:\n%s" % (name, run.stderr.strip()))
            continue
        deps = run.stdout.replace("\\\n", " ").split()
        bad = sorted({d for d in deps for piece in FORBIDDEN if piece in d})
        if bad:
            failures.append("%s pulls in %s" % (name, ", ".join(bad)))
    print("%d headers checked" % len(checked))
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
