// Whole calibration runs on rendered inputs with known truth: a video of
// target views (visual only, then again from the work folder's caches) and a
// recording with IMU samples along a known trajectory and one camera video
// (camera-IMU with the time offset estimated).
#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorvex/calibration/run.hpp"
#include "rendered_views.hpp"
#include "support/test_support.hpp"
#include "video_fixture.hpp"
#include "wrappers/calibration/calibcore/calibration/target_renderer.hpp"
#include "wrappers/calibration/calibcore/optimization/spline_scene.hpp"

namespace run_end_to_end_test {
namespace {

using nlohmann::json;
using quorvex::calibration::Args;
using testing::HasSubstr;
using testing::Not;

// What one run produced: `line` is the text that run returns, `result` the same text parsed, and
// `out` what was printed to standard output meanwhile.
struct RunOutput {
  json result;
  std::string line, out;
};

// Takes the arguments by reference because run changes them: the tests look at work_folder and
// visual_only afterwards, and a second call goes on with the changed values.
RunOutput runCalibration(Args &args) {
  testing::internal::CaptureStdout();
  RunOutput output;
  output.line = quorvex::calibration::run(args);
  output.out = testing::internal::GetCapturedStdout();
  output.result = json::parse(output.line);
  return output;
}

void expectIntrinsics(const json &camera, const calibcore::CameraVariant &truth) {
  const Eigen::VectorXd p = truth.parameterVector();
  EXPECT_NEAR(camera["focalLengthX"].get<double>(), p[0], 0.005 * p[0]);
  EXPECT_NEAR(camera["focalLengthY"].get<double>(), p[1], 0.005 * p[1]);
  EXPECT_NEAR(camera["principalPointX"].get<double>(), p[2], 1.0);
  EXPECT_NEAR(camera["principalPointY"].get<double>(), p[3], 1.0);
}

TEST(CalibrationRunEndToEnd, VisualOnlyVideoThenAgainFromTheCaches) {
  QUORVEX_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
  const std::string folder = quorvex_test::makeTempDir("calibration-video");
  calibration_test::writeViewsVideo(folder + "/views.mkv", 14, 23);

  Args args;
  args.dataset_path = folder + "/views.mkv";
  args.tag_size = 0.04f;
  args.work_folder = folder + "/work";
  args.output = folder + "/calibration.json";
  const RunOutput first = runCalibration(args);
  // The run has added the trailing slash, which the expected messages below rely on when they
  // append a file name.
  EXPECT_EQ(args.work_folder, folder + "/work/");
  EXPECT_TRUE(args.visual_only);
  EXPECT_EQ(first.line.find('\n'), std::string::npos);
  EXPECT_THAT(first.line, testing::StartsWith("{\"calibration\":"));
  EXPECT_EQ(first.result.size(), 2u);
  EXPECT_THAT(first.out, HasSubstr("Skipping IMU-camera extrinsics calibration.\n"));
  EXPECT_THAT(first.out, HasSubstr("Saved detected corners to: " + args.work_folder));
  EXPECT_THAT(first.out, Not(HasSubstr("--- IMU-camera")));

  const json &camera = first.result["calibration"]["cameras"][0];
  expectIntrinsics(camera, calibration_test::viewsCamera());
  EXPECT_EQ(camera["model"], "brown-conrady");
  EXPECT_FALSE(first.result["calibration"].contains("gyroscope"));
  const json &report = first.result["report"];
  EXPECT_EQ(report["cameras"].size(), 1u);
  // More than 10 of the 14 views have to yield an entry, which also keeps the loop below from
  // passing on an empty list.
  EXPECT_GT(report["data"].size(), 10u);
  for (const json &entry : report["data"]) {
    EXPECT_FALSE(entry.contains("error_cam_imu"));
    for (const json &error : entry["error_cam"]) EXPECT_LT(error.get<double>(), 2.0);
  }

  // The same arguments lead to the same work folder, so this run finds the corners and poses that
  // the first one saved.
  const RunOutput second = runCalibration(args);
  EXPECT_THAT(second.out, HasSubstr("Loaded detected corners from: " + args.work_folder +
                                    "detected_corners.cereal"));
  EXPECT_THAT(second.out, HasSubstr("Loaded initial poses from:"));
  // Poses read back from the cache are normalised again: equal up to rounding.
  const json &again = second.result["calibration"]["cameras"][0];
  for (const char *key : {"focalLengthX", "focalLengthY", "principalPointX", "principalPointY"})
    EXPECT_NEAR(again[key].get<double>(), camera[key].get<double>(), 1e-6) << key;
}

// The spline scene's trajectory (with a turn about the optical axis) for
// `duration` seconds: 200 Hz IMU samples with the scene's biases and noise at
// the densities of the EuRoC sensors, frames at 12 Hz stamped 5 ms early
// on the camera clock, rendered at 640 x 480.
struct Recording {
  std::string folder;
  calibcore_test::SplineScene scene;
};

// Writes data.jsonl and data.mkv into a fresh folder and returns the scene with it, so that a test
// can compare its results with the truth behind the samples.
Recording writeRecording(double duration) {
  calibcore_test::SplineSceneOptions options;
  options.duration_s = duration;
  options.frame_rate_hz = 12.0;
  options.camera_time_offset_ns = 5000000;
  options.gyro_noise_density = 1.6968e-4;
  options.accel_noise_density = 2.0e-3;
  options.roll_amplitude = 0.35;
  Recording recording{quorvex_test::makeTempDir("calibration-recording"),
                      calibcore_test::makeSplineScene(options)};
  calibcore_test::SplineScene &scene = recording.scene;
  // A pinhole camera: unprojecting its rays is cheap, and rendering is most
  // of the test's time.
  const Eigen::VectorXd views = calibration_test::viewsCamera().parameterVector();
  // Keeps the focal lengths and principal point and drops the eight distortion values. The change
  // is made in the truth itself, so rendering and the later comparison use the same camera.
  scene.truth.intrinsics[0] = calibcore::CameraVariant::fromParameters(5, views.head<4>());

  std::mt19937 random(options.seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  const auto noise = [&](double density) {
    // Turns a continuous noise density into the deviation of one sample: 1.6968e-4 * sqrt(200) is
    // about 0.0024 for the gyroscope, and 2.0e-3 * sqrt(200) about 0.028 for the accelerometer.
    const double sigma = density * std::sqrt(options.imu_rate_hz);
    return Eigen::Vector3d(sigma * normal(random), sigma * normal(random), sigma * normal(random));
  };
  const auto &trajectory = scene.trajectory;
  std::vector<std::pair<int64_t, json>> lines;
  const auto sample = [](const char *type, const Eigen::Vector3d &v) {
    return json{{"type", type}, {"values", {v.x(), v.y(), v.z()}}};
  };
  // The step of 5 ms gives 200 Hz. It is fixed here while the noise is scaled by imu_rate_hz, so
  // the two have to be changed together.
  for (int64_t t = scene.start_ns; t <= scene.end_ns; t += 5000000) {
    const calibcore::SO3d R = trajectory.getSo3Spline().evaluate(t);
    // An accelerometer at rest still measures the support against gravity, hence the sum of
    // acceleration and gravity, turned from the world into the body frame. Bias and noise are
    // added after the rotation because they belong to the sensor's axes.
    const Eigen::Vector3d accel =
        R.inverse() * (trajectory.getPosSpline().evaluate<2>(t) + scene.gravity) +
        scene.truth.accel_calibration.getParam().head<3>() + noise(options.accel_noise_density);
    const Eigen::Vector3d gyro = trajectory.getSo3Spline().velocityBody(t) +
                                 scene.truth.gyro_calibration.getParam().head<3>() +
                                 noise(options.gyro_noise_density);
    lines.push_back({t, {{"time", t * 1e-9}, {"sensor", sample("gyroscope", gyro)}}});
    lines.push_back({t, {{"time", t * 1e-9}, {"sensor", sample("accelerometer", accel)}}});
  }
  const int64_t step = static_cast<int64_t>(std::llround(1e9 / options.frame_rate_hz));
  std::vector<int64_t> frameTimes;
  // Starts one step after the first IMU sample and ends at least one step before the last, so that
  // even the shifted stamps lie within the IMU data. Eight seconds give about 95 frames.
  for (int64_t t = scene.start_ns + step; t + step <= scene.end_ns; t += step) {
    frameTimes.push_back(t);
    // The picture shows the pose at t but is recorded as taken 5 ms earlier; this is the offset
    // the calibration has to find.
    const int64_t stamp = t - options.camera_time_offset_ns;
    lines.push_back({stamp, {{"time", stamp * 1e-9}, {"frames", {{{"cameraInd", 0}}}}}});
  }
  // Four threads share the rendering.
  std::vector<cv::Mat> frames(frameTimes.size());
  std::vector<std::thread> workers;
  for (size_t w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      // Worker 1 takes frames 1, 5, 9 and so on. No frame belongs to two workers and the vector
      // already has its final size, so the writes need no lock.
      for (size_t k = w; k < frameTimes.size(); k += 4) {
        // The pose of the body times the camera's place on it gives camera to world; the renderer
        // needs the inverse.
        const Eigen::Matrix4d T_c_w =
            (trajectory.poseAt(frameTimes[k]) * scene.truth.T_i_c[0]).inverse().matrix();
        frames[k] = calibration_test::renderTarget(
            calibration_test::aprilGridAlbedo({}), scene.truth.intrinsics[0], T_c_w,
            calibration_test::VIEWS_WIDTH, calibration_test::VIEWS_HEIGHT, 2);
      }
    });
  for (std::thread &worker : workers) worker.join();
  // Frame lines were appended after all the IMU lines and have to be merged in by time: the first,
  // stamped about 78.3 ms after the start, goes between the samples at 75 and 80 ms. A stable sort
  // keeps the gyroscope line ahead of the accelerometer line of equal time.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  std::ofstream out(recording.folder + "/data.jsonl");
  for (const auto &line : lines) out << line.second.dump() << "\n";
  // Pictures are in the order of their time stamps, so the k-th one belongs to the k-th frame
  // line.
  calibration_test::writeFramesVideo(recording.folder + "/data.mkv", frames);
  return recording;
}

// Reads a matrix given as four rows of four numbers.
Eigen::Matrix4d matrixOf(const json &rows) {
  Eigen::Matrix4d m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m(r, c) = rows[r][c].get<double>();
  return m;
}

TEST(CalibrationRunEndToEnd, CameraImuRecordingWithTimeOffset) {
  QUORVEX_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
  const Recording recording = writeRecording(8.0);
  const calibcore_test::SplineScene &scene = recording.scene;

  Args args;
  args.dataset_path = recording.folder;
  args.tag_size = 0.04f;
  args.cam_model = "pinhole";
  args.opt_cam_time_offset = true;
  args.output = recording.folder + "/calibration.json";
  args.report_path = recording.folder + "/report.json";
  const RunOutput output = runCalibration(args);
  EXPECT_FALSE(args.visual_only);
  EXPECT_THAT(output.out, HasSubstr("\n--- IMU-camera extrinsics calibration phase\n"));
  EXPECT_THAT(output.out, HasSubstr("Initialized optimization. IMU frequency: 200Hz\n"));
  EXPECT_THAT(output.out, Not(HasSubstr("Assuming the camera and IMU sensors")));

  const json &calibration = output.result["calibration"];
  const json &camera = calibration["cameras"][0];
  expectIntrinsics(camera, scene.truth.intrinsics[0]);
  const calibcore::SE3d T_c_i(matrixOf(camera["imuToCamera"]));
  // The result maps IMU to camera and the truth camera to IMU, so their product is the identity
  // when they agree. The length of its rotation logarithm is the angle left over, here at most
  // half a degree.
  const calibcore::SE3d error = T_c_i * scene.truth.T_i_c[0];
  EXPECT_LT(error.so3().log().norm() * 180.0 / M_PI, 0.5);
  // Compares the camera's position in the IMU frame, which is the translation of the inverse,
  // within 1 cm.
  EXPECT_LT((T_c_i.inverse().translation() - scene.truth.T_i_c[0].translation()).norm(), 0.01);
  // Negative because the camera stamps are early: adding 5 ms to a stamp gives the IMU time.
  EXPECT_NEAR(camera["imuToCameraShiftSeconds"].get<double>(), -0.005, 0.001);

  const Eigen::Vector3d gyroBias = scene.truth.gyro_calibration.getParam().head<3>();
  const Eigen::Vector3d accelBias = scene.truth.accel_calibration.getParam().head<3>();
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(calibration["gyroscope"]["additiveBias"][k].get<double>(), gyroBias[k], 0.002);
    EXPECT_NEAR(calibration["accelerometer"]["additiveBias"][k].get<double>(), accelBias[k], 0.05);
  }

  // The report holds both reprojections, and the camera-IMU one fits.
  size_t withImu = 0;
  for (const json &entry : output.result["report"]["data"]) {
    if (!entry.contains("error_cam_imu")) continue;
    ++withImu;
    for (const json &e : entry["error_cam_imu"]) EXPECT_LT(e.get<double>(), 3.0);
  }
  // Entries without a camera-IMU error are skipped above, so this count ensures that most of the
  // roughly 95 frames were really checked.
  EXPECT_GT(withImu, 80u);
  std::ifstream written(args.report_path);
  EXPECT_EQ(json::parse(written), output.result["report"]);
}

}  // namespace
}  // namespace run_end_to_end_test
