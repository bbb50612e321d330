"""The engine's trading enums as Python enums with exported members."""

import pickle

import pytest

import qnbacktestpy as q

ENUMS = {
    "MktDest": [("MKT_UNKNOWN", 0), ("MKT_CME", 15), ("MKT_NYMEX", 23), ("MKT_SHFE", 24),
                ("MKT_CZCE", 27), ("MKT_DCE", 28), ("MKT_CTS", 54), ("MKT_CFFEX", 67),
                ("MKT_KRX", 74), ("MKT_SHSE", 80), ("MKT_SZSE", 81), ("MKT_INE", 93),
                ("MKT_GFEX", 94), ("MKT_HKEX", 95), ("MKT_GB", 96), ("MKT_MAX", 97)],
    "product_t": [("PROD_STOCK", 0), ("PROD_FUTURE", 1), ("PROD_OPTION", 2), ("PROD_SWAP", 3),
                  ("PROD_SPREAD", 4), ("PROD_STRATEGY", 5), ("PROD_BOND", 6), ("PROD_WARRANT", 7),
                  ("PROD_ACRINDEX", 8), ("PROD_UNKNOWN", 9), ("PROD_INDEX", 10),
                  ("PROD_EURO_OPTION", 11), ("PROD_CASH", 12), ("PROD_FX", 13),
                  ("PROD_FORWARD", 14), ("PROD_SYM_ONLY", 15), ("PROD_SYM_EXP_ONLY", 16)],
    "side_t": [("BID", 0), ("ASK", 1), ("SIDE_INVALID", 2), ("SIDE_BOTH", 3)],
    "dir_t": [("BUY", 0), ("SELL", 1), ("ETFPUR", 2), ("ETFRED", 3), ("SHORT", 4),
              ("DIR_INVALID", 5), ("IPO", 6), ("REVERSEREPUR", 7), ("OEFUNDPUR", 8),
              ("OEFUNDRED", 9), ("RATIONAL", 10), ("BORROW", 11), ("LEND", 12)],
    "tif_t": [("TIF_DAY", 3), ("TIF_IMMEDIATE_OR_CANCEL", 7), ("TIF_DO_NOT_SEND", 11)],
    "oflag_t": [("OFLAG_NONE", 0), ("OFLAG_SHFE_MANUAL_OPENCLOSE", 0x10000),
                ("OFLAG_SHFE_CLOSEPOSITION", 0x20000), ("OFLAG_SHFE_CLOSEPOSITIONTODAY", 0x40000),
                ("OFLAG_HEDGE", 0x400000)],
    "fillflag_t": [("FILLFLAG_NONE", 0), ("FILLFLAG_SHFE_CLOSE", 1), ("FILLFLAG_SHFE_CLOSETODAY", 2)],
    "cflag_t": [("CFLAG_NONE", 0), ("CFLAG_COVER", 1)],
    "ostatus_t": [("STAT_NEW", 0), ("STAT_TRANSIT", 1), ("STAT_OPEN", 2), ("STAT_CXLSENT_LEGACY", 3),
                  ("STAT_DONE", 4), ("STAT_NUM", 5)],
    "cxlstatus_t": [("CXLSTATUS_NONE", 0), ("CXLSTATUS_PENDING", 1), ("CXLSTATUS_TRANSIT", 2),
                    ("CXLSTATUS_CONFIRMED", 3), ("CXLSTATUS_REJECT", 4), ("CXLSTATUS_NUM", 5)],
    "mktstatus_t": [("MKT_STATUS_BEFORE_TRADING", 0), ("MKT_STATUS_NO_TRADING", 1),
                    ("MKT_STATUS_CONTINUOUS", 2), ("MKT_STATUS_AUCTIONORDERING", 3),
                    ("MKT_STATUS_AUCTIONBALANCE", 4), ("MKT_STATUS_AUCTIONMATCH", 5),
                    ("MKT_STATUS_CLOSED", 6), ("MKT_STATUS_NUM", 7)],
    "oreason_t": [("R_NONE", 0), ("R_FILL", 1), ("R_CANCEL", 2), ("R_REJECT", 3),
                  ("R_MARGIN_REJECT", 4), ("R_PARTIAL_REJECT", 5), ("R_TS_REJECT", 6),
                  ("R_REJECT_BY_MARKET_FLAG", 0x8000), ("R_REJECT_TODAY_POSITION_OFFSET", 0x8001),
                  ("R_REJECT_POSITION_OFFSET", 0x8002), ("R_REJECT_MKT_NOT_TRADING", 0x8003),
                  ("R_REJECT_CONFIRM_SETTLEMENT", 0x8004), ("R_REJECT_PRICE_LIMITS", 0x8005),
                  ("R_REJECT_NOT_ENOUGH_CAPITAL", 0x8006), ("R_REJECT_MSG_RATE_EXCEEDED", 0x8007),
                  ("R_REJECT_NO_OPEN_LIMIT", 0x8008), ("R_AUCTION_CLOSED_REJECT", 0x8009),
                  ("R_MODIFY_REJECT", 0x800A), ("R_INVALID_SALE_MARKING", 0x800B),
                  ("R_REJECT_NOT_LOGGED_IN", 100), ("R_TS_MODIFY_UNFOUND", 101)],
    "oid_type_t": [("OID_TYPE_CLIENT", 0), ("OID_TYPE_SYSTEM", 1), ("OID_TYPE_UNKNOWN", 255)],
    "privilege_t": [("PRIVILEGE_NONE", 0), ("PRIVILEGE_TRADER", 1), ("PRIVILEGE_ADMIN", 2)],
    "liquidity_t": [("LIQ_UNKNOWN", 0), ("LIQ_ADDED", 1), ("LIQ_NEUTRAL", 2), ("LIQ_REMOVED", 3),
                    ("LIQ_ROUTED", 4)],
}


