/*
 * Finds the older key frame that shows the same place as a new one, together with the map-point
 * pairs that support it. Both matching entry points only choose candidate map points; one shared
 * routine then tries the key frame's own pose, a global descriptor search, or both in that order.
 * Either way a pose hypothesis must survive a reprojection search, a robust estimate and a vote
 * among older key frames before the result names one. Candidates and matches live in members that
 * the steps hand to one another, so the call order matters.
 */
#include "slam/loop_closure/re_recognition.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/camera/camera.hpp"
#include "slam/descriptors/descriptors.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/matching/reprojection_search.hpp"

namespace slam {

ReRecognition::~ReRecognition() = default;

namespace {

// Key frames sharing at least this many map points are the local map.
constexpr int32_t COVISIBLE_MIN_SHARED = 50;

// Failure stages sent to the debug publisher; success sends nothing. A failed attempt at the prior
// pose is reported even when the global search then succeeds.
enum Outcome {
  NO_CANDIDATES = 1,
  TOO_FEW_GLOBAL_MATCHES = 2,
  TOO_FEW_REPROJECTION_MATCHES = 3,
  VERIFICATION_FAILED = 4,
  TOO_FEW_VOTES = 5,
};

class ReRecognitionImpl : public ReRecognition {
 public:
  ReRecognitionImpl(const odometry::Parameters &parameters, DebugPublisher *debugPublisher)
      : parameters_(parameters.slam),
        debugPublisher_(debugPublisher),
        descriptors_(createDescriptors(parameters)),
        reprojectionSearch_(createReprojectionSearch(parameters.slam)),
        ransac_(createLoopClosureRansac(parameters, debugPublisher)),
        mapSearch_(createMapSearch()) {}

  void matchMapPointsOutsideLocalMap(Map &map, const KeyFrame &keyFrame, const Camera &camera,
                                     bool usePosePrior, bool useGlobalSearch,
                                     Result &result) override {
    result.matches.clear();
    result.keyFrame = nullptr;

    localKeyFrames_.clear();
    mapSearch_->forEachCovisibleKeyFrame(
        map, keyFrame.id, [this](int32_t id) { localKeyFrames_.insert(id); }, COVISIBLE_MIN_SHARED);
    // Seeding with the key frame's own points keeps them out of the candidates; the insert below
    // also considers each older point once, however many key frames observe it.
    seen_.clear();
    for (int32_t id : map.keyFrameMapPoints(keyFrame.id)) seen_.insert(id);

    candidates_.clear();
    const double minGap = static_cast<double>(parameters_.reRecognitionMinTimeGap);
    for (const auto &entry : map.keyFrames()) {
      const KeyFrame &other = entry.second;
      // Ends the whole walk instead of skipping one key frame, which relies on the map listing key
      // frames from oldest to newest. With a gap of 10 s and a key frame at 100 s, the walk stops
      // at the first one later than 90 s.
      if (minGap > std::abs(other.time - keyFrame.time)) break;
      if (localKeyFrames_.contains(other.id)) continue;
      for (int32_t id : map.keyFrameMapPoints(other.id)) {
        if (!seen_.insert(id).second) continue;
        if (!lastSearch_.contains(id)) candidates_.push_back(id);
      }
    }

    const util::SE3d worldToCamera = camera.pose * keyFrame.pose.inverse();
    const Eigen::Vector3d centre = worldToCamera.inverse().translation;
    // A larger dot product means a smaller angle: a limit of 60 degrees gives 0.5, and a direction
    // 45 degrees off (0.71) passes.
    const float viewCos = static_cast<float>(std::cos(
        static_cast<double>(descriptors_->properties().maxViewAngleDegrees()) * M_PI / 180.0));
    size_t kept = 0;
    for (int32_t id : candidates_) {
      if (isVisible(map, id, worldToCamera, centre, *camera.model, viewCos)) {
        candidates_[kept++] = id;
      }
    }
    candidates_.resize(kept);
    matchCandidates(map, keyFrame, camera, usePosePrior, useGlobalSearch, result);
  }

