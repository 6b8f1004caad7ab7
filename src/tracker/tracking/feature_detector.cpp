/*
 * Finds new corners for one camera while keeping clear of points that are already tracked. A
 * detect call passes through detectWithMask, which checks the image size, blanks squares around
 * the existing points in a working mask, and then calls the virtual detectInMat. One subclass
 * hands that step to OpenCV's good-features-to-track; the other runs FastCorners and thins its
 * result by strength and distance. The mask, the exclusion radius and the key-point buffer live in
 * the detector between calls, so the mask must be prepared before detection, and one detector
 * cannot serve two threads at once.
 */
#include "tracker/tracking/feature_detector.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/features2d.hpp>

#include "parameters/parameters.hpp"
#include "tracker/image/image.hpp"
#include "tracker/tracking/dynamic_threshold.hpp"
#include "tracker/tracking/fast_corners.hpp"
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
      // A deep copy, so later changes to the caller's mask have no effect here.
      mask->copyTo(baseMask_);
    } else {
      baseMask_ = cv::Mat(height, width, CV_8UC1, cv::Scalar(1));
    }
    // The working mask must start equal to the base mask and own separate pixels: prepareMask
    // restores just the rows it cleared, and clearing shared pixels would destroy the base.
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

  // Runs whatever detector_ the subclass constructor installed. The exclusion radius acts here
  // through the mask alone, so spacing between the new corners is up to that detector.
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
    // This must come first: detectInMat takes no radius or points and reads both effects from
    // mask_ and exclusionRadius_.
    prepareMask(existing, radius);
    detectInMat(m, corners, visualisation);
  }

  // Copies the effective mask into this camera's slot, growing the list when the slot does not
  // exist yet. The pixels are copied because the next prepareMask call rewrites mask_.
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
  // Set by the GFTT constructor; the FAST subclass leaves it empty and overrides detectInMat,
  // which is the one place that uses it.
  cv::Ptr<cv::Feature2D> detector_;
  size_t cameraIndex_;
  bool exportMask_ = false;
  std::vector<cv::KeyPoint> keypoints_;

 private:
  // Clears a square of half side `radius` around each existing point that lies
  // strictly inside the image. The last row and column are never cleared.
  void prepareMask(const std::vector<Feature::Point> &existing, int radius) {
    // Stored even when it is zero or negative, since FAST reads it afterwards to decide whether to
    // thin its corners.
    exclusionRadius_ = radius;
    // Only the rows cleared last time differ from the base mask: one copy of
    // them (the squares overlap) puts them back.
    if (dirtyEnd_ > dirtyBegin_) {
      const cv::Range rows(dirtyBegin_, dirtyEnd_);
      baseMask_.rowRange(rows).copyTo(mask_.rowRange(rows));
    }
    // The masks agree again at this point, so the range is emptied before the early return;
    // otherwise a later call would restore rows for nothing.
    dirtyBegin_ = dirtyEnd_ = 0;
    if (radius <= 0) return;
    const int cols = mask_.cols;
    const int rows = mask_.rows;
    // Begin at the bottom and end at 0 form an inverted range that the min and max below tighten.
    // If no square is cleared it stays inverted, and the next call skips the restore.
    dirtyBegin_ = rows;
    for (const Feature::Point &p : existing) {
      // Written as a negated conjunction so that a NaN coordinate, which fails every comparison,
      // is skipped too and does not reach the integer casts.
      if (!(p.x > 0.0f && p.x < static_cast<float>(cols) && p.y > 0.0f &&
            p.y < static_cast<float>(rows))) {
        continue;
      }
      const int xi = static_cast<int>(p.x);
      const int yi = static_cast<int>(p.y);
      // The upper bounds are exclusive. With radius 10, a point at (50.7, 30.2) truncates to (50,
      // 30) and clears columns 40 to 59 and rows 20 to 39.
      const int x0 = std::max(0, xi - radius), x1 = std::min(xi + radius, cols - 1);
      const int y0 = std::max(0, yi - radius), y1 = std::min(yi + radius, rows - 1);
      if (x1 > x0 && y1 > y0) {
        for (int y = y0; y < y1; ++y) {
          std::memset(mask_.ptr<unsigned char>(y) + x0, 0, static_cast<std::size_t>(x1 - x0));
        }
        dirtyBegin_ = std::min(dirtyBegin_, y0);
        dirtyEnd_ = std::max(dirtyEnd_, y1);
      }
    }
  }

  // Rows of mask_ that may differ from the base mask.
  int dirtyBegin_ = 0, dirtyEnd_ = 0;
};

