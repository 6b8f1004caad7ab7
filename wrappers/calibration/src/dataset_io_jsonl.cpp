/*
 * Reads a data.jsonl recording line by line and hands its contents to the callbacks set on a
 * JsonlReader. readLine parses a whole line into a LineContent first, and read() delivers it only
 * afterwards, as sample, frames, then poses, so a line that breaks the format delivers nothing.
 * The helpers report such a line by throwing LineError, which read() turns into an error carrying
 * the line number. The first bad line ends the reading, but what earlier lines delivered stays
 * delivered.
 */
#include "quorvex/calibration/dataset_io_jsonl.hpp"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "calibcore/utils/error.hpp"
#include "util/logging.hpp"
#include "util/matrix_json.hpp"
#include "util/util.hpp"

namespace quorvex {
namespace calibration {
namespace {

using nlohmann::json;
using FrameParameters = JsonlReader::FrameParameters;
using Pose = JsonlReader::Pose;

// A line that breaks the format; turned into the tool's error with the line
// number by read().
struct LineError {
  // Chooses the exception the caller of read() sees: std::out_of_range when true, the tool's
  // general error when false.
  bool outOfRange;
  std::string message;
};

[[noreturn]] void fail(bool outOfRange, const char *format, ...) CALIBCORE_PRINTF_FORMAT(2, 3);
void fail(bool outOfRange, const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = util::formatStringV(format, args);
  va_end(args);
  throw LineError{outOfRange, std::move(message)};
}

double readDouble(const json &value, const char *name) {
  if (!value.is_number()) fail(false, "\"%s\" is not a number but %s", name, value.type_name());
  return value.get<double>();
}

// Any number (a fraction is cut toward zero) or boolean that fits 32 bits.
int32_t readInt32(const json &value, const char *name) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    // Unsigned values need this branch before the signed one, since is_number_integer() is true
    // for them too: 18446744073709551615 read as int64_t would turn into -1 and pass the range
    // check.
    const uint64_t v = value.get<uint64_t>();
    if (v <= static_cast<uint64_t>(INT32_MAX)) return static_cast<int32_t>(v);
  } else if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int32_t>(v);
  } else if (value.is_number_float()) {
    // Cut before the range check, so 2147483647.9 still fits and -0.5 becomes 0.
    const double v = std::trunc(value.get<double>());
    if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int32_t>(v);
  } else {
    fail(false, "\"%s\" is not a number but %s", name, value.type_name());
  }
  fail(false, "\"%s\" is out of the 32-bit range", name);
}

const json &member(const json &object, const char *name, const char *where) {
  if (!object.contains(name)) fail(false, "%s has no \"%s\"", where, name);
  return object.at(name);
}

// For optional fields: a null counts as absent and leaves the default in place. member() lets a
// null through instead, and the read that follows refuses it.
bool hasNonNull(const json &object, const char *name) {
  return object.contains(name) && !object.at(name).is_null();
}

Eigen::Vector3d readValues(const json &sensor) {
  const json &values = member(sensor, "values", "\"sensor\"");
  if (!values.is_array()) fail(false, "\"values\" is not an array");
  try {
    return util::jsonToVector3d(values);
  } catch (const std::out_of_range &) {
    fail(true, "\"values\" has %zu elements, three needed", values.size());
  } catch (const std::runtime_error &) {
    fail(false, "\"values\" holds an element that is not a number");
  }
}

// Everything one line hands on, in delivery order.
struct LineContent {
  // Points at the reader's own callback, not at a copy; null means the line holds no sample to
  // deliver.
  std::function<void(double, double, double, double)> const *sampleCallback = nullptr;
  double sampleTime = 0.0;
  Eigen::Vector3d sample = Eigen::Vector3d::Zero();
  std::vector<FrameParameters> frames;
  std::vector<Pose> poses;
};

