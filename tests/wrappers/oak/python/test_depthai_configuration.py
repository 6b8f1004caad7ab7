"""depthai.Configuration: attributes, conversions, container views, update,
the keyword constructor and asDict."""
import os

import pytest

DICT_NAMES = [
    "useStereo", "useSlam", "lowLatency", "useGrayDepth", "mapSavePath", "mapLoadPath",
    "useVioAutoExposure", "aprilTagPath", "useFeatureTracker", "fastVio", "forceRectified",
    "forceUnrectified", "useColor", "useColorStereoCameras", "useEncodedVideo",
    "meshRectification", "depthScaleCorrection", "extendedDisparity", "fastImu",
    "useReaderThread", "imuFrequencyHz", "accFrequencyHz", "gyroFrequencyHz",
    "keyframeCandidateEveryNthFrame", "ensureSufficientUsbSpeed", "silenceUsbWarnings",
    "monoQueueSize", "depthQueueSize", "imuQueueSize", "inputResolution", "recordingFolder",
    "recordingOnly", "disableCameras",
]

DEFAULTS = {
    "useStereo": True, "useSlam": True, "lowLatency": False, "useGrayDepth": False,
    "mapSavePath": "", "mapLoadPath": "", "useVioAutoExposure": False, "aprilTagPath": "",
    "useFeatureTracker": True, "fastVio": False, "forceRectified": False,
    "forceUnrectified": False, "useColor": False, "useColorStereoCameras": False,
    "useEncodedVideo": False, "meshRectification": False, "depthScaleCorrection": False,
    "extendedDisparity": False, "fastImu": False, "useReaderThread": True, "imuFrequencyHz": 0,
    "accFrequencyHz": 500, "gyroFrequencyHz": 400, "keyframeCandidateEveryNthFrame": 6,
    "ensureSufficientUsbSpeed": True, "silenceUsbWarnings": False, "monoQueueSize": 8,
    "depthQueueSize": 20, "imuQueueSize": 50, "inputResolution": "400p",
    "recordingFolder": "", "recordingOnly": False, "disableCameras": False,
}

DOCS = {
    "useStereo": "Use stereo vision. Set to false for monocular mode (i.e., using one camera "
                 "only).",
    "useSlam": "Enable the SLAM module",
    "forceRectified": "",
    "imuFrequencyHz": "DEPRECATED, use accFrequencyHz and gyroFrequencyHz instead",
    "internalParameters": "Internal SDK parameters (key-value pairs converted to "
                          "string-string). A key given here replaces the value the plugin "
                          "would set. Not safe for unsanitized user input",
    "parameterSets": "Parameter sets used, use append unless you really know what you are doing",
}


@pytest.fixture
def Configuration(qv):
    return qv.depthai.Configuration


def test_registration(qv, Configuration):
    assert Configuration.__doc__ == "Plugin and Quorvex VIO SDK configuration variables."
    assert Configuration.__module__ == "quorvex.depthai"
    for name in ["StringVector", "StringStringMap"]:
        assert getattr(qv, name).__module__ == "quorvex"
        assert not hasattr(qv.depthai, name)
    for name, doc in DOCS.items():
        assert getattr(Configuration, name).__doc__ == doc, name
    assert Configuration.aprilTagPath.__doc__.endswith(". Note: sets useSlam=true")
    assert Configuration.update.__doc__.startswith("update(self: object, **kwargs) -> None\n\n"
                                                   "Update the contents of this object")
    assert "Dictionary representation of this configuration." in Configuration.asDict.__doc__


def test_defaults_and_as_dict(Configuration):
    c = Configuration()
    assert list(c.parameterSets) == ["wrapper-base", "oak-d", "live"]
    assert dict(c.internalParameters.items()) == {} and c.imuToGnss is None
    d = c.asDict()
    assert list(d) == DICT_NAMES
    assert d == DEFAULTS
    for name, value in d.items():
        assert type(value) is type(DEFAULTS[name]) and getattr(c, name) == value


def test_no_other_attributes(Configuration):
    c = Configuration()
    for name in ["noSuchField", "update", "asDict", "__dict__"]:
        with pytest.raises(AttributeError):
            setattr(c, name, 1)
    assert not hasattr(c, "__dict__")


