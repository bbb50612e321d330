"""Whole backtests through Context: a Python strategy driving the engine on the test database."""

import datetime as dt
import os

import pytest

import qnbacktestpy as q

T = dt.datetime


class Recorder:
    """A strategy that records its callbacks; hooks run inside them."""

    def __init__(self, on_init=None, on_timer=None):
        self.calls = []
        self.on_init = on_init
        self.on_timer = on_timer
        self.contexts = set()

    def OnInit(self, ctx):
        self.contexts.add(id(ctx))
        self.calls.append(("OnInit", ctx.GetCurrentTime()))
        if self.on_init:
            self.on_init(ctx)

    def OnTimer(self, ctx, timer_id):
        self.contexts.add(id(ctx))
        self.calls.append(("OnTimer", timer_id, ctx.GetCurrentTime()))
        if self.on_timer:
            self.on_timer(ctx, timer_id)

    def OnOmsStatusChange(self, ctx, hdr, msg):
        self.calls.append(("OnOmsStatusChange", hdr, msg))

    def OnOmsFillNew(self, ctx, hdr, msg):
        self.calls.append(("OnOmsFillNew", hdr, msg))

    def OnOmsCancelReject(self, ctx, hdr, msg):
        self.calls.append(("OnOmsCancelReject", hdr, msg))

    def OnStop(self, ctx):
        self.calls.append(("OnStop", ctx.GetCurrentTime()))

    def names(self):
        return [c[0] for c in self.calls]

    def of(self, name):
        return [c for c in self.calls if c[0] == name]


def log_texts(text):
    """The texts of the log lines in text (what follows "]: ")."""
    return [line.split("]: ", 1)[1] for line in text.splitlines() if "]: " in line]


@pytest.mark.parametrize("key,name", [("dbName", ""), ("tradingCalendar", ""), ("tradingSession", "\0sessions"),
                                      ("productInfo", None)])
def test_database_name_the_driver_refuses_gives_an_error_not_an_abort(make_config, capfd, key, name):
    def change(config):
        if name is None:
            del config["reference_data"]["db"][key]
        else:
            config["reference_data"]["db"][key] = name

    with pytest.raises(RuntimeError, match="Failed to create QNOMSApi instance."):
        q.Context(make_config(change), None)
    assert "reference_data.db." + key + " is not a valid" in capfd.readouterr().err


def test_clock_before_the_run_is_midnight_of_the_start_date(make_config):
    ctx = q.Context(make_config(), None)
    assert ctx.GetCurrentTime() == T(2024, 1, 3)


def test_a_context_lends_its_clock_to_the_process_until_it_is_destroyed(make_config):
    ctx = q.Context(make_config(), None)
    assert q.timeval_t.now() == T(2024, 1, 3)
    del ctx
    assert abs(q.timeval_t.now() - q.timeval_t.system_now()) < dt.timedelta(seconds=5)


def test_timers_reach_the_strategy_on_the_simulated_clock(make_config, capfd):
    ids = {}

    def on_init(ctx):
        ids["periodic"] = ctx.SubscribeTimer(30 * 60 * 1000, T(2024, 1, 3, 13, 0))
        ids["once"] = ctx.SubscribeSpecifiedTimer(specifiedTime=T(2024, 1, 3, 10, 20))

    strategy = Recorder(on_init=on_init)
    ctx = q.Context(make_config(), strategy)
    assert ctx.Init() == 0
    assert ctx.run() is None
    capfd.readouterr()
    assert strategy.names()[0] == "OnInit" and strategy.names()[-1] == "OnStop"
    fired = [(c[1], c[2]) for c in strategy.of("OnTimer")]
    assert fired == [(ids["once"], T(2024, 1, 3, 10, 20)), (ids["periodic"], T(2024, 1, 3, 13, 30)),
                     (ids["periodic"], T(2024, 1, 3, 14, 0)), (ids["periodic"], T(2024, 1, 3, 14, 30)),
                     (ids["periodic"], T(2024, 1, 3, 15, 0))]
    assert strategy.contexts == {id(ctx)}


