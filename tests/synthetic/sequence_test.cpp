// Synthetic sequences: event order, truth, determinism and the switches, the
// written folder, and the project's tracker on rendered frames.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "synthetic/sequence.hpp"
#include "synthetic/sequence_writer.hpp"
#include "synthetic/synthesize_tool.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/frame_set_config.hpp"
#include "tracker/tracking/tracker.hpp"
#include "util/bitmap.hpp"

namespace {

using synthetic::Sequence;
using synthetic::SequenceConfig;

// What is not set here keeps its default; the tests change single fields before they call
// Sequence::create.
SequenceConfig shortConfig(const std::string &dataDir, double duration) {
  SequenceConfig config;
  config.dataDir = dataDir;
  config.duration = duration;
  return config;
}

double poseDifference(const Eigen::Isometry3d &a, const Eigen::Isometry3d &b) {
  // Mixes rotation entries with metres, so it serves as a test for equality against a small bound,
  // not as a distance.
  return (a.matrix() - b.matrix()).norm();
}

TEST(SyntheticSequence, EventsComeInTimeOrderWithTheirTruth) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  SequenceConfig config = shortConfig(quorvex_test::dataDir(), 1.0);
  config.start = 3.0;
  const auto sequence = Sequence::create(config);
  // The sequence begins at 3.025, not at the 3.0 asked for, so the expected times below are built
  // on startTime() and not on config.start.
  EXPECT_NEAR(sequence->startTime(), 3.025, 1e-6);
  // Both ends of the second are included: steps of 0.005 s give 200 + 1 samples, steps of 0.05 s
  // give 20 + 1 frame sets.
  ASSERT_EQ(sequence->imuSamples().size(), 201u);
  ASSERT_EQ(sequence->frameCount(), 21);

  Sequence::Cursor cursor = sequence->events();
  synthetic::Event event;
  double last = -1e9;
  int imu = 0, frames = 0;
  bool lastWasImu = false;
  while (cursor.next(event)) {
    // Equal times are allowed, because every frame set shares its time with an IMU sample.
    EXPECT_GE(event.time, last);
    // Exactly one of the two pointers is set. This must be fatal, since the else branch
    // dereferences `frames` without a further check.
    ASSERT_TRUE((event.imu != nullptr) != (event.frames != nullptr));
    if (event.imu) {
      EXPECT_NEAR(event.time, sequence->startTime() + imu * 0.005, 1e-9);
      ++imu;
      lastWasImu = true;
    } else {
      const synthetic::FrameSet &set = *event.frames;
      EXPECT_EQ(set.index, frames);
      EXPECT_NEAR(set.time, sequence->startTime() + frames * 0.05, 1e-9);
      // The IMU sample of the same time comes first.
      EXPECT_TRUE(lastWasImu);
      // Frame set f comes after samples 0 to 10f. For f = 2, at 0.1 s, that makes 21 samples.
      EXPECT_EQ(imu, frames * 10 + 1);
      ASSERT_EQ(set.images.size(), 2u);
      const std::vector<quorvex::InputFrame> input = synthetic::inputFrames(set);
      ASSERT_EQ(input.size(), 2u);
      // The same address, not just equal pixels: the input frames point into the set's images, so
      // the set must outlive them. The stride equals the width because gray rows take one byte per
      // pixel and have no padding.
      EXPECT_EQ(input[1].data, set.images[1].data);
      EXPECT_EQ(input[1].stride, 752);
      EXPECT_EQ(input[1].colorFormat, quorvex::ColorFormat::GRAY);
      for (const cv::Mat &image : set.images) {
        EXPECT_EQ(image.cols, 752);
        EXPECT_EQ(image.rows, 480);
        EXPECT_EQ(image.type(), CV_8UC1);
      }
      EXPECT_LT(poseDifference(set.bodyToWorld, sequence->bodyToWorld(set.time)), 1e-12);
      for (int c = 0; c < 2; ++c) {
        EXPECT_LT(poseDifference(set.cameraToWorld[c], sequence->cameraToWorld(c, set.time)),
                  1e-12);
      }
      ++frames;
      lastWasImu = false;
    }
    last = event.time;
  }
  // The checks inside the loop would pass if the cursor stopped early, so the totals are needed
  // too.
  EXPECT_EQ(imu, 201);
  EXPECT_EQ(frames, 21);

