"""From exchange CSVs to a tick_match run with the commands of docs/tools.md alone: a small SSE
day (orders and trades in two files, their receipt clocks ten minutes apart) and a small SZSE
day go through the page's shell lines as written, and a strategy's orders meet the rebuilt books."""

import datetime as dt
import os
import re
import subprocess

import conftest
import qnbacktestpy as q

T = dt.datetime
PAGE = os.path.join(conftest.SOURCE_DIR, "docs", "tools.md")

# The exchange's SSE files. 101 sells 500 at 7.05; buys 102 and 103 take 200 and 400 at 7.05;
# at 09:35:00.000 104 sells 100 at 7.03, 106 buys 150 at 7.04 (a trade of 100 at 7.03, then
# its rest of 50 enters at 7.04: BizIndex 6 before 7 in the same millisecond). The trades were
# received ten minutes before the orders.
ENTRUST = """DataStatus,OrderIndex,OrderChannel,SecurityID,OrderTime,OrderType,OrderNO,OrderPrice,Balance,OrderBSFlag,BizIndex,LocalTime,SeqNo
0,1,1,600000,09:31:00.000,A,101,7.05,500,S,1,09:41:00.000,1
0,2,1,600000,09:35:00.000,A,104,7.03,100,S,4,09:45:00.000,2
0,3,1,600000,09:35:00.000,A,106,7.04,50,B,7,09:45:00.000,3
"""
TRADE = """DataStatus,TradeIndex,TradeChan,SecurityID,TradTime,TradPrice,TradVolume,TradeMoney,TradeBuyNo,TradeSellNo,TradeBSFlag,BizIndex,LocalTime,SeqNo
0,1,1,600000,09:33:00.000,7.05,200,1410,102,101,B,2,09:31:10.000,1
0,2,1,600000,09:34:00.000,7.05,400,2820,103,101,B,3,09:31:20.000,2
0,3,1,600000,09:35:00.000,7.03,100,703,106,104,B,6,09:31:30.000,3
"""
# SZSE with the catalogue's names: 1 sells 1000 at 9.50, 3 buys 300 of it, the rest of 1 is
# cancelled, then 6 buys 100 at 9.50.
SZSE_ORDERS = """channel_no,appl_seq_num,security_id,side,order_type,price,order_qty,transact_time
2011,1,000001,2,2,9.50,1000,09:31:00.000
2011,3,000001,1,2,9.50,300,09:33:00.000
2011,6,000001,1,2,9.50,100,09:35:00.000
"""
SZSE_TRADES = """channel_no,appl_seq_num,security_id,exec_type,bid_appl_seq_num,offer_appl_seq_num,last_price,last_qty,transact_time
2011,4,000001,F,3,1,9.50,300,09:33:00.000
2011,5,000001,4,0,1,0,0,09:34:00.000
"""


def section_blocks(heading):
    """Every indented block of the page's section `heading`, as text."""
    text = open(PAGE).read()
    start = text.index("\n" + heading + "\n")
    end = text.find("\n#", start + 1)
    section = text[start:end if end > 0 else len(text)]
    return ["\n".join(line[4:] for line in b.splitlines()) + "\n"
            for b in re.findall(r"(?<=\n\n)((?:    .*\n)+)", section)]


def command_blocks(heading):
    """The shell blocks of the section (those starting with a command of the writer or a subshell)."""
    return [b for b in section_blocks(heading) if b.startswith(("qnbt-datawriter", "( echo"))]


def run_blocks(heading, cwd):
    writer_dir = os.path.join(conftest.BINARY_DIR, "tools", "datawriter")
    if not os.access(os.path.join(writer_dir, "qnbt-datawriter"), os.X_OK):
        conftest.skip_or_fail("the test-data writer is not built")
    blocks = command_blocks(heading)
    assert blocks, heading
    env = dict(os.environ, PATH=writer_dir + os.pathsep + os.environ["PATH"])
    for block in blocks:
        subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=str(cwd), env=env, check=True,
                       stdout=subprocess.DEVNULL)


