"""The strategy context without a running engine: creation failures and argument checks."""

import pytest

import qnbacktestpy as q


def test_missing_configuration_raises(tmp_path):
    with pytest.raises(RuntimeError, match=r"^Failed to create QNOMSApi instance\."):
        q.Context(str(tmp_path / "no-such-config.json"), None)


def test_rejected_configuration_raises(tmp_path):
    path = tmp_path / "bad.json"
    path.write_text("{ not json")
    with pytest.raises(RuntimeError, match="Failed to create QNOMSApi instance."):
        q.Context(str(path), object())


@pytest.mark.parametrize("args", [(), (1, None), (None, None), ("a.json",)])
def test_wrong_constructor_arguments_raise_type_error(args):
    with pytest.raises(TypeError):
        q.Context(*args)


def test_context_class_surface():
    for name in ("Init", "run", "SubscribeEvent", "UnSubscribeEvent", "SubscribeTimer", "SubscribeSpecifiedTimer",
                 "UnSubscribeTimer", "GetCurrentTime", "SendOrder", "CancelOrder", "InstrToExchStr",
                 "ExchIdToInstr"):
        assert callable(getattr(q.Context, name))
