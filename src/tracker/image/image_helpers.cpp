/*
 * Compares, matches, rotates and grey-converts OpenCV images, keeping no state between calls. The
 * duplicate test runs imagesNearlyEqual on both ends of two pyramids and, if asked, then looks at
 * the gradient of the current coarsest level. Intensity matching measures the reference and leaves
 * the work to adjustImageIntensities, which applies one linear map to the whole image.
 */
#include "tracker/image/image_helpers.hpp"

#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tracker/image/image_pyramid.hpp"
#include "util/logging.hpp"

namespace tracker {

bool imagesNearlyEqual(const cv::Mat &a, const cv::Mat &b, double tolerance) {
  if (a.rows != b.rows || a.cols != b.cols) return false;
  if (a.data == b.data && a.step == b.step && a.type() == b.type()) return true;
  // The element-wise comparison needs one layout.
  if (a.type() != b.type()) return false;
  // At tolerance 0 the strict comparison below would fail even for identical copies, as 0 < 0 is
  // false, so the largest difference is tested instead.
  if (tolerance <= 0.0) return cv::norm(a, b, cv::NORM_INF) == 0.0;
  return cv::norm(a, b, cv::NORM_L1) < static_cast<double>(a.rows) * a.cols * tolerance;
}

bool differsFromPrevious(const std::vector<cv::Mat> &previous, const std::vector<cv::Mat> &current,
                         double tolerance, double gradientThreshold, bool checkGradient) {
  QUORVEX_ASSERT(!previous.empty() && !current.empty());
  // The coarsest level has the fewest pixels and goes first; the finest is read only when the
  // coarsest already agrees.
  if (imagesNearlyEqual(previous.back(), current.back(), tolerance) &&
      imagesNearlyEqual(previous.front(), current.front(), tolerance)) {
    return false;
  }
  if (checkGradient && meanAbsoluteScharrGradient(current.back()) < gradientThreshold) {
    return false;
  }
  return true;
}

void matchImageIntensities(const cv::Mat &reference, cv::Mat &image, double strength) {
  cv::Scalar mean, deviation;
  cv::meanStdDev(reference, mean, deviation);
  adjustImageIntensities(image, image, mean[0], deviation[0], strength);
}

void adjustImageIntensities(const cv::Mat &image, cv::Mat &output, double targetMean,
                            double targetStd, double strength) {
  if (image.type() != CV_8UC1 || image.empty()) {
    util::throwError("Intensity adjustment needs a non-empty 8-bit grey image, got type %d.",
                     image.type());
  }
  cv::Scalar mean, deviation;
  cv::meanStdDev(image, mean, deviation);
  const double sigma = deviation[0];
  // Written as a negation so that a NaN deviation also stops here instead of reaching the
  // division.
  if (!(sigma > 0.0)) {
    if (&output != &image) image.copyTo(output);
    return;
  }
  const double mu = cv::sum(image)[0] / (static_cast<double>(image.rows) * image.cols);
  // With mean 100, deviation 20, targets 120 and 40 and strength 1, k is 2, g is 200 and the shift
  // a - g is -80: a pixel of 110 becomes 140.
  const double k = ((targetStd - sigma) * strength + sigma) / sigma;
  const double g = mu * k;
  const double a = (targetMean - g) * strength + g;
  image.convertTo(output, CV_8U, k, a - g);
}

void rotateImageQuarterTurns(const cv::Mat &source, cv::Mat &destination, int quarterTurns) {
  // The remainder of a negative number is not positive in C++, hence the second step: -1 gives 3,
  // one turn counter-clockwise.
  const int turns = ((quarterTurns % 4) + 4) % 4;
  if (turns == 0) {
    if (&destination != &source) source.copyTo(destination);
    return;
  }
  const int code = turns == 1 ? cv::ROTATE_90_CLOCKWISE
                              : (turns == 2 ? cv::ROTATE_180 : cv::ROTATE_90_COUNTERCLOCKWISE);
  cv::rotate(source, destination, code);
}

bool convertToGray(const cv::Mat &source, cv::Mat &destination, quorvex::ColorFormat format) {
  const bool bgr = format == quorvex::ColorFormat::BGR || format == quorvex::ColorFormat::BGRA;
  switch (source.channels()) {
    case 1:
      source.copyTo(destination);
      return true;
    case 3:
      cv::cvtColor(source, destination, bgr ? cv::COLOR_BGR2GRAY : cv::COLOR_RGB2GRAY);
      return true;
    case 4:
      cv::cvtColor(source, destination, bgr ? cv::COLOR_BGRA2GRAY : cv::COLOR_RGBA2GRAY);
      return true;
    default:
      return false;
  }
}

}  // namespace tracker
