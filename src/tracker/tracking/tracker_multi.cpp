/*
 * Continues each camera's tracks from that camera's own previous frame, then matches the first
 * observations into overlapping cameras to obtain second ones. New corners are detected camera by
 * camera and go through the same matching. Detection shuffles the order of the overlap rectangles
 * and matching only reads it, so candidates must be detected before they are matched, and may then
 * be matched in several ranges under one order. Features are addressed by their position in the
 * output list, which must not be reordered between these steps. The work lists are shared by all
 * methods and refilled in each call.
 */
#include "tracker/tracking/tracker_multi.hpp"

#include <algorithm>
#include <cstdint>
#include <random>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/image_pyramid.hpp"
#include "tracker/tracking/feature_detector.hpp"
#include "tracker/tracking/optical_flow.hpp"
#include "tracker/tracking/shuffle.hpp"
#include "tracker/tracking/subpixel_adjuster.hpp"
#include "tracker/tracking/tracker_masks.hpp"
#include "tracker/tracking/tracker_visualization.hpp"
#include "util/bitmap.hpp"

namespace tracker {
namespace {

class TrackerMultiImpl final : public TrackerMulti {
 public:
  TrackerMultiImpl(const FrameSet &firstFrameSet, const std::vector<OverlapRect> &overlaps,
                   const odometry::Parameters &parameters)
      : parameters_(parameters),
        generator_(static_cast<std::uint32_t>(parameters.odometry.randomSeed)),
        overlaps_(overlaps) {
    // Starts as 0, 1, 2 and so on; each shuffle permutes the result of the one before, so the
    // order depends on the seed and on all earlier calls.
    pairOrder_.resize(overlaps_.size());
    for (std::size_t i = 0; i < pairOrder_.size(); ++i) pairOrder_[i] = i;
    firstFrameSet.getTrackingFrames(frames_);
    // The slots stay null until the camera's first detection, when the image size is taken from
    // its frame.
    detectors_.resize(frames_.size());
    opticalFlow_ = OpticalFlow::create(parameters.tracker);
    pyramidFactory_ = ImagePyramid::Factory::create(parameters.tracker);
    if (parameters.tracker.subPixelIterations > 0) {
      subPixelAdjuster_ = SubPixelAdjuster::create(parameters.tracker);
    }
    // Room for as many points as one flow call gets (tracks or one camera's
    // candidates): no work list grows while tracking.
    const std::size_t room = static_cast<std::size_t>(std::max(0, parameters.tracker.maxTracks));
    for (auto *list : {&trackIds_, &flowStatuses_, &firstStatuses_, &secondStatuses_}) {
      list->reserve(room);
    }
    for (auto *list : {&sourcePoints_, &targetPoints_, &existingPoints_, &corners_}) {
      list->reserve(room);
    }
    positions_.reserve(room);
  }

  // Fills `tracks` camera by camera and notes in previousIndices where each previous track went.
  // The index lists are appended to and not cleared here, so they must arrive empty, one per
  // camera; the promotion step pairs them with previousTracks entry by entry.
  void track(const Tracker::Input &input,
             const std::vector<std::shared_ptr<const FrameSet>> &previousFrameSets,
             const std::vector<std::vector<Feature>> &previousTracks, std::vector<Feature> &tracks,
             std::vector<std::vector<std::size_t>> &previousIndices,
             TrackerVisualization *visualization) override {
    tracks.clear();
    input.frameSet->getTrackingFrames(frames_);
    const std::size_t n = frames_.size();
    if (visualization) {
      visualization->flowPredictions.resize(n);
      visualization->detectionMasks.resize(n);
    }

    for (std::size_t j = 0; j < n; ++j) {
      const std::shared_ptr<const FrameSet> &previousSet = previousFrameSets.at(j);
      // Each camera has its own previous frame set. If that or either frame is missing, the
      // camera's tracks do not enter the output and its index list gets no entries.
      if (!previousSet) continue;
      previousSet->getTrackingFrames(previousFrames_);
      const Frame *previous = previousFrames_.at(j);
      const Frame *current = frames_[j];
      if (!previous || !current) continue;
      previous->ensurePyramid(*pyramidFactory_);
      current->ensurePyramid(*pyramidFactory_);

      // Tracks of earlier cameras lie before this position, so the k-th point of this camera
      // belongs to tracks[base + k].
      const std::size_t base = tracks.size();
      trackIds_.clear();
      sourcePoints_.clear();
      std::vector<std::size_t> &indices = previousIndices.at(j);
      for (const Feature &feature : previousTracks.at(j)) {
        // Taken before the push below, so it is the position the track is about to get: after
        // three tracks from camera 0, the first one from camera 1 gets 3.
        indices.push_back(tracks.size());
        trackIds_.push_back(feature.id);
        sourcePoints_.push_back(feature.point[0]);
        tracks.push_back(feature);
      }

      FlowRequest request;
      request.points = &sourcePoints_;
      request.flowPoints = &targetPoints_;
      request.trackIds = &trackIds_;
      request.statuses = &flowStatuses_;
      request.source = previous;
      request.target = current;
      // The source points belong to the previous frame set; the pair matching further down passes
      // 0, as both of its frames are current.
      request.sourceSelector = 1;
      request.targetSelector = 0;
      request.flow = opticalFlow_.get();
      request.predictor = input.flowPredictor;
      request.parameters = &parameters_.tracker;
      request.visualisationKind = 1;
      request.visualisation = visualization;
      requestOpticalFlow(request);

      for (std::size_t k = 0; k < sourcePoints_.size(); ++k) {
        Feature &feature = tracks[base + k];
        // The second observation is cleared so that matching looks for it again. cameraIndex is
        // left as copied, which ties the track to the second camera it had before.
        feature.status = {{flowStatuses_[k], STATUS_NONE}};
        feature.point = {{targetPoints_[k], Feature::Point{}}};
      }
    }

    // Must come before the matching: which rectangle is tried first can decide a track's second
    // camera, and shuffling varies that from one frame set to the next.
    shuffle(pairOrder_, generator_);
    matchCameraPairs(frames_, previousTracks, tracks, previousIndices, input.flowPredictor,
                     visualization, 0, tracks.size());
  }

