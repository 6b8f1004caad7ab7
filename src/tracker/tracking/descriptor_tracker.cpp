/*
 * Follows binary-descriptor key points from one frame set to the next and between paired cameras,
 * with one template instance per descriptor kind. process() is the whole path: key points are
 * gathered per frame, matched to the previous set, turned into new tracks where unmatched, matched
 * across cameras, thinned by masks, RANSAC and a track budget, and written out with their
 * descriptors. The step order is fixed, because later steps read the ids and statuses that earlier
 * ones set. Two structures carry over between calls, the track table and a short key-point
 * history, linked by track id.
 */
#include "tracker/tracking/descriptor_tracker.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <opencv2/core/types.hpp>

#include "parameters/parameters.hpp"
#include "tracker/image/descriptor_features.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/tracking/debug_api.hpp"
#include "tracker/tracking/epipolar.hpp"
#include "tracker/tracking/ransac_pipeline.hpp"
#include "tracker/tracking/shuffle.hpp"
#include "tracker/tracking/tracker_masks.hpp"
#include "tracker/tracking/tracker_visualization.hpp"
#include "util/logging.hpp"
#include "util/spatial_grid.hpp"
#include "util/unique_matcher.hpp"

namespace tracker {
namespace {

// float -> int truncation toward zero that stays defined for any value.
int64_t truncateToInt(float value) {
  // The negated comparison also catches NaN, for which every comparison is false; NaN then takes
  // the minimum branch. The bound is 2^31, so the cast below only sees values that fit: 3.9 gives
  // 3 and -3.9 gives -3.
  if (!(std::fabs(value) < 2147483648.0f)) {
    return value > 0 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int32_t>::min();
  }
  return static_cast<int64_t>(static_cast<int32_t>(value));
}

// The two descriptor kinds: where a frame keeps its key points and how one
// reads, with the descriptor length and the normalisation of its distance.
struct OrbKind {
  // 32 bytes are 256 bits, so the bit scale turns a count of differing bits into a distance from 0
  // to 1.
  static constexpr std::size_t LENGTH = 32;
  static constexpr float BIT_SCALE = 1.0f / 256.0f;
  using Source = OrbDescriptorFeature;
  static const std::vector<Source> &keyPoints(const Frame &frame) { return frame.orbFeatures; }
  // A negative scale switches off the scale term of the matching cost and makes storeDescriptors
  // record a size of 1.
  static float scale(const Source &) { return -1.0f; }
};

struct FreakKind {
  static constexpr std::size_t LENGTH = 64;
  static constexpr float BIT_SCALE = 1.0f / 512.0f;
  using Source = odometry::FreakDescriptorFeature;
  static const std::vector<Source> &keyPoints(const Frame &frame) { return frame.freakFeatures; }
  static float scale(const Source &keyPoint) { return keyPoint.size; }
};

// One key point as the history keeps it. Its id is the link to the track table: a key point of the
// previous set continues its track through this id, so removing the key point from the history
// ends the track's chance to be followed.
template <std::size_t LENGTH>
struct TrackedKeyPoint {
  std::array<std::uint8_t, LENGTH> descriptor;
  float x = 0.0f;
  float y = 0.0f;
  // Track id; -1 until the point is matched or starts a track.
  int32_t id = -1;
  // FREAK key-point scale; -1 for ORB.
  float scale = -1.0f;
};

// Hamming distance, counted one 64-bit word at a time. The bytes are copied into integers because
// a byte array need not be aligned for 64-bit reads; byte order does not affect the count.
template <std::size_t LENGTH>
uint32_t differingBits(const std::array<std::uint8_t, LENGTH> &a,
                       const std::array<std::uint8_t, LENGTH> &b) {
  static_assert(LENGTH % 8 == 0, "whole 64-bit words");
  uint32_t bits = 0;
  for (std::size_t w = 0; w < LENGTH; w += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + w, 8);
    std::memcpy(&y, b.data() + w, 8);
    bits += static_cast<uint32_t>(__builtin_popcountll(x ^ y));
  }
  return bits;
}

// A pair chosen by matchPass. Both numbers are positions in the key-point lists of that pass, so
// they hold only while those lists keep their length and order.
struct DescriptorMatch {
  uint64_t source = 0;
  uint64_t candidate = 0;
  float cost = 0.0f;
};

// Cameras below the limit returned by validate() own tracks; a camera at or above it only supplies
// candidates for stereo matching. The parameters are held by reference and must outlive the
// tracker. Mode, budget and random seed are taken at construction, while the matching settings are
// read again on each call.
template <typename Kind>
class DescriptorTrackerImpl final : public DescriptorTracker {
 public:
  DescriptorTrackerImpl(int mode, const std::vector<OverlapRect> &framePairs,
                        const odometry::Parameters &parameters)
      : parameters_(parameters),
        matcher_(util::UniqueMatcher::create()),
        framePairs_(framePairs),
        vio_(mode == 1),
        budget_(mode == 1 ? parameters.tracker.descriptorFeaturesVio
                          : parameters.tracker.descriptorFeaturesSlam),
        generator_(static_cast<uint32_t>(parameters.odometry.randomSeed)) {
    // Both lists are parallel to framePairs_: pairOrder_ holds positions in it, to be shuffled in
    // place, and ransacPairs_ the same pairs in the type that the RANSAC call takes.
    for (std::size_t i = 0; i < framePairs_.size(); ++i) {
      pairOrder_.push_back(i);
      ransacPairs_.emplace_back(framePairs_[i].first, framePairs_[i].second);
    }
  }

