"""scripts/run_example.sh builds what the example runs and nothing else: the build commands of
the targets it names (all of them when it names none) make the example's programs, the library
and the data tools, and no test program, benchmark or fuzz target.

Usage: example_targets_test.py <ninja> <build dir> <source dir>
Asks ninja for every command of those targets, whether or not it is up to date.
"""
import re
import shlex
import subprocess
import sys

# Where test programs, benchmarks and fuzz targets are built, and their libraries.
FORBIDDEN = re.compile(r"^(tests|bench|fuzz)/|gtest|gmock|benchmark")
# What examples/run.sh runs.
NEEDED = ["examples/qnbt_example_host", "examples/qnbt_example_ticks",
          "tools/datawriter/qnbt-datawriter", "tools/qnbt_mongo_load"]


def build_targets(script):
    """The --target arguments of the script's `cmake --build` line; ["all"] without one."""
    for line in script.splitlines():
        words = shlex.split(line, comments=True)
        if words[:2] == ["cmake", "--build"]:
            targets = [words[i + 1] for i, w in enumerate(words[:-1]) if w in ("--target", "-t")]
            return targets or ["all"]
    raise SystemExit("scripts/run_example.sh has no `cmake --build` line")


def outputs(command):
    """The files a compile or link command writes (its -o arguments)."""
    words = command.split()
    return [words[i + 1] for i, w in enumerate(words[:-1]) if w == "-o"]


def main():
    ninja, build, src = sys.argv[1:4]
    with open(src + "/scripts/run_example.sh") as f:
        targets = build_targets(f.read())
    commands = subprocess.run([ninja, "-C", build, "-t", "commands"] + targets, check=True,
                              capture_output=True, text=True).stdout.splitlines()
    made = [o for c in commands for o in outputs(c)]
    failures = ["%s builds %s" % (" ".join(targets), o) for o in made if FORBIDDEN.search(o)]
    failures += ["%s does not build %s" % (" ".join(targets), n) for n in NEEDED if n not in made]
    if not any(re.match(r"libqnbacktest\.so", o) for o in made):
        failures.append("%s does not build libqnbacktest.so" % " ".join(targets))
    print("run_example.sh builds %s: %d commands, %d files" % (" ".join(targets), len(commands), len(made)))
    for line in failures[:40]:
        print(line)
    if len(failures) > 40:
        print("... and %d more" % (len(failures) - 40))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
