"""The interpreter ends while a daemon thread is inside a long call
(Replay.runReplay, calibration.run). Once the interpreter is finalizing it
ends a thread that asks for its lock by unwinding its stack; that unwind
going through a destructor taking the lock back, or through a catch-all that
swallows it, aborted the process ("terminate called without an active
exception", "FATAL: exception not rethrown") in some of the runs. Each script
runs ten times in child interpreters with a time limit."""
import os
import subprocess
import sys

import pytest

from conftest import ending

RUNS = 10

REPLAY = """
import sys, threading, time
import quorvex_native as q
replay = q.Replay(sys.argv[1])
threading.Thread(target=replay.runReplay, daemon=True).start()
time.sleep(0.5)
print("main ends", flush=True)
"""

CALIBRATION = """
import argparse, os, sys, threading, time
import quorvex_native as q
folder = sys.argv[1]
parser = argparse.ArgumentParser()
q.calibration.define_args(parser)
args = q.calibration.convert_args(parser.parse_args([
    os.path.join(folder, "views.mkv"), "--tag_size", "0.04",
    "--output", os.path.join(folder, "out", "calibration.json")]))
threading.Thread(target=lambda: q.calibration.run(args), daemon=True).start()
time.sleep(0.5)
print("main ends", flush=True)
"""


def run_repeatedly(script, *args):
    failures = []
    for run in range(RUNS):
        try:
            result = subprocess.run([sys.executable, "-c", script] + list(args),
                                    capture_output=True, text=True, env=os.environ, timeout=60)
        except subprocess.TimeoutExpired as expired:
            pytest.fail("run %d: no end within 60 s; output:\n%s\n%s"
                        % (run, expired.stdout, expired.stderr))
        if result.returncode != 0 or "main ends" not in result.stdout:
            failures.append("run %d %s:\n%s%s" % (run, ending(result.returncode), result.stdout,
                                                  result.stderr))
    assert not failures, "%d of %d runs failed; %s" % (len(failures), RUNS, failures[0])


def test_exit_while_a_daemon_thread_runs_a_replay(sample_folder):
    # Paced by its frames: the run is still going when the script ends.
    run_repeatedly(REPLAY, sample_folder)


def test_exit_while_a_daemon_thread_runs_a_calibration(ffmpeg, tmp_path):
    import quorvex_test_calibration as views

    views.write_views_video(str(tmp_path / "views.mkv"), 40, 41)
    os.mkdir(tmp_path / "out")
    run_repeatedly(CALIBRATION, str(tmp_path))
