/*
 * Turns frames of a distorting camera into frames of a pinhole camera of the same image size. The
 * constructor decides whether the camera needs this; if so it makes a trial pinhole camera,
 * measures with computeScale how far the image borders move, makes the final camera with the
 * corrected focal length and fills a pixel table from it. undistort applies that table to the
 * image and moves features and markers along their viewing rays.
 */
#include "slam/mapper/undistorter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>

#include "quorvex/camera.hpp"
#include "slam/mapper/api_services.hpp"
#include "tracker/camera/camera.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

// The pixel of `pixel` (of `from`) in `to`, through the viewing ray.
bool transferPixel(const quorvex::Camera &from, const quorvex::Camera &to,
                   const quorvex::PixelCoordinates &pixel, quorvex::PixelCoordinates &out) {
  quorvex::Vector3d ray;
  return from.pixelToRay(pixel, ray) && to.rayToPixel(ray, out);
}

// The 95 % sample of one border; false when no border pixel converted.
bool borderValue(std::vector<float> &samples, bool descending, float &value) {
  if (samples.empty()) return false;
  // Both orders put the samples nearest the image centre last: ascending for top and left,
  // descending for bottom and right.
  if (descending) {
    std::sort(samples.begin(), samples.end(), std::greater<float>());
  } else {
    std::sort(samples.begin(), samples.end());
  }
  // Of 640 samples this picks index 607 (639 * 0.95 = 607.05, cut off), so the 32 innermost ones
  // are passed over and a few outliers cannot set the scale.
  const float position = static_cast<float>(samples.size() - 1) * 0.95f;
  value = samples[static_cast<std::size_t>(position)];
  return true;
}

}  // namespace

Undistorter::Undistorter(std::shared_ptr<const quorvex::Camera> distortedCamera, int width,
                         int height, bool eightBit)
    : distortedCamera_(std::move(distortedCamera)),
      width_(width),
      height_(height),
      eightBit_(eightBit) {
  if (width < 1) util::throwInternalError(__LINE__);
  if (height < 1) util::throwInternalError(__LINE__);
  QUORVEX_ASSERT(distortedCamera_ != nullptr);
  const quorvex::Matrix3d k = distortedCamera_->getIntrinsicMatrix();
  const double fx = k[0][0];
  const double fy = k[1][1];
  const std::shared_ptr<const tracker::Camera> model = publicCameraModel(*distortedCamera_);
  if (model) {
    const tracker::Camera::Definition definition = model->definition();
    needsUndistortion_ = definition.model != tracker::CameraModel::PINHOLE ||
                         !definition.distortionCoefficients.empty();
  }
  if (!needsUndistortion_) return;

  // computeScale measures through undistortedCamera_, so a trial camera must exist first; the
  // second call replaces it using the measured scale_.
  createUndistortedCamera(fx, fy);
  scale_ = computeScale();
  createUndistortedCamera(fx, fy);

  const quorvex::Camera &undistorted = *undistortedCamera_;
  const quorvex::Camera &distorted = *distortedCamera_;
  // Filled backwards: each output pixel is followed along its ray to the source pixel it shows.
  // Without a forward ray that converts, the entry is (-1, -1), outside the source image.
  remap_ = util::ImageRemap::create(
      width, height, width, height,
      [&](int x, int y) -> util::ImageRemap::Point {
        quorvex::Vector3d ray;
        quorvex::PixelCoordinates source;
        const quorvex::PixelCoordinates pixel{static_cast<float>(x), static_cast<float>(y)};
        if (undistorted.pixelToRay(pixel, ray) && ray.z > 0.0 &&
            distorted.rayToPixel(ray, source)) {
          return {source.x, source.y};
        }
        return {-1.0f, -1.0f};
      },
      eightBit, false);
}

// One focal length for both axes keeps the pixels square: fx 500, fy 510 and scale 0.8 give 1010 *
// 0.8 * 0.5 = 404.
void Undistorter::createUndistortedCamera(double fx, double fy) {
  tracker::Camera::Definition definition;
  definition.focalLengthX = (fx + fy) * scale_ * 0.5;
  definition.focalLengthY = definition.focalLengthX;
  definition.principalPointX = static_cast<double>(width_ / 2);
  definition.principalPointY = static_cast<double>(height_ / 2);
  definition.model = tracker::CameraModel::PINHOLE;
  definition.fieldOfView = 180.0f;
  undistortedCamera_ = createPublicCamera(tracker::Camera::create(definition, width_, height_));
}

