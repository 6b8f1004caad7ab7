/*
 * Turns the configured descriptor kind into a distance function, its limits, a matcher and a
 * detector factory. createDescriptors picks a holder that pairs a properties object with a matcher
 * keeping a pointer to it. The matcher compares raw descriptor bytes by brute force through the
 * virtual distance call, so ORB bits and float32 vectors share the same loops. Its scratch vectors
 * hold borrowed pointers and are refilled by each match, so one matcher cannot serve two calls at
 * once.
 */
#include "slam/descriptors/descriptors.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "parameters/parameters.hpp"
#include "slam/descriptors/descriptor_source.hpp"
#include "slam/descriptors/detectors.hpp"
#include "slam/map/map.hpp"
#include "util/logging.hpp"

namespace slam {

DescriptorProperties::~DescriptorProperties() = default;
DescriptorUtils::~DescriptorUtils() = default;
Descriptors::~Descriptors() = default;
Descriptors::Detector::~Detector() = default;

namespace {

constexpr int ORB_LENGTH = 32;
constexpr int ONNX_KIND = 8;
constexpr float VIEW_ANGLE_DEGREES = 60.0f;

// Loads whole 64-bit words through memcpy, because descriptor bytes need not be aligned for
// uint64_t. XOR leaves a one where the inputs differ: 1011 against 0110 gives 1101, which counts
// as 3. Bytes past 8 * wordCount are not looked at.
uint64_t hammingBitsPortable(const uint8_t *a, const uint8_t *b, size_t wordCount) {
  uint64_t bits = 0;
  for (size_t w = 0; w < wordCount; ++w) {
    uint64_t x, y;
    std::memcpy(&x, a + 8 * w, 8);
    std::memcpy(&y, b + 8 * w, 8);
    bits += static_cast<uint64_t>(__builtin_popcountll(x ^ y));
  }
  return bits;
}

// The same with the processor's population-count instruction.
__attribute__((target("popcnt"))) uint64_t hammingBitsPopcnt(const uint8_t *a, const uint8_t *b,
                                                             size_t wordCount) {
  uint64_t bits = 0;
  for (size_t w = 0; w < wordCount; ++w) {
    uint64_t x, y;
    std::memcpy(&x, a + 8 * w, 8);
    std::memcpy(&y, b + 8 * w, 8);
    bits += static_cast<uint64_t>(__builtin_popcountll(x ^ y));
  }
  return bits;
}

using HammingBits = uint64_t (*)(const uint8_t *, const uint8_t *, size_t);

// The choice is made at run time, since the popcnt variant would stop with an illegal instruction
// on a processor without it. Both variants return the same count.
HammingBits chooseHamming() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt") ? hammingBitsPopcnt : hammingBitsPortable;
}

float hammingDistance(const uint8_t *a, const uint8_t *b, size_t wordCount) {
  // Initialised on the first call, and by the language's rules just once even with several
  // threads, so later calls skip the processor check.
  static const HammingBits bits = chooseHamming();
  return static_cast<float>(bits(a, b, wordCount));
}

// There are two floats per 64-bit word: a 512-byte descriptor has 64 words and 128 floats. No
// square root is taken, which keeps the nearest-neighbour order but means that limits must be in
// squared units.
float squaredDistance(const uint8_t *a, const uint8_t *b, size_t wordCount) {
  // Four partial sums, so that the loop vectorises without reassociation.
  const size_t n = 2 * wordCount;
  float sums[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    float x[4], y[4];
    std::memcpy(x, a + 4 * i, sizeof(x));
    std::memcpy(y, b + 4 * i, sizeof(y));
    for (int k = 0; k < 4; ++k) sums[k] += (x[k] - y[k]) * (x[k] - y[k]);
  }
  // n is even, so at most two floats remain here; lengths that are multiples of 16 bytes leave
  // none.
  for (; i < n; ++i) {
    float x, y;
    std::memcpy(&x, a + 4 * i, 4);
    std::memcpy(&y, b + 4 * i, 4);
    sums[0] += (x - y) * (x - y);
  }
  return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

class DescriptorsPropertiesORB : public DescriptorProperties {
 public:
  explicit DescriptorsPropertiesORB(const odometry::ParametersSlam &parameters)
      : parameters_(parameters) {}
  float distance(const uint8_t *a, const uint8_t *b, size_t wordCount) const override {
    return hammingDistance(a, b, wordCount);
  }
  float maxViewAngleDegrees() const override { return VIEW_ANGLE_DEGREES; }
  float maxScaleRatio() const override { return 2.0f * parameters_.orbScaleFactor; }
  // length is in bytes, so 32 bytes with a ratio of 0.25 allow 0.25 * 256 = 64 differing bits.
  float maxDistance(size_t length, float ratio) const override {
    return ratio * 8.0f * static_cast<float>(length);
  }
  size_t descriptorLength() const override { return ORB_LENGTH; }

 private:
  // Held by reference, so the parameter block must outlive this object; the float32 class copies
  // its constants instead.
  const odometry::ParametersSlam &parameters_;
};

class DescriptorsPropertiesFloat32 : public DescriptorProperties {
 public:
  explicit DescriptorsPropertiesFloat32(const odometry::ParametersSlam &parameters) {
    const int kind = parameters.descriptorType;
    if (kind == 0 || kind == 1)
      util::throwError("DescriptorsPropertiesFloat32 does not support ORB");
    QUORVEX_ASSERT(kind >= 2 && kind <= ONNX_KIND);
    length_ = descriptorLengthOfKind(kind);
    scale_ = distanceScaleOfKind(kind);
  }
  float distance(const uint8_t *a, const uint8_t *b, size_t wordCount) const override {
    return squaredDistance(a, b, wordCount);
  }
  float maxViewAngleDegrees() const override { return VIEW_ANGLE_DEGREES; }
  float maxScaleRatio() const override { return 10.0f; }
  // The length is ignored since the scale belongs to the kind: for kind 2 a ratio of 0.1 gives a
  // limit of about 100000.
  float maxDistance(size_t, float ratio) const override { return ratio * scale_; }
  size_t descriptorLength() const override { return length_; }

 private:
  size_t length_ = 0;
  float scale_ = 0.0f;
};

class DescriptorUtilsImpl : public DescriptorUtils {
 public:
  explicit DescriptorUtilsImpl(const DescriptorProperties &properties) : properties_(&properties) {}

  void match(const SingleCameraDescriptorSource &train, const SingleCameraDescriptorSource &query,
             std::vector<cv::DMatch> &out) override {
    out.clear();
    flatten(train, trainDescriptors_, trainKeyPoints_);
    flatten(query, queryDescriptors_, queryKeyPoints_);
    if (trainDescriptors_.empty() || queryDescriptors_.empty()) return;
    const size_t words = properties_->descriptorLength() / 8;
    for (size_t i = 0; i < queryDescriptors_.size(); ++i) {
      float best = std::numeric_limits<float>::infinity();
      int bestIndex = -1;
      for (size_t j = 0; j < trainDescriptors_.size(); ++j) {
        const float d = properties_->distance(queryDescriptors_[i], trainDescriptors_[j], words);
        if (d < best) {
          best = d;
          bestIndex = static_cast<int>(j);
        }
      }
      // Every distance NaN (or infinite): there is no nearest descriptor.
      if (bestIndex < 0) continue;
      out.emplace_back(queryKeyPoints_[i], trainKeyPoints_[static_cast<size_t>(bestIndex)], -1,
                       best);
    }
  }

  void matchMapPoints(const Map &map, int32_t keyFrameId, const std::vector<int32_t> &candidates,
                      std::vector<cv::DMatch> &out, float ratio) override {
    out.clear();
    if (candidates.empty()) return;
    // The map's own length sets both the limit and the number of words read, so the map must hold
    // descriptors of this properties object's kind.
    const size_t length = map.descriptorLength();
    const float limit = properties_->maxDistance(length, ratio);
    const size_t words = length / 8;
    candidateDescriptors_.clear();
    candidateStarts_.clear();
    for (int32_t c : candidates) {
      // Start offsets into the flat list, closed by an end entry after the loop: candidates with
      // 2, 0 and 3 descriptors give 0, 2, 2, 5. Candidate k owns the range from entry k up to
      // entry k + 1, which may be empty.
      candidateStarts_.push_back(candidateDescriptors_.size());
      for (const auto &view : map.descriptors(c))
        candidateDescriptors_.push_back(view.descriptor());
    }
    candidateStarts_.push_back(candidateDescriptors_.size());
    for (int32_t u : map.keyFrameMapPoints(keyFrameId)) {
      if (!map.hasDescriptors(u)) continue;
      float best = std::numeric_limits<float>::infinity();
      int32_t bestCandidate = -1;
      for (const auto &view : map.descriptors(u)) {
        const uint8_t *own = view.descriptor();
        for (size_t k = 0; k < candidates.size(); ++k) {
          // A map point of the key frame may itself be a candidate; without this skip it would
          // match itself at distance 0.
          if (candidates[k] == u) continue;
          for (size_t j = candidateStarts_[k]; j < candidateStarts_[k + 1]; ++j) {
            const float d = properties_->distance(own, candidateDescriptors_[j], words);
            // The strict comparison lets the first of equally distant pairs win, so the order of
            // the candidate list decides ties.
            if (d < best) {
              best = d;
              bestCandidate = candidates[k];
            }
          }
        }
      }
      // A point with no usable candidate still has an infinite best, which a finite limit rejects,
      // so the -1 index is not emitted.
      if (best <= limit) out.emplace_back(u, bestCandidate, -1, best);
    }
  }

  // Copying a cv::Mat shares its pixels, so writing to the result also changes the caller's image.
  cv::Mat visualize(const cv::Mat &image, const KeyFrameFeatures &, int) override { return image; }

 private:
  // Expands the per-key-point ranges into two parallel lists: ranges (first 0, count 2) and (first
  // 2, count 1) give key points 0, 0, 1. Key points without descriptors add nothing. The pointers
  // go straight into source.bytes and become invalid when that storage is reallocated or freed.
  static void flatten(const SingleCameraDescriptorSource &source,
                      std::vector<const uint8_t *> &descriptors, std::vector<int> &keyPoints) {
    descriptors.clear();
    keyPoints.clear();
    for (size_t k = 0; k < source.size(); ++k) {
      const uint64_t first = source.firstDescriptor.at(k);
      const uint64_t count = source.descriptorCount.at(k);
      for (uint64_t d = first; d < first + count; ++d) {
        descriptors.push_back(source.bytes.data() + d * source.descriptorLength);
        keyPoints.push_back(static_cast<int>(k));
      }
    }
  }

  const DescriptorProperties *properties_;
  std::vector<const uint8_t *> trainDescriptors_, queryDescriptors_;
  std::vector<int> trainKeyPoints_, queryKeyPoints_;
  std::vector<const uint8_t *> candidateDescriptors_;
  std::vector<size_t> candidateStarts_;
};

// Kind 0: the own ORB detector; properties and utilities held by value.
class DescriptorsImpl : public Descriptors {
 public:
  explicit DescriptorsImpl(const odometry::ParametersSlam &parameters)
      : properties_(parameters), utils_(properties_) {}
  std::unique_ptr<Detector> createDetector(int width, int height, int maxKeyPoints, float,
                                           const odometry::Parameters &parameters) override {
    return createOrbDetector(width, height, maxKeyPoints, parameters);
  }
  DescriptorUtils &utils() override { return utils_; }
  const DescriptorProperties &properties() const override { return properties_; }

 private:
  // Must be declared before utils_, whose constructor takes its address. A copy or move of the
  // whole object would leave the new utils_ pointing at the old properties_.
  DescriptorsPropertiesORB properties_;
  DescriptorUtilsImpl utils_;
};

// Kinds 1 and 2: OpenCV ORB and SIFT.
class DescriptorsOpenCV : public Descriptors {
 public:
  explicit DescriptorsOpenCV(const odometry::ParametersSlam &parameters)
      : properties_(createDescriptorProperties(parameters)),
        utils_(createDescriptorUtils(*properties_, parameters)) {}
  std::unique_ptr<Detector> createDetector(int, int, int maxKeyPoints, float minResponse,
                                           const odometry::Parameters &parameters) override {
    return createOpenCVDetector(maxKeyPoints, minResponse, parameters);
  }
  DescriptorUtils &utils() override { return *utils_; }
  const DescriptorProperties &properties() const override { return *properties_; }

 private:
  // Declared first so that it exists when utils_ is built from it and is destroyed after utils_.
  std::unique_ptr<DescriptorProperties> properties_;
  std::unique_ptr<DescriptorUtils> utils_;
};

}  // namespace

// Lengths are in bytes and multiples of 8, as the word-based distances need: 512 bytes are 128
// floats, 1024 are 256.
size_t descriptorLengthOfKind(int kind) {
  switch (kind) {
    case 0:
    case 1:
      return ORB_LENGTH;
    case 2:
      return 512;
    case 3:
    case ONNX_KIND:
      return 1024;
    case 4:
    case 5:
    case 6:
    case 7:
      return 512;
    default:
      util::throwInternalError(__LINE__);
  }
}

// The factor for a relative threshold, in the units of the kind's distance: 8 * 32 = 256 bits for
// ORB, squared units otherwise.
float distanceScaleOfKind(int kind) {
  if (kind == 0 || kind == 1) return 8.0f * ORB_LENGTH;
  if (kind == 2) return 1000000.0f;
  QUORVEX_ASSERT(kind >= 3 && kind <= ONNX_KIND);
  return 6.0f;
}

std::unique_ptr<Descriptors> createDescriptors(const odometry::Parameters &parameters) {
  const int kind = parameters.slam.descriptorType;
  if (kind == 0) return std::make_unique<DescriptorsImpl>(parameters.slam);
  if (kind == 1 || kind == 2) return std::make_unique<DescriptorsOpenCV>(parameters.slam);
  if (kind == ONNX_KIND) util::throwError("ONNX descriptors are not supported in this build.");
  util::throwInternalError(__LINE__);
}

std::unique_ptr<DescriptorProperties> createDescriptorProperties(
    const odometry::ParametersSlam &parameters) {
  const int kind = parameters.descriptorType;
  if (kind == 0 || kind == 1) return std::make_unique<DescriptorsPropertiesORB>(parameters);
  if (kind >= 2 && kind <= ONNX_KIND) {
    return std::make_unique<DescriptorsPropertiesFloat32>(parameters);
  }
  util::throwInternalError(__LINE__);
}

std::unique_ptr<DescriptorUtils> createDescriptorUtils(const DescriptorProperties &properties,
                                                       const odometry::ParametersSlam &parameters) {
  // Mode 1 names a matcher this build does not have.
  if (parameters.descriptorUtilsMode == 1) util::throwInternalError(__LINE__);
  return std::make_unique<DescriptorUtilsImpl>(properties);
}

}  // namespace slam
