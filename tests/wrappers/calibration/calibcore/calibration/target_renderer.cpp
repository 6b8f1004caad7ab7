/*
 * Draws synthetic 8-bit views of flat calibration targets by casting camera rays onto the target
 * plane z = 0. The albedo factories return closures that turn a point on that plane into a
 * brightness, and renderTarget averages those answers over several rays a pixel. projectCorners
 * takes the opposite way, from target points to pixels, so its positions fit an image only if both
 * calls get the same camera and pose, for example one from viewOfTarget. The tag codes are read
 * once and shared by all AprilGrid closures.
 */
#include "wrappers/calibration/calibcore/calibration/target_renderer.hpp"

#include <cmath>
#include <limits>
#include <memory>

#include <Eigen/Geometry>

extern "C" {
#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>
}

namespace calibration_test {

namespace {

// The 36h11 codes and their cell positions, counted from the tag's top-left
// outer corner on a 10 x 10 cell tag (two black border cells each side).
struct RenderTagFamily {
  std::vector<uint64_t> codes;
  std::vector<int> bitX, bitY;
  RenderTagFamily() {
    apriltag_family_t *f = tag36h11_create();
    // The codes are copied because the family is destroyed at the end of the constructor.
    codes.assign(f->codes, f->codes + f->ncodes);
    for (uint32_t i = 0; i < f->nbits; ++i) {
      // The library counts from a border one cell wide; adding 1 for the second border cell puts
      // the data cells at 2 to 7.
      bitX.push_back(static_cast<int>(f->bit_x[i]) + 1);
      bitY.push_back(static_cast<int>(f->bit_y[i]) + 1);
    }
    tag36h11_destroy(f);
  }
  // 1 for a white cell of tag `id` at column cx, row cy (row 0 on top).
  float cell(int id, int cx, int cy) const {
    if (cx < 2 || cx > 7 || cy < 2 || cy > 7) return 0.0f;
    for (size_t i = 0; i < bitX.size(); ++i) {
      // The first bit position belongs to the most significant of the 36 code bits, so i = 0
      // shifts by 35. The id must be an index into the code table.
      if (bitX[i] == cx && bitY[i] == cy)
        return static_cast<float>((codes[static_cast<size_t>(id)] >> (bitX.size() - 1 - i)) & 1);
    }
    return 0.0f;
  }
};

const RenderTagFamily &tagFamily36h11() {
  static const RenderTagFamily f;
  return f;
}

}  // namespace

// The closure holds its own copy of the grid, so it may outlive the caller's drawing.
Albedo aprilGridAlbedo(const AprilGridDrawing &grid) {
  return [grid](double x, double y) -> float {
    // With the defaults the pitch is 0.04 * 1.3 = 0.052; x = 0.06 then falls in column 1 at u =
    // 0.008 / 0.04 = 0.2, which is cell 2.
    const double pitch = grid.tagSize * (1.0 + grid.spacing);
    const int c = static_cast<int>(std::floor(x / pitch));
    const int r = static_cast<int>(std::floor(y / pitch));
    if (c < 0 || r < 0 || c >= grid.cols || r >= grid.rows) return 1.0f;
    const double u = (x - c * pitch) / grid.tagSize, v = (y - r * pitch) / grid.tagSize;
    // The gap between tags is white.
    if (u >= 1.0 || v >= 1.0) return 1.0f;
    // Ids run along the rows from the origin; extra tags are applied after the hidden ones, so
    // they can fill a hidden place.
    int id = r * grid.cols + c;
    for (int h : grid.hidden)
      if (h == id) id = -1;
    for (const auto &e : grid.extra)
      if (e.col == c && e.row == r) id = e.id;
    if (id < 0) return 1.0f;
    // Printed frame: y up, so cell row 0 is at the top (v near 1).
    const int cx = static_cast<int>(u * 10.0), cy = 9 - static_cast<int>(v * 10.0);
    return tagFamily36h11().cell(id, cx, cy);
  };
}

Albedo checkerboardAlbedo(int cols, int rows, double rowSpacing, double colSpacing) {
  return [=](double x, double y) -> float {
    const int c = static_cast<int>(std::floor(x / colSpacing));
    const int r = static_cast<int>(std::floor(y / rowSpacing));
    // Squares start at index -1, so that corner (0, 0) has a square on each side: cols + 1 by rows
    // + 1 squares.
    if (c < -1 || r < -1 || c >= cols || r >= rows) return 1.0f;
    return ((c + r) & 1) ? 1.0f : 0.0f;
  };
}

Albedo circleGridAlbedo(int rows, int cols, double d) {
  return [=](double x, double y) -> float {
    const double radius = 0.2 * d;
    for (int a = 0; a < cols; ++a) {
      // Neighbouring columns are d / 2 apart and the odd ones are shifted by d / 2 in y.
      const double cx = a * d / 2;
      if (std::abs(x - cx) > radius) continue;
      const double shift = (a % 2 == 1) ? d / 2 : 0.0;
      for (int b = 0; b < rows; ++b) {
        const double cy = b * d + shift;
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius) return 0.0f;
      }
    }
    return 1.0f;
  };
}

