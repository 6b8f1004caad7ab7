/*
 * Rejects tracks whose motion between two frame sets disagrees with a geometric model fitted by
 * RANSAC. filter splits the tracks into groups, first those seen by both cameras of a pair, then
 * the rest by camera. For each group it fills the parallel lists members_, points_ and mask_, lets
 * selectModel fit one model and set mask bits for the agreeing members, and marks the others
 * STATUS_RANSAC. Rays of current points are cached for the next call, which makes filter stateful:
 * the random generators, the cache and the last result carry over from call to call.
 */
#include "tracker/tracking/ransac_pipeline.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include <opencv2/calib3d.hpp>

#include "parameters/parameters.hpp"
#include "tracker/geom/absolute_pose.hpp"
#include "tracker/geom/relative_pose.hpp"
#include "tracker/geom/two_ray_triangulation.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/tracking/rot_ransac.hpp"
#include "tracker/tracking/stereo_upright.hpp"

namespace tracker {

namespace {

// The smallest samples that determine the models: three 2D-3D matches for a calibrated absolute
// pose, five point pairs for an essential matrix.
constexpr size_t MIN_ABSOLUTE_POSE_POINTS = 3;
constexpr size_t MIN_RELATIVE_POSE_POINTS = 5;

bool hasCameras(const std::vector<const Frame *> &frames) {
  for (const Frame *frame : frames) {
    if (!frame || !frame->camera) return false;
  }
  return true;
}

Eigen::Vector2d toVector(const Feature::Point &p) { return Eigen::Vector2d(p.x, p.y); }

// Rays (and so normalised image points) of the current frames of one call,
// read back by the next call, whose earlier frames are those frames: most
// tracks' earlier points are then not undistorted again. An entry is keyed by
// the camera object and the exact bits of the pixel, and the cameras of a
// generation are held, so that no other camera can take over a recorded
// address: a hit is the value the camera itself would give.
class NormalizedPointCache {
 public:
  // The camera's pixelToRay of `pixel`: read from the previous generation when
  // it holds it, computed otherwise; recorded into the current generation when
  // `record` is set.
  bool ray(const std::shared_ptr<const Camera> &camera, const Feature::Point &pixel,
           Eigen::Vector3d &ray, bool record) {
    Entry key{camera.get(), bitsOf(pixel.x), bitsOf(pixel.y), false, Eigen::Vector3d::Zero()};
    // Binary search is valid because nextGeneration sorted this list with the same ordering.
    // Duplicate keys do no harm, since equal keys carry equal rays.
    const auto found = std::lower_bound(previous_.begin(), previous_.end(), key, before);
    if (found != previous_.end() && !before(key, *found)) {
      key = *found;
    } else {
      // Failures are stored too, with ok false, so a pixel without a ray is not tried again by the
      // next call.
      key.ok = camera->pixelToRay(toVector(pixel), key.ray);
    }
    if (record) {
      current_.push_back(key);
      // Holds one reference per distinct camera. The entries keep bare pointers, which stay unique
      // only while these references live.
      if (std::find(currentCameras_.begin(), currentCameras_.end(), camera) ==
          currentCameras_.end()) {
        currentCameras_.push_back(camera);
      }
    }
    ray = key.ray;
    return key.ok;
  }

  // The camera's pixelToNormalized of `pixel`, from its ray as above.
  bool normalize(const std::shared_ptr<const Camera> &camera, const Feature::Point &pixel,
                 Eigen::Vector2d &normalized, bool record) {
    Eigen::Vector3d r;
    return ray(camera, pixel, r, record) && toNormalized(r, normalized);
  }

  // Camera::pixelToNormalized's step from the ray.
  static bool toNormalized(const Eigen::Vector3d &ray, Eigen::Vector2d &normalized) {
    // Written as a negation so that a NaN depth is refused along with zero and negative ones. A
    // ray (0.2, -0.1, 0.5) gives (0.4, -0.2).
    if (!(ray.z() > 0.0)) return false;
    normalized = ray.head<2>() / ray.z();
    return true;
  }

