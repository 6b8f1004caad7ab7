/*
 * Finds key points and computes their descriptors, either with the engine's multi-scale ORB or
 * through OpenCV's ORB and SIFT. The own detector builds the pyramid, then on each level finds
 * corners, filters them, measures an angle on the sharp image and samples a descriptor from a
 * blurred copy. Corners that land close together in full-resolution pixels are merged into one key
 * point with several descriptors. The source is filled after the last level, because a later level
 * can still add to an earlier key point.
 */
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "slam/descriptors/descriptor_source.hpp"
#include "slam/descriptors/detectors.hpp"
#include "slam/descriptors/image_pyramid.hpp"
#include "tracker/tracking/feature_detector.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

constexpr int HALF_PATCH = 15;
constexpr int BORDER = 19;
constexpr int ORB_DESCRIPTOR_BYTES = 32;
constexpr int PATTERN_POINTS = 512;

// Rotated-BRIEF sampling pattern: 256 point pairs in the 31 x 31 patch. The
// first four pairs are fixed; the rest are drawn once from an isotropic
// Gaussian (sigma = 31 / 5) around the patch centre by a fixed-seed
// generator, rounded to integers and redrawn until inside the radius-15
// disk. The table is the same in every build, so stored descriptors stay
// comparable.
struct SamplingPattern {
  std::array<int8_t, 2 * PATTERN_POINTS> xy{};

  SamplingPattern() {
    const int fixed[16] = {8, -3, 9, 5, 4, 2, 7, -12, -11, 9, -8, 2, 7, -12, 12, -13};
    for (int i = 0; i < 16; ++i) xy[static_cast<size_t>(i)] = static_cast<int8_t>(fixed[i]);
    uint64_t state = 0x51ed2701a3c4b9f7ull;
    auto next = [&state]() {
      // splitmix64: a small generator whose output is fixed by its seed.
      uint64_t z = (state += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      return z ^ (z >> 31);
    };
    auto uniform = [&next]() {
      // Uses the top 53 bits plus one half, scaled by 2^-53, so the value is never 0 and the
      // logarithm below stays finite.
      return (static_cast<double>(next() >> 11) + 0.5) * (1.0 / 9007199254740992.0);
    };
    const double sigma = 31.0 / 5.0;
    for (int p = 8; p < PATTERN_POINTS; ++p) {
      int x, y;
      do {
        // Box-Muller.
        const double r = sigma * std::sqrt(-2.0 * std::log(uniform()));
        // Radius and angle are drawn in separate statements, which fixes their order. An extra,
        // missing or swapped draw would change the points that follow.
        const double phi = 2.0 * M_PI * uniform();
        x = static_cast<int>(std::lround(r * std::cos(phi)));
        y = static_cast<int>(std::lround(r * std::sin(phi)));
      } while (x * x + y * y > HALF_PATCH * HALF_PATCH);
      xy[static_cast<size_t>(2 * p)] = static_cast<int8_t>(x);
      xy[static_cast<size_t>(2 * p + 1)] = static_cast<int8_t>(y);
    }
  }
};

const SamplingPattern &samplingPattern() {
  static const SamplingPattern pattern;
  return pattern;
}

struct LevelKeyPoint {
  float x = 0.0f, y = 0.0f;
  int cx = 0, cy = 0;
  float angle = 0.0f;
};

struct Member {
  int32_t level = 0;
  float angle = 0.0f;
  std::array<uint8_t, ORB_DESCRIPTOR_BYTES> descriptor{};
};

// One output key point. The position is that of the first member and does not move when others
// join; since levels run from fine to coarse, it comes from the finest level in the group.
struct Group {
  float x = 0.0f, y = 0.0f;
  std::vector<Member> members;
};

class OrbDetector : public Descriptors::Detector {
 public:
  OrbDetector(int width, int height, int maxKeyPoints, const odometry::Parameters &parameters)
      : parameters_(parameters), pyramid_(createImagePyramid(width, height, parameters.slam)) {
    (void)samplingPattern();
    // Half-width of the circular orientation patch per row offset.
    for (int v = 0; v <= 11; ++v) {
      patchHalfWidths_[static_cast<size_t>(v)] =
          static_cast<int>(std::lround(std::sqrt(225.0 - v * v)));
    }
    // Rows 15 down to 11 are mirrored from the rows filled above, so that the disk is symmetric
    // under swapping x and y. k skips runs of equal widths: rows 0 to 3 all have 15, so row 15
    // gets 3, then rows 14 to 11 get 6, 8, 9 and 10.
    for (int v = HALF_PATCH, k = 0; v >= 11; --v) {
      while (patchHalfWidths_[static_cast<size_t>(k)] ==
             patchHalfWidths_[static_cast<size_t>(k + 1)]) {
        ++k;
      }
      patchHalfWidths_[static_cast<size_t>(v)] = k;
      ++k;
    }

    const size_t levels = pyramid_->levelCount();
    budgets_ = orbLevelBudgets(*pyramid_, maxKeyPoints);

    for (size_t l = 0; l < levels; ++l) {
      auto copy = std::make_unique<odometry::ParametersTracker>(parameters.tracker);
      copy->maxTracks = budgets_[l];
      copy->minFeatureDistance = static_cast<double>(parameters.slam.orbMinFeatureDistance);
      const cv::Mat &level = pyramid_->level(l);
      detectors_.push_back(
          tracker::FeatureDetector::createFast(level.cols, level.rows, *copy, nullptr, 0));
      levelParameters_.push_back(std::move(copy));
    }
  }

