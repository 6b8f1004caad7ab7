/*
 * Turns the lines of a recording's data.jsonl into InputRecord values for a replay. Each call of
 * next() takes one line, parses it and hands it to readLine(), which picks a kind by the first
 * known key it finds and fills the matching part of the record, with helpers for frames, lidar,
 * VPS and named poses. Small typed accessors check every JSON value they read and throw a
 * KeyError, to which next() adds the line number. Skipped lines are tallied in shared counters,
 * logged once when the input ends and available as text. restart() rewinds for another pass, while
 * scanFrames() estimates the frame rate through a stream of its own and leaves the reading
 * position alone.
 */
#include "replay/jsonl_reader.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "parameters/command_line.hpp"
#include "recorder/color_format_names.hpp"
#include "recorder/input/video_input.hpp"
#include "replay/jsonl_text.hpp"
#include "replay/lidar_file.hpp"
#include "replay/recording_file.hpp"
#include "util/lidar_model.hpp"
#include "util/logging.hpp"
#include "util/matrix_json.hpp"
#include "util/number_text.hpp"
#include "util/util.hpp"

namespace odometry {
namespace {

using json = nlohmann::json;

// A missing key or a value of the wrong type; next() adds the line number.
class KeyError : public std::runtime_error {
 public:
  // The bare detail is kept beside the prefixed what() text, so that a handler can build a new
  // message around it without repeating the prefix.
  explicit KeyError(const std::string &detail)
      : std::runtime_error("Quorvex error: " + detail), detail_(detail) {}
  const std::string &detail() const { return detail_; }

 private:
  std::string detail_;
};

// [[noreturn]] here and on wrongType lets a caller such as integer() end in a throw helper without
// a return statement after it.
[[noreturn]] void missingKey(const char *key) {
  throw KeyError(util::formatMessage("key `%s` is missing.", key));
}

[[noreturn]] void wrongType(const char *key, const char *expected, const json &value) {
  throw KeyError(util::formatMessage("key `%s`: type must be %s, but is %s.", key, expected,
                                     value.type_name()));
}

// Required member; the parent may be any value.
const json &member(const json &object, const char *key) {
  // A parent of the wrong type is reported under the child's key: `"sensor": 5` gives "key `type`:
  // type must be an object holding it, but is number". The reference returned points into the
  // parsed document and lives no longer than it does.
  if (!object.is_object()) wrongType(key, "an object holding it", object);
  const auto it = object.find(key);
  if (it == object.end()) missingKey(key);
  return *it;
}

// Optional member: null when absent or JSON null (or the parent is no object).
const json *optionalMember(const json &object, const char *key) {
  // A parent of the wrong type counts as absent here, where member() would throw. A value that is
  // present is returned unchecked, so the caller still passes it through number(), string() or the
  // like.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Integers are accepted too and converted; beyond 2^53 in magnitude a double can no longer hold
// each of them exactly.
double number(const json &value, const char *key) {
  if (!value.is_number()) wrongType(key, "number", value);
  return value.get<double>();
}

double numberMember(const json &object, const char *key) {
  return number(member(object, key), key);
}

// A number kept as a float: one beyond a float's range has no value there.
float single(const json &value, const char *key) {
  // The range is tested on the double because converting an out-of-range double to float is
  // undefined. 1e39 is refused, as the largest float is about 3.4e38; a tiny value such as 1e-60
  // passes and becomes 0.
  const double v = number(value, key);
  if (std::abs(v) > std::numeric_limits<float>::max()) {
    throw KeyError(util::formatMessage("key `%s`: %s is outside the range of a float.", key,
                                       util::numberText(v).c_str()));
  }
  return static_cast<float>(v);
}

int32_t integer(const json &value, const char *key) {
  if (value.is_number_integer()) {
    // The library stores a non-negative integer as unsigned and a negative one as signed, so each
    // is compared in its own type. Reading a large unsigned value as int64_t first could wrap it
    // into the accepted range.
    if (value.is_number_unsigned()) {
      if (value.get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX)) {
        return static_cast<int32_t>(value.get<uint64_t>());
      }
    } else {
      const int64_t v = value.get<int64_t>();
      if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int32_t>(v);
    }
  } else if (value.is_number_float()) {
    // Integral floats are accepted; converting others would be undefined.
    const double v = value.get<double>();
    // 3.0 gives 3, while 3.5 and 2147483648.0 fall through to the error below. The range test
    // comes before the cast, which is undefined for a value that does not fit.
    if (std::isfinite(v) && v == std::floor(v) && v >= INT32_MIN && v <= INT32_MAX) {
      return static_cast<int32_t>(v);
    }
  }
  // Reached by values of another type and by numbers that are fractional or too large; the latter
  // are reported as being "number", since type_name() does not tell numbers apart.
  wrongType(key, "a 32-bit integer", value);
}

bool boolean(const json &value, const char *key) {
  if (!value.is_boolean()) wrongType(key, "boolean", value);
  return value.get<bool>();
}

// Returns a reference into the JSON value and no copy, so the result must not be used after the
// parsed line is gone.
const std::string &string(const json &value, const char *key) {
  if (!value.is_string()) wrongType(key, "string", value);
  return value.get_ref<const std::string &>();
}

// Hands back its argument, so a check can be wrapped around a lookup, as in array(member(sensor,
// "values"), "values"). object() below works the same way.
const json &array(const json &value, const char *key) {
  if (!value.is_array()) wrongType(key, "array", value);
  return value;
}

const json &object(const json &value, const char *key) {
  if (!value.is_object()) wrongType(key, "object", value);
  return value;
}

quorvex::Vector3d xyz(const json &value, const char *key) {
  // Checked here so that a wrong type is reported under the outer key, such as `velocity`; without
  // it the first failing lookup would name `x`.
  object(value, key);
  return {numberMember(value, "x"), numberMember(value, "y"), numberMember(value, "z")};
}

quorvex::Quaternion xyzw(const json &value, const char *key) {
  object(value, key);
  return {numberMember(value, "x"), numberMember(value, "y"), numberMember(value, "z"),
          numberMember(value, "w")};
}

// An array of at least three numbers.
quorvex::Vector3d vector3(const json &value, const char *key) {
  // Elements beyond the third are ignored. A null among the first three is refused by number(),
  // under the key of the whole array.
  array(value, key);
  if (value.size() < 3) {
    throw KeyError(util::formatMessage("key `%s`: an array of three numbers, but it has %zu.", key,
                                       value.size()));
  }
  quorvex::Vector3d v;
  v.x = number(value[0], key);
  v.y = number(value[1], key);
  v.z = number(value[2], key);
  return v;
}

quorvex::Matrix3d matrix3(const json &object, const char *key) {
  // The parent and key are passed on, not the value, because readJsonMatrix3 does the lookup
  // itself. Callers with an optional matrix therefore test for it with optionalMember() first.
  return util::toArray3(util::readJsonMatrix3(object, key));
}

// Element i of an array that may be too short.
const json &element(const json &values, size_t i, const char *key) {
  // The bound is tested here because operator[] on a const JSON array does not check its index.
  if (i >= values.size()) {
    throw KeyError(util::formatMessage("key `%s` has %zu elements, element %zu was asked for.", key,
                                       values.size(), i));
  }
  return values[i];
}

// Keys whose lines are handed on as text. They are tried in this order and the first one present
// decides, so a line with both `groundTruth` and `output` passes as `groundTruth` and its `output`
// key is not renamed.
constexpr const char *PASS_THROUGH_KEYS[] = {"groundTruth", "ARKit",     "arengine",
                                             "arcore",      "realsense", "output"};

class InputJSONL : public InputI {
 public:
  InputJSONL(const std::string &folder, const CommandLineParameters &parameters,
             bool readGlobalPose)
      : folder_(folder),
        dataPath_(util::joinPath(folder, "data.jsonl")),
        parameters_(parameters),
        readGlobalPose_(readGlobalPose) {
    // A folder opens as an empty file here, and a named pipe waits for a
    // writer: only a file (or a link to one) is read.
    std::error_code error;
    // With an error_code the call reports failure through its result and does not throw. A missing
    // file passes both tests below and is then refused at the open, with the "Could not open"
    // message.
    const std::filesystem::file_status status = std::filesystem::status(dataPath_, error);
    if (std::filesystem::is_directory(status)) {
      util::throwUnboundedError(
          "%s is a folder, not a file: a recording's data.jsonl is the file "
          "of its samples.",
          dataPath_.c_str());
    }
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
      util::throwUnboundedError(
          "%s is not a regular file (a named pipe, a device or a socket): a recording's "
          "data.jsonl is the file of its samples.",
          dataPath_.c_str());
    }
    in_.open(dataPath_, std::ios::binary);
    if (!in_.is_open()) util::throwError("Could not open %s.", dataPath_.c_str());
    bool isFrameFolder = false;
    // Indices are probed from 0 until one gives an empty path, so the count covers an unbroken
    // run: with inputs 0, 1 and 3 present it is 2.
    while (!recorder::openFrameFolderInput(folder_, videoInputCount_, isFrameFolder).empty()) {
      ++videoInputCount_;
    }
  }

