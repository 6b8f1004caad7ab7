/*
 * Builds the map's pending key frame from one SLAM input. createKeyFrame takes the pose from
 * odometry moved by correction_ or, when a link can be made, chains it from the previous key
 * frame. It then registers the cameras, whose transforms the later steps read, and turns tracks
 * into observations and map points. Motion for the link adds up in linkPose_ and linkValues_
 * across calls until resetOdometryLink clears them. updateCorrection works on the odometry pose
 * stored by the latest createKeyFrame, so it belongs after that call.
 */
#include "slam/key_frames/key_frame_creator.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/camera/camera.hpp"
#include "slam/map/map.hpp"
#include "slam/map_points/map_point_creator.hpp"
#include "slam/matching/vio_map_point_matcher.hpp"
#include "tracker/image/frame.hpp"
#include "util/logging.hpp"

namespace slam {

KeyFrameCreator::~KeyFrameCreator() = default;

namespace {

// Marks a key frame whose pose the map optimiser pulls towards its odometry
// pose.
constexpr int32_t KEY_FRAME_CREATOR_VIO_PRIOR_MARKER = 3;

// The 18 link values of a trail pose: the orientation block, then the
// position block, each column by column.
PoseCovariance trailValues(const TrailPose &trailPose) {
  PoseCovariance values{};
  for (int block = 0; block < 2; ++block) {
    for (int column = 0; column < 3; ++column) {
      for (int row = 0; row < 3; ++row) {
        // Rows 3 to 5 of the source hold the second block. Block 1, column 2, row 0 reads
        // uncertainty(3, 2) and lands at 9 + 6 + 0 = 15.
        values[static_cast<std::size_t>(block * 9 + column * 3 + row)] =
            static_cast<float>(trailPose.uncertainty(block * 3 + row, column));
      }
    }
  }
  return values;
}

int frameWidthOf(const tracker::Frame &frame) {
  return frame.frameWidth() > 0 ? frame.frameWidth() : frame.cameraWidth();
}

int frameHeightOf(const tracker::Frame &frame) {
  return frame.frameHeight() > 0 ? frame.frameHeight() : frame.cameraHeight();
}

class KeyFrameCreatorImpl : public KeyFrameCreator {
 public:
  KeyFrameCreatorImpl(std::uint32_t *nextMapPointId, const odometry::Parameters &parameters,
                      std::unique_ptr<MapPointCreator> mapPointCreator)
      : parameters_(parameters),
        nextMapPointId_(nextMapPointId),
        mapPointCreator_(std::move(mapPointCreator)) {
    QUORVEX_ASSERT(nextMapPointId_ != nullptr);
  }