  void detect(const cv::Mat &image, SingleCameraDescriptorSource &source,
              const cv::Mat *mask) override {
    pyramid_->build(image);
    source.clear();
    groupCount_ = 0;
    const auto &slam = parameters_.slam;
    const double radius = std::max(static_cast<double>(slam.orbMergeDistance), 0.0);
    const float radius2 = static_cast<float>(radius * radius);
    for (size_t l = 0; l < pyramid_->levelCount(); ++l) {
      // Level images are owned by the pyramid and only read here.
      cv::Mat level = pyramid_->level(l);
      const int minDistance = orbMinDistance(level.rows, slam.orbMinFeatureDistance);
      auto bitmap = util::Bitmap::createReference(level);
      corners_.clear();
      detectors_[l]->detect(*bitmap, corners_, existing_, minDistance, nullptr);
      keyPoints_.clear();
      for (const auto &corner : corners_) {
        // Must come before orientation and describe, which read around the centre relying on this
        // margin.
        if (!insideOrbBorder(corner.x, corner.y, level.cols, level.rows)) continue;
        const int cx = static_cast<int>(corner.x + 0.5f);
        const int cy = static_cast<int>(corner.y + 0.5f);
        // A mask (full resolution) is applied at the key point's position.
        if (mask && !mask->empty()) {
          // Level coordinates times factor^l are full-resolution ones: on level 2 with a factor of
          // 1.2, x = 101 looks up mask column 145. Positions outside the mask are dropped like
          // zero pixels.
          const float s = std::pow(slam.orbScaleFactor, static_cast<float>(l));
          const int mx = static_cast<int>(corner.x * s), my = static_cast<int>(corner.y * s);
          if (mx < 0 || my < 0 || mx >= mask->cols || my >= mask->rows ||
              mask->at<uint8_t>(my, mx) == 0) {
            continue;
          }
        }
        keyPoints_.push_back({corner.x, corner.y, cx, cy, orientation(level, cx, cy)});
      }
      // Descriptor bits compare single pixels, so smoothing makes them less sensitive to noise.
      // The separate buffer leaves the pyramid level sharp.
      cv::GaussianBlur(level, blurred_, cv::Size(7, 7), 2.0, 2.0, cv::BORDER_REFLECT_101);
      const float scale = static_cast<float>(
          std::pow(static_cast<double>(slam.orbScaleFactor), static_cast<double>(l)));
      for (const LevelKeyPoint &k : keyPoints_) {
        Member member;
        member.level = static_cast<int32_t>(l);
        member.angle = k.angle;
        describe(blurred_, k, member.descriptor);
        merge(k.x * scale, k.y * scale, member, radius2);
      }
    }
    for (size_t g = 0; g < groupCount_; ++g) {
      const Group &group = groups_[g];
      SourceKeyPoint keyPoint;
      keyPoint.x = group.x;
      keyPoint.y = group.y;
      source.addKeyPoint(keyPoint);
      for (const Member &m : group.members) {
        source.addDescriptor(m.descriptor.data(), ORB_DESCRIPTOR_BYTES, m.level, m.angle);
      }
    }
  }

  cv::Mat debugImage() override { return pyramid_->debugImage(); }

 private:
  // Intensity centroid of the circular patch: m10 sums u times brightness, m01 sums v times
  // brightness, and the angle points from the centre to the centroid. Rows grow downwards, so a
  // patch brighter on the right gives about 0 degrees and one brighter below about 90.
  float orientation(const cv::Mat &image, int cx, int cy) const {
    int m01 = 0, m10 = 0;
    const uint8_t *centre = image.ptr<uint8_t>(cy) + cx;
    // Signed, because v * step is subtracted to reach rows above the centre; an unsigned step
    // would wrap.
    const int step = static_cast<int>(image.step1());
    for (int u = -HALF_PATCH; u <= HALF_PATCH; ++u) m10 += u * centre[u];
    for (int v = 1; v <= HALF_PATCH; ++v) {
      const int d = patchHalfWidths_[static_cast<size_t>(v)];
      int sum = 0;
      for (int u = -d; u <= d; ++u) {
        const int p = centre[u + v * step];
        const int m = centre[u - v * step];
        sum += p - m;
        m10 += u * (p + m);
      }
      m01 += v * sum;
    }
    return cv::fastAtan2(static_cast<float>(m01), static_cast<float>(m10));
  }