  // Reports the skipped lines of an input that is dropped before its end; after a full pass
  // warnSkipped() has nothing left to do. Exceptions are swallowed because one leaving a
  // destructor would end the program.
  ~InputJSONL() override {
    try {
      warnSkipped();
    } catch (...) {
    }
  }

  // Returns false at the end of the input and nowhere else. A skipped line returns true with just
  // its line number set, so an empty record must not be taken for the end. When this throws, the
  // record may be partly filled, but the stream has moved on and the next call reads the following
  // line.
  bool next(InputRecord &record) override {
    record.clear();
    if (!std::getline(in_, line_)) {
      // No line was read since the start or the last restart. The flag keeps a replay that loops
      // over an empty file from repeating the warning on each pass.
      if (lineNumber_ == 0 && !emptyWarned_) {
        util::logWarn("%s is empty: there is nothing to replay.", dataPath_.c_str());
        emptyWarned_ = true;
      }
      warnSkipped();
      return false;
    }
    ++lineNumber_;
    record.line = lineNumber_;
    // The file is opened in binary mode, so a line ended by CR LF keeps its carriage return; it is
    // removed before the text is quoted in a message or passed on.
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    // Blank lines hold nothing to lose: counted and said once at the end,
    // not one warning each.
    if (line_.find_first_not_of(" \t\r\f\v") == std::string::npos) {
      note(blank_);
      return true;
    }
    json value;
    try {
      value = json::parse(line_);
    } catch (const json::exception &e) {
      // Throws unless this is the last line, so the tally below counts a broken last line and
      // nothing else.
      answerNotJson(e);
      note(notJson_);
      return true;
    }
    try {
      // The handlers below run from the special to the general: KeyError is a runtime_error and
      // invalid_argument a logic_error, so a base class placed earlier would take over their
      // cases. KeyError has to be first to give its detail without the prefix.
      readLine(value, record);
    } catch (const KeyError &e) {
      throw util::makeError(util::formatMessage("Malformed data.jsonl line %zu: %s", lineNumber_,
                                                e.detail().c_str()));
    } catch (const json::exception &e) {
      throw util::makeError(
          util::formatMessage("Malformed data.jsonl line %zu: %s", lineNumber_, e.what()));
    } catch (const std::invalid_argument &e) {
      // Kept apart from the other logic errors because it becomes a value error, a different kind
      // for the caller.
      throw util::makeValueError(util::formatMessage("Malformed data.jsonl line %zu: %s",
                                                     lineNumber_, util::errorReason(e).c_str()));
    } catch (const std::logic_error &e) {
      // What a helper refuses (an index out of range) is the line's fault
      // too: the library's error, not the kind the helper threw.
      throw util::makeError(util::formatMessage("Malformed data.jsonl line %zu: %s", lineNumber_,
                                                util::errorReason(e).c_str()));
    } catch (const std::runtime_error &e) {
      // A helper's refusal (a colour format, a lidar model, a matrix) names
      // no line.
      throw util::makeError(util::formatMessage("Malformed data.jsonl line %zu: %s", lineNumber_,
                                                util::errorReason(e).c_str()));
    }
    return true;
  }

