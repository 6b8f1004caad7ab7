// The trajectory a mapping user gets: the body poses of the final map's key
// frames, for judging the map against the ground truth like the odometry.
#pragma once

#include <string>

#include <Eigen/Geometry>

#include "quorvex/mapping.hpp"
#include "tools/common/evaluation.hpp"

namespace slam {
class Map;
}

namespace tools {

// The IMU-to-camera transform of camera `index` of a calibration.json file
// ("cameras"[index]["imuToCamera"], a 4 x 4 matrix of rows). Errors name the
// file.
Eigen::Isometry3d readImuToCamera(const std::string &calibrationPath, int index = 0);

// Body-to-world poses of the key frames that have a primary frame, in time
// order: each primary camera's camera-to-world pose times `imuToCamera` (the
// primary camera's).
PoseList keyFramePoses(const quorvex::mapping::Map &map, const Eigen::Isometry3d &imuToCamera);

// Body-to-world poses of the key frames of a map the factor-graph back end
// saved (its key frames hold the body's own poses), in time order; from the
// map file at `path` (errors name it) or from a map already loaded.
PoseList savedKeyFramePoses(const slam::Map &map);
PoseList savedKeyFramePoses(const std::string &path);

}  // namespace tools
