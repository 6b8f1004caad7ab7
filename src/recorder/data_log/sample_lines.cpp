/*
 * Turns each recorded sample into one JSON value, or passes on ready text, and hands it to the
 * sink as a line. Most methods overwrite members of a template that the constructor parsed, then
 * write the whole template. The templates live as long as the object, so a method has to set each
 * member that can differ between two samples, and two calls must not overlap. Where members are
 * optional, a method builds a fresh value, picks between two templates or erases the member.
 */
#include "recorder/data_log/sample_lines.hpp"

#include "util/logging.hpp"

namespace recorder {
namespace {

using nlohmann::json;

void setVector3(json &target, const quorvex::Vector3d &v) {
  target["x"] = v.x;
  target["y"] = v.y;
  target["z"] = v.z;
}

void setQuaternion(json &target, const quorvex::Quaternion &q) {
  target["w"] = q.w;
  target["x"] = q.x;
  target["y"] = q.y;
  target["z"] = q.z;
}

// Three inner arrays, one per row: the identity matrix becomes
// [[1.0,0.0,0.0],[0.0,1.0,0.0],[0.0,0.0,1.0]]. Braces around plain numbers make a JSON array, not
// an object.
json matrix3(const quorvex::Matrix3d &m) {
  json rows = json::array();
  for (const auto &row : m) rows.push_back(json{row[0], row[1], row[2]});
  return rows;
}

json pointList(const std::vector<std::array<double, 3>> &points) {
  // Starting from json::array() makes an empty list come out as []; a default-made json would come
  // out as null.
  json list = json::array();
  for (const auto &p : points) list.push_back(json{p[0], p[1], p[2]});
  return list;
}

// The switch has no default: a value outside the three named kinds falls through to the throw,
// which prints its number.
const char *globalPoseName(quorvex::GlobalPoseKind kind) {
  switch (kind) {
    case quorvex::GlobalPoseKind::GNSS:
      return "gps";
    case quorvex::GlobalPoseKind::EXTERNAL:
      return "external";
    case quorvex::GlobalPoseKind::GROUND_TRUTH:
      return "groundTruth";
  }
  util::throwError("Unknown pose type %d in recording", static_cast<int>(kind));
}

}  // namespace

// The zeros and empty strings are placeholders that the methods replace before a line is written.
// externalPose_ is the exception in shape: it holds only the inner object, without the "time" that
// the other templates carry at the top.
SampleLines::SampleLines(LineSink &sink)
    : sink_(sink),
      accelerometer_(
          json::parse(R"({"sensor":{"type":"accelerometer","values":[0.0,0.0,0.0]},"time":0.0})")),
      gyroscope_(
          json::parse(R"({"sensor":{"type":"gyroscope","values":[0.0,0.0,0.0]},"time":0.0})")),
      magnetometer_(
          json::parse(R"({"sensor":{"type":"magnetometer","values":[0.0,0.0,0.0]},"time":0.0})")),
      altitude_(json::parse(R"({"sensor":{"type":"altitude","values":[0.0]},"time":0.0})")),
      heading_(json::parse(R"({"sensor":{"type":"heading","values":[0.0]},"time":0.0})")),
      speed_(
          json::parse(R"({"sensor":{"type":"speed","values":[0.0],"variance":0.0},"time":0.0})")),
      worldMagneticField_(
          json::parse(R"({"time":0.0,"worldMagneticField":{"vector":[0.0,0.0,0.0]}})")),
      barometer_(json::parse(R"({"barometer":{"pressureHectopascals":0.0},"time":0.0})")),
      barometerWithTemperature_(json::parse(
          R"({"barometer":{"pressureHectopascals":0.0,"temperatureKelvins":0.0},"time":0.0})")),
      externalPose_(json::parse(
          R"({"orientation":{"w":0.0,"x":0.0,"y":0.0,"z":0.0},"orientationVariance":0.0,
              "position":{"x":0.0,"y":0.0,"z":0.0},
              "positionCovariance":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]]})")),
      velocity_(json::parse(
          R"({"externalVelocity":{"velocity":{"x":0.0,"y":0.0,"z":0.0},
              "velocityCovariance":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]]},"time":0.0})")),
      pose_(json::parse(
          R"({"pose":{"name":"","orientation":{"w":0.0,"x":0.0,"y":0.0,"z":0.0},
              "position":{"x":0.0,"y":0.0,"z":0.0}},"time":0.0})")),
      poseWgs_(json::parse(
          R"({"pose":{"altitude":0.0,"enuOrientation":{"w":0.0,"x":0.0,"y":0.0,"z":0.0},
              "latitude":0.0,"longitude":0.0,"name":""},"time":0.0})")),
      vpsPoints_(json::parse(R"({"time":0.0,"vps":{"cameraInd":0,"points":[],"rays":[]}})")),
      vpsWgs_(json::parse(R"({"time":0.0,"vps":{"cameraInd":0,"latLonAlt":[],"rays":[]}})")),
      droppedFrame_(json::parse(R"({"droppedFrame":true,"time":0.0})")) {}