  void restart() override {
    in_.close();
    // Drops the end-of-file state that the previous pass left on the stream.
    in_.clear();
    in_.open(dataPath_, std::ios::binary);
    // Line numbers and sensor times start over with the file; a kept time would make the first
    // sample of the new pass look as if it went back. The tallies and the warned-once flags stay,
    // so a pass after the first complete one neither counts nor reports skipped lines again.
    lineNumber_ = 0;
    lastGyroscopeTime_.reset();
    lastAccelerometerTime_.reset();
  }

  std::string videoInputPath(int cameraIndex, bool &isFrameFolder) const override {
    return recorder::openFrameFolderInput(folder_, cameraIndex, isFrameFolder);
  }

  std::string getPath() const override { return dataPath_; }

  int videoInputCount() const override { return videoInputCount_; }

  bool scanFrames(double &fps) const override;

  std::string skippedLines() const override {
    std::string text;
    // Kinds that never occurred add nothing, and the separator is written just between two kinds
    // that did.
    const auto add = [&text](const Skipped &kind, const std::string &what) {
      if (kind.count == 0) return;
      if (!text.empty()) text += "; ";
      text += util::formatString("%zu line%s %s (the first: line %zu)", kind.count,
                                 kind.count == 1 ? "" : "s", what.c_str(), kind.firstLine);
    };
    add(notJson_, notJson_.count == 1 ? "that is not JSON" : "that are not JSON");
    add(blank_, "that " + std::string(blank_.count == 1 ? "is" : "are") + " blank");
    add(notRecords_,
        notRecords_.count == 1 ? "that is JSON but no record" : "that are JSON but no record");
    for (const auto &sensor : unknownSensors_) {
      add(sensor.second, "of sensor type `" + sensor.first + "`, which the replay does not know");
    }
    for (const auto &kind : unknownKinds_) {
      add(kind.second, unknownKind(kind.first, kind.second.count));
    }
    return text.empty() ? text : "data.jsonl skipped " + text;
  }

 private:
  // Lines of one kind the reader skips, counted over the first pass.
  struct Skipped {
    // Zero means the kind has not occurred, and then the other two members hold nothing of use.
    size_t count = 0;
    size_t firstLine = 0;
    std::string shown;
  };
  // What names a record whose keys give no known kind: its keys beside `time`.
  static std::string kindName(const json &line) {
    // The library keeps object keys sorted, so lines with the same keys in a different order share
    // one name. `{"time":1,"foo":2,"bar":3}` gives bar`, `foo, and the outer backquotes are added
    // by unknownKind().
    std::string name;
    for (const auto &entry : line.items()) {
      if (entry.key() == "time") continue;
      name += (name.empty() ? "" : "`, `") + entry.key();
    }
    // Limits the name to 40 characters, 37 and the dots. Longer names that agree in their first 37
    // characters are therefore counted as one kind.
    return name.size() > 40 ? name.substr(0, 37) + "..." : name;
  }
  // An empty name comes from a line whose single key is `time`. The count chooses between singular
  // and plural there and has no effect on the other text.
  static std::string unknownKind(const std::string &name, size_t count) {
    if (name.empty()) {
      return count == 1 ? "that holds nothing but `time`" : "that hold nothing but `time`";
    }
    return "of kind `" + name + "`, which the replay does not know";
  }
  // Takes the number and text from lineNumber_ and line_, so it must be called while the line in
  // question is still the current one.
  void note(Skipped &kind) {
    if (inputEnded_) return;
    // The increment yields the old count, so the branch runs for the first line of a kind alone
    // and later lines just add to the count.
    if (kind.count++ == 0) {
      kind.firstLine = lineNumber_;
      kind.shown = line_.size() > 60 ? line_.substr(0, 57) + "..." : line_;
    }
  }
  // Once, when the input first ends: one line per kind (lines that are not
  // JSON were named one by one).
  void warnSkipped() {
    if (inputEnded_) return;
    // Set before anything is logged, so a second call, from a later pass or from the destructor,
    // does nothing; from here on note() ignores lines too.
    inputEnded_ = true;
    const auto lines = [](size_t count) { return count == 1 ? "line" : "lines"; };
    if (blank_.count > 0) {
      util::logWarn("%s: %zu blank %s, the first line %zu; skipped.", dataPath_.c_str(),
                    blank_.count, lines(blank_.count), blank_.firstLine);
    }
    if (notRecords_.count > 0) {
      util::logWarn(
          "%s: %zu %s JSON but no record (neither `time` nor `version`), the first line %zu "
          "(`%s`); skipped.",
          dataPath_.c_str(), notRecords_.count, notRecords_.count == 1 ? "line is" : "lines are",
          notRecords_.firstLine, notRecords_.shown.c_str());
    }
    for (const auto &sensor : unknownSensors_) {
      util::logWarn(
          "%s: %zu %s of sensor type `%s`, which the replay does not know, the first line %zu; "
          "skipped.",
          dataPath_.c_str(), sensor.second.count, lines(sensor.second.count), sensor.first.c_str(),
          sensor.second.firstLine);
    }
    for (const auto &kind : unknownKinds_) {
      util::logWarn("%s: %zu %s %s, the first line %zu; skipped.", dataPath_.c_str(),
                    kind.second.count, lines(kind.second.count),
                    unknownKind(kind.first, kind.second.count).c_str(), kind.second.firstLine);
    }
  }