  void connectDebugAPI(odometry::DebugAPI *debugApi) override { debugApi_ = debugApi; }

  void process(const std::vector<const Frame *> &frames, const PointPredictor &predictor,
               int frameSetIndex, Output &output, TrackerVisualization *visualization) override {
    // Runs before anything is cleared or copied, so bad input leaves the tracker as it was.
    const std::size_t limit = validate(frames, predictor);

    if (visualization) {
      visualization->flowPredictions.resize(frames.size());
      for (auto &predictions : visualization->flowPredictions) predictions.clear();
    }
    // Cleared together, since descriptorEntries_ holds entry numbers of store_ and would otherwise
    // point at entries that no longer exist.
    descriptorEntries_.clear();
    store_.clear();
    // This copy serves twice: it is the rollback state, and it supplies the previous positions
    // that rejectAndCull pairs with the current ones. It must be taken before matchTemporal
    // overwrites the points.
    previousTracks_ = tracks_;

    // Whatever fails below, the tracker is put back to where this call found
    // it: the previous tracks are the table as it was, and the history entry
    // dropped for this call is kept aside until the next one.
    const int32_t nextTrackId = nextTrackId_;
    // Stereo order and culling draw from the generator, so restoring it lets a failed call use up
    // no random numbers.
    const std::mt19937 generator = generator_;
    historyAppended_ = false;
    historyDropped_ = false;
    try {
      collectKeyPoints(frames);
      matchTemporal(frames, limit, predictor, frameSetIndex, visualization);
      createTracks(limit, frameSetIndex);
      matchStereo(frames, limit, predictor, visualization);
      rejectAndCull(frames, frameSetIndex, visualization);
      writeOutput(frameSetIndex, output);
    } catch (...) {
      // The table returns by swap, then is copied so that both tables agree again. In the history
      // only the newest entry was written to, so removing it and putting a dropped one back at the
      // front restores the earlier contents. The removed entry becomes the spare, which keeps its
      // buffers for the next call.
      tracks_.swap(previousTracks_);
      previousTracks_ = tracks_;
      nextTrackId_ = nextTrackId;
      generator_ = generator;
      if (historyAppended_) {
        HistoryEntry added = std::move(history_.back());
        history_.pop_back();
        if (historyDropped_) history_.insert(history_.begin(), std::move(spareEntry_));
        spareEntry_ = std::move(added);
      }
      throw;
    }
    // Set only on success. rejectAndCull compares against it to find the tracks seen in the last
    // completed frame set, whatever the step between indices.
    previousFrameSetIndex_ = frameSetIndex;
  }

 private:
  using KeyPoint = TrackedKeyPoint<Kind::LENGTH>;
  using KeyPointList = std::vector<KeyPoint>;
  // One key-point list per frame of a frame set.
  using HistoryEntry = std::vector<KeyPointList>;
  using TrackTable = absl::btree_map<int32_t, Feature>;

  // The inputs of one matching pass.
  struct MatchPass {
    // Sources belong to frame A and candidates to frame B. The grid must be built from the
    // candidate list, because the values that it returns are used as positions in that list.
    const KeyPointList *sources = nullptr;
    const KeyPointList *candidates = nullptr;
    const util::SpatialGrid *grid = nullptr;
    const Frame *frameA = nullptr;
    const Frame *frameB = nullptr;
    // Positions of frames A and B in the tracking-frame list.
    std::size_t indexA = 0;
    std::size_t indexB = 0;
    // Passed on to the predictor. The temporal pass uses 1 for A and 0 for B, the stereo pass 0
    // for both; matchPass also reads equal flags on different cameras as the sign of a stereo
    // pass.
    int flagA = 0;
    int flagB = 0;
    // 1 temporal, 2 stereo.
    int pass = 0;
  };

  // Everything that could fail part way is checked here, before the first
  // change. Returns the camera limit.
  std::size_t validate(const std::vector<const Frame *> &frames,
                       const PointPredictor &predictor) const {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Frame *frame = frames[i];
      if (frame == nullptr) util::throwError("Descriptor tracking frame %zu is missing.", i);
      if (!frame->camera || frame->cameraEntry == nullptr) {
        util::throwError("Descriptor tracking frame %zu has no camera.", i);
      }
      if (frame->cameraWidth() <= 0 || frame->cameraHeight() <= 0) {
        util::throwError("Descriptor tracking frame %zu has no image size.", i);
      }
    }
    const int32_t cameraCount = parameters_.tracker.descriptorCameraCount;
    // Zero or a negative count means that all frames own tracks.
    const std::size_t limit =
        cameraCount > 0 ? static_cast<std::size_t>(cameraCount) : frames.size();
    if (limit > frames.size()) {
      util::throwError("descriptorCameraCount %d exceeds the %zu tracking frames.", cameraCount,
                       frames.size());
    }
    bool stereo = false;
    for (const OverlapRect &pair : framePairs_) {
      if (pair.first >= frames.size() || pair.second >= frames.size()) {
        util::throwError("Descriptor tracking frame pair (%llu, %llu) is outside the %zu frames.",
                         static_cast<unsigned long long>(pair.first),
                         static_cast<unsigned long long>(pair.second), frames.size());
      }
      // The same test as in matchStereo: a pair is matched from its lower index, stored second, to
      // its higher one. With a limit of 1, the pair (first 1, second 0) is used although camera 1
      // owns no tracks.
      stereo = stereo || (pair.second < pair.first && pair.second < limit);
    }
    // matchPass calls the predictor even for an empty source list, so the predictor is needed as
    // soon as one pass will run. Throwing here avoids the same exception half way through the
    // matching.
    const bool temporal = !history_.empty() && std::min(limit, history_.back().size()) > 0;
    if ((temporal || stereo) && !predictor) throw std::bad_function_call();
    return limit;
  }