  // The truth for evaluation: one pose per IMU sample; frame-set poses
  // measured against it have no error.
  const tools::PoseList truth = sequence->truePoses();
  ASSERT_EQ(truth.size(), 201u);
  EXPECT_DOUBLE_EQ(truth[40].time, sequence->imuSamples()[40].time);
  tools::PoseList atFrames;
  for (int i = 0; i < sequence->frameCount(); ++i) {
    const Eigen::Isometry3d pose = sequence->bodyToWorld(sequence->frameTimes()[i]);
    atFrames.push_back({sequence->frameTimes()[i], pose.translation(),
                        Eigen::Quaterniond(pose.linear())});
  }
  // With no alignment, nothing is fitted before the comparison, so even a constant offset between
  // the two pose sources would count as error.
  const tools::AbsoluteError ate =
      tools::absoluteTrajectoryError(atFrames, truth, tools::Alignment::NONE);
  EXPECT_EQ(ate.translation.count, 21u);
  EXPECT_LT(ate.translation.max, 1e-4);
}

TEST(SyntheticSequence, OneSeedOneSequenceAndTheNoiseSwitches) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  SequenceConfig config = shortConfig(quorvex_test::dataDir(), 0.5);
  config.trajectory = synthetic::TrajectoryKind::FIGURE_EIGHT;
  config.start = 2.0;
  // Both are created before the seed changes, because the same config object is reused for
  // `other`.
  const auto a = Sequence::create(config), b = Sequence::create(config);
  config.seed = 2;
  const auto other = Sequence::create(config);
  const auto frameA = a->renderFrameSet(4), frameB = b->renderFrameSet(4);
  const auto frameOther = other->renderFrameSet(4);
  // Compared without tolerance: one seed must give the same doubles, not merely close ones.
  EXPECT_EQ(a->imuSamples()[50].accelerometer, b->imuSamples()[50].accelerometer);
  EXPECT_NE(a->imuSamples()[50].accelerometer, other->imuSamples()[50].accelerometer);
  // Comparing two cv::Mat gives a mask that is non-zero where pixels differ, so the count is the
  // number of differing pixels. An image has 752 * 480 = 360960 of them; another seed must change
  // more than a quarter.
  EXPECT_EQ(cv::countNonZero(frameA->images[1] != frameB->images[1]), 0);
  EXPECT_GT(cv::countNonZero(frameA->images[1] != frameOther->images[1]), 100000);

  config.pixelNoise = false;
  config.imuNoise = false;
  // With noise off, a non-zero bias shows that the gyroscope samples below still carry it.
  config.initialGyroscopeBias = Eigen::Vector3d(0.01, 0.02, 0.03);
  const auto clean = Sequence::create(config);
  const auto set = clean->renderFrameSet(4);
  for (int c = 0; c < 2; ++c) {
    cv::Mat view;
    // Rendering again from the stored camera pose must give the very same pixels, which ties the
    // pose to the image. It can hold only without pixel noise.
    clean->renderView(c, set->cameraToWorld[c], view);
    EXPECT_EQ(cv::countNonZero(view != set->images[c]), 0);
    // Noise is all that separates the noisy frame from the clean one.
    cv::Mat difference;
    cv::absdiff(view, frameA->images[c], difference);
    // At most 2.5 gray levels on average. `clean` still has seed 2 while frameA was made with the
    // earlier seed, so this also shows that the seed leaves the scene itself alone.
    EXPECT_LT(cv::mean(difference)[0], 2.5);
  }
  for (const synthetic::ImuSample &s : clean->imuSamples()) {
    const synthetic::BodyState truth = clean->bodyState(s.time);
    // True rate plus the initial bias, at every sample: without noise the bias must not drift
    // either.
    EXPECT_LT((s.gyroscope - truth.angularVelocity - config.initialGyroscopeBias).norm(), 1e-12);
    // An accelerometer measures acceleration without gravity, hence the specific force and not the
    // plain acceleration. No accelerometer bias is expected, as none was configured.
    EXPECT_LT((s.accelerometer - synthetic::specificForce(truth, config.gravity)).norm(), 1e-12);
  }

  config.renderImages = false;
  const auto blind = Sequence::create(config);
  // Without images a frame set still has its poses, so tests that need only times and poses can
  // skip the rendering.
  EXPECT_TRUE(blind->renderFrameSet(0)->images.empty());
  EXPECT_EQ(blind->renderFrameSet(0)->cameraToWorld.size(), 2u);
}

