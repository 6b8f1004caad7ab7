/*
 * Runs OpenCV block matching on a rectified pair and turns the resulting 16-bit disparities into
 * points, distances and colour pictures. compute() fills a pooled image, which the other methods
 * take as an argument, so lookups do not depend on the latest match. Image size and the
 * disparity-to-depth matrix are fixed at construction. Raw values become pixels of disparity
 * through one shared unit, and both pictures share one colouring rule.
 */
#include "tracker/camera/stereo_disparity.hpp"

#include <cmath>

#include <opencv2/calib3d.hpp>

#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

// StereoBM accepts only odd block sizes, as the block is centred on a pixel.
constexpr int BLOCK_SIZE = 21;
constexpr int SPECKLE_WINDOW_SIZE = 500;
constexpr int SPECKLE_RANGE = 10;
// Stored disparities have four fractional bits.
constexpr float DISPARITY_UNIT = 0.0625f;

// Truncated towards zero and clamped to a byte; NaN gives 0.
std::uint8_t colorByte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

// The colour of a value v (a disparity or a depth) with the three divisors
// at which the bytes reach full brightness.
void colorOf(float v, const float divisors[3], std::uint8_t *pixel) {
  // NaN fails both this test and the next, and reaches colorByte, which makes it opaque black.
  if (v <= 0.0f) {
    pixel[0] = pixel[1] = pixel[2] = 0xAA;
  } else if (v < 1.0f) {
    pixel[0] = pixel[1] = 0x00;
    pixel[2] = 0xFF;
  } else {
    for (int i = 0; i < 3; ++i) pixel[i] = colorByte(255.0f * v / divisors[i]);
  }
  pixel[3] = 0xFF;
}

class OpenCvStereoDisparity : public StereoDisparity {
 public:
  OpenCvStereoDisparity(int width, int height, const Eigen::Matrix4d &q)
      : width_(width),
        height_(height),
        q_(q),
        qf_(q.cast<float>()),
        numDisparities_(disparityCount(width)),
        pool_(
            [width, height] {
              // Width and height are captured by value, so the factory does not refer back to this
              // object.
              return util::Bitmap::create(width, height, 1, util::Bitmap::DataType::INT16);
            },
            "disparity image factory", 0) {}

  std::unique_ptr<util::Bitmap> createVisualization() const final {
    return util::Bitmap::create(width_, height_, 4, util::Bitmap::DataType::UINT8);
  }

  std::shared_ptr<util::Bitmap> compute(const util::Bitmap &left, const util::Bitmap &right) final {
    // The pooled images and every lookup assume this size.
    checkInput(left, "left");
    checkInput(right, "right");
    // Built on the first call, so an instance used just for lookups or pictures has no matcher.
    if (!matcher_) {
      matcher_ = cv::StereoBM::create(numDisparities_, BLOCK_SIZE);
      matcher_->setSpeckleWindowSize(SPECKLE_WINDOW_SIZE);
      matcher_->setSpeckleRange(SPECKLE_RANGE);
    }
    std::shared_ptr<util::Bitmap> disparity = pool_.next();
    // The pooled bitmap already has the size and type that StereoBM produces, so OpenCV keeps its
    // buffer and writes the result straight into it. The input checks above guarantee the matching
    // size.
    matcher_->compute(left.asOpenCvMat(), right.asOpenCvMat(), disparity->asOpenCvMat());
    return disparity;
  }

  float distanceAt(const util::Bitmap &disparity, const Eigen::Vector2f &pixel) const final {
    Eigen::Vector3f point;
    const float r = pointAt(disparity, pixel, point);
    // pointAt returns a squared length; its -1 marker is passed on without a square root.
    return r >= 0.0f ? std::sqrt(r) : r;
  }

  float pointAt(const util::Bitmap &disparity, const Eigen::Vector2f &pixel,
                Eigen::Vector3f &point) const final {
    // Compared as floats: huge or NaN coordinates must not be cast to int.
    if (!(pixel.x() > -1.0f && pixel.y() > -1.0f && pixel.x() < static_cast<float>(width_) &&
          pixel.y() < static_cast<float>(height_))) {
      return -1.0f;
    }
    // The cast truncates towards zero, which is why the test above admits values down to just over
    // -1: -0.5 reads column 0.
    const int x = static_cast<int>(pixel.x());
    const int y = static_cast<int>(pixel.y());
    const cv::Mat &mat = disparity.asOpenCvMat();
    // A disparity image of another matcher may be smaller than this one's.
    if (mat.type() != CV_16SC1 || x >= mat.cols || y >= mat.rows) return -1.0f;
    // A raw value of 24 is 1.5 pixels and is used; 15 is 0.9375 and is refused below. StereoBM
    // marks unmatched pixels with negative values, which are refused too.
    const float d = static_cast<float>(mat.at<std::int16_t>(y, x)) * DISPARITY_UNIT;
    if (d <= 0.0f || d < 1.0f) return -1.0f;
    const Eigen::Vector4f h =
        qf_ * Eigen::Vector4f(static_cast<float>(x), static_cast<float>(y), d, 1.0f);
    // Q yields homogeneous coordinates, so the division by the fourth entry is what gives the
    // point its scale.
    point = h.head<3>() / h.w();
    return point.squaredNorm();
  }

