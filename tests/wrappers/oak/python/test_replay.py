"""Replay: the configuration dict, construction, callbacks, a whole replay of
the sample recording, and the interpreter lock around the replay's threads
(each threaded scenario runs in a child interpreter with a time limit)."""
import os
import threading

import numpy as np
import pytest

from conftest import write_small_folder

# (configuration dict, {parameter: value text} or the text of the RuntimeError)
CONFIGURATIONS = [
    ({}, {"aeEnabled": "false", "externalPoseName": "externalPose"}),
    ({"aeEnabled": True}, {"aeEnabled": "true"}),
    ({"externalPoseName": "two words"}, {"externalPoseName": "two words"}),
    ({"externalPoseName": None}, {"externalPoseName": "None"}),
    ({"maxImageWidth": [320, 240]}, {"maxImageWidth": "320,240"}),
    ({"aeEnabled": True, "externalPoseName": 0.5},
     {"aeEnabled": "true", "externalPoseName": "0.5"}),
    ({b"aeEnabled": True}, {"aeEnabled": "true"}),
    ({1: True}, "Unable to cast"),
    ({"aeEnabled": "x\nvpsMapPath: /tmp/elsewhere"}, "`aeEnabled`"),
    ({"aeEnabled": "tab\there"}, "`aeEnabled`"),
    ({"vpsMapPath: /tmp/x\naeEnabled": True}, "is not a parameter name"),
    ({"2fast": True}, "is not a parameter name"),
    ({"": True}, "is not a parameter name"),
]


@pytest.mark.parametrize("configuration,expected", CONFIGURATIONS)
def test_configuration_dict(qv, records, small_folder, configuration, expected):
    if isinstance(expected, str):
        with pytest.raises(RuntimeError) as error:
            qv.Replay(small_folder, configuration=configuration)
        assert expected in str(error.value)
        return
    replay = qv.Replay(small_folder, configuration=configuration)
    for name, value in expected.items():
        assert records.replayParameter(replay, name) == value, name
    replay.close()


def test_configuration_values_keep_python_text(qv, small_folder):
    # A nested dict is written as Python prints it: a YAML map, which a text
    # parameter refuses.
    with pytest.raises(ValueError, match="externalPoseName: {a: 1}"):
        qv.Replay(small_folder, configuration={"externalPoseName": {"a": 1}})

    class Unprintable:
        def __str__(self):
            raise ValueError("no text")

    with pytest.raises(ValueError, match="no text"):
        qv.Replay(small_folder, configuration={"externalPoseName": Unprintable()})


def test_folder_configuration_comes_first(qv, records, tmp_path):
    folder = write_small_folder(str(tmp_path / "configured"),
                                configuration="externalPoseName: fromFolder\naeEnabled: true\n")
    replay = qv.Replay(folder)
    assert records.replayParameter(replay, "externalPoseName") == "fromFolder"
    replay = qv.Replay(folder, configuration={"externalPoseName": "fromDict"})
    assert records.replayParameter(replay, "externalPoseName") == "fromDict"
    assert records.replayParameter(replay, "aeEnabled") == "true"
    replay = qv.Replay(folder, configuration={"externalPoseName": "fromDict"},
                       ignoreFolderConfiguration=True)
    assert records.replayParameter(replay, "aeEnabled") == "false"


def test_start_and_stop_times(qv, records, small_folder):
    default = records.replayParameter(qv.Replay(small_folder), "replaySkipUntil")
    assert records.replayParameter(qv.Replay(small_folder, startTime=None),
                                   "replaySkipUntil") == default
    assert float(records.replayParameter(qv.Replay(small_folder, startTime=3),
                                         "replaySkipUntil")) == 3.0
    assert float(records.replayParameter(qv.Replay(small_folder, startTime=np.float32(1.5)),
                                         "replaySkipUntil")) == 1.5
    for times in ({"startTime": "3"}, {"stopTime": "3"}, {"stopTime": [1]}):
        with pytest.raises(RuntimeError, match="Unable to cast"):
            qv.Replay(small_folder, **times)


def test_construction_errors(qv, tmp_path):
    with pytest.raises(RuntimeError) as error:
        qv.Replay("")
    assert str(error.value) == "Quorvex error: no dataFolder"
    empty = tmp_path / "empty"
    empty.mkdir()
    with pytest.raises(RuntimeError, match="No calibration found"):
        qv.Replay(str(empty))
    for arguments in ((1,), ("folder", 5), ("folder", None, [])):
        with pytest.raises(TypeError) as error:
            qv.Replay(*arguments)
        assert str(error.value).count(". quorvex.Replay(folder: str, mapperCallback: ") == 2


