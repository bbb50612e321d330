"""The message and element classes generated from the catalogue: attributes by member kind,
text fields, lists and views, and the text form."""

import datetime as dt

import pytest

import qnbacktestpy as q

EPOCH = dt.datetime(1970, 1, 1, 8, 0, 0)

# class: (attributes, time, text, list); None where the count is not pinned down here.
MESSAGES = {
    # SSE feed
    "msg_shse_index_data": (15, 4, 0, 0),
    "msg_shse_vauction_price": (7, 1, 0, 0),
    "msg_shse_transaction": (1, 0, 0, 0),
    "msg_shse_market_tbt_base": (13, None, None, 0),
    "msg_shse_market_tbt": (14, 3, 1, 0),
    "msg_shse_market_data_base": (43, None, None, None),
    "msg_shse_market_data": (45, None, None, None),
    "msg_shse_price_level": (4, 1, 0, 0),
    "msg_shse_direct_snapshot": (52, None, None, None),
    "msg_shse_direct_snapshot_olist": (10, None, None, 4),
    "msg_shse_transaction_tbt": (5, 2, 0, 0),
    "msg_shse_bond_tbt": (14, None, None, 0),
    "msg_shse_bond_snapshot": (40, None, None, None),
    "msg_shse_bond_snapshot_olist": (10, None, None, 4),
    "msg_shse_bond_transaction_tbt": (5, 2, 0, 0),
    "msg_shse_bond_market_tbt": (13, 3, 1, 0),
    "msg_shse_after_market_limit_price_snapshot": (24, None, None, None),
    "msg_shse_after_market_limit_price_snapshot_olist": (9, None, None, None),
    "msg_shse_after_market_limit_price_transaction_tbt": (6, 2, 0, 0),
    "msg_shse_instrument_status": (8, None, None, 0),
    # order events, market data, bars and timers
    "msg_timeout": (3, 1, 0, 0),
    "msg_td_status_change_base": (19, 8, 0, 0),
    "msg_shfe_qd": (30, 5, 1, 0),
    "msg_wind_futures_market_data": (29, 6, 2, 2),
    "msg_td_status_change": (27, 11, 1, 0),
    "msg_oms_status_change": (34, 11, 6, 0),
    "msg_td_fill_new": (17, 1, 2, 0),
    "msg_oms_fill_new": (23, 1, 7, 0),
    "msg_td_order_new": (14, 0, 0, 0),
    "msg_oms_order_new": (20, 0, 5, 0),
    "msg_td_cancel": (5, 0, 0, 0),
    "msg_oms_cancel": (8, 0, 3, 0),
    "msg_td_cancel_reject": (5, 0, 1, 0),
    "msg_oms_cancel_reject": (8, 0, 4, 0),
    "msg_data_kline": (17, 2, 2, 0),
    "msg_qn_snapshot_data": (23, 1, 2, 2),
    "msg_qn_snapshot_data_olist": (9, 1, 2, 4),
    "msg_qn_market_tbt": (10, 1, 2, 0),
    "msg_qn_tick_tbt": (9, 1, 2, 0),
    # SZSE snapshots
    "msg_szse_market_snap_base": (38, None, 4, 1),
    "msg_szse_market_snap": (39, None, 4, 1),
    "msg_szse_market_order": (4, None, 1, 0),
    "msg_szse_direct_snapshot": (40, None, 4, 3),
    "msg_szse_snapshot_base": (10, 1, 4, 0),
    "msg_szse_snapshot": (35, 1, 4, 3),
    "msg_szse_snapshot_olist": (7, 1, 1, 4),
    "msg_szse_bond_snapshot": (34, 1, 4, 4),
    "msg_szse_bond_snapshot_olist": (7, 1, 1, 4),
    "msg_szse_after_market_limit_price_snapshot": (13, 1, 4, 3),
    "msg_szse_index_snapshot": (16, 1, 4, 0),
    "msg_szse_hk_snapshot": (27, 3, 4, 3),
    "msg_szse_trading_volume_snapshot": (11, 1, 4, 0),
    # SZSE tick-by-tick
    "msg_szse_market_tbt": (15, 1, 8, 0),
    "msg_szse_tick_tbt": (11, 1, 4, 0),
    "msg_szse_market_tbt_base": (9, 1, 4, 0),
    "msg_szse_bond_market_tbt": (10, 1, 5, 0),
    "msg_szse_bond_quote_market_tbt": (18, 1, 11, 0),
    "msg_szse_bond_bid_market_tbt": (24, 1, 11, 0),
    "msg_szse_bond_tick_tbt": (11, 1, 4, 0),
    "msg_szse_bond_quote_tick_tbt": (13, 1, 4, 0),
    "msg_szse_bond_bid_tick_tbt": (16, 1, 5, 0),
}