TEST(SyntheticSequence, CameraTimeOffsetMovesTheExposure) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  SequenceConfig config = shortConfig(quorvex_test::dataDir(), 1.0);
  config.renderImages = false;
  config.cameraTimeOffset = 0.015;
  const auto sequence = Sequence::create(config);
  EXPECT_DOUBLE_EQ(sequence->rig().imuToCameraShiftSeconds, 0.015);
  // The spline begins at the sequence start: the first frame's exposure would
  // precede it and is left out.
  EXPECT_EQ(sequence->frameCount(), 20);
  const auto set = sequence->renderFrameSet(3);
  // Frame 3 lies at 0.2 s and not 0.15 s, because the numbering starts at the first frame kept, at
  // 0.05 s.
  EXPECT_NEAR(set->time, sequence->startTime() + 0.2, 1e-9);
  EXPECT_NEAR(set->exposureTime, set->time - 0.015, 1e-12);
  // The pose belongs to the exposure, 15 ms before the time stamp. The next check makes sure the
  // body moves in between; if it stood still, either time would pass.
  EXPECT_LT(poseDifference(set->bodyToWorld, sequence->bodyToWorld(set->exposureTime)), 1e-12);
  EXPECT_GT(poseDifference(set->bodyToWorld, sequence->bodyToWorld(set->time)), 1e-6);

  // The callbacks see the cursor's order.
  std::vector<std::pair<bool, double>> played, walked;
  sequence->play([&](const synthetic::ImuSample &s) { played.emplace_back(true, s.time); },
                 [&](const synthetic::FrameSet &f) { played.emplace_back(false, f.time); });
  Sequence::Cursor cursor = sequence->events();
  synthetic::Event event;
  while (cursor.next(event)) walked.emplace_back(event.imu != nullptr, event.time);
  // The times are compared exactly, so play and the cursor must deliver the same events in the
  // same order, including the IMU sample before the frame of equal time.
  EXPECT_EQ(played, walked);
  EXPECT_EQ(walked.size(), 201u + 20u);
}

TEST(SyntheticSequence, RefusesWhatCannotBeRendered) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  // Each case changes one aspect of a valid config and names a part of the message it must cause.
  // NaN has a case of its own because every ordered comparison with it is false, so a plain check
  // for values below zero would let it pass.
  const struct {
    std::function<void(SequenceConfig &)> change;
    const char *error;
  } cases[] = {
      {[](SequenceConfig &c) {
         c.trajectory = synthetic::TrajectoryKind::LOOP;
         c.shape.radiusX = 5.0;
       },
       "the trajectory comes closer than 0.20 m to a surface"},
      {[](SequenceConfig &c) { c.start = 82.0; }, "does not fit the trajectory"},
      {[](SequenceConfig &c) { c.duration = 0.0; }, "Invalid value for duration: 0"},
      {[](SequenceConfig &c) {
         c.trajectory = synthetic::TrajectoryKind::LOOP;
         c.duration = 1e6;
       },
       "is too long"},
      {[](SequenceConfig &c) { c.frameRate = NAN; }, "Invalid value for frameRate"},
      {[](SequenceConfig &c) { c.pixelNoiseSigma = -1.0; }, "Invalid value for pixelNoiseSigma"},
      {[](SequenceConfig &c) { c.groundTruthPath = "/nonexistent/gt.csv"; }, "cannot open"},
  };
  for (const auto &c : cases) {
    // A new config for each case, so no change leaks into the next. The errors must come from
    // Sequence::create itself, before any frame is asked for.
    SequenceConfig config = shortConfig(quorvex_test::dataDir(), 2.0);
    config.renderImages = false;
    c.change(config);
    const std::string error = quorvex_test::errorOf([&] { Sequence::create(config); });
    EXPECT_THAT(error, testing::StartsWith("Quorvex error: ")) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  SequenceConfig config = shortConfig(quorvex_test::dataDir(), 1.0);
  config.dataDir = "/nonexistent";
  // A missing data folder is named, with the variable that moves it.
  const std::string missing = quorvex_test::errorOf([&] { Sequence::create(config); });
  EXPECT_NE(missing.find("/nonexistent"), std::string::npos) << missing;
  EXPECT_NE(missing.find("QUORVEX_DATA_DIR"), std::string::npos) << missing;
}