  // No time-gap, covisibility or viewing test narrows the candidates here, and the key frame's own
  // pose is not tried. The vote at the end still ignores key frames within the time gap.
  void matchAllMapPoints(Map &map, const KeyFrame &keyFrame, const Camera &camera,
                         Result &result) override {
    result.matches.clear();
    result.keyFrame = nullptr;
    candidates_.clear();
    for (const auto &entry : map.mapPoints()) {
      if (map.hasDescriptors(entry.first)) candidates_.push_back(entry.first);
    }
    matchCandidates(map, keyFrame, camera, false, true, result);
  }

  bool wasMapPointMatched(int32_t mapPointId) const override {
    return reprojectionSearch_->wasMapPointMatched(mapPointId);
  }

  cv::Mat visualize(const cv::Mat &image) override { return image; }

 private:
  static bool isVisible(const Map &map, int32_t id, const util::SE3d &worldToCamera,
                        const Eigen::Vector3d &centre, const Camera::Model &model, float viewCos) {
    if (!map.hasDescriptors(id)) return false;
    const Eigen::Vector3d &position = map.mapPoint(id).position;
    Eigen::Vector2f modelPoint;
    if (!model.bearingToModel(worldToCamera.rotation * position + worldToCamera.translation,
                              modelPoint)) {
      return false;
    }
    Eigen::Vector3f v = (position - centre).cast<float>();
    // Scaling by the largest component before taking the norm keeps the squares from overflowing
    // or vanishing: (3, 0, 4) becomes (0.75, 0, 1), then (0.6, 0, 0.8). A point exactly at the
    // camera centre stays zero instead of being divided by zero.
    const float largest = v.cwiseAbs().maxCoeff();
    if (largest > 0.0f) {
      v /= largest;
      v /= v.norm();
    }
    for (const DescriptorObservationView &d : map.descriptors(id)) {
      if (v.x() * d.directionX + v.y() * d.directionY + v.z() * d.directionZ > viewCos) {
        return true;
      }
    }
    return false;
  }

  void report(int outcome) {
    if (debugPublisher_) debugPublisher_->setReRecognitionState(outcome);
  }

  void matchCandidates(Map &map, const KeyFrame &keyFrame, const Camera &camera, bool usePosePrior,
                       bool useGlobalSearch, Result &result) {
    result.matches.clear();
    result.keyFrame = nullptr;
    result.keyFramePose = keyFrame.pose;
    result.stats = DebugPublisher::CurrentLoopClosureStats();
    if (debugPublisher_) {
      result.stats.candidateMapPoints = static_cast<int64_t>(candidates_.size());
      int64_t withDescriptors = 0;
      for (int32_t id : map.keyFrameMapPoints(keyFrame.id)) {
        if (map.hasDescriptors(id)) ++withDescriptors;
      }
      result.stats.keyFrameMapPointsWithDescriptors = withDescriptors;
    }
    if (candidates_.empty()) {
      report(NO_CANDIDATES);
      return;
    }
    if (usePosePrior) {
      // Verification appends to this list, so leftovers of an earlier attempt would otherwise
      // count as matches.
      matches_.clear();
      if (verifyByReprojection(map, keyFrame, camera, keyFrame.pose, result)) {
        result.foundWithPosePrior = true;
        return;
      }
    }
    if (useGlobalSearch) {
      result.foundWithPosePrior = false;
      descriptors_->utils().matchMapPoints(map, keyFrame.id, candidates_, matches_,
                                           parameters_.descriptorMatchRatio);
      if (debugPublisher_) result.stats.descriptorMatches = static_cast<int64_t>(matches_.size());
      ransac_->estimatePose(map, keyFrame, camera, matches_, result.ransacResult);
      if (debugPublisher_) {
        result.stats.ransacInliers = static_cast<int64_t>(matches_.size());
        result.stats.solvedByPnp = result.ransacResult.solvedByPnp;
        result.stats.solvedByAlignment = result.ransacResult.solvedByAlignment;
      }
      // A refused estimate empties the list, so the size doubles as the acceptance test. An
      // accepted one can still fail here: 21 inliers with two dropped as duplicates leave 19, too
      // few for a minimum of 20.
      if (matches_.size() >= parameters_.loopClosureRansacMinInliers) {
        verifyByReprojection(map, keyFrame, camera,
                             keyFramePoseOf(result.ransacResult.pose, camera), result);
        return;
      }
      report(TOO_FEW_GLOBAL_MATCHES);
    }
  }

