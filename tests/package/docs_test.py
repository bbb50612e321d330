"""docs/configuration.md names every key the configuration reader reads and every line it logs
for a refused value, so the reference page cannot silently fall behind the reader. The newcomer's
pages must not name what no longer exists: every message type of docs/host-api.md (code,
enumerator, body struct, Python callback) against the type codes, the message catalogue and the
Python module; every callback and Context method against QNOMSApi.h and the module; every field of
docs/reference-data.md against the fields the reference-data readers query. The result codes of
docs/host-api.md against QNOMSApi.h, its bar fields against the message catalogue, and its flag
operators against the Python module when one is built for this interpreter. The grace after a
session's end that docs/execution-models.md states against backtest/TimePolicy.h, and the
tick-by-tick record types and fields of docs/tools.md against the catalogue and the tick model.

Usage: docs_test.py <source dir> [<directory of the qnbacktestpy modules>]
"""
import glob
import os
import re
import sys

# The configuration's readers: one a section, each declaring its keys (SectionKeys) beside it.
READERS = "backtest/Config*.cpp"
PAGE = "docs/configuration.md"
# Members of the reader's own JSON reader and writer settings, not of the configuration.
NOT_KEYS = {"indentation", "precision", "rejectDupKeys", "failIfExtra"}


def main():
    src = sys.argv[1]
    code = "".join(open(path).read() for path in sorted(glob.glob(os.path.join(src, READERS))))
    page = open(os.path.join(src, PAGE)).read()
    failures = []

    # The keys each section declares, and those read by name.
    keys = set(re.findall(r'\["([A-Za-z_]+)"\]', code))
    keys |= set(re.findall(r'\.(?:at|text|flag|whole|number|object)\("([A-Za-z_]+)"', code))
    for declaration in re.finditer(r"SectionKeys \w+ = \{(.*?)\};", code, flags=re.S):
        keys |= set(re.findall(r'"([A-Za-z_]+)"', declaration.group(1)))
    keys = sorted(keys - NOT_KEYS)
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
    lines += re.findall(r'detailPresent\([^,]*, "([^"]*)"\)', code)
    for line in lines:
        if len(line.strip()) >= 4 and line.strip() not in page:
            failures.append("error line not described: " + line)

    print("%d keys and %d error lines checked" % (len(keys), len(lines)))
    failures += check_newcomer_pages(src)
    failures += check_result_codes(src)
    failures += check_bar_fields(src)
    failures += check_snapshot_fields(src)
    failures += check_flag_operators(src, sys.argv[2] if len(sys.argv) > 2 else None)
    failures += check_run_lines(src)
    failures += check_session_grace(src)
    failures += check_tick_data_fields(src)
    failures += check_run_results(src)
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


def check_result_codes(src):
    """Every result code the host page names, in its table or as "<n> (`NAME`)", is the code of
    that name in QNOMSApi.h, and every code of QNOMSError is explained."""
    failures = []
    codes = {name: int(value) for name, value in re.findall(r"\b(QNOMS_\w+) = (\d+)", read(src, "backtest/QNOMSApi.h"))}
    page = read(src, "docs/host-api.md")
    named = [(cells[0], code(cells[1])) for cells in table_rows(page, "result")]
    if len(named) < 4:
        failures.append("docs/host-api.md: result code table not found")
    named += re.findall(r"\b(\d+)\s+\(`(QNOMS_\w+)`", page)
    for number, name in named:
        if codes.get(name) != int(number):
            failures.append("docs/host-api.md: %s is not result code %s" % (name, number))
    for name in sorted(set(codes) - {n for _, n in named}):
        failures.append("docs/host-api.md: result code %s is not explained" % name)
    return failures


