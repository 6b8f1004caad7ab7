"""The Python faces of the OAK plug-in: depthai.Hooks, Pipeline and Session,
over the stand-in depthai package and the engine's own VIO."""
import gc
import json
import math
import os
import subprocess
import sys

import pytest

OAK_FOLDER = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "oak"))


def test_constructor_overloads(qdai, dai):
    default = qdai.Pipeline(dai.Pipeline())
    assert default.monoSecondary is not None and default.featureTracker is not None
    mono = qdai.Pipeline(dai.Pipeline(), useStereo=False, useFeatureTracker=False)
    assert mono.monoSecondary is None and mono.featureTracker is None
    config = qdai.Configuration(useSlam=False)
    assert qdai.Pipeline(dai.Pipeline(), config, None).quorvexConfigurationYAML == \
        qdai.Pipeline(dai.Pipeline(), config).quorvexConfigurationYAML
    with pytest.raises(AttributeError):
        qdai.Pipeline(dai.Pipeline(), noSuchSetting=True)
    with pytest.raises((AttributeError, TypeError)):
        qdai.Pipeline(dai.Pipeline(), config=config)
    with pytest.raises(TypeError):
        qdai.Pipeline(dai.Pipeline(), config, 5)
    with pytest.raises(TypeError):
        qdai.Pipeline()


def test_node_properties_and_matrix(qdai, dai):
    pipeline = qdai.Pipeline(dai.Pipeline())
    assert pipeline.color is None
    node = pipeline.stereo
    assert pipeline.stereo is node
    pipeline.xoutDepth = None
    assert pipeline.xoutDepth is None
    with pytest.raises(AttributeError):
        pipeline.noSuchNode = 1
    assert pipeline.imuToCameraLeft == [[0.0] * 4] * 4
    with pytest.raises(TypeError):
        pipeline.imuToCameraLeft = [[1, 2, 3]] * 4
    assert pipeline.imuToCameraLeft == [[0.0] * 4] * 4
    pipeline.imuToCameraLeft = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
    assert pipeline.imuToCameraLeft[3] == [0.0, 0.0, 0.0, 1.0]
    assert isinstance(pipeline.imuToCameraLeft[3][3], float)
    pipeline.quorvexConfigurationYAML = "a: 1\n"
    assert pipeline.quorvexConfigurationYAML == "a: 1\n"


HOOK_NAMES = ("imu", "monoPrimary", "monoSecondary", "depth", "color", "trackedFeatures")


def test_hooks(qdai, dai):
    hooks = qdai.Pipeline(dai.Pipeline()).hooks
    gc.collect()  # the hooks keep their Pipeline alive
    with pytest.raises(TypeError):
        hooks.imu
    def hook(message):
        pass
    hooks.imu = hook
    assert hooks.imu is hook
    # None clears a hook; anything else that cannot be called is refused,
    # naming the hook, which keeps what it held.
    for name in HOOK_NAMES:
        setattr(hooks, name, print)
        for value in (5, "abc", b"x", [hook]):
            with pytest.raises(TypeError, match="^Quorvex error: quorvex.depthai.Hooks.%s: the "
                               "hook must be a callable or None \\(which clears it\\), not "
                               % name) as error:
                setattr(hooks, name, value)
            assert type(value).__name__ in str(error.value)
            assert getattr(hooks, name) is print
        setattr(hooks, name, None)
        with pytest.raises(TypeError, match="^hook '%s' is not set$" % name):
            getattr(hooks, name)
    with pytest.raises(AttributeError):
        hooks.Imu = hook
    with pytest.raises(AttributeError):
        qdai.Pipeline(dai.Pipeline()).hooks = hooks
    with pytest.raises(TypeError):
        qdai.Hooks()
    with pytest.raises(TypeError):
        qdai.Session()


def xyz(v):
    return (v.x, v.y, v.z)


def _wait(predicate, seconds=5.0):
    import time

    end = time.monotonic() + seconds
    while not predicate() and time.monotonic() < end:
        time.sleep(0.002)
    return predicate()


