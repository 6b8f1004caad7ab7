"""Replay: the configuration dict, construction, callbacks and a whole replay
of the sample recording (the replay's threads and the interpreter lock are in
test_replay_threads.py)."""
import os
import threading

import numpy as np
import pytest

from conftest import write_small_folder

# (configuration dict, {parameter: value text}, the text of the RuntimeError or
# (exception type, text))
CONFIGURATIONS = [
    ({}, {"aeEnabled": "false", "externalPoseName": "externalPose"}),
    ({"aeEnabled": True}, {"aeEnabled": "true"}),
    ({"externalPoseName": "two words"}, {"externalPoseName": "two words"}),
    # None stands for no text: it was written as the text "None".
    ({"externalPoseName": None}, (TypeError, "quorvex.Replay(): the value of `externalPoseName` "
                                  "in `configuration` must be text")),
    ({"maxImageWidth": [320, 240]}, {"maxImageWidth": "320,240"}),
    ({"aeEnabled": True, "externalPoseName": 0.5},
     {"aeEnabled": "true", "externalPoseName": "0.5"}),
    ({b"aeEnabled": True}, {"aeEnabled": "true"}),
    ({1: True}, (TypeError, "quorvex.Replay(): a key of `configuration` must be str (a parameter "
                 "name), not int 1")),
    ({"aeEnabled": "x\nvpsMapPath: /tmp/elsewhere"}, "`aeEnabled`"),
    ({"aeEnabled": "tab\there"}, "`aeEnabled`"),
    ({"vpsMapPath: /tmp/x\naeEnabled": True}, "is not a parameter name"),
    ({"2fast": True}, "is not a parameter name"),
    ({"": True}, "is not a parameter name"),
]


@pytest.mark.parametrize("configuration,expected", CONFIGURATIONS)
def test_configuration_dict(qv, records, small_folder, configuration, expected):
    if not isinstance(expected, dict):
        kind, text = expected if isinstance(expected, tuple) else (RuntimeError, expected)
        with pytest.raises(kind) as error:
            qv.Replay(small_folder, configuration=configuration)
        assert text in str(error.value)
        return
    replay = qv.Replay(small_folder, configuration=configuration)
    for name, value in expected.items():
        assert records.replayParameter(replay, name) == value, name
    replay.close()


def test_configuration_values_keep_python_text(qv, small_folder):
    # No setting takes a dict: refused naming the setting.
    with pytest.raises(TypeError, match="^Quorvex error: quorvex.Replay\\(\\): the value of "
                       "`externalPoseName` in `configuration` must be text"):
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
    # A bool is no number of seconds (True was taken as 1 s).
    for name, value in [("startTime", "3"), ("stopTime", "3"), ("stopTime", [1]),
                        ("startTime", True), ("stopTime", np.bool_(False))]:
        with pytest.raises(TypeError) as error:
            qv.Replay(small_folder, **{name: value})
        assert str(error.value) == "quorvex.Replay(): `%s` must be a number of seconds (float) " \
            "or None, not %s %r" % (name, type(value).__name__, value)


# A window that replays nothing is refused, naming the times.
WINDOWS = [
    ({"startTime": 3, "stopTime": 2},
     "startTime (3 s, setStartTime) must be before stopTime (2 s, setStopTime): this window "
     "replays nothing."),
    ({"startTime": 2.5, "stopTime": 2.5},
     "startTime (2.5 s, setStartTime) must be before stopTime (2.5 s, setStopTime): this window "
     "replays nothing."),
    ({"stopTime": 0},
     "stopTime must be a number of seconds above 0 (counted from the first frame), not 0."),
    ({"startTime": float("inf")}, "startTime must be a finite number of seconds, not inf."),
]


@pytest.mark.parametrize("times,error", WINDOWS)
def test_a_time_window_that_replays_nothing_is_refused(qv, small_folder, times, error):
    with pytest.raises(RuntimeError) as raised:
        qv.Replay(small_folder, **times)
    assert str(raised.value) == "Quorvex error: " + error


