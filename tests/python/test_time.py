"""Time points cross as naive datetime.datetime in local wall time (Asia/Shanghai here)."""

import datetime as dt

import pytest

import qnbacktestpy as q

SEC_0930 = 1704159000  # 2024-01-02 09:30:00 in UTC+8


def fields(value):
    """(sec, usec, nsec) of the time point a datetime converts to."""
    return (q.timeval_t.sec.fget(value), q.timeval_t.usec.fget(value), q.timeval_t.nsec.fget(value))


def roundtrip(value):
    m = q.msg_timeout()
    m.scheduled_wakeup_tv = value
    return m.scheduled_wakeup_tv


def test_engine_time_becomes_naive_local_datetime_without_nanoseconds():
    got = q.timeval_t.from_double(SEC_0930 + 0.123456789)
    assert got == dt.datetime(2024, 1, 2, 9, 30, 0, 123456)
    assert got.tzinfo is None


@pytest.mark.parametrize("name,expected", [
    ("earliest", dt.datetime(1970, 1, 1, 8, 0, 0)),
    ("latest", dt.datetime(2038, 1, 19, 11, 14, 7, 999999)),
])
def test_limits(name, expected):
    assert getattr(q.timeval_t, name) == expected


# Microseconds pass through a double of seconds: exact for some, one microsecond lower with
# a nanosecond remainder for others.
@pytest.mark.parametrize("usec,engine,back", [
    (123456, (SEC_0930, 123456, 1), 123456),
    (1, (SEC_0930, 0, 953), 0),
    (999999, (SEC_0930, 999999, 46), 999999),
    (0, (SEC_0930, 0, 0), 0),
    (250000, (SEC_0930, 250000, 0), 250000),
    (500000, (SEC_0930, 500000, 0), 500000),
    (750000, (SEC_0930, 750000, 0), 750000),
])
def test_datetime_to_engine_and_back(usec, engine, back):
    value = dt.datetime(2024, 1, 2, 9, 30, 0, usec)
    assert fields(value) == engine
    assert roundtrip(value) == dt.datetime(2024, 1, 2, 9, 30, 0, back)


def test_timezone_and_fold_are_ignored():
    naive = dt.datetime(2024, 1, 2, 9, 30, 0, 250000)
    aware = naive.replace(tzinfo=dt.timezone(dt.timedelta(hours=-5)))
    assert roundtrip(aware) == roundtrip(naive)
    assert roundtrip(naive.replace(fold=1)) == roundtrip(naive)


def test_datetime_subclass_is_accepted():
    class Stamp(dt.datetime):
        pass

    assert roundtrip(Stamp(2024, 1, 2, 9, 30)) == dt.datetime(2024, 1, 2, 9, 30)


@pytest.mark.parametrize("bad", [None, dt.date(2024, 1, 2), dt.time(9, 30), 1704159000, 1.5,
                                 "2024-01-02 09:30:00"])
def test_anything_but_a_datetime_is_refused(bad):
    m = q.msg_timeout()
    with pytest.raises(TypeError):
        m.scheduled_wakeup_tv = bad
    assert m.scheduled_wakeup_tv == dt.datetime(1970, 1, 1, 8, 0, 0)


@pytest.mark.parametrize("value", [dt.datetime(1969, 12, 31, 7, 59, 58), dt.datetime(2038, 1, 19, 11, 14, 8),
                                   dt.datetime(9999, 1, 1)])
def test_times_outside_the_32_bit_seconds_are_refused(value):
    m = q.msg_timeout()
    with pytest.raises(RuntimeError):
        m.scheduled_wakeup_tv = value


def test_each_read_is_a_new_object():
    m = q.msg_timeout()
    m.scheduled_wakeup_tv = dt.datetime(2024, 1, 2, 9, 30)
    a, b = m.scheduled_wakeup_tv, m.scheduled_wakeup_tv
    assert a == b and a is not b


def test_timeval_instances_are_accepted_as_times():
    m = q.msg_timeout()
    m.scheduled_wakeup_tv = q.timeval_t(SEC_0930, 5)
    assert m.scheduled_wakeup_tv == dt.datetime(2024, 1, 2, 9, 30, 0, 5)