def test_session_operations_and_close(qv, qdai, dai, fx):
    graph = dai.Pipeline()
    pipeline = qdai.Pipeline(graph, useSlam=False)
    received = []
    pipeline.hooks.imu = received.append
    device = fx.device(graph, [("quorvex_imu", fx.imu(1.0))])
    with pipeline.startSession(device) as session:
        assert isinstance(session, qdai.Session)
        assert session.getOutput() is None
        assert session.hasOutput() is False
        with pytest.raises(RuntimeError, match="^Quorvex Session::work\\(\\) is DEPRECATED$"):
            session.work()
        session.addTrigger(1.5, 3)
        with pytest.raises(TypeError):
            session.addTrigger(1.5, 3.0)
        with pytest.raises(TypeError):
            session.addGnss(1.0, qv.WgsCoordinates(), [[1, 0], [0, 1]])
        device.advance()
        assert _wait(lambda: len(received) == 1)
        assert received[0].packets[0].acceleroMeter.z == pytest.approx(9.81)
        session.close()
    for call in [session.hasOutput, session.getOutput, session.waitForOutput]:
        with pytest.raises(RuntimeError,
                           match=f"^Quorvex error: {call.__name__}: the session is closed$"):
            call()
    session.close()


def test_hooks_may_close_the_session_but_not_wait_for_outputs(qdai, dai, fx):
    graph = dai.Pipeline()
    pipeline = qdai.Pipeline(graph, useSlam=False)
    sessions, seen, errors = [], [], []

    def close(message):
        seen.append(message)
        sessions[-1].close()

    def wait(message):
        try:
            sessions[-1].waitForOutput()
        except RuntimeError as e:
            errors.append(str(e))

    pipeline.hooks.imu = close
    device = fx.device(graph, [("quorvex_imu", fx.imu(1.0)), ("quorvex_imu", fx.imu(1.1))])
    sessions.append(pipeline.startSession(device))
    device.advance()
    assert _wait(lambda: seen)
    with pytest.raises(RuntimeError, match="^Quorvex error: hasOutput: the session is closed$"):
        sessions[-1].hasOutput()
    sessions[-1].close()
    assert len(seen) == 1

    pipeline.hooks.imu = wait
    device = fx.device(graph, [("quorvex_imu", fx.imu(1.0))])
    sessions.append(pipeline.startSession(device))
    device.advance()
    refused_at_once = _wait(lambda: errors)
    sessions[-1].close()  # ends a wait that was not refused
    assert refused_at_once
    assert errors[0].startswith("Quorvex error: waitForOutput: called from a session hook")


def test_a_raising_hook_is_raised_on_the_next_call_with_its_traceback(qdai, dai, fx, capfd):
    def failing_hook(message):
        raise ValueError("hook failed")

    graph = dai.Pipeline()
    pipeline = qdai.Pipeline(graph, useSlam=False)
    pipeline.hooks.imu = failing_hook
    device = fx.device(graph, [("quorvex_imu", fx.imu(1.0))])
    with pytest.raises(ValueError, match="^hook failed$") as error:
        with pipeline.startSession(device) as session:
            device.advance()
            _wait(lambda: False, 0.3)
            session.hasOutput()
    assert "failing_hook" in [entry.name for entry in error.traceback]
    printed = capfd.readouterr().err
    assert "Quorvex ERROR: session thread stopped: ValueError: hook failed" in printed
    assert 'in failing_hook\n    raise ValueError("hook failed")' in printed
    with pytest.raises(RuntimeError, match="closed"):
        session.hasOutput()


