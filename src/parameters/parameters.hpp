// The parameter block: the one configuration record of a VIO run. Every
// engine component reads its settings from it. The fields and defaults of the
// three parameter groups come from parameter_table.def.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <string>
#include <vector>

namespace odometry {

// One lidar of the calibration document.
struct LidarMount {
  // Lidar model code of the calibration's model name.
  int32_t model = 0;
  Eigen::Matrix4d imuToLidar = Eigen::Matrix4d::Identity();
};

#define QUORVEX_FIELD_TYPE_Bool bool
#define QUORVEX_FIELD_TYPE_Int32 int32_t
#define QUORVEX_FIELD_TYPE_UInt32 uint32_t
#define QUORVEX_FIELD_TYPE_Float32 float
#define QUORVEX_FIELD_TYPE_Float64 double
#define QUORVEX_FIELD_TYPE_String std::string
#define QUORVEX_FIELD_TYPE_ListInt32 std::vector<int32_t>
#define QUORVEX_FIELD_TYPE_ListFloat64 std::vector<double>
#define QUORVEX_FIELD_TYPE_ListString std::vector<std::string>
// A row of the table becomes a field when QUORVEX_IN_GROUP_<group> keeps it.
#define QUORVEX_FIELD_ROW(number, group, field, name, type, value, check) \
  QUORVEX_IN_GROUP_##group(QUORVEX_FIELD_TYPE_##type field = value;)
#define QUORVEX_ENUM_FIELD_ROW(number, group, field, name, value, values) \
  QUORVEX_IN_GROUP_##group(int32_t field = value;)
#define QUORVEX_DROP(declaration)
#define QUORVEX_KEEP(declaration) declaration

// The odometry and EKF group.
struct ParametersOdometry {
#define QUORVEX_IN_GROUP_odometry QUORVEX_KEEP
#define QUORVEX_IN_GROUP_tracker QUORVEX_DROP
#define QUORVEX_IN_GROUP_slam QUORVEX_DROP
#define QUORVEX_PARAMETER QUORVEX_FIELD_ROW
#define QUORVEX_ENUM_PARAMETER QUORVEX_ENUM_FIELD_ROW
#include "parameters/parameter_table.def"
#undef QUORVEX_IN_GROUP_odometry
#undef QUORVEX_IN_GROUP_tracker
#undef QUORVEX_IN_GROUP_slam
};

// The feature-tracking group.
struct ParametersTracker {
#define QUORVEX_IN_GROUP_odometry QUORVEX_DROP
#define QUORVEX_IN_GROUP_tracker QUORVEX_KEEP
#define QUORVEX_IN_GROUP_slam QUORVEX_DROP
#define QUORVEX_PARAMETER QUORVEX_FIELD_ROW
#define QUORVEX_ENUM_PARAMETER QUORVEX_ENUM_FIELD_ROW
#include "parameters/parameter_table.def"
#undef QUORVEX_IN_GROUP_odometry
#undef QUORVEX_IN_GROUP_tracker
#undef QUORVEX_IN_GROUP_slam
};

// The SLAM group.
struct ParametersSlam {
#define QUORVEX_IN_GROUP_odometry QUORVEX_DROP
#define QUORVEX_IN_GROUP_tracker QUORVEX_DROP
#define QUORVEX_IN_GROUP_slam QUORVEX_KEEP
#define QUORVEX_PARAMETER QUORVEX_FIELD_ROW
#define QUORVEX_ENUM_PARAMETER QUORVEX_ENUM_FIELD_ROW
#include "parameters/parameter_table.def"
#undef QUORVEX_IN_GROUP_odometry
#undef QUORVEX_IN_GROUP_tracker
#undef QUORVEX_IN_GROUP_slam
};

#undef QUORVEX_FIELD_ROW
#undef QUORVEX_ENUM_FIELD_ROW
#undef QUORVEX_DROP
#undef QUORVEX_KEEP
#undef QUORVEX_FIELD_TYPE_Bool
#undef QUORVEX_FIELD_TYPE_Int32
#undef QUORVEX_FIELD_TYPE_UInt32
#undef QUORVEX_FIELD_TYPE_Float32
#undef QUORVEX_FIELD_TYPE_Float64
#undef QUORVEX_FIELD_TYPE_String
#undef QUORVEX_FIELD_TYPE_ListInt32
#undef QUORVEX_FIELD_TYPE_ListFloat64
#undef QUORVEX_FIELD_TYPE_ListString

// Header of calibration-derived values, then the three groups. Copies are deep.
struct Parameters {
  // From 2 on, the two SLAM drivers of the factor-graph back end are named.
  int32_t instanceNamingLevel = 1;
  // Diagnostic output level; the replay raises it.
  int32_t verbosity = 1;
  Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
  Eigen::Matrix3d imuToMagnetometer = Eigen::Matrix3d::Identity();
  Eigen::Vector3d imuToGnss = Eigen::Vector3d::Zero();
  // All components within 1e-12 of zero mean that the calibration gives none.
  Eigen::Vector3d imuForward = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometerAdditiveBias = Eigen::Vector3d::Zero();
  Eigen::Vector3d gyroscopeAdditiveBias = Eigen::Vector3d::Zero();
  Eigen::Vector3d magnetometerAdditiveBias = Eigen::Vector3d::Zero();
  std::vector<LidarMount, Eigen::aligned_allocator<LidarMount>> lidars;
  // The calibration document text as given to the builder.
  std::string calibrationJson;

  ParametersOdometry odometry;
  ParametersTracker tracker;
  ParametersSlam slam;

  // Per source of a global pose: non-zero for an external pose, 0 for GNSS.
  double maxGlobalPoseUncertainty(int32_t source) const;
  double positionUncertaintyScale(int32_t source) const;
  double orientationUncertaintyScale(int32_t source) const;
};

}  // namespace odometry
