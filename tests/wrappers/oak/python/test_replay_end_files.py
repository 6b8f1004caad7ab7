"""The files a replay's run writes at its end (mapSavePath, meshSavePath,
keyframeJsonPath), looked at while the run ends: each path holds a whole
file at every instant, the earlier one or the run's own, for a reader
meanwhile (a thread of the replaying process, or another process), whether
the run completes, fails at its end or is killed at any moment of it. What
a killed end left beside the paths is dealt with by the next run that holds
them: its temporary files and the second names that are the file standing
go, an earlier file that differs stays and is named in one warning."""
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import ending

NAMES = {"mapSavePath": "room.map", "meshSavePath": "room.obj", "keyframeJsonPath": "keyframes.json"}


def mesh_configuration(folder):
    configuration = {"useSlam": True, "pooledFrameInput": True, "undistortImages": True,
                     "parameterSets": ["mesh-reconstruction"]}
    configuration.update({setting: os.path.join(folder, name) for setting, name in NAMES.items()})
    return configuration


def write_earlier(folder):
    """Earlier files of some size at the three paths, each its own bytes."""
    os.makedirs(folder, exist_ok=True)
    earlier = {}
    for name in NAMES.values():
        path = os.path.join(folder, name)
        earlier[path] = ("the earlier %s\n" % name).encode() * 20000
        with open(path, "wb") as f:
            f.write(earlier[path])
    return earlier


@pytest.fixture(scope="module")
def imu_folder(sample_folder, tmp_path_factory):
    """The sample's stereo rig without frames: a replay of it is built and
    closed at once (it loads a map, and holds the end files, as any does)."""
    folder = str(tmp_path_factory.mktemp("rig") / "imu")
    os.makedirs(folder)
    with open(os.path.join(sample_folder, "calibration.json")) as f:
        calibration = f.read()
    with open(os.path.join(folder, "calibration.json"), "w") as f:
        f.write(calibration)
    with open(os.path.join(sample_folder, "data.jsonl")) as source, \
            open(os.path.join(folder, "data.jsonl"), "w") as f:
        lines = [line for line in source if '"frames"' not in line]
        f.writelines(lines[:100])
    return folder


def check_whole(qv, imu_folder, path, data):
    """A whole file of the run at `path` (holding `data`): the key frames a
    JSON object a line, the mesh an OBJ whose faces name its vertices and
    whose last line is complete, the map one that loads."""
    name = os.path.basename(path)
    if name == "keyframes.json":
        text = data.decode()
        assert text.endswith("\n"), "%s is cut: %r" % (path, text[-80:])
        frames = [json.loads(line) for line in text.splitlines()]
        assert frames and all("id" in frame for frame in frames), path
    elif name == "room.obj":
        text = data.decode()
        assert text.endswith("\n"), "%s is cut: %r" % (path, text[-80:])
        lines = text.splitlines()
        vertices = sum(1 for line in lines if line.startswith("v "))
        assert vertices > 0, "%s has no vertices" % path
        last = lines[-1].split()
        assert last[0] == "f" and len(last) == 4, "%s ends with %r" % (path, lines[-1])
        assert all(1 <= int(corner.split("/")[0]) <= vertices for corner in last[1:]), lines[-1]
    else:
        # Building a replay that loads it reads all of it, and refuses a map
        # that is cut anywhere.
        loaded = path + ".seen"
        with open(loaded, "wb") as f:
            f.write(data)
        try:
            qv.Replay(imu_folder, configuration={"useSlam": True, "fixedMap": True,
                                                 "mapLoadPath": loaded}).close()
        finally:
            os.remove(loaded)


class Watcher:
    """Opens and reads the three paths in a loop on its own thread (the
    native calls release the interpreter lock meanwhile), keeping every
    distinct content seen at each and every time one was not there."""

    def __init__(self, paths):
        self.paths = list(paths)
        self.folder = os.path.dirname(self.paths[0])
        self.seen = {path: set() for path in self.paths}
        self.missing = []
        self.looks_while_held = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            self.look()
        self.look()

    def look(self):
        names = os.listdir(self.folder)
        for path in self.paths:
            try:
                os.stat(path)
                with open(path, "rb") as f:
                    self.seen[path].add(f.read())
            except OSError as error:
                self.missing.append("%s: %s" % (path, error))
        if any(name.startswith(".quorvex-earlier-") for name in names):
            self.looks_while_held += 1

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stop.set()
        self.thread.join(30)
        assert not self.thread.is_alive()


