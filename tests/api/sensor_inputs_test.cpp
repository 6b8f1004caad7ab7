/*
 * Checks how sensor samples handed to a Vio are validated, recorded and forwarded. The tests build
 * an engine through ApiFixture, whose `log_` collects what reaches the control, and read the
 * recording back from data.jsonl, so a sample can be followed to both places. Refused input must
 * raise an error that names the called entry and must leave neither a log entry nor a recorded
 * line. Tests that read a recording end the life of the Vio first, because the file is complete
 * only then. `log_` is shared by the engines built within one test, so counts add up across them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/fake_control.hpp"
#include "api/input_validation.hpp"
#include "quorvex/input_samples.hpp"

#include "support/test_support.hpp"

namespace sensor_inputs_test {
namespace {

using api_test::ApiFixture;
using nlohmann::json;
using quorvex_test::errorOf;

// The braces zero the matrix, so the six off-diagonal entries stay 0 and the result is symmetric.
// Its determinant is a * b * c, which the cases use to separate the determinant check from the
// variance check: diagonal(-1, -1, 1) has determinant 1 despite two negative variances.
quorvex::Matrix3d diagonal(double a, double b, double c) {
  quorvex::Matrix3d m{};
  m[0][0] = a;
  m[1][1] = b;
  m[2][2] = c;
  return m;
}

// The JSON lines of a finished recording.
std::vector<json> recordedLines(const std::string &folder) {
  // A folder without data.jsonl gives a stream that fails at once and so an empty list, the same
  // result as a recording that holds just its header. Lines keep their order in the file. Call
  // this after the Vio is destroyed, or lines may still be on their way.
  std::vector<json> lines;
  std::ifstream stream(std::filesystem::path(folder) / "data.jsonl");
  std::string line;
  while (std::getline(stream, line)) {
    if (line.empty()) continue;
    // The version header carries no time.
    json value = json::parse(line);
    // Lines without a time are dropped, so the counts in the tests are counts of timed inputs and
    // do not change with the header.
    if (value.contains("time")) lines.push_back(std::move(value));
  }
  return lines;
}

// Looks at the top level of the lines; a key nested inside a sensor object is not found.
bool hasKey(const std::vector<json> &lines, const std::string &key) {
  for (const json &line : lines) {
    if (line.contains(key)) return true;
  }
  return false;
}

TEST(InputValidation, BoundsAndCovariances) {
  // The bound is inclusive: 1e20 itself is taken.
  EXPECT_EQ(errorOf([] { api::checkInput("addAcc", 1e20, api::INPUT_BOUND); }), "");
  // The next double after 1e20, which is 16384 larger, must already be refused. This pins the
  // limit to a single step, so a bound rounded to float would fail here.
  const double above = std::nextafter(1e20, 2e20);
  const std::string large = errorOf([&] { api::checkInput("addAcc", above, api::INPUT_BOUND); });
  EXPECT_THAT(large, testing::StartsWith("Quorvex error: Got unexpectedly large floating point "
                                         "input `"));
  EXPECT_THAT(large, testing::HasSubstr("(addAcc)."));
  // NaN compares false with any bound, so a plain "larger than" test would let it through. It has
  // a message of its own, which the two cases here tell apart.
  const std::string nan = errorOf([] { api::checkInput("addAltitude", NAN, 1e20f); });
  EXPECT_THAT(nan, testing::StartsWith("Quorvex error: Got non-finite floating point input `"));
  EXPECT_THAT(nan, testing::HasSubstr("(addAltitude)."));

  struct Case {
    const char *name;
    quorvex::Matrix3d matrix;
    const char *error;  // "" when accepted
  };
  // The diagonal 2, 2, 1 keeps the determinant near 2 * 2 - 1 * 1 = 3, so asymmetry is the one
  // thing wrong. The entries differ by 1.1e-6, above the tolerance of 1.0000011e-6 in the expected
  // message, which is a millionth of the larger entry.
  quorvex::Matrix3d asymmetric = diagonal(2, 2, 1);
  asymmetric[0][1] = 1.0;
  asymmetric[1][0] = 1.0000011;
  quorvex::Matrix3d nearlySymmetric = asymmetric;
  // Now the difference is 0.9e-6, below a tolerance of about 1.0000009e-6, so the same matrix is
  // accepted.
  nearlySymmetric[1][0] = 1.0000009;
  // The expected texts also fix the order of the checks: symmetry, then the determinant, then the
  // variances. diagonal(1, 0, 1) has a zero variance too but is reported for its determinant. The
  // last row gets past the determinant check because -1e-7 * -1e-7 * 1e300 is a positive 1e286.
  const std::vector<Case> cases = {
      {"not symmetric", asymmetric,
       "Quorvex error: Got invalid covariance matrix [[2, 1, 0], [1.0000011, 2, 0], [0, 0, 1]] "
       "(not symmetric: abs(1 - 1.0000011) > 1.0000011e-06) (addVelocity)."},
      {"symmetric within tolerance", nearlySymmetric, ""},
      {"zero determinant", diagonal(1, 0, 1),
       "Quorvex error: Got invalid covariance matrix [[1, 0, 0], [0, 0, 0], [0, 0, 1]] (zero or "
       "negative determinant) (addVelocity)."},
      // A positive determinant of negative variances.
      {"two negative entries", diagonal(-1, -1, 1),
       "Quorvex error: Got invalid covariance matrix [[-1, 0, 0], [0, -1, 0], [0, 0, 1]] (not "
       "positive definite: a variance is zero or negative) (addVelocity)."},
      {"negative second and third", diagonal(1, -1, -1),
       "Quorvex error: Got invalid covariance matrix [[1, 0, 0], [0, -1, 0], [0, 0, -1]] (not "
       "positive definite: a variance is zero or negative) (addVelocity)."},
      // Values one decimal hid (a variance of -1e-7 shown as -0.0) or gave
      // hundreds of digits (1e300 as 301).
      {"tiny negative variances", diagonal(-1e-7, -1e-7, 1e300),
       "Quorvex error: Got invalid covariance matrix [[-1e-07, 0, 0], [0, -1e-07, 0], [0, 0, "
       "1e+300]] (not positive definite: a variance is zero or negative) (addVelocity)."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf([&] { api::checkCovariance("addVelocity", c.matrix); }), c.error);
  }
  // Filled by isUnitQuaternion as a second result; this test looks at the verdict alone.
  double norm = 0;
  // Lengths 1.0009 and 1.002 lie on either side of the allowed deviation from 1.
  EXPECT_TRUE(api::isUnitQuaternion({0, 0, 0, 1.0009}, norm));
  EXPECT_FALSE(api::isUnitQuaternion({0, 0, 0, 1.002}, norm));
  // The length is NaN here. A check written as "deviation too large" would be false for it and
  // accept the value, so NaN needs a case of its own.
  EXPECT_FALSE(api::isUnitQuaternion({NAN, 0, 0, 1}, norm));
}

TEST_F(ApiFixture, RejectedSamplesAreNeitherRecordedNorForwarded) {
  const std::string folder = quorvex_test::makeTempDir("sensor-inputs");
  {
    // The inner scope destroys the Vio before the recording is read below.
    auto vio = build("", api_test::stereoCalibration(), folder);
    EXPECT_NE(errorOf([&] { vio->addAltitude(1.0, NAN); }).find("(addAltitude)"),
              std::string::npos);
    // A NaN time is refused just like a NaN value, and the message still names the entry.
    EXPECT_NE(errorOf([&] { vio->addAcc(NAN, {0, 0, 9.8}); }).find("(addAcc)"), std::string::npos);
    EXPECT_NE(errorOf([&] {
                vio->addGyro(1.0, {0, INFINITY, 0});
              }).find("(addGyro)"),
              std::string::npos);
    EXPECT_NE(errorOf([&] { vio->addBarometer(NAN, 1000, 0); }).find("(addBarometer)"),
              std::string::npos);
    EXPECT_NE(errorOf([&] {
                vio->addMagnetometer(1.0, {NAN, 0, 0});
              }).find("(addMagnetometer)"),
              std::string::npos);
    EXPECT_NE(errorOf([&] {
                // Finite throughout, but the determinant is 0, so this reaches the covariance
                // check and not the finite check.
                vio->addVelocity(1.0, {1, 2, 3}, diagonal(1, 0, 1));
              }).find("(addVelocity)"),
              std::string::npos);
    EXPECT_NE(errorOf([&] { vio->addTrigger(NAN, 3); }).find("(addTrigger)"), std::string::npos);
    // Two good samples after seven refusals show that a refusal does not stop the engine from
    // taking later input.
    vio->addAltitude(2.0, 100.0f);
    vio->addAcc(2.0, {0, 0, 9.8});
  }
  // The comparison is exact, so a trace of a refused sample would show. The accelerometer sample
  // is followed by a pumpFrontEnd call, the altitude by none.
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"addAltitude", "addAcc", "pumpFrontEnd"}));
  const std::vector<json> lines = recordedLines(folder);
  ASSERT_EQ(lines.size(), 2u) << json(lines).dump();
  // The recording keeps the order of the calls: both samples carry time 2.0, and the altitude was
  // given first.
  EXPECT_EQ(lines[0]["sensor"]["type"], "altitude");
  EXPECT_EQ(lines[0]["time"], 2.0);
}

TEST_F(ApiFixture, GlobalAndAbsolutePoses) {
  const std::string folder = quorvex_test::makeTempDir("sensor-inputs");
  auto vio = build("", api_test::stereoCalibration(), folder);
  const quorvex::Matrix3d covariance = diagonal(1, 1, 4);
  quorvex::InputGlobalPose pose;
  pose.time = 1.0;
  pose.coordinates = {60.1, 24.9, 10};
  pose.enuPositionCovariance = covariance;
  pose.enuOrientationVariance = 0.1;

  // No orientation: forwarded without one.
  vio->addGlobalPose(pose);
  ASSERT_EQ(log_.poses.size(), 1u);
  // A pose without an orientation travels as a zero vector, which no rotation can be, so the
  // receiver can tell it from a real one.
  EXPECT_EQ(log_.poses[0].orientation, Eigen::Vector4d::Zero());
  EXPECT_TRUE(log_.poses[0].hasWgs);
  EXPECT_EQ(log_.poses[0].kind, 0);
  EXPECT_DOUBLE_EQ(log_.poses[0].wgs.latitude, 60.1);

  // Norm 1.0009 passes (orientation reordered w, x, y, z); 1.002 is refused
  // (see ValuesThatMeanNothingAreRefusedAtTheCall).
  pose.enuOrientation = {0, 0, 0, 1.0009};
  // The public order is x, y, z, w and the control gets w first: {0, 0, 0, 1.0009} arrives as
  // (1.0009, 0, 0, 0). The length is passed on as given, not normalised.
  vio->addGlobalPose(pose);
  ASSERT_EQ(log_.poses.size(), 2u);
  EXPECT_EQ(log_.poses[1].orientation, Eigen::Vector4d(1.0009, 0, 0, 0));

  // Ground truth is recorded only; an external kind is forwarded as kind 1.
  pose.enuOrientation = {0, 0, 0, 1};
  pose.kind = quorvex::GlobalPoseKind::GROUND_TRUTH;
  vio->addGlobalPose(pose);
  EXPECT_EQ(log_.poses.size(), 2u);
  pose.kind = quorvex::GlobalPoseKind::EXTERNAL;
  vio->addGlobalPose(pose);
  ASSERT_EQ(log_.poses.size(), 3u);
  EXPECT_EQ(log_.poses[2].kind, 1);

  quorvex::Pose local;
  local.time = 2.0;
  local.position = {1, 2, 3};
  local.orientation = {0, 0, 0, 1};
  // An absolute pose has no kind to set; it arrives as kind 1 like an external global pose, but
  // with a local position in place of WGS coordinates.
  vio->addAbsolutePose(local, covariance, 0.1);
  ASSERT_EQ(log_.poses.size(), 4u);
  EXPECT_EQ(log_.poses[3].kind, 1);
  EXPECT_FALSE(log_.poses[3].hasWgs);
  EXPECT_EQ(log_.poses[3].position, Eigen::Vector3d(1, 2, 3));

  // A bad covariance on either entry names the entry.
  EXPECT_NE(errorOf([&] {
              // Determinant 0 here and -1 in the addGnss call below; both fail the determinant
              // check.
              vio->addAbsolutePose(local, diagonal(0, 1, 1), 0.1);
            }).find("(addAbsolutePose)"),
            std::string::npos);
  EXPECT_NE(errorOf([&] {
              vio->addGnss(1.0, {60, 25, 0}, diagonal(1, 1, -1));
            }).find("(addGnss)"),
            std::string::npos);
  // Ends the recording so that it can be read. Five lines are expected against four forwarded
  // poses: four addGlobalPose calls and one addAbsolutePose were accepted, and the ground truth
  // one was recorded without being forwarded.
  vio.reset();
  // The poses taken were recorded, the refused ones not.
  EXPECT_EQ(recordedLines(folder).size(), 5u) << json(recordedLines(folder)).dump();
}

// The global-pose entries share one check; each refusal names the entry the
// application called, and nothing refused is recorded.
TEST_F(ApiFixture, GlobalPoseEntriesNameTheirOwnCall) {
  // Entry [0][1] is 5 while [1][0] stays 0, far beyond the symmetry tolerance.
  const quorvex::Matrix3d skew = [] {
    quorvex::Matrix3d m = diagonal(1, 1, 1);
    m[0][1] = 5;
    return m;
  }();
  const quorvex::WgsCoordinates nanLatitude{NAN, 25, 0};
  // The call takes the Vio as an argument because each case runs on an engine of its own. The
  // lambdas capture the locals above by reference, so the table must not outlive this test body.
  struct Case {
    const char *label;
    std::function<void(quorvex::Vio &)> call;
    std::string name;
  };
  const Case cases[] = {
      {"addGnss NaN latitude",
       [&](quorvex::Vio &v) { v.addGnss(1.0, nanLatitude, diagonal(1, 1, 1)); }, "addGnss"},
      {"addGnss non-symmetric covariance",
       [&](quorvex::Vio &v) {
         v.addGnss(1.0, {60, 25, 0}, skew);
       },
       "addGnss"},
      {"addGnss NaN time",
       [&](quorvex::Vio &v) {
         v.addGnss(NAN, {60, 25, 0}, diagonal(1, 1, 1));
       },
       "addGnss"},
      {"addGlobalPose(time, ...) non-symmetric covariance",
       [&](quorvex::Vio &v) {
         // This overload and the one taking an InputGlobalPose, used in the last case, must both
         // report plain addGlobalPose.
         v.addGlobalPose(1.0, {60, 25, 0}, {0, 0, 0, 1}, skew, 0.1);
       },
       "addGlobalPose"},
      {"addGlobalPose(pose) NaN latitude",
       [&](quorvex::Vio &v) {
         quorvex::InputGlobalPose pose;
         pose.time = 1.0;
         pose.coordinates = nanLatitude;
         pose.enuPositionCovariance = diagonal(1, 1, 1);
         v.addGlobalPose(pose);
       },
       "addGlobalPose"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string folder = quorvex_test::makeTempDir("global-pose-names");
    {
      auto vio = build("", api_test::stereoCalibration(), folder);
      const std::string error = errorOf([&] { c.call(*vio); });
      // The start and the end of the message are checked, not the printed value between them, so
      // the cases can mix NaN and matrix errors.
      EXPECT_THAT(error, testing::StartsWith("Quorvex error: Got "));
      EXPECT_THAT(error, testing::EndsWith("(" + c.name + ")."));
    }
    // The log is never cleared in this test, so an entry left by an earlier case would fail here
    // too.
    EXPECT_TRUE(log_.poses.empty());
    EXPECT_TRUE(recordedLines(folder).empty()) << json(recordedLines(folder)).dump();
  }
}

// Finite values that mean nothing (a latitude of 1000 degrees, a negative
// variance or pressure, an orientation that is no rotation) are refused at
// the call, naming it and the value, before anything is recorded or forwarded.
TEST_F(ApiFixture, ValuesThatMeanNothingAreRefusedAtTheCall) {
  const quorvex::Matrix3d unit = diagonal(1, 1, 1);
  quorvex::Pose scaled;  // of Pose::asMatrix's 2 * I: w 1.32
  scaled.time = 1.0;
  // The usual trace formula gives w = sqrt(1 + 2 + 2 + 2) / 2, about 1.32, for twice the identity
  // matrix.
  scaled.orientation = {0, 0, 0, 1.32};
  // Copied to take over the time; with the unit orientation set it is a valid pose that single
  // cases spoil in one respect.
  quorvex::Pose level = scaled;
  level.orientation = {0, 0, 0, 1};
  quorvex::InputGlobalPose global;
  global.time = 1.0;
  global.coordinates = {60, 25, 0};
  global.enuPositionCovariance = unit;
  // `error` is compared as a whole, so a change in wording or number format needs a change here.
  struct Case {
    const char *label;
    std::function<void(quorvex::Vio &)> call;
    std::string error;  // after "Quorvex error: "
  };
  const std::vector<Case> cases = {
      {"latitude 1000",
       [&](quorvex::Vio &v) {
         // 1000 is finite and far below the general input bound, so a range check for latitudes
         // has to catch it.
         v.addGnss(1.0, {1000, 25, 0}, unit);
       },
       "addGnss: the latitude of `coordinates` is 1000 degrees; a latitude is -90 ... 90."},
      {"longitude -5000",
       [&](quorvex::Vio &v) {
         v.addGnss(1.0, {60, -5000, 0}, unit);
       },
       "addGnss: the longitude of `coordinates` is -5000 degrees; a longitude is -360 ... 360."},
      {"negative variances",
       [&](quorvex::Vio &v) {
         v.addGnss(1.0, {60, 25, 0}, diagonal(-1, -1, 1));
       },
       "Got invalid covariance matrix [[-1, 0, 0], [0, -1, 0], [0, 0, 1]] (not positive "
       "definite: a variance is zero or negative) (addGnss)."},
      // Just past an edge: printed in the digits that show it is past.
      {"latitude 90.0000001",
       [&](quorvex::Vio &v) {
         v.addGnss(1.0, {90.0000001, 25, 0}, unit);
       },
       "addGnss: the latitude of `coordinates` is 90.0000001 degrees; a latitude is -90 ... 90."},
      {"longitude -360.000001",
       [&](quorvex::Vio &v) {
         v.addGnss(1.0, {60, -360.000001, 0}, unit);
       },
       "addGnss: the longitude of `coordinates` is -360.000001 degrees; a longitude is -360 ... "
       "360."},
      {"global orientation of length 1.0010001",
       [&](quorvex::Vio &v) {
         // Together with the accepted 1.0009 in GlobalAndAbsolutePoses, this puts the edge of the
         // allowed length between 1.0009 and 1.0010001.
         v.addGlobalPose(1.0, {60, 25, 0}, {0, 0, 0, 1.0010001}, unit, 0.1);
       },
       "addGlobalPose: the orientation [x 0, y 0, z 0, w 1.0010001] has length 1.0010001; an "
       "orientation is a unit quaternion."},
      {"global orientation variance -1.0000001",
       [&](quorvex::Vio &v) {
         // Exactly -1 means "not given" for this entry, so a value just beside it must still be
         // refused and printed with enough digits to be told from -1.
         v.addGlobalPose(1.0, {60, 25, 0}, {0, 0, 0, 1}, unit, -1.0000001);
       },
       "addGlobalPose: the orientation variance is -1.0000001; a variance is 0 or more (or -1: "
       "not given)."},
      {"heading 360.00003 degrees", [&](quorvex::Vio &v) { v.addHeading(1.0, 360.00003f); },
       "addHeading: `heading` is 360.00003 degrees; a compass heading is -360 ... 360."},
      {"global orientation of length 1.002",
       [&](quorvex::Vio &v) {
         v.addGlobalPose(1.0, {60, 25, 0}, {0, 0, 0, 1.002}, unit, 0.1);
       },
       "addGlobalPose: the orientation [x 0, y 0, z 0, w 1.002] has length 1.002; an orientation "
       "is a unit quaternion."},
      {"global orientation variance -5",
       [&](quorvex::Vio &v) {
         v.addGlobalPose(1.0, {60, 25, 0}, {0, 0, 0, 1}, unit, -5);
       },
       "addGlobalPose: the orientation variance is -5; a variance is 0 or more (or -1: not "
       "given)."},
      {"global pose kind 7",
       [&](quorvex::Vio &v) {
         quorvex::InputGlobalPose pose = global;
         // The cast makes a kind that has no enumerator, as a caller passing a raw number could.
         pose.kind = static_cast<quorvex::GlobalPoseKind>(7);
         v.addGlobalPose(pose);
       },
       "addGlobalPose: the pose kind is 7; it is GNSS (0), EXTERNAL (1) or GROUND_TRUTH (2)."},
      {"absolute orientation variance -1",
       [&](quorvex::Vio &v) { v.addAbsolutePose(level, unit, -1); },
       "addAbsolutePose: `orientationVariance` is -1; a variance is 0 or more."},
      {"absolute pose of a scaled matrix",
       [&](quorvex::Vio &v) { v.addAbsolutePose(scaled, unit, 0.1); },
       "addAbsolutePose: the orientation of `pose` [x 0, y 0, z 0, w 1.32] has length 1.32; an "
       "orientation is a unit quaternion."},
      {"absolute pose of the zero matrix",
       [&](quorvex::Vio &v) {
         quorvex::Pose zero = level;
         // All four components become 0. A global pose may leave its orientation at zero to mean
         // "none", but an absolute pose must have one.
         zero.orientation = {};
         v.addAbsolutePose(zero, unit, 0.1);
       },
       "addAbsolutePose: the orientation of `pose` [x 0, y 0, z 0, w 0] has length 0; an "
       "orientation is a unit quaternion."},
      {"speed variance -1", [&](quorvex::Vio &v) { v.addSpeed(1.0, 2.0, -1); },
       "addSpeed: `variance` is -1; a variance is 0 or more."},
      {"negative speed", [&](quorvex::Vio &v) { v.addSpeed(1.0, -2.0, 0.1); },
       "addSpeed: `speed` is -2 m/s; a speed is 0 or more."},
      {"pressure -5 hPa", [&](quorvex::Vio &v) { v.addBarometer(1.0, -5, 290); },
       "addBarometer: `pressureHectopascals` is -5; a pressure is above 0 hPa."},
      {"pressure 0 hPa", [&](quorvex::Vio &v) { v.addBarometer(1.0, 0, 290); },
       "addBarometer: `pressureHectopascals` is 0; a pressure is above 0 hPa."},
      {"heading 1000 degrees", [&](quorvex::Vio &v) { v.addHeading(1.0, 1000.0f); },
       "addHeading: `heading` is 1000 degrees; a compass heading is -360 ... 360."},
      {"velocity covariance of negative variances",
       [&](quorvex::Vio &v) {
         v.addVelocity(1.0, {1, 0, 0}, diagonal(1, -1, -1));
       },
       "Got invalid covariance matrix [[1, 0, 0], [0, -1, 0], [0, 0, -1]] (not positive "
       "definite: a variance is zero or negative) (addVelocity)."},
      {"camera ray of zero length",
       [&](quorvex::Vio &v) {
         v.addFrameCameraRaysTo3D(1.0, {{{0, 0, 0}, {1, 2, 3}, 0.1}}, 0);
       },
       "addFrameCameraRaysTo3D: a match's `cameraRay` is (0, 0, 0); a ray has a direction."},
      {"match variance -5",
       [&](quorvex::Vio &v) {
         // As for the global pose, -1 alone marks a variance as not given; other negative values
         // are errors.
         v.addFrameCameraRaysTo3D(1.0, {{{0, 0, 1}, {1, 2, 3}, -5}}, 0);
       },
       "addFrameCameraRaysTo3D: a match's `variance` is -5; a variance is 0 or more (or -1: not "
       "given)."},
      {"camera 7 of 2",
       [&](quorvex::Vio &v) {
         v.addFrameCameraRaysTo3D(1.0, {{{0, 0, 1}, {1, 2, 3}, 0.1}}, 7);
       },
       "addFrameCameraRaysTo3D: `cameraIndex` is 7, and the frames have 2 cameras (indexes 0 ... "
       "1; -1 for vpsDefaultCameraIndex)."},
      {"camera 2 of 2",
       [&](quorvex::Vio &v) {
         // With two cameras, 2 is the first index past the end, the value an off-by-one comparison
         // would let in.
         v.addFrameCameraRaysToWgs(1.0, {{{0, 0, 1}, {60, 25, 0}, -1}}, 2);
       },
       "addFrameCameraRaysToWgs: `cameraIndex` is 2, and the frames have 2 cameras (indexes 0 ... "
       "1; -1 for vpsDefaultCameraIndex)."},
      {"matched WGS latitude 100",
       [&](quorvex::Vio &v) {
         v.addFrameCameraRaysToWgs(1.0, {{{0, 0, 1}, {100, 25, 0}, -1}}, 0);
       },
       "addFrameCameraRaysToWgs: the latitude of a match's `point` is 100 degrees; a latitude is "
       "-90 ... 90."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Cleared so that the check after the block sees the calls of this case alone. That check runs
    // after the Vio is gone and so covers its teardown as well.
    log_.calls.clear();
    const std::string folder = quorvex_test::makeTempDir("meaningless-values");
    {
      auto vio = build("", api_test::stereoCalibration(), folder);
      EXPECT_EQ(errorOf([&] { c.call(*vio); }), "Quorvex error: " + c.error);
    }
    EXPECT_EQ(log_.calls, std::vector<std::string>{});
    EXPECT_TRUE(recordedLines(folder).empty()) << json(recordedLines(folder)).dump();
  }
  // The edges are taken: not-given marks, a zero speed, a full turn.
  auto vio = build("", api_test::stereoCalibration());
  // Each call sits exactly on a limit refused just beyond it above: -90 and 360 here, then 90,
  // -360 and the -1 mark, then a variance of 0.
  vio->addGnss(1.0, {-90, 360, 0}, unit);
  vio->addGlobalPose(1.0, {90, -360, 0}, {0, 0, 0, 1}, unit, -1);
  vio->addAbsolutePose(level, unit, 0);
  vio->addSpeed(1.0, 0, 0);
  vio->addHeading(1.0, -360.0f);
  // The last camera, and the default camera.
  vio->addFrameCameraRaysTo3D(1.0, {{{0, 0, 1}, {1, 2, 3}, 0.1}}, 1);
  vio->addFrameCameraRaysTo3D(1.0, {{{0, 0, 1}, {1, 2, 3}, 0.1}}, -1);
  // One pose each from addGnss, addGlobalPose and addAbsolutePose; the refused cases had added
  // none.
  EXPECT_EQ(log_.poses.size(), 3u);
}

TEST_F(ApiFixture, SwitchesAndBarometerTemperature) {
  {
    // The override replaces the temperature given with the sample: 290 goes in, 300 arrives.
    // Turning the magnetometer off also stops the world magnetic field, as the zero count below
    // shows.
    auto vio = build("barometerTemperatureOverride: 300\nuseMagnetometer: false\n");
    vio->addBarometer(1.0, 1000, 290);
    vio->addMagnetometer(1.0, {1, 0, 0});
    vio->addWorldMagneticField(1.0, {1, 0, 0});
  }
  {
    auto vio = build("useBarometer: true\n");
    // A temperature of 0 means unknown and is forwarded as an empty optional, not as zero kelvin.
    vio->addBarometer(1.0, 1000, 0);
    vio->addBarometer(1.0, 1000, 280);
  }
  // Three samples from two engines, in the order given.
  ASSERT_EQ(log_.temperatures.size(), 3u);
  EXPECT_EQ(log_.temperatures[0], std::optional<double>(300));
  EXPECT_EQ(log_.temperatures[1], std::nullopt);
  EXPECT_EQ(log_.temperatures[2], std::optional<double>(280));
  EXPECT_EQ(log_.count("addMagnetometer") + log_.count("addWorldMagneticField"), 0);

  // Headings need a forward axis; two of them warn once.
  auto vio = build("");
  // Started after the build, so that the captured text is that of the two heading calls. Exact
  // equality with one line proves that the second call is silent.
  testing::internal::CaptureStderr();
  vio->addHeading(1.0, 90.0f);
  vio->addHeading(2.0, 90.0f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: addHeading() requires 'imuForward' in calibration. Heading inputs are "
            "ignored!\n");
  EXPECT_EQ(log_.count("addHeading"), 0);
  // Lidar is off by default; VPS inputs fail in the control when switched on.
  vio->addGnss(1.0, {60, 25, 0}, diagonal(1, 1, 1));
  auto vps = build("useVps: true\nuseLidar: true\n");
  EXPECT_EQ(errorOf([&] {
              vps->addFrameCameraRaysTo3D(1.0, {{{0, 0, 1}, {1, 2, 3}, -1}}, 0);
            }),
            "Quorvex error: VPS integration is not supported in this build");
  util::LidarSample scan;
  // Three default points are enough, as the test counts the call and not its content.
  scan.points.resize(3);
  api_test::ApiFixture::impl(vps).addLidarSample(scan);
  EXPECT_EQ(log_.count("addLidar"), 1);
}

TEST_F(ApiFixture, RecordingOnlyRecordsAllButLidar) {
  const std::string folder = quorvex_test::makeTempDir("sensor-inputs");
  {
    // useLidar is on, so the lidar line missing below is due to recording only and not to the
    // switch.
    auto vio = build("useLidar: true\n", api_test::stereoCalibration(), folder, true);
    vio->addAcc(1.0, {0, 0, 9.8});
    vio->addGyro(1.0, {0, 0, 0});
    vio->addBarometer(1.0, 1000, 0);
    vio->addMagnetometer(1.0, {1, 0, 0});
    vio->addAltitude(1.0, 3.0f);
    vio->addHeading(1.0, 3.0f);
    vio->addSpeed(1.0, 1.0, 0.1);
    vio->addVelocity(1.0, {1, 0, 0}, diagonal(1, 1, 1));
    vio->addTrigger(1.0, 7);
    vio->addGnss(1.0, {60, 25, 0}, diagonal(1, 1, 1));
    util::LidarSample scan;
    impl(vio).addLidarSample(scan);
  }
  EXPECT_TRUE(log_.calls.empty());
  const std::vector<json> lines = recordedLines(folder);
  // One line for each of the ten public calls above. Headings and the magnetometer are recorded
  // here too, and the lidar scan adds nothing.
  EXPECT_EQ(lines.size(), 10u) << json(lines).dump();
  EXPECT_TRUE(hasKey(lines, "trigger"));
  EXPECT_FALSE(hasKey(lines, "lidar"));
}

}  // namespace
}  // namespace sensor_inputs_test
