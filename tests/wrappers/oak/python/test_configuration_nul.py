"""A NUL character inside the engine's configuration texts (a recording's
vio_config.yaml, a JSON configuration, calibration.json): refused naming the
setting, never read as the text before it."""
import json
import os

import pytest

from conftest import write_small_folder

# YAML double-quoted "\0" is a NUL.
YAML_CASES = [
    ('maxTracks: "12\\0abc"\n', "The value of parameter `maxTracks` holds a NUL character "
                                "(at byte 2); remove it."),
    ('externalPoseName: "ab\\0cd"\n', "The value of parameter `externalPoseName` holds a NUL "
                                      "character (at byte 2); remove it."),
    ('parameterSets: ["live\\0x"]\n', "The value of parameter `parameterSets` holds a NUL "
                                      "character (at byte 4); remove it."),
    ('"max\\0Tracks": 12\n', "Parameter name `max?Tracks` holds a NUL character; remove it."),
]


@pytest.mark.parametrize("text,reason", YAML_CASES)
def test_a_nul_in_the_recording_configuration_is_refused(qv, tmp_path, text, reason):
    folder = write_small_folder(str(tmp_path / "nul"), text)
    with pytest.raises(ValueError) as raised:
        qv.Replay(folder)
    assert str(raised.value) == "Quorvex error: %s: %s" % (
        os.path.join(folder, "vio_config.yaml"), reason)


JSON_CASES = [
    ({"maxTracks": "12\u0000abc"}, "Quorvex error: The value of parameter `maxTracks` holds a "
                                   "NUL character (at byte 2); remove it."),
    ({"useSlam": "true\u0000"}, "Quorvex error: The value of parameter `useSlam` holds a NUL "
                                "character (at byte 4); remove it."),
    ({"max\u0000Tracks": "12"}, "Quorvex error: Parameter name `max?Tracks` holds a NUL "
                                "character; remove it."),
]


@pytest.mark.parametrize("settings,message", JSON_CASES)
def test_a_nul_in_a_json_configuration_is_refused(records, settings, message):
    records.readConfigurationJson(json.dumps({"maxTracks": "12", "useSlam": "false"}))
    with pytest.raises(ValueError) as raised:
        records.readConfigurationJson(json.dumps(settings))
    assert str(raised.value) == message


def test_a_nul_in_a_camera_model_is_refused(qv, tmp_path):
    folder = write_small_folder(str(tmp_path / "calibration"))
    path = os.path.join(folder, "calibration.json")
    with open(path) as f:
        calibration = json.load(f)
    calibration["cameras"][0]["model"] = "pinhole\u0000x"
    with open(path, "w") as f:
        json.dump(calibration, f)
    with pytest.raises(RuntimeError) as raised:
        qv.Replay(folder)
    assert str(raised.value) == ("Quorvex error: %s: Field `model` of camera 0 holds a NUL "
                                 "character; remove it." % path)


# A NUL byte in the file itself: the YAML reader would take what follows it
# for an escape or drop it ("useSlm"), so the text is refused before it is read.
RAW_YAML_CASES = [
    ("useSl\0am: true\n", 1, 6),
    ("useSlam: false\nmapSavePath: m\0ap.bin\n", 2, 15),
]


@pytest.mark.parametrize("text,line,column", RAW_YAML_CASES)
def test_a_nul_byte_in_the_recording_configuration_is_refused(qv, tmp_path, text, line, column):
    folder = write_small_folder(str(tmp_path / "raw"), text)
    with pytest.raises((ValueError, RuntimeError)) as raised:
        qv.Replay(folder)
    assert str(raised.value) == (
        "Quorvex error: %s line %d, column %d holds a NUL character; remove it." %
        (os.path.join(folder, "vio_config.yaml"), line, column))
