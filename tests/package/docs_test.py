"""docs/configuration.md names every key the configuration reader reads and every line it logs
for a refused value, so the reference page cannot silently fall behind the reader.

Usage: docs_test.py <source dir>
"""
import os
import re
import sys

READER = "backtest/Config.cpp"
PAGE = "docs/configuration.md"
# Members of the reader's own JSON writer settings, not of the configuration.
NOT_KEYS = {"indentation"}


def main():
    src = sys.argv[1]
    code = open(os.path.join(src, READER)).read()
    page = open(os.path.join(src, PAGE)).read()
    failures = []

    keys = sorted(set(re.findall(r'\["([A-Za-z_]+)"\]', code)) - NOT_KEYS)
    for key in keys:
        if "`%s`" % key not in page and "`%s." % key not in page and ".%s`" % key not in page:
            failures.append("key not described: " + key)

    # Every text piece of every logged error (pieces of a few characters, such as a closing
    # quote, say nothing alone), and the texts handed to the helper that logs a missing detail
    # object.
    lines = []
    for call in re.finditer(r"QN_LOG_ERROR\((.*?)\);", code, flags=re.S):
        for literal in re.findall(r'"((?:[^"\\]|\\.)*)"', call.group(1)):
            if "%" not in literal:  # a time format, not words of the line
                lines.append(literal.replace('\\"', '"'))
    lines += re.findall(r'detailPresent\(\w+, "([^"]*)"\)', code)
    for line in lines:
        if len(line.strip()) >= 4 and line.strip() not in page:
            failures.append("error line not described: " + line)

    print("%d keys and %d error lines checked" % (len(keys), len(lines)))
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