  // Ends a call: what it recorded is what the next call can read.
  void nextGeneration() {
    // Sorting once here makes the lookups of the next call logarithmic. Swapping and then clearing
    // keeps the storage of both lists and releases the cameras of the generation before.
    std::sort(current_.begin(), current_.end(), before);
    previous_.swap(current_);
    previousCameras_.swap(currentCameras_);
    current_.clear();
    currentCameras_.clear();
  }

  void reserve(size_t count) {
    previous_.reserve(count);
    current_.reserve(count);
  }

 private:
  struct Entry {
    const Camera *camera;
    uint32_t x;
    uint32_t y;
    bool ok;
    Eigen::Vector3d ray;
  };

  // Comparing bits instead of floats gives a strict order even for NaN, which sorting and
  // searching need. The cost is that 0.0 and -0.0 are different keys, which merely means one more
  // computation.
  static uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
  }

  static bool before(const Entry &a, const Entry &b) {
    // std::less orders unrelated pointers consistently, which the built-in < does not promise.
    if (a.camera != b.camera) return std::less<const Camera *>()(a.camera, b.camera);
    if (a.x != b.x) return a.x < b.x;
    return a.y < b.y;
  }

  std::vector<Entry> previous_;
  std::vector<Entry> current_;
  std::vector<std::shared_ptr<const Camera>> previousCameras_;
  std::vector<std::shared_ptr<const Camera>> currentCameras_;
};

// Owns the estimators and the work lists shared by all groups. The lists are overwritten group by
// group, so a pointer or index into them is valid only until the next clearGroup.
class RansacPipelineImplementation : public RansacPipeline {
 public:
  explicit RansacPipelineImplementation(const odometry::Parameters &parameters)
      : parameters_(&parameters) {
    const auto &tracker = parameters.tracker;
    // The engine and the two estimator generators start from the same seed but advance separately.
    // How many draws one model takes therefore does not shift the random samples of the others.
    const uint32_t seed = static_cast<uint32_t>(parameters.odometry.randomSeed);
    engine_.seed(seed);

    relativeOptions_.rng = std::make_shared<geom::RandomNumberGenerator>(seed);
    relativeOptions_.errorThreshold = tracker.fivePointErrorThreshold;
    relativeOptions_.failureProbability = tracker.fivePointFailureProbability;
    relativeOptions_.minInlierRatio = tracker.ransacMinInlierRatio;
    relativeOptions_.minIterations = tracker.fivePointMinIterations;
    relativeOptions_.maxIterations = tracker.fivePointMaxIterations;
    relativeOptions_.useMle = tracker.fivePointUseMle;
    relativeOptions_.countExtraSample = false;

    absoluteOptions_.rng = std::make_shared<geom::RandomNumberGenerator>(seed);
    absoluteOptions_.errorThreshold = tracker.stereoPoseErrorThreshold;
    absoluteOptions_.failureProbability = tracker.stereoPoseFailureProbability;
    absoluteOptions_.minInlierRatio = tracker.ransacMinInlierRatio;
    absoluteOptions_.minIterations = tracker.stereoPoseMinIterations;
    absoluteOptions_.maxIterations = tracker.stereoPoseMaxIterations;
    absoluteOptions_.useMle = tracker.stereoPoseUseMle;
    absoluteOptions_.countExtraSample = false;

    // Exists only when the flag is set at construction. selectModel dereferences it under the same
    // flag, read again through parameters_, so the flag must not be switched on later.
    if (tracker.useUprightStereoRansac) upright_ = StereoUpright2p::create(parameters);
    rotation_ = RotRansac::create(parameters);

    // Room for every track from the start: no list grows while tracking.
    const size_t room = static_cast<size_t>(std::max(0, tracker.maxTracks));
    members_.reserve(room);
    for (auto &list : points_) list.reserve(room);
    absoluteData_.reserve(room);
    absoluteIndices_.reserve(room);
    relativeData_.reserve(room);
    relativeIndices_.reserve(room);
    previousRays_.reserve(room);
    currentRays_.reserve(room);
    rayPairOk_.reserve(room);
    // Both slots of every track in the worst case.
    normalizedPoints_.reserve(2 * room);
  }

