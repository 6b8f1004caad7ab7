/*
 * Decides what the SLAM side returns for one message. The shared key frames are chosen first,
 * because the prior, the fixed key frames and the plain slice are all built from that list. The
 * parameters then pick one branch that fills the slice, with full marginalisation taking
 * precedence over the custom culling count. The slice is finally copied out of the SLAM map into
 * the response's map. The builder, slice and candidate lists are members that are reset and
 * refilled for each use, so calls on one object must not overlap.
 */
#include "aft/bridge/slam_response_computer.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <set>
#include <vector>

#include "aft/bridge/shared_bound.hpp"
#include "aft/solver/marginal_prior.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/map_optimizer.hpp"

namespace aft {

SlamResponseComputer::~SlamResponseComputer() = default;

namespace {

using slam::VariableId;

// The map optimiser on the factor-graph solver: only it marginalises.
constexpr int32_t FACTOR_GRAPH_OPTIMIZER_MODE = 2;

// The id of the key frame `position` places from the newest (the newest is
// position 0), or the oldest key frame's id when the map is shorter. The map
// has key frames.
int32_t windowLimit(const slam::Map &map, std::size_t position) {
  // With key frames 3, 5, 8 and 9, position 1 gives 8 and position 4 gives 3. This check also
  // keeps the advance below from running past the end.
  if (map.keyFrameCount() <= position) return map.keyFrames().begin()->first;
  auto it = map.keyFramesReversed().begin();
  std::advance(it, static_cast<std::ptrdiff_t>(position));
  return it->first;
}

// The root is left out because the distances are only compared with each other.
double squaredDistance(const slam::KeyFrame &a, const slam::KeyFrame &b) {
  return (a.pose.translation - b.pose.translation).squaredNorm();
}

class SlamResponseComputerImpl final : public SlamResponseComputer {
 public:
  explicit SlamResponseComputerImpl(const odometry::Parameters &parameters)
      : parameters_(parameters),
        mapOptimizer_(slam::createMapOptimizer(parameters, FACTOR_GRAPH_OPTIMIZER_MODE)),
        mapSearch_(slam::createMapSearch()) {}

  void computeResponse(slam::Map &map, const slam::VariableIdSet &variables,
                       SlamToVioResponse &response) override {
    const auto &p = parameters_.slam;
    selectNewSharedVariables(map, variables, response.sharedVariables);
    if (!response.map) response.map = slam::createMap();
    // The slice still holds the last call's items, and the plain branch below adds to its fixed
    // set without clearing it.
    slice_.clear();
    response.hasPrior = p.fullMarginalization;
    if (response.sharedVariables.empty()) {
      // Only an empty SLAM map leaves nothing to share.
      response.map->clear();
      return;
    }
    if (p.fullMarginalization) {
      // A failed prior does not end the call: the flag is set and the map is still extracted, so
      // the response is complete in either case.
      if (!computePrior(map, response.sharedVariables, response.prior)) response.failed = true;
      // computePrior used the same slice for its much larger neighbourhood. It is replaced here so
      // that only the newest shared key frame goes into the response's map.
      slice_.clear();
      slice_.items.push_back(response.sharedVariables.front());
      slice_.fixed.insert(response.sharedVariables.front());
    } else if (p.vioCullingCustomCount) {
      addFixedKeyFrames(map, response.sharedVariables);
    } else {
      slice_.items = response.sharedVariables;
      for (const VariableId &variable : slice_.items) slice_.fixed.insert(variable);
    }
    slice_.extract(map, *response.map);
  }

 private:
  // The newest key frame is shared even if the message did not offer it. The others must be
  // offered, covisible with it and inside the window.
  void selectNewSharedVariables(slam::Map &map, const slam::VariableIdSet &variables,
                                std::vector<VariableId> &out) {
    const auto &p = parameters_.slam;
    out.clear();
    if (variables.empty() || map.keyFrameCount() == 0) return;
    const int32_t newest = map.keyFramesReversed().begin()->first;
    // The limit is inclusive: with a window of 10 it is the id of the eleventh newest key frame,
    // so that one can still be shared.
    const int32_t limit = windowLimit(map, p.localBaWindow);
    out.emplace_back(VariableId::KEY_FRAME_POSE, newest);
    mapSearch_->forEachCovisibleKeyFrame(
        map, newest,
        [&](int32_t id) {
          const VariableId variable(VariableId::KEY_FRAME_POSE, id);
          if (id >= limit && variables.contains(variable)) out.push_back(variable);
        },
        static_cast<int32_t>(std::min<uint32_t>(p.baMinMapPoints,
                                                std::numeric_limits<int32_t>::max())));
    // The newest key frame stays first.
    std::sort(out.begin() + 1, out.end(),
              [](const VariableId &a, const VariableId &b) { return a.id > b.id; });
    // A bound of 0 would drop the newest key frame too, which every mode
    // needs: it is always kept.
    const std::size_t bound = std::max<uint32_t>(sharedVariableBound(parameters_), 1u);
    // The descending order makes the cut drop the oldest: 20, 18, 15, 12 with a bound of 3 becomes
    // 20, 18, 15.
    if (out.size() > bound) out.resize(bound);
  }

