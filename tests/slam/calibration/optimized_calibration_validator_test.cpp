/*
 * Drives the optimized calibration validator with synthetic maps: update() offers a map, which is
 * kept as a snapshot or refused, and finish() turns the kept snapshots into one JSON document that
 * the tests read back. The fixture holds the parameters, the output path and the validator, and
 * create() has to run before either call. makeRig builds small maps for the tests that count, time
 * and rank snapshots, while the joint re-estimation tests start from a bundle adjustment scene
 * with a known true rotation. A failed calibration also has its document, so most tests check both
 * the return value and the file.
 */
#include "slam/calibration/optimized_calibration_validator.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/bundle_adjustment_scene.hpp"
#include "support/file_size_limit.hpp"
#include "support/test_support.hpp"
#include "tools/special_files.hpp"
#include "util/save_failure.hpp"

namespace optimized_calibration_validator_test {
namespace {

constexpr double DEGREE = M_PI / 180.0;

// Returns the whole file byte for byte. A file that cannot be opened gives an empty string, so a
// missing result shows up as a mismatch in a text comparison and as a parse error in result().
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A temporary folder with the result path inside; removed afterwards.
class ValidatorTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's inside directory_ itself, so the path can only be built after this
    // call.
    ASSERT_NE(mkdtemp(directory_), nullptr);
    path = std::string(directory_) + "/calibration.json";
    parameters.slam.calibrationValidationPath = path;
    // One camera entry for rigs that have two: the validator has to add the second entry itself
    // and carry the other fields over.
    parameters.calibrationJson = R"({"cameras":[{"model":"pinhole"}],"name":"rig"})";
    // Low enough for rigs with 3 or 5 stereo observations per key frame to be accepted.
    parameters.slam.validationMinBinCount = 3;
  }
  void TearDown() override {
    // rmdir only removes an empty folder, so the result file has to go first.
    std::remove(path.c_str());
    rmdir(directory_);
  }

  // Replaces any earlier validator, so its snapshots and its last attempt time are gone and a test
  // can start over with the same fixture.
  void create() { validator = slam::createOptimizedCalibrationValidator(parameters); }

  nlohmann::json result() const { return nlohmann::json::parse(readFile(path)); }

  odometry::Parameters parameters;
  std::string path;
  std::unique_ptr<slam::OptimizedCalibrationValidator> validator;

 private:
  char directory_[64] = "/tmp/quorvex_calibration_validator_XXXXXX";
};

// Point ids continue from the number of points already in the map, so repeated calls on one map
// never reuse an id, as long as its ids run from 1 without gaps. The pixels are the same for every
// point, whatever its position.
void addStereoObservations(slam::Map &map, int32_t keyFrame, int count) {
  for (int i = 0; i < count; ++i) {
    const int32_t m = static_cast<int32_t>(map.mapPointCount()) + 1;
    map.addMapPoint(m).position = Eigen::Vector3d(m, 1, 5);
    slam::MapPointObservation &observation = map.addObservation(keyFrame, m);
    observation.keyPoints = {{0, 10.0f, 20.0f}, {1, 12.0f, 20.0f}};
  }
}

// Camera 0 at the body origin, camera 1 10 cm to the right and turned by
// `angle` about z; key frames 1 s and 1 m apart, the newest at `newestTime`,
// each with `stereo` observations in both cameras.
std::unique_ptr<slam::Map> makeRig(int32_t keyFrames, int stereo, double newestTime,
                                   double angle = 0.0) {
  auto map = slam::createMap();
  ba_scene::addStereoCameras(*map);
  map->camera(0).pose.rotation = Eigen::Quaterniond::Identity();
  map->camera(1).pose.rotation =
      Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()));
  for (int32_t k = 1; k <= keyFrames; ++k) {
    slam::KeyFrame &keyFrame = map->addKeyFrame(k);
    // With 3 key frames and newestTime 1.0 the times are -1, 0 and 1. Together with the 1 m steps
    // this gives a speed of 1 m/s.
    keyFrame.time = newestTime - (keyFrames - k);
    keyFrame.pose.translation = Eigen::Vector3d(k, 0, 0);
    if (k > 1) map->setPreviousKeyFrame(k, k - 1);
    addStereoObservations(*map, k, stereo);
  }
  return map;
}