# A window the recording has no output in fails the run, naming the setting.
EMPTYING_WINDOWS = [
    ({"startTime": 100}, "no frame was replayed from the start time 100 s (setStartTime) on.",
     "Quorvex WARN: The start time 100 s is past the last frame (the frames span 0 to 6 s after "
     "the first): nothing was replayed."),
    ({"stopTime": 1e-9}, "no frame replayed before the stop time 1e-09 s (setStopTime) gave an "
     "output (1 frames reached the engine).", None),
]


@pytest.mark.parametrize("times,cause,warning", EMPTYING_WINDOWS)
def test_a_window_without_output_fails_the_run(qv, sample_folder, capfd, times, cause, warning):
    replay = qv.Replay(sample_folder, **times)
    replay.setPlaybackSpeed(-1)
    outputs = []
    replay.setOutputCallback(outputs.append)
    with pytest.raises(RuntimeError) as error:
        replay.runReplay()
    assert str(error.value) == "Quorvex error: the replay of %s gave no output: %s" % (
        sample_folder, cause)
    assert replay.close() is None
    assert outputs == []
    if warning:
        assert warning in capfd.readouterr().err


@pytest.mark.parametrize("start", [5.0, 5.5, 5.9])
def test_a_start_near_the_end_without_output_fails_the_run(qv, sample_folder, start):
    # A few frames reach the engine, too few for an output: before, the run
    # returned normally with no output and no word.
    replay = qv.Replay(sample_folder, startTime=start)
    replay.setPlaybackSpeed(-1)
    outputs = []
    replay.setOutputCallback(outputs.append)
    with pytest.raises(RuntimeError) as error:
        replay.runReplay()
    message = str(error.value)
    assert message.startswith("Quorvex error: the replay of %s gave no output: " % sample_folder)
    assert "replayed from the start time %g s (setStartTime) on" % start in message
    assert replay.close() is None
    assert outputs == []


@pytest.mark.parametrize("name", ["outputPolling", "suppressOutputs"])
def test_output_settings_the_replay_does_not_use_are_said(qv, records, small_folder, capfd, name):
    capfd.readouterr()
    replay = qv.Replay(small_folder, configuration={name: True})
    assert records.replayParameter(replay, name) == "false"
    replay.close()
    assert capfd.readouterr().err == "Quorvex WARN: `%s` is not used by a replay: it hands every " \
        "output to its output callbacks.\n" % name


def test_construction_errors(qv, tmp_path):
    with pytest.raises(RuntimeError) as error:
        qv.Replay("")
    assert str(error.value) == \
        'Quorvex error: Replay::Builder::build: no recording folder was given (dataFolder is "").'
    empty = tmp_path / "empty"
    empty.mkdir()
    with pytest.raises(RuntimeError, match="No calibration found"):
        qv.Replay(str(empty))
    # A folder that is not there is said to be missing, as by the main command.
    missing = tmp_path / "no" / "such"
    (tmp_path / "file").write_text("x")
    for folder, error in [(missing, "does not exist."), (tmp_path / "file", "is a file, not a folder.")]:
        with pytest.raises(RuntimeError) as raised:
            qv.Replay(str(folder))
        assert str(raised.value) == "Quorvex error: The recording folder %s %s" % (folder, error)
    # A folder that is no text is refused by name, as the call takes it.
    for arguments, keywords, shown in [((None,), {}, "NoneType None"), ((1,), {}, "int 1"),
                                       ((), {"folder": None}, "NoneType None"),
                                       ((3.5, None, {}), {}, "float 3.5")]:
        with pytest.raises(TypeError) as error:
            qv.Replay(*arguments, **keywords)
        assert str(error.value) == ("Quorvex error: quorvex.Replay(): `folder` must be a str, "
                                    "bytes or os.PathLike (the recording folder), not " + shown)
    # Other arguments of no form: the forms of the call.
    with pytest.raises(TypeError) as error:
        qv.Replay("folder", None, [])
    assert str(error.value).count(". quorvex.Replay(folder: ") == 3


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


