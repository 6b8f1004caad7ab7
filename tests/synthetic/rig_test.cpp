// The EuRoC stereo rig from its sensor files, and its calibration.json as
// the engine's own reader reads it back.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.hpp"
#include "synthetic/rig.hpp"
#include "synthetic/sequence.hpp"

namespace {

// The two rigs project points alike and mount their cameras alike.
void expectSameRig(const synthetic::Rig &a, const synthetic::Rig &b) {
  // Fatal on a mismatch, because the loop indexes both vectors with the same `c`. ASSERT only
  // returns from this helper, so the calling test goes on.
  ASSERT_EQ(a.cameras.size(), b.cameras.size());
  for (size_t c = 0; c < a.cameras.size(); ++c) {
    const synthetic::RigCamera &x = a.cameras[c], &y = b.cameras[c];
    EXPECT_EQ(x.width, y.width);
    EXPECT_EQ(x.height, y.height);
    EXPECT_EQ(x.definition().model, y.definition().model);
    // The norm over the whole 4x4 difference checks rotation and translation together. At 1e-12, a
    // writer that prints too few digits of a double already fails.
    EXPECT_LT((x.imuToCamera.matrix() - y.imuToCamera.matrix()).norm(), 1e-12);
    // Lens parameters are compared by their effect on pixels. The point on the axis shows a moved
    // principal point; the two oblique ones, on opposite sides of the image, show a changed focal
    // length or distortion.
    for (const Eigen::Vector3d &point : {Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0.7, -0.45, 1),
                                         Eigen::Vector3d(-0.8, 0.5, 1)}) {
      Eigen::Vector2d p, q;
      ASSERT_TRUE(x.model->rayToPixel(point, p));
      ASSERT_TRUE(y.model->rayToPixel(point, q));
      EXPECT_LT((p - q).norm(), 1e-9);
    }
  }
  EXPECT_DOUBLE_EQ(a.imuToCameraShiftSeconds, b.imuToCameraShiftSeconds);
}

TEST(SyntheticRig, EurocStereoRig) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const synthetic::Rig rig = synthetic::readEurocRig(quorvex_test::dataDir());
  ASSERT_EQ(rig.cameras.size(), 2u);
  const synthetic::RigCamera &left = rig.cameras[0], &right = rig.cameras[1];
  EXPECT_EQ(left.width, 752);
  EXPECT_EQ(left.height, 480);
  const tracker::Camera::Definition d = left.definition();
  EXPECT_EQ(d.model, tracker::CameraModel::BROWN_CONRADY);
  EXPECT_DOUBLE_EQ(d.focalLengthX, 458.654);
  EXPECT_DOUBLE_EQ(d.principalPointY, 248.375);
  EXPECT_DOUBLE_EQ(d.distortionCoefficients[0], -0.28340811);
  // Entries 0 and 3 are the first and last of the four values in the file, so a shifted or
  // reversed copy would show.
  EXPECT_DOUBLE_EQ(d.distortionCoefficients[3], 1.76187114e-05);
  // T_BS is camera to body; its translation is the camera centre in the body.
  EXPECT_NEAR(left.cameraToImu().translation().x(), -0.0216401454975, 1e-9);
  // Both look along body +z, about 11 cm apart along body y.
  const Eigen::Vector3d baseline =
      right.cameraToImu().translation() - left.cameraToImu().translation();
  EXPECT_NEAR(baseline.norm(), 0.110, 0.001);
  // The z component of the rotated unit axis is the cosine of its angle to body +z; 0.99 allows
  // about 8 degrees.
  EXPECT_GT((left.cameraToImu().linear() * Eigen::Vector3d::UnitZ()).z(), 0.99);
}

