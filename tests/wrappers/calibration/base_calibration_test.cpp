/*
 * Checks what readBaseCalibration makes of a JSON calibration document, both the values it stores
 * and the exact text it reports. Small builders produce a valid camera entry, each test alters or
 * removes a few keys, and the result is written to a temporary file because the reader takes a
 * path. Values are then compared with the filled Calibration record, or the thrown message with an
 * expected text. The reader also writes warnings and errors to standard error, so calls run inside
 * GoogleTest's stderr capture. That capture is one per process: it must be closed before the next
 * one starts, also when the reader throws.
 */
#include "quorvex/calibration/base_calibration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace base_calibration_test {

namespace {

using calibcore::Calibration;
using nlohmann::json;
using quorvex::calibration::readBaseCalibration;
using quorvex_test::errorOf;
using testing::HasSubstr;

// A 4x4 identity as four JSON rows, the shape the reader demands of a transform. Used as
// imuToCamera it puts camera and IMU at the same place, so a test that is not about transforms
// meets no transform error.
json identityRows() {
  return json::array({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}});
}

// Builds an entry that is accepted as it stands for a plain pinhole, so a test changes only the
// key it is about. The numbers deliberately mix integer, unsigned and floating JSON types, which
// the reader has to take alike. The principal point lies inside the 640x480 image, as the range
// check requires.
json camera(const std::string &model, const json &coefficients = nullptr) {
  json c = {{"model", model},          {"focalLengthX", 400},
            {"focalLengthY", 401.5},   {"principalPointX", 320.25},
            {"principalPointY", 240u}, {"imuToCamera", identityRows()},
            {"imageWidth", 640},       {"imageHeight", 480}};
  // Null means the key is left out, which differs from an empty list: json::array() is not null,
  // so the key is written with no elements. The pinhole warning and the missing-field error depend
  // on this difference.
  if (!coefficients.is_null()) c["distortionCoefficients"] = coefficients;
  return c;
}

json document(const std::vector<json> &cameras) { return {{"cameras", cameras}}; }

// Puts the text in a file and returns its path, which tests also need for building expected
// messages that quote it.
std::string writeText(const std::string &text) {
  const std::string path = quorvex_test::makeTempDir() + "/calibration.json";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before a reader opens it.
  std::ofstream(path) << text;
  return path;
}

// Reads the document; returns the standard error it wrote.
std::string read(const json &doc, Calibration<double> &calibration) {
  // The JSON library writes a double with enough digits to parse back to the same value, so later
  // checks can compare with exact equality.
  const std::string path = writeText(doc.dump());
  // The capture has to end on both paths. Were it left open after a throw, the next CaptureStderr
  // in the process would abort the test program, so the handler drops the text and passes the
  // exception on.
  testing::internal::CaptureStderr();
  try {
    readBaseCalibration(path, calibration);
  } catch (...) {
    testing::internal::GetCapturedStderr();
    throw;
  }
  return testing::internal::GetCapturedStderr();
}

// Copies the parameters into a std::vector, which compares with == and prints readably on failure.
// The named local keeps the Eigen storage alive while its pointers are read.
std::vector<double> params(const calibcore::CameraVariant &camera) {
  const Eigen::VectorXd p = camera.parameterVector();
  return std::vector<double>(p.data(), p.data() + p.size());
}

