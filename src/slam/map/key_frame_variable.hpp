// Entries of a key frame's variable list: an absolute pose sample (type 1) or
// a payload-less marker (types 2, 3, 4) whose meaning belongs to the mapping
// and culling code that sets and tests it. Plain records owned by the map.
#pragma once

#include <cstdint>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace slam {

struct AbsolutePoseSample {
  // The sample's time, seconds.
  double time = 0.0;
  // Map frame.
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
  bool hasOrientation = false;
  // x, y, z, w; meaningful when hasOrientation.
  Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();
  Eigen::Matrix3d orientationCovariance = Eigen::Matrix3d::Zero();
};

struct KeyFrameVariable {
  static constexpr int32_t ABSOLUTE_POSE = 1;

  // 0 until the caller sets it.
  int32_t type = 0;
  // Meaningful for type 1 only.
  AbsolutePoseSample sample;

  KeyFrameVariable() = default;
  // A marker entry (or a type-1 entry to be filled).
  explicit KeyFrameVariable(int32_t type) : type(type) {}
  // A type-1 entry holding a copy of the sample.
  explicit KeyFrameVariable(const AbsolutePoseSample &sample)
      : type(ABSOLUTE_POSE), sample(sample) {}
};

}  // namespace slam
