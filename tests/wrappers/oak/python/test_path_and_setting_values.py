"""Paths and setting values given as other types than str: bytes, bytearray
and os.PathLike stand for the text of the path, as for open(); a value that
could only end as its repr (None, an object without a str() of its own) is
refused naming the setting. Before, a bytes value became its repr (a map saved
at "./b'/abs/room.map'") and a pathlib.Path folder was refused."""
import json
import os
import pathlib
import time
import types

import numpy as np
import pytest

from conftest import write_small_folder


class Fspath:
    """An os.PathLike without a str() of its own."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


# (setting, value, the text the engine reads, or the start of what is refused)
CONFIGURATION_VALUES = [
    ("externalPoseName", "/t/room.map", "/t/room.map"),
    ("externalPoseName", b"/t/room.map", "/t/room.map"),
    ("externalPoseName", bytearray(b"/t/room.map"), "/t/room.map"),
    ("externalPoseName", pathlib.PurePosixPath("/t/room.map"), "/t/room.map"),
    ("externalPoseName", Fspath(b"/t/room.map"), "/t/room.map"),
    ("externalPoseName", Fspath("/t/ü.map"), "/t/ü.map"),
    ("aeEnabled", np.bool_(True), "true"),
    ("visualUpdateRowFactor", np.float32(0.5), "0.5"),
    ("maxImageWidth", (320, np.int64(240)), "320,240"),
    ("parameterSets", ("graph-slam",), "graph-slam"),
    ("parameterSets", [b"graph-slam"], "graph-slam"),
    ("externalPoseName", None, TypeError),
    ("externalPoseName", object(), TypeError),
    ("externalPoseName", types.SimpleNamespace(), TypeError),
    ("maxImageWidth", [320, None], TypeError),
    ("externalPoseName", Fspath("a\0b"), ValueError),
    # A setting that takes text never means True or False (before, the map
    # was saved at ./False); a number is text there as str() writes it.
    ("mapSavePath", False, TypeError),
    ("keyframeJsonPath", np.bool_(True), TypeError),
    ("externalPoseName", 3, "3"),
]


@pytest.mark.parametrize("setting,value,expected", CONFIGURATION_VALUES)
def test_replay_configuration_values(qv, records, small_folder, setting, value, expected):
    configuration = {setting: value}
    if isinstance(expected, str):
        replay = qv.Replay(small_folder, configuration=configuration)
        assert records.replayParameter(replay, setting) == expected
        replay.close()
        return
    with pytest.raises(expected) as error:
        qv.Replay(small_folder, configuration=configuration)
    named = "the value of `%s` in `configuration`" % setting
    if isinstance(value, list):
        named = "an item of " + named
    assert str(error.value).startswith("Quorvex error: quorvex.Replay(): " + named)


# Texts a plain YAML scalar would read as other text, or not at all.
YAML_TEXTS = ["x #y.map", "~", "null", "", '"q.map"', " lead.map", "trail.map ", "a: b.map",
              "*a", "%p", "- l", "[x].map", "{c: d}", "a\\b\"c", "yes"]


# A text value reaches its setting as exactly that text (before, "x #y.map"
# saved the map at "x", "~" at "null", and "a: b.map" made the whole text
# unreadable), while the text of a bool, a number or a list reads as before,
# and a value no setting can take is refused naming the setting.
@pytest.mark.parametrize("setting,value,expected", [
    *[("externalPoseName", text, text) for text in YAML_TEXTS],
    ("externalPoseName", Fspath(b"x #y.map"), "x #y.map"),
    ("aeEnabled", "yes", "true"),
    ("aeEnabled", "True", "true"),
    ("visualUpdateRowFactor", "0.5", "0.5"),
    ("stationarityThresholdA", -2.5, "-2.5"),
    ("parameterSets", "[graph-slam]", "graph-slam"),
    ("parameterSets", " [graph-slam, none] ", "graph-slam,none"),
    ("parameterSets", "graph-slam,none", "graph-slam,none"),
    ("maxImageWidth", "[320, 240]", "320,240"),
    ("maxImageWidth", ["320", 240], "320,240"),
    ("parameterSets", ["graph-slam", "x #y"], "Unknown parameter set: x #y"),
    ("parameterSets", "[graph-slam, [x]", "Quorvex error: the setting `parameterSets: "
     "[graph-slam, [x]` is not valid YAML"),
    ("externalPoseName", ["a.map"], "Quorvex error: quorvex.Replay(): the value of "
     "`externalPoseName` in `configuration` must be one value (text, a bool or a number), as "
     "`externalPoseName` takes no list, not list ['a.map']"),
    ("externalPoseName", {"a": 1}, "Quorvex error: quorvex.Replay(): the value of "
     "`externalPoseName` in `configuration` must be text"),
])
def test_replay_configuration_texts(qv, records, small_folder, setting, value, expected):
    if not expected.startswith(("Quorvex error", "Unknown")):
        replay = qv.Replay(small_folder, configuration={setting: value})
        assert records.replayParameter(replay, setting) == expected
        replay.close()
        return
    with pytest.raises((TypeError, ValueError, RuntimeError)) as error:
        qv.Replay(small_folder, configuration={setting: value})
    assert expected in str(error.value)


@pytest.fixture(scope="module")
def short_sample(euroc_dir, records, ffmpeg, tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("paths") / "sample")
    records.sampleRecording(folder, 1.0)
    return folder


# The map of a real run lands at the path the value stands for, not under the
# working folder: a folder with a space and a name that is no UTF-8, or one
# that holds YAML syntax.
@pytest.mark.parametrize("kind,name", [("pathlib.Path", b"room \xff.map"),
                                       ("bytes", b"room \xff.map"),
                                       ("str", b"~ #room: *a.map")])
def test_the_map_lands_where_the_path_says(qv, short_sample, tmp_path, monkeypatch, kind, name):
    working = tmp_path / "working"
    working.mkdir()
    monkeypatch.chdir(working)
    target = os.fsencode(tmp_path) + b"/a folder/" + name
    value = {"pathlib.Path": lambda: pathlib.Path(os.fsdecode(target)), "bytes": lambda: target,
             "str": lambda: os.fsdecode(target)}[kind]()
    replay = qv.Replay(short_sample, configuration={"useSlam": True, "mapSavePath": value})
    replay.setPlaybackSpeed(-1.0)
    replay.runReplay()
    replay.close()
    assert os.listdir(os.fsencode(tmp_path / "a folder")) == [name]
    assert os.listdir(working) == []


def test_replay_folder_values(qv, small_folder):
    for folder in (pathlib.Path(small_folder), Fspath(os.fsencode(small_folder)),
                   bytearray(os.fsencode(small_folder))):
        qv.Replay(folder).close()
    for folder, shown in [(None, "NoneType None"), (Fspath(None), None),
                          (bytearray(b"a\0b"), None)]:
        with pytest.raises((TypeError, ValueError)) as error:
            qv.Replay(folder)
        if shown is None:
            assert "__fspath__" in str(error.value) or "`folder` holds a NUL" in str(error.value)
        else:
            assert str(error.value) == ("Quorvex error: quorvex.Replay(): `folder` must be a str, "
                                        "bytes or os.PathLike (the recording folder), not " + shown)


# (field, value, what the field holds then, or the refusal's text)
DEPTHAI_VALUES = [
    ("mapSavePath", pathlib.PurePosixPath("/t/room.map"), "/t/room.map"),
    ("mapLoadPath", Fspath(b"/t/earlier.map"), "/t/earlier.map"),
    ("aprilTagPath", bytearray(b"/t/tags.json"), "/t/tags.json"),
    ("recordingFolder", Fspath("/t/rec"), "/t/rec"),
    ("mapSavePath", None, "mapSavePath must be a str, bytes or os.PathLike, not NoneType None"),
    ("mapSavePath", 5, "mapSavePath must be a str, bytes or os.PathLike, not int 5"),
]


@pytest.mark.parametrize("field,value,expected", DEPTHAI_VALUES)
def test_depthai_configuration_paths(qdai, dai, field, value, expected):
    if expected.startswith("/"):
        configuration = qdai.Configuration(**{field: value})
        assert getattr(configuration, field) == expected
        if field == "mapSavePath":
            yaml = qdai.Pipeline(dai.Pipeline(), useSlam=True, **{field: value})
            assert "mapSavePath: /t/room.map" in yaml.quorvexConfigurationYAML.splitlines()
        return
    with pytest.raises(TypeError) as error:
        qdai.Configuration(**{field: value})
    assert str(error.value) == "quorvex.depthai.Configuration: " + expected


def test_depthai_internal_parameters_values(qv, qdai, dai):
    configuration = qdai.Configuration()
    configuration.internalParameters = {"keyframeJsonPath": pathlib.PurePosixPath("/t/k.json"),
                                        "maxImageWidth": (320, 240), b"aeEnabled": np.bool_(True)}
    configuration.internalParameters["meshSavePath"] = Fspath(b"/t/mesh.obj")
    assert dict(configuration.internalParameters.items()) == {
        "keyframeJsonPath": "/t/k.json", "maxImageWidth": "[320, 240]", "aeEnabled": "True",
        "meshSavePath": "/t/mesh.obj"}
    for set_it in (lambda: setattr(configuration, "internalParameters", {"meshSavePath": None}),
                   lambda: qv.StringStringMap({"meshSavePath": object()}),
                   lambda: configuration.internalParameters.__setitem__("meshSavePath", None)):
        with pytest.raises(TypeError) as error:
            set_it()
        assert "the value of meshSavePath must be text (a str, bytes or os.PathLike)" in \
            str(error.value)
    assert "meshSavePath" in configuration.internalParameters
    # Written as the Replay writes them: each reads as exactly its text.
    yaml = qdai.Pipeline(dai.Pipeline(), qdai.Configuration(internalParameters={
        "mapSavePath": "x #y.map", "parameterSets": ["wrapper-base", "graph-slam"],
        "keyframeJsonPath": "~"})).quorvexConfigurationYAML.splitlines()
    assert {'mapSavePath: "x #y.map"', "parameterSets: [wrapper-base, graph-slam]",
            'keyframeJsonPath: "~"'} <= set(yaml)
    with pytest.raises(TypeError, match="as `mapSavePath` takes no list, not list"):
        configuration.internalParameters = {"mapSavePath": ["x.map"]}


def test_a_recording_folder_given_as_a_path_is_where_the_session_records(qdai, dai, tmp_path,
                                                                        monkeypatch):
    import oak_fixtures as fx

    monkeypatch.chdir(tmp_path)
    folder = tmp_path / "rec ü"
    graph = dai.Pipeline()
    pipeline = qdai.Pipeline(graph, useSlam=False, recordingFolder=folder)
    device = fx.device(graph, [("quorvex_imu", fx.imu(1.0 + 0.01 * i)) for i in range(5)])
    with pipeline.startSession(device):
        device.advance()
        end = time.monotonic() + 5
        while device.outputQueues["quorvex_imu"].has() and time.monotonic() < end:
            time.sleep(0.005)
    with open(folder / "data.jsonl") as f:
        sensors = [json.loads(line).get("sensor", {}).get("type") for line in f]
    assert sensors.count("accelerometer") == 5
    assert sorted(os.listdir(tmp_path)) == ["rec ü"]


def test_calibration_paths(qv):
    calibration = qv.calibration
    values = dict(dataset_path=pathlib.Path("/data/rec"), cam_model="pinhole",
                  pattern_type="aprilgrid-6x6", tag_size=0.04, output=Fspath(b"/t/c.json"),
                  opt_cam_time_offset=False, visual_only=True, use_base_calibration=False,
                  shift_frame_timestamps_seconds=0.0, report_path=bytearray(b"/t/r.json"))
    args = calibration.convert_args(types.SimpleNamespace(**values))
    assert (args.dataset_path, args.output, args.report_path) == \
        ("/data/rec", "/t/c.json", "/t/r.json")
    args.output = pathlib.PurePosixPath("/t/other.json")
    args.report_path = b"/t/other-report.json"
    assert (args.output, args.report_path) == ("/t/other.json", "/t/other-report.json")
    with pytest.raises(TypeError) as error:
        args.output = None
    assert str(error.value) == ("Quorvex error: quorvex.calibration.Args.output: the value must "
                                "be a str, bytes or os.PathLike (a path), not NoneType None")
    assert args.output == "/t/other.json"
