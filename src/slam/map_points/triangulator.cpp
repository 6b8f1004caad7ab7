/*
 * Makes map points from matched key points, either across two key frames of one camera or within
 * one frame set. The mono path takes pairs from the epipolar search, reduces them to one partner
 * per key point, triangulates them and checks the error in both views. The stereo path picks
 * candidates, obtains their second view by optical flow or their distance from a depth frame, and
 * applies a distance window. Both draw ids from the caller's counter and add points through
 * addTriangulatedMapPoint. The buffers are members reused between calls, so one instance cannot
 * run two calls at once.
 */
#include "slam/map_points/triangulator.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "parameters/parameters.hpp"
#include "slam/camera/camera.hpp"
#include "slam/descriptors/descriptor_source.hpp"
#include "slam/map/map.hpp"
#include "slam/map_points/mono_epipolar_search.hpp"
#include "slam/map_points/triangulated_map_point.hpp"
#include "slam/map_points/two_view_triangulation.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/image_pyramid.hpp"
#include "tracker/tracking/feature.hpp"
#include "tracker/tracking/optical_flow.hpp"
#include "util/logging.hpp"

namespace slam {

Triangulator::~Triangulator() = default;

void triangulationFrames(const tracker::FrameSet &frameSet,
                         std::vector<const tracker::Frame *> &frames) {
  if (frameSet.hasTrackingCameraFrame()) {
    frameSet.getTrackingCameraFrames(frames);
  } else {
    frameSet.getImageFrames(frames);
  }
}

namespace {

// Distance window of the mono triangulation: the reprojection test decides.
constexpr double MONO_MAX_DISTANCE = 1e100;

// Holds the reusable buffers of both paths. The overlap rectangle is taken once from the frame set
// given at construction, whereas the frame pointers are renewed on each stereo call.
class TriangulatorImpl : public Triangulator {
 public:
  TriangulatorImpl(const tracker::FrameSet &frameSet, std::uint32_t *counter,
                   const odometry::Parameters &parameters)
      : parameters_(parameters),
        counter_(counter),
        pyramidFactory_(tracker::ImagePyramid::Factory::create(parameters.tracker)),
        flow_(tracker::OpticalFlow::create(parameters.tracker)),
        search_(parameters) {
    triangulationFrames(frameSet, frames_);
    std::vector<tracker::FrameOverlap> overlaps;
    tracker::FrameSet::getOverlappingFramePairs(frames_, overlaps);
    for (const tracker::FrameOverlap &o : overlaps) {
      // The rectangle is later compared with camera 0's key points. If no such pair is found,
      // overlap_ stays empty and the overlap test lets every key point through.
      if (o.frameIndex == 1 && o.otherFrameIndex == 0) {
        overlap_ = std::array<float, 4>{o.x0, o.y0, o.x1, o.y1};
        break;
      }
    }
  }

