// Frames, the trail drop policy, lookups, protection lists, landmark slots and
// track pruning of the EKF state index.
#include "odometry/state/ekf_state_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {
namespace {

[[noreturn]] void refuse(const char *name, int value) {
  throw util::makeValueError(util::formatMessage("Invalid value for %s: %d", name, value));
}

// Map-feedback modes that measure trail poses by their frame numbers.
bool slamFeedbackNeedsFrames(const Parameters &p) {
  const int mode = p.slam.mapUpdateMode;
  return (p.slam.fixedMap || p.slam.mapBasedVioUpdates) &&
         (mode == 1 || mode == 2 || mode == 5 || mode == 6);
}

}  // namespace

size_t scaledCount(size_t n, double fraction) {
  return static_cast<size_t>(std::round(static_cast<double>(n) * fraction));
}

EKFStateIndex::EKFStateIndex(const Parameters &parameters) : parameters_(parameters) {
  const ParametersOdometry &p = parameters.odometry;
  const int L = p.cameraTrailLength;
  const int n = p.trailPoseReplacementA;
  const int m = p.trailPoseReplacementB;
  if (L < 1) refuse("cameraTrailLength", L);
  // The counter's positions L - n ... L and the recent window's oldest
  // position a = L - m - n must all be trail positions (1 ... L).
  if (n < 0 || n > L - 1) refuse("trailPoseReplacementA", n);
  if (L - m - n < 1 || L - m - n > L) refuse("trailPoseReplacementB", m);
  if (p.landmarkSlots < 0) refuse("landmarkSlots", p.landmarkSlots);
  const double fraction = p.trackFrameSampleFraction;
  if (!(fraction >= 0 && fraction <= 1)) {
    throw util::makeValueError(
        util::formatMessage("Invalid value for trackFrameSampleFraction: %g", fraction));
  }
  trackSlots_.assign(static_cast<size_t>(p.landmarkSlots), -1);
}

// --- Frames ---

int EKFStateIndex::addFrame(int frameNumber, double time, double trailTime) {
  const int L = parameters_.odometry.cameraTrailLength;
  int result = L;
  if (frames_.size() > static_cast<size_t>(L)) result = dropByPolicy();
  FrameEntry entry;
  entry.frameNumber = frameNumber;
  entry.time = time;
  entry.trailTime = trailTime;
  frames_.insert(frames_.begin(), std::move(entry));
  return result;
}

int EKFStateIndex::dropByPolicy() {
  const ParametersOdometry &p = parameters_.odometry;
  const int L = p.cameraTrailLength;

  // A trail frame without observations constrains nothing: drop the oldest
  // removable entry at or beyond the first empty one.
  if (!p.keepPoorlyObservedTrailPoses) {
    int empty = -1;
    for (size_t i = 1; i < frames_.size(); ++i) {
      if (frames_[i].observations.empty()) {
        empty = static_cast<int>(i);
        break;
      }
    }
    if (empty >= 1) {
      for (int j = L; j >= empty; --j) {
        if (tryRemoveFrame(j)) return j;
      }
    }
  }

  const int n = p.trailPoseReplacementA;
  const int m = p.trailPoseReplacementB;
  const int c = m > 0 ? p.trailPoseReplacementStride : 1;
  const int a = L - m - n;
  const size_t repetitions = frames_.size();
  for (size_t r = 0; r < repetitions; ++r) {
    const int64_t k = ++dropCounter_;
    if (n > 0 && k % c == 0) {
      // Binary-counter schedule: position L - n + j drops when bit j is the
      // lowest set bit of the step count, so older positions change ever
      // more rarely; position L when none of the n low bits is set.
      const uint64_t q = static_cast<uint64_t>(k / c);
      int candidate = L;
      for (int j = 0; j < n && j < 64; ++j) {
        if ((q >> j) & 1u) {
          candidate = L - n + j;
          break;
        }
      }
      if (tryRemoveFrame(candidate)) return candidate;
    } else {
      // The recent window slides; entry 1 (the newest trail frame) stays.
      for (int j = a; j >= 2; --j) {
        if (tryRemoveFrame(j)) return j;
      }
    }
  }
  // Everything is protected: the trail must not grow, so position a goes.
  return removeFrameAt(a);
}