  // Builds a slice from the shared key frames and the newest window, marginalises it down to the
  // shared ones and finishes the prior in place. False if either solver step fails.
  bool computePrior(slam::Map &map, const std::vector<VariableId> &shared,
                    slam::MapPrior &prior) {
    builder_.reset(map).addCameras(true);
    for (const VariableId &variable : shared) builder_.addKeyFrame(variable.id);
    // The newest N key frames join the slice, the map points of the newest
    // N + 1.
    uint32_t counter = parameters_.slam.localBaWindow;
    // With N = 2, the first two rounds add map points and a key frame each, and the third adds map
    // points only and then stops. The break therefore has to stay between the two additions.
    for (const auto &entry : map.keyFramesReversed()) {
      builder_.addKeyFrameMapPoints(entry.first);
      if (counter == 0) break;
      // Shared key frames were added above and must not be added twice, but they still use up a
      // place in the window count.
      if (!builder_.hasKeyFrame(entry.first)) builder_.addKeyFrame(entry.first);
      --counter;
    }
    builder_.build(slice_);
    if (!mapOptimizer_->marginalize(map, &slice_, shared,
                                    parameters_.slam.marginalizationEpsilon, prior)) {
      return false;
    }
    return computeMarginalPrior(prior);
  }

  // Alternates between the candidate nearest to the anchor (odd selected
  // counts) and the one farthest from everything selected (even counts).
  void addFixedKeyFrames(slam::Map &map, const std::vector<VariableId> &shared) {
    const odometry::Parameters &parameters = parameters_;
    builder_.reset(map);
    selected_.clear();
    for (const VariableId &variable : shared) {
      builder_.addFixedKeyFrame(variable.id);
      // These pointers refer to key frames stored in the SLAM map, so no key frame may be removed
      // while the selection runs.
      selected_.push_back(&map.keyFrame(variable.id));
      builder_.addKeyFrameMapPoints(variable.id);
    }
    // The shared list runs from newest to oldest, so the anchor is the oldest shared key frame.
    // The list is never empty here, since the caller returns early in that case.
    const slam::KeyFrame &anchor = *selected_.back();
    const std::size_t n = std::max<std::size_t>(
        parameters.slam.localBaWindow, parameters.slam.keyframeCandidateInterval);
    // Candidates must be strictly older than this limit. A map with n key frames or fewer yields
    // its oldest id, which leaves no candidates.
    const int32_t limit = windowLimit(map, n);
    candidates_.clear();
    mapSearch_->forEachCovisibleKeyFrame(
        map, anchor.id,
        [&](int32_t id) {
          // The pending key frame is no stored SLAM key frame.
          if (id < limit && map.findKeyFrame(id) != nullptr) candidates_.insert(id);
        },
        1);
    // The target counts the shared key frames too. If they already reach it, or the setting is
    // zero or negative, nothing is added below.
    const std::size_t target =
        static_cast<std::size_t>(std::max<int32_t>(parameters.odometry.cameraTrailLength, 0));
    while (selected_.size() < target && !candidates_.empty()) {
      auto chosen = candidates_.end();
      // With three shared key frames and a target of six, the fourth pick is the nearest to the
      // anchor, the fifth the farthest from all selected and the sixth the nearest again.
      if (selected_.size() % 2 == 0) {
        float best = -1.0f;
        for (auto it = candidates_.begin(); it != candidates_.end(); ++it) {
          const slam::KeyFrame &candidate = map.keyFrame(*it);
          double nearest = std::numeric_limits<double>::infinity();
          for (const slam::KeyFrame *other : selected_) {
            nearest = std::min(nearest, squaredDistance(candidate, *other));
          }
          // A candidate's score is the distance to its closest selected key frame, and the largest
          // score wins. Ids are visited in ascending order and the comparison is strict, so a tie
          // goes to the older key frame.
          if (chosen == candidates_.end() || static_cast<float>(nearest) > best) {
            best = static_cast<float>(nearest);
            chosen = it;
          }
        }
      } else {
        float best = 0.0f;
        for (auto it = candidates_.begin(); it != candidates_.end(); ++it) {
          const float distance = static_cast<float>(squaredDistance(map.keyFrame(*it), anchor));
          if (chosen == candidates_.end() || distance < best) {
            best = distance;
            chosen = it;
          }
        }
      }
      // The id is copied out first because the erase below invalidates the iterator.
      const int32_t id = *chosen;
      builder_.addFixedKeyFrame(id);
      candidates_.erase(chosen);
      selected_.push_back(&map.keyFrame(id));
    }
    // Neighbours come last, once every fixed key frame is in the builder for them to be found
    // from.
    builder_.addNeighborKeyFrames(2);
    builder_.build(slice_);
  }

  const odometry::Parameters &parameters_;
  std::unique_ptr<slam::MapOptimizer> mapOptimizer_;
  slam::MapSlice::Builder builder_;
  slam::MapSlice slice_;
  std::unique_ptr<slam::MapSearch> mapSearch_;
  std::set<int32_t> candidates_;
  // Only meaningful during one selection; the entries may dangle once the SLAM map changes, so the
  // list is cleared before each use.
  std::vector<slam::KeyFrame *> selected_;
};

}  // namespace

std::unique_ptr<SlamResponseComputer> createSlamResponseComputer(
    const odometry::Parameters &parameters) {
  return std::make_unique<SlamResponseComputerImpl>(parameters);
}

}  // namespace aft
