/*
 * Turns the points of a key frame's cloud into world-space samples. Each point passes a distance
 * filter, then a colour filter, and last a test against the colour image that decides whether it
 * carries the key frame id; a point dropped on the way is not appended. Samples already in the
 * list stay, so several key frames can be gathered into one list.
 */
#include "reconstruction/samples/key_frame_samples.hpp"

#include <array>

#include <Eigen/Geometry>

namespace reconstruction {
namespace {

Eigen::Vector3f vec(const quorvex::Vector3f &v) { return Eigen::Vector3f(v.x, v.y, v.z); }

}  // namespace

bool ColorView::sees(const Eigen::Vector3f &p) const {
  if (camera == nullptr) return false;
  const Eigen::Vector4d x = worldToCamera * p.cast<double>().homogeneous();
  quorvex::PixelCoordinates pixel;
  if (!camera->rayToPixel({x[0] / x[3], x[1] / x[3], x[2] / x[3]}, pixel)) return false;
  // The range is half open: with a width of 640, pixel 639.9 is inside and 640.0 is not. The
  // default size of -1 lets no pixel through.
  return pixel.x >= 0.0f && pixel.x < static_cast<float>(imageWidth) && pixel.y >= 0.0f &&
         pixel.y < static_cast<float>(imageHeight);
}

void appendKeyFrameSamples(const quorvex::mapping::PointCloud &cloud,
                           const Eigen::Matrix4d &cameraToWorld, const ColorView &color,
                           int32_t keyFrameId, const odometry::ParametersSlam &parameters,
                           std::vector<PointSample> &samples) {
  const Eigen::Matrix4f M = cameraToWorld.cast<float>();
  const Eigen::Vector3f P = M.topRightCorner<3, 1>();
  const Eigen::Matrix3f R = M.topLeftCorner<3, 3>();
  const bool hasNormals = cloud.hasNormals();
  const bool hasColors = cloud.hasColors();
  const float minDistance = parameters.reconstructionMinDepth;
  const float maxDistance = parameters.reconstructionMaxDepth;
  const bool texturing = parameters.reconstructionTexturing;
  const bool dropUncolored = parameters.reconstructionDropUncolored;
  // The size is read again after every point.
  for (int i = 0; i < cloud.size(); ++i) {
    const Eigen::Vector4f x = M * vec(cloud.getPosition(i)).homogeneous();
    const Eigen::Vector3f p = x.head<3>() / x[3];
    const Eigen::Vector3f d = p - P;
    // Distance from the camera centre, not depth along the optical axis: with a rigid pose, a
    // point at (3, 0, 4) in the camera has r = 5.
    const float r = d.norm();
    // A distance that is not a number passes; the point index leaves such a
    // sample out.
    if (r < minDistance || r > maxDistance) continue;
    PointSample sample;
    sample.position = p;
    sample.viewDirection = d / r;
    // Sample normals point into the surface.
    sample.normal =
        hasNormals ? Eigen::Vector3f(-(R * vec(cloud.getNormal(i)))) : sample.viewDirection;
    sample.distance = r;
    if (hasColors) {
      const std::array<uint8_t, 3> rgb = cloud.getRGB24(i);
      sample.color = Eigen::Vector3f(rgb[0], rgb[1], rgb[2]) / 255.0f;
      if (dropUncolored && !(sample.color.squaredNorm() > 0.0f)) continue;
    }
    if (texturing) {
      if (color.sees(p)) {
        sample.keyFrameId = keyFrameId;
      } else if (hasColors) {
        sample.color.setZero();
        // Reached only for coloured clouds; points of a cloud without colours are kept whatever
        // dropUncolored says.
        if (dropUncolored) continue;
      }
    }
    samples.push_back(sample);
  }
}

}  // namespace reconstruction
