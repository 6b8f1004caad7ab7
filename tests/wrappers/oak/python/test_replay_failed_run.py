"""A replay whose callback raises has failed: runReplay raises that
exception, the map an earlier run saved at mapSavePath stays byte for byte,
and the exception's notes say so, naming the file. A run that failed before
its end, or a replay closed before it ran, reports no save. A replay let go
of while it runs keeps the earlier files too."""
import gc
import os
import threading

import pytest


def raise_at_40th_output(replay, calls):
    def output(_):
        calls.append(1)
        if len(calls) == 40:
            raise ValueError("the 40th output")
    replay.setOutputCallback(output)


def mapper_raising_at_3_key_frames(calls):
    def mapper(output):
        calls.append(1)
        if len(output.map.keyFrames) >= 3:
            raise ValueError("a map of 3 key frames")
    return mapper


@pytest.mark.parametrize("failing", ["output", "mapper"])
def test_a_run_whose_callback_raises_keeps_the_earlier_map(qv, sample_folder, tmp_path, failing):
    path = str(tmp_path / "maps" / "room.map")
    os.makedirs(os.path.dirname(path))
    earlier = bytes(range(256)) * 1000
    with open(path, "wb") as f:
        f.write(earlier)
    calls = []
    mapper = mapper_raising_at_3_key_frames(calls) if failing == "mapper" else None
    # From where the sample starts to move: SLAM makes key frames at once.
    replay = qv.Replay(sample_folder, mapper, configuration={"useSlam": True, "mapSavePath": path},
                       startTime=3.0)
    replay.setPlaybackSpeed(-1.0)
    if failing == "output":
        raise_at_40th_output(replay, calls)
    with pytest.raises(ValueError) as error:
        replay.runReplay()
    assert str(error.value) == ("the 40th output" if failing == "output"
                                else "a map of 3 key frames")
    replay.close()
    with open(path, "rb") as f:
        assert f.read() == earlier
    assert os.listdir(os.path.dirname(path)) == ["room.map"]
    notes = getattr(error.value, "__notes__", [])
    assert notes == ["The run failed, so the files it writes at its end were not put in place: "
                     "mapSavePath %s keeps its earlier file." % path]


def write_earlier(path):
    os.makedirs(os.path.dirname(path))
    earlier = bytes(range(256)) * 100
    with open(path, "wb") as f:
        f.write(earlier)
    return earlier


def test_a_replay_closed_before_it_ran_says_nothing(qv, sample_folder, tmp_path, capfd):
    path = str(tmp_path / "maps" / "room.map")
    earlier = write_earlier(path)
    replay = qv.Replay(sample_folder, configuration={"useSlam": True, "mapSavePath": path})
    replay.close()
    with open(path, "rb") as f:
        assert f.read() == earlier
    assert os.listdir(os.path.dirname(path)) == ["room.map"]
    assert "failed" not in capfd.readouterr().err


def test_a_run_failed_at_its_first_output_reports_no_save(qv, sample_folder, tmp_path, capfd):
    path = str(tmp_path / "maps" / "room.map")
    earlier = write_earlier(path)
    replay = qv.Replay(sample_folder, configuration={"useSlam": True, "mapSavePath": path})
    replay.setPlaybackSpeed(-1.0)

    def output(_):
        raise ValueError("the first output")
    replay.setOutputCallback(output)
    with pytest.raises(ValueError) as error:
        replay.runReplay()
    replay.close()
    with open(path, "rb") as f:
        assert f.read() == earlier
    # Only that its files were not put in place: no save was due.
    assert error.value.__notes__ == [
        "The run failed, so the files it writes at its end were not put in place: "
        "mapSavePath %s keeps its earlier file." % path]
    assert "failed" not in capfd.readouterr().err


# Let go of by `del`, or by the user's own code raising around it: the run
# did not complete, so the map an earlier run saved stays (before, the
# partial run's map replaced it).
@pytest.mark.parametrize("how", ["del", "raised"])
def test_a_running_replay_let_go_of_keeps_the_earlier_map(qv, sample_folder, tmp_path, capfd,
                                                           how):
    path = str(tmp_path / "maps" / "room.map")
    earlier = write_earlier(path)
    calls = []
    mapped = threading.Event()

    def output(_):
        calls.append(1)
        # SLAM has key frames by then: the run has a map to save.
        if len(calls) == 40:
            mapped.set()

    def work():
        replay = qv.Replay(sample_folder, configuration={"useSlam": True, "mapSavePath": path},
                           startTime=3.0)
        replay.setOutputCallback(output)
        replay.startReplay()
        assert mapped.wait(60)
        if how == "raised":
            raise ValueError("the code around the replay failed")
        del replay

    if how == "raised":
        with pytest.raises(ValueError):
            work()
    else:
        work()
    gc.collect()
    with open(path, "rb") as f:
        assert f.read() == earlier
    assert os.listdir(os.path.dirname(path)) == ["room.map"]
    assert ("Quorvex WARN: The replay was let go of before its recording ended, so the files its "
            "run writes at its end were not put in place: mapSavePath %s keeps its earlier file."
            % path) in capfd.readouterr().err


# A save through a link writes the file the link names, relative or
# absolute: the links stay, and a failed run leaves those files as they were
# (before, the engine's end replaced each link with a file of its own).
@pytest.mark.parametrize("fails", [False, True])
def test_a_save_through_a_link_writes_the_file_it_names(qv, sample_folder, tmp_path, fails):
    targets = tmp_path / "targets"
    targets.mkdir()
    earlier = {"room.map": b"the earlier map", "room.json": b"the earlier key frames"}
    for name, content in earlier.items():
        (targets / name).write_bytes(content)
    os.symlink("targets/room.map", str(tmp_path / "link.map"))
    os.symlink(str(targets / "room.json"), str(tmp_path / "link.json"))
    calls = []
    replay = qv.Replay(sample_folder, configuration={
        "useSlam": True, "mapSavePath": str(tmp_path / "link.map"),
        "keyframeJsonPath": str(tmp_path / "link.json")}, startTime=3.0)
    replay.setPlaybackSpeed(-1.0)
    if fails:
        raise_at_40th_output(replay, calls)
        with pytest.raises(ValueError):
            replay.runReplay()
    else:
        replay.runReplay()
    replay.close()
    assert os.readlink(str(tmp_path / "link.map")) == "targets/room.map"
    assert os.readlink(str(tmp_path / "link.json")) == str(targets / "room.json")
    for name, content in earlier.items():
        assert ((targets / name).read_bytes() == content) == fails
    assert sorted(os.listdir(str(targets))) == ["room.json", "room.map"]
