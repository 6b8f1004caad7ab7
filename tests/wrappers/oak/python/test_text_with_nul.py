"""A NUL character in a path, option or name given to the module: the C++
side would read the text only up to it, so the rest would be dropped and an
error would blame something else. Every call refuses it, naming the call and
the setting, before anything is read or written."""
import argparse
import os

import pytest


def test_text_holding_a_nul_is_refused_naming_the_setting(qv, dai, tmp_path):
    folder = str(tmp_path / "recording")
    os.makedirs(folder)
    configuration = qv.depthai.Configuration()
    parser = argparse.ArgumentParser()
    qv.calibration.define_args(parser)
    args = qv.calibration.convert_args(parser.parse_args([folder]))
    cases = [
        (lambda: qv.Replay(folder + "\0/x"),
         "quorvex.Replay(): `folder` holds a NUL character (at index %d of " % len(folder)),
        (lambda: qv.Replay(folder.encode() + b"\0"), "quorvex.Replay(): `folder` holds a NUL"),
        (lambda: setattr(configuration, "recordingFolder", folder + "\0/x"),
         "quorvex.depthai.Configuration.recordingFolder: the value holds a NUL character"),
        (lambda: qv.depthai.Configuration(mapSavePath="map\0.bin"),
         "quorvex.depthai.Configuration.mapSavePath: the value holds a NUL character"),
        (lambda: qv.depthai.Pipeline(dai.Pipeline(), recordingFolder=folder + "\0"),
         "quorvex.depthai.Configuration.recordingFolder: the value holds a NUL character"),
        (lambda: qv.depthai.Configuration(internalParameters={"maxTracks": "2\0"}),
         "quorvex.depthai.Configuration.internalParameters: the value of maxTracks holds a NUL"),
        (lambda: qv.StringStringMap({"maxTracks": "2\0"}),
         "quorvex.StringStringMap(): the value of maxTracks holds a NUL character"),
        (lambda: qv.depthai.Configuration(parameterSets=["oak-d\0"]),
         "quorvex.depthai.Configuration.parameterSets: an item holds a NUL character"),
        (lambda: qv.StringVector(["oak-d\0"]), "quorvex.StringVector(): an item holds a NUL"),
        (lambda: qv.calibration.convert_args(parser.parse_args(
            [folder, "--pattern_type", "aprilgrid-6x6\0junk"])),
         "quorvex.calibration.convert_args(): the attribute `pattern_type` holds a NUL character"),
        (lambda: setattr(args, "output", str(tmp_path / "calibration.json\0x")),
         "quorvex.calibration.Args.output: the value holds a NUL character"),
        (lambda: setattr(args, "dataset_path", folder + "\0"),
         "quorvex.calibration.Args.dataset_path: the value holds a NUL character"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value).startswith("Quorvex error: " + text), str(raised.value)
        assert "which no path, option or name can hold" in str(raised.value)
    assert configuration.recordingFolder == ""
    assert args.dataset_path == folder and args.output == ""
    assert os.listdir(folder) == [] and os.listdir(str(tmp_path)) == ["recording"]
