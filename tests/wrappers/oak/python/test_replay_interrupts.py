"""Ctrl-C in the waits of a replay made from Python: during close() while a
slow callback works through the queued outputs, and while a replay being
built preloads its videos. Each scenario runs in a child interpreter with a
time limit, so that a deadlock fails its test instead of hanging it."""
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
