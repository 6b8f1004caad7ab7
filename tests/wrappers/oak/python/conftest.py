"""Shared fixtures of the Python module's tests: the module under test, the
test-only record maker, the real sensor data folder, recording folders, a
child interpreter with a time limit and the start of the replay scripts run
in it."""
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap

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


def _in_ci():
    return os.environ.get("CI", "") not in ("", "0", "false")


@pytest.fixture(scope="session")
def ffmpeg():
    """For tests that run ffmpeg: when it is missing they fail in CI, as the
    data tests do, and are skipped elsewhere."""
    if shutil.which("ffmpeg") is not None:
        return
    message = "program missing: ffmpeg (required in CI)"
    if _in_ci():
        pytest.fail(message)
    pytest.skip(message)


@pytest.fixture(scope="session")
def sample_folder(euroc_dir, records, ffmpeg, tmp_path_factory):
    """The synthetic sample recording the replay tests use (stereo at 20 Hz,
    200 Hz IMU), 6 seconds: enough outputs to exhaust the output pool."""
    folder = str(tmp_path_factory.mktemp("replay") / "sample")
    records.sampleRecording(folder, 6.0)
    return folder


def write_small_folder(folder, configuration=None, imu_seconds=0.5):
    """A recording folder without frames: one pinhole camera and IMU lines."""
    os.makedirs(folder, exist_ok=True)
    camera = {"imuToCamera": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]],
              "model": "pinhole", "focalLengthX": 30.0, "focalLengthY": 30.0,
              "principalPointX": 16.0, "principalPointY": 12.0,
              "imageWidth": 32, "imageHeight": 24}
    with open(os.path.join(folder, "calibration.json"), "w") as f:
        json.dump({"cameras": [camera]}, f)
    if configuration is not None:
        with open(os.path.join(folder, "vio_config.yaml"), "w") as f:
            f.write(configuration)
    with open(os.path.join(folder, "data.jsonl"), "w") as f:
        for i in range(int(imu_seconds * 100)):
            t = 1.0 + 0.01 * i
            f.write(json.dumps({"time": t, "sensor": {"type": "gyroscope", "values": [0, 0, 0]}})
                    + "\n")
            f.write(json.dumps({"time": t, "sensor": {"type": "accelerometer",
                                                      "values": [0, 0, 9.81]}}) + "\n")
    return folder


@pytest.fixture
def small_folder(tmp_path):
    return write_small_folder(str(tmp_path / "small"))


@pytest.fixture
def null_engine(records):
    """Engines built meanwhile (by replays, sessions) run no odometry: a mapper
    callback needs SLAM, which the engine refuses until it has it."""
    records.useNullControl(True)
    yield
    records.useNullControl(False)


@pytest.fixture
def isolated():
    """Runs a Python script in a child interpreter with a time limit, so that a
    deadlock fails the test instead of hanging it. Returns the finished
    process (stdout and stderr as text)."""
    def run(script, *args, timeout=60):
        try:
            result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)] + list(args),
                                    capture_output=True, text=True, env=os.environ,
                                    timeout=timeout)
        except subprocess.TimeoutExpired as expired:
            pytest.fail("no end within %d s (deadlock?); output so far:\n%s\n%s"
                        % (timeout, expired.stdout, expired.stderr))
        if result.returncode != 0:
            pytest.fail("the child interpreter %s; output:\n%s\n%s"
                        % (ending(result.returncode), result.stdout, result.stderr))
        return result
    return run


def ending(status):
    """How a child process ended, in words: a signal by its name and text
    (-2: "was killed by SIGINT (Interrupt)"), else its exit status."""
    if status < 0:
        try:
            name = signal.Signals(-status).name
        except ValueError:
            name = "signal %d" % -status
        return "was killed by %s (%s)" % (name, signal.strsignal(-status))
    return "exited with status %d" % status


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


@pytest.fixture(scope="session")
def qdai(qv, dai):
    """The module's depthai face, over the stand-in package."""
    return qv.depthai


@pytest.fixture(scope="session")
def fx(dai):
    """The stand-in devices and messages of tests/oak."""
    import oak_fixtures

    return oak_fixtures


# The start of the replay thread tests' child scripts, which print what their
# test checks. `replay_of` makes a replay of the sample at a speed whose
# output callback counts the outputs in `calls`, sets `first` on the first one
# and then calls `then`; it holds the only reference to `then` (watched by
# `released`).
REPLAY_PRELUDE = """
import os, signal, sys, threading, time, weakref
import quorvex_native as qv
folder = sys.argv[1]
calls = []
first = threading.Event()

def replay_of(speed, then=None):
    replay = qv.Replay(folder)
    replay.setPlaybackSpeed(speed)
    def callback(output):
        calls.append(1)
        first.set()
        if then:
            then(output)
    replay.setOutputCallback(callback)
    return replay, weakref.ref(callback)
"""
