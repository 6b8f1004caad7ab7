"""Shared fixtures of the Python module's tests: the module under test, the
test-only record maker and the real sensor data folder."""
import os

import pytest


@pytest.fixture(scope="session")
def qv():
    import quorvex_native

    return quorvex_native


@pytest.fixture(scope="session")
def records(qv):
    import quorvex_test_records

    return quorvex_test_records


def _data_root():
    return os.environ.get("QUORVEX_DATA_DIR") or os.environ.get("QUORVEX_CONFIGURED_DATA_DIR", "")


@pytest.fixture(scope="session")
def euroc_dir():
    """The data folder holding "euroc-v1-01-start". A missing data set fails
    in CI, with QUORVEX_REQUIRE_DATA=1 or when the data folder exists; only a
    checkout without any data folder skips."""
    root = _data_root()
    if os.path.isdir(os.path.join(root, "euroc-v1-01-start")):
        return root
    message = "missing data set: %s" % os.path.join(root, "euroc-v1-01-start")
    if os.environ.get("CI") or os.environ.get("QUORVEX_REQUIRE_DATA") == "1" or os.path.isdir(root):
        pytest.fail(message)
    pytest.skip(message)


@pytest.fixture(scope="session")
def dai():
    """The stand-in depthai package of tests/oak, first on sys.path."""
    import sys

    folder = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "oak"))
    if folder not in sys.path:
        sys.path.insert(0, folder)
    import depthai

    assert os.path.dirname(os.path.dirname(depthai.__file__)) == folder
    return depthai
