#include "tracker/tracking/feature_detector.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/features2d.hpp>

#include "parameters/parameters.hpp"
#include "tracker/image/image.hpp"
#include "tracker/tracking/dynamic_threshold.hpp"
#include "tracker/tracking/tracker_visualization.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

class MaskedFeatureDetector : public FeatureDetector {
 public:
  MaskedFeatureDetector(int width, int height, const odometry::ParametersTracker &parameters,
                        const cv::Mat *mask, size_t cameraIndex)
      : FeatureDetector(parameters),
        cameraIndex_(cameraIndex),
        exportMask_(parameters.exportDetectionMask) {
    if (width <= 0 || height <= 0) {
      util::throwError("Invalid feature detector image size %dx%d.", width, height);
    }
    if (mask) {
      if (mask->cols != width || mask->rows != height || mask->type() != CV_8UC1) {
        util::throwError("Feature detector mask must be a %dx%d 8-bit grey image, got %dx%d.",
                         width, height, mask->cols, mask->rows);
      }
      mask->copyTo(baseMask_);
    } else {
      baseMask_ = cv::Mat(height, width, CV_8UC1, cv::Scalar(1));
    }
    baseMask_.copyTo(mask_);
  }

  void detect(const util::Bitmap &image, std::vector<Feature::Point> &corners,
              const std::vector<Feature::Point> &existing, int radius,
              TrackerVisualization *visualisation) override {
    detectWithMask(image.asOpenCvMat(), corners, existing, radius, visualisation);
  }

  void detectInImage(const Image &image, std::vector<Feature::Point> &corners,
                     const std::vector<Feature::Point> &existing, int radius,
                     TrackerVisualization *visualisation) override {
    const auto *cpuImage = dynamic_cast<const CpuImage *>(&image);
    if (!cpuImage) util::throwError("Feature detection needs an image with pixels in memory.");
    detectWithMask(cpuImage->getMat(), corners, existing, radius, visualisation);
  }

  void detectInMat(const cv::Mat &image, std::vector<Feature::Point> &corners,
                   TrackerVisualization *visualisation) override {
    keypoints_.clear();
    corners.clear();
    exportMask(visualisation);
    detector_->detect(image, keypoints_, mask_);
    for (const cv::KeyPoint &k : keypoints_) corners.push_back({k.pt.x, k.pt.y});
  }

 protected:
  void detectWithMask(const cv::Mat &m, std::vector<Feature::Point> &corners,
                      const std::vector<Feature::Point> &existing, int radius,
                      TrackerVisualization *visualisation) {
    if (m.cols != baseMask_.cols || m.rows != baseMask_.rows) {
      util::throwError("Feature detector for %dx%d images got a %dx%d image.", baseMask_.cols,
                       baseMask_.rows, m.cols, m.rows);
    }
    prepareMask(existing, radius);
    detectInMat(m, corners, visualisation);
  }

  void exportMask(TrackerVisualization *visualisation) const {
    if (!visualisation || !exportMask_) return;
    if (visualisation->detectionMasks.size() <= cameraIndex_) {
      visualisation->detectionMasks.resize(cameraIndex_ + 1);
    }
    mask_.copyTo(visualisation->detectionMasks[cameraIndex_]);
  }

  int exclusionRadius_ = 0;
  // Effective mask of the current call; non-zero = corners allowed.
  cv::Mat mask_;
  cv::Mat baseMask_;
  cv::Ptr<cv::Feature2D> detector_;
  size_t cameraIndex_;
  bool exportMask_ = false;
  std::vector<cv::KeyPoint> keypoints_;

 private:
  // Clears a square of half side `radius` around each existing point that lies
  // strictly inside the image. The last row and column are never cleared.
  void prepareMask(const std::vector<Feature::Point> &existing, int radius) {
    exclusionRadius_ = radius;
    baseMask_.copyTo(mask_);
    if (radius <= 0) return;
    const int cols = mask_.cols;
    const int rows = mask_.rows;
    for (const Feature::Point &p : existing) {
      if (!(p.x > 0.0f && p.x < static_cast<float>(cols) && p.y > 0.0f &&
            p.y < static_cast<float>(rows))) {
        continue;
      }
      const int xi = static_cast<int>(p.x);
      const int yi = static_cast<int>(p.y);
      const int x0 = std::max(0, xi - radius), x1 = std::min(xi + radius, cols - 1);
      const int y0 = std::max(0, yi - radius), y1 = std::min(yi + radius, rows - 1);
      if (x1 > x0 && y1 > y0) mask_(cv::Range(y0, y1), cv::Range(x0, x1)).setTo(0);
    }
  }
};