  void createKeyFrame(Map &map, const Slam::Input &input, bool noOdometryLink) override {
    const odometry::ParametersSlam &p = parameters_.slam;
    QUORVEX_ASSERT(!input.poseTrail.empty() && input.frameSet);
    const std::vector<TrailPose> &trail = input.poseTrail;
    // Entry 0 of the trail is the input's own frame. Trail poses map the odometry world to the
    // first camera, so the inverse is that camera's pose in the world.
    const util::SE3d B = util::SE3d::fromMatrix(trail[0].pose).inverse();

    const int32_t id = nextKeyFrameId_++;
    KeyFrame &keyFrame = *map.beginKeyFrame(id);
    keyFrame.frameTag = input.frameNumber;
    keyFrame.time = input.frameSet->time;
    keyFrame.previous = nullptr;

    if (p.useAbsolutePosePrior && input.externalPose.valid) {
      map.addKeyFrameVariable(id) = KeyFrameVariable(absolutePoseSample(input.externalPose));
    }

    lastOdometryPose_ = B;
    util::SE3d P = correction_ * B;
    // Keeps the corrected odometry estimate even when the link replaces P below; the tilt check of
    // loop closure compares optimised poses with it.
    keyFrame.odometryPose = P;
    if (!p.fixedMap) {
      map.addKeyFrameVariable(id) = KeyFrameVariable(KEY_FRAME_CREATOR_VIO_PRIOR_MARKER);
    }

    util::SE3d M;
    const KeyFrame *previous = nullptr;
    if (map.keyFrameCount() > 0 && !noOdometryLink) {
      previous = &map.keyFramesReversed().begin()->second;
      // Set before the link is tried, so a key frame can have a previous one without a link.
      // findLoopPath therefore tests for the link separately.
      map.setPreviousKeyFrame(id, previous->id);
      if (addOdometryLink(map, keyFrame, *previous, trail, M)) {
        // Chaining from the previous pose picks up what the optimiser has done to it. With that
        // pose at x = 5, no rotation and a link translation of -1, the inverse adds 1 and the new
        // pose is at x = 6.
        P = previous->pose * linkPose_.inverse();
      }
    }

    // Moves on with each key frame begun, even one that is later discarded. The next motion then
    // starts here while linkPose_ still holds the earlier part, so their product spans the whole
    // way since the last reset.
    lastKeyFrameTrailId_ = trail[0].frameNumber;
    keyFrame.pose = P;
    if (p.holdKeyframeHeight) keyFrame.pose.translation.z() = 0.0;

    input.frameSet->getTrackingFrames(trackingFrames_);
    QUORVEX_ASSERT(!trackingFrames_.empty());
    // Cameras come first: addExtras reads camera 0 of the map, and addTrackObservations reads the
    // pose of each tracking camera.
    addCameras(map);
    addExtras(map, id, input);

    if (!p.vioTrackMapPoints) return;
    addTrackObservations(map, id, P, input);
    if (mapPointCreator_) {
      mapPointCreator_->createMapPoints(
          map, keyFrame, previous, *input.frameSet, &input.pointFeatures, map.camera(0),
          static_cast<float>(trackingFrames_[0]->camera->meanFocalLength()), 1, trackToMapPoint_,
          mapPointToTrack_, M, false, false);
    }
    // Drops from both tables the pairs whose map point no track of this input reached. The
    // iterator steps on before the erase, which invalidates the element it pointed at.
    for (auto it = trackToMapPoint_.begin(); it != trackToMapPoint_.end();) {
      if (observedNow_.contains(it->second)) {
        ++it;
        continue;
      }
      mapPointToTrack_.erase(it->second);
      trackToMapPoint_.erase(it++);
    }
  }

  void resetOdometryLink() override {
    // lastKeyFrameTrailId_ stays, since the next motion is still measured from that trail entry.
    linkPose_ = util::SE3d();
    linkValues_.fill(0.0f);
  }

  void setNextKeyFrameId(int32_t id) override {
    QUORVEX_ASSERT(id > 0);
    // Going back could hand out an id that a key frame already has.
    QUORVEX_ASSERT(id >= nextKeyFrameId_);
    nextKeyFrameId_ = id;
  }

  void updateCorrection(const util::SE3d &optimizedPose, bool immediate) override {
    // D is the full change from raw odometry to the optimised pose, but only its heading is used.
    // Roll and pitch stay as odometry has them, so C turns purely about the vertical axis, and its
    // translation puts the last odometry position exactly on the optimised one.
    const util::SE3d D = optimizedPose * lastOdometryPose_.inverse();
    const Eigen::Matrix3d Y = util::yawOnlyRotation(D.rotationMatrix());
    const util::SE3d T(optimizedPose.translation,
                       Eigen::Quaterniond(Y * lastOdometryPose_.rotationMatrix()).normalized());
    util::SE3d C = T * lastOdometryPose_.inverse();
    if (!immediate) {
      // With a blend of 0.25, an old x translation of 1 and a target of 2, the result is 0.75 * 1
      // + 0.25 * 2 = 1.25. The rotation covers the same fraction of its angle.
      const double x = static_cast<double>(parameters_.slam.keyframePoseBlend);
      C.rotation = correction_.rotation.slerp(x, C.rotation);
      C.translation = (1.0 - x) * correction_.translation + x * C.translation;
    }
    correction_ = C;
  }

  bool isMapPointMarked(int32_t mapPointId) const override {
    return observedNow_.contains(mapPointId);
  }

  int32_t trackOfMapPoint(int32_t mapPointId) const override {
    const auto found = mapPointToTrack_.find(mapPointId);
    return found == mapPointToTrack_.end() ? -1 : found->second;
  }

