"""Mistakes in a configuration made through the Python Context: each gets one line on standard
error naming what was written and what would be right; a refused file raises RuntimeError."""

import pytest

import qnbacktestpy as q


class Quiet:
    def OnInit(self, ctx):
        pass

    def OnStop(self, ctx):
        pass


def log_texts(text):
    return [line.split("]: ", 1)[1] for line in text.splitlines() if "]: " in line]


def set_key(path, value):
    def change(config):
        node = config
        for key in path[:-1]:
            node = node.setdefault(key, {})
        node[path[-1]] = value
    return change


def rename(old, new):
    def change(config):
        config[new] = config.pop(old)
    return change


def drop(key):
    def change(config):
        del config[key]
    return change


FORMS = "accepted forms: YYYY-MM-DD or YYYYMMDD (the whole trading day)"

CASES = [
    # (name, change, where it is refused: "create", "init" or None, the start of a line on
    # standard error)
    ("misspelled_detail_key", set_key(["marketdata", "qn", "skip_missing_files"], True), "create",
     "unknown key marketdata.qn.skip_missing_files; did you mean skip_missing_file?"),
    ("misspelled_section", set_key(["klines"], {"5": ["cu2402.SHFE"]}), "create",
     "unknown key klines; did you mean kline?"),
    ("misspelled_order_delay", set_key(["order_dealy"], 20000), "create",
     "unknown key order_dealy; did you mean order_delay?"),
    ("instrument_for_instruments", rename("instruments", "instrument"), "create",
     "unknown key instrument; did you mean instruments?"),
    ("bars_as_text", set_key(["kline"], {"1": "cu2402.SHFE"}), "create",
     'kline.1 "cu2402.SHFE" refused: not an array or object of contract codes; kline.1 takes an array of '
     'contract codes'),
    ("tick_match_for_futures", set_key(["orderexec"], {"type": "tick_match", "tick_match": {}}), "create",
     "orderexec.type tick_match cannot fill cu2402.SHFE: it reads the tick-by-tick order flow of SSE and SZSE, "
     "which SHFE does not have; use snapshot_match or direct for it"),
    ("no_instruments", drop("instruments"), "init", "no instruments configured"),
    ("unknown_product", set_key(["instruments"], ["XX2101.CFFEX"]), "create",
     "instruments[0]: cannot read the instrument XX2101.CFFEX: product XX is not in the symbol table"),
    ("product_on_another_exchange", set_key(["instruments"], ["IF2101.SHFE"]), "create",
     "instruments[0]: cannot read the instrument IF2101.SHFE: product IF is traded on CFFEX, not SHFE; "
     "did you mean IF2101.CFFEX?"),
    ("start_time_missing", drop("start_time"), "create",
     "start_time / end_time not valid. start_time is missing; " + FORMS),
    ("day_month_year", set_key(["start_time"], "04-01-2021"), "create", "start_time / end_time not valid. "),
    ("epoch_seconds", set_key(["end_time"], "1704265200"), "create",
     'start_time / end_time not valid. end_time "1704265200" reads as seconds since 1970'),
]


@pytest.mark.parametrize("name,change,refused,line", CASES, ids=[c[0] for c in CASES])
def test_mistake_gets_its_line(make_config, capfd, name, change, refused, line):
    path = make_config(change)
    capfd.readouterr()
    if refused == "create":
        with pytest.raises(RuntimeError, match="Failed to create QNOMSApi instance."):
            q.Context(path, Quiet())
    elif refused == "init":
        # Nothing to replay: the engine is made, but Init finds no market data.
        ctx = q.Context(path, Quiet())
        with pytest.raises(RuntimeError, match="Init failed"):
            ctx.Init()
        del ctx
    else:
        ctx = q.Context(path, Quiet())
        ctx.Init()
        ctx.run()
        del ctx
    errors = log_texts(capfd.readouterr().err)
    assert any(e.startswith(line) for e in errors), errors


def test_time_text_in_another_form_names_the_key_and_the_forms(make_config, capfd):
    path = make_config(set_key(["start_time"], "04-01-2021"))
    with pytest.raises(RuntimeError):
        q.Context(path, Quiet())
    err = capfd.readouterr().err
    assert '(start_time "04-01-2021"; ' + FORMS in err


def test_missing_file_is_reported_as_not_opened(tmp_path, capfd):
    path = str(tmp_path / "no-such-config.json")
    with pytest.raises(RuntimeError):
        q.Context(path, None)
    assert log_texts(capfd.readouterr().err) == [
        "Parsing config file:" + path + " failed. The file cannot be opened: No such file or directory"]


# (name, change, where it is refused, texts the exception must hold). A sweep that catches the
# exception keeps the why: the key, the path or the instrument as written.
RAISED = [
    ("unknown_product", set_key(["instruments"], ["XX2101.CFFEX"]), "create",
     ["Failed to create QNOMSApi instance.",
      "instruments[0]: cannot read the instrument XX2101.CFFEX: product XX is not in the symbol table"]),
    ("start_time_missing", drop("start_time"), "create",
     ["Failed to create QNOMSApi instance.", "start_time is missing"]),
    ("misspelled_key", rename("instruments", "instrument"), "create",
     ["Failed to create QNOMSApi instance.", "unknown key instrument; did you mean instruments?"]),
]


@pytest.mark.parametrize("name,change,refused,texts", RAISED, ids=[c[0] for c in RAISED])
def test_exception_names_the_mistake(make_config, name, change, refused, texts):
    path = make_config(change)
    with pytest.raises(RuntimeError) as raised:
        ctx = q.Context(path, Quiet())
        assert refused == "init", "the configuration was not refused"
        ctx.Init()
    message = str(raised.value)
    for text in texts:
        assert text in message, message
    assert not message.endswith("\n")


def test_exception_of_a_missing_configuration_names_the_path(tmp_path):
    path = str(tmp_path / "no-such-config.json")
    with pytest.raises(RuntimeError) as raised:
        q.Context(path, None)
    assert str(raised.value) == ("Failed to create QNOMSApi instance.\nParsing config file:" + path +
                                 " failed. The file cannot be opened: No such file or directory")