// Finds the focal factor at which the border reaching least far out lands near the output's edge.
// A smaller factor would leave an empty strip there, a larger one would cut away more of the
// image.
double Undistorter::computeScale() {
  const quorvex::Camera &distorted = *distortedCamera_;
  const quorvex::Camera &pinhole = *undistortedCamera_;
  // One border: `count` pixels from `pixelOf`, keeping one coordinate of the
  // converted pixel. Failed conversions are left out.
  auto border = [&](int count, const std::function<quorvex::PixelCoordinates(int)> &pixelOf,
                    bool keepY, bool descending, float &value) {
    borderSamples_.clear();
    for (int i = 0; i < count; ++i) {
      quorvex::PixelCoordinates out;
      if (transferPixel(distorted, pinhole, pixelOf(i), out)) {
        const float kept = keepY ? out.y : out.x;
        // A NaN would break the ordering that the sort in borderValue depends on.
        if (std::isfinite(kept)) borderSamples_.push_back(kept);
      }
    }
    return borderValue(borderSamples_, descending, value);
  };
  const float w = static_cast<float>(width_);
  const float h = static_cast<float>(height_);
  float top = 0, bottom = 0, left = 0, right = 0;
  const bool found =
      border(width_, [](int x) { return quorvex::PixelCoordinates{static_cast<float>(x), 0.0f}; },
             true, false, top) &&
      border(width_,
             [h](int x) { return quorvex::PixelCoordinates{static_cast<float>(x), h - 1.0f}; },
             true, true, bottom) &&
      border(height_, [](int y) { return quorvex::PixelCoordinates{0.0f, static_cast<float>(y)}; },
             false, false, left) &&
      border(height_,
             [w](int y) { return quorvex::PixelCoordinates{w - 1.0f, static_cast<float>(y)}; },
             false, true, right);
  // A border that converts nowhere gives no measure: keep the focal length.
  if (!found) return 1.0;
  const float hx = 0.5f * w;
  const float hy = 0.5f * h;
  // Each ratio is a border's distance from the centre over the half size, less a 2 pixel margin.
  // Width 640 and left -82 give (320 + 80) / 320 = 1.25; right 723 gives (721 - 640 - 1 + 320) /
  // 320 = 1.25.
  const float a = (hx - (left + 2.0f)) / hx;
  const float b = ((bottom - 2.0f) - h - 1.0f + hy) / hy;
  const float c = ((right - 2.0f) - w - 1.0f + hx) / hx;
  const float d = (hy - (top + 2.0f)) / hy;
  // The smallest ratio decides: 1.25 shortens the focal length to 0.8 of its value and widens the
  // view, while 0.8 lengthens it by 1.25.
  const double scale = 1.0 / static_cast<double>(std::min(std::min(a, b), std::min(c, d)));
  // Written as a negation so that NaN fails along with zero and negative values.
  if (!(scale > 0.0)) util::throwInternalError(__LINE__);
  return scale;
}

std::shared_ptr<quorvex::mapping::Frame> Undistorter::undistort(
    std::shared_ptr<quorvex::mapping::Frame> frame) const {
  if (!needsUndistortion_) return frame;
  QUORVEX_ASSERT(frame != nullptr && frame->image != nullptr);
  const auto *input = dynamic_cast<const util::Bitmap *>(frame->image.get());
  QUORVEX_ASSERT(input != nullptr);
  // The remap table reads exactly the size it was built for.
  QUORVEX_ASSERT(input->getWidth() == width_ && input->getHeight() == height_);
  std::shared_ptr<util::Bitmap> out =
      util::Bitmap::create(width_, height_, input->getColorFormat());
  if (eightBit_ && out->bytesPerChannel() > 1) util::throwInternalError(__LINE__);

  // The table reads packed rows.
  std::unique_ptr<util::Bitmap> packed;
  const util::Bitmap *source = input;
  const std::size_t packedStride = static_cast<std::size_t>(width_) *
                                   static_cast<std::size_t>(input->getChannelCount()) *
                                   static_cast<std::size_t>(input->bytesPerChannel());
  // A 641 pixel wide image with three 8-bit channels packs to 1923 bytes a row; rows padded to
  // 1924 go through clone(), which is relied on to return packed rows.
  if (input->getStride() != packedStride) {
    packed = input->clone();
    source = packed.get();
  }
  remap_->remap(source->getData(), out->getChannelCount(), out->bytesPerChannel(),
                out->getMutableData(), nullptr, nullptr);

  // A new frame, so the input stays as it was. Pose and velocity carry over because undistortion
  // changes the camera model, not where the camera stands.
  auto result = std::make_shared<quorvex::mapping::Frame>();
  result->cameraPose.pose = frame->cameraPose.pose;
  result->cameraPose.velocity = frame->cameraPose.velocity;
  result->cameraPose.camera = undistortedCamera_;
  result->image = std::move(out);
  result->depthScale = frame->depthScale;

  const quorvex::Camera *frameCamera = frame->cameraPose.camera.get();
  // Without a camera the frame's pixels have no viewing rays, so the result goes out without
  // features and markers.
  if (frameCamera == nullptr) return result;
  const quorvex::Camera &undistorted = *undistortedCamera_;
  for (const quorvex::FeaturePoint &feature : frame->sparseFeatures) {
    quorvex::PixelCoordinates pixel;
    if (!transferPixel(*frameCamera, undistorted, feature.pixelCoordinates, pixel)) continue;
    quorvex::FeaturePoint moved = feature;
    moved.pixelCoordinates = pixel;
    result->sparseFeatures.push_back(moved);
  }
  for (const quorvex::mapping::VisualMarker &marker : frame->visualMarkers) {
    quorvex::mapping::VisualMarker moved = marker;
    // One point that does not convert drops the marker; otherwise corners copied from the
    // distorted frame would mix with converted ones.
    bool ok = transferPixel(*frameCamera, undistorted, marker.center, moved.center);
    for (std::size_t i = 0; ok && i < marker.corners.size(); ++i) {
      ok = transferPixel(*frameCamera, undistorted, marker.corners[i], moved.corners[i]);
    }
    if (ok) result->visualMarkers.push_back(moved);
  }
  return result;
}

}  // namespace slam
