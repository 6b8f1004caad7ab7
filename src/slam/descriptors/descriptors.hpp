// Image descriptors of the SLAM side: one descriptor kind per run, chosen by
// `descriptorType`, reached through three small interfaces made from the
// parameter block.
//
//   Descriptors           the run's descriptor set: makes detectors, owns the
//                         kind's properties and matching utilities.
//   DescriptorProperties  the kind's constants and distance function.
//   DescriptorUtils       brute-force nearest-neighbour matching between two
//                         key-point sources and between map points.
//
// Kinds: 0 the engine's own multi-scale ORB, 1 OpenCV ORB, 2 OpenCV SIFT;
// 3 to 8 have properties only (no detector, no descriptor set).
//
// None of these objects is thread-safe: detectors and utilities keep scratch
// buffers between calls. Each owner keeps its own set and uses it from one
// thread. The utilities keep a pointer to the properties they were made with,
// which must outlive them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace odometry {
struct Parameters;
struct ParametersSlam;
}  // namespace odometry

namespace slam {

class Map;
struct KeyFrameFeatures;
struct SingleCameraDescriptorSource;

class DescriptorProperties {
 public:
  virtual ~DescriptorProperties();
  // Distance of two descriptors of `wordCount` 64-bit words (length / 8):
  // differing bits for ORB, the squared Euclidean distance for float32.
  virtual float distance(const std::uint8_t *a, const std::uint8_t *b,
                         std::size_t wordCount) const = 0;
  virtual float maxViewAngleDegrees() const = 0;
  virtual float maxScaleRatio() const = 0;
  // The absolute distance limit for a relative threshold: bits × ratio for
  // ORB, the kind's distance scale × ratio for float32.
  virtual float maxDistance(std::size_t length, float ratio) const = 0;
  // Bytes per descriptor.
  virtual std::size_t descriptorLength() const = 0;
};

class DescriptorUtils {
 public:
  virtual ~DescriptorUtils();
  // For every query descriptor the nearest train descriptor (earliest on
  // ties), as (query key point, train key point, -1, distance). No threshold;
  // a key point with several descriptors gives several matches. A query
  // descriptor with no finite comparable distance (NaN) gives none.
  virtual void match(const SingleCameraDescriptorSource &train,
                     const SingleCameraDescriptorSource &query, std::vector<cv::DMatch> &out) = 0;
  // For every map point of the key frame that has descriptors, the candidate
  // (never itself) with the nearest descriptor over all pairs, kept when that
  // distance is at most maxDistance(map's length, ratio): (map point,
  // candidate, -1, distance).
  virtual void matchMapPoints(const Map &map, int32_t keyFrameId,
                              const std::vector<int32_t> &candidates, std::vector<cv::DMatch> &out,
                              float ratio) = 0;
  // Debug hook; returns the image unchanged.
  virtual cv::Mat visualize(const cv::Mat &image, const KeyFrameFeatures &features,
                            int cameraIndex) = 0;
};

class Descriptors {
 public:
  // Turns one grey image into key points with descriptors. Made for one
  // image size and reused for every image of that camera.
  class Detector {
   public:
    // Clears `source` first. `mask` may be null.
    virtual void detect(const cv::Mat &image, SingleCameraDescriptorSource &source,
                        const cv::Mat *mask) = 0;
    // The detector's pyramid (own ORB); refused by the OpenCV detectors.
    virtual cv::Mat debugImage() = 0;
    virtual ~Detector();
  };

  virtual ~Descriptors();
  // The own ORB detector ignores minResponse; the OpenCV ones ignore the size.
  // The parameters must outlive the detector.
  virtual std::unique_ptr<Detector> createDetector(int width, int height, int maxKeyPoints,
                                                   float minResponse,
                                                   const odometry::Parameters &parameters) = 0;
  virtual DescriptorUtils &utils() = 0;
  virtual const DescriptorProperties &properties() const = 0;
};

// By `descriptorType`: kinds 0 to 2; 8 is refused as unsupported, every other
// kind with the internal consistency error.
std::unique_ptr<Descriptors> createDescriptors(const odometry::Parameters &parameters);
// Kinds 0 to 8.
std::unique_ptr<DescriptorProperties> createDescriptorProperties(
    const odometry::ParametersSlam &parameters);
// Refuses `descriptorUtilsMode` 1, which names no matcher.
std::unique_ptr<DescriptorUtils> createDescriptorUtils(const DescriptorProperties &properties,
                                                       const odometry::ParametersSlam &parameters);

// Bytes and distance scale of a kind's descriptors (for kinds 0 to 8).
std::size_t descriptorLengthOfKind(int kind);
float distanceScaleOfKind(int kind);

}  // namespace slam
