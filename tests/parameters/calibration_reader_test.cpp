#include "parameters/calibration_reader.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "parameters/command_line.hpp"
#include "support/test_support.hpp"
#include "tracker/camera/camera.hpp"
#include "util/logging.hpp"
#include "util/number_text.hpp"

namespace {

using nlohmann::json;
using quorvex_test::errorOf;
using tracker::CameraModel;

json identity4() { return json::array({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}); }

template <class W, class H>
json withSize(W width, H height) {
  json c = {{"imuToCamera", identity4()},
            {"model", "pinhole"},
            {"focalLengthX", 400},
            {"focalLengthY", 400}};
  c["imageWidth"] = width;
  c["imageHeight"] = height;
  return c;
}

json camera(const std::string &model = "pinhole") {
  json c = {{"imuToCamera", identity4()}, {"model", model},           {"focalLengthX", 400},
            {"focalLengthY", 401.5},      {"principalPointX", 320.0}, {"principalPointY", 240},
            {"imageWidth", 640},          {"imageHeight", 480}};
  // The models that take no empty list get the shortest they take.
  if (model == "brown-conrady") c["distortionCoefficients"] = std::vector<double>(8, 0.0);
  if (model == "omnidir") c["distortionCoefficients"] = {0, 0, 0, 0.5, 0, 0};
  return c;
}

// Reads the text and returns what was written to standard error.
std::string readText(CommandLineParameters &target, const std::string &text) {
  std::istringstream stream(text);
  testing::internal::CaptureStderr();
  try {
    readCalibrationJson(target, stream);
  } catch (...) {
    testing::internal::GetCapturedStderr();
    throw;
  }
  return testing::internal::GetCapturedStderr();
}

std::string read(CommandLineParameters &target, const json &document) {
  return readText(target, document.dump());
}

TEST(CalibrationReader, Camera) {
  CommandLineParameters target;
  json c = camera("brown-conrady");
  c["imuToCamera"][0][3] = 0.25;
  c["shutterRollTimeSeconds"] = 0.03;
  c["rollingShutterLeftToRight"] = true;
  c["imuToCameraShiftSeconds"] = -0.002;
  // A distortion that keeps the image whole (k2 of -0.2 folds it at 47
  // degrees, inside its corners).
  c["distortionCoefficients"] = {0.1, -0.02, 0.001, 0.002, 0, 0, 0, 0};
  c["ignoredKey"] = "anything";
  EXPECT_EQ(read(target, json{{"cameras", {c, camera()}}}), "");
  ASSERT_EQ(target.cameras.size(), 2u);
  const api::CameraCalibration &first = target.cameras[0];
  Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
  expected(0, 3) = 0.25;
  EXPECT_EQ(first.imuToCamera, expected);
  EXPECT_EQ(first.model, CameraModel::BROWN_CONRADY);
  EXPECT_EQ(first.focalLengthX, 400.0);
  EXPECT_EQ(first.focalLengthY, 401.5);
  EXPECT_EQ(first.principalPointX, 320.0);
  EXPECT_EQ(first.principalPointY, 240.0);
  EXPECT_EQ(first.imageWidth, 640);
  EXPECT_EQ(first.imageHeight, 480);
  EXPECT_EQ(first.distortionCoefficients,
            (std::vector<double>{0.1, -0.02, 0.001, 0.002, 0, 0, 0, 0}));
  EXPECT_EQ(first.fieldOfView, 180.0f);
  EXPECT_EQ(first.shutterRollTimeSeconds, 0.03);
  EXPECT_TRUE(first.rollingShutterLeftToRight);
  EXPECT_EQ(first.imuToCameraShiftSeconds, -0.002);
  EXPECT_FALSE(target.parameters.tracker.fisheyeCameras);

  // Only the two required keys: every other field keeps its default.
  EXPECT_EQ(
      read(target, json{{"cameras", {{{"imuToCamera", identity4()}, {"model", "pinhole"}}}}}),
      "Quorvex WARN: the calibration text: Field `focalLengthX` or `focalLengthY` is missing for "
      "camera 0.\n"
      "  Focal lengths must be provided either in the calibration or per each frame.\n"
      "Quorvex WARN: Camera #0 in the calibration text is missing `imageWidth` and `imageHeight` "
      "fields.\n");
  ASSERT_EQ(target.cameras.size(), 1u);
  const api::CameraCalibration &bare = target.cameras[0];
  EXPECT_EQ(bare.focalLengthX, -1.0);
  EXPECT_EQ(bare.principalPointY, -1.0);
  EXPECT_EQ(bare.imageWidth, -1);
  EXPECT_EQ(bare.shutterRollTimeSeconds, 0.0);
  EXPECT_FALSE(bare.rollingShutterLeftToRight);
  EXPECT_TRUE(bare.distortionCoefficients.empty());

  // One image dimension is not enough.
  json onlyWidth = camera();
  onlyWidth.erase("imageHeight");
  onlyWidth.erase("focalLengthY");
  EXPECT_EQ(
      read(target, json{{"cameras", {onlyWidth}}}),
      "Quorvex WARN: the calibration text: Field `focalLengthX` or `focalLengthY` is missing for "
      "camera 0.\n"
      "  Focal lengths must be provided either in the calibration or per each frame.\n"
      "Quorvex WARN: Camera #0 in the calibration text is missing `imageWidth` and `imageHeight` "
      "fields.\n");
  EXPECT_EQ(target.cameras[0].imageWidth, -1);
  EXPECT_EQ(target.cameras[0].focalLengthX, 400.0);

  // No cameras at all is not an error here.
  readText(target, "{}");
  EXPECT_TRUE(target.cameras.empty());
  readText(target, R"({"cameras": null})");
  EXPECT_TRUE(target.cameras.empty());
}

TEST(CalibrationReader, ModelNames) {
  struct Case {
    std::string model;
    size_t coefficients;
    CameraModel code;
    size_t storedCoefficients;
  };
  const Case cases[] = {
      {"kannala-brandt4", 4, CameraModel::KANNALA_BRANDT, 4},
      {"kannala-brandt18", 18, CameraModel::KANNALA_BRANDT, 18},
      {"omnidir", 6, CameraModel::OMNIDIR, 6},
      {"brown-conrady", 14, CameraModel::BROWN_CONRADY, 14},
      {"pinhole", 8, CameraModel::BROWN_CONRADY, 8},
      {"pinhole", 3, CameraModel::PINHOLE, 3},
      {"pinhole", 0, CameraModel::PINHOLE, 0},
      {"RS2_DISTORTION_INVERSE_BROWN_CONRADY", 5, CameraModel::PINHOLE, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.model);
    json document = camera(c.model);
    if (c.coefficients)
      document["distortionCoefficients"] = std::vector<double>(c.coefficients, 0.5);
    CommandLineParameters target;
    read(target, json{{"cameras", {document}}});
    EXPECT_EQ(target.cameras[0].model, c.code);
    EXPECT_EQ(target.cameras[0].distortionCoefficients.size(), c.storedCoefficients);
  }
  // The key without the final s is read last and wins.
  json both = camera("pinhole");
  both["distortionCoefficients"] = {1, 2};
  both["distortionCoefficient"] = {4, 5, 6};
  CommandLineParameters target;
  read(target, json{{"cameras", {both}}});
  EXPECT_EQ(target.cameras[0].distortionCoefficients, (std::vector<double>{4, 5, 6}));
}

TEST(CalibrationReader, FisheyeFlagFromTheFirstTwoCameras) {
  const auto flag = [](const std::vector<std::string> &models, bool before) {
    CommandLineParameters target;
    target.parameters.tracker.fisheyeCameras = before;
    json cameras = json::array();
    for (const std::string &model : models) cameras.push_back(camera(model));
    read(target, json{{"cameras", cameras}});
    return target.parameters.tracker.fisheyeCameras;
  };
  EXPECT_FALSE(flag({"pinhole", "brown-conrady"}, false));
  EXPECT_TRUE(flag({"kannala-brandt4"}, false));
  EXPECT_TRUE(flag({"pinhole", "omnidir"}, false));
  EXPECT_TRUE(flag({"pinhole", "kannala-brandt18"}, false));
  EXPECT_FALSE(flag({"pinhole", "pinhole", "kannala-brandt4"}, false));
  // The reader never clears it.
  EXPECT_TRUE(flag({"pinhole"}, true));
}

TEST(CalibrationReader, ErrorsInReadingOrder) {
  json noTransform = camera();
  noTransform.erase("imuToCamera");
  json noModel = camera();
  noModel.erase("model");
  json shortMatrix = camera();
  shortMatrix["imuToCamera"].erase(3);
  json shortRow = camera();
  shortRow["imuToCamera"][2] = {0, 0, 1};
  json lidar = {{"imuToLidar", identity4()}, {"model", "Ouster OS0-64"}};
  json lidarWithoutTransform = {{"model", "Ouster OS0-64"}};
  json unknownLidar = {{"imuToLidar", identity4()}, {"model", "ouster os0-64"}};
  json textFocal = camera();
  textFocal["focalLengthX"] = "400";
  json hugeWidth = camera();
  hugeWidth["imageWidth"] = 1e12;

  struct Case {
    std::string document;
    std::string error;
  };
  const Case cases[] = {
      {"{", "Quorvex error: the calibration text is not valid JSON: "},
      {R"({"cameras": []} x)", "Quorvex error: the calibration text is not valid JSON: "},
      {"{/* comment */}", "Quorvex error: the calibration text is not valid JSON: "},
      {"", "Quorvex error: the calibration text is not valid JSON: "},
      {"[]", "Quorvex error: the calibration text is not a JSON object of calibration fields."},
      {json{{"cameras", {camera(), noTransform}}}.dump(),
       "Quorvex error: the calibration text: Field `imuToCamera` is missing for camera 1."},
      // The transform is read before the model.
      {json{{"cameras", {[&] {
               json c = noModel;
               c.erase("imuToCamera");
               return c;
             }()}}}
           .dump(),
       "Quorvex error: the calibration text: Field `imuToCamera` is missing for camera 0."},
      {json{{"cameras", {noModel}}}.dump(),
       "Quorvex error: the calibration text: Field `model` missing for camera 0. For no distortion "
       "use "
       "`pinhole`."},
      {json{{"cameras", {camera("Pinhole")}}}.dump(),
       "Quorvex error: Unknown camera model `Pinhole` in the calibration text. To disable "
       "distortion "
       "set the model to \"pinhole\" and remove \"distortionCoefficients\" field."},
      {json{{"cameras", {shortMatrix}}}.dump(),
       "Quorvex error: the calibration text camera 0: Expected 4 rows in matrix `imuToCamera`, "
       "got 3."},
      {json{{"cameras", {camera(), shortRow}}}.dump(),
       "Quorvex error: the calibration text camera 1: Expected 4 cols in row #2 of matrix "
       "`imuToCamera`, got 3."},
      {json{{"lidars", {lidarWithoutTransform}}}.dump(),
       "Quorvex error: the calibration text lidar 0: Json has no key: imuToLidar"},
      {json{{"lidars", {unknownLidar}}}.dump(),
       "Quorvex error: Unknown lidar model `ouster os0-64`."},
      {json{{"lidars", {lidar, lidar}}}.dump(),
       "Quorvex error: the calibration text: Lidar 1 has the model of an earlier lidar; two lidars "
       "of one model are not supported."},
      // Cameras come before lidars.
      {json{{"lidars", {unknownLidar}}, {"cameras", {noModel}}}.dump(),
       "Quorvex error: the calibration text: Field `model` missing for camera 0. For no distortion "
       "use "
       "`pinhole`."},
      {json{{"imuToMagnetometer", {{1, 0, 0}, {0, 1, 0}}}}.dump(),
       "Quorvex error: the calibration text: Expected 3 rows in matrix `imuToMagnetometer`, got "
       "2."},
      {json{{"imuToOutput", 1}}.dump(),
       "Quorvex error: the calibration text: Expected 4 rows in matrix `imuToOutput`, got 1."},
      {json{{"imuToGnss", {1, 2}}}.dump(),
       "Quorvex error: Failed to parse the calibration text field `imuToGnss`, expected vector "
       "with 3 "
       "values."},
      {json{{"imuForward", 1}}.dump(),
       "Quorvex error: Failed to parse the calibration text field `imuForward`, expected vector "
       "with 3 "
       "values."},
      {json{{"accelerometer", {{"additiveBias", {0, 0}}}}}.dump(),
       "Quorvex error: Failed to parse the calibration text field `additiveBias`, expected vector "
       "with "
       "3 values."},
      {json{{"cameras", {textFocal}}}.dump(),
       "Quorvex error: the calibration text: Field `focalLengthX`: type must be number, but is "
       "string"},
      {json{{"cameras", {hugeWidth}}}.dump(),
       "Quorvex error: the calibration text: Field `imageWidth` of camera 0 must be a whole number "
       "of "
       "pixels from 1 to 65535, got 1000000000000.0."},
      // Image sides are whole, positive and bounded.
      {json{{"cameras", {withSize(640.7, 480)}}}.dump(),
       "Quorvex error: the calibration text: Field `imageWidth` of camera 0 must be a whole number "
       "of "
       "pixels from 1 to 65535, got 640.7."},
      {json{{"cameras", {withSize(640, -5)}}}.dump(),
       "Quorvex error: the calibration text: Field `imageHeight` of camera 0 must be a whole "
       "number of "
       "pixels from 1 to 65535, got -5."},
      {json{{"cameras", {camera(), withSize(0, 0)}}}.dump(),
       "Quorvex error: the calibration text: Field `imageWidth` of camera 1 must be a whole number "
       "of "
       "pixels from 1 to 65535, got 0."},
      {json{{"cameras", {withSize(2147483647, 480)}}}.dump(),
       "Quorvex error: the calibration text: Field `imageWidth` of camera 0 must be a whole number "
       "of "
       "pixels from 1 to 65535, got 2147483647."},
      {json{{"cameras", {withSize(65536, 480)}}}.dump(),
       "Quorvex error: the calibration text: Field `imageWidth` of camera 0 must be a whole number "
       "of "
       "pixels from 1 to 65535, got 65536."},
      {json{{"cameras", {withSize("640", 480)}}}.dump(),
       "Quorvex error: the calibration text: Field `imageWidth` of camera 0 must be a whole number "
       "of "
       "pixels from 1 to 65535, got \"640\"."},
      // Numbers beyond double range are the JSON library's out-of-range error,
      // in any numeric field.
      {R"({"cameras": [{"imuToCamera": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]],
          "model": "pinhole", "focalLengthX": 1e309}]})",
       "Quorvex error: the calibration text is not valid JSON: "},
      {R"({"imuToGnss": [1, -1e309, 2]})",
       "Quorvex error: the calibration text is not valid JSON: "},
      // Nesting deeper than 64 levels, before anything walks it.
      {"{\"cameras\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
       "Quorvex error: the calibration text is not valid JSON: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.document);
    CommandLineParameters target;
    const std::string error = errorOf([&] { readText(target, c.document); });
    // A message ending in ": " is followed by the JSON library's reason.
    if (c.error.size() > 2 && c.error.compare(c.error.size() - 2, 2, ": ") == 0) {
      EXPECT_THAT(error, testing::StartsWith(c.error)) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  EXPECT_EQ(errorOf([&] {
              CommandLineParameters target;
              readText(target, "{\"a\": ");
            }),
            "Quorvex error: the calibration text is not valid JSON: parse error at line 1, column "
            "7: syntax error while parsing value - unexpected end of input; expected '[', '{', or "
            "a literal");

  // Wrong JSON types stop reading with an error naming the key.
  const std::pair<json, std::string> wrongTypes[] = {
      {json{{"cameras", 1}}, "cameras"},
      {json{{"cameras", {1}}}, "Camera 0"},
      {json{{"cameras", {[] {
               json c = camera();
               c["model"] = 2;
               return c;
             }()}}},
       "model"},
      {json{{"cameras", {[] {
               json c = camera();
               c["rollingShutterLeftToRight"] = "yes";
               return c;
             }()}}},
       "rollingShutterLeftToRight"},
      {json{{"cameras", {[] {
               json c = camera();
               c["distortionCoefficients"] = {1, "2"};
               return c;
             }()}}},
       "distortionCoefficients"},
      {json{{"cameras", {[] {
               json c = camera();
               c["imuToCamera"][1][1] = "1";
               return c;
             }()}}},
       "imuToCamera"},
      {json{{"lidars", {{{"imuToLidar", identity4()}}}}}, "model"},
      {json{{"lidars", {{{"imuToLidar", identity4()}, {"model", 3}}}}}, "model"},
      {json{{"lidars", "Livox MID-70"}}, "lidars"},
      {json{{"imuToGnss", {1, 2, "3"}}}, "imuToGnss"},
  };
  for (const auto &[document, key] : wrongTypes) {
    SCOPED_TRACE(document.dump());
    CommandLineParameters target;
    const json &wrong = document;  // structured bindings cannot be captured before C++20
    const std::string error = errorOf([&] { read(target, wrong); });
    EXPECT_THAT(error, testing::StartsWith("Quorvex error: ")) << error;
    EXPECT_NE(error.find(key), std::string::npos) << error;
  }
}

// Intrinsics are pixels of the calibrated image: a given value of 0 or less
// is refused where it is read, naming the document (the file the replay read,
// else the text a caller handed in), the camera and the field.
TEST(CalibrationReader, IntrinsicsMustBeAboveZero) {
  const auto errorFor = [](const char *key, double value, const std::string &source) {
    json second = camera();
    second[key] = value;
    CommandLineParameters target;
    target.calibrationSource = source;
    return errorOf([&] { read(target, json{{"cameras", {camera(), second}}}); });
  };
  EXPECT_EQ(errorFor("focalLengthX", -458.654, "/rec/calibration.json"),
            "Quorvex error: /rec/calibration.json camera 1: focalLengthX is -458.654; it must be "
            "above 0 (pixels of the calibrated image).");
  EXPECT_EQ(errorFor("focalLengthY", 0, ""),
            "Quorvex error: the calibration text camera 1: focalLengthY is 0; it must be above 0 "
            "(pixels of the calibrated image).");
  EXPECT_EQ(errorFor("principalPointX", -1, ""),
            "Quorvex error: the calibration text camera 1: principalPointX is -1; it must be above "
            "0 (pixels of the calibrated image).");
  EXPECT_EQ(errorFor("focalLengthX", 458.654, ""), "");
  // Other messages name the file too.
  CommandLineParameters target;
  target.calibrationSource = "/rec/calibration.json";
  EXPECT_EQ(errorOf([&] { readText(target, "[]"); }),
            "Quorvex error: /rec/calibration.json is not a JSON object of calibration fields.");
}

// The JSON library keeps the later of two values of one key: a key given
// twice is refused, naming the document, the key and both lines.
TEST(CalibrationReader, AKeyGivenTwiceIsRefused) {
  const std::string matrix = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"{\"cameras\": [{\n"
       "  \"imuToCamera\": " +
           matrix +
           ", \"model\": \"pinhole\",\n"
           "  \"focalLengthX\": 458.654,\n"
           "  \"focalLengthY\": 457.296,\n"
           "  \"focalLengthX\": 1.0}]}",
       "Quorvex error: /rec/calibration.json gives `cameras[0].focalLengthX` twice, on lines 3 and "
       "5: keep one."},
      {"{\"imuToGnss\": [0, 0, 0],\n\"imuToGnss\": [1, 2, 3]}",
       "Quorvex error: /rec/calibration.json gives `imuToGnss` twice, on lines 1 and 2: keep one."},
      {"{\"accelerometer\": {\"additiveBias\": [0, 0, 0], \"additiveBias\": [1, 1, 1]}}",
       "Quorvex error: /rec/calibration.json gives `accelerometer.additiveBias` twice, on lines 1 "
       "and 1: keep one."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    CommandLineParameters target;
    target.calibrationSource = "/rec/calibration.json";
    EXPECT_EQ(errorOf([&] { readText(target, c.text); }), c.error);
  }
}

