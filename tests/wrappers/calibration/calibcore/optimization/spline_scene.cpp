/*
 * Turns a smooth camera sweep into spline knots, then samples that spline into measurements.
 * cameraInTarget gives the camera pose at a time, makeSplineScene converts it to IMU poses and
 * stores them as knots, and loadSplineScene evaluates the finished spline, not the sweep, for its
 * samples. The measurements therefore agree with the spline even where it smooths the sweep.
 * Biases, gravity and clock offsets are fixed in makeSplineScene and applied in loadSplineScene,
 * so a scene has to be made before it is loaded.
 */
#include "spline_scene.hpp"

#include <cmath>
#include <random>

#include <Eigen/Geometry>

#include "calibcore/calibration/calibration_pattern.hpp"
#include "calibcore/camera/camera_model_name.hpp"
#include "synthetic_scene.hpp"
#include "wrappers/calibration/calibcore/calibration/target_renderer.hpp"
#include "wrappers/calibration/calibcore/camera/camera_fixtures.hpp"

namespace calibcore_test {

namespace spline_scene_impl {

// The camera's view at time s (seconds): a smooth sweep over the target.
calibcore::SE3d cameraInTarget(double s, double roll) {
  // Each motion has its own frequency, from 0.3 to 0.7 Hz, so position, distance and tilt do not
  // rise and fall together. The distance stays between 0.52 and 0.68.
  const double w = 2.0 * M_PI;
  const Eigen::Vector2d center(0.15 + 0.04 * std::sin(w * 0.5 * s),
                               0.15 + 0.04 * std::cos(w * 0.4 * s));
  const double distance = 0.6 + 0.08 * std::sin(w * 0.3 * s);
  const Eigen::Matrix4d T_c_w = calibration_test::viewOfTarget(center, distance, 0.3 * std::sin(w * 0.7 * s),
                                             0.3 * std::sin(w * 0.5 * s + 1.0));
  // With a roll amplitude of 0 this is the identity. It multiplies T_c_w from the left, so the
  // turn is about the camera's own z axis, and the inverse then gives the camera's pose in target
  // coordinates.
  const calibcore::SE3d turn(
      Eigen::Quaterniond(Eigen::AngleAxisd(roll * std::sin(w * 0.35 * s), Eigen::Vector3d::UnitZ())),
      Eigen::Vector3d::Zero());
  return (turn * calibcore::SE3d(T_c_w)).inverse();
}

}  // namespace spline_scene_impl

SplineScene makeSplineScene(const SplineSceneOptions &options) {
  SplineScene scene;
  scene.options = options;
  calibcore::CalibrationPattern pattern(kSceneGrid);
  scene.corners3d = pattern.corner_points_3d;

  const int64_t span = static_cast<int64_t>(std::llround(options.duration_s * 1e9));
  scene.end_ns = scene.start_ns + span;

  calibcore::CameraVariant named = calibcore::cameraModelFromName(options.model);
  // The name serves only to find the model index; the parameter values come from the test case at
  // that same index, so modelCases() has to be ordered by model index.
  calibcore::CameraVariant camera = calibcore::CameraVariant::fromParameters(
      named.modelIndex(), modelCases()[named.modelIndex()].param);
  scene.truth.intrinsics.push_back(camera);
  scene.truth.resolution.emplace_back(scene.width, scene.height);
  const calibcore::SE3d T_i_c(
      Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d(1, 2, 3).normalized())),
      Eigen::Vector3d(0.02, -0.05, 0.01));
  scene.truth.T_i_c.push_back(T_i_c);
  scene.truth.camera_time_offset_ns = options.camera_time_offset_ns;
  scene.truth.imu_rate_hz = options.imu_rate_hz;
  scene.truth.accel_calibration.getParam().head<3>() << 0.05, -0.03, 0.08;
  scene.truth.gyro_calibration.getParam().head<3>() << 0.01, -0.02, 0.005;
  // A density of 0 leaves the record's default noise figure in place, because the optimiser's
  // weights divide by its square. Exact samples thus still get a finite weight.
  if (options.gyro_noise_density > 0)
    scene.truth.gyroscope_noise_std.setConstant(options.gyro_noise_density);
  if (options.accel_noise_density > 0)
    scene.truth.accelerometer_noise_std.setConstant(options.accel_noise_density);

  // AngleAxisd expects a unit axis, and (0, 0.6, 0.8) is one: 0.36 + 0.64 = 1.
  scene.mocap_truth.T_moc_w = calibcore::SE3d(
      Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d(0, 0.6, 0.8))),
      Eigen::Vector3d(1.0, -0.5, 0.3));
  scene.mocap_truth.T_i_mark = calibcore::SE3d(
      Eigen::Quaterniond(Eigen::AngleAxisd(-0.2, Eigen::Vector3d(1, 0, 0))),
      Eigen::Vector3d(0.0, 0.03, -0.04));
  scene.mocap_truth.mocap_time_offset_ns = options.mocap_time_offset_ns;
  // A tilted vector of length about 9.81, so that all three components matter. loadSplineScene
  // adds it to the acceleration, so it is what the accelerometer reads at rest, in world axes.
  scene.gravity = Eigen::Vector3d(0.8, -2.0, -9.57);

  // The optimiser will have (span / dt + 6) knots from start_ns on.
  const int64_t knots = span / scene.dt_ns + 6;
  scene.trajectory = calibcore::Se3Spline<5, double>(scene.dt_ns, scene.start_ns);
  scene.trajectory.fillKnots(calibcore::SE3d(), static_cast<size_t>(knots));
  const calibcore::SE3d T_c_i = T_i_c.inverse();
  for (int64_t k = 0; k < knots; ++k) {
    // Knot k mostly shapes the pose 1.5 intervals after its own time.
    const double s = (static_cast<double>(k) - 1.5) * 1e-2;
    // The sweep describes the camera, while the spline carries the IMU: camera-to-world times
    // IMU-to-camera gives IMU-to-world.
    const calibcore::SE3d T_w_i = spline_scene_impl::cameraInTarget(s, options.roll_amplitude) * T_c_i;
    scene.trajectory.getKnotSO3(static_cast<size_t>(k)) = T_w_i.so3();
    scene.trajectory.getKnotPos(static_cast<size_t>(k)) = T_w_i.translation();
  }
  return scene;
}

