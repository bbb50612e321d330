"""Arguments the module's calls cannot take: each is refused with one line that names the call,
the argument and its value as written, and what the argument takes."""

import datetime as dt

import pytest

import qnbacktestpy as q

T = dt.datetime
CU = "cu2402.SHFE"

# (call on a context, exception, the start of its text, a piece of what it says is right)
CONTEXT_CALLS = [
    (lambda c: c.SendOrder(CU, 70000.0, 1.0, q.BUY, 1), TypeError, "SendOrder: size 1.0 refused: ",
     "size takes a whole number of lots, an int"),
    (lambda c: c.SendOrder(CU, 70000.0, 2**40, q.BUY, 1), TypeError, "SendOrder: size 1099511627776 refused: ",
     "at most 2147483647"),
    (lambda c: c.SendOrder(CU, 70000.0, "1", q.BUY, 1), TypeError, "SendOrder: size '1' refused: ", "an int"),
    (lambda c: c.SendOrder(CU, 70000.0, None, q.BUY, 1), TypeError, "SendOrder: size None refused: ", "an int"),
    (lambda c: c.SendOrder(CU, 70000.0, 1, 0, 1), TypeError, "SendOrder: dir 0 refused: ",
     "dir takes a dir_t, such as BUY or SELL"),
    (lambda c: c.SendOrder(CU, 70000.0, 1, None, 1), TypeError, "SendOrder: dir None refused: ", "a dir_t"),
    (lambda c: c.SendOrder(CU, 70000.0, 1, q.TIF_DAY, 1), TypeError, "SendOrder: dir <tif_t.TIF_DAY: 3> refused: ",
     "a dir_t"),
    (lambda c: c.SendOrder(CU, 70000.0, 1, q.BUY, -1), TypeError, "SendOrder: orderid -1 refused: ",
     "orderid takes the order's own id, an int from 0 to 4294967295"),
    (lambda c: c.SendOrder(CU, 70000.0, 1, q.BUY, 2**32), TypeError, "SendOrder: orderid 4294967296 refused: ",
     "from 0 to 4294967295"),
    (lambda c: c.SendOrder(CU, 70000.0, 1, q.BUY, 1.0), TypeError, "SendOrder: orderid 1.0 refused: ", "an int"),
    (lambda c: c.SendOrder(CU, None, 1, q.BUY, 1), TypeError, "SendOrder: px None refused: ", "px takes a price"),
    (lambda c: c.SendOrder(CU, "70000", 1, q.BUY, 1), TypeError, "SendOrder: px '70000' refused: ", "a float"),
    (lambda c: c.SendOrder(None, 70000.0, 1, q.BUY, 1), TypeError, "SendOrder: instr None refused: ",
     'instr takes an instrument: an exchange code such as "cu2402.SHFE"'),
    (lambda c: c.SendOrder(1011, 70000.0, 1, q.BUY, 1), TypeError, "SendOrder: instr 1011 refused: ",
     "or an instrument_t"),
    (lambda c: c.SendOrder(CU, 70000.0, 1, q.BUY, 1, 3), TypeError, "SendOrder: tif 3 refused: ",
     "tif takes a tif_t, such as TIF_DAY"),
    (lambda c: c.SendOrder(CU, 70000.0, 1, q.BUY, 1, tif=None), TypeError, "SendOrder: tif None refused: ",
     "a tif_t"),
    (lambda c: c.SendOrder(CU, 70000.0, 1, q.BUY, 1, oflags=-1), TypeError, "SendOrder: oflags -1 refused: ",
     "oflags takes order flags: an oflag_t such as FUTURES_OPEN, or an int from 0 to 4294967295"),
    (lambda c: c.SendOrder(CU, 70000.0, 1, q.BUY, 1, oflags=1.5), TypeError, "SendOrder: oflags 1.5 refused: ",
     "order flags"),
    (lambda c: c.SendOrder(CU, 70000.0, 1, q.BUY, 1, investor=3), TypeError, "SendOrder: investor 3 refused: ",
     "investor takes the investor's name, a str"),
    # An instrument object goes the other way through the call, and is named the same.
    (lambda c: c.SendOrder(c.ExchIdToInstr(CU), 70000.0, 1.0, q.BUY, 1), TypeError,
     "SendOrder: size 1.0 refused: ", "a whole number of lots"),
    (lambda c: c.SendOrder(c.ExchIdToInstr(CU), 70000.0, 1, q.BUY, 1, investor=None), TypeError,
     "SendOrder: investor None refused: ", "a str"),
    # The first argument refused is the one named.
    (lambda c: c.SendOrder(CU, 70000.0, 1.5, 0, -1), TypeError, "SendOrder: size 1.5 refused: ", "an int"),
    (lambda c: c.CancelOrder(None), TypeError, "CancelOrder: orderid None refused: ",
     "orderid takes the order's own id, an int from 0 to 4294967295"),
    (lambda c: c.CancelOrder(-1), TypeError, "CancelOrder: orderid -1 refused: ", "an int from 0"),
    (lambda c: c.CancelOrder(1.0), TypeError, "CancelOrder: orderid 1.0 refused: ", "an int"),
    (lambda c: c.CancelOrder(1, investor=None), TypeError, "CancelOrder: investor None refused: ", "a str"),
    (lambda c: c.SubscribeEvent("308"), TypeError, "SubscribeEvent: messageType '308' refused: ",
     "messageType takes a message type: an MType such as MSG_OMS_FILL_NEW, or an int from 0 to 4294967295"),
    (lambda c: c.SubscribeEvent(-1), TypeError, "SubscribeEvent: messageType -1 refused: ", "an MType"),
    (lambda c: c.UnSubscribeEvent(None), TypeError, "UnSubscribeEvent: messageType None refused: ", "an MType"),
    (lambda c: c.SubscribeTimer(1.5), TypeError, "SubscribeTimer: interval 1.5 refused: ",
     "interval takes the timer's period in milliseconds, an int"),
    (lambda c: c.SubscribeTimer(1000, dt.date(2024, 1, 3)), TypeError,
     "SubscribeTimer: startTime datetime.date(2024, 1, 3) refused: ", "startTime takes a datetime.datetime"),
    (lambda c: c.SubscribeTimer(1000, endTime="2024-01-03 15:00:00"), TypeError,
     "SubscribeTimer: endTime '2024-01-03 15:00:00' refused: ", "endTime takes a datetime.datetime"),
    (lambda c: c.SubscribeTimer(1000, T(2050, 1, 3)), RuntimeError,
     "SubscribeTimer: startTime datetime.datetime(2050, 1, 3, 0, 0) refused: seconds beyond the 32-bit range",
     "startTime takes a datetime.datetime from 1970-01-01 00:00:00 to 2038-01-19 03:14:07 UTC"),
    (lambda c: c.SubscribeSpecifiedTimer(None), TypeError, "SubscribeSpecifiedTimer: specifiedTime None refused: ",
     "a datetime.datetime"),
    (lambda c: c.SubscribeSpecifiedTimer(T(1950, 1, 3)), RuntimeError,
     "SubscribeSpecifiedTimer: specifiedTime datetime.datetime(1950, 1, 3, 0, 0) refused: Negative seconds",
     "a datetime.datetime from 1970-01-01"),
    (lambda c: c.UnSubscribeTimer(-1), TypeError, "UnSubscribeTimer: id -1 refused: ",
     "id takes a timer's id as SubscribeTimer returned it"),
    (lambda c: c.InstrToExchStr(None), TypeError, "InstrToExchStr: instr None refused: ", "an instrument_t"),
    (lambda c: c.InstrToExchStr(CU), TypeError, "InstrToExchStr: instr 'cu2402.SHFE' refused: ",
     'an instrument_t, such as ExchIdToInstr("cu2402.SHFE") gives'),
    (lambda c: c.ExchIdToInstr(None), TypeError, "ExchIdToInstr: exchIdStr None refused: ",
     'an exchange code as a str, such as "cu2402.SHFE"'),
    (lambda c: c.ExchIdToInstr("\udc80"), TypeError, "ExchIdToInstr: exchIdStr '\\udc80' refused: ", "a str"),
]


