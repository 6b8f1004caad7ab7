/*
 * Drives feature tracking from one frame set to the next. The first usable frame set, also after a
 * reset, selects a tracking variant and is merely stored; later ones continue the stored tracks,
 * filter them, output the survivors and fill the free places with newly detected candidates.
 * Survivors and adopted candidates together become the stored tracks for the next round, so a new
 * track can reach the output one frame set after its detection at the earliest. Tracks and
 * candidates are shuffled by one shared random generator, so adding or moving a shuffle changes
 * the results that follow.
 */
#include "tracker/tracking/tracker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

#include "parameters/parameters.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/image.hpp"
#include "tracker/tracking/debug_api.hpp"
#include "tracker/tracking/dynamic_threshold.hpp"
#include "tracker/tracking/pre_tracked.hpp"
#include "tracker/tracking/ransac_pipeline.hpp"
#include "tracker/tracking/shuffle.hpp"
#include "tracker/tracking/track_culling.hpp"
#include "tracker/tracking/track_statistics.hpp"
#include "tracker/tracking/tracker_legacy.hpp"
#include "tracker/tracking/tracker_masks.hpp"
#include "tracker/tracking/tracker_multi.hpp"
#include "tracker/tracking/tracker_rgbd.hpp"
#include "tracker/tracking/tracker_visualization.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace tracker {

// Indexed by status number, so the order must match the status values: 6 is range, 8 is culled.
// The names are padded to one width.
const char *const TRACK_STATUS_NAMES[TRACK_STATUS_COUNT] = {
    "none                ", "TRACKED             ", "TRACKED (promoted)  ", "flow                ",
    "ransac              ", "flow range          ", "range               ", "epipolar            ",
    "culled              ", "masked              ",
};

namespace {

class TrackerImpl final : public Tracker {
 public:
  explicit TrackerImpl(const odometry::Parameters &parameters)
      : parameters_(parameters),
        random_(static_cast<std::uint32_t>(parameters.odometry.randomSeed)) {
    const int32_t maxTracks = parameters.tracker.maxTracks;
    // Checked before the reserve below, where a negative count would turn into a huge unsigned
    // size.
    if (maxTracks < 0) {
      throw std::length_error(
          util::formatString("Quorvex error: maxTracks must not be negative, got %d.", maxTracks));
    }
    tracks_.reserve(static_cast<std::size_t>(maxTracks));
  }

  void process(const Input &input, std::vector<Feature> &out) override;

  // Merely notes the id; the track is taken out at the start of the next trackFrameSet. The result
  // is false if the id was already waiting, and says nothing about whether such a track exists.
  bool dropTrack(int id) override { return pendingDrops_.insert(id).second; }

  void connectDebugAPI(odometry::DebugAPI *debugApi) override { debugApi_ = debugApi; }

  // Goes back to the state before the first frame set. Ids restart at 1, so earlier ids can be
  // given out again. The random generator and the debug API connection are kept. So is `frames_`,
  // which must stay: process fills it before it may call this method and reads it afterwards.
  void reset() override {
    preTracked_.reset();
    legacy_.reset();
    multi_.reset();
    rgbd_.reset();
    tracks_.clear();
    lastCameraCount_ = -1;
    allowMissing_ = false;
    nextTrackId_ = 1;
    statistics_.reset();
    ransac_.reset();
    previousFrameSets_.clear();
    previousTracks_.clear();
    previousIndices_.clear();
    pendingDrops_.clear();
    minDistanceThreshold_.reset();
    maskCache_ = TrackerMaskCache();
  }

 private:
  bool hasVariant() const { return preTracked_ || legacy_ || multi_ || rgbd_; }
  bool chooseVariant(const Input &input);
  void trackFrameSet(const Input &input, std::vector<Feature> &out);
  void adoptCandidates(double time, std::int32_t frameIndex);
  // Matches the shuffled candidates of the multi-camera variant between
  // cameras, as far as adoptCandidates needs them, and checks their area and
  // masks; the candidates not matched are dropped.
  void matchCandidates(const Input &input);