json SampleLines::header() {
  return json{{"sdkVersion", quorvex::getSdkVersion()}, {"version", "1.0.0"}};
}

// `line` has to be a template with "sensor" and three values. Non-const operator[] adds what it
// does not find, so a wrong template would not fail: altitude_, for example, would grow from one
// value to three and keep them in later lines.
void SampleLines::sensor(json &line, double t, const quorvex::Vector3d &v) {
  json &values = line["sensor"]["values"];
  values[0] = v.x;
  values[1] = v.y;
  values[2] = v.z;
  line["time"] = t;
  sink_.write(line);
}

void SampleLines::accelerometer(double t, const quorvex::Vector3d &v) {
  sensor(accelerometer_, t, v);
}

void SampleLines::gyroscope(double t, const quorvex::Vector3d &v) { sensor(gyroscope_, t, v); }

void SampleLines::magnetometer(double t, const quorvex::Vector3d &v) {
  sensor(magnetometer_, t, v);
}

void SampleLines::altitude(double t, float altitude) {
  // Widening to double is exact, so the digits show the float's real value: 0.1f is written as
  // 0.10000000149011612.
  altitude_["sensor"]["values"][0] = static_cast<double>(altitude);
  altitude_["time"] = t;
  sink_.write(altitude_);
}

void SampleLines::heading(double t, float heading) {
  heading_["sensor"]["values"][0] = static_cast<double>(heading);
  heading_["time"] = t;
  sink_.write(heading_);
}

void SampleLines::speed(double t, double speed, double variance) {
  json &sensor = speed_["sensor"];
  sensor["values"][0] = speed;
  // The variance sits beside "values" in the sensor object, not inside the array.
  sensor["variance"] = variance;
  speed_["time"] = t;
  sink_.write(speed_);
}

void SampleLines::worldMagneticField(double t, const quorvex::Vector3d &v) {
  json &vector = worldMagneticField_["worldMagneticField"]["vector"];
  vector[0] = v.x;
  vector[1] = v.y;
  vector[2] = v.z;
  worldMagneticField_["time"] = t;
  sink_.write(worldMagneticField_);
}

void SampleLines::barometer(double t, double pressureHectopascals,
                            std::optional<double> temperatureKelvins) {
  // Two templates: a line without temperature never carries an earlier one.
  json &line = temperatureKelvins ? barometerWithTemperature_ : barometer_;
  // From here both templates are handled alike. A pressure of 1013.25 without temperature gives
  // {"barometer":{"pressureHectopascals":1013.25},"time":...}.
  json &barometer = line["barometer"];
  barometer["pressureHectopascals"] = pressureHectopascals;
  if (temperatureKelvins) barometer["temperatureKelvins"] = *temperatureKelvins;
  line["time"] = t;
  sink_.write(line);
}

void SampleLines::externalPose(const quorvex::Pose &pose, const quorvex::Matrix3d &covariance,
                               double orientationVariance) {
  setQuaternion(externalPose_["orientation"], pose.orientation);
  externalPose_["orientationVariance"] = orientationVariance;
  setVector3(externalPose_["position"], pose.position);
  externalPose_["positionCovariance"] = matrix3(covariance);
  // The outer object is made anew for each line and takes a copy of the template. The braces give
  // an object because each element is a pair that starts with a string.
  sink_.write(json{{"externalPose", externalPose_}, {"time", pose.time}});
}

void SampleLines::velocity(double t, const quorvex::Vector3d &velocity,
                           const quorvex::Matrix3d &covariance) {
  json &inner = velocity_["externalVelocity"];
  setVector3(inner["velocity"], velocity);
  // The matrix is replaced as a whole, while setVector3() above updates the three existing members
  // in place.
  inner["velocityCovariance"] = matrix3(covariance);
  velocity_["time"] = t;
  sink_.write(velocity_);
}