@pytest.mark.parametrize("call,error,start,takes", CONTEXT_CALLS)
def test_context_call_names_the_argument_it_refuses(make_config, capfd, call, error, start, takes):
    ctx = q.Context(make_config(), None)
    with pytest.raises(error) as refused:
        call(ctx)
    text = str(refused.value)
    assert text.startswith(start), text
    assert takes in text and "\n" not in text, text
    capfd.readouterr()


MODULE_CALLS = [
    (lambda: q.Context(1, None), "Context: config 1 refused: ", "config takes the configuration file's path, a str"),
    (lambda: q.Context(None, None), "Context: config None refused: ", "a str"),
    (lambda: q.QNOMSGetErrorString("4"), "QNOMSGetErrorString: error '4' refused: ",
     "error takes a result code, an int from 0 to 4294967295"),
    (lambda: q.QNOMSGetErrorString(-1), "QNOMSGetErrorString: error -1 refused: ", "an int from 0"),
    (lambda: q.mtype2str(65539), "mtype2str: type 65539 refused: ", "type takes an MType such as MSG_OMS_FILL_NEW"),
    (lambda: q.str2mktdest(None), "str2mktdest: text None refused: ", 'as a str, such as "MKT_SHFE"'),
]


@pytest.mark.parametrize("call,start,takes", MODULE_CALLS)
def test_module_call_names_the_argument_it_refuses(call, start, takes):
    with pytest.raises(TypeError) as refused:
        call()
    text = str(refused.value)
    assert text.startswith(start), text
    assert takes in text and "\n" not in text, text


