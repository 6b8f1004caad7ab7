// The camera phase end to end on rendered AprilGrid views: the dataset (a
// lossless video for one camera, frames in memory for a rig), the real
// corner detection, initialisation and optimisation rounds in the run's
// order.
#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibcore/calibration/cam_calib_state.hpp"
#include "calibcore/camera/camera_model_name.hpp"
#include "quorvex/calibration/dataset_io.hpp"
#include "support/test_support.hpp"
#include "video_fixture.hpp"
#include "wrappers/calibration/fake_dataset.hpp"
#include "wrappers/calibration/calibcore/calibration/target_renderer.hpp"
#include "wrappers/calibration/calibcore/camera/camera_fixtures.hpp"
#include "wrappers/calibration/calibcore/optimization/synthetic_scene.hpp"

namespace camera_phase_test {
namespace {

constexpr int kWidth = 752, kHeight = 480;

calibcore::CameraVariant fixtureCamera(const std::string &model) {
  const auto named = calibcore::cameraModelFromName(model);
  return calibcore::CameraVariant::fromParameters(
      named.modelIndex(), calibcore_test::modelCases()[named.modelIndex()].param);
}

// Camera-from-target transforms of varied views of the 0.3 m target.
std::vector<Eigen::Matrix4d> views(int count, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<Eigen::Matrix4d> out;
  for (int k = 0; k < count; ++k)
    out.push_back(calibration_test::viewOfTarget(
        {0.15 + 0.04 * unit(random), 0.15 + 0.04 * unit(random)}, 0.5 + 0.1 * unit(random),
        0.45 * unit(random), 0.45 * unit(random)));
  return out;
}

struct PhaseResult {
  calibcore::Calibration<double> calib;
  double rms = 0.0;
};

// The run's call order of the camera phase; the RMS of all detected corners
// against the projections after the last round.
PhaseResult runCameraPhase(const calibcore::VioDataset::Ptr &dataset, const std::string &models) {
  calibcore::CamCalibState state(calibcore_test::kSceneGrid, models, "", 5, false);
  testing::internal::CaptureStdout();
  state.setDataset(dataset);
  EXPECT_GT(state.loadOrDetectCorners(), 0u);
  state.initCamIntrinsics();
  state.computeInitialPoses(state.poses_opt->calib);
  state.estimateInitialExtrinsics();
  state.prepareOptimization();
  calibcore::CamCalibState::OptimizeOptions options;
  for (size_t i = 1; i <= 70; ++i)
    if (state.optimizeStep(options, false, "")) break;
  testing::internal::GetCapturedStdout();

  PhaseResult result{*state.poses_opt->calib, 0.0};
  double sum = 0.0;
  size_t count = 0;
  for (const auto &entry : state.poses_opt->corner_data) {
    const auto &projected = state.corner_projections.at(
        {entry.key.frame_time_ns, static_cast<uint64_t>(entry.key.camera_index)});
    for (size_t j = 0; j < entry.corners.size(); ++j) {
      sum += (projected.points[static_cast<size_t>(entry.corner_ids[j])] - entry.corners[j])
                 .squaredNorm();
      ++count;
    }
  }
  EXPECT_GT(count, 1000u);
  result.rms = std::sqrt(sum / static_cast<double>(count));
  return result;
}

// The detector's corner refinement pulls an isolated square corner about
// 0.15 pixels into its square (up to half a pixel on this renderer's 2 x 2
// supersampled images): that, not the optimisation, sets the residual floor.
constexpr double kRmsBound = 0.35;

void expectIntrinsics(const calibcore::CameraVariant &got, const calibcore::CameraVariant &truth) {
  const Eigen::VectorXd p = got.parameterVector(), q = truth.parameterVector();
  EXPECT_NEAR(p[0], q[0], 0.005 * q[0]) << p.transpose();
  EXPECT_NEAR(p[1], q[1], 0.005 * q[1]) << p.transpose();
  EXPECT_NEAR(p[2], q[2], 1.0) << p.transpose();
  EXPECT_NEAR(p[3], q[3], 1.0) << p.transpose();
}

class CameraPhaseOnRenderedVideo : public testing::TestWithParam<std::string> {};

TEST_P(CameraPhaseOnRenderedVideo, RecoversTheCamera) {
  QUORVEX_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
  const calibcore::CameraVariant camera = fixtureCamera(GetParam());
  std::vector<cv::Mat> frames;
  for (const Eigen::Matrix4d &T : views(16, 17))
    frames.push_back(calibration_test::renderTarget(calibration_test::aprilGridAlbedo({}), camera,
                                                    T, kWidth, kHeight, 2));
  const std::string path = quorvex_test::makeTempDir("camera-phase") + "/views.mkv";
  calibration_test::writeFramesVideo(path, frames);

  calibcore::LoadDatasetArgs args;
  args.dataset_path = path;
  const PhaseResult result = runCameraPhase(quorvex::calibration::loadDataset(args), GetParam());
  expectIntrinsics(result.calib.intrinsics[0], camera);
  EXPECT_LT(result.rms, kRmsBound);
}

INSTANTIATE_TEST_SUITE_P(Models, CameraPhaseOnRenderedVideo,
                         testing::Values("pinhole-radtan8", "kb4"),
                         [](const auto &info) { return info.param == "kb4" ? "kb4" : "radtan8"; });

TEST(CameraPhaseOnRenderedRig, RecoversTheCameraToCameraTransform) {
  const calibcore::CameraVariant cam0 = fixtureCamera("pinhole-radtan8");
  const calibcore::CameraVariant cam1 = fixtureCamera("kb4");
  // Camera 1 sits 6 cm to the right of camera 0, turned 4 degrees towards it.
  const calibcore::SE3d T_c0_c1(
      Eigen::Quaterniond(Eigen::AngleAxisd(-4.0 * M_PI / 180.0, Eigen::Vector3d::UnitY()) *
                         Eigen::AngleAxisd(0.5 * M_PI / 180.0, Eigen::Vector3d::UnitZ())),
      Eigen::Vector3d(0.06, 0.002, -0.004));
  // Two cameras on a rig, rendered into frames held in memory.
  auto dataset = std::make_shared<calibration_test::FakeDataset>();
  dataset->cameras = 2;
  dataset->imu = false;
  dataset->width = kWidth;
  dataset->height = kHeight;
  int k = 0;
  for (const Eigen::Matrix4d &T_c0_w : views(10, 29)) {
    const int64_t t = static_cast<int64_t>(++k) * 100000000;
    dataset->times.push_back(t);
    const Eigen::Matrix4d T_c1_w = T_c0_c1.inverse().matrix() * T_c0_w;
    for (const auto &[camera, T] : {std::make_pair(&cam0, T_c0_w), std::make_pair(&cam1, T_c1_w)})
      dataset->images[t].push_back({calibration_test::toManaged(calibration_test::renderTarget(
          calibration_test::aprilGridAlbedo({}), *camera, T, kWidth, kHeight, 2))});
  }
  const PhaseResult result = runCameraPhase(dataset, "pinhole-radtan8,kb4");
  expectIntrinsics(result.calib.intrinsics[0], cam0);
  expectIntrinsics(result.calib.intrinsics[1], cam1);
  EXPECT_LT(result.rms, kRmsBound);
  const calibcore::SE3d delta = result.calib.T_i_c[1].inverse() * T_c0_c1;
  EXPECT_LT(delta.so3().log().norm(), 0.5 * M_PI / 180.0);
  EXPECT_LT(delta.translation().norm(), 0.005);
  EXPECT_TRUE(result.calib.T_i_c[0].matrix().isIdentity(0.0));
}

}  // namespace
}  // namespace camera_phase_test
