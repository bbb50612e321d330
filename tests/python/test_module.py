"""Module entry: result codes, message types, registration order and the attribute bag g."""

import pytest

import qnbacktestpy as q


def test_docstring():
    assert q.__doc__ == "Python bindings for KELVO backtest API"


ERRORS = [
    ("QNOMS_SUCC", 0, "Success"),
    ("QNOMS_ERR_UNKNOWN", 1, "Unknown error"),
    ("QNOMS_ERR_CONNECTION_FAIL", 2, "Connection failure"),
    ("QNOMS_ERR_UNSUPPORTED", 3, "Unsupported operation"),
    ("QNOMS_ERR_PARAM", 4, "Invalid parameter"),
    ("QNOMS_ERR_NO_DATA", 5, "No data"),
    ("QNOMS_ERR_NOT_LOGIN", 6, "Unrecognized error code"),
]


@pytest.mark.parametrize("name,value,text", ERRORS)
def test_error_codes_and_texts(name, value, text):
    member = getattr(q, name)
    assert member == value
    assert getattr(q.QNOMSError, name) is not None
    assert q.QNOMSGetErrorString(value) == text
    assert q.QNOMSGetErrorString(member) == text


def test_error_members_in_order():
    assert [(n, int(m)) for n, m in q.QNOMSError.__members__.items()] == [(n, v) for n, v, _ in ERRORS]


def test_error_string_of_unknown_codes_and_bad_arguments():
    assert q.QNOMSGetErrorString(1000) == "Unrecognized error code"
    assert q.QNOMSGetErrorString(error=4) == "Invalid parameter"
    for bad in (-1, 2**32, "4", 4.0, None):
        with pytest.raises(TypeError):
            q.QNOMSGetErrorString(bad)


MTYPES = [
    ("MSG_NONE", 0), ("MSG_ALL", 1), ("MSG_TIMEOUT", 5), ("MSG_QN_SNAPSHOT_DATA", 308),
    ("MSG_QN_SNAPSHOT_DATA_OLIST", 309), ("MSG_QN_MARKET_TBT", 310), ("MSG_QN_TICK_TBT", 311),
    ("MSG_DATA_KLINE", 65550), ("MSG_OMS_STATUS_CHANGE", 65536), ("MSG_OMS_ORDER_NEW", 65537),
    ("MSG_OMS_CANCEL", 65538), ("MSG_OMS_FILL_NEW", 65539), ("MSG_OMS_CANCEL_REJECT", 65540),
    ("MAX_VALID_MTYPE", 65550), ("MAX_VALID_MTYPE_LEN", 65551),
]


def test_message_types():
    assert [(n, int(m)) for n, m in q.MType.__members__.items()] == MTYPES
    for name, value in MTYPES:
        assert getattr(q, name) == value


def test_repeated_message_type_value_is_named_by_its_first_member():
    assert q.MAX_VALID_MTYPE == q.MSG_DATA_KLINE
    assert q.MType(65550).name == "MSG_DATA_KLINE"
    assert q.MAX_VALID_MTYPE.name == "MSG_DATA_KLINE"
    assert str(q.MAX_VALID_MTYPE) == "MType.MSG_DATA_KLINE"


def test_message_types_are_not_ordered_and_accept_any_code():
    with pytest.raises(TypeError):
        q.MSG_OMS_FILL_NEW < q.MSG_DATA_KLINE
    assert int(q.MType(300)) == 300
    assert q.MType(300).name == "???"
    assert q.QNOMS_ERR_PARAM == 4 and q.MSG_OMS_FILL_NEW == 65539


def test_registration_order_of_the_module():
    names = list(vars(q))
    order = ["QNOMSError", "QNOMSGetErrorString", "MType", "GlobalState", "g", "MktDest",
             "liquidity_t", "mtype2str", "str2mktdest", "message_hdr_t", "timeval_t",
             "instrument_t", "book_depth_level", "book_depth_level_with_large_qty", "msg_timeout",
             "msg_shse_transaction_tbt", "msg_szse_market_snap_base", "msg_szse_direct_snapshot",
             "msg_szse_market_tbt", "msg_szse_tick_tbt", "msg_shse_bond_tbt",
             "msg_shse_instrument_status", "msg_szse_snapshot_base",
             "msg_szse_trading_volume_snapshot", "msg_szse_market_tbt_base",
             "msg_szse_bond_bid_tick_tbt", "msg_td_status_change", "msg_qn_tick_tbt", "Context"]
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)
    assert not hasattr(q, "mtype_t")


