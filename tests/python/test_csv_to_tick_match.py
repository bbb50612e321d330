"""From exchange CSVs to a replay with the commands of docs/tools.md alone: a small SSE day
(orders and trades in two files, their receipt clocks ten minutes apart, then with a snapshot in
one day file), the same records in a vendor's layout and a small SZSE day go through the page's
shell lines as written, and a strategy's orders meet the rebuilt books; the futures example is
replayed on the reference data loaded by the page's own command, and the recorded 600519 day
converts as the page says. Every shell block of the page runs here."""

import datetime as dt
import os
import re
import subprocess

import conftest
import pytest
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
    text = "\n" + open(PAGE).read()
    start = text.index("\n" + heading + "\n")
    end = text.find("\n#", start + 1)
    section = text[start:end if end > 0 else len(text)]
    return ["\n".join(line[4:] for line in b.splitlines()) + "\n"
            for b in re.findall(r"(?<=\n\n)((?:    .*\n)+)", section)]


def is_shell(block):
    """A block of commands: its first word names a program (or opens a subshell); CSV lines and a
    program's output ("qnbt-datawriter: ...") are not."""
    first = block.split()[0]
    return first == "(" or re.fullmatch(r"[a-z][\w.-]*", first) is not None


def command_blocks(heading):
    """The shell blocks of the section."""
    return [b for b in section_blocks(heading) if is_shell(b)]


# The sections whose shell blocks the tests below run, every one of them.
RUN_SECTIONS = ["## Turning your own ticks into day files", "### Shanghai orders and trades",
                "### From a vendor's layout", "### Shenzhen orders and trades", "### A stock snapshot",
                "## Loading reference data"]


def run_blocks(heading, cwd, replace=()):
    """Runs the section's shell blocks in cwd as written, but for the (old, new) texts of replace."""
    writer_dir = os.path.join(conftest.BINARY_DIR, "tools", "datawriter")
    if not os.access(os.path.join(writer_dir, "qnbt-datawriter"), os.X_OK):
        conftest.skip_or_fail("the test-data writer is not built")
    assert heading in RUN_SECTIONS
    blocks = command_blocks(heading)
    assert blocks, heading
    path = os.pathsep.join([writer_dir, os.path.join(conftest.BINARY_DIR, "tools"), os.environ["PATH"]])
    for block in blocks:
        for old, new in replace:
            assert old in block, (heading, old)
            block = block.replace(old, new)
        subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=str(cwd), env=dict(os.environ, PATH=path),
                       check=True, stdout=subprocess.DEVNULL)


def test_every_shell_block_of_the_page_runs_in_a_test():
    text = open(PAGE).read()
    headings = re.findall(r"^(#+ .*)$", text, re.M)
    with_commands = [h for h in headings if command_blocks(h)]
    assert sorted(with_commands) == sorted(RUN_SECTIONS)


def write_sse_day(tmp_path, with_snapshot):
    """The page's SSE day file from the exchange's files, with the page's snapshot beside them when asked."""
    (tmp_path / "entrust.csv").write_text(ENTRUST)
    (tmp_path / "trade.csv").write_text(TRADE)
    run_blocks("### Shanghai orders and trades", tmp_path)
    if with_snapshot:
        (tmp_path / "sse-snapshots.csv").write_text(section_blocks("### A stock snapshot")[0])
        run_blocks("### A stock snapshot", tmp_path)


@pytest.mark.parametrize("with_snapshot", [False, True])
def test_exchange_csvs_through_the_documented_commands_fill_the_strategys_orders(make_config, tmp_path, capfd,
                                                                                 with_snapshot):
    write_sse_day(tmp_path, with_snapshot)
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


