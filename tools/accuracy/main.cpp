// quorvex_accuracy: the project's accuracy table. Makes a fixed set of
// synthetic recordings once (cached beside the sample), replays each through
// each back-end mode in a child process of its own, pinned to one CPU and
// stopped after a time limit, and prints one Markdown table.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvex/types.hpp"
#include "synthetic/sample.hpp"
#include "tools/common/accuracy.hpp"
#include "tools/common/arguments.hpp"
#include "tools/common/replay_run.hpp"
#include "util/logging.hpp"

namespace {

const char *const USAGE =
    "usage: quorvex_accuracy [options]\n"
    "Replays a fixed set of synthetic recordings (made on first use and cached in\n"
    "$XDG_CACHE_HOME/quorvex or ~/.cache/quorvex) through each back-end mode and prints\n"
    "ATE, RPE, ms per frame, outputs per frame and the final map's key-frame ATE as a\n"
    "Markdown table. Each replay runs in a child process pinned to one CPU.\n"
    "  --sequences LIST   comma list of sequences (default all): v1-rest, v1-moving,\n"
    "                     figure-eight, loop, sample\n"
    "  --modes LIST       comma list of modes (default all): ekf, ekf-slam,\n"
    "                     ekf-slam-map-updates, graph-slam, graph-slam-light,\n"
    "                     graph-solver, graph-slam-switch\n"
    "  --jobs N           replays at a time (default 1), each on a CPU of its own\n"
    "  --cpus LIST        CPUs to pin the replays to, such as 2-5 or 2,4 (default the\n"
    "                     CPUs this process may use)\n"
    "  --timeout S        a replay still running after S seconds is stopped and its\n"
    "                     row marked (default 900)\n"
    "  --cache FOLDER     where the recordings are kept\n"
    "  --json FILE        also write the rows as JSON\n"
    "  --worker           (used by the program itself) replay --recording FOLDER in\n"
    "                     --modes NAME and write the figures to --result FILE\n";

struct Sequence {
  std::string name;
  // What the table shows: how to make the same recording by hand.
  std::string label;
  synthetic::SequenceConfig config;
};

const std::vector<Sequence> &sequences() {
  static const std::vector<Sequence> list = {
      {"v1-rest", "V1 0-60 s, from rest (`--start 0 --duration 60 --seed 5`)",
       synthetic::eurocSlice(0, 60, 5)},
      {"v1-moving", "V1 30-80 s, starts at 1.8 m/s (`--start 30 --duration 50 --seed 3`)",
       synthetic::eurocSlice(30, 50, 3)},
      {"figure-eight", "figure-eight 60 s (`--trajectory figure-eight --duration 60`)",
       synthetic::parametricSequence(synthetic::TrajectoryKind::FIGURE_EIGHT, 60)},
      {"loop", "loop 60 s (`--trajectory loop --duration 60`)",
       synthetic::parametricSequence(synthetic::TrajectoryKind::LOOP, 60)},
      {"sample", "the bundled 12 s sample", synthetic::sampleSequenceConfig(12.0)},
  };
  return list;
}

const Sequence &findSequence(const std::string &name) {
  for (const Sequence &sequence : sequences()) {
    if (sequence.name == name) return sequence;
  }
  throw tools::UsageError("unknown sequence `" + name + "`");
}

// A CPU number; UsageError otherwise.
int parseCpu(const std::string &text) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
    throw tools::UsageError("bad CPU `" + text + "`");
  }
  const int cpu = std::stoi(text);
  if (cpu >= CPU_SETSIZE) throw tools::UsageError("no such CPU `" + text + "`");
  return cpu;
}

