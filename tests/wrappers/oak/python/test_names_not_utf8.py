"""Names that are no UTF-8: a file name on Linux is bytes, so the module takes
any bytes as a name (bytes, or a str os.fsdecode made) and keeps exactly them.
Where such a name comes back to Python, as a value it reads as os.fsdecode
gives it (and names the same file when given again), and in a text shown to a
person (an error, a note, a repr) its bytes are escaped (`\\xff`). Before, an
error naming such a path was raised with an empty message (RuntimeError('')),
and a depthai configuration took the name but then could not be read (a bare
UnicodeDecodeError from the attribute, its internalParameters and the
pipeline's YAML)."""
import argparse
import os
import time
import types

import pytest

from conftest import write_small_folder


@pytest.fixture
def not_a_folder(tmp_path):
    """A file where a folder would have to be: nothing can be written under
    it, whoever runs the test."""
    path = tmp_path / "plain-file"
    path.write_bytes(b"")
    return os.fsencode(path)


def calibration_parser(qv):
    parser = argparse.ArgumentParser()
    qv.calibration.define_args(parser)
    return parser


def slam(**paths):
    return dict(useSlam=True, **paths)


# (what is done, the error type, a part of its text): `m` holds the modules,
# a small recording `m.folder` and `m.blocked`, a path under a plain file.
ERRORS = [
    ("missing folder as bytes",
     lambda m: m.qv.Replay(b"/nonexistent/\xff"), RuntimeError, "/nonexistent/\\xff"),
    ("missing folder as a str os.fsdecode made",
     lambda m: m.qv.Replay("/nonexistent/\udcff"), RuntimeError, "/nonexistent/\\xff"),
    ("missing mapLoadPath",
     lambda m: m.qv.Replay(m.folder, configuration=slam(mapLoadPath=b"/nonexistent/\xff.map")),
     RuntimeError, "/nonexistent/\\xff.map"),
    ("missing aprilTagPath",
     lambda m: m.qv.Replay(m.folder, configuration=slam(
         visualMarkers=True, aprilTagPath=b"/nonexistent/\xff.json")),
     RuntimeError, "/nonexistent/\\xff.json"),
    ("mapSavePath that cannot be written",
     lambda m: m.qv.Replay(m.folder, configuration=slam(mapSavePath=m.blocked + b"/\xff.map")),
     RuntimeError, "plain-file/\\xff.map"),
    ("keyframeJsonPath that cannot be written",
     lambda m: m.qv.Replay(m.folder, configuration=slam(
         keyframeJsonPath=m.blocked + b"/\xff.json")),
     RuntimeError, "plain-file/\\xff.json"),
    ("meshSavePath that cannot be written, as a str os.fsdecode made",
     lambda m: m.qv.Replay(m.folder, configuration=slam(
         meshSavePath=os.fsdecode(m.blocked + b"/\xff.obj"))),
     RuntimeError, "plain-file/\\xff.obj"),
    ("calibrationValidationPath that cannot be written",
     lambda m: m.qv.Replay(m.folder, configuration=slam(
         calibrationValidationPath=m.blocked + b"/\xff.json")),
     RuntimeError, "plain-file/\\xff.json"),
    ("key that is no parameter name, as bytes",
     lambda m: m.qv.Replay(m.folder, configuration={b"\xffkey": 1}),
     RuntimeError, "Configuration key `\\xffkey` is not a parameter name"),
    ("key that is no parameter name, as a str os.fsdecode made",
     lambda m: m.qv.Replay(m.folder, configuration={"\udcffkey": 1}),
     RuntimeError, "Configuration key `\\xffkey` is not a parameter name"),
    ("value no setting can take, under such a key",
     lambda m: m.qv.StringStringMap({b"\xffkey": None}),
     TypeError, "the value of \\xffkey must be text"),
    ("parameter set of such a name",
     lambda m: m.qdai.Configuration(parameterSets=[b"\xffset"]),
     ValueError, "parameterSets entry `\\xffset` is no parameter set"),
    ("calibration of a missing dataset folder",
     lambda m: m.qv.calibration.run(m.qv.calibration.convert_args(
         calibration_parser(m.qv).parse_args(["/nonexistent/\udcff"]))),
     RuntimeError, "/nonexistent/\\xff"),
    ("depthai internalParameters key",
     lambda m: m.qdai.Pipeline(m.dai.Pipeline(), internalParameters={b"\xffkey": "1"}),
     RuntimeError, 'internalParameters key "\\xffkey" is not a parameter name'),
]


@pytest.mark.parametrize("call,error_type,shown", [row[1:] for row in ERRORS],
                         ids=[row[0] for row in ERRORS])
def test_an_error_shows_the_name_escaped(qv, qdai, dai, tmp_path, not_a_folder, call, error_type,
                                         shown):
    folder = os.fsencode(write_small_folder(str(tmp_path / "small")))
    m = types.SimpleNamespace(qv=qv, qdai=qdai, dai=dai, folder=folder, blocked=not_a_folder)
    with pytest.raises(error_type) as error:
        call(m)
    assert type(error.value) is error_type
    assert shown in str(error.value)


