/*
 * Finds drift by matching distant stretches of the key-frame sequence and feeds the matches to a
 * pose optimisation. A run fills segments_ with key frames and merged clouds, collects accepted
 * ICP matches in results_, then extracts a slice into working_, adds the matches there and
 * optimises. The map itself is written only by the last step, so the early returns leave its poses
 * alone. Both lists outlive a run and are cleared before they are refilled.
 */
#include "slam/registration/multiway_registration.hpp"

#include <memory>

#include "parameters/parameters.hpp"
#include "slam/icp/icp.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "util/point_cloud.hpp"

namespace slam {
namespace {

// The key-frame variable that marks a VIO pose prior.
constexpr int32_t MULTIWAY_VIO_PRIOR_VARIABLE = 3;

struct MultiwaySegment {
  std::vector<KeyFrame *> keyFrames;
  // In the coordinates of the segment's first key frame; null when the link
  // chain inside the segment is broken.
  std::shared_ptr<util::PointCloud> cloud;
};

// The segment's clouds merged into its first key frame's coordinates, or null
// when a key frame after the first is not linked to its previous one.
std::shared_ptr<util::PointCloud> segmentCloud(const Map &map, const MultiwaySegment &segment) {
  auto cloud = std::make_shared<util::PointCloud>();
  util::SE3d toFirst;
  bool withNormals = true;
  for (std::size_t i = 0; i < segment.keyFrames.size(); ++i) {
    const KeyFrame &k = *segment.keyFrames[i];
    if (i > 0) {
      // A key frame without a predecessor breaks the chain as a missing link does.
      if (k.previous == nullptr) return nullptr;
      const KeyFrameLink *link = map.findKeyFrameLink(k.previous->id, k.id);
      if (link == nullptr) return nullptr;
      // The inverted link pose takes this key frame into its predecessor's coordinates;
      // multiplying on the right extends the chain to the first key frame. Steps are rounded to
      // float, but the product accumulates in double.
      const util::SE3d step = link->pose.inverse();
      toFirst = toFirst * util::SE3d(step.translation.cast<float>().cast<double>(),
                                     step.rotation.cast<float>().cast<double>());
    }
    // Tested after the chain update, so a key frame without a cloud adds no points but still
    // passes its step on to the next ones.
    if (!k.pointCloud) continue;
    const util::PointCloud &own = *k.pointCloud;
    for (const Eigen::Vector3f &p : own.points) {
      cloud->points.push_back(toFirst.transformPoint(p.cast<double>()).cast<float>());
    }
    if (own.normals.size() == own.points.size()) {
      const Eigen::Matrix3f r = toFirst.rotationMatrix().cast<float>();
      for (const Eigen::Vector3f &n : own.normals) cloud->normals.push_back(r * n);
    } else {
      withNormals = false;
    }
  }
  // Normals only when every point has one.
  if (!withNormals) cloud->normals.clear();
  // Summed in double to limit rounding over many points. An empty cloud skips the division, and
  // registerPair rejects it before reading the centroid.
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3f &p : cloud->points) sum += p.cast<double>();
  if (!cloud->points.empty()) {
    cloud->centroid = sum.cast<float>() / static_cast<float>(cloud->points.size());
  }
  return cloud;
}

class MultiwayRegistrationImpl : public MultiwayRegistration {
 public:
  explicit MultiwayRegistrationImpl(const odometry::Parameters &parameters)
      : parameters_(parameters.slam),
        optimizer_(createMapOptimizer(parameters, 0)),
        search_(createMapSearch()),
        icpParameters_(icpSettings(parameters.slam)),
        icp_(createICP(icpParameters_, *search_)),
        working_(createMap()) {}

  bool run(Map &map) override {
    segments_.clear();
    for (std::vector<KeyFrame *> &keyFrames :
         segmentKeyFrames(map, parameters_.multiwayRegistrationStep)) {
      segments_.push_back({std::move(keyFrames), nullptr});
    }
    for (MultiwaySegment &segment : segments_) segment.cloud = segmentCloud(map, segment);
    if (segments_.size() < 2) return false;

    results_.clear();
    // Neighbouring segments are not paired: five segments give six pairs (2, 3, 4 against 0; 3, 4
    // against 1; 4 against 2), while two give none and end the run at the check below.
    for (std::size_t s = 0; s < segments_.size(); ++s) {
      for (std::size_t t = s + 2; t < segments_.size(); ++t) registerPair(map, segments_[t], segments_[s]);
    }
    if (results_.empty()) return false;

    builder_.reset(map).addCameras(true).addAllKeyFrames(true);
    // Relative constraints alone let the whole map shift and turn as one, so without absolute pose
    // priors the first key frame is held as the anchor.
    if (!parameters_.useAbsolutePosePrior && map.keyFrameCount() > 0) {
      builder_.fixVariable(map.keyFrames().begin()->first, true);
    }
    builder_.build(slice_);
    slice_.extract(map, *working_);
    for (auto &entry : working_->keyFrames()) {
      working_->removeKeyFrameVariable(entry.first, MULTIWAY_VIO_PRIOR_VARIABLE);
    }
    // The closures go into the working copy, so a failed optimisation leaves none of them in the
    // map.
    for (const LoopClosure &result : results_) {
      LoopClosure &closure = working_->addLoopClosure(result.fromKeyFrame, result.toKeyFrame);
      closure.pose = result.pose;
      closure.covariance = result.covariance;
      closure.weight = 1.0;
    }

    if (optimizer_->optimize(*working_, &slice_) == MapOptimizer::FAILED) return false;
    writeBackArgs_.source = working_.get();
    writeBackArgs_.target = &map;
    writeBackArgs_.rigid = true;
    slice_.writeBack(writeBackArgs_);
    return true;
  }