// A focal length that leaves the image of the calibrated size a field of
// view far below a degree, or one so short that no lens sees so wide (a
// value with extra digits or in the wrong unit), cannot describe it; judged
// where the image size is given.
TEST(CalibrationReader, FocalLengthsThatCannotDescribeTheImageAreRefused) {
  struct Case {
    const char *key;
    double value;
    std::string error;
  };
  const Case cases[] = {
      {"focalLengthX", 1e300,
       "Quorvex error: /rec/calibration.json camera 1: focalLengthX is 1e+300, which gives the "
       "image (640 pixels wide) a field of view of 3.67e-296 degrees; it must be at least 0.1 "
       "degrees (a focal length is in pixels of the calibrated image)."},
      {"focalLengthY", 4.58e6,
       "Quorvex error: /rec/calibration.json camera 1: focalLengthY is 4.58e+06, which gives the "
       "image (480 pixels high) a field of view of 0.006 degrees; it must be at least 0.1 degrees "
       "(a focal length is in pixels of the calibrated image)."},
      {"focalLengthX", 1e-300,
       "Quorvex error: /rec/calibration.json camera 1: focalLengthX is 1e-300, below 6.4, a "
       "hundredth of the image's 640 pixels: no lens sees so wide (a focal length is in pixels of "
       "the calibrated image)."},
      {"focalLengthY", 4.7,
       "Quorvex error: /rec/calibration.json camera 1: focalLengthY is 4.7, below 4.8, a "
       "hundredth of the image's 480 pixels: no lens sees so wide (a focal length is in pixels of "
       "the calibrated image)."},
      // A long lens (0.37 degrees) and a fisheye's short one.
      {"focalLengthX", 1e5, ""},
      {"focalLengthX", 150, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + util::numberText(c.value));
    json second = camera();
    second[c.key] = c.value;
    CommandLineParameters target;
    target.calibrationSource = "/rec/calibration.json";
    EXPECT_EQ(errorOf([&] { read(target, json{{"cameras", {camera(), second}}}); }), c.error);
  }
}