  // Appends a history entry with this set's usable key points and builds one grid per frame. A
  // grid value is the key point's position in the filtered list, not in the frame's own list, so
  // every add must come with exactly one append.
  void collectKeyPoints(const std::vector<const Frame *> &frames) {
    grids_.resize(frames.size());
    // Reusing the dropped entry keeps the capacity of its lists. They still hold old key points
    // and are therefore emptied before use.
    HistoryEntry entry = std::move(spareEntry_);
    entry.resize(frames.size());
    for (KeyPointList &list : entry) list.clear();
    history_.push_back(std::move(entry));
    // Set straight after the append, so that a failure in the loop below already removes the new
    // entry.
    historyAppended_ = true;
    HistoryEntry &current = history_.back();

    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Frame &frame = *frames[i];
      const int width = frame.cameraWidth();
      const int height = frame.cameraHeight();
      util::SpatialGrid &grid = grids_[i];
      grid.resize(width, height, parameters_.tracker.descriptorMatchGridCell);
      KeyPointList &list = current[i];
      for (const typename Kind::Source &source : Kind::keyPoints(frame)) {
        // Models such as the pinhole unproject any pixel, but only the image
        // has grid cells; this also drops non-finite positions.
        if (!(source.x >= 0.0f && source.x < static_cast<float>(width) && source.y >= 0.0f &&
              source.y < static_cast<float>(height))) {
          continue;
        }
        Eigen::Vector3d ray;
        // The ray itself is not used; the call only filters out pixels for which the camera model
        // yields none.
        if (!frame.camera->pixelToRay(Eigen::Vector2d(source.x, source.y), ray)) continue;
        // Must precede the append: the list's size is at this point the index that the new key
        // point is about to get.
        grid.add(source.x, source.y, list.size());
        KeyPoint &keyPoint = list.emplace_back();
        std::copy(source.descriptor.begin(), source.descriptor.end(), keyPoint.descriptor.begin());
        keyPoint.x = source.x;
        keyPoint.y = source.y;
        keyPoint.id = -1;
        keyPoint.scale = Kind::scale(source);
      }
      grid.build();
    }