def test_order_sent_from_a_timer_is_admitted_and_answered(make_config, tmp_path, capfd):
    results = []

    def on_init(ctx):
        assert ctx.SubscribeEvent(q.MSG_OMS_STATUS_CHANGE) == q.QNOMS_SUCC
        assert ctx.SubscribeEvent(q.MSG_OMS_FILL_NEW) == q.QNOMS_SUCC
        ctx.SubscribeSpecifiedTimer(T(2024, 1, 3, 10, 0))

    def on_timer(ctx, _):
        results.append(ctx.SendOrder("cu2402.SHFE", 70000.0, 2, q.BUY, 11, investor="inv-1"))

    strategy = Recorder(on_init=on_init, on_timer=on_timer)
    ctx = q.Context(make_config(), strategy)
    ctx.Init()
    ctx.run()
    logs = capfd.readouterr()
    assert results == [q.QNOMS_SUCC]
    # The order report holds the order as built: instrument, price, size, client id, investor, "direct".
    report = (tmp_path / "orders.csv").read_text().splitlines()
    assert len(report) == 1
    fields = report[0].split(",")
    assert fields[2:6] == ["cu2402", "MKT_SHFE", "70000", "2"] and "inv-1" in fields and "direct" in fields
    # Direct execution fills the whole order at its price at once.
    events = [c for c in strategy.calls if c[0] in ("OnOmsStatusChange", "OnOmsFillNew")]
    assert [c[0] for c in events] == ["OnOmsStatusChange", "OnOmsStatusChange", "OnOmsFillNew", "OnOmsStatusChange"]
    changes = [(m.oldstatus, m.newstatus, m.reason) for n, _, m in events if n == "OnOmsStatusChange"]
    assert changes == [(q.STAT_NEW, q.STAT_TRANSIT, q.R_NONE), (q.STAT_TRANSIT, q.STAT_OPEN, q.R_NONE),
                       (q.STAT_OPEN, q.STAT_DONE, q.R_FILL)]
    fill = events[2][2]
    assert isinstance(fill, q.msg_oms_fill_new)
    assert (fill.px, fill.size, fill.dir, fill.left) == (70000.0, 2, q.BUY, 0)
    for name, hdr, msg in events:
        assert isinstance(hdr, q.message_hdr_t)
        assert hdr.mtype == (q.MSG_OMS_STATUS_CHANGE if name == "OnOmsStatusChange" else q.MSG_OMS_FILL_NEW)
        assert hdr.time_sent == T(2024, 1, 3, 10, 0)
        assert hdr.size == (488 if name == "OnOmsStatusChange" else 376)
        assert msg.orderid == 11
        assert msg.instr.exp == 202402 and msg.instr.mkt == q.MKT_SHFE
        assert msg.investor == "inv-1"
    # Objects handed to the strategy stay valid and are its own copies.
    _, hdr, msg = events[-1]
    msg.investor = "changed"
    assert msg.investor == "changed"


def test_contexts_built_one_after_another_each_run_on_their_own_clock(make_config, tmp_path, capfd):
    # The usual sweep: the previous context goes away only once the next one has been built.
    config = make_config()
    fills, results = [], []
    ctx = None
    for run in range(3):
        def on_init(c):
            c.SubscribeEvent(q.MSG_OMS_FILL_NEW)
            c.SubscribeSpecifiedTimer(T(2024, 1, 3, 10, 0))

        def on_timer(c, _, run=run):
            results.append((run, c.SendOrder("cu2402.SHFE", 70000.0, 1, q.BUY, 100 + run)))

        strategy = Recorder(on_init=on_init, on_timer=on_timer)
        ctx = q.Context(config, strategy)
        assert q.timeval_t.now() == T(2024, 1, 3)
        ctx.Init()
        ctx.run()
        fills.append([(m.orderid, h.time_sent) for _, h, m in strategy.of("OnOmsFillNew")])
        assert len((tmp_path / "fills.csv").read_text().splitlines()) == 1
    capfd.readouterr()
    assert results == [(0, q.QNOMS_SUCC), (1, q.QNOMS_SUCC), (2, q.QNOMS_SUCC)]
    assert fills == [[(100 + run, T(2024, 1, 3, 10, 0))] for run in range(3)]
    del ctx
    assert abs(q.timeval_t.now() - q.timeval_t.system_now()) < dt.timedelta(seconds=5)