def test_exchange_csvs_through_the_documented_commands_fill_the_strategys_orders(make_config, tmp_path, capfd):
    (tmp_path / "entrust.csv").write_text(ENTRUST)
    (tmp_path / "trade.csv").write_text(TRADE)
    (tmp_path / "szse-orders.csv").write_text(SZSE_ORDERS)
    (tmp_path / "szse-trades.csv").write_text(SZSE_TRADES)
    run_blocks("### Shanghai orders and trades", tmp_path)
    run_blocks("### Shenzhen orders and trades", tmp_path)
    assert (tmp_path / "stocks" / "20240103" / "SHSE_600000.gz").exists()
    assert (tmp_path / "stocks" / "20240103" / "SZSE_000001.gz").exists()

    def stocks(config):
        config["instruments"] = ["600000.SHSE", "000001.SZSE"]
        config["marketdata"]["qn"]["data_path"] = str(tmp_path / "stocks" / "{year}{month}{day}" / "{symbol}.gz")
        config["orderexec"] = {"type": "tick_match", "tick_match": {}}
        config["start_time"], config["end_time"] = "2024-01-03 09:00:00", "2024-01-03 15:00:00"

    orders = {
        T(2024, 1, 3, 9, 32): [("600000.SHSE", 7.05, 100, q.SELL, 1), ("000001.SZSE", 9.50, 200, q.SELL, 2)],
        T(2024, 1, 3, 9, 36): [("600000.SHSE", 7.03, 50, q.SELL, 3)],
    }
    fills, sent = [], []

    class Strategy:
        def OnInit(self, ctx):
            assert ctx.SubscribeEvent(q.MSG_OMS_FILL_NEW) == q.QNOMS_SUCC
            for t in orders:
                ctx.SubscribeSpecifiedTimer(t)

        def OnTimer(self, ctx, timer_id):
            for order in orders[ctx.GetCurrentTime()]:
                sent.append(ctx.SendOrder(*order))

        def OnOmsFillNew(self, ctx, hdr, fill):
            fills.append((fill.orderid, fill.px, fill.size))

    ctx = q.Context(make_config(stocks), Strategy())
    ctx.Init()
    ctx.run()
    capfd.readouterr()
    assert sent == [q.QNOMS_SUCC] * 3
    # SSE: the sell waits behind 101 and fills when 103 takes the rest of the level; the sell at
    # 7.03 meets 106's rest at 7.04 (had the rest entered before its trade, it would have met a
    # bid of 7.03). SZSE: the sell waits behind 1 until 1 is cancelled, then 6 takes it.
    assert sorted(fills) == [(1, 7.05, 100), (2, 9.5, 100), (3, 7.04, 50)]


def raw_records(data):
    """(header fields, body) of each record of a raw stream."""
    import struct
    out, at = [], 0
    while at < len(data):
        hdr = struct.unpack_from("<IIIIiIIIQ", data, at)
        out.append((hdr, data[at + 40:at + 40 + hdr[6]]))
        at += 40 + hdr[6]
    return out


def test_the_futures_and_snapshot_examples_write_what_their_csvs_say(tmp_path):
    import gzip
    import shutil
    import struct
    shutil.copy(os.path.join(conftest.SOURCE_DIR, "examples", "refdata", "QNSymbol.table"), str(tmp_path))
    commands, ticks = section_blocks("## Turning your own ticks into day files")[:2]
    (tmp_path / "IF2101-20210104.csv").write_text(ticks)
    run_blocks("## Turning your own ticks into day files", tmp_path)
    records = raw_records(gzip.open(str(tmp_path / "futures" / "2021" / "01" / "04" / "1101.gz")).read())
    assert [(h[1], h[2], h[4]) for h, _ in records] == [(1101, 300, int(T(2021, 1, 4, 9, 29).timestamp())),
                                                       (1101, 300, int(T(2021, 1, 4, 9, 30).timestamp()))]
    sym, exp = struct.unpack_from("<I8xi", records[1][1], 0)
    assert (sym, exp) == (1101, 202101)
    assert struct.unpack_from("<dd", records[1][1], 64) == (5271.0, 5271.4)  # bid, ask
    assert records[1][1][176:182] == b"IF2101"

    snapshots = section_blocks("### A stock snapshot")[0]
    (tmp_path / "sse-snapshots.csv").write_text(snapshots)
    run_blocks("### A stock snapshot", tmp_path)
    [(hdr, body)] = raw_records((tmp_path / "600000-snapshots.raw").read_bytes())
    assert (hdr[1], hdr[2], hdr[4]) == (1342777280, 954, int(T(2024, 1, 3, 9, 30, 3).timestamp()))
    assert struct.unpack_from("<Q", body, 16) == (600000,)
    assert struct.unpack_from("<dii", body, 288) == (7.05, 230100, 41)  # bid_1
