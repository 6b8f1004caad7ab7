"""Ctrl-C in the waits of a replay made from Python: during close() while a
slow callback works through the queued outputs, and while a replay being
built probes or preloads its videos. Each scenario runs in a child interpreter with a
time limit, so that a deadlock fails its test instead of hanging it."""
import time

import pytest

from conftest import REPLAY_PRELUDE as PRELUDE


def test_signal_during_close_drops_the_queued_outputs(isolated, sample_folder):
    # close() waits while a slow output callback (0.5 s an output) works
    # through the outputs queued meanwhile: Ctrl-C raises at once, and no
    # output is delivered after the one in progress. Before, it came once
    # every queued output was delivered (15 s later).
    result = isolated(PRELUDE + """
starts = []
def slow(output):
    starts.append(time.monotonic())
    time.sleep(0.5)
replay, released = replay_of(1.0, slow)
replay.startReplay()
first.wait(30)
time.sleep(2.0)
sent = []
def interrupt():
    time.sleep(0.3)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt).start()
try:
    replay.close()
    print("closed")
except KeyboardInterrupt:
    raised = time.monotonic()
    print("interrupted", raised - sent[0])
# Ends the run, once the output in progress is through.
replay.close()
print("later", len([start for start in starts if start > raised]))
""", sample_folder)
    lines = result.stdout.splitlines()
    word, seconds = lines[0].split()
    assert word == "interrupted", result.stdout + result.stderr
    assert float(seconds) < 0.5
    assert lines[1] == "later 0"


@pytest.fixture(scope="module")
def long_sample(euroc_dir, records, ffmpeg, tmp_path_factory):
    """The sample recording, 12 seconds: its videos take seconds to preload."""
    folder = str(tmp_path_factory.mktemp("preload") / "sample")
    records.sampleRecording(folder, 12.0)
    return folder


def test_signal_while_a_replay_preloads_its_videos(isolated, long_sample, monkeypatch):
    # Building with preloadVideo decodes both videos into memory after the
    # rest of the build. The signal comes once a quarter of that memory is
    # taken, and the build ends between two frames: it never takes half (it
    # took all before, ending only with the build). Measured in memory, which
    # a loaded machine does not skew as it does time; each frame is mapped on
    # its own, so that memory freed by the first build leaves the process.
    monkeypatch.setenv("MALLOC_MMAP_THRESHOLD_", "65536")
    result = isolated(PRELUDE + """
page = os.sysconf("SC_PAGE_SIZE")
def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page
def build(signal_at=None):
    base = resident()
    peak = [0]
    done = threading.Event()
    def watch():
        sent = False
        while not done.is_set():
            peak[0] = max(peak[0], resident() - base)
            if signal_at is not None and not sent and peak[0] >= signal_at:
                os.kill(os.getpid(), signal.SIGINT)
                sent = True
            time.sleep(0.002)
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        qv.Replay(folder, configuration={"preloadVideo": True}).close()
        return "built", peak[0]
    except KeyboardInterrupt:
        return "interrupted", peak[0]
    finally:
        done.set()
        watcher.join()
_, whole = build()
ended, peak = build(signal_at=whole / 4)
print(ended, peak / whole)
""", long_sample, timeout=180)
    ended, share = result.stdout.split()
    assert ended == "interrupted", result.stdout + result.stderr
    assert float(share) < 0.5


# Lets go of a started replay whose 0.5 s output callback is outputs behind:
# by `del`, by the garbage collector (a reference cycle) or by leaving it to
# the end of the script. Prints how long that took and the callbacks started
# after it began.
LET_GO = PRELUDE + """
import gc
how = sys.argv[2]
starts = []
def slow(output):
    starts.append(time.monotonic())
    time.sleep(0.5)
replay, released = replay_of(1.0, slow)
if how == "collect":
    # Held by a reference cycle: collected only by the garbage collector,
    # when the script asks.
    gc.disable()
    box = {"replay": replay}
    box["self"] = box
replay.startReplay()
first.wait(30)
time.sleep(2.0)
began = time.monotonic()
def report():
    print("took %.3f later %d" % (time.monotonic() - began,
                                  len([s for s in starts if s > began + 0.01])), flush=True)
if how == "exit":
    # Its end is timed by the test.
    print("ends %.3f" % time.time(), flush=True)
    sys.exit(0)
del replay
if how == "collect":
    del box
    gc.collect()
report()
"""