def test_signatures_and_docstrings(qv):
    doc = qv.Replay.__init__.__doc__
    assert "Build a replay from a given folder containing the dataset\n" in doc
    assert "Build a replay from a given folder containing the dataset with a mapping callback" \
        in doc
    assert "mapperCallback: Callable[[quorvex::mapping::MapperOutput], None] = None" in doc
    assert "configuration: dict = {}, ignoreFolderConfiguration: bool = False, " \
        "startTime: object = None, stopTime: object = None" in doc
    assert "(self: quorvex.Replay, arg0: Callable[[quorvex.VioOutput], None]) -> None" \
        in qv.Replay.setOutputCallback.__doc__
    assert "arg0: Callable[[quorvex.VioOutput, List[quorvex.Frame]], None]" \
        in qv.Replay.setExtendedOutputCallback.__doc__
    assert qv.Replay.close.__doc__.rstrip().endswith("Closes replay.")


def test_callbacks_cannot_be_none(qv, small_folder):
    replay = qv.Replay(small_folder)
    with pytest.raises(TypeError):
        replay.setOutputCallback(None)
    with pytest.raises(TypeError):
        replay.setExtendedOutputCallback(None)
    with pytest.raises(TypeError):
        replay.setOutputCallback(5)


def test_small_replay_runs_and_closes(qv, small_folder):
    replay = qv.Replay(small_folder)
    replay.setPlaybackSpeed(-1.0)
    outputs = []
    replay.setOutputCallback(outputs.append)
    assert replay.runReplay() is None
    assert outputs == []
    assert replay.close() is None
    assert replay.close() is None
    # Closing a replay that never ran.
    qv.Replay(small_folder).close()


def test_replay_equals_the_native_replay(qv, records, sample_folder):
    replay = qv.Replay(sample_folder)
    replay.setPlaybackSpeed(-1.0)
    outputs = []
    replay.setOutputCallback(lambda output: outputs.append(output.asJson()))
    assert replay.runReplay() is None
    replay.close()
    assert len(outputs) > 100
    assert outputs == records.nativeReplayJson(sample_folder)


def test_extended_callback_receives_frames_with_images(qv, sample_folder):
    replay = qv.Replay(sample_folder)
    replay.setPlaybackSpeed(-1.0)
    seen = []
    kept = []
    enough = threading.Event()

    def extended(output, frames):
        assert isinstance(output, qv.VioOutput)
        assert isinstance(frames, list)
        seen.append([(f.index, f.image.toArray().shape if f.image else None) for f in frames])
        if len(kept) < 2:
            kept.append(frames)
        if len(seen) >= 20:
            enough.set()

    replay.setExtendedOutputCallback(extended)
    replay.startReplay()
    try:
        assert enough.wait(60)
    finally:
        replay.close()
    with_images = [frames for frames in seen if frames]
    assert len(with_images) >= 0.9 * len(seen)
    assert [index for index, _ in with_images[0]] == [0, 1]
    frame = kept[0][0]
    assert isinstance(frame, qv.Frame)
    assert with_images[0][0][1] == (frame.image.getHeight(), frame.image.getWidth())
    assert frame.image.toArray().dtype == np.uint8
    assert frame.cameraPose.camera is not None


def test_callback_after_the_first_output_is_refused(qv, sample_folder):
    replay = qv.Replay(sample_folder)
    replay.setPlaybackSpeed(-1.0)
    first = threading.Event()
    replay.setOutputCallback(lambda output: first.set())
    replay.startReplay()
    try:
        assert first.wait(60)
        with pytest.raises(RuntimeError) as error:
            replay.setOutputCallback(lambda output: None)
        assert str(error.value) == "Quorvex error: Output callback must be set before any processing."
    finally:
        replay.close()


def test_stored_outputs_exhaust_the_pool_without_a_crash(qv, sample_folder, capfd):
    replay = qv.Replay(sample_folder)
    replay.setPlaybackSpeed(-1.0)
    kept = []
    replay.setOutputCallback(kept.append)
    replay.runReplay()
    replay.close()
    err = capfd.readouterr().err
    assert "Quorvex ERROR: Out of output objects. Do not store VioOutput!" in err
    assert 50 < len(kept) <= 100
    assert all(output.pose.time > 0 for output in kept)


