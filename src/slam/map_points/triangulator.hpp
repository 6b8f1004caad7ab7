// Creates map points from the key points detected in a new key frame:
// - stereo (or depth): every key point of camera 0 is found in camera 1 of
//   the same frame set by optical flow (or read against the frame's depth)
//   and triangulated;
// - mono: key points are matched against those of the previous key frame by
//   an epipolar search and each accepted pair is triangulated.
// Every new map point gets the key point's descriptors and the observations
// of the key frames that saw it.
//
// Owned by the map-point creator and used on its thread. The map-point id
// counter and the parameters are the caller's and must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}
namespace tracker {
class Frame;
class FrameSet;
}  // namespace tracker

namespace slam {

class Map;
struct Camera;
struct KeyFrame;
struct SingleCameraDescriptorSource;

class Triangulator {
 public:
  virtual ~Triangulator();
  // `camera` sees both key frames; the sources are its key points in the
  // previous and the current key frame; `previousInCurrent` is the previous
  // key frame's pose in the current one's coordinates. Returns the number of
  // map points made (none when the camera moved less than 1e-6).
  virtual std::size_t triangulateMono(Map &map, const Camera &camera, float focalLength,
                                      int32_t previousKeyFrameId, int32_t currentKeyFrameId,
                                      const SingleCameraDescriptorSource &previous,
                                      const SingleCameraDescriptorSource &current,
                                      const util::SE3d &previousInCurrent) = 0;
  // `source` holds camera 0's key points of `keyFrame`. Key points that were
  // no stereo candidates go to `leftover`; `createdIds` gets, per key point of
  // `source`, the id of the map point made from it or -1. Returns the number
  // of map points made.
  virtual std::size_t triangulateStereo(Map &map, const tracker::FrameSet &frameSet,
                                        const Camera &camera0, const Camera &camera1,
                                        float focalLength,
                                        const SingleCameraDescriptorSource &source,
                                        SingleCameraDescriptorSource &leftover,
                                        std::vector<int32_t> &createdIds,
                                        const KeyFrame &keyFrame) = 0;
  // Debug output: a copy of the image.
  virtual cv::Mat visualize(const cv::Mat &image) const = 0;
};

// The stereo overlap is that of the frame set's first pair (1, 0).
std::unique_ptr<Triangulator> createTriangulator(const tracker::FrameSet &frameSet,
                                                 std::uint32_t *counter,
                                                 const odometry::Parameters &parameters);

// The frames the triangulator works on: the tracking-camera frames when the
// set has any, else its image frames.
void triangulationFrames(const tracker::FrameSet &frameSet,
                         std::vector<const tracker::Frame *> &frames);

}  // namespace slam
