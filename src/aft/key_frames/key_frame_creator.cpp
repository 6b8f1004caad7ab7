/*
 * Turns inertial samples and camera frame sets into key frames of a slam::Map. Samples feed the
 * pre-integrator, and one that carries a frame can open a key frame, posed by the inertial
 * prediction or, without a predecessor, by the accelerometer's tilt. completeKeyFrame then needs
 * that key frame still pending and adds its cameras, features and map points. addMapPoints runs
 * only the image-based creator, on the newest key frame of the map it is given. Both routes share
 * the track tables, the creator and its call count.
 */
#include "aft/key_frames/key_frame_creator.hpp"

#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "aft/imu/imu_pre_integrator.hpp"
#include "aft/key_frames/update_cadence.hpp"
#include "parameters/parameters.hpp"
#include "slam/camera/camera.hpp"
#include "slam/map/map.hpp"
#include "slam/map_points/key_frame_input.hpp"
#include "slam/map_points/map_point_creator.hpp"
#include "slam/map_points/vio_map_point_creator.hpp"
#include "slam/matching/vio_map_point_matcher.hpp"
#include "slam/residuals/residual_weights.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/frame.hpp"
#include "util/logging.hpp"
#include "util/se3.hpp"

namespace aft {

KeyFrameCreator::~KeyFrameCreator() = default;

namespace {

// The shortest rotation taking `from` onto `to`, as Quaternion::FromTwoVectors
// computes it. That function's fallback for opposite vectors solves a 2 x 3
// system by SVD, whose float code trips one of GCC 12's AVX-512 false
// positives; opposite vectors here (a body upside down) turn half a turn
// about an axis perpendicular to `from`, one of the rotations it may return.
Eigen::Quaternionf rotationBetween(const Eigen::Vector3f &from, const Eigen::Vector3f &to) {
  const Eigen::Vector3f v0 = from.normalized();
  const Eigen::Vector3f v1 = to.normalized();
  const float c = v1.dot(v0);
  // Near c = −1 the s below tends to zero and 1/s would blow up, so the half turn is built
  // directly.
  if (c < -1.0f + Eigen::NumTraits<float>::dummy_precision()) {
    return Eigen::Quaternionf(Eigen::AngleAxisf(static_cast<float>(M_PI), v0.unitOrthogonal()));
  }
  // s is twice the cosine of half the angle, which makes q a unit quaternion without a
  // trigonometric call. For a right angle c = 0, s = 1.414, and both w and the length of the
  // vector part are 0.707.
  const float s = std::sqrt((1.0f + c) * 2.0f);
  Eigen::Quaternionf q;
  q.vec() = v0.cross(v1) * (1.0f / s);
  q.w() = s * 0.5f;
  return q;
}

}  // namespace

// Combines roll and pitch from the accelerometer with the heading of sampleOrientation, giving an
// IMU-to-world rotation. The reading is taken as the up direction, so it must be dominated by
// gravity. A level reading such as (0, 0, 9.8) makes Rg the identity, and only the heading of
// sampleOrientation remains.
Eigen::Quaterniond initialOrientation(const Eigen::Vector3f &accelerometer,
                                      const Eigen::Quaterniond &sampleOrientation, float gravity) {
  const Eigen::Vector3f up = -Eigen::Vector3f(0.0f, 0.0f, -gravity).normalized();
  // World to IMU, tilt only: takes the world's up onto the measured one.
  const Eigen::Matrix3d Rg =
      rotationBetween(up, accelerometer).toRotationMatrix().cast<double>();
  // The product is what sampleOrientation adds beyond the measured tilt; keeping only its yaw
  // discards any tilt on which the two disagree.
  const Eigen::Matrix3d heading = util::yawOnlyRotation(sampleOrientation.toRotationMatrix() * Rg);
  return Eigen::Quaterniond(heading * Rg.transpose());
}

namespace {

// The image-based map-point creator with its own period and reference key
// frame, made with the first frame set that asks for it.
struct MapPointCreation {
  // Set by whichever call creates this object: keyframeCandidateInterval from completeKeyFrame, 1
  // from addMapPoints. Periods passed by later calls are ignored.
  int32_t period = 1;
  std::unique_ptr<slam::MapPointCreator> creator;
  int32_t lastKeyFrameId = -1;
  int32_t callCount = 0;
  UpdateCadence cadence;
};

// The mode is fixed at construction. With odometryFree_ set, preIntegrator_ stays null and key
// frames get no inertial state or link, so each use of preIntegrator_ must stay behind an
// odometryFree_ check.
class KeyFrameCreatorImpl : public KeyFrameCreator {
 public:
  KeyFrameCreatorImpl(std::uint32_t *mapPointIdCounter, const odometry::Parameters &parameters,
                      slam::DebugPublisher *debugPublisher,
                      std::unique_ptr<slam::MapPointCreator> mapPointCreator)
      : parameters_(parameters),
        weights_(parameters),
        odometryFree_(parameters.slam.simplifiedFactorHandling),
        vioMapPointCreator_(slam::createVioMapPointCreator(mapPointIdCounter, parameters)),
        debugPublisher_(debugPublisher),
        mapPointIdCounter_(mapPointIdCounter) {
    QUORVEX_ASSERT(mapPointIdCounter_ != nullptr);
    if (!odometryFree_) preIntegrator_ = createImuPreIntegrator(weights_);
    givenMapPointCreator_ = std::move(mapPointCreator);
  }