TEST(CalibrationBaseReader, CameraModels) {
  // Eight different values, so a swapped or dropped coefficient shows up in the comparison.
  const std::vector<double> radtan = {0.1, -0.2, 0.001, 0.002, 0.3, 0.01, 0.02, 0.03};
  std::vector<double> kb18(18);
  // Gives 0.01, 0.02 up to 0.18, each different, so the order of the eighteen is checked as well
  // as their count.
  for (size_t k = 0; k < 18; ++k) kb18[k] = 0.01 * static_cast<double>(k + 1);
  // This model takes xi and alpha from keys of their own. The two nines are there to be ignored
  // with a warning, and must not turn up among the parameters.
  json ds = camera("doublesphere", json::array({9, 9}));
  ds["xi"] = -0.25;
  ds["alpha"] = 0.6;
  // The order matters below: entry i is compared with names[i], and the two warnings are expected
  // in camera order. The last pinhole has an empty coefficient list, which is enough to cause its
  // warning.
  const std::vector<json> cameras = {camera("pinhole-radtan8", radtan),
                                     camera("brown-conrady", radtan),
                                     camera("kannala-brandt4", {0.5, 0.25, -0.125, 1}),
                                     camera("kannala-brandt18", kb18),
                                     ds,
                                     camera("pinhole", json::array())};
  Calibration<double> calibration;
  const std::string warnings = read(document(cameras), calibration);
  // Compares the whole captured output, so an extra warning for one of the other four cameras
  // would fail too.
  EXPECT_EQ(warnings,
            "Quorvex WARN: Doublesphere model distortion coefficients will be ignored.\n"
            "Quorvex WARN: Pinhole model distortion coefficients will be ignored.\n");
  ASSERT_EQ(calibration.intrinsics.size(), 6u);
  // Two spellings in the document lead to one model: brown-conrady is stored as pinhole-radtan8,
  // hence the repeated first name.
  const std::vector<std::string> names = {"pinhole-radtan8", "pinhole-radtan8", "kb4", "kb18", "ds",
                                          "pinhole"};
  // The parameter vector starts with focal length x and y, then principal point x and y, whatever
  // the model. Distortion values come after these four.
  const std::vector<double> four = {400, 401.5, 320.25, 240};
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(calibration.intrinsics[i].modelName(), names[i]) << i;
    const std::vector<double> p = params(calibration.intrinsics[i]);
    EXPECT_EQ(std::vector<double>(p.begin(), p.begin() + 4), four) << i;
  }
  // Puts the shared four in front of a model's own values. The argument is taken by value, so the
  // caller's list is unchanged.
  auto withFour = [&](std::vector<double> rest) {
    rest.insert(rest.begin(), four.begin(), four.end());
    return rest;
  };
  EXPECT_EQ(params(calibration.intrinsics[0]), withFour(radtan));
  EXPECT_EQ(params(calibration.intrinsics[1]), params(calibration.intrinsics[0]));
  // Same numbers, same camera: the radius limit computed on construction too.
  EXPECT_EQ(
      std::get<calibcore::PinholeRadtan8Camera<double>>(calibration.intrinsics[1].model).getRpmax(),
      std::get<calibcore::PinholeRadtan8Camera<double>>(calibration.intrinsics[0].model)
          .getRpmax());
  EXPECT_EQ(params(calibration.intrinsics[2]), withFour({0.5, 0.25, -0.125, 1}));
  EXPECT_EQ(params(calibration.intrinsics[3]), withFour(kb18));
  // Only xi and alpha follow the four, in that order; a stored nine would make the vector longer
  // and fail here.
  EXPECT_EQ(params(calibration.intrinsics[4]), withFour({-0.25, 0.6}));
  EXPECT_EQ(calibration.T_i_c.size(), 6u);
  // Not touched: they come from the dataset and the run.
  EXPECT_TRUE(calibration.resolution.empty());
  EXPECT_EQ(calibration.camera_time_offset_ns, 0);
}

