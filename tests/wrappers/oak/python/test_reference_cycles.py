"""Reference cycles through the module's objects: a callback, hook or node
that refers back to the object that holds it. The garbage collector sees
through each holder (quorvex.Replay, depthai.Pipeline, its Hooks and Session),
so `del` and gc.collect() free such an object and end what it runs, as for a
replay or session let go of."""
import gc
import os
import weakref

import pytest

from conftest import REPLAY_PRELUDE as PRELUDE


def collected(make, seconds=0.0):
    """Whether the object `make` returns (in a cycle it made) is freed by the
    collector once its maker's references are gone, within `seconds`."""
    import time

    ref = weakref.ref(make())
    end = time.monotonic() + seconds
    gc.collect()
    while ref() is not None and time.monotonic() < end:
        time.sleep(0.01)
        gc.collect()
    return ref() is None


# Each case makes a replay of a folder that holds itself through one of its
# callbacks.
def _output_cycle(qv, folder):
    replay = qv.Replay(folder)
    replay.setOutputCallback(lambda output: replay)
    return replay


def _extended_cycle(qv, folder):
    replay = qv.Replay(folder)
    replay.setExtendedOutputCallback(lambda output, frames: replay)
    return replay


def _mapper_cycle(qv, folder):
    replay = qv.Replay(folder, lambda output: replay)
    return replay


def _subclass_cycle(qv, folder):
    class Own(qv.Replay):
        def __init__(self, folder):
            super().__init__(folder)
            self.setOutputCallback(self.on_output)

        def on_output(self, output):
            pass

    return Own(folder)


@pytest.mark.parametrize("make", [_output_cycle, _extended_cycle, _mapper_cycle, _subclass_cycle],
                         ids=["output", "extended output", "mapper", "bound method"])
def test_a_replay_held_by_its_own_callback_is_collected(qv, small_folder, null_engine, make):
    assert collected(lambda: make(qv, small_folder))


def test_a_replay_never_initialised_is_collected_safely(qv):
    class Bare(qv.Replay):
        pass

    for make in (lambda: qv.Replay.__new__(qv.Replay), lambda: Bare.__new__(Bare)):
        replay = make()
        gc.get_referents(replay)
        holder = [replay]
        holder.append(holder)
        if isinstance(replay, Bare):
            replay.me = replay
        ref = weakref.ref(replay)
        del replay, holder
        gc.collect()
        assert ref() is None


def _children(pid):
    """The programs of this process's child processes."""
    names = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # "pid (comm) state ppid ...": the program name may hold spaces.
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            names.append(comm)
    return names


# Five runs whose output callback closes its own replay (the plain way to stop
# a run early), each dropped by `del`: the collector frees each replay, which
# ends its run (its ffmpeg children, threads and descriptors go). Before,
# every such replay stayed until the interpreter ended. The callback of the
# last run drops the last outside reference and collects on the engine's
# thread, while it runs: the replay is freed there too.
CLOSED_BY_ITS_CALLBACK = """
import gc
children = %r
exec(children)

def counts():
    return (sorted(_children(os.getpid())), threading.active_count(),
            len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd")))

held = {}

def start(collect_inside):
    # The callback refers to the replay through this call's variable, which
    # outlives the call: replay -> callback -> replay.
    def stop(output):
        if len(calls) == 3:
            replay.close()
            if collect_inside:
                held.clear()
                gc.collect()
    replay, _ = replay_of(-1.0, stop)
    return replay

def run(collect_inside=False):
    held["replay"] = start(collect_inside)
    ref = weakref.ref(held["replay"])
    held["replay"].runReplay()
    calls.clear()
    held.clear()
    gc.collect()
    return ref

# A first run makes what lives for the process (pools, the module's state).
replay, _ = replay_of(-1.0)
replay.runReplay()
replay.close()
del replay
gc.collect()
before = counts()
refs = [run() for _ in range(4)] + [run(collect_inside=True)]
gc.collect()
deadline = time.monotonic() + 10
while counts() != before and time.monotonic() < deadline:
    time.sleep(0.05)
print("freed", [ref() is None for ref in refs])
print("before", before)
print("after", counts())
"""


def test_replays_closed_by_their_own_callback_are_freed_with_what_they_run(isolated,
                                                                           sample_folder):
    import inspect

    script = PRELUDE + CLOSED_BY_ITS_CALLBACK % inspect.getsource(_children)
    result = isolated(script, sample_folder, timeout=180)
    lines = result.stdout.splitlines()
    assert lines[0] == "freed [True, True, True, True, True]", result.stdout
    before, after = lines[1].split(" ", 1)[1], lines[2].split(" ", 1)[1]
    assert after == before, result.stdout + result.stderr
    assert "ffmpeg" not in after