class GFTTFeatureDetector : public MaskedFeatureDetector {
 public:
  GFTTFeatureDetector(int width, int height, const odometry::ParametersTracker &parameters,
                      const cv::Mat *mask, size_t cameraIndex)
      : MaskedFeatureDetector(width, height, parameters, mask, cameraIndex) {
    // The six values given here are placeholders: the setters below replace each of them.
    cv::Ptr<cv::GFTTDetector> gftt = cv::GFTTDetector::create(1000, 0.01, 1, 3, false, 0.04);
    gftt->setMaxFeatures(parameters.maxTracks);
    gftt->setQualityLevel(parameters.gfttQualityLevel);
    // The configured distance is meant for a shorter image side of 720 pixels and scales with it:
    // a 640x480 image uses 480 / 720, two thirds of it. The floating-point divisor keeps the ratio
    // from truncating to 0.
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
      : MaskedFeatureDetector(width, height, parameters, mask, cameraIndex),
        threshold_(parameters.fastThreshold) {
    // Without this object the threshold stays at its configured value for the detector's lifetime.
    if (parameters.dynamicFastThreshold) {
      dynamicThreshold_ = DynamicThreshold::createForFastThreshold(parameters);
    }
  }

  void detectInMat(const cv::Mat &image, std::vector<Feature::Point> &corners,
                   TrackerVisualization *visualisation) override {
    corners.clear();
    exportMask(visualisation);
    fast_.detect(image, &mask_, threshold_, keypoints_);

    // Strongest first; equal responses keep detection order. Usually far
    // fewer corners are accepted than found, so they come off a heap one at a
    // time instead of being sorted all.
    for (size_t i = 0; i < keypoints_.size(); ++i) keypoints_[i].class_id = static_cast<int>(i);
    // Orders the heap so that its top is the strongest corner. Heaps are not stable, so the index
    // stored in class_id breaks ties: of corners 5 and 9 with equal response, 9 counts as weaker
    // and 5 comes off first.
    const auto weaker = [](const cv::KeyPoint &a, const cv::KeyPoint &b) {
      if (a.response != b.response) return a.response < b.response;
      return a.class_id > b.class_id;
    };
    std::make_heap(keypoints_.begin(), keypoints_.end(), weaker);

    // Greedy thinning: a corner closer than the radius to an already
    // accepted (stronger) corner is dropped.
    const int r = exclusionRadius_;
    // Clamped before the cast, as a negative limit would turn into a huge unsigned one.
    const size_t limit = static_cast<size_t>(std::max(0, parameters.maxTracks));
    // The grid divides by the radius, so it is left alone unless the radius is positive.
    if (r > 0) spacing_.reset(image.cols, image.rows, r);
    auto end = keypoints_.end();
    while (end != keypoints_.begin() && corners.size() < limit) {
      // Moves the strongest remaining corner to the last place of the range; stepping end back
      // then leaves a valid heap in front of it. A corner rejected below does not count towards
      // the limit.
      std::pop_heap(keypoints_.begin(), end, weaker);
      --end;
      const Feature::Point c{end->pt.x, end->pt.y};
      if (r > 0 && !spacing_.insertIfFree(c)) continue;
      corners.push_back(c);
    }

    if (dynamicThreshold_) {
      // Popping reorders keypoints_ but does not shrink it, so the update sees the number of
      // corners found, not the number accepted. The new threshold takes effect in the next call.
      const float t = dynamicThreshold_->update(static_cast<float>(keypoints_.size()));
      threshold_ = static_cast<int>(std::round(t));
    }
  }

 private:
  // Accepted corners in square cells of the radius: a closer corner can only
  // lie in the 3 x 3 cells around a point.
  class SpacingGrid {
   public:
    void reset(int width, int height, int radius) {
      radius_ = radius;
      minDistance2_ = static_cast<float>(radius) * static_cast<float>(radius);
      // The extra column holds the remainder: width 640 and radius 50 give 13 columns, and x = 639
      // falls in the last, 12.
      columns_ = width / radius + 1;
      rows_ = height / radius + 1;
      const size_t cells = static_cast<size_t>(columns_) * static_cast<size_t>(rows_);
      if (heads_.size() != cells) heads_.assign(cells, -1);
      for (const int cell : used_) heads_[static_cast<size_t>(cell)] = -1;
      used_.clear();
      points_.clear();
      next_.clear();
    }

    // Each cell heads a linked list of indices into points_, chained through next_ and ended by
    // -1. A point is stored only if it passes, so a refusal leaves the grid unchanged.
    bool insertIfFree(const Feature::Point &p) {
      const int cx = cellOf(p.x, columns_), cy = cellOf(p.y, rows_);
      for (int y = std::max(0, cy - 1); y <= std::min(rows_ - 1, cy + 1); ++y) {
        for (int x = std::max(0, cx - 1); x <= std::min(columns_ - 1, cx + 1); ++x) {
          for (int k = heads_[static_cast<size_t>(y * columns_ + x)]; k >= 0;
               k = next_[static_cast<size_t>(k)]) {
            const float dx = points_[static_cast<size_t>(k)].x - p.x;
            const float dy = points_[static_cast<size_t>(k)].y - p.y;
            // Strict, so a distance of exactly the radius is accepted. With radius 10 and (25, 25)
            // stored, (34, 25) gives 81 < 100 and is refused, while (35, 25) gives 100 and passes.
            if (dx * dx + dy * dy < minDistance2_) return false;
          }
        }
      }
      const int cell = cy * columns_ + cx;
      int &head = heads_[static_cast<size_t>(cell)];
      if (head < 0) used_.push_back(cell);
      // The old head is saved before being overwritten, and the new index is taken before the
      // point is appended. next_ and points_ grow together, so one index serves both.
      next_.push_back(head);
      head = static_cast<int>(points_.size());
      points_.push_back(p);
      return true;
    }

   private:
    // Clamping keeps a coordinate outside the image in a border cell instead of indexing past the
    // grid.
    int cellOf(float v, int count) const {
      return std::min(count - 1, std::max(0, static_cast<int>(v) / radius_));
    }

    int radius_ = 1;
    float minDistance2_ = 0.0f;
    int columns_ = 0, rows_ = 0;
    std::vector<int> heads_, next_, used_;
    std::vector<Feature::Point> points_;
  };

  int threshold_;
  std::unique_ptr<DynamicThreshold> dynamicThreshold_;
  FastCorners fast_;
  SpacingGrid spacing_;
};

}  // namespace

// The name is compared exactly, including case, and a name that matches neither detector ends in
// the error.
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

// Does not look at the configured detector name, so a caller can ask for FAST whatever the
// parameters select.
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
