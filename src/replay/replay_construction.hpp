// Decisions of the replay's construction that stand on their own: which
// cameras are read, which frames are kept and how large images are handed to
// the engine, and the settings a recording's own configuration cannot set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CommandLineParameters;

namespace util {
class FilePlan;
}

namespace odometry {
struct Parameters;
}

namespace replay {

// Cameras 0 .. count - 1 with `useStereo` (none when the count is 0 or
// less), else camera 0 alone.
std::vector<int> selectReplayCameras(const CommandLineParameters &parameters,
                                     int videoInputCount);

// Keep one frame in this many: the tracker's stride when 2 or more, else the
// recording's rate over the target rate (rounded, at least 1) when both are
// known; -1 when neither applies.
int32_t decideFrameStride(int32_t trackerStride, double targetFrameRate, double recordingFrameRate);

// The image scale of a camera whose video is videoWidth wide: an upsampling
// width above 0 sets it (upsampling is then set when the scale exceeds 1);
// else a target width above 0 can only shrink; else 1.
double decideCameraScale(int32_t upsamplingWidth, int32_t targetWidth, int32_t videoWidth,
                         bool &upsampling);

// Settings that name files or command text. Those that `configured` sets
// differently from `before` go back to the value of `before`, with one
// "Quorvex WARN: " line naming each when `warn` is set.
void restoreCallerOnlySettings(const odometry::Parameters &before, odometry::Parameters &configured,
                               bool warn = true);

// The configuration a recording of the replayed run holds (its
// vio_config.yaml): the settings of `fileText` (the configuration file read,
// without the settings only a caller may give) and of the caller's
// `callerYaml`, each name once with the caller's value where both give it, in
// the order first given, without a final line end. Both texts are YAML maps
// of settings, or empty; returns "" when they give no setting.
std::string recordedConfiguration(const std::string &fileText, const std::string &callerYaml);

// The recording's own file `name` (vio_config.yaml, calibration.json) in
// `folder`, else its parent folder's, else "". One taken from the parent is
// named in a "Quorvex WARN: " line, once per file in a process: its settings
// apply to the recording without the recording holding them.
std::string findRecordingFile(const std::string &folder, const std::string &name);

// Reads the settings a replay runs with into `parameters`, as the replay's
// construction does: the configuration file `file` (the recording's
// vio_config.yaml or a caller's own; empty: none) without the settings only
// a caller may give (see restoreCallerOnlySettings), then the caller's
// `callerYaml`. Returns the file's text. A file that is not a YAML map of
// settings, or holds a refused setting or value, raises "Quorvex error: "
// naming it.
std::string readReplayConfiguration(odometry::Parameters &parameters, const std::string &file,
                                    const std::string &callerYaml, bool warn);

// Adds the files a replay of the recording `folder` reads, those that exist:
// the folder, its data.jsonl, each camera's video or frame folder and
// rgb_video.mp4, and the configuration and calibration files it reads
// (empty: none).
void addRecordingReads(util::FilePlan &plan, const std::string &folder,
                       const std::string &configurationFile, const std::string &calibrationFile);

}  // namespace replay