EKFStateIndex::FrameEntry &EKFStateIndex::current() {
  if (frames_.empty()) throw std::out_of_range("Quorvex error: the EKF state index is empty");
  return frames_.front();
}

const EKFStateIndex::FrameEntry &EKFStateIndex::current() const {
  if (frames_.empty()) throw std::out_of_range("Quorvex error: the EKF state index is empty");
  return frames_.front();
}

EKFStateIndex::FrameEntry &EKFStateIndex::frame(size_t i) {
  return frames_[checkedIndex(static_cast<int64_t>(i))];
}

const EKFStateIndex::FrameEntry &EKFStateIndex::frame(size_t i) const {
  return frames_[checkedIndex(static_cast<int64_t>(i))];
}

size_t EKFStateIndex::checkedIndex(int64_t index) const {
  if (index < 0 || static_cast<uint64_t>(index) >= frames_.size()) {
    throw std::out_of_range(
        util::formatMessage("Quorvex error: no entry %lld in the EKF state index of %zu entries",
                            static_cast<long long>(index), frames_.size()));
  }
  return static_cast<size_t>(index);
}

bool EKFStateIndex::isProtected(int32_t frameNumber) const {
  if (std::find(keptFrames_.begin(), keptFrames_.end(), frameNumber) != keptFrames_.end()) {
    return true;
  }
  return slamFeedbackNeedsFrames(parameters_) &&
         std::find(slamFrames_.begin(), slamFrames_.end(), frameNumber) != slamFrames_.end();
}

bool EKFStateIndex::tryRemoveFrame(int index) {
  const size_t i = checkedIndex(index);
  if (isProtected(frames_[i].frameNumber)) return false;
  removeFrameAt(index);
  return true;
}

int EKFStateIndex::removeFrameAt(int index) {
  const size_t i = checkedIndex(index);
  frames_.erase(frames_.begin() + static_cast<std::ptrdiff_t>(i));
  return index;
}

void EKFStateIndex::dropPreviousFrame() { removeFrameAt(1); }

// --- Lookups ---

int EKFStateIndex::indexOfFrame(int frameNumber) const {
  for (size_t i = 0; i < frames_.size(); ++i) {
    if (frames_[i].frameNumber == frameNumber) return static_cast<int>(i);
  }
  return -1;
}

int EKFStateIndex::closestFrameIndex(double t) const {
  int best = 0;
  double bestDistance = 0;
  for (size_t i = 0; i < frames_.size(); ++i) {
    const double distance = std::abs(frames_[i].time - t);
    if (i == 0 || distance < bestDistance) {
      best = static_cast<int>(i);
      bestDistance = distance;
    }
  }
  return best;
}

std::optional<int> EKFStateIndex::frameIndexCovering(double t) const {
  if (frames_.empty()) return std::nullopt;
  const int i = closestFrameIndex(t);
  if (static_cast<size_t>(i) + 1 == frames_.size() && t < frames_[i].time) return std::nullopt;
  return i;
}

int EKFStateIndex::frameNumberAt(int i) const { return frames_[checkedIndex(i)].frameNumber; }

double EKFStateIndex::frameTimeAt(int i) const { return frames_[checkedIndex(i)].time; }

double EKFStateIndex::trailTimeAt(int i) const { return frames_[checkedIndex(i)].trailTime; }

void EKFStateIndex::listFrameIndices(std::vector<std::pair<int32_t, uint64_t>> &out,
                                     uint64_t value) const {
  out.clear();
  for (size_t i = 0; i < frames_.size(); ++i) out.emplace_back(static_cast<int32_t>(i), value);
}

