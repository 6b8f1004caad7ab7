// Pyramidal, iterative Lucas-Kanade point tracking between two image
// pyramids laid out as ImagePyramid's levels (level image, then its 16-bit
// Scharr derivatives; both with a border at least the window wide) or as its
// images (level images only; the derivatives of the template windows are
// computed from them, the same values in a fraction of the work). The
// arithmetic is OpenCV's (14-bit fixed-point bilinear weights, the template
// patch and its derivatives sampled once per level, the same stopping rules
// and minimum-eigenvalue test), written so that the compiler vectorises the
// window rows, and the kernel allocates nothing once its buffers exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tracker/tracking/feature.hpp"

namespace tracker {

class LucasKanade {
 public:
  struct Settings {
    int window = 11;
    int maxLevel = 3;
    int iterations = 20;
    // Stop once a step is no longer than this, in pixels.
    double epsilon = 0.03;
    // Smallest accepted minimum eigenvalue of the normalised gradient matrix.
    double minEigenvalue = 1e-3;
    // Level images with nothing around them in memory (ImagePyramid's
    // shared level 0) read as if a reflect-101 border this wide surrounded
    // them: the same values as a pyramid with that border in memory. 0: such
    // levels are an error.
    int reflectedBorder = 0;
  };

  // Tracks `count` points of the `previous` pyramid into `next`. `flow` holds
  // the initial guesses when `useInitialFlow` and receives the positions;
  // `found` receives 1 for a tracked point, 0 for a lost one. The levels used
  // are those both pyramids have, up to `maxLevel`. Not for concurrent use.
  void track(const std::vector<cv::Mat> &previous, const std::vector<cv::Mat> &next,
             const Feature::Point *points, Feature::Point *flow, unsigned char *found,
             std::size_t count, bool useInitialFlow, const Settings &settings);

  // The same between pyramids of level images only (ImagePyramid::images()),
  // with the same results.
  void trackImages(const std::vector<cv::Mat> &previous, const std::vector<cv::Mat> &next,
                   const Feature::Point *points, Feature::Point *flow, unsigned char *found,
                   std::size_t count, bool useInitialFlow, const Settings &settings);

 private:
  void run(const std::vector<cv::Mat> &previous, const std::vector<cv::Mat> &next,
           bool withDerivatives, const Feature::Point *points, Feature::Point *flow,
           unsigned char *found, std::size_t count, bool useInitialFlow, const Settings &settings);

  // The template patch: values and x, y derivatives, one row of `lanes` per
  // window row, lanes past the window with zero derivatives.
  std::vector<std::int16_t> patch_;
  // Pixels copied around a window that reaches past the readable border.
  std::vector<std::uint8_t> bytes_;
  std::vector<std::int16_t> shorts_;
  // Derivatives of a template window computed from the level image.
  std::vector<std::int16_t> gradients_;
};

}  // namespace tracker
