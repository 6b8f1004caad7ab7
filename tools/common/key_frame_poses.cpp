/*
 * Turns a map's key frames into one time-sorted list of body-to-world poses, whichever kind of map
 * they come from. A mapper's map holds camera poses, so keyFramePoses needs the transform that
 * readImuToCamera takes from the calibration file. A saved slam::Map already holds body poses and
 * needs no calibration. Its path overload loads the file into a temporary map and hands that to
 * the other overload.
 */
#include "tools/common/key_frame_poses.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"
#include "util/json_document.hpp"
#include "util/logging.hpp"

namespace tools {

Eigen::Isometry3d readImuToCamera(const std::string &calibrationPath, int index) {
  std::ifstream file(calibrationPath);
  if (!file) util::throwError("Cannot read %s", calibrationPath.c_str());
  std::stringstream text;
  text << file.rdbuf();
  nlohmann::json calibration;
  std::string error;
  util::RepeatedJsonKey repeated;
  // Only a repeated key is answered here, with both of its lines. `calibration` starts as null, so
  // text that leaves it unset is refused by the is_object check below.
  if (!util::parseJsonDocument(text.str(), calibration, error, true, util::MAX_JSON_DEPTH,
                               &repeated) &&
      repeated.firstLine > 0) {
    util::throwUnboundedError("%s gives `%s` twice, on lines %d and %d: keep one.",
                              calibrationPath.c_str(), repeated.path.c_str(), repeated.firstLine,
                              repeated.secondLine);
  }
  // Every check below relies on this throwing: the statement after each check indexes what the
  // check has just established.
  const auto fail = [&]() {
    util::throwError("%s: camera %d has no 4 x 4 \"imuToCamera\"", calibrationPath.c_str(),
                     index);
  };
  if (!calibration.is_object() || !calibration.contains("cameras")) fail();
  const nlohmann::json &cameras = calibration["cameras"];
  // A negative index must be refused before the cast to size_t, where -1 would become a huge
  // position.
  if (!cameras.is_array() || index < 0 || index >= static_cast<int>(cameras.size())) fail();
  const nlohmann::json &camera = cameras[static_cast<size_t>(index)];
  if (!camera.is_object() || !camera.contains("imuToCamera")) fail();
  const nlohmann::json &rows = camera["imuToCamera"];
  if (!rows.is_array() || rows.size() != 4) fail();
  Eigen::Matrix4d m;
  for (int r = 0; r < 4; ++r) {
    const nlohmann::json &row = rows[static_cast<size_t>(r)];
    if (!row.is_array() || row.size() != 4) fail();
    for (int c = 0; c < 4; ++c) {
      const nlohmann::json &value = row[static_cast<size_t>(c)];
      // The type is tested first, because get<double> throws the JSON library's own error on a
      // non-number, which would not name the file.
      if (!value.is_number() || !std::isfinite(value.get<double>())) fail();
      m(r, c) = value.get<double>();
    }
  }
  Eigen::Isometry3d transform = Eigen::Isometry3d::Identity();
  // Re-orthonormalised: the file's rotation is rounded.
  transform.linear() = Eigen::Quaterniond(Eigen::Matrix3d(m.block<3, 3>(0, 0)))
                           .normalized()
                           .toRotationMatrix();
  // The translation is taken as it stands. The fourth row must hold numbers to pass the checks,
  // but its values are not used.
  transform.translation() = m.block<3, 1>(0, 3);
  return transform;
}

PoseList keyFramePoses(const quorvex::mapping::Map &map, const Eigen::Isometry3d &imuToCamera) {
  PoseList poses;
  for (const auto &entry : map.keyFrames) {
    const quorvex::mapping::KeyFrame *keyFrame = entry.second.get();
    // A key frame lacking any link of this chain has no camera pose to convert and is left out, so
    // the list can be shorter than the map.
    if (!keyFrame || !keyFrame->frameSet || !keyFrame->frameSet->primaryFrame) continue;
    const quorvex::Pose &camera = keyFrame->frameSet->primaryFrame->cameraPose.pose;
    const TimedPose cameraToWorld = fromPose(camera);
    Eigen::Isometry3d c = Eigen::Isometry3d::Identity();
    c.linear() = cameraToWorld.orientation.toRotationMatrix();
    c.translation() = cameraToWorld.position;
    // Read from right to left: body to camera, then camera to world. Swapping the factors would
    // give another pose. With both rotations identity, a camera at (1, 0, 0) and an imuToCamera
    // translation of (0, 0, 0.1) put the body at (1, 0, 0.1).
    const Eigen::Isometry3d body = c * imuToCamera;
    TimedPose pose;
    pose.time = camera.time;
    pose.position = body.translation();
    pose.orientation = Eigen::Quaterniond(body.linear()).normalized();
    poses.push_back(pose);
  }
  // The map is walked in its container's order, which need not be that of time.
  std::sort(poses.begin(), poses.end(),
            [](const TimedPose &a, const TimedPose &b) { return a.time < b.time; });
  return poses;
}

PoseList savedKeyFramePoses(const slam::Map &map) {
  PoseList poses;
  for (const auto &entry : map.keyFrames()) {
    const slam::KeyFrame &keyFrame = entry.second;
    TimedPose pose;
    pose.time = keyFrame.time;
    pose.position = keyFrame.pose.translation;
    // Normalised so that the list holds unit quaternions, as keyFramePoses gives them.
    pose.orientation = keyFrame.pose.rotation.normalized();
    poses.push_back(pose);
  }
  std::sort(poses.begin(), poses.end(),
            [](const TimedPose &a, const TimedPose &b) { return a.time < b.time; });
  return poses;
}

PoseList savedKeyFramePoses(const std::string &path) {
  std::unique_ptr<slam::Map> map = slam::createMap();
  slam::loadMap(*map, path, false);
  return savedKeyFramePoses(*map);
}

}  // namespace tools