  void filter(const std::vector<Feature> &previousTracks, std::vector<Feature> &currentTracks,
              const std::vector<size_t> &trackIndices,
              const std::vector<const Frame *> &previousFrames,
              const std::vector<const Frame *> &currentFrames,
              const std::vector<std::pair<size_t, size_t>> &cameraPairs,
              const CameraPosePair *cameraPoses) override {
    const auto &tracker = parameters_->tracker;
    if (!tracker.useStereoPoseRansac && !tracker.useUprightStereoRansac && !tracker.useMonoRansac) {
      return;
    }
    // With one camera there are no stereo groups, so without the mono check nothing could be
    // tested.
    if (!tracker.useMonoRansac && previousFrames.size() == 1) return;

    // Indexed like previousTracks. Entry i of trackIndices gives the place of the same track in
    // currentTracks, which may be ordered differently.
    handled_.assign(previousTracks.size(), false);

    // Stereo phase: tracks followed by both cameras of a pair.
    for (const auto &pair : cameraPairs) {
      const size_t first = pair.first;
      const size_t second = pair.second;
      // Accepts a pair in ascending order only: (0, 1) is processed, while (1, 0) and (0, 0) are
      // skipped.
      if (first >= second) continue;
      clearGroup();
      for (size_t i = 0; i < previousTracks.size(); ++i) {
        const Feature &previous = previousTracks[i];
        const Feature &current = currentTracks.at(trackIndices.at(i));
        // Both sides are widened to a signed type so that a camera index of -1 matches no camera.
        // Compared as unsigned, it would become a very large number.
        if (static_cast<int64_t>(current.cameraIndex[0]) != static_cast<int64_t>(first) ||
            static_cast<int64_t>(current.cameraIndex[1]) != static_cast<int64_t>(second) ||
            !isValidStatus(current.status[0]) || !isValidStatus(current.status[1]) ||
            !isValidStatus(previous.status[0]) || !isValidStatus(previous.status[1])) {
          continue;
        }
        // Set before any model has run, so a track rejected here is not given a second chance in
        // the mono phase.
        handled_[i] = true;
        members_.push_back(i);
        points_[0].push_back(previous.point[0]);
        points_[1].push_back(current.point[0]);
        points_[2].push_back(previous.point[1]);
        points_[3].push_back(current.point[1]);
      }
      if (members_.empty()) continue;
      groupPrevious_ = {previousFrames.at(first), previousFrames.at(second)};
      groupCurrent_ = {currentFrames.at(first), currentFrames.at(second)};
      // The mask starts as all rejected. A group whose model fails, or to which no model applies,
      // therefore loses every member.
      mask_.assign(members_.size(), false);
      selectModel(cameraPoses);
      for (size_t k = 0; k < members_.size(); ++k) {
        if (mask_[k]) continue;
        // Both slots fall together, even when the model that judged them looked at the first
        // camera's points alone.
        Feature &track = currentTracks[trackIndices[members_[k]]];
        track.status[0] = STATUS_RANSAC;
        track.status[1] = STATUS_RANSAC;
      }
    }

    // Mono phase: every other track, grouped by the camera of its first slot.
    for (size_t camera = 0; camera < previousFrames.size(); ++camera) {
      clearGroup();
      for (size_t j = 0; j < previousTracks.size(); ++j) {
        if (handled_[j]) continue;
        const Feature &current = currentTracks.at(trackIndices.at(j));
        if (static_cast<int64_t>(current.cameraIndex[0]) != static_cast<int64_t>(camera) ||
            !isValidStatus(current.status[0])) {
          continue;
        }
        members_.push_back(j);
        points_[0].push_back(previousTracks[j].point[0]);
        points_[1].push_back(current.point[0]);
      }
      if (members_.empty()) continue;
      groupPrevious_ = {previousFrames[camera]};
      groupCurrent_ = {currentFrames.at(camera)};
      mask_.assign(members_.size(), false);
      selectModel(cameraPoses);
      for (size_t k = 0; k < members_.size(); ++k) {
        if (!mask_[k]) currentTracks[trackIndices[members_[k]]].status[0] = STATUS_RANSAC;
      }
    }
    handled_.clear();
    // Must follow both phases: they still read the previous generation, and the points they record
    // must end up in one sorted list.
    normalizedPoints_.nextGeneration();
  }