def test_strategy_none_or_without_methods_runs_the_whole_replay(make_config, capfd):
    for strategy in (None, object()):
        ctx = q.Context(make_config(), strategy)
        ctx.SubscribeSpecifiedTimer(T(2024, 1, 3, 10, 0))
        ctx.SubscribeEvent(q.MSG_OMS_STATUS_CHANGE)
        ctx.Init()
        ctx.run()
        assert "run finished." in log_texts(capfd.readouterr().out)
        assert ctx.GetCurrentTime() == T(2024, 1, 3, 14, 55)  # the last quote


class StrategyBroke(Exception):
    pass


def raise_from_a_timer(strategy):
    strategy.on_timer = lambda ctx, timer_id: strategy.fail("timer")


def raise_from_a_fill(strategy):
    def on_timer(ctx, timer_id):
        ctx.SendOrder("cu2402.SHFE", 70000.0, 1, q.BUY, 5)

    def on_fill(ctx, hdr, msg):
        strategy.fail("fill")

    strategy.on_timer = on_timer
    strategy.OnOmsFillNew = on_fill


@pytest.mark.parametrize("where", [raise_from_a_timer, raise_from_a_fill])
def test_callback_exception_ends_the_replay_calls_on_stop_and_leaves_run(make_config, capfd, where):
    class Failing(Recorder):
        def fail(self, what):
            raise StrategyBroke("strategy broke in " + what)

    def on_init(ctx):
        ctx.SubscribeEvent(q.MSG_OMS_FILL_NEW)
        ctx.SubscribeTimer(60 * 60 * 1000)

    strategy = Failing(on_init=on_init)
    where(strategy)
    ctx = q.Context(make_config(), strategy)
    ctx.Init()
    with pytest.raises(StrategyBroke, match="^strategy broke in ") as raised:
        ctx.run()
    # The strategy's own exception object, with the strategy's frame on its traceback.
    assert raised.traceback[-1].name == "fail"
    err = log_texts(capfd.readouterr().err)
    assert any(t.startswith("stream run occur exception: ") and "strategy broke" in t for t in err), err
    # The replay stopped at the first timer (10:00); OnStop ran before run() raised.
    assert strategy.names()[0] == "OnInit" and strategy.names()[-1] == "OnStop"
    assert strategy.of("OnStop") == [("OnStop", T(2024, 1, 3, 10, 0))]


def test_on_stop_exception_after_a_failed_replay_does_not_hide_the_first(make_config, capfd):
    class StopBroke(Exception):
        pass

    class FailingTwice(Recorder):
        def OnStop(self, ctx):
            Recorder.OnStop(self, ctx)
            raise StopBroke("OnStop broke too")

    def on_timer(ctx, timer_id):
        raise StrategyBroke("strategy broke in timer")

    strategy = FailingTwice(on_init=lambda ctx: ctx.SubscribeTimer(60 * 60 * 1000), on_timer=on_timer)
    ctx = q.Context(make_config(), strategy)
    ctx.Init()
    with pytest.raises(StrategyBroke, match="^strategy broke in timer$") as raised:
        ctx.run()
    assert isinstance(raised.value.__context__, StopBroke)
    assert strategy.names()[-1] == "OnStop"
    err = log_texts(capfd.readouterr().err)
    assert any(t.startswith("OnStop raised ") and "OnStop broke too" in t for t in err), err


def test_on_stop_exception_alone_leaves_run(make_config):
    class StopBroke(Exception):
        pass

    class Failing(Recorder):
        def OnStop(self, ctx):
            raise StopBroke("OnStop broke")

    ctx = q.Context(make_config(), Failing())
    ctx.Init()
    with pytest.raises(StopBroke):
        ctx.run()


def test_on_init_exception_leaves_init(make_config, capfd):
    def on_init(ctx):
        raise KeyError("no init")

    ctx = q.Context(make_config(), Recorder(on_init=on_init))
    with pytest.raises(KeyError):
        ctx.Init()


# run() replays nothing without a successful Init: OnStop is still called, then run() raises.
def test_run_without_init_logs_calls_on_stop_and_raises(make_config, capfd):
    strategy = Recorder()
    ctx = q.Context(make_config(), strategy)
    with pytest.raises(RuntimeError, match="not initialized"):
        ctx.run()
    logs = capfd.readouterr()
    assert any("not initialized" in t for t in log_texts(logs.err + logs.out))
    assert strategy.names() == ["OnStop"]