@pytest.mark.parametrize("hook_fails_first", [True, False])
def test_a_with_block_whose_body_raises_keeps_the_hooks_failure_too(qdai, dai, fx, capfd,
                                                                     hook_fails_first):
    calls = []

    def failing_hook(message):
        calls.append(message)
        raise ValueError("hook failed")

    graph = dai.Pipeline()
    pipeline = qdai.Pipeline(graph, useSlam=False)
    pipeline.hooks.imu = failing_hook
    device = fx.device(graph, [("quorvex_imu", fx.imu(1.0))])
    with pytest.raises(KeyError) as raised:
        with pipeline.startSession(device) as session:
            if hook_fails_first:
                device.advance()
                assert _wait(lambda: calls)
                raise KeyError("the body's own")
            try:
                raise KeyError("the body's own")
            finally:
                device.advance()
                assert _wait(lambda: calls)
    # The body's exception goes on; the hook's failure, which the close would
    # have raised, is a note on it (its traceback was printed when it failed).
    assert raised.value.args == ("the body's own",)
    assert raised.value.__notes__ == [
        "Closing the session after this error failed too: ValueError: hook failed"]
    assert 'in failing_hook\n    raise ValueError("hook failed")' in capfd.readouterr().err
    with pytest.raises(RuntimeError, match="closed"):
        session.hasOutput()


# A session ended before a frame reached the engine keeps the earlier map.
# Plainly closed, it had nothing to save and closes quietly. The body of a
# `with` block that raises fails the run: its exception reaches the caller
# (before, the close's "SLAM got no input" took its place) and says that the
# earlier map stays.
@pytest.mark.parametrize("how", ["closed", "with body raised"])
def test_a_session_ended_before_any_frame_keeps_the_earlier_map(qdai, dai, fx, tmp_path, capfd,
                                                                how):
    earlier = b"the earlier map\n\x00\xff"
    (tmp_path / "room.map").write_bytes(earlier)
    graph = dai.Pipeline()
    pipeline = qdai.Pipeline(graph, useSlam=True, mapSavePath=str(tmp_path / "room.map"))
    if how == "closed":
        pipeline.startSession(fx.device(graph)).close()
    else:
        with pytest.raises(ValueError, match="^user code failed$") as raised:
            with pipeline.startSession(fx.device(graph)):
                raise ValueError("user code failed")
        assert raised.value.__notes__[-1] == (
            "The session's run failed or was given up, so its end files were not put in place "
            "(mapSavePath %s keeps its earlier file)." % (tmp_path / "room.map"))
    assert (tmp_path / "room.map").read_bytes() == earlier
    assert os.listdir(tmp_path) == ["room.map"]
    assert "Quorvex ERROR" not in capfd.readouterr().err


def test_a_raising_mapper_callback_stops_its_session_and_is_raised(qv, qdai, dai, fx, records,
                                                                    null_engine, capfd):
    calls = []
    raised = []

    def mapper(output):
        calls.append(output)
        raised.append(ValueError("mapper failed"))
        raise raised[-1]

    graph = dai.Pipeline()
    pipeline = qdai.Pipeline(graph, qdai.Configuration(), mapper)
    for close_first in (False, True):
        # Another session of the Pipeline has failures of its own.
        bystander = pipeline.startSession(fx.device(graph))
        session = pipeline.startSession(fx.device(graph))
        before = len(calls)
        for _ in range(2):
            assert records.pushNullEngineMapperOutput(records.mapperOutput())
        assert _wait(lambda: len(calls) > before)
        # The other session does not raise this session's failure.
        assert not _wait(lambda: bystander.hasOutput(), 0.2)
        with pytest.raises(ValueError) as error:
            if close_first:
                session.close()  # after the callback's end: it joins the delivery
            else:
                # The failure is the session's once the callback has returned.
                _wait(lambda: session.hasOutput() and False)
        assert error.value is raised[-1]
        assert "mapper" in [entry.name for entry in error.traceback]
        if not close_first:
            assert session.getOutput() is None
        session.close()
        # Raised once, and the second output never reached the callback.
        assert len(calls) == before + 1
        bystander.close()
    assert "Quorvex ERROR: the mapper callback stopped: ValueError: mapper failed" in \
        capfd.readouterr().err


