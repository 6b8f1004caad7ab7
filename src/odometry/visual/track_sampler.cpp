/*
 * Orders candidate tracks by a uniform shuffle or by repeated weighted draws. Both weighted paths
 * fill the same members: candidates_ and weights_ run in parallel, total_ holds the weight still
 * undrawn, and live_ is the length of the undrawn prefix, which drawOne shrinks. prepareDraw has
 * to run before drawNext, and a weighted computeVisualUpdateTrackOrder call in between overwrites
 * the prepared entries. drawNext uses the sampler's own generator and the ordering call its
 * caller's, so neither disturbs the other's random sequence.
 */
#include "odometry/visual/track_sampler.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <Eigen/Core>

#include "odometry/ekf.hpp"
#include "odometry/state/ekf_state_index.hpp"
#include "parameters/parameters.hpp"
#include "tracker/tracking/feature.hpp"
#include "util/logging.hpp"

namespace odometry {

namespace {

class TrackSamplerImpl final : public TrackSampler {
 public:
  explicit TrackSamplerImpl(const Parameters &parameters)
      : parameters_(parameters),
        generator_(static_cast<std::mt19937::result_type>(parameters.odometry.randomSeed)) {}

  void prepareDraw(const ScoreFunction &score, const EKF &ekf,
                   const std::vector<tracker::Feature> &tracks,
                   const std::vector<size_t> &candidates) override {
    computeTrailDistances(ekf);
    candidates_.assign(candidates.begin(), candidates.end());
    weights_.resize(candidates_.size());
    total_ = 0;
    for (size_t j = 0; j < candidates_.size(); ++j) {
      weights_[j] = score(tracks.at(candidates_[j]), trailDistances_);
      total_ += weights_[j];
    }
    live_ = candidates_.size();
  }

  bool drawNext(size_t &out) override { return drawOne(generator_, out); }

  void computeVisualUpdateTrackOrder(const EKF &ekf, const EKFStateIndex &store,
                                     const std::vector<tracker::Feature> &tracks,
                                     const std::unordered_map<int32_t, int32_t> &mapPointIds,
                                     const std::map<int32_t, int32_t> &landmarkSlots,
                                     const std::optional<double> &aboveGroundLevel,
                                     std::mt19937 &generator, std::vector<size_t> &order) override {
    const int method = parameters_.odometry.trackSelectionOrder;
    if (method == 0) {
      // Fisher-Yates from the back: four entries take i = 3, 2, 1, each swapped with some j in
      // 0..i, so an entry may stay in place. Zero or one entry uses no random output.
      for (size_t i = order.size(); i-- > 1;) {
        const size_t j = static_cast<size_t>(generator() % static_cast<uint32_t>(i + 1));
        std::swap(order[i], order[j]);
      }
    } else {
      // Only the baseline method reads the trail distances.
      if (method == 2) {
        computeTrailDistances(ekf);
      } else {
        trailDistances_.clear();
      }
      candidates_.assign(order.begin(), order.end());
      weights_.resize(candidates_.size());
      total_ = 0;
      for (size_t j = 0; j < candidates_.size(); ++j) {
        weights_[j] =
            score(method, tracks.at(candidates_[j]), store, mapPointIds, aboveGroundLevel);
        total_ += weights_[j];
      }
      live_ = candidates_.size();
      result_.clear();
      size_t drawn = 0;
      while (drawOne(generator, drawn)) result_.push_back(drawn);
      order.assign(result_.begin(), result_.end());
    }

    // Keeps the landmarks in their drawn order but not the other tracks: A, B, L1, C, L2 becomes
    // L1, L2, A, C, B.
    size_t front = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      if (landmarkSlots.count(tracks.at(order[i]).id) != 0) std::swap(order[i], order[front++]);
    }
  }

 private:
  // Entry f belongs to trail pose f - 1, so the list has camPoseCount() + 1 entries. Each holds
  // the square root of a distance: a pose 9 units away is stored as 3.
  void computeTrailDistances(const EKF &ekf) {
    trailDistances_.clear();
    trailDistances_.push_back(0.0);
    const Eigen::Vector3d current = ekf.trailPosition(-1);
    for (int i = 0; i < ekf.camPoseCount(); ++i) {
      trailDistances_.push_back(std::sqrt((ekf.trailPosition(i) - current).norm()));
    }
  }

