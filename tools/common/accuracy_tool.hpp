// quorvex_accuracy as a function, so that tests run it in-process: makes the
// chosen recordings once, replays each through each chosen back-end mode in
// a child process of its own (the worker program, started with "--worker"),
// pinned to one CPU and stopped after a time limit, and prints one Markdown
// table. The program owns the sequences (the generator that makes them is
// test tooling) and passes them in.
//
// A worker ends with its parent (it is killed when the thread that started
// it ends) and starts no workers of its own: its environment holds
// ACCURACY_WORKER_MARKER, and a table run in a process that has it is
// refused. A table run stopped by SIGINT, SIGTERM or SIGHUP (while the
// recordings are made too) stops its workers, removes its temporary folder
// (the workers' temporary files are made in it) and leaves --json as it
// was; a signal once --json is put in place (without it, once every replay
// ran) changes nothing. List options refuse an empty entry and one given
// twice.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace tools {

// The environment variable set for a worker.
constexpr const char *ACCURACY_WORKER_MARKER = "QUORVEX_ACCURACY_WORKER";

struct AccuracySequence {
  // Short name for the command line, such as "v1-rest".
  std::string name;
  // What the table shows: how to make the same recording by hand.
  std::string label;
};

struct AccuracyToolSetup {
  // In table order; all of them by default.
  std::vector<AccuracySequence> sequences;
  // Writes the named sequence's recording into `folder` unless a finished
  // one is there; true when it was written.
  std::function<bool(const std::string &sequence, const std::string &folder)> makeRecording;
  // Started for each replay with "--worker --recording FOLDER --modes MODE
  // --result FILE"; it writes the figures' JSON to FILE and exits 0, or says
  // why not on its standard error and exits non-zero. The program names
  // itself ("/proc/self/exe"); a table run without one is refused.
  std::string workerProgram;
};

// `args` excludes the program name. Returns the exit code: 0 when every row
// was measured, 1 on an error or when a replay failed to run or to finish
// (the table is printed all the same), 2 on a usage error, 128 + the signal
// when interrupted.
int runAccuracyTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
                    const AccuracyToolSetup &setup);

}  // namespace tools