// Reads the angle from the first column (cos, sin) of the row-major matrix. This holds only for
// rotations about z, which is how makeRig turns camera 1.
double cameraAngle(const nlohmann::json &document, std::size_t camera) {
  const nlohmann::json &m = document["cameras"][camera]["imuToCamera"];
  return std::atan2(m[1][0].get<double>(), m[0][0].get<double>());
}

// Two different reasons for failure: no snapshot at all, and one snapshot when the default minimum
// count asks for more. The first document is compared as text, in which the JSON library sorts the
// keys by name.
TEST_F(ValidatorTest, FailureDocuments) {
  create();
  EXPECT_FALSE(validator->finish());
  EXPECT_EQ(readFile(path),
            R"({"calibrationResult":{"error":"No data for calibration","status":"FAILED"}})");

  auto map = makeRig(2, 5, 1.0);
  validator->update(*map);
  ASSERT_EQ(validator->snapshotCount(), 1u);
  EXPECT_FALSE(validator->finish());
  EXPECT_EQ(result()["calibrationResult"]["error"], "Not enough good data for calibration");
}

// The 6 stereo matches are 2 key frames times 3 observations. Camera 1 sits 0.1 to the right, so
// its imuToCamera translation is -0.1, and its entry holds nothing but the matrix because the
// input document lists only camera 0. With a single snapshot there is nothing to differ from, so
// both errors are exactly 0.
TEST_F(ValidatorTest, SuccessDocumentIsByteExact) {
  parameters.slam.validationMinCount = 1;
  parameters.slam.validationMode = 2;  // one snapshot: used as it is whatever the mode
  create();
  auto map = makeRig(2, 3, 1.0);
  validator->update(*map);
  ASSERT_EQ(validator->snapshotCount(), 1u);
  EXPECT_TRUE(validator->finish());
  EXPECT_EQ(readFile(path),
            R"({"calibrationResult":{"mae":0.0,"rmse":0.0,"status":"SUCCESS","stereoMatches":6},)"
            R"("cameras":[{"imuToCamera":[[1.0,0.0,0.0,0.0],[0.0,1.0,0.0,0.0],)"
            R"([0.0,0.0,1.0,0.0],[0.0,0.0,0.0,1.0]],"model":"pinhole"},)"
            R"({"imuToCamera":[[1.0,0.0,0.0,-0.1],[0.0,1.0,0.0,0.0],[0.0,0.0,1.0,0.0],)"
            R"([0.0,0.0,0.0,1.0]]}],"name":"rig"})");
}

TEST_F(ValidatorTest, UnwritableOutputIsReported) {
  parameters.slam.calibrationValidationPath = "/nonexistent-quorvex-folder/calibration.json";
  parameters.slam.validationMinCount = 1;
  create();
  testing::internal::CaptureStderr();
  // No snapshot yet, so this goes through the writing of the failure document; the second finish()
  // below, after an update, goes through the writing of the calibration. Each has its own message.
  EXPECT_FALSE(validator->finish());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex ERROR: Failed to save failed calibration result to "
            "/nonexistent-quorvex-folder/calibration.json: No such file or directory\n");
  auto map = makeRig(2, 3, 1.0);
  validator->update(*map);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(validator->finish());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex ERROR: Failed to save optimized calibration to "
            "/nonexistent-quorvex-folder/calibration.json: No such file or directory\n");
}