void readFrames(const json &line, double time, std::map<int32_t, FrameParameters> &byCamera,
                std::vector<FrameParameters> &frames) {
  const json &elements = line.at("frames");
  if (!elements.is_array()) fail(false, "\"frames\" is not an array");
  // The map is reused from line to line. As emplace keeps what is already there, an entry left
  // over would win over this line's frame.
  byCamera.clear();
  for (const json &element : elements) {
    if (!element.is_object()) fail(false, "a frame is not an object");
    FrameParameters frame;
    frame.time = time;
    if (hasNonNull(element, "cameraParameters")) {
      const json &camera = element.at("cameraParameters");
      if (!camera.is_object()) fail(false, "\"cameraParameters\" is not an object");
      const std::pair<const char *, double *> fields[] = {
          {"focalLengthX", &frame.focalLengthX},
          {"focalLengthY", &frame.focalLengthY},
          {"principalPointX", &frame.principalPointX},
          {"principalPointY", &frame.principalPointY}};
      for (const auto &field : fields) {
        if (hasNonNull(camera, field.first)) {
          *field.second = readDouble(camera.at(field.first), field.first);
        }
      }
      // A single focal length stands in unless both per-axis values are
      // usable (NaN compares false as well).
      if (!(frame.focalLengthX > 0.0) || !(frame.focalLengthY > 0.0)) {
        if (hasNonNull(camera, "focalLength")) {
          frame.focalLengthX = frame.focalLengthY =
              readDouble(camera.at("focalLength"), "focalLength");
        }
      }
    }
    frame.cameraInd = readInt32(member(element, "cameraInd", "a frame"), "cameraInd");
    // The number belongs to the line, so all its frames share it.
    if (hasNonNull(line, "number")) frame.number = readInt32(line.at("number"), "number");
    if (hasNonNull(element, "missingBitmap")) {
      const json &missing = element.at("missingBitmap");
      if (!missing.is_boolean()) fail(false, "\"missingBitmap\" is not a boolean");
      frame.hasBitmap = !missing.get<bool>();
    }
    // Of two frames of one camera the first counts.
    byCamera.emplace(frame.cameraInd, frame);
  }
  frames.clear();
  // With n distinct keys, finding each of 0 to n-1 proves there are no others, negative ones
  // included. Cameras 0 and 2 give n = 2 and fail at index 1. The frames come out in camera order,
  // whatever their order on the line.
  for (int32_t index = 0; index < static_cast<int32_t>(byCamera.size()); ++index) {
    const auto found = byCamera.find(index);
    if (found == byCamera.end()) {
      fail(true, "the camera indices of a frames line are not 0 to %zu (%d is missing)",
           byCamera.size() - 1, index);
    }
    frames.push_back(found->second);
  }
}

Pose readPose(const json &entry, double time, const char *key) {
  Pose pose;
  pose.time = time;
  const json &position = entry.at("position");
  const json &orientation = entry.at("orientation");
  if (!position.is_object()) fail(false, "\"%s\" \"position\" is not an object", key);
  if (!orientation.is_object()) fail(false, "\"%s\" \"orientation\" is not an object", key);
  const char *const xyz[] = {"x", "y", "z"};
  const char *const wxyz[] = {"w", "x", "y", "z"};
  for (size_t i = 0; i < 3; ++i) {
    pose.position[i] = readDouble(member(position, xyz[i], "\"position\""), xyz[i]);
  }
  for (size_t i = 0; i < 4; ++i) {
    pose.orientation[i] = readDouble(member(orientation, wxyz[i], "\"orientation\""), wxyz[i]);
  }
  return pose;
}

