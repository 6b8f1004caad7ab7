"""The calibration submodule: Args, define_args and convert_args on argparse,
the failures of a run (early stops, outputs that cannot be written or that are
inputs, datasets without video, a fit that failed) and a whole visual-only
calibration run from Python."""
import argparse
import json
import os
import pathlib
import select
import signal
import subprocess
import sys
import time
import types

import numpy as np
import pytest

VISIBLE = [
    ("dataset_path", "Path to dataset"),
    ("cam_model", "Camera model, one of: kb2, kb3, kb4, kb18, pinhole, pinhole-radtan4, "
     "pinhole-radtan6, pinhole-radtan8 (default), eucm, ds.Can be a comma-separated list for "
     "multi-cam calibration with different models."),
    ("pattern_type", "Calibration pattern type in the format: aprilgrid-NxM, checkerboard-NxM, "
     "circlegrid-NxM (default aprilgrid-6x6)"),
    ("tag_size", "Calibration pattern 'tag' size (meters)"),
    ("output", "Path to output calibration.json (missing folders are made)"),
    ("opt_cam_time_offset", "Optimize time camera-IMU offset"),
    ("visual_only", "Do not calibrate IMU-to-camera extrinsics"),
    ("use_base_calibration", "If set and calibration.json file exists in the dataset path, then "
     "that calibration will be used as base"),
    ("shift_frame_timestamps_seconds", "Before calibration, add this value (seconds) to every "
     "camera frame timestamp (in order to match camera and IMU clocks)"),
    ("report_path", "Save report data to this JSON file (missing folders are made)"),
]

DEFAULTS = {
    "cam_model": "pinhole-radtan8",
    "pattern_type": "aprilgrid-6x6",
    # Not given: the run takes the default target's (no number stands for it).
    "tag_size": None,
    "output": "",
    "opt_cam_time_offset": False,
    "visual_only": False,
    "use_base_calibration": False,
    "shift_frame_timestamps_seconds": 0.0,
    "report_path": "",
}


@pytest.fixture
def calibration(qv):
    return qv.calibration


def parser_with_options(calibration):
    parser = argparse.ArgumentParser(prog="calibrate")
    assert calibration.define_args(parser) is None
    return parser


def test_names_docstrings_and_signatures(calibration):
    names = {name for name in dir(calibration) if not name.startswith("__")}
    assert names == {"run", "Args", "define_args", "convert_args"}
    assert calibration.run.__doc__.startswith("run(arg0: quorvex::calibration::Args) -> str")
    assert calibration.run.__doc__.rstrip().endswith("Run calibration")
    assert calibration.Args.__doc__ == "Calibration arguments"
    assert calibration.Args.__module__ == "quorvex.calibration"
    assert "define_args(arg0: object) -> None" in calibration.define_args.__doc__
    assert "convert_args(arg0: object) -> quorvex.calibration.Args" in calibration.convert_args.__doc__
    attributes = [name for name, value in vars(calibration.Args).items()
                  if isinstance(value, property)]
    assert attributes == [name for name, _ in VISIBLE]
    for name, doc in VISIBLE:
        assert getattr(calibration.Args, name).__doc__ == doc
    with pytest.raises(TypeError, match="No constructor defined"):
        calibration.Args()
    with pytest.raises(TypeError):
        calibration.run("not args")


def test_parse_and_convert_with_defaults(calibration):
    args = calibration.convert_args(parser_with_options(calibration).parse_args(["/data/rec"]))
    assert isinstance(args, calibration.Args)
    assert args.dataset_path == "/data/rec"
    for name, value in DEFAULTS.items():
        assert getattr(args, name) == value, name
        assert type(getattr(args, name)) is type(value), name


