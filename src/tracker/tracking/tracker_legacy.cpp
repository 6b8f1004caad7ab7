/*
 * Follows every previous track from the previous primary image into the current one, then looks
 * for its second observation in the current secondary image, and separately turns newly detected
 * corners into candidate tracks. Both jobs keep points and statuses in parallel lists where index
 * i means the same track throughout; failures change a status but remove nothing, so the lists
 * stay aligned until the results are written back. The work lists are members shared by both jobs
 * and overwritten by each call, so nothing in them may be relied on afterwards. Image results are
 * checked for length before they are indexed.
 */
#include "tracker/tracking/tracker_legacy.hpp"

#include <cstdint>

#include "parameters/parameters.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/image.hpp"
#include "tracker/tracking/epipolar.hpp"
#include "tracker/tracking/optical_flow.hpp"
#include "tracker/tracking/tracker_masks.hpp"
#include "tracker/tracking/tracker_visualization.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

// Which flow predictions may be recorded in the visualisation.
constexpr int KIND_TEMPORAL = 1;
constexpr int KIND_SECOND_CAMERA = 2;

class TrackerLegacyImpl final : public TrackerLegacy {
 public:
  TrackerLegacyImpl(std::size_t cameraCount, const odometry::Parameters &parameters)
      : parameters_(parameters),
        cameraCount_(cameraCount),
        currentPoints_(cameraCount),
        previousPoints_(cameraCount) {}

  void track(const Tracker::Input &input, std::shared_ptr<const FrameSet> previousFrameSet,
             const std::vector<Feature> &previousTracks, std::vector<Feature> &tracks,
             TrackerVisualization *visualization) override {
    const auto &parameters = parameters_.tracker;
    const FrameSet &current = *input.frameSet;
    if (!previousFrameSet) {
      // A first frame set without its frame leaves nothing to track from.
      if (previousTracks.empty()) return;
      util::throwError("The legacy tracker needs the previous frame set.");
    }
    Image &primary = primaryOf(current);
    // Null means the set has one image; this pointer, not the camera count, decides below whether
    // second observations are sought.
    Image *secondary = current.images[1].get();
    const Image &previousPrimary = primaryOf(*previousFrameSet);
    const Image *previousSecondary = previousFrameSet->images[1].get();
    current.getTrackingFrames(frames_);

    // Points are copied whatever their status, because skipping failed ones would shift the
    // indices that tie ids, points and tracks together. A missing second observation therefore
    // still puts its stored point into the list.
    trackIds_.clear();
    for (std::vector<Feature::Point> &points : previousPoints_) points.clear();
    for (const Feature &feature : previousTracks) {
      trackIds_.push_back(feature.id);
      for (std::size_t c = 0; c < cameraCount_; ++c) {
        previousPoints_[c].push_back(feature.point.at(c));
      }
    }
    // The driver hands in a copy of the previous tracks.
    QUORVEX_ASSERT(tracks.size() == previousTracks.size());

    // Source and target are the same camera at two times, hence the same frame twice. The selector
    // 1 goes with source points from the previous frame set, 0 with points found in the current
    // one.
    const Frame &frame0 = frameAt(0);
    std::vector<Feature::Point> &points0 = currentPoints_.at(0);
    flowStep(previousPrimary, primary, previousPoints_.at(0), points0, firstStatuses_,
             input.flowPredictor, frame0, frame0, 1, KIND_TEMPORAL, visualization);

    if (secondary) {
      const bool temporal = parameters.trackSecondCameraTemporally;
      const Frame &frame1 = frameAt(1);
      // By default the second observation is searched from the points just found in the primary
      // image. These include points whose first flow failed; their second status is computed too
      // but is not stored in the track.
      const Image *source = &primary;
      const std::vector<Feature::Point> *sourcePoints = &points0;
      const Frame *frameA = &frame0;
      int sourceSelector = 0;
      if (temporal) {
        if (!previousSecondary) {
          util::throwError("The previous frame set has no second tracker image to track from.");
        }
        // Source image, points, frame and selector must change together, or the prediction would
        // start from points that belong to another image or time.
        source = previousSecondary;
        sourcePoints = &previousPoints_.at(1);
        frameA = &frame1;
        sourceSelector = 1;
      }

      trackIds_.clear();
      for (const Feature &feature : tracks) trackIds_.push_back(feature.id);
      std::vector<Feature::Point> &points1 = currentPoints_.at(1);
      flowStep(*source, *secondary, *sourcePoints, points1, secondStatuses_, input.flowPredictor,
               *frameA, frame1, sourceSelector, KIND_SECOND_CAMERA, visualization);

      const bool keepMono = parameters.keepMonoTracks;
      if (keepMono) {
        const bool promote = parameters.treatMonoTracksAsStereo && parameters.promoteMonoTracks;
        // Handles tracks that were mono until now and have just been found in both images. With
        // promotion both statuses become STATUS_PROMOTED; otherwise only the second becomes
        // STATUS_FLOW, so the track goes on as mono. This must follow both flow steps, since it
        // reads their fresh statuses.
        for (std::size_t i = 0; i < firstStatuses_.size(); ++i) {
          const Feature &previous = previousTracks[i];
          if (!isValidStatus(previous.status[0]) || isValidStatus(previous.status[1])) continue;
          if (firstStatuses_[i] != STATUS_TRACKED || secondStatuses_[i] != STATUS_TRACKED) continue;
          if (promote) {
            firstStatuses_[i] = STATUS_PROMOTED;
            secondStatuses_[i] = STATUS_PROMOTED;
          } else {
            secondStatuses_[i] = STATUS_FLOW;
          }
        }
      }

      // The check relies on the fixed transform between the two cameras, so it is limited to
      // points matched within one frame set. With keepMono a mismatch costs only the second
      // observation, otherwise both.
      if (parameters.epipolarThreshold > 0.0f && source->isPlainCameraImage() && !temporal) {
        applyEpipolarCheck(points0, points1, &frame0, &frame1, firstStatuses_, secondStatuses_,
                           epipolarCurve_, parameters_, keepMono, visualization);
      }
      if (visualization && parameters.debugEpipolarCurves == 1) {
        computeEpipolarCurves(*sourcePoints, points1, frame0, frame1, firstStatuses_,
                              *visualization, minEpipolarDepth());
      }
      // Without mono tracks a lost second observation ends the track, and the first status takes
      // over the reason. For example, statuses 1 and 7 become 7 and 7, and the loop below then
      // stores 7 and STATUS_NONE.
      if (!keepMono) {
        for (std::size_t i = 0; i < firstStatuses_.size(); ++i) {
          if (isValidStatus(firstStatuses_[i]) && !isValidStatus(secondStatuses_[i])) {
            firstStatuses_[i] = secondStatuses_[i];
          }
        }
      }
    }

    // The second observation is stored only beside a valid first one. Otherwise its status is
    // STATUS_NONE and its camera -1, while point[1] keeps the value copied from the previous
    // track, so readers must look at the status before using the point.
    for (std::size_t i = 0; i < firstStatuses_.size(); ++i) {
      Feature &feature = tracks[i];
      feature.point[0] = points0[i];
      feature.status = {{firstStatuses_[i], STATUS_NONE}};
      feature.cameraIndex = {{0, -1}};
      if (secondary && isValidStatus(firstStatuses_[i])) {
        feature.point[1] = currentPoints_[1][i];
        feature.status[1] = secondStatuses_[i];
        feature.cameraIndex[1] = 1;
      }
    }
  }

