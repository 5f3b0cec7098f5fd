"""Shared fixtures: every module test runs on each x86-64 level this CPU has."""
import importlib

import pytest

from levels import CPU_LEVELS, LEVELS, SUPPORTED  # noqa: F401


@pytest.fixture(params=LEVELS)
def level(request):
    if request.param not in CPU_LEVELS:
        pytest.skip(f"this CPU lacks the {request.param} instruction set")
    if request.param not in SUPPORTED:
        pytest.skip(f"no module of the {request.param} level is installed")
    return request.param


def load(level, module):
    return importlib.import_module(f"kelvo.{level}.{module}")


def pytest_report_header(config):
    return f"kelvo levels on this CPU and installed: {', '.join(SUPPORTED) or 'none'}"


def pytest_sessionstart(session):
    # Skipping levels must never hide a build that installed nothing.
    if CPU_LEVELS and not SUPPORTED:
        raise pytest.UsageError("no kelvo level that this CPU supports is installed")