// "2-5,7" -> 2, 3, 4, 5, 7.
std::vector<int> parseCpus(const std::string &text) {
  std::vector<int> cpus;
  for (const std::string &item : tools::splitList(text)) {
    const size_t dash = item.find('-');
    const int first = parseCpu(item.substr(0, dash));
    const int last = dash == std::string::npos ? first : parseCpu(item.substr(dash + 1));
    if (last < first) throw tools::UsageError("bad CPU range `" + item + "`");
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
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

int runWorker(const tools::Arguments &a, std::ostream &out) {
  if (!a.has("recording") || !a.has("modes") || !a.has("result")) {
    throw tools::UsageError("--worker needs --recording, --modes and --result");
  }
  const tools::AccuracyMode *mode = tools::findAccuracyMode(a.text("modes"));
  if (!mode) throw tools::UsageError("unknown mode `" + a.text("modes") + "`");
  const tools::AccuracyFigures figures = tools::measureAccuracy(a.text("recording"), *mode);
  const std::string partial = a.text("result") + ".partial";
  std::ofstream(partial) << tools::toJson(figures).dump() << "\n";
  std::filesystem::rename(partial, a.text("result"));
  out << "done\n";
  return 0;
}

struct Cell {
  const Sequence *sequence = nullptr;
  const tools::AccuracyMode *mode = nullptr;
  std::string recording;
  std::string resultPath, logPath;
  pid_t pid = -1;
  int cpu = -1;
  std::chrono::steady_clock::time_point started;
  tools::AccuracyRow row;
};

// Starts the program itself as a worker for the cell, pinned to `cpu`, its
// standard output and error going to the cell's log.
pid_t startWorker(const Cell &cell, int cpu) {
  const std::vector<std::string> args = {
      "quorvex_accuracy", "--worker",          "--recording", cell.recording,
      "--modes",          cell.mode->name,     "--result",    cell.resultPath};
  std::vector<char *> argv;
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  const int log = open(cell.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) util::throwError("Cannot write %s", cell.logPath.c_str());
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (sched_setaffinity(0, sizeof(set), &set) != 0) _exit(125);
    if (dup2(log, 1) < 0 || dup2(log, 2) < 0) _exit(125);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  close(log);
  if (pid < 0) util::throwError("Cannot start a replay process: %s", std::strerror(errno));
  return pid;
}

void finishCell(Cell &cell, int status, bool stopped, double limit) {
  cell.row.sequence = cell.sequence->label;
  cell.row.mode = cell.mode->label;
  if (stopped) {
    cell.row.failure = util::formatString("stopped after %.0f s", limit);
    return;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    try {
      std::ifstream file(cell.resultPath);
      std::stringstream text;
      text << file.rdbuf();
      cell.row.figures = tools::accuracyFiguresFromJson(nlohmann::json::parse(text.str()));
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
  // The table is Markdown: a '|' would split the cell.
  std::replace(reason.begin(), reason.end(), '|', '/');
  cell.row.failure = reason;
}

int runTable(const tools::Arguments &a, std::ostream &out) {
  std::vector<const Sequence *> chosenSequences;
  for (const std::string &name :
       tools::splitList(a.text("sequences", "v1-rest,v1-moving,figure-eight,loop,sample"))) {
    chosenSequences.push_back(&findSequence(name));
  }
  std::vector<const tools::AccuracyMode *> chosenModes;
  if (a.has("modes")) {
    for (const std::string &name : tools::splitList(a.text("modes"))) {
      const tools::AccuracyMode *mode = tools::findAccuracyMode(name);
      if (!mode) throw tools::UsageError("unknown mode `" + name + "`");
      chosenModes.push_back(mode);
    }
  } else {
    for (const tools::AccuracyMode &mode : tools::accuracyModes()) chosenModes.push_back(&mode);
  }
  if (chosenSequences.empty() || chosenModes.empty()) {
    throw tools::UsageError("no sequence or no mode chosen");
  }
  const long long jobs = a.integer("jobs", 1);
  if (jobs < 1 || jobs > 256) throw tools::UsageError("--jobs must be 1 to 256");
  const double limit = a.number("timeout", 900);
  if (!(limit > 0)) throw tools::UsageError("--timeout must be positive");
  const std::vector<int> cpus = a.has("cpus") ? parseCpus(a.text("cpus")) : allowedCpus();
  if (cpus.size() < static_cast<size_t>(jobs)) {
    throw tools::UsageError("--jobs " + std::to_string(jobs) + " needs as many CPUs, have " +
                            std::to_string(cpus.size()));
  }
  const std::string cache = a.text("cache", tools::cacheFolder());

  // Recordings first, one at a time, rendered on the job count's threads.
  std::vector<std::string> recordings;
  for (const Sequence *sequence : chosenSequences) {
    const std::string folder =
        cache + "/accuracy-" + quorvex::getSdkVersion() + "-" + sequence->name;
    std::cerr << "recording " << sequence->name << ": " << folder << std::endl;
    if (synthetic::ensureSampleRecording(folder, sequence->config)) {
      std::cerr << "  made from the synthetic sequence generator" << std::endl;
    }
    recordings.push_back(folder);
  }

  const std::string work = util::formatString("%s/accuracy-run-%d",
                                              std::filesystem::temp_directory_path().c_str(),
                                              static_cast<int>(getpid()));
  std::filesystem::create_directories(work);
  std::vector<Cell> cells;
  for (size_t s = 0; s < chosenSequences.size(); ++s) {
    for (const tools::AccuracyMode *mode : chosenModes) {
      Cell cell;
      cell.sequence = chosenSequences[s];
      cell.mode = mode;
      cell.recording = recordings[s];
      const std::string stem = work + "/" + cell.sequence->name + "-" + mode->name;
      cell.resultPath = stem + ".json";
      cell.logPath = stem + ".log";
      cells.push_back(cell);
    }
  }

  std::vector<int> freeCpus(cpus.begin(), cpus.begin() + jobs);
  std::vector<Cell *> running;
  size_t next = 0;
  while (next < cells.size() || !running.empty()) {
    while (next < cells.size() && !freeCpus.empty()) {
      Cell &cell = cells[next++];
      cell.cpu = freeCpus.back();
      freeCpus.pop_back();
      cell.started = std::chrono::steady_clock::now();
      cell.pid = startWorker(cell, cell.cpu);
      std::cerr << cell.sequence->name << " x " << cell.mode->name << ": started on CPU "
                << cell.cpu << std::endl;
      running.push_back(&cell);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto it = running.begin(); it != running.end();) {
      Cell &cell = **it;
      int status = 0;
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - cell.started).count();
      pid_t done = waitpid(cell.pid, &status, WNOHANG);
      bool stopped = false;
      if (done == 0 && seconds > limit) {
        kill(cell.pid, SIGKILL);
        done = waitpid(cell.pid, &status, 0);
        stopped = true;
      }
      if (done == 0) {
        ++it;
        continue;
      }
      finishCell(cell, status, stopped, limit);
      std::cerr << cell.sequence->name << " x " << cell.mode->name << ": "
                << (cell.row.failure.empty()
                        ? util::formatString("ATE %.4f m, %.1f ms per frame",
                                             cell.row.figures.ateRms, cell.row.figures.msPerFrame)
                        : cell.row.failure)
                << " (" << util::formatString("%.0f s", seconds) << ")" << std::endl;
      freeCpus.push_back(cell.cpu);
      it = running.erase(it);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);

  std::vector<tools::AccuracyRow> rows;
  for (const Cell &cell : cells) rows.push_back(cell.row);
  std::string command = "quorvex_accuracy";
  for (const char *option : {"sequences", "modes", "jobs", "cpus", "timeout"}) {
    if (a.has(option)) command += std::string(" --") + option + " " + a.text(option);
  }
  out << "Command: `" << command << "`; one CPU per replay; machine: " << processorModel()
      << ", " << std::thread::hardware_concurrency() << " logical CPUs; version "
      << quorvex::getSdkVersion() << ".\n\n";
  out << tools::formatAccuracyTable(rows);
  if (a.has("json")) {
    nlohmann::json all = nlohmann::json::array();
    for (const Cell &cell : cells) {
      nlohmann::json row = {{"sequence", cell.sequence->name}, {"mode", cell.mode->name}};
      if (cell.row.failure.empty()) {
        row["figures"] = tools::toJson(cell.row.figures);
      } else {
        row["failure"] = cell.row.failure;
      }
      all.push_back(row);
    }
    std::ofstream(a.text("json")) << all.dump(2) << "\n";
  }
  return 0;
}

int runAccuracy(const std::vector<std::string> &args, std::ostream &out) {
  const tools::Arguments a(
      args,
      {"sequences", "modes", "jobs", "cpus", "timeout", "cache", "json", "recording", "result"},
      {"worker", "help"});
  if (a.flag("help")) {
    out << USAGE;
    return 0;
  }
  if (a.flag("worker")) return runWorker(a, out);
  return runTable(a, out);
}

}  // namespace

int main(int argc, char **argv) {
  return tools::runCommand(runAccuracy, USAGE, std::vector<std::string>(argv + 1, argv + argc),
                           std::cout, std::cerr);
}