def test_a_wait_lets_python_run_and_ends_with_ctrl_c_or_close(isolated):
    # Ctrl-C is a real SIGINT from another thread; a third thread counts
    # while the main one waits (it cannot while the wait holds the
    # interpreter lock). A close ends every wait with its reason, and
    # prints nothing.
    script = """
        import signal, sys, threading, time
        sys.path.insert(0, %r)
        import depthai as dai, oak_fixtures as fx, quorvex_native as qv
        graph = dai.Pipeline()
        session = qv.depthai.Pipeline(graph, useSlam=False).startSession(fx.device(graph))
        counted, waiting = [], threading.Event()

        def count():
            while not waiting.is_set():
                counted.append(1)
                time.sleep(0.001)
        counter = threading.Thread(target=count)
        counter.start()
        main = threading.main_thread().ident
        threading.Timer(0.3, signal.pthread_kill, (main, signal.SIGINT)).start()
        before = len(counted)
        try:
            session.waitForOutput()
        except KeyboardInterrupt:
            # No output ever comes: only the signal ends this wait.
            print("interrupted", len(counted) > before)
        waiting.set()
        counter.join()

        errors = []
        def wait():
            try:
                session.waitForOutput()
            except RuntimeError as e:
                errors.append(str(e))
        waiters = [threading.Thread(target=wait) for _ in range(3)]
        for waiter in waiters:
            waiter.start()
        time.sleep(0.2)
        session.close()
        for waiter in waiters:
            waiter.join()
        print(len(errors), *set(errors), sep="\\n")
    """ % OAK_FOLDER
    result = isolated(script)
    out = result.stdout.splitlines()
    assert out[0] == "interrupted True", out
    assert out[1:] == ["3", "Quorvex error: waitForOutput: the session was closed while this call "
                            "waited; no more outputs will come"]
    assert "ERROR" not in result.stderr


def test_ctrl_c_during_close_raises_at_once(isolated):
    # close() waits for the session thread, here in a slow hook: Ctrl-C
    # raises at once (before, once the hook had returned), and the next close
    # ends the session.
    script = """
        import signal, sys, threading, time
        sys.path.insert(0, %r)
        import depthai as dai, oak_fixtures as fx, quorvex_native as qv
        graph = dai.Pipeline()
        pipeline = qv.depthai.Pipeline(graph, useSlam=False)
        inside = threading.Event()
        def slow(message):
            inside.set()
            time.sleep(3)
        pipeline.hooks.imu = slow
        device = fx.device(graph, [("quorvex_imu", fx.imu(1.0))])
        session = pipeline.startSession(device)
        device.advance()
        print("hook", inside.wait(30))
        sent = []
        def interrupt():
            time.sleep(0.3)
            sent.append(time.monotonic())
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        threading.Thread(target=interrupt).start()
        try:
            session.close()
            print("closed")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - sent[0] < 0.5)
        session.close()
        print("closed again")
    """ % OAK_FOLDER
    result = isolated(script)
    assert result.stdout.splitlines() == ["hook True", "interrupted True", "closed again"]
    assert "ERROR" not in result.stderr


# A child script with a session that records 20 IMU messages into the folder
# of its first argument; the case's ending follows.
_RECORDING_SESSION = """
import sys, time
sys.path.insert(0, %r)
import depthai as dai, quorvex_native as qv, oak_fixtures as fx
graph = dai.Pipeline()
pipeline = qv.depthai.Pipeline(graph, useSlam=False, recordingFolder=sys.argv[1])
device = fx.device(graph, [("quorvex_imu", fx.imu(1.0 + 0.01 * i, seq=i)) for i in range(20)])
session = pipeline.startSession(device)
device.advance()
while device.outputQueues["quorvex_imu"].has():
    time.sleep(0.005)
""" % OAK_FOLDER


@pytest.mark.parametrize("ending, code", [
    ("", 0),
    ("sys.exit(3)", 3),
    ("raise ValueError('a user error')", 1),
    ("del session", 0),
])
def test_a_session_left_open_is_closed_at_exit_as_close_would(tmp_path, ending, code):
    folder = str(tmp_path / "recording")
    try:
        result = subprocess.run([sys.executable, "-c", _RECORDING_SESSION + ending, folder],
                                capture_output=True, text=True, env=os.environ, timeout=60)
    except subprocess.TimeoutExpired as expired:
        pytest.fail("no end within 60 s: %s\n%s" % (expired.stdout, expired.stderr))
    assert result.returncode == code, result.stderr
    assert "terminate" not in result.stderr and "FATAL" not in result.stderr
    with open(os.path.join(folder, "data.jsonl")) as f:
        sensors = [json.loads(line).get("sensor", {}).get("type") for line in f]
    assert sensors.count("accelerometer") == 20