// Parses one line; false when the whole line is to be skipped.
bool readLine(const JsonlReader &reader, const std::string &text, const std::string &poseName,
              std::map<int32_t, FrameParameters> &byCamera, LineContent &content) {
  // Text that is not JSON throws here, an empty line included, and read() adds the line number.
  const json line = json::parse(text);
  if (!line.is_object() || !line.contains("time")) return false;
  const json &time = line.at("time");
  // A sensor line is taken as such even if it has "frames" too, which are then not read. A sensor
  // of another type than the two below delivers no sample, but poses on its line still count.
  const bool sensorLine = line.contains("sensor") && line.at("sensor").contains("type");
  if (sensorLine) {
    const json &sensor = line.at("sensor");
    const double t = readDouble(time, "time");
    const json &typeValue = sensor.at("type");
    if (!typeValue.is_string()) fail(false, "\"type\" is not a string");
    const std::string type = typeValue.get<std::string>();
    if (type == "gyroscope" || type == "accelerometer") {
      content.sampleTime = t;
      content.sample = readValues(sensor);
      content.sampleCallback =
          type == "gyroscope" ? &reader.gyroscopeCallback : &reader.accelerometerCallback;
    }
  } else if (line.contains("frames")) {
    // Skips the whole line, its poses too. It also means that `frames` is filled only when there
    // is a callback to take it.
    if (!reader.framesCallback) return false;
    readFrames(line, readDouble(time, "time"), byCamera, content.frames);
  }
  if (!reader.poseCallback) return true;
  for (const char *key : {"groundTruth", "pose"}) {
    if (!line.contains(key)) continue;
    const json &entry = line.at(key);
    // The name filter applies to "pose" alone; "groundTruth" passes whatever its name. An entry
    // without a name is dropped once a name is asked for.
    if (key == std::string("pose") && !poseName.empty() &&
        !(entry.is_object() && entry.contains("name") && entry.at("name") == poseName)) {
      continue;
    }
    // An entry lacking either part is passed over quietly, while one that has both but in the
    // wrong form is an error in readPose.
    if (!entry.is_object() || !entry.contains("position") || !entry.contains("orientation")) {
      continue;
    }
    content.poses.push_back(readPose(entry, readDouble(time, "time"), key));
  }
  return true;
}

[[noreturn]] void raiseLineError(size_t lineNumber, const LineError &error) {
  const std::string text =
      util::formatString("data.jsonl line %zu: %s", lineNumber, error.message.c_str());
  if (!error.outOfRange) calibcore::raiseError("%s", text.c_str());
  std::fprintf(stderr, "Quorvex ERROR: %s\n", text.c_str());
  std::fflush(stderr);
  throw std::out_of_range("Quorvex " + text);
}

}  // namespace

void JsonlReader::read(const std::string &path, const std::string &poseName) const {
  if (util::isDirectory(path))
    calibcore::raiseError("data.jsonl file not found: %s is a folder.", path.c_str());
  std::ifstream in(path);
  if (!in.is_open()) {
    const char *why = util::fileExists(path) ? "cannot be opened" : "does not exist";
    calibcore::raiseError("data.jsonl file not found: %s %s.", path.c_str(), why);
  }
  std::map<int32_t, FrameParameters> byCamera;
  LineContent content;
  std::string text;
  size_t lineNumber = 0;
  while (std::getline(in, text)) {
    ++lineNumber;
    // `content` is reused as well: without this reset, a line with no sample would deliver the
    // previous sample again.
    content.sampleCallback = nullptr;
    content.frames.clear();
    content.poses.clear();
    bool deliver = false;
    try {
      deliver = readLine(*this, text, poseName, byCamera, content);
    } catch (const LineError &error) {
      raiseLineError(lineNumber, error);
    } catch (const json::exception &error) {
      raiseLineError(lineNumber, LineError{false, error.what()});
    }
    if (!deliver) continue;
    // Set before the callbacks run, so that it names the line they are being called for. Skipped
    // lines leave it unchanged.
    currentLine = lineNumber;
    // The second test is for a callback that was never set. The calls stand outside the try block,
    // so what a callback throws passes through without a line number.
    if (content.sampleCallback && *content.sampleCallback) {
      (*content.sampleCallback)(content.sampleTime, content.sample.x(), content.sample.y(),
                                content.sample.z());
    }
    // No test of the callback is needed here or for the poses: readLine fills either list only
    // when its callback is set.
    if (!content.frames.empty()) framesCallback(content.frames);
    for (const Pose &pose : content.poses) poseCallback(pose);
  }
  // The loop ends in the same way at the end of the file and on a read failure; only bad() tells a
  // failure apart.
  if (in.bad()) calibcore::raiseError("Failed to read data.jsonl after line %zu", lineNumber);
}

}  // namespace calibration
}  // namespace quorvex