  const RansacResult &lastResult() const override { return result_; }

 private:
  void clearGroup() {
    members_.clear();
    for (auto &list : points_) list.clear();
  }

  // Sets the mask bits of the group members that agree with the first model
  // that applies; a failed check sets none.
  void selectModel(const CameraPosePair *cameraPoses) {
    const auto &tracker = parameters_->tracker;
    const bool stereo = groupPrevious_.size() == 2;
    // A missing frame or camera leaves no model to check against.
    if (!hasCameras(groupPrevious_) || !hasCameras(groupCurrent_)) return;
    // The first applicable branch is final. When the stereo pose fails, the upright and two-view
    // models are not tried as a fallback.
    if (tracker.useStereoPoseRansac && stereo) {
      stereoAbsolutePose();
    } else if (tracker.useUprightStereoRansac && stereo && cameraPoses) {
      upright_->estimate(groupPrevious_, groupCurrent_, points_, *cameraPoses, result_, mask_);
    } else if (tracker.useMonoRansac) {
      twoView(groupPrevious_[0]->camera, groupCurrent_[0]->camera);
      // The kind is tested before the flags are read because twoView empties the flags when it
      // accepts no model. Otherwise they have one entry per member, in the same order as the mask.
      if (result_.kind != RansacModelKind::NONE) {
        for (size_t k = 0; k < mask_.size(); ++k) {
          if (result_.flags[k] == RANSAC_FLAG_INLIER) mask_[k] = true;
        }
      }
    }
  }

  // Triangulates each track from the two earlier views, then fits the pose of the current first
  // camera to those 3D points. The current second-camera positions in points_[3] take no part. A
  // false return leaves both mask_ and result_ unchanged.
  bool stereoAbsolutePose() {
    const Frame &a0 = *groupPrevious_[0];
    const Frame &a1 = *groupPrevious_[1];
    const Frame &b0 = *groupCurrent_[0];
    // Takes coordinates of the second earlier camera to the IMU frame and from there to the first
    // camera, in whose frame the points are triangulated.
    const Eigen::Matrix4d secondToFirst = a0.imuToCamera() * a1.imuToCamera().inverse();
    absoluteData_.clear();
    absoluteIndices_.clear();
    for (size_t i = 0; i < members_.size(); ++i) {
      Eigen::Vector2d first, second, observed;
      // Earlier points are looked up but not recorded, because the next call's earlier frames will
      // be the current ones.
      if (!normalizedPoints_.normalize(a0.camera, points_[0][i], first, false) ||
          !normalizedPoints_.normalize(a1.camera, points_[2][i], second, false)) {
        continue;
      }
      Eigen::Vector3d inverseDepth;
      if (!odometry::triangulateTwoRays(first, second, secondToFirst, inverseDepth)) continue;
      // The triangulation yields (x/z, y/z, 1/z). For example (0.1, -0.05, 0.25) gives z = 4 and
      // the point (0.4, -0.2, 4). Points behind the camera and NaN depths are dropped.
      const double z = 1.0 / inverseDepth.z();
      if (!(z > 0.0)) continue;
      if (!normalizedPoints_.normalize(b0.camera, points_[1][i], observed, true)) continue;
      absoluteData_.push_back(
          {observed, Eigen::Vector3d(inverseDepth.x() * z, inverseDepth.y() * z, z)});
      // Maps a row of the estimator's data back to its group member. If member 1 of four is
      // skipped, the list is 0, 2, 3, and inlier row 1 sets the mask bit of member 2.
      absoluteIndices_.push_back(i);
    }
    if (absoluteData_.size() < MIN_ABSOLUTE_POSE_POINTS) return false;
    // Built on first use and then kept, so its generator continues across groups and calls instead
    // of restarting from the seed.
    if (!absoluteEstimator_) {
      absoluteEstimator_ = geom::ReusableCalibratedAbsolutePoseEstimator::create(
          absoluteOptions_, geom::SampleConsensusType::RANSAC);
    }
    geom::CalibratedAbsolutePose pose;
    if (!absoluteEstimator_->estimate(absoluteData_, &pose, &summary_)) return false;
    result_.inlierCount = summary_.inliers.size();
    for (int32_t k : summary_.inliers) mask_[absoluteIndices_[k]] = true;
    result_.kind = RansacModelKind::STEREO_ABSOLUTE_POSE;
    return true;
  }