// A result that fails partway (a file size limit) or at once (a full
// device) is said with the system's reason and reported to whoever ends the
// run; an earlier result stays whole.
TEST_F(ValidatorTest, AFailedWriteKeepsTheEarlierResultAndIsReported) {
  parameters.slam.validationMinCount = 1;
  // The long name is copied into the result and pushes it well past the 4096 byte limit used
  // below, so the write breaks off partway.
  parameters.calibrationJson =
      R"({"cameras":[{"model":"pinhole"}],"name":")" + std::string(20000, 'x') + R"("})";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // validator runs.
  std::ofstream(path) << "earlier";
  create();
  auto map = makeRig(2, 3, 1.0);
  validator->update(*map);
  EXPECT_EQ(
      quorvex_test::errorUnderFileSizeLimit(
          [&] {
            // Lives inside the limited call so that it collects the failure reported by this
            // finish() alone.
            util::SaveFailureCollector failures;
            testing::internal::CaptureStderr();
            const bool written = validator->finish();
            const std::string said = testing::internal::GetCapturedStderr();
            // Each way of going wrong throws its own text, which then appears in the outer
            // comparison in place of the expected save failure.
            if (written) throw std::runtime_error("written");
            if (said != "Quorvex ERROR: Failed to save optimized calibration to " + path +
                            ": File too large\n") {
              throw std::runtime_error(said);
            }
            if (!failures.empty()) throw failures.error();
          },
          4096),
      "Quorvex error: saving the calibration validation to " + path + " failed: File too large");
  EXPECT_EQ(readFile(path), "earlier");
  const std::string full = tools_test::deviceNode(quorvex_test::makeTempDir() + "/full", 7);
  parameters.slam.calibrationValidationPath = full;
  // The new validator has no snapshots, so this time the failure document is the one that cannot
  // be written.
  create();
  util::SaveFailureCollector failures;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(validator->finish());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex ERROR: Failed to save failed calibration result to " + full +
                ": No space left on device\n");
  EXPECT_EQ(std::string(failures.error().what()),
            "Quorvex error: saving the calibration validation to " + full +
                " failed: No space left on device");
}

TEST_F(ValidatorTest, MalformedDocumentsGiveTheFailureDocument) {
  // One snapshot is enough here, so only the input document can cause the failure.
  parameters.slam.validationMinCount = 1;
  for (const std::string document :
       {R"({"cameras":{"model":"pinhole"}})", R"({"cameras":[7]})", "not json", "[1]"}) {
    parameters.calibrationJson = document;
    create();
    auto map = makeRig(2, 3, 1.0);
    validator->update(*map);
    // Removes whatever an earlier round left, so the document read below was written by this
    // finish().
    std::remove(path.c_str());
    EXPECT_FALSE(validator->finish()) << document;
    EXPECT_EQ(result()["calibrationResult"]["status"], "FAILED") << document;
  }
}

// Moves only the newest key frame's time and follows when the next snapshot is allowed. The
// minimum speed is changed after create(), so the test relies on the validator reading the
// fixture's current parameters at each update.
TEST_F(ValidatorTest, SnapshotIntervalAndTimes) {
  create();
  auto map = makeRig(3, 5, 1.0);
  validator->update(*map);
  EXPECT_EQ(validator->snapshotCount(), 1u);
  map->keyFrame(3).time = 1.3;  // 0.3 s later: too soon
  validator->update(*map);
  EXPECT_EQ(validator->snapshotCount(), 1u);
  // Passes the interval but is too slow; the attempt time still moves.
  parameters.slam.validationMinSpeed = 100.0;
  map->keyFrame(3).time = 1.6;
  validator->update(*map);
  EXPECT_EQ(validator->snapshotCount(), 1u);
  parameters.slam.validationMinSpeed = 0.025;
  // 1.0 s after the last snapshot but only 0.4 s after the attempt at 1.6. It is refused because
  // the too slow attempt moved the time.
  map->keyFrame(3).time = 2.0;
  validator->update(*map);
  EXPECT_EQ(validator->snapshotCount(), 1u);
  // 0.6 s after the attempt at 1.6. The refusal at 2.0 came too soon and did not move the time, or
  // this would be only 0.2 s later.
  map->keyFrame(3).time = 2.2;
  validator->update(*map);
  EXPECT_EQ(validator->snapshotCount(), 2u);

  // A negative time only moves the attempt time.
  create();
  map->keyFrame(3).time = -0.2;
  validator->update(*map);
  EXPECT_EQ(validator->snapshotCount(), 0u);
  // 0.4 s after the attempt at -0.2, so still too soon, although this validator holds no snapshot;
  // 0.4 below is 0.6 s after it and passes.
  map->keyFrame(3).time = 0.2;
  validator->update(*map);
  EXPECT_EQ(validator->snapshotCount(), 0u);
  map->keyFrame(3).time = 0.4;
  validator->update(*map);
  EXPECT_EQ(validator->snapshotCount(), 1u);
}