    // At most the previous and the current set stay. The one removed goes to spareEntry_, from
    // where process() can put it back after a failure.
    while (history_.size() > 2) {
      spareEntry_ = std::move(history_.front());
      history_.erase(history_.begin());
      historyDropped_ = true;
    }
  }

  // Continues tracks camera by camera, from the previous set's key points to this one's. The
  // candidate takes over the track's id, which keeps createTracks from starting a new track on it
  // and lets the next call follow it further.
  void matchTemporal(const std::vector<const Frame *> &frames, std::size_t limit,
                     const PointPredictor &predictor, int frameSetIndex,
                     TrackerVisualization *visualization) {
    if (history_.size() < 2) return;
    const HistoryEntry &previous = history_[history_.size() - 2];
    HistoryEntry &current = history_.back();
    // A camera that the previous frame set did not have has nothing to continue.
    const std::size_t count = std::min(limit, previous.size());
    for (std::size_t i = 0; i < count; ++i) {
      MatchPass pass;
      pass.sources = &previous.at(i);
      pass.candidates = &current[i];
      pass.grid = &grids_[i];
      pass.frameA = frames[i];
      pass.frameB = frames[i];
      pass.indexA = i;
      pass.indexB = i;
      pass.flagA = 1;
      pass.flagB = 0;
      pass.pass = 1;
      matchPass(pass, predictor, visualization);
      for (const DescriptorMatch &match : matches_) {
        // The lookup cannot miss, because matchPass skips sources whose id has no track.
        Feature &track = tracks_.at(previous[i][match.source].id);
        KeyPoint &candidate = current[i][match.candidate];
        candidate.id = track.id;
        track.age += 1;
        // The second observation belongs to the old frame set, so its status and point are reset
        // until matchStereo finds a new one. cameraIndex[1] is left alone, and matchPass uses it
        // to keep the track with the same second camera.
        track.status = {{STATUS_TRACKED, 0}};
        track.frameIndex = frameSetIndex;
        track.point[0] = {candidate.x, candidate.y};
        track.point[1] = {-1.0f, -1.0f};
        track.keypointIndex[0] = static_cast<int32_t>(match.candidate);
        storeDescriptors(track, candidate);
      }
    }
  }

  // Starts a track of age 1 on each key point that matchTemporal left without an id. It has to run
  // before matchStereo, whose sources need a track to receive the second observation.
  void createTracks(std::size_t limit, int frameSetIndex) {
    HistoryEntry &current = history_.back();
    for (std::size_t i = 0; i < limit; ++i) {
      KeyPointList &list = current[i];
      for (std::size_t k = 0; k < list.size(); ++k) {
        KeyPoint &keyPoint = list[k];
        if (keyPoint.id >= 0) continue;
        // Ids grow and the table is ordered by id, so loops over the table visit older tracks
        // first and in a repeatable order.
        const int32_t id = nextTrackId_++;
        keyPoint.id = id;
        Feature &track = tracks_[id];
        track = Feature();
        track.id = id;
        track.cameraIndex[0] = static_cast<int32_t>(i);
        track.status = {{STATUS_TRACKED, 0}};
        track.point[0] = {keyPoint.x, keyPoint.y};
        track.age = 1;
        track.frameIndex = frameSetIndex;
        track.keypointIndex[0] = static_cast<int32_t>(k);
        storeDescriptors(track, keyPoint);
      }
    }
  }

  // Adds second observations to the tracks of this frame set. The candidate key point keeps its
  // own id: where camera t also owns tracks, the same key point can be the first observation of
  // one track and the second of another.
  void matchStereo(const std::vector<const Frame *> &frames, std::size_t limit,
                   const PointPredictor &predictor, TrackerVisualization *visualization) {
    // The order matters when a camera appears in several pairs, because the first pair that
    // matches a track fixes its second camera and later pairs with other cameras then skip it.
    shuffle(pairOrder_, generator_);
    HistoryEntry &current = history_.back();
    for (const uint64_t k : pairOrder_) {
      const std::size_t s = framePairs_[k].second;
      const std::size_t t = framePairs_[k].first;
      if (!(s < t && s < limit)) continue;
      MatchPass pass;
      pass.sources = &current[s];
      pass.candidates = &current[t];
      pass.grid = &grids_[t];
      pass.frameA = frames[s];
      pass.frameB = frames[t];
      pass.indexA = s;
      pass.indexB = t;
      pass.flagA = 0;
      pass.flagB = 0;
      pass.pass = 2;
      matchPass(pass, predictor, visualization);
      for (const DescriptorMatch &match : matches_) {
        Feature &track = tracks_.at(current[s][match.source].id);
        const KeyPoint &candidate = current[t][match.candidate];
        track.cameraIndex[1] = static_cast<int32_t>(t);
        track.status[1] = STATUS_TRACKED;
        track.point[1] = {candidate.x, candidate.y};
        track.keypointIndex[1] = static_cast<int32_t>(match.candidate);
        storeDescriptors(track, candidate);
      }
      // Mode 1 draws the curves of the accepted matches, for cameras 0 and 1 only; mode 3 collects
      // rejected candidates in passesEpipolarGate instead.
      if (visualization && parameters_.tracker.debugEpipolarCurves == 1 && s == 0 && t == 1) {
        epipolarPointsA_.clear();
        epipolarPointsB_.clear();
        for (const DescriptorMatch &match : matches_) {
          const KeyPoint &a = current[s][match.source];
          const KeyPoint &b = current[t][match.candidate];
          epipolarPointsA_.push_back({a.x, a.y});
          epipolarPointsB_.push_back({b.x, b.y});
        }
        computeEpipolarCurves(epipolarPointsA_, epipolarPointsB_, *frames[0], *frames[1], {},
                              *visualization, minDepth());
      }
    }
  }

  float minDepth() const {
    return static_cast<float>(parameters_.odometry.minTriangulationDistance);
  }

  // Records the descriptor of `keyPoint` for each valid observation of the
  // track as the track's newest store entry.
  void storeDescriptors(const Feature &track, const KeyPoint &keyPoint) {
    // Each call appends a new entry and points the track at it. A track matched in time and then
    // in stereo thus has two entries in store_, of which only the later is read by writeOutput.
    bool any = false;
    for (std::size_t s = 0; s < 2; ++s) {
      slots_[s] = slam::DescriptorStore::SlotObservation();
      if (!isValidStatus(track.status[s])) continue;
      slam::DescriptorObservationBase record;
      // Key points without a scale, such as ORB ones, are recorded with size 1.
      record.size = keyPoint.scale > 0.0f ? keyPoint.scale : 1.0f;
      record.logScale = -1.0f;
      slots_[s].present = true;
      // The view only points at the key point's bytes; addStereoEntry copies them into the store,
      // so slots_ may be overwritten by the next call.
      slots_[s].view = slam::DescriptorObservationView(record, keyPoint.descriptor.data());
      any = true;
    }
    if (!any) return;
    descriptorEntries_[track.id] =
        static_cast<int32_t>(store_.addStereoEntry(slots_, Kind::LENGTH));
  }

  // Fills matches_ for one pair of lists. Each source is predicted into frame B, candidates near
  // the prediction are filtered by descriptor distance and, between cameras, by the epipolar
  // curve, and the rest go to the matcher with a cost. The result lasts until the next pass, so
  // callers must use it at once.
  void matchPass(const MatchPass &pass, const PointPredictor &predictor,
                 TrackerVisualization *visualization) {
    matches_.clear();
    matcher_->clear();
    const auto &tracker = parameters_.tracker;
    const Frame &frameA = *pass.frameA;
    const Frame &frameB = *pass.frameB;
    const float minSide = static_cast<float>(std::min(frameA.cameraWidth(), frameA.cameraHeight()));
    // Pixel settings refer to an image whose shorter side is 720. For a shorter side of 360 the
    // scale is 0.5: an epipolar threshold of 4 becomes 2 pixels, and an offset of 10 pixels counts
    // as 20 in the cost.
    const float scale = minSide / 720.0f;
    const float gateThreshold =
        static_cast<float>(static_cast<double>(minSide * tracker.epipolarThreshold) / 720.0);
    // Goes from camera A to the IMU and on to camera B. It rests on the cameras' mounting alone,
    // which suits two images of the same frame set; the temporal pass does not use it.
    const Eigen::Matrix4d aToB = frameB.imuToCamera() * frameA.imuToCamera().inverse();
    const bool cameraCheck = pass.indexA != pass.indexB && pass.flagA == pass.flagB;
    const bool epipolarGate = cameraCheck && tracker.epipolarThreshold > 0.0f;

    const KeyPointList &sources = *pass.sources;
    const KeyPointList &candidates = *pass.candidates;
    sourcePoints_.clear();
    sourceIds_.clear();
    for (const KeyPoint &keyPoint : sources) {
      sourcePoints_.push_back({keyPoint.x, keyPoint.y});
      sourceIds_.push_back(keyPoint.id);
    }
    predictedPoints_.clear();
    predictor(sourcePoints_, sourceIds_, frameA, frameB, pass.flagA, pass.flagB, predictedPoints_);
    // Predictions are read by source position below, so a shorter list would be read past its end.
    if (predictedPoints_.size() != sourcePoints_.size()) {
      util::throwError("The point predictor returned %zu points for %zu sources.",
                       predictedPoints_.size(), sourcePoints_.size());
    }

    if (visualization && tracker.debugFlowPredictions == pass.pass) {
      // Filed under the camera whose image holds the predictions: the common camera in a temporal
      // pass, the target camera in a stereo pass.
      auto &predictions =
          visualization->flowPredictions.at(pass.pass == 1 ? pass.indexA : pass.indexB);
      for (std::size_t k = 0; k < sourceIds_.size(); ++k) {
        predictions[sourceIds_[k]] = predictedPoints_[k];
      }
    }

    // The prediction lies in frame B, whose grid is searched.
    const float widthB = static_cast<float>(frameB.cameraWidth());
    const float heightB = static_cast<float>(frameB.cameraHeight());
    const float maxDistance = parameters_.slam.descriptorMatchRatio;
    const float predictionWeight = tracker.descriptorDistanceWeight;
    const float scaleWeight = tracker.descriptorScaleWeight;
    for (std::size_t j = 0; j < sources.size(); ++j) {
      const KeyPoint &source = sources[j];
      const auto track = tracks_.find(source.id);
      // Drops key points that have no track, including those whose id is still -1.
      if (track == tracks_.end()) continue;
      const int32_t secondCamera = track->second.cameraIndex[1];
      // A track with a second camera is matched again only in that camera. As the index outlives
      // the frame set, this also binds later sets: a track once paired with camera 1 is not
      // offered to camera 2.
      if (cameraCheck && secondCamera != -1 && secondCamera != static_cast<int32_t>(pass.indexB)) {
        continue;
      }
      const Feature::Point &predicted = predictedPoints_[j];
      // Written as a negated range test so that NaN predictions are dropped too, before they reach
      // the grid.
      if (!(predicted.x >= 0.0f && predicted.x < widthB && predicted.y >= 0.0f &&
            predicted.y < heightB)) {
        continue;
      }
      const Feature::Point sourcePoint{source.x, source.y};
      if (epipolarGate) {
        // Computed once per source and kept in curve_ for all its candidates, since the curve
        // depends on the source point only. Without a curve no candidate could pass the gate.
        computeEpipolarCurve(sourcePoint, *frameA.camera, *frameB.camera, aToB, curve_, minDepth());
        if (curve_.empty()) continue;
      }
      pass.grid->query(predicted.x, predicted.y, queryResult_);
      for (const uint64_t c : queryResult_) {
        const KeyPoint &candidate = candidates[c];
        const float distance =
            static_cast<float>(differingBits(source.descriptor, candidate.descriptor)) *
            Kind::BIT_SCALE;
        // With a limit of 0.25, an ORB pair passes with 64 differing bits (64 / 256 = 0.25) and
        // fails with 65.
        if (distance > maxDistance) continue;
        const Feature::Point candidatePoint{candidate.x, candidate.y};
        if (epipolarGate &&
            !passesEpipolarGate(sourcePoint, candidatePoint, gateThreshold, visualization)) {
          continue;
        }
        float cost = distance;
        // The cost starts as the descriptor distance, and the terms below only rank candidates:
        // the limit above has already been applied to the plain distance.
        if (predictionWeight > 0.0f) {
          const float dx = (predicted.x - candidate.x) / scale;
          const float dy = (predicted.y - candidate.y) / scale;
          cost += predictionWeight * std::sqrt(dx * dx + dy * dy);
        }
        if (scaleWeight > 0.0f && candidate.scale > 0.0f && source.scale > 0.0f) {
          // Larger over smaller, so the ratio is at least 1 and equal scales cost nothing. Scales
          // 8 and 12 give 1.5 in either order; with a weight of 0.1 this adds 0.05.
          const float ratio = candidate.scale >= source.scale ? candidate.scale / source.scale
                                                              : source.scale / candidate.scale;
          cost = static_cast<float>((static_cast<double>(ratio) - 1.0) *
                                        static_cast<double>(scaleWeight) +
                                    static_cast<double>(cost));
        }
        // List positions travel in queryIdx and trainIdx and are read back from the same fields
        // below.
        matcher_->add(cv::DMatch(static_cast<int>(j), static_cast<int>(c), -1, cost));
      }
    }

    for (const cv::DMatch &match : matcher_->uniqueMatches()) {
      matches_.push_back({static_cast<uint64_t>(match.queryIdx),
                          static_cast<uint64_t>(match.trainIdx), match.distance});
    }
  }

  // `curve_` holds the source point's epipolar curve in frame B.
  bool passesEpipolarGate(const Feature::Point &source, const Feature::Point &candidate,
                          float threshold, TrackerVisualization *visualization) {
    // Relies on matchPass having computed curve_ for this very source.
    if (curve_.empty()) return false;
    if (isNearEpipolarCurve(candidate, curve_, threshold)) return true;
    if (visualization && parameters_.tracker.debugEpipolarCurves == 3) {
      visualization->epipolarPointsA.push_back(source);
      visualization->epipolarPointsB.push_back(candidate);
      visualization->epipolarCurves.push_back(curve_);
    }
    return false;
  }

  void rejectAndCull(const std::vector<const Frame *> &frames, int frameSetIndex,
                     TrackerVisualization *visualization) {
    // Only tracks followed from the previous frame set into this one are checked.
    currentList_.clear();
    // The two lists are parallel: entry i of both is the same track, before and now. New tracks
    // have no earlier position and tracks that skipped a set have an outdated one, so neither kind
    // enters the lists.
    previousList_.clear();
    for (const auto &[id, track] : tracks_) {
      if (track.frameIndex < frameSetIndex) continue;
      const auto previous = previousTracks_.find(id);
      if (previous == previousTracks_.end() ||
          previous->second.frameIndex != previousFrameSetIndex_) {
        continue;
      }
      currentList_.push_back(track);
      previousList_.push_back(previous->second);
    }

    // Masks come first, working on the copies in currentList_; the table itself changes only in
    // the write-back loop below.
    applyTrackerMasks(frames, currentList_, maskCache_, parameters_);
    indexList_.resize(currentList_.size());
    // The identity list offers every listed pair to the filter.
    for (std::size_t i = 0; i < indexList_.size(); ++i) indexList_[i] = i;
    if (!ransac_) ransac_ = RansacPipeline::create(parameters_);
    ransac_->filter(previousList_, currentList_, indexList_, frames, frames, ransacPairs_, nullptr);

    // Collects the ids that must not be continued, first from masks and RANSAC and then from
    // culling, which appends through cull().
    rejectedIds_.clear();
    for (const Feature &current : currentList_) {
      for (std::size_t slot = 0; slot < 2; ++slot) {
        const int32_t status = current.status[slot];
        // Only these two statuses are carried back to the table. A track rejected in slot 1 alone
        // is still written out through its valid slot 0, but its id is listed too, so the next set
        // cannot continue it.
        if (status != STATUS_RANSAC && status != STATUS_MASKED) continue;
        tracks_.at(current.id).status[slot] = status;
        rejectedIds_.insert(current.id);
      }
    }

    if (visualization && parameters_.tracker.debugFlowPredictions != 0) {
      visualization->previousTracks = previousList_;
      visualization->currentTracks = currentList_;
    }

    // A negative budget turns culling off. It comes after the rejection, so rejected observations
    // take no share of the budget.
    if (budget_ >= 0) {
      if (vio_) {
        cullVio(frames, frameSetIndex);
      } else {
        cullSlam(frameSetIndex);
      }
    }

    // Rejected and culled tracks cannot be continued in the next frame set.
    if (rejectedIds_.empty()) return;
    // Removing the key points is what ends these tracks: the next matchTemporal takes its sources
    // from this entry. The tracks themselves stay in the table until writeOutput drops them by
    // age.
    for (KeyPointList &list : history_.back()) {
      list.erase(std::remove_if(
                     list.begin(), list.end(),
                     [&](const KeyPoint &keyPoint) { return rejectedIds_.contains(keyPoint.id); }),
                 list.end());
    }
  }

  // Part of the budget that tracks with a single observation may fill; with overlap layout 1 they
  // may fill all of it.
  float monoShare() const {
    return parameters_.tracker.cameraOverlapLayout == 1 ? 1.0f
                                                        : parameters_.tracker.maxMonoTrackFraction;
  }

  void cull(int32_t id) {
    tracks_.at(id).status = {{STATUS_CULLED, STATUS_CULLED}};
    rejectedIds_.insert(id);
  }

  // (age, track id).
  using AgedTrack = std::pair<uint64_t, int32_t>;

  // Limits mono tracks to their share, then lets stereo tracks have what is left. With a budget of
  // 100, a share of 0.5, 70 mono and 60 stereo tracks, 20 mono tracks go, 50 stay, and 50 + 60 -
  // 100 = 10 stereo tracks go.
  void cullSlam(int frameSetIndex) {
    monoTracks_.clear();
    stereoTracks_.clear();
    for (const auto &[id, track] : tracks_) {
      if (track.frameIndex < frameSetIndex || !isValidStatus(track.status[0])) continue;
      (isValidStatus(track.status[1]) ? stereoTracks_ : monoTracks_).emplace_back(track.age, id);
    }
    const int64_t mono = static_cast<int64_t>(monoTracks_.size());
    const int64_t stereo = static_cast<int64_t>(stereoTracks_.size());
    const int64_t monoExcess = mono - truncateToInt(static_cast<float>(budget_) * monoShare());
    // The excess is clamped at zero because a mono count below its quota must leave the unused
    // room to the stereo tracks.
    const int64_t stereoExcess = (mono - std::max<int64_t>(monoExcess, 0)) + stereo - budget_;
    cullYoungest(monoTracks_, monoExcess);
    cullYoungest(stereoTracks_, stereoExcess);
  }

  // Culls the `count` youngest tracks of the list, equal ages in random order.
  void cullYoungest(std::vector<AgedTrack> &list, int64_t count) {
    if (count <= 0) return;
    // The shuffle decides between equal ages, and the stable sort after it keeps that random
    // order.
    shuffle(list, generator_);
    std::stable_sort(list.begin(), list.end(),
                     [](const AgedTrack &a, const AgedTrack &b) { return a.first < b.first; });
    // A mono share outside [0, 1] can ask for more than the list holds.
    const std::size_t n = std::min(list.size(), static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < n; ++i) cull(list[i].second);
  }

  // Applies the same budget split as cullSlam but thins the fullest image cells first, so the
  // remaining tracks stay spread over the image. Cell lists are laid out frame after frame,
  // cellsPerFrame_ apart, with frame 0's grid used for all frames.
  void cullVio(const std::vector<const Frame *> &frames, int frameSetIndex) {
    if (frames.empty()) return;
    const int width = frames[0]->cameraWidth();
    const int height = frames[0]->cameraHeight();
    cullGrid_.resize(width, height, parameters_.tracker.descriptorSelectionGridCell);
    cellsPerFrame_ = static_cast<std::size_t>(cullGrid_.getCellsX()) *
                     static_cast<std::size_t>(cullGrid_.getCellsY());
    // Sized for this call: the frame count and frame 0's size may have grown.
    cellListCount_ = frames.size() * cellsPerFrame_;
    // The lists only ever grow, so their buffers are reused; loops must stop at cellListCount_,
    // beyond which old contents may remain.
    if (cellLists_.size() < cellListCount_) cellLists_.resize(cellListCount_);
    // Frames larger than frame 0 put their outer tracks into its border cells.
    maxCullX_ = std::nextafter(static_cast<float>(width), 0.0f);
    maxCullY_ = std::nextafter(static_cast<float>(height), 0.0f);

    const int64_t monoQuota = truncateToInt(static_cast<float>(budget_) * monoShare());
    // Mono tracks are levelled first because the number kept decides how many stereo tracks fit.
    // The second fill reuses the same lists, so the mono pass must be finished by then.
    const int64_t mono = fillCellLists(frames.size(), frameSetIndex, false);
    const int64_t monoExcess = mono - monoQuota;
    const int64_t monoKept = monoExcess < 0 ? mono : monoQuota;
    levelCells(monoExcess, mono);
    const int64_t stereo = fillCellLists(frames.size(), frameSetIndex, true);
    levelCells(stereo - budget_ + monoKept, stereo);
  }

  // Buckets this frame set's mono (or stereo) tracks by frame and culling
  // cell; returns their number.
  int64_t fillCellLists(std::size_t frameCount, int frameSetIndex, bool stereo) {
    for (std::size_t i = 0; i < cellListCount_; ++i) cellLists_[i].clear();
    int64_t count = 0;
    for (const auto &[id, track] : tracks_) {
      if (id < 0 || track.frameIndex < frameSetIndex) continue;
      const int32_t camera = track.cameraIndex[0];
      if (camera < 0 || static_cast<std::size_t>(camera) >= frameCount) continue;
      // The mono and stereo fills split the tracks with a valid first observation between them, so
      // no track is counted twice.
      if (!isValidStatus(track.status[0]) || isValidStatus(track.status[1]) != stereo) continue;
      const float x = std::clamp(track.point[0].x, 0.0f, maxCullX_);
      const float y = std::clamp(track.point[0].y, 0.0f, maxCullY_);
      // The grid serves only to turn a position into a cell number; the stored value 0 is not read
      // here.
      const std::size_t cell = cullGrid_.add(x, y, 0);
      const std::size_t list = static_cast<std::size_t>(camera) * cellsPerFrame_ + cell;
      cellLists_.at(list).emplace_back(track.age, id);
      ++count;
    }
    return count;
  }

  // Culls `excess` of the `count` bucketed tracks: the youngest track of each
  // of the fullest cells, one per cell and round, until the budget is met.
  void levelCells(int64_t excess, int64_t count) {
    // An example with cells of 5, 3 and 3 tracks and an excess of 4: two rounds bring the first
    // cell down to 3, the third round takes one track from two of the three equal cells, and 2, 2
    // and 3 remain.
    if (excess <= 0) return;
    // Everything has to go, so neither order nor randomness matters and no random numbers are
    // drawn.
    if (excess == count) {
      for (std::size_t i = 0; i < cellListCount_; ++i) {
        for (const AgedTrack &entry : cellLists_[i]) cull(entry.second);
      }
      return;
    }
    cellOrder_.clear();
    for (std::size_t i = 0; i < cellListCount_; ++i)
      cellOrder_.emplace_back(cellLists_[i].size(), i);
    // Shuffling before the stable sort makes it random which of several equally full cells loses a
    // track first.
    shuffle(cellOrder_, generator_);
    std::stable_sort(cellOrder_.begin(), cellOrder_.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    for (std::size_t i = 0; i < cellListCount_; ++i) {
      auto &list = cellLists_[i];
      // Oldest first, which leaves the youngest track at the back, where it can be popped cheaply.
      // Lists were filled in id order, so among equal ages the highest id goes first.
      if (list.size() < 2) continue;
      // Stable, so that equal ages fall the same way everywhere.
      std::stable_sort(list.begin(), list.end(),
                       [](const AgedTrack &a, const AgedTrack &b) { return a.first > b.first; });
    }

    int64_t culled = 0;
    bool done = false;
    while (!done) {
      // The order stays sorted by the live counts: a round takes one track from
      // each of the fullest cells.
      const std::size_t fullest = cellLists_[cellOrder_.front().second].size();
      // Reached only if more tracks are to be culled than the lists hold, which a mono share
      // outside [0, 1] can cause; without this exit the loop would pop from empty lists.
      if (fullest == 0) {
        util::logWarn("Track culling removed too much.");
        break;
      }
      for (const auto &cell : cellOrder_) {
        auto &list = cellLists_[cell.second];
        // The cells at the fullest count come first, so the first smaller one ends the round.
        // Those just reduced are still no smaller than the cells behind them, which is why no new
        // sort is needed.
        if (list.size() != fullest) break;
        cull(list.back().second);
        list.pop_back();
        if (++culled == excess) {
          done = true;
          break;
        }
      }
    }
    if (culled != excess) util::logWarn("Track culling did not remove correct number of tracks.");
  }

  // Appends a feature and a descriptor entry side by side, so entry i of the output store belongs
  // to feature i. Debug tracks are gathered before the status test and therefore include rejected
  // and culled ones.
  void writeOutput(int frameSetIndex, Output &output) {
    output.features.clear();
    output.descriptors.clear();
    debugTracks_.clear();
    const bool publish = debugApi_ != nullptr && parameters_.tracker.sendTracksToDebugApi;
    for (const auto &[id, track] : tracks_) {
      if (track.frameIndex < frameSetIndex) continue;
      if (publish) debugTracks_.push_back(track);
      if (!isValidStatus(track.status[0])) continue;
      const auto entry = descriptorEntries_.find(id);
      if (entry == descriptorEntries_.end()) continue;
      output.features.push_back(track);
      // The views point into store_, which stays unchanged while addStereoEntry copies their bytes
      // into the output's own store.
      store_.entryObservations(static_cast<std::size_t>(entry->second), slots_);
      output.descriptors.addStereoEntry(slots_, Kind::LENGTH);
    }
    if (publish) debugApi_->publishTracks(debugTracks_);

    // A track unseen for longer than the pose trail is gone for good.
    const int64_t trail = parameters_.odometry.cameraTrailLength;
    // With a trail of 20, a track last seen in set 100 stays through set 120 and is erased in set
    // 121. The iterator returned by erase must be used, since erasing invalidates the old one.
    for (auto it = tracks_.begin(); it != tracks_.end();) {
      if (static_cast<int64_t>(frameSetIndex) - it->second.frameIndex > trail) {
        it = tracks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A reference, not a copy: the owner must keep the object alive for as long as the tracker.
  const odometry::Parameters &parameters_;
  // Created by the first rejectAndCull call and kept from then on.
  std::unique_ptr<RansacPipeline> ransac_;
  std::unique_ptr<util::UniqueMatcher> matcher_;
  std::vector<OverlapRect> framePairs_;
  std::vector<std::pair<std::size_t, std::size_t>> ransacPairs_;
  std::vector<uint64_t> pairOrder_;
  const bool vio_;
  const int32_t budget_;
  std::mt19937 generator_;

  // Previous and current frame set's key points, and the storage of the entry
  // dropped last.
  std::vector<HistoryEntry> history_;
  HistoryEntry spareEntry_;
  bool historyAppended_ = false;
  bool historyDropped_ = false;
  std::vector<util::SpatialGrid> grids_;

  int32_t nextTrackId_ = 1;
  TrackTable tracks_;
  TrackTable previousTracks_;
  // Track id to the entry of its newest descriptors in store_; valid for one process() call.
  absl::flat_hash_map<int32_t, int32_t> descriptorEntries_;
  slam::DescriptorStore store_;
  // Scratch for both writing to store_ and reading from it. Its views do not own their bytes, so
  // its contents must not be relied on across calls.
  slam::DescriptorStore::StereoObservation slots_;
  int previousFrameSetIndex_ = -1;
  TrackerMaskCache maskCache_;
  // Not owned and possibly null; publishing is skipped in that case.
  odometry::DebugAPI *debugApi_ = nullptr;

  // Matching pass.
  std::vector<DescriptorMatch> matches_;
  std::vector<Feature::Point> sourcePoints_;
  std::vector<int> sourceIds_;
  std::vector<Feature::Point> predictedPoints_;
  std::vector<uint64_t> queryResult_;
  std::vector<Feature::Point> curve_;
  std::vector<Feature::Point> epipolarPointsA_;
  std::vector<Feature::Point> epipolarPointsB_;

  // Rejection and culling.
  std::vector<Feature> currentList_;
  std::vector<Feature> previousList_;
  std::vector<std::size_t> indexList_;
  absl::flat_hash_set<int64_t> rejectedIds_;
  std::vector<AgedTrack> monoTracks_;
  std::vector<AgedTrack> stereoTracks_;
  std::vector<std::vector<AgedTrack>> cellLists_;
  // Number of leading cellLists_ entries in use for the current call; the vector itself may be
  // longer.
  std::size_t cellListCount_ = 0;
  std::size_t cellsPerFrame_ = 0;
  float maxCullX_ = 0.0f;
  float maxCullY_ = 0.0f;
  std::vector<std::pair<uint64_t, std::size_t>> cellOrder_;
  util::SpatialGrid cullGrid_;

  std::vector<Feature> debugTracks_;
};

}  // namespace

DescriptorTracker::~DescriptorTracker() = default;

// Picks the template instance for the descriptor kind; an unknown kind raises an error. Mode 1
// selects the VIO budget with culling by image cell, any other mode the SLAM budget with culling
// by age alone.
std::unique_ptr<DescriptorTracker> DescriptorTracker::create(
    FrameDescriptorKind kind, int mode, const std::vector<OverlapRect> &framePairs,
    const odometry::Parameters &parameters) {
  if (kind == FrameSetConfig::EXTRA_LIST_ORB) {
    return std::make_unique<DescriptorTrackerImpl<OrbKind>>(mode, framePairs, parameters);
  }
  if (kind == FrameSetConfig::EXTRA_LIST_FREAK) {
    return std::make_unique<DescriptorTrackerImpl<FreakKind>>(mode, framePairs, parameters);
  }
  util::throwError("Unknown FrameDescriptorKind.");
}

}  // namespace tracker