TEST(SyntheticSequence, CommandLineProgramWritesTheEurocLayout) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  namespace fs = std::filesystem;
  const std::string out = quorvex_test::makeTempDir() + "/sequence";
  std::ostringstream stdout_, stderr_;
  // Fatal on failure, since the rest of the test reads the folder written here.
  ASSERT_EQ(synthetic::runSynthesizeTool(
                {"--output", out, "--data", quorvex_test::dataDir(), "--trajectory", "loop",
                 "--duration", "0.5", "--seed", "9", "--time-offset", "0.01", "--threads", "2"},
                stdout_, stderr_),
            0)
      << stderr_.str();
  // Half a second gives 100 + 1 samples and 10 + 1 frame sets. Unlike the spline trajectory in the
  // offset test, the loop keeps its first frame despite the time offset.
  EXPECT_NE(stdout_.str().find("wrote 101 IMU samples and 11 frame sets of 2 cameras"),
            std::string::npos)
      << stdout_.str();

  // The same sequence built in the process, to compare the files with. The shape values must match
  // what the program uses for `--trajectory loop`, or poses and images would differ. `--threads`
  // has no counterpart here: it must not influence the result.
  SequenceConfig config = shortConfig(quorvex_test::dataDir(), 0.5);
  config.trajectory = synthetic::TrajectoryKind::LOOP;
  config.shape.duration = 10.0;
  config.shape.laps = 1;
  config.seed = 9;
  config.cameraTimeOffset = 0.01;
  const auto sequence = Sequence::create(config);

  const synthetic::Rig rig = synthetic::readCalibrationJsonRig(out + "/calibration.json");
  ASSERT_EQ(rig.cameras.size(), 2u);
  EXPECT_DOUBLE_EQ(rig.imuToCameraShiftSeconds, 0.01);
  const synthetic::RigCamera yamlCamera =
      synthetic::readEurocCamera(out + "/mav0/cam1/sensor.yaml");
  EXPECT_LT(
      (yamlCamera.imuToCamera.matrix() - sequence->rig().cameras[1].imuToCamera.matrix()).norm(),
      1e-12);

  const synthetic::GroundTruth truth = synthetic::readEurocGroundTruth(out + "/mav0/gt0/data.csv");
  const auto imu = synthetic::readEurocImu(out + "/mav0/imu0/data.csv", 0);
  ASSERT_EQ(truth.samples.size(), 101u);
  ASSERT_EQ(imu.size(), 101u);
  // Every tenth row, 0 to 100, which includes the first and the last. The tolerances leave room
  // for the rounding of times and values written as text.
  for (size_t k = 0; k < imu.size(); k += 10) {
    const synthetic::ImuSample &s = sequence->imuSamples()[k];
    EXPECT_NEAR(imu[k].time, s.time, 1e-9);
    EXPECT_LT((imu[k].accelerometer - s.accelerometer).norm(), 1e-7);
    const synthetic::BodyState state = sequence->bodyState(s.time);
    EXPECT_LT((truth.samples[k].position - state.position).norm(), 1e-8);
    EXPECT_LT((truth.samples[k].velocity - state.velocity).norm(), 1e-8);
    // The true bias is taken from the IMU sample, as the body state supplies only the motion.
    EXPECT_LT((truth.samples[k].gyroscopeBias - s.gyroscopeBias).norm(), 1e-9);
  }
  EXPECT_DOUBLE_EQ(
      synthetic::readImuSensorYaml(out + "/mav0/imu0/sensor.yaml").accelerometerNoiseDensity,
      sequence->imuNoise().accelerometerNoiseDensity);

  // Frame 7 of camera 1, as listed in its data.csv.
  std::ifstream list(out + "/mav0/cam1/data.csv");
  std::string line;
  // The first line read is the header, so nine reads end at the row of frame 7.
  for (int i = 0; i <= 8; ++i) std::getline(list, line);
  const auto set = sequence->renderFrameSet(7);
  // The first column is the time in whole nanoseconds. The product of the double is rounded, since
  // cutting it off could land one below.
  EXPECT_EQ(line.substr(0, line.find(',')), std::to_string(std::llround(set->time * 1e9)));
  const cv::Mat png =
      quorvex_test::readGrayPng(out + "/mav0/cam1/data/" + line.substr(line.find(',') + 1));
  // PNG is lossless, so not one pixel may differ from the rendered image.
  EXPECT_EQ(cv::countNonZero(png != set->images[1]), 0);
  EXPECT_EQ(
      std::distance(fs::directory_iterator(out + "/mav0/cam0/data"), fs::directory_iterator()), 11);

  std::ostringstream o, e;
  // Exit code 2 stands for a wrong command line, such as a missing option or an unknown
  // trajectory; 1 for a run that fails on its data or paths.
  EXPECT_EQ(synthetic::runSynthesizeTool({"--duration", "1"}, o, e), 2);
  EXPECT_NE(e.str().find("--output is required"), std::string::npos);
  const std::string other = quorvex_test::makeTempDir() + "/other";
  EXPECT_EQ(synthetic::runSynthesizeTool({"--output", other, "--trajectory", "spiral"}, o, e), 2);
  EXPECT_EQ(synthetic::runSynthesizeTool({"--output", other, "--data", "/nonexistent"}, o, e), 1);

  // Refused before any work, naming the path or what is wrong: a folder
  // holding an earlier sequence (whose files would stay beside the new
  // recording's), a file, and a time offset that leaves no frame.
  const auto refusal = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--data", quorvex_test::dataDir(), "--duration", "0.2"});
    std::ostringstream ignored, err;
    EXPECT_EQ(synthetic::runSynthesizeTool(args, ignored, err), 1) << err.str();
    return err.str();
  };
  EXPECT_NE(refusal({"--output", out, "--trajectory", "loop", "--recording"})
                .find("--output " + out +
                      " holds an earlier sequence or recording (calibration.json, mav0). Name a "
                      "new folder"),
            std::string::npos);
  // The refused run was asked for a recording; the missing file shows that it stopped before
  // writing into the old folder.
  EXPECT_FALSE(fs::exists(out + "/data.jsonl"));
  EXPECT_NE(refusal({"--output", out + "/calibration.json", "--trajectory", "loop"})
                .find("is a file, not a folder"),
            std::string::npos);
  // With an offset of 100 s every exposure of the 0.2 s sequence would lie long before its start,
  // so no frame is left.
  EXPECT_NE(refusal({"--output", other, "--time-offset", "100"}).find("a sequence needs frames"),
            std::string::npos);
  // The files it reads and the folder it writes, by the library's rule.
  const std::string dangling = quorvex_test::makeTempDir() + "/dangling";
  // The link exists, but neither its target nor the target's parent folder was ever created.
  fs::create_symlink(dangling + "-target/none", dangling);
  EXPECT_NE(refusal({"--output", dangling})
                .find("Quorvex error: --output " + dangling +
                      " cannot be written: it is a link that does not "
                      "resolve (No such file or directory)."),
            std::string::npos);
  EXPECT_NE(refusal({"--output", other, "--ground-truth", other + "-truth.csv"})
                .find("Quorvex error: --ground-truth " + other + "-truth.csv does not exist."),
            std::string::npos);
  // Several runs above named this folder and were refused; none may have left it behind, even
  // empty.
  EXPECT_FALSE(fs::exists(other));

  // A frame that cannot be written fails the writer and names the file and why.
  const std::string blocked = quorvex_test::makeTempDir() + "/blocked";
  // `ignore` skips the header and returns the stream as an lvalue, which lets getline read from
  // the temporary. The line is then the row of the first frame.
  std::getline(std::ifstream(out + "/mav0/cam0/data.csv").ignore(1 << 10, '\n'), line);
  const std::string firstPng = line.substr(line.find(',') + 1);
  // A folder under the name of the first PNG blocks the writer at that file. The name fits because
  // `sequence` has the same frame times as the folder the program wrote.
  fs::create_directories(blocked + "/mav0/cam0/data/" + firstPng);
  const std::string blockedError =
      quorvex_test::errorOf([&] { synthetic::writeSequenceFolder(*sequence, blocked); });
  EXPECT_EQ(blockedError, "Quorvex error: Cannot write " + blocked + "/mav0/cam0/data/" + firstPng +
                              " (it is a folder).");
}

