#include "synthetic/synthesize_tool.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "synthetic/recording_writer.hpp"
#include "synthetic/sequence.hpp"
#include "synthetic/sequence_writer.hpp"
#include "tools/common/arguments.hpp"
#include "tools/common/interruption.hpp"
#include "tools/common/staged_lines.hpp"
#include "tools/common/staged_outputs.hpp"
#include "tools/common/tilde_paths.hpp"
#include "util/file_plan.hpp"
#include "util/logging.hpp"
#include "util/number_text.hpp"

namespace synthetic {

namespace {

const char *const SYNTHESIZE_USAGE =
    "usage: quorvex_synthesize --output FOLDER [options]\n"
    "Writes a synthetic stereo-inertial sequence in the EuRoC layout with calibration.json.\n"
    "  --recording            write a recording folder instead (data.jsonl, one video per\n"
    "                         camera through ffmpeg, ground truth as \"groundTruth\" lines)\n"
    "  --trajectory euroc|figure-eight|loop   path of the body (default euroc); the\n"
    "                         parametric paths run laps of 10 s, as many as fit best\n"
    "  --ground-truth FILE    EuRoC ground truth for --trajectory euroc\n"
    "  --data FOLDER          data sets folder (default $QUORVEX_DATA_DIR or the built-in one)\n"
    "  --start S              seconds into the trajectory (default 0)\n"
    "  --duration S           seconds (default 20)\n"
    "  --seed N               seed of all noise (default 1)\n"
    "  --imu-rate HZ          default 200\n"
    "  --frame-rate HZ        default 20\n"
    "  --time-offset S        a frame stamped t shows IMU time t - S (default 0)\n"
    "  --pixel-noise SIGMA    grey levels (default 2)\n"
    "  --no-imu-noise, --no-pixel-noise, --no-images\n"
    "  --threads N            rendering threads (default 1)\n"
    "The output folder is made when missing; one that holds an earlier sequence or\n"
    "recording is refused, so that no file of it is left beside the new one. The\n"
    "files are put in place when they are all written: a run that fails or is\n"
    "interrupted (Ctrl-C, SIGTERM, SIGHUP) leaves the folder as it was. Each\n"
    "option is given at most once; one that does not apply to the others given\n"
    "(--ground-truth without euroc, --pixel-noise, --no-pixel-noise or --threads\n"
    "with --no-images, --pixel-noise with --no-pixel-noise) is refused, and so is\n"
    "--no-images with --recording (a recording's frames are replayed from videos).\n";

// The files the tool reads (--ground-truth, --data) and the folder it writes
// into, by the library's rule. What a sequence or a recording keeps in its
// folder: an earlier run's files would stay beside this run's (videos of a
// run with images beside one without, the other layout's files), so such a
// folder is refused, naming them.
void checkFiles(const tools::Arguments &a) {
  const std::string folder = a.text("output");
  util::FilePlan files;
  files.addRead("--ground-truth", a.text("ground-truth"));
  files.addRead("--data", a.text("data"), util::FilePlan::Kind::FOLDER);
  files.addWrite("--output", folder, util::FilePlan::Kind::FOLDER);
  tools::warnAboutTildePaths(files);
  files.check();
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::is_directory(folder, error)) return;
  static const std::regex OWN(
      R"(calibration\.json|vio_config\.yaml|data\.jsonl|mav0|data[0-9]*\.[A-Za-z0-9]+|frames[0-9]+)");
  std::vector<std::string> found;
  for (const fs::directory_entry &entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, OWN)) found.push_back(name);
  }
  if (error) {
    util::throwError("--output %s cannot be read (%s).", folder.c_str(), error.message().c_str());
  }
  if (found.empty()) return;
  std::sort(found.begin(), found.end());
  util::throwError(
      "--output %s holds an earlier sequence or recording (%s). Name a new folder, or remove "
      "those first.",
      folder.c_str(), tools::joinList(found).c_str());
}