def test_options_convert_and_tag_size_is_single_precision(calibration):
    parser = parser_with_options(calibration)
    namespace = parser.parse_args([
        "rec", "--cam_model", "kb4,ds", "--pattern_type", "checkerboard-7x5", "--tag_size",
        "0.025", "--output", "out.json", "--opt_cam_time_offset", "--visual_only",
        "--use_base_calibration", "--shift_frame_timestamps_seconds", "-0.25", "--report_path",
        "report.json"])
    args = calibration.convert_args(namespace)
    assert args.tag_size == 0.02500000037252903
    assert (args.cam_model, args.pattern_type, args.output, args.report_path) == (
        "kb4,ds", "checkerboard-7x5", "out.json", "report.json")
    assert args.opt_cam_time_offset and args.visual_only and args.use_base_calibration
    assert args.shift_frame_timestamps_seconds == -0.25
    args.tag_size = 0.5
    args.visual_only = False
    assert (args.tag_size, args.visual_only) == (0.5, False)


def test_parser_needs_the_dataset_path_and_lists_exactly_the_options(calibration, capsys):
    parser = parser_with_options(calibration)
    with pytest.raises(SystemExit):
        parser.parse_args([])
    assert "dataset_path" in capsys.readouterr().err
    options = [action for action in parser._actions if action.dest != "help"]
    assert [action.dest for action in options] == [name for name, _ in VISIBLE]
    for action, (_, doc) in zip(options, VISIBLE):
        assert action.help == doc
    helptext = " ".join(parser.format_help().split())
    assert "--calib_pattern_path" not in helptext
    assert "Calibration pattern 'tag' size (meters)" in helptext
    # Options added before a failing one stay in the parser.
    with pytest.raises(argparse.ArgumentError):
        calibration.define_args(parser)


def test_convert_reads_any_object_and_refuses_what_it_cannot_convert(calibration):
    values = dict(DEFAULTS, dataset_path=b"bytes/path", visual_only=None, tag_size=1)
    args = calibration.convert_args(types.SimpleNamespace(**values))
    assert args.dataset_path == "bytes/path" and args.visual_only is False and args.tag_size == 1.0
    missing = dict(values)
    del missing["report_path"]
    with pytest.raises(AttributeError):
        calibration.convert_args(types.SimpleNamespace(**missing))
    # A bool is no size or number of seconds.
    for name, value, expected in [("tag_size", "wide", "float or None"),
                                  ("tag_size", True, "float or None"),
                                  ("shift_frame_timestamps_seconds", np.bool_(True), "float"),
                                  ("dataset_path", 5, "a str, bytes or os.PathLike (a path)"),
                                  ("visual_only", "yes", "bool")]:
        with pytest.raises(TypeError) as error:
            calibration.convert_args(types.SimpleNamespace(**dict(values, **{name: value})))
        assert str(error.value) == "quorvex.calibration.convert_args(): the attribute `%s` must " \
            "be %s, not %s %r" % (name, expected, type(value).__name__, value)


# Each field of Args refuses a value it cannot take naming the field and what
# it takes (before, the binding layer's "incompatible function arguments"
# named neither), and takes a path as the text it stands for.
def test_args_fields_refuse_naming_the_field(calibration):
    args = calibration.convert_args(types.SimpleNamespace(**DEFAULTS, dataset_path="rec"))
    args.output = pathlib.Path("sa.json")
    assert args.output == "sa.json"
    for name, value, expected in [
            ("output", 5, "a str, bytes or os.PathLike (a path)"),
            ("cam_model", pathlib.Path("pinhole"), "a str"),
            ("pattern_type", None, "a str"),
            ("tag_size", "0.04", "a number (float) or None"),
            ("tag_size", "-1", "a number (float) or None"),
            ("tag_size", True, "a number (float) or None"),
            ("visual_only", "yes", "a bool"),
            ("shift_frame_timestamps_seconds", False, "a number of seconds (float)")]:
        with pytest.raises(TypeError) as error:
            setattr(args, name, value)
        assert str(error.value) == "Quorvex error: quorvex.calibration.Args.%s: the value must " \
            "be %s, not %s %r" % (name, expected, type(value).__name__, value)
    args.tag_size = np.float32(0.04)
    args.visual_only = np.bool_(True)
    assert args.tag_size == pytest.approx(0.04) and args.visual_only is True
    args.tag_size = None
    assert args.tag_size is None