 private:
  static AbsolutePoseSample absolutePoseSample(const odometry::ExternalPoseSlamSample &pose) {
    AbsolutePoseSample sample;
    sample.time = pose.time;
    sample.position = pose.position;
    sample.positionCovariance = pose.positionCovariance;
    sample.hasOrientation = pose.hasOrientation;
    // Eigen's constructor takes w first, while the sample stores x, y, z, w.
    sample.orientation = Eigen::Quaterniond(pose.orientation[3], pose.orientation[0],
                                            pose.orientation[1], pose.orientation[2]);
    sample.orientationCovariance = pose.orientationCovariance;
    return sample;
  }

  // The VIO constraint from `previous` to the new key frame; false (with a
  // warning) when the previous key frame's trail pose has left the trail.
  bool addOdometryLink(Map &map, const KeyFrame &keyFrame, const KeyFrame &previous,
                       const std::vector<TrailPose> &trail, util::SE3d &M) {
    // Finds the trail entry of the last key frame begun. With frame numbers 12, 11, 10 and a last
    // key frame at 10, k becomes 2.
    std::size_t k = 0;
    while (k < trail.size() && trail[k].frameNumber != lastKeyFrameTrailId_) ++k;
    if (k == trail.size()) {
      util::logWarn("missing key frame in pose trail, skipping VIO constraint");
      return false;
    }
    // Maps coordinates of the last key frame begun to those of the new one. The odometry world
    // cancels out, so correction_ plays no part in the link.
    M = util::SE3d::fromMatrix(trail[0].pose * util::rigidInverse(trail[k].pose));
    linkPose_ = M * linkPose_;
    // Sums the entries newer than the last key frame: k = 2 adds entries 0 and 1. The lower bound
    // makes k = 0 still add entry 0.
    for (std::size_t i = 0; i < std::max<std::size_t>(k, 1); ++i) {
      const PoseCovariance values = trailValues(trail[i]);
      for (std::size_t v = 0; v < values.size(); ++v) linkValues_[v] += values[v];
    }
    KeyFrameLink &link = map.addKeyFrameLink(previous.id, keyFrame.id);
    link.kind = KeyFrameLink::ODOMETRY;
    link.pose = linkPose_;
    link.covariance = linkValues_;
    return true;
  }

  // Cameras seen for the first time: the model of the tracker camera and the
  // body (first camera) to camera transform.
  void addCameras(Map &map) {
    const Eigen::Matrix4d firstFromImu = trackingFrames_[0]->imuToCamera();
    for (std::size_t i = 0; i < trackingFrames_.size(); ++i) {
      const auto index = static_cast<int32_t>(i);
      if (map.hasCamera(index)) continue;
      Camera &camera = map.addCamera(index);
      camera.id = index;
      camera.model = Camera::Model::fromTrackerCamera(parameters_.slam, trackingFrames_[i]->camera);
      // Goes from the first camera back to the IMU and on to camera i, so camera 0 gets the
      // identity and key-frame poses are poses of the first camera.
      camera.pose = util::SE3d::fromMatrix(trackingFrames_[i]->imuToCamera() *
                                           util::rigidInverse(firstFromImu));
    }
  }

  void addExtras(Map &map, int32_t id, const Slam::Input &input) {
    const tracker::Frame &first = *trackingFrames_[0];
    const double readout = first.rollingShutterTime().value_or(0.0);
    float referenceRow = 0.0f;
    float rowTime = 0.0f;
    const int height = frameHeightOf(first);
    if (parameters_.slam.keyframeTimeOffsetSwitch && readout > 0.0 && height > 0) {
      const Eigen::Vector2f pinhole =
          map.camera(0).model->approximatePinhole(frameWidthOf(first), height);
      referenceRow = pinhole.x();
      // With a readout of 0.03, a pinhole.y() of 400 and a height of 600 this gives 0.03 * 400 /
      // 600 = 0.02. The height check above keeps the divisor positive.
      rowTime = static_cast<float>(readout * static_cast<double>(pinhole.y()) / height);
    }
    KeyFrameExtras &extras = map.addKeyFrameExtras(id);
    const auto &motion = input.cameraMotion;
    extras.angularVelocity = Eigen::Vector3d(motion[0], motion[1], motion[2]);
    extras.velocity = Eigen::Vector3d(motion[3], motion[4], motion[5]);
    extras.referenceRow = referenceRow;
    extras.rowTime = rowTime;
  }

