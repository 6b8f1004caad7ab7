// What a chain of Replay::Builder setters accumulates. Owners of the data
// (the Python module, the tools) may set the fields that have no setter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "parameters/command_line.hpp"
#include "quorvex/replay.hpp"
#include "replay/record_dispatch.hpp"
#include "util/file_plan.hpp"

namespace replay {

struct ReplayBuilderData : quorvex::Replay::Builder::Data {
  std::string dataFolder;
  // Read instead of the folder's vio_config.yaml; must exist when given.
  std::string customParametersPath;
  // Shares its data with the caller's builder; the replay builds from a copy.
  quorvex::Vio::Builder vioBuilder;
  bool useFfmpeg = true;
  bool ignoreFolderConfiguration = false;
  // An existing store to use instead of a new one.
  std::shared_ptr<CommandLineParameters> parameterStore;
  // The replay's option items ("-name=value"); not including a program name.
  std::vector<std::string> options;
  // Frames per second to subsample to when positive.
  double targetFrameRate = -1.0;
  // Per-camera image widths when not empty.
  std::vector<int32_t> targetWidths;
  double startTime = 0.0;
  double stopTime = 0.0;
  bool startTimeSet = false;
  bool stopTimeSet = false;
  // The frame paths and latency stamps of the dispatch; the frame-set input
  // also keeps frames whose images could not be read and adds no
  // frame-number check.
  DispatchSwitches switches;
  // Files of the caller's run besides the recording's and those the settings
  // name (a program's results and inputs): checked with them when the replay
  // is built.
  util::FilePlan files;
};

// The builder's data; a builder without it (default-made) is refused naming
// `call`, the operation asked of it, and how to make one.
ReplayBuilderData &replayBuilderData(const quorvex::Replay::Builder &builder,
                                     const char *call = "data");

}  // namespace replay