  // Pure rotation or relative pose between the earlier and the current
  // first-slot points; always rewrites the current result.
  void twoView(const std::shared_ptr<const Camera> &previousCamera,
               const std::shared_ptr<const Camera> &currentCamera) {
    const auto &tracker = parameters_->tracker;
    const std::vector<Feature::Point> &P = points_[0];
    const std::vector<Feature::Point> &Q = points_[1];
    const size_t n = P.size();
    const double count = static_cast<double>(n);

    // The rays of both models, each point unprojected once.
    previousRays_.resize(n);
    currentRays_.resize(n);
    rayPairOk_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const bool previousOk = normalizedPoints_.ray(previousCamera, P[i], previousRays_[i], false);
      // The current point's lookup stands on the left of && so that it runs, and is recorded for
      // the next call, even when the earlier point has no ray.
      rayPairOk_[i] =
          normalizedPoints_.ray(currentCamera, Q[i], currentRays_[i], true) && previousOk;
    }

    resetResult(rotationResult_, n);
    bool rotationRan = false;
    // A single pair cannot fix a rotation, as the turn about its ray stays free. Such a group can
    // then be accepted by neither model, since the relative pose needs even more pairs.
    if (n >= 2) {
      rotation_->estimateRays(previousRays_, currentRays_, rayPairOk_, rotationResult_.flags,
                              rotationResult_.inlierCount, engine_);
      rotationResult_.kind = RansacModelKind::ROTATION_ONLY;
      rotationRan = true;
    }
    const double rot = static_cast<double>(rotationResult_.inlierCount);
    bool relativeOk = false;
    // Skips the costlier relative pose when rotation already explains enough. With a ratio of 0.9
    // and 100 pairs, 91 rotation inliers skip it and 90 do not.
    if (!(rot > count * tracker.rotationOnlyInlierRatio)) {
      relativeOk = relativePose();
    }
    // When relativePose was skipped this count still belongs to an earlier group; relativeOk is
    // false then and keeps it out of the decision.
    const double rel = static_cast<double>(relativeResult_.inlierCount);
    const double m = tracker.ransacMinInlierRatio;
    // The divisor is the whole group, so pairs without usable rays count against both models. It
    // is never zero, because filter passes on no empty group.
    const bool relativeAcceptable = relativeOk && rel / count >= m;
    const bool rotationAcceptable = rotationRan && rot / count >= m;