  bool isTrackingCamera(int32_t index, const Map &map) const {
    return index >= 0 && static_cast<std::size_t>(index) < trackingFrames_.size() &&
           map.hasCamera(index);
  }

  // The caller owns the counter, and the factory hands the same one to the map-point creator, so
  // both draw from one sequence of ids.
  int32_t newMapPointId() { return static_cast<int32_t>((*nextMapPointId_)++); }

  // Observations, and map points where the track's depth places them, for the
  // input's tracks.
  void addTrackObservations(Map &map, int32_t keyFrameId, const util::SE3d &P,
                            const Slam::Input &input) {
    const odometry::ParametersSlam &p = parameters_.slam;
    cameraWorldPoses_.clear();
    for (std::size_t i = 0; i < trackingFrames_.size(); ++i) {
      cameraWorldPoses_.push_back(P * map.camera(static_cast<int32_t>(i)).pose.inverse());
    }
    observedNow_.clear();
    const std::vector<tracker::Feature> &tracks = input.pointFeatures;
    // Descriptor entries belong to tracks by position, so they are used only when both lists have
    // the same length.
    const bool withDescriptors =
        !tracks.empty() && input.descriptors.entries.size() == tracks.size();
    for (std::size_t n = 0; n < tracks.size(); ++n) {
      const tracker::Feature &track = tracks[n];
      if (!tracker::isValidStatus(track.status[0])) continue;
      MapPointObservation observation;
      observation.depth = track.depth;
      bool hasPoint = false;
      Eigen::Vector3d world = Eigen::Vector3d::Zero();
      for (int j = 0; j < (p.useSecondaryCameras ? 2 : 1); ++j) {
        const int32_t K = track.cameraIndex[static_cast<std::size_t>(j)];
        if (!tracker::isValidStatus(track.status[static_cast<std::size_t>(j)]) ||
            !isTrackingCamera(K, map)) {
          continue;
        }
        const tracker::Feature::Point &pixel = track.point[static_cast<std::size_t>(j)];
        Eigen::Vector2f modelPoint;
        if (map.camera(K).model->pixelToModel(Eigen::Vector2f(pixel.x, pixel.y), modelPoint)) {
          observation.keyPoints.push_back({K, modelPoint.x(), modelPoint.y()});
        }
        Eigen::Vector3d ray;
        // Only the first view uses the depth to place the point. A depth of 2 along the ray (0, 0,
        // 1) is (0, 0, 2) in the camera before the transform to the world.
        if (j == 0 && track.depth > 0.0f &&
            trackingFrames_[static_cast<std::size_t>(K)]->camera->pixelToRay(
                Eigen::Vector2d(pixel.x, pixel.y), ray)) {
          world = cameraWorldPoses_[static_cast<std::size_t>(K)].transformPoint(
              static_cast<double>(track.depth) * ray);
          hasPoint = true;
        }
      }
      if (observation.keyPoints.empty()) continue;
      if (tracker::isValidStatus(track.status[0]) && tracker::isValidStatus(track.status[1]) &&
          track.depth > 0.0f) {
        observation.flag = !p.useSecondaryCameras;
      }

      int32_t m;
      const auto known = trackToMapPoint_.find(track.id);
      if (known == trackToMapPoint_.end()) {
        m = newMapPointId();
      } else {
        m = known->second;
        // The point may have left the map since the last input, so the track starts over with a
        // new id. If it cannot be placed now, its stale entry in trackToMapPoint_ goes in the last
        // loop of createKeyFrame.
        if (!map.hasMapPoint(m)) {
          mapPointToTrack_.erase(m);
          m = newMapPointId();
        }
      }
      // When two tracks lead to the same map point, the first one wins and the later one adds no
      // observation.
      if (!observedNow_.insert(m).second) continue;
      if (!map.hasMapPoint(m)) {
        // A new point needs a depth for its position. Without one the track stays unassociated
        // here, and the id just drawn goes unused.
        if (!hasPoint) continue;
        map.addMapPoint(m).position = world;
        trackToMapPoint_[track.id] = m;
        mapPointToTrack_[m] = track.id;
      }
      MapPointObservation &stored = map.addObservation(keyFrameId, m);
      stored.depth = observation.depth;
      stored.flag = observation.flag;
      stored.keyPoints = std::move(observation.keyPoints);
      if (withDescriptors) addDescriptors(map, m, track, input.descriptors, n);
    }
  }

