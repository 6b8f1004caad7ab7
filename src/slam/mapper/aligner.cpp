/*
 * Moves a 16-bit depth image into another camera's view by unprojecting, transforming and
 * projecting its samples. The constructor asks the depth camera for one ray per pixel and stores
 * it divided by z, so align gets a 3D point by a multiplication instead of another camera call.
 * align then applies the fixed transform, projects through the target camera and keeps the
 * smallest depth per output pixel. It draws into a fresh image and changes no member, so the
 * transform and both sizes are settled at construction.
 */
#include "slam/mapper/aligner.hpp"

#include <cmath>
#include <cstring>

#include "quorvex/camera.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

// Half-size of the square one depth sample covers in the target image.
int alignerRadius(int target, int depth) {
  // The 0.01 keeps equal sizes at radius 0: 640 / 640 gives 0.99, truncated to 0, so one sample
  // fills one pixel. At 1280 / 640 the 1.99 gives radius 1, a 3-pixel square for samples about 2
  // pixels apart.
  const double r = std::trunc(static_cast<double>(target) / static_cast<double>(depth) - 0.01);
  return r > 0.0 ? static_cast<int>(r) : 0;
}

}  // namespace

Aligner::Aligner(std::shared_ptr<const quorvex::Camera> depthCamera,
                 const Eigen::Matrix4d &transform, int targetWidth, int targetHeight,
                 int depthWidth, int depthHeight)
    : depthCamera_(std::move(depthCamera)),
      transform_(transform),
      targetWidth_(targetWidth),
      targetHeight_(targetHeight),
      depthWidth_(depthWidth),
      depthHeight_(depthHeight) {
  // Tests the member because the parameter was already moved from in the initialiser list.
  QUORVEX_ASSERT(depthCamera_ != nullptr);
  QUORVEX_ASSERT(targetWidth > 0 && targetHeight > 0 && depthWidth > 0 && depthHeight > 0);
  rays_.assign(static_cast<std::size_t>(depthWidth) * static_cast<std::size_t>(depthHeight),
               {-1.0, -1.0});
  for (int x = 0; x < depthWidth; ++x) {
    for (int y = 0; y < depthHeight; ++y) {
      quorvex::Vector3d ray;
      const quorvex::PixelCoordinates pixel{static_cast<float>(x), static_cast<float>(y)};
      // The z test also guards the division below.
      if (depthCamera_->pixelToRay(pixel, ray) && ray.z > 0.0) {
        rays_[static_cast<std::size_t>(y) * static_cast<std::size_t>(depthWidth) +
              static_cast<std::size_t>(x)] = {ray.x / ray.z, ray.y / ray.z};
      }
    }
  }
  radiusX_ = alignerRadius(targetWidth, depthWidth);
  radiusY_ = alignerRadius(targetHeight, depthHeight);
}

std::shared_ptr<quorvex::mapping::Frame> Aligner::align(
    const quorvex::mapping::Frame &target, const quorvex::mapping::Frame &depth) const {
  QUORVEX_ASSERT(depth.image != nullptr && target.cameraPose.camera != nullptr);
  const quorvex::Bitmap &depthImage = *depth.image;
  // The ray table covers exactly the size the aligner was built for.
  QUORVEX_ASSERT(depthImage.getWidth() == depthWidth_ && depthImage.getHeight() == depthHeight_);
  QUORVEX_ASSERT(depthImage.getColorFormat() == quorvex::ColorFormat::GRAY16);

  std::shared_ptr<util::Bitmap> out =
      util::Bitmap::createZeroed(targetWidth_, targetHeight_, quorvex::ColorFormat::GRAY16);
  cv::Mat &outMat = out->asOpenCvMat();
  const auto *depthBitmap = dynamic_cast<const util::Bitmap *>(&depthImage);
  QUORVEX_ASSERT(depthBitmap != nullptr);
  const cv::Mat &depthMat = depthBitmap->asOpenCvMat();
  const double scale = depth.depthScale;
  const quorvex::Camera &targetCamera = *target.cameraPose.camera;

  for (int y = 0; y < depthHeight_; ++y) {
    const auto *row = depthMat.ptr<std::uint16_t>(y);
    for (int x = 0; x < depthWidth_; ++x) {
      const std::uint16_t d = row[x];
      if (d == 0) continue;
      const std::pair<double, double> &ray =
          rays_[static_cast<std::size_t>(y) * static_cast<std::size_t>(depthWidth_) +
                static_cast<std::size_t>(x)];
      if (ray.first == -1.0) continue;
      // A stored ray has z = 1, so multiplying by the depth gives the point: d = 2000 at scale
      // 0.001 with ray (0.5, 0.25) becomes (1, 0.5, 2).
      const double z = static_cast<float>(d * scale);
      const Eigen::Vector4d q = transform_ * Eigen::Vector4d(z * ray.first, z * ray.second, z, 1.0);
      const quorvex::Vector3d point{q.x() / q.w(), q.y() / q.w(), q.z() / q.w()};
      // A point behind the target camera, or one too far for 16 bits, would
      // wrap to a small depth that wins the nearest-surface test.
      const double value = point.z / scale;
      // The negated comparisons also skip NaN. A value of 65535.9 passes and truncates to 65535
      // below.
      if (!(point.z > 0.0) || !(value < 65536.0)) continue;
      quorvex::PixelCoordinates pixel;
      if (!targetCamera.rayToPixel(point, pixel)) continue;
      // Truncation toward zero keeps (-1, 0) in column or row 0; written so
      // that NaN pixels fall outside.
      if (!(pixel.x > -1.0f && pixel.x < static_cast<float>(targetWidth_) && pixel.y > -1.0f &&
            pixel.y < static_cast<float>(targetHeight_))) {
        continue;
      }
      const int u = static_cast<int>(pixel.x);
      const int v = static_cast<int>(pixel.y);
      const auto written = static_cast<std::uint16_t>(static_cast<std::int64_t>(value));
      // The square is clipped at the image border: with u = 0 and radius 1 only columns 0 and 1
      // are drawn.
      for (int ty = std::max(0, v - radiusY_); ty <= v + radiusY_ && ty < targetHeight_; ++ty) {
        auto *outRow = outMat.ptr<std::uint16_t>(ty);
        for (int tx = std::max(0, u - radiusX_); tx <= u + radiusX_ && tx < targetWidth_; ++tx) {
          // Zero means not drawn yet and needs its own test, as no depth is smaller. Keeping the
          // minimum makes the result independent of the scan order.
          if (outRow[tx] == 0 || outRow[tx] > written) outRow[tx] = written;
        }
      }
    }
  }

  auto result = std::make_shared<quorvex::mapping::Frame>();
  result->cameraPose = target.cameraPose;
  result->image = std::move(out);
  result->depthScale = scale;
  return result;
}

}  // namespace slam
