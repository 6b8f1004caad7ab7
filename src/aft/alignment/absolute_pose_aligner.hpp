// Absolute pose samples (GNSS fixes or external poses in the VIO clock) in the
// factor-graph back end. addAbsolutePoseFactor attaches a frame's sample to
// the key frame that ends the sample's key-frame interval, in a table the
// driver owns; the aligner finds, once enough samples sit on key frames as
// variables of kind 1, the rigid transform that moves the map onto them.
// Both do nothing unless useAbsolutePosePrior is on.
//
// The aligner's owner applies alignment() to its map (aft::transformMap) once
// align() returns ALIGNED and then drops the aligner. One thread; the
// parameters must outlive the aligner.
#pragma once

#include <cstdint>
#include <memory>

#include <absl/container/flat_hash_map.h>

#include "aft/key_frames/key_frame_creator.hpp"
#include "slam/map/key_frame_variable.hpp"
#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}
namespace slam {
class Map;
}

namespace aft {

// Key-frame id -> the absolute pose that key frame must have.
using AbsolutePoseTable = absl::flat_hash_map<int32_t, slam::AbsolutePoseSample>;

class AbsolutePoseAligner {
 public:
  // align() results; the status never goes back.
  static constexpr int32_t NO_SAMPLES = 0;
  static constexpr int32_t NOT_ALIGNED = 1;
  static constexpr int32_t ALIGNED = 2;

  virtual ~AbsolutePoseAligner();
  // Tries to align the map to its kind-1 key-frame variables. With
  // absolutePoseOrientation and while the samples carry orientations, the
  // first sample alone fixes position and heading; otherwise (for good once a
  // first sample lacks an orientation) the horizontal rotation and shift of
  // the centroids of all samples, once they spread more than
  // absoluteAlignmentDistance from the first.
  virtual int32_t align(const slam::Map &map) = 0;
  // Valid once align() returned ALIGNED.
  virtual util::SE3d alignment() const = 0;
};

std::unique_ptr<AbsolutePoseAligner> createAbsolutePoseAligner(
    const odometry::Parameters &parameters);

// Attaches the frame's absolute sample (when present) to the later key frame
// L of its interval: with absolutePoseOrientation and a sample orientation,
// the pose L must have for the sample to hold; otherwise the raw position
// with an unknown (infinite) orientation covariance. Covariances are scaled
// by the squared uncertainty scales of the sample's source. A later sample in
// the same interval replaces the entry.
void addAbsolutePoseFactor(const slam::Map &map, const VioFrameInput &input,
                           AbsolutePoseTable &table, const odometry::Parameters &parameters);

// The consecutive key frames E, L (walking from the newest) with
// E.time < time <= L.time: writes L's time and id and, when asked, the map
// pose interpolated at `time` relative to L's map pose. False when no
// interval holds the time.
bool interpolateKeyFramePose(const slam::Map &map, double time, double &laterTime,
                             int32_t &keyFrameId, util::SE3d *relativePose = nullptr);

}  // namespace aft