// A distortion cannot describe the image when its radius map (the image
// radius of a ray against the ray's angle from the optical axis) turns back
// before the image's corners, folding the image, or when it reaches them
// within a hair of the axis (k1 of 1e300 gave 139 outputs of 241 and a
// rotation error of 7 degrees, without a word). The figures are checked
// against the closed forms of the one-coefficient maps.
TEST(CalibrationReader, DistortionsThatCannotDescribeTheImageAreRefused) {
  // The corner farthest from the principal point (320, 240) of camera(): the
  // outer edge of pixel (0, 0), on the normalised plane.
  const double corner = std::hypot(320.5 / 400, 240.5 / 401.5);
  const double degrees = 180 / M_PI;
  const std::string narrowRule =
      " degrees from corner to corner; it must be at least 0.1 degrees (a typing error, or "
      "coefficients of another model?).";
  // r (1 + k r^2), of the plane radius r or of the angle itself, reaches the
  // corner at r = cbrt(corner / k) for a huge k; with k < 0 it turns at
  // r = 1 / sqrt(-3 k), at 2/3 of that radius.
  const auto narrowAngle = [&](double k) { return 2 * std::cbrt(corner / k) * degrees; };
  struct Case {
    std::string model;
    std::vector<double> coefficients;
    // "narrow", "fold" or "" (accepted).
    std::string verdict;
    // The angle the message gives (degrees; < 0: not checked) and its
    // tolerance: a fold is placed at the last sample before it, and the
    // samples near the axis grow by 5 %.
    double angle = -1;
    double tolerance = 0;
    // Both focal lengths; 0: camera()'s.
    double focal = 0;
  };
  const double turn = 1 / std::sqrt(0.9);
  const std::vector<Case> cases = {
      {"pinhole", {1e300, 0, 0}, "narrow", narrowAngle(1e300), 0},
      {"pinhole", {1e20, 0, 0}, "narrow", 2 * std::atan(std::cbrt(corner / 1e20)) * degrees, 0},
      {"brown-conrady", {1e300, 0, 0, 0, 0, 0, 0, 0}, "narrow", narrowAngle(1e300), 0},
      {"kannala-brandt4", {1e300, 0, 0, 0}, "narrow", narrowAngle(1e300), 0},
      {"omnidir", {1e300, 0, 0, 0.5, 0, 0}, "narrow"},
      {"pinhole", {-0.3, 0, 0}, "fold", std::atan(turn) * degrees, 0.05},
      {"kannala-brandt4",
       {-1e300, 0, 0, 0},
       "fold",
       std::sqrt(1 / 3e300) * degrees,
       0.1 * std::sqrt(1 / 3e300) * degrees},
      // The rational factor's denominator outgrows its numerator: r / (1 + r^2)
      // turns at r = 1.
      {"brown-conrady", {0, 0, 0, 0, 0, 1, 0, 0}, "fold", 45, 0.05},
      // Real lenses: the EuRoC cameras' barrel distortion, fisheyes (one
      // whose corners lie beyond 90 degrees, a circular image), an
      // omnidirectional camera, a mild pinhole.
      {"brown-conrady", {-0.28340811, 0.07395907, 0.00019359, 1.76187114e-05, 0, 0, 0, 0}, ""},
      {"kannala-brandt4", {-0.0045, 0.038, -0.036, 0.0058}, ""},
      {"kannala-brandt4", {0.01, 0, 0, 0}, "", -1, 0, 150},
      {"omnidir", {-0.2, 0.05, 0, 1.7, 0.001, 0.001}, ""},
      {"pinhole", {-0.05, 0, 0}, ""},
  };
  for (const Case &c : cases) {
    json second = camera(c.model);
    second["distortionCoefficients"] = c.coefficients;
    if (c.focal > 0) second["focalLengthX"] = second["focalLengthY"] = c.focal;
    SCOPED_TRACE(second.dump());
    CommandLineParameters target;
    target.calibrationSource = "/rec/calibration.json";
    const std::string error = errorOf([&] { read(target, json{{"cameras", {camera(), second}}}); });
    if (c.verdict.empty()) {
      EXPECT_EQ(error, "");
      continue;
    }
    std::string values = "[";
    for (size_t i = 0; i < c.coefficients.size(); ++i) {
      values += (i > 0 ? ", " : "") + util::numberText(c.coefficients[i]);
    }
    const std::string head =
        "Quorvex error: /rec/calibration.json camera 1: distortionCoefficients " + values + "]";
    ASSERT_EQ(error.substr(0, head.size()), head) << error;
    const std::string rest = error.substr(head.size());
    if (c.verdict == "narrow") {
      const std::string lead = " give the image (640x480 pixels) a field of view of ";
      ASSERT_EQ(rest.substr(0, lead.size()), lead) << error;
      if (c.angle >= 0) {
        EXPECT_EQ(rest.substr(lead.size()), util::formatString("%.3g", c.angle) + narrowRule);
      }
      continue;
    }
    const std::string lead =
        " fold the image: its radius map (the image radius of a ray against the ray's angle "
        "from the optical axis) turns back at ";
    ASSERT_EQ(rest.substr(0, lead.size()), lead) << error;
    EXPECT_NEAR(std::stod(rest.substr(lead.size())), c.angle, c.tolerance) << error;
    EXPECT_NE(
        rest.find(", short of the image's corners at radius " + util::formatString("%.3g", corner) +
                  "; a lens images farther rays farther out (a typing error, or "
                  "coefficients of another model?)."),
        std::string::npos)
        << error;
  }
  // Judged where the image size is given, as the focal lengths.
  json unsized = camera();
  unsized.erase("imageWidth");
  unsized.erase("imageHeight");
  unsized["distortionCoefficients"] = {1e300, 0, 0};
  CommandLineParameters target;
  EXPECT_EQ(errorOf([&] { read(target, json{{"cameras", {unsized}}}); }), "");
}