  // Returns true only if this sample opened a key frame.
  bool processSample(slam::Map &map, const VioSample &sample) override {
    // The flag is taken and cleared before any early return, so the sample after a key frame
    // resets the pre-integrator exactly once.
    const bool begun = keyFrameBegun_;
    keyFrameBegun_ = false;
    // Subtracted in double before narrowing: near 100000 s neighbouring floats are about 0.008 s
    // apart, which would swallow a 0.005 s step. The first sample's dt is its whole timestamp, but
    // no key frame exists yet, so it is not integrated.
    const float dt = static_cast<float>(sample.time - lastSampleTime_);
    lastSampleTime_ = sample.time;

    if (!odometryFree_ && lastKeyFrameId_ >= 0) {
      // The reset waits for the sample after the key frame, so the interval starts from the pose
      // and state the map holds by now, including changes made since the key frame was opened.
      if (begun) {
        const slam::KeyFrame &last = map.keyFrame(lastKeyFrameId_, true);
        const slam::KeyFrameImuState &state = map.keyFrameImuState(lastKeyFrameId_);
        preIntegrator_->reset(last.pose, Eigen::Map<const slam::VelocityBias>(state.data()));
      }
      slam::LinkImuSample imu;
      imu.gyroscope = sample.gyroscope;
      imu.accelerometer = sample.accelerometer;
      preIntegrator_->integrate(dt, imu);
      // Without accumulated uncertainty the covariance is not positive definite and
      // recoveredFactor() would raise an error. If the first sample after a key frame repeats its
      // time, dt is 0, nothing is integrated, and no key frame opens even if the sample has a
      // frame.
      if (!preIntegrator_->hasIntegration()) return false;
    }
    if (!sample.hasFrame) return false;

    const int32_t id = nextKeyFrameId_++;
    keyFrameBegun_ = true;
    slam::KeyFrame &keyFrame = *map.beginKeyFrame(id);
    keyFrame.time = sample.time;
    keyFrame.frameTag = -1;
    const std::array<float, 4> &q = sample.initialOrientation;
    // The sample stores the quaternion as x, y, z, w, while Eigen's constructor takes w first.
    // This pose is provisional: a predecessor replaces it entirely, and otherwise the inertial
    // mode replaces its rotation.
    keyFrame.pose = util::SE3d(
        Eigen::Vector3d(sample.initialPosition[0], sample.initialPosition[1],
                        sample.initialPosition[2]),
        Eigen::Quaternionf(q[3], q[0], q[1], q[2]).cast<double>());
    keyFrame.previous = nullptr;
    // If the last key frame has left the map, previous stays null and the new one is initialised
    // like the very first.
    if (lastKeyFrameId_ >= 0 && map.findKeyFrame(lastKeyFrameId_)) {
      map.setPreviousKeyFrame(id, lastKeyFrameId_);
    }
    const slam::KeyFrame *previous = keyFrame.previous;

    if (!odometryFree_) {
      slam::KeyFrameImuState &state = map.addKeyFrameImuState(id);
      state = slam::KeyFrameImuState();
      if (previous) {
        slam::KeyFrameLink &link = map.addKeyFrameLink(previous->id, id);
        link.kind = slam::KeyFrameLink::RECOVERED_IMU;
        // Factor and prediction come from the same interval, so the link has zero residual at the
        // state the new key frame starts with.
        preIntegrator_->recoveredFactor(link.recoveredImuFactor);
        slam::VelocityBias predicted;
        preIntegrator_->predict(keyFrame.pose, predicted);
        Eigen::Map<slam::VelocityBias>(state.data()) = predicted;
      } else {
        // An all-zero startAccelerometer counts as not given, and the sample's own reading is used
        // instead.
        const std::array<float, 3> &reading =
            sample.startAccelerometer != std::array<float, 3>{} ? sample.startAccelerometer
                                                                : sample.accelerometer;
        const Eigen::Vector3f accelerometer(reading[0], reading[1], reading[2]);
        keyFrame.pose.rotation =
            initialOrientation(accelerometer, keyFrame.pose.rotation, weights_.gravity);
        map.addKeyFrameVariable(id) = slam::KeyFrameVariable(INITIAL_STATE_MARKER);
      }
    } else if (previous) {
      keyFrame.pose = previous->pose;
    }
    // Must follow all the branches above, since each may still change the pose.
    keyFrame.odometryPose = keyFrame.pose;
    lastKeyFrameId_ = id;
    return true;
  }