double EKFStateIndex::observedTimeSpan() const {
  if (frames_.size() < 2) return 0;
  for (size_t i = frames_.size(); i-- > 0;) {
    if (!frames_[i].observations.empty()) return frames_[0].trailTime - frames_[i].trailTime;
  }
  return 0;
}

// --- Protection lists ---

void EKFStateIndex::keepFrame(int frameNumber) { keptFrames_.push_back(frameNumber); }

void EKFStateIndex::releaseFramesBefore(int frameNumber) {
  auto end = keptFrames_.begin();
  while (end != keptFrames_.end() && *end < frameNumber) ++end;
  keptFrames_.erase(keptFrames_.begin(), end);
}

void EKFStateIndex::setSlamFrames(const std::vector<int32_t> &frameNumbers) {
  slamFrames_ = frameNumbers;
}

// --- Landmark slots ---

void EKFStateIndex::clearTrackSlots() { std::fill(trackSlots_.begin(), trackSlots_.end(), -1); }

int EKFStateIndex::assignTrackSlot(int trackId) {
  for (size_t slot = 0; slot < trackSlots_.size(); ++slot) {
    if (trackSlots_[slot] == -1) {
      trackSlots_[slot] = trackId;
      return static_cast<int>(slot);
    }
  }
  return -1;
}

// --- Track maintenance ---

void EKFStateIndex::pruneTracks(bool keepPresent) {
  if (frames_.empty()) return;
  const ObservationMap &present = frames_[0].observations;
  for (int32_t &slot : trackSlots_) {
    if (!keepPresent || !present.contains(slot)) slot = -1;
  }
  if (parameters_.tracker.allowPartialFrameSets) return;
  // Entry 0's ids as a bit set over their span (track ids grow, so the span
  // stays near the track count): one bit read per stored observation
  // instead of a hash lookup. A span too wide for that keeps the lookups.
  constexpr int64_t MAX_SPAN = int64_t{1} << 22;
  bool useBits = false;
  if (keepPresent && !present.empty()) {
    int64_t low = std::numeric_limits<int64_t>::max(), high = std::numeric_limits<int64_t>::min();
    for (const auto &entry : present) {
      low = std::min<int64_t>(low, entry.first);
      high = std::max<int64_t>(high, entry.first);
    }
    if (high - low < MAX_SPAN) {
      useBits = true;
      presentLow_ = low;
      presentBits_.assign(static_cast<size_t>((high - low) / 64 + 1), 0);
      for (const auto &entry : present) {
        const uint64_t bit = static_cast<uint64_t>(entry.first - low);
        presentBits_[bit / 64] |= uint64_t{1} << (bit % 64);
      }
    }
  }
  const auto isPresent = [&](int32_t id) {
    if (!useBits) return present.contains(id);
    const int64_t bit = int64_t{id} - presentLow_;
    if (bit < 0 || bit / 64 >= static_cast<int64_t>(presentBits_.size())) return false;
    return ((presentBits_[static_cast<size_t>(bit / 64)] >> (bit % 64)) & 1) != 0;
  };
  for (size_t i = 1; i < frames_.size(); ++i) {
    ObservationMap &observations = frames_[i].observations;
    if (!keepPresent) {
      observations.clear();
    } else {
      absl::erase_if(observations, [&isPresent](const ObservationMap::value_type &entry) {
        return !isPresent(entry.first);
      });
    }
    if (observations.empty()) {
      // Tracks are contiguous in time: none still present reaches past a gap.
      for (size_t j = i + 1; j < frames_.size(); ++j) frames_[j].observations.clear();
      return;
    }
  }
}

void EKFStateIndex::removeCameraObservations(int cameraIndex) {
  for (FrameEntry &entry : frames_) {
    absl::erase_if(entry.observations, [cameraIndex](ObservationMap::value_type &item) {
      TrackObservation &observation = item.second;
      if (observation.cameraIndex[1] == cameraIndex) {
        observation.cameraIndex[1] = -1;
        observation.stereoValid = false;
      }
      return observation.cameraIndex[0] == cameraIndex;
    });
  }
}

}  // namespace odometry
