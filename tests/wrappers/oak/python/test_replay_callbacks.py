"""Replay callbacks that raise: the replay stops and the exception reaches the
caller. Each scenario runs in a child interpreter with a time limit, so that a
deadlock fails its test instead of hanging it."""
import pytest

from conftest import REPLAY_PRELUDE as PRELUDE


# A callback that raises stops the replay; the exception object itself comes
# out of runReplay, or of close after startReplay, with no traceback printed,
# and no callback runs again. (callback setter, how the replay runs, raised)
FAILING_CALLBACKS = [
    ("setOutputCallback", "run", "ValueError('broken callback')"),
    ("setExtendedOutputCallback", "start", "ValueError('broken callback')"),
    ("setOutputCallback", "run", "SystemExit('not the end')"),
]


@pytest.mark.parametrize("setter,how,raised", FAILING_CALLBACKS)
def test_a_raising_callback_stops_the_replay_and_reaches_the_caller(isolated, sample_folder,
                                                                     setter, how, raised):
    result = isolated(PRELUDE + """
setter, how, raised = sys.argv[2:5]
thrown = []
replay = qv.Replay(folder)
replay.setPlaybackSpeed(-1.0)
def failing(*outputs):
    calls.append(1)
    if len(calls) == 3:
        thrown.append(eval(raised))
        raise thrown[0]
getattr(replay, setter)(failing)
try:
    if how == "run":
        replay.runReplay()
    else:
        replay.startReplay()
        deadline = time.monotonic() + 60
        while len(calls) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)
        replay.close()
    print("returned")
except BaseException as error:
    print("raised", error is thrown[0])
replay.close()
print("calls", len(calls))
""", sample_folder, setter, how, raised)
    assert result.stdout.split() == ["raised", "True", "calls", "3"]
    assert "Traceback" not in result.stderr
    assert "broken callback" not in result.stderr and "not the end" not in result.stderr
