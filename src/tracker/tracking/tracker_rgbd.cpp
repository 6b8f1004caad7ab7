/*
 * Gives each colour-camera point a computed second observation in the depth camera, both for
 * followed tracks and for new corners. Either public method first puts first-camera points into
 * current_[0], by optical flow or by corner detection, then has reprojectByDepth fill current_[1]
 * and secondStatuses_ with one entry per point. After that the two status lists are reconciled and
 * written into Feature records by index. The work buffers are members used by both methods, so one
 * instance can serve only one call at a time.
 */
#include "tracker/tracking/tracker_rgbd.hpp"

#include <array>
#include <cstdint>

#include <Eigen/LU>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/image_pyramid.hpp"
#include "tracker/tracking/feature_detector.hpp"
#include "tracker/tracking/optical_flow.hpp"
#include "tracker/tracking/subpixel_adjuster.hpp"
#include "tracker/tracking/tracker_visualization.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

// Maps points of the first camera's frame into the second camera's.
Eigen::Matrix4d secondFromFirst(const Frame &first, const Frame &second) {
  // Read from right to left: the inverse takes a point from the first camera into the IMU frame,
  // and the second camera's transform takes it on from there.
  return second.imuToCamera() * first.imuToCamera().inverse();
}

// For each first-camera point, its 3-D position from the depth frame, moved
// by M and projected with the second camera: status 1 and that pixel, or
// status 3 and the point itself when there is no depth or no projection. A
// frame without a depth frame or camera gives status 3 throughout.
void reprojectByDepth(const std::vector<Feature::Point> &points,
                      std::vector<Feature::Point> &targets, std::vector<int> &statuses,
                      const DepthFrame *depthFrame, const Camera *camera,
                      const Eigen::Matrix4d &M) {
  // Clearing happens before the points are read, so `targets` must not be the same vector as
  // `points`. One entry is pushed per point, which keeps index i the same in all three lists.
  targets.clear();
  statuses.clear();
  for (const Feature::Point &p : points) {
    // The failure result is set up first, so every failed test below simply falls through to the
    // pushes.
    Feature::Point target = p;
    int status = STATUS_FLOW;
    Eigen::Vector3d P;
    // The pixel looked up is the first camera's, although the depth frame hangs on the second
    // frame of the pair. P is used only after a positive depth; zero or a negative value counts as
    // no depth.
    if (depthFrame && camera && depthFrame->getPoint(Eigen::Vector2f(p.x, p.y), P) > 0.0f) {
      // The appended 1 makes the translation in M take effect: with a pure shift of 0.1 along x,
      // (1, 2, 4) becomes (1.1, 2, 4).
      const Eigen::Vector4d Q = M * P.homogeneous();
      Eigen::Vector2d pixel;
      if (camera->rayToPixel(Q.head<3>() / Q.w(), pixel)) {
        target = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
        status = STATUS_TRACKED;
      }
    }
    targets.push_back(target);
    statuses.push_back(status);
  }
}

class TrackerRgbdImpl final : public TrackerRgbd {
 public:
  TrackerRgbdImpl(const odometry::Parameters &parameters, bool useSecondPair)
      : parameters_(parameters),
        opticalFlow_(OpticalFlow::create(parameters.tracker)),
        pyramidFactory_(ImagePyramid::Factory::create(parameters.tracker)),
        useSecondPair_(useSecondPair) {
    // Without iterations the pointer stays null, and createCandidates then keeps the detector's
    // corners unrefined.
    if (parameters.tracker.subPixelIterations > 0) {
      subPixelAdjuster_ = SubPixelAdjuster::create(parameters.tracker);
    }
  }