  // Detects corners in the primary image, matches them into the secondary image without a flow
  // prediction, and writes both statuses into the candidates at the end. Candidates that fail are
  // still returned, marked by their status, so the caller has to filter them.
  void createCandidates(const Tracker::Input &input, const std::vector<Feature> &previousTracks,
                        std::vector<Feature> &candidates, int minDistance,
                        TrackerVisualization *visualization) override {
    const auto &parameters = parameters_.tracker;
    const FrameSet &current = *input.frameSet;
    candidates.clear();
    // Only tracks with a valid first status keep new corners away; the place of a lost track is
    // free for detection again.
    existingPoints_.clear();
    for (const Feature &feature : previousTracks) {
      if (isValidStatus(feature.status[0])) existingPoints_.push_back(feature.point[0]);
    }
    if (visualization) visualization->detectionMasks.resize(cameraCount_);

    Image &primary = primaryOf(current);
    Image *secondary = current.images[1].get();
    // The corner list is the same buffer that tracking uses for the current points of camera 0, so
    // those are gone after this call.
    std::vector<Feature::Point> &corners = currentPoints_.at(0);
    primary.detectFeatures(existingPoints_, minDistance, corners, visualization);
    const std::size_t n = corners.size();
    for (const Feature::Point &corner : corners) {
      Feature candidate;
      candidate.point[0] = corner;
      candidates.push_back(candidate);
    }
    firstStatuses_.assign(n, STATUS_TRACKED);

    if (secondary) {
      current.getTrackingFrames(frames_);
      const Frame &frame0 = frameAt(0);
      const Frame &frame1 = frameAt(1);
      std::vector<Feature::Point> &points1 = currentPoints_.at(1);
      // The false flag says that points1 holds no starting positions; whatever an earlier call
      // left there is not a prediction.
      secondary->trackFrom(primary, corners, points1, secondStatuses_, false, -1);
      checkResult(n, points1, secondStatuses_);
      const bool keepMono = parameters.keepMonoTracks;
      if (parameters.epipolarThreshold > 0.0f && primary.isPlainCameraImage()) {
        applyEpipolarCheck(corners, points1, &frame0, &frame1, firstStatuses_, secondStatuses_,
                           epipolarCurve_, parameters_, keepMono, visualization);
      }
      // If mono tracks are not wanted, a corner without a valid match fails as a whole. Its first
      // status becomes STATUS_FLOW whatever the reason was, and the loop below then leaves the
      // second observation unset.
      for (std::size_t i = 0; i < n; ++i) {
        candidates[i].point[1] = points1[i];
        if (!keepMono && !isValidStatus(secondStatuses_[i])) firstStatuses_[i] = STATUS_FLOW;
      }
      if (visualization && parameters.debugEpipolarCurves == 2) {
        computeEpipolarCurves(corners, points1, frame0, frame1, secondStatuses_, *visualization,
                              minEpipolarDepth());
      }
    }

    for (std::size_t i = 0; i < n; ++i) {
      Feature &candidate = candidates[i];
      candidate.status = {{firstStatuses_[i], STATUS_NONE}};
      candidate.cameraIndex = {{0, -1}};
      if (secondary && isValidStatus(firstStatuses_[i])) {
        candidate.status[1] = secondStatuses_[i];
        candidate.cameraIndex[1] = 1;
      }
    }
  }