  // The stored descriptors of the track's observations, with the viewing
  // direction and scale of map point m.
  void addDescriptors(Map &map, int32_t m, const tracker::Feature &track,
                      const DescriptorStore &store, std::size_t entry) {
    const DescriptorStore::StereoObservation slots = store.stereoObservation(entry);
    const Eigen::Vector3d point = map.mapPoint(m).position;
    for (std::size_t j = 0; j < 2; ++j) {
      const int32_t K = track.cameraIndex[j];
      if (!tracker::isValidStatus(track.status[j]) || !slots[j].present ||
          !isTrackingCamera(K, map)) {
        continue;
      }
      const auto camera = static_cast<std::size_t>(K);
      DescriptorObservationBase record = slots[j].view;
      const Eigen::Vector3d difference = point - cameraWorldPoses_[camera].translation;
      const double distance = difference.norm();
      // A point exactly at the camera centre keeps the zero vector, which avoids a division by
      // zero.
      const Eigen::Vector3d direction =
          distance > 0.0 ? Eigen::Vector3d(difference / distance) : difference;
      record.directionX = static_cast<float>(direction.x());
      record.directionY = static_cast<float>(direction.y());
      record.directionZ = static_cast<float>(direction.z());
      // A key point without a size, or a point at the camera centre, has no
      // finite scale: it stays unknown.
      const double scale =
          trackingFrames_[camera]->camera->meanFocalLength() * static_cast<double>(record.size);
      record.logScale =
          distance > 0.0 && scale > 0.0 ? static_cast<float>(std::log(distance / scale)) : -1.0f;
      map.addDescriptor(m, record, slots[j].view.descriptor(),
                        static_cast<std::size_t>(store.descriptorLength));
    }
  }

  const odometry::Parameters &parameters_;
  std::uint32_t *nextMapPointId_;
  int32_t nextKeyFrameId_ = 1;
  std::unique_ptr<MapPointCreator> mapPointCreator_;
  int32_t lastKeyFrameTrailId_ = -1;
  util::SE3d linkPose_;
  PoseCovariance linkValues_{};
  util::SE3d correction_;
  util::SE3d lastOdometryPose_;
  TrackToMapPoint trackToMapPoint_;
  TrackToMapPoint mapPointToTrack_;
  IdSet observedNow_;
  std::vector<const tracker::Frame *> trackingFrames_;
  std::vector<util::SE3d> cameraWorldPoses_;
};

}  // namespace

std::unique_ptr<KeyFrameCreator> createKeyFrameCreator(std::uint32_t *nextMapPointId,
                                                       const tracker::FrameSet &frameSet,
                                                       const odometry::Parameters &parameters,
                                                       DebugPublisher *debugPublisher) {
  std::unique_ptr<MapPointCreator> mapPointCreator;
  if (!frameSet.usesExtraList()) {
    mapPointCreator = createMapPointCreator(nextMapPointId, frameSet, parameters, debugPublisher);
  }
  return createKeyFrameCreator(nextMapPointId, parameters, std::move(mapPointCreator));
}

std::unique_ptr<KeyFrameCreator> createKeyFrameCreator(
    std::uint32_t *nextMapPointId, const odometry::Parameters &parameters,
    std::unique_ptr<MapPointCreator> mapPointCreator) {
  return std::make_unique<KeyFrameCreatorImpl>(nextMapPointId, parameters,
                                               std::move(mapPointCreator));
}

}  // namespace slam