TEST(CalibrationBaseReader, Transforms) {
  json first = camera("pinhole");
  first["imuToCamera"] = {{1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 3}, {0, 0, 0, 1}};
  // A rotation of 90 degrees about z, slightly off orthonormal (as six
  // decimals leave it), within the engine's tolerance.
  json second = camera("pinhole");
  // The first row times itself is 1.000001 squared, about 1.000002, so the matrix misses
  // orthonormality by 2e-6. That is under the 1e-05 limit quoted in the scaled rotation message
  // further down.
  second["imuToCamera"] = {{0, -1.000001, 0, 0.5}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  json third = camera("pinhole");
  third.erase("imuToCamera");

  Calibration<double> calibration;
  read(document({first, second, third}), calibration);
  // The third camera adds intrinsics but no transform, so the two lists differ in length. A
  // position in T_i_c matches the camera index only as long as no earlier camera lacks its
  // transform.
  ASSERT_EQ(calibration.T_i_c.size(), 2u);  // one per camera that has a transform
  ASSERT_EQ(calibration.intrinsics.size(), 3u);
  // The inverse of a pure translation.
  EXPECT_TRUE(calibration.T_i_c[0].unitQuaternion().isApprox(Eigen::Quaterniond::Identity()));
  EXPECT_EQ(calibration.T_i_c[0].translation(), Eigen::Vector3d(-1, -2, -3));
  // camera-to-IMU rotation = R^T, re-orthonormalised; translation -R^T t.
  const Eigen::Matrix3d R = calibration.T_i_c[1].rotationMatrix();
  // The document's matrix would miss this bound by far, at about 2e-6, so passing shows that the
  // rotation was made orthonormal before it was stored.
  EXPECT_NEAR((R * R.transpose() - Eigen::Matrix3d::Identity()).norm(), 0.0, 1e-15);
  Eigen::Matrix3d expected;
  expected << 0, 1, 0, -1, 0, 0, 0, 0, 1;
  // The looser bound leaves room for the 1e-6 error in the input, which can turn the
  // re-orthonormalised result slightly away from an exact 90 degrees.
  EXPECT_NEAR((R - expected).norm(), 0.0, 1e-6);
  // With t = (0.5, 0, 0), R^T t is half the first row of R, (0, -0.5000005, 0), and the sign
  // flips. The odd last digit shows that the translation comes from the matrix as written: the
  // cleaned rotation would give about 0.5, outside the 1e-12 tolerance.
  EXPECT_TRUE(calibration.T_i_c[1].translation().isApprox(Eigen::Vector3d(0, 0.5000005, 0), 1e-12));
  // No "imuToOutput": camera 0's transform.
  EXPECT_EQ(calibration.T_i_output.translation(), calibration.T_i_c[0].translation());
  EXPECT_TRUE(
      calibration.T_i_output.unitQuaternion().isApprox(calibration.T_i_c[0].unitQuaternion()));

  json withOutput = document({first});
  // Differs from the first camera's transform in both rotation and translation, so the checks can
  // tell that this key wins over the fallback. Its inverse has translation (0, 0, -4) and the
  // transposed rotation, which is the transpose of expected.
  withOutput["imuToOutput"] = {{0, 1, 0, 0}, {-1, 0, 0, 0}, {0, 0, 1, 4}, {0, 0, 0, 1}};
  Calibration<double> output;
  read(withOutput, output);
  EXPECT_TRUE(output.T_i_output.translation().isApprox(Eigen::Vector3d(0, 0, -4)));
  EXPECT_NEAR((output.T_i_output.rotationMatrix() - expected.transpose()).norm(), 0.0, 1e-15);

  // "imuToOutput" alone is enough without any camera transform.
  json outputOnly = document({third});
  outputOnly["imuToOutput"] = identityRows();
  Calibration<double> onlyOutput;
  EXPECT_NO_THROW(read(outputOnly, onlyOutput));
}

TEST(CalibrationBaseReader, ImuFieldsAndVignette) {
  std::vector<double> gyroBias(12);
  // Runs from 0.5 to 11.5, values a double holds exactly, each different so that a shifted index
  // is noticed.
  for (size_t k = 0; k < 12; ++k) gyroBias[k] = static_cast<double>(k) + 0.5;
  json doc = document({camera("pinhole")});
  doc["cameras"][0]["vignette"] = {1.0, 0.9, 0.75};
  doc["gyroscope"] = {{"updateRate", 200u},
                      {"calibrationBias", gyroBias},
                      {"additiveBias", {7, 7, 7}},  // "calibrationBias" wins
                      {"biasStd", {1e-5, 2e-5, 3e-5}},
                      {"noiseStd", {1e-3, 2e-3, 3e-3}}};
  // Ten values are given although nine are compared below: the tenth is surplus and is accepted
  // without an error. Too few values are refused, as the short bias case in the Errors test shows.
  doc["accelerometer"] = {{"updateRate", 400},
                          {"calibrationBias", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                          {"noiseStd", {0.1, 0.2, 0.3}}};
  Calibration<double> calibration;
  read(doc, calibration);
  EXPECT_EQ(calibration.imu_rate_hz, 200.0);  // the accelerometer's rate is not read
  for (Eigen::Index k = 0; k < 12; ++k) {
    EXPECT_EQ(calibration.gyro_calibration.getParam()[k], gyroBias[static_cast<size_t>(k)]);
  }
  for (Eigen::Index k = 0; k < 9; ++k) {
    EXPECT_EQ(calibration.accel_calibration.getParam()[k], static_cast<double>(k + 1));
  }
  EXPECT_EQ(calibration.gyroscope_bias_std, Eigen::Vector3d(1e-5, 2e-5, 3e-5));
  EXPECT_EQ(calibration.gyroscope_noise_std, Eigen::Vector3d(1e-3, 2e-3, 3e-3));
  EXPECT_EQ(calibration.accelerometer_noise_std, Eigen::Vector3d(0.1, 0.2, 0.3));
  // Absent keys keep the record's values.
  EXPECT_EQ(calibration.accelerometer_bias_std, Eigen::Vector3d::Constant(0.001));
  ASSERT_EQ(calibration.vignette.size(), 1u);
  const auto &spline = calibration.vignette[0];
  EXPECT_EQ(std::vector<double>(spline.getKnots().begin(), spline.getKnots().end()),
            (std::vector<double>{1.0, 0.9, 0.75}));
  // The document lists only knot values, so the spacing and the start do not come from it. Both
  // are pinned because they decide where on the curve a knot applies.
  EXPECT_EQ(spline.interval_ns_, 50000000000);
  EXPECT_EQ(spline.start_t_ns_, 0);

  // What the calibration writer records: the additive bias alone, read with
  // a zero scale correction.
  json written = document({camera("pinhole")});
  written["gyroscope"] = {{"additiveBias", {0.1, 0.2, 0.3}}};
  written["accelerometer"] = {{"additiveBias", {-1, -2, -3}}};
  Calibration<double> additive;
  read(written, additive);
  // The additive bias fills the first three of the twelve gyroscope parameters and the other nine
  // stay zero. The accelerometer has nine in all, three of bias and six zeros.
  Eigen::Matrix<double, 12, 1> gyro = Eigen::Matrix<double, 12, 1>::Zero();
  gyro.head<3>() = Eigen::Vector3d(0.1, 0.2, 0.3);
  Eigen::Matrix<double, 9, 1> acc = Eigen::Matrix<double, 9, 1>::Zero();
  acc.head<3>() = Eigen::Vector3d(-1, -2, -3);
  EXPECT_EQ(additive.gyro_calibration.getParam(), gyro);
  EXPECT_EQ(additive.accel_calibration.getParam(), acc);
  // This document gives no updateRate, so the rate a new record starts with is kept.
  EXPECT_EQ(additive.imu_rate_hz, 200.0);
}

// Values that cannot describe the camera or the rig, refused naming the file
// and the camera by the engine's rule for calibration.json: judged at the
// dataset's image size, else at the camera's own.
TEST(CalibrationBaseReader, ValuesThatCannotDescribeTheCameraOrTheRig) {
  // Sets the x translation, which is row 0, column 3 of the matrix. The entry must already have
  // imuToCamera.
  const auto translated = [](json c, double x) {
    c["imuToCamera"][0][3] = x;
    return c;
  };
  // The common end of both distance messages, kept once so the two cases cannot drift apart.
  const std::string rule =
      " m; no rig is a kilometre wide (at most 1000 m between two of its sensors): a typing "
      "error, or a value in another unit?";
  // One row per document. The cameras are wrapped by document(), and the size is passed to the
  // reader as its last two arguments. With -1 for both, the limits come from each camera's own
  // imageWidth and imageHeight.
  struct Case {
    const char *name;
    std::vector<json> cameras;
    int width, height;  // the dataset's; -1: not known
    std::string error;  // after "Base calibration <path> "; empty: accepted
  };
  const auto with = [](json c, const char *key, const json &value) {
    c[key] = value;
    return c;
  };
  // The bounds are met from both sides: 0 is refused, 639.5 of 640 passes, and 480 of 480 is
  // refused, so the upper limit is exclusive. For the scaled rotation, 1.002 squared is 1.004004,
  // hence the 0.004 in its message. The cameras 1.2 km apart are each 600 m from the IMU, within
  // the limit alone; only the step between them, -600 - 600 = -1200, breaks it.
  const std::vector<Case> cases = {
      // The engine's rules for its calibration.json: a principal point above
      // 0 and within the image.
      {"principal point 0",
       {with(camera("pinhole"), "principalPointX", 0)},
       640,
       480,
       "camera 0: principalPointX is 0; it must be above 0 (pixels of the calibrated image)."},
      {"principal point negative",
       {camera("pinhole"), with(camera("pinhole"), "principalPointY", -240.5)},
       -1,
       -1,
       "camera 1: principalPointY is -240.5; it must be above 0 (pixels of the calibrated "
       "image)."},
      {"principal point beyond the image",
       {with(camera("pinhole"), "principalPointX", 6400)},
       640,
       480,
       "camera 0: principalPointX 6400 lies outside its 640x480 image. Give imageWidth and "
       "imageHeight of the size the intrinsics were calibrated at."},
      {"principal point on the image's far edge, of the size the camera gives",
       {with(camera("pinhole"), "principalPointY", 480)},
       -1,
       -1,
       "camera 0: principalPointY 480 lies outside its 640x480 image."},
      {"principal point within the image",
       {with(camera("pinhole"), "principalPointX", 639.5)},
       640,
       480,
       ""},
      // A transform between sensors: a rotation and a bottom row 0 0 0 1.
      {"a scaled rotation",
       {with(camera("pinhole"), "imuToCamera",
             {{1.002, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}})},
       -1,
       -1,
       "camera 0: imuToCamera is not a rotation: its rotation part [[1.002, 0, 0], [0, 1, 0], "
       "[0, 0, 1]] times its transpose differs from the identity by up to 0.004 (at most 1e-05); "
       "give an orthonormal rotation matrix."},
      {"a reflection",
       {camera("pinhole"), with(camera("pinhole"), "imuToCamera",
                                {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}})},
       -1,
       -1,
       "camera 1: imuToCamera is not a rotation: its rotation part [[1, 0, 0], [0, 1, 0], [0, 0, "
       "-1]] has determinant -1, a reflection; give a rotation matrix (determinant 1)."},
      {"a bottom row other than 0 0 0 1",
       {with(camera("pinhole"), "imuToCamera",
             {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0.5, 1}})},
       -1,
       -1,
       "camera 0: imuToCamera is not a rigid transform: its bottom row is [0, 0, 0.5, 1]; it must "
       "be [0, 0, 0, 1]."},
      {"a focal length of 1e300",
       {[] {
         // 1e300 still fits a double, so the document parses and the field of view check has to
         // catch it: 2 atan(320 / 1e300) is 6.4e-298 radians, or 3.67e-296 degrees.
         json c = camera("pinhole");
         c["focalLengthX"] = 1e300;
         return c;
       }()},
       -1,
       -1,
       "camera 0: focalLengthX is 1e+300, which gives the image (640 pixels wide) a field of view "
       "of 3.67e-296 degrees; it must be at least 0.1 degrees (a focal length is in pixels of the "
       "calibrated image)."},
      {"k1 of -1e300 folds the image",
       {camera("pinhole"), camera("kannala-brandt4", {-1e300, 0, 0, 0})},
       640,
       480,
       "camera 1: distortionCoefficients [-1e+300, 0, 0, 0] fold the image"},
      {"a size of the dataset's", {camera("pinhole")}, 640, 480, ""},
      {"another size than the dataset's",
       {camera("pinhole")},
       320,
       240,
       "camera 0: its imageWidth 640 and imageHeight 480 differ from the dataset's images, "
       "320x240: its intrinsics are pixels of another image size. Use a base calibration made at "
       "the dataset's image size."},
      {"an IMU-to-camera translation of 1e13 m",
       {translated(camera("pinhole"), 1e13)},
       -1,
       -1,
       "camera 0: imuToCamera translates by [1e+13, 0, 0]" + rule},
      {"cameras 1.2 km apart",
       {translated(camera("pinhole"), 600), translated(camera("pinhole"), -600)},
       -1,
       -1,
       "cameras 0 and 1: the transform from one to the other (by their imuToCamera) translates by "
       "[-1200, 0, 0]" +
           rule},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Calibration<double> calibration;
    const std::string path = writeText(document(c.cameras).dump());
    // Keeps the reader's own error line out of the test log. The text is thrown away here, since
    // the Errors test compares it.
    testing::internal::CaptureStderr();
    // An accepted document makes errorOf return an empty string, which is why an empty expected
    // text can stand for success.
    const std::string error =
        errorOf([&] { readBaseCalibration(path, calibration, c.width, c.height); });
    testing::internal::GetCapturedStderr();
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      // Only the beginning is compared, because some expected texts stop before the message does,
      // such as the one about the folded image.
      EXPECT_THAT(error, testing::StartsWith("Quorvex Base calibration " + path + " " + c.error));
    }
  }
  // The document's own transform is held to the same rule.
  json output = document({camera("pinhole")});
  // Swaps x and y. The rows are orthonormal, so the transpose check passes and only the
  // determinant of -1 gives the reflection away. The message names no camera, as the key belongs
  // to the whole document.
  output["imuToOutput"] = {{0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  Calibration<double> calibration;
  const std::string path = writeText(output.dump());
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf([&] { readBaseCalibration(path, calibration); }),
            "Quorvex Base calibration " + path +
                ": imuToOutput is not a rotation: its rotation part [[0, 1, 0], [1, 0, 0], [0, 0, "
                "1]] has determinant -1, a reflection; give a rotation matrix (determinant 1).");
  testing::internal::GetCapturedStderr();
}