def arguments(calibration, *line):
    return calibration.convert_args(parser_with_options(calibration).parse_args(list(line)))


def test_a_calibration_that_stops_early_raises_its_reason(calibration, ffmpeg, tmp_path, capfd):
    import quorvex_test_calibration as views

    plain = tmp_path / "plain.mkv"
    views.write_plain_video(str(plain), 3)
    missing = tmp_path / "missing"
    # A recording folder with its video but without its log.
    no_log = tmp_path / "no-log"
    no_log.mkdir()
    views.write_plain_video(str(no_log / "data.mkv"), 2)
    for dataset, reason in [
            (missing, "No such folder: %s" % missing),
            (tmp_path / "views.mkv",
             "No such folder: %s: the video file is missing." % (tmp_path / "views.mkv")),
            (plain, "Failed to detect any corners. Aborting. Check that --pattern_type "
             "aprilgrid-6x6 and --tag_size 0.04 describe the target that the video %s shows."
             % plain),
            (no_log, "Quorvex data.jsonl file not found: %s does not exist."
             % (no_log / "data.jsonl"))]:
        with pytest.raises(RuntimeError) as error:
            calibration.run(arguments(calibration, str(dataset), "--tag_size", "0.04"))
        assert str(error.value) == reason
    # Without --tag_size the run uses the default target's, and says it was not
    # given (before: "--tag_size 0.05", an option nobody gave).
    with pytest.raises(RuntimeError) as error:
        calibration.run(arguments(calibration, str(plain)))
    assert str(error.value) == (
        "Failed to detect any corners. Aborting. Check that --pattern_type aprilgrid-6x6 and the "
        "tag size 0.05 (the default, as no --tag_size was given) describe the target that the "
        "video %s shows." % plain)
    assert "Failed to detect any corners." in capfd.readouterr().out


# (the options, the one given twice, what the error says after it)
GIVEN_TWICE = [
    (["--tag_size", "0.04", "--tag_size", "0.05"], "--tag_size", "given twice (`0.04` and `0.05`)"),
    (["--output", "a.json", "--output=b.json"], "--output", "given twice (`a.json` and `b.json`)"),
    # An abbreviation is the option it stands for.
    (["--pattern_type", "aprilgrid-6x6", "--pattern", "aprilgrid-4x4"], "--pattern_type",
     "given twice (`aprilgrid-6x6` and `aprilgrid-4x4`)"),
    (["--report_path", "r.json", "--report_path", "r.json"], "--report_path",
     "given twice (`r.json` and `r.json`)"),
    (["--shift_frame_timestamps_seconds", "0.5", "--shift_frame_timestamps_seconds", "-1"],
     "--shift_frame_timestamps_seconds", "given twice (`0.5` and `-1.0`)"),
    (["--visual_only", "--visual_only"], "--visual_only", "given twice"),
]


@pytest.mark.parametrize("options,option,said", GIVEN_TWICE)
def test_an_option_given_twice_is_refused_naming_both_values(calibration, capsys, options, option,
                                                             said):
    parser = parser_with_options(calibration)
    with pytest.raises(SystemExit):
        parser.parse_args(["rec"] + options)
    assert "error: argument %s: %s; give it once" % (option, said) in capsys.readouterr().err
    # Each parse is its own: the parser takes each option once again.
    args = calibration.convert_args(parser.parse_args(
        ["rec", "--tag_size", "0.04", "--output=o.json", "--visual_only", "--pattern_type",
         "aprilgrid-4x4", "--report_path", "r.json", "--shift_frame_timestamps_seconds", "1"]))
    assert (args.output, args.visual_only, args.pattern_type) == ("o.json", True, "aprilgrid-4x4")