  void readLine(const json &line, InputRecord &record);
  // A last line that breaks off is what a recording cut short leaves: said
  // and skipped. Anywhere else a line that is not JSON is a damaged file,
  // whose record would be lost from the middle of the run: the replay's
  // error.
  void answerNotJson(const json::exception &e) {
    const std::string shown = line_.size() > 60 ? line_.substr(0, 57) + "..." : line_;
    // peek() finds the end whether or not the last line has a newline after it. One more line,
    // even a blank one, makes the broken line an error.
    if (in_.peek() == std::char_traits<char>::eof() && !line_.empty()) {
      util::logWarn(
          "%s line %zu, the last, breaks off (`%s`): the recording was cut short; the "
          "line is skipped.",
          dataPath_.c_str(), lineNumber_, shown.c_str());
      return;
    }
    // The library's text counts lines within the line: only its column is kept.
    std::string reason = e.what();
    const size_t column = reason.find("column ");
    if (column != std::string::npos) reason = reason.substr(column);
    throw util::makeError(util::formatString(
        "Malformed data.jsonl line %zu: not JSON (%s): `%s`; only the last line of %s may "
        "break off, where a recording was cut short.",
        lineNumber_, reason.c_str(), shown.c_str(), dataPath_.c_str()));
  }
  // The VIO needs each inertial sensor's samples in time order; the first
  // sample that goes back is reported with its line, later ones are not.
  void checkOrder(std::optional<double> &last, double time, const char *sensor) {
    // An equal time is accepted. The flag is shared by both sensors, so one warning covers the
    // whole input, and the sample itself stays in the record either way.
    if (last && time < *last && !orderWarned_) {
      util::logWarn(
          "%s line %zu: %s time %s s goes back from %s s; the VIO drops or misplaces samples "
          "out of time order (reported once).",
          dataPath_.c_str(), lineNumber_, sensor, util::numberText(time).c_str(),
          util::numberText(*last).c_str());
      orderWarned_ = true;
    }
    // Keeps the latest time seen, not the previous one: after 1.0, 3.0 and 2.0 the comparison is
    // still with 3.0, so a following 2.5 also counts as going back.
    if (!last || time > *last) last = time;
  }
  void readFrames(const json &line, InputRecord &record);
  void readLidar(const json &lidar, InputRecord &record);
  void readVps(const json &vps, InputRecord &record);
  void readNamedPose(const std::string &name, const json &object, InputRecord &record);
  quorvex::InputGlobalPose gnssPose(const json &object, double time) const;
  bool readPose(const json &object, const char *label, double time, quorvex::Pose &pose) const;

