/*
 * Turns a Configuration record into the settings text that the engine reads, and refuses records
 * that cannot be written. The text is built in one pass: queue lengths and the antenna offset are
 * checked first, then the plug-in's own lines and its list of presets are collected, and the
 * caller's free parameters are merged in last, replacing lines with the same key. The problem
 * functions return a reason, or an empty string when there is none, so a caller can decide how to
 * report it; here the reason becomes an exception through throwPluginError. Nothing is changed in
 * the record itself.
 */
#include "configuration.hpp"

#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "plugin/setting_yaml.hpp"
#include "util/camera_definition_check.hpp"
#include "util/logging.hpp"

namespace quorvex {
namespace daiPlugin {

namespace {

// A missing key counts as false, and so does a value other than these two spellings, such as "1"
// or "TRUE".
bool internalFlag(const Configuration &configuration, const char *key) {
  const auto entry = configuration.internalParameters.find(key);
  return entry != configuration.internalParameters.end() &&
         (entry->second == "true" || entry->second == "True");
}

// These keys steer the plug-in and are skipped when the free parameters are written.
bool isPluginOwnKey(const std::string &key) { return key == "isRae" || key == "useRaeBackCameras"; }

bool hasControlCharacter(const std::string &text) {
  for (const char c : text) {
    // Plain char may be signed, and the bytes of UTF-8 letters would then be negative and fall
    // below 0x20. As unsigned values they are 0x80 or more and pass, so a path with accents is
    // accepted.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// Every line of the text is one setting (see singleLineProblem).
void requireSingleLine(const std::string &text, const std::string &what) {
  const std::string problem = singleLineProblem(what.c_str(), text);
  if (!problem.empty()) throwPluginError(problem + ".");
}

// Keys go into the text unquoted, so a colon, space or "#" in one would change how its line is
// read. "maxPointDepth" passes; "3d", "a b" and the empty key do not.
bool isParameterName(const std::string &key) {
  if (key.empty() || std::isdigit(static_cast<unsigned char>(key[0]))) return false;
  for (const char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// The settings text as key and value lines, in the order written.
using SettingLines = std::vector<std::pair<std::string, std::string>>;

void addPathLine(SettingLines &lines, const char *key, const std::string &path) {
  requireSingleLine(path, key);
  lines.emplace_back(key, yamlScalar(path));
}

}  // namespace

void throwPluginError(const std::string &message) {
  // The message is an argument and not the format, so a percent sign in a path is printed as it
  // is.
  util::logError("%s", message.c_str());
  throw std::runtime_error("Quorvex " + message);
}

bool Configuration::isRae() const { return internalFlag(*this, "isRae"); }

bool Configuration::useRaeBackCameras() const { return internalFlag(*this, "useRaeBackCameras"); }

// forceUnrectified and useEncodedVideo each override both the stereo default and forceRectified.
bool Configuration::rectified() const {
  return (useStereo || forceRectified) && !forceUnrectified && !useEncodedVideo;
}

// Stereo alone is not enough: one of the feature tracker, colour or gray depth must be on too. The
// default record gives true through useFeatureTracker.
bool Configuration::depth() const {
  return useStereo && (useFeatureTracker || useColor || useGrayDepth) && !useEncodedVideo;
}

std::string imuToGnssProblem(const Vector3d &offset) {
  if (!std::isfinite(offset.x) || !std::isfinite(offset.y) || !std::isfinite(offset.z)) {
    return util::formatString("imuToGnss must be finite, not (%g, %g, %g)", offset.x, offset.y,
                              offset.z);
  }
  // The IMU and the antenna are sensors of one rig, as the calibration's are.
  const std::string far =
      util::rigTranslationProblem(Eigen::Vector3d(offset.x, offset.y, offset.z));
  return far.empty() ? far : "imuToGnss " + far;
}

std::string singleLineProblem(const char *field, std::string text) {
  if (!hasControlCharacter(text)) return "";
  return std::string(field) + " must not contain line breaks or other control characters";
}

std::string queueSizeProblem(const char *field, unsigned size) {
  // The upper bound matters because the field is unsigned: 3000000000 fits it but would not fit an
  // int.
  if (size >= 1 && size <= static_cast<unsigned>(std::numeric_limits<int>::max())) return "";
  return util::formatString("%s must be 1 ... %d, not %u", field, std::numeric_limits<int>::max(),
                            size);
}

std::string buildVioConfigYaml(const Configuration &configuration) {
  const Configuration &c = configuration;
  const std::pair<const char *, unsigned> queues[] = {{"monoQueueSize", c.monoQueueSize},
                                                      {"depthQueueSize", c.depthQueueSize},
                                                      {"imuQueueSize", c.imuQueueSize}};
  for (const auto &[field, size] : queues) {
    const std::string problem = queueSizeProblem(field, size);
    if (!problem.empty()) throwPluginError(problem + ".");
  }
  // Written into the device calibration, where a number that is not finite
  // is no JSON.
  if (c.imuToGnss) {
    const std::string problem = imuToGnssProblem(*c.imuToGnss);
    if (!problem.empty()) throwPluginError(problem + ".");
  }
  // A copy, since presets are appended below: the caller's come first, then those switched on by
  // the flags, in the order of the code. The defaults with mapLoadPath set give wrapper-base,
  // oak-d, live, relocalization.
  std::vector<std::string> sets = c.parameterSets;
  if (c.fastVio) sets.push_back("fast-vio");
  SettingLines lines;
  if (!c.useStereo) lines.emplace_back("useStereo", "False");
  if (c.useFeatureTracker) lines.emplace_back("depthErrorScale", "0.1");
  if (c.useSlam) {
    lines.emplace_back("useSlam", "True");
    if (c.keyframeCandidateEveryNthFrame < 1) {
      throwPluginError("keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.");
    }
    // With the feature tracker the interval is written as 0 whatever the field holds, though the
    // field must still pass the check above. The default of 6 is thus written as 0 with the
    // tracker and as 6 without it.
    lines.emplace_back("keyframeCandidateInterval",
                       std::to_string(c.useFeatureTracker ? 0 : c.keyframeCandidateEveryNthFrame));
  }
  // The map and marker files are written without SLAM too: the engine refuses
  // them there, naming the setting, instead of the session running without them.
  // Both together localise in the loaded map and detect the markers on its
  // key frames.
  if (!c.mapLoadPath.empty()) {
    addPathLine(lines, "mapLoadPath", c.mapLoadPath);
    if (c.useSlam) sets.push_back("relocalization");
  }
  if (!c.aprilTagPath.empty()) {
    addPathLine(lines, "aprilTagPath", c.aprilTagPath);
    if (c.useSlam) sets.push_back("april-tags");
  }
  if (!c.mapSavePath.empty()) {
    addPathLine(lines, "mapSavePath", c.mapSavePath);
    if (c.useSlam) {
      lines.emplace_back("depthPointClouds", "True");
      lines.emplace_back("maxPointDepth", "3.0");
      // The sampling stride is written just for 800p input; at other resolutions the setting is
      // left to the engine.
      if (c.inputResolution == "800p") lines.emplace_back("depthSamplingStride", "10");
    }
  }
  if (c.lowLatency) sets.push_back("low-latency");
  if (c.rectified()) lines.emplace_back("stereoInputRectified", "True");
  if (c.useVioAutoExposure) lines.emplace_back("aeEnabled", "True");
  std::string list = "[";
  for (size_t i = 0; i < sets.size(); ++i) {
    // Preset names are checked even if the caller's own parameterSets value replaces this list
    // below.
    requireSingleLine(sets[i], "parameterSets entry");
    if (i > 0) list += ",";
    list += yamlScalar(sets[i]);
  }
  list += "]";

  // The caller's value of a key wins over the plug-in's: the engine refuses a
  // text that gives a key twice.
  SettingLines internal;
  for (const auto &[key, value] : c.internalParameters) {
    if (isPluginOwnKey(key)) continue;
    requireSingleLine(key, "internalParameters key");
    if (!isParameterName(key)) {
      throwPluginError("internalParameters key \"" + key + "\" is not a parameter name.");
    }
    requireSingleLine(value, "internalParameters value of " + key);
    internal.emplace_back(key, yamlSettingValue(key, value));
  }
  // A caller's parameterSets value replaces the whole list, including the presets the flags added,
  // such as relocalization.
  if (!c.internalParameters.count("parameterSets")) internal.emplace_back("parameterSets", list);
  std::string text;
  for (const auto &[key, value] : lines) {
    // With useStereo off and the caller giving useStereo "True", the plug-in's "useStereo: False"
    // is dropped here and the caller's line follows in the next loop. Keys therefore stay unique
    // in the text.
    if (!c.internalParameters.count(key)) text += key + ": " + value + "\n";
  }
  for (const auto &[key, value] : internal) text += key + ": " + value + "\n";
  return text;
}

}  // namespace daiPlugin
}  // namespace quorvex
