// Whether the image stands still: compares the viewing rays of this frame
// set's tracks with those of a reference frame set, per tracking frame, and
// measures how long the image has been still.
//
// The reference is renewed only on frame sets that are not still, so slow
// motion adds up against it until a ray turns by more than the angle limit,
// and the reference time marks when stillness began. Owned by tracker
// control; the maps are kept and refilled, not reallocated.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "odometry/tracking/track_ray_map.hpp"
#include "tracker/tracking/feature.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

struct Parameters;

class VisualStationarity {
 public:
  // Stillness status.
  static constexpr std::int32_t STILL = 0;
  static constexpr std::int32_t UNDECIDED = 1;
  static constexpr std::int32_t MOVING = 2;

  struct Result {
    std::int32_t status = UNDECIDED;
    // Still for at least visualStillDuration.
    bool stationary = false;
  };

  // The parameters must outlive the object.
  explicit VisualStationarity(const Parameters &parameters) : parameters_(parameters) {}

  // One frame set at (shifted) time `time`: the rays of the tracks whose
  // first observation is valid, per tracking frame (a track of an absent
  // frame, or whose pixel does not unproject, is left out; a first camera
  // index beyond the frames is std::out_of_range), compared with the
  // reference. A frame set that is not still becomes the reference, keeping
  // the old map of a frame that has no rays now.
  Result update(const std::vector<tracker::Feature> &tracks,
                const std::vector<const tracker::Frame *> &frames, double time);

  // Forgets the reference rays: the next frame set is undecided and becomes
  // the reference. The reference time stays until then.
  void reset();

 private:
  std::int32_t status(std::size_t frameCount) const;

  const Parameters &parameters_;
  std::vector<TrackRayMap> referenceRays_;
  std::vector<TrackRayMap> currentRays_;
  double referenceTime_ = std::numeric_limits<double>::infinity();
};

}  // namespace odometry