def test_callbacks_take_a_callable_or_none(qv, small_folder):
    # Anything else is refused naming the call and the callback.
    replay = qv.Replay(small_folder)
    for setter in ("setOutputCallback", "setExtendedOutputCallback"):
        for value in (5, "abc"):
            with pytest.raises(TypeError) as raised:
                getattr(replay, setter)(value)
            assert str(raised.value).startswith(
                f"Quorvex error: quorvex.Replay.{setter}(): the callback must be a callable "
                "or None, not ")
    with pytest.raises(TypeError) as raised:
        qv.Replay(small_folder, 5)
    assert str(raised.value).startswith(
        "Quorvex error: quorvex.Replay(): `mapperCallback` must be a callable or None, not int 5")
    qv.Replay(small_folder, None).close()
    # None is taken: it clears the callback.
    replay.setOutputCallback(lambda output: None)
    replay.setOutputCallback(None)
    replay.setExtendedOutputCallback(lambda output, frames: None)
    replay.setExtendedOutputCallback(None)
    replay.close()


def test_small_replay_runs_and_closes(qv, small_folder):
    # IMU samples alone: no output is asked for, none comes.
    replay = qv.Replay(small_folder)
    replay.setPlaybackSpeed(-1.0)
    assert replay.runReplay() is None
    assert replay.close() is None
    assert replay.close() is None
    # Closing a replay that never ran.
    qv.Replay(small_folder).close()


def test_an_output_callback_that_gets_no_output_fails_the_run(qv, small_folder):
    # IMU samples alone, with an output callback: the run replayed nothing it
    # could answer (before, it returned normally with no output and no word).
    replay = qv.Replay(small_folder)
    replay.setPlaybackSpeed(-1.0)
    outputs = []
    replay.setOutputCallback(outputs.append)
    with pytest.raises(RuntimeError) as error:
        replay.runReplay()
    assert str(error.value) == "Quorvex error: the replay of %s gave no output: no frame reached " \
        "the engine (100 records of the recording did)." % small_folder
    assert outputs == []
    assert replay.close() is None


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
        assert str(error.value) == "Quorvex error: setOutputCallback: the replay has already " \
            "started (startReplay); set it up before it runs"
    finally:
        replay.close()


def test_mapping_replay_delivers_mapper_outputs(qv, records, euroc_dir, tmp_path):
    # The sample stands still for its first 3.5 s, where every key frame
    # after the first is redundant and dropped: the map needs the motion
    # that follows, and the teardown then removes the newest three.
    folder = str(tmp_path / "sample")
    records.sampleRecording(folder, 9.0)
    outputs = []
    replay = qv.Replay(folder, mapperCallback=outputs.append,
                       configuration={"useSlam": True})
    replay.setPlaybackSpeed(-1.0)
    poses = []
    replay.setOutputCallback(lambda output: poses.append(output.pose.position.x))
    assert replay.runReplay() is None
    replay.close()
    assert len(poses) > 100
    assert len(outputs) >= 2
    assert [o.finalMap for o in outputs].count(True) == 1
    assert outputs[-1].finalMap
    assert len(outputs[-1].map.keyFrames) >= 3


def test_a_file_the_run_reads_is_refused_for_writing(qv, small_folder):
    data = os.path.join(small_folder, "data.jsonl")
    with open(data) as f:
        recorded = f.read()
    with pytest.raises(RuntimeError) as error:
        qv.Replay(small_folder, configuration={"useSlam": True, "mapSavePath": data})
    assert str(error.value) == ("Quorvex error: mapSavePath %s is the recording's data.jsonl %s, "
                                "which the run reads; name another file to write." % (data, data))
    with open(data) as f:
        assert f.read() == recorded


def test_a_map_that_cannot_be_saved_at_the_end_raises_naming_it(qv, sample_folder, tmp_path):
    # Missing folders are made when the replay is built; one that turns into
    # a file meanwhile leaves the map nowhere to go.
    maps = tmp_path / "maps"
    path = str(maps / "room.map")
    replay = qv.Replay(sample_folder, configuration={"useSlam": True, "mapSavePath": path})
    assert maps.is_dir()
    maps.rmdir()
    maps.write_text("not a folder")
    replay.setPlaybackSpeed(-1.0)
    outputs = []
    replay.setOutputCallback(lambda output: outputs.append(output.pose.time))
    with pytest.raises(RuntimeError) as error:
        replay.runReplay()
    assert str(error.value).startswith("Quorvex error: saving the map to %s failed: " % path)
    # Raised once, after every output was delivered.
    assert len(outputs) > 50
    replay.close()


