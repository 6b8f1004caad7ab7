/*
 * Turns a pose output into JSON text and derives the pose of one of its cameras.
 * writeVioOutputJson starts from the extended document, if there is one, and writes the standard
 * keys over it through small converters for vectors, matrices and status names. getCameraPose
 * passes the output's own pose and motion to cameraPoseOf, which also serves callers that supply
 * another body pose. The output is only read, and bad input ends in an exception rather than
 * partial text.
 */
#include "api/vio_output.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "util/camera_pose.hpp"
#include "util/logging.hpp"

namespace quorvex {

std::string VioOutput::asJson() const { return ""; }

}  // namespace quorvex

namespace api {

namespace {

using nlohmann::json;

// Each inner pair starts with a string, so the JSON library builds an object here and not an array
// of arrays.
json vectorJson(const quorvex::Vector3d &v) { return {{"x", v.x}, {"y", v.y}, {"z", v.z}}; }

json quaternionJson(const quorvex::Quaternion &q) {
  return {{"w", q.w}, {"x", q.x}, {"y", q.y}, {"z", q.z}};
}

json matrixJson(const quorvex::Matrix3d &m) {
  json rows = json::array();
  // Row by row: element m[1][2] ends up at [1][2] of the nested arrays.
  for (const auto &row : m) rows.push_back(json::array({row[0], row[1], row[2]}));
  return rows;
}

const char *trackingStatusName(quorvex::TrackingStatus status) {
  switch (status) {
    case quorvex::TrackingStatus::INIT:
      return "INIT";
    case quorvex::TrackingStatus::TRACKING:
      return "TRACKING";
    case quorvex::TrackingStatus::LOST_TRACKING:
      return "LOST_TRACKING";
  }
  // The switch has no default, so a value outside the enumerators, such as a bad cast, falls
  // through to here.
  util::throwError("invalid tracking status");
}

const char *globalStatusName(quorvex::GnssVioOutputStatus status) {
  switch (status) {
    case quorvex::GnssVioOutputStatus::VIO:
      return "VIO";
    case quorvex::GnssVioOutputStatus::GNSS:
      return "GNSS";
    case quorvex::GnssVioOutputStatus::VPS:
      return "VPS";
  }
  util::throwError("invalid GnssVioOutputStatus status");
}

json globalPoseJson(const quorvex::GnssVioOutput &g) {
  json j = json::object();
  j["coordinates"] = {{"latitude", g.coordinates.latitude},
                      {"longitude", g.coordinates.longitude},
                      {"altitude", g.coordinates.altitude}};
  j["orientation"] = quaternionJson(g.orientation);
  j["velocity"] = vectorJson(g.velocity);
  j["enuPositionCovariance"] = matrixJson(g.enuPositionCovariance);
  j["velocityCovariance"] = matrixJson(g.velocityCovariance);
  j["status"] = globalStatusName(g.status);
  return j;
}

}  // namespace

quorvex::CameraPose cameraPoseOf(const InternalAPI::Output &output, int cameraIndex,
                                 const quorvex::Pose &bodyPose, const quorvex::Vector3d &velocity,
                                 const quorvex::Vector3d &angularVelocity) {
  // A negative index becomes a huge size and fails too.
  const std::size_t index = static_cast<std::size_t>(static_cast<long>(cameraIndex));
  // Both lists are checked because their lengths are independent: with 2 matrices and 1 camera,
  // index 1 is refused and the message reports 1.
  if (index >= output.cameraToBodyMatrices.size() || index >= output.cameras.size()) {
    throw std::out_of_range(
        util::formatString("Quorvex error: invalid camera index %d (%zu cameras)", cameraIndex,
                           std::min(output.cameraToBodyMatrices.size(), output.cameras.size())));
  }
  return makeCameraPose(bodyPose, velocity, angularVelocity, output.cameras[index],
                        output.cameraToBodyMatrices[index]);
}

quorvex::CameraPose InternalAPI::Output::getCameraPose(int cameraIndex) const {
  return cameraPoseOf(*this, cameraIndex, pose, velocity, angularVelocity);
}

std::string InternalAPI::Output::asJson() const { return writeVioOutputJson(*this); }

std::string writeVioOutputJson(const InternalAPI::Output &output) {
  json document = json::object();
  if (!output.extendedJson.empty()) {
    try {
      document = json::parse(output.extendedJson);
    } catch (const json::exception &e) {
      util::throwError("invalid extended output JSON: %s", e.what());
    }
    // Setting a string key on an array or number would throw inside the library. The text "null"
    // parses but is refused here too.
    if (!document.is_object()) util::throwError("extended output JSON is not an object");
  }
  // Set after parsing, so an extended "time" is replaced while unrelated extended keys survive.
  document["time"] = output.pose.time;
  document["position"] = vectorJson(output.pose.position);
  document["orientation"] = quaternionJson(output.pose.orientation);
  document["velocity"] = vectorJson(output.velocity);
  document["angularVelocity"] = vectorJson(output.angularVelocity);
  document["acceleration"] = vectorJson(output.acceleration);
  document["status"] = trackingStatusName(output.status);
  document["positionCovariance"] = matrixJson(output.positionCovariance);
  document["velocityCovariance"] = matrixJson(output.velocityCovariance);
  // Without a global pose the key is not touched, so one from the extended text stays.
  if (output.globalPose) document["globalPose"] = globalPoseJson(*output.globalPose);
  // No indent argument gives a single line; a NaN or infinite number is written as null.
  return document.dump();
}

}  // namespace api