// Midpoint of the rays: the point closest to all of them.
Eigen::Vector3d triangulate(const std::vector<Eigen::Vector3d> &centres,
                            const std::vector<Eigen::Vector3d> &directions) {
  // Least squares over the distances to the rays. For a unit direction d, I - d*d^T removes the
  // part along the ray, and the sums give a * x = b. Example: a ray along z through the origin and
  // one along x through (0, 0, 5) give a = diag(1, 2, 1), b = (0, 0, 5) and x = (0, 0, 5), where
  // they cross. Directions must have length 1, and at least two must not be parallel, or `a` is
  // singular.
  Eigen::Matrix3d a = Eigen::Matrix3d::Zero();
  Eigen::Vector3d b = Eigen::Vector3d::Zero();
  for (size_t i = 0; i < centres.size(); ++i) {
    const Eigen::Matrix3d p =
        Eigen::Matrix3d::Identity() - directions[i] * directions[i].transpose();
    a += p;
    b += p * centres[i];
  }
  return a.ldlt().solve(b);
}

TEST(SyntheticSequence, TrackerTracksAgreeWithTheTruePoses) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  SequenceConfig config = shortConfig(quorvex_test::dataDir(), 3.0);
  config.start = 10.0;
  const auto sequence = Sequence::create(config);
  const synthetic::Rig &rig = sequence->rig();

  odometry::Parameters parameters;
  const std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
  const std::vector<Eigen::Matrix4d> extrinsics = {rig.cameras[0].imuToCamera.matrix(),
                                                   rig.cameras[1].imuToCamera.matrix()};
  // Stereo seeds as the odometry gives them before it knows depth: a point
  // 3 m ahead; temporal flow starts where the point was.
  const tracker::FlowPredictor predictor = [](const std::vector<tracker::Feature::Point> &points,
                                              const std::vector<int> &,
                                              const tracker::Frame *source,
                                              const tracker::Frame *target, int sourceSelector, int,
                                              std::vector<tracker::Feature::Point> &out) {
    // Every point first gets its own pixel as the guess, so the output has one entry per input
    // even where the steps below give up on a point.
    out.assign(points.begin(), points.end());
    if (sourceSelector != 0) return;
    // From the source camera to the IMU and on to the target camera. Body motion is left out,
    // which fits two cameras exposed at the same time.
    const Eigen::Matrix4d sourceToTarget = target->imuToCamera() * source->imuToCamera().inverse();
    for (auto &p : out) {
      Eigen::Vector3d ray;
      // A ray with z of zero or less cannot be scaled to a depth ahead of the camera; such a point
      // keeps the copied pixel.
      if (!source->camera->pixelToRay(Eigen::Vector2d(p.x, p.y), ray) || ray.z() <= 0) continue;
      // Scaled so that z, not the length, is 3 m: (0.2, 0, 1) becomes (0.6, 0, 3). With cameras
      // 0.11 m apart and a focal length near 458 px, the seed moves by roughly 17 px.
      const Eigen::Vector4d point((ray * (3.0 / ray.z())).homogeneous());
      Eigen::Vector2d pixel;
      if (target->camera->rayToPixel((sourceToTarget * point).head<3>(), pixel)) {
        p = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
      }
    }
  };
  auto tracker = tracker::Tracker::create(parameters);
  std::vector<tracker::OverlapRect> pairs;

  struct Observation {
    int frame;
    int camera;
    Eigen::Vector2d pixel;
  };
  // Observations by track id, from both cameras and all frames. A frame number here also indexes
  // `rendered`, which keeps the true camera poses for the evaluation after the loop.
  std::map<int, std::vector<Observation>> tracks;
  std::vector<std::shared_ptr<const synthetic::FrameSet>> rendered;
  std::vector<cv::Mat> held;
  for (int index = 0; index < sequence->frameCount(); ++index) {
    rendered.push_back(sequence->renderFrameSet(index));
    const synthetic::FrameSet &frames = *rendered.back();
    auto set = std::make_shared<tracker::FrameSet>();
    set->resize(2);
    set->reset(frames.time, index, layout);
    set->index = index;
    for (int c = 0; c < 2; ++c) {
      tracker::Frame &frame = *set->frames[c];
      frame.present = true;
      frame.camera = rig.cameras[c].model;
      // A copied cv::Mat shares its pixels, so `held` keeps the memory alive that the bitmap
      // refers to, also for frames the tracker has already seen.
      held.push_back(frames.images[c]);
      frame.bitmap = util::Bitmap::createReference(held.back());
    }
    layout->buildFrameSet(*set, {0, 1}, extrinsics, {}, parameters);
    // The overlaps are computed once, from the first built set, because the cameras do not move
    // against each other. Every later input points to the same `pairs`.
    if (index == 0) {
      std::vector<const tracker::Frame *> trackingFrames;
      set->getTrackingFrames(trackingFrames);
      std::vector<tracker::FrameOverlap> overlaps;
      tracker::FrameSet::getOverlappingFramePairs(trackingFrames, overlaps);
      for (const auto &o : overlaps) {
        pairs.push_back({o.frameIndex, o.otherFrameIndex, o.x0, o.y0, o.x1, o.y1});
      }
    }
    tracker::Tracker::Input input;
    input.frameSet = set;
    input.cameraPairs = &pairs;
    input.flowPredictor = &predictor;
    std::vector<tracker::Feature> out;
    tracker->process(input, out);
    for (const tracker::Feature &f : out) {
      for (int k = 0; k < 2; ++k) {
        // A feature has a slot for each of two cameras; one without a valid status holds no usable
        // point. The camera number is taken from the feature, not assumed to be k.
        if (!tracker::isValidStatus(f.status[k])) continue;
        tracks[f.id].push_back(
            {index, f.cameraIndex[k], Eigen::Vector2d(f.point[k].x, f.point[k].y)});
      }
    }
  }

  std::vector<double> trackErrors;
  std::vector<int> lengths;
  for (const auto &[id, observations] : tracks) {
    // A set, so that a stereo pair counts as one frame: two frames seen by both cameras are four
    // observations but a length of 2.
    std::set<int> frames;
    for (const Observation &o : observations) frames.insert(o.frame);
    // Recorded before short tracks are skipped, so the length statistics cover all tracks and the
    // error statistics only those of 3 or more frames.
    lengths.push_back(static_cast<int>(frames.size()));
    if (frames.size() < 3) continue;
    std::vector<Eigen::Vector3d> centres, directions;
    for (const Observation &o : observations) {
      const Eigen::Isometry3d pose = rendered[o.frame]->cameraToWorld[o.camera];
      Eigen::Vector3d ray;
      ASSERT_TRUE(rig.cameras[o.camera].model->pixelToRay(o.pixel, ray));
      centres.push_back(pose.translation());
      // The ray is turned into world axes and normalised, as triangulate needs unit directions.
      directions.push_back((pose.linear() * ray).normalized());
    }
    const Eigen::Vector3d point = triangulate(centres, directions);
    double squares = 0;
    for (const Observation &o : observations) {
      Eigen::Vector2d pixel;
      const Eigen::Vector3d local = rendered[o.frame]->cameraToWorld[o.camera].inverse() * point;
      if (!rig.cameras[o.camera].model->rayToPixel(local, pixel)) {
        // A point that does not project counts as 1000 px off instead of being dropped. One such
        // observation among ten lifts the track's RMS above 300 px, so bad tracks cannot improve
        // the result.
        squares += 1e6;
        continue;
      }
      squares += (pixel - o.pixel).squaredNorm();
    }
    trackErrors.push_back(std::sqrt(squares / static_cast<double>(observations.size())));
  }
  // Fatal, because the indexing below needs entries. `lengths` has at least as many, since every
  // track adds to it.
  ASSERT_GT(trackErrors.size(), 200u);
  std::sort(trackErrors.begin(), trackErrors.end());
  std::sort(lengths.begin(), lengths.end());
  // Percentiles by position in the sorted list: of 250 tracks, entries 125 and 200. Unlike a mean,
  // they are not moved by how bad the worst tracks are.
  const double median = trackErrors[trackErrors.size() / 2];
  const double eightieth = trackErrors[trackErrors.size() * 8 / 10];
  std::printf(
      "%zu tracks of 3+ frames: reprojection RMS median %.3f px, 80%% %.3f px, "
      "90%% %.3f px; track length median %d, 90%% %d, longest %d frames\n",
      trackErrors.size(), median, eightieth, trackErrors[trackErrors.size() * 9 / 10],
      lengths[lengths.size() / 2], lengths[lengths.size() * 9 / 10], lengths.back());
  // The tail holds what trackers do on any real scene too: flow sliding
  // along straight edges and corners formed where a box's outline crosses
  // the wall behind it, which are no fixed points.
  EXPECT_LT(median, 0.5);
  EXPECT_LT(eightieth, 0.8);
  // Long tracks: the room's texture is tracked, not lost from frame to frame.
  EXPECT_GE(lengths[lengths.size() * 9 / 10], 15);
  // Three seconds at 20 frames per second give 61 frames, so the longest track must cover about
  // two thirds of the sequence.
  EXPECT_GE(lengths.back(), 40);
}

}  // namespace