ELEMENTS = {
    "book_depth_level": ["price", "size"],
    "shse_transaction_details": ["trade_index", "trade_channel", "trade_time", "trade_price", "trade_qty",
                                 "trade_value", "trade_buy_no", "trade_sell_no", "trade_bsflag"],
    "shse_price_level_element": ["price", "order_qty", "num_orders", "num_order_queues", "price_level_operator",
                                 "order_queue_msg_index", "order_queue_msg_offset", "bid_or_offer"],
    "shse_order_queue_element": ["order_queue_operator_entryid", "order_queue_operator", "order_qty"],
    "book_depth_level_with_num_orders": ["price", "size", "num_orders"],
    "shse_transaction_details_extension": ["trade_index", "trade_channel", "trade_time", "trade_price",
                                           "trade_qty", "trade_value", "trade_buy_no", "trade_sell_no",
                                           "trade_bsflag", "biz_index"],
    "szse_depth_level_element": ["price", "size", "number_of_orders", "num_market_orders",
                                 "market_order_msg_index", "market_order_msg_offset", "bid_or_ask"],
    "szse_market_order_element": ["order"],
    "shse_after_market_limit_price_book_level": ["size", "num_orders"],
    "book_depth_level_with_orders_large_qty": ["price", "size", "num_orders"],
    "szse_bond_sub_trading_phase_code": ["sub_trading_phase_code", "trading_type"],
    "book_depth_level_with_large_qty": ["price", "size"],
}

NO_CONSTRUCTOR = {"msg_td_status_change_base", "msg_shse_market_tbt_base"}


def attributes(cls):
    return [k for k, v in vars(cls).items() if isinstance(v, property)]


def new(name):
    return getattr(q, name)()


def test_every_catalogue_struct_has_a_class():
    classes = [k for k in vars(q) if k.startswith("msg_")]
    assert sorted(classes) == sorted(MESSAGES)
    assert len(MESSAGES) == 61 and len(ELEMENTS) == 12


@pytest.mark.parametrize("name", sorted(MESSAGES))
def test_message_attributes_by_kind(name):
    cls = getattr(q, name)
    attrs = attributes(cls)
    count, times, texts, lists = MESSAGES[name]
    assert len(attrs) == count
    if name in NO_CONSTRUCTOR:
        with pytest.raises(TypeError):
            cls()
        return
    m = cls()
    values = {a: getattr(m, a) for a in attrs}
    kinds = {"time": 0, "text": 0, "list": 0}
    for attr, v in values.items():
        if isinstance(v, dt.datetime):
            kinds["time"] += 1
            assert v == EPOCH
        elif isinstance(v, list):
            kinds["list"] += 1
        elif isinstance(v, str) and v == "":
            kinds["text"] += 1
        elif isinstance(v, str):
            assert v == "\x00", attr  # a single char of a zeroed body
        elif isinstance(v, (int, float)) and not isinstance(v, bool):
            assert v == 0, attr
    for kind, want in zip(("time", "text", "list"), (times, texts, lists)):
        if want is not None:
            assert kinds[kind] == want, kind
    assert str(m) == repr(m)
    with pytest.raises(TypeError):
        cls(1)


@pytest.mark.parametrize("name", sorted(ELEMENTS))
def test_element_attributes(name):
    cls = getattr(q, name)
    e = cls()
    own = attributes(cls)
    assert own == ELEMENTS[name]
    assert str(e) == repr(e)
    assert str(e).startswith(ELEMENTS[name][0] + ":")


def test_element_text_form():
    assert str(q.book_depth_level()) == "price:0 size:0"


def test_leading_parts_are_not_python_bases():
    assert isinstance(q.shse_transaction_details_extension(), q.shse_transaction_details)
    assert not isinstance(q.msg_shse_market_tbt(), q.msg_shse_market_tbt_base)
    assert not isinstance(q.msg_oms_fill_new(), q.msg_td_fill_new)


def test_oms_fill_has_no_market_price_but_status_change_and_order_do():
    with pytest.raises(AttributeError):
        q.msg_oms_fill_new().market_price
    assert q.msg_oms_status_change().market_price == 0.0
    assert q.msg_oms_order_new().market_price == 0.0