@pytest.mark.parametrize("name,value,stored", [
    ("useSlam", None, False), ("useSlam", 1.5, True), ("useSlam", 0, False),
    ("meshRectification", True, True),
    ("monoQueueSize", 2147483647, 2147483647), ("monoQueueSize", 1, 1),
    ("keyframeCandidateEveryNthFrame", 1, 1),
    ("keyframeCandidateEveryNthFrame", 2147483647, 2147483647),
    ("recordingFolder", b"rec", "rec"), ("recordingFolder", bytearray(b"rec"), "rec"),
    ("mapSavePath", "carte ü.bin", "carte ü.bin"),
])
def test_accepted_values(Configuration, name, value, stored):
    c = Configuration()
    setattr(c, name, value)
    assert getattr(c, name) == stored and type(getattr(c, name)) is type(stored)


@pytest.mark.parametrize("name,value", [
    ("monoQueueSize", -1), ("monoQueueSize", 8.0), ("monoQueueSize", "8"),
    ("monoQueueSize", 4294967296), ("accFrequencyHz", None),
    ("keyframeCandidateEveryNthFrame", 2147483648), ("keyframeCandidateEveryNthFrame", 6.0),
    ("useSlam", "yes"), ("inputResolution", None), ("inputResolution", 800),
    ("imuToGnss", (1, 2, 3)),
    # A bool is no size or frequency (True was taken as 1).
    ("monoQueueSize", True), ("keyframeCandidateEveryNthFrame", False),
])
def test_refused_values_keep_the_field(Configuration, name, value):
    c = Configuration()
    before = getattr(c, name)
    with pytest.raises(TypeError) as error:
        setattr(c, name, value)
    assert str(error.value).startswith(f"quorvex.depthai.Configuration: {name} must be ")
    assert str(error.value).endswith(f", not {type(value).__name__} {value!r}")
    assert getattr(c, name) == before


# Every setter and keyword names the field, what it takes and the value given.
@pytest.mark.parametrize("name,value,message", [
    ("accFrequencyHz", -5, "accFrequencyHz must be an int of 0 ... 4294967295, not int -5"),
    ("useSlam", "yes", "useSlam must be a bool, not str 'yes'"),
    ("keyframeCandidateEveryNthFrame", 6.0,
     "keyframeCandidateEveryNthFrame must be an int of -2147483648 ... 2147483647, not float 6.0"),
    ("mapSavePath", None, "mapSavePath must be a str, bytes or os.PathLike, not NoneType None"),
    ("parameterSets", None, "parameterSets must be an iterable of str, not NoneType None"),
    ("parameterSets", ["a", 1], "parameterSets must be an iterable of str, not list ['a', 1]"),
    ("internalParameters", None, "internalParameters must be a dict of str keys, not NoneType None"),
    ("imuToGnss", 5, "imuToGnss must be a quorvex.Vector3d or None, not int 5"),
])
def test_refusals_name_the_field_and_value(Configuration, name, value, message):
    for make in [lambda: Configuration(**{name: value}),
                 lambda: Configuration().update(**{name: value}),
                 lambda: setattr(Configuration(), name, value)]:
        with pytest.raises(TypeError) as error:
            make()
        assert str(error.value) == "quorvex.depthai.Configuration: " + message


PLUGIN_SETS = "wrapper-base, oak-d, live, fast-vio, low-latency, relocalization, april-tags and none"

RESOLUTIONS = ("the mono cameras take 400p, 800p or 1200p; the colour stereo cameras "
               "(useColorStereoCameras) take 720p, 800p, 1080p, 1200p or 4K")


