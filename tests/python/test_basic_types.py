"""Message header, time point and instrument classes and the two module functions."""

import datetime as dt

import pytest

import qnbacktestpy as q


def test_header_has_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined"):
        q.message_hdr_t()


def test_mtype2str():
    assert q.mtype2str(q.MSG_OMS_FILL_NEW) == "oms_fill_new"
    assert q.mtype2str(q.MType(400)) == "UNKNOWN MTYPE"
    assert q.mtype2str(q.MType(70000)) == "UNKNOWN MTYPE"
    with pytest.raises(TypeError):
        q.mtype2str(65539)


@pytest.mark.parametrize("text,market", [("MKT_SHFE", q.MKT_SHFE), ("MKT_SZSE", q.MKT_SZSE),
                                         ("MKT_CME", q.MKT_UNKNOWN), ("shfe", q.MKT_UNKNOWN),
                                         ("", q.MKT_UNKNOWN)])
def test_str2mktdest(text, market):
    got = q.str2mktdest(text)
    assert isinstance(got, q.MktDest) and got == market


def test_timeval_constructors_and_normalisation():
    t = q.timeval_t(1, 1500000)
    assert (t.sec, t.usec, t.nsec) == (2, 500000, 0)
    assert str(t) == repr(t) == "2.500000"
    assert (q.timeval_t().sec, q.timeval_t(5, 6, 7).nsec) == (0, 7)
    t.usec = 1000001
    assert (t.sec, t.usec) == (3, 1)
    with pytest.raises(RuntimeError, match="Negative seconds not allowed"):
        q.timeval_t(-1)
    with pytest.raises(TypeError):
        q.timeval_t("1")


def test_timeval_statics():
    assert q.timeval_t.from_double(1704159000.5) == dt.datetime(2024, 1, 2, 9, 30, 0, 500000)
    with pytest.raises(RuntimeError):
        q.timeval_t.from_double(-1.0)
    assert isinstance(q.timeval_t.now(), dt.datetime)
    assert isinstance(q.timeval_t.system_now(), dt.datetime)


def test_instrument_constructors():
    k = q.instrument_t(1, q.MKT_SHFE, q.PROD_FUTURE)
    assert (k.sym, k.mkt, k.prod, k.exp, k.strike, k.right) == (1, q.MKT_SHFE, q.PROD_FUTURE, 0, 0.0, 3)
    assert k.currency == q.instrument_t(1, q.MKT_SHFE, q.PROD_FUTURE, 0, 0.0, 3).currency != 0
    k = q.instrument_t(7, q.MKT_DCE, q.PROD_OPTION, 202405, 3000.0, 1, 0)
    assert (k.exp, k.strike, k.right, k.currency) == (202405, 3000.0, 1, 0)
    d = q.instrument_t()
    assert (d.sym, d.mkt, d.prod, d.right) == (0, q.MKT_UNKNOWN, q.PROD_UNKNOWN, 3)
    with pytest.raises(TypeError):
        q.instrument_t(1, 24, q.PROD_FUTURE)
    with pytest.raises(TypeError):
        q.instrument_t(-1, q.MKT_SHFE, q.PROD_FUTURE)


def test_instrument_attributes():
    k = q.instrument_t()
    k.strike = 0.1
    assert k.strike == 0.10000000149011612
    with pytest.raises(TypeError):
        k.exp = 2**31
    with pytest.raises(TypeError):
        k.mkt = 24
    mkt = k.mkt
    k.mkt = q.MKT_DCE
    assert mkt == q.MKT_DCE  # the enum read is a view on the field


def test_instrument_comparisons():
    a, b = q.instrument_t(), q.instrument_t()
    assert a == b and not (a != b)
    with pytest.raises(TypeError):
        a == 5
    with pytest.raises(TypeError):
        {a}
    items = [q.instrument_t(3, q.MKT_SHFE, q.PROD_FUTURE, 202401), q.instrument_t(1, q.MKT_SHFE, q.PROD_FUTURE, 202401)]
    assert [k.sym for k in sorted(items)] == [1, 3]
    assert items[1] < items[0] and items[0] > items[1]


def test_instrument_unknown_and_text_form():
    u = q.instrument_t.unknown()
    assert (u.sym, u.mkt, u.prod, u.right) == (0, q.MKT_UNKNOWN, q.PROD_UNKNOWN, 2)
    assert not u.is_valid()
    assert isinstance(str(u), str) and str(u) == repr(u)
    assert not q.instrument_t.fromString("no such instrument text").is_valid()


@pytest.mark.parametrize("field", ["sec", "usec", "nsec"])
@pytest.mark.parametrize("value", [2**31, 3000000000, 2**32 - 1])
def test_timeval_setters_refuse_values_beyond_the_int_range(field, value):
    # Such a value would become a negative number inside: seconds before the epoch, or a time
    # moved backwards. The time point keeps what it held.
    t = q.timeval_t(5, 6, 7)
    with pytest.raises(ValueError, match=r"timeval_t\.%s = %d is out of range: give a value from 0 to 2147483647"
                       % (field, value)):
        setattr(t, field, value)
    assert (t.sec, t.usec, t.nsec) == (5, 6, 7)
    setattr(t, field, 2**31 - 1)  # the largest value taken
