"""The generator of the message classes refuses a catalogue whose structs its registration
order does not name, so no struct can end up without a Python class."""

import os
import sys

import pytest

ROOT = os.environ.get("QNBT_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "backtest", "catalogue"))

import catalogue_model  # noqa: E402
import emit_pybind11  # noqa: E402

DESC = os.path.join(ROOT, "backtest", "catalogue", "messages.desc")


def test_shipped_catalogue_is_bound_whole_without_variable_parts():
    cat = catalogue_model.load(DESC)
    elements, messages = emit_pybind11.registration_order(cat)
    assert len(elements) == 12 and len(messages) == 61
    text = emit_pybind11.emit_source(cat)
    for name in ("shared_field", "transactions", "num_transactions", "orders"):
        assert '"%s"' % name not in text
    variable = [(s.name, f.name) for s in cat.structs for f in emit_pybind11.bound_fields(s) if f.is_variable]
    assert variable == []
    assert "&qn::msg_szse_market_order::num_orders" not in text


def test_unknown_struct_is_refused():
    with open(DESC, encoding="utf-8") as f:
        text = f.read()
    text += "\nmessage msg_extra code=MSG_NONE size=8\n  0    8    value                            u64\n"
    cat = catalogue_model.parse(text)
    with pytest.raises(emit_pybind11.EmitError, match="msg_extra"):
        emit_pybind11.emit_source(cat)