  static void describe(const cv::Mat &blurred, const LevelKeyPoint &k,
                       std::array<uint8_t, ORB_DESCRIPTOR_BYTES> &out) {
    const float theta = k.angle * 0.017453292f;
    const float a = std::cos(theta), b = std::sin(theta);
    const auto &xy = samplingPattern().xy;
    auto sample = [&](int p) {
      const float px = xy[static_cast<size_t>(2 * p)], py = xy[static_cast<size_t>(2 * p + 1)];
      // Rotates the pattern point by the key point's angle, so that the tests turn with the image.
      // At 90 degrees the point (8, -3) is read at row offset 8 and column offset 3.
      const int r = static_cast<int>(static_cast<double>(px * b + py * a) + 0.5);
      const int c = static_cast<int>(static_cast<double>(px * a - py * b) + 0.5);
      return blurred.at<uint8_t>(k.cy + r, k.cx + c);
    };
    for (int j = 0; j < ORB_DESCRIPTOR_BYTES; ++j) {
      uint8_t byte = 0;
      for (int t = 0; t < 8; ++t) {
        // Byte j uses points 16j to 16j + 15, lowest bit first; the last test, j = 31 and t = 7,
        // compares points 510 and 511. Equal pixels give a 0 bit.
        const int p = 16 * j + 2 * t;
        if (sample(p) < sample(p + 1)) byte = static_cast<uint8_t>(byte | (1u << t));
      }
      out[static_cast<size_t>(j)] = byte;
    }
  }

  // Adds the descriptor to the nearest live group if that is strictly inside the radius, else
  // opens a new group. With a merge distance of 5, a squared distance of 24 joins and 25 does not.
  // A radius2 of 0 turns merging off.
  void merge(float x, float y, const Member &member, float radius2) {
    if (radius2 > 0.0f) {
      float best = 1e10f;
      size_t bestGroup = groupCount_;
      for (size_t g = 0; g < groupCount_; ++g) {
        const float dx = groups_[g].x - x, dy = groups_[g].y - y;
        const float d = dx * dx + dy * dy;
        if (d < best) {
          best = d;
          bestGroup = g;
        }
      }
      if (bestGroup < groupCount_ && radius2 > best) {
        groups_[bestGroup].members.push_back(member);
        return;
      }
    }
    // Growing comes before the reference below is taken, as emplace_back may move the groups.
    if (groupCount_ == groups_.size()) groups_.emplace_back();
    Group &group = groups_[groupCount_++];
    group.x = x;
    group.y = y;
    group.members.clear();
    group.members.push_back(member);
  }

  // Read again on each detect, whereas pyramid sizes and budgets are fixed at construction;
  // changing orbScaleFactor in between would misplace key points of the coarser levels.
  const odometry::Parameters &parameters_;
  std::unique_ptr<ImagePyramid> pyramid_;
  std::array<int, HALF_PATCH + 1> patchHalfWidths_{};
  std::vector<int> budgets_;
  // The FAST detectors keep a reference to their parameter copies.
  std::vector<std::unique_ptr<odometry::ParametersTracker>> levelParameters_;
  // Declared after levelParameters_ so that the detectors are destroyed before the copies they
  // refer to.
  std::vector<std::unique_ptr<tracker::FeatureDetector>> detectors_;
  cv::Mat blurred_;
  std::vector<tracker::Feature::Point> corners_;
  const std::vector<tracker::Feature::Point> existing_;
  std::vector<LevelKeyPoint> keyPoints_;
  // Groups are reused; only the first groupCount_ are live.
  std::vector<Group> groups_;
  size_t groupCount_ = 0;
};

class OpenCVDetector : public Descriptors::Detector {
 public:
  OpenCVDetector(int maxKeyPoints, float minResponse, const odometry::Parameters &parameters)
      : minResponse_(minResponse) {
    const auto &slam = parameters.slam;
    if (slam.descriptorType == 1) {
      // The 2 is OpenCV's WTA_K: each bit is one comparison of its own, which suits the plain
      // Hamming distance; 3 or 4 would produce two-bit results.
      detector_ = cv::ORB::create(maxKeyPoints, slam.orbScaleFactor,
                                  static_cast<int>(slam.orbPyramidLevels), 31, 0, 2,
                                  cv::ORB::HARRIS_SCORE, 31, 20);
      length_ = ORB_DESCRIPTOR_BYTES;
      recordLevelAndAngle_ = true;
    } else if (slam.descriptorType == 2) {
      detector_ = cv::SIFT::create(maxKeyPoints, 4, 0.0066667, 10, 1.6);
      length_ = 512;
      recordLevelAndAngle_ = false;
    } else {
      util::throwInternalError(__LINE__);
    }
  }

