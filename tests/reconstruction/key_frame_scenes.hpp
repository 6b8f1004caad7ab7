// Synthetic SLAM key frames of analytic shapes: posed pinhole cameras, point
// clouds in the primary camera's coordinates (optionally with normals and
// colours) and colour images rendered from a colour camera of their own.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "quorvex/bitmap.hpp"
#include "quorvex/camera.hpp"
#include "quorvex/mapping.hpp"
#include "sample_scenes.hpp"

namespace key_frame_scenes {

using Eigen::Vector3f;
using Rgb = std::array<uint8_t, 3>;
// The colour of a surface point (world coordinates).
using Paint = std::function<Rgb(const Vector3f &)>;

// scanCloud() stores positions and normals in the scanning camera's coordinates, not the world's.
// Eigen leaves a fresh Vector3f uninitialised, so both must be assigned, while color starts as
// black.
struct CloudPoint {
  Vector3f position;
  Vector3f normal;
  Rgb color{};
};

// The two flags decide just what hasNormals() and hasColors() report. The points keep their
// normals and colours either way, so getNormal() still returns the stored value on a cloud that
// reports none.
class TestPointCloud final : public quorvex::mapping::PointCloud {
 public:
  TestPointCloud(std::vector<CloudPoint> points, bool normals, bool colors)
      : points_(std::move(points)), normals_(normals), colors_(colors) {}
  int size() const override { return static_cast<int>(points_.size()); }
  bool empty() const override { return points_.empty(); }
  bool hasNormals() const override { return normals_; }
  bool hasColors() const override { return colors_; }
  quorvex::Vector3f getPosition(int i) const override { return out(at(i).position); }
  quorvex::Vector3f getNormal(int i) const override { return out(at(i).normal); }
  std::array<std::uint8_t, 3> getRGB24(int i) const override { return at(i).color; }
  // The points are stored as an array of structs, so there is no packed float or byte array to
  // hand out. A reader has to go through the getters by index when these pointers are null.
  const float *getPositionData() const override { return nullptr; }
  const float *getNormalData() const override { return nullptr; }
  const std::uint8_t *getRGB24Data() const override { return nullptr; }

 private:
  // The index is checked while still signed. Cast first, -1 would turn into a huge unsigned value.
  const CloudPoint &at(int i) const {
    if (i < 0 || i >= size()) throw std::out_of_range("point index");
    return points_[static_cast<std::size_t>(i)];
  }
  static quorvex::Vector3f out(const Vector3f &v) { return {v.x(), v.y(), v.z()}; }

  std::vector<CloudPoint> points_;
  bool normals_, colors_;
};

// There is no depth frame to align, and an undistorted frame is the given frame itself, since the
// images are rendered through a pinhole without distortion.
class TestFrameSet final : public quorvex::mapping::FrameSet {
 public:
  std::shared_ptr<quorvex::mapping::Frame> getAlignedDepthFrame(
      std::shared_ptr<quorvex::mapping::Frame>) override {
    return nullptr;
  }
  std::shared_ptr<quorvex::mapping::Frame> getUndistortedFrame(
      std::shared_ptr<quorvex::mapping::Frame> frame) override {
    return frame;
  }
};

// The principal point lies at half the width and height, (40, 30) with the defaults. camera() and
// pixelRay() both rely on this, so a change to one must be made in the other, or points and images
// no longer fit the camera.
struct PinholeRig {
  int width = 80;
  int height = 60;
  double focal = 60.0;