# The shared attribute bag.

def test_g_is_a_global_state():
    assert isinstance(q.g, q.GlobalState)


def test_unset_attributes_read_as_none():
    bag = q.GlobalState()
    assert bag.never_set is None
    assert hasattr(bag, "anything")
    assert getattr(bag, "missing", 5) is None


def test_set_replace_and_none():
    bag = q.GlobalState()
    bag.x = 1
    assert bag.x == 1
    bag.x = [1, 2]
    assert bag.x == [1, 2]
    bag.x = None
    assert bag.x is None


def test_class_attributes_win_over_stored_values():
    bag = q.GlobalState()
    bag.__doc__ = "stored"
    assert bag.__doc__ != "stored"


def test_deleting_raises_and_keeps_the_entry():
    bag = q.GlobalState()
    bag.y = 3
    with pytest.raises(AttributeError):
        del bag.y
    assert bag.y == 3


def test_bags_are_independent_and_g_is_shared():
    a, b = q.GlobalState(), q.GlobalState()
    a.v = 1
    assert b.v is None
    import qnbacktestpy as again
    assert again.g is q.g
    q.g.shared = "x"
    assert again.g.shared == "x"
    assert "shared" not in dir(q.g)


# A bag made by __new__ without its constructor has no state of its own, and an
# unbound call may name None for self: either is refused with a line, in a child process so that
# a crash shows as the child's status.
BAG_WITHOUT_STATE = r"""
import qnbacktestpy as q
for call in (lambda: q.GlobalState.__new__(q.GlobalState).x,
             lambda: setattr(q.GlobalState.__new__(q.GlobalState), "x", 1),
             lambda: q.GlobalState.__getattr__(None, "x"),
             lambda: q.GlobalState.__setattr__(None, "x", 1)):
    try:
        call()
    except TypeError as e:
        print(e)
    else:
        print("no error")
"""


def test_a_bag_without_its_state_is_refused():
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", BAG_WITHOUT_STATE], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    line = "GlobalState: the bag has no state (made by GlobalState.__new__ alone, or None); make one with GlobalState()"
    assert done.stdout.splitlines() == [line] * 4


# The builds for other interpreters refuse this one at import.

LOAD_OTHER = r"""
import importlib.machinery, importlib.util, os, sys
sys.setdlopenflags(os.RTLD_LAZY)  # let the entry run instead of failing on a missing symbol
path = sys.argv[1]
loader = importlib.machinery.ExtensionFileLoader("qnbacktestpy", path)
try:
    importlib.util.module_from_spec(importlib.util.spec_from_file_location("qnbacktestpy", path, loader=loader))
except ImportError as e:
    print(e)
else:
    print("imported")
"""


def other_builds():
    import glob
    import os
    import sys
    here = os.path.dirname(q.__file__)
    own = os.path.basename(q.__file__)
    return [p for p in sorted(glob.glob(os.path.join(here, "qnbacktestpy.cpython-3*-x86_64-linux-gnu.so")))
            if os.path.basename(p) != own] or [None], sys.version


@pytest.mark.parametrize("path", other_builds()[0])
def test_build_for_another_interpreter_is_refused(path):
    import re
    import subprocess
    import sys
    if path is None:
        pytest.skip("no build for another interpreter")
    out = subprocess.run([sys.executable, "-c", LOAD_OTHER, path], capture_output=True, text=True).stdout.strip()
    tag = re.search(r"cpython-3(\d+)-", path).group(1)
    assert out == ("Python version mismatch: module was compiled for Python 3.%s, but the interpreter version is "
                   "incompatible: %s." % (tag, sys.version))
