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


# Seconds and microseconds cross as integers: the time point is exactly the datetime's, with no
# nanoseconds, and reads back as the same datetime.
@pytest.mark.parametrize("usec", [0, 1, 100000, 119999, 123456, 250000, 500000, 999999])
def test_datetime_to_engine_and_back(usec):
    value = dt.datetime(2024, 1, 2, 9, 30, 0, usec)
    assert fields(value) == (SEC_0930, usec, 0)
    assert roundtrip(value) == value


def test_every_microsecond_value_is_exact():
    base = dt.datetime(2021, 1, 4, 10, 0, 0)
    sec = 1609725600  # 2021-01-04 10:00:00 in UTC+8
    m = q.msg_timeout()
    wrong = []
    for usec in range(1000000):
        value = base.replace(microsecond=usec)
        m.scheduled_wakeup_tv = value
        if fields(value) != (sec, usec, 0) or m.scheduled_wakeup_tv != value:
            wrong.append(usec)
    assert wrong == [], "%d of 1000000 microsecond values changed, first %s" % (len(wrong), wrong[:5])


def test_the_last_microsecond_before_2038_is_exact():
    last = dt.datetime(2038, 1, 19, 11, 14, 7, 999999)
    assert fields(last) == (2147483647, 999999, 0)
    assert roundtrip(last) == last


UTC = dt.timezone.utc
EPOCH = dt.datetime(1970, 1, 1, tzinfo=UTC)


def exact_fields(aware):
    """(sec, usec, 0) of the instant an aware datetime names, in integers."""
    sec, usec = divmod((aware - EPOCH) // dt.timedelta(microseconds=1), 1000000)
    return (sec, usec, 0)


# An aware datetime is the instant it names, by its utcoffset(): 02:00 UTC is 10:00 in Shanghai.
@pytest.mark.parametrize("offset", [dt.timedelta(0), dt.timedelta(hours=9), dt.timedelta(hours=-5),
                                    dt.timedelta(hours=8), dt.timedelta(hours=5, minutes=30, seconds=7,
                                                                        microseconds=123457),
                                    dt.timedelta(hours=-23, minutes=-59, seconds=-59, microseconds=-999999)])
def test_aware_datetime_is_the_instant_it_names(offset):
    aware = dt.datetime(2024, 1, 2, 2, 0, 0, 250000, tzinfo=dt.timezone(offset))
    assert fields(aware) == exact_fields(aware)
    assert roundtrip(aware) == aware.astimezone().replace(tzinfo=None)
    assert roundtrip(aware).tzinfo is None


def test_two_am_utc_is_ten_in_shanghai():
    assert roundtrip(dt.datetime(2024, 1, 2, 2, 0, tzinfo=UTC)) == dt.datetime(2024, 1, 2, 10, 0)


# Every microsecond of an aware time crosses exactly, with an offset that has microseconds of its
# own, so the subtraction borrows across the second.
def test_every_microsecond_of_an_aware_datetime_is_exact():
    zone = dt.timezone(dt.timedelta(hours=9, microseconds=500001))
    base = dt.datetime(2021, 1, 4, 11, 0, 0, tzinfo=zone)
    wrong = []
    for usec in range(0, 1000000, 7):
        value = base.replace(microsecond=usec)
        if fields(value) != exact_fields(value):
            wrong.append(usec)
    assert wrong == [], "%d microsecond values changed, first %s" % (len(wrong), wrong[:5])


# A tzinfo whose utcoffset() is None leaves the datetime naive, as Python itself reads it; the
# fold of a naive time keeps its meaning (local time as mktime reads it).
def test_naive_times_stay_local_whatever_their_fold():
    class NoOffset(dt.tzinfo):
        def utcoffset(self, value):
            return None

    naive = dt.datetime(2024, 1, 2, 9, 30, 0, 250000)
    assert fields(naive.replace(tzinfo=NoOffset())) == fields(naive) == (SEC_0930, 250000, 0)
    assert roundtrip(naive.replace(fold=1)) == roundtrip(naive) == naive


@pytest.mark.parametrize("value,ok", [
    (dt.datetime(1970, 1, 1, 0, 0, 0, tzinfo=UTC), True),
    (dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC), False),
    (dt.datetime(2038, 1, 19, 3, 14, 7, 999999, tzinfo=UTC), True),
    (dt.datetime(2038, 1, 19, 3, 14, 8, tzinfo=UTC), False),
    (dt.datetime(1, 1, 1, tzinfo=UTC), False),
    (dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC), False),
])
def test_aware_times_outside_the_32_bit_seconds_are_refused(value, ok):
    if ok:
        assert fields(value) == exact_fields(value)
    else:
        with pytest.raises(RuntimeError):
            fields(value)


def test_a_utcoffset_that_raises_reaches_the_caller():
    class Broken(dt.tzinfo):
        def utcoffset(self, value):
            raise ValueError("no offset today")

    with pytest.raises(ValueError, match="no offset today"):
        fields(dt.datetime(2024, 1, 2, 9, 30, tzinfo=Broken()))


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
