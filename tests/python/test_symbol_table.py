"""The symbol table a Context is configured with is the one its run reads, whatever the strategy
converted before making it: printing a message, an instrument or reading an instrument text
before the first Context must not leave the run with names it cannot resolve.

The symbol maps belong to the process, so each case runs in a fresh interpreter of its own (the
order of the tests in this process cannot hide or cause the fault). The directory it runs in has
no symbol table of its own."""

import os
import subprocess
import sys

import pytest

import qnbacktestpy as q  # noqa: F401  (skips with the module missing, as the other tests do)

SCRIPT = r"""
import sys
import qnbacktestpy as q

config, early = sys.argv[1], sys.argv[2]
if early == "message":
    order = q.msg_oms_order_new()
    order.instr = q.instrument_t(1011, q.MKT_SHFE, q.PROD_FUTURE, 202402)
    str(order)
elif early == "empty message":
    str(q.msg_qn_snapshot_data())
elif early == "instrument text":
    q.instrument_t.fromString("FUT_SHFE_CU:202402")
elif early == "instrument":
    repr(q.instrument_t(1011, q.MKT_SHFE, q.PROD_FUTURE, 202402))


class Strategy:
    def __init__(self):
        self.snapshots = 0
        self.fills = []

    def OnInit(self, ctx):
        ctx.SubscribeEvent(q.MSG_QN_SNAPSHOT_DATA)
        ctx.SubscribeEvent(q.MSG_OMS_FILL_NEW)

    def OnQnSnapshotData(self, ctx, hdr, snap):
        if self.snapshots == 0:
            ctx.SendOrder("cu2402.SHFE", 70000.0, 1, q.BUY, 1)
        self.snapshots += 1

    def OnOmsFillNew(self, ctx, hdr, msg):
        self.fills.append(str(msg.instr))


strategy = Strategy()
ctx = q.Context(config, strategy)
print("= init", ctx.Init())
ctx.run()
print("= snapshots", strategy.snapshots)
print("= fills", strategy.fills)
k = q.instrument_t.fromString("FUT_SHFE_CU:202402")
print("= fromString", k.sym, int(k.mkt), int(k.prod), k)
print("= code", ctx.InstrToExchStr(k), ctx.ExchIdToInstr("cu2402.SHFE"))
"""


def run_fresh(config, early, cwd):
    """Runs the script in a fresh interpreter: its result lines (the log lines apart) and its
    whole output."""
    done = subprocess.run([sys.executable, "-c", SCRIPT, config, early], cwd=cwd, env=os.environ.copy(),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    assert done.returncode == 0, done.stdout
    return [line[2:] for line in done.stdout.splitlines() if line.startswith("= ")], done.stdout


@pytest.mark.parametrize("early", ["message", "empty message", "instrument text", "instrument"])
def test_a_conversion_before_the_first_context_leaves_its_symbol_table_in_force(make_config, tmp_path, early):
    config = make_config()
    workdir = tmp_path / "cwd"
    workdir.mkdir()
    plain, _ = run_fresh(config, "nothing", str(workdir))
    assert len(plain) == 5 and int(plain[1].split()[1]) > 0, plain
    assert plain[:1] + plain[2:] == [
        "init 0",
        "fills ['FUT_SHFE_CU:202402']",
        "fromString 1011 24 1 FUT_SHFE_CU:202402",
        "code cu2402.SHFE FUT_SHFE_CU:202402",
    ]

    got, output = run_fresh(config, early, str(workdir))
    assert got == plain, output
    # The early conversion looked for no table the user named: nothing to report about one.
    assert "symbol table" not in output