@pytest.mark.parametrize("how", ["del", "collect", "exit"])
def test_letting_go_of_a_replay_drops_its_queued_outputs(isolated, sample_folder, how):
    # Before, every queued output was delivered first (15 s here), and the
    # end of the script waited for all of them as well.
    result = isolated(LET_GO, sample_folder, how)
    if how == "exit":
        word, ended = result.stdout.split()
        assert word == "ends", result.stdout + result.stderr
        # The interpreter's own end included.
        assert time.time() - float(ended) < 4.0, result.stdout + result.stderr
        return
    word, seconds, later, count = result.stdout.split()
    assert word == "took", result.stdout + result.stderr
    # The callback in progress finishes; no other starts.
    assert float(seconds) < 2.0, result.stdout
    assert count == "0", result.stdout


@pytest.mark.parametrize("how", ["del", "exit"])
def test_signal_while_a_replay_let_go_of_ends(isolated, sample_folder, how):
    # Its end waits for the callback in progress (3 s here): Ctrl-C stops
    # that wait. After `del` KeyboardInterrupt comes right after the
    # deletion; at the end of the script the interpreter ends at once. Before,
    # both ignored it until every queued output was delivered.
    result = isolated(PRELUDE + """
how = sys.argv[2]
def slow(output):
    time.sleep(3.0)
replay, released = replay_of(1.0, slow)
replay.startReplay()
first.wait(30)
time.sleep(0.2)
sent = []
def interrupt():
    time.sleep(0.3)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
# A daemon thread still runs while the interpreter ends.
threading.Thread(target=interrupt, daemon=True).start()
if how == "exit":
    print("ends %.3f" % time.time(), flush=True)
    sys.exit(0)
try:
    del replay
    for _ in range(100):
        time.sleep(0.01)
    print("uninterrupted")
except KeyboardInterrupt:
    print("interrupted %.3f" % (time.monotonic() - sent[0]))
""", sample_folder, how)
    if how == "exit":
        word, ended = result.stdout.split()
        assert word == "ends", result.stdout + result.stderr
        assert time.time() - float(ended) < 2.5, result.stdout + result.stderr
        assert "KeyboardInterrupt" in result.stderr
        return
    word, seconds = result.stdout.split()
    assert word == "interrupted", result.stdout + result.stderr
    assert float(seconds) < 1.0, result.stdout


def test_ctrl_c_that_ends_the_video_probe_is_the_interruption(isolated, sample_folder, tmp_path):
    # Ctrl-C in a terminal reaches the whole process group: the ffprobe the
    # build waits for dies of it, maybe before the build looked for signals.
    # The build raises KeyboardInterrupt, not the probe's failure.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    probe = bin_dir / "ffprobe"
    probe.write_text("#!/bin/sh\n"
                     "[ \"$1\" = -version ] && exit 0\n"
                     "kill -INT $PPID\nkill -INT $$\nsleep 5\n")
    probe.chmod(0o755)
    result = isolated(PRELUDE + """
os.environ["PATH"] = sys.argv[2] + os.pathsep + os.environ["PATH"]
try:
    qv.Replay(folder).close()
    print("built")
except KeyboardInterrupt:
    print("interrupted")
except Exception as error:
    print("raised", type(error).__name__, error)
""", sample_folder, str(bin_dir))
    assert result.stdout.strip() == "interrupted", result.stdout + result.stderr