// The failures, in the order the reader meets them.
TEST(CalibrationBaseReader, Errors) {
  auto without = [](json c, const char *key) {
    c.erase(key);
    return c;
  };
  auto with = [](json c, const char *key, const json &value) {
    c[key] = value;
    return c;
  };
  // With xi present the reader gets as far as alpha. The plain doublesphere case lacks both keys
  // and is reported for xi, the first one looked up.
  json dsNoAlpha = camera("doublesphere");
  dsNoAlpha["xi"] = 0.1;
  // Three values where the gyroscope needs twelve. The list itself is well formed, so the failure
  // is the JSON library's out_of_range and not a message about the field.
  json shortBias = document({camera("pinhole")});
  shortBias["gyroscope"] = {{"calibrationBias", {1, 2, 3}}};
  json biasNotArray = document({camera("pinhole")});
  biasNotArray["accelerometer"] = {{"noiseStd", 0.5}};
  json rowsShort = document({camera("pinhole")});
  rowsShort["cameras"][0]["imuToCamera"] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  // Text that looks like a number is still refused; the reader does not convert strings.
  json rowsText = document({camera("pinhole")});
  rowsText["cameras"][0]["imuToCamera"][1][2] = "1";
  // A camera may lack its transform, but then something else must supply the output transform.
  // Here nothing does, so this document is tried apart from the table, at the end.
  json noTransforms = document({without(camera("pinhole"), "imuToCamera")});
  json outputBad = document({camera("pinhole")});
  outputBad["imuToOutput"] = {{1, 0, 0}};

  // Exact comparison is the default. Entries that set contains are mostly those whose wording
  // comes in part from the JSON library, where only a telling fragment is pinned.
  struct Case {
    const char *name;
    std::string text;
    std::string message;  // after "Quorvex "; a substring when `contains`
    bool contains = false;
  };
  const Case cases[] = {
      {"not JSON", "{\"cameras\": [", "Malformed base calibration", true},
      {"number out of range", "{\"cameras\": [], \"x\": 1e999}", "Malformed base calibration",
       true},
      {"not an object", "[1, 2]", "Calibration document is not a JSON object."},
      {"a key given twice", R"({"cameras": [],
          "cameras": []})",
       "`cameras` is given twice, on lines 1 and 2: keep one", true},
      {"cameras not a list", json({{"cameras", 3}}).dump(),
       "Calibration field `cameras` is not an array."},
      {"transform short", rowsShort.dump(),
       "Calibration field `imuToCamera` is not four rows of four numbers."},
      {"transform text", rowsText.dump(),
       "Calibration field `imuToCamera` is not four rows of four numbers."},
      {"no model", document({without(camera("pinhole"), "model")}).dump(), "'model'", true},
      {"model not text", document({with(camera("pinhole"), "model", 5)}).dump(), "type_error",
       true},
      {"capital K", document({camera("Kannala-Brandt4", {1, 2, 3, 4})}).dump(),
       "Unknown camera model: Kannala-Brandt4"},
      // The coefficient count is checked before any focal length is read.
      {"kb4 with five",
       document({without(camera("kannala-brandt4", {1, 2, 3, 4, 5}), "focalLengthX")}).dump(),
       "Array `distortionCoefficients` length is 5, expected 4."},
      {"kb18 without", document({camera("kannala-brandt18")}).dump(),
       "Calibration is missing field `distortionCoefficients`"},
      {"radtan coefficients text",
       document({camera("brown-conrady", {1, 2, 3, 4, 5, 6, 7, "8"})}).dump(),
       "Calibration field `distortionCoefficients` holds a value that is not a number."},
      {"ds without xi", document({camera("doublesphere")}).dump(),
       "Calibration is missing field `xi`"},
      {"ds without alpha", document({dsNoAlpha}).dump(), "Calibration is missing field `alpha`"},
      {"no focal length", document({without(camera("pinhole"), "focalLengthY")}).dump(),
       "Calibration is missing field `focalLengthY`"},
      {"focal length text", document({with(camera("pinhole"), "focalLengthY", "401.5")}).dump(),
       "type_error", true},
      {"focal length 0", document({with(camera("pinhole"), "focalLengthX", 0)}).dump(),
       "Calibration field `focalLengthX` must be a positive number, got 0."},
      {"negative focal length", document({with(camera("pinhole"), "focalLengthY", -400)}).dump(),
       "Calibration field `focalLengthY` must be a positive number, got -400."},
      {"image width 0", document({with(camera("pinhole"), "imageWidth", 0)}).dump(),
       "Calibration field `imageWidth` must be a whole number of pixels from 1 to 65535, got 0."},
      {"image height 2e9", document({with(camera("pinhole"), "imageHeight", 2000000000)}).dump(),
       "Calibration field `imageHeight` must be a whole number of pixels from 1 to 65535, got "
       "2000000000."},
      {"image width text", document({with(camera("pinhole"), "imageWidth", "640")}).dump(),
       "Calibration field `imageWidth` must be a whole number of pixels from 1 to 65535, got "
       "\"640\"."},
      {"vignette not a list",
       [&] {
         json d = document({camera("pinhole")});
         d["cameras"][0]["vignette"] = 0.5;
         return d.dump();
       }(),
       "Calibration field `vignette` is not an array."},
      {"output not four rows", outputBad.dump(),
       "Calibration field `imuToOutput` is not four rows of four numbers."},
      {"short bias", shortBias.dump(), "out_of_range", true},
      {"noise not a list", biasNotArray.dump(), "type_error", true},
  };
  for (const Case &c : cases) {
    Calibration<double> calibration;
    const std::string path = writeText(c.text);
    testing::internal::CaptureStderr();
    const std::string error = errorOf([&] { readBaseCalibration(path, calibration); });
    // Read straight after the call and before any check, so the capture is closed however the
    // comparisons turn out.
    const std::string printed = testing::internal::GetCapturedStderr();
    if (c.contains) {
      EXPECT_THAT(error, testing::StartsWith("Quorvex ")) << c.name;
      EXPECT_THAT(error, HasSubstr(c.message)) << c.name;
    } else {
      EXPECT_EQ(error, "Quorvex " + c.message) << c.name;
    }
    // The prefix "Quorvex " is eight characters long; cutting it off and putting "Quorvex ERROR: "
    // in front must give exactly the one printed line. An error shorter than that would make
    // substr throw, so each row has to hold a document that is refused.
    EXPECT_EQ(printed, "Quorvex ERROR: " + error.substr(8) + "\n") << c.name;
  }

  // Neither "imuToOutput" nor a camera transform: an out-of-range error.
  Calibration<double> calibration;
  const std::string path = writeText(noTransforms.dump());
  testing::internal::CaptureStderr();
  // Here the exception type is the contract and the wording is left open, unlike in the table
  // above.
  EXPECT_THROW(readBaseCalibration(path, calibration), std::out_of_range);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::StartsWith("Quorvex ERROR: "));

  testing::internal::CaptureStderr();
  // The directory is new and nothing is written to it, so the open is sure to fail. Only the start
  // of the message is compared.
  EXPECT_THAT(errorOf([&] {
                readBaseCalibration(quorvex_test::makeTempDir() + "/missing.json", calibration);
              }),
              testing::StartsWith("Quorvex Could not read base calibration"));
  testing::internal::GetCapturedStderr();
}

}  // namespace

}  // namespace base_calibration_test