  void createCandidates(const Tracker::Input &input,
                        const std::vector<std::vector<Feature>> &previousTracks,
                        std::vector<Feature> &candidates, int minDistance,
                        TrackerVisualization *visualization) override {
    detectCandidates(input, previousTracks, candidates, minDistance, visualization);
    matchCandidates(input, candidates, 0, candidates.size());
  }

  void matchCandidates(const Tracker::Input &input, std::vector<Feature> &candidates,
                       std::size_t begin, std::size_t end) override {
    // Fetched again because the shared list may since have been filled for another frame set.
    input.frameSet->getTrackingFrames(frames_);
    // The empty lists select the candidate mode, without promotion. The end is clamped to the
    // list, and a range that starts at or past it matches nothing.
    matchCameraPairs(frames_, noTracks_, candidates, noIndices_, input.flowPredictor, nullptr,
                     begin, std::min(end, candidates.size()));
  }

  void detectCandidates(const Tracker::Input &input,
                        const std::vector<std::vector<Feature>> &previousTracks,
                        std::vector<Feature> &candidates, int minDistance,
                        TrackerVisualization *visualization) override {
    candidates.clear();
    input.frameSet->getTrackingFrames(frames_);
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      const Frame *frame = frames_[i];
      if (!frame) continue;
      existingPoints_.clear();
      for (const Feature &feature : previousTracks.at(i)) {
        // Only valid first observations in this camera keep new corners away.
        if (feature.cameraIndex[0] >= 0 && static_cast<std::size_t>(feature.cameraIndex[0]) == i &&
            isValidStatus(feature.status[0])) {
          existingPoints_.push_back(feature.point[0]);
        }
      }
      FeatureDetector &detector = ensureDetector(i, *frame);
      detector.detect(*frame->bitmap, corners_, existingPoints_, minDistance, visualization);
      // Refinement works on OpenCV points, so the corners are copied over and back by index; the
      // adjuster is null when subPixelIterations is zero or negative.
      if (subPixelAdjuster_ && !corners_.empty()) {
        cvCorners_.resize(corners_.size());
        for (std::size_t k = 0; k < corners_.size(); ++k) {
          cvCorners_[k] = cv::Point2f(corners_[k].x, corners_[k].y);
        }
        subPixelAdjuster_->adjust(frame->bitmap->asOpenCvMat(), cvCorners_);
        for (std::size_t k = 0; k < corners_.size(); ++k) {
          corners_[k] = {cvCorners_[k].x, cvCorners_[k].y};
        }
      }
      for (const Feature::Point &corner : corners_) {
        Feature candidate;
        // A second camera of -1 leaves the candidate free to match into whichever overlapping
        // camera comes first.
        candidate.cameraIndex = {{static_cast<int32_t>(i), -1}};
        candidate.status = {{STATUS_TRACKED, STATUS_NONE}};
        candidate.point[0] = corner;
        candidates.push_back(candidate);
      }
    }
    // The rectangle order of this frame set's candidates, however many
    // parts they are matched in.
    shuffle(pairOrder_, generator_);
  }