def test_new_order_enums_are_zero_values():
    o = q.msg_td_order_new()
    assert o.dir == q.BUY and o.dest == q.MKT_UNKNOWN and o.cover_flag == q.CFLAG_NONE
    assert o.tif == 0 and o.tif.name == "???"
    assert (o.instr.sym, o.instr.prod, o.instr.right) == (0, 0, 0)  # all-zero, not the default instrument


def test_unbound_and_variable_members_are_not_attributes():
    m = q.msg_shse_transaction()
    for name in ("transactions", "num_transactions"):
        assert not hasattr(m, name)
    assert not hasattr(q.msg_szse_market_order(), "orders")
    assert not hasattr(q.msg_szse_market_snap(), "shared_field")
    with pytest.raises(AttributeError):
        m.not_a_member = 1
    with pytest.raises(AttributeError):
        del m.shse_code


# Text members.

def test_text_member_of_five_bytes():
    m = q.msg_shse_market_tbt()
    m.order_bsflag = "ABCDEFG"
    assert m.order_bsflag == "ABCDE"
    m.order_bsflag = "XY"
    assert m.order_bsflag == "XY"
    m.order_bsflag = ""
    assert m.order_bsflag == ""
    m.order_bsflag = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        m.order_bsflag
    with pytest.raises(UnicodeDecodeError):
        str(m)
    assert m.shse_code == 0  # other attributes stay readable
    m.order_bsflag = bytearray(b"S")
    assert m.order_bsflag == "S"


def test_text_member_of_one_byte():
    m = q.msg_szse_market_tbt()
    m.side = "12"
    assert m.side == "1"
    m.side = ""
    assert m.side == ""


@pytest.mark.parametrize("value", [5, None, 1.0, ["a"], "\ud800"])
def test_text_member_refuses_other_values(value):
    m = q.msg_oms_order_new()
    m.investor = "kept"
    with pytest.raises(TypeError):
        m.investor = value
    assert m.investor == "kept"


def test_text_value_stops_at_an_embedded_nul():
    m = q.msg_oms_order_new()
    m.investor = "abcdef"
    m.investor = b"xy\x00z"
    assert m.investor == "xy"


@pytest.mark.parametrize("text,expected", [("20240102", "20240102"), ("123456789", "123456789"),
                                           ("1234567890", "123456789")])
def test_trading_day_holds_nine_bytes(text, expected):
    for name in ("msg_qn_snapshot_data", "msg_qn_snapshot_data_olist", "msg_qn_market_tbt", "msg_qn_tick_tbt"):
        m = new(name)
        m.trading_day = text
        assert m.trading_day == expected


def test_long_texts_are_cut_to_their_field():
    o = q.msg_oms_order_new()
    o.algo_args = "x" * 600
    assert o.algo_args == "x" * 512
    r = q.msg_oms_cancel_reject()
    r.reject_text = "y" * 70
    assert r.reject_text == "y" * 64
    k = q.msg_data_kline()
    k.trading_day = "20240102"
    assert k.trading_day == "20240102"
    assert "trading_day:20240102 " in str(k)


# Single characters, numbers and enums.

def test_single_char_members():
    m = q.msg_qn_market_tbt()
    assert "order_type:NUL" in str(m) and "price_type:NUL" in str(m)
    m.order_type = "A"
    assert m.order_type == "A"
    m.order_type = b"B"
    assert m.order_type == "B"
    m.order_type = "\xe9"
    assert m.order_type == "\xe9"
    for bad in ("", "AB", "\u4e2d", None):
        with pytest.raises(ValueError):
            m.order_type = bad
    assert m.order_type == "\xe9"


@pytest.mark.parametrize("attr,bad", [("order_qty", 1.5), ("order_qty", 2**63), ("order_no", "1")])
def test_integer_members_refuse_floats_and_out_of_range(attr, bad):
    m = q.msg_qn_market_tbt()
    with pytest.raises(TypeError):
        setattr(m, attr, bad)
    assert getattr(m, attr) == 0


def test_unsigned_members_refuse_negative_values():
    m = q.msg_szse_bond_snapshot()
    m.latest_trading_type = 255
    with pytest.raises(TypeError):
        m.latest_trading_type = 256
    with pytest.raises(TypeError):
        m.latest_trading_type = -1
    assert m.latest_trading_type == 255


def test_double_members_take_ints():
    m = q.msg_qn_market_tbt()
    m.order_price = 3
    assert m.order_price == 3.0 and isinstance(m.order_price, float)