 private:
  // The segment clouds are registered under their first key frames' ids, so
  // they must not enter (or come from) the ICP object's per-key-frame cache.
  static odometry::ParametersSlam icpSettings(const odometry::ParametersSlam &parameters) {
    odometry::ParametersSlam copy = parameters;
    copy.icpCacheClouds = false;
    return copy;
  }

  // Registers segment A against the older segment B.
  void registerPair(const Map &map, const MultiwaySegment &a, const MultiwaySegment &b) {
    if (!a.cloud || !b.cloud || a.cloud->points.empty() || b.cloud->points.empty()) return;
    const KeyFrame &firstA = *a.keyFrames.front();
    const KeyFrame &firstB = *b.keyFrames.front();
    // Centroids are in first-key-frame coordinates, so that key frame's pose brings them into a
    // common frame. With a limit of 10, centres 12 apart give 144 > 100 and the pair is dropped.
    const Eigen::Vector3d centreA = firstA.pose.transformPoint(a.cloud->centroid.cast<double>());
    const Eigen::Vector3d centreB = firstB.pose.transformPoint(b.cloud->centroid.cast<double>());
    const float maxDistance = parameters_.multiwayRegistrationMaxDistance;
    if ((centreA - centreB).squaredNorm() > static_cast<double>(maxDistance * maxDistance)) return;

    // ICP takes the covariance of the odometry link into A's first key frame, or else of the one
    // into B's; with neither link the pair is dropped.
    const PoseCovariance *covariance = incomingLinkCovariance(map, firstA);
    if (covariance == nullptr) covariance = incomingLinkCovariance(map, firstB);
    if (covariance == nullptr) return;

    // Temporary key frames let ICP treat a merged segment as one key frame. B is the reference and
    // A the reading, matching the closure's direction from A to B.
    KeyFrame reference, reading;
    reference.id = firstB.id;
    reference.pose = firstB.pose;
    reference.pointCloud = b.cloud;
    reading.id = firstA.id;
    reading.pose = firstA.pose;
    reading.pointCloud = a.cloud;
    const ICP::Result result =
        icp_->compute(reference, reading, *covariance, parameters_.multiwayRegistrationMinScore,
                      parameters_.multiwayRegistrationMinEigenRatio, false);
    if (!result.success) return;
    LoopClosure closure;
    closure.fromKeyFrame = firstA.id;
    closure.toKeyFrame = firstB.id;
    closure.pose = result.relativePose;
    closure.covariance = result.covariance;
    // Scaling the covariance by 4 doubles the deviations and so halves the closure's square-root
    // information weight.
    for (float &value : closure.covariance) value *= parameters_.loopClosureLinkScale;
    closure.weight = 1.0;
    results_.push_back(closure);
  }

  static const PoseCovariance *incomingLinkCovariance(const Map &map, const KeyFrame &keyFrame) {
    if (keyFrame.previous == nullptr) return nullptr;
    const KeyFrameLink *link = map.findKeyFrameLink(keyFrame.previous->id, keyFrame.id);
    return link == nullptr ? nullptr : &link->covariance;
  }

  // Declaration order matters: createICP receives icpParameters_ and *search_, so both must be
  // constructed before icp_ and are destroyed after it. parameters_ refers to the caller's
  // settings.
  const odometry::ParametersSlam &parameters_;
  std::unique_ptr<MapOptimizer> optimizer_;
  std::unique_ptr<MapSearch> search_;
  odometry::ParametersSlam icpParameters_;
  std::unique_ptr<ICP> icp_;
  std::unique_ptr<Map> working_;
  MapSlice slice_;
  std::vector<LoopClosure> results_;
  MapSlice::Builder builder_;
  MapSlice::WriteBackArgs writeBackArgs_;
  std::vector<MultiwaySegment> segments_;
};

}  // namespace

MultiwayRegistration::~MultiwayRegistration() = default;

// A new segment opens only when the current one is full and at least perSegment key frames remain,
// this one included. Ten key frames by four: i = 4 opens a segment (4 + 4 ≤ 10), i = 8 does not (8
// + 4 > 10), giving sizes 4 and 6. With perSegment 0 each key frame gets its own segment.
std::vector<std::vector<KeyFrame *>> segmentKeyFrames(Map &map, uint32_t perSegment) {
  std::vector<std::vector<KeyFrame *>> segments;
  const std::size_t n = map.keyFrameCount();
  const std::size_t b = perSegment;
  std::size_t i = 0;
  for (auto &entry : map.keyFrames()) {
    if (segments.empty() || (i + b <= n && segments.back().size() >= b)) segments.emplace_back();
    segments.back().push_back(&entry.second);
    ++i;
  }
  return segments;
}

std::unique_ptr<MultiwayRegistration> createMultiwayRegistration(
    const odometry::Parameters &parameters) {
  return std::make_unique<MultiwayRegistrationImpl>(parameters);
}

}  // namespace slam
