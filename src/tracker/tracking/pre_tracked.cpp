#include "tracker/tracking/pre_tracked.hpp"

#include <cstdint>
#include <random>

#include <absl/container/btree_map.h>
#include <Eigen/Core>

#include "tracker/image/depth_frame.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/tracking/shuffle.hpp"

namespace tracker {
namespace {

// The candidate order must not follow any configured seed.
constexpr std::uint32_t CANDIDATE_SEED = 5489;

class PreTrackedImpl final : public PreTracked {
 public:
  PreTrackedImpl() : generator_(CANDIDATE_SEED) {}

  void track(const Tracker::Input &input, const FrameSet *, const std::vector<Feature> &,
             std::vector<Feature> &tracks, TrackerVisualization *) override {
    const Source source = sourceOf(*input.frameSet);
    const std::vector<quorvex::MonocularFeature> &features = source.frame.features;
    if (features.empty() || (source.mono && !source.frame.depthFrame)) return;

    inputIndex_.clear();
    for (std::size_t i = 0; i < features.size(); ++i) inputIndex_[features[i].id] = i;
    trackIndex_.clear();
    for (std::size_t j = 0; j < tracks.size(); ++j) trackIndex_[tracks[j].externalId] = j;

    for (Feature &track : tracks) {
      if (!isValidStatus(track.status[0])) continue;
      const auto found = inputIndex_.find(track.externalId);
      if (found == inputIndex_.end()) {
        track.status[0] = STATUS_FLOW;
        continue;
      }
      const quorvex::MonocularFeature &feature = features[found->second];
      track.status[0] = STATUS_TRACKED;
      track.point[0] = {feature.point.x, feature.point.y};
      if (source.mono) track.depth = depthAt(source.frame, feature);
    }
  }

  void createCandidates(const Tracker::Input &input, const std::vector<Feature> &,
                        std::vector<Feature> &candidates, int, TrackerVisualization *) override {
    candidates.clear();
    const Source source = sourceOf(*input.frameSet);
    // A depth frame without its depth is skipped by `track` too; candidates
    // from it would duplicate the ids of the tracks it left alone.
    if (source.mono && !source.frame.depthFrame) return;
    for (const quorvex::MonocularFeature &feature : source.frame.features) {
      if (trackIndex_.count(feature.id) != 0) continue;
      Feature candidate;
      candidate.externalId = feature.id;
      candidate.status = {{STATUS_TRACKED, STATUS_NONE}};
      candidate.cameraIndex = {{0, -1}};
      candidate.point[0] = {feature.point.x, feature.point.y};
      if (source.mono) candidate.depth = depthAt(source.frame, feature);
      candidates.push_back(candidate);
    }
    shuffle(candidates, generator_);
  }

 private:
  struct Source {
    const Frame &frame;
    // The single-camera frame that carries a depth map as well as features.
    bool mono;
  };

  static Source sourceOf(const FrameSet &frameSet) {
    if (frameSet.hasMonoFrame()) return {frameSet.getMonoFrame(), true};
    return {frameSet.getFeatureFrame(), false};
  }

  static float depthAt(const Frame &frame, const quorvex::MonocularFeature &feature) {
    return frame.depthFrame->getDepth(Eigen::Vector2f(feature.point.x, feature.point.y));
  }

  std::mt19937 generator_;
  // Caller id -> position in the current frame's feature list.
  absl::btree_map<int, std::uint64_t> inputIndex_;
  // External id -> position in the track list of the last `track` call.
  absl::btree_map<int, std::uint64_t> trackIndex_;
};

}  // namespace

std::unique_ptr<PreTracked> PreTracked::create(const FrameSet &) {
  return std::make_unique<PreTrackedImpl>();
}

}  // namespace tracker