  std::shared_ptr<const quorvex::Camera> camera() const {
    quorvex::Matrix3d k{};
    // The rows follow the usual pinhole matrix, with one focal length for both axes. By default
    // they are (60, 0, 40), (0, 60, 30) and (0, 0, 1).
    k[0] = {focal, 0.0, width / 2.0};
    k[1] = {0.0, focal, height / 2.0};
    k[2] = {0.0, 0.0, 1.0};
    return quorvex::Camera::buildPinhole(k, width, height);
  }
};

// A camera at `position` looking at `target` (x right, y down, z forward).
inline quorvex::Pose lookAt(const Vector3f &position, const Vector3f &target) {
  // The two points must differ, because the viewing direction is their normalised difference.
  const Vector3f forward = (target - position).normalized();
  // World z serves as up unless the view is within about 26 degrees of vertical (cosine 0.9).
  // There the cross product with z would shrink towards zero and leave no usable right axis, so x
  // takes over.
  const Vector3f helper = std::fabs(forward.z()) < 0.9f ? Vector3f(0, 0, 1) : Vector3f(1, 0, 0);
  const Vector3f right = forward.cross(helper).normalized();
  // Forward and right are perpendicular unit vectors, so this needs no normalising. Looking along
  // +x gives right = (0, -1, 0) and down = (0, 0, -1).
  const Vector3f down = forward.cross(right);
  Eigen::Matrix3d r;
  // The columns are the camera axes in world coordinates, so r maps camera to world. Right cross
  // down equals forward, which makes r a proper rotation; swapping two columns would make it a
  // reflection that no quaternion can express.
  r.col(0) = right.cast<double>();
  r.col(1) = down.cast<double>();
  r.col(2) = forward.cast<double>();
  const Eigen::Quaterniond q(r);
  quorvex::Pose pose;
  pose.position = {position.x(), position.y(), position.z()};
  // The pose takes the scalar part last, whereas Eigen's four-number quaternion constructor takes
  // it first.
  pose.orientation = {q.x(), q.y(), q.z(), q.w()};
  return pose;
}

// The result maps camera to world coordinates. Elements are copied one by one, which narrows
// double to float and does not depend on the storage order of either matrix.
inline Eigen::Matrix4f toMatrix(const quorvex::Pose &pose) {
  Eigen::Matrix4f m;
  const quorvex::Matrix4d a = pose.asMatrix();
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) m(r, c) = static_cast<float>(a[r][c]);
  }
  return m;
}

// The ray through the centre of pixel (x, y), in world coordinates.
inline Vector3f pixelRay(const PinholeRig &rig, const Eigen::Matrix4f &cameraToWorld, int x,
                         int y) {
  // The half pixel moves the ray from the pixel's corner to its centre. With the default rig,
  // pixel (0, 0) gives ((0.5 - 40) / 60, (0.5 - 30) / 60, 1), about (-0.658, -0.492, 1).
  const Vector3f local((x + 0.5f - rig.width / 2.0f) / static_cast<float>(rig.focal),
                       (y + 0.5f - rig.height / 2.0f) / static_cast<float>(rig.focal), 1.0f);
  // A direction is rotated but not translated. Unit length matters to the callers, which multiply
  // the ray by the hit distance to find the surface point.
  return (cameraToWorld.topLeftCorner<3, 3>() * local).normalized();
}

// The cloud a depth camera at `pose` gives: one point per pixel that hits.
inline std::vector<CloudPoint> scanCloud(const sample_scenes::Shape &shape,
                                         const quorvex::Pose &pose, const PinholeRig &rig,
                                         const Paint &paint) {
  const Eigen::Matrix4f m = toMatrix(pose);
  const Eigen::Matrix3f r = m.topLeftCorner<3, 3>();
  const Vector3f origin = m.topRightCorner<3, 1>();
  std::vector<CloudPoint> points;
  for (int y = 0; y < rig.height; ++y) {
    for (int x = 0; x < rig.width; ++x) {
      const Vector3f d = pixelRay(rig, m, x, y);
      const auto hit = shape(origin, d);
      // Misses add nothing, so a point's index does not tell its pixel once a ray has missed.
      if (!hit) continue;
      const Vector3f world = origin + hit->distance * d;
      CloudPoint point;
      // The transpose of a rotation is its inverse, so this takes the world point back into the
      // camera. The normal below is a direction and is only rotated.
      point.position = r.transpose() * (world - origin);
      point.normal = r.transpose() * hit->normal;
      // The paint gets the world point, so a cloud and an image from different poses agree on a
      // spot's colour. An empty paint gives black.
      point.color = paint ? paint(world) : Rgb{};
      points.push_back(point);
    }
  }
  return points;
}