def test_a_pipeline_held_by_its_hook_or_mapper_callback_is_collected(qdai, dai):
    def through_hook():
        pipeline = qdai.Pipeline(dai.Pipeline(), useSlam=False)
        pipeline.hooks.imu = lambda message: pipeline
        return pipeline

    def through_hooks_view():
        pipeline = qdai.Pipeline(dai.Pipeline(), useSlam=False)
        hooks = pipeline.hooks
        hooks.depth = lambda message: hooks
        return pipeline

    def through_mapper():
        pipeline = qdai.Pipeline(dai.Pipeline(), qdai.Configuration(),
                                 lambda output: pipeline)
        return pipeline

    def through_node():
        graph = dai.Pipeline()
        pipeline = qdai.Pipeline(graph, useSlam=False)
        graph.owner = pipeline
        return pipeline

    for make in (through_hook, through_hooks_view, through_mapper, through_node):
        assert collected(make), make.__name__


def test_a_session_held_by_its_hook_is_collected_and_closed(qdai, dai, fx, capfd):
    graph = dai.Pipeline()
    device = fx.device(graph)
    seen = []

    def start():
        pipeline = qdai.Pipeline(graph, useSlam=False)
        pipeline.hooks.imu = lambda message: seen.append(session)
        session = pipeline.startSession(device)
        return session

    assert collected(start)
    # The collected session was let go of: the device takes another.
    qdai.Pipeline(graph, useSlam=False).startSession(device).close()
    assert "Quorvex ERROR" not in capfd.readouterr().err


def test_a_session_held_by_its_mapper_callback_or_its_failure_is_collected(qdai, dai, fx, records,
                                                                          null_engine, capfd):
    import time

    graph = dai.Pipeline()
    device = fx.device(graph, [("quorvex_imu", fx.imu(1.0))])
    calls = []

    def through_mapper():
        pipeline = qdai.Pipeline(graph, qdai.Configuration(), lambda output: session)
        session = pipeline.startSession(device)
        return session

    # The hook's failure, kept for a call that never comes, holds its
    # traceback and with it the hook's frame, which refers to the session.
    def through_failure():
        pipeline = qdai.Pipeline(graph, useSlam=False)

        def failing(message):
            calls.append(session)
            raise ValueError("hook failed")

        pipeline.hooks.imu = failing
        session = pipeline.startSession(device)
        device.advance()
        end = time.monotonic() + 5
        while not calls and time.monotonic() < end:
            time.sleep(0.002)
        calls.clear()
        return session

    assert collected(through_mapper)
    # The failure is kept once the session thread has let go of it.
    assert collected(through_failure, 5.0)
    capfd.readouterr()


# A closed replay or session has ended its run: it lets go of the callables it
# held for it (and what they refer to) at once, not when the object goes.
def test_a_closed_replay_or_session_lets_go_of_its_callables(qv, qdai, dai, fx, small_folder,
                                                              null_engine):
    callables = [lambda output: None, lambda output, frames: None, lambda output: None]
    refs = [weakref.ref(c) for c in callables]
    replay = qv.Replay(small_folder, callables[2])
    replay.setOutputCallback(callables[0])
    replay.setExtendedOutputCallback(callables[1])
    del callables
    replay.close()
    assert [ref() for ref in refs] == [None] * 3

    graph = dai.Pipeline()
    callables = [lambda message: None, lambda output: None]
    refs = [weakref.ref(c) for c in callables]
    pipeline = qdai.Pipeline(graph, qdai.Configuration(), callables[1])
    pipeline.hooks.imu = callables[0]
    session = pipeline.startSession(fx.device(graph))
    del pipeline, callables
    session.close()
    assert [ref() for ref in refs] == [None] * 2
    assert session is not None


def test_a_closed_replay_lets_go_of_a_callback_that_raised(qv, sample_folder):
    # The exception raised holds the callback through its traceback: once
    # raised to the caller, the replay keeps neither.
    class Failing:
        def __call__(self, output):
            raise ValueError("a bug in the callback")

    callback = Failing()
    ref = weakref.ref(callback)
    replay = qv.Replay(sample_folder)
    replay.setPlaybackSpeed(-1.0)
    replay.setOutputCallback(callback)
    del callback
    with pytest.raises(ValueError):
        replay.runReplay()
    replay.close()
    gc.collect()
    assert ref() is None
    assert replay is not None
