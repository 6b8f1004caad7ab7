"""Replay call sequences from Python: a replay runs once, on one thread. A call
that would step it a second time (from another thread, from inside its own
output callback, after close()) raises the replay's error naming the call,
and close() from the output callback stops the run; a replay that replays
nothing fails with the engine's cause. The full table of sequences is the
native one (tests/replay/replay_lifecycle_test.cpp); these run the binding's
paths in child interpreters with a time limit, so that a crash or a deadlock
fails its test instead of ending or hanging the run."""
import os

import pytest

from conftest import REPLAY_PRELUDE as PRELUDE


@pytest.fixture(scope="module")
def short_sample(euroc_dir, records, ffmpeg, tmp_path_factory):
    """The synthetic sample recording, 1 second: 21 frame sets (drops of 5 at
    the 11th, 16th and 21st when no IMU sample comes)."""
    folder = str(tmp_path_factory.mktemp("lifecycle") / "sample")
    records.sampleRecording(folder, 1.0)
    return folder


def refused(call, why):
    return "Quorvex error: %s: %s" % (call, why)


# Each case drives a new replay (paced at real time) and prints what the second
# call raised. A second Python thread must reach the replay's own refusal with
# the interpreter lock released; today's alternative was two threads stepping
# one replay (a crash).
SECOND_CALLS = """
def attempt(call, *arguments):
    try:
        call(*arguments)
        print("returned")
    except RuntimeError as error:
        print(error)

# startReplay, then runReplay and a speed once the first frame is paced.
replay, _ = replay_of(1.0)
replay.startReplay()
first.wait(30)
attempt(replay.runReplay)
attempt(replay.setPlaybackSpeed, 2.0)
replay.close()

# runReplay on two threads.
first.clear()
replay, _ = replay_of(1.0)
runner = threading.Thread(target=replay.runReplay)
runner.start()
first.wait(30)
attempt(replay.runReplay)
replay.close()
runner.join()

# Both driving calls after close().
replay, _ = replay_of(1.0)
replay.close()
attempt(replay.runReplay)
attempt(replay.startReplay)

# Both driving calls from inside the output callback: the callback's error
# stops the run and comes out of runReplay.
for name in ("runReplay", "startReplay"):
    calls.clear()
    def again(output, name=name):
        getattr(replay, name)()
    replay, _ = replay_of(1.0, again)
    attempt(replay.runReplay)
    replay.close()
    print("outputs", len(calls))
"""


def test_a_second_driving_call_is_refused(isolated, short_sample):
    result = isolated(PRELUDE + SECOND_CALLS, short_sample, timeout=120)
    inside = "called from inside one of the replay's own callbacks, while the replay steps; a " \
        "replay runs once, on one thread (close() from a callback stops it)"
    assert result.stdout.splitlines() == [
        refused("runReplay", "the replay is already running on its own thread (startReplay); "
                "wait with close()"),
        refused("setPlaybackSpeed", "the replay has paced its first frame at speed 1, which "
                "stays; set the speed before it runs"),
        refused("runReplay", "the replay is already running (runReplay on another thread); a "
                "replay runs once, on one thread"),
        refused("runReplay", "the replay was closed; a replay runs once"),
        refused("startReplay", "the replay was closed; a replay runs once"),
        refused("runReplay", inside),
        "outputs 1",
        refused("startReplay", inside),
        "outputs 1",
    ]


def test_close_from_the_output_callback_stops_the_run(isolated, short_sample):
    # On the replay's own thread: close() from its output callback only asks
    # for the stop (it waited for the thread that waited for it).
    result = isolated(PRELUDE + """
def stop(output):
    if len(calls) == 3:
        replay.close()
replay, released = replay_of(1.0, stop)
replay.startReplay()
deadline = time.monotonic() + 30
while len(calls) < 3 and time.monotonic() < deadline:
    time.sleep(0.01)
time.sleep(0.5)
print("close", replay.close())
print("outputs", len(calls))
try:
    replay.runReplay()
except RuntimeError as error:
    print(error)
""", short_sample, timeout=120)
    lines = result.stdout.splitlines()
    assert lines[0] == "close None"
    # Paced at real time: the stop came well before the 21st frame.
    assert 3 <= int(lines[1].split()[1]) < 15
    assert lines[2] == refused("runReplay", "the replay was closed; a replay runs once")