int runSynthesize(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  // Every step stops at a signal; until the folder is prepared nothing was
  // made or written.
  const tools::InterruptGuard interrupt;
  const tools::Arguments a(
      args,
      {"output", "trajectory", "ground-truth", "data", "start", "duration", "seed", "imu-rate",
       "frame-rate", "time-offset", "pixel-noise", "threads"},
      {"no-imu-noise", "no-pixel-noise", "no-images", "recording", "help"});
  if (a.flag("help")) {
    out << SYNTHESIZE_USAGE;
    return 0;
  }
  if (!a.has("output")) throw tools::UsageError("--output is required");
  // An option the others make void would be dropped without a word.
  if (a.has("ground-truth") && a.text("trajectory", "euroc") != "euroc") {
    throw tools::UsageError("--ground-truth applies to --trajectory euroc only");
  }
  if (a.flag("no-images")) {
    for (const char *option : {"pixel-noise", "threads"}) {
      if (a.has(option)) {
        throw tools::UsageError(std::string("--") + option +
                                " applies to rendered images; --no-images renders none");
      }
    }
    if (a.flag("no-pixel-noise")) {
      throw tools::UsageError(
          "--no-pixel-noise applies to rendered images; --no-images renders none");
    }
  }
  if (a.has("pixel-noise") && a.flag("no-pixel-noise")) {
    throw tools::UsageError("--pixel-noise and --no-pixel-noise contradict each other");
  }
  // A recording's frames are replayed from its videos: one without would be
  // made, but no replay could read it.
  if (a.flag("recording") && a.flag("no-images")) {
    throw tools::UsageError(
        "--no-images with --recording: a recording's frames are replayed from its videos, so "
        "one without images could not be replayed; drop --no-images, or write a sequence "
        "(without --recording)");
  }
  SequenceConfig config;
  const std::string trajectory = a.text("trajectory", "euroc");
  if (trajectory == "euroc") {
    config.trajectory = TrajectoryKind::EUROC;
  } else if (trajectory == "figure-eight") {
    config.trajectory = TrajectoryKind::FIGURE_EIGHT;
  } else if (trajectory == "loop") {
    config.trajectory = TrajectoryKind::LOOP;
  } else {
    throw tools::UsageError("unknown trajectory `" + trajectory + "`");
  }
  config.groundTruthPath = a.text("ground-truth");
  config.dataDir = a.text("data");
  // Said by the option's name, not the generator's field.
  const auto aboveZero = [&a](const char *option, double fallback) {
    const double value = a.number(option, fallback);
    if (!(value > 0)) {
      throw tools::UsageError(std::string("--") + option + " must be above 0, got `" +
                              a.text(option) + "`");
    }
    return value;
  };
  config.start = a.number("start", config.start);
  config.duration = aboveZero("duration", config.duration);
  const long long seed = a.integer("seed", 1);
  if (seed < 0) throw tools::UsageError("--seed must not be negative");
  config.seed = static_cast<std::uint64_t>(seed);
  config.imuRate = aboveZero("imu-rate", config.imuRate);
  config.frameRate = aboveZero("frame-rate", config.frameRate);
  config.cameraTimeOffset = a.number("time-offset", config.cameraTimeOffset);
  config.pixelNoiseSigma = a.number("pixel-noise", config.pixelNoiseSigma);
  if (config.pixelNoiseSigma < 0) {
    throw tools::UsageError("--pixel-noise must be 0 or more, got `" + a.text("pixel-noise") + "`");
  }
  config.imuNoise = !a.flag("no-imu-noise");
  config.pixelNoise = !a.flag("no-pixel-noise");
  config.renderImages = !a.flag("no-images");
  // The sequence's bounds, said by the options that reach them.
  const auto bounded = [&a, &config](const char *option, double rate, double most,
                                     const char *what) {
    const double count = config.duration * rate;
    if (!(count > most)) return;
    const std::string duration =
        a.has("duration") ? "--duration " + a.text("duration")
                          : "--duration " + util::numberText(config.duration) + " (the default)";
    // A count too large to hold is said in words, never as "inf".
    const std::string gives = std::isfinite(count)
                                  ? "gives " + util::numberText(count) + " " + what + ", more than"
                                  : std::string("gives more ") + what + " than";
    throw tools::UsageError(util::formatString(
        "%s %s with %s %s the %s a sequence may hold; lower %s or --duration", option,
        a.text(option + 2, util::numberText(rate)).c_str(), duration.c_str(), gives.c_str(),
        util::numberText(most).c_str(), option));
  };
  bounded("--imu-rate", config.imuRate, MAX_IMU_SAMPLES, "IMU samples");
  bounded("--frame-rate", config.frameRate, MAX_FRAME_SETS, "frame sets");
  fitLaps(config);
  const long long threads = a.integer("threads", 1);
  if (threads < 1 || threads > 256) throw tools::UsageError("--threads must be 1 to 256");
  checkFiles(a);
  // The EuRoC motion ends with its ground truth: said by the options that
  // reach past it (the generator's own refusal names its times, not them).
  if (config.trajectory == TrajectoryKind::EUROC) {
    double longest = 0;
    bool known = true;
    try {
      longest = longestDuration(config) + config.start;
    } catch (const std::exception &) {
      known = false;
    }
    const std::string start = a.text("start", "0") + (a.has("start") ? "" : " (the default)");
    if (known && !(config.start >= 0)) {
      throw tools::UsageError(
          "--start must be 0 or more with --trajectory euroc, which starts "
          "where its ground truth does; got `" +
          a.text("start") + "`");
    }
    if (known && !(config.start + config.duration <= longest + 1e-9)) {
      throw tools::UsageError(
          "--start " + start + " with --duration " + a.text("duration", "20 (the default)") +
          " ends " + util::numberText(config.start + config.duration) +
          " s into the ground truth, past its end at " +
          util::numberText(std::round(longest * 1000) / 1000) + " s: lower --start or --duration");
    }
  }

  const std::unique_ptr<Sequence> sequence = Sequence::create(config);
  // Written in a folder of its own inside the output folder and moved out of
  // it when complete: an interrupted run leaves no part of a sequence behind.
  interrupt.check();
  const std::function<void()> interruption = [&interrupt] { interrupt.check(); };
  // The library's lines that name a staged file wait for the files' places.
  tools::StagedLines libraryLines;
  tools::StagedOutputs staged(a.text("output"));
  staged.prepare("--output");
  if (a.flag("recording")) {
    writeRecordingFolder(*sequence, staged.folder(), static_cast<int>(threads), interruption);
  } else {
    writeSequenceFolder(*sequence, staged.folder(), static_cast<int>(threads), interruption);
  }
  // The run's moment of completion: a signal before it leaves the folder as
  // it was, one after it changes nothing.
  interrupt.complete();
  staged.commitAll();
  libraryLines.release(err);
  out << "wrote " << sequence->imuSamples().size() << " IMU samples and " << sequence->frameCount()
      << " frame sets of " << sequence->rig().cameras.size() << " cameras to "
      << tools::openablePath(a.text("output")) << "\n";
  return 0;
}

}  // namespace

int runSynthesizeTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  const auto command = [&err](const std::vector<std::string> &arguments, std::ostream &output) {
    const std::string afterInterruption = "nothing of the sequence is left in the output folder.";
    try {
      return tools::runInterruptibly([&] { return runSynthesize(arguments, output, err); },
                                     afterInterruption);
    } catch (const tools::Interrupted &e) {
      err << e.what() << ": " << afterInterruption << "\n";
      return 128 + e.signal;
    }
  };
  return tools::runCommand(command, SYNTHESIZE_USAGE, args, out, err);
}

}  // namespace synthetic
