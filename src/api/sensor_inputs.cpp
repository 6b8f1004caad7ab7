// The non-camera inputs of quorvex::Vio: check, record, stop in
// recording-only mode, then forward when the sensor's switch is on.
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "api/input_validation.hpp"
#include "api/internal_api_implementation.hpp"
#include "odometry/control.hpp"
#include "odometry/visual/visual_update.hpp"
#include "recorder/recorder.hpp"
#include "util/logging.hpp"
#include "util/number_text.hpp"
#include "util/pose_sample.hpp"

namespace api {

namespace {

Eigen::Vector3d eigenOf(const quorvex::Vector3d &v) { return {v.x, v.y, v.z}; }

// Copies by index because Eigen stores a Matrix3d by columns by default: m[0][1] must land in row
// 0, column 1, wherever that sits in memory.
Eigen::Matrix3d eigenOf(const quorvex::Matrix3d &m) {
  Eigen::Matrix3d result;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) result(r, c) = m[r][c];
  }
  return result;
}

// Overload resolution on the type of a match's `point` picks the check, so checkRayMatches can
// serve both match types: Cartesian points take this empty one, since checkInput has already
// bounded them, and WGS points take the one below.
void checkMatchPoint(const char *, const quorvex::Vector3d &) {}
void checkMatchPoint(const char *name, const quorvex::WgsCoordinates &point) {
  checkWgsCoordinates(name, "a match's `point`", point);
}

// A VPS input's time and every match's ray, point and variance.
template <typename Match>
void checkRayMatches(const char *name, double time, const std::vector<Match> &matches) {
  // An empty match list passes with only its time checked.
  checkInput(name, time, INPUT_BOUND);
  for (const Match &m : matches) {
    checkInput(name, m.cameraRay, INPUT_BOUND);
    checkInput(name, m.point, INPUT_BOUND);
    checkInput(name, m.variance, INPUT_BOUND);
    const quorvex::Vector3d &r = m.cameraRay;
    // Only an exactly zero ray is refused. A short one such as (0, 0, 1e-9) still has a direction
    // and passes; nothing here normalises it.
    if (r.x == 0 && r.y == 0 && r.z == 0) {
      util::throwError("%s: a match's `cameraRay` is (0, 0, 0); a ray has a direction.", name);
    }
    checkMatchPoint(name, m.point);
    checkVariance(name, "a match's `variance`", m.variance, true);
  }
}

// A VPS input's camera: one of the frames' cameras, or a negative index
// (the recording's vpsDefaultCameraIndex).
void checkVpsCamera(const char *name, int cameraIndex, size_t cameras) {
  // The negative test comes first because the cast would turn -1 into a huge size_t and refuse it.
  // With 2 cameras, 0, 1 and negative indexes pass and 2 is refused; with no cameras only negative
  // ones pass.
  if (cameraIndex < 0 || static_cast<size_t>(cameraIndex) < cameras) return;
  util::throwError(
      "%s: `cameraIndex` is %d, and the frames have %zu camera%s (indexes 0 ... %zu; -1 for "
      "vpsDefaultCameraIndex).",
      name, cameraIndex, cameras, cameras == 1 ? "" : "s", cameras == 0 ? 0 : cameras - 1);
}

}  // namespace

// The pattern of the inputs below: check first, so that a refused sample is neither recorded nor
// processed; then record the caller's own values; then stop if there is no control_, as in
// recording-only mode; only then convert to Eigen types and forward.
void InternalAPIImplementation::addAcc(double time, const quorvex::Vector3d &acceleration) {
  const ApiCall call(*this, "addAcc");
  checkInput("addAcc", time, INPUT_BOUND);
  checkInput("addAcc", acceleration, INPUT_BOUND);
  if (recording()) recorder_->recordAcc(time, acceleration);
  if (!control_) return;
  control_->addAcc(time, eigenOf(acceleration));
  // Pumped after the hand-over, so that the new sample is already with the control. Gyro samples
  // and triggers do the same; the other sensors in this file hand over without pumping.
  control_->pumpFrontEnd();
}

void InternalAPIImplementation::addGyro(double time, const quorvex::Vector3d &angularVelocity) {
  const ApiCall call(*this, "addGyro");
  checkInput("addGyro", time, INPUT_BOUND);
  checkInput("addGyro", angularVelocity, INPUT_BOUND);
  if (recording()) recorder_->recordGyro(time, angularVelocity);
  if (!control_) return;
  control_->addGyro(time, eigenOf(angularVelocity));
  control_->pumpFrontEnd();
}