def mapper_raising_on_the_final_map(output):
    if output.finalMap:
        raise ValueError("the final map")


@pytest.mark.parametrize("run", ["completes", "fails at its end"])
def test_each_path_holds_a_whole_file_while_the_run_ends(qv, sample_folder, imu_folder, tmp_path,
                                                         run):
    folder = str(tmp_path / "out")
    earlier = write_earlier(folder)
    mapper = mapper_raising_on_the_final_map if run == "fails at its end" else None
    # From where the sample starts to move: SLAM makes key frames at once.
    replay = qv.Replay(sample_folder, mapper, configuration=mesh_configuration(folder),
                       startTime=3.0)
    replay.setPlaybackSpeed(-1.0)
    with Watcher(earlier) as watcher:
        if mapper:
            with pytest.raises(ValueError) as error:
                replay.runReplay()
        else:
            replay.runReplay()
        replay.close()
    assert not watcher.missing, "%d looks found no file, the first: %s" % (
        len(watcher.missing), watcher.missing[0])
    # It looked while the end held the earlier files.
    assert watcher.looks_while_held > 0
    assert sorted(os.listdir(folder)) == sorted(NAMES.values())
    for path, seen in watcher.seen.items():
        with open(path, "rb") as f:
            now = f.read()
        if mapper:
            assert now == earlier[path]
        else:
            # Nothing but the earlier file and the run's own, which stands.
            assert seen <= {earlier[path], now}, path
        for data in seen - {earlier[path]}:
            check_whole(qv, imu_folder, path, data)
    if mapper:
        # The map was saved before the final map output: it was put in place
        # and taken back.
        assert len(watcher.seen[os.path.join(folder, "room.map")]) == 2
        assert error.value.__notes__ == [
            "The run failed, so the files it writes at its end were not put in place: "
            + "; ".join("%s %s keeps its earlier file" % (setting, os.path.join(folder, name))
                        for setting, name in NAMES.items()) + "."]


# Runs the mesh replay over the earlier files. Its final map output comes
# after the map's save and before the others': slow, so that a kill finds the
# map put in place and the others not yet. After its end it waits to be
# killed, so that a kill that comes late still finds it.
KILLED_RUN = """
import json, sys, time
import quorvex_native as qv
def mapper(output):
    if output.finalMap:
        time.sleep(0.5)
replay = qv.Replay(sys.argv[1], mapper, configuration=json.loads(sys.argv[2]), startTime=3.0)
replay.setPlaybackSpeed(-1.0)
replay.runReplay()
replay.close()
print("closed", flush=True)
time.sleep(60)
"""

SECOND_NAME = re.compile(r"\.quorvex-earlier-(\d+)-[0-9a-f]+-(.+)$")
TEMPORARY = re.compile(r"\.(.+)\.partial-(\d+)-[0-9a-f]+$")