// No rig is a kilometre wide: an IMU-to-camera translation of 1e13 m, or two
// cameras 1.2 km apart, is a typing error or another unit (it was taken
// without a word).
TEST(CalibrationReader, TranslationsNoRigHasAreRefused) {
  const auto at = [](double x) {
    json c = camera();
    c["imuToCamera"][0][3] = x;
    return c;
  };
  // A half turn about z: camera 1's x runs against camera 0's.
  json turned = at(600);
  turned["imuToCamera"][0][0] = -1;
  turned["imuToCamera"][1][1] = -1;
  const std::string rule =
      " m; no rig is a kilometre wide (at most 1000 m between two of its sensors): a typing "
      "error, or a value in another unit?";
  struct Case {
    std::vector<json> cameras;
    std::string error;  // after the document's name; empty: accepted
  };
  const std::vector<Case> cases = {
      {{camera(), at(1e13)}, " camera 1: imuToCamera translates by [1e+13, 0, 0]" + rule},
      {{at(-1000.5)}, " camera 0: imuToCamera translates by [-1000.5, 0, 0]" + rule},
      {{at(-600), at(600)},
       " cameras 0 and 1: the transform from one to the other (by their imuToCamera) translates "
       "by [1200, 0, 0]" +
           rule},
      // The same offsets, turned: the two cameras sit together.
      {{at(-600), turned}, ""},
      {{at(999), at(999)}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(json(c.cameras).dump());
    CommandLineParameters target;
    target.calibrationSource = "/rec/calibration.json";
    EXPECT_EQ(errorOf([&] {
                read(target, json{{"cameras", c.cameras}});
              }),
              c.error.empty() ? "" : "Quorvex error: /rec/calibration.json" + c.error);
  }
}

// The reader takes the coefficient counts the camera models build from, so
// that a wrong count is said naming the document and the camera, not the
// recording line whose frame first builds the model.
TEST(CalibrationReader, DistortionCountsAreTheModels) {
  const std::pair<const char *, CameraModel> models[] = {
      {"pinhole", CameraModel::PINHOLE},
      {"kannala-brandt4", CameraModel::KANNALA_BRANDT},
      {"brown-conrady", CameraModel::BROWN_CONRADY},
      {"omnidir", CameraModel::OMNIDIR}};
  for (const auto &[model, code] : models) {
    for (size_t count = 0; count <= 19; ++count) {
      SCOPED_TRACE(std::string(model) + " with " + std::to_string(count) + " coefficients");
      json document = camera(model);
      document["distortionCoefficients"] = std::vector<double>(count, 0.01);
      CommandLineParameters target;
      const std::string error = errorOf([&] { read(target, json{{"cameras", {document}}}); });
      // The camera model the tracker builds from the same values.
      tracker::Camera::Definition definition;
      definition.focalLengthX = 400;
      definition.focalLengthY = 401.5;
      definition.principalPointX = 320;
      definition.principalPointY = 240;
      // "pinhole" with eight coefficients is read as Brown-Conrady.
      definition.model =
          std::string(model) == "pinhole" && count == 8 ? CameraModel::BROWN_CONRADY : code;
      definition.distortionCoefficients = std::vector<double>(count, 0.01);
      const std::string built = errorOf([&] { tracker::Camera::create(definition, 640, 480); });
      if (error.empty()) {
        EXPECT_EQ(built, "");
      } else {
        EXPECT_NE(built, "") << "the reader refuses what the model takes: " << error;
        EXPECT_THAT(error, testing::StartsWith("Quorvex error: the calibration text camera 0: "
                                               "the `" +
                                               std::string(model) + "` model takes "));
        EXPECT_THAT(error, testing::EndsWith(" distortion coefficients, got " +
                                             std::to_string(count) + "."));
      }
    }
  }
  // Zeros are no distortion for a pinhole, however many.
  json zeros = camera("pinhole");
  zeros["distortionCoefficients"] = std::vector<double>(5, 0.0);
  CommandLineParameters target;
  EXPECT_EQ(errorOf([&] { read(target, json{{"cameras", {zeros}}}); }), "");
  json five = camera("brown-conrady");
  five["distortionCoefficients"] = std::vector<double>(5, 0.01);
  target.calibrationSource = "/rec/calibration.json";
  EXPECT_EQ(
      errorOf([&] {
        read(target, json{{"cameras", {camera(), five}}});
      }),
      "Quorvex error: /rec/calibration.json camera 1: the `brown-conrady` model takes 8 or 14 "
      "distortion coefficients, got 5.");
}

TEST(CalibrationReader, RigidTransformChecks) {
  // A transform between sensors that is none is refused, naming the
  // document, its owner and the value: a run on it would skew every pose.
  const auto withCamera = [](const json &rows) {
    json c = camera();
    c["imuToCamera"] = rows;
    return json{{"cameras", {camera(), c}}};
  };
  const double s = std::cbrt(1.002);
  const std::string rule = " times its transpose differs from the identity by up to ";
  struct Case {
    const char *name;
    json document;
    std::string error;  // after "Quorvex error: /rec/calibration.json"; empty: accepted
  };
  const std::vector<Case> cases = {
      {"determinant 1.002", withCamera({{s, 0, 0, 0.5}, {0, s, 0, 0}, {0, 0, s, 0}, {0, 0, 0, 1}}),
       " camera 1: imuToCamera is not a rotation: its rotation part [[" + util::numberText(s) +
           ", 0, 0], [0, " + util::numberText(s) + ", 0], [0, 0, " + util::numberText(s) + "]]" +
           rule + "0.00133 (at most 1e-05); give an orthonormal rotation matrix."},
      {"a reflection", withCamera({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}}),
       " camera 1: imuToCamera is not a rotation: its rotation part [[1, 0, 0], [0, 1, 0], [0, "
       "0, -1]] has determinant -1, a reflection; give a rotation matrix (determinant 1)."},
      {"bottom row", withCamera({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 0.5}}),
       " camera 1: imuToCamera is not a rigid transform: its bottom row is [0, 0, 0, 0.5]; it "
       "must be [0, 0, 0, 1]."},
      {"within the old tolerance, far beyond a rounding",
       withCamera({{1.0004, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}),
       " camera 1: imuToCamera is not a rotation: its rotation part [[1.0004, 0, 0], [0, 1, 0], "
       "[0, 0, 1]]" +
           rule + "0.0008 (at most 1e-05); give an orthonormal rotation matrix."},
      // A rotation of 30 degrees about z written with six decimals.
      {"six decimals",
       withCamera({{0.866025, -0.5, 0, 0}, {0.5, 0.866025, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}), ""},
      {"lidar",
       json{{"lidars",
             {{{"model", "Livox MID-70"},
               {"imuToLidar",
                [] {
                  json m = identity4();
                  m[3][0] = 0.01;
                  return m;
                }()}}}}},
       " lidar 0: imuToLidar is not a rigid transform: its bottom row is [0.01, 0, 0, 1]; it "
       "must be [0, 0, 0, 1]."},
      {"output", json{{"imuToOutput", {{0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}},
       ": imuToOutput is not a rotation: its rotation part [[0, 1, 0], [1, 0, 0], [0, 0, 1]] has "
       "determinant -1, a reflection; give a rotation matrix (determinant 1)."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CommandLineParameters target;
    target.calibrationSource = "/rec/calibration.json";
    std::string warnings;
    const std::string error = errorOf([&] { warnings = read(target, c.document); });
    EXPECT_EQ(error, c.error.empty() ? "" : "Quorvex error: /rec/calibration.json" + c.error);
    EXPECT_EQ(warnings, "");
  }

  // The magnetometer's matrix keeps its normalisation: even a zero block
  // yields a rotation, the quaternion method starting from the first
  // diagonal element, a half turn about x.
  CommandLineParameters target;
  EXPECT_EQ(read(target, json{{"imuToMagnetometer", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}}),
            "Quorvex WARN: Calibration: imuToMagnetometer has invalid rotation matrix "
            "(automatically normalized)\n");
  EXPECT_TRUE(target.parameters.imuToMagnetometer.isApprox(
      Eigen::Vector3d(1, -1, -1).asDiagonal().toDenseMatrix(), 1e-12));
}

TEST(CalibrationReader, HeaderFields) {
  CommandLineParameters target;
  Eigen::Matrix4d imuToLidar = Eigen::Matrix4d::Identity();
  imuToLidar(1, 3) = 0.3;
  const json document = {
      {"lidars",
       {{{"model", "RoboSense M1"}, {"imuToLidar", identity4()}},
        {{"model", "RoboSense M1 XYZIRT"},
         {"imuToLidar", {{1, 0, 0, 0}, {0, 1, 0, 0.3}, {0, 0, 1, 0}, {0, 0, 0, 1}}}}}},
      {"imuToOutput", {{0, 0, 1, 0}, {0, 1, 0, 0}, {-1, 0, 0, 2}, {0, 0, 0, 1}}},
      {"imuToMagnetometer", {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}},
      {"imuToGnss", {0.1, 0.2, 0.3}},
      {"imuForward", {0, 0, 1}},
      {"accelerometer", {{"additiveBias", {1, 2, 3}}, {"other", 1}}},
      {"gyroscope", {{"additiveBias", {0.1, 0.2, 0.3}}}},
      {"magnetometer", {{"noBias", true}}},
  };
  EXPECT_EQ(read(target, document), "");
  const odometry::Parameters &p = target.parameters;
  ASSERT_EQ(p.lidars.size(), 2u);
  EXPECT_EQ(p.lidars[0].model, 3);
  EXPECT_EQ(p.lidars[1].model, 4);
  EXPECT_EQ(p.lidars[1].imuToLidar, imuToLidar);
  EXPECT_EQ(p.imuToOutput(2, 0), -1.0);
  EXPECT_EQ(p.imuToOutput(2, 3), 2.0);
  EXPECT_EQ(p.imuToMagnetometer(0, 1), -1.0);
  EXPECT_EQ(p.imuToGnss, Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(p.imuForward, Eigen::Vector3d(0, 0, 1));
  EXPECT_EQ(p.accelerometerAdditiveBias, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(p.gyroscopeAdditiveBias, Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_TRUE(p.magnetometerAdditiveBias.isZero(0));

  // A second document replaces the lists, resets the two matrices and keeps
  // the 3-vectors it does not give.
  EXPECT_EQ(read(target, json{{"imuToGnss", {1, 1, 1}}}), "");
  EXPECT_TRUE(p.lidars.empty());
  EXPECT_TRUE(p.imuToOutput.isIdentity(0));
  EXPECT_TRUE(p.imuToMagnetometer.isIdentity(0));
  EXPECT_EQ(p.imuToGnss, Eigen::Vector3d(1, 1, 1));
  EXPECT_EQ(p.imuForward, Eigen::Vector3d(0, 0, 1));
  EXPECT_EQ(p.accelerometerAdditiveBias, Eigen::Vector3d(1, 2, 3));
}

TEST(CalibrationReader, ForwardDirectionAdvice) {
  const std::string advice =
      "Quorvex WARN: It is recommended to use IMU to FRD (Front-Right-Down) convention for "
      "imuToOutput. In such case the first row of imuToOutput should be equal to imuForward "
      "vector.\n";
  const json swapped = {{0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}};
  CommandLineParameters target;
  EXPECT_EQ(read(target, json{{"imuToOutput", swapped}, {"imuForward", {1, 0, 0}}}), advice);
  EXPECT_EQ(read(target, json{{"imuToOutput", swapped}, {"imuForward", {0, 1, 0}}}), "");
  EXPECT_EQ(read(target, json{{"imuForward", {1, 0, 0}}}), "");
  EXPECT_EQ(read(target, json{{"imuToOutput", swapped}}), "");
}

// The first EuRoC sequence's calibration (T_BS maps camera to body, the body
// being the IMU), written as a calibration document.
TEST(CalibrationReader, EurocStereoRig) {
  QUORVEX_REQUIRE_DATA(folder, "euroc-v1-01-start");
  struct Sensor {
    std::vector<double> intrinsics, distortion;
    std::vector<int> resolution;
    Eigen::Matrix4d cameraToImu;
  };
  std::vector<Sensor> sensors;
  json cameras = json::array();
  for (const char *name : {"cam0", "cam1"}) {
    std::ifstream file(folder + "/mav0/" + name + "/sensor.yaml");
    ASSERT_TRUE(file.is_open());
    std::string line, text;
    // The OpenCV-style "%YAML:1.0" directive is not YAML 1.2.
    while (std::getline(file, line)) {
      if (line.rfind("%YAML", 0) != 0) text += line + "\n";
    }
    const YAML::Node yaml = YAML::Load(text);
    Sensor sensor;
    sensor.intrinsics = yaml["intrinsics"].as<std::vector<double>>();
    sensor.distortion = yaml["distortion_coefficients"].as<std::vector<double>>();
    sensor.resolution = yaml["resolution"].as<std::vector<int>>();
    const std::vector<double> data = yaml["T_BS"]["data"].as<std::vector<double>>();
    ASSERT_EQ(data.size(), 16u);
    for (int i = 0; i < 16; ++i) sensor.cameraToImu(i / 4, i % 4) = data[i];
    const Eigen::Matrix4d imuToCamera = sensor.cameraToImu.inverse();
    json rows = json::array();
    for (int r = 0; r < 4; ++r) {
      rows.push_back({imuToCamera(r, 0), imuToCamera(r, 1), imuToCamera(r, 2), imuToCamera(r, 3)});
    }
    // Radial-tangential k1, k2, p1, p2 are the first four of the eight coefficients.
    std::vector<double> coefficients = sensor.distortion;
    coefficients.resize(8, 0.0);
    cameras.push_back({{"imuToCamera", rows},
                       {"model", "pinhole"},
                       {"focalLengthX", sensor.intrinsics[0]},
                       {"focalLengthY", sensor.intrinsics[1]},
                       {"principalPointX", sensor.intrinsics[2]},
                       {"principalPointY", sensor.intrinsics[3]},
                       {"distortionCoefficients", coefficients},
                       {"imageWidth", sensor.resolution[0]},
                       {"imageHeight", sensor.resolution[1]}});
    sensors.push_back(sensor);
  }
  CommandLineParameters target;
  EXPECT_EQ(read(target, json{{"cameras", cameras}}), "");
  ASSERT_EQ(target.cameras.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const api::CameraCalibration &c = target.cameras[i];
    const Sensor &s = sensors[i];
    EXPECT_EQ(c.model, CameraModel::BROWN_CONRADY);
    EXPECT_EQ(c.focalLengthX, s.intrinsics[0]);
    EXPECT_EQ(c.focalLengthY, s.intrinsics[1]);
    EXPECT_EQ(c.principalPointX, s.intrinsics[2]);
    EXPECT_EQ(c.principalPointY, s.intrinsics[3]);
    EXPECT_EQ(c.imageWidth, 752);
    EXPECT_EQ(c.imageHeight, 480);
    EXPECT_EQ(
        std::vector<double>(c.distortionCoefficients.begin(), c.distortionCoefficients.begin() + 4),
        s.distortion);
    EXPECT_TRUE((c.imuToCamera * s.cameraToImu).isApprox(Eigen::Matrix4d::Identity(), 1e-12));

    // The record builds a working camera model.
    tracker::Camera::Definition definition;
    definition.focalLengthX = c.focalLengthX;
    definition.focalLengthY = c.focalLengthY;
    definition.principalPointX = c.principalPointX;
    definition.principalPointY = c.principalPointY;
    definition.model = c.model;
    definition.distortionCoefficients = c.distortionCoefficients;
    const auto model = tracker::Camera::create(definition, c.imageWidth, c.imageHeight);
    Eigen::Vector3d ray;
    ASSERT_TRUE(model->pixelToRay(Eigen::Vector2d(c.principalPointX, c.principalPointY), ray));
    EXPECT_TRUE(ray.isApprox(Eigen::Vector3d::UnitZ(), 1e-9));
  }
  // The stereo baseline of the rig is about 11 cm.
  const Eigen::Matrix4d firstToSecond =
      target.cameras[1].imuToCamera * target.cameras[0].imuToCamera.inverse();
  EXPECT_NEAR((firstToSecond.topRightCorner<3, 1>().norm()), 0.110, 0.002);
}

}  // namespace