REFUSED_OPTIONS = [
    (["--pattern_type", "aprilgrid-6x6x6"], "Invalid --pattern_type aprilgrid-6x6x6: give "
     "aprilgrid-NxM, checkerboard-NxM or circlegrid-NxM with N and M whole numbers from 1 to 999999999."),
    (["--cam_model", "kb4x"], "Invalid --cam_model kb4x: `kb4x` names no camera model; give kb2, "
     "kb3, kb4, kb18, pinhole, pinhole-radtan4, pinhole-radtan6, pinhole-radtan8, eucm or ds, or "
     "one per camera, comma-separated."),
    # Below the least each detector searches for (the first crashed in the
    # circle grid finder, the second raised OpenCV's own error).
    (["--pattern_type", "circlegrid-1x1"], "Invalid --pattern_type circlegrid-1x1: it is too "
     "small: the circle grid detector needs at least 2 x 2 circles."),
    (["--pattern_type", "checkerboard-2x2"], "Invalid --pattern_type checkerboard-2x2: it is too "
     "small: the checkerboard detector needs at least 3 x 3 inner corners."),
    # Known once the video is opened, before the detection.
    (["--cam_model", "kb4,kb4"], "Number of cameras 1 does not match number of camera types 2."),
    # Targets no 64 x 48 frame can show (the first crashed, the second raised
    # MemoryError naming nothing).
    (["--pattern_type", "aprilgrid-46341x46341"], "Invalid --pattern_type aprilgrid-46341x46341: "
     "an AprilGrid of 46341 x 46341 tags, which no image of the dataset (64x48 pixels) can show: "
     "at the 10 pixels the detector needs per tag, a line across the image holds at most 8."),
    (["--pattern_type", "checkerboard-100000x100000"], "Invalid --pattern_type "
     "checkerboard-100000x100000: a checkerboard of 100001 x 100001 squares, which no image of "
     "the dataset (64x48 pixels) can show: at the 3 pixels the detector needs per square, a line "
     "across the image holds at most 26."),
]


@pytest.mark.parametrize("options,reason", REFUSED_OPTIONS)
def test_options_that_cannot_be_used_are_refused_before_the_work(calibration, ffmpeg, tmp_path,
                                                                 capfd, options, reason):
    import quorvex_test_calibration as views

    views.write_plain_video(str(tmp_path / "plain.mkv"), 2)
    with pytest.raises(RuntimeError) as error:
        calibration.run(arguments(calibration, str(tmp_path / "plain.mkv"), "--tag_size", "0.04",
                                  *options))
    assert str(error.value) == "Quorvex " + reason
    assert "Corner detection" not in capfd.readouterr().out


def test_a_run_lets_python_threads_run_and_stops_on_ctrl_c_writing_nothing(isolated, ffmpeg,
                                                                           tmp_path):
    # Another thread sees the run's output folder made, counts while the run
    # goes on, then sends SIGINT: the run raises KeyboardInterrupt at its next
    # step and leaves the earlier calibration, and no report, as they were;
    # the report's folder, which the run made, goes with it.
    result = isolated("""
import argparse, json, os, signal, sys, threading, time
import quorvex_native as q, quorvex_test_calibration as views

folder = sys.argv[1]
views.write_views_video(os.path.join(folder, "views.mkv"), 6, 41)
out = os.path.join(folder, "out")
os.mkdir(out)
with open(os.path.join(out, "calibration.json"), "w") as f:
    f.write("earlier")
parser = argparse.ArgumentParser()
q.calibration.define_args(parser)
args = q.calibration.convert_args(parser.parse_args([
    os.path.join(folder, "views.mkv"), "--tag_size", "0.04",
    "--output", os.path.join(out, "calibration.json"),
    "--report_path", os.path.join(out, "reports", "report.json")]))
counted = []
def interrupt():
    # The run makes the report's folder before its work.
    deadline = time.monotonic() + 30
    while not os.path.isdir(os.path.join(out, "reports")) and time.monotonic() < deadline:
        time.sleep(0.001)
    for _ in range(5):
        counted.append(1)
        time.sleep(0.001)
    os.kill(os.getpid(), signal.SIGINT)
thread = threading.Thread(target=interrupt)
thread.start()
try:
    q.calibration.run(args)
    word = "finished"
except KeyboardInterrupt:
    word = "interrupted"
# A run that ended before the signal came meets it here: said, not a child
# killed by SIGINT.
try:
    thread.join()
except KeyboardInterrupt:
    word += ", then interrupted after the run"
    thread.join()
with open(os.path.join(out, "calibration.json")) as f:
    kept = f.read()
print(json.dumps({"word": word, "counted": len(counted), "kept": kept,
                  "files": sorted(os.listdir(out))}))
""", str(tmp_path))
    outcome = json.loads(result.stdout.splitlines()[-1])
    assert outcome == {"word": "interrupted", "counted": 5, "kept": "earlier",
                       "files": ["calibration.json"]}, result.stdout