# Two replays whose output callbacks close the other at the same moment, then
# one whose callback runs the other's runReplay while that one's callback
# closes it: close() on a delivery thread (the other replay's) only asks for
# the stop, so neither waits for the other. Before, both waited for good in
# the end of the other's engine, and so did close() from here.
CLOSING_EACH_OTHER = """
both = threading.Barrier(2, timeout=20)
asked = [threading.Event(), threading.Event()]
counts = [0, 0]
replays = []
def closing(me):
    def callback(output):
        counts[me] += 1
        if counts[me] == 2:
            both.wait()
            replays[1 - me].close()
            asked[me].set()
    return callback
for me in (0, 1):
    replays.append(qv.Replay(folder))
    replays[me].setPlaybackSpeed(1.0)
    replays[me].setOutputCallback(closing(me))
for replay in replays:
    replay.startReplay()
print("asked", all(event.wait(30) for event in asked))
for replay in replays:
    replay.close()
print("stopped early", all(count < 21 for count in counts))

runs = []
counts = [0, 0]
def running(output):
    counts[0] += 1
    if counts[0] == 2:
        replays[1].runReplay()
        runs.append("returned")
def closing_the_runner(output):
    counts[1] += 1
    if counts[1] == 2:
        replays[0].close()
replays = [qv.Replay(folder), qv.Replay(folder)]
replays[0].setPlaybackSpeed(1.0)
replays[1].setPlaybackSpeed(-1.0)
replays[0].setOutputCallback(running)
replays[1].setOutputCallback(closing_the_runner)
replays[0].startReplay()
deadline = time.monotonic() + 30
while not runs and time.monotonic() < deadline:
    time.sleep(0.01)
for replay in replays:
    replay.close()
print("runReplay", runs, counts[1] > 2, counts[0] < 21)
"""


def test_callbacks_that_close_another_replay_do_not_wait_for_it(isolated, short_sample):
    result = isolated(PRELUDE + CLOSING_EACH_OTHER, short_sample, timeout=120)
    assert result.stdout.splitlines() == [
        "asked True", "stopped early True", "runReplay ['returned'] True True"]


def spoiled_copy(sample, folder, keep):
    """The recording with the data.jsonl lines `keep` accepts; the other files
    linked."""
    os.makedirs(folder)
    for name in os.listdir(sample):
        if name != "data.jsonl":
            os.symlink(os.path.join(sample, name), os.path.join(folder, name))
    with open(os.path.join(sample, "data.jsonl")) as source, \
            open(os.path.join(folder, "data.jsonl"), "w") as target:
        target.writelines(line for line in source if keep(line))
    return folder


def without_imu(line):
    return '"gyroscope"' not in line and '"accelerometer"' not in line


# (case, the data.jsonl lines kept, configuration, the cause after "gave no
# output: ", the drop warnings)
NOTHING_REPLAYED = [
    ("empty data.jsonl", lambda line: False, {},
     "no frame was replayed (nothing in the recording reached the engine).", []),
    ("no IMU lines", without_imu, {},
     "no IMU sample reached the engine, so no frame gave an output (21 frames).",
     ["Quorvex WARN: Dropping 5 frames! Cause: No IMU input",
      "Quorvex WARN: Dropped 15 frames in 3 batches! Cause: No IMU input"]),
    ("IMU subsampled away", lambda line: True, {"imuSubsamplingFactor": 100000},
     "no IMU sample reached the engine, so no frame gave an output (21 frames).", None),
    ("frames shifted away from the IMU", lambda line: True, {"replayShiftTime": "frames,1e6"},
     "none of the 21 frames that reached the engine gave an output (Likely cause: Frames are "
     "ahead of IMU by 999999.", None),
]


@pytest.mark.parametrize("name,keep,configuration,cause,warnings", NOTHING_REPLAYED)
def test_a_replay_that_replays_nothing_fails_with_the_cause(qv, short_sample, tmp_path, capfd,
                                                            name, keep, configuration, cause,
                                                            warnings):
    folder = spoiled_copy(short_sample, str(tmp_path / "spoiled"), keep)
    replay = qv.Replay(folder, configuration=configuration)
    replay.setPlaybackSpeed(-1.0)
    outputs = []
    replay.setOutputCallback(outputs.append)
    with pytest.raises(RuntimeError) as error:
        replay.runReplay()
    assert str(error.value).startswith(
        "Quorvex error: the replay of %s gave no output: %s" % (folder, cause))
    # Raised once.
    assert replay.close() is None
    assert outputs == []
    # A repeated drop warning is said once, with its count at the end.
    if warnings is not None:
        err = capfd.readouterr().err
        assert [line for line in err.splitlines() if "rop" in line] == warnings