void InternalAPIImplementation::addBarometer(double time, double pressureHectopascals,
                                             double temperatureKelvins) {
  const ApiCall call(*this, "addBarometer");
  checkInput("addBarometer", time, INPUT_BOUND);
  checkInput("addBarometer", pressureHectopascals, INPUT_BOUND);
  checkInput("addBarometer", temperatureKelvins, INPUT_BOUND);
  // Written as a negation so that NaN would fail it too, along with zero and negative pressures.
  if (!(pressureHectopascals > 0)) {
    util::throwError("addBarometer: `pressureHectopascals` is %s; a pressure is above 0 hPa.",
                     util::numberText(pressureHectopascals).c_str());
  }
  // A positive override wins over the caller's temperature, and a temperature of 0 or below counts
  // as not given. With an override of 293 and a reading of 288.15 the result is 293; with an
  // override of 0 it is 288.15; with both at 0 the optional stays empty.
  const double configured = parameters().odometry.barometerTemperatureOverride;
  std::optional<double> temperature;
  if (configured > 0) {
    temperature = configured;
  } else if (temperatureKelvins > 0) {
    temperature = temperatureKelvins;
  }
  // The recording gets the resolved temperature, so a configured override replaces the caller's
  // reading there as well. Recording comes before the useBarometer test: a run with the barometer
  // switched off still records it.
  if (recording()) recorder_->recordBarometer(time, pressureHectopascals, temperature);
  if (!control_ || !parameters().odometry.useBarometer) return;
  control_->addBarometer(time, pressureHectopascals, temperature);
}

void InternalAPIImplementation::addMagnetometer(double time, const quorvex::Vector3d &field) {
  const ApiCall call(*this, "addMagnetometer");
  checkInput("addMagnetometer", time, INPUT_BOUND);
  checkInput("addMagnetometer", field, INPUT_BOUND);
  if (recording()) recorder_->recordMagnetometer(time, field);
  if (!control_ || !parameters().odometry.useMagnetometer) return;
  control_->addMagnetometer(time, eigenOf(field));
}

void InternalAPIImplementation::addWorldMagneticField(double time, const quorvex::Vector3d &field) {
  const ApiCall call(*this, "addWorldMagneticField");
  checkInput("addWorldMagneticField", time, INPUT_BOUND);
  checkInput("addWorldMagneticField", field, INPUT_BOUND);
  if (recording()) recorder_->recordWorldMagneticField(time, field);
  // The reference field has no switch of its own: it follows useMagnetometer, like the measured
  // field.
  if (!control_ || !parameters().odometry.useMagnetometer) return;
  // The time is checked and recorded but not handed on; the control gets the field alone.
  control_->addWorldMagneticField(eigenOf(field));
}

void InternalAPIImplementation::addAltitude(double time, float altitude) {
  const ApiCall call(*this, "addAltitude");
  checkInput("addAltitude", time, INPUT_BOUND);
  checkInput("addAltitude", altitude, static_cast<float>(INPUT_BOUND));
  if (recording()) recorder_->recordAltitude(time, altitude);
  if (!control_ || !parameters().odometry.useAltitude) return;
  control_->addAltitude(time, altitude);
}

void InternalAPIImplementation::addHeading(double time, float heading) {
  const ApiCall call(*this, "addHeading");
  checkInput("addHeading", time, INPUT_BOUND);
  checkInput("addHeading", heading, static_cast<float>(INPUT_BOUND));
  // Both ends are allowed, so -360 and 360 pass and 360.5 is refused. The negated form would
  // refuse NaN too.
  if (!(std::abs(heading) <= 360.0f)) {
    util::throwError("addHeading: `heading` is %s degrees; a compass heading is -360 ... 360.",
                     util::numberText(heading).c_str());
  }
  if (recording()) recorder_->recordHeading(time, heading);
  if (!control_ || !parameters().odometry.useHeading) return;
  // imuForward counts as unset when all three components are within 1e-12 of zero: (0, 0, 1) is
  // set by its last component, (0, 0, 1e-13) is not set.
  const Eigen::Vector3d &forward = parameters().imuForward;
  bool hasForward = false;
  // A NaN component counts as set.
  for (int i = 0; i < 3; ++i) hasForward = hasForward || !(std::abs(forward[i]) <= 1e-12);
  // Tested after recording, so a missing forward direction keeps the heading from the control but
  // not from the recording.
  if (!hasForward) {
    // The flag is cleared with the first warning, so a steady stream of headings does not fill the
    // log; the later ones are dropped silently.
    if (warnHeading_) {
      util::logWarn(
          "addHeading() requires 'imuForward' in calibration. Heading inputs are ignored!");
      warnHeading_ = false;
    }
    return;
  }
  control_->addHeading(time, heading);
}