def test_ctrl_c_stops_a_long_run_at_its_next_check(isolated, ffmpeg, tmp_path):
    # 900 blank 1280x720 frames: seconds of corner detection. The signal comes
    # once the detection is under way (its decoder, an ffmpeg child, has
    # written frames); the run checks for it every few milliseconds, so
    # KeyboardInterrupt follows at once, not when the detection ends.
    video = tmp_path / "blank.mkv"
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                    "color=c=gray:size=1280x720:rate=30:duration=30", "-c:v", "mpeg4",
                    str(video)], check=True, timeout=120)
    result = isolated("""
import argparse, json, os, signal, sys, threading, time
import quorvex_native as q

parser = argparse.ArgumentParser()
q.calibration.define_args(parser)
args = q.calibration.convert_args(parser.parse_args([sys.argv[1], "--tag_size", "0.04"]))

def decoding():
    # The run's decoder, an ffmpeg child of this process writing raw frames
    # (not its `ffmpeg -version` check), has written.
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            parent = int(stat[stat.rindex(")") + 2:].split()[1])
            if name != "ffmpeg" or parent != os.getpid():
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if b"rawvideo" not in f.read().split(b"\\0"):
                    continue
            try:
                with open("/proc/%s/io" % entry) as f:
                    written = dict(line.split(": ") for line in f.read().splitlines())["wchar"]
            except PermissionError:
                return True
            if int(written) > 0:
                return True
        except (OSError, ValueError, KeyError):
            continue
    return False

sent = []
def interrupt():
    deadline = time.monotonic() + 30
    while not decoding() and time.monotonic() < deadline:
        time.sleep(0.005)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
thread = threading.Thread(target=interrupt)
thread.start()
try:
    try:
        q.calibration.run(args)
        word = "finished"
    except KeyboardInterrupt:
        word = "interrupted"
    except RuntimeError as error:
        word = "failed (%s)" % error
    came = time.monotonic()
    thread.join()
except KeyboardInterrupt:
    # The signal met after the run ended.
    came = time.monotonic()
    word = "interrupted after the run"
    thread.join()
# In a file: the run's own buffered output may reach stdout after this.
with open(sys.argv[2], "w") as f:
    json.dump({"word": word, "seconds": came - sent[0] if sent else float("nan")}, f)
""", str(video), str(tmp_path / "outcome.json"))
    outcome = json.loads((tmp_path / "outcome.json").read_text())
    word, seconds = outcome["word"], outcome["seconds"]
    assert word == "interrupted" and seconds < 2.0, \
        "KeyboardInterrupt came %.1f s after the signal (%s), not at the run's next check; " \
        "output:\n%s" % (seconds, word, result.stdout)