# A value the pipeline could not use is refused when it is set, naming the
# field and what it takes, not when the pipeline is built.
@pytest.mark.parametrize("name,value,message", [
    ("inputResolution", "999p",
     "inputResolution must be a camera resolution: %s; not '999p'" % RESOLUTIONS),
    ("inputResolution", "400P",
     "inputResolution must be a camera resolution: %s; not '400P'" % RESOLUTIONS),
    ("mapSavePath", "map.bin\nuseSlam: false",
     "mapSavePath must not contain line breaks or other control characters"),
    ("mapLoadPath", "a\rb", "mapLoadPath must not contain line breaks or other control characters"),
    ("aprilTagPath", "tags\t.json",
     "aprilTagPath must not contain line breaks or other control characters"),
    ("keyframeCandidateEveryNthFrame", 0,
     "keyframeCandidateEveryNthFrame must be 1 or more (every Nth frame), not 0"),
    ("keyframeCandidateEveryNthFrame", -2147483648,
     "keyframeCandidateEveryNthFrame must be 1 or more (every Nth frame), not -2147483648"),
    ("parameterSets", ["live", "graph-slam", "no-such-set"], "parameterSets entry `no-such-set` "
     "is no parameter set of the engine; the plug-in's own are " + PLUGIN_SETS),
    # A str is an iterable of one-letter names.
    ("parameterSets", "live", "parameterSets entry `l` is no parameter set of the engine; the "
     "plug-in's own are " + PLUGIN_SETS),
    ("imuToGnss", (1000.5, 0, 0), "imuToGnss translates by [1000.5, 0, 0] m; no rig is a "
     "kilometre wide (at most 1000 m between two of its sensors): a typing error, or a value in "
     "another unit?"),
    ("imuToGnss", (600, 600, 600), "imuToGnss translates by [600, 600, 600] m; no rig is a "
     "kilometre wide (at most 1000 m between two of its sensors): a typing error, or a value in "
     "another unit?"),
])
def test_values_the_pipeline_cannot_use_are_refused_by_the_setter(qv, Configuration, name,
                                                                  value, message):
    if name == "imuToGnss":
        value = qv.Vector3d(*value)
    for make in [lambda: Configuration(**{name: value}),
                 lambda: Configuration().update(**{name: value}),
                 lambda: setattr(Configuration(), name, value)]:
        with pytest.raises(ValueError) as error:
            make()
        assert str(error.value) == "quorvex.depthai.Configuration: " + message
    c = Configuration()
    before = getattr(c, name)
    with pytest.raises(ValueError):
        setattr(c, name, value)
    assert getattr(c, name) == before


def test_every_camera_resolution_is_taken(Configuration):
    for name in ("400p", "720p", "800p", "1080p", "1200p", "4K"):
        assert Configuration(inputResolution=name).inputResolution == name


# A queue of the device holds at least one message, and its length is an int:
# 0 or 4294967295 (-1 once handed on) would fail at the session's start
# without the field's name.
@pytest.mark.parametrize("name,value", [
    ("monoQueueSize", 0), ("depthQueueSize", 0), ("imuQueueSize", 4294967295),
    ("imuQueueSize", 2147483648),
])
def test_queue_sizes_that_cannot_be_used_are_refused(Configuration, name, value):
    for make in [lambda: Configuration(**{name: value}),
                 lambda: setattr(Configuration(), name, value)]:
        with pytest.raises(ValueError) as error:
            make()
        assert str(error.value) == \
            f"quorvex.depthai.Configuration: {name} must be 1 ... 2147483647, not {value}"


def test_numpy_numbers(Configuration):
    numpy = pytest.importorskip("numpy")
    c = Configuration(monoQueueSize=numpy.uint16(3), useSlam=numpy.bool_(False))
    assert (c.monoQueueSize, c.useSlam) == (3, False)


def test_imu_to_gnss_is_copied_both_ways(qv, Configuration):
    c = Configuration()
    c.imuToGnss = qv.Vector3d(1, 2, 3)
    read = c.imuToGnss
    read.x = 9
    assert (c.imuToGnss.x, c.imuToGnss.y, c.imuToGnss.z) == (1, 2, 3)
    # An offset that is not finite is refused as it is given; None clears the
    # optional field.
    for bad, shown in [((float("nan"), 0, 0), "(nan, 0, 0)"), ((0, float("inf"), 1), "(0, inf, 1)")]:
        with pytest.raises(ValueError) as error:
            c.imuToGnss = qv.Vector3d(*bad)
        assert str(error.value) == ("quorvex.depthai.Configuration: imuToGnss must be finite, not "
                                    + shown)
        with pytest.raises(ValueError):
            Configuration(imuToGnss=qv.Vector3d(*bad))
    assert c.imuToGnss.x == 1
    c.imuToGnss = None
    assert c.imuToGnss is None and c.asDict() == Configuration().asDict()


def test_parameter_sets_view_and_copies(qv, Configuration):
    c = Configuration()
    view = c.parameterSets
    view.append("x")
    assert list(c.parameterSets)[-1] == "x"
    del c
    view.append("y")  # the view keeps its configuration alive
    assert list(view)[-2:] == ["x", "y"]

    c = Configuration()
    sets = qv.StringVector(["live"])
    c.parameterSets = sets
    sets.append("oak-d")
    assert list(c.parameterSets) == ["live"]
    for value, stored in [(("live", "oak-d"), ["live", "oak-d"]),
                          (["graph-slam", "none"], ["graph-slam", "none"]), ([], [])]:
        c.parameterSets = value
        assert list(c.parameterSets) == stored
    c.parameterSets = ["fast-vio"]
    for bad in [["live", 1], 5, None]:
        with pytest.raises(TypeError):
            c.parameterSets = bad
    assert list(c.parameterSets) == ["fast-vio"]
    assert repr(qv.StringVector(["a", "b"])) == "StringVector[a, b]"
    with pytest.raises(TypeError) as error:
        qv.StringVector(["a", 1])
    assert str(error.value) == "quorvex.StringVector(): an item must be str, not int 1"
    assert list(qv.StringVector(qv.StringVector(["c"]))) == ["c"] and len(qv.StringVector()) == 0