def check_bar_fields(src):
    """The bar message's table names exactly the fields of msg_data_kline in the catalogue."""
    failures = []
    desc = read(src, "backtest/catalogue/messages.desc")
    body = re.search(r"^message msg_data_kline\b.*?\n((?:[ \t]+\d.*\n)+)", desc, re.M)
    fields = {line.split()[2] for line in body.group(1).splitlines() if len(line.split()) >= 4}
    page = read(src, "docs/host-api.md")
    section = page.find("## The bar message")
    if section < 0:
        return ["docs/host-api.md: no section \"The bar message\""]
    described = set()
    for cells in table_rows(page[section:], "field"):
        described.update(re.findall(r"`(\w+)`", cells[0]))
    for name in sorted(described - fields):
        failures.append("docs/host-api.md: the bar message has no field %s" % name)
    for name in sorted(fields - described):
        failures.append("docs/host-api.md: bar field %s is not described" % name)
    return failures


def check_snapshot_fields(src):
    """The exchange-neutral snapshot's table names exactly the fields of msg_qn_snapshot_data."""
    desc = read(src, "backtest/catalogue/messages.desc")
    body = re.search(r"^message msg_qn_snapshot_data\b.*?\n((?:[ \t]+\d.*\n)+)", desc, re.M)
    fields = {line.split()[2] for line in body.group(1).splitlines() if len(line.split()) >= 4}
    page = read(src, "docs/host-api.md")
    start = page.find("## The exchange-neutral snapshot")
    if start < 0:
        return ["docs/host-api.md: no section \"The exchange-neutral snapshot\""]
    end = page.find("\n## ", start + 1)
    described = set()
    for cells in table_rows(page[start:end if end > 0 else len(page)], "field"):
        described.update(re.findall(r"`(\w+)`", cells[0]))
    failures = ["docs/host-api.md: the snapshot has no field %s" % n for n in sorted(described - fields)]
    failures += ["docs/host-api.md: snapshot field %s is not described" % n for n in sorted(fields - described)]
    return failures


def check_flag_operators(src, module_dir):
    """Every flag combination the host page writes (`q.A | q.B`, in text and examples) works in the
    module and gives the value the page states for it."""
    page = read(src, "docs/host-api.md")
    expressions = set(re.findall(r"q\.\w+(?:\s*[|&^]\s*q\.\w+)+", page))
    if not expressions:
        return ["docs/host-api.md: no flag combination found"]
    import sysconfig
    module = os.path.join(module_dir or "", "qnbacktestpy" + (sysconfig.get_config_var("EXT_SUFFIX") or ""))
    if not module_dir or not os.path.exists(module):
        # The Python suites check the module with every interpreter it is built for.
        print("flag operators not checked: no module %s for this interpreter" % module)
        return []
    sys.path.insert(0, module_dir)
    try:
        import qnbacktestpy as q
    except ImportError as e:
        return ["flag operators: %s does not import: %s" % (module, e)]
    failures = []
    for text in sorted(expressions):
        try:
            value = eval(text, {"q": q})
        except Exception as e:  # noqa: BLE001 - what the page promises must not raise at all
            failures.append("docs/host-api.md: %s raises %s: %s" % (text, type(e).__name__, e))
            continue
        if type(value) is not int:
            failures.append("docs/host-api.md: %s gives %r, not a plain integer" % (text, value))
    # The values the page states: "`q.FUTURES_CLOSE` (`0x30000`)", "`q.A & q.B` is `0x20000`".
    stated = re.findall(r"`(q\.[\w.|&^ ]+)`(?: is|) \(?`(0x[0-9a-fA-F]+)`", page)
    for text, value in stated:
        try:
            wrong = eval(text, {"q": q}) != int(value, 16)
        except Exception as e:  # noqa: BLE001
            wrong = "%s: %s" % (type(e).__name__, e)
        if wrong:
            failures.append("docs/host-api.md: %s is not %s%s" % (text, value, "" if wrong is True else " (%s)" % wrong))
    print("%d flag combinations and %d stated values checked" % (len(expressions), len(stated)))
    return failures