@pytest.mark.parametrize("cls_name", list(ENUMS))
def test_members_values_and_exports(cls_name):
    cls = getattr(q, cls_name)
    assert [(n, int(m)) for n, m in cls.__members__.items()] == ENUMS[cls_name]
    for name, value in ENUMS[cls_name]:
        member = getattr(q, name)
        assert member is not None and member == value
        assert member.name == name and member.value == value
        assert str(member) == "%s.%s" % (cls_name, name)
        assert repr(member) == "<%s.%s: %d>" % (cls_name, name, value)
        assert hash(member) == value
        assert pickle.loads(pickle.dumps(member)) == member


def test_module_registers_the_enums_in_order():
    names = list(vars(q))
    positions = [names.index(n) for n in ENUMS]
    assert positions == sorted(positions)


def test_mktdest_alias_is_the_same_class():
    assert q.mktdest_t is q.MktDest
    assert repr(q.MKT_SHFE) == "<MktDest.MKT_SHFE: 24>"


def test_members_compare_by_value_across_classes_and_with_ints():
    assert q.MKT_SHFE == 24
    assert q.R_REJECT_BY_MARKET_FLAG == 0x8000
    assert q.BID == q.PROD_STOCK
    assert q.BID != None  # noqa: E711
    assert q.LIQ_UNKNOWN.value == 0 and q.OID_TYPE_UNKNOWN.value == 255


def test_no_ordering_and_no_bitwise_operators_outside_the_flags():
    with pytest.raises(TypeError):
        q.MKT_SHFE < q.MKT_DCE
    with pytest.raises(TypeError):
        q.OFLAG_HEDGE < q.OFLAG_NONE
    for a, b in ((q.MKT_SHFE, q.MKT_DCE), (q.BUY, 1), (q.TIF_DAY, q.TIF_DAY)):
        with pytest.raises(TypeError):
            a | b
        with pytest.raises(TypeError):
            a & b


