/*
 * Maps pixels of one frame into another by way of the IMU frame that both camera poses refer to,
 * and builds an overlap rectangle from four such mappings. The rectangle starts as frame B's whole
 * image, and a side moves only when its edge midpoint lands inside that image.
 */
#include "tracker/camera/camera_overlap.hpp"

#include <limits>

#include <Eigen/LU>

#include "tracker/image/frame.hpp"
#include "util/logging.hpp"

namespace tracker {

bool projectPixelToCamera(const Eigen::Vector2d &pixel, Eigen::Vector2d &out, const Frame &frameA,
                          const Frame &frameB, float depth) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  out = Eigen::Vector2d(inf, inf);
  QUORVEX_ASSERT(frameA.camera && frameB.camera);
  // A model that cannot unproject may leave the ray untouched: start from NaN
  // so that such a ray fails the finiteness test below.
  Eigen::Vector3d ray = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
  frameA.camera->pixelToRay(pixel, ray);
  if (!ray.allFinite()) return false;
  const Eigen::Matrix4d imuToA = frameA.imuToCamera();
  const Eigen::Matrix4d imuToB = frameB.imuToCamera();
  Eigen::Vector3d inB;
  // At infinity the offset between the cameras has no effect, so only the rotations are applied to
  // the direction.
  if (depth < 0.0f) {
    const Eigen::Matrix3d rotationA = imuToA.topLeftCorner<3, 3>();
    inB = imuToB.topLeftCorner<3, 3>() * rotationA.inverse() * ray;
  } else {
    const Eigen::Vector4d point((static_cast<double>(depth) * ray).homogeneous());
    inB = (imuToB * imuToA.inverse() * point).head<3>();
  }
  // Only a successful projection counts: a model may write a pixel it then
  // disowns (for instance a point behind the camera).
  Eigen::Vector2d projected;
  if (frameB.camera->rayToPixel(inB, projected)) out = projected;
  // The upper bounds are exclusive: for width 640, x = 639.5 is inside and 640 is not. The
  // infinite start value fails here as well.
  return out.x() >= 0.0 && out.x() < static_cast<double>(frameB.cameraWidth()) && out.y() >= 0.0 &&
         out.y() < static_cast<double>(frameB.cameraHeight());
}

bool computeOverlapRect(std::size_t camera, std::size_t otherCamera, const Frame &frameA,
                        const Frame &frameB, OverlapRect &rect, float depth) {
  const int widthA = frameA.cameraWidth();
  const int heightA = frameA.cameraHeight();
  rect = {camera,
          otherCamera,
          0.0f,
          0.0f,
          static_cast<float>(frameB.cameraWidth()),
          static_cast<float>(frameB.cameraHeight())};
  bool found = false;
  Eigen::Vector2d out;
  if (projectPixelToCamera(Eigen::Vector2d(0, heightA / 2), out, frameA, frameB, depth)) {
    rect.x0 = static_cast<float>(out.x());
    found = true;
  }
  // Needs x0 from the step above. If the left midpoint lands at 500 and the right one at 100, x1
  // keeps frame B's full width, so the sides do not cross.
  if (projectPixelToCamera(Eigen::Vector2d(widthA, heightA / 2), out, frameA, frameB, depth) &&
      out.x() > rect.x0) {
    rect.x1 = static_cast<float>(out.x());
    found = true;
  }
  if (projectPixelToCamera(Eigen::Vector2d(widthA / 2, 0), out, frameA, frameB, depth)) {
    rect.y0 = static_cast<float>(out.y());
    found = true;
  }
  // Same order rule as for x: y0 must be settled before y1 is compared with it.
  if (projectPixelToCamera(Eigen::Vector2d(widthA / 2, heightA), out, frameA, frameB, depth) &&
      out.y() > rect.y0) {
    rect.y1 = static_cast<float>(out.y());
    found = true;
  }
  return found;
}

}  // namespace tracker
