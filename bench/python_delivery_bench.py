"""What the Python module costs per delivered message.

Replays one day of generated copper quotes (one a second over the 2024-01-03 day sessions, about
13,500) to a Python strategy subscribed to the exchange-neutral snapshots (message type 308),
with a no-op OnQnSnapshotData and, for the engine's own share, without one; and beside it times a
bare Python method call of the same shape that builds a new snapshot object on every call, and
one that builds nothing. Prints CPU ns per message, best and median of the repetitions, and the
delivery's cost over the bare call that builds the object.

Run it from the source root on a build with the module (the tests' database server is fetched by
scripts/setup.d/mongo.sh):

    PYTHONPATH=build/python QNBT_BINARY_DIR=build TZ=Asia/Shanghai \\
        python3 bench/python_delivery_bench.py [repetitions]
"""

import datetime
import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
os.environ.setdefault("QNBT_SOURCE_DIR", os.path.join(HERE, ".."))
os.environ["TZ"] = "Asia/Shanghai"
time.tzset()

import conftest  # noqa: E402  (the tests' database server and data writer)
import qnbacktestpy as q  # noqa: E402


def quote_times():
    """Every second of the 2024-01-03 copper day sessions."""
    times = []
    for start, end in ((9 * 60, 10 * 60 + 15), (10 * 60 + 30, 11 * 60 + 30), (13 * 60 + 30, 15 * 60)):
        first = int(datetime.datetime(2024, 1, 3, start // 60, start % 60).timestamp())
        times.extend(range(first, first + (end - start) * 60))
    return times


def write_config(work, uri):
    template = os.path.join(work, "md", "{year}{month}{day}", "{symbol}.gz")
    conftest.write_quotes(template, "20240103", quote_times())
    db = {"uri": uri, "dbName": conftest.ENGINE_DB}
    db.update(conftest.COLLECTIONS)
    config = {
        "reference_data": {"symbol_file_path": os.path.join(conftest.SOURCE_DIR, "tests", "backtest", "refdata",
                                                            "QNSymbol.table"),
                           "db": db},
        "start_time": "2024-01-03 09:00:00",
        "end_time": "2024-01-03 15:00:00",
        "instruments": ["cu2402.SHFE"],
        "report": {"order_file": os.path.join(work, "orders.csv"), "fill_file": os.path.join(work, "fills.csv"),
                   "perf_file": os.path.join(work, "perf.csv")},
        "marketdata": {"data_source": "qn", "qn": {"data_path": template, "skip_missing_file": True}},
        "orderexec": {"type": "direct", "direct": {"execution_probability": 100.0}},
    }
    path = os.path.join(work, "config.json")
    with open(path, "w") as f:
        json.dump(config, f)
    return path


class Subscriber:
    def OnInit(self, ctx):
        ctx.SubscribeEvent(q.MSG_QN_SNAPSHOT_DATA)


class NoOp(Subscriber):
    def OnQnSnapshotData(self, ctx, hdr, snap):
        pass


class Counter(Subscriber):
    def __init__(self):
        self.n = 0
        self.kept = None

    def OnQnSnapshotData(self, ctx, hdr, snap):
        self.n += 1
        self.kept = (ctx, hdr, snap)


def replay_ns(config, strategy):
    """CPU time of one run() of a fresh context; the engine's log lines are dropped."""
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        ctx = q.Context(config, strategy)
        ctx.Init()
        t0 = time.process_time_ns()
        ctx.run()
        return time.process_time_ns() - t0
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


def bare_calls_ns(n, kept, build):
    """CPU time of n calls of a no-op method with the arguments of a delivery; with build, each call
    gets a new snapshot object, as each delivery does."""
    strategy = NoOp()
    ctx, hdr, snap = kept
    Snap = q.msg_qn_snapshot_data
    t0 = time.process_time_ns()
    if build:
        for _ in range(n):
            strategy.OnQnSnapshotData(ctx, hdr, Snap())
    else:
        for _ in range(n):
            strategy.OnQnSnapshotData(ctx, hdr, snap)
    return time.process_time_ns() - t0


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    server = conftest.MongoServer()
    try:
        for name in conftest.COLLECTIONS.values():
            server.load(conftest.ENGINE_DB, name, os.path.join(conftest.REFDATA, name + ".json"))
        with tempfile.TemporaryDirectory(prefix="qnbt-pybench-") as work:
            config = write_config(work, server.uri)
            counter = Counter()
            replay_ns(config, counter)
            n = counter.n
            if n == 0:
                sys.exit("no snapshot was delivered")
            rows = {"replay, no-op OnQnSnapshotData": [], "replay, no OnQnSnapshotData": [],
                    "bare call building the snapshot": [], "bare call": []}
            for _ in range(reps):
                rows["replay, no-op OnQnSnapshotData"].append(replay_ns(config, NoOp()) / n)
                rows["replay, no OnQnSnapshotData"].append(replay_ns(config, Subscriber()) / n)
                rows["bare call building the snapshot"].append(bare_calls_ns(n, counter.kept, True) / n)
                rows["bare call"].append(bare_calls_ns(n, counter.kept, False) / n)
    finally:
        server.stop()

    print("%s, %d snapshots (308) per replay, %d repetitions; CPU ns per message" % (sys.version.split()[0], n, reps))
    print("%-36s %10s %10s" % ("", "min", "median"))
    for name, values in rows.items():
        print("%-36s %10.0f %10.0f" % (name, min(values), statistics.median(values)))
    noop, absent, base = (rows["replay, no-op OnQnSnapshotData"], rows["replay, no OnQnSnapshotData"],
                          rows["bare call building the snapshot"])
    # The delivery's own cost: the replay with the no-op method over the same replay without it.
    per_min = min(noop) - min(absent)
    per_median = statistics.median(noop) - statistics.median(absent)
    print("%-36s %10.0f %10.0f" % ("delivery (no-op minus no method)", per_min, per_median))
    print("delivery / bare call building the snapshot: %.2f (min / min), %.2f (median / median)"
          % (per_min / min(base), per_median / statistics.median(base)))

if __name__ == "__main__":
    main()