# A context whose replay ran to its end has nothing left to replay: a second run() calls OnStop,
# delivers nothing and raises; a run stopped by the strategy's exception resumes instead, and
# goes on writing its report files: they hold the orders and fills of both parts, in order.
def test_second_run_after_a_whole_replay_raises_and_a_stopped_one_resumes(make_config, tmp_path, capfd):
    state = {"raised": False}
    sent = []

    def on_timer(ctx, timer_id):
        n = len(strategy.of("OnTimer"))
        if ctx.SendOrder("cu2402.SHFE", 70000.0, 1, q.BUY, n) == q.QNOMS_SUCC:
            sent.append(str(n))
        if not state["raised"]:
            state["raised"] = True
            raise StrategyBroke("once")

    strategy = Recorder(on_init=lambda ctx: ctx.SubscribeTimer(60 * 60 * 1000), on_timer=on_timer)
    ctx = q.Context(make_config(), strategy)
    ctx.Init()
    with pytest.raises(StrategyBroke):
        ctx.run()
    ctx.run()  # resumes to the end
    timers = len(strategy.of("OnTimer"))
    assert timers == 6  # every hour from 10:00 to 15:00, the first one raising
    with pytest.raises(RuntimeError, match="this context has already run to its end; make a new one for another run"):
        ctx.run()
    assert len(strategy.of("OnTimer")) == timers
    assert strategy.names()[-1] == "OnStop"
    capfd.readouterr()
    orders = [line.split(",")[7] for line in (tmp_path / "orders.csv").read_text().splitlines()]
    fills = [line.split(",")[7] for line in (tmp_path / "fills.csv").read_text().splitlines()]
    assert len(sent) > 2 and sent[0] == "1"
    assert orders == sent
    assert fills == sent


# A report file that cannot be written (a full disk) fails the run: the replay goes to its end,
# OnStop is called, and run() raises RuntimeError naming the file.
@pytest.mark.skipif(not os.access("/dev/full", os.W_OK), reason="no /dev/full")
def test_report_file_that_cannot_be_written_fails_the_run(make_config, capfd):
    def change(config):
        config["report"]["fill_file"] = "/dev/full"

    def on_timer(ctx, timer_id):
        ctx.SendOrder("cu2402.SHFE", 70000.0, 1, q.BUY, len(strategy.of("OnTimer")))

    def on_init(ctx):
        ctx.SubscribeEvent(q.MSG_OMS_FILL_NEW)
        ctx.SubscribeTimer(60 * 60 * 1000)

    strategy = Recorder(on_init=on_init, on_timer=on_timer)
    ctx = q.Context(make_config(change), strategy)
    ctx.Init()
    with pytest.raises(RuntimeError, match="report file could not be written(.|\n)*/dev/full"):
        ctx.run()
    assert len(strategy.of("OnOmsFillNew")) == 4  # every order sent in the sessions: the replay went on
    assert strategy.names()[-1] == "OnStop"
    capfd.readouterr()


def test_method_added_during_the_replay_is_used_from_the_next_delivery(make_config, capfd):
    seen = []

    class Late:
        def OnInit(self, ctx):
            ctx.SubscribeTimer(60 * 60 * 1000)

    strategy = Late()

    def first(ctx, timer_id):
        seen.append(ctx.GetCurrentTime())
        if len(seen) == 2:
            del strategy.OnTimer

    def on_init_timer(ctx, timer_id):
        strategy.OnTimer = first

    strategy.OnTimer = on_init_timer
    ctx = q.Context(make_config(), strategy)
    ctx.Init()
    ctx.run()
    capfd.readouterr()
    assert seen == [T(2024, 1, 3, 11, 0), T(2024, 1, 3, 12, 0)]


def test_subscriptions_and_their_results(make_config, capfd):
    ctx = q.Context(make_config(), None)
    assert ctx.SubscribeEvent(messageType=q.MSG_OMS_FILL_NEW) == 0
    assert ctx.SubscribeEvent(q.MSG_OMS_FILL_NEW) == q.QNOMS_ERR_PARAM
    assert ctx.UnSubscribeEvent(q.MSG_DATA_KLINE) is None
    assert ctx.SubscribeEvent(300) == 0
    assert ctx.UnSubscribeTimer(id=99) is None
    for bad in (-1, 2**32, "308", None):
        with pytest.raises(TypeError):
            ctx.SubscribeEvent(bad)
    with pytest.raises(TypeError):
        ctx.SubscribeSpecifiedTimer(None)
    with pytest.raises(TypeError):
        ctx.SubscribeTimer(1000, startTime=dt.date(2024, 1, 3))
    capfd.readouterr()