 private:
  // Matches the first observations of features[begin, end) into the other
  // camera of every overlap rectangle (source camera `second`, target camera
  // `first`, processed when first >= second), in the rectangle order last
  // shuffled. `previousTracks` empty means candidates: no promotion, no
  // visualisation.
  void matchCameraPairs(const std::vector<const Frame *> &frames,
                        const std::vector<std::vector<Feature>> &previousTracks,
                        std::vector<Feature> &features,
                        const std::vector<std::vector<std::size_t>> &previousIndices,
                        const FlowPredictor *predictor, TrackerVisualization *visualization,
                        std::size_t begin, std::size_t end) {
    const auto &parameters = parameters_.tracker;
    for (const std::size_t index : pairOrder_) {
      const OverlapRect &rect = overlaps_.at(index);
      const std::uint64_t a = rect.first;
      const std::uint64_t b = rect.second;
      // Keeps one direction of each camera pair: points go from the lower index to the higher.
      // This fits the detector masks, which leave a shared region to the lower-index camera.
      if (a < b) continue;

      trackIds_.clear();
      positions_.clear();
      sourcePoints_.clear();
      for (std::size_t p = begin; p < end; ++p) {
        const Feature &feature = features[p];
        // Picks features seen first in camera b that still lack a valid second observation. Once a
        // rectangle has succeeded, later ones pass the feature over.
        if (static_cast<std::int64_t>(feature.cameraIndex[0]) != static_cast<std::int64_t>(b) ||
            !isValidStatus(feature.status[0]) || isValidStatus(feature.status[1])) {
          continue;
        }
        // A feature already tied to a second camera is tried only with that one; -1 is open to
        // all.
        if (feature.cameraIndex[1] != -1 &&
            static_cast<std::int64_t>(feature.cameraIndex[1]) != static_cast<std::int64_t>(a)) {
          continue;
        }
        trackIds_.push_back(feature.id);
        // Remembers where each picked feature lies, since the flow lists hold only the selected
        // ones.
        positions_.push_back(p);
        sourcePoints_.push_back(feature.point[0]);
      }

      const Frame *frameB = frames.at(b);
      const Frame *frameA = frames.at(a);
      if (!frameB || !frameA) continue;
      frameB->ensurePyramid(*pyramidFactory_);
      frameA->ensurePyramid(*pyramidFactory_);

      FlowRequest request;
      request.points = &sourcePoints_;
      request.flowPoints = &targetPoints_;
      request.trackIds = &trackIds_;
      request.statuses = &secondStatuses_;
      request.source = frameB;
      request.target = frameA;
      request.sourceSelector = 0;
      request.targetSelector = 0;
      request.flow = opticalFlow_.get();
      request.predictor = predictor;
      request.parameters = &parameters;
      request.visualisationKind = previousTracks.empty() ? 0 : 2;
      request.visualisation = visualization;
      requestOpticalFlow(request);

      const std::size_t count = sourcePoints_.size();
      for (std::size_t k = 0; k < count; ++k) {
        const Feature::Point &p = sourcePoints_[k];
        // Tested on the source point, as the region lies in the source camera's image. The right
        // and lower bounds are exclusive: with x1 = 320, 319.9 passes and 320 does not.
        // STATUS_RANGE replaces whatever the flow reported, and setting it before the epipolar
        // check spares these points that work.
        if (!(rect.x0 <= p.x && p.x < rect.x1 && rect.y0 <= p.y && p.y < rect.y1)) {
          secondStatuses_[k] = STATUS_RANGE;
        }
      }
      // The check skips pairs whose first status is not valid, so all start as tracked. It is told
      // to change only the second list, so these values remain and are written back below.
      firstStatuses_.assign(count, STATUS_TRACKED);
      if (parameters.epipolarThreshold > 0.0f) {
        applyEpipolarCheck(sourcePoints_, targetPoints_, frameB, frameA, firstStatuses_,
                           secondStatuses_, epipolarCurve_, parameters_, true, visualization);
      }
      for (std::size_t k = 0; k < count; ++k) {
        Feature &feature = features[positions_[k]];
        feature.status = {{firstStatuses_[k], secondStatuses_[k]}};
        feature.point[1] = targetPoints_[k];
        // Stored for failed matches too, so later rectangles in this pass try the feature again
        // only if they lead to the same camera.
        feature.cameraIndex[1] = static_cast<int32_t>(a);
      }
    }

    // Looks at tracks that were mono in the previous frame set and have now found a second
    // observation. It is either marked as promoted or set to STATUS_FLOW, which keeps the track
    // mono; the first status is not touched.
    if (!previousTracks.empty()) {
      const int32_t promoted = parameters.treatMonoTracksAsStereo && parameters.promoteMonoTracks
                                   ? STATUS_PROMOTED
                                   : STATUS_FLOW;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::vector<std::size_t> &indices = previousIndices.at(i);
        for (std::size_t k = 0; k < indices.size(); ++k) {
          const Feature &previous = previousTracks.at(i).at(k);
          Feature &current = features.at(indices[k]);
          if (isValidStatus(previous.status[0]) && !isValidStatus(previous.status[1]) &&
              current.status[1] == STATUS_TRACKED) {
            current.status[1] = promoted;
          }
        }
      }
    }

