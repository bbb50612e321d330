"""Shared setup of the Python module's tests: the module under test comes from the build's
python directory (scripts/test.d/python.sh sets PYTHONPATH), and every test runs with the
Asia/Shanghai time zone that the expected wall times assume."""

import os
import time

import pytest

os.environ["TZ"] = "Asia/Shanghai"
time.tzset()

qnbacktestpy = pytest.importorskip("qnbacktestpy")


@pytest.fixture
def q():
    return qnbacktestpy