# Lines of a run that the pages list: (source, page, the text a call must hold to be one of them;
# None for every logged line of the source).
RUN_LINES = [
    ("backtest/SessionWatch.cpp", "docs/configuration.md", None),
    ("backtest/FileOrderStreamGenerator.cpp", "docs/configuration.md", None),
    ("backtest/UserOrdersPreprocessor.cpp", "docs/host-api.md", "strategy orders refused"),
    ("backtest/pybind11/PyBindings.cpp", "docs/host-api.md", "SendOrder: Invalid instr \\\""),
    ("backtest/pybind11/PyBindings.cpp", "docs/host-api.md", "is named like a callback"),
    ("backtest/UserOrdersPreprocessor.cpp", "docs/host-api.md", "refused, PublishEvent returned 4"),
    ("backtest/OMSApiImp.cpp", "docs/host-api.md", "MSG_DATA_KLINE"),
    ("backtest/OMSApiImp.cpp", "docs/host-api.md", "replays nothing"),
    ("backtest/OutputReport.cpp", "docs/host-api.md", "report file"),
    ("backtest/HistClientTimer.cpp", "docs/host-api.md", "timer failed"),
    ("backtest/HistClientTimer.cpp", "docs/host-api.md", "just skip it"),
]


def check_run_lines(src):
    """Every text piece of the lines about refused orders and market data outside the sessions,
    and the reasons they name, is on the page that lists them."""
    failures = []
    reasons = re.findall(r'return "([^"]+)";', read(src, "backtest/TradingTimeManager.cpp"))
    for source, page_name, marker in RUN_LINES:
        code = read(src, source)
        page = re.sub(r"\s+", " ", read(src, page_name))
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


def check_session_grace(src):
    """docs/execution-models.md states the time after a session's end that still fills as the
    engine's constant in backtest/TimePolicy.h holds it."""
    m = re.search(r"kSessionEndGraceSeconds = (\d+);", read(src, "backtest/TimePolicy.h"))
    if not m:
        return ["backtest/TimePolicy.h: no kSessionEndGraceSeconds"]
    seconds = int(m.group(1))
    words = {1: "one second", 2: "two seconds", 3: "three seconds"}.get(seconds, "%d seconds" % seconds)
    page = read(src, "docs/execution-models.md").replace("\n", " ")
    if "at most %s after it" % words not in page:
        return ["docs/execution-models.md: the session's grace is not stated as \"at most %s after it\"" % words]
    return []


def catalogue(src):
    """Every message and element of the catalogue: name -> (base, {field: type})."""
    entries, current = {}, None
    for line in read(src, "backtest/catalogue/messages.desc").splitlines():
        head = re.match(r"^(?:message|element) (\w+)\b(.*)", line)
        if head:
            base = re.search(r"\bbase=(\w+)", head.group(2))
            current = entries.setdefault(head.group(1), (base.group(1) if base else None, {}))
            continue
        cells = line.split()
        if current is not None and line[:1] in " \t" and len(cells) >= 4 and cells[2] != "-":
            current[1][cells[2]] = cells[3]
    return entries


def fields_of(entries, name):
    base, fields = entries.get(name, (None, {}))
    result = dict(fields_of(entries, base)) if base else {}
    result.update(fields)
    return result