def test_exchange_codes_and_instruments(make_config, capfd):
    ctx = q.Context(make_config(), None)
    ctx.Init()
    k = ctx.ExchIdToInstr("cu2402.SHFE")
    assert (k.mkt, k.prod, k.exp) == (q.MKT_SHFE, q.PROD_FUTURE, 202402)
    assert ctx.ExchIdToInstr("cu2402") == k
    assert ctx.InstrToExchStr(k) == "cu2402.SHFE"
    odd = q.instrument_t(k.sym, q.MktDest(3), q.PROD_FUTURE, 202402)
    assert ctx.InstrToExchStr(odd) == "cu2402"
    assert not ctx.ExchIdToInstr("nonsense").is_valid()
    # Texts the parser cannot read give an invalid instrument; an over-long code is refused.
    for text in (".", "_", "", "x.y.z", "cu2402.", ".SHFE", "a_b_c", "\x00", "\u4e2d.SHFE"):
        assert not ctx.ExchIdToInstr(text).is_valid(), text
    with pytest.raises(RuntimeError, match="too long exchIdStr"):
        ctx.ExchIdToInstr("a" * 1000)
    assert ctx.InstrToExchStr(q.instrument_t()) == ".UNKNOWN"
    capfd.readouterr()


def test_send_order_arguments(make_config, capfd):
    results = []

    def on_timer(ctx, _):
        results.append(ctx.SendOrder("zz9999", 1.0, 1, q.BUY, 1))
        results.append(ctx.SendOrder(ctx.ExchIdToInstr("cu2402.SHFE"), 70000, 1, q.SELL, 2, q.TIF_DAY,
                                     q.FUTURES_CLOSE, "x" * 40))
        results.append(ctx.SendOrder("cu2402.SHFE", 70000.0, 1, q.BUY, 3, oflags=q.OFLAG_HEDGE))
        with pytest.raises(TypeError):
            ctx.SendOrder("cu2402.SHFE", 70000.0, 1, 0, 4)
        with pytest.raises(TypeError):
            ctx.SendOrder("cu2402.SHFE", 70000.0, 1, q.BUY, 4, 3)
        results.append(ctx.CancelOrder(2))

    strategy = Recorder(on_init=lambda ctx: ctx.SubscribeSpecifiedTimer(T(2024, 1, 3, 10, 0)), on_timer=on_timer)
    ctx = q.Context(make_config(), strategy)
    ctx.Init()
    ctx.run()
    err = log_texts(capfd.readouterr().err)
    assert results[:3] == [q.QNOMS_ERR_PARAM, 0, 0]
    # The text as written follows the line's fixed beginning.
    assert any(e.startswith('SendOrder: Invalid instr "zz9999"') for e in err), err
    assert len(results) == 4


def test_context_takes_no_new_attributes(make_config):
    ctx = q.Context(make_config(), None)
    with pytest.raises(AttributeError):
        ctx.anything = 1



def test_bars_reach_the_strategy_as_their_own_objects(make_config, capfd):
    bars = []

    class Bars:
        def OnInit(self, ctx):
            assert ctx.SubscribeEvent(q.MSG_DATA_KLINE) == 0

        def OnDataKline(self, ctx, hdr, bar):
            bars.append((hdr, bar))

    def five_minutes(config):
        config["kline"] = {"5": ["cu2402.SHFE"]}

    ctx = q.Context(make_config(five_minutes), Bars())
    ctx.Init()
    ctx.run()
    capfd.readouterr()
    assert bars
    assert len({id(b) for _, b in bars}) == len(bars) and len({id(h) for h, _ in bars}) == len(bars)
    for hdr, bar in bars:
        assert hdr.mtype == q.MSG_DATA_KLINE and isinstance(bar, q.msg_data_kline)
        assert bar.period == 300 and bar.eob - bar.bob == dt.timedelta(minutes=5)
        assert bar.instr.exp == 202402 and bar.instr_str == "cu2402.SHFE"
    # The first traded bar, read after the run: the objects outlive their callbacks.
    hdr, first = next((h, b) for h, b in bars if b.volume)
    assert (first.bob, first.eob, first.open, first.close) == (T(2024, 1, 3, 9, 0), T(2024, 1, 3, 9, 5), 70000.0, 70000.0)
    assert first.trading_day == "20240103"
    assert str(hdr).startswith("time_sent:1704243900.000000 source:0 symbol:FUT_SHFE_CU mtype:data_kline seq:")
    assert str(first).startswith("instr:FUT_SHFE_CU:202402 bob:1704243600.000000 eob:1704243900.000000 period:300 ")


