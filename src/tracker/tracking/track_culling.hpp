// The tracker driver's track filters that need no images: the tracking-area
// check, and the final pass over a frame set's tracks that culls duplicates
// and surplus mono tracks and removes every track left without a valid first
// observation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "tracker/tracking/feature.hpp"

namespace odometry {
struct ParametersTracker;
}

namespace tracker {

class Frame;
class TrackStatistics;

// Reused between calls so that a steady frame does not allocate.
struct CullWork {
  // (squared distance, i, j) of close track pairs.
  std::vector<std::tuple<double, std::size_t, std::size_t>> closePairs;
  // (age, index) of mono tracks.
  std::vector<std::pair<std::int64_t, std::size_t>> monoTracks;
};

// With `fisheyeCameras`, an observation whose pixel the frame's camera cannot
// unproject, and with `trackingCropFraction` below 1, one outside the central
// part of its image, sets both statuses of the feature to 6 (range). Only
// valid observations are looked at; `frames` are indexed by camera index.
void checkTrackArea(const std::vector<const Frame *> &frames, std::vector<Feature> &list,
                    const odometry::ParametersTracker &parameters);

// Culls (status 8) one of every two tracks of the same cameras whose first
// points lie within max(2, d^2 / 16) squared pixels of each other, closest
// pairs first: the one with fewer valid observations, else the younger, else
// the later one in the list. With `keepMonoTracks` and more than one camera,
// culls the youngest mono tracks beyond `maxMonoTrackFraction` of `maxTracks`.
// Then removes every track whose first status is not valid, keeping the order
// of the rest; a removed track that was not culled is reported to
// `statistics` (may be null) as ended at `time`, a culled one is forgotten.
void finalizeTracks(std::vector<Feature> &tracks, double time, bool skipDeduplication,
                    int minDistance, TrackStatistics *statistics, std::size_t cameraCount,
                    const odometry::ParametersTracker &parameters, CullWork &work);

}  // namespace tracker
