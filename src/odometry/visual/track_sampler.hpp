// Decides in which order, and whether at all, a frame's candidate tracks
// enter the visual update. Either the candidates are shuffled uniformly, or
// they are drawn one at a time with probability proportional to a per-track
// score, without replacement, until the remaining weight is negligible
// (tracks never drawn are dropped); tracks that are EKF landmarks then move
// to the front. The visual update stops after a few applied tracks, so this
// order decides which tracks the filter sees.
//
// The visual update owns one sampler (TrackSampler::create). The sampler
// keeps a reference to the parameter block, which must outlive it, reads its
// settings on every call and reuses its weight and result buffers, so
// steady-state calls do not allocate. One call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

namespace tracker {
struct Feature;
}

namespace odometry {

class EKF;
class EKFStateIndex;
struct Parameters;

class TrackSampler {
 public:
  // Score of a track given the square roots of the distances from the
  // current position to each store entry's pose (entry 0: 0).
  using ScoreFunction = std::function<float(const tracker::Feature &, const std::vector<double> &)>;

  static std::unique_ptr<TrackSampler> create(const Parameters &parameters);
  virtual ~TrackSampler();

  // Scores the candidates (indices into tracks) for drawNext.
  virtual void prepareDraw(const ScoreFunction &score, const EKF &ekf,
                           const std::vector<tracker::Feature> &tracks,
                           const std::vector<size_t> &candidates) = 0;
  // Draws one prepared candidate by weight, without replacement, with the
  // sampler's own generator (seeded with randomSeed); false once none is left
  // or the remaining weight is at most 1e-6.
  virtual bool drawNext(size_t &out) = 0;

  // Reorders, and possibly shortens, `order` (indices into tracks) in place
  // by trackSelectionOrder: 0 a uniform shuffle; 1 (track score), 2 (trail
  // baseline) and 3 (constant) a weighted draw. The draws use the caller's
  // generator: one output per shuffle step, two per weighted draw. Then the
  // tracks whose ids are keys of landmarkSlots come first, in their drawn
  // order. Another method fails with "invalid scoring method" before
  // anything is reordered.
  virtual void computeVisualUpdateTrackOrder(
      const EKF &ekf, const EKFStateIndex &store, const std::vector<tracker::Feature> &tracks,
      const std::unordered_map<int32_t, int32_t> &mapPointIds,
      const std::map<int32_t, int32_t> &landmarkSlots,
      const std::optional<double> &aboveGroundLevel, std::mt19937 &generator,
      std::vector<size_t> &order) = 0;
};

// A uniform double in [0, 1) with 53 random bits from two generator outputs
// a, then b: ((b << 21) + (a >> 11)) 2^-53.
double uniformFromTwoDraws(std::mt19937 &generator);

}  // namespace odometry