# The frames data.jsonl lists for a camera whose video is missing, in a
# folder whose name is no UTF-8 (replayed as any other): the video's name reads as os.fsdecode gives
# it, and the repr shows it escaped.
def test_the_unread_video_of_such_a_folder(qv, sample_folder, tmp_path):
    folder = os.fsencode(tmp_path) + b"/without-data2 \xff"
    os.makedirs(folder)
    for name in os.listdir(sample_folder):
        if not name.startswith("data2."):
            os.symlink(os.path.join(sample_folder, name), os.path.join(os.fsdecode(folder), name))
    replay = qv.Replay(folder)
    replay.setPlaybackSpeed(-1.0)
    replay.runReplay()
    replay.close()
    [unread] = replay.unreadFrames()
    assert os.fsencode(unread.video) == folder + b"/data2.*"
    assert "video='%s/data2.*'" % os.fsdecode(folder).replace("\udcff", "\\udcff") in repr(unread)
    repr(unread).encode("utf-8")


def test_depthai_configuration_keeps_the_bytes(qv, qdai, dai):
    name = b"/t/\xff room.map"
    configuration = qdai.Configuration(useSlam=True)
    configuration.mapSavePath = name
    configuration.recordingFolder = b"/t/\xff rec"
    assert configuration.mapSavePath == os.fsdecode(name)
    assert configuration.asDict()["recordingFolder"] == "/t/\udcff rec"
    # What it gives back names the same file when given again.
    configuration.mapLoadPath = configuration.mapSavePath
    assert os.fsencode(configuration.mapLoadPath) == name
    copy = qdai.Configuration(**configuration.asDict())
    assert copy.asDict() == configuration.asDict()
    yaml = qdai.Pipeline(dai.Pipeline(), configuration).quorvexConfigurationYAML
    assert 'mapSavePath: "/t/\udcff room.map"' in yaml.splitlines()
    assert 'mapLoadPath: "/t/\udcff room.map"' in yaml.splitlines()


def test_internal_parameters_and_lists_keep_the_bytes(qv, qdai, dai):
    configuration = qdai.Configuration()
    configuration.internalParameters = {"mapSavePath": b"\xff/y.map", b"\xffkey": "v"}
    parameters = configuration.internalParameters
    assert dict(parameters.items()) == {"mapSavePath": "\udcff/y.map", "\udcffkey": "v"}
    assert list(parameters) == list(parameters.keys()) == ["mapSavePath", "\udcffkey"]
    assert list(parameters.values()) == ["\udcff/y.map", "v"]
    assert parameters["mapSavePath"] == "\udcff/y.map"
    assert "\udcffkey" in parameters and parameters["\udcffkey"] == "v"
    parameters["\udcffkey"] = "\udcff2"
    assert parameters[b"\xffkey"] == "\udcff2"
    del parameters["\udcffkey"]
    assert repr(parameters) == "StringStringMap{mapSavePath: \\xff/y.map}"
    configuration.internalParameters = dict(parameters.items())
    assert dict(configuration.internalParameters.items()) == {"mapSavePath": "\udcff/y.map"}
    yaml = qdai.Pipeline(dai.Pipeline(), configuration).quorvexConfigurationYAML
    assert 'mapSavePath: "\udcff/y.map"' in yaml.splitlines()

    names = qv.StringVector([b"a\xff", "b"])
    assert list(names) == ["a\udcff", "b"] and names[0] == names[-2] == "a\udcff"
    assert list(names[:1]) == ["a\udcff"]
    assert repr(names) == "StringVector[a\\xff, b]"
    assert "a\udcff" in names
    assert names.pop(0) == "a\udcff" and names.pop() == "b" and len(names) == 0
    with pytest.raises(IndexError):
        names.pop()
    with pytest.raises(IndexError):
        names[0]


# A run that failed says what became of its end files in a note, naming them
# (before, a name that is no UTF-8 made the note fail: it went to standard
# error only).
def test_the_note_of_a_failed_run_shows_the_name_escaped(qv, sample_folder, tmp_path):
    path = os.fsencode(tmp_path) + b"/room \xff.map"
    with open(path, "wb") as f:
        f.write(b"earlier")
    replay = qv.Replay(sample_folder, configuration={"useSlam": True, "mapSavePath": path})
    replay.setPlaybackSpeed(-1.0)
    calls = []

    def output(_):
        calls.append(1)
        if len(calls) == 40:
            raise ValueError("the 40th output")

    replay.setOutputCallback(output)
    with pytest.raises(ValueError) as error:
        replay.runReplay()
    replay.close()
    assert getattr(error.value, "__notes__", []) == [
        "The run failed, so the files it writes at its end were not put in place: mapSavePath "
        "%s/room \\xff.map keeps its earlier file." % tmp_path]


# A hook whose failure is added as a note to the body's exception of a `with`
# block (before, its text made the close raise a cast error in place of the
# body's exception).
def test_a_hook_failure_noted_on_the_body_error_shows_the_name_escaped(qdai, dai, fx):
    calls = []

    def failing_hook(message):
        calls.append(message)
        raise ValueError("cannot read /x/" + os.fsdecode(b"\xff"))

    graph = dai.Pipeline()
    pipeline = qdai.Pipeline(graph, useSlam=False)
    pipeline.hooks.imu = failing_hook
    device = fx.device(graph, [("quorvex_imu", fx.imu(1.0))])
    with pytest.raises(KeyError) as raised:
        with pipeline.startSession(device):
            device.advance()
            deadline = time.monotonic() + 5.0
            while not calls and time.monotonic() < deadline:
                time.sleep(0.002)
            raise KeyError("the body's own")
    assert calls
    assert raised.value.__notes__ == [
        "Closing the session after this error failed too: ValueError: cannot read /x/\\xff"]
