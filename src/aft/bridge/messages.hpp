// The two records the factor-graph VIO and its SLAM side exchange: the VIO
// side fills a VioToSlamMessage with a slice of its window once per cycle,
// the SLAM side answers with a SlamToVioResponse carrying its corrections.
//
// Both live in storage the channel owns and are reused cycle after cycle:
// every producer overwrites the fields it owns, and a record's map keeps its
// allocation between fills. Responses are handed over by swapping, never by
// copying. Plain data; the thread that holds a record uses it alone.
#pragma once

#include <memory>
#include <vector>

#include "slam/map/map.hpp"
#include "slam/map/map_prior.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map/variable_id.hpp"
#include "util/se3.hpp"

namespace tracker {
class FrameSet;
}

namespace aft {

struct VioToSlamMessage {
  // The slice of the VIO map of this cycle. Made on the first fill of a slot
  // and cleared and refilled by later fills.
  std::unique_ptr<slam::Map> map;
  // Key frames (kind 1) the VIO side offers as shared: always its newest key
  // frame, in prior mode also older shared ones that see enough of its map
  // points.
  slam::VariableIdSet variables;
  // The newest key frame's frame set when the slice ends at the VIO map's
  // newest key frame, else null.
  std::shared_ptr<tracker::FrameSet> frameSet;
};

struct SlamToVioResponse {
  // The response carries a marginal prior over `sharedVariables` (prior
  // mode); `prior` is meaningful only then.
  bool hasPrior = false;
  slam::MapPrior prior;
  // The key frames to correct or to insert fixed on the VIO side. Made on
  // first use and refilled every cycle.
  std::unique_ptr<slam::Map> map;
  // The key frames both sides share from now on: the SLAM map's newest first,
  // then descending ids.
  std::vector<slam::VariableId> sharedVariables;
  // The SLAM side could not complete the cycle; such a response is never
  // applied, and the asynchronous channel stops after it.
  bool failed = false;
  // The SLAM map was moved onto absolute coordinates in this cycle by
  // `alignment`, which is meaningful only while this is set.
  bool aligned = false;
  util::SE3d alignment;
};

// Exchanges every field: matrix, vector and map storage move without copying.
void swap(SlamToVioResponse &a, SlamToVioResponse &b) noexcept;

}  // namespace aft