class GFTTFeatureDetector : public MaskedFeatureDetector {
 public:
  GFTTFeatureDetector(int width, int height, const odometry::ParametersTracker &parameters,
                      const cv::Mat *mask, size_t cameraIndex)
      : MaskedFeatureDetector(width, height, parameters, mask, cameraIndex) {
    cv::Ptr<cv::GFTTDetector> gftt = cv::GFTTDetector::create(1000, 0.01, 1, 3, false, 0.04);
    gftt->setMaxFeatures(parameters.maxTracks);
    gftt->setQualityLevel(parameters.gfttQualityLevel);
    gftt->setMinDistance(std::min(width, height) / 720.0 * parameters.gfttMinDistance);
    gftt->setBlockSize(parameters.gfttBlockSize);
    gftt->setHarrisDetector(false);
    gftt->setK(parameters.gfttHarrisK);
    detector_ = gftt;
  }
};

class CustomFastFeatureDetector : public MaskedFeatureDetector {
 public:
  CustomFastFeatureDetector(int width, int height, const odometry::ParametersTracker &parameters,
                            const cv::Mat *mask, size_t cameraIndex)
      : MaskedFeatureDetector(width, height, parameters, mask, cameraIndex) {
    if (parameters.dynamicFastThreshold) {
      threshold_ = DynamicThreshold::createForFastThreshold(parameters);
    }
    fast_ = cv::FastFeatureDetector::create(10, true, cv::FastFeatureDetector::TYPE_9_16);
    fast_->setThreshold(parameters.fastThreshold);
    fast_->setNonmaxSuppression(true);
  }

  void detectInMat(const cv::Mat &image, std::vector<Feature::Point> &corners,
                   TrackerVisualization *visualisation) override {
    keypoints_.clear();
    corners.clear();
    exportMask(visualisation);
    fast_->detect(image, keypoints_, mask_);

    // Strongest first; equal responses keep detection order. Sorting on the
    // detection index as well gives a stable order without a merge buffer.
    for (size_t i = 0; i < keypoints_.size(); ++i) keypoints_[i].class_id = static_cast<int>(i);
    std::sort(keypoints_.begin(), keypoints_.end(),
              [](const cv::KeyPoint &a, const cv::KeyPoint &b) {
                if (a.response != b.response) return a.response > b.response;
                return a.class_id < b.class_id;
              });
    for (const cv::KeyPoint &k : keypoints_) corners.push_back({k.pt.x, k.pt.y});

    // Greedy thinning in place: a corner closer than the radius to an
    // already accepted (stronger) corner is dropped.
    const int r = exclusionRadius_;
    const float minDistance2 = static_cast<float>(r * r);
    const size_t limit = static_cast<size_t>(std::max(0, parameters.maxTracks));
    size_t accepted = 0;
    for (size_t i = 0; i < corners.size() && accepted < limit; ++i) {
      const Feature::Point c = corners[i];
      bool reject = false;
      if (r > 0) {
        for (size_t j = 0; j < accepted; ++j) {
          const float dx = corners[j].x - c.x;
          const float dy = corners[j].y - c.y;
          if (dx * dx + dy * dy < minDistance2) {
            reject = true;
            break;
          }
        }
      }
      if (!reject) corners[accepted++] = c;
    }
    corners.resize(accepted);

    if (threshold_) {
      const float t = threshold_->update(static_cast<float>(keypoints_.size()));
      fast_->setThreshold(static_cast<int>(std::round(t)));
    }
  }

 private:
  std::unique_ptr<DynamicThreshold> threshold_;
  cv::Ptr<cv::FastFeatureDetector> fast_;
};

}  // namespace

std::unique_ptr<FeatureDetector> FeatureDetector::create(
    int width, int height, const odometry::ParametersTracker &parameters, const cv::Mat *mask,
    size_t cameraIndex) {
  if (parameters.featureDetector == "FAST") {
    return createFast(width, height, parameters, mask, cameraIndex);
  }
  if (parameters.featureDetector == "GFTT") {
    return createGftt(width, height, parameters, mask, cameraIndex);
  }
  util::throwError("invalid feature detector %s", parameters.featureDetector.c_str());
}

std::unique_ptr<FeatureDetector> FeatureDetector::createFast(
    int width, int height, const odometry::ParametersTracker &parameters, const cv::Mat *mask,
    size_t cameraIndex) {
  return std::make_unique<CustomFastFeatureDetector>(width, height, parameters, mask, cameraIndex);
}

std::unique_ptr<FeatureDetector> FeatureDetector::createGftt(
    int width, int height, const odometry::ParametersTracker &parameters, const cv::Mat *mask,
    size_t cameraIndex) {
  return std::make_unique<GFTTFeatureDetector>(width, height, parameters, mask, cameraIndex);
}

}  // namespace tracker