@pytest.mark.parametrize("speed", [float("nan"), float("inf"), float("-inf")])
def test_a_playback_speed_that_is_no_number_is_refused(qv, small_folder, speed):
    # NaN was taken and played unpaced.
    replay = qv.Replay(small_folder)
    with pytest.raises(ValueError) as error:
        replay.setPlaybackSpeed(speed)
    assert str(error.value) == "Quorvex error: setPlaybackSpeed: the speed must be a finite " \
        "number (1 is real time, 2 twice as fast, 0 or less never waits), not %s." % speed
    replay.setPlaybackSpeed(0.5)
    replay.close()


@pytest.mark.parametrize("speed", ["1", None, [1.0], True])
def test_a_playback_speed_that_is_no_number_is_named(qv, small_folder, speed):
    # The binding's own text named neither the argument nor the value.
    replay = qv.Replay(small_folder)
    with pytest.raises(TypeError) as error:
        replay.setPlaybackSpeed(speed)
    assert str(error.value).startswith("Replay.setPlaybackSpeed(): the speed must be a number "
                                       "(float), not %s " % type(speed).__name__)
    replay.close()


def test_a_mapper_with_slam_switched_off_says_the_mapper_wins(qv, small_folder, capfd):
    # The mapper turns SLAM on over the caller's own `useSlam: False`: said
    # once (before, without a word).
    qv.Replay(small_folder, lambda output: None, configuration={"useSlam": False}).close()
    assert capfd.readouterr().err.count(
        "The configuration sets `useSlam: false`, but a mapper callback is given: the callback "
        "needs SLAM and switches it on (the callback wins).") == 1


def test_frames_a_cut_video_does_not_hold_are_counted(qv, sample_folder, tmp_path):
    # Camera 0's video cut to half its bytes: the replay warns, drops the
    # frames it cannot read and goes on; the caller learns what was lost.
    folder = str(tmp_path / "cut")
    os.makedirs(folder)
    for name in os.listdir(sample_folder):
        source = os.path.join(sample_folder, name)
        if name.startswith("data.") and name != "data.jsonl":
            with open(source, "rb") as f:
                video = f.read()
            with open(os.path.join(folder, name), "wb") as f:
                f.write(video[:len(video) // 2])
            cut = os.path.join(folder, name)
        else:
            os.symlink(source, os.path.join(folder, name))
    replay = qv.Replay(folder)
    replay.setPlaybackSpeed(-1.0)
    outputs = []
    replay.setOutputCallback(outputs.append)
    assert replay.unreadFrames() == []
    replay.runReplay()
    replay.close()
    unread = replay.unreadFrames()
    assert [(u.camera, u.video) for u in unread] == [(0, cut)]
    assert 0 < unread[0].firstFrame < 120
    assert unread[0].count == 121 - unread[0].firstFrame
    assert repr(unread[0]).startswith("UnreadFrames(camera=0, video='%s', count=" % cut)
    assert len(outputs) > 20
    assert not unread[0].videoMissing


def test_frames_of_a_missing_video_are_counted(qv, sample_folder, tmp_path):
    # The stereo sample without data2.*: camera 0 alone is replayed, and every
    # frame data.jsonl lists for camera 1 is unread (before: none).
    folder = str(tmp_path / "without-data2")
    os.makedirs(folder)
    for name in os.listdir(sample_folder):
        if not name.startswith("data2."):
            os.symlink(os.path.join(sample_folder, name), os.path.join(folder, name))
    replay = qv.Replay(folder)
    replay.setPlaybackSpeed(-1.0)
    outputs = []
    replay.setOutputCallback(outputs.append)
    replay.runReplay()
    replay.close()
    unread = replay.unreadFrames()
    assert [(u.camera, u.video, u.videoMissing, u.firstFrame, u.count) for u in unread] == [
        (1, os.path.join(folder, "data2.*"), True, 0, 121)]
    assert len(outputs) > 20