    if (relativeAcceptable && rotationAcceptable) {
      // Rotation may win with fewer inliers. With a preference ratio of 0.8 and 80 relative
      // inliers, 65 rotation inliers are enough, while 64 leave the relative pose chosen.
      result_ = rot > tracker.rotationPreferenceRatio * rel ? rotationResult_ : relativeResult_;
    } else if (rotationAcceptable) {
      result_ = rotationResult_;
    } else if (relativeAcceptable) {
      result_ = relativeResult_;
    } else {
      result_.kind = RansacModelKind::NONE;
      result_.inlierCount = 0;
      result_.flags.clear();
    }
  }

  // Flags start as inliers, so relativePose only has to mark the pairs that fail. The kind stays
  // NONE until a solver has run.
  static void resetResult(RansacResult &result, size_t n) {
    result.flags.assign(n, RANSAC_FLAG_INLIER);
    result.inlierCount = 0;
    result.kind = RansacModelKind::NONE;
  }

  // Normalised points of pair i from the rays of twoView; false where either
  // camera gives none.
  bool normalizedPair(size_t i, Eigen::Vector2d &p, Eigen::Vector2d &q) const {
    // Stricter than the ray test: a ray at 90 degrees or more from the optical axis has no
    // normalised point. Such a pair can support the rotation but is an outlier for the relative
    // pose.
    return rayPairOk_[i] && NormalizedPointCache::toNormalized(previousRays_[i], p) &&
           NormalizedPointCache::toNormalized(currentRays_[i], q);
  }

  // Fills relativeResult_ using either the built-in five-point estimator or OpenCV. False means
  // too few usable pairs. True means a solver ran, not that it found a good model; twoView judges
  // that by the inlier ratio.
  bool relativePose() {
    const auto &tracker = parameters_->tracker;
    const size_t n = points_[0].size();
    resetResult(relativeResult_, n);
    std::vector<int32_t> &flags = relativeResult_.flags;
    relativeIndices_.clear();

    if (tracker.useFivePointSolver) {
      relativeData_.clear();
      for (size_t i = 0; i < n; ++i) {
        Eigen::Vector2d p, q;
        if (!normalizedPair(i, p, q)) {
          flags[i] = RANSAC_FLAG_OUTLIER;
          continue;
        }
        relativeIndices_.push_back(i);
        relativeData_.push_back({p, q});
      }
      if (relativeData_.size() < MIN_RELATIVE_POSE_POINTS) return false;
      // One loop for every call: with the pipeline's own generator it gives
      // what a loop built for the call gives, without allocating.
      if (!relativeEstimator_) {
        relativeEstimator_ = std::make_unique<geom::ReusableRelativePoseEstimator>(
            relativeOptions_, geom::SampleConsensusType::RANSAC);
      }
      geom::RelativePose model;
      relativeEstimator_->estimate(relativeData_, &model, &summary_);
      // Inliers arrive as rows of the compacted data, so they are first translated to member
      // positions; members left unset then become outliers.
      dataMask_.assign(n, false);
      for (int32_t k : summary_.inliers) dataMask_[relativeIndices_[k]] = true;
      for (size_t i = 0; i < n; ++i) {
        if (!dataMask_[i]) flags[i] = RANSAC_FLAG_OUTLIER;
      }
    } else {
      previousCoordinates_.clear();
      currentCoordinates_.clear();
      for (size_t i = 0; i < n; ++i) {
        Eigen::Vector2d p, q;
        if (!normalizedPair(i, p, q)) {
          flags[i] = RANSAC_FLAG_OUTLIER;
          continue;
        }
        relativeIndices_.push_back(i);
        previousCoordinates_.emplace_back(p.x(), p.y());
        currentCoordinates_.emplace_back(q.x(), q.y());
      }
      const int valid = static_cast<int>(relativeIndices_.size());
      if (relativeIndices_.size() < MIN_RELATIVE_POSE_POINTS) return false;
      byteMask_.create(valid, 1, CV_8U);
      byteMask_.setTo(1);
      // These headers wrap the vectors' memory without copying, a Point2d being two doubles. The
      // vectors must not grow while the matrices are in use.
      const cv::Mat previous(valid, 1, CV_64FC2, previousCoordinates_.data());
      const cv::Mat current(valid, 1, CV_64FC2, currentCoordinates_.data());
      const cv::Mat essential =
          cv::findEssentialMat(previous, current, 1.0, cv::Point2d(0.0, 0.0), cv::RANSAC,
                               tracker.essentialRansacConfidence, tracker.essentialRansacThreshold,
                               tracker.essentialRansacIterations, byteMask_);
      // Without a model the library leaves the mask as it was (or releases
      // it): then nothing agrees.
      const bool haveMask = !essential.empty() && byteMask_.total() == static_cast<size_t>(valid) &&
                            byteMask_.type() == CV_8U;
      for (int k = 0; k < valid; ++k) {
        if (!haveMask || byteMask_.at<uint8_t>(k) == 0) {
          flags[relativeIndices_[k]] = RANSAC_FLAG_OUTLIER;
        }
      }
    }

    uint64_t inliers = 0;
    for (int32_t flag : flags) inliers += (flag == 1 || flag == 2) ? 1 : 0;
    relativeResult_.inlierCount = inliers;
    relativeResult_.kind = RansacModelKind::RELATIVE_POSE;
    return true;
  }