  void completeKeyFrame(slam::Map &map, const VioFrameInput &input) override {
    slam::KeyFrame *keyFrame = map.pendingKeyFrame();
    QUORVEX_ASSERT(keyFrame != nullptr);
    QUORVEX_ASSERT(input.frameSet != nullptr);
    const tracker::FrameSet &frameSet = *input.frameSet;
    keyFrame->frameTag = input.frameIndex;
    keyFrame->time = frameSet.time;

    if (parameters_.odometry.useVisualStationarityUpdates && input.visuallyStationary &&
        !odometryFree_) {
      map.addKeyFrameVariable(keyFrame->id) = slam::KeyFrameVariable(ZERO_VELOCITY_MARKER);
    }

    // Refilled first, because the cameras, the VIO creator and the focal length are all taken from
    // this list.
    frameSet.getTrackingFrames(trackingFrames_);
    addCameras(map);
    slam::KeyFrameFeatures &features = map.addKeyFrameFeatures(keyFrame->id);
    features.setKindTwo();

    // With this setting off, neither map-point creator runs from here, but the cameras and
    // features are already in place.
    if (!parameters_.slam.vioTrackMapPoints) return;
    keyFrameInput_.frameSet = &frameSet;
    keyFrameInput_.tracks.features = input.tracks;
    keyFrameInput_.tracks.descriptors = input.descriptors;
    keyFrameInput_.tag = frameSet.index;
    vioMapPointCreator_->createMapPoints(map, *keyFrame, trackMapPoints_, mapPointTracks_,
                                         features.keyPointMapPointList(), trackingFrames_,
                                         keyFrameInput_);

    if (frameSet.usesExtraList()) return;
    createMapPoints(map, *keyFrame, frameSet, &input.tracks,
                    static_cast<int32_t>(parameters_.slam.keyframeCandidateInterval));
  }

  // Returns whether at least one map point was created; false also when the map has no key frames
  // or the cadence skips this call.
  bool addMapPoints(slam::Map &map, const tracker::FrameSet &frameSet) override {
    frameSet.getTrackingFrames(trackingFrames_);
    if (parameters_.slam.triangulateMapPoints) {
      // Clearing makes addCameras rebuild every camera from the tracker's frames; the other branch
      // keeps the map's own poses and values.
      map.clearCameras();
    } else {
      attachTrackerCameras(map);
    }
    addCameras(map);
    if (map.keyFrameCount() == 0) return false;
    slam::KeyFrame &newest = map.keyFramesReversed().begin()->second;
    return createMapPoints(map, newest, frameSet, nullptr, 1);
  }

  bool isMapPointMarked(int32_t) const override { return false; }

  // Returns −1 for a map point that is not in the table.
  int32_t trackIdOfMapPoint(int32_t mapPointId) const override {
    const auto it = mapPointTracks_.find(mapPointId);
    return it == mapPointTracks_.end() ? -1 : it->second;
  }

 private:
  // Cameras the map does not have yet: the model of the tracker camera and
  // the IMU-to-camera transform as the body-to-camera pose.
  void addCameras(slam::Map &map) {
    for (std::size_t i = 0; i < trackingFrames_.size(); ++i) {
      const auto index = static_cast<int32_t>(i);
      if (map.hasCamera(index)) continue;
      slam::Camera &camera = map.addCamera(index);
      camera.id = index;
      camera.model =
          slam::Camera::Model::fromTrackerCamera(parameters_.slam, trackingFrames_[i]->camera);
      camera.pose = util::SE3d::fromMatrix(trackingFrames_[i]->imuToCamera());
    }
  }

