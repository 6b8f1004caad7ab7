// Every data-log line that is not a frames line: the header, sensor samples,
// poses, VPS matches, dropped frames, VIO outputs and free JSON.
//
// Most kinds are written from a template made once and updated in place: a
// member that a line does not set keeps the value of the previous line of
// its kind. Objects are written with their keys in ascending byte order and
// reals in their shortest round-trip form (non-finite values as null).
// Used by the recorder's writer thread only; errors (an unknown pose kind,
// text that is not JSON, invalid UTF-8) raise before anything is written.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvex/input_samples.hpp"
#include "quorvex/types.hpp"
#include "recorder/data_log/line_sink.hpp"

namespace recorder {

class SampleLines {
 public:
  explicit SampleLines(LineSink &sink);

  // {"sdkVersion", "version"}: the library version and the format's "1.0.0".
  static nlohmann::json header();

  void accelerometer(double t, const quorvex::Vector3d &v);
  void gyroscope(double t, const quorvex::Vector3d &v);
  void magnetometer(double t, const quorvex::Vector3d &v);
  void altitude(double t, float altitude);
  void heading(double t, float heading);
  void speed(double t, double speed, double variance);
  void worldMagneticField(double t, const quorvex::Vector3d &v);
  void barometer(double t, double pressureHectopascals, std::optional<double> temperatureKelvins);
  void externalPose(const quorvex::Pose &pose, const quorvex::Matrix3d &positionCovariance,
                    double orientationVariance);
  void velocity(double t, const quorvex::Vector3d &velocity, const quorvex::Matrix3d &covariance);
  void pose(const std::string &name, const quorvex::Pose &pose);
  void poseWgs(const std::string &name, double t, const quorvex::WgsCoordinates &coordinates,
               const quorvex::Quaternion &orientation);
  // Raises "Unknown pose type %d in recording" for kinds outside 0-2.
  void globalPose(const quorvex::InputGlobalPose &pose);
  // Targets are 3-D points or, with `wgs`, latitude, longitude, altitude.
  // "variances" only with `hasVariances`.
  void vps(double t, int cameraIndex, bool wgs, bool hasVariances,
           const std::vector<std::array<double, 3>> &rays,
           const std::vector<std::array<double, 3>> &targets, const std::vector<double> &variances);
  void droppedFrame(double t);
  // The output's own text and "\n".
  void vioOutput(const std::string &json);
  void jsonValue(const nlohmann::json &value);
  // Text containing a line break before its end becomes one compact line;
  // text ending in its only line break is written unchanged (not flushed);
  // other text gets "\n". Raises when the text is not one JSON value.
  void jsonString(const std::string &text);

 private:
  void sensor(nlohmann::json &line, double t, const quorvex::Vector3d &v);

  LineSink &sink_;
  nlohmann::json accelerometer_;
  nlohmann::json gyroscope_;
  nlohmann::json magnetometer_;
  nlohmann::json altitude_;
  nlohmann::json heading_;
  nlohmann::json speed_;
  nlohmann::json worldMagneticField_;
  nlohmann::json barometer_;
  nlohmann::json barometerWithTemperature_;
  nlohmann::json externalPose_;
  nlohmann::json velocity_;
  nlohmann::json pose_;
  nlohmann::json poseWgs_;
  nlohmann::json vpsPoints_;
  nlohmann::json vpsWgs_;
  nlohmann::json droppedFrame_;
};

}  // namespace recorder