# The flag classes are bit sets: combined with each other or with plain integers they give the
# plain integer that SendOrder and the messages' flag fields take (as FUTURES_CLOSE is one).
@pytest.mark.parametrize("expression,value", [
    (lambda: q.OFLAG_SHFE_MANUAL_OPENCLOSE | q.OFLAG_SHFE_CLOSEPOSITION, 0x30000),
    (lambda: q.FUTURES_OPEN | q.OFLAG_SHFE_CLOSEPOSITION | q.OFLAG_SHFE_CLOSEPOSITIONTODAY, 0x70000),
    (lambda: q.FUTURES_CLOSE | q.OFLAG_HEDGE, 0x430000),
    (lambda: q.OFLAG_HEDGE | 1, 0x400001),
    (lambda: 0x30000 & q.OFLAG_SHFE_CLOSEPOSITION, 0x20000),
    (lambda: q.OFLAG_SHFE_CLOSEPOSITION & q.FUTURES_CLOSE_TODAY, 0x20000),
    (lambda: q.OFLAG_HEDGE & q.FUTURES_CLOSE, 0),
    (lambda: q.FUTURES_CLOSE ^ q.OFLAG_SHFE_CLOSEPOSITION, 0x10000),
    (lambda: q.FUTURES_CLOSE_TODAY & ~q.OFLAG_SHFE_CLOSEPOSITIONTODAY, 0x30000),
    (lambda: ~q.OFLAG_NONE, 0xFFFFFFFF),
    (lambda: q.FILLFLAG_SHFE_CLOSE | q.FILLFLAG_SHFE_CLOSETODAY, 3),
    (lambda: q.CFLAG_COVER & q.CFLAG_NONE, 0),
])
def test_flags_combine_into_plain_integers(expression, value):
    result = expression()
    assert type(result) is int and result == value


def test_flags_refuse_what_is_no_bit_set():
    for other in (-1, 1.5, "x", None, 1 << 32):
        with pytest.raises(TypeError):
            q.OFLAG_HEDGE | other
        with pytest.raises(TypeError):
            other & q.OFLAG_HEDGE


def test_order_flag_constants():
    assert q.FUTURES_CLOSE == 196608 and type(q.FUTURES_CLOSE) is int
    assert q.FUTURES_CLOSE_TODAY == 458752 and type(q.FUTURES_CLOSE_TODAY) is int
    assert q.FUTURES_OPEN == q.OFLAG_SHFE_MANUAL_OPENCLOSE
    assert q.FUTURES_OPEN is not q.OFLAG_SHFE_MANUAL_OPENCLOSE
    assert isinstance(q.FUTURES_OPEN, q.oflag_t)
    assert q.STOCK_OPEN_CLOSE == q.OFLAG_NONE
    assert q.STOCK_OPEN_CLOSE is not q.OFLAG_NONE


def test_construction_from_integers():
    assert q.tif_t(5).name == "???"
    assert q.MktDest(value=24) == q.MKT_SHFE
    with pytest.raises(TypeError):
        q.side_t(300)
    with pytest.raises(TypeError):
        q.MktDest(-1)
    with pytest.raises(TypeError):
        q.dir_t("BUY")


@pytest.mark.parametrize("enum", [q.side_t, q.tif_t])
def test_side_and_time_in_force_are_signed_bytes(enum):
    for value in (-1, -128, 127):
        assert int(enum(value)) == value
    for value in (128, 200, 255, -129):
        with pytest.raises(TypeError):
            enum(value)


def test_side_and_time_in_force_bytes_of_the_high_half_read_back_negative():
    # The byte 0xFF is stored and read back as -1, in a message and in an element.
    level = q.shse_price_level_element()
    level.bid_or_offer = q.side_t(-1)
    assert int(level.bid_or_offer) == -1 and "bid_or_offer:SIDE_UNKNOWN" in str(level)
    order = q.msg_oms_order_new()
    order.tif = q.tif_t(-1)
    assert int(order.tif) == -1 and "tif:TIF_UNKNOWN" in str(order)


def test_members_list_ends_with_the_logged_in_reasons():
    assert list(q.oreason_t.__members__)[-2:] == ["R_REJECT_NOT_LOGGED_IN", "R_TS_MODIFY_UNFOUND"]
    assert "Members:" in q.oreason_t.__doc__


def test_plain_integer_refused_where_an_enum_is_expected():
    with pytest.raises(TypeError):
        q.instrument_t(1, 24, q.PROD_FUTURE)
    assert q.instrument_t(1, q.MKT_SHFE, q.PROD_FUTURE).mkt == q.MKT_SHFE