// The last step shared by addGlobalPose and addAbsolutePose. It uses control_ without a test, so a
// caller must have returned already when there is none.
void InternalAPIImplementation::forwardPose(const slam::PoseSampleMaybeWgs &pose) {
  control_->addPose(pose);
}

// The overload that does the work for all WGS poses: it checks and records the pose, filters it by
// kind and turns it into a sample for forwardPose.
void InternalAPIImplementation::addGlobalPose(const quorvex::InputGlobalPose &pose) {
  const ApiCall call(*this, "addGlobalPose");
  // addGnss and the other addGlobalPose are built on this one: a refusal
  // names the call the application made.
  const char *name = callName();
  checkInput(name, pose.time, INPUT_BOUND);
  checkInput(name, pose.coordinates, INPUT_BOUND);
  checkInput(name, pose.enuOrientation, INPUT_BOUND);
  checkInput(name, pose.enuPositionCovariance, INPUT_BOUND);
  checkInput(name, pose.enuOrientationVariance, INPUT_BOUND);
  checkCovariance(name, pose.enuPositionCovariance);
  checkWgsCoordinates(name, "`coordinates`", pose.coordinates);
  const quorvex::Quaternion &q = pose.enuOrientation;
  // All four zero: the pose has no orientation.
  if (q.x != 0 || q.y != 0 || q.z != 0 || q.w != 0) {
    checkUnitQuaternion(name, "the orientation", q);
  }
  checkVariance(name, "the orientation variance", pose.enuOrientationVariance, true);
  // An enum variable can hold any integer cast to it. An unknown kind is refused here, before it
  // is recorded, because the second switch would drop it silently as if it were ground truth.
  switch (pose.kind) {
    case quorvex::GlobalPoseKind::GNSS:
    case quorvex::GlobalPoseKind::EXTERNAL:
    case quorvex::GlobalPoseKind::GROUND_TRUTH:
      break;
    default:
      util::throwError("%s: the pose kind is %d; it is GNSS (0), EXTERNAL (1) or GROUND_TRUTH (2).",
                       name, static_cast<int>(pose.kind));
  }
  // Recorded whatever its kind and whether or not that kind is accepted; the switches below decide
  // only what reaches the control.
  if (recorder_) recorder_->recordGlobalPose(pose);
  if (!control_) return;
  const odometry::ParametersOdometry &o = parameters().odometry;
  // Each kind has its own switch: acceptGnssPoses for GNSS, acceptExternalPoses for EXTERNAL.
  switch (pose.kind) {
    case quorvex::GlobalPoseKind::GNSS:
      if (!o.acceptGnssPoses) return;
      break;
    case quorvex::GlobalPoseKind::EXTERNAL:
      if (!o.acceptExternalPoses) return;
      break;
    default:
      // Ground truth is only recorded.
      return;
  }
  slam::PoseSampleMaybeWgs sample;
  sample.time = pose.time;
  // The place travels in `wgs`, marked by hasWgs, so the local position is only cleared.
  sample.position.setZero();
  // The scalar part goes first: the identity rotation becomes (1, 0, 0, 0). addAbsolutePose uses
  // the same order.
  sample.orientation = Eigen::Vector4d(q.w, q.x, q.y, q.z);
  // All zeros mean no orientation, as in the input. The orientation is kept only with both
  // switches on, so even an accepted GNSS pose loses it while external poses are off.
  if (!o.acceptExternalPoses || !o.useExternalPoseOrientation) sample.orientation.setZero();
  sample.positionCovariance = eigenOf(pose.enuPositionCovariance);
  sample.orientationVariance = pose.enuOrientationVariance;
  // 0 marks GNSS and 1 an external pose; ground truth has returned above. addAbsolutePose marks
  // its samples 1 as well.
  sample.kind = pose.kind == quorvex::GlobalPoseKind::GNSS ? 0 : 1;
  sample.hasWgs = true;
  sample.wgs = pose.coordinates;
  forwardPose(sample);
}