    // Runs last so that it sees the final second statuses. A feature that no rectangle picked
    // still has STATUS_NONE there, and its first status becomes STATUS_NONE as well.
    if (!parameters.keepMonoTracks) {
      for (std::size_t p = begin; p < end; ++p) {
        Feature &feature = features[p];
        if (!isValidStatus(feature.status[1])) feature.status[0] = feature.status[1];
      }
    }
  }

  // Built at the camera's first detection: corners are allowed everywhere but
  // in the regions of this camera that a lower-index camera covers.
  FeatureDetector &ensureDetector(std::size_t camera, const Frame &frame) {
    std::unique_ptr<FeatureDetector> &slot = detectors_.at(camera);
    // The mask and image size of the first detection stay in use for the life of this object.
    if (slot) return *slot;
    const int width = frame.cameraWidth();
    const int height = frame.cameraHeight();
    // One allows corners and zero forbids them; the covered regions are cut out below.
    cv::Mat mask(height, width, CV_8UC1, cv::Scalar(1));
    const cv::Rect image(0, 0, width, height);
    for (const OverlapRect &rect : overlaps_) {
      if (rect.second != camera || rect.second < rect.first) continue;
      // Position and size are truncated separately. For x0 = 10.7 and x1 = 20.2 this gives x = 10
      // and w = 9, so columns 10 to 18 are blocked.
      const int x = static_cast<int>(rect.x0);
      const int y = static_cast<int>(rect.y0);
      const int w = static_cast<int>(rect.x1 - rect.x0);
      const int h = static_cast<int>(rect.y1 - rect.y0);
      if (w <= 0 || h <= 0) continue;
      // A region reaching past the image masks the part inside it.
      const cv::Rect region = cv::Rect(x, y, w, h) & image;
      if (region.area() > 0) mask(region).setTo(0);
    }
    slot = FeatureDetector::create(width, height, parameters_.tracker, &mask, camera);
    return *slot;
  }

  const odometry::Parameters &parameters_;
  // Seeded once at creation and never rewound, so equal seeds and equal call sequences give equal
  // rectangle orders.
  std::mt19937 generator_;
  // A reference to the caller's list, whose length must not change, because pairOrder_ holds
  // indices into it.
  const std::vector<OverlapRect> &overlaps_;
  std::vector<std::size_t> pairOrder_;
  std::vector<std::unique_ptr<FeatureDetector>> detectors_;
  std::unique_ptr<OpticalFlow> opticalFlow_;
  std::unique_ptr<ImagePyramid::Factory> pyramidFactory_;
  std::unique_ptr<SubPixelAdjuster> subPixelAdjuster_;

  // Work buffers, reused from call to call.
  std::vector<const Frame *> frames_;
  std::vector<const Frame *> previousFrames_;
  std::vector<int> trackIds_;
  // For each entry of sourcePoints_ during pair matching, its position in the feature list.
  std::vector<std::size_t> positions_;
  std::vector<Feature::Point> sourcePoints_;
  std::vector<Feature::Point> targetPoints_;
  std::vector<int> flowStatuses_;
  std::vector<int> firstStatuses_;
  // Results of the pair matching; flowStatuses_ holds those of the step from the previous frame.
  std::vector<int> secondStatuses_;
  std::vector<Feature::Point> epipolarCurve_;
  std::vector<Feature::Point> existingPoints_;
  std::vector<Feature::Point> corners_;
  std::vector<cv::Point2f> cvCorners_;
  // Stays empty for good: matchCameraPairs takes an empty list as the sign that it is handling
  // candidates.
  const std::vector<std::vector<Feature>> noTracks_;
  const std::vector<std::vector<std::size_t>> noIndices_;
};

}  // namespace

std::unique_ptr<TrackerMulti> TrackerMulti::create(const FrameSet &firstFrameSet,
                                                   const std::vector<OverlapRect> &cameraPairs,
                                                   const odometry::Parameters &parameters) {
  return std::make_unique<TrackerMultiImpl>(firstFrameSet, cameraPairs, parameters);
}

}  // namespace tracker