def test_cancel_of_an_unknown_order_comes_back_as_a_cancel_reject(make_config, capfd):
    results = []

    def on_init(ctx):
        ctx.SubscribeEvent(q.MSG_OMS_CANCEL_REJECT)
        ctx.SubscribeSpecifiedTimer(T(2024, 1, 3, 10, 0))

    strategy = Recorder(on_init=on_init, on_timer=lambda ctx, _: results.append(ctx.CancelOrder(999, "inv-2")))
    ctx = q.Context(make_config(), strategy)
    ctx.Init()
    ctx.run()
    capfd.readouterr()
    assert results == [q.QNOMS_SUCC]
    [(_, hdr, reject)] = strategy.of("OnOmsCancelReject")
    assert hdr.mtype == q.MSG_OMS_CANCEL_REJECT and hdr.time_sent == T(2024, 1, 3, 10, 0)
    assert isinstance(reject, q.msg_oms_cancel_reject)
    # The cancel names the order by the strategy's id and carries its investor and "direct".
    assert (reject.orderid, reject.investor, reject.algo_type) == (999, "inv-2", "direct")


def szse_snapshot(t, i, symid):
    """One whole SZSE snapshot record of 000001 at the epoch seconds t: latest 10.1 + i, ten bid
    levels from 10.00 down and ten ask levels from 10.20 up."""
    import struct
    body = bytearray(728)
    struct.pack_into("<iId", body, 0, t, 0, 10.0)
    struct.pack_into("<qd", body, 24, 100 * (i + 1), 1000.0 * (i + 1))
    body[44:47], body[48:54], body[56:59], body[59:61] = b"102", b"000001", b"010", b"T0"
    struct.pack_into("<dddd", body, 64, 10.1 + i, 10.0, 10.5, 9.9)
    struct.pack_into("<HHxxxxQ", body, 200, 10, 10, i + 1)
    for j in range(10):
        struct.pack_into("<dqq", body, 216 + 24 * j, 10.0 - 0.01 * j, 100 + j, 3)
        struct.pack_into("<dqq", body, 456 + 24 * j, 10.2 + 0.01 * j, 200 + j, 4)
    return struct.pack("<IIIIiIIIQ", 0, symid, 1012, 0, t, 0, len(body), i + 1, 0x01020304) + bytes(body)


def test_exchange_neutral_snapshots_reach_the_strategy(make_config, tmp_path, capfd):
    import os
    import subprocess

    import conftest
    symid = (81 << 24) | 1  # SZSE 000001
    times = [int(T(2024, 1, 3, 9, m).timestamp()) for m in (31, 32, 33)]
    template = str(tmp_path / "sz" / "{year}{month}{day}" / "{symbol}.gz")
    subprocess.run([os.path.join(conftest.BINARY_DIR, "tools", "datawriter", "qnbt-datawriter"), "gzip-day",
                    "--template", template, "--date", "20240103", "--symid", str(symid), "--symbol", "SZSE_000001"],
                   input=b"".join(szse_snapshot(t, i, symid) for i, t in enumerate(times)), check=True,
                   stdout=subprocess.DEVNULL)

    def stock(config):
        config["instruments"] = ["000001.SZSE"]
        config["marketdata"]["qn"]["data_path"] = template

    snapshots = []

    class Snapshots:
        def OnInit(self, ctx):
            assert ctx.SubscribeEvent(q.MSG_QN_SNAPSHOT_DATA) == 0

        def OnQnSnapshotData(self, ctx, hdr, snap):
            snapshots.append((hdr, snap))

    ctx = q.Context(make_config(stock), Snapshots())
    ctx.Init()
    ctx.run()
    capfd.readouterr()
    assert [s.latest_price for _, s in snapshots] == [10.1, 11.1, 12.1]
    for (hdr, snap), t in zip(snapshots, times):
        assert hdr.mtype == q.MSG_QN_SNAPSHOT_DATA and hdr.symbol == symid
        assert hdr.time_sent == snap.exch_time == dt.datetime.fromtimestamp(t)
        assert isinstance(snap, q.msg_qn_snapshot_data)
        assert [(b.price, b.size, b.num_orders) for b in snap.bid[:2]] == [(10.0, 100, 3), (9.99, 101, 3)]
        assert snap.ask[9].size == 209
        assert snap.instr_str == "000001.SZSE" and snap.trading_day == "20240103"
    # Views on a delivered message change only the strategy's copy.
    snapshots[0][1].bid[0].price = 1.0
    assert snapshots[0][1].bid[0].price == 1.0 and snapshots[1][1].bid[0].price == 10.0