Eigen::Matrix4d viewOfTarget(const Eigen::Vector2d &center, double distance, double tiltX,
                             double tiltY) {
  // Facing the printed side: target x right, y up, z towards the camera.
  const Eigen::Matrix3d facing = Eigen::Vector3d(1, -1, -1).asDiagonal();
  const Eigen::Matrix3d R = (Eigen::AngleAxisd(tiltX, Eigen::Vector3d::UnitX()) *
                             Eigen::AngleAxisd(tiltY, Eigen::Vector3d::UnitY()))
                                .toRotationMatrix() *
                            facing;
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = R;
  // Solves R * center + t = (0, 0, distance), which puts the centre on the optical axis.
  T.topRightCorner<3, 1>() =
      Eigen::Vector3d(0, 0, distance) - R * Eigen::Vector3d(center.x(), center.y(), 0);
  return T;
}

cv::Mat renderTarget(const Albedo &albedo, const calibcore::CameraVariant &camera,
                     const Eigen::Matrix4d &T_camera_target, int width, int height,
                     int supersample) {
  // The inverse pose takes rays and the camera centre into the target frame.
  const Eigen::Matrix3d R = T_camera_target.topLeftCorner<3, 3>().transpose();
  const Eigen::Vector3d origin = -R * T_camera_target.topRightCorner<3, 1>();
  cv::Mat image(height, width, CV_8UC1);
  const int s = supersample;
  for (int v = 0; v < height; ++v) {
    for (int u = 0; u < width; ++u) {
      float sum = 0.0f;
      for (int j = 0; j < s; ++j) {
        // For s = 4 the samples lie at -0.375, -0.125, 0.125 and 0.375 from the pixel centre.
        for (int i = 0; i < s; ++i) {
          // Pixel centres are at integer coordinates.
          const Eigen::Vector2d pixel(u - 0.5 + (i + 0.5) / s, v - 0.5 + (j + 0.5) / s);
          Eigen::Vector3d bearing;
          float value = 1.0f;
          if (camera.unproject(pixel, bearing)) {
            const Eigen::Vector3d dir = R * bearing;
            // Opposite signs mean that the ray runs towards the plane; parallel and receding rays
            // stay white.
            if (dir.z() * origin.z() < 0) {
              const double lambda = -origin.z() / dir.z();
              const Eigen::Vector3d p = origin + lambda * dir;
              value = albedo(p.x(), p.y());
            }
          }
          sum += value;
        }
      }
      const float mean = sum / static_cast<float>(s * s);
      image.at<uint8_t>(v, u) = static_cast<uint8_t>(std::lround(20.0f + 210.0f * mean));
    }
  }
  return image;
}

calibcore::ManagedImage<uint16_t>::Ptr toManaged(const cv::Mat &gray) {
  auto image = std::make_shared<calibcore::ManagedImage<uint16_t>>(gray.cols, gray.rows);
  // The factor 256 fills the upper byte: 230 becomes 58880, and even 255 stays within 16 bits.
  for (int y = 0; y < gray.rows; ++y)
    for (int x = 0; x < gray.cols; ++x)
      (*image)(x, y) = static_cast<uint16_t>(gray.at<uint8_t>(y, x) * 256);
  return image;
}

std::vector<Eigen::Vector2d> projectCorners(
    const std::vector<Eigen::Vector4d, Eigen::aligned_allocator<Eigen::Vector4d>> &points,
    const calibcore::CameraVariant &camera, const Eigen::Matrix4d &T_camera_target) {
  std::vector<Eigen::Vector2d> out;
  for (const auto &p : points) {
    Eigen::Vector2d proj;
    const Eigen::Vector4d pc = T_camera_target * p;
    // A failed point still takes its place in the output, so indices match those of the input.
    if (camera.project(pc, proj))
      out.push_back(proj);
    else
      out.push_back(Eigen::Vector2d::Constant(std::numeric_limits<double>::quiet_NaN()));
  }
  return out;
}

calibcore::CameraVariant pinholeCamera(int width, int height) {
  Eigen::VectorXd p(4);
  // The principal point is slightly off the centre, so that mixing it up with the image centre
  // shows.
  p << 0.9 * width, 0.9 * width, width / 2.0 - 0.3, height / 2.0 + 0.2;
  return calibcore::CameraVariant::fromParameters(5, p);
}

calibcore::CameraVariant fisheyeCamera(int width, int height) {
  Eigen::VectorXd p(6);
  p << 0.35 * width, 0.35 * width, width / 2.0 + 0.4, height / 2.0 - 0.3, -0.2, 0.6;
  return calibcore::CameraVariant::fromParameters(1, p);
}

}  // namespace calibration_test