  void track(const Tracker::Input &input, const FrameSet *previousFrameSet,
             const std::vector<Feature> &previousTracks, std::vector<Feature> &tracks,
             TrackerVisualization *visualization) override {
    const auto &parameters = parameters_.tracker;
    QUORVEX_ASSERT(previousFrameSet != nullptr);
    // Results are written to tracks[i] by index at the end, so both lists must have the same
    // length and order.
    QUORVEX_ASSERT(tracks.size() == previousTracks.size());
    ids_.clear();
    previous_[0].clear();
    previous_[1].clear();
    for (const Feature &feature : previousTracks) {
      ids_.push_back(feature.id);
      previous_[0].push_back(feature.point[0]);
      previous_[1].push_back(feature.point[1]);
    }

    const Frame *previousFirst = pairOf(*previousFrameSet)[0];
    const std::array<const Frame *, 2> pair = pairOf(*input.frameSet);
    // The flow runs between these two frames only, so the depth camera's frame gets no pyramid
    // here.
    previousFirst->ensurePyramid(*pyramidFactory_);
    pair[0]->ensurePyramid(*pyramidFactory_);

    // The request borrows the member buffers by pointer; current_[0] and firstStatuses_ are its
    // outputs and are read right after the call.
    FlowRequest request;
    request.points = &previous_[0];
    request.flowPoints = &current_[0];
    request.trackIds = &ids_;
    request.statuses = &firstStatuses_;
    request.source = previousFirst;
    request.target = pair[0];
    request.sourceSelector = 1;
    request.targetSelector = 0;
    request.flow = opticalFlow_.get();
    request.predictor = input.flowPredictor;
    request.parameters = &parameters;
    request.visualisationKind = 1;
    request.visualisation = visualization;
    requestOpticalFlow(request);

    // Points whose flow failed are reprojected too, to keep the indices aligned; their second
    // observation is dropped in the last loop.
    reprojectByDepth(current_[0], current_[1], secondStatuses_, pair[1]->depthFrame.get(),
                     pair[1]->camera.get(), secondFromFirst(*pair[0], *pair[1]));

    const std::size_t n = firstStatuses_.size();
    if (parameters.keepMonoTracks) {
      const bool promote = parameters.treatMonoTracksAsStereo && parameters.promoteMonoTracks;
      for (std::size_t i = 0; i < n; ++i) {
        const Feature &previous = previousTracks[i];
        // Only tracks that had a valid first but no valid second observation before are handled
        // here. Take previous statuses (1, 3) and new ones (1, 1): with promotion both become
        // STATUS_PROMOTED, otherwise the result is (1, 3) and the track stays single-camera.
        if (!isValidStatus(previous.status[0]) || isValidStatus(previous.status[1])) continue;
        if (firstStatuses_[i] != STATUS_TRACKED || secondStatuses_[i] != STATUS_TRACKED) continue;
        if (promote) {
          firstStatuses_[i] = STATUS_PROMOTED;
          secondStatuses_[i] = STATUS_PROMOTED;
        } else {
          secondStatuses_[i] = STATUS_FLOW;
        }
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        // A track must hold in both cameras here, so a missing second observation also ends the
        // first: (1, 3) becomes (3, 3).
        if (isValidStatus(firstStatuses_[i]) && !isValidStatus(secondStatuses_[i])) {
          firstStatuses_[i] = secondStatuses_[i];
        }
      }
    }

    for (std::size_t i = 0; i < n; ++i) {
      Feature &feature = tracks[i];
      feature.point[0] = current_[0][i];
      // The second camera's entries start out as unused and are filled only for a valid first
      // status; otherwise point[1] keeps what the caller's copy held.
      feature.status = {{firstStatuses_[i], 0}};
      feature.cameraIndex = {{0, -1}};
      if (isValidStatus(firstStatuses_[i])) {
        feature.point[1] = current_[1][i];
        feature.status[1] = secondStatuses_[i];
        feature.cameraIndex[1] = 1;
      }
    }
  }