  // The estimate maps map coordinates into the camera; the key frame's pose
  // (key frame to map) follows through the camera's rig pose.
  static util::SE3d keyFramePoseOf(const util::SE3d &mapToCamera, const Camera &camera) {
    return (mapToCamera.inverse() * camera.pose).normalized();
  }

  // Adds the pairs found at the hypothesis to matches_, then lets estimatePose sort, filter and
  // deduplicate the union. On the global path the list still holds the descriptor inliers; at the
  // prior pose it starts empty. Returns true only once key frame, pose and matches are all set in
  // the result.
  bool verifyByReprojection(Map &map, const KeyFrame &keyFrame, const Camera &camera,
                            util::SE3d hypothesis, Result &result) {
    searchByReprojection(map, keyFrame, camera, hypothesis);
    matches_.insert(matches_.end(), searchMatches_.begin(), searchMatches_.end());
    if (debugPublisher_) result.stats.reprojectionMatches = static_cast<int64_t>(matches_.size());
    if (matches_.size() < parameters_.reRecognitionMinMatches) {
      report(TOO_FEW_REPROJECTION_MATCHES);
      return false;
    }
    ransac_->estimatePose(map, keyFrame, camera, matches_, result.verifiedRansacResult);
    if (debugPublisher_) result.stats.verifiedMatches = static_cast<int64_t>(matches_.size());
    if (matches_.size() < parameters_.reRecognitionMinInliers ||
        !result.verifiedRansacResult.success) {
      report(VERIFICATION_FAILED);
      return false;
    }
    hypothesis = keyFramePoseOf(result.verifiedRansacResult.pose, camera);
    result.ransacResult = result.verifiedRansacResult;
    KeyFrame *found = findLoopClosureKeyFrame(map, keyFrame, result);
    if (!found) {
      report(TOO_FEW_VOTES);
      return false;
    }
    result.keyFrame = found;
    result.keyFramePose = hypothesis;
    // The vote reads matches_, so the list can be handed over only now; the clear gives the
    // moved-from vector a defined state.
    result.matches = std::move(matches_);
    matches_.clear();
    return true;
  }