def test_internal_parameters_view_and_dicts(qv, Configuration):
    c = Configuration()
    c.internalParameters = {"k": 1, "flag": True, b"raw": 1.5}
    assert dict(c.internalParameters.items()) == {"k": "1", "flag": "True", "raw": "1.5"}
    assert list(c.internalParameters) == ["flag", "k", "raw"]
    c.internalParameters["k"] = "2"
    del c.internalParameters["raw"]
    assert dict(c.internalParameters.items()) == {"flag": "True", "k": "2"}
    for bad in [{1: "x"}, ["k"], None]:
        with pytest.raises(TypeError):
            c.internalParameters = bad
    assert dict(c.internalParameters.items()) == {"flag": "True", "k": "2"}
    with pytest.raises(TypeError) as error:
        qv.StringStringMap({1: "x"})
    assert str(error.value) == "quorvex.StringStringMap(): a key must be str, not int 1"

    class Unprintable:
        def __str__(self):
            raise ValueError("no text")

    with pytest.raises(ValueError):
        qv.StringStringMap({"k": Unprintable()})
    m = qv.StringStringMap({"b": "2", "a": "1"})
    assert repr(m) == "StringStringMap{a: 1, b: 2}"
    assert "a" in m and len(m) == 2 and list(m.values()) == ["1", "2"]


def test_update_stops_at_the_first_failure(qv, Configuration):
    c = Configuration()
    assert c.update(useSlam=False, monoQueueSize=3) is None
    assert (c.useSlam, c.monoQueueSize) == (False, 3)
    with pytest.raises(AttributeError):
        c.update(fastVio=True, noSuchField=1, lowLatency=True)
    assert c.fastVio and not c.lowLatency
    with pytest.raises(TypeError):
        c.update(imuQueueSize=-1, lowLatency=True)
    assert not c.lowLatency
    with pytest.raises(TypeError):
        c.update(True)
    c.update(parameterSets=["fast-vio"], internalParameters={"a": "b"},
             imuToGnss=qv.Vector3d(0, 0, 1))
    assert list(c.parameterSets) == ["fast-vio"] and c.imuToGnss.z == 1


def test_keyword_constructor(Configuration):
    c = Configuration(useSlam=False, parameterSets=["live"])
    assert not c.useSlam and list(c.parameterSets) == ["live"]
    with pytest.raises(AttributeError):
        Configuration(useSlam=False, noSuchField=1)
    with pytest.raises(TypeError):
        Configuration(True)
    source = Configuration(mapSavePath="m.bin", monoQueueSize=2, parameterSets=["oak-d"],
                           internalParameters={"a": "b"})
    copy = Configuration(**source.asDict())
    assert copy.asDict() == source.asDict()
    assert list(copy.parameterSets) == ["wrapper-base", "oak-d", "live"]
    assert len(copy.internalParameters) == 0 and copy.imuToGnss is None


def test_invalid_utf8_is_stored_and_read_as_fsdecode_gives(Configuration):
    c = Configuration()
    c.recordingFolder = b"\xff\xfe"
    assert c.recordingFolder == c.asDict()["recordingFolder"] == os.fsdecode(b"\xff\xfe")


def test_a_file_the_recording_writes_is_refused_before_the_session_starts(qv, dai, tmp_path):
    import oak_fixtures

    recording = str(tmp_path / "recording")
    for name, video in [("data.mkv", "video of camera #0"), ("data2.mkv", "video of camera #1")]:
        graph = dai.Pipeline()
        config = qv.depthai.Configuration(useSlam=True, recordingFolder=recording,
                                          mapSavePath=recording + "/" + name)
        pipeline = qv.depthai.Pipeline(graph, config)
        with pytest.raises(RuntimeError) as error:
            pipeline.startSession(oak_fixtures.device(graph, []))
        assert str(error.value).startswith(
            f"Quorvex error: mapSavePath {recording}/{name} is setRecordingFolder's {video} "
            f"{recording}/{name}, which the run writes")
        assert not os.path.exists(recording)