  // The SLAM map's cameras are copies out of the VIO's messages, which keep
  // the model's type and values but not its tracker camera; without it no
  // pixel converts. Pose and (possibly optimised) values stay.
  void attachTrackerCameras(slam::Map &map) {
    for (std::size_t i = 0; i < trackingFrames_.size(); ++i) {
      const auto index = static_cast<int32_t>(i);
      if (!map.hasCamera(index)) continue;
      slam::Camera &camera = map.camera(index);
      // A model that already has its tracker camera is left alone, so repeated calls do not wrap
      // it again.
      if (camera.model == nullptr || camera.model->hasTrackerCamera()) continue;
      camera.model = slam::Camera::Model::createWrapped(*camera.model, trackingFrames_[i]->camera);
    }
  }

  // Runs the image-based creator on every period-th call (every call for a
  // period of 0 or less) and on any call the cadence's time bound asks for,
  // against the key frame of its previous run.
  bool createMapPoints(slam::Map &map, const slam::KeyFrame &keyFrame,
                       const tracker::FrameSet &frameSet,
                       const std::vector<tracker::Feature> *tracks, int32_t period) {
    // Creation waits for the first call because the default creator needs a frame set.
    if (!creation_) {
      creation_ = std::make_unique<MapPointCreation>();
      creation_->period = period;
      creation_->creator = givenMapPointCreator_ ? std::move(givenMapPointCreator_)
                                                 : slam::createMapPointCreator(
                                                       mapPointIdCounter_, frameSet, parameters_,
                                                       debugPublisher_);
    }
    // Counts calls, not runs: with period 3 the regular runs fall on n = 0, 3, 6. Testing for
    // period <= 0 first also keeps the modulo from dividing by zero.
    const int32_t n = creation_->callCount++;
    if (!creation_->cadence.due(creation_->period <= 0 || n % creation_->period == 0,
                                keyFrame.time)) {
      return false;
    }

    const slam::KeyFrame *reference = map.findKeyFrame(creation_->lastKeyFrameId);
    if (!reference) reference = keyFrame.previous;
    // Takes reference body coordinates to the world and then into this key frame's body. With the
    // reference at x = 1, this key frame at x = 3 and no rotation, the translation is −2. Without
    // any reference it is the identity.
    const util::SE3d relative =
        reference ? keyFrame.pose.inverse() * reference->pose : util::SE3d();
    QUORVEX_ASSERT(!trackingFrames_.empty());
    const auto focalLength = static_cast<float>(trackingFrames_[0]->camera->meanFocalLength());
    const std::uint64_t created = creation_->creator->createMapPoints(
        map, keyFrame, reference, frameSet, tracks, map.camera(0), focalLength, 1, trackMapPoints_,
        mapPointTracks_, relative, true, true);
    // Updated even when no point was created, so the next reference is the last run, not the last
    // success.
    creation_->lastKeyFrameId = keyFrame.id;
    return created != 0;
  }

  // Held by reference: the caller's parameters must outlive this object.
  const odometry::Parameters &parameters_;
  const slam::ResidualWeights weights_;
  const bool odometryFree_;
  std::unique_ptr<ImuPreIntegrator> preIntegrator_;
  std::unique_ptr<slam::VioMapPointCreator> vioMapPointCreator_;
  std::unique_ptr<MapPointCreation> creation_;
  // Null selects the default creator; a given one is moved into creation_ on first use.
  std::unique_ptr<slam::MapPointCreator> givenMapPointCreator_;
  slam::DebugPublisher *debugPublisher_;
  std::uint32_t *mapPointIdCounter_;
  int32_t nextKeyFrameId_ = 1;
  int32_t lastKeyFrameId_ = -1;
  double lastSampleTime_ = 0.0;
  bool keyFrameBegun_ = false;
  slam::TrackToMapPoint trackMapPoints_;
  slam::TrackToMapPoint mapPointTracks_;
  std::vector<const tracker::Frame *> trackingFrames_;
  slam::KeyFrameInput keyFrameInput_;
};

}  // namespace

// The unnamed flag has no effect. The null creator passed on means the default one is built from
// the first frame set.
std::unique_ptr<KeyFrameCreator> createKeyFrameCreator(std::uint32_t *mapPointIdCounter,
                                                       const odometry::Parameters &parameters,
                                                       bool /*isVio*/,
                                                       slam::DebugPublisher *debugPublisher) {
  return std::make_unique<KeyFrameCreatorImpl>(mapPointIdCounter, parameters, debugPublisher,
                                               nullptr);
}

std::unique_ptr<KeyFrameCreator> createKeyFrameCreator(
    std::uint32_t *mapPointIdCounter, const odometry::Parameters &parameters,
    slam::DebugPublisher *debugPublisher, std::unique_ptr<slam::MapPointCreator> mapPointCreator) {
  return std::make_unique<KeyFrameCreatorImpl>(mapPointIdCounter, parameters, debugPublisher,
                                               std::move(mapPointCreator));
}

}  // namespace aft