TEST_F(ValidatorTest, AcceptanceTests) {
  parameters.slam.validationMinBinCount = 70;
  struct Case {
    std::string name;
    std::unique_ptr<slam::Map> map;
    std::size_t snapshots;
  };
  std::vector<Case> cases;
  // 139 stereo observations over 2 key frames: 69 per key frame < 70.
  auto short139 = makeRig(2, 0, 1.0);
  addStereoObservations(*short139, 1, 70);
  addStereoObservations(*short139, 2, 69);
  cases.push_back({"139 over 2", std::move(short139), 0});
  auto enough = makeRig(2, 0, 1.0);
  addStereoObservations(*enough, 1, 70);
  addStereoObservations(*enough, 2, 70);
  cases.push_back({"140 over 2", std::move(enough), 1});
  // Single-camera observations count for no camera.
  auto single = makeRig(2, 0, 1.0);
  // Points alternate between key frames 1 and 2, 100 each, which would pass the minimum of 70 if
  // single-camera observations counted.
  for (int32_t m = 1; m <= 200; ++m) {
    single->addMapPoint(m);
    single->addObservation(1 + m % 2, m).keyPoints = {{0, 1.0f, 1.0f}};
  }
  cases.push_back({"single camera", std::move(single), 0});
  // One key frame spans no time and passes the speed test.
  cases.push_back({"one key frame", makeRig(1, 80, 1.0), 1});
  // Standing still.
  auto still = makeRig(3, 80, 1.0);
  // Enough observations, but the path length and so the speed are 0.
  for (auto &entry : still->keyFrames()) entry.second.pose.translation.setZero();
  cases.push_back({"standing still", std::move(still), 0});
  for (Case &c : cases) {
    // All cases end at time 1.0, so sharing one validator would refuse every case after an
    // accepted one as too soon.
    create();
    validator->update(*c.map);
    EXPECT_EQ(validator->snapshotCount(), c.snapshots) << c.name;
  }
}

// Takes one snapshot per angle (camera 1's rotation about z), 1 s apart.
void takeSnapshots(slam::OptimizedCalibrationValidator &validator,
                   const std::vector<double> &degrees, int stereo = 5) {
  double time = 1.0;
  for (const double angle : degrees) {
    // The map is destroyed at the end of each turn, so a snapshot has to hold everything finish()
    // needs. The 1 s steps keep each update clear of the minimum interval.
    auto map = makeRig(2, stereo, time, angle * DEGREE);
    validator.update(*map);
    time += 1.0;
  }
}

// Mode 0 writes the best ranked snapshot unchanged, so the written angle tells which snapshot won.
// With all five held, the oldest 2° would score (0 + 5 + 2 + 7) / 8 = 1.75, below the 2.25 of 7°.
TEST_F(ValidatorTest, RingOverwritesTheOldest) {
  parameters.slam.validationBufferSize = 3;
  parameters.slam.validationMinCount = 1;
  parameters.slam.validationMode = 0;
  create();
  // Held: 7°, 0°, 9°; of the first two 7° ranks first (mean difference
  // 2.25° against 4.5°). Had the overwritten 2° and 2° stayed, the oldest 2°
  // would have ranked first.
  takeSnapshots(*validator, {2.0, 2.0, 7.0, 0.0, 9.0});
  EXPECT_EQ(validator->snapshotCount(), 3u);
  ASSERT_TRUE(validator->finish());
  EXPECT_NEAR(cameraAngle(result(), 1), 7.0 * DEGREE, 1e-12);
}