TEST(SyntheticRig, CalibrationJsonAndSensorFilesRoundTrip) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  synthetic::Rig rig = synthetic::readEurocRig(quorvex_test::dataDir());
  // Set before anything is written: expectSameRig compares the shift, so a writer or reader that
  // drops it fails.
  rig.imuToCameraShiftSeconds = 0.0125;
  const std::string tmp = quorvex_test::makeTempDir();

  std::ostringstream json;
  synthetic::writeCalibrationJson(rig, json);
  const nlohmann::json document = nlohmann::json::parse(json.str());
  EXPECT_EQ(document["cameras"][0]["model"], "brown-conrady");
  // The JSON list has 8 entries, although a sensor file gives only 4 for its radial-tangential
  // model.
  EXPECT_EQ(document["cameras"][0]["distortionCoefficients"].size(), 8u);
  EXPECT_EQ(document["cameras"][1]["imuToCameraShiftSeconds"], 0.0125);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next line reads it.
  std::ofstream(tmp + "/calibration.json") << json.str();
  expectSameRig(rig, synthetic::readCalibrationJsonRig(tmp + "/calibration.json"));

  synthetic::Rig fromYaml;
  for (int c = 0; c < 2; ++c) {
    const std::string path = tmp + "/cam" + std::to_string(c) + ".yaml";
    std::ostringstream yaml;
    synthetic::writeEurocCameraYaml(rig.cameras[c], c, 20.0, yaml);
    std::ofstream(path) << yaml.str();
    fromYaml.cameras.push_back(synthetic::readEurocCamera(path));
  }
  // The loop fills cameras one by one and the shift belongs to the whole rig, so it is carried
  // over by hand; otherwise the comparison would miss the 0.0125 s.
  fromYaml.imuToCameraShiftSeconds = rig.imuToCameraShiftSeconds;
  expectSameRig(rig, fromYaml);
}

TEST(SyntheticRig, RefusesIncompleteSensorFiles) {
  const std::string tmp = quorvex_test::makeTempDir();
  // The identity as a 4x4 matrix row by row: a valid transform, so cases that use it get past the
  // extrinsics check to their own error.
  const std::string extrinsics =
      "T_BS:\n  cols: 4\n  rows: 4\n  data: [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]\n";
  const std::string camera = "resolution: [752, 480]\nintrinsics: [400, 400, 376, 240]\n";
  // Each case spoils one thing in otherwise good text: a block left out, an unknown model, a model
  // without coefficients, a resolution of zero or far too large. The leading 2 in the fifth matrix
  // stretches the x axis, so its rotation part is no longer orthonormal.
  const struct {
    std::string text;
    const char *error;
  } cases[] = {
      {"%YAML:1.0\n" + camera, "`T_BS` must be 16 numbers"},
      {"%YAML:1.0\n" + extrinsics + "resolution: [752, 480]\n", "`intrinsics` must be 4 numbers"},
      {"%YAML:1.0\n" + extrinsics + camera + "distortion_model: fisheye\n",
       "unsupported distortion model `fisheye`"},
      {"%YAML:1.0\n" + extrinsics + camera + "distortion_model: radial-tangential\n",
       "`distortion_coefficients` must be 4 numbers"},
      {"%YAML:1.0\nT_BS:\n  data: [2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]\n" + camera,
       "T_BS is not a rigid transform"},
      {"%YAML:1.0\n" + extrinsics + "resolution: [0, 480]\nintrinsics: [400, 400, 376, 240]\n",
       "bad `resolution`"},
      {"%YAML:1.0\n" + extrinsics + "resolution: [8000, 8000]\nintrinsics: [400, 400, 376, 240]\n",
       "bad `resolution`"},
  };
  for (const auto &c : cases) {
    const std::string path = tmp + "/sensor.yaml";
    // Opening the stream truncates the file, so each case is read without remains of the one
    // before.
    std::ofstream(path) << c.text;
    const std::string error = quorvex_test::errorOf([&] { synthetic::readEurocCamera(path); });
    EXPECT_THAT(error, testing::StartsWith("Quorvex error: ")) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // Without distortion: an undistorted pinhole.
  const std::string path = tmp + "/pinhole.yaml";
  // These are the pieces the refused distortion cases were built from, so those failures come from
  // their added line alone.
  std::ofstream(path) << "%YAML:1.0\n" + extrinsics + camera;
  EXPECT_EQ(synthetic::readEurocCamera(path).definition().model, tracker::CameraModel::PINHOLE);
}

}  // namespace
