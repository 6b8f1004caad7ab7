// Corner detectors that find new features away from the tracked ones: a
// square around each existing point is cleared in the detection mask, then a
// detector runs with that mask. "FAST" (our own FAST corners, OpenCV's
// results without its allocations) orders corners by response and keeps them
// at least the exclusion radius apart (optionally with an adaptive
// threshold); "GFTT" is OpenCV's good-features-to-track.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "tracker/tracking/feature.hpp"

namespace cv {
class Mat;
}

namespace odometry {
struct ParametersTracker;
}

namespace util {
class Bitmap;
}

namespace tracker {

class Image;
struct TrackerVisualization;

class FeatureDetector {
 public:
  virtual ~FeatureDetector() = default;

  // New corners of `image` (the detector's width x height), none within a
  // square of half side `radius` around a point of `existing`; with radius > 0
  // FAST also keeps its corners at least `radius` apart. At most `maxTracks`
  // corners. `visualisation` may be null.
  virtual void detect(const util::Bitmap &image, std::vector<Feature::Point> &corners,
                      const std::vector<Feature::Point> &existing, int radius,
                      TrackerVisualization *visualisation) = 0;

  // As detect, on the grey pixels of a tracker image (CpuImage::getMat); an
  // image without pixels in memory is an error.
  virtual void detectInImage(const Image &image, std::vector<Feature::Point> &corners,
                             const std::vector<Feature::Point> &existing, int radius,
                             TrackerVisualization *visualisation) = 0;

  // The detection itself, with the mask and radius of the last `detect`.
  virtual void detectInMat(const cv::Mat &image, std::vector<Feature::Point> &corners,
                           TrackerVisualization *visualisation) = 0;

  // A detector for one camera and one image size, chosen by `featureDetector`
  // ("FAST" or "GFTT"; anything else is an error). `mask`, when given, is a
  // width x height 8-bit image whose non-zero pixels allow corners. The
  // parameters must outlive the detector.
  static std::unique_ptr<FeatureDetector> create(int width, int height,
                                                 const odometry::ParametersTracker &parameters,
                                                 const cv::Mat *mask, size_t cameraIndex);
  static std::unique_ptr<FeatureDetector> createFast(int width, int height,
                                                     const odometry::ParametersTracker &parameters,
                                                     const cv::Mat *mask, size_t cameraIndex);
  static std::unique_ptr<FeatureDetector> createGftt(int width, int height,
                                                     const odometry::ParametersTracker &parameters,
                                                     const cv::Mat *mask, size_t cameraIndex);

 protected:
  explicit FeatureDetector(const odometry::ParametersTracker &parameters)
      : parameters(parameters) {}

  const odometry::ParametersTracker &parameters;
};

}  // namespace tracker
