/*
 * Estimates the relative pose of two key frames by registering their point clouds, and judges
 * whether the estimate can be used. Each public operation builds a reference and a reading cloud
 * in map coordinates, from one key frame or from several joined through their links, and hands
 * them to a shared registration step. That step runs the configured chain, then measures overlap
 * and the spread of the translation covariance against the operation's thresholds. The chain's
 * output is a correction on top of the assumed poses, so it is turned into a relative pose only
 * after acceptance. Clouds are converted and thinned in key-frame coordinates, which lets the
 * cache serve any later pose.
 */
#include "slam/icp/icp.hpp"

#include <algorithm>
#include <cmath>
#include <locale>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>

#include "parameters/parameters.hpp"
#include "slam/icp/data_points.hpp"
#include "slam/icp/icp_chain.hpp"
#include "slam/icp/modules.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

using icp::DataPoints;

// Module parameters are text: numbers in the classic locale with the
// stream's default six significant digits.
template <typename T>
std::string text(T value) {
  std::ostringstream stream;
  // Under a global locale with a decimal comma, 0.5 would otherwise be written as 0,5.
  stream.imbue(std::locale::classic());
  stream << value;
  return stream.str();
}

// The comparisons are negated so that a NaN entry counts as not identity. A diagonal of 1 + 1e-13
// passes, while a translation of 1e-9 does not.
bool isIdentity(const Eigen::Matrix4d &m) {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      const double v = m(r, c);
      if (r == c) {
        if (!(std::abs(v - 1.0) <= 1e-12 * std::min(1.0, std::abs(v)))) return false;
      } else if (!(std::abs(v) <= 1e-12)) {
        return false;
      }
    }
  }
  return true;
}

// If ran is false, output is only the default pose. If ran is true without accepted, output is a
// finished estimate that missed a threshold or whose check was cut short.
struct Registration {
  bool ran = false;
  bool accepted = false;
  util::SE3d output;
};