# The README's call (a rendered video, then its calibration), with an earlier
# calibration at its output path. It says when its modules are imported.
README_CALL = """
import argparse, json, os, sys, quorvex_native as q, quorvex_test_calibration as views
print("started", flush=True)
folder = sys.argv[1]
views.write_views_video(os.path.join(folder, "views.mkv"), 14, 41)
parser = argparse.ArgumentParser()
q.calibration.define_args(parser)
args = q.calibration.convert_args(parser.parse_args([os.path.join(folder, "views.mkv"),
    "--tag_size", "0.04", "--output", os.path.join(folder, "calibration.json")]))
print(json.loads(q.calibration.run(args))["calibration"]["cameras"][0])
"""


def child_arguments(pid):
    """The argument lists of the child processes of pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            if int(stat[stat.rindex(")") + 2:].split()[1]) != pid:
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                found.append([part.decode() for part in f.read().split(b"\0") if part])
        except (OSError, ValueError, UnicodeDecodeError):
            continue
    return found


# When Ctrl-C comes: seconds after the modules were imported, or once the tool a
# step waits for runs (the video writer, the tool checks, the probes, the
# decoder), which it ends too.
CTRL_C_MOMENTS = [
    ("0.05 s", 0.05),
    ("writing the video", lambda a: a[:1] == ["ffmpeg"] and "-y" in a),
    ("ffprobe's check", lambda a: a == ["ffprobe", "-version"]),
    ("the size probe", lambda a: a[:1] == ["ffprobe"] and "stream=width,height" in a),
    ("the frame count probe", lambda a: a[:1] == ["ffprobe"] and "-count_packets" in a),
    ("ffmpeg's check", lambda a: a == ["ffmpeg", "-version"]),
    ("the decoder", lambda a: a[:1] == ["ffmpeg"] and "-hide_banner" in a),
]


# Ctrl-C in a terminal reaches the whole process group: the ffprobe or ffmpeg
# a step waits for dies of it, maybe before the run looked for signals. The
# call ends with KeyboardInterrupt (the interpreter then dies of SIGINT: exit
# 130 in a shell), not with the tool's failure taken for another cause
# ("`ffmpeg` must be installed", "Failed to count frames in input video.") nor
# with a traceback lost to the signal; the earlier calibration stays.
@pytest.mark.parametrize("moment", [moment for _, moment in CTRL_C_MOMENTS],
                         ids=[name for name, _ in CTRL_C_MOMENTS])
def test_ctrl_c_in_the_first_steps_of_the_readme_call_is_the_interruption(ffmpeg, tmp_path,
                                                                          moment):
    output = tmp_path / "calibration.json"
    output.write_text("earlier")
    # In a process group of its own, which the signal is sent to; Ctrl-C
    # raises there even where this process ignores SIGINT.
    child = subprocess.Popen([sys.executable, "-c", README_CALL, str(tmp_path)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             process_group=0,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        deadline = time.monotonic() + 60
        ready, _, _ = select.select([child.stdout], [], [], 60)
        assert ready and child.stdout.readline() == "started\n", "the script did not start"
        if isinstance(moment, float):
            time.sleep(moment)
        else:
            while not any(moment(arguments) for arguments in child_arguments(child.pid)):
                assert child.poll() is None and time.monotonic() < deadline, \
                    "the step never ran; output:\n%s" % "".join(child.communicate(timeout=60))
                time.sleep(0.001)
        os.killpg(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        # Nothing of the group is left behind, also when the test failed.
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        child.wait(timeout=60)
    assert child.returncode == -signal.SIGINT, "the interpreter %s; output:\n%s\n%s" % (
        "exited with status %d" % child.returncode if child.returncode >= 0
        else "was killed by signal %d" % -child.returncode, out, err)
    assert err.startswith("Traceback (most recent call last):") and \
        err.rstrip().endswith("\nKeyboardInterrupt"), err
    for false_cause in ["RuntimeError", "Quorvex ERROR", "Quorvex WARN", "lost sys.stderr"]:
        assert false_cause not in err, err
    assert "Failed" not in out, out
    assert output.read_text() == "earlier"


# (arguments after the dataset, the path in the error, the error after it)
REFUSED_OUTPUTS = [
    (["--output", "{file}/calibration.json"], "the calibration (output) to {file}/calibration.json",
     ": {file} is a file, not a folder."),
    (["--output", "{tmp}"], "the calibration (output) to {tmp}", ": it is a folder; name a file."),
    (["--report_path", "{file}/deep/report.json"],
     "the report (report_path) to {file}/deep/report.json", ": {file} is a file, not a folder."),
    (["--output", "{tmp}/pipe.json"], "the calibration (output) to {tmp}/pipe.json",
     ": it is a named pipe: writing it would wait for another program to read it; name a file "
     "to write."),
]


@pytest.mark.parametrize("options,path,reason", REFUSED_OUTPUTS)
def test_an_output_that_cannot_be_written_is_refused_before_the_work(calibration, tmp_path, capfd,
                                                                      options, path, reason):
    names = {"file": str(tmp_path / "file"), "tmp": str(tmp_path)}
    (tmp_path / "file").write_text("x")
    os.mkfifo(tmp_path / "pipe.json")
    args = arguments(calibration, str(tmp_path), *[o.format(**names) for o in options])
    with pytest.raises(RuntimeError) as error:
        calibration.run(args)
    assert str(error.value) == "Quorvex Cannot write " + (path + reason).format(**names)
    # Nothing was loaded or detected.
    assert capfd.readouterr().out == ""


BEYOND = ": it lies beyond the range a tag size holds (3.4e+38 either way)"


# Every way a tag size arrives: each value that is no positive size is refused
# before the work with the same message (before, -1 stood for "not given" and
# calibrated with the default target). 1e-320 and 1e-400 are 0 once narrowed
# to the record's 32-bit float, 1e300 infinity: said in words, not as "inf".
@pytest.mark.parametrize("value,shown", [
    ("0", " 0"), ("-0", " -0"), ("-0.04", " -0.04"), ("-1e-9", " -1e-09"), ("-1", " -1"),
    ("-1.0", " -1"), ("1e-320", " 0"), ("1e-400", " 0"), ("nan", ": it is not a number"),
    ("inf", BEYOND), ("-inf", BEYOND), ("1e300", BEYOND)])
def test_a_tag_size_that_is_no_positive_number_is_refused_before_the_work(calibration, tmp_path,
                                                                          capfd, value, shown):
    said = "Quorvex Invalid --tag_size" + shown + \
        ": give the target's tag size in metres, a positive number."
    parser = parser_with_options(calibration)
    given = [calibration.convert_args(parser.parse_args([str(tmp_path), "--tag_size=" + value]))]
    # "--tag_size -1": a negative argparse takes for a value.
    try:
        given.append(calibration.convert_args(parser.parse_args([str(tmp_path), "--tag_size",
                                                                 value])))
    except SystemExit:
        # One it takes for an option ("-inf", "-1e-9") is refused by argparse.
        assert value.startswith("-")
    namespace = parser.parse_args([str(tmp_path)])
    namespace.tag_size = float(value)
    given.append(calibration.convert_args(namespace))
    field = calibration.convert_args(parser.parse_args([str(tmp_path)]))
    field.tag_size = float(value)
    given.append(field)
    for args in given:
        with pytest.raises(RuntimeError) as error:
            calibration.run(args)
        assert str(error.value) == said
    assert capfd.readouterr().out == ""


def test_visual_only_calibration_of_a_rendered_video(calibration, ffmpeg, tmp_path, capfd):
    import quorvex_test_calibration as views

    video = tmp_path / "views.mkv"
    views.write_views_video(str(video), 14, 41)
    parser = parser_with_options(calibration)
    # Folders of the outputs that do not exist yet are made.
    written = tmp_path / "new" / "calibration.json"
    report_path = tmp_path / "reports" / "deep" / "report.json"
    args = calibration.convert_args(parser.parse_args(
        [str(video), "--tag_size", "0.04", "--output", str(written),
         "--report_path", str(report_path)]))
    line = calibration.run(args)
    # The run updated the caller's record in place.
    assert args.visual_only
    assert "\n" not in line
    result = json.loads(line)
    assert list(result) == ["calibration", "report"]
    truth = views.views_camera()
    camera = result["calibration"]["cameras"][0]
    assert camera["focalLengthX"] == pytest.approx(truth[0], rel=0.005)
    assert camera["focalLengthY"] == pytest.approx(truth[1], rel=0.005)
    assert camera["principalPointX"] == pytest.approx(truth[2], abs=1.0)
    assert camera["principalPointY"] == pytest.approx(truth[3], abs=1.0)
    report = result["report"]
    assert report["data"]
    for entry in report["data"]:
        assert not {"error_cam_imu", "reprojected_cam_imu_px", "reprojected_cam_imu_py"} & set(entry)
    with open(report_path) as saved:
        assert json.load(saved) == report
    with open(written) as saved:
        assert json.load(saved) == result["calibration"]
    assert "Skipping IMU-camera extrinsics calibration." in capfd.readouterr().out


def test_an_output_that_is_the_input_video_is_refused(calibration, ffmpeg, tmp_path, capfd):
    import quorvex_test_calibration as views

    video = tmp_path / "views.mkv"
    views.write_plain_video(str(video), 2)
    before = video.read_bytes()
    link = tmp_path / "link.mkv"
    link.symlink_to(video)
    for output, named in [(video, ""), (link, " %s" % video)]:
        with pytest.raises(RuntimeError) as error:
            calibration.run(arguments(calibration, str(video), "--output", str(output)))
        assert str(error.value) == "Quorvex Cannot write the calibration (output) to %s: it is " \
            "the input video (dataset_path)%s." % (output, named)
    assert video.read_bytes() == before
    assert capfd.readouterr().out == ""


def test_a_dataset_without_video_names_its_path(calibration, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    notes = tmp_path / "notes.txt"
    notes.write_text("not a recording")
    for dataset, reason in [
            (empty, "Looked in %s for a video data.ts, data.mov, data.avi, data.mp4 or data.mkv, "
             "or an image folder named video." % empty),
            (notes, "%s is a file, neither a recording folder nor a video (.ts, .mov, .avi, .mp4 "
             "or .mkv)." % notes)]:
        with pytest.raises(RuntimeError) as error:
            calibration.run(arguments(calibration, str(dataset), "--tag_size", "0.04"))
        assert str(error.value) == "Quorvex Failed to find any input video data. " + reason


def test_a_fit_that_failed_raises_and_writes_nothing(calibration, ffmpeg, tmp_path, capfd):
    import quorvex_test_calibration as views

    # A 6x6 grid calibrated as a 4x4 one: no corner fits, the error is no number.
    video = tmp_path / "views.mkv"
    views.write_views_video(str(video), 3, 7)
    output = tmp_path / "calibration.json"
    output.write_text("earlier calibration")
    report = tmp_path / "report.json"
    with pytest.raises(RuntimeError) as error:
        calibration.run(arguments(calibration, str(video), "--pattern_type", "aprilgrid-4x4",
                                  "--tag_size", "0.04", "--output", str(output),
                                  "--report_path", str(report)))
    # Said in words: "-nan" is no figure.
    assert str(error.value) == "Quorvex Camera calibration failed: no mean reprojection error " \
        "could be computed (no corner was reprojected into an image). Likely causes: " \
        "--pattern_type aprilgrid-4x4 or --tag_size 0.04 does not match the target seen, or too " \
        "few views show it (2 used)."
    assert output.read_text() == "earlier calibration"
    assert not report.exists()
    assert "Camera calibration failed" in capfd.readouterr().err