# A child script with a device of three IMU messages; the case follows and
# prints what its test checks.
_SESSION_CHILD = """
import sys, time
sys.path.insert(0, %r)
import depthai as dai, oak_fixtures as fx, quorvex_native as qv, quorvex_test_records as records

def wait(predicate):
    end = time.monotonic() + 5.0
    while not predicate() and time.monotonic() < end:
        time.sleep(0.002)
    return predicate()

graph = dai.Pipeline()
device = fx.device(graph, [("quorvex_imu", fx.imu(1.0 + 0.01 * i)) for i in range(3)])
held = {}
""" % OAK_FOLDER


# A session's own threads may drop the last reference to it (it is destroyed
# on a thread of its own, since its destruction joins them), and a hook that
# raises without a traceback (a native callable) is raised like any other.
@pytest.mark.parametrize("script, printed", [
    pytest.param("""
pipeline = qv.depthai.Pipeline(graph, useSlam=False)
pipeline.hooks.imu = lambda message: held.clear()
held["session"] = pipeline.startSession(device)
device.advance()
print(wait(lambda: not held))
""", "True", id="a hook drops its session"),
    pytest.param("""
records.useNullControl(True)
pipeline = qv.depthai.Pipeline(graph, qv.depthai.Configuration(), lambda output: held.clear())
held["session"] = pipeline.startSession(device)
records.pushNullEngineMapperOutput(records.mapperOutput())
print(wait(lambda: not held))
""", "True", id="the mapper callback drops its session"),
    pytest.param("""
pipeline = qv.depthai.Pipeline(graph, useSlam=False)
pipeline.hooks.imu = int
session = pipeline.startSession(device)
device.advance()
def raised():
    try:
        session.hasOutput()
    except TypeError as error:
        held["error"] = error
    return held
print(wait(raised) and "int() argument" in str(held["error"]))
session.close()
""", "True", id="a native hook raises"),
])
def test_session_threads_end_cleanly(isolated, script, printed):
    result = isolated(_SESSION_CHILD + script, timeout=30)
    assert result.stdout.splitlines() == [printed], (result.stdout, result.stderr)
    assert "terminate" not in result.stderr and "FATAL" not in result.stderr, result.stderr


def test_start_session_refuses_a_closed_device_and_a_second_session(qdai, dai, fx):
    graph = dai.Pipeline()
    pipeline = qdai.Pipeline(graph, useSlam=False)
    device = fx.device(graph)
    first = pipeline.startSession(device)
    # Another quorvex pipeline over the same depthai pipeline is no way round.
    for other in (pipeline, qdai.Pipeline(graph, useSlam=False)):
        with pytest.raises(RuntimeError, match="^Quorvex error: startSession: the device already "
                                               "has an open session; close that session"):
            other.startSession(device)
    first.close()
    pipeline.startSession(device).close()
    device.close()
    with pytest.raises(RuntimeError, match="^Quorvex error: startSession: the device is closed"):
        pipeline.startSession(device)