  void createCandidates(const Tracker::Input &input, const std::vector<Feature> &previousTracks,
                        std::vector<Feature> &candidates, int minDistance,
                        TrackerVisualization *visualization) override {
    const auto &parameters = parameters_.tracker;
    candidates.clear();
    existing_.clear();
    for (const Feature &feature : previousTracks) {
      if (isValidStatus(feature.status[0])) existing_.push_back(feature.point[0]);
    }
    if (visualization) visualization->detectionMasks.resize(2);

    const std::array<const Frame *, 2> pair = pairOf(*input.frameSet);
    const Frame &first = *pair[0];
    if (!first.bitmap) util::throwError("Cannot detect corners in a frame without a bitmap.");
    if (!detector_) {
      detector_ = FeatureDetector::create(first.cameraWidth(), first.cameraHeight(), parameters,
                                          nullptr, 0);
    }
    // An alias of the work buffer: the detector writes the corners straight to where the
    // reprojection reads them.
    std::vector<Feature::Point> &corners = current_[0];
    detector_->detect(*first.bitmap, corners, existing_, minDistance, visualization);
    if (subPixelAdjuster_ && !corners.empty()) {
      cvCorners_.resize(corners.size());
      for (std::size_t k = 0; k < corners.size(); ++k) {
        cvCorners_[k] = cv::Point2f(corners[k].x, corners[k].y);
      }
      subPixelAdjuster_->adjust(first.bitmap->asOpenCvMat(), cvCorners_);
      for (std::size_t k = 0; k < corners.size(); ++k)
        corners[k] = {cvCorners_[k].x, cvCorners_[k].y};
    }

    // Nothing was followed for a new corner, so it counts as tracked in the camera that found it.
    firstStatuses_.assign(corners.size(), STATUS_TRACKED);
    reprojectByDepth(corners, current_[1], secondStatuses_, pair[1]->depthFrame.get(),
                     pair[1]->camera.get(), secondFromFirst(first, *pair[1]));

    for (std::size_t i = 0; i < corners.size(); ++i) {
      Feature candidate;
      candidate.point[0] = corners[i];
      candidate.point[1] = current_[1][i];
      // A corner without a depth observation then ends with statuses (3, 0) and camera indices (0,
      // -1). It is still appended, so callers must check the first status. With keepMonoTracks it
      // stays as (1, 3) and (0, 1).
      if (!parameters.keepMonoTracks && !isValidStatus(secondStatuses_[i]))
        firstStatuses_[i] = STATUS_FLOW;
      candidate.status = {{firstStatuses_[i], 0}};
      candidate.cameraIndex = {{0, -1}};
      if (isValidStatus(firstStatuses_[i])) {
        candidate.status[1] = secondStatuses_[i];
        candidate.cameraIndex[1] = 1;
      }
      candidates.push_back(candidate);
    }
  }

 private:
  // (colour frame, depth frame); an index beyond the set is std::out_of_range.
  std::array<const Frame *, 2> pairOf(const FrameSet &frameSet) const {
    return useSecondPair_ ? frameSet.getSecondFramePair() : frameSet.getFirstFramePair();
  }

  const odometry::Parameters &parameters_;
  const std::unique_ptr<OpticalFlow> opticalFlow_;
  const std::unique_ptr<ImagePyramid::Factory> pyramidFactory_;
  // Null when the parameters ask for no sub-pixel iterations.
  std::unique_ptr<SubPixelAdjuster> subPixelAdjuster_;
  // Made by the first candidate request, for the colour camera's size.
  std::unique_ptr<FeatureDetector> detector_;
  const bool useSecondPair_;

  // Work buffers, reused from call to call; index 0 the colour camera, 1 the
  // depth camera.
  std::vector<int> ids_;
  std::vector<int> firstStatuses_;
  std::vector<int> secondStatuses_;
  std::array<std::vector<Feature::Point>, 2> previous_;
  std::array<std::vector<Feature::Point>, 2> current_;
  std::vector<Feature::Point> existing_;
  std::vector<cv::Point2f> cvCorners_;
};

}  // namespace

std::unique_ptr<TrackerRgbd> TrackerRgbd::create(const odometry::Parameters &parameters,
                                                 bool useSecondPair) {
  return std::make_unique<TrackerRgbdImpl>(parameters, useSecondPair);
}

}  // namespace tracker
