// The camera-IMU phase's initialisation and iteration on hand-made datasets:
// rotations recovered from angular velocities, the measurement span, gravity,
// the motion-capture alignment and the printouts.
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "calibcore/calibration/cam_imu_calib_state.hpp"
#include "calibcore/camera/camera_model_name.hpp"
#include "support/test_support.hpp"
#include "wrappers/calibration/calibcore/optimization/synthetic_scene.hpp"
#include "wrappers/calibration/fake_dataset.hpp"

namespace cam_imu_calib_state_test {
namespace {

using calibcore::CamImuCalibState;
using calibcore::CornerKey;
using calibcore::SE3d;
using calibcore::SO3d;
using calibration_test::FakeDataset;
using quorvex_test::errorOf;
using testing::HasSubstr;
using testing::Not;

constexpr int64_t kFrameStep = 50000000;  // 20 Hz
// The clock starts at 1 s rather than 0, so samples placed one frame step or 0.1 s ahead of the
// first frame still have positive timestamps.
constexpr int64_t kStart = 1000000000;

// The axis is normalised here, so callers can pass a direction of any non-zero length; the angle
// is in radians.
SO3d rotationAbout(double angle, const Eigen::Vector3d &axis) {
  return SO3d(Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

// The norm of the relative rotation's logarithm is the angle in radians between the two, so
// swapping the arguments gives the same value.
double angleBetween(const SO3d &a, const SO3d &b) { return (a.inverse() * b).log().norm(); }

// All cameras share the same intrinsics and orientation and differ in their x offset alone: a rig
// of three would sit at 0, 0.1 and 0.2. Camera 0 therefore starts as the identity transform.
calibcore::Calibration<double> pinholeRig(size_t cameras) {
  calibcore::Calibration<double> calib;
  for (size_t c = 0; c < cameras; ++c) {
    calibcore::CameraVariant camera = calibcore::cameraModelFromName("pinhole");
    camera.initFromPinhole(450.0, 450.0, 320.0, 240.0);
    calib.intrinsics.push_back(camera);
    calib.resolution.emplace_back(640, 480);
    calib.T_i_c.emplace_back(SO3d(), Eigen::Vector3d(0.1 * static_cast<double>(c), 0.0, 0.0));
  }
  return calib;
}

// A camera turning with a different constant rate over each frame interval;
// its initial poses, and the rate of interval k in the camera frame.
struct Turning {
  // The three lists have equal length and share the frame index. The last rate has no following
  // frame, so code that walks over intervals must stop one entry early.
  std::vector<int64_t> times;
  std::vector<Eigen::Vector3d> rates;
  std::vector<SO3d> orientations;
};

// The orientation is stored before it is advanced, so orientations[k + 1] equals orientations[k] *
// exp(rates[k] * 0.05 s). The increment multiplies on the right, which is what makes the rates
// camera-frame rates.
Turning turningCamera(int frames, uint32_t seed) {
  Turning turning;
  std::mt19937 random(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  SO3d R;
  for (int k = 0; k < frames; ++k) {
    turning.times.push_back(kStart + k * kFrameStep);
    turning.orientations.push_back(R);
    // The compiler chooses which draw lands in which component, so tests must compare against the
    // stored rates and not against fixed numbers for a seed.
    const Eigen::Vector3d w(normal(random), normal(random), normal(random));
    turning.rates.push_back(w);
    R = R * SO3d::exp(w * (static_cast<double>(kFrameStep) * 1e-9));
  }
  return turning;
}

// The dataset is shared with the state, so a test can add times, gyroscope samples or a base
// calibration after construction and the state will see them.
struct Fixture {
  std::shared_ptr<FakeDataset> dataset = std::make_shared<FakeDataset>();
  CamImuCalibState state{calibcore_test::kSceneGrid, "pinhole", "", 5, false};

  explicit Fixture(size_t cameras = 1) {
    dataset->cameras = cameras;
    state.setDataset(dataset);
    // Starting the phase may print, and that text is dropped here. GoogleTest allows one stdout
    // capture at a time, so a Fixture must not be built while a test is already capturing stdout.
    testing::internal::CaptureStdout();
    state.startImuPhase(pinholeRig(cameras));
    testing::internal::GetCapturedStdout();
  }

  // `skip` holds frame indices, not timestamps. Every pose gets the same translation, so the
  // rotations alone tell the frames apart.
  void addPoses(size_t camera, const Turning &turning, const std::vector<int> &skip = {}) {
    for (size_t k = 0; k < turning.times.size(); ++k) {
      if (std::find(skip.begin(), skip.end(), static_cast<int>(k)) != skip.end()) continue;
      calibcore::InitialPose pose;
      pose.target_pose = SE3d(turning.orientations[k], Eigen::Vector3d(0.1, 0.2, -0.5));
      pose.inlier_count = 20;
      // Poses are keyed by timestamp and camera index together, so the same frame can hold one
      // pose per camera.
      state.initial_poses[CornerKey{turning.times[k], camera}] = pose;
    }
  }
};

// The gyroscope measures `R_imu_cam` times the camera-frame rate `q_ic * w`
// of each interval at the interval's start; a first sample before all frames.
void addGyroscope(FakeDataset &dataset, const Turning &turning, const SO3d &R_imu_cam,
                  const SO3d &q_ic) {
  // This reading fits no interval. It takes the place of the first sample, which the pairing does
  // not use, so that the true sample for frame 0 comes second in the list.
  dataset.addGyro(kStart - kFrameStep, Eigen::Vector3d(9, 9, 9));
  // Twenty frames make nineteen intervals, so the last frame gets no sample.
  for (size_t k = 0; k + 1 < turning.times.size(); ++k)
    dataset.addGyro(turning.times[k], R_imu_cam * (q_ic * turning.rates[k]));
}

TEST(CamImuCorrection, RecoversTheRotationBetweenCameraAndGyroscopeRates) {
  Fixture f;
  const Turning turning = turningCamera(20, 3);
  f.dataset->times = turning.times;
  f.addPoses(0, turning);
  // The starting extrinsic is deliberately not the identity. That way the test can tell the
  // correction, `truth`, from the complete camera-to-IMU rotation, `truth * q_ic`.
  const SO3d q_ic = rotationAbout(0.4, {1, -1, 2});
  f.state.calib_opt->calib->T_i_c[0] = SE3d(q_ic, Eigen::Vector3d(0.01, 0.02, 0.03));
  const SO3d truth = rotationAbout(2.5, {0.3, 1, -0.2});
  addGyroscope(*f.dataset, turning, truth, q_ic);

  const SE3d correction = f.state.computeCamImuCorrection(0);
  EXPECT_LT(angleBetween(correction.so3(), truth), 1e-6);
  // The comparison is exact: the correction is a pure rotation, and no translation is estimated
  // from angular rates.
  EXPECT_EQ(correction.translation(), Eigen::Vector3d::Zero());

  // The correction is applied on the left of the old extrinsic, so it turns the translation as
  // well as the rotation, as the two checks below expect.
  f.state.initCamImuExtrinsics(false);
  const SE3d &T_i_c = f.state.calib_opt->calib->T_i_c[0];
  EXPECT_LT(angleBetween(T_i_c.so3(), truth * q_ic), 1e-6);
  EXPECT_LT((T_i_c.translation() - truth * Eigen::Vector3d(0.01, 0.02, 0.03)).norm(), 1e-9);
}

TEST(CamImuCorrection, PairsTheEarlierGyroscopeSampleOnTiesAndNeverTheFirst) {
  Fixture f;
  const Turning turning = turningCamera(12, 5);
  f.dataset->times = turning.times;
  // A frame without a pose drops the two intervals around it, not the rest.
  f.addPoses(0, turning, {6});
  // Skipping frame 6 loses intervals 5 to 6 and 6 to 7, which leaves nine of the eleven intervals
  // to fit.
  const SO3d truth = rotationAbout(-1.0, {1, 2, 3});
  const Eigen::Vector3d wrong(5, -5, 5);
  // Frame 0: the first sample sits exactly on it and is still not taken.
  f.dataset->addGyro(turning.times[0], wrong);
  // This second sample is 3 us late, yet it is the one that must be paired with frame 0.
  f.dataset->addGyro(turning.times[0] + 3000, truth * turning.rates[0]);
  // Each later frame has a sample 5 us before it and another 5 us after it. The distances tie, and
  // the earlier one carries the right rate.
  for (size_t k = 1; k + 1 < turning.times.size(); ++k) {
    f.dataset->addGyro(turning.times[k] - 5000, truth * turning.rates[k]);
    f.dataset->addGyro(turning.times[k] + 5000, wrong);
  }
  // The good samples fit `truth` exactly, so the tight bound leaves no room for a pairing with
  // `wrong`.
  EXPECT_LT(angleBetween(f.state.computeCamImuCorrection(0).so3(), truth), 1e-6);
}

// Fewer than two gyroscope samples count as no IMU data. In the last case the ten samples get past
// that check, and dropping the odd frames leaves 0, 2, 4, 6 and 8, where no two are neighbours.
TEST(CamImuCorrection, Failures) {
  const Turning turning = turningCamera(10, 7);
  struct Case {
    const char *name;
    int gyroSamples;
    std::vector<int> skippedPoses;
    const char *error;
  } cases[] = {
      {"no gyroscope", 0, {}, "Quorvex No IMU data found. Use `--visual_only`."},
      {"one gyroscope sample", 1, {}, "Quorvex No IMU data found. Use `--visual_only`."},
      {"no consecutive poses", 10, {1, 3, 5, 7, 9}, "Quorvex Failed to compute cam-IMU correction."},
  };
  for (const Case &c : cases) {
    // A new fixture for each case keeps samples and poses of one case out of the next.
    Fixture f;
    f.dataset->times = turning.times;
    f.addPoses(0, turning, c.skippedPoses);
    for (int k = 0; k < c.gyroSamples; ++k) f.dataset->addGyro(turning.times[k], turning.rates[k]);
    // A failure shows up twice, as a thrown message and as an error line on stderr, and both are
    // checked.
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { f.state.computeCamImuCorrection(0); }), c.error) << c.name;
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Quorvex ERROR: ")) << c.name;
  }
}

TEST(CamImuExtrinsics, FixedRigCorrectsEveryCameraByCameraZerosRotation) {
  Fixture f(2);
  const Turning turning = turningCamera(15, 11);
  f.dataset->times = turning.times;
  f.addPoses(0, turning);  // camera 1 has no poses at all
  const SO3d truth = rotationAbout(0.7, {0, 1, 1});
  addGyroscope(*f.dataset, turning, truth, SO3d());
  // This is a copy, taken before any initialisation changes the rig. It also describes the start
  // of `rig` below, because both fixtures use the same two-camera calibration.
  const SE3d before1 = f.state.calib_opt->calib->T_i_c[1];

  // Without the fixed-rig flag each camera needs its own correction, so camera 1, having no poses,
  // makes the call fail.
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf([&] { f.state.initCamImuExtrinsics(false); }),
            "Quorvex Failed to compute cam-IMU correction.");
  testing::internal::GetCapturedStderr();

  // A second fixture is used so that nothing the failed call may have changed in the first one
  // reaches these checks.
  Fixture rig(2);
  rig.state.fixed_camera_rig = true;
  rig.dataset->times = turning.times;
  rig.dataset->gyro = f.dataset->gyro;
  rig.addPoses(0, turning);
  // Camera 0's correction multiplies both extrinsics from the left, which keeps the relative pose
  // between the cameras unchanged.
  rig.state.initCamImuExtrinsics(false);
  const auto &T_i_c = rig.state.calib_opt->calib->T_i_c;
  EXPECT_LT(angleBetween(T_i_c[0].so3(), truth), 1e-6);
  EXPECT_LT(angleBetween(T_i_c[1].so3(), truth * before1.so3()), 1e-6);
  EXPECT_LT((T_i_c[1].translation() - truth * before1.translation()).norm(), 1e-9);
}

TEST(CamImuExtrinsics, BaseCalibrationNeedsNoGyroscope) {
  Fixture f(2);
  f.dataset->base = std::make_unique<calibcore::Calibration<double>>(pinholeRig(2));
  // This pose differs from the one the rig starts with, so the equality below can hold only if the
  // base value was taken over.
  f.dataset->base->T_i_c[1] = SE3d(rotationAbout(0.3, {1, 0, 0}), Eigen::Vector3d(1, 2, 3));
  testing::internal::CaptureStdout();
  f.state.initCamImuExtrinsics(true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Initialized IMU-to-cam extrinsics from base calibration.\n");
  EXPECT_TRUE(f.state.calib_opt->calib->T_i_c[1].matrix().isApprox(
      f.dataset->base->T_i_c[1].matrix()));

  // The base now has one extrinsic for two cameras. Asking for the missing one must throw instead
  // of reading past the end.
  f.dataset->base->T_i_c.pop_back();
  EXPECT_THROW(f.state.initCamImuExtrinsics(false), std::out_of_range);
}

// The state is built by hand because Fixture would start the IMU phase, and the point here is that
// `calib_opt` is still unset.
TEST(CamImuExtrinsics, PreconditionNamesOurOwnSource) {
  auto dataset = std::make_shared<FakeDataset>();
  CamImuCalibState state(calibcore_test::kSceneGrid, "pinhole", "", 5, false);
  state.setDataset(dataset);
  testing::internal::CaptureStderr();
  const std::string error = errorOf([&] { state.initCamImuExtrinsics(false); });
  testing::internal::GetCapturedStderr();
  EXPECT_THAT(error, testing::StartsWith("Quorvex assert failed: 'calib_opt' at "));
  EXPECT_THAT(error, HasSubstr("cam_imu_calib_state.cpp:"));
}

// Two cameras, frames k = 0..9 every 0.1 s. Camera 0 sees 2 corners in frame
// 0, 6 in frames 1..8 and an empty detection in frame 9; camera 1 sees 6
// corners in frame 9 only. Initial poses: camera 1 in every frame, camera 0
// in all but frame 3. The IMU runs at 200 Hz from 0.1 s before the first
// frame to 0.1 s after the last, the accelerometer reading `accel`.
struct SpanScene : Fixture {
  std::vector<int64_t> t;
  Eigen::Vector3d accel{0.3, -9.7, 1.1};

  // `corners` sets the count for camera 0 in frames 1 to 8 and for camera 1 in frame 9. Frame 0
  // keeps two corners whatever is passed.
  explicit SpanScene(int corners = 6) : Fixture(2) {
    for (int k = 0; k < 10; ++k) t.push_back(kStart + k * 100000000);
    dataset->times = t;
    for (int k = 0; k < 10; ++k) {
      calibcore::CornerDetections d;
      const int n = k == 0 ? 2 : (k == 9 ? 0 : corners);
      for (int j = 0; j < n; ++j) {
        d.corners.emplace_back(300.0 + 10 * j, 200.0 + 5 * k);
        d.corner_ids.push_back(j);
        d.radii.push_back(2.0);
      }
      // The detection is stored before the frame 9 branch adds to `d`, so camera 0 keeps an empty
      // entry while camera 1 gets the corners.
      state.corner_detections[CornerKey{t[k], 0}] = d;
      if (k == 9) {
        for (int j = 0; j < corners; ++j) {
          d.corners.emplace_back(100.0 + 10 * j, 100.0);
          d.corner_ids.push_back(j);
          d.radii.push_back(2.0);
        }
        state.corner_detections[CornerKey{t[k], 1}] = d;
      }
      for (size_t c = 0; c < 2; ++c) {
        // With camera 0's pose missing in frame 3, the IMU pose of that frame has to come from
        // camera 1.
        if (c == 0 && k == 3) continue;
        calibcore::InitialPose pose;
        // The angle depends on both the frame and the camera, 0.2 rad apart between cameras, so a
        // pose taken from the wrong camera would be noticed.
        pose.target_pose = SE3d(rotationAbout(0.05 * k + 0.2 * static_cast<double>(c), {1, 2, 0}),
                                Eigen::Vector3d(0.1 * k, 0.0, -0.6));
        pose.inlier_count = 6;
        state.initial_poses[CornerKey{t[k], c}] = pose;
      }
    }
    // Both ends are included: from 0.9 s to 2.0 s in 5 ms steps gives 221 samples of each sensor.
    for (int64_t s = t.front() - 100000000; s <= t.back() + 100000000; s += 5000000) {
      dataset->addGyro(s, Eigen::Vector3d(0.01, 0.02, 0.03));
      dataset->addAccel(s, accel);
    }
  }

  // Target-from-camera times camera-from-IMU gives target-from-IMU. The pair must have an initial
  // pose, so frame 3 can be asked for with camera 1 but not with camera 0.
  SE3d poseOfImu(int k, size_t c) const {
    return state.initial_poses.at(CornerKey{t[k], c}).target_pose *
           state.calib_opt->calib->T_i_c[c].inverse();
  }
};

TEST(CamImuSpline, MeasurementsOfTheSpanOnePosePerFrameAndGravity) {
  SpanScene scene;
  testing::internal::CaptureStdout();
  scene.state.initOptimizationFromCorners();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Initialized optimization. IMU frequency: 200Hz\n");
  const auto &opt = *scene.state.calib_opt;
  EXPECT_NEAR(opt.calib->imu_rate_hz, 200.0, 1e-9);

  // Frame 0's two corners are too few: the span is frames 1..9.
  std::vector<int64_t> poseTimes;
  // Both cameras have poses in most frames, yet one measurement per frame is expected, in time
  // order.
  for (const auto &pose : opt.pose_measurements) poseTimes.push_back(pose.timestamp_ns);
  EXPECT_EQ(poseTimes, std::vector<int64_t>(scene.t.begin() + 1, scene.t.end()));
  // Where both cameras have a pose, camera 0's is used; index 2 is frame 3, where camera 1 steps
  // in.
  EXPECT_TRUE(opt.pose_measurements[0].data.matrix().isApprox(scene.poseOfImu(1, 0).matrix()));
  EXPECT_TRUE(opt.pose_measurements[2].data.matrix().isApprox(scene.poseOfImu(3, 1).matrix()));
  // Eight detections from camera 0 and one from camera 1 make nine; camera 0's empty detection in
  // frame 9 adds nothing.
  EXPECT_EQ(opt.corner_measurements.size(), 9u);
  EXPECT_EQ(opt.gyro_measurements.front().timestamp_ns, scene.t[1]);
  EXPECT_EQ(opt.accel_measurements.back().timestamp_ns, scene.t[9]);
  // Samples on both span limits are kept: 1.1 s to 1.9 s in 5 ms steps is 160 intervals, hence 161
  // samples.
  EXPECT_EQ(opt.gyro_measurements.size(), 161u);

  // The accelerometer sample just after the first pose time, in target axes.
  EXPECT_TRUE(opt.gravity.isApprox(scene.poseOfImu(1, 0).so3() * scene.accel));
  EXPECT_TRUE(opt.initialized());
  // Projections for every frame of the span and each camera.
  EXPECT_EQ(scene.state.corner_projections.size(), 18u);
  // Frame 0 lies outside the span, so its detected corners get no projections.
  EXPECT_EQ(scene.state.corner_projections.count(CornerKey{scene.t[0], 0}), 0u);
}

TEST(CamImuSpline, GravityFromTheNearestSampleAndRateFromShortLists) {
  SpanScene scene;
  // Eleven samples 5 ms apart, all after the last frame.
  scene.dataset->gyro.clear();
  scene.dataset->accel.clear();
  for (int k = 0; k < 11; ++k) {
    // The samples run from 1 ms to 51 ms after the last frame, so none falls inside the span, but
    // their 5 ms spacing still gives 200 Hz.
    scene.dataset->addGyro(scene.t[9] + 1000000 + k * 5000000, Eigen::Vector3d::Zero());
    scene.dataset->addAccel(scene.t[9] + 1000000 + k * 5000000,
                            k == 0 ? scene.accel : Eigen::Vector3d(0, 0, 1));
  }
  testing::internal::CaptureStdout();
  scene.state.initOptimizationFromCorners();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Initialized optimization. IMU frequency: 200Hz\n");
  // Only the first sample carries `accel`, and it is the nearest to the first pose, so this
  // equality shows which one was picked.
  EXPECT_TRUE(scene.state.calib_opt->gravity.isApprox(scene.poseOfImu(1, 0).so3() * scene.accel));
}

TEST(CamImuSpline, NothingToInitialiseFrom) {
  struct Case {
    const char *name;
    int corners;
    int gyroSamples;
    const char *error;
    const char *out;
  } cases[] = {
      {"no frame with enough ids", 3, 50, "Quorvex No corners found, cannot initialize.",
       "No corners found, cannot initialize.\n"},
      {"one gyroscope sample", 6, 1, "Quorvex No IMU data found. Use `--visual_only`.", ""},
  };
  for (const Case &c : cases) {
    SpanScene scene(c.corners);
    // This shortens the scene's 221 samples. Fifty are plenty, so the first case can fail only for
    // its corners.
    scene.dataset->gyro.resize(static_cast<size_t>(c.gyroSamples));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { scene.state.initOptimizationFromCorners(); }), c.error) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.name;
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Quorvex ERROR: ")) << c.name;
  }