void SampleLines::pose(const std::string &name, const quorvex::Pose &pose) {
  json &inner = pose_["pose"];
  // A name that is not valid UTF-8 makes write() raise with the template already changed. Later
  // lines do not suffer, since each call sets the name and the other members again.
  inner["name"] = name;
  setQuaternion(inner["orientation"], pose.orientation);
  setVector3(inner["position"], pose.position);
  pose_["time"] = pose.time;
  sink_.write(pose_);
}

void SampleLines::poseWgs(const std::string &name, double t,
                          const quorvex::WgsCoordinates &coordinates,
                          const quorvex::Quaternion &orientation) {
  // The time is a parameter here, unlike in pose(), because the coordinates and the orientation
  // come as separate values.
  json &inner = poseWgs_["pose"];
  inner["altitude"] = coordinates.altitude;
  setQuaternion(inner["enuOrientation"], orientation);
  inner["latitude"] = coordinates.latitude;
  inner["longitude"] = coordinates.longitude;
  inner["name"] = name;
  poseWgs_["time"] = t;
  sink_.write(poseWgs_);
}

void SampleLines::globalPose(const quorvex::InputGlobalPose &pose) {
  // A local value, null until the first member turns it into an object. Since it starts empty for
  // each pose, the optional members below cannot carry over from an earlier one.
  json inner;
  inner["name"] = globalPoseName(pose.kind);
  inner["altitude"] = pose.coordinates.altitude;
  inner["latitude"] = pose.coordinates.latitude;
  inner["longitude"] = pose.coordinates.longitude;
  inner["enuPositionCovariance"] = matrix3(pose.enuPositionCovariance);
  // Four zeros are no rotation, and such an orientation is left out of the line. One non-zero
  // component is enough to write it, such as the w = 1 of the identity.
  const quorvex::Quaternion &q = pose.enuOrientation;
  // A NaN component counts as given.
  if (q.x != 0.0 || q.y != 0.0 || q.z != 0.0 || q.w != 0.0) {
    setQuaternion(inner["enuOrientation"], q);
  }
  // Zero, negative and NaN variances are left out, as none of them compares greater than zero.
  if (pose.enuOrientationVariance > 0.0) {
    inner["enuOrientationVariance"] = pose.enuOrientationVariance;
  }
  // `inner` is moved into the line and must not be used afterwards.
  sink_.write(json{{"pose", std::move(inner)}, {"time", pose.time}});
}

void SampleLines::vps(double t, int cameraIndex, bool wgs, bool hasVariances,
                      const std::vector<std::array<double, 3>> &rays,
                      const std::vector<std::array<double, 3>> &targets,
                      const std::vector<double> &variances) {
  // The two kinds name their targets differently. With a single template, a "points" list from an
  // earlier line would stay next to a new "latLonAlt".
  json &line = wgs ? vpsWgs_ : vpsPoints_;
  json &inner = line["vps"];
  inner["cameraInd"] = cameraIndex;
  // Both lists are replaced whole, so a line with two targets after one with five keeps none of
  // the old ones.
  inner[wgs ? "latLonAlt" : "points"] = pointList(targets);
  inner["rays"] = pointList(rays);
  if (hasVariances) {
    // The flag decides, not the vector: an empty vector with the flag set is written as [].
    inner["variances"] = variances;
  } else {
    // Takes out what an earlier line with variances left in this template; erasing a key that is
    // not there does nothing.
    inner.erase("variances");
  }
  line["time"] = t;
  sink_.write(line);
}

void SampleLines::droppedFrame(double t) {
  droppedFrame_["time"] = t;
  sink_.write(droppedFrame_);
}

// The text is not parsed, so it must be a single line already: a line break inside it would split
// the record in two.
void SampleLines::vioOutput(const std::string &text) { sink_.writeText(text, true, true); }

void SampleLines::jsonValue(const nlohmann::json &value) { sink_.write(value); }

void SampleLines::jsonString(const std::string &text) {
  // Parsed in each case, though the value is used only in the last branch: text that is empty,
  // malformed or contains comments raises here, before anything reaches the sink.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, true, false);
  const size_t lineBreak = text.find('\n');
  if (lineBreak == std::string::npos) {
    // Written as given, so spacing and key order stay as the caller made them.
    sink_.writeText(text, true, true);
  } else if (lineBreak + 1 == text.size()) {
    // For "{}\n" the break is at index 2 and the size is 3, so the text brings its own line end.
    // Without a flush it can stay in the stream's buffer until a later line flushes it.
    sink_.writeText(text, false, false);
  } else {
    // Valid JSON has raw line breaks only between tokens, never inside strings, so dumping the
    // value removes them all: "{\n}\n" becomes {}. Keys come out sorted.
    sink_.write(value);
  }
}

}  // namespace recorder