  // Borrowed and read on every call, so the parameters must outlive the pipeline.
  const odometry::Parameters *parameters_;
  // Only the rotation-only estimator draws from this engine.
  std::mt19937 engine_;
  std::unique_ptr<RotRansac> rotation_;
  std::unique_ptr<StereoUpright2p> upright_;
  // The result lastResult exposes. Later groups overwrite it, so after filter it does not describe
  // the call as a whole.
  RansacResult result_;
  RansacResult rotationResult_;
  RansacResult relativeResult_;
  geom::SampleConsensusOptions relativeOptions_;
  geom::SampleConsensusOptions absoluteOptions_;
  std::unique_ptr<geom::ReusableCalibratedAbsolutePoseEstimator> absoluteEstimator_;
  std::unique_ptr<geom::ReusableRelativePoseEstimator> relativeEstimator_;

  // Work lists, kept between groups and calls.
  std::vector<bool> handled_;
  // Positions in previousTracks of the current group. Entry k belongs with entry k of mask_ and of
  // the filled lists in points_.
  std::vector<size_t> members_;
  // Order: first slot earlier, first slot current, second slot earlier, second slot current. Mono
  // groups fill just the first two.
  StereoPointLists points_;
  // Two frames for a stereo group and one for a mono group; selectModel tells the groups apart by
  // this size.
  std::vector<const Frame *> groupPrevious_;
  std::vector<const Frame *> groupCurrent_;
  std::vector<bool> mask_;
  std::vector<geom::FeatureCorrespondence2D3D> absoluteData_;
  std::vector<size_t> absoluteIndices_;
  // Kept so that its inlier list keeps its storage.
  geom::SampleConsensusSummary summary_;
  std::vector<Eigen::Vector3d> previousRays_;
  std::vector<Eigen::Vector3d> currentRays_;
  // Both rays of the pair exist.
  std::vector<bool> rayPairOk_;
  std::vector<geom::FeatureCorrespondence> relativeData_;
  // Group member behind each row given to the relative pose solver, needed because pairs without
  // normalised points leave gaps.
  std::vector<size_t> relativeIndices_;
  std::vector<bool> dataMask_;
  std::vector<cv::Point2d> previousCoordinates_;
  std::vector<cv::Point2d> currentCoordinates_;
  cv::Mat byteMask_;
  NormalizedPointCache normalizedPoints_;
};

}  // namespace

std::unique_ptr<RansacPipeline> RansacPipeline::create(const odometry::Parameters &parameters) {
  return std::make_unique<RansacPipelineImplementation>(parameters);
}

}  // namespace tracker