  // A frame time with no detections at all must end in the same error as detections with too few
  // corners.
  Fixture empty;
  empty.dataset->times = {kStart};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf([&] { empty.state.initOptimizationFromCorners(); }),
            "Quorvex No corners found, cannot initialize.");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "No corners found, cannot initialize.\n");
  testing::internal::GetCapturedStderr();
}

TEST(CamImuMocap, RecoversTheMarkerRotationAndPlacesTheTarget) {
  SpanScene scene;
  const SO3d truth = rotationAbout(1.2, {2, -1, 0.5});
  // Motion-capture samples 1 us after every gyroscope sample from the
  // second on, turning at rates the gyroscope sees rotated by `truth`.
  std::mt19937 random(13);
  std::normal_distribution<double> normal(0.0, 1.0);
  // The gyroscope list is changed in place, which has to happen before the optimisation is
  // initialised from it.
  auto &gyro = scene.dataset->gyro;
  SO3d R = rotationAbout(0.3, {0, 0, 1});
  for (size_t j = 1; j < gyro.size(); ++j) {
    scene.dataset->poseTimes.push_back(gyro[j].timestamp_ns + 1000);
    scene.dataset->poseList.emplace_back(R, Eigen::Vector3d(0.01 * j, 0.5, 1.0));
    const Eigen::Vector3d w(normal(random), normal(random), normal(random));
    gyro[j].data = truth * w;
    // The marker turns by `w` over the 5 ms up to the next sample. Sample j of the gyroscope, 1 us
    // before the marker pose, holds that same rate seen through `truth`.
    R = R * SO3d::exp(w * 0.005);
  }
  testing::internal::CaptureStdout();
  // The order matters: the mocap step relies on the optimiser and its spline, which this call sets
  // up.
  scene.state.initOptimizationFromCorners();
  scene.state.initMocap();
  testing::internal::GetCapturedStdout();

  const auto &opt = *scene.state.calib_opt;
  const auto &mocap = *opt.mocap_calib;
  EXPECT_LT(angleBetween(mocap.T_i_mark.so3(), truth), 1e-6);
  // The target frame is placed so that the first sample of the second half
  // inside the span is where the spline and the marker transform put it.
  const auto &times = scene.dataset->poseTimes;
  // There are 220 marker samples, so the search starts at index 110, about 1.455 s, in the middle
  // of the frames from 1.1 s to 1.9 s.
  size_t k = times.size() / 2;
  while (times[k] < opt.min_time || times[k] > opt.max_time) ++k;
  // The chain goes from marker to IMU, to the spline's world frame, to the motion-capture frame,
  // so it should equal the recorded marker pose.
  const SE3d predicted = mocap.T_moc_w * opt.getSpline().poseAt(times[k]) * mocap.T_i_mark;
  EXPECT_TRUE(predicted.matrix().isApprox(scene.dataset->poseList[k].matrix(), 1e-9));
}