  void searchByReprojection(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                            const util::SE3d &hypothesis) {
    keyPoints_.clear();
    lastSearch_.clear();
    for (const MapPointObservation &observation : map.observations(keyFrame.id)) {
      if (observation.keyPoints.empty() || observation.keyPoints[0].cameraId != camera.id) {
        continue;
      }
      const int32_t id = observation.mapPointId;
      lastSearch_.insert(id);
      const ObservationKeyPoint &k = observation.keyPoints[0];
      Eigen::Vector2f pixel;
      if (!camera.model->modelToPixel(Eigen::Vector2f(k.x, k.y), pixel)) pixel = {-1.0f, -1.0f};
      // One entry per stored descriptor, each carrying the map point id as index, so a point with
      // several views can be matched through any of them.
      for (const DescriptorObservationView &view : map.descriptors(id)) {
        KeyPointWithDescriptorObservation entry;
        entry.x = pixel.x();
        entry.y = pixel.y();
        entry.index = id;
        entry.observation = view;
        keyPoints_.push_back(entry);
      }
    }
    keyFrameCopy_ = keyFrame;
    keyFrameCopy_.pose = hypothesis;
    reprojectionSearch_->searchByReprojection(
        map, keyFrameCopy_, camera, candidates_, keyPoints_,
        [this](const MapPoint &mapPoint) { return !lastSearch_.contains(mapPoint.id); }, false,
        searchMatches_);
    pairs_.clear();
    size_t kept = 0;
    for (const cv::DMatch &match : searchMatches_) {
      // queryIdx arrives as an index into keyPoints_ and leaves as a map point id. If entries 4
      // and 5 both belong to point 17 and both match older point 3, the pair (3, 17) is kept once,
      // with the distance of whichever came first.
      const int32_t current = keyPoints_.at(static_cast<size_t>(match.queryIdx)).index;
      if (!pairs_.insert({match.trainIdx, current}).second) continue;
      cv::DMatch m = match;
      m.queryIdx = current;
      searchMatches_[kept++] = m;
    }
    searchMatches_.resize(kept);
  }

  KeyFrame *findLoopClosureKeyFrame(Map &map, const KeyFrame &keyFrame, Result &result) {
    votes_.clear();
    const double minGap = static_cast<double>(parameters_.reRecognitionMinTimeGap);
    for (const cv::DMatch &match : matches_) {
      for (int32_t id : map.observingKeyFrames(match.trainIdx)) {
        if (id == keyFrame.id) continue;
        const KeyFrame &other = map.keyFrame(id);
        // An older point may also be observed by recent key frames; without this second gap test
        // they could win the vote and the loop would close onto the present neighbourhood.
        if (std::abs(other.time - keyFrame.time) < minGap) continue;
        ++votes_[id];
      }
    }
    int32_t leader = -1;
    int32_t best = 0;
    for (const auto &entry : votes_) {
      // Votes are visited in ascending id order and only a strictly higher count takes over, so a
      // tie goes to the lowest id: 7 votes for key frame 4, 7 for 9 and 6 for 12 choose 4.
      if (entry.second > best) {
        best = entry.second;
        leader = entry.first;
        if (debugPublisher_) {
          result.stats.bestVotes = best;
          result.stats.candidateDistance =
              (map.keyFrame(leader).pose.translation - keyFrame.pose.translation).norm();
        }
      }
    }
    // Without votes the leader is still -1. Refusing a count of 0 first also covers a configured
    // minimum of 0 and keeps the cast to unsigned valid.
    if (leader < 0 || best <= 0 || static_cast<uint32_t>(best) < parameters_.loopClosureMinVotes) {
      return nullptr;
    }
    return &map.keyFrame(leader);
  }

  const odometry::ParametersSlam &parameters_;
  DebugPublisher *debugPublisher_;
  std::unique_ptr<Descriptors> descriptors_;
  std::unique_ptr<ReprojectionSearch> reprojectionSearch_;
  std::unique_ptr<LoopClosureRansac> ransac_;
  std::unique_ptr<MapSearch> mapSearch_;

  std::map<int32_t, int32_t> votes_;
  absl::flat_hash_set<int32_t> lastSearch_;
  absl::flat_hash_set<int32_t> seen_;
  absl::flat_hash_set<int32_t> localKeyFrames_;
  absl::flat_hash_set<std::pair<int32_t, int32_t>> pairs_;
  std::vector<KeyPointWithDescriptorObservation> keyPoints_;
  std::vector<int32_t> candidates_;
  KeyFrame keyFrameCopy_;
  std::vector<cv::DMatch> matches_;
  std::vector<cv::DMatch> searchMatches_;
};

}  // namespace

std::unique_ptr<ReRecognition> createReRecognition(const odometry::Parameters &parameters,
                                                   DebugPublisher *debugPublisher) {
  return std::make_unique<ReRecognitionImpl>(parameters, debugPublisher);
}

}  // namespace slam
