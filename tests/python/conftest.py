"""Shared setup of the Python module's tests: the module under test comes from the build's
python directory (scripts/test.d/python.sh sets PYTHONPATH), and every test runs with the
Asia/Shanghai time zone that the expected wall times assume."""

import os
import time

import pytest

os.environ["TZ"] = "Asia/Shanghai"
time.tzset()

# Under CI=true a test run must not pass by skipping what it could not find: a missing module,
# database server or loader fails the run instead.
STRICT = os.environ.get("CI") == "true"


def skip_or_fail(reason):
    """Skips the current test for want of reason, or under CI=true fails it."""
    if STRICT:
        pytest.fail("%s (CI=true: nothing may be skipped for want of it)" % reason, pytrace=False)
    pytest.skip(reason)


if STRICT:
    import qnbacktestpy  # noqa: E402  (an import error fails the whole run)
else:
    qnbacktestpy = pytest.importorskip("qnbacktestpy")


@pytest.fixture
def q():
    return qnbacktestpy


# ---- the database and the engine's reference data ------------------------------------------

import json  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import threading  # noqa: E402

SOURCE_DIR = os.environ.get("QNBT_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY_DIR = os.environ.get("QNBT_BINARY_DIR") or os.path.join(SOURCE_DIR, "build")


class MongoServer:
    """The in-memory MongoDB-compatible test server (tools/mongo-server, fetched into .deps by
    scripts/setup.d/mongo.sh), on a free port of 127.0.0.1, filled through tools/mongo-load."""

    def __init__(self):
        deps = os.path.join(SOURCE_DIR, ".deps", "mongo-server")
        if not os.path.exists(os.path.join(deps, "classes", "MongoServerLauncher.class")):
            skip_or_fail("the test database is not installed (scripts/setup.sh)")
        if shutil.which("java") is None:
            skip_or_fail("java is not installed")
        self.loader = os.path.join(BINARY_DIR, "tools", "qnbt_mongo_load")
        if not os.access(self.loader, os.X_OK):
            skip_or_fail("the reference-data loader is not built")
        cp = os.path.join(deps, "lib", "*") + ":" + os.path.join(deps, "classes")
        self.proc = subprocess.Popen(
            ["java", "-Xmx256m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1", "-cp", cp,
             "MongoServerLauncher", "0"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        first = []
        reader = threading.Thread(target=lambda: first.append(self.proc.stdout.readline()))
        reader.start()
        reader.join(60)
        line = first[0].decode().strip() if first else ""
        if not line.startswith("listening "):
            self.stop()
            raise RuntimeError("the test database did not start: %r" % line)
        self.uri = "mongodb://127.0.0.1:%d" % int(line.rsplit(":", 1)[1])

    def load(self, db, collection, path):
        subprocess.run([self.loader, "--drop", self.uri, db, collection, path], check=True,
                       stdout=subprocess.DEVNULL)

    def stop(self):
        # The launcher exits when its standard input closes.
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture(scope="session")
def mongo():
    server = MongoServer()
    yield server
    server.stop()


ENGINE_DB = "python_test"
REFDATA = os.path.join(SOURCE_DIR, "tests", "backtest", "engine")
COLLECTIONS = {"tradingCalendar": "calendar", "tradingSession": "sessions", "productInfo": "products",
               "mainContract": "maincontract"}


@pytest.fixture(scope="session")
def engine_db(mongo):
    """The engine tests' reference data (copper, cu2402, trading the weekdays of early 2024)."""
    for name in COLLECTIONS.values():
        path = os.path.join(REFDATA, name + ".json")
        if not os.path.exists(path):
            skip_or_fail("reference data %s is not there" % path)
        mongo.load(ENGINE_DB, name, path)
    return mongo


CU_SYMBOL, CU_SYMID = "FUT_SHFE_CU", 1011  # as in tests/backtest/refdata/QNSymbol.table
CNY = ord("C") | ord("N") << 8 | ord("Y") << 16


def shfe_quote(t, i):
    """One whole cu2402 quote record (header and msg_shfe_qd body) at the epoch seconds t:
    bid 69990 + i, ask 70010 + i, last 70000 + i, five lots each side."""
    import struct
    instr = struct.pack("<IIIifII20x", CU_SYMID, 24, 1, 202402, 0.0, 3, CNY)
    body = bytearray(280)
    body[0:48] = instr
    struct.pack_into("<iI", body, 48, t, 0)
    struct.pack_into("<i", body, 60, 10 * (i + 1))
    struct.pack_into("<ddiid", body, 64, 69990.0 + i, 70010.0 + i, 5, 5, 70000.0 + i)
    struct.pack_into("<d", body, 160, 50.0 * (i + 1) * (70000.0 + i))
    body[176:182] = b"cu2402"
    header = struct.pack("<IIIIiIIIQ", 0, CU_SYMID, 300, 0, t, 0, len(body), i + 1, 0x01020304)
    return header + bytes(body)


def write_quotes(md_template, day, times):
    """The gzip day file of cu2402 quotes at the given epoch seconds, through the test-data writer."""
    raw = b"".join(shfe_quote(t, i) for i, t in enumerate(times))
    writer = os.path.join(BINARY_DIR, "tools", "datawriter", "qnbt-datawriter")
    if not os.access(writer, os.X_OK):
        skip_or_fail("the test-data writer is not built")
    subprocess.run([writer, "gzip-day", "--template", md_template, "--date", day, "--symid", str(CU_SYMID),
                    "--symbol", CU_SYMBOL], input=raw, check=True, stdout=subprocess.DEVNULL)


def day_session_quotes():
    """Every five minutes of the 2024-01-03 day sessions (09:00-10:15, 10:30-11:30, 13:30-15:00)."""
    import datetime
    times = []
    for start, end in ((9 * 60, 10 * 60 + 15), (10 * 60 + 30, 11 * 60 + 30), (13 * 60 + 30, 15 * 60)):
        for m in range(start, end, 5):
            times.append(int(datetime.datetime(2024, 1, 3, m // 60, m % 60).timestamp()))
    return times


@pytest.fixture
def make_config(engine_db, tmp_path):
    """Writes a configuration of one day session of cu2402 with direct execution, with a gzip day
    file of quotes every five minutes of the sessions; changes(config) may edit it first.
    Returns the file's path."""
    md_template = str(tmp_path / "md" / "{year}{month}{day}" / "{symbol}.gz")
    write_quotes(md_template, "20240103", day_session_quotes())

    def make(changes=None, start="2024-01-03 09:00:00", end="2024-01-03 15:00:00"):
        db = {"uri": engine_db.uri, "dbName": ENGINE_DB}
        db.update(COLLECTIONS)
        config = {
            "reference_data": {"symbol_file_path": os.path.join(SOURCE_DIR, "tests", "backtest", "refdata",
                                                                "QNSymbol.table"),
                               "db": db},
            "start_time": start,
            "end_time": end,
            "instruments": ["cu2402.SHFE"],
            "report": {"order_file": str(tmp_path / "orders.csv"), "fill_file": str(tmp_path / "fills.csv"),
                       "perf_file": str(tmp_path / "perf.csv")},
            "marketdata": {"data_source": "qn",
                           "qn": {"data_path": md_template, "skip_missing_file": True}},
            "orderexec": {"type": "direct", "direct": {"execution_probability": 100.0}},
        }
        if changes is not None:
            changes(config)
        path = tmp_path / "config.json"
        path.write_text(json.dumps(config))
        return str(path)

    return make