// A score is the mean angle to all later snapshots over both cameras; the zeros come from camera
// 0, which never turns. The mean absolute error is (1.25 + 0.5) / 2 = 0.875. The minimum count of
// 3 is met by all the snapshots held, including the newest, which is not ranked.
TEST_F(ValidatorTest, RankingScoresAndWeightedAverage) {
  parameters.slam.validationMinCount = 3;
  parameters.slam.validationFraction = 1.0;
  create();
  // Scores: 0° -> (2 + 3 + 0 + 0) / 4 = 1.25, 2° -> (1 + 0) / 2 = 0.5; the
  // newest is not ranked. Both kept; the average of 0° and 2° is 1°.
  takeSnapshots(*validator, {0.0, 2.0, 3.0});
  ASSERT_TRUE(validator->finish());
  const nlohmann::json document = result();
  const nlohmann::json &summary = document["calibrationResult"];
  EXPECT_NEAR(summary["mae"].get<double>(), 0.875, 1e-9);
  EXPECT_NEAR(summary["rmse"].get<double>(), std::sqrt((1.25 * 1.25 + 0.25) / 2), 1e-9);
  EXPECT_EQ(summary["stereoMatches"], 20);  // two snapshots of 2 x 5 stereo observations
  EXPECT_NEAR(cameraAngle(document, 1), 1.0 * DEGREE, 1e-9);
  EXPECT_NEAR(document["cameras"][1]["imuToCamera"][0][3].get<double>(), -0.1, 1e-12);
  EXPECT_EQ(document["cameras"][0]["model"], "pinhole");
}

// The newest is not ranked, which leaves nine, and the default fraction keeps seven of them. The
// match count covers all seven with 2 x 5 observations each, although mode 0 writes only the best
// one's poses.
TEST_F(ValidatorTest, TenSnapshotsKeepSeven) {
  parameters.slam.validationMode = 0;
  create();
  takeSnapshots(*validator, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  ASSERT_EQ(validator->snapshotCount(), 10u);
  ASSERT_TRUE(validator->finish());
  EXPECT_EQ(result()["calibrationResult"]["stereoMatches"], 7 * 10);
}

TEST_F(ValidatorTest, CameraWithoutCountsIsSkippedInTheAverage) {
  parameters.slam.validationMinCount = 2;
  create();
  // The first map has one camera, so later maps' second camera need not be
  // counted: in the second map camera 0 is listed twice per observation.
  auto first = makeRig(2, 5, 1.0);
  first->clearCameras();
  const double pinhole[4] = {400, 400, 320, 240};
  // Turned by 1°, so that this snapshot ranks behind the second.
  slam::Camera &turned = first->addCamera(0);
  turned.model = slam::Camera::Model::create(1, pinhole, 4);
  turned.pose.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(DEGREE, Eigen::Vector3d::UnitZ()));
  for (auto &entry : first->keyFrames()) {
    for (slam::MapPointObservation &observation : first->observations(entry.first)) {
      // Keeps two key points per observation, so it still counts as stereo, without referring to
      // the camera that was removed.
      observation.keyPoints[1].cameraId = 0;
    }
  }
  validator->update(*first);
  auto second = makeRig(2, 5, 2.0);
  for (auto &entry : second->keyFrames()) {
    for (slam::MapPointObservation &observation : second->observations(entry.first)) {
      observation.keyPoints[1].cameraId = 0;
    }
  }
  validator->update(*second);
  auto third = makeRig(2, 5, 3.0);
  // The newest snapshot is not ranked, so this one's counts for camera 1 do not reach the average.
  validator->update(*third);
  ASSERT_EQ(validator->snapshotCount(), 3u);
  ASSERT_TRUE(validator->finish());
  const nlohmann::json document = result();
  // Camera 0 averaged; camera 1 has no weight and is left out.
  EXPECT_TRUE(document["cameras"][0].contains("imuToCamera"));
  // The input document has one entry, and the size shows that none was added for camera 1, unlike
  // in SuccessDocumentIsByteExact.
  EXPECT_EQ(document["cameras"].size(), 1u);
}

