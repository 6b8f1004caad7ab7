// The OAK plug-in's configuration: how the plug-in uses the device (cameras,
// device-side nodes, host queues, recording) and which engine settings go
// into the VIO configuration text it generates. A plain record, copied by the
// pipeline when it is built; the Python class depthai.Configuration holds one.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvex/types.hpp"

namespace quorvex {
namespace daiPlugin {

struct Configuration {
  bool useStereo = true;
  bool useSlam = true;
  bool useFeatureTracker = true;
  bool fastVio = false;
  bool lowLatency = false;
  bool forceRectified = false;
  bool forceUnrectified = false;
  bool useColor = false;
  bool useColorStereoCameras = false;
  bool useEncodedVideo = false;
  bool useGrayDepth = false;
  std::string mapSavePath;
  std::string mapLoadPath;
  bool useVioAutoExposure = false;
  std::string aprilTagPath;
  bool meshRectification = false;     // deprecated, unused
  bool depthScaleCorrection = false;  // deprecated, unused
  bool extendedDisparity = false;
  bool fastImu = false;
  bool useReaderThread = true;  // deprecated, unused
  unsigned imuFrequencyHz = 0;  // deprecated: only warned about
  unsigned accFrequencyHz = 500;
  unsigned gyroFrequencyHz = 400;
  bool ensureSufficientUsbSpeed = true;
  bool silenceUsbWarnings = false;
  unsigned monoQueueSize = 8;
  unsigned depthQueueSize = 20;
  unsigned imuQueueSize = 50;
  int keyframeCandidateEveryNthFrame = 6;
  std::string inputResolution = "400p";
  std::string recordingFolder;
  bool recordingOnly = false;
  bool disableCameras = false;
  // IMU to GNSS antenna translation; null when not given.
  std::shared_ptr<Vector3d> imuToGnss;
  // Engine presets; the generated text appends the plug-in's own after these.
  std::vector<std::string> parameterSets = {"wrapper-base", "oak-d", "live"};
  // Free engine parameters, one YAML line each, each value read as exactly
  // its text (setting_yaml.hpp; "[a, b]" is a list for a setting that takes
  // one). Keys "isRae" and "useRaeBackCameras" are the plug-in's own and are
  // not written.
  std::map<std::string, std::string> internalParameters;

  // Whether internalParameters holds "isRae" (or "useRaeBackCameras") with the
  // value "true" or "True".
  bool isRae() const;
  bool useRaeBackCameras() const;
  // Stereo images arrive rectified.
  bool rectified() const;
  // Tracking uses the device's stereo depth.
  bool depth() const;
};

// Why the IMU-to-GNSS offset cannot be used ("imuToGnss must be finite, not
// (nan, 0, 0)", "imuToGnss translates by ..."), or "" when it can: every
// component is a finite number and the offset is one within a rig (see
// util::rigTranslationProblem).
std::string imuToGnssProblem(const Vector3d &offset);

// Why a host queue length cannot be used ("monoQueueSize must be 1 ...
// 2147483647, not 0"), or "" when it can: the device's queues hold at least
// one message and take an int.
std::string queueSizeProblem(const char *field, unsigned size);

// Why a text written as one line of the VIO configuration cannot be ("<field>
// must not contain line breaks or other control characters"), or "": a line
// break would let it write settings of its own.
std::string singleLineProblem(const char *field, std::string text);

// The VIO configuration YAML of a configuration, each key once: a key of
// internalParameters replaces the line the plug-in would write for it. Each
// text (a path, an internal parameter's value) reaches its setting as exactly
// that text (setting_yaml.hpp). Map and marker paths are written without
// useSlam too, for the engine to refuse them when the session starts. Throws
// std::runtime_error ("Quorvex <message>", after one "Quorvex ERROR:
// <message>" line) for a configuration that cannot be written: useSlam with a
// key-frame candidate interval below 1, control characters in a written
// path, preset name or internal parameter, an internal parameter key that is
// no parameter name, an IMU-to-GNSS offset that is not finite, or a host
// queue length that cannot be used; and ("Quorvex error: ...") an internal
// parameter's list that is no YAML.
std::string buildVioConfigYaml(const Configuration &configuration);

// The plug-in's fatal errors: one "Quorvex ERROR: <message>" line on standard
// error, then std::runtime_error("Quorvex <message>").
[[noreturn]] void throwPluginError(const std::string &message);

}  // namespace daiPlugin
}  // namespace quorvex