def check_tick_data_fields(src):
    """docs/tools.md: the tick-by-tick records for tick_match name their type codes' bodies, and
    every field the page says the model reads is a field of that body (a dotted name through its
    element) and is read by backtest/TickMatching.cpp."""
    page = read(src, "docs/tools.md")
    start = page.find("## Tick-by-tick stock data")
    if start < 0:
        return ["docs/tools.md: no section \"Tick-by-tick stock data\""]
    end = page.find("\n## ", start + 1)
    section = page[start:end if end > 0 else len(page)]
    mtypes = {int(value): "MSG_" + name
              for name, value in re.findall(r"X\(\s*\w+,\s*(\w+),\s*(\d+)\)", read(src, "QNBasic/QNMType.h"))}
    desc = read(src, "backtest/catalogue/messages.desc")
    structs = dict(re.findall(r"^message (\w+)\b.*\bcode=(\w+)", desc, re.M))
    entries = catalogue(src)
    model = read(src, "backtest/TickMatching.cpp")
    failures, bodies = [], {}
    records = table_rows(section, "exchange")
    if len(records) < 4:
        failures.append("docs/tools.md: tick-by-tick record table not found")
    for cells in records:
        number, struct = int(cells[2]), code(cells[3])
        bodies[number] = struct
        if structs.get(struct) != mtypes.get(number):
            failures.append("docs/tools.md: %s is not the body of type %d" % (struct, number))
    rows = table_rows(section, "record")
    if len(rows) < 10:
        failures.append("docs/tools.md: tick-by-tick field table not found")
    for cells in rows:
        struct = bodies.get(int(cells[0]))
        for name in re.findall(r"`([\w.]+)`", cells[1]):
            owner, parts = struct, name.split(".")
            for i, part in enumerate(parts):
                fields = fields_of(entries, owner)
                if part not in fields:
                    failures.append("docs/tools.md: %s has no field %s" % (struct, name))
                    break
                owner = fields[part]
            if "." + parts[-1] not in model:
                failures.append("docs/tools.md: the tick model does not read %s" % name)
    print("%d tick-by-tick fields checked" % sum(len(re.findall(r"`[\w.]+`", c[1])) for c in rows))
    return failures


def check_run_results(src):
    """How a run ends, on the host page: every QNOMSRunResult code as "`NAME` (n)" with its value in
    the section "What fails a run", the texts Python's run() raises with, and the report writer's
    refusals of a run's files (section "Report files: one folder per run")."""
    failures = []
    api = read(src, "backtest/QNOMSApi.h")
    codes = {name: int(value) for name, value in re.findall(r"\b(QNRUN_\w+) = (\d+)", api)}
    page = read(src, "docs/host-api.md")
    start = page.find("## What fails a run")
    if start < 0 or len(codes) < 4:
        return ["docs/host-api.md: no section \"What fails a run\", or no run results in QNOMSApi.h"]
    end = page.find("\n## ", start + 1)
    section = re.sub(r"\s+", " ", page[start:end if end > 0 else len(page)])
    named = {name: int(number) for name, number in re.findall(r"`(QNRUN_\w+)` \((\d+)\)", section)}
    for name, value in sorted(codes.items()):
        if named.get(name) != value:
            failures.append("docs/host-api.md: run result %s (%d) is not explained in \"What fails a run\"" %
                            (name, value))
    for name in sorted(set(named) - set(codes)):
        failures.append("docs/host-api.md: %s is no run result" % name)
    # The texts of Python's RuntimeError for each result.
    bindings = read(src, "backtest/pybind11/PyBindings.cpp")
    switch = re.search(r"switch \(api_->GetRunResult\(\)\) \{(.*?)\n      \}", bindings, re.S)
    texts = re.findall(r'"([^"]+)"', switch.group(1)) if switch else []
    if len(texts) < 4:
        failures.append("PyBindings.cpp: the texts of a failed run() not found")
    for text in texts:
        if "QNOMSApi run failed: " + text not in section:
            failures.append("docs/host-api.md: run() failure not described: QNOMSApi run failed: " + text)
    # The report writer's refusals.
    writer = read(src, "backtest/OutputReport.cpp")
    start = page.find("## Report files: one folder per run")
    end = page.find("\n## ", start + 1)
    reports = re.sub(r"\s+", " ", page[start:end if end > 0 else len(page)])
    refusals = []
    for call in re.finditer(r"refuse\((.*?)\);", writer, flags=re.S):
        if "another run" in call.group(1) or "name one file" in call.group(1):
            refusals += re.findall(r'"((?:[^"\\]|\\.)*)"', call.group(1))
    if len(refusals) < 3:
        failures.append("OutputReport.cpp: the refusals of a run's report files not found")
    for piece in refusals:
        if len(piece.strip()) >= 4 and piece.strip() not in reports:
            failures.append("docs/host-api.md: report file refusal not described: " + piece)
    return failures


if __name__ == "__main__":
    sys.exit(main())