  const std::string folder_;
  const std::string dataPath_;
  std::ifstream in_;
  // Text of the current line without its line ending; note(), answerNotJson() and the pass-through
  // branch of readLine() read it after the JSON is parsed.
  std::string line_;
  // Counts from 1; 0 means that no line has been read in this pass.
  size_t lineNumber_ = 0;
  const CommandLineParameters &parameters_;
  const bool readGlobalPose_;
  int videoInputCount_ = 0;
  bool lidarWarningGiven_ = false;
  std::optional<double> lastGyroscopeTime_;
  std::optional<double> lastAccelerometerTime_;
  bool orderWarned_ = false;
  bool emptyWarned_ = false;
  // The input has ended once: the skipped lines were counted and said.
  bool inputEnded_ = false;
  Skipped notJson_;
  Skipped blank_;
  Skipped notRecords_;
  // Keyed by the sensor type, shortened when it is long. Being a map, it lists the types in
  // alphabetical order, not in the order they were met.
  std::map<std::string, Skipped> unknownSensors_;
  // Records whose keys name no known kind (a misspelt `groundtruth`).
  std::map<std::string, Skipped> unknownKinds_;
  // Separate from lidarWarningGiven_, so that a missing file and a refused one are each reported
  // once.
  bool lidarRefusalWarned_ = false;
  // Set at the first VPS pose that is read; from then on readNamedPose() ignores poses named
  // `externalPose`.
  bool vpsPoseSeen_ = false;
};

// Fills at most one kind of data per line. The branches are tried from top to bottom, so their
// order decides for a line holding several known keys: one with both `sensor` and `frames` is read
// as a sensor sample.
void InputJSONL::readLine(const json &line, InputRecord &record) {
  // Tested first so that a version line is passed over without being counted as a skipped line;
  // its record stays empty.
  if (line.is_object() && line.contains("version")) return;
  if (!line.is_object() || !line.contains("time")) {
    note(notRecords_);
    return;
  }
  record.time = numberMember(line, "time");

  if (readGlobalPose_ && line.contains("globalPose")) {
    // operator[] on a const JSON object requires the key to exist, so each use of it in this
    // function follows a contains() for the same key.
    const json &pose = line["globalPose"];
    InputRecord::GlobalPose gnss;
    gnss.time = record.time;
    const json &coordinates = object(member(pose, "coordinates"), "coordinates");
    gnss.coordinates = {numberMember(coordinates, "latitude"),
                        numberMember(coordinates, "longitude"),
                        numberMember(coordinates, "altitude")};
    gnss.orientation = xyzw(member(pose, "orientation"), "orientation");
    gnss.velocity = xyz(member(pose, "velocity"), "velocity");
    // Without the matrix the member keeps the value that GlobalPose gives it.
    if (optionalMember(pose, "enuPositionCovariance")) {
      gnss.enuPositionCovariance = matrix3(pose, "enuPositionCovariance");
    }
    record.gnss = gnss;
  } else if (line.contains("sensor")) {
    const json &sensor = line["sensor"];
    const std::string &type = string(member(sensor, "type"), "type");
    // Read before the type is compared, so a sensor of an unknown type is an error, not a skipped
    // line, when it has no `values` array.
    const json &values = array(member(sensor, "values"), "values");
    if (type == "accelerometer") {
      // The values are read first, so a malformed sample throws before its time can enter the
      // order check.
      record.accelerometer = vector3(values, "values");
      checkOrder(lastAccelerometerTime_, record.time, "accelerometer");
    } else if (type == "gyroscope") {
      record.gyroscope = vector3(values, "values");
      checkOrder(lastGyroscopeTime_, record.time, "gyroscope");
    } else if (type == "magnetometer") {
      record.magnetometer = vector3(values, "values");
    } else if (type == "altitude") {
      record.altitude = single(element(values, 0, "values"), "values");
    } else if (type == "heading") {
      record.heading = single(element(values, 0, "values"), "values");
    } else if (type == "speed") {
      InputRecord::Speed speed;
      speed.speed = single(element(values, 0, "values"), "values");
      if (const json *variance = optionalMember(sensor, "variance")) {
        speed.variance = single(*variance, "variance");
      }
      record.speed = speed;
    } else {
      // The first use of a name creates its tally. Types over 40 characters are cut to 37 and
      // dots, which bounds the keys and the warnings made from them.
      note(unknownSensors_[type.size() > 40 ? type.substr(0, 37) + "..." : type]);
    }
  } else if (line.contains("barometer")) {
    const json &barometer = line["barometer"];
    InputRecord::Barometer sample;
    sample.pressureHectopascals = numberMember(barometer, "pressureHectopascals");
    if (const json *temperature = optionalMember(barometer, "temperatureKelvins")) {
      sample.temperatureKelvins = number(*temperature, "temperatureKelvins");
    }
    record.barometer = sample;
  } else if (line.contains("frames")) {
    readFrames(line, record);
  } else if (line.contains("lidar")) {
    readLidar(line["lidar"], record);
  } else if (line.contains("depth")) {
    // Depth lines carry nothing the replay uses.
  } else if (line.contains("gps")) {
    // `gps` and `rtkgps` lines are read alike and end up in the same field, so nothing later tells
    // them apart.
    record.globalPoseInput = gnssPose(line["gps"], record.time);
  } else if (line.contains("rtkgps")) {
    record.globalPoseInput = gnssPose(line["rtkgps"], record.time);
  } else if (line.contains("externalPose")) {
    readNamedPose("externalPose", line["externalPose"], record);
  } else if (line.contains("pose")) {
    const json &pose = line["pose"];
    // A latitude marks a pose in global coordinates; without one it is a local pose, which
    // readNamedPose() takes if its name is the configured one.
    if (pose.is_object() && pose.contains("latitude")) {
      const std::string &name = string(member(pose, "name"), "name");
      quorvex::GlobalPoseKind kind;
      if (name == "gps") {
        kind = quorvex::GlobalPoseKind::GNSS;
      } else if (name == "external" || name == "externalPose") {
        kind = quorvex::GlobalPoseKind::EXTERNAL;
      } else if (name == "groundTruth") {
        kind = quorvex::GlobalPoseKind::GROUND_TRUTH;
      } else {
        // A global pose under another name is dropped without being tallied, as its line is of a
        // known kind.
        return;
      }
      quorvex::InputGlobalPose global;
      global.time = record.time;
      global.coordinates = {numberMember(pose, "latitude"), numberMember(pose, "longitude"),
                            numberMember(pose, "altitude")};
      // A missing or null matrix becomes the identity here, whereas gnssPose() derives one from
      // the accuracy fields.
      global.enuPositionCovariance = optionalMember(pose, "enuPositionCovariance")
                                         ? matrix3(pose, "enuPositionCovariance")
                                         : identityMatrix3();
      if (const json *orientation = optionalMember(pose, "enuOrientation")) {
        global.enuOrientation = xyzw(*orientation, "enuOrientation");
      }
      if (const json *variance = optionalMember(pose, "enuOrientationVariance")) {
        global.enuOrientationVariance = number(*variance, "enuOrientationVariance");
      }
      global.kind = kind;
      record.globalPoseInput = global;
    } else {
      readNamedPose(string(member(pose, "name"), "name"), pose, record);
    }
  } else if (line.contains("trigger")) {
    // A trigger without a tag leaves the record empty and is not counted as skipped.
    if (const json *tag = optionalMember(line["trigger"], "tag")) {
      record.triggerTag = integer(*tag, "tag");
    }
  } else if (line.contains("vps")) {
    readVps(line["vps"], record);
  } else if (line.contains("externalVelocity")) {
    const json &velocity = line["externalVelocity"];
    InputRecord::Velocity sample;
    sample.velocity = xyz(member(velocity, "velocity"), "velocity");
    if (optionalMember(velocity, "velocityCovariance")) {
      sample.velocityCovariance = matrix3(velocity, "velocityCovariance");
    }
    record.velocity = sample;
  } else if (line.contains("worldMagneticField")) {
    const json &field = line["worldMagneticField"];
    record.worldMagneticField = vector3(member(field, "vector"), "vector");
  } else if (line.contains("globalPose")) {
    // A known kind, read only when asked for (readGlobalPose).
  } else {
    bool passed = false;
    for (const char *key : PASS_THROUGH_KEYS) {
      if (!line.contains(key)) continue;
      passed = true;
      // The text is passed as it was read, since writing out the parsed value would sort its keys
      // and could change how its numbers look.
      std::string text = line_;
      // The name is compared as a std::string because == on two char pointers would compare
      // addresses.
      if (std::string(key) == "output" &&
          renameTopLevelKey(text, "output", "outputPrevious") == 0) {
        // The key was written with escapes: rename it in the parsed line.
        json renamed = line;
        renamed["outputPrevious"] = std::move(renamed["output"]);
        // The move leaves a null value under the old key, which would otherwise be written out as
        // well.
        renamed.erase("output");
        text = renamed.dump();
      }
      record.jsonLine = std::move(text);
      break;
    }
    // The engine's own outputs, recorded beside the inputs of its run (known
    // by their pose and tracking status, api::writeVioOutputJson), give the
    // replay nothing to replay.
    const bool recordedOutput =
        line.contains("position") && line.contains("orientation") && line.contains("status");
    // Output lines need all three keys to be let through. One with `position` and `orientation`
    // but no `status` is counted, under the name orientation`, `position.
    if (!passed && !recordedOutput) note(unknownKinds_[kindName(line)]);
  }
}

// Places each entry of the `frames` array at the index given by its `cameraInd`, whatever the
// order of the entries. An empty array still sets record.frames, to a list without elements, which
// differs from a line that has no frames.
void InputJSONL::readFrames(const json &line, InputRecord &record) {
  if (const json *skip = optionalMember(line, "shouldSkip")) {
    if (boolean(*skip, "shouldSkip")) record.shouldSkip = true;
  }
  record.frames.emplace();
  std::vector<InputRecord::Frame> &frames = *record.frames;
  record.frameNumber = integer(member(line, "number"), "number");

  for (const json &entry : array(line["frames"], "frames")) {
    InputRecord::Frame frame;
    // The line's time serves every camera that gives none of its own.
    frame.time = record.time;
    const int32_t camera = integer(member(entry, "cameraInd"), "cameraInd");
    // The limit also bounds the padding further down, to five slots at most.
    if (camera < 0 || camera > 4) {
      throw KeyError(util::formatMessage("key `cameraInd`: %d is outside 0 to 4.", camera));
    }
    if (const json *time = optionalMember(entry, "time")) frame.time = number(*time, "time");
    if (const json *parameters = optionalMember(entry, "cameraParameters")) {
      object(*parameters, "cameraParameters");
      if (const json *v = optionalMember(*parameters, "focalLengthX")) {
        frame.focalLengthX = number(*v, "focalLengthX");
      }
      if (const json *v = optionalMember(*parameters, "focalLengthY")) {
        frame.focalLengthY = number(*v, "focalLengthY");
      }
      if (const json *v = optionalMember(*parameters, "principalPointX")) {
        frame.principalPointX = number(*v, "principalPointX");
      }
      if (const json *v = optionalMember(*parameters, "principalPointY")) {
        frame.principalPointY = number(*v, "principalPointY");
      }
      // If either focal length is not positive, the single `focalLength` replaces both: with X
      // 500, Y 0 and focalLength 480 the two become 480. Without that key the values stay as they
      // are. The negated form also catches NaN.
      if (!(frame.focalLengthX > 0) || !(frame.focalLengthY > 0)) {
        if (const json *f = optionalMember(*parameters, "focalLength")) {
          frame.focalLengthX = frame.focalLengthY = number(*f, "focalLength");
        }
      }
    }
    // The recorder writes "features": null for a frame given no features.
    if (const json *features = optionalMember(entry, "features")) {
      for (const json &feature : array(*features, "features")) {
        quorvex::MonocularFeature f;
        f.id = integer(member(feature, "id"), "id");
        // Two elements are needed, and further ones are ignored; a shorter array is refused by
        // element().
        const json &point = array(member(feature, "point"), "point");
        f.point.x = single(element(point, 0, "point"), "point");
        f.point.y = single(element(point, 1, "point"), "point");
        frame.features.push_back(f);
      }
    }
    if (const json *format = optionalMember(entry, "colorFormat")) {
      frame.colorFormat =
          static_cast<int32_t>(recorder::parseColorFormatName(string(*format, "colorFormat")));
    }
    if (const json *missing = optionalMember(entry, "missingBitmap")) {
      frame.missingBitmap = boolean(*missing, "missingBitmap");
    }
    const json *hasDepth = optionalMember(entry, "hasDepth");
    // A missing flag counts as true, so the scale alone can declare depth. An explicit false turns
    // depth off whatever the scale says, and a scale of zero or less leaves the frame without
    // depth.
    if (!hasDepth || boolean(*hasDepth, "hasDepth")) {
      if (const json *scale = optionalMember(entry, "depthScale")) {
        const double depthScale = number(*scale, "depthScale");
        if (depthScale > 0) {
          frame.depthScale = depthScale;
          frame.hasDepth = true;
          if (const json *aligned = optionalMember(entry, "aligned")) {
            // The stored flag is the opposite of the recorded one; when `aligned` is missing the
            // frame keeps its default.
            frame.unalignedDepth = !boolean(*aligned, "aligned");
          }
        }
      }
    }
    if (const json *v = optionalMember(entry, "width")) frame.width = integer(*v, "width");
    if (const json *v = optionalMember(entry, "height")) frame.height = integer(*v, "height");
    const json *depthWidth = optionalMember(entry, "depthWidth");
    // Falls back to the size of the frame, which is why width and height have to be read before
    // this.
    frame.depthWidth = depthWidth ? integer(*depthWidth, "depthWidth") : frame.width;
    const json *depthHeight = optionalMember(entry, "depthHeight");
    frame.depthHeight = depthHeight ? integer(*depthHeight, "depthHeight") : frame.height;
    if (const json *v = optionalMember(entry, "exposureTimeSeconds")) {
      frame.exposureTimeSeconds = single(*v, "exposureTimeSeconds");
    }
    if (const json *v = optionalMember(entry, "gain")) {
      frame.gain = single(*v, "gain");
    }
    if (const json *v = optionalMember(entry, "descriptorPath")) {
      frame.descriptorPath = string(*v, "descriptorPath");
    }

    const size_t slot = static_cast<size_t>(camera);
    // Fills up to the wanted index: if camera 2 comes first, slots 0 to 2 are made, and 0 and 1
    // stay empty frames with the line's time until their entries arrive.
    while (frames.size() <= slot) {
      InputRecord::Frame empty;
      empty.time = record.time;
      frames.push_back(std::move(empty));
    }
    // A second entry for the same camera replaces the first.
    frames[slot] = std::move(frame);
  }
}

// Data that cannot be had does not stop the replay: a missing, refused or malformed file is logged
// and the record stays without a scan. A missing `model` or `dataFile` key is an error of the
// line.
void InputJSONL::readLidar(const json &lidar, InputRecord &record) {
  const std::string &model = string(member(lidar, "model"), "model");
  const std::string &dataFile = string(member(lidar, "dataFile"), "dataFile");
  // Used in messages alone; the reading function gets the folder and the file name separately.
  const std::string shownPath = util::joinPath(folder_, dataFile);
  std::string reason;
  std::string bytes;
  const bool opened = readRecordingFile(folder_, dataFile, MAX_LIDAR_FILE_BYTES, bytes, reason);
  if (!opened) {
    // A failure with a reason is a refusal, and one without is taken as a file that was not found.
    if (!reason.empty()) {
      if (!lidarRefusalWarned_) {
        util::logWarn("Lidar data file `%s` %s; such files are not read.", shownPath.c_str(),
                      reason.c_str());
        lidarRefusalWarned_ = true;
      }
    } else if (!lidarWarningGiven_) {
      util::logWarn("Lidar data file(s) not found: %s", shownPath.c_str());
      lidarWarningGiven_ = true;
    }
    return;
  }
  // Looked up after the file has been read, so the model name of a missing file is not examined.
  const int index = lidarModelFromName(model);
  util::LidarSample scan;
  // Decodes into a local scan, so a failure halfway leaves nothing in the record. This warning is
  // given for each such file, unlike the two above.
  if (!decodeLidarData(bytes, index, record.time, parameters_.parameters.odometry.lidarTimeShift,
                       scan)) {
    util::logWarn("Malformed lidar data file %s: a ring index of 32 or more; the scan is skipped.",
                  shownPath.c_str());
    return;
  }
  record.lidar = std::move(scan);
}

quorvex::InputGlobalPose InputJSONL::gnssPose(const json &object, double time) const {
  quorvex::InputGlobalPose pose;
  pose.time = time;
  pose.coordinates = {numberMember(object, "latitude"), numberMember(object, "longitude"),
                      numberMember(object, "altitude")};
  // A full matrix wins, and the accuracy fields are then not read at all, not even to check their
  // types.
  if (optionalMember(object, "enuPositionCovariance")) {
    pose.enuPositionCovariance = matrix3(object, "enuPositionCovariance");
  } else {
    const json *accuracy = optionalMember(object, "accuracy");
    const double a = accuracy ? number(*accuracy, "accuracy") : 1.0;
    const json *vertical = optionalMember(object, "verticalAccuracy");
    // The vertical value falls back to the horizontal one, and that to 1: an accuracy of 2.5 alone
    // gives 2.5 and 2.5, and neither key gives 1 and 1.
    const double v = vertical ? number(*vertical, "verticalAccuracy") : a;
    pose.enuPositionCovariance = quorvex::buildCovarianceMatrix(a, v);
  }
  if (const json *orientation = optionalMember(object, "enuOrientation")) {
    pose.enuOrientation = xyzw(*orientation, "enuOrientation");
    // The variance is read just when there is an orientation for it to describe.
    if (const json *variance = optionalMember(object, "enuOrientationVariance")) {
      pose.enuOrientationVariance = number(*variance, "enuOrientationVariance");
    }
  }
  pose.kind = quorvex::GlobalPoseKind::GNSS;
  return pose;
}

// Returns true when the pose can be used. On false the output may hold a time and even a position,
// so callers must drop it.
bool InputJSONL::readPose(const json &object, const char *label, double time,
                          quorvex::Pose &pose) const {
  pose = quorvex::Pose();
  pose.time = time;
  // No position at all is passed over in silence, while one that is present but unusable gets a
  // warning below.
  if (!object.is_object() || !object.contains("position")) return false;
  const json &position = object["position"];
  // Only `x` decides whether the position counts as invalid. With a valid `x` and a null `y`,
  // xyz() throws, and the whole line is an error.
  if (!position.is_object() || !position.contains("x") || position["x"].is_null()) {
    util::logWarn("Invalid position in `%s` pose.", label);
    return false;
  }
  pose.position = xyz(position, "position");
  // The orientation is optional; without it the pose keeps the one from the reset above.
  if (!object.contains("orientation")) return true;
  const json &orientation = object["orientation"];
  if (!orientation.is_object() || !orientation.contains("x") || orientation["x"].is_null()) {
    util::logWarn("Invalid orientation in `%s` pose.", label);
    return false;
  }
  pose.orientation = xyzw(orientation, "orientation");
  return true;
}

void InputJSONL::readNamedPose(const std::string &name, const json &object, InputRecord &record) {
  // VPS poses and these both fill absolutePose, so once the VPS has given poses it is the one
  // source for them.
  if (name == "externalPose" && vpsPoseSeen_) return;
  // One name, set in the parameters, is replayed; poses with other names are dropped without a
  // warning or a tally.
  if (name != parameters_.parameters.odometry.externalPoseName) return;
  if (object.is_object() && object.contains("latitude")) {
    record.globalPoseInput = gnssPose(object, record.time);
    return;
  }
  InputRecord::AbsolutePose pose;
  // The variances are read before the pose, so a malformed one is an error even where the pose
  // itself would be passed over.
  if (const json *variance = optionalMember(object, "orientationVariance")) {
    pose.orientationVariance = number(*variance, "orientationVariance");
  }
  if (optionalMember(object, "positionCovariance")) {
    pose.positionCovariance = matrix3(object, "positionCovariance");
  }
  if (readPose(object, "externalPose", record.time, pose.pose)) record.absolutePose = pose;
}

void InputJSONL::readVps(const json &vps, InputRecord &record) {
  const json *camera = optionalMember(vps, "cameraInd");
  record.vpsCameraIndex = camera ? integer(*camera, "cameraInd")
                                 : parameters_.parameters.odometry.vpsDefaultCameraIndex;
  // Required in each VPS entry, including one that carries just a pose. It also proves that `vps`
  // is an object, on which the lookup of `pose` further down relies.
  const json &rays = array(member(vps, "rays"), "rays");
  const json *points = optionalMember(vps, "points");
  const json *latLonAlt = optionalMember(vps, "latLonAlt");
  const json *variances = optionalMember(vps, "variances");
  if (variances) array(*variances, "variances");
  // Without a `variances` array each match gets -1. With one, an array shorter than the matches is
  // an error and not a fallback to -1.
  auto variance = [&](size_t i) {
    return variances ? number(element(*variances, i, "variances"), "variances") : -1.0;
  };
  if (points && latLonAlt) {
    util::logWarn(
        "vps entry may not simulatenously contain \"points\" and \"latLonAlt\", this entry is "
        "skipped");
  } else if (points) {
    array(*points, "points");
    std::vector<quorvex::CameraRayTo3DMatch> matches;
    // Rays and points are paired by index and the surplus of the longer list is dropped: 5 rays
    // and 3 points give 3 matches.
    const size_t count = std::min(rays.size(), points->size());
    for (size_t i = 0; i < count; ++i) {
      quorvex::CameraRayTo3DMatch match;
      match.cameraRay = vector3(rays[i], "rays");
      match.point = vector3((*points)[i], "points");
      match.variance = variance(i);
      matches.push_back(match);
    }
    // Set even when there are no pairs, so an empty list of matches differs from an entry without
    // points.
    record.vpsPoints = std::move(matches);
  } else if (latLonAlt) {
    array(*latLonAlt, "latLonAlt");
    std::vector<quorvex::CameraRayToWgsMatch> matches;
    const size_t count = std::min(rays.size(), latLonAlt->size());
    for (size_t i = 0; i < count; ++i) {
      quorvex::CameraRayToWgsMatch match;
      match.cameraRay = vector3(rays[i], "rays");
      const quorvex::Vector3d p = vector3((*latLonAlt)[i], "latLonAlt");
      // The array holds latitude, longitude and altitude in that order; vector3() is used merely
      // to check and read three numbers.
      match.point = {p.x, p.y, p.z};
      match.variance = variance(i);
      matches.push_back(match);
    }
    record.vpsCoordinates = std::move(matches);
  }

  const odometry::ParametersOdometry &odometry = parameters_.parameters.odometry;
  if (vps.contains("pose") && odometry.useVps && odometry.useVpsPoses) {
    // Set before the pose is read, so an entry whose pose turns out invalid silences
    // `externalPose` as well.
    vpsPoseSeen_ = true;
    const json &poseObject = vps["pose"];
    InputRecord::AbsolutePose pose;
    if (readPose(poseObject, "pose", record.time, pose.pose)) {
      // Read after the pose has been accepted; the variances of an invalid pose are left
      // unchecked.
      if (const json *v = optionalMember(poseObject, "orientationVariance")) {
        pose.orientationVariance = number(*v, "orientationVariance");
      }
      if (optionalMember(poseObject, "positionCovariance")) {
        pose.positionCovariance = matrix3(poseObject, "positionCovariance");
      }
      record.absolutePose = pose;
    }
  }
}

// "number" and "time" of the frames line numbered `lineNumber`.
void frameReference(const json &line, size_t lineNumber, int32_t &frameNumber, double &time) {
  // scanFrames() runs outside next(), whose handlers would add the line number, so it is added
  // here from the caller's own count.
  try {
    frameNumber = integer(member(line, "number"), "number");
    time = numberMember(line, "time");
  } catch (const KeyError &e) {
    throw util::makeError(
        util::formatString("Malformed data.jsonl line %zu: %s", lineNumber, e.detail().c_str()));
  }
}

// Divides the difference in frame number between the second and the last frames line by the time
// between them. Number 10 at 2.0 s and number 310 at 12.0 s give 300 / 10 = 30. Frame numbers are
// used, not a count of lines, so gaps in the recording do not lower the rate. On false, fps is -1.
bool InputJSONL::scanFrames(double &fps) const {
  fps = -1;
  std::ifstream in(dataPath_, std::ios::binary);
  bool anyFrames = false;
  size_t framesLines = 0;
  bool haveReference = false;
  bool framesAfterReference = false;
  int32_t referenceNumber = 0;
  double referenceTime = 0;
  std::string line;
  std::string last;
  size_t lineNumber = 0, lastNumber = 0;
  while (in.is_open() && std::getline(in, line)) {
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A frames line by its top-level key, not by the text anywhere.
    if (!hasTopLevelKey(line, "frames")) continue;
    anyFrames = true;
    ++framesLines;
    // The first frames line shows that there are frames but takes no part in the measurement.
    if (framesLines == 1) continue;
    if (haveReference) {
      framesAfterReference = true;
      // Just the text of the latest candidate is kept and it is parsed after the loop, which saves
      // parsing each line of a long recording. getline() refills the moved-from string.
      last = std::move(line);
      lastNumber = lineNumber;
      continue;
    }
    // The false argument makes a broken line a discarded value and not an exception; the next
    // frames line is then tried as the reference.
    const json parsed = json::parse(line, nullptr, false);
    if (parsed.is_discarded()) continue;
    frameReference(parsed, lineNumber, referenceNumber, referenceTime);
    haveReference = true;
  }
  if (!anyFrames) {
    util::logWarn("No frame data found in data.jsonl.");
    return false;
  }
  // At least three frames lines are needed: the one left out, the reference and a later one.
  if (!haveReference || !framesAfterReference) return false;
  const json parsed = json::parse(last, nullptr, false);
  if (parsed.is_discarded()) return false;
  int32_t lastFrame = 0;
  double lastTime = 0;
  frameReference(parsed, lastNumber, lastFrame, lastTime);
  // Widened first, because the difference of two 32-bit numbers can overflow, for instance
  // 2147483647 minus -1.
  const int64_t count = static_cast<int64_t>(lastFrame) - referenceNumber;
  const double dt = lastTime - referenceTime;
  // Rejects numbers or times that stand still or go back, and with them a division by zero.
  if (count <= 0 || !(dt > 0)) return false;
  const double rate = std::round(static_cast<double>(count) / dt);
  // An extremely small time difference can make the quotient infinite.
  if (!std::isfinite(rate)) return false;
  fps = rate;
  return true;
}

}  // namespace

// The reader keeps a reference to the parameters, so they must outlive the returned object. Throws
// if data.jsonl is missing or is not a regular file.
std::unique_ptr<InputI> createInputJSONL(const std::string &folder,
                                         const CommandLineParameters &parameters,
                                         bool readGlobalPose) {
  return std::make_unique<InputJSONL>(folder, parameters, readGlobalPose);
}

}  // namespace odometry
