"""A parameter sweep the way researchers write one: a Context made and inited in the parent,
multiprocessing workers forked from it (the fork start method), runs one after another in one
process. A Context belongs to the process that made it; every report equals a single run's."""

import json
import multiprocessing
import os

import pytest

import qnbacktestpy as q

from test_backtest import T


class Sweep:
    """Records every snapshot and order answer; sends one order at 10:00."""

    def __init__(self):
        self.lines = []

    def OnInit(self, ctx):
        ctx.SubscribeEvent(q.MSG_QN_SNAPSHOT_DATA)
        ctx.SubscribeEvent(q.MSG_OMS_STATUS_CHANGE)
        ctx.SubscribeEvent(q.MSG_OMS_FILL_NEW)
        ctx.SubscribeSpecifiedTimer(T(2024, 1, 3, 10, 0))

    def OnTimer(self, ctx, timer_id):
        self.lines.append("timer %s %s" % (timer_id, ctx.GetCurrentTime()))
        ctx.SendOrder("cu2402.SHFE", 70000.0, 2, q.BUY, 11)

    def OnQnSnapshotData(self, ctx, hdr, snap):
        self.lines.append("snapshot %s %s %r %r" % (hdr.time_sent, hdr.symbol, snap.latest_price, snap.bid[0].price))

    def OnOmsStatusChange(self, ctx, hdr, msg):
        self.lines.append("status %s %s %s" % (hdr.time_sent, msg.oldstatus, msg.newstatus))

    def OnOmsFillNew(self, ctx, hdr, msg):
        self.lines.append("fill %s %r %s" % (hdr.time_sent, msg.px, msg.size))

    def OnStop(self, ctx):
        self.lines.append("stop %s" % ctx.GetCurrentTime())


def config_for(base, directory):
    """The configuration at base with its report files in directory (made here)."""
    os.makedirs(directory, exist_ok=True)
    with open(base) as f:
        config = json.load(f)
    for key in ("order_file", "fill_file", "perf_file"):
        config["report"][key] = os.path.join(directory, key.replace("_file", ".csv"))
    path = os.path.join(directory, "config.json")
    with open(path, "w") as f:
        json.dump(config, f)
    return path


def report_of(strategy, directory):
    """What a run produced: the strategy's record and the three report files."""
    parts = list(strategy.lines)
    for name in ("order.csv", "fill.csv", "perf.csv"):
        path = os.path.join(directory, name)
        parts.append("== %s" % name)
        if os.path.exists(path):
            with open(path) as f:
                parts.append(f.read())
    return "\n".join(parts)


def single_run(base, directory):
    strategy = Sweep()
    ctx = q.Context(config_for(base, directory), strategy)
    ctx.Init()
    ctx.run()
    del ctx
    return report_of(strategy, directory)


def worker(inherited, base, directory, result_path):
    """Runs in a forked child: the inherited context must refuse, the child's own must run."""
    refused = []
    for call in (inherited.run, inherited.Init, inherited.GetCurrentTime,
                 lambda: inherited.SubscribeEvent(q.MSG_QN_SNAPSHOT_DATA),
                 lambda: inherited.SendOrder("cu2402.SHFE", 70000.0, 1, q.BUY, 1)):
        try:
            call()
            refused.append("no error")
        except RuntimeError as e:
            refused.append(str(e))
    report = single_run(base, directory)
    with open(result_path, "w") as f:
        json.dump({"refused": refused, "report": report}, f)


def test_contexts_forked_after_init_refuse_and_every_report_equals_a_single_run(make_config, tmp_path, capfd):
    base = make_config()
    expected = single_run(base, str(tmp_path / "single"))
    assert "fill " in expected and "snapshot " in expected

    # The parent's context is inited before the workers are forked from it.
    parent_strategy = Sweep()
    parent_dir = str(tmp_path / "parent")
    parent = q.Context(config_for(base, parent_dir), parent_strategy)
    parent.Init()
    fork = multiprocessing.get_context("fork")
    workers = []
    for n in range(4):
        directory = str(tmp_path / ("worker%d" % n))
        result = str(tmp_path / ("worker%d.json" % n))
        p = fork.Process(target=worker, args=(parent, base, directory, result))
        p.start()
        workers.append((p, result))
    parent.run()
    for p, _ in workers:
        p.join(120)
        assert p.exitcode == 0
    assert report_of(parent_strategy, parent_dir) == expected

    for p, result in workers:
        with open(result) as f:
            got = json.load(f)
        assert got["report"] == expected
        assert len(got["refused"]) == 5
        for text in got["refused"]:
            assert text.startswith("engine was created in process %d and cannot be used after fork() in process "
                                   % os.getpid()), text
            assert text.endswith("; create a new Context in this process"), text
            assert str(p.pid) in text

    # Runs one after another in one process.
    for n in range(3):
        assert single_run(base, str(tmp_path / ("again%d" % n))) == expected
    capfd.readouterr()