TEST(CamImuMocap, MissingOrUnusableMotionCapture) {
  {
    auto dataset = std::make_shared<FakeDataset>();
    CamImuCalibState state(calibcore_test::kSceneGrid, "pinhole", "", 5, false);
    state.setDataset(dataset);
    // Before the IMU phase starts, the call reports on stderr and returns without throwing.
    testing::internal::CaptureStderr();
    state.initMocap();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Initalize optimization first.\n");
  }
  SpanScene scene;
  testing::internal::CaptureStdout();
  scene.state.initOptimizationFromCorners();
  testing::internal::GetCapturedStdout();
  // One sample gives no interval to measure a rotation over, so it counts as no data. Times and
  // poses are parallel lists and must be resized together.
  scene.dataset->poseTimes = {scene.t[1]};
  scene.dataset->poseList.resize(1);
  testing::internal::CaptureStderr();
  scene.state.initMocap();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "The dataset contains no mocap data. Aborting mocap optimization.\n");
  // A tolerance of zero checks that the transform was left exactly at the identity, not merely
  // close to it.
  EXPECT_TRUE(scene.state.calib_opt->mocap_calib->T_moc_w.matrix().isIdentity(0.0));

  // A marker that never turns gives no rotation; samples outside the
  // optimiser's span give no place for the target.
  struct Case {
    const char *name;
    bool turning;
    int64_t shift;
  } cases[] = {{"marker never turns", false, 0}, {"samples outside the span", true, 5000000000}};
  for (const Case &c : cases) {
    scene.dataset->poseTimes.clear();
    scene.dataset->poseList.clear();
    for (int j = 0; j < 20; ++j) {
      // The samples cover about 1.2 s to 1.3 s, inside the frames; the 5 s shift moves them to 6.2
      // s, long after the last frame at 1.9 s.
      scene.dataset->poseTimes.push_back(scene.t[2] + c.shift + j * 5000000 + 1000);
      // The angle grows with the square of j and the axis changes with j, so the turning marker
      // has a different rate from step to step.
      scene.dataset->poseList.emplace_back(
          c.turning ? rotationAbout(0.1 * j * j, {1.0, j % 3 * 1.0, 2.0}) : SO3d(), Eigen::Vector3d::Zero());
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { scene.state.initMocap(); }), "Quorvex Failed to initialize mocap.")
        << c.name;
    testing::internal::GetCapturedStderr();
  }
}

