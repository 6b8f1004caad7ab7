// The odometry output conversion: an odometry::Output becomes a pooled
// public output in the configured output frame, is refreshed into the
// extended JSON document when asked, and is delivered to the recorder and
// the output processor.
#include <cmath>

#include <Eigen/Geometry>

#include "api/api_camera.hpp"
#include "api/internal_api_implementation.hpp"
#include "api/output_processor.hpp"
#include "odometry/output/output.hpp"
#include "odometry/output/pose_helpers.hpp"
#include "recorder/recorder.hpp"
#include "util/logging.hpp"

namespace api {

namespace {

// Turns each odometry result into one public output and passes it on. onOdometryOutput takes an
// object from a pool or allocates one, fills poses through outputPose and cameras through
// cameraSnapshot, and adds a global pose if one is ready. That conversion runs without
// outputMutex_, which is then taken again to advance the travelled distance, refresh the JSON
// text, record and push. The distance tracker and the JSON document keep their contents from one
// output to the next.
quorvex::Vector3d vectorOf(const Eigen::Vector3d &v) { return {v.x(), v.y(), v.z()}; }

quorvex::Matrix3d matrixOf(const Eigen::Matrix3d &m) {
  quorvex::Matrix3d result{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) result[r][c] = m(r, c);
  }
  return result;
}

nlohmann::json xyzJson(const Eigen::Vector3d &v) {
  return {{"x", v.x()}, {"y", v.y()}, {"z", v.z()}};
}

// Each push adds one three-number array, so the matrix is written row by row and element (r, c) is
// found at rows[r][c].
nlohmann::json rowsJson(const Eigen::Matrix3d &m) {
  nlohmann::json rows = nlohmann::json::array();
  for (int r = 0; r < 3; ++r) rows.push_back({m(r, 0), m(r, 1), m(r, 2)});
  return rows;
}

}  // namespace

// Adds straight-line steps between samples more than 0.5 s apart; the first call only sets the
// anchor. With calls at 0, 0.3 and 0.6 s, the one at 0.3 changes nothing and the one at 0.6 adds
// the distance from the position at 0.
void TravelledDistanceTracker::update(double time, const Eigen::Vector3d &position) {
  if (!anchored_) {
    anchored_ = true;
  } else {
    // The negated form also rejects a NaN time, and a time that runs backwards leaves the anchor
    // where it was.
    if (!(time - lastTime_ > 0.5)) return;
    total_ += (position - lastPosition_).norm();
    // Only x and y count here: a step of (3, 0, 4) adds 5 to the total but 3 to the horizontal
    // distance.
    horizontal_ += (position - lastPosition_).head<2>().norm();
  }
  lastTime_ = time;
  lastPosition_ = position;
}

quorvex::Pose InternalAPIImplementation::outputPose(double time, const Eigen::Vector3d &position,
                                                    const Eigen::Vector4d &orientation) const {
  const Eigen::Matrix4d &imuToOutput = parameters().imuToOutput;
  Eigen::Vector3d p = position;
  Eigen::Vector4d q = orientation;
  // With an identity extrinsic the input pose is used as it is, without a round trip through
  // matrices.
  if (imuToOutput != Eigen::Matrix4d::Identity()) {
    // World to IMU followed by IMU to output gives world to output, so the matrix order matters.
    // The identity passed below means that no further extrinsic is taken out when the pose is
    // split into p and q again.
    const Eigen::Matrix4d worldToOutput =
        imuToOutput * odometry::worldToLocalMatrix(position, orientation);
    odometry::poseFromMatrices(worldToOutput, Eigen::Matrix4d::Identity(), p, q);
    QUORVEX_ASSERT(!p.hasNaN() && !q.hasNaN());
  }
  // q has w first. Negating its vector part gives the conjugate, which is the inverse only for a
  // unit quaternion, and w moves to the end.
  quorvex::Pose pose;
  pose.time = time;
  pose.position = vectorOf(p);
  // The odometry rotates world into IMU coordinates; outputs give local-to-world.
  pose.orientation = quorvex::Quaternion{-q[1], -q[2], -q[3], q[0]};
  return pose;
}

void InternalAPIImplementation::cameraSnapshot(
    std::vector<std::shared_ptr<const quorvex::Camera>> &cameras,
    std::vector<quorvex::Matrix4d> &cameraToOutput) const {
  // Both lists are copied under one lock, so the cameras and their matrices come from the same
  // moment.
  std::lock_guard<std::mutex> lock(cameraMutex_);
  cameraToOutput.assign(cameraToOutput_.begin(), cameraToOutput_.end());
  cameras.clear();
  // The cameras of the current frame win; the general entries serve only while there are none.
  const auto &source = frameCameras_.empty() ? cameraEntries_ : frameCameras_;
  for (const auto &camera : source) cameras.push_back(camera);
}

// The flag is shared by both output types, so whichever runs out first is the only one logged.
void InternalAPIImplementation::warnOutputsHeld(const char *type) {
  if (warnedOutputsHeld_.exchange(true)) return;
  util::logWarn(
      "The application holds %zu %s objects: each further output is allocated, which costs time "
      "and memory in the real-time path. Copy the fields you need and let the outputs go.",
      util::Allocator<InternalAPI::Output>::CAPACITY, type);
}