  // One weighted draw without replacement over the live prepared entries.
  bool drawOne(std::mt19937 &generator, size_t &out) {
    // The negated comparison makes a NaN total end the draw as well.
    if (live_ == 0 || !(total_ > 1e-6)) return false;
    const double x = uniformFromTwoDraws(generator) * total_;
    size_t k = 0;
    double running = 0;
    for (size_t j = 0; j < live_; ++j) {
      running += weights_[j];
      // The strict comparison never picks a zero weight. With weights 1, 3, 0 and x = 2.5 the sums
      // 1 and 4 give k = 1. If rounding leaves every sum at or below x, k stays 0.
      if (running > x) {
        k = j;
        break;
      }
    }
    // Only zero weights remain where the rounding of the running sum landed.
    if (weights_[k] == 0) {
      live_ = 0;
      return false;
    }
    total_ -= weights_[k];
    --live_;
    // Moves the drawn entry just behind the live prefix, in both vectors alike so that weights
    // stay with their candidates.
    std::swap(candidates_[k], candidates_[live_]);
    std::swap(weights_[k], weights_[live_]);
    out = candidates_[live_];
    return true;
  }

  float score(int method, const tracker::Feature &track, const EKFStateIndex &store,
              const std::unordered_map<int32_t, int32_t> &mapPointIds,
              const std::optional<double> &aboveGroundLevel) const {
    const ParametersOdometry &o = parameters_.odometry;
    const ParametersTracker &t = parameters_.tracker;
    float w = 1.0f;
    // Map-point tracks weigh more while SLAM feeds its points back as tracks
    // or landmarks.
    const int feedbackMode = parameters_.slam.mapUpdateMode;
    if ((feedbackMode == 3 || feedbackMode == 4) && mapPointIds.count(track.id) != 0) w = 10.0f;
    const float mono = o.twoRayTrackMode ? 1.0f : t.monoTrackWeight;
    if (!t.treatMonoTracksAsStereo && tracker::isValidStatus(track.status[0]) &&
        !tracker::isValidStatus(track.status[1])) {
      w *= mono;
    }
    if (t.weightByDepth) {
      // A track without a stereo depth is neither favoured nor penalised.
      float v = store.inverseValueOfTrack(track.id);
      // The clamp bounds the effect and avoids a division by zero: 0.05 counts as 0.1 and
      // multiplies the weight by ten, 40 counts as 20 and divides it by twenty.
      v = v < 0 ? 1.0f : std::clamp(v, 0.1f, 20.0f);
      w /= v;
    }
    switch (method) {
      case 1:
        return store.trackScore(track.id, mono, o.triangulationMode) * w;
      case 2: {
        const unsigned f = store.lastFrameWithTrack(track.id);
        QUORVEX_ASSERT(f < trailDistances_.size());
        const double b = trailDistances_[f];
        // b is a square root, so b * b is the distance itself. With a cutoff of 0.5 at height 20,
        // a distance of 9 gets no weight, since 10 > 9. An unknown height skips the cutoff.
        if (o.trackBaselineCutoff > 0 && aboveGroundLevel &&
            *aboveGroundLevel >= o.aboveGroundLevelThreshold &&
            o.trackBaselineCutoff * *aboveGroundLevel > b * b) {
          return 0.0f;
        }
        return static_cast<float>(w * b);
      }
      case 3:
        return w;
      default:
        util::throwError("invalid scoring method");
    }
  }

  const Parameters &parameters_;
  std::mt19937 generator_;
  double total_ = 0;
  size_t live_ = 0;
  std::vector<double> weights_;
  std::vector<double> trailDistances_;
  std::vector<size_t> result_;
  std::vector<size_t> candidates_;
};

}  // namespace

TrackSampler::~TrackSampler() = default;

std::unique_ptr<TrackSampler> TrackSampler::create(const Parameters &parameters) {
  return std::make_unique<TrackSamplerImpl>(parameters);
}

double uniformFromTwoDraws(std::mt19937 &generator) {
  const uint64_t a = static_cast<uint32_t>(generator());
  const uint64_t b = static_cast<uint32_t>(generator());
  // The sum has 21 low bits from a and 32 high bits from b, so it is at most 2^53 - 1, converts
  // exactly and never scales to 1.
  return static_cast<double>((b << 21) + (a >> 11)) * 0x1p-53;
}

}  // namespace odometry