// Stereo scene whose camera 1 in the map is turned by 1°; the joint
// re-estimation finds the true rotation again.
class JointReestimation : public ValidatorTest {
 protected:
  void SetUp() override {
    // Has to run first: it makes the folder and sets values that are replaced below.
    ValidatorTest::SetUp();
    parameters.slam.validationMinCount = 2;
    parameters.slam.validationMinBinCount = 1;
    parameters.slam.optimizeCameras = true;
    parameters.slam.optimizeCameraPosition = true;
    parameters.slam.optimizeCameraOrientation = true;
    parameters.slam.solverTimeLimit = 1.0f;
    parameters.calibrationJson = R"({"cameras":[]})";
  }

  // Angle in degrees between camera 1's written rotation and the truth.
  double runMode(int32_t mode, bool perturb = true) {
    parameters.slam.validationMode = mode;
    create();
    auto map = ba_scene::makeScene({6, 120, 4, 4, true});
    // Has to be read before the perturbation below changes the camera.
    truth_ = map->camera(1).pose.rotation;
    if (perturb) {
      map->camera(1).pose.rotation =
          truth_ * Eigen::Quaterniond(Eigen::AngleAxisd(DEGREE, Eigen::Vector3d(1, 2, 0).normalized()));
    }
    validator->update(*map);
    // Shifts all times together, so the second update passes the interval while time spans and
    // speeds stay as they were.
    for (auto &entry : map->keyFrames()) entry.second.time += 1.0;
    validator->update(*map);
    EXPECT_EQ(validator->snapshotCount(), 2u);
    if (!validator->finish()) return -1.0;
    const nlohmann::json document = result();
    // A failure document holds only calibrationResult.
    if (!document.contains("cameras")) {
      ADD_FAILURE() << document.dump();
      return -1.0;
    }
    const nlohmann::json &m = document["cameras"][1]["imuToCamera"];
    Eigen::Matrix3d rotation;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) rotation(r, c) = m[r][c].get<double>();
    }
    // The transposed truth times the written rotation is what remains between them. If the
    // perturbed rotation is written unchanged, this is exactly the 1° turn, whatever its axis.
    return Eigen::AngleAxisd(truth_.toRotationMatrix().transpose() * rotation).angle() / DEGREE;
  }

  Eigen::Quaterniond truth_;
};

TEST_F(JointReestimation, StereoModeRecoversTheRotation) {
  const double error = runMode(2);
  EXPECT_GE(error, 0.0);
  EXPECT_LT(error, 0.02);
  // Kept as text because the next run overwrites the file. The byte comparison needs the scene and
  // the solve to come out the same in both runs.
  const std::string stereoDocument = readFile(path);
  // Any other mode number behaves as the stereo mode.
  EXPECT_LT(runMode(7), 0.02);
  EXPECT_EQ(readFile(path), stereoDocument);
  // Best snapshot: the perturbed rotation as it was.
  EXPECT_NEAR(runMode(0), 1.0, 1e-6);
}

// Checks only that a calibration is written, not how close it comes to the truth.
TEST_F(JointReestimation, MergedMapsModeWritesAResult) {
  EXPECT_GE(runMode(3), 0.0);
  EXPECT_EQ(result()["calibrationResult"]["status"], "SUCCESS");
}

TEST_F(JointReestimation, FailedReestimationWritesTheFailureDocument) {
  parameters.slam.validationMode = 2;
  create();
  auto map = ba_scene::makeScene({6, 120, 4, 4, true});
  // A degenerate fixed camera rotation makes the solve fail.
  map->camera(0).pose.rotation.coeffs() *= 1e-4;
  validator->update(*map);
  for (auto &entry : map->keyFrames()) entry.second.time += 1.0;
  validator->update(*map);
  EXPECT_FALSE(validator->finish());
  EXPECT_EQ(result()["calibrationResult"]["status"], "FAILED");
}

}  // namespace
}  // namespace optimized_calibration_validator_test