def test_what_is_no_depthai_object_is_refused_naming_the_call(qdai, dai, fx):
    pipeline = qdai.Pipeline(dai.Pipeline(), useSlam=False)
    cases = [
        (lambda: qdai.Pipeline(None), "quorvex.depthai.Pipeline(): the first argument must be a "
         "depthai.Pipeline (the device graph the VIO's nodes are added to), not NoneType None"),
        (lambda: qdai.Pipeline(None, qdai.Configuration()), "not NoneType None"),
        (lambda: qdai.Pipeline(None, useSlam=False), "not NoneType None"),
        (lambda: qdai.Pipeline(5), "the first argument must be a depthai.Pipeline (the device "
         "graph the VIO's nodes are added to), not int 5"),
        (lambda: pipeline.startSession(None), "quorvex.depthai.Pipeline.startSession(): the "
         "argument must be a depthai.Device opened with the pipeline's depthai.Pipeline, not "
         "NoneType None"),
        (lambda: pipeline.startSession(dai.Pipeline()), "startSession(): the argument must be a "
         "depthai.Device"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as raised:
            call()
        assert str(raised.value).startswith("Quorvex error: quorvex.depthai.Pipeline")
        assert text in str(raised.value)


def test_hooks_do_not_change_while_a_session_started_with_them_is_open(qdai, dai, fx):
    first, later = [], []
    graph = dai.Pipeline()
    pipeline = qdai.Pipeline(graph, useSlam=False)
    pipeline.hooks.imu = first.append
    device = fx.device(graph, [("quorvex_imu", fx.imu(1.0)), ("quorvex_imu", fx.imu(2.0))])
    session = pipeline.startSession(device)
    for name, value in [("imu", later.append), ("imu", None), ("depth", later.append)]:
        with pytest.raises(RuntimeError) as raised:
            setattr(pipeline.hooks, name, value)
        assert str(raised.value).startswith(
            "Quorvex error: quorvex.depthai.Hooks.%s: a session started from this pipeline is "
            "open, and it calls the hooks it was started with" % name)
    device.advance(1)
    assert _wait(lambda: first)
    session.close()
    # Once it is closed, the next session takes the hooks as they are then.
    pipeline.hooks.imu = later.append
    with pipeline.startSession(device):
        device.advance()
        assert _wait(lambda: later)
    assert len(first) == 1
    pipeline.hooks.imu = None


def test_wait_for_output_ends_once_the_device_is_closed(qdai, dai, fx):
    import threading

    graph = dai.Pipeline()
    device = fx.device(graph, [("quorvex_imu", fx.imu(1.0))])
    errors = []

    def wait():
        try:
            while True:
                session.waitForOutput()
        except RuntimeError as e:
            errors.append(str(e))

    with qdai.Pipeline(graph, useSlam=False).startSession(device) as session:
        device.advance()
        device.close()
        waiter = threading.Thread(target=wait)
        waiter.start()
        waiter.join(30)
        ended = not waiter.is_alive()
    waiter.join()  # close ends a wait that lasts
    assert ended
    assert errors[0].startswith("Quorvex error: waitForOutput: the device is closed and every "
                                "output has been read")


@pytest.mark.parametrize("settings, message", [
    ({"useSlam": False, "mapSavePath": "map.bin"}, "mapSavePath without useSlam"),
    ({"useSlam": True, "mapLoadPath": "missing.bin"}, "mapLoadPath "),
    ({"aprilTagPath": "missing.json"}, "aprilTagPath "),
    ({"recordingFolder": "a-file"}, "setRecordingFolder"),
    # Every frame would fail to record, after the header files were written.
    ({"recordingFolder": "recording", "internalParameters": {"videoPreviewInterval": "1"}},
     "videoPreviewInterval 1 with useFfmpegWriteBuffer \\(on by default\\) while recording"),
])
def test_settings_get_the_engine_checks_before_anything_is_written(qdai, dai, fx, tmp_path,
                                                                   settings, message):
    with open(tmp_path / "a-file", "w") as f:
        f.write("kept\n")
    settings = {k: str(tmp_path / v) if isinstance(v, str) else v for k, v in settings.items()}
    graph = dai.Pipeline()
    pipeline = qdai.Pipeline(graph, **settings)
    with pytest.raises(RuntimeError, match="^Quorvex error: " + message):
        pipeline.startSession(fx.device(graph))
    assert os.listdir(tmp_path) == ["a-file"]
    assert open(tmp_path / "a-file").read() == "kept\n"


def test_internal_parameters_replace_the_plugin_settings(qdai, dai, fx):
    graph = dai.Pipeline()
    pipeline = qdai.Pipeline(graph, internalParameters={"useSlam": "false",
                                                        "stereoInputRectified": "true"})
    lines = pipeline.quorvexConfigurationYAML.splitlines()
    keys = [line.split(":")[0] for line in lines]
    assert len(keys) == len(set(keys))
    assert "useSlam: false" in lines and "stereoInputRectified: true" in lines
    pipeline.startSession(fx.device(graph)).close()


def test_euroc_start_through_a_scripted_device(qv, qdai, dai, fx, records, euroc_dir):
    folder = os.path.join(euroc_dir, "euroc-v1-01-start")
    handler, imuToLeft = fx.eurocRig(folder)
    graph = dai.Pipeline()
    pipeline = qdai.Pipeline(graph, useFeatureTracker=False, useSlam=False,
                             forceUnrectified=True)
    pipeline.imuToCameraLeft = imuToLeft
    # A cleared hook is not called.
    pipeline.hooks.imu = print
    pipeline.hooks.imu = None
    frames = []
    pipeline.hooks.monoPrimary = frames.append
    script = fx.eurocScript(folder, records, 10)
    device = fx.device(graph, script, handler=handler)
    outputs = []
    with pipeline.startSession(device) as session:
        while device.advance(4) > 0 or any(q.has() for q in device.outputQueues.values()):
            _wait(lambda: not any(q.has() for q in device.outputQueues.values()), 2.0)
            output = session.getOutput()
            while output is not None:
                outputs.append(output)
                output = session.getOutput()
        # The VIO may still work on the last frames: collect until no output
        # came for a second.
        import time

        quiet = time.monotonic()
        while time.monotonic() - quiet < 1.0:
            output = session.getOutput()
            if output is None:
                time.sleep(0.01)
            else:
                outputs.append(output)
                quiet = time.monotonic()
        assert outputs
        rgb = session.getRgbCameraPose(outputs[-1])
        primary = outputs[-1].getCameraPose(0)
        assert isinstance(rgb, qv.CameraPose) and rgb.camera is not None
        # The colour camera sits at x = 3.75 cm on the board (the IMU body).
        left = [row[3] for row in fx._bodyFrom(folder, "cam0")[1][:3]]
        expected = math.dist(left, [0.0375, 0.0, 0.0])
        d = math.dist(xyz(rgb.getPosition()), xyz(primary.getPosition()))
        assert d == pytest.approx(expected, abs=1e-3)
    # Every group reached the hooks and the VIO without a thread error (close
    # would raise it), and the polled outputs hold the still rig.
    assert len(frames) == 10
    assert not any(q.has() for q in device.outputQueues.values())
    assert len(outputs) >= 3
    for output in outputs:
        p = output.pose.position
        assert math.sqrt(p.x ** 2 + p.y ** 2 + p.z ** 2) < 0.05


def test_a_deleted_session_drops_its_queued_mapper_outputs(qv, qdai, dai, fx, records,
                                                           null_engine):
    # A slow mapper callback (0.5 s) is outputs behind when its session goes
    # by `del`: the callback in progress finishes and no other is called.
    # Before, the deletion waited for every queued output to be delivered.
    import threading
    import time

    starts = []

    def mapper(output):
        starts.append(time.monotonic())
        time.sleep(0.5)

    graph = dai.Pipeline()
    pipeline = qdai.Pipeline(graph, qdai.Configuration(), mapper)
    session = pipeline.startSession(fx.device(graph))
    done = threading.Event()

    def push():
        # Waits for room while the callback works; ends once the engine is gone.
        for _ in range(12):
            if done.is_set() or not records.pushNullEngineMapperOutput(records.mapperOutput()):
                break

    pusher = threading.Thread(target=push, daemon=True)
    pusher.start()
    assert _wait(lambda: len(starts) > 0)
    time.sleep(0.6)
    began = time.monotonic()
    del session
    took = time.monotonic() - began
    done.set()
    pusher.join(10)
    assert not pusher.is_alive()
    assert took < 2.0
    assert [start for start in starts if start > began + 0.01] == []