// An RGB image of the painted shape seen from `pose`; black where nothing is hit.
inline std::shared_ptr<const quorvex::Bitmap> renderImage(const sample_scenes::Shape &shape,
                                                          const quorvex::Pose &pose,
                                                          const PinholeRig &rig,
                                                          const Paint &paint) {
  std::shared_ptr<quorvex::Bitmap> image =
      quorvex::Bitmap::create(rig.width, rig.height, quorvex::ColorFormat::RGB);
  const Eigen::Matrix4f m = toMatrix(pose);
  const Vector3f origin = m.topRightCorner<3, 1>();
  uint8_t *data = image->getMutableData();
  for (int y = 0; y < rig.height; ++y) {
    for (int x = 0; x < rig.width; ++x) {
      const Vector3f d = pixelRay(rig, m, x, y);
      const auto hit = shape(origin, d);
      // Unlike in scanCloud(), the paint must be callable here as soon as one ray hits.
      const Rgb c = hit ? paint(origin + hit->distance * d) : Rgb{};
      // Rows are written without padding, three bytes to a pixel. In an 80 pixel wide image, pixel
      // (2, 1) starts at byte (80 + 2) * 3 = 246.
      for (int k = 0; k < 3; ++k) data[(y * rig.width + x) * 3 + k] = c[k];
    }
  }
  return image;
}

struct KeyFrameSpec {
  int64_t id = 1;
  quorvex::Pose primary;
  // The colour camera's pose; no colour frame when unset.
  bool color = false;
  quorvex::Pose colorPose;
  bool normals = true;
  // This concerns the cloud alone and is independent of `color`, which adds the colour frame. A
  // cloud may report colours in a key frame that has no image.
  bool colors = true;
};

// Cloud and image come from the same shape and paint but from separate poses, so projecting the
// cloud into the colour camera should meet matching colours. The primary frame gets a pose and a
// camera here but no image.
inline quorvex::mapping::KeyFrame makeKeyFrame(const sample_scenes::Shape &shape,
                                               const KeyFrameSpec &spec, const PinholeRig &rig,
                                               const Paint &paint) {
  auto camera = rig.camera();
  auto frameSet = std::make_shared<TestFrameSet>();
  frameSet->primaryFrame = std::make_shared<quorvex::mapping::Frame>();
  frameSet->primaryFrame->cameraPose.pose = spec.primary;
  frameSet->primaryFrame->cameraPose.camera = camera;
  if (spec.color) {
    auto color = std::make_shared<quorvex::mapping::Frame>();
    color->cameraPose.pose = spec.colorPose;
    color->cameraPose.camera = camera;
    color->image = renderImage(shape, spec.colorPose, rig, paint);
    frameSet->rgbFrame = color;
  }
  quorvex::mapping::KeyFrame keyFrame;
  keyFrame.id = spec.id;
  keyFrame.frameSet = frameSet;
  keyFrame.pointCloud = std::make_shared<TestPointCloud>(scanCloud(shape, spec.primary, rig, paint),
                                                         spec.normals, spec.colors);
  return keyFrame;
}

// `count` cameras on a circle of `radius` at `height`, all looking at `target`.
inline std::vector<quorvex::Pose> ring(int count, float radius, float height,
                                       const Vector3f &target) {
  std::vector<quorvex::Pose> poses;
  for (int i = 0; i < count; ++i) {
    // Dividing by count leaves out the full turn, so the first pose is not repeated. Four cameras
    // stand at 0, 90, 180 and 270 degrees. The circle is centred on the world z axis, wherever the
    // target lies.
    const float a = 2.0f * static_cast<float>(M_PI) * static_cast<float>(i) / count;
    poses.push_back(lookAt(Vector3f(radius * std::cos(a), radius * std::sin(a), height), target));
  }
  return poses;
}

// The same camera moved by `offset` in its own coordinates.
inline quorvex::Pose offsetPose(const quorvex::Pose &pose, const Vector3f &offset) {
  const Eigen::Matrix4f m = toMatrix(pose);
  // Following lookAt(), a positive x offset moves the camera right, y down and z forward. The
  // orientation is kept, which gives a parallel second camera.
  const Vector3f p = m.topLeftCorner<3, 3>() * offset + m.topRightCorner<3, 1>();
  quorvex::Pose moved = pose;
  moved.position = {p.x(), p.y(), p.z()};
  return moved;
}

}  // namespace key_frame_scenes