  std::size_t triangulateMono(Map &map, const Camera &camera, float focalLength,
                              int32_t previousKeyFrameId, int32_t currentKeyFrameId,
                              const SingleCameraDescriptorSource &previous,
                              const SingleCameraDescriptorSource &current,
                              const util::SE3d &previousInCurrent) override {
    const double e = parameters_.slam.triangulationMaxRayError;
    const double e2 = e * e;
    // camera.pose maps key frame to camera coordinates, so P goes from the previous camera through
    // both key frames to the current camera, and Q goes back.
    const util::SE3d P = camera.pose * previousInCurrent * camera.pose.inverse();
    const util::SE3d Q = P.inverse();
    const KeyFrame &keyFrame = map.keyFrame(currentKeyFrameId, true);
    // The squared length 1e-12 is a movement of 1e-6. Without a baseline the two rays carry no
    // depth.
    if (P.translation.squaredNorm() < 1e-12) return 0;

    const std::vector<cv::DMatch> &found = search_.computeMatches(
        map, currentKeyFrameId, previous, current, camera, focalLength, previousInCurrent);
    // The matches are copied because the search owns its list, while this one is sorted, shortened
    // and edited.
    matches_.assign(found.begin(), found.end());
    std::stable_sort(matches_.begin(), matches_.end(),
                     [](const cv::DMatch &a, const cv::DMatch &b) { return a.distance < b.distance; });
    usedPrevious_.assign(previous.size(), 0);
    usedCurrent_.assign(current.size(), 0);
    std::size_t out = 0;
    for (const cv::DMatch &m : matches_) {
      const std::size_t p = static_cast<std::size_t>(m.trainIdx);
      const std::size_t c = static_cast<std::size_t>(m.queryIdx);
      // Greedy one-to-one choice in order of descriptor distance. Given pairs (p0, c0) at 10, (p0,
      // c1) at 12 and (p1, c1) at 15, the first and third stay: the second is refused because p0
      // is taken, and it does not reserve c1. A pair that fails triangulation below does not
      // release its key points for another partner.
      if (usedPrevious_.at(p) || usedCurrent_.at(c)) continue;
      usedPrevious_[p] = 1;
      usedCurrent_[c] = 1;
      matches_[out++] = m;
    }
    matches_.resize(out);

    usedKeyPoints_.assign(current.size(), false);
    const bool previousInMap = map.findKeyFrame(previousKeyFrameId, true) != nullptr;
    std::size_t count = 0;
    for (cv::DMatch &m : matches_) {
      const SourceKeyPoint &u = previous.keyPoint(static_cast<std::size_t>(m.trainIdx));
      const SourceKeyPoint &v = current.keyPoint(static_cast<std::size_t>(m.queryIdx));
      Eigen::Vector3d bPrevious, bCurrent;
      Eigen::Vector2f modelPrevious, modelCurrent;
      if (!camera.model->pixelToBearing({u.x, u.y}, bPrevious, &modelPrevious)) continue;
      if (!camera.model->pixelToBearing({v.x, v.y}, bCurrent, &modelCurrent)) continue;
      Eigen::Vector3d X;
      // The current camera is view A, so X is in its coordinates. The lower bound 0 rejects just a
      // point at the camera centre, and the upper bound still has a finite square (1e200), so the
      // window's comparison stays valid.
      if (!triangulateWeightedMidpoint(bCurrent, bPrevious, P, X, 0.0, MONO_MAX_DISTANCE)) {
        continue;
      }
      const Eigen::Vector3d XPrevious = Q.transformPoint(X);
      Eigen::Vector2f pixel;
      // The pixel values are not used; these calls drop points that the camera model cannot
      // project in either view.
      if (!camera.model->bearingToPixel(XPrevious, pixel)) continue;
      if (!camera.model->bearingToPixel(X, pixel)) continue;
      // Compares the measured and triangulated rays on the plane z = 1. An offset of (0.003,
      // 0.004) gives 0.000025, which passes a triangulationMaxRayError of 0.01 because that is
      // squared to 0.0001. The worse of the two views decides.
      const double ePrevious =
          (bPrevious.head<2>() / bPrevious.z() - XPrevious.head<2>() / XPrevious.z()).squaredNorm();
      const double eCurrent =
          (bCurrent.head<2>() / bCurrent.z() - X.head<2>() / X.z()).squaredNorm();
      const double error = std::max(ePrevious, eCurrent);
      if (!(error <= e2)) continue;

      int32_t id = 0;
      MapPointObservation &o = addTriangulatedMapPoint(
          map, *counter_, keyFrame, camera, X, current, static_cast<std::size_t>(m.queryIdx),
          focalLength, parameters_.slam.orbScaleFactor, id);
      o.flag = false;
      // The depth stored is the distance along the ray, not the z coordinate. The previous view
      // below gets its own distance, measured from its own camera.
      o.depth = static_cast<float>(X.norm());
      o.keyPoints.push_back({camera.id, modelCurrent.x(), modelCurrent.y()});
      // The previous key frame may have left the map (or there is none).
      if (previousInMap) {
        MapPointObservation &op = map.addObservation(previousKeyFrameId, id);
        op.flag = false;
        op.depth = static_cast<float>(XPrevious.norm());
        op.keyPoints.push_back({camera.id, modelPrevious.x(), modelPrevious.y()});
      }
      m.distance = static_cast<float>(error);
      usedKeyPoints_[static_cast<std::size_t>(m.queryIdx)] = true;
      ++count;
    }
    return count;
  }

