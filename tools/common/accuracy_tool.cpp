#include "tools/common/accuracy_tool.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "quorvex/types.hpp"
#include "replay/replay_construction.hpp"
#include "tools/common/accuracy.hpp"
#include "tools/common/arguments.hpp"
#include "tools/common/interruption.hpp"
#include "tools/common/replay_run.hpp"
#include "tools/common/run_leftovers.hpp"
#include "tools/common/tilde_paths.hpp"
#include "util/checked_file.hpp"
#include "util/file_plan.hpp"
#include "util/logging.hpp"
#include "util/number_text.hpp"

namespace tools {

namespace {

const char *const USAGE =
    "usage: quorvex_accuracy [options]\n"
    "Replays a fixed set of synthetic recordings (made on first use and cached in\n"
    "$XDG_CACHE_HOME/quorvex or ~/.cache/quorvex) through each back-end mode and prints\n"
    "ATE, RPE, ms per frame, outputs per frame and the final map's key-frame ATE as a\n"
    "Markdown table. Each replay runs in a child process pinned to one CPU. Exits 1\n"
    "when a replay failed to run or was stopped (its row says why); the engine's\n"
    "refusal of the switch modes (graph-solver, graph-slam-switch), by design, is no\n"
    "failure.\n"
    "  --sequences LIST   comma list of sequences (default all): v1-rest, v1-moving,\n"
    "                     figure-eight, loop, sample\n"
    "  --modes LIST       comma list of modes (default all): ekf, ekf-slam,\n"
    "                     ekf-slam-map-updates, graph-slam, graph-slam-light,\n"
    "                     graph-solver, graph-slam-switch\n"
    "  --jobs N           replays at a time (default 1), each on a CPU of its own\n"
    "  --cpus LIST        CPUs to pin the replays to, such as 2-5 or 2,4, each one this\n"
    "                     process may use (default all it may use)\n"
    "  --timeout S        a replay still running after S seconds is stopped and its\n"
    "                     row marked (default 900)\n"
    "  --cache FOLDER     where the recordings are kept\n"
    "  --json FILE        also write the rows as JSON, put in place when every replay\n"
    "                     ran; a run with a failed replay, or one interrupted (Ctrl-C,\n"
    "                     SIGTERM, SIGHUP), leaves FILE as it was. A device or the\n"
    "                     standard output (/dev/stdout) is written where it is\n"
    "  --worker           (used by the program itself) replay --recording FOLDER in\n"
    "                     --modes NAME and write the figures to --result FILE\n"
    "Each option is given at most once.\n";

// A CPU number; UsageError otherwise.
int parseCpu(const std::string &text) {
  if (text.empty() || text.size() > 6 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError("--cpus: bad CPU `" + text + "`");
  }
  const int cpu = std::stoi(text);
  if (cpu >= CPU_SETSIZE) throw UsageError("--cpus: no such CPU `" + text + "`");
  return cpu;
}

std::vector<int> usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// 0, 1, 2, 3, 6 -> "0-3,6".
std::string cpuListText(const std::vector<int> &cpus) {
  std::string text;
  for (size_t i = 0; i < cpus.size();) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!text.empty()) text += ",";
    text += std::to_string(cpus[i]);
    if (j > i) text += "-" + std::to_string(cpus[j]);
    i = j + 1;
  }
  return text;
}