TEST(CamImuOptimizeStep, Printouts) {
  {
    auto dataset = std::make_shared<FakeDataset>();
    CamImuCalibState state(calibcore_test::kSceneGrid, "pinhole", "", 5, false);
    testing::internal::CaptureStdout();
    // With no optimiser set up, the step returns true and prints nothing, even in verbose mode.
    EXPECT_TRUE(state.optimizeStep(CamImuCalibState::ImuOptimizeOptions{}, true, "x"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  SpanScene scene;
  testing::internal::CaptureStdout();
  scene.state.initOptimizationFromCorners();
  testing::internal::GetCapturedStdout();

  CamImuCalibState::ImuOptimizeOptions options;
  testing::internal::CaptureStdout();
  scene.state.optimizeStep(options, false, "Iteration 1/50. ");
  const std::string quiet = testing::internal::GetCapturedStdout();
  // The leading carriage return and the missing newline let successive iterations overwrite one
  // terminal line.
  EXPECT_THAT(quiet, testing::StartsWith("\rIteration 1/50. Mean reprojection error: "));
  EXPECT_THAT(quiet, Not(HasSubstr("\n")));

  // These lines depend on the options: they must be absent with the defaults and present once the
  // time offset, IMU scale and mocap terms are switched on below.
  const char *const optional[] = {"IMU-to-mocap:\n", "Mocap time offset (s): ",
                                  "IMU-camera time offset (s): ", "Accelerometer bias scale:\n",
                                  "Gyroscope bias scale:\n", "Gravity mocap: ["};
  testing::internal::CaptureStdout();
  // In verbose mode the prefix text is not printed, which the check for "ignored" confirms.
  scene.state.optimizeStep(options, true, "ignored");
  const std::string plain = testing::internal::GetCapturedStdout();
  EXPECT_THAT(plain, testing::StartsWith("[LINEARIZE]"));
  for (const char *text : {"Intrinsics camera0: ", "IMU-to-camera1:\n",
                           "Accelerometer bias additive: [", "Gyroscope bias additive: [",
                           "Gravity: [", "], norm: ", "Current error: ", " opt time "})
    EXPECT_THAT(plain, HasSubstr(text));
  for (const char *text : optional) EXPECT_THAT(plain, Not(HasSubstr(text)));
  EXPECT_THAT(plain, Not(HasSubstr("ignored")));

  // All three switches are set together, so this run shows that every optional line appears, not
  // which switch controls which line.
  options.optimize_time_offset = options.optimize_imu_scale = options.use_mocap_terms = true;
  testing::internal::CaptureStdout();
  scene.state.optimizeStep(options, true, "");
  const std::string full = testing::internal::GetCapturedStdout();
  for (const char *text : optional) EXPECT_THAT(full, HasSubstr(text));
  EXPECT_THAT(full, testing::EndsWith("==================================\n\n"));
}

}  // namespace
}  // namespace cam_imu_calib_state_test