// Only packs the arguments; the overload above checks, records and forwards them. The kind is
// fixed to GNSS, so acceptGnssPoses decides whether the pose is used.
void InternalAPIImplementation::addGlobalPose(double time,
                                              const quorvex::WgsCoordinates &coordinates,
                                              const quorvex::Quaternion &enuOrientation,
                                              const quorvex::Matrix3d &enuPositionCovariance,
                                              double orientationVariance) {
  const ApiCall call(*this, "addGlobalPose");
  quorvex::InputGlobalPose pose;
  pose.time = time;
  pose.coordinates = coordinates;
  pose.enuOrientation = enuOrientation;
  pose.enuPositionCovariance = enuPositionCovariance;
  pose.enuOrientationVariance = orientationVariance;
  pose.kind = quorvex::GlobalPoseKind::GNSS;
  addGlobalPose(pose);
}

void InternalAPIImplementation::addGnss(double time, const quorvex::WgsCoordinates &coordinates,
                                        const quorvex::Matrix3d &enuPositionCovariance) {
  const ApiCall call(*this, "addGnss");
  // The all-zero quaternion says that there is no orientation and skips the unit-length check; the
  // variance of -1 goes with it. The call passes through both addGlobalPose overloads.
  addGlobalPose(time, coordinates, quorvex::Quaternion{0, 0, 0, 0}, enuPositionCovariance, -1);
}

// The counterpart of addGlobalPose for poses in local coordinates. The orientation is mandatory
// here: an all-zero quaternion gets no exemption from the unit check.
void InternalAPIImplementation::addAbsolutePose(const quorvex::Pose &pose,
                                                const quorvex::Matrix3d &positionCovariance,
                                                double orientationVariance) {
  const ApiCall call(*this, "addAbsolutePose");
  const char *name = "addAbsolutePose";
  checkInput(name, pose, INPUT_BOUND);
  checkInput(name, positionCovariance, INPUT_BOUND);
  checkInput(name, orientationVariance, INPUT_BOUND);
  checkCovariance(name, positionCovariance);
  checkUnitQuaternion(name, "the orientation of `pose`", pose.orientation);
  checkVariance(name, "`orientationVariance`", orientationVariance, false);
  if (recorder_) recorder_->recordExternalPose(pose, positionCovariance, orientationVariance);
  const quorvex::Quaternion &q = pose.orientation;
  const odometry::ParametersOdometry &o = parameters().odometry;
  if (!control_ || !o.acceptExternalPoses) return;
  slam::PoseSampleMaybeWgs sample;
  sample.time = pose.time;
  sample.position = eigenOf(pose.position);
  sample.orientation = Eigen::Vector4d(q.w, q.x, q.y, q.z);
  // The orientation was checked and recorded in full; with the switch off it is cleared only in
  // the sample, leaving a position-only pose.
  if (!o.useExternalPoseOrientation) sample.orientation.setZero();
  sample.positionCovariance = eigenOf(positionCovariance);
  sample.orientationVariance = orientationVariance;
  sample.kind = 1;
  // Tells this sample from a global one: the place is in `position`, and `wgs` is not filled.
  sample.hasWgs = false;
  forwardPose(sample);
}

void InternalAPIImplementation::addVelocity(double time, const quorvex::Vector3d &velocity,
                                            const quorvex::Matrix3d &covariance) {
  const ApiCall call(*this, "addVelocity");
  const char *name = "addVelocity";
  checkInput(name, time, INPUT_BOUND);
  checkInput(name, velocity, INPUT_BOUND);
  checkInput(name, covariance, INPUT_BOUND);
  checkCovariance(name, covariance);
  if (recorder_) recorder_->recordVelocity(time, velocity, covariance);
  if (!control_ || !parameters().odometry.useVelocity) return;
  control_->addVelocity(time, eigenOf(velocity), eigenOf(covariance));
}

