// Renders calibration targets (AprilGrid with 36h11 tags and a two-cell black
// border, checkerboard, asymmetric circle grid) as a camera of any model sees
// them from a given pose, supersampled, with the true corner positions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "calibcore/camera/camera_variant.hpp"
#include "calibcore/image/managed_image.hpp"

namespace calibration_test {

// Brightness of the target at (x, y) on its plane (metres): 0 black, 1 white.
using Albedo = std::function<float(double x, double y)>;

// Tags t of an AprilGrid laid out as the target definition says; `hidden`
// tags are left white, `extra` draws further tags (id, column, row).
struct AprilGridDrawing {
  int cols = 6, rows = 6;
  double tagSize = 0.04, spacing = 0.3;
  std::vector<int> hidden;
  struct Extra {
    int id, col, row;
  };
  std::vector<Extra> extra;
};
Albedo aprilGridAlbedo(const AprilGridDrawing &grid);
// Inner corners cols x rows, corner (c, r) at (c * colSpacing, r * rowSpacing).
Albedo checkerboardAlbedo(int cols, int rows, double rowSpacing, double colSpacing);
// Circles of the asymmetric grid ("rows" circles per grid row, "cols" rows).
Albedo circleGridAlbedo(int rows, int cols, double distance);

// A camera at `distance` in front of the target point `center` looking at
// it, the target turned by `tiltX` and `tiltY` radians about the camera's
// axes; returns T_camera_target.
Eigen::Matrix4d viewOfTarget(const Eigen::Vector2d &center, double distance, double tiltX = 0.0,
                             double tiltY = 0.0);

// 8-bit grey image (black 20, white 230) with `supersample`^2 rays a pixel.
cv::Mat renderTarget(const Albedo &albedo, const calibcore::CameraVariant &camera,
                     const Eigen::Matrix4d &T_camera_target, int width, int height,
                     int supersample = 4);

// The tool's 16-bit image of an 8-bit one.
calibcore::ManagedImage<uint16_t>::Ptr toManaged(const cv::Mat &gray);

// Pixel positions of target points; NaN where the projection fails.
std::vector<Eigen::Vector2d> projectCorners(
    const std::vector<Eigen::Vector4d, Eigen::aligned_allocator<Eigen::Vector4d>> &points,
    const calibcore::CameraVariant &camera, const Eigen::Matrix4d &T_camera_target);

// A pinhole camera and a wide-angle double-sphere camera of the given size.
calibcore::CameraVariant pinholeCamera(int width, int height);
calibcore::CameraVariant fisheyeCamera(int width, int height);

}  // namespace calibration_test