  // A reference, not a copy: the parameters must outlive the tracker, and later changes to them
  // are seen.
  const odometry::Parameters &parameters_;
  // Not owned; null while no debug API is connected.
  odometry::DebugAPI *debugApi_ = nullptr;
  // At most one variant is set: the one chosen by the first usable frame set.
  std::unique_ptr<PreTracked> preTracked_;
  std::unique_ptr<TrackerLegacy> legacy_;
  std::unique_ptr<TrackerMulti> multi_;
  std::unique_ptr<TrackerRgbd> rgbd_;
  std::vector<Feature> tracks_;
  int lastCameraCount_ = -1;
  // Set by the multi-camera variant alone; lets frame sets with absent frames through.
  bool allowMissing_ = false;
  int nextTrackId_ = 1;
  std::unique_ptr<TrackStatistics> statistics_;
  std::unique_ptr<RansacPipeline> ransac_;
  // One slot per camera, though single-camera variants update only the first. A slot is null until
  // its camera has delivered a frame.
  std::vector<std::shared_ptr<const FrameSet>> previousFrameSets_;
  // Tracks as they stood in the frame set of the same slot, filed under their first camera by the
  // multi-camera variant.
  std::vector<std::vector<Feature>> previousTracks_;
  std::vector<std::vector<std::size_t>> previousIndices_;
  std::set<int> pendingDrops_;
  std::unique_ptr<DynamicThreshold> minDistanceThreshold_;
  TrackerMaskCache maskCache_;
  std::mt19937 random_;
  std::vector<Feature> candidates_;
  std::vector<Feature> candidatePart_;
  CullWork cullWork_;
  std::vector<const Frame *> frames_;
  std::vector<const Frame *> previousFrames_;
  std::vector<std::pair<std::size_t, std::size_t>> cameraPairs_;
};

// The variant suits the layout of the first usable frame set.
bool TrackerImpl::chooseVariant(const Input &input) {
  // The layouts are tested in order of precedence, so a frame set that fits several gets the first
  // match. False means no known layout; process then gives up on this frame set and tries again
  // with the next.
  const FrameSet &frameSet = *input.frameSet;
  if (frameSet.hasFeatureFrame()) {
    preTracked_ = PreTracked::create(frameSet);
    return true;
  }
  if (frameSet.hasSecondFramePair() || frameSet.hasFirstFramePair()) {
    // Checked before the variant is made, so that every such frame set is
    // refused, not only the first.
    QUORVEX_ASSERT(!parameters_.tracker.allowPartialFrameSets);
    rgbd_ = TrackerRgbd::create(parameters_, frameSet.hasSecondFramePair());
    return true;
  }
  if (frameSet.hasTrackingCameraFrame()) {
    // Checked before the variant is made, so that a refused frame set leaves
    // no variant behind to track the next one.
    for (const Frame *frame : frames_) {
      if (frame && frame->bitmap &&
          frame->bitmap->getColorFormat() == quorvex::ColorFormat::GRAY16) {
        util::throwError("Tracker does not support 16 bit images.");
      }
    }
    QUORVEX_ASSERT(input.cameraPairs != nullptr);
    multi_ = TrackerMulti::create(frameSet, *input.cameraPairs, parameters_);
    allowMissing_ = parameters_.tracker.allowPartialFrameSets;
    return true;
  }
  if (frameSet.hasImageInput()) {
    // Checked before the variant is made, as for the colour-plus-depth layout.
    QUORVEX_ASSERT(!parameters_.tracker.allowPartialFrameSets);
    legacy_ = TrackerLegacy::create(frames_.size(), parameters_);
    return true;
  }
  return false;
}

// `out` is left as it was for an unusable frame set and for the first usable one, as neither
// reaches trackFrameSet.
void TrackerImpl::process(const Input &input, std::vector<Feature> &out) {
  QUORVEX_ASSERT(input.frameSet);
  const FrameSet &frameSet = *input.frameSet;
  frameSet.getTrackingFrames(frames_);
  // The per-camera slots were sized by the first frame set, so more cameras than last time force a
  // fresh start. Fewer cameras do not, but going from 2 to 1 and back to 2 resets on the way up.
  if (multi_ && lastCameraCount_ >= 0 &&
      static_cast<std::size_t>(lastCameraCount_) < frames_.size()) {
    reset();
  }
  lastCameraCount_ = static_cast<int>(frames_.size());
  // Dropping the colour-plus-depth variant lets chooseVariant pick the pre-tracked one for this
  // same frame set.
  if (rgbd_ && frameSet.hasFeatureFrame()) reset();

  if (!hasVariant() && !chooseVariant(input)) return;

  // There is nothing to track from yet, so this only creates the slots, null for a camera without
  // a frame. Detection starts with the next frame set.
  if (previousFrameSets_.empty()) {
    for (const Frame *frame : frames_) {
      previousFrameSets_.push_back(frame ? input.frameSet : nullptr);
      previousTracks_.emplace_back();
      previousIndices_.emplace_back();
    }
    return;
  }

  if (!ransac_) ransac_ = RansacPipeline::create(parameters_);
  if (parameters_.tracker.trackStatistics && !statistics_) {
    // Sized by the first camera; by the first present one when partial frame
    // sets lack it. A set without frames adopts no tracks, so waiting loses
    // no start.
    const Frame *sizing = frames_.at(0);
    for (std::size_t i = 1; !sizing && i < frames_.size(); ++i) sizing = frames_[i];
    if (sizing) {
      statistics_ = TrackStatistics::create(sizing->cameraWidth(), sizing->cameraHeight());
    }
  }

  trackFrameSet(input, out);

  if (!multi_) {
    previousFrameSets_.at(0) = input.frameSet;
    previousTracks_.at(0) = tracks_;
    return;
  }
  for (std::size_t c = 0; c < frames_.size(); ++c) {
    // An absent camera keeps the frame set and tracks of its last frame, which gives tracking
    // something to resume from when the camera returns.
    if (!frames_[c]) continue;
    previousTracks_.at(c).clear();
    previousFrameSets_.at(c) = input.frameSet;
  }
  for (const Feature &track : tracks_) {
    previousTracks_.at(static_cast<std::size_t>(track.cameraIndex[0])).push_back(track);
  }
}

void TrackerImpl::trackFrameSet(const Input &input, std::vector<Feature> &out) {
  // The order of the steps matters: pending drops leave before tracking, filters mark failures
  // before finalizeTracks removes them, and `out` is filled before candidates are adopted.
  const FrameSet &frameSet = *input.frameSet;
  const auto &parameters = parameters_.tracker;
  frameSet.getTrackingFrames(frames_);
  const std::size_t n = frames_.size();
  if (!allowMissing_) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!frames_[i]) util::throwError("Missing VIO frame for camera #%zu (out of %zu).", i, n);
    }
  }

  // Stays 0 while the first camera has no frame, unless a dynamic threshold made earlier can still
  // supply a value.
  int minDistance = 0;
  const Frame *first = frames_.at(0);
  if (parameters.dynamicFeatureDistance) {
    if (!minDistanceThreshold_ && first) {
      minDistanceThreshold_ = DynamicThreshold::createForFeatureDistance(
          first->cameraWidth(), first->cameraHeight(), parameters_);
    }
    if (minDistanceThreshold_) {
      // `tracks_` still holds the result of the previous frame set here, so this must stay ahead
      // of the clear further down.
      const float value = minDistanceThreshold_->update(static_cast<float>(tracks_.size()));
      minDistance = std::max(2, static_cast<int>(std::lround(value)));
    }
  } else if (first) {
    const double side = std::min(first->cameraWidth(), first->cameraHeight());
    // A fraction of the shorter side: 0.05 on a 640 x 480 image gives 24 pixels.
    minDistance = static_cast<int>(std::lround(side * parameters.minFeatureDistance));
  }

  // Dropped tracks leave the stored lists before a variant reads them, and the statistics forget
  // them without counting any travel. Ids that match no track are discarded as well, so they
  // cannot hit a later track.
  if (!pendingDrops_.empty()) {
    for (std::vector<Feature> &list : previousTracks_) {
      const auto dropped = [this](const Feature &track) {
        if (pendingDrops_.count(track.id) == 0) return false;
        if (statistics_) statistics_->forgetTrack(track.id);
        return true;
      };
      list.erase(std::remove_if(list.begin(), list.end(), dropped), list.end());
    }
    pendingDrops_.clear();
  }

  TrackerVisualization *visualization = frameSet.visualization.get();
  if (visualization) {
    visualization->flowPredictions.resize(n);
    for (auto &predictions : visualization->flowPredictions) predictions.clear();
  }

  tracks_.clear();
  for (auto &indices : previousIndices_) indices.clear();

  if (multi_) {
    multi_->track(input, previousFrameSets_, previousTracks_, tracks_, previousIndices_,
                  visualization);
  } else {
    // Single-camera variants continue the first camera's tracks in order.
    tracks_ = previousTracks_.at(0);
    std::vector<std::size_t> &indices = previousIndices_.at(0);
    // `tracks_` starts as a copy of the previous list, so position i in one belongs to position i
    // in the other.
    for (std::size_t i = 0; i < tracks_.size(); ++i) indices.push_back(i);
    if (rgbd_) {
      rgbd_->track(input, previousFrameSets_[0].get(), previousTracks_[0], tracks_, visualization);
    } else if (preTracked_) {
      preTracked_->track(input, previousFrameSets_[0].get(), previousTracks_[0], tracks_,
                         visualization);
    } else {
      legacy_->track(input, previousFrameSets_[0], previousTracks_[0], tracks_, visualization);
    }
  }
  for (Feature &track : tracks_) track.frameIndex = frameSet.index;

  // Failures are marked in the status and the entries stay in place, because the indices used by
  // the RANSAC filter below depend on positions.
  checkTrackArea(frames_, tracks_, parameters);
  applyTrackerMasks(frames_, tracks_, maskCache_, parameters_);

  cameraPairs_.clear();
  if (input.cameraPairs) {
    for (const OverlapRect &rect : *input.cameraPairs) {
      cameraPairs_.emplace_back(rect.first, rect.second);
    }
  }
  for (std::size_t c = 0; c < n; ++c) {
    // Besides skipping idle cameras, this guards the dereference below: a camera whose stored
    // frame set is still null must have no indices.
    if (previousIndices_.at(c).empty()) continue;
    // Looked up per camera, since with partial frame sets the stored sets can come from different
    // times.
    previousFrameSets_.at(c)->getTrackingFrames(previousFrames_);
    ransac_->filter(previousTracks_[c], tracks_, previousIndices_[c], previousFrames_, frames_,
                    cameraPairs_, input.posePrior);
  }

  if (visualization) {
    if (parameters.debugFlowPredictions != 0 && !allowMissing_) {
      // Copied before the shuffle, while the two lists of a single-camera variant still correspond
      // position by position.
      visualization->previousTracks = previousTracks_.at(0);
      visualization->currentTracks = tracks_;
    }
    if (visualization->maskRectangles.empty() && maskCache_.built) {
      visualization->maskRectangles = maskCache_.rectangles;
    }
  }

  // Tracks of pre-tracked images are the caller's own: no deduplication.
  const bool skipDeduplication = frameSet.images[0] && frameSet.images[0]->isPreTracked();

  // Published before finalizeTracks, so that failed tracks are still in the list with the status
  // that tells why.
  if (debugApi_ && parameters.sendTracksToDebugApi) debugApi_->publishTracks(tracks_);

  // The order may change only now that the RANSAC filter is done with the positions. It also
  // settles ties in finalizeTracks, where the later of two equal tracks is culled.
  shuffle(tracks_, random_);
  finalizeTracks(tracks_, frameSet.time, skipDeduplication, minDistance, statistics_.get(),
                 frames_.size(), parameters, cullWork_);

  out.clear();
  // Caps the age: with a trail length of 20, a track stays at 20 however long it lives. Two tracks
  // at the cap therefore count as equally old when duplicates are culled. A negative length acts
  // as 0.
  const std::uint64_t maxAge =
      static_cast<std::uint64_t>(std::max(0, parameters_.odometry.cameraTrailLength));
  for (Feature &track : tracks_) {
    // Written through the reference, so the new age goes into the stored tracks as well as into
    // `out`.
    track.age = std::min(track.age + 1, maxAge);
    out.push_back(track);
  }

  candidates_.clear();
  if (multi_) {
    multi_->detectCandidates(input, previousTracks_, candidates_, minDistance, visualization);
    shuffle(candidates_, random_);
    // Has to follow the shuffle, since it may match only the front of the list and drop the rest.
    matchCandidates(input);
  } else if (rgbd_) {
    rgbd_->createCandidates(input, previousTracks_.at(0), candidates_, minDistance, visualization);
  } else if (preTracked_) {
    preTracked_->createCandidates(input, previousTracks_.at(0), candidates_, minDistance,
                                  visualization);
  } else if (legacy_) {
    legacy_->createCandidates(input, previousTracks_.at(0), candidates_, minDistance,
                              visualization);
  }
  // For the multi-camera variant, matchCandidates has already made these checks part by part.
  if (!multi_) {
    shuffle(candidates_, random_);
    checkTrackArea(frames_, candidates_, parameters);
    applyTrackerMasks(frames_, candidates_, maskCache_, parameters_);
  }
  adoptCandidates(frameSet.time, frameSet.index);

  if (debugApi_ && parameters.sendTracksToDebugApi) {
    // Adopted candidates have their index already; this stamps the rest too. Publishing after
    // adoption shows the adopted ones with their final ids.
    for (Feature &candidate : candidates_) candidate.frameIndex = frameSet.index;
    debugApi_->publishTracks(candidates_);
  }

  if (visualization && statistics_) {
    visualization->trackStatistics = statistics_->snapshot(frameSet.time);
  }
}