// Calls share the chain, its matcher index, the cloud cache and the scratch vectors, so one object
// serves one call at a time.
class ICPImpl : public ICP {
 public:
  // Module settings are converted to text and fixed here, while thresholds and key-frame counts
  // are read through p_ on each call. Changing the parameters later therefore affects only the
  // latter.
  ICPImpl(const odometry::ParametersSlam &p, MapSearch &search) : p_(p), search_(search) {
    // The chain starts from its defaults; clouds are prepared here, so it
    // has no data-point filters of its own.
    if (p.icpOctreeMaxSize >= 0.001f)
      octree_ = icp::createDataPointsFilter(
          "OctreeGridDataPointsFilter",
          {{"maxSizeByNode", text(p.icpOctreeMaxSize)}, {"buildParallel", "0"}});
    if (p.icpSpectralFilter)
      spectral_ = icp::createDataPointsFilter(
          "SpectralDecompositionDataPointsFilter",
          {{"keepLabels", "0"}, {"keepLambdas", "0"}, {"keepTensors", "0"}});
    // Replacing the matcher, and clearing the lists below before filling them, keeps the chain's
    // defaults from acting beside the configured modules.
    chain_.matcher = icp::createMatcher("KDTreeMatcher", {{"maxDist", text(p.icpMatcherMaxDist)}});
    chain_.outlierFilters.clear();
    chain_.outlierFilters.push_back(
        icp::createOutlierFilter("TrimmedDistOutlierFilter", {{"ratio", text(p.icpOutlierRatio)}}));
    if (p.icpMaxCorrespondenceAngle > 0.0f)
      chain_.outlierFilters.push_back(icp::createOutlierFilter(
          "SurfaceNormalOutlierFilter", {{"maxAngle", text(p.icpMaxCorrespondenceAngle)}}));
    // The 4 DoF minimiser exists only for point to plane. Otherwise its pointer stays null, and
    // runIcp tests the same parameter before choosing it.
    if (p.icpPointToPlane) {
      minimizer4Dof_ =
          icp::createErrorMinimizer("PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "1"}});
      minimizer6Dof_ =
          icp::createErrorMinimizer("PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "0"}});
    } else {
      minimizer6Dof_ = icp::createErrorMinimizer("PointToPointWithCovErrorMinimizer");
    }
    chain_.checkers.clear();
    chain_.checkers.push_back(icp::createTransformationChecker(
        "CounterTransformationChecker", {{"maxIterationCount", text(p.icpMaxIterations)}}));
    chain_.checkers.push_back(icp::createTransformationChecker(
        "DifferentialTransformationChecker",
        {{"minDiffRotErr", text(p.icpMinDiffRot)}, {"minDiffTransErr", text(p.icpMinDiffTrans)}}));
    chain_.checkers.push_back(icp::createTransformationChecker(
        "BoundTransformationChecker", {{"maxRotationNorm", text(p.icpMaxRotationNorm)},
                                       {"maxTranslationNorm", text(p.icpMaxTranslationNorm)}}));
    if (p.icpPerformanceDump)
      chain_.inspector = icp::createInspector("PerformanceInspector",
                                              {{"dumpPerfOnExit", "1"}, {"dumpStats", "1"}});
    rigid_ = icp::createTransformation("RigidTransformation");
    if (p.icpComputeNormals) {
      surfaceNormals_ = icp::createDataPointsFilter(
          "SurfaceNormalDataPointsFilter",
          {{"knn", text(p.icpNormalsKnn)}, {"maxDist", text(p.icpNormalsMaxDist)}});
      observationDirections_ = icp::createDataPointsFilter("ObservationDirectionDataPointsFilter");
      orientNormals_ = icp::createDataPointsFilter("OrientNormalsDataPointsFilter");
    }
    removeWithoutNormals_ = icp::createRemovePointsWithoutNormalsFilter();
  }

  Result compute(const KeyFrame &first, const KeyFrame &second, const PoseCovariance &covariance,
                 float minOverlap, float minEigenRatio, bool use4Dof) override {
    Result result = start(first, second);
    result.covariance = covariance;
    const DataPoints reference = keyFrameCloud(first, first.pose);
    const DataPoints reading = keyFrameCloud(second, second.pose);
    // The pose given here must be the one that placed the reading, because the chain's output
    // applies on top of that placement.
    finish(result, runIcp(reference, reading, "compute", minOverlap, minEigenRatio, use4Dof), first,
           second.pose);
    return result;
  }

  Result refineVioTransform(Map &map, const KeyFrame &first, const KeyFrame &second) override {
    Result result = start(first, second);
    const DataPoints reference = chainCloud(first, first.pose, p_.icpRefineVioKeyframes, map);
    const DataPoints reading = keyFrameCloud(second, second.pose);
    const KeyFrameLink *link = map.findKeyFrameLink(first.id, second.id);
    // Without a link the result carries just the prior relative pose, and no registration is run.
    if (link == nullptr) return result;
    if (link->kind == KeyFrameLink::ODOMETRY) result.covariance = link->covariance;
    finish(result,
           runIcp(reference, reading, "refineVioTransform", p_.icpRefineVioMinScore,
                  p_.icpRefineVioMinEigenRatio, p_.icpVio4Dof),
           first, second.pose);
    return result;
  }

  Result refineLoopClosureTransform(Map &map, const KeyFrame &first, const KeyFrame &second,
                                    const util::SE3d &secondPose) override {
    Result result = start(first, second);
    const int32_t count = p_.icpLoopClosureKeyframes;
    // The reference gathers key frames on both sides of the first one, the reading only the second
    // one and its predecessors. Both are built in their own key frame's coordinates before being
    // moved, so secondPose shifts the whole reading rigidly.
    const DataPoints reference = neighbourhoodCloud(first, first.pose, map, count);
    const DataPoints reading = chainCloud(second, secondPose, count, map);
    finish(result,
           runIcp(reference, reading, "refineLoopClosureTransform", p_.icpLoopClosureMinScore,
                  p_.icpLoopClosureMinEigenRatio, false),
           first, secondPose);
    return result;
  }

  Result proximityDetection(Map &map, KeyFrame *&matched, const KeyFrame &keyFrame) override {
    // The last time starts at 0, so with a gap of 5 a key frame at time 3 is turned away. This
    // return leaves matched untouched, so the caller must initialise it. The negated test also
    // rejects a NaN time.
    if (!(std::abs(keyFrame.time - lastProximityTime_) >=
          static_cast<double>(p_.reRecognitionMinTimeGap)))
      return Result();
    candidates_.clear();
    for (const auto &entry : map.keyFrames()) candidates_.push_back(entry.first);
    // Recent predecessors lie close by on the trajectory and could win the nearest search without
    // being a revisit. With a skip count of 3, the three key frames before this one are removed.
    excluded_.clear();
    const KeyFrame *walk = keyFrame.previous;
    for (int32_t i = 0; i < p_.icpProximitySkipKeyframes && walk != nullptr;
         ++i, walk = walk->previous)
      excluded_.push_back(walk->id);
    candidates_.erase(std::remove_if(candidates_.begin(), candidates_.end(),
                                     [&](int32_t id) {
                                       return std::find(excluded_.begin(), excluded_.end(), id) !=
                                              excluded_.end();
                                     }),
                      candidates_.end());
    matched = search_.nearestKeyFrame(map, candidates_, keyFrame, p_.icpProximityRadius);
    if (matched == nullptr) return Result();
    const KeyFrame &found = *matched;
    Result result = start(found, keyFrame);
    const int32_t count = p_.icpProximityKeyframes;
    const DataPoints reference = neighbourhoodCloud(found, found.pose, map, count);
    const DataPoints reading = chainCloud(keyFrame, keyFrame.pose, count, map);
    finish(result,
           runIcp(reference, reading, "proximityDetection", p_.icpProximityMinScore,
                  p_.icpProximityMinEigenRatio, false),
           found, keyFrame.pose);
    // Only a success restarts the time gap, so a failed attempt does not block the next key frame.
    if (result.success) lastProximityTime_ = keyFrame.time;
    return result;
  }

 private:
  static Result start(const KeyFrame &first, const KeyFrame &second) {
    Result result;
    // Maps coordinates of the second key frame into the first. It uses the stored poses, even when
    // the reading is placed at a different pose for a loop closure.
    result.priorRelativePose = (first.pose.inverse() * second.pose).normalized();
    return result;
  }

  // An accepted registration gives A's pose^-1 * output * B's placement.
  static void finish(Result &result, const Registration &registration, const KeyFrame &first,
                     const util::SE3d &secondPlacement) {
    if (!registration.ran) return;
    // For a rejected run this remains the raw correction in map coordinates, not a pose between
    // the key frames, so callers must look at success first.
    result.relativePose = registration.output;
    if (!registration.accepted) return;
    result.success = true;
    // Along one axis, with the first key frame at 1, the second placed at 3 and a correction of
    // 0.5, the result is -1 + 0.5 + 3 = 2.5, against a prior of 2.
    result.relativePose =
        (first.pose.inverse() * registration.output * secondPlacement).normalized();
  }

  DataPoints toDataPoints(const util::PointCloud &cloud) {
    // Normals are used only when there is one for each point. An empty cloud also passes this
    // test, so it does not trigger the errors below.
    const bool hasNormals = cloud.normals.size() == cloud.points.size();
    if (!p_.icpComputeNormals && !p_.icpSpectralFilter && !hasNormals) {
      if (p_.icpPointToPlane)
        util::throwError(
            "Point to plane error minimizer requires normals: -pointCloudNormalsEnabled");
      if (p_.icpMaxCorrespondenceAngle > 0.0f)
        util::throwError(
            "Using icpMaxCorrespondenceAngle > 0 requires normals: -pointCloudNormalsEnabled");
    }
    DataPoints set(cloud.points.size());
    for (std::size_t i = 0; i < cloud.points.size(); ++i)
      set.features.col(static_cast<Eigen::Index>(i)).head<3>() = cloud.points[i];
    DataPoints::Matrix &normals = set.allocateDescriptor("normals", 3);
    const bool needNormals = p_.icpPointToPlane || p_.icpMaxCorrespondenceAngle > 0.0f;
    if (p_.icpSpectralFilter) {
      set = spectral_->filter(set);
    } else if (!needNormals) {
      // With no consumer of normals, thinning is enough and the cost of estimating them is
      // avoided.
      downSample(set);
    } else if (p_.icpComputeNormals && !hasNormals) {
      // Thinning comes first, so normals are estimated on the reduced cloud. Points still lacking
      // a normal afterwards are removed last.
      downSample(set);
      set = observationDirections_->filter(set);
      set = surfaceNormals_->filter(set);
      set = orientNormals_->filter(set);
      set = removeWithoutNormals_->filter(set);
    } else {
      // The checks above leave only clouds with one normal per point here, so the column index
      // stays in range. The copy must precede thinning, which replaces the set and would break
      // both the reference and the point order.
      for (std::size_t i = 0; i < cloud.normals.size(); ++i)
        normals.col(static_cast<Eigen::Index>(i)) = cloud.normals[i];
      downSample(set);
    }
    return set;
  }

  void downSample(DataPoints &set) {
    if (octree_ && !set.empty()) set = octree_->filter(set);
  }

  // The key frame's cloud (converted once while caching) at a pose; empty
  // without a cloud or when the pose cannot move it.
  DataPoints keyFrameCloud(const KeyFrame &keyFrame, const util::SE3d &pose) {
    if (!keyFrame.pointCloud) return DataPoints();
    DataPoints set;
    if (p_.icpCacheClouds) {
      auto found = cache_.find(keyFrame.id);
      if (found == cache_.end()) {
        found = cache_.emplace(keyFrame.id, toDataPoints(*keyFrame.pointCloud)).first;
        // The copy is taken before eviction, because the entry erased is the one with the lowest
        // id and may be the new one. With a limit of 2 and ids 5 and 6 cached, adding 3 erases 3
        // itself.
        set = found->second;
        if (p_.maxMapKeyframes > 0 && cache_.size() > p_.maxMapKeyframes)
          cache_.erase(cache_.begin());
      } else {
        set = found->second;
      }
    } else {
      set = toDataPoints(*keyFrame.pointCloud);
    }
    // The pose is applied to the copy, so cached clouds stay in key-frame coordinates.
    if (!isIdentity(pose.matrix()) && !applyTransformation(set, pose)) set = DataPoints();
    return set;
  }

  bool applyTransformation(DataPoints &set, const util::SE3d &pose) {
    // Rounding to float can push a rotation outside the rigidity check, hence the correction
    // below.
    icp::Transform m = pose.matrix().cast<float>();
    if (!rigid_->checkParameters(m)) {
      util::logWarn(
          "ICP::applyTransformation(): transformation is not a valid rigid transformation! "
          "Projecting onto an orthogonal basis.");
      m = rigid_->correctParameters(m);
    }
    try {
      // If compute throws, the assignment does not happen and the set keeps its old coordinates.
      // Callers must therefore act on a false return.
      set = rigid_->compute(set, m);
      return true;
    } catch (const icp::TransformationError &e) {
      util::logWarn("ICP::applyTransformation() failed! Invalid transformation: %s", e.what());
      return false;
    }
  }

  // Collects in parts_ up to maxCount predecessors of the key frame, each
  // placed in the key frame's coordinates through the chain of links,
  // stopping at the first missing link.
  void appendPredecessors(const KeyFrame &keyFrame, int32_t maxCount, const Map &map) {
    util::SE3d accumulated;
    const KeyFrame *current = &keyFrame;
    for (int32_t i = 0; i < maxCount; ++i) {
      const KeyFrame *previous = current->previous;
      if (previous == nullptr) break;
      const KeyFrameLink *link = map.findKeyFrameLink(previous->id, current->id);
      if (link == nullptr) break;
      // A link's pose maps the earlier key frame into the later one, so multiplying on the right
      // extends the path by one step back. For A, B, C starting at C, A is placed by link(B, C) *
      // link(A, B).
      accumulated = accumulated * link->pose;
      parts_.push_back(keyFrameCloud(*previous, accumulated));
      current = previous;
    }
  }

  // A set that cannot be moved to its pose is emptied rather than left in
  // key-frame coordinates, so that the registration refuses it.
  void placeOrEmpty(DataPoints &set, const util::SE3d &pose) {
    if (!applyTransformation(set, pose)) set = DataPoints();
  }

  DataPoints chainCloud(const KeyFrame &keyFrame, const util::SE3d &pose, int32_t count,
                        const Map &map) {
    DataPoints set = keyFrameCloud(keyFrame, util::SE3d());
    // The count includes the key frame itself: 5 means up to four predecessors, and 1 or less
    // means its own cloud alone.
    if (count > 1) {
      parts_.clear();
      appendPredecessors(keyFrame, count - 1, map);
      set.concatenate(parts_);
      parts_.clear();
      // Joined clouds overlap, so the union is thinned again to restore the grid density.
      downSample(set);
    }
    placeOrEmpty(set, pose);
    return set;
  }

  DataPoints neighbourhoodCloud(const KeyFrame &keyFrame, const util::SE3d &pose, Map &map,
                                int32_t count) {
    DataPoints set = keyFrameCloud(keyFrame, util::SE3d());
    if (count > 1) {
      // Half is rounded up and applies to each side, so a count of 5 gives up to three
      // predecessors and three followers, seven clouds in all.
      const int32_t half = (count + 1) / 2;
      parts_.clear();
      appendPredecessors(keyFrame, half, map);
      util::SE3d accumulated;
      for (const KeyFrame *follower :
           search_.keyFramesAfter(map, keyFrame, static_cast<std::size_t>(half))) {
        if (follower->previous == nullptr) break;
        const KeyFrameLink *link = map.findKeyFrameLink(follower->previous->id, follower->id);
        if (link == nullptr) break;
        // Followers lie on the other side of the link, hence the inverse. The product is right
        // only if the followers arrive in chain order, each one directly after the last.
        accumulated = accumulated * link->pose.inverse();
        parts_.push_back(keyFrameCloud(*follower, accumulated));
      }
      set.concatenate(parts_);
      parts_.clear();
      downSample(set);
    }
    placeOrEmpty(set, pose);
    return set;
  }

  // The fraction of the smaller set's points that find a partner in the
  // other set, after the reading is moved, that the outlier filters keep.
  double overlap(const DataPoints &reference, const DataPoints &reading,
                 const util::SE3d &transform) {
    // This also prevents a division by zero below.
    if (reference.empty() || reading.empty()) return 0.0;
    DataPoints moved = reading;
    if (!applyTransformation(moved, transform)) return 0.0;
    // The larger set serves as the base, and equal sizes choose the reading. With 1000 reference
    // and 800 reading points, the reading queries the reference; 600 kept matches give 600 / 800 =
    // 0.75.
    const bool readingIsBase = moved.size() >= reference.size();
    const DataPoints &base = readingIsBase ? moved : reference;
    const DataPoints &queries = readingIsBase ? reference : moved;
    // The chain's matcher still indexes the reference (shifted to its mean,
    // which leaves distances unchanged); only a reading base needs an index.
    icp::Matches matches;
    // The second branch relies on the index left by the chain's last compute, so overlap must
    // follow that run with the same reference. The first branch overwrites that index.
    if (readingIsBase) {
      chain_.initMatcher(base);
      matches = chain_.matcher->findClosests(queries);
    } else {
      matches = chain_.matchReference(queries);
    }
    const icp::OutlierWeights weights = chain_.weights(queries, base, matches);
    const Eigen::Index kept = (weights.array() != 0.0f).count();
    return static_cast<double>(kept) / static_cast<double>(queries.size());
  }

  Registration runIcp(const DataPoints &reference, const DataPoints &reading, const char *name,
                      float minOverlap, float minEigenRatio, bool use4Dof) {
    Registration registration;
    if (use4Dof && p_.icpPointToPlane) {
      // The chain shares ownership with this object, so switching minimisers between calls
      // destroys neither.
      chain_.errorMinimizer = minimizer4Dof_;
    } else {
      if (use4Dof)
        util::logWarn("4 DoF is not available for point to point point ICP, using 6DoF.");
      chain_.errorMinimizer = minimizer6Dof_;
    }
    // Too small a cloud, including one emptied after a failed placement when the minimum is above
    // zero, returns with ran still false, so the prior pose is kept.
    if (reference.size() < p_.icpMinPoints || reading.size() < p_.icpMinPoints) return registration;
    try {
      const icp::Transform t = chain_.compute(reading, reference);
      // Set before the checks, so an exception caught during them still leaves the estimate
      // available as a rejected one.
      registration.ran = true;
      registration.output = util::SE3d::fromMatrix(t.cast<double>()).normalized();
      const double overlapRatio = overlap(reference, reading, registration.output);
      // Parameters are ordered rotation then translation, so this block is the translation
      // covariance. The 4 DoF minimiser also solves all three translations, so the block is filled
      // in both modes.
      const Eigen::Matrix3d translation =
          chain_.errorMinimizer->covariance().bottomRightCorner<3, 3>();
      const Eigen::Vector3d eigenvalues =
          Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(translation, Eigen::EigenvaluesOnly)
              .eigenvalues();
      // Eigenvalues come in ascending order, so this is smallest over largest, between 0 and 1 for
      // a valid covariance. Variances of 1e-6 and 1e-4 give 0.01; sliding along a corridor makes
      // the largest grow and the ratio fall. A NaN ratio fails the comparison and rejects the
      // result.
      const double ratio = eigenvalues[0] / eigenvalues[2];
      registration.accepted = overlapRatio >= minOverlap && ratio >= minEigenRatio;
    } catch (const icp::ConvergenceError &) {
      registration.accepted = false;
    } catch (const icp::TransformationError &e) {
      util::logWarn("ICP %s failed. PM::ICP invalid transformation: %s", name, e.what());
      registration.accepted = false;
    }
    return registration;
  }

  const odometry::ParametersSlam &p_;
  MapSearch &search_;
  icp::IcpChain chain_;
  std::unique_ptr<icp::DataPointsFilter> octree_, spectral_, surfaceNormals_,
      observationDirections_, orientNormals_, removeWithoutNormals_;
  std::unique_ptr<icp::Transformation> rigid_;
  std::shared_ptr<icp::ErrorMinimizer> minimizer4Dof_, minimizer6Dof_;
  // Keyed by key-frame id and never refreshed, so a cloud changed after its first use is not
  // picked up while its entry remains.
  std::map<int32_t, DataPoints> cache_;
  double lastProximityTime_ = 0.0;
  std::vector<int32_t> candidates_;
  std::vector<int32_t> excluded_;
  std::vector<DataPoints> parts_;
};

}  // namespace

// The returned object keeps references to both arguments, so they must outlive it.
std::unique_ptr<ICP> createICP(const odometry::ParametersSlam &parameters, MapSearch &mapSearch) {
  return std::make_unique<ICPImpl>(parameters, mapSearch);
}

}  // namespace slam
