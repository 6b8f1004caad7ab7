"""Replay and the interpreter lock around its threads: close() and signals
during runReplay, dropping a running replay, and exiting with replays left
running (callbacks that raise: test_replay_callbacks.py). Each scenario runs
in a child interpreter with a time limit, so that a deadlock fails its test
instead of hanging it."""
import os

import pytest

from conftest import REPLAY_PRELUDE as PRELUDE


def test_close_from_another_thread_ends_run_replay(isolated, sample_folder):
    # Paced at real time, the recording's 120 frames would take 6 s. The stop
    # is seen between two records, so the run ends once the record being read
    # is in: at the start that waits for the decoders' first frames, however
    # long they take on a loaded machine.
    result = isolated(PRELUDE + """
replay, released = replay_of(1.0)
threading.Timer(0.5, replay.close).start()
print(replay.runReplay(), len(calls))
""", sample_folder)
    value, outputs = result.stdout.split()
    assert value == "None"
    # Well before the end: the frames of about half a second, and those
    # already queued.
    assert int(outputs) < 40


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
    # ended, one stopped by its callback's error that no call raised: exiting
    # ends them while callbacks can still run, and says the error.
    result = isolated(PRELUDE + """
def failing(output):
    raise ValueError("never collected")
failed, _ = replay_of(-1.0, failing)
failed.startReplay()
first.wait(30)
first.clear()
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
    assert "Quorvex ERROR: ValueError: never collected" in result.stderr


# An interrupted run writes nothing of its end: the map and key frames its
# settings name are not saved, and what was at those paths stays, already
# when KeyboardInterrupt is raised, whose note says so. Another Python
# thread runs while the native call does.
INTERRUPTED_MAPPING = """
path = sys.argv[2]
key_frames = os.path.join(os.path.dirname(path), "room.json")
for name, text in ((path, "the earlier map"), (key_frames, "the earlier key frames")):
    with open(name, "w") as f:
        f.write(text)
def files():
    held = []
    for name in (path, key_frames):
        try:
            with open(name, "rb") as f:
                text = f.read()
            held.append(text.decode().replace(" ", "_") if text.startswith(b"the earlier")
                        else "this_run's")
        except FileNotFoundError:
            held.append("missing")
    return " ".join(held)
mapped = threading.Event()
final = threading.Event()
def mapper(output):
    mapped.set()
    # The final mapper output comes while the engine ends: slow, so that the
    # signal comes then.
    if output.finalMap:
        final.set()
        time.sleep(1.0)
# From where the sample starts to move: SLAM makes key frames at once.
replay = qv.Replay(folder, mapper, configuration={"useSlam": True, "mapSavePath": path,
                                                  "keyframeJsonPath": key_frames},
                   startTime=3.0)
replay.setPlaybackSpeed(%(speed)s)
closing = threading.Event()
replay.setOutputCallback(lambda output: (calls.append(1), first.set()))
ticks = []
running = threading.Event()
def tick():
    while not running.is_set():
        ticks.append(1)
        time.sleep(0.005)
threading.Thread(target=tick, daemon=True).start()
sent = []
def interrupt():
    %(event)s.wait(30)
    time.sleep(0.2)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt).start()
try:
    %(call)s
    print("finished")
except KeyboardInterrupt as interruption:
    held = files()
    print("interrupted", time.monotonic() - sent[0])
    print("at_once", held)
    print("note", getattr(interruption, "__notes__", ["none"])[0].split(":")[0].replace(" ", "_"))
running.set()
print("ticks", len(ticks) > 10)
# The run ends here (after an interrupted runReplay) or has ended.
replay.close()
print("after", files())
print("entries", len(os.listdir(os.path.dirname(path))))
"""


@pytest.mark.parametrize("event,call,speed,limit", [
    # Ctrl-C during runReplay: at the next step, long before the end.
    ("first", "replay.runReplay()", 1.0, 1.0),
    # Ctrl-C while close() ends the engine (once SLAM has mapped: the map is
    # saved, then the final mapper output takes a second): what the end wrote
    # goes again.
    ("closing", "replay.startReplay(); mapped.wait(30); closing.set(); replay.close()", 1.0, 3.0),
    # The same while the replay's own thread ends the run (played as fast as
    # it goes, closed while its end delivers the final map): the close waits
    # for that thread.
    ("closing", "replay.startReplay(); final.wait(30); closing.set(); replay.close()", -1.0, 3.0),
])
def test_an_interrupted_replay_saves_nothing_of_its_end(isolated, sample_folder, tmp_path, event,
                                                        call, speed, limit):
    path = str(tmp_path / "maps" / "room.map")
    os.makedirs(os.path.dirname(path))
    result = isolated(PRELUDE + INTERRUPTED_MAPPING % {"event": event, "call": call,
                                                       "speed": speed},
                      sample_folder, path)
    lines = result.stdout.split("\n")
    word, seconds = lines[0].split()
    assert word == "interrupted", result.stdout + result.stderr
    assert float(seconds) < limit
    earlier = "the_earlier_map the_earlier_key_frames"
    assert lines[1:6] == ["at_once " + earlier,
                          "note The_run_was_given_up,_so_the_files_it_writes_at_its_end_were_not_put_"
                          "in_place", "ticks True", "after " + earlier, "entries 2"]


def test_frames_lost_when_the_decoders_die_are_counted(isolated, sample_folder):
    # The decoders killed during the run: the frames after are dropped with
    # the warning, the run goes on, and the caller learns what was lost
    # (before, nothing told it the run was partial).
    result = isolated(PRELUDE + """
replay, released = replay_of(-1.0)
def kill_decoders():
    first.wait(30)
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/comm" % pid) as f:
                name = f.read().strip()
        except (OSError, IndexError, ValueError):
            continue
        if int(fields[1]) == os.getpid() and name == "ffmpeg":
            os.kill(int(pid), signal.SIGKILL)
threading.Thread(target=kill_decoders).start()
replay.runReplay()
replay.close()
for unread in replay.unreadFrames():
    print(unread.camera, os.path.basename(unread.video), unread.count > 0,
          unread.count + unread.firstFrame)
""", sample_folder)
    assert result.stdout.splitlines() == ["0 data.mkv True 121", "1 data2.mkv True 121"]
    assert "Likely video file ended before expected." in result.stderr