// Matching a candidate between cameras (optical flow) costs as much as
// following a track, and usually far fewer candidates are adopted than found.
// The candidates are matched in their shuffled order, in parts, until the
// ones matched so far hold as many as adoptCandidates takes from the front of
// the list: those it would take from the whole list. The rest are dropped
// unmatched, unless the debug API shows every candidate or the flow threshold
// adapts to what each flow call tracks; then all are matched at once.
void TrackerImpl::matchCandidates(const Input &input) {
  const auto &parameters = parameters_.tracker;
  const bool all =
      parameters.dynamicFlowThreshold || (debugApi_ && parameters.sendTracksToDebugApi);
  // The free places: 170 tracks of at most 200 leave 30. The signed difference is cut at 0,
  // because an unsigned one would wrap if there were more tracks than allowed. At 0, and without
  // `all`, the loop does not run and all candidates are dropped.
  const std::size_t need = static_cast<std::size_t>(
      std::max(0L, static_cast<long>(parameters.maxTracks) - static_cast<long>(tracks_.size())));
  const bool keepMono = parameters.keepMonoTracks;
  std::size_t matched = 0;
  std::size_t adoptable = 0;
  while (matched < candidates_.size() && (all || adoptable < need)) {
    // Half as many again as still needed: most candidates find their match.
    const std::size_t missing = need - std::min(need, adoptable);
    // With 30 needed, the first part has 30 + 15 + 8 = 53 candidates. If 24 of them prove
    // adoptable, 6 are missing and the next part has 6 + 3 + 8 = 17, ending at 70 or at the end of
    // the list.
    const std::size_t end = all ? candidates_.size()
                                : std::min(candidates_.size(), matched + missing + missing / 2 + 8);
    multi_->matchCandidates(input, candidates_, matched, end);
    // The two checks take a whole list, so the part is checked as a copy and then written back
    // with its new statuses.
    candidatePart_.assign(candidates_.begin() + static_cast<std::ptrdiff_t>(matched),
                          candidates_.begin() + static_cast<std::ptrdiff_t>(end));
    checkTrackArea(frames_, candidatePart_, parameters);
    applyTrackerMasks(frames_, candidatePart_, maskCache_, parameters_);
    std::copy(candidatePart_.begin(), candidatePart_.end(),
              candidates_.begin() + static_cast<std::ptrdiff_t>(matched));
    for (const Feature &candidate : candidatePart_) {
      // With mono tracks kept, stereo candidates are adopted first.
      if (isValidStatus(candidate.status[0]) && (!keepMono || isValidStatus(candidate.status[1]))) {
        ++adoptable;
      }
    }
    matched = end;
  }
  // Without this, adoptCandidates could take a candidate that was not matched or checked.
  candidates_.erase(candidates_.begin() + static_cast<std::ptrdiff_t>(matched), candidates_.end());
}