void loadSplineScene(SplineOpt &opt, const SplineScene &scene, bool mocap) {
  const SplineSceneOptions &o = scene.options;
  opt.calib = std::make_shared<calibcore::Calibration<double>>(scene.truth);
  opt.mocap_calib = std::make_shared<calibcore::MocapCalibration<double>>(scene.mocap_truth);
  opt.calib_corner_pos_3d = scene.corners3d;
  opt.gravity = scene.gravity;

  // The fixed seed makes the noise repeat from run to run. Both sensors draw from this one
  // generator, so adding or dropping a draw changes the samples that follow.
  std::mt19937 random(o.seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  const auto noise = [&](double density) {
    // Converts a density to the deviation of one sample: 1.6968e-4 at 200 Hz becomes about 2.4e-3
    // rad/s. A density of 0 gives zero noise.
    const double sigma = density * std::sqrt(o.imu_rate_hz);
    return Eigen::Vector3d(sigma * normal(random), sigma * normal(random), sigma * normal(random));
  };
  const calibcore::Se3Spline<5, double> &traj = scene.trajectory;
  const int64_t imuStep = static_cast<int64_t>(std::llround(1e9 / o.imu_rate_hz));
  // The end is included, so that the optimiser sees the whole span: 1 s at 200 Hz gives 201
  // samples.
  for (int64_t t = scene.start_ns; t <= scene.end_ns; t += imuStep) {
    const calibcore::SO3d R = traj.getSo3Spline().evaluate(t);
    // The spline's second derivative is in world axes; gravity is added there, and the inverse
    // rotation takes the sum into the IMU's axes.
    const Eigen::Vector3d accel = R.inverse() * (traj.getPosSpline().evaluate<2>(t) + scene.gravity);
    const Eigen::Vector3d omega = traj.getSo3Spline().velocityBody(t);
    // Raw values that the true bias records calibrate to the truth.
    opt.addAccelMeasurement(t, accel + scene.truth.accel_calibration.getParam().head<3>() +
                                   noise(o.accel_noise_density));
    opt.addGyroMeasurement(t, omega + scene.truth.gyro_calibration.getParam().head<3>() +
                                  noise(o.gyro_noise_density));
    if (mocap) {
      // The pose is taken at t on the IMU clock but stamped with the marker clock's time, so
      // adding the offset to the stamp gives t again.
      const int64_t tm = t - o.mocap_time_offset_ns;
      opt.addMocapMeasurement(
          tm, scene.mocap_truth.T_moc_w * traj.poseAt(t) * scene.mocap_truth.T_i_mark);
    }
  }

  const int64_t frameStep = static_cast<int64_t>(std::llround(1e9 / o.frame_rate_hz));
  const calibcore::CameraVariant &camera = scene.truth.intrinsics[0];
  const double margin = 4.0;
  // Frames start one frame interval in, so that every frame time on either
  // clock lies inside the measured span.
  for (int64_t t = scene.start_ns + frameStep; t + frameStep <= scene.end_ns; t += frameStep) {
    const calibcore::SE3d T_w_i = traj.poseAt(t);
    opt.addPoseMeasurement(t, T_w_i);
    const Eigen::Matrix4d T_c_w = (T_w_i * scene.truth.T_i_c[0]).inverse().matrix();
    std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>> corners;
    std::vector<int32_t> ids;
    for (size_t id = 0; id < scene.corners3d.size(); ++id) {
      const Eigen::Vector4d p = T_c_w * scene.corners3d[id];
      Eigen::Vector2d proj;
      // Points closer than 0.05 along the optical axis, or behind the camera, are skipped before
      // projection is tried.
      if (p.z() < 0.05 || !camera.project(p, proj)) continue;
      // Keeps corners at least 4 pixels inside the image: x from 4 to 747 and y from 4 to 475 at
      // 752 x 480.
      if (proj.x() < margin || proj.y() < margin || proj.x() > scene.width - 1 - margin ||
          proj.y() > scene.height - 1 - margin)
        continue;
      corners.push_back(proj);
      ids.push_back(static_cast<int32_t>(id));
    }
    // The pose above is stamped on the IMU clock, the corners on the camera clock: with a 5 ms
    // offset, the frame at 50 ms is stamped 45 ms. A frame that sees no corners is still added,
    // with empty lists.
    opt.addCornerMeasurement(t - scene.truth.camera_time_offset_ns, 0, corners, ids);
  }
}

}  // namespace calibcore_test
