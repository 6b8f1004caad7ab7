// Track outlier rejection: checks the tracks of a new frame set against a
// geometric model between an earlier frame set and the current one, and marks
// every track that disagrees with status 4 ("ransac").
//
// Stereo tracks (tracked by both cameras of a configured pair at both frame
// sets) are checked by an absolute pose of the current first camera against
// points triangulated from the earlier pair, or by an upright two-point pose;
// all other tracks of a camera by a two-view check that prefers a pure rotation
// and otherwise takes the relative pose of the two views.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "tracker/tracking/feature.hpp"
#include "tracker/tracking/ransac_result.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class Frame;

class RansacPipeline {
 public:
  // Reads the tracker group's outlier-rejection settings and the odometry
  // group's `randomSeed`, which also reseeds the calling thread's estimation
  // engine. The parameter block must outlive the pipeline.
  static std::unique_ptr<RansacPipeline> create(const odometry::Parameters &parameters);

  virtual ~RansacPipeline() = default;

  // `previousTracks` are the tracks as they were at the earlier frame set;
  // trackIndices[i] is the position of previousTracks[i] in `currentTracks`,
  // where outliers get status 4 (slot 0 of mono tracks, both slots of stereo
  // tracks). Camera indices of the tracks, and the pairs of `cameraPairs`
  // (first < second; others are ignored), are positions in `previousFrames`
  // and `currentFrames`. `cameraPoses` (earlier, current; may be null) serve
  // only the upright model. Out-of-range positions raise std::out_of_range.
  virtual void filter(const std::vector<Feature> &previousTracks,
                      std::vector<Feature> &currentTracks, const std::vector<size_t> &trackIndices,
                      const std::vector<const Frame *> &previousFrames,
                      const std::vector<const Frame *> &currentFrames,
                      const std::vector<std::pair<size_t, size_t>> &cameraPairs,
                      const CameraPosePair *cameraPoses) = 0;

  // The result of the last model check.
  virtual const RansacResult &lastResult() const = 0;
};

}  // namespace tracker