void InternalAPIImplementation::onOdometryOutput(const odometry::Output &odometryOutput) {
  std::shared_ptr<InternalAPI::Output> output;
  {
    // Held just for taking from the pool, so the conversion below does not block other users of
    // this mutex.
    std::lock_guard<std::mutex> lock(outputMutex_);
    output = apiOutputs_.tryNext();
  }
  if (!output) {
    // The application holds every pooled output: this one is made for it, so
    // that none is lost (see warnOutputsHeld).
    warnOutputsHeld("VioOutput");
    output = std::make_shared<InternalAPI::Output>();
  }
  const odometry::Parameters &params = parameters();

  output->slamOutput = odometryOutput.slamOutput;
  output->tag = odometryOutput.tag;
  cameraSnapshot(output->cameras, output->cameraToBodyMatrices);

  // A pooled output can still hold the trail of its previous use; clearing it keeps the vector's
  // memory for reuse.
  output->poseTrail.clear();
  const size_t trailSize = odometryOutput.poseTrailSize();
  output->poseTrail.reserve(trailSize);
  for (size_t i = 0; i < trailSize; ++i) {
    const odometry::Output::PoseTrailPose &p = (*odometryOutput.poseTrail)[i];
    output->poseTrail.push_back(outputPose(p.time, p.position, p.orientation));
  }
  output->pose =
      outputPose(odometryOutput.time, odometryOutput.position(), odometryOutput.orientation());

  output->featurePoints.clear();
  if (odometryOutput.pointCloud) {
    output->featurePoints.reserve(odometryOutput.pointCloud->size());
    for (const odometry::PointFeature &point : *odometryOutput.pointCloud) {
      quorvex::FeaturePoint feature;
      feature.id = point.id;
      feature.pixelCoordinates = {point.pixelX, point.pixelY};
      feature.position = vectorOf(point.position);
      feature.status = point.status;
      output->featurePoints.push_back(feature);
    }
  }

  const Eigen::Vector3d angularVelocity = odometryOutput.angularVelocity.cast<double>();
  const Eigen::Vector3d acceleration = odometryOutput.acceleration.cast<double>();
  output->status = odometry::toApiTrackingStatus(odometryOutput.trackingState);

  // The output frame's origin moves on a lever arm r (world axes) from the IMU.
  Eigen::Vector3d velocity = odometryOutput.velocity();
  Eigen::Vector3d outputAcceleration = acceleration;
  const Eigen::Vector3d t = params.imuToOutput.block<3, 1>(0, 3);
  // Below a lever arm of 1e-6 (squared, 1e-12) the correction is skipped.
  if (!(t.squaredNorm() < 1e-12)) {
    const Eigen::Matrix3d rt = params.imuToOutput.block<3, 3>(0, 0);
    // Inverts the rigid transform to find the output origin in IMU coordinates: with no rotation
    // and t = (0, 0, -0.1), d is (0, 0, 0.1).
    const Eigen::Vector3d d = -rt.transpose() * t;
    const Eigen::Matrix3d imuToWorld =
        odometry::poseMatrixWithExtrinsics(odometryOutput.position(), odometryOutput.orientation(),
                                           Eigen::Matrix4d::Identity())
            .block<3, 3>(0, 0);
    const Eigen::Vector3d r = imuToWorld * d;
    // Rigid-body motion: the cross products need the angular velocity in the same world axes as r.
    // For a rate of (0, 0, 2) and r = (0.1, 0, 0), the velocity gains (0, 0.2, 0) and the
    // acceleration gains the centripetal (-0.4, 0, 0).
    velocity += angularVelocity.cross(r);
    outputAcceleration += angularVelocity.cross(angularVelocity.cross(r));
  }
  output->velocity = vectorOf(velocity);
  output->acceleration = vectorOf(outputAcceleration);
  output->angularVelocity = vectorOf(angularVelocity);

  output->focalLength = odometryOutput.focalLength;
  output->travelledDistance = travelledDistance_.total();
  output->travelledDistanceXY = travelledDistance_.horizontal();
  output->positionCovariance = matrixOf(odometryOutput.positionCovariance());
  output->velocityCovariance = matrixOf(odometryOutput.velocityCovariance());
  output->biasMean = {vectorOf(odometryOutput.gyroscopeBias()),
                      vectorOf(odometryOutput.accelerometerBias()),
                      vectorOf(odometryOutput.magnetometerBias()),
                      vectorOf(odometryOutput.accelerometerTransform())};
  output->biasVariance = {vectorOf(odometryOutput.gyroscopeBiasVariance()),
                          vectorOf(odometryOutput.accelerometerBiasVariance()),
                          vectorOf(odometryOutput.magnetometerBiasVariance()),
                          vectorOf(odometryOutput.accelerometerTransformVariance())};
  output->stationaryVisual = odometryOutput.stationaryVisual;
  output->stationaryImu = odometryOutput.stationaryImu;
  output->trackingQuality = odometryOutput.trackingQuality;
  output->hasAboveGroundLevel = odometryOutput.aboveGroundLevel.known;
  output->aboveGroundLevel = odometryOutput.aboveGroundLevel.meters;
  output->globalStatusCode = odometryOutput.globalStatus;

  // Cleared first, so that a reused output without a global result carries null and not an earlier
  // one.
  output->globalPose.reset();
  if (odometryOutput.hasGlobalOutput && odometryOutput.globalOutputReady) {
    std::shared_ptr<GnssVioOutputImpl> global = gnssOutputs_.tryNext();
    if (!global) {
      warnOutputsHeld("GnssVioOutput");
      global = makeGnssVioOutput();
    }
    global->output = output;
    // The global fields are taken from the finished output, so this block has to stay after the
    // pose, velocity and covariances are set. They therefore describe the output frame, not the
    // IMU.
    global->coordinates = odometryOutput.gnssConverter.enuToWgs(output->pose.position);
    global->orientation = output->pose.orientation;
    global->velocity = output->velocity;
    global->angularVelocity = output->angularVelocity;
    global->enuPositionCovariance = output->positionCovariance;
    global->velocityCovariance = output->velocityCovariance;
    global->status = odometry::toApiGnssStatus(odometryOutput.globalStatus);
    // Unlike global->orientation, this keeps the odometry's own quaternion: world to IMU, w first,
    // without imuToOutput.
    const Eigen::Vector4d q = odometryOutput.orientation();
    global->odometryOrientation = {q[0], q[1], q[2], q[3]};
    global->forward = {params.imuForward.x(), params.imuForward.y(), params.imuForward.z()};
    global->time = output->pose.time;
    output->globalPose = std::move(global);
  }

  // Held to the end, so concurrent calls cannot interleave their distance updates, JSON text,
  // recording and pushes. A processor without delivery threads runs the application's callback
  // inside the push, and so under this lock.
  std::lock_guard<std::mutex> lock(outputMutex_);
  travelledDistance_.update(odometryOutput.time, odometryOutput.position());
  if (params.odometry.extendedOutputJson) {
    // A reference to the member, not a copy: each assignment replaces the value of its key, and
    // keys not written in this call stay in the document.
    nlohmann::json &doc = extendedOutput_;
    doc["positionCovariance"] = rowsJson(odometryOutput.positionCovariance());
    doc["velocityCovariance"] = rowsJson(odometryOutput.velocityCovariance());
    doc["focalLength"] = static_cast<double>(odometryOutput.focalLength);
    doc["travelledDistance"] = travelledDistance_.total();
    doc["travelledDistanceXY"] = travelledDistance_.horizontal();
    doc["biasMean"]["gyroscopeAdditive"] = xyzJson(odometryOutput.gyroscopeBias());
    doc["biasMean"]["accelerometerAdditive"] = xyzJson(odometryOutput.accelerometerBias());
    doc["biasMean"]["accelerometerTransform"] = xyzJson(odometryOutput.accelerometerTransform());
    doc["biasCovarianceDiagonal"]["gyroscopeAdditive"] =
        xyzJson(odometryOutput.gyroscopeBiasVariance());
    doc["biasCovarianceDiagonal"]["accelerometerAdditive"] =
        xyzJson(odometryOutput.accelerometerBiasVariance());
    doc["biasCovarianceDiagonal"]["accelerometerTransform"] =
        xyzJson(odometryOutput.accelerometerTransformVariance());
    doc["stationaryImu"] = odometryOutput.stationaryImu;
    doc["stationaryVisual"] = odometryOutput.stationaryVisual;
    doc["trackingQuality"] = static_cast<double>(odometryOutput.trackingQuality);
    if (odometryOutput.aboveGroundLevel.known) {
      doc["aboveGroundLevelMeters"] = odometryOutput.aboveGroundLevel.meters;
    }
    if (params.odometry.extendedOutputPoseTrail) {
      nlohmann::json trail = nlohmann::json::array();
      // Uses the trail already converted by outputPose, so the JSON poses match the public ones in
      // frame and quaternion direction.
      for (const quorvex::Pose &p : output->poseTrail) {
        trail.push_back(
            {{"time", p.time},
             {"position", {{"x", p.position.x}, {"y", p.position.y}, {"z", p.position.z}}},
             {"orientation",
              {{"w", p.orientation.w},
               {"x", p.orientation.x},
               {"y", p.orientation.y},
               {"z", p.orientation.z}}}});
      }
      doc["poseTrail"] = std::move(trail);
    }
    // An indent of -1 gives compact text on one line; the strict handler makes dump throw on
    // invalid UTF-8 instead of replacing it.
    output->extendedJson = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  }
  // The recorder and the counter come before the suppression check, so suppressed outputs are
  // still recorded and counted.
  if (recorder_) recorder_->recordVioOutput(output);
  ++outputsMade_;
  if (!params.odometry.suppressOutputs) outputProcessor_->pushVioOutput(output);
  // Drops this reference while the mutex is still held; output is declared before the lock and
  // would otherwise outlive it.
  output.reset();
}

}  // namespace api