 private:
  // The frame set is const but holds its images by pointer, so the image itself can be changed, as
  // detection and tracking require.
  static Image &primaryOf(const FrameSet &frameSet) {
    Image *image = frameSet.images[0].get();
    if (!image)
      util::throwError("The legacy tracker needs the first tracker image of a frame set.");
    return *image;
  }

  // Reads the list filled by getTrackingFrames, which must have run for the current frame set. An
  // index past the list throws as well, through at().
  const Frame &frameAt(std::size_t index) const {
    const Frame *frame = frames_.at(index);
    if (!frame) util::throwError("Missing VIO frame for camera #%zu.", index);
    return *frame;
  }

  float minEpipolarDepth() const {
    return static_cast<float>(parameters_.odometry.minTriangulationDistance);
  }

  // An image must give exactly one position and one status per point; it may
  // be the caller's own front end.
  static void checkResult(std::size_t count, const std::vector<Feature::Point> &points,
                          const std::vector<int> &statuses) {
    if (points.size() != count || statuses.size() != count) {
      util::throwError("Tracker image returned %zu points and %zu statuses for %zu points.",
                       points.size(), statuses.size(), count);
    }
  }

  // Follows `sourcePoints` of `source` into `target`, starting from the
  // flow predictor's positions when prediction is on and the target image
  // follows pixels (pre-tracked images know their positions).
  void flowStep(const Image &source, Image &target, const std::vector<Feature::Point> &sourcePoints,
                std::vector<Feature::Point> &targetPoints, std::vector<int> &statuses,
                const FlowPredictor *predictor, const Frame &frameA, const Frame &frameB,
                int sourceSelector, int kind, TrackerVisualization *visualization) {
    const auto &parameters = parameters_.tracker;
    const std::size_t n = sourcePoints.size();
    bool predicted = false;
    // Pre-tracked targets skip prediction. When the condition fails, targetPoints may still hold
    // an earlier call's result, and `predicted` stays false to tell the image so.
    if (parameters.predictFlowFromOdometry && predictor && *predictor && !target.isPreTracked()) {
      (*predictor)(sourcePoints, trackIds_, &frameA, &frameB, sourceSelector, 0, targetPoints);
      // A shorter or longer answer would pair points with the wrong tracks.
      if (targetPoints.size() != n) {
        util::throwError("Flow prediction returned %zu points for %zu points.", targetPoints.size(),
                         n);
      }
      predicted = true;
      const int mode = parameters.debugFlowPredictions;
      if (visualization && mode == kind) {
        const int camera = kind == KIND_TEMPORAL ? frameA.cameraIndex() : frameB.cameraIndex();
        QUORVEX_ASSERT(camera >= 0);
        auto &maps = visualization->flowPredictions;
        // The list grows to reach the camera's index: camera 1 with an empty list gives size 2.
        if (maps.size() <= static_cast<std::size_t>(camera)) {
          maps.resize(static_cast<std::size_t>(camera) + 1);
        }
        auto &predictions = maps[static_cast<std::size_t>(camera)];
        for (std::size_t i = 0; i < n; ++i) predictions[trackIds_.at(i)] = targetPoints[i];
      }
    }
    target.trackFrom(source, sourcePoints, targetPoints, statuses, predicted, -1);
    checkResult(n, targetPoints, statuses);
  }

  const odometry::Parameters &parameters_;
  // Sizes the per-camera point lists; a secondary image with a count of 1 fails at
  // currentPoints_.at(1).
  const std::size_t cameraCount_;
  // Ids parallel to the source points of the next flow step; they must be refilled before each
  // step.
  std::vector<int> trackIds_;
  std::vector<int> firstStatuses_;
  std::vector<int> secondStatuses_;
  std::vector<Feature::Point> epipolarCurve_;
  std::vector<std::vector<Feature::Point>> currentPoints_;
  std::vector<std::vector<Feature::Point>> previousPoints_;
  std::vector<Feature::Point> existingPoints_;
  // Borrowed pointers into the frame set of the current call, refreshed by each call that needs
  // them.
  std::vector<const Frame *> frames_;
};

}  // namespace

std::unique_ptr<TrackerLegacy> TrackerLegacy::create(std::size_t cameraCount,
                                                     const odometry::Parameters &parameters) {
  return std::make_unique<TrackerLegacyImpl>(cameraCount, parameters);
}

}  // namespace tracker