def test_a_long_value_is_shown_cut_to_a_line(make_config, capfd):
    ctx = q.Context(make_config(), None)
    with pytest.raises(TypeError) as refused:
        ctx.SendOrder(CU, 70000.0, "9" * 500, q.BUY, 1)
    text = str(refused.value)
    assert text.startswith("SendOrder: size '" + "9" * 56 + "... refused: "), text
    assert len(text) < 200
    capfd.readouterr()


def test_every_form_the_calls_took_is_still_taken(make_config, capfd):
    results = []

    def on_timer(ctx, _):
        k = ctx.ExchIdToInstr(CU)
        results.append(ctx.SendOrder(CU, 70000, 1, q.BUY, 1))
        results.append(ctx.SendOrder(CU.encode(), 70000.0, True, q.SELL, 2, q.TIF_IMMEDIATE_OR_CANCEL))
        results.append(ctx.SendOrder(k, 70000.5, 2, q.BUY, 3, oflags=q.FUTURES_CLOSE, investor=b"inv"))
        results.append(ctx.SendOrder(instr=k, px=70000.0, size=1, dir=q.SELL, orderid=4, tif=q.TIF_DAY,
                                     oflags=q.OFLAG_HEDGE, investor="inv"))
        results.append(ctx.CancelOrder(orderid=3, investor="inv"))
        results.append(ctx.SubscribeTimer(interval=60000, startTime=T(2024, 1, 3, 10, 0),
                                          endTime=T(2024, 1, 3, 10, 5)) > 0)
        results.append(ctx.SubscribeSpecifiedTimer(specifiedTime=T(2024, 1, 3, 14, 0)) > 0)
        results.append(ctx.SubscribeEvent(messageType=q.MSG_OMS_FILL_NEW))
        results.append(ctx.InstrToExchStr(instr=k))

    strategy = type("S", (), {})()
    strategy.OnInit = lambda ctx: ctx.SubscribeSpecifiedTimer(T(2024, 1, 3, 10, 0))
    strategy.OnTimer = lambda ctx, timer_id: results or on_timer(ctx, timer_id)
    ctx = q.Context(make_config(), strategy)
    ctx.Init()
    ctx.run()
    capfd.readouterr()
    assert results == [0, 0, 0, 0, 0, True, True, 0, CU]
    assert q.QNOMSGetErrorString(error=q.QNOMS_ERR_PARAM) == "Invalid parameter"
    assert q.mtype2str(q.MSG_OMS_FILL_NEW) and q.str2mktdest("MKT_SHFE") == q.MKT_SHFE


def _set(obj, name, value):
    setattr(obj, name, value)


