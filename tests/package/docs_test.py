"""docs/configuration.md names every key the configuration reader reads and every line it logs
for a refused value, so the reference page cannot silently fall behind the reader. The newcomer's
pages must not name what no longer exists: every message type of docs/host-api.md (code,
enumerator, body struct, Python callback) against the type codes, the message catalogue and the
Python module; every callback and Context method against QNOMSApi.h and the module; every field of
docs/reference-data.md against the fields the reference-data readers query.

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
    failures += check_newcomer_pages(src)
    failures += check_run_lines(src)
    for f in failures:
        print(f)
    return 1 if failures else 0


def read(src, rel):
    return open(os.path.join(src, rel)).read()


def table_rows(page, first_header):
    """The cells of every row of the tables whose first header cell is first_header."""
    rows, inside = [], False
    for line in page.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("|") else None
        if cells is None:
            inside = False
        elif cells[0] == first_header:
            inside = True
        elif inside and not set(cells[0]) <= set("-: "):
            rows.append(cells)
    return rows


def code(cell):
    """The text of a cell's first `code span`, or None."""
    m = re.search(r"`([^`]+)`", cell)
    return m.group(1) if m else None


def check_newcomer_pages(src):
    failures = []
    mtypes = {"MSG_" + name: int(value)
              for name, value in re.findall(r"X\(\s*\w+,\s*(\w+),\s*(\d+)\)", read(src, "QNBasic/QNMType.h"))}
    structs = dict(re.findall(r"^message (\w+)\b.*\bcode=(\w+)", read(src, "backtest/catalogue/messages.desc"), re.M))
    bindings = read(src, "backtest/pybind11/PyBindings.cpp")
    api = read(src, "backtest/QNOMSApi.h")
    page = read(src, "docs/host-api.md")

    types = table_rows(page, "code")
    if len(types) < 10:
        failures.append("docs/host-api.md: message table not found")
    for cells in types:
        number, enum, struct, callback = cells[0], code(cells[1]), code(cells[2]), code(cells[3])
        if mtypes.get(enum) != int(number):
            failures.append("docs/host-api.md: type %s %s is not a message type code" % (number, enum))
        if structs.get(struct) != enum:
            failures.append("docs/host-api.md: %s is not the catalogue's body of %s" % (struct, enum))
        if callback and '"%s"' % callback not in bindings:
            failures.append("docs/host-api.md: Python callback %s does not exist" % callback)

    callbacks = table_rows(page, "language")
    if len(callbacks) < 5:
        failures.append("docs/host-api.md: callback table not found")
    for cells in callbacks:
        name, signature = code(cells[1]), code(cells[2])
        if cells[0] == "C++":
            if "virtual void %s(" % name not in api or name not in signature:
                failures.append("docs/host-api.md: QNOMSSpi has no %s" % name)
            else:
                params = re.search(r"virtual void %s\(([^)]*)\)" % name, api).group(1)
                if params not in signature:
                    failures.append("docs/host-api.md: %s takes (%s), not %s" % (name, params, signature))
        elif '"%s"' % name not in bindings:
            failures.append("docs/host-api.md: Python callback %s does not exist" % name)

    # Every Context method the page names, with the parameter names Python accepts.
    for name, params in re.findall(r"`(?:ctx\.)?([A-Z]\w+)\(([\w, ]*)\)`", page):
        if '"%s"' % name in bindings and '.def("%s"' % name not in bindings:
            continue  # a strategy callback, checked above
        if '.def("%s"' % name not in bindings:
            if "virtual %s" % name not in api and (" %s(" % name) not in api:
                failures.append("docs/host-api.md: %s is neither a Context method nor an API call" % name)
            continue
        for param in [p.strip() for p in params.split(",") if p.strip() and p.strip() != "..."]:
            if 'py::arg("%s")' % param not in bindings:
                failures.append("docs/host-api.md: %s has no parameter %s" % (name, param))

    readers = "".join(read(src, os.path.join("backtest", f)) for f in sorted(os.listdir(os.path.join(src, "backtest")))
                      if f.endswith((".h", ".cpp")))
    fields = table_rows(read(src, "docs/reference-data.md"), "collection (configuration key)")
    if len(fields) < 8:
        failures.append("docs/reference-data.md: field table not found")
    for cells in fields:
        field = code(cells[1])
        if '"%s"' % field not in readers:
            failures.append("docs/reference-data.md: the readers query no field %s" % field)
    return failures


# Lines of a run that the pages list: (source, page, the text a call must hold to be one of them;
# None for every logged line of the source).
RUN_LINES = [
    ("backtest/SessionWatch.cpp", "docs/configuration.md", None),
    ("backtest/FileOrderStreamGenerator.cpp", "docs/configuration.md", None),
    ("backtest/UserOrdersPreprocessor.cpp", "docs/host-api.md", "strategy orders refused"),
    ("backtest/pybind11/PyBindings.cpp", "docs/host-api.md", "SendOrder: Invalid instr \\\""),
]


def check_run_lines(src):
    """Every text piece of the lines about refused orders and market data outside the sessions,
    and the reasons they name, is on the page that lists them."""
    failures = []
    reasons = re.findall(r'return "([^"]+)";', read(src, "backtest/TradingTimeManager.cpp"))
    for source, page_name, marker in RUN_LINES:
        code = read(src, source)
        page = read(src, page_name).replace("\n", " ")
        pieces = []
        for call in re.finditer(r"QN_LOG_(?:ERROR|INFO)\((.*?)\);", code, flags=re.S):
            if marker is not None and marker not in call.group(1):
                continue
            for literal in re.findall(r'"((?:[^"\\]|\\.)*)"', call.group(1)):
                if "%" not in literal:
                    pieces.append(literal.replace('\\"', '"'))
        if not pieces:
            failures.append("no run line found in %s" % source)
        for piece in pieces:
            if len(piece.strip()) >= 4 and piece.strip() not in page:
                failures.append("run line not described in %s: %s" % (page_name, piece))
        for reason in ("outside trading time", "no sessions for the instrument", "unreadable instrument"):
            if reason not in reasons:
                failures.append("reason not in TradingTimeManager.cpp: " + reason)
            elif marker is not None and reason not in page:
                failures.append("reason not described in %s: %s" % (page_name, reason))
    return failures


if __name__ == "__main__":
    sys.exit(main())
