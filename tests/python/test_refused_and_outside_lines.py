"""The lines a Python strategy's run logs about what the engine took without a word before:
configured orders skipped outside trading time, orders that SendOrder refused (counted per
trading day), quotes stamped outside the sessions of their instrument, and an instrument text
SendOrder cannot read, given as written."""

import datetime as dt
import os

import pytest

import qnbacktestpy as q
from conftest import day_session_quotes, write_quotes

T = dt.datetime


def log_texts(text):
    return [line.split("]: ", 1)[1] for line in text.splitlines() if "]: " in line]


class Sender:
    """Sends, at each of its timers, the orders planned for that time (instrument texts)."""

    def __init__(self, plans):
        self.plans = plans
        self.by_id = {}
        self.results = []

    def OnInit(self, ctx):
        for when, instruments in self.plans:
            self.by_id[ctx.SubscribeSpecifiedTimer(when)] = instruments

    def OnTimer(self, ctx, timer_id):
        for instrument in self.by_id.get(timer_id, []):
            self.results.append(ctx.SendOrder(instrument, 70000.0, 1, q.BUY, len(self.results) + 1, q.TIF_DAY,
                                              q.OFLAG_SHFE_MANUAL_OPENCLOSE))

    def OnStop(self, ctx):
        pass


def configured_order(instrument, send_time):
    return {"Instrument": instrument, "Side": 0, "OrderQty": 1, "Price": 70000.0, "TimeInForce": 3, "OpenClose": 1,
            "StrategyType": "direct", "SendTime": send_time}


def add_orders(*orders):
    def change(config):
        config["orders"] = list(orders)
    return change


LATER = "; later trading days that skip it for this reason are not logged"

# (name, quote shift in seconds, configuration change, orders sent by the strategy, results of
# SendOrder, lines that must be logged once, beginnings of lines that must not be logged)
CASES = [
    ("inside_the_sessions", 0, add_orders(configured_order("cu2402.SHFE", "2024-01-03 10:00:00")),
     [(T(2024, 1, 3, 10, 5), ["cu2402.SHFE"])], [0], [],
     ["configured order", "strategy orders refused", "market data of", "most market data of"]),
    ("configured_order_in_the_lunch_break", 0, add_orders(configured_order("cu2402.SHFE", "2024-01-03 12:00:00")),
     [], [],
     ["configured order orders[0] (cu2402.SHFE at 2024-01-03 12:00:00) not sent: outside trading time at "
      "2024-01-03 12:00:00.000000"], []),
    ("daily_configured_order_in_the_lunch_break", 0, add_orders(configured_order("cu2402.SHFE", "12:00:00")),
     [], [],
     ["configured order orders[0] (cu2402.SHFE at 12:00:00) not sent on 2024-01-03: outside trading time at "
      "2024-01-03 12:00:00.000000" + LATER], []),
    ("strategy_orders_refused", 0, None,
     [(T(2024, 1, 3, 12, 0), ["cu2402.SHFE", "cu2403.SHFE", "cu2402.SHFE"])], [4, 4, 4],
     ["strategy orders refused on trading day 2024-01-03 (PublishEvent returned 4): 2 outside trading time (the "
      "first cu2402.SHFE (FUT_SHFE_CU:202402) at 2024-01-03 12:00:00.000000), 1 no sessions for the instrument "
      "(the first cu2403.SHFE (FUT_SHFE_CU:202403) at 2024-01-03 12:00:00.000000)"], []),
    # Those past the day's switch to the next trading day (19:00) are dropped: read with the next
    # trading day, they would open its bars with this day's totals.
    ("quotes_eight_hours_late", 8 * 3600, None, [], [],
     ["market data of cu2402.SHFE (FUT_SHFE_CU:202402) outside its trading sessions on trading day 2024-01-03: "
      "22 of 22 records, the first at 2024-01-03 17:00:00.000000",
      "most market data of cu2402.SHFE (FUT_SHFE_CU:202402) lay outside its trading sessions: 22 of 22 records, "
      "the first at 2024-01-03 17:00:00.000000; likely cause: the data's time zone; 8 hours earlier they lie "
      "inside the sessions, as Asia/Shanghai clock times written as UTC would (write the day files with "
      "TZ=Asia/Shanghai)"],
     ["market data of cu2402.SHFE (FUT_SHFE_CU:202402) outside its trading sessions on trading day 2024-01-04"]),
    ("unreadable_instrument_as_written", 0, None, [(T(2024, 1, 3, 10, 5), ["zz9999"])], [4],
     ['SendOrder: Invalid instr "zz9999": write a contract code with its exchange, such as "cu2402.SHFE", or an '
      'internal name, such as "FUT_SHFE_CU:202402"'], []),
]


@pytest.mark.parametrize("name,shift,change,plans,results,lines,absent", CASES, ids=[c[0] for c in CASES])
def test_run_logs_what_it_took_silently_before(make_config, tmp_path, capfd, name, shift, change, plans, results,
                                               lines, absent):
    path = make_config(change, start="2024-01-03 09:00:00", end="2024-01-04 15:00:00")
    if shift:
        md = str(tmp_path / "md" / "{year}{month}{day}" / "{symbol}.gz")
        write_quotes(md, "20240103", [t + shift for t in day_session_quotes()])
    capfd.readouterr()
    strategy = Sender(plans)
    ctx = q.Context(path, strategy)
    ctx.Init()
    ctx.run()
    del ctx
    captured = capfd.readouterr()
    texts = log_texts(captured.out) + log_texts(captured.err)
    assert strategy.results == results
    for line in lines:
        assert texts.count(line) == 1, (line, texts)
    for start in absent:
        assert not [t for t in texts if t.startswith(start)], texts


def test_misspelled_instruments_key_is_named_without_the_unknown_symbol(make_config, capfd):
    def misspell(config):
        config["instrument"] = config.pop("instruments")

    path = make_config(misspell)
    capfd.readouterr()
    # The misspelled key refuses the configuration: no engine is made.
    with pytest.raises(RuntimeError, match="Failed to create QNOMSApi instance."):
        q.Context(path, Sender([]))
    errors = log_texts(capfd.readouterr().err)
    assert "unknown key instrument; did you mean instruments?" in errors
    assert not [e for e in errors if "SYM_UNKNOWN" in e], errors


class MisnamedCallbacks(Sender):
    """A strategy with methods named like callbacks that are none, and helpers of its own."""

    def OnQnSnapShotData(self, ctx, hdr, body):
        pass

    def onTimer(self, ctx, timer_id):
        pass

    def OnSignal(self, value):
        pass

    def compute(self):
        pass

    OnLimit = 5  # not a method


def test_method_named_like_a_callback_that_is_none_is_named_at_init(make_config, capfd):
    path = make_config(None)
    capfd.readouterr()
    ctx = q.Context(path, MisnamedCallbacks([]))
    ctx.Init()
    del ctx
    errors = log_texts(capfd.readouterr().err)
    named = [e for e in errors if e.startswith("strategy method ")]
    tail = (" is named like a callback but is none, so the engine never calls it; did you mean %s? (the callbacks: "
            "OnInit, OnStop, OnTimer, OnQnSnapshotData, OnQnSnapshotDataOlist, OnQnMarketTbt, OnQnTickTbt, "
            "OnOmsStatusChange, OnOmsFillNew, OnOmsCancelReject, OnDataKline)")
    assert sorted(named) == sorted([
        "strategy method OnQnSnapShotData" + tail % "OnQnSnapshotData",
        "strategy method OnSignal" + tail % "OnInit",
        "strategy method onTimer" + tail % "OnTimer",
    ]), errors