  std::size_t triangulateStereo(Map &map, const tracker::FrameSet &frameSet, const Camera &camera0,
                                const Camera &camera1, float focalLength,
                                const SingleCameraDescriptorSource &source,
                                SingleCameraDescriptorSource &leftover,
                                std::vector<int32_t> &createdIds,
                                const KeyFrame &keyFrame) override {
    const double e = parameters_.slam.triangulationMaxRayError;
    const double e2 = e * e;
    const double minDistance = parameters_.odometry.minTriangulationDistance;
    const double maxDistance = parameters_.odometry.maxTriangulationDistance;
    // R10 takes camera 0 coordinates to camera 1, and R01 takes them back; the key frame pose
    // cancels out.
    const util::SE3d R10 = camera1.pose * camera0.pose.inverse();
    const util::SE3d R01 = R10.inverse();
    // The frames of the set at hand: frame sets are pooled, so frames taken
    // from an earlier set would show other images.
    triangulationFrames(frameSet, frames_);
    const tracker::DepthFrame *depth =
        frames_.empty() || frames_[0] == nullptr ? nullptr : frames_[0]->depthFrame.get();
    // A depth frame replaces the second view unless stereoKeyPointPairs asks for key points in
    // both cameras, which a depth reading cannot supply.
    const bool depthMode = depth != nullptr && !parameters_.slam.stereoKeyPointPairs;
    // Key points are sorted into candidates and leftovers only under these two settings; otherwise
    // all go on as candidates and leftover stays empty.
    const bool restrict =
        parameters_.slam.stereoLocalMapSearch || parameters_.slam.matchPreviousKeyframeFeatures;
    const bool predict = !depthMode && parameters_.slam.triangulationPredictSecondView;
    const double predictionDepth = parameters_.tracker.defaultFeatureDepth;

    leftover.clear();
    // Filled before the early returns, so the caller gets one entry per source key point even when
    // no map point is made.
    createdIds.assign(source.size(), -1);
    points0_.clear();
    points1_.clear();
    status_.clear();
    candidateSource_.clear();
    for (std::size_t i = 0; i < source.size(); ++i) {
      const SourceKeyPoint &k = source.keyPoint(i);
      if (restrict) {
        bool candidate;
        if (depthMode) {
          candidate = depth->getDepth({k.x, k.y}) > 0.0f;
        } else {
          // The rectangle is half open: with x from 100 to 500, a key point at 100 is a candidate
          // and one at 500 is not.
          candidate = !overlap_ || ((*overlap_)[0] <= k.x && k.x < (*overlap_)[2] &&
                                    (*overlap_)[1] <= k.y && k.y < (*overlap_)[3]);
        }
        if (!candidate) {
          leftover.appendKeyPoint(source, i);
          continue;
        }
      }
      if (predict) {
        Eigen::Vector3d bearing;
        Eigen::Vector2f guess;
        if (!camera0.model->pixelToBearing({k.x, k.y}, bearing)) continue;
        // The guess for the flow is where the key point would appear in camera 1 if it lay at the
        // default depth. A key point without a guess is dropped before any of the parallel lists
        // grows, so index k means the same key point in all of them. It goes neither to leftover
        // nor to createdIds.
        if (!camera1.model->bearingToPixel(R10.transformPoint(bearing * predictionDepth), guess)) {
          continue;
        }
        points1_.push_back({guess.x(), guess.y()});
      }
      points0_.push_back({k.x, k.y});
      // In depth mode no flow runs to set the status, so the points are marked as tracked here to
      // pass the check in the loop below.
      status_.push_back(depthMode ? tracker::STATUS_TRACKED : tracker::STATUS_NONE);
      candidateSource_.push_back(i);
    }
    if (points0_.empty()) return 0;

    if (depthMode) {
      points1_ = points0_;
    } else {
      if (frames_.size() < 2 || frames_[0] == nullptr || frames_[1] == nullptr) return 0;
      // With predict set, points1_ already holds one starting guess per point in points0_;
      // otherwise it arrives empty.
      flow_->compute(pyramidAt(frameSet, 0), pyramidAt(frameSet, 1), points0_, points1_, status_,
                     predict, -1);
    }

    std::size_t count = 0;
    for (std::size_t k = 0; k < points0_.size(); ++k) {
      if (status_[k] != tracker::STATUS_TRACKED) continue;
      const Eigen::Vector2f p0(points0_[k].x, points0_[k].y);
      Eigen::Vector3d b0, b1;
      Eigen::Vector2f model0, model1;
      if (!camera0.model->pixelToBearing(p0, b0, &model0)) continue;
      Eigen::Vector3d X;
      if (depthMode) {
        const double L = depth->getDepth(p0);
        // Same limits as in triangulateWeightedMidpoint: the minimum is excluded and the maximum
        // included. Written as a negation, the test also rejects a NaN depth.
        if (!(L > minDistance && L <= maxDistance)) continue;
        X = L * b0;
      } else {
        const Eigen::Vector2f p1(points1_[k].x, points1_[k].y);
        if (!camera1.model->pixelToBearing(p1, b1, &model1)) continue;
        if (!triangulateWeightedMidpoint(b0, b1, R01, X, minDistance, maxDistance)) continue;
        const Eigen::Vector3d X1 = R10.transformPoint(X);
        // Here the rays are compared as unit vectors, so the squared error is close to the squared
        // angle in radians. This differs from the mono path, which compares on the plane z = 1.
        const double error = std::max((X1.normalized() - b1).squaredNorm(),
                                      (X.normalized() - b0).squaredNorm());
        if (!(error <= e2)) continue;
      }
      // Skipped key points make k differ from the source index. If key point 0 was left over, k =
      // 0 stands for key point 1, and both the descriptors and createdIds need the latter.
      const std::size_t i = candidateSource_[k];
      int32_t id = 0;
      MapPointObservation &o =
          addTriangulatedMapPoint(map, *counter_, keyFrame, camera0, X, source, i, focalLength,
                                  parameters_.slam.orbScaleFactor, id);
      o.depth = static_cast<float>(X.norm());
      o.keyPoints.push_back({camera0.id, model0.x(), model0.y()});
      // The flag is true when the observation holds camera 0's key point alone and false when
      // camera 1's is added. model1 is set only in the flow branch, which is the one that reaches
      // the else.
      if (depthMode || !parameters_.slam.stereoKeyPointPairs) {
        o.flag = true;
      } else {
        o.flag = false;
        o.keyPoints.push_back({camera1.id, model1.x(), model1.y()});
      }
      createdIds[i] = id;
      ++count;
    }
    return count;
  }