  void visualizeDisparity(const util::Bitmap &disparity, util::Bitmap &output) const final {
    checkVisualization(disparity, output);
    // The bytes saturate at the full range, two thirds and one third of it. For width 640 the
    // range is 64, so a disparity of 32 gives 127, 191 and 255.
    const double e = numDisparities_ / 3.0;
    const float divisors[3] = {static_cast<float>(3.0 * e), static_cast<float>(2.0 * e),
                               static_cast<float>(e)};
    const cv::Mat &in = disparity.asOpenCvMat();
    cv::Mat &out = output.asOpenCvMat();
    for (int y = 0; y < height_; ++y) {
      const std::int16_t *row = in.ptr<std::int16_t>(y);
      std::uint8_t *pixels = out.ptr<std::uint8_t>(y);
      for (int x = 0; x < width_; ++x) {
        colorOf(static_cast<float>(row[x]) * DISPARITY_UNIT, divisors, pixels + 4 * x);
      }
    }
  }

  void visualizeDepth(const util::Bitmap &disparity, util::Bitmap &output) const final {
    checkVisualization(disparity, output);
    const float divisors[3] = {40.0f, 26.666666f, 13.333333f};
    // Depth needs just the third and fourth rows of Q, so x and y of the point are not computed.
    const Eigen::Vector4d zRow = q_.row(2);
    const Eigen::Vector4d wRow = q_.row(3);
    const cv::Mat &in = disparity.asOpenCvMat();
    cv::Mat &out = output.asOpenCvMat();
    for (int y = 0; y < height_; ++y) {
      const std::int16_t *row = in.ptr<std::int16_t>(y);
      std::uint8_t *pixels = out.ptr<std::uint8_t>(y);
      for (int x = 0; x < width_; ++x) {
        const Eigen::Vector4d v(x, y, static_cast<float>(row[x]) * DISPARITY_UNIT, 1.0);
        const float z = static_cast<float>(zRow.dot(v) / wRow.dot(v));
        colorOf(z, divisors, pixels + 4 * x);
      }
    }
  }

 private:
  void checkInput(const util::Bitmap &image, const char *side) const {
    const cv::Mat &mat = image.asOpenCvMat();
    if (mat.type() != CV_8UC1 || mat.cols != width_ || mat.rows != height_) {
      util::throwError(
          "Stereo disparity expects 8-bit grey %dx%d images, got a %s image of %dx%d with %d "
          "channel(s) of %d byte(s).",
          width_, height_, side, mat.cols, mat.rows, mat.channels(),
          static_cast<int>(mat.elemSize1()));
    }
  }

  // Both picture loops walk raw row pointers for width_ x height_ pixels, at four output bytes
  // each, so layout and size have to be settled before them.
  void checkVisualization(const util::Bitmap &disparity, const util::Bitmap &output) const {
    const cv::Mat &in = disparity.asOpenCvMat();
    const cv::Mat &out = output.asOpenCvMat();
    if (in.type() != CV_16SC1 || in.cols != width_ || in.rows != height_) {
      util::throwError("Disparity image must be %dx%d with one 16-bit signed channel.", width_,
                       height_);
    }
    if (out.type() != CV_8UC4 || out.cols != width_ || out.rows != height_) {
      util::throwError("Disparity visualization must be %dx%d with four 8-bit channels.", width_,
                       height_);
    }
  }

  int width_;
  int height_;
  // The double matrix serves visualizeDepth and the float copy serves pointAt.
  Eigen::Matrix4d q_;
  Eigen::Matrix4f qf_;
  int numDisparities_;
  util::Allocator<util::Bitmap> pool_;
  // Empty until the first compute().
  cv::Ptr<cv::StereoBM> matcher_;
};

}  // namespace

StereoDisparity::~StereoDisparity() = default;

// For width 752, a tenth is 75.2, or 2.35 blocks of 32, rounded up to 3, so the range is 96. A
// multiple of 32 also meets StereoBM's demand for a multiple of 16.
int StereoDisparity::disparityCount(int width) {
  return static_cast<int>(std::ceil(static_cast<float>(width) * 0.1f * 0.03125f) * 32.0f);
}

std::unique_ptr<StereoDisparity> StereoDisparity::create(int width, int height,
                                                         const Eigen::Matrix4d &q) {
  return std::make_unique<OpenCvStereoDisparity>(width, height, q);
}

}  // namespace tracker