def test_the_pages_refusal_line_is_the_one_the_writer_says(tmp_path):
    said = re.search(r"^ +(qnbt-datawriter: sse-orders\.csv:7: .*)$", open(PAGE).read(), re.M).group(1)
    header, *rows = ENTRUST.splitlines()
    entrust = [header] + rows * 2  # the sixth record is line 7 of sse-orders.csv
    entrust[6] = entrust[6].replace(",7.04,", ",18O1.5,")
    (tmp_path / "entrust.csv").write_text("\n".join(entrust) + "\n")
    (tmp_path / "trade.csv").write_text(TRADE)
    with pytest.raises(subprocess.CalledProcessError):
        run_blocks("### Shanghai orders and trades", tmp_path)
    assert not (tmp_path / "600000-20240103.raw").exists()
    writer = os.path.join(conftest.BINARY_DIR, "tools", "datawriter", "qnbt-datawriter")
    block = [b for b in command_blocks("### Shanghai orders and trades")][0]
    command = block[block.index("qnbt-datawriter csv"):block.index("qnbt-datawriter gzip-day")]
    run = subprocess.run(["bash", "-c", command.replace("qnbt-datawriter", writer, 1)], cwd=str(tmp_path),
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert run.returncode != 0
    assert said in run.stderr.decode().splitlines()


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

    write_sse_day(tmp_path, True)
    [(hdr, body)] = raw_records((tmp_path / "600000-snapshots.raw").read_bytes())
    assert (hdr[1], hdr[2], hdr[4]) == (1342777280, 954, int(T(2024, 1, 3, 9, 30, 3).timestamp()))
    assert struct.unpack_from("<Q", body, 16) == (600000,)
    assert struct.unpack_from("<dii", body, 288) == (7.05, 230100, 41)  # bid_1
    # The snapshot beside the orders and trades: in time order, the snapshot at 09:30:03 first.
    day = raw_records(gzip.open(str(tmp_path / "stocks" / "20240103" / "SHSE_600000.gz")).read())
    assert [h[2] for h, _ in day] == [954, 991, 986, 986, 991, 986, 991]
    assert [h[7] for h, _ in day] == list(range(1, 8))


def decoded(records):
    """What the tick model reads of SSE orders (991) and trades (986)."""
    import struct
    out = []
    for hdr, body in records:
        if hdr[2] == 991:
            channel, = struct.unpack_from("<i", body, 12)
            kind, number, price, balance = struct.unpack_from("<c7xqdq", body, 24)
            out.append((991, channel, kind, number, price, balance, body[56:57]))
        else:
            channel, = struct.unpack_from("<i", body, 12)
            price, qty, _, buy, sell, flag = struct.unpack_from("<dqdqqc", body, 24)
            out.append((986, channel, buy, sell, price, qty, flag))
    return out


def test_a_vendors_layout_becomes_the_exchanges_records(make_config, tmp_path, capfd):
    vendor = [b for b in section_blocks("### From a vendor's layout") if b.startswith("code,")][0]
    (tmp_path / "vendor-600000-20240103.csv").write_text(vendor)
    run_blocks("### From a vendor's layout", tmp_path)
    records = raw_records((tmp_path / "vendor-600000-20240103.raw").read_bytes())
    assert [(h[1], h[4]) for h, _ in records] == [(1342777280, int(T(2024, 1, 3, 9, 31).timestamp())),
                                                 (1342777280, int(T(2024, 1, 3, 9, 33).timestamp())),
                                                 (1342777280, int(T(2024, 1, 3, 9, 33, 50).timestamp()))]
    assert decoded(records) == [(991, 1, b"A", 101, 7.05, 500, b"S"), (986, 1, 102, 101, 7.05, 200, b"B"),
                                (991, 1, b"D", 101, 7.05, 300, b"S")]

    # Replayed: the strategy sees the order, the trade and the delete.
    writer = os.path.join(conftest.BINARY_DIR, "tools", "datawriter", "qnbt-datawriter")
    subprocess.run([writer, "gzip-day", "--template", str(tmp_path / "stocks" / "{year}{month}{day}" / "{symbol}.gz"),
                    "--date", "20240103", "--symid", "1342777280", "--symbol", "SHSE_600000", "--in",
                    str(tmp_path / "vendor-600000-20240103.raw")], check=True, stdout=subprocess.DEVNULL)
    seen = []

    class Strategy:
        def OnInit(self, ctx):
            assert ctx.SubscribeEvent(q.MSG_QN_MARKET_TBT) == q.QNOMS_SUCC
            assert ctx.SubscribeEvent(q.MSG_QN_TICK_TBT) == q.QNOMS_SUCC

        def OnQnMarketTbt(self, ctx, hdr, order):
            seen.append((order.order_no, order.order_type, order.order_qty))

        def OnQnTickTbt(self, ctx, hdr, trade):
            seen.append((trade.buy_order_no, trade.sell_order_no, trade.fill_qty))

    def stocks(config):
        config["instruments"] = ["600000.SHSE"]
        config["marketdata"]["qn"]["data_path"] = str(tmp_path / "stocks" / "{year}{month}{day}" / "{symbol}.gz")
        config["orderexec"] = {"type": "tick_match", "tick_match": {}}

    ctx = q.Context(make_config(stocks), Strategy())
    ctx.Init()
    ctx.run()
    capfd.readouterr()
    assert [tuple(x if not isinstance(x, bytes) else x.decode() for x in s) for s in seen] == \
        [(101, "A", 500), (102, 101, 200), (101, "D", 300)]


def load_with_the_pages_command(mongo, tmp_path, db, collections):
    """Loads collection files of tmp_path through the page's loading command, as written but for
    the server's address, the database and the names."""
    for collection in collections:
        run_blocks("## Loading reference data", tmp_path,
                   [("mongodb://127.0.0.1:27017", mongo.uri), (" refdata ", " %s " % db),
                    ("calendar calendar.json", "%s %s.json" % (collection, collection))])


def test_the_futures_example_replays_on_reference_data_loaded_by_the_pages_command(mongo, tmp_path, capfd):
    import json
    import shutil
    refdata = os.path.join(conftest.SOURCE_DIR, "examples", "refdata")
    for name in ("QNSymbol.table", "calendar.json", "products.json", "sessions.json", "maincontract.json"):
        shutil.copy(os.path.join(refdata, name), str(tmp_path))
    ticks = section_blocks("## Turning your own ticks into day files")[1]
    (tmp_path / "IF2101-20210104.csv").write_text(ticks)
    run_blocks("## Turning your own ticks into day files", tmp_path)
    load_with_the_pages_command(mongo, tmp_path, "tools_page", ["calendar", "products", "sessions", "maincontract"])
    config = {
        "reference_data": {"symbol_file_path": str(tmp_path / "QNSymbol.table"),
                           "db": {"uri": mongo.uri, "dbName": "tools_page", "tradingCalendar": "calendar",
                                  "tradingSession": "sessions", "productInfo": "products",
                                  "mainContract": "maincontract"}},
        "start_time": "2021-01-04 09:00:00",
        "end_time": "2021-01-04 15:00:00",
        "instruments": ["IF2101.CFFEX"],
        "report": {"order_file": str(tmp_path / "orders.csv"), "fill_file": str(tmp_path / "fills.csv"),
                   "perf_file": str(tmp_path / "perf.csv")},
        "marketdata": {"data_source": "qn",
                       "qn": {"data_path": str(tmp_path / "futures" / "{year}" / "{month}" / "{day}" / "{symid}.gz")}},
        "orderexec": {"type": "direct", "direct": {"execution_probability": 100.0}},
    }
    (tmp_path / "config.json").write_text(json.dumps(config))
    seen = []

    class Strategy:
        def OnInit(self, ctx):
            assert ctx.SubscribeEvent(q.MSG_QN_SNAPSHOT_DATA) == q.QNOMS_SUCC

        def OnQnSnapshotData(self, ctx, hdr, snap):
            seen.append((snap.latest_price, snap.bid[0].price, snap.ask[0].price, snap.volume))

    ctx = q.Context(str(tmp_path / "config.json"), Strategy())
    ctx.Init()
    ctx.run()
    capfd.readouterr()
    assert seen == [(5270.0, 5269.8, 5270.2, 210), (5271.4, 5271.0, 5271.4, 398)]


def real_data(relative):
    root = os.environ.get("QNBT_REALDATA") or os.path.join(conftest.SOURCE_DIR, "..", "shared", "realdata")
    path = os.path.join(root, relative)
    if not os.path.exists(path):
        conftest.skip_or_fail("no recorded data at " + path)
    return path


def test_the_recorded_600519_day_converts_as_the_page_says_and_replays_every_record(mongo, tmp_path, capfd):
    import csv
    import zipfile
    with zipfile.ZipFile(real_data("stock_l2/sse_600519_20230201.zip")) as archive:
        for name in ("entrust.csv", "trade.csv"):
            (tmp_path / name).write_bytes(archive.read("20230201/" + name))
    # The page's commands for 600000 on 2024-01-03, for 600519 on 2023-02-01.
    run_blocks("### Shanghai orders and trades", tmp_path,
               [("600000", "600519"), ("1342777280", str(80 << 24 | 600519)), ("20240103", "20230201")])
    day = tmp_path / "stocks" / "20230201" / "SHSE_600519.gz"
    assert day.exists()

    # The tape as the exchange numbers it: by time, then BizIndex.
    def rows(name):
        with open(str(tmp_path / name)) as f:
            return list(csv.DictReader(f))
    tape = [(r["OrderTime"], int(r["BizIndex"]), (int(r["OrderNO"]), r["OrderType"], int(r["Balance"])))
            for r in rows("entrust.csv")]
    tape += [(r["TradTime"], int(r["BizIndex"]), (int(r["TradeBuyNo"]), int(r["TradeSellNo"]), int(r["TradVolume"])))
             for r in rows("trade.csv")]
    tape.sort(key=lambda t: (t[0], t[1]))
    assert len(tape) == 81870

    (tmp_path / "calendar.json").write_text("".join('{"trading_day": "2023-%s"}\n' % d for d in
                                                    ("01-30", "01-31", "02-01", "02-02", "02-03")))
    (tmp_path / "products.json").write_text(
        '{"_id": {"ProductID": "SHSE_600519", "TradeDate": "2023-02-01"}, "Multiplier": {"$numberInt": "1"}}\n')
    (tmp_path / "sessions.json").write_text("")
    (tmp_path / "maincontract.json").write_text("")
    load_with_the_pages_command(mongo, tmp_path, "tools_page_600519", ["calendar", "products", "sessions",
                                                                     "maincontract"])
    config = {
        "reference_data": {"symbol_file_path": os.path.join(conftest.SOURCE_DIR, "tests", "backtest", "refdata",
                                                            "QNSymbol.table"),
                           "db": {"uri": mongo.uri, "dbName": "tools_page_600519", "tradingCalendar": "calendar",
                                  "tradingSession": "sessions", "productInfo": "products",
                                  "mainContract": "maincontract"}},
        "start_time": "2023-02-01 09:00:00",
        "end_time": "2023-02-01 15:30:00",
        "instruments": ["600519.SHSE"],
        "report": {"order_file": str(tmp_path / "orders.csv"), "fill_file": str(tmp_path / "fills.csv"),
                   "perf_file": str(tmp_path / "perf.csv")},
        "marketdata": {"data_source": "qn",
                       "qn": {"data_path": str(tmp_path / "stocks" / "{year}{month}{day}" / "{symbol}.gz")}},
        "orderexec": {"type": "tick_match", "tick_match": {}},
    }
    import json
    (tmp_path / "config.json").write_text(json.dumps(config))
    seen = []

    class Strategy:
        def OnInit(self, ctx):
            assert ctx.SubscribeEvent(q.MSG_QN_MARKET_TBT) == q.QNOMS_SUCC
            assert ctx.SubscribeEvent(q.MSG_QN_TICK_TBT) == q.QNOMS_SUCC

        def OnQnMarketTbt(self, ctx, hdr, order):
            seen.append((order.order_no, order.order_type.decode() if isinstance(order.order_type, bytes)
                         else order.order_type, order.order_qty))

        def OnQnTickTbt(self, ctx, hdr, trade):
            seen.append((trade.buy_order_no, trade.sell_order_no, trade.fill_qty))

    ctx = q.Context(str(tmp_path / "config.json"), Strategy())
    ctx.Init()
    ctx.run()
    capfd.readouterr()
    assert len(seen) == 81870
    assert seen == [t[2] for t in tape]

