// quorvex_replay: the main command. Replays a recording folder (by default
// the bundled synthetic sample, made on first use and cached outside the
// clone), prints the trajectory errors against the recording's ground truth
// and the processing speed, and saves the outputs and the trajectory.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvex/types.hpp"
#include "synthetic/evaluation.hpp"
#include "synthetic/replay_run.hpp"

namespace {

const char *const USAGE =
    "usage: quorvex_replay [--recording FOLDER] [--output FOLDER] [--duration S]\n"
    "Replays a recording as fast as possible and reports ATE and RPE against its\n"
    "\"groundTruth\" lines, frames per second and milliseconds per frame.\n"
    "  --recording FOLDER   the recording (default: the bundled sample, made on first\n"
    "                       use in $XDG_CACHE_HOME/quorvex or ~/.cache/quorvex)\n"
    "  --output FOLDER      where outputs.jsonl, trajectory.txt, ground_truth.txt and\n"
    "                       summary.json go (default: quorvex-output/replay-<time>)\n"
    "  --duration S         seconds of the sample when it is made (default 12)\n";

std::string sampleFolder(double duration) {
  const char *xdg = std::getenv("XDG_CACHE_HOME");
  const char *home = std::getenv("HOME");
  std::string cache;
  if (xdg && *xdg) {
    cache = xdg;
  } else if (home && *home) {
    cache = std::string(home) + "/.cache";
  } else {
    cache = std::filesystem::temp_directory_path().string();
  }
  char name[64];
  std::snprintf(name, sizeof(name), "sample-%s-%gs", quorvex::getSdkVersion().c_str(), duration);
  return cache + "/quorvex/" + name;
}

std::string defaultOutputFolder() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[64];
  std::strftime(name, sizeof(name), "quorvex-output/replay-%Y%m%d-%H%M%S", &local);
  return name;
}

nlohmann::json summaryJson(const synthetic::ErrorSummary &s) {
  return {{"count", s.count}, {"rms", s.rms}, {"mean", s.mean}, {"max", s.max}};
}

int run(const std::vector<std::string> &args) {
  std::string recording, output;
  double duration = 12.0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "--help" || a == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "unknown or incomplete option `%s`\n%s", a.c_str(), USAGE);
      return 2;
    }
    if (a == "--recording") {
      recording = args[++i];
    } else if (a == "--output") {
      output = args[++i];
    } else if (a == "--duration") {
      char *end = nullptr;
      duration = std::strtod(args[++i].c_str(), &end);
      if (!end || *end || !(duration > 0 && duration <= 600)) {
        std::fprintf(stderr, "--duration needs seconds from 0 to 600\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "unknown option `%s`\n%s", a.c_str(), USAGE);
      return 2;
    }
  }
  if (recording.empty()) {
    recording = sampleFolder(duration);
    std::printf("sample recording: %s\n", recording.c_str());
    std::fflush(stdout);
    if (synthetic::ensureSampleRecording(recording, synthetic::sampleSequenceConfig(duration))) {
      std::printf("  made from the synthetic sequence generator\n");
    }
  }
  if (output.empty()) output = defaultOutputFolder();
  std::filesystem::create_directories(output);

  synthetic::ReplayRunOptions options;
  options.outputsPath = output + "/outputs.jsonl";
  const synthetic::ReplayRun run = synthetic::replayRecording(recording, options);
  synthetic::writeTumPoses(run.estimate, output + "/trajectory.txt");
  synthetic::writeTumPoses(run.truth, output + "/ground_truth.txt");

  const double fps = run.wallSeconds > 0 ? run.frames / run.wallSeconds : 0;
  const double msPerFrame = run.frames ? 1000.0 * run.wallSeconds / run.frames : 0;
  std::printf("replayed %zu frames, %zu outputs in %.2f s: %.1f frames per second, %.2f ms per "
              "frame\n",
              run.frames, run.outputs, run.wallSeconds, fps, msPerFrame);
  nlohmann::json summary = {{"recording", recording},
                            {"frames", run.frames},
                            {"outputs", run.outputs},
                            {"seconds", run.wallSeconds},
                            {"framesPerSecond", fps},
                            {"msPerFrame", msPerFrame}};
  if (run.truth.size() >= 3 && run.estimate.size() >= 3) {
    for (synthetic::Alignment alignment :
         {synthetic::Alignment::SE3, synthetic::Alignment::POSITION_YAW}) {
      const synthetic::AbsoluteError ate =
          synthetic::absoluteTrajectoryError(run.estimate, run.truth, alignment);
      std::printf("ATE (%s alignment): %.4f m rms, %.3f deg rms over %zu poses\n",
                  synthetic::alignmentName(alignment), ate.translation.rms, ate.rotation.rms,
                  ate.translation.count);
      summary["ate"][synthetic::alignmentName(alignment)] = {
          {"translation", summaryJson(ate.translation)}, {"rotation", summaryJson(ate.rotation)}};
    }
    for (const synthetic::RelativeError &rpe :
         synthetic::relativePoseError(run.estimate, run.truth, {1.0, 2.0, 5.0})) {
      if (rpe.translationPercent.count == 0) continue;
      std::printf("RPE over %.0f m: %.2f %% translation rms, %.3f deg/m rotation rms\n",
                  rpe.distance, rpe.translationPercent.rms, rpe.rotationDegreesPerMetre.rms);
      summary["rpe"].push_back({{"distance", rpe.distance},
                                {"translationPercent", summaryJson(rpe.translationPercent)},
                                {"rotationDegreesPerMetre",
                                 summaryJson(rpe.rotationDegreesPerMetre)}});
    }
  } else {
    std::printf("no ground truth in the recording: no trajectory errors\n");
  }
  std::ofstream(output + "/summary.json") << summary.dump(2) << "\n";
  std::printf("outputs and trajectory saved in %s\n", output.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