def test_configured_algo_orders_have_their_own_ids_and_read_back_as_csv(make_config, tmp_path, capfd):
    import csv
    import json

    params = {"d": 30, "slices": [1, 2], "note": "say \"hi\", then\nstop"}

    def algo_order(send_time):
        return {"Instrument": "cu2402.SHFE", "Side": 0, "OrderQty": 2, "Price": 70000.0, "TimeInForce": 3,
                "OpenClose": 1, "StrategyType": "TWAP", "StrategyParams": params, "SendTime": send_time}

    def add_orders(config):
        # One order at a fixed time and two repeated every day, all of 2024-01-03.
        config["orders"] = [algo_order("2024-01-03 10:00:00"), algo_order("10:30:00"), algo_order("11:00:00")]

    ctx = q.Context(make_config(add_orders), None)
    ctx.Init()
    ctx.run()
    capfd.readouterr()
    path = tmp_path / "orders.csv"
    with open(path, newline="") as f:
        rows = list(csv.reader(f, strict=True))
    assert [len(r) for r in rows] == [20, 20, 20]
    assert [r[17] for r in rows] == ["backtest#file#20240103#1", "backtest#file#20240103#2",
                                     "backtest#file#20240103#3"]
    assert all(r[15] == "TWAP" and json.loads(r[16]) == params for r in rows)
    try:
        import pandas
    except ImportError:
        return
    frame = pandas.read_csv(path, header=None, dtype=str, keep_default_na=False)
    assert frame.shape == (3, 20)
    assert [json.loads(v) for v in frame[16]] == [params] * 3


def test_snapshot_callback_in_every_form_a_strategy_can_give_it(make_config, capfd):
    """The method is looked up by name at every delivery, however the strategy provides it; a
    lookup that fails, or raises, delivers nothing."""
    got = []

    def record(ctx, hdr, snap):
        got.append((ctx, hdr.mtype, snap.exch_time))

    class OnClass:
        def OnQnSnapshotData(self, ctx, hdr, snap):
            record(ctx, hdr, snap)

    class Dynamic:
        def __getattr__(self, name):
            if name == "OnQnSnapshotData":
                return record
            raise AttributeError(name)

    class Broken:
        def __getattr__(self, name):
            raise RuntimeError("no attributes here")

    class Callable:
        def __call__(self, ctx, hdr, snap):
            record(ctx, hdr, snap)

    class SwappedOnTheClass:
        def OnQnSnapshotData(self, ctx, hdr, snap):
            record(ctx, hdr, snap)
            SwappedOnTheClass.OnQnSnapshotData = lambda self, ctx, hdr, snap: None  # from the next one

    def with_attribute(value):
        s = type("Plain", (), {})()
        s.OnQnSnapshotData = value
        return s

    cases = [
        ("method of the class", OnClass(), 45),
        ("function set on the object", with_attribute(record), 45),
        ("callable object set on the object", with_attribute(Callable()), 45),
        ("from __getattr__", Dynamic(), 45),
        ("__getattr__ raising", Broken(), 0),
        ("replaced on the class during the replay", SwappedOnTheClass(), 1),
    ]
    for name, strategy, expected in cases:
        got.clear()
        ctx = q.Context(make_config(), strategy)
        assert ctx.SubscribeEvent(q.MSG_QN_SNAPSHOT_DATA) == 0
        ctx.Init()
        ctx.run()
        capfd.readouterr()
        assert len(got) == expected, name
        assert all(c is ctx and mtype == q.MSG_QN_SNAPSHOT_DATA for c, mtype, _ in got), name
        if got:
            assert got[0][2] == T(2024, 1, 3, 9, 0), name