// "2-5,7" (`items` 2-5 and 7 of `text`) -> 2, 3, 4, 5, 7: CPUs this process
// may use, none twice (two replays on one CPU would time each other).
std::vector<int> chosenCpus(const std::string &text, const std::vector<std::string> &items,
                            const std::vector<int> &usable) {
  std::vector<int> cpus;
  for (const std::string &item : items) {
    const size_t dash = item.find('-');
    const int first = parseCpu(item.substr(0, dash));
    const int last = dash == std::string::npos ? first : parseCpu(item.substr(dash + 1));
    if (last < first) throw UsageError("--cpus: bad CPU range `" + item + "`");
    for (int cpu = first; cpu <= last; ++cpu) {
      if (std::find(usable.begin(), usable.end(), cpu) == usable.end()) {
        util::throwError("--cpus %s: this process may not run on CPU %d; it may use %s",
                         text.c_str(), cpu, cpuListText(usable).c_str());
      }
      if (std::find(cpus.begin(), cpus.end(), cpu) != cpus.end()) {
        util::throwError("--cpus %s names CPU %d twice", text.c_str(), cpu);
      }
      cpus.push_back(cpu);
    }
  }
  if (cpus.empty()) throw UsageError("--cpus names no CPU");
  return cpus;
}

std::string processorModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "unknown processor";
}

