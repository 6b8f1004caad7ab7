/*
 * Takes CamCalibState through the camera part of a calibration: finding corners, guessing
 * intrinsics, computing a pose per image, estimating the transforms between cameras, and building
 * and stepping the optimization. Each stage reads what earlier ones left in the state's public
 * maps and in poses_opt, so a test can fill those by hand and run a stage alone. SceneDataset and
 * OneCornerDetector replace recorded images and a real detector, and small helpers capture printed
 * text and exceptions. The last test runs the stages after detection in order on synthetic corners
 * and compares the result with the truth.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibcore/calibration/cam_calib_state.hpp"
#include "calibcore/camera/camera_model_name.hpp"
#include "support/file_size_limit.hpp"
#include "support/test_support.hpp"
#include "wrappers/calibration/calibcore/optimization/synthetic_scene.hpp"

namespace cam_calib_state_test {
namespace {

using namespace calibcore;

// Frames at the given times; every camera image is a 2 x 2 black image unless
// `images` says otherwise.
class SceneDataset : public VioDataset {
 public:
  std::vector<int64_t> times;
  size_t cameras = 1;
  int32_t width = 752, height = 480;
  // Null unless a test provides one; baseCalibration then returns null, meaning there is no
  // calibration to start from.
  std::unique_ptr<Calibration<double>> base;
  std::function<std::vector<CameraImage>(int64_t)> images;
  // Shows whether a stage asked for images at all, as it must not when the corner cache is read.
  int imageCalls = 0;

  size_t cameraCount() const override { return cameras; }
  bool hasImu() const override { return false; }
  const std::vector<int64_t> &cameraTimestamps(size_t) const override { return times; }
  const std::vector<int64_t> &imageTimestamps() const override { return times; }
  const std::vector<int64_t> &recordedTimestamps() const override { return times; }
  const AlignedVector<AccelData> &accelData() const override { return accel; }
  const AlignedVector<GyroData> &gyroData() const override { return gyro; }
  const std::vector<int64_t> &poseTimestamps() const override { return poseTimes; }
  const AlignedVector<SE3d> &poses() const override { return poseList; }
  int64_t mocapTimeOffsetNs() const override { return 0; }
  std::vector<CameraImage> imageData(int64_t t) override {
    ++imageCalls;
    if (images) return images(t);
    std::vector<CameraImage> out(cameras);
    for (auto &image : out) image.image = std::make_shared<ManagedImage<uint16_t>>(2, 2);
    return out;
  }
  void resolution(int32_t &w, int32_t &h) const override {
    w = width;
    h = height;
  }
  const Calibration<double> *baseCalibration() const override { return base.get(); }

 private:
  AlignedVector<AccelData> accel;
  AlignedVector<GyroData> gyro;
  std::vector<int64_t> poseTimes;
  AlignedVector<SE3d> poseList;
};

// Gives the state the scene's frame times and image size. The images do not show the scene: the
// tests that use this set corner_detections themselves.
std::shared_ptr<SceneDataset> datasetOf(const calibcore_test::SyntheticScene &scene,
                                        size_t cameras) {
  auto dataset = std::make_shared<SceneDataset>();
  dataset->times = scene.frame_times;
  dataset->cameras = cameras;
  dataset->width = scene.width;
  dataset->height = scene.height;
  return dataset;
}

// models is a comma-separated list of camera models. The folder is put directly in front of the
// cache file names and must end with a slash; an empty one turns the caches off.
std::unique_ptr<CamCalibState> makeState(const std::string &models, const std::string &folder = "",
                                         bool verbose = false) {
  return std::make_unique<CamCalibState>(calibcore_test::kSceneGrid, models, folder, 5, verbose);
}

// Returns what f prints to stdout. An exception passes through, but only after the capture has
// ended, since googletest aborts when a second capture of the same stream starts; this is what
// lets errorOf wrap stdoutOf.
template <typename F>
std::string stdoutOf(F &&f) {
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

// For calls that return normally; one that is expected to throw goes through errorOf, which ends
// the capture on that path too.
template <typename F>
std::string stderrOf(F &&f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// Returns the message of a std::runtime_error, or an empty string when f returns. Exceptions of
// other types are not caught. Anything printed to stderr meanwhile is captured and dropped.
std::string errorOf(const std::function<void()> &f) {
  testing::internal::CaptureStderr();
  try {
    f();
  } catch (const std::runtime_error &e) {
    testing::internal::GetCapturedStderr();
    return e.what();
  }
  testing::internal::GetCapturedStderr();
  return "";
}

// Finds one corner (id 0) in camera 0's images, nothing elsewhere.
class OneCornerDetector : public AbstractCalibrationPattern {
 public:
  // The counter is held by reference, so the calls of all detectors made by one factory add up; it
  // must outlive them. Being atomic, it also counts correctly when detectors run on several
  // threads.
  explicit OneCornerDetector(std::atomic<int> &calls, bool find = true)
      : calls(calls), find(find) {}
  void detect(const ManagedImage<uint16_t>::Ptr &, CornerDetections &good,
              CornerDetections &rejected, int64_t, int32_t camera) override {
    ++calls;
    // Clearing first matters because the records may still hold an earlier image's corners.
    good.clear();
    rejected.clear();
    if (find && camera == 0) good.add({1, 2}, 0, 2.0);
  }
  std::vector<std::vector<int32_t>> cornerLines() const override { return {}; }

 private:
  std::atomic<int> &calls;
  bool find;
};

// A cache that cannot be written in full (a file size limit) is the error
// naming it and why, and no cut cache is left for a rerun to trust.
TEST(CamCalibState, ACacheCutShortIsNeverLeft) {
  const std::string folder = quorvex_test::makeTempDir("cam-calib-state-cut") + "/";
  auto dataset = std::make_shared<SceneDataset>();
  dataset->times = {10, 20, 30};
  dataset->cameras = 2;
  std::atomic<int> calls{0};
  auto state = makeState("pinhole", folder);
  state->setDataset(dataset);
  state->detector_factory = [&] { return std::make_unique<OneCornerDetector>(calls); };
  const std::string error =
      quorvex_test::errorUnderFileSizeLimit([&] { state->loadOrDetectCorners(); }, 32);
  EXPECT_EQ(error,
            "Quorvex Could not write " + folder + "detected_corners.cereal: File too large.");
  // Checking the whole folder, not just the cache's name, also rules out a partly written file
  // left under another name.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// Follows the detector's call counter through four situations: a first run that detects and saves,
// a second one that reads the cache, runs without a folder, and a run that finds nothing.
TEST(CamCalibState, CornerCacheWrittenAndReadBack) {
  const std::string folder = quorvex_test::makeTempDir("cam-calib-state") + "/";
  auto dataset = std::make_shared<SceneDataset>();
  dataset->times = {10, 20, 30};
  dataset->cameras = 2;
  std::atomic<int> calls{0};

  auto first = makeState("pinhole", folder);
  first->setDataset(dataset);
  first->detector_factory = [&] { return std::make_unique<OneCornerDetector>(calls); };
  // 3 frames x 2 cameras make 6 detector calls, but camera 1 never shows a corner, so the result
  // is 3. All 6 images still get a record, camera 1's being empty.
  std::string out = stdoutOf([&] { EXPECT_EQ(first->loadOrDetectCorners(), 3u); });
  EXPECT_EQ(calls, 6);
  EXPECT_NE(out.find("Saved detected corners to: " + folder + "detected_corners.cereal\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(first->corner_detections.size(), 6u);

  // The cache wins, even over a dataset that has changed.
  auto second = makeState("pinhole", folder);
  auto other = std::make_shared<SceneDataset>();
  // A fresh detection would visit time 1 only and raise the counter; a result of 3 with the
  // counter still at 6 shows that the file was used.
  other->times = {1};
  second->setDataset(other);
  second->detector_factory = [&] { return std::make_unique<OneCornerDetector>(calls); };
  // Loading replaces the map: had it merged, this entry would make 7 records.
  second->corner_detections[{99, 0}] = {};
  out = stdoutOf([&] { EXPECT_EQ(second->loadOrDetectCorners(), 3u); });
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(other->imageCalls, 0);
  EXPECT_EQ(out, "Loaded detected corners from: " + folder + "detected_corners.cereal\n");
  EXPECT_EQ(second->corner_detections.size(), 6u);
  EXPECT_EQ(second->rejected_detections.size(), 6u);

  // No work folder: always detected, nothing written.
  for (int run = 0; run < 2; ++run) {
    auto state = makeState("pinhole");
    state->setDataset(dataset);
    state->detector_factory = [&] { return std::make_unique<OneCornerDetector>(calls); };
    stdoutOf([&] { EXPECT_EQ(state->loadOrDetectCorners(), 3u); });
  }
  EXPECT_EQ(calls, 18);
  // With an empty folder the bare file name would land in the working directory.
  EXPECT_FALSE(std::filesystem::exists("detected_corners.cereal"));

  // Nothing found: 0, the message and no cache file.
  const std::string nothing = quorvex_test::makeTempDir("cam-calib-state-nothing") + "/";
  auto state = makeState("pinhole", nothing);
  state->setDataset(dataset);
  state->detector_factory = [&] { return std::make_unique<OneCornerDetector>(calls, false); };
  out = stdoutOf([&] { EXPECT_EQ(state->loadOrDetectCorners(), 0u); });
  EXPECT_NE(out.find("Failed to detect any corners.\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(nothing));
}

// A pose shifted along the x axis only; the rotation stays that of a default InitialPose.
InitialPose poseAt(double x, uint64_t inliers) {
  InitialPose pose;
  pose.target_pose.translation() = Eigen::Vector3d(x, 0, 0);
  pose.inlier_count = inliers;
  return pose;
}

// A pose counts as invalid when its translation is no longer than 0.001. The bound itself is
// removed, 0.0010001 stays, and -0.001 shows that the length decides and not the signed value.
// Inliers play no part: the pose with 0 of them stays and two with 30 go. The 4 special and 36
// plain poses make the 40 in the message.
TEST(CamCalibState, RemoveInvalidPoses) {
  InitialPoseMap poses;
  poses[{1, 0}] = poseAt(0.001, 20);
  poses[{2, 0}] = poseAt(0.0010001, 0);
  poses[{3, 0}] = poseAt(0.0, 30);
  poses[{4, 0}] = poseAt(-0.001, 30);
  for (int64_t t = 5; t < 41; ++t) poses[{t, 0}] = poseAt(0.5, 10);
  const std::string out = stdoutOf([&] { removeInvalidPoses(poses); });
  EXPECT_EQ(out, "Removed 3/40 invalid poses.\n");
  EXPECT_EQ(poses.size(), 37u);
  EXPECT_EQ(poses.count({2, 0}), 1u);
  EXPECT_EQ(stdoutOf([&] { removeInvalidPoses(poses); }), "");
}

// Runs once with a folder and once without. With one, the second computeInitialPoses reads the
// poses back although the calibration has changed; without one it computes them anew. Whoever
// needs poses for a changed calibration must therefore not leave the old cache file in the folder.
TEST(CamCalibState, InitialPoseCacheIsReadBackWhateverTheCalibration) {
  const auto scene = calibcore_test::makeScene({"pinhole"}, 4);
  const std::string folder = quorvex_test::makeTempDir("cam-calib-poses") + "/";
  for (const std::string &work : {folder, std::string()}) {
    auto state = makeState("pinhole", work);
    state->setDataset(datasetOf(scene, 1));
    state->corner_detections = calibcore_test::sceneDetections(scene);
    auto calib = std::make_shared<Calibration<double>>(scene.truth);
    std::string out = stdoutOf([&] { state->computeInitialPoses(calib); });
    ASSERT_EQ(state->initial_poses.size(), 4u);
    const InitialPoseMap first = state->initial_poses;
    for (const auto &[key, pose] : first) {
      EXPECT_EQ(pose.inlier_count, state->corner_detections.at(key).size());
      EXPECT_LT(
          (pose.target_pose.translation() - (scene.frame_poses.at(key.frame_time_ns)).translation())
              .norm(),
          1e-6);
    }
    if (!work.empty())
      EXPECT_EQ(out, "Saved initial camera poses to: " + folder + "init_poses.cereal\n");
    else
      EXPECT_EQ(out, "");

    // A refined calibration: the cache keeps the old poses.
    calib->intrinsics[0].initFromPinhole(400, 400, 300, 200);
    out = stdoutOf([&] { state->computeInitialPoses(calib); });
    // The comparison is exact: a pose recomputed with the changed intrinsics differs, while one
    // read from the file has the same bits.
    const bool same = state->initial_poses.begin()->second.target_pose.translation() ==
                      first.begin()->second.target_pose.translation();
    if (!work.empty()) {
      EXPECT_EQ(out, "Loaded initial poses from:    " + folder + "init_poses.cereal\n");
      EXPECT_TRUE(same);
    } else {
      EXPECT_FALSE(same);
    }
  }
}

// The 12 x 12 AprilGrid corners as (column, row) of their position.
std::vector<std::pair<int, int>> cornerCells(const calibcore_test::SyntheticScene &scene) {
  // Sets sort the distinct coordinates, so a corner's place in the set is its column or row. There
  // is no tolerance: corners of one column must have exactly equal x, or they would count as
  // separate columns.
  std::set<double> xs, ys;
  for (const auto &p : scene.corners3d) {
    xs.insert(p.x());
    ys.insert(p.y());
  }
  std::vector<std::pair<int, int>> cells;
  for (const auto &p : scene.corners3d)
    cells.emplace_back(static_cast<int>(std::distance(xs.begin(), xs.find(p.x()))),
                       static_cast<int>(std::distance(ys.begin(), ys.find(p.y()))));
  return cells;
}

// The first `count` corners of the diagonal-free pattern (k, 5k + 2 mod 12):
// no two on one row or column, so the line method finds nothing.
CornerDetectionMap scatteredDetections(const calibcore_test::SyntheticScene &scene, size_t count) {
  const auto cells = cornerCells(scene);
  CornerDetectionMap map;
  for (const CornerEntry &entry : scene.entries) {
    CornerDetections &d = map[{entry.key.frame_time_ns, 0}];
    // The rows come out as 2, 7, 0, 5, ... for k = 0, 1, 2, 3. As 5 and 12 share no factor, all 12
    // rows differ, so the pattern holds for counts up to 12.
    for (size_t k = 0; k < count; ++k)
      for (size_t j = 0; j < entry.corner_ids.size(); ++j) {
        const auto cell = cells[static_cast<size_t>(entry.corner_ids[j])];
        if (cell.first == static_cast<int>(k) && cell.second == static_cast<int>((5 * k + 2) % 12))
          d.add(entry.corners[j], entry.corner_ids[j], 2.0);
      }
  }
  return map;
}

// Line-based initialization looks at every frame up to 100 of them and at every third one beyond
// that. The only detection sits at index 1: with 100 frames it is visited, with 101 the indices 0,
// 3, 6, ... pass it by and the camera has nothing to start from.
TEST(CamCalibState, IntrinsicsFromLinesVisitEveryThirdFrameBeyondHundred) {
  const auto scene = calibcore_test::makeScene({"pinhole"}, 1);
  for (size_t frames : {100u, 101u}) {
    auto dataset = std::make_shared<SceneDataset>();
    for (size_t k = 0; k < frames; ++k) dataset->times.push_back(static_cast<int64_t>(k + 1));
    auto state = makeState("pinhole");
    state->setDataset(dataset);
    // One good detection, at frame index 1.
    CornerDetections &d = state->corner_detections[{2, 0}];
    for (size_t j = 0; j < scene.entries[0].corners.size(); ++j)
      d.add(scene.entries[0].corners[j], scene.entries[0].corner_ids[j], 2.0);
    if (frames == 100) {
      stdoutOf([&] { state->initCamIntrinsics(); });
      const Eigen::VectorXd p = state->poses_opt->calib->intrinsics[0].parameterVector();
      EXPECT_NEAR(p[0], 458.654, 0.05 * 458.654);
      // The first guess puts the principal point at the image centre, 375.5 and 239.5, and does
      // not estimate it from the corners.
      EXPECT_EQ(p[2], 752 / 2.0 - 0.5);
      EXPECT_EQ(p[3], 480 / 2.0 - 0.5);
      EXPECT_EQ(state->poses_opt->calib->resolution,
                (std::vector<Eigen::Vector2i>{Eigen::Vector2i(752, 480)}));
    } else {
      EXPECT_EQ(errorOf([&] { stdoutOf([&] { state->initCamIntrinsics(); }); }),
                "Quorvex No corners detected in camera #0, cannot initialize.");
    }
  }
}

// The scattered corners leave the line method without a line, so initialization falls back to
// homographies and fits a pinhole model, which it reports on stdout. Images with 9 corners are
// used and those with 8 are not, which leaves no source at all.
TEST(CamCalibState, HomographiesNeedNineCorners) {
  const auto scene = calibcore_test::makeScene({"pinhole"}, 4, 11);
  for (size_t count : {9u, 8u}) {
    auto state = makeState("pinhole");
    state->setDataset(datasetOf(scene, 1));
    state->corner_detections = scatteredDetections(scene, count);
    // Makes sure that each image really shows all the chosen corners; otherwise the 9-corner case
    // would run with fewer.
    for (const auto &entry : state->corner_detections) ASSERT_EQ(entry.second.size(), count);
    if (count == 9) {
      const std::string out = stdoutOf([&] { state->initCamIntrinsics(); });
      EXPECT_EQ(out,
                "Initialized camera 0 with pinhole model. You should set pinhole model for this "
                "camera!\n");
      const Eigen::VectorXd p = state->poses_opt->calib->intrinsics[0].parameterVector();
      EXPECT_NEAR(p[0], 458.654, 0.05 * 458.654);
    } else {
      EXPECT_EQ(errorOf([&] { stdoutOf([&] { state->initCamIntrinsics(); }); }),
                "Quorvex No corners detected in camera #0, cannot initialize.");
    }
  }
}

// Camera 0 asks for another model than the base calibration has, so only fx, fy, cx and cy are
// taken over and the distortion starts at 0. Camera 1 asks for the same model and gets an exact
// copy, and its transform is taken over as well.
TEST(CamCalibState, BaseCalibrationCamerasCopiedOrReplaced) {
  auto dataset = std::make_shared<SceneDataset>();
  dataset->times = {1};
  dataset->cameras = 2;
  dataset->base = std::make_unique<Calibration<double>>();
  Eigen::VectorXd kb4(8);
  kb4 << 400, 401, 320, 240, 0.1, 0.2, 0.3, 0.4;
  dataset->base->intrinsics = {CameraVariant::fromParameters(2, kb4),
                               CameraVariant::fromParameters(2, kb4)};
  dataset->base->T_i_c = {SE3d(), SE3d(Eigen::Quaterniond::Identity(), Eigen::Vector3d(1, 0, 0))};

  auto state = makeState("kannala-brandt2,kb4");
  state->setDataset(dataset);
  std::string out = stdoutOf([&] { state->initCamIntrinsics(); });
  EXPECT_EQ(out,
            "Camera #0: Base camera calibration model `kb4` does not match `--cam_model "
            "kannala-brandt2`, replacing intrinsics.\n"
            "Camera #1: Copied base camera calibration.\n");
  const auto &calib = *state->poses_opt->calib;
  Eigen::VectorXd replaced(8);
  replaced << 400, 401, 320, 240, 0, 0, 0, 0;
  EXPECT_EQ(calib.intrinsics[0].parameterVector(), replaced);
  EXPECT_EQ(calib.intrinsics[0].optimized_param_count, 6);
  EXPECT_EQ(calib.intrinsics[1].parameterVector(), kb4);
  EXPECT_EQ(calib.T_i_c[1].translation(), Eigen::Vector3d(1, 0, 0));
  // No initial poses were set, so the transform could not be estimated here; it survives because
  // the base calibration's value is kept.
  out = stdoutOf([&] { state->estimateInitialExtrinsics(); });
  EXPECT_EQ(out, "\nUsing initial extrinsics from base calibration.\n");
  EXPECT_EQ(calib.T_i_c[1].translation(), Eigen::Vector3d(1, 0, 0));

  dataset->cameras = 3;
  auto three = makeState("kb4");
  three->setDataset(dataset);
  EXPECT_EQ(errorOf([&] { stdoutOf([&] { three->initCamIntrinsics(); }); }),
            "Quorvex Base calibration camera count 2 does not match data camera count 3.");
}

// Poses of cameras in frames: (time, camera, inliers, x translation).
struct PoseRow {
  int64_t time;
  uint64_t camera, inliers;
  double x;
};

// Builds the state as it stands once the poses are computed. resetCalib gives poses_opt a
// calibration with one transform per camera, which the extrinsics estimation fills in; the time
// and camera of a row form the map key.
std::unique_ptr<CamCalibState> extrinsicsState(size_t cameras, const std::vector<PoseRow> &rows) {
  auto dataset = std::make_shared<SceneDataset>();
  dataset->times = {1, 2, 3, 4};
  dataset->cameras = cameras;
  auto state = makeState("pinhole");
  state->setDataset(dataset);
  state->poses_opt->resetCalib(cameras, std::vector<std::string>(cameras, "pinhole"));
  for (const PoseRow &row : rows)
    state->initial_poses[{row.time, row.camera}] = poseAt(row.x, row.inliers);
  return state;
}

// A frame counts for a camera pair by the smaller of the two inlier counts. Time 1 has min(30, 4)
// = 4, too few; times 2 and 3 both reach 20.
TEST(CamCalibState, ExtrinsicsChainOverSharedFrames) {
  // Pair (0, 1) best at time 2 (tie with time 3 keeps the earlier).
  auto state = extrinsicsState(2, {{1, 0, 30, 0.1},
                                   {1, 1, 4, 0.7},
                                   {2, 0, 20, 0.2},
                                   {2, 1, 25, 0.5},
                                   {3, 0, 20, 0.3},
                                   {3, 1, 20, 0.9}});
  std::string err;
  const std::string out =
      stdoutOf([&] { err = stderrOf([&] { state->estimateInitialExtrinsics(); }); });
  EXPECT_EQ(out, "\nEstimating initial extrinsics.\n");
  EXPECT_EQ(err, "");
  // The other two frames would both give 0.6, so 0.3 identifies time 2.
  EXPECT_NEAR(state->poses_opt->calib->T_i_c[1].translation().x(), 0.5 - 0.2, 1e-15);
  EXPECT_TRUE(state->poses_opt->calib->T_i_c[0].matrix().isIdentity(0.0));

  // Never together with enough inliers: identity and a warning.
  auto apart = extrinsicsState(2, {{1, 0, 30, 0.1}, {1, 1, 4, 0.7}, {2, 1, 30, 0.5}});
  err = stderrOf([&] { stdoutOf([&] { apart->estimateInitialExtrinsics(); }); });
  EXPECT_TRUE(apart->poses_opt->calib->T_i_c[1].matrix().isIdentity(0.0));
  EXPECT_NE(err.find("Quorvex WARN: Camera #1 "), std::string::npos) << err;

  // Pairs (0, 1) and (0, 2) only: camera 2 (the better pair) is placed, the
  // chain goes on from it and camera 1 stays unplaced.
  auto three =
      extrinsicsState(3, {{1, 0, 30, 0.1}, {1, 1, 10, 0.4}, {2, 0, 30, 0.2}, {2, 2, 12, 0.8}});
  err = stderrOf([&] { stdoutOf([&] { three->estimateInitialExtrinsics(); }); });
  // The pairs score min(30, 10) = 10 and min(30, 12) = 12, so camera 2 comes first, at 0.8 - 0.2 =
  // 0.6. Camera 1 shares no frame with camera 2.
  EXPECT_NEAR(three->poses_opt->calib->T_i_c[2].translation().x(), 0.6, 1e-15);
  EXPECT_TRUE(three->poses_opt->calib->T_i_c[1].matrix().isIdentity(0.0));
  EXPECT_NE(err.find("Quorvex WARN: Camera #1 "), std::string::npos) << err;
  EXPECT_EQ(err.find("Camera #2"), std::string::npos) << err;
}

// Checks which frames enter the optimization and where their start poses come from. Frame 1 has
// only camera 1's pose, and taking off that camera's offset gives the rig at 0.5 - 0.1 = 0.4. In
// frame 3 both cameras have 7 inliers and camera 0 wins, giving 0.3 where camera 1 would give 0.5.
// Frame 2 with 4 inliers and frame 4 without a pose are left out.
TEST(CamCalibState, PrepareOptimizationFramesAndEntries) {
  auto dataset = std::make_shared<SceneDataset>();
  dataset->times = {1, 2, 3, 4};
  dataset->cameras = 2;
  auto state = makeState("pinhole");
  state->setDataset(dataset);
  state->poses_opt->resetCalib(2, {"pinhole", "pinhole"});
  state->poses_opt->calib->intrinsics[0].initFromPinhole(500, 500, 376, 240);
  state->poses_opt->calib->intrinsics[1].initFromPinhole(500, 500, 376, 240);
  state->poses_opt->calib->T_i_c[1].translation() = Eigen::Vector3d(0.1, 0, 0);
  // Frame 1: 5 inliers in camera 1; frame 2: 4 only; frame 3: a tie; frame 4: nothing.
  state->initial_poses[{1, 1}] = poseAt(0.5, 5);
  state->initial_poses[{2, 0}] = poseAt(0.5, 4);
  state->initial_poses[{3, 0}] = poseAt(0.3, 7);
  state->initial_poses[{3, 1}] = poseAt(0.6, 7);
  for (int64_t t : {1, 2, 3, 4})
    for (uint64_t c : {0u, 1u}) state->corner_detections[{t, c}].add({10, 10}, 0, 1.0);

  const std::string out = stdoutOf([&] { state->prepareOptimization(); });
  EXPECT_EQ(out, "\nInitialized optimization.\n");
  const PosesOptimization &opt = *state->poses_opt;
  ASSERT_EQ(opt.frame_poses.size(), 2u);
  EXPECT_NEAR(opt.frame_poses.at(1).translation().x(), 0.4, 1e-15);
  EXPECT_NEAR(opt.frame_poses.at(3).translation().x(), 0.3, 1e-15);
  // Both cameras of frames 1 and 3, including camera 0 of frame 1.
  std::set<std::pair<int64_t, int32_t>> keys;
  for (const auto &entry : opt.corner_data)
    keys.insert({entry.key.frame_time_ns, entry.key.camera_index});
  EXPECT_EQ(keys, (std::set<std::pair<int64_t, int32_t>>{{1, 0}, {1, 1}, {3, 0}, {3, 1}}));
  // Two frame poses and two camera transforms of 6 values each, and 4 values for each pinhole
  // camera, make 32.
  EXPECT_EQ(opt.opt_size, 2u * 6 + 2 * 6 + 2 * 4);
  EXPECT_EQ(opt.common_data.calib, opt.calib.get());
  EXPECT_EQ(opt.calib_corner_pos_3d.size(), 144u);
  // Projections: frames without a pose get empty records and no angles.
  EXPECT_EQ(state->corner_projections.size(), 8u);
  EXPECT_TRUE(state->corner_projections.at({2, 1}).points.empty());
  EXPECT_EQ(state->corner_projections.at({3, 1}).points.size(), 144u);
  // Angles exist for 2 frames x 2 cameras only, while all 8 images have a projection record.
  EXPECT_EQ(state->corner_angles.size(), 4u);
  EXPECT_EQ(state->corner_angles.count({2, 0}), 0u);
  EXPECT_TRUE(state->gap_point_projections.at({3, 1}).points.empty());

  // Cached detections of a frame the dataset does not have are refused.
  auto stale = makeState("pinhole");
  stale->setDataset(dataset);
  stale->poses_opt->resetCalib(2, {"pinhole", "pinhole"});
  // The poses and detections are those accepted above; the added entry for frame 99 is what the
  // error names. Such an entry can come from a cache written for another dataset.
  stale->initial_poses = state->initial_poses;
  stale->corner_detections = state->corner_detections;
  stale->corner_detections[{99, 0}].add({10, 10}, 0, 1.0);
  EXPECT_EQ(errorOf([&] { stdoutOf([&] { stale->prepareOptimization(); }); }),
            "Quorvex Corner detections of frame 99 camera 0 do not belong to the dataset.");

  auto none = makeState("pinhole");
  none->setDataset(dataset);
  none->poses_opt->resetCalib(2, {"pinhole", "pinhole"});
  none->initial_poses[{2, 0}] = poseAt(0.5, 4);
  for (int64_t t : {1, 2, 3, 4}) none->corner_detections[{t, 0}] = {};
  EXPECT_EQ(errorOf([&] { stdoutOf([&] { none->prepareOptimization(); }); }),
            "Quorvex Initializing optimization failed: Only invalid frames.");
}

TEST(CamCalibState, OptimizeStepPrintouts) {
  // Without prepareOptimization there is nothing to optimize; the step prints nothing and returns
  // true, so a loop waiting for convergence ends.
  auto idle = makeState("pinhole");
  CamCalibState::OptimizeOptions options;
  EXPECT_EQ(stdoutOf([&] { EXPECT_TRUE(idle->optimizeStep(options, false, "x")); }), "");

  const auto scene = calibcore_test::makeScene({"pinhole"}, 3);
  auto state = makeState("pinhole");
  state->setDataset(datasetOf(scene, 1));
  state->corner_detections = calibcore_test::sceneDetections(scene);
  // Starting from the true calibration keeps the error at 0.0000 and the printed intrinsics at
  // known values.
  state->poses_opt->calib = std::make_shared<Calibration<double>>(scene.truth);
  stdoutOf([&] {
    state->computeInitialPoses(state->poses_opt->calib);
    state->prepareOptimization();
  });
  std::string out = stdoutOf([&] { state->optimizeStep(options, false, "Iteration 3/70. "); });
  EXPECT_THAT(out, testing::StartsWith("\rIteration 3/70. Mean reprojection error: 0.0000")) << out;
  // The short form begins with a carriage return and has no newline, so on a terminal each step
  // overwrites the line of the step before.
  EXPECT_EQ(out.find('\n'), std::string::npos);

  bool converged = false;
  // out keeps the printout of the last step alone, the one that converged; the bound of 20 ends
  // the loop if none does.
  for (int i = 0; i < 20 && !converged; ++i)
    out = stdoutOf([&] { converged = state->optimizeStep(options, true, ""); });
  ASSERT_TRUE(converged);
  EXPECT_THAT(out, testing::StartsWith("[LINEARIZE] Error: ")) << out;
  EXPECT_NE(out.find("==================================\nIntrinsics camera0: 458.654 457.296 "
                     "367.215 248.375\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nIMU-to-camera0:\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\nCurrent error: "),
            std::string::npos)
      << out;
  const std::string tail =
      "\n==================================\nOptimization Converged !!\n"
      "==================================\n\n";
  // Without this check a shorter text would make the unsigned difference below wrap, and substr
  // would throw.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_EQ(state->corner_projections.size(), 3u);
}

// The camera phase in the run's order on noise-free detections of a
// pinhole-radtan8 and a kb4 camera on one rig.
TEST(CamCalibState, CameraPhaseRecoversSyntheticRig) {
  const auto scene = calibcore_test::makeScene({"pinhole-radtan8", "kb4"}, 30, 21);
  auto state = makeState("pinhole-radtan8,kb4");
  state->setDataset(datasetOf(scene, 2));
  state->corner_detections = calibcore_test::sceneDetections(scene);
  // The order matters: poses need the intrinsics, the transforms between cameras need the poses of
  // both, and prepareOptimization builds its start from all three.
  stdoutOf([&] {
    state->initCamIntrinsics();
    state->computeInitialPoses(state->poses_opt->calib);
    state->estimateInitialExtrinsics();
    state->prepareOptimization();
    CamCalibState::OptimizeOptions options;
    for (size_t i = 1; i <= 70; ++i)
      if (state->optimizeStep(options, false, "")) break;
  });
  const Calibration<double> &calib = *state->poses_opt->calib;
  for (size_t c = 0; c < 2; ++c) {
    const Eigen::VectorXd p = calib.intrinsics[c].parameterVector();
    const Eigen::VectorXd q = scene.truth.intrinsics[c].parameterVector();
    // Focal lengths must agree within 0.5 percent and the principal point within a pixel. The
    // distortion values are not compared one by one; the reprojection error at the end covers
    // them.
    EXPECT_NEAR(p[0], q[0], 0.005 * q[0]);
    EXPECT_NEAR(p[1], q[1], 0.005 * q[1]);
    EXPECT_NEAR(p[2], q[2], 1.0);
    EXPECT_NEAR(p[3], q[3], 1.0);
  }
  // What remains between the estimated and the true transform of camera 1, the identity in the
  // ideal case; its rotation angle must stay below half a degree.
  const SE3d delta = calib.T_i_c[1].inverse() * scene.truth.T_i_c[1];
  EXPECT_LT(delta.so3().log().norm(), 0.5 * M_PI / 180.0);
  EXPECT_LT(delta.translation().norm(), 0.005);
  double sum = 0;
  int points = 0;
  for (const auto &entry : scene.entries) {
    const auto &projected = state->corner_projections.at(
        {entry.key.frame_time_ns, static_cast<uint64_t>(entry.key.camera_index)});
    // Projected points are indexed by corner id, detections by their place in the entry, so the id
    // links the two.
    for (size_t j = 0; j < entry.corners.size(); ++j) {
      sum += (projected.points[static_cast<size_t>(entry.corner_ids[j])] - entry.corners[j])
                 .squaredNorm();
      ++points;
    }
  }
  EXPECT_LT(std::sqrt(sum / points), 0.2);
}

}  // namespace
}  // namespace cam_calib_state_test