def live_members(group):
    """The processes of a process group that did not end (zombies ended)."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            members.append(int(entry))
    return members


def inode(path):
    try:
        return os.stat(path).st_ino
    except FileNotFoundError:
        return None


def held(names, name):
    return any(SECOND_NAME.match(entry) and entry.endswith("-" + name) for entry in names)


def writing(names, name):
    return any(entry.startswith("." + name + ".partial-") for entry in names)


# When the parent kills the run, watching its folder (`replaced`: the paths
# whose file is not the earlier one any more): the end began (the first
# second name), the map is being written, the map was put in place (its
# second name still there), the mesh is being written, the mesh was put in
# place; and a while after the end began. A moment missed between two looks
# is taken as the next one.
def began(names, replaced):
    return any(SECOND_NAME.match(entry) for entry in names)


KILL_MOMENTS = {
    "end began": began,
    "map written": lambda names, replaced: writing(names, "room.map") or "room.map" in replaced,
    "map put in place": lambda names, replaced: "room.map" in replaced and held(names, "room.map"),
    "mesh written": lambda names, replaced: writing(names, "room.obj") or "room.obj" in replaced,
    "mesh put in place": lambda names, replaced: "room.obj" in replaced,
    "0.2 s after the end began": began,
}
# What a kill at the moment finds put in place for sure.
REPLACED_AT = {"map put in place": "room.map", "mesh put in place": "room.obj"}


@pytest.mark.parametrize("moment", list(KILL_MOMENTS))
def test_a_run_killed_while_it_ends(qv, sample_folder, imu_folder, tmp_path, capfd, moment):
    folder = str(tmp_path / "out")
    earlier = write_earlier(folder)
    paths = {name: os.path.join(folder, name) for name in NAMES.values()}
    first = {name: inode(path) for name, path in paths.items()}
    configuration = mesh_configuration(folder)
    fired = KILL_MOMENTS[moment]
    log = tmp_path / "child.log"
    unreadable = []
    with open(log, "w") as output:
        child = subprocess.Popen([sys.executable, "-c", KILLED_RUN, sample_folder,
                                  json.dumps(configuration)], stdout=output, stderr=output,
                                 env=os.environ, start_new_session=True)
    try:
        deadline = time.monotonic() + 90
        while True:
            names = os.listdir(folder)
            # Another process reading the paths meanwhile always finds a file.
            for path in paths.values():
                try:
                    open(path, "rb").close()
                except OSError as error:
                    unreadable.append("%s: %s" % (path, error))
            replaced = {name for name, path in paths.items() if inode(path) != first[name]}
            if fired(names, replaced):
                break
            if child.poll() is not None or time.monotonic() > deadline:
                pytest.fail("the kill moment (%s) never came; the run %s; its output:\n%s"
                            % (moment, "ended" if child.poll() is not None else "goes on",
                               log.read_text()))
        if moment.startswith("0.2 s"):
            time.sleep(0.2)
        os.killpg(child.pid, signal.SIGKILL)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
        child.wait(30)
        deadline = time.monotonic() + 10
        while live_members(child.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
    assert live_members(child.pid) == [], "the run's processes outlived its kill"
    assert child.returncode == -signal.SIGKILL, "the run %s; its output:\n%s" % (
        ending(child.returncode), log.read_text())
    assert not unreadable, "%d opens found no file, the first: %s" % (
        len(unreadable), unreadable[0])

    # Each path holds its earlier file or the run's whole one.
    standing = {}
    for name, path in paths.items():
        assert os.path.isfile(path), "the kill left no file at %s" % path
        with open(path, "rb") as f:
            standing[path] = f.read()
        if standing[path] != earlier[path]:
            check_whole(qv, imu_folder, path, standing[path])
    if moment in REPLACED_AT:
        path = paths[REPLACED_AT[moment]]
        assert standing[path] != earlier[path]

    # What the killed end left: only its second names and temporary files,
    # each second name the earlier file.
    left = sorted(set(os.listdir(folder)) - set(NAMES.values()))
    seconds = []
    for name in left:
        second = SECOND_NAME.match(name)
        temporary = TEMPORARY.match(name)
        if second and int(second.group(1)) == child.pid and second.group(2) in paths:
            with open(os.path.join(folder, name), "rb") as f:
                assert f.read() == earlier[paths[second.group(2)]], name
            seconds.append(name)
        elif not (temporary and int(temporary.group(2)) == child.pid
                  and temporary.group(1) in paths):
            pytest.fail("the killed run left %s" % name)
    differing = [os.path.join(folder, name) for name in seconds
                 if standing[paths[SECOND_NAME.match(name).group(2)]]
                 != earlier[paths[SECOND_NAME.match(name).group(2)]]]
    if moment == "map put in place":
        assert any(path.endswith("-room.map") for path in differing), left

    # The next run that holds the paths: built and closed at once.
    capfd.readouterr()
    qv.Replay(imu_folder, configuration=configuration).close()
    warnings = [line for line in capfd.readouterr().err.splitlines()
                if line.startswith("Quorvex WARN:")]
    assert sorted(os.listdir(folder)) == sorted(list(NAMES.values())
                                                + [os.path.basename(path) for path in differing])
    for path in differing:
        assert len([line for line in warnings if path in line]) == 1, (path, warnings)
    assert len(warnings) == (1 if differing else 0), warnings
    for path, data in standing.items():
        with open(path, "rb") as f:
            assert f.read() == data, path