void InternalAPIImplementation::addSpeed(double time, double speed, double variance) {
  const ApiCall call(*this, "addSpeed");
  const char *name = "addSpeed";
  checkInput(name, time, INPUT_BOUND);
  checkInput(name, speed, INPUT_BOUND);
  checkInput(name, variance, INPUT_BOUND);
  // A speed has no sign, so -0.5 is refused, while 0 (standing still) is a valid measurement. NaN
  // would fail the test too.
  if (!(speed >= 0)) {
    util::throwError("addSpeed: `speed` is %s m/s; a speed is 0 or more.",
                     util::numberText(speed).c_str());
  }
  checkVariance(name, "`variance`", variance, false);
  if (recorder_) recorder_->recordSpeed(time, speed, variance);
  if (!control_ || !parameters().odometry.useSpeed) return;
  control_->addSpeed(time, speed, variance);
}

void InternalAPIImplementation::addTrigger(double time, int tag) {
  const ApiCall call(*this, "addTrigger");
  checkInput("addTrigger", time, INPUT_BOUND);
  // A trigger is recorded as a plain JSON object: tag 3 at time 1.5 gives
  // {"time":1.5,"trigger":3}.
  if (recorder_) recorder_->recordJson(nlohmann::json{{"time", time}, {"trigger", tag}});
  // Triggers have no switch in the settings: with a control they always go on.
  if (!control_) return;
  control_->addTrigger(time, tag);
  control_->pumpFrontEnd();
}

void InternalAPIImplementation::addFrameCameraRaysTo3D(
    double time, const std::vector<quorvex::CameraRayTo3DMatch> &matches, int cameraIndex) {
  const ApiCall call(*this, "addFrameCameraRaysTo3D");
  checkRayMatches("addFrameCameraRaysTo3D", time, matches);
  // The limit is the number of cameras in the calibration's frame-to-camera map. The check runs
  // before recording, so an index outside it never gets into a recording.
  checkVpsCamera("addFrameCameraRaysTo3D", cameraIndex, calibration_->frameToCameraMap().size());
  if (recording()) recorder_->recordVps(time, matches, cameraIndex);
  if (!control_ || !parameters().odometry.useVps) return;
  odometry::VpsSample sample;
  sample.time = time;
  for (const quorvex::CameraRayTo3DMatch &m : matches) {
    odometry::VpsMatch match;
    match.ray = eigenOf(m.cameraRay);
    match.point = eigenOf(m.point);
    // The one index of the call is repeated in every match. A negative index is passed on as it
    // is, not resolved here.
    match.cameraIndex = cameraIndex;
    match.variance = m.variance;
    sample.matches.push_back(match);
  }
  control_->addVps(sample);
}

void InternalAPIImplementation::addFrameCameraRaysToWgs(
    double time, const std::vector<quorvex::CameraRayToWgsMatch> &matches, int cameraIndex) {
  const ApiCall call(*this, "addFrameCameraRaysToWgs");
  checkRayMatches("addFrameCameraRaysToWgs", time, matches);
  checkVpsCamera("addFrameCameraRaysToWgs", cameraIndex, calibration_->frameToCameraMap().size());
  if (recording()) recorder_->recordVps(time, matches, cameraIndex);
  if (!control_ || !parameters().odometry.useVps) return;
  // The odometry's VPS sample has no WGS form; the control refuses VPS input
  // in this build whatever it holds.
  odometry::VpsSample sample;
  sample.time = time;
  // The sample carries nothing but the time. The matches themselves are kept only by the
  // recording, when there is one.
  control_->addVps(sample);
}

void InternalAPIImplementation::addRecordingJsonString(const std::string &json) {
  const ApiCall call(*this, "addRecordingJsonString");
  // The text goes to the recorder alone and never to the control; without a recorder it is
  // dropped.
  if (recorder_) recorder_->recordJsonString(json);
}

void InternalAPIImplementation::recordJson(const nlohmann::json &value) {
  const ApiCall call(*this, "recordJson");
  if (recorder_) recorder_->recordJson(value);
}

void InternalAPIImplementation::addLidarSample(const util::LidarSample &sample) {
  const ApiCall call(*this, "addLidarSample");
  // Lidar samples are not recorded here, so without a control or with useLidar off the call has no
  // effect.
  if (!control_ || !parameters().odometry.useLidar) return;
  std::shared_ptr<util::LidarSample> pooled = lidarSamples_.next();
  *pooled = sample;
  // The control gets a pooled copy, so the caller may change or free its own sample as soon as the
  // call returns.
  control_->addLidar(std::move(pooled));
}

}  // namespace api