def test_enum_members_are_views_and_refuse_ints():
    m = q.msg_oms_status_change()
    status = m.newstatus
    with pytest.raises(TypeError):
        m.newstatus = 4
    m.newstatus = q.STAT_DONE
    assert m.newstatus == q.STAT_DONE
    assert status == q.STAT_DONE


def test_instrument_member_is_a_view_and_assignment_copies():
    m = q.msg_data_kline()
    view = m.instr
    view.sym = 42
    assert m.instr.sym == 42
    k = q.instrument_t(7, q.MKT_SHFE, q.PROD_FUTURE, 202401)
    m.instr = k
    k.sym = 8
    assert m.instr.sym == 7 and view.sym == 7


def test_trade_id_reads_and_writes_as_a_pair():
    f = q.msg_oms_fill_new()
    f.tradeid = (12, 34)
    assert f.tradeid == (12, 34)
    assert str(f).startswith("tradeid:12#34 ")
    for bad in ((1,), (1, 2, 3), (-1, 2), "12"):
        with pytest.raises(TypeError):
            f.tradeid = bad
    assert f.tradeid == (12, 34)


def test_hedge_type_reads_and_writes_as_an_int():
    o = q.msg_oms_order_new()
    o.spec_hedge_type = 1
    assert o.spec_hedge_type == 1
    assert "spec_hedge_type:HEDGE" in str(o)
    with pytest.raises(TypeError):
        o.spec_hedge_type = 256


def test_order_flags_are_plain_ints_written_by_name():
    o = q.msg_oms_order_new()
    o.oflags = q.FUTURES_CLOSE
    assert o.oflags == 0x30000 and type(o.oflags) is int
    assert "oflags:" in str(o)


# Lists.

def test_number_list_reads_new_lists_and_assigns_whole_sequences():
    m = q.msg_qn_snapshot_data_olist()
    assert m.bid_olist == [0] * 50
    a, b = m.bid_olist, m.bid_olist
    assert a == b and a is not b
    a[0] = 9
    assert m.bid_olist[0] == 0
    m.bid_olist = list(range(50))
    assert m.bid_olist == list(range(50))
    m.prices = (1.5, 2)
    assert m.prices == [1.5, 2.0]


@pytest.mark.parametrize("bad", [[0] * 49, [0] * 51, 5, "x" * 50, [0] * 49 + ["x"], [0] * 49 + [2**40]])
def test_bad_list_assignment_leaves_the_member_unchanged(bad):
    m = q.msg_qn_snapshot_data_olist()
    m.bid_olist = [7] * 50
    with pytest.raises(TypeError):
        m.bid_olist = bad
    assert m.bid_olist == [7] * 50


def test_element_lists_hold_views_that_keep_the_message_alive():
    m = q.msg_qn_snapshot_data()
    assert len(m.bid) == 10 and all(isinstance(e, q.book_depth_level_with_num_orders) for e in m.bid)
    m.bid[0].price = 101.5
    assert m.bid[0].price == 101.5
    assert "bid_1_price:101.5 " in str(m)
    level = q.msg_qn_snapshot_data().ask[0]
    level.size = 3
    assert level.size == 3 and str(level) == "price:0 size:3 num_orders:0"
    with pytest.raises(TypeError):
        m.bid = [q.book_depth_level_with_num_orders()] * 9
    with pytest.raises(TypeError):
        m.bid = [q.book_depth_level()] * 10


def test_element_list_assignment_copies_the_elements():
    m = q.msg_qn_snapshot_data()
    levels = [q.book_depth_level_with_num_orders() for _ in range(10)]
    for i, e in enumerate(levels):
        e.price = float(i)
    m.ask = levels
    levels[0].price = 99.0
    assert [e.price for e in m.ask] == [float(i) for i in range(10)]


def test_element_member_accepts_a_subclass_and_is_a_view():
    m = q.msg_shse_transaction_tbt()
    d = q.shse_transaction_details_extension()
    d.biz_index = 5
    d.trade_bsflag = "B"
    m.details = d
    view = m.details
    view.trade_qty = 10
    assert m.details.trade_qty == 10 and m.details.biz_index == 5
    assert "trade_bsflag:B" in str(m)
    with pytest.raises(TypeError):
        m.details = q.shse_transaction_details()


def test_text_form_of_a_message_with_leading_part():
    m = q.msg_szse_bond_tick_tbt()
    m.security_id = "123456"
    text = str(m)
    assert text.startswith("channel_no:0 appl_seq_num:0")
    assert "security_id:123456 " in text
