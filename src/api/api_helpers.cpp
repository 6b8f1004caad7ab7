/*
 * Converts values field by field between the public API structs, Eigen vectors and the tracker's
 * feature records. The functions share no state and can be called in any order. Two do more than
 * copy: building a pose conjugates the quaternion, and the feature conversions refuse a null array
 * that comes with a non-zero count.
 */
#include "api/api_helpers.hpp"

#include "util/logging.hpp"

namespace api {
namespace {

tracker::Feature::Point toPoint(const quorvex::PixelCoordinates &p) {
  tracker::Feature::Point out;
  out.x = p.x;
  out.y = p.y;
  return out;
}

[[noreturn]] void throwNoData(std::size_t count) {
  util::throwError("%zu pre-tracked features given without data", count);
}

}  // namespace

// Negating x, y and z while keeping w gives the conjugate, which for a unit quaternion is the
// inverse rotation: (w, x, y, z) = (0.5, 0.5, -0.5, 0.5) is stored as x = -0.5, y = 0.5, z = -0.5,
// w = 0.5.
quorvex::Pose makeTimedVectors(double time, const Eigen::Vector3d &position,
                               const Eigen::Vector4d &orientationWxyz) {
  quorvex::Pose pose;
  pose.time = time;
  pose.position = toVector3d(position);
  pose.orientation.x = -orientationWxyz(1);
  pose.orientation.y = -orientationWxyz(2);
  pose.orientation.z = -orientationWxyz(3);
  pose.orientation.w = orientationWxyz(0);
  return pose;
}

void toTrackerFeatures(const quorvex::MonocularFeature *features, std::size_t count,
                       std::vector<tracker::Feature> &output) {
  // Checked before the clear, so a refused call leaves the old list intact; a null array with
  // count 0 simply empties it.
  if (count > 0 && features == nullptr) throwNoData(count);
  output.clear();
  output.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    tracker::Feature f;
    f.id = features[i].id;
    f.point[0] = toPoint(features[i].point);
    output.push_back(f);
  }
}

void toTrackerFeatures(const quorvex::StereoFeature *features, std::size_t count,
                       std::vector<tracker::Feature> &output) {
  if (count > 0 && features == nullptr) throwNoData(count);
  output.clear();
  output.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    tracker::Feature f;
    f.id = features[i].id;
    f.point[0] = toPoint(features[i].firstImagePoint);
    // Index 0 is the first image and index 1 the second; the monocular overload fills index 0
    // only.
    f.point[1] = toPoint(features[i].secondImagePoint);
    output.push_back(f);
  }
}

Eigen::Vector2f toEigen(const quorvex::PixelCoordinates &p) { return Eigen::Vector2f(p.x, p.y); }
Eigen::Vector3d toEigen(const quorvex::Vector3d &v) { return Eigen::Vector3d(v.x, v.y, v.z); }
Eigen::Vector3f toEigen(const quorvex::Vector3f &v) { return Eigen::Vector3f(v.x, v.y, v.z); }
Eigen::Vector4d toEigen(const quorvex::Quaternion &q) {
  return Eigen::Vector4d(q.x, q.y, q.z, q.w);
}

quorvex::PixelCoordinates toPixelCoordinates(const Eigen::Vector2f &p) {
  quorvex::PixelCoordinates out;
  out.x = p.x();
  out.y = p.y();
  return out;
}

quorvex::Vector3d toVector3d(const Eigen::Vector3d &v) {
  quorvex::Vector3d out;
  out.x = v.x();
  out.y = v.y();
  out.z = v.z();
  return out;
}

quorvex::Vector3f toVector3f(const Eigen::Vector3f &v) {
  quorvex::Vector3f out;
  out.x = v.x();
  out.y = v.y();
  out.z = v.z();
  return out;
}

// Expects w last, unlike the w-first orientation that makeTimedVectors takes.
quorvex::Quaternion toQuaternion(const Eigen::Vector4d &xyzw) {
  quorvex::Quaternion out;
  out.x = xyzw(0);
  out.y = xyzw(1);
  out.z = xyzw(2);
  out.w = xyzw(3);
  return out;
}

}  // namespace api