// The last non-empty line of a child's log: what it said before failing.
std::string lastLine(const std::string &path) {
  std::ifstream file(path);
  std::string line, last;
  while (std::getline(file, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

// Puts `file` in place at the run's moment of completion. A file is written
// whole first, so that the moment comes just before its rename; a device or
// a stream (/dev/stdout) is written where it is, so only after the moment.
void commitAtCompletion(util::CheckedFile &file, const InterruptGuard &interrupt) {
  if (!file.inPlace()) file.finish();
  interrupt.complete();
  file.commit();
}

int runWorker(const Arguments &a, std::ostream &out) {
  if (!a.has("recording") || !a.has("modes") || !a.has("result")) {
    throw UsageError("--worker needs --recording, --modes and --result");
  }
  for (const char *option : {"sequences", "jobs", "cpus", "timeout", "cache", "json"}) {
    if (a.has(option)) {
      throw UsageError(std::string("--") + option + " belongs to the table, not to --worker");
    }
  }
  const AccuracyMode *mode = findAccuracyMode(a.text("modes"));
  if (!mode) throw UsageError("--modes: unknown mode `" + a.text("modes") + "`");
  const std::string recording = a.text("recording");
  const std::string result = a.text("result");
  {
    // The result is written once the replay has run: refused now, not after it.
    util::FilePlan files;
    files.addRead("--recording", recording, util::FilePlan::Kind::FOLDER);
    replay::addRecordingReads(files, recording,
                              replay::findRecordingFile(recording, "vio_config.yaml"),
                              replay::findRecordingFile(recording, "calibration.json"));
    files.addWrite("--result", result);
    files.check();
    files.makeFolders();
  }
  const InterruptGuard interrupt;
  const AccuracyFigures figures =
      measureAccuracy(recording, *mode, [&interrupt] { interrupt.check(); });
  util::CheckedFile file(result, "--result");
  file.stream() << toJson(figures).dump() << "\n";
  // The worker's moment of completion: a signal after it changes nothing.
  commitAtCompletion(file, interrupt);
  out << "done\n";
  return 0;
}

struct Cell {
  const AccuracySequence *sequence = nullptr;
  const AccuracyMode *mode = nullptr;
  std::string recording;
  std::string resultPath, logPath;
  pid_t pid = -1;
  int cpu = -1;
  std::chrono::steady_clock::time_point started;
  AccuracyRow row;
};

// What a child reports through its pipe when it cannot become the worker.
enum StartStep { PIN = 1, LOG = 2, EXEC = 3 };

// The environment of a worker: this process's, with the worker marker and
// `temporary` for the temporary files (removed with it, whatever becomes of
// the worker).
std::vector<std::string> workerEnvironment(const std::string &temporary) {
  const std::string marker = std::string(ACCURACY_WORKER_MARKER) + "=";
  std::vector<std::string> environment;
  for (char **variable = environ; variable && *variable; ++variable) {
    const std::string item = *variable;
    if (item.rfind(marker, 0) != 0 && item.rfind("TMPDIR=", 0) != 0) environment.push_back(item);
  }
  environment.push_back(marker + std::to_string(getpid()));
  environment.push_back("TMPDIR=" + temporary);
  return environment;
}

// Starts the worker for the cell, pinned to `cpu`, its standard output and
// error going to the cell's log, with `environment`. A child that cannot pin
// itself or start the worker reports the step and errno through a pipe that
// a successful exec closes: a "Quorvex error: ..." saying why. The worker is
// killed when the calling thread ends (the parent killed, say); one whose
// parent ended before it could ask for that does not start.
pid_t startWorker(const std::string &program, const Cell &cell, int cpu,
                  const std::vector<std::string> &environment) {
  const std::vector<std::string> args = {program,        "--worker",     "--recording",
                                         cell.recording, "--modes",      cell.mode->name,
                                         "--result",     cell.resultPath};
  std::vector<char *> argv, envp;
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  for (const std::string &item : environment) envp.push_back(const_cast<char *>(item.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = getpid();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  const int log = open(cell.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) util::throwError("Cannot write %s: %s", cell.logPath.c_str(), std::strerror(errno));
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(log);
    util::throwError("Cannot start a replay process: %s", std::strerror(errno));
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    int failure[2] = {0, 0};
    // The parent may have gone before the request: then it is not there to
    // wait for the worker either.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
    if (sched_setaffinity(0, sizeof(set), &set) != 0) {
      failure[0] = PIN;
    } else if (dup2(log, 1) < 0 || dup2(log, 2) < 0) {
      failure[0] = LOG;
    } else {
      execve(argv[0], argv.data(), envp.data());
      failure[0] = EXEC;
    }
    failure[1] = errno;
    if (write(report[1], failure, sizeof(failure)) < 0) _exit(126);
    _exit(127);
  }
  const int forkError = errno;
  close(report[1]);
  close(log);
  if (pid < 0) {
    close(report[0]);
    util::throwError("Cannot start a replay process: %s", std::strerror(forkError));
  }
  int failure[2] = {0, 0};
  ssize_t got;
  do {
    got = read(report[0], failure, sizeof(failure));
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got <= 0) return pid;
  waitpid(pid, nullptr, 0);
  const char *reason = std::strerror(failure[1]);
  switch (failure[0]) {
    case PIN:
      util::throwError("cannot pin the replay to CPU %d: %s", cpu, reason);
    case LOG:
      util::throwError("cannot send the replay's output to %s: %s", cell.logPath.c_str(), reason);
    default:
      util::throwError("cannot run %s: %s", program.c_str(), reason);
  }
}

void finishCell(Cell &cell, int status, bool stopped, double limit) {
  if (stopped) {
    cell.row.failure = "stopped after " + util::numberText(limit) + " s";
    return;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    try {
      std::ifstream file(cell.resultPath);
      std::stringstream text;
      text << file.rdbuf();
      cell.row.figures = accuracyFiguresFromJson(nlohmann::json::parse(text.str()));
      return;
    } catch (const std::exception &e) {
      cell.row.failure = std::string("unreadable result: ") + e.what();
      return;
    }
  }
  std::string reason = WIFSIGNALED(status)
                           ? util::formatString("ended by signal %d", WTERMSIG(status))
                           : util::formatString("exit code %d", WEXITSTATUS(status));
  const std::string said = lastLine(cell.logPath);
  if (!said.empty()) reason += ": " + said;
  cell.row.failure = reason;
}

// The engine's own refusal of a mode it refuses by design: the row shows it.
bool refusedByDesign(const Cell &cell) {
  const std::string &refusal = cell.mode->refusal;
  return !refusal.empty() && cell.row.failure.rfind("exit code 1: " + refusal, 0) == 0;
}

int runTable(const Arguments &a, std::ostream &out, std::ostream &log,
             const AccuracyToolSetup &setup) {
  // Every step, the recordings made on first use included, stops at a
  // signal: the workers are stopped and the temporary folder goes.
  const InterruptGuard interrupt;
  if (const char *parent = std::getenv(ACCURACY_WORKER_MARKER)) {
    // A worker that took table arguments would start workers in turn.
    util::throwError(
        "this process was started as a replay worker of quorvex_accuracy (process %s; %s is "
        "set), and a worker starts no replays of its own.",
        parent, ACCURACY_WORKER_MARKER);
  }
  if (setup.workerProgram.empty()) util::throwError("quorvex_accuracy has no worker program set.");
  if (a.has("recording") || a.has("result")) {
    throw UsageError("--recording and --result belong to --worker");
  }
  std::vector<const AccuracySequence *> chosenSequences;
  if (a.has("sequences")) {
    for (const std::string &name : a.list("sequences")) {
      const auto found = std::find_if(setup.sequences.begin(), setup.sequences.end(),
                                      [&](const AccuracySequence &s) { return s.name == name; });
      if (found == setup.sequences.end()) {
        throw UsageError("--sequences: unknown sequence `" + name + "`");
      }
      chosenSequences.push_back(&*found);
    }
  } else {
    for (const AccuracySequence &sequence : setup.sequences) chosenSequences.push_back(&sequence);
  }
  std::vector<const AccuracyMode *> chosenModes;
  if (a.has("modes")) {
    for (const std::string &name : a.list("modes")) {
      const AccuracyMode *mode = findAccuracyMode(name);
      if (!mode) throw UsageError("--modes: unknown mode `" + name + "`");
      chosenModes.push_back(mode);
    }
  } else {
    for (const AccuracyMode &mode : accuracyModes()) chosenModes.push_back(&mode);
  }
  if (chosenSequences.empty() || chosenModes.empty()) {
    throw UsageError("no sequence or no mode chosen");
  }
  const long long jobs = a.integer("jobs", 1);
  if (jobs < 1 || jobs > 256) throw UsageError("--jobs must be 1 to 256");
  const double limit = a.number("timeout", 900);
  if (!(limit > 0)) throw UsageError("--timeout must be positive");
  const std::vector<int> usable = usableCpus();
  const std::vector<int> cpus =
      a.has("cpus") ? chosenCpus(a.text("cpus"), a.list("cpus"), usable) : usable;
  if (cpus.size() < static_cast<size_t>(jobs)) {
    throw UsageError("--jobs " + std::to_string(jobs) + " needs as many CPUs, have " +
                     std::to_string(cpus.size()));
  }
  const std::string cache = a.text("cache", cacheFolder());
  {
    util::FilePlan named;
    named.addWrite("--cache", a.text("cache"), util::FilePlan::Kind::FOLDER);
    named.addWrite("--json", a.text("json"));
    warnAboutTildePaths(named);
  }
  const auto recordingFolder = [&cache](const AccuracySequence &sequence) {
    return cache + "/accuracy-" + quorvex::getSdkVersion() + "-" + sequence.name;
  };
  if (a.has("json")) {
    // The table is written once every replay has run: refused now, not after
    // hours of replays. It must not be a file of a cached recording.
    util::FilePlan files;
    for (const AccuracySequence *sequence : chosenSequences) {
      const std::string folder = recordingFolder(*sequence);
      if (!std::filesystem::is_directory(folder)) continue;
      replay::addRecordingReads(files, folder, replay::findRecordingFile(folder, "vio_config.yaml"),
                                replay::findRecordingFile(folder, "calibration.json"));
    }
    files.addWrite("--json", a.text("json"));
    files.check();
  }

  // Recordings first, one at a time, rendered on the job count's threads.
  std::vector<std::string> recordings;
  for (const AccuracySequence *sequence : chosenSequences) {
    const std::string folder = recordingFolder(*sequence);
    log << "recording " << sequence->name << ": " << openablePath(folder) << std::endl;
    try {
      if (setup.makeRecording(sequence->name, folder)) {
        log << "  made from the synthetic sequence generator" << std::endl;
      }
    } catch (const std::filesystem::filesystem_error &e) {
      util::throwError("Cannot make the recording %s (--cache %s): %s", folder.c_str(),
                       cache.c_str(), e.code().message().c_str());
    }
    recordings.push_back(folder);
  }

  interrupt.check();
  const PrivateFolder work;
  const std::vector<std::string> environment = workerEnvironment(work.path());
  std::vector<Cell> cells;
  for (size_t s = 0; s < chosenSequences.size(); ++s) {
    for (const AccuracyMode *mode : chosenModes) {
      Cell cell;
      cell.sequence = chosenSequences[s];
      cell.mode = mode;
      cell.recording = recordings[s];
      cell.row.sequence = cell.sequence->label;
      cell.row.mode = mode->label;
      const std::string stem = work.path() + "/" + cell.sequence->name + "-" + mode->name;
      cell.resultPath = stem + ".json";
      cell.logPath = stem + ".log";
      cells.push_back(cell);
    }
  }

  const auto report = [&log](const Cell &cell, double seconds) {
    const AccuracyFigures &f = cell.row.figures;
    std::string result = cell.row.failure;
    if (result.empty()) {
      result = std::isfinite(f.ateRms) ? util::formatString("ATE %.4f m", f.ateRms)
                                       : "too few outputs to judge";
      if (std::isfinite(f.msPerFrame))
        result += util::formatString(", %.1f ms per frame", f.msPerFrame);
    }
    log << cell.sequence->name << " x " << cell.mode->name << ": " << result << " ("
        << util::formatString("%.0f s", seconds) << ")" << std::endl;
  };
  std::vector<int> freeCpus(cpus.begin(), cpus.begin() + jobs);
  std::vector<Cell *> running;
  // Workers still running when the loop is left (interrupted, or an error)
  // are stopped before their folder goes; by a hurried end of the program
  // too. A worker is started, and reaped, while a hurried end waits: it
  // never misses one, nor kills a process that is no longer the worker.
  const auto stopAll = [&running] {
    for (Cell *cell : running) {
      kill(cell->pid, SIGKILL);
      while (waitpid(cell->pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  };
  const Leftover workers(stopAll);
  struct StopWorkers {
    std::vector<Cell *> &running;
    const std::function<void()> stop;
    ~StopWorkers() {
      const std::unique_lock<std::recursive_mutex> hold = holdLeftovers();
      stop();
      running.clear();
    }
  } stopWorkers{running, stopAll};
  size_t next = 0;
  while (next < cells.size() || !running.empty()) {
    interrupt.check();
    while (next < cells.size() && !freeCpus.empty()) {
      Cell &cell = cells[next++];
      cell.cpu = freeCpus.back();
      cell.started = std::chrono::steady_clock::now();
      try {
        const std::unique_lock<std::recursive_mutex> hold = holdLeftovers();
        cell.pid = startWorker(setup.workerProgram, cell, cell.cpu, environment);
        running.push_back(&cell);
      } catch (const std::exception &e) {
        cell.row.failure = "could not start: " + util::errorReason(e);
        report(cell, 0);
        continue;
      }
      freeCpus.pop_back();
      log << cell.sequence->name << " x " << cell.mode->name << ": started on CPU " << cell.cpu
          << std::endl;
    }
    if (running.empty()) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto it = running.begin(); it != running.end();) {
      Cell &cell = **it;
      int status = 0;
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - cell.started).count();
      bool stopped = false;
      {
        const std::unique_lock<std::recursive_mutex> hold = holdLeftovers();
        pid_t done = waitpid(cell.pid, &status, WNOHANG);
        if (done == 0 && seconds > limit) {
          kill(cell.pid, SIGKILL);
          done = waitpid(cell.pid, &status, 0);
          stopped = true;
        }
        if (done == 0) {
          ++it;
          continue;
        }
        it = running.erase(it);
      }
      finishCell(cell, status, stopped, limit);
      report(cell, seconds);
      freeCpus.push_back(cell.cpu);
    }
  }

  // Without --json the run is complete once every replay ran: a signal
  // while the table is printed changes nothing.
  if (a.has("json")) {
    interrupt.check();
  } else {
    interrupt.complete();
  }
  std::vector<AccuracyRow> rows;
  size_t failed = 0;
  for (Cell &cell : cells) {
    // The table is Markdown: a '|' would split the cell.
    std::replace(cell.row.failure.begin(), cell.row.failure.end(), '|', '/');
    if (!cell.row.failure.empty() && !refusedByDesign(cell)) ++failed;
    rows.push_back(cell.row);
  }
  std::string command = "quorvex_accuracy";
  for (const char *option : {"sequences", "modes", "jobs", "cpus", "timeout"}) {
    if (a.has(option)) command += std::string(" --") + option + " " + a.text(option);
  }
  out << "Command: `" << command << "`; one CPU per replay; machine: " << processorModel() << ", "
      << std::thread::hardware_concurrency() << " logical CPUs; version "
      << quorvex::getSdkVersion() << ".\n\n";
  out << formatAccuracyTable(rows);
  if (failed > 0) {
    // Like the main command's results, an earlier table is kept unless the
    // run completes.
    const std::string kept =
        a.has("json") ? "; --json " + a.text("json") + " is left as it was" : std::string();
    throw util::makeError(
        util::formatString("%zu of %zu replays failed to run or to finish: see their rows%s",
                           failed, cells.size(), kept.c_str()));
  }
  if (a.has("json")) {
    nlohmann::json all = nlohmann::json::array();
    for (const Cell &cell : cells) {
      nlohmann::json row = {{"sequence", cell.sequence->name}, {"mode", cell.mode->name}};
      if (cell.row.failure.empty()) {
        row["figures"] = toJson(cell.row.figures);
      } else {
        row["failure"] = cell.row.failure;
      }
      all.push_back(row);
    }
    // A table in a folder that is not there yet is made with it, checked
    // before the replays.
    util::FilePlan table;
    table.addWrite("--json", a.text("json"));
    table.makeFolders();
    // Put in place in one step: an interrupted or failed write leaves the
    // earlier table. The run's moment of completion: a signal before it
    // leaves --json as it was, one after it changes nothing. Written while
    // a hurried end waits, which then finds the temporary file removed.
    const std::unique_lock<std::recursive_mutex> hold = holdLeftovers();
    util::CheckedFile file(a.text("json"), "--json");
    file.stream() << all.dump(2) << "\n";
    commitAtCompletion(file, interrupt);
  }
  return 0;
}

}  // namespace

int runAccuracyTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
                    const AccuracyToolSetup &setup) {
  const auto command = [&](const std::vector<std::string> &arguments, std::ostream &output) {
    const Arguments a(
        arguments,
        {"sequences", "modes", "jobs", "cpus", "timeout", "cache", "json", "recording", "result"},
        {"worker", "help"});
    if (a.flag("help")) {
      output << USAGE;
      return 0;
    }
    const std::string afterInterruption =
        a.flag("worker")
            ? "the replay stopped; --result " + a.text("result") + " is left as it was."
            : "the replays are stopped and their files removed" +
                  (a.has("json") ? "; --json " + a.text("json") + " is left as it was"
                                 : std::string()) +
                  ".";
    try {
      return runInterruptibly(
          [&] { return a.flag("worker") ? runWorker(a, output) : runTable(a, output, err, setup); },
          afterInterruption);
    } catch (const Interrupted &e) {
      err << e.what() << ": " << afterInterruption << "\n";
      return 128 + e.signal;
    }
  };
  return runCommand(command, USAGE, args, out, err);
}

}  // namespace tools