# The attributes of the message and element classes, and the basic types' constructors.
VALUE_CALLS = [
    (lambda: _set(q.msg_oms_order_new(), "size", 1.5), TypeError, "msg_oms_order_new: size 1.5 refused: ",
     "size takes an int from -2147483648 to 2147483647"),
    (lambda: _set(q.msg_oms_order_new(), "dir", 0), TypeError, "msg_oms_order_new: dir 0 refused: ",
     "dir takes a dir_t such as BUY (a plain int is none)"),
    (lambda: _set(q.msg_oms_order_new(), "instr", CU), TypeError, "msg_oms_order_new: instr 'cu2402.SHFE' refused: ",
     "instr takes an instrument_t"),
    (lambda: _set(q.msg_oms_order_new(), "investor", 5), TypeError, "msg_oms_order_new: investor 5 refused: ",
     "investor takes text: a str (as UTF-8), bytes or bytearray"),
    (lambda: _set(q.msg_oms_order_new(), "investor", "\udc80"), TypeError,
     "msg_oms_order_new: investor '\\udc80' refused: ", "a str (as UTF-8)"),
    # A field of a base part is named with the class it was set on.
    (lambda: _set(q.msg_oms_status_change(), "orderid", -1), TypeError, "msg_oms_status_change: orderid -1 refused: ",
     "an int from 0 to 4294967295"),
    (lambda: _set(q.msg_oms_status_change(), "exch_time", 5), TypeError,
     "msg_oms_status_change: exch_time 5 refused: ", "exch_time takes a datetime.datetime"),
    (lambda: _set(q.msg_oms_status_change(), "tradeid", (1,)), TypeError,
     "msg_oms_status_change: tradeid (1,) refused: ", "a pair of ints (first, second)"),
    (lambda: _set(q.msg_qn_snapshot_data(), "volume", "1"), TypeError, "msg_qn_snapshot_data: volume '1' refused: ",
     "an int from -9223372036854775808 to 9223372036854775807"),
    (lambda: _set(q.msg_qn_snapshot_data(), "bid", [1]), TypeError, "msg_qn_snapshot_data: bid [1] refused: ",
     "bid takes a sequence of 10 items, each a book_depth_level_with_num_orders"),
    (lambda: _set(q.msg_qn_market_tbt(), "order_type", "AB"), ValueError, "msg_qn_market_tbt: order_type 'AB' refused: ",
     "order_type takes a str of one character"),
    (lambda: _set(q.msg_qn_market_tbt(), "order_type", None), ValueError, "msg_qn_market_tbt: order_type None refused: ",
     "a str of one character"),
    (lambda: _set(q.msg_qn_snapshot_data().instr, "sym", -1), TypeError, "instrument_t: sym -1 refused: ",
     "an int from 0 to 4294967295"),
    # The example is a value, not the enum's first member, MKT_UNKNOWN, which names none.
    (lambda: q.instrument_t(1, 24, q.PROD_FUTURE), TypeError, "instrument_t: mkt 24 refused: ",
     "mkt takes a MktDest such as MKT_CME (a plain int is none)"),
    (lambda: q.instrument_t(1, q.MKT_SHFE, q.PROD_FUTURE, "202402"), TypeError, "instrument_t: exp '202402' refused: ",
     "exp takes the expiry as an int such as 202402"),
    (lambda: q.instrument_t.fromString(None), TypeError, "instrument_t.fromString: text None refused: ",
     'an internal name as a str, such as "FUT_SHFE_CU:202402"'),
    (lambda: q.timeval_t(1.5), TypeError, "timeval_t: sec 1.5 refused: ", "sec takes an int from 0 to 2147483647"),
    (lambda: _set(q.timeval_t(1), "nsec", 5 * 10**9), TypeError, "timeval_t: nsec 5000000000 refused: ",
     "an int from 0 to 2147483647"),
    (lambda: q.timeval_t.from_double("1"), TypeError, "timeval_t.from_double: seconds '1' refused: ", "a float"),
]


@pytest.mark.parametrize("call,error,start,takes", VALUE_CALLS)
def test_attribute_or_constructor_names_the_value_it_refuses(call, error, start, takes):
    with pytest.raises(error) as refused:
        call()
    text = str(refused.value)
    assert text.startswith(start), text
    assert takes in text and "\n" not in text, text


def test_attributes_and_constructors_still_take_what_they_took():
    order = q.msg_oms_order_new()
    order.size, order.dir, order.px, order.investor = 3, q.SELL, 70000, b"inv"
    order.instr = q.instrument_t(1011, q.MKT_SHFE, q.PROD_FUTURE, 202402)
    order.instr.exp = 202403
    order.oflags = q.OFLAG_SHFE_MANUAL_OPENCLOSE | q.OFLAG_SHFE_CLOSEPOSITION
    assert (order.size, order.dir, order.px, order.investor) == (3, q.SELL, 70000.0, "inv")
    assert (order.instr.sym, order.instr.exp, order.oflags) == (1011, 202403, 0x30000)
    status = q.msg_oms_status_change()
    status.tradeid, status.exch_time = (1, 2), T(2024, 1, 3, 10, 0, 0, 5)
    assert (status.tradeid, status.exch_time) == ((1, 2), T(2024, 1, 3, 10, 0, 0, 5))
    snapshot = q.msg_qn_snapshot_data()
    snapshot.bid[0].price = 1.5  # an element read from an array is a view on the message
    assert snapshot.bid[0].price == 1.5
    k = q.instrument_t(7, q.MKT_DCE, q.PROD_OPTION, 202405, 3000.0, 1, 0)
    assert (k.sym, k.mkt, k.exp, k.strike, k.right, k.currency) == (7, q.MKT_DCE, 202405, 3000.0, 1, 0)
    assert k == q.instrument_t(7, q.MKT_DCE, q.PROD_OPTION, 202405, 3000.0, 1, 0)
    tbt = q.msg_qn_market_tbt()
    tbt.order_type = b"B"
    assert tbt.order_type == "B"
    t = q.timeval_t(1, 1500000, 7)
    assert (t.sec, t.usec, t.nsec) == (2, 500000, 7)
