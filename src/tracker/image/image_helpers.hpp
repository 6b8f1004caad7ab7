// Image helpers used across the engine: the duplicate-image test on image
// pyramids, intensity matching between images, quarter-turn rotation, and the
// grey conversion of the tracker's inputs.
#pragma once

#include <vector>

#include "quorvex/bitmap.hpp"

namespace cv {
class Mat;
}

namespace tracker {

// False for images of different sizes or element types; true for two views of
// the same pixels; with tolerance <= 0, true when every element is equal;
// otherwise true when the L1 difference is below rows * columns * tolerance.
bool imagesNearlyEqual(const cv::Mat &a, const cv::Mat &b, double tolerance);

// previous and current are the level images of two optical-flow pyramids
// (ImagePyramid::images()). False when both the coarsest and the finest level
// images are nearly equal; with checkGradient also when the mean absolute
// Scharr gradient of the current coarsest level is below gradientThreshold (a
// flat, for example dark, image). Only that one gradient is computed.
bool differsFromPrevious(const std::vector<cv::Mat> &previous, const std::vector<cv::Mat> &current,
                         double tolerance, double gradientThreshold, bool checkGradient);

// Moves the intensities of `image` towards the mean and standard deviation of
// the reference image's first channel, by `strength` (0 none, 1 all the way).
void matchImageIntensities(const cv::Mat &reference, cv::Mat &image, double strength);

// 8-bit grey images: output := the input with its mean and standard deviation
// moved towards targetMean and targetStd by `strength`, rounded and clamped to
// 0..255. A uniform input (deviation 0) is copied unchanged. `output` may be
// the input itself.
void adjustImageIntensities(const cv::Mat &image, cv::Mat &output, double targetMean,
                            double targetStd, double strength);

// Rotates by quarterTurns times 90 degrees clockwise (negative counts turn
// counter-clockwise). `destination` may be the source itself.
void rotateImageQuarterTurns(const cv::Mat &source, cv::Mat &destination, int quarterTurns);

// One grey channel from 1, 3 or 4 channels; the channel order of colour input
// comes from `format` (BGR and BGRA as such, anything else as RGB or RGBA).
// The destination keeps its buffer when it already has the source's size and
// 8-bit depth. False, with the destination untouched, for other channel counts.
bool convertToGray(const cv::Mat &source, cv::Mat &destination, quorvex::ColorFormat format);

}  // namespace tracker