  void detect(const cv::Mat &image, SingleCameraDescriptorSource &source,
              const cv::Mat *mask) override {
    source.clear();
    keyPoints_.clear();
    detector_->detectAndCompute(image, mask ? *mask : emptyMask_, keyPoints_, descriptors_, false);
    const size_t rowBytes =
        static_cast<size_t>(descriptors_.cols) * (descriptors_.depth() == CV_32F ? 4u : 1u);
    // Checks OpenCV's row size against the kind's length: 128 floats * 4 = 512 bytes for SIFT, 32
    // bytes for ORB. Without key points the matrix may be empty, so its width is not checked.
    QUORVEX_ASSERT(keyPoints_.empty() || rowBytes == length_);
    for (size_t i = 0; i < keyPoints_.size(); ++i) {
      const cv::KeyPoint &k = keyPoints_[i];
      // A threshold of 0 or less keeps everything. i still advances past dropped key points, which
      // keeps it matched to the descriptor rows.
      if (minResponse_ > 0.0f && minResponse_ > k.response) continue;
      SourceKeyPoint keyPoint;
      keyPoint.x = k.pt.x;
      keyPoint.y = k.pt.y;
      keyPoint.response = k.response;
      keyPoint.size = k.size;
      keyPoint.angle = k.angle;
      source.addKeyPoint(keyPoint);
      const uint8_t *row = descriptors_.ptr<uint8_t>(static_cast<int>(i));
      // OpenCV packs octave and layer together into SIFT's octave field, so it is no plain level
      // number; kind 2 stores level 0 and angle 0 with the descriptor.
      if (recordLevelAndAngle_) {
        source.addDescriptor(row, length_, k.octave, k.angle);
      } else {
        source.addDescriptor(row, length_, 0, 0.0f);
      }
    }
  }

  cv::Mat debugImage() override { util::throwInternalError(__LINE__); }

 private:
  cv::Ptr<cv::Feature2D> detector_;
  float minResponse_;
  cv::Mat descriptors_;
  const cv::Mat emptyMask_;
  std::vector<cv::KeyPoint> keyPoints_;
  size_t length_ = 0;
  bool recordLevelAndAngle_ = false;
};

}  // namespace

// The budgets add up to maxKeyPoints, because level 0 takes what truncation leaves over. For
// levels of 640 x 480 and 533 x 400 and 1000 key points, level 1 gets 409 (213200 of 520400
// pixels) and level 0 the other 591.
std::vector<int> orbLevelBudgets(const ImagePyramid &pyramid, int maxKeyPoints) {
  const size_t levels = pyramid.levelCount();
  std::vector<int> budgets(levels, 0);
  if (levels == 0) return budgets;
  double area = 0.0;
  for (size_t l = 0; l < levels; ++l) {
    area += static_cast<double>(pyramid.level(l).rows) * pyramid.level(l).cols;
  }
  const float perPixel = static_cast<float>(maxKeyPoints) / static_cast<float>(area);
  int given = 0;
  for (size_t l = levels; l-- > 1;) {
    const cv::Mat &level = pyramid.level(l);
    budgets[l] = static_cast<int>(static_cast<float>(level.cols) * perPixel *
                                  static_cast<float>(level.rows));
    given += budgets[l];
  }
  budgets[0] = maxKeyPoints - given;
  return budgets;
}

// With a ratio of 0.02, 480 rows give 10 pixels, while 60 rows would give 1 and are raised to the
// minimum of 2.
int orbMinDistance(int rows, float ratio) {
  return std::max(2, static_cast<int>(rows * static_cast<double>(ratio) + 0.5));
}

// Rounds just as detect does for the patch centre. With 640 columns cx may be 19 to 620, and a
// level under 39 pixels in either direction yields no corners.
bool insideOrbBorder(float x, float y, int columns, int rows) {
  const int cx = static_cast<int>(x + 0.5f);
  const int cy = static_cast<int>(y + 0.5f);
  return cx >= BORDER && cx < columns - BORDER && cy >= BORDER && cy < rows - BORDER;
}

std::unique_ptr<Descriptors::Detector> createOrbDetector(int width, int height, int maxKeyPoints,
                                                         const odometry::Parameters &parameters) {
  return std::make_unique<OrbDetector>(width, height, maxKeyPoints, parameters);
}

std::unique_ptr<Descriptors::Detector> createOpenCVDetector(
    int maxKeyPoints, float minResponse, const odometry::Parameters &parameters) {
  return std::make_unique<OpenCVDetector>(maxKeyPoints, minResponse, parameters);
}

}  // namespace slam