void TrackerImpl::adoptCandidates(double time, std::int32_t frameIndex) {
  const auto &parameters = parameters_.tracker;
  // Must agree with the count in matchCandidates, which stops matching once that many candidates
  // are adoptable.
  const long need =
      std::max(0L, static_cast<long>(parameters.maxTracks) - static_cast<long>(tracks_.size()));
  const bool keepMono = parameters.keepMonoTracks;
  // With mono tracks kept, pass 0 takes the stereo candidates and pass 1 fills what is left with
  // mono ones: for 5 places, 3 stereo and 4 mono candidates give 3 stereo and 2 mono tracks.
  // Otherwise a single pass takes both kinds in list order.
  const int passes = keepMono ? 2 : 1;
  long added = 0;
  for (int pass = 0; pass < passes; ++pass) {
    for (Feature &candidate : candidates_) {
      if (added >= need) break;
      if (!isValidStatus(candidate.status[0])) continue;
      if (keepMono && (pass == 0) != isValidStatus(candidate.status[1])) continue;
      // Ids are given on adoption, so rejected candidates use none up. The id must be set before
      // trackStarted, which files the start under it for the later trackEnded.
      candidate.id = nextTrackId_++;
      candidate.frameIndex = frameIndex;
      if (statistics_) statistics_->trackStarted(time, candidate);
      tracks_.push_back(candidate);
      ++added;
    }
  }
}

}  // namespace

std::unique_ptr<Tracker> Tracker::create(const odometry::Parameters &parameters) {
  return std::make_unique<TrackerImpl>(parameters);
}

}  // namespace tracker