  cv::Mat visualize(const cv::Mat &image) const override { return image.clone(); }

 private:
  // The pyramid of frame i. A pooled frame set keeps its pixels in its
  // images and its frames have no bitmap: the pyramid is then built here.
  const tracker::ImagePyramid &pyramidAt(const tracker::FrameSet &frameSet, std::size_t i) {
    // Index i must be 0 or 1, since imagePyramids_ has two slots, and frames_[i] must not be null;
    // triangulateStereo checks this before the call.
    const tracker::Frame &frame = *frames_[i];
    if (frame.bitmap) {
      frame.ensurePyramid(*pyramidFactory_);
      return *frame.pyramid;
    }
    const cv::Mat *image = frameSet.imageMatAt(i, imageScratch_);
    if (image == nullptr) {
      util::throwError("Cannot build an image pyramid of a frame without a bitmap.");
    }
    // The member keeps the pyramid alive behind the returned reference until the next build for
    // the same i. Separate slots let both pyramids exist during one flow call.
    imagePyramids_[i] = pyramidFactory_->buildFromMat(*image);
    return *imagePyramids_[i];
  }

  const odometry::Parameters &parameters_;
  std::uint32_t *counter_;
  std::unique_ptr<tracker::ImagePyramid::Factory> pyramidFactory_;
  std::unique_ptr<tracker::OpticalFlow> flow_;
  // Borrowed pointers, good as long as the frame set they came from keeps its frames.
  std::vector<const tracker::Frame *> frames_;
  tracker::FrameSet::FrameList imageScratch_;
  std::array<std::shared_ptr<tracker::ImagePyramid>, 2> imagePyramids_;
  std::optional<std::array<float, 4>> overlap_;
  MonoEpiploarReprojectionErrorSearch search_;
  std::vector<bool> usedKeyPoints_;
  std::vector<std::uint8_t> usedPrevious_, usedCurrent_;
  std::vector<cv::DMatch> matches_;
  std::vector<tracker::Feature::Point> points0_, points1_;
  std::vector<int> status_;
  // Maps a position in points0_, points1_ and status_ to the key point index in the source.
  std::vector<std::size_t> candidateSource_;
};

}  // namespace

std::unique_ptr<Triangulator> createTriangulator(const tracker::FrameSet &frameSet,
                                                 std::uint32_t *counter,
                                                 const odometry::Parameters &parameters) {
  return std::make_unique<TriangulatorImpl>(frameSet, counter, parameters);
}

}  // namespace slam
