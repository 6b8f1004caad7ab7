/*
 * Two factories produce an output camera, one building it from parameters and one taking it
 * ready-made, and hand it to the same implementation. The first undistort call traces output
 * pixels back into the input image to fill the remap table, then records the input camera, size
 * and channel count. Later calls are checked against that record, have their rows packed if needed
 * and go through the table into a pooled bitmap. A non-null inputCamera_ is the sign that table
 * and pool exist.
 */
#include "tracker/camera/undistorter.hpp"

#include <cmath>

#include "parameters/parameters.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/image_remap.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

// Mean focal lengths closer than this count as the same input camera.
constexpr double FOCAL_LENGTH_TOLERANCE = 1e-6;

class UndistorterImplementation : public Undistorter {
 public:
  explicit UndistorterImplementation(std::shared_ptr<const Camera> output)
      : outputCamera_(std::move(output)) {
    // The output size comes from the camera itself, so the table and the pooled images agree with
    // the camera that each Result carries.
    outputCamera_->imageSize(width_, height_);
  }

  std::shared_ptr<const Camera> outputCamera() const final { return outputCamera_; }

  Result undistort(const util::Bitmap &image,
                   const std::shared_ptr<const Camera> &inputCamera) final {
    QUORVEX_ASSERT(inputCamera);
    const int channels = image.getChannelCount();
    if (inputCamera_) {
      // The table and the pooled images were made for the first image.
      if (image.getWidth() != inputWidth_ || image.getHeight() != inputHeight_ ||
          channels != inputChannels_) {
        util::throwError(
            "Undistorter expects %dx%d images with %d channel(s), got %dx%d with %d channel(s).",
            inputWidth_, inputHeight_, inputChannels_, image.getWidth(), image.getHeight(),
            channels);
      }
      const double diff =
          std::abs(inputCamera_->meanFocalLength() - inputCamera->meanFocalLength());
      // The table is kept whatever the difference. The camera passed with a later image is used
      // for this comparison only.
      if (diff > FOCAL_LENGTH_TOLERANCE) {
        util::logWarn("Per-frame camera parameters ignored in undistortion (diff %g)", diff);
      }
    } else {
      buildTable(image, *inputCamera);
      // Only a complete table makes the undistorter ready; a failed first
      // image leaves it as new.
      pool_ = std::make_unique<util::Allocator<util::Bitmap>>(
          [w = width_, h = height_, channels] {
            // Pooled images have the output size but the input's channel count, because the remap
            // moves channels through unchanged in number. The size is captured by value, so the
            // pool does not refer back to this object.
            return util::Bitmap::createZeroed(w, h, channels, util::Bitmap::DataType::UINT8);
          },
          "Undistorter image", 0);
      inputCamera_ = inputCamera;
      inputWidth_ = image.getWidth();
      inputHeight_ = image.getHeight();
      inputChannels_ = channels;
    }

    std::shared_ptr<util::Bitmap> output = pool_->next();
    const cv::Mat &source = image.asOpenCvMat();
    const std::uint8_t *data = source.data;
    if (!source.isContinuous()) {
      // The table addresses packed rows.
      source.copyTo(packed_);
      // packed_ is a member, so this pointer stays valid through the remap below. While the input
      // size and type stay the same, copyTo reuses its buffer instead of allocating.
      data = packed_.data;
    }
    remap_->remap(data, channels, image.bytesPerChannel(), output->getMutableData(), nullptr,
                  nullptr);
    return Result{outputCamera_, std::move(output)};
  }

 private:
  // Works backwards, from output pixel to ray to input pixel, so that each output pixel gets one
  // source position or none. Mapping input pixels forwards would leave gaps wherever the image is
  // stretched.
  void buildTable(const util::Bitmap &image, const Camera &input) {
    const Camera &output = *outputCamera_;
    // Stands for an output pixel without a source: either the output camera has no ray there, or
    // the input camera cannot project that ray.
    const util::ImageRemap::Point none{-1.0f, -1.0f};
    remap_ = util::ImageRemap::create(
        image.getWidth(), image.getHeight(), width_, height_,
        [&](int x, int y) {
          Eigen::Vector3d ray;
          if (!output.pixelToRay(Eigen::Vector2d(x, y), ray)) return none;
          Eigen::Vector2d pixel;
          if (!input.rayToPixel(ray, pixel)) return none;
          return util::ImageRemap::Point{static_cast<float>(pixel.x()),
                                         static_cast<float>(pixel.y())};
        },
        true, false);
  }

  int width_ = 0;
  int height_ = 0;
  std::unique_ptr<util::Allocator<util::Bitmap>> pool_;
  std::shared_ptr<const Camera> inputCamera_;
  std::shared_ptr<const Camera> outputCamera_;
  std::unique_ptr<util::ImageRemap> remap_;
  // Size and channel count of the first image.
  int inputWidth_ = 0;
  int inputHeight_ = 0;
  int inputChannels_ = 0;
  // Packed copy of a strided input image.
  cv::Mat packed_;
};

}  // namespace

Undistorter::~Undistorter() = default;

std::unique_ptr<Undistorter> Undistorter::create(int width, int height, float focalLength,
                                                 const odometry::ParametersTracker &parameters,
                                                 bool allowSkip) {
  if (!parameters.undistortImages) return nullptr;
  // Tested after the early return, so the skip flag does not matter when undistortion is off
  // altogether.
  QUORVEX_ASSERT(allowSkip || !parameters.skipTrackerUndistortion);

  int outputWidth = width;
  int outputHeight = height;
  float scale = 1.0f;
  // Without a positive undistortWidth the input size is kept and scale stays 1. Otherwise the
  // height follows the width: a 752x480 input with undistortWidth 400 has scale 0.532 and a height
  // of 255.3, which the added 0.5 and the truncation round to 255.
  if (parameters.undistortWidth > 0) {
    scale = static_cast<float>(parameters.undistortWidth) / static_cast<float>(width);
    outputWidth = parameters.undistortWidth;
    outputHeight = static_cast<int>(static_cast<double>(static_cast<float>(height) * scale) + 0.5);
  }
  // The focal length shrinks or grows with the image, so resizing alone leaves the field of view
  // as it was. An undistortFocalScale below 1 widens the view, one above 1 narrows it.
  const float f = focalLength * parameters.undistortFocalScale * scale;

  Camera::Definition definition;
  definition.focalLengthX = f;
  definition.focalLengthY = f;
  // The exact centre of the image, not (width - 1) / 2.
  definition.principalPointX = static_cast<float>(outputWidth) * 0.5f;
  // Uses the rounded output size: for 400x255 the centre is (200, 127.5).
  definition.principalPointY = static_cast<float>(outputHeight) * 0.5f;
  definition.model =
      parameters.cylindricalUndistortion ? CameraModel::CYLINDRICAL : CameraModel::PINHOLE;
  definition.fieldOfView = 180.0f;
  std::shared_ptr<const Camera> camera = Camera::create(definition, outputWidth, outputHeight);
  return std::make_unique<UndistorterImplementation>(std::move(camera));
}

std::unique_ptr<Undistorter> Undistorter::createForCamera(
    int, int, std::shared_ptr<const Camera> outputCamera,
    const odometry::ParametersTracker &parameters) {
  if (!parameters.undistortImages || parameters.skipTrackerUndistortion) return nullptr;
  // Comes after the early return, so a null camera is accepted as long as no undistorter is
  // wanted.
  QUORVEX_ASSERT(outputCamera);
  return std::make_unique<UndistorterImplementation>(std::move(outputCamera));
}

}  // namespace tracker