# The threaded scenarios. Each prints what the test checks. `replay_of` makes
# a replay of the sample at a speed whose output callback counts the outputs
# in `calls`, sets `first` on the first one and then calls `then`; it holds
# the only reference to `then` (watched by `released`).
PRELUDE = """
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


def test_callback_exceptions_are_reported_and_the_replay_goes_on(isolated, sample_folder):
    result = isolated(PRELUDE + """
def failing(output):
    if len(calls) == 1:
        raise SystemExit("not the end")
    raise ValueError("broken callback")
replay, released = replay_of(-1.0, failing)
replay.startReplay()
deadline = time.monotonic() + 60
while len(calls) < 10 and time.monotonic() < deadline:
    time.sleep(0.01)
replay.close()
print("calls", len(calls) >= 10)
""", sample_folder)
    assert result.stdout.split() == ["calls", "True"]
    assert "Traceback" in result.stderr and "ValueError: broken callback" in result.stderr
    assert "Quorvex ERROR: Python exception in output callback: ValueError: broken callback" \
        in result.stderr
    assert "SystemExit: not the end" in result.stderr


def test_close_from_another_thread_ends_run_replay(isolated, sample_folder):
    result = isolated(PRELUDE + """
replay, released = replay_of(1.0)
threading.Timer(0.5, replay.close).start()
start = time.monotonic()
print(replay.runReplay(), time.monotonic() - start)
""", sample_folder)
    value, seconds = result.stdout.split()
    assert value == "None"
    # The recording lasts 6 s at real time.
    assert float(seconds) < 3.0


def test_signal_during_run_replay_raises_in_the_caller(isolated, sample_folder):
    # The signal comes once outputs flow (opening the videos is one long step).
    result = isolated(PRELUDE + """
replay, released = replay_of(1.0)
sent = []
def interrupt():
    first.wait(30)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt).start()
try:
    replay.runReplay()
    print("finished")
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - sent[0])
replay.close()
""", sample_folder)
    word, seconds = result.stdout.split()
    assert word == "interrupted"
    # Within a step or a few, long before the end of the 6 s recording.
    assert float(seconds) < 1.0


def test_close_while_a_callback_waits_for_the_lock(isolated, sample_folder):
    # The callback gives up the lock while it sleeps and needs it back.
    result = isolated(PRELUDE + """
replay, released = replay_of(-1.0, lambda output: time.sleep(0.01))
replay.startReplay()
first.wait(30)
replay.close()
print("closed")
""", sample_folder)
    assert result.stdout.split() == ["closed"]


def test_dropping_a_running_replay(isolated, sample_folder):
    result = isolated(PRELUDE + """
replay, released = replay_of(-1.0, lambda output: time.sleep(0.005))
replay.startReplay()
first.wait(30)
del replay
print("released", released() is None)
""", sample_folder)
    assert result.stdout.split() == ["released", "True"]


def test_dropping_a_running_replay_from_its_own_callback(isolated, sample_folder):
    result = isolated(PRELUDE + """
holder = []
def drop(output):
    if len(calls) == 3:
        holder.clear()  # the last reference, on the replay's own thread
replay, released = replay_of(-1.0, drop)
holder.append(replay)
del replay
holder[0].startReplay()
deadline = time.monotonic() + 30
while released() is not None and time.monotonic() < deadline:
    time.sleep(0.02)
print("released", released() is None, len(calls) >= 3)
""", sample_folder)
    assert result.stdout.split() == ["released", "True", "True"]


def test_exit_with_replays_left_running(isolated, sample_folder):
    # One replay runs on its own thread, one was stepped and closed but never
    # ended: exiting ends both while callbacks can still run.
    result = isolated(PRELUDE + """
stepped, _ = replay_of(1.0)
def interrupt():
    first.wait(30)
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt).start()
try:
    stepped.runReplay()
except KeyboardInterrupt:
    stepped.close()
running, _ = replay_of(-1.0, lambda output: time.sleep(0.001))
running.startReplay()
time.sleep(0.5)
print("exiting")
""", sample_folder)
    assert result.stdout.split() == ["exiting"]
    assert "FATAL" not in result.stderr