def test_a_timer_fires_at_the_exact_microsecond_it_was_asked_for(make_config, capfd):
    asked = T(2024, 1, 3, 10, 0, 0, 100000)
    strategy = Recorder(on_init=lambda ctx: ctx.SubscribeSpecifiedTimer(asked))
    ctx = q.Context(make_config(), strategy)
    assert ctx.Init() == 0
    ctx.run()
    capfd.readouterr()
    assert [c[2] for c in strategy.of("OnTimer")] == [asked]


def test_a_run_that_replays_no_market_data_fails(make_config, tmp_path, capfd):
    path = make_config()
    (tmp_path / "md" / "20240103" / "FUT_SHFE_CU.gz").write_bytes(b"not a gzip file at all" * 100)
    strategy = Recorder()
    ctx = q.Context(path, strategy)
    assert ctx.Init() == 0
    with pytest.raises(RuntimeError) as raised:
        ctx.run()
    capfd.readouterr()
    lines = str(raised.value).splitlines()
    assert lines[0] == "QNOMSApi run failed: the replay delivered no market-data record", lines
    assert any(line.startswith("replayed no market data from ") for line in lines[1:]), lines
    assert strategy.names()[-1] == "OnStop"


def test_a_second_run_on_the_report_files_of_a_live_run_is_refused(make_config, tmp_path, capfd):
    first = q.Context(make_config(), None)
    assert first.Init() == 0
    second = q.Context(make_config(), None)
    with pytest.raises(RuntimeError, match="is being written by another run"):
        second.Init()
    first.run()
    # Once the first run is over its files are free again.
    assert second.Init() == 0
    capfd.readouterr()


def test_a_second_init_is_accepted_and_calls_on_init_again(make_config, capfd):
    strategy = Recorder()
    ctx = q.Context(make_config(), strategy)
    assert ctx.Init() == 0
    assert ctx.Init() == 0
    assert strategy.names() == ["OnInit", "OnInit"]
    assert "already initialized" in capfd.readouterr().out


def test_orders_and_cancels_after_the_replay_ended_are_refused(make_config, tmp_path, capfd):
    # OnStop runs once the replay is over: nothing would execute, report or answer an order sent
    # there, so it must not be taken as if it had entered the replay.
    results = []

    class FlattenOnStop:
        def OnStop(self, ctx):
            results.append(ctx.SendOrder("cu2402.SHFE", 70000.0, 1, q.SELL, 9))
            results.append(ctx.CancelOrder(9))

    ctx = q.Context(make_config(end="2024-01-03 14:00:00"), FlattenOnStop())
    ctx.Init()
    ctx.run()
    assert results == [q.QNOMS_ERR_PARAM, q.QNOMS_ERR_PARAM]
    # After run() has returned too.
    assert ctx.SendOrder("cu2402.SHFE", 70000.0, 1, q.SELL, 10) == q.QNOMS_ERR_PARAM
    err = log_texts(capfd.readouterr().err)
    assert sum(e.startswith("the replay has run to its end, so no order or cancel can be executed any more; "
                            "skip msg type 6553") for e in err) == 3, err
    assert (tmp_path / "orders.csv").read_text() == ""


def test_run_called_from_a_callback_raises_and_the_replay_goes_on_once(make_config, capfd):
    got = []

    def on_timer(ctx, _):
        with pytest.raises(RuntimeError, match=r"^run\(\) called from a callback while this context's replay is "
                                               r"running; the replay goes on by itself after the callback returns$"):
            ctx.run()
        got.append("after")

    strategy = Recorder(on_init=lambda ctx: (ctx.SubscribeSpecifiedTimer(T(2024, 1, 3, 10, 0)),
                                             ctx.SubscribeSpecifiedTimer(T(2024, 1, 3, 14, 0))),
                        on_timer=on_timer)
    ctx = q.Context(make_config(), strategy)
    ctx.Init()
    ctx.run()
    capfd.readouterr()
    assert got == ["after", "after"]
    # Both timers in their order, and OnStop once, at the end of the one replay.
    assert [c[0] for c in strategy.calls] == ["OnInit", "OnTimer", "OnTimer", "OnStop"]
    assert [c[-1] for c in strategy.of("OnTimer")] == [T(2024, 1, 3, 10, 0), T(2024, 1, 3, 14, 0)]
