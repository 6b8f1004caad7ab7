/*
 * Tests the conversion of a device's stored calibration into the JSON document the engine reads.
 * The recording-based tests build a EurocDevice, run it through convert, parse the resulting text
 * back with readDocument and compare it with transforms worked out separately in Eigen from the
 * same sensor.yaml files. The remaining tests call the board table, number formatting and matrix
 * helpers directly. Warnings are part of the checked behaviour, so stderr is captured around
 * conversions; GoogleTest allows one stderr capture at a time, which means a capture has to be
 * collected before the next one starts.
 */
#include "plugin/device_calibration.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "embedded_python.hpp"
#include "parameters/calibration_reader.hpp"
#include "parameters/command_line.hpp"
#include "support/test_support.hpp"

namespace device_calibration_test {
namespace {

namespace py = pybind11;
using quorvex::daiPlugin::Configuration;
using quorvex::daiPlugin::DeviceCalibration;
using quorvex::daiPlugin::Matrix4x4;
using quorvex_test::errorOf;

// Passed as the user matrix, this stands for no matrix given, so the transform is chosen by board
// name instead.
const Matrix4x4 ZERO{};
const char *const EUROC = "euroc-v1-01-start";

// Matrix4x4 is flat and row by row, while Eigen stores columns first by default, so without
// RowMajor the result would be transposed. With it, m[7] lands at row 1, column 3, the y
// translation. The return value is a copy and does not refer to m afterwards.
Eigen::Matrix4d eigen(const Matrix4x4 &m) {
  return Eigen::Map<const Eigen::Matrix<double, 4, 4, Eigen::RowMajor>>(m.data());
}

// The default board's IMU-to-left-camera transform, written out here.
Eigen::Matrix4d defaultBoard() {
  Eigen::Matrix4d m;
  m << 0, -1, 0, 0.052, 1, 0, 0, 0.013662, 0, 0, 1, 0.0025, 0, 0, 0, 1;
  return m;
}

// Has the same sign convention as rotationY in the Python script below: +sin at row 0, column 2
// and -sin at row 2, column 0. The two have to agree, because the device is built with one and the
// expected values with the other.
Eigen::Matrix4d rotationY(double angle) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitY()).toRotationMatrix();
  return m;
}

// Rectification rotations the stand-in device reports.
const double LEFT_RECTIFICATION = 0.01;
// Differs from the left angle in sign and size, so a mix-up of the two rotations shows in the
// results.
const double RIGHT_RECTIFICATION = -0.012;

// A stand-in device whose calibration is the EuRoC stereo pair (cam0 on the
// left socket, cam1 on the right) with a colour camera on socket A.
// Extrinsics go through the handler in centimetres, as a device stores them.
struct EurocDevice {
  // Members are constructed in this order and destroyed in reverse, so python exists before scope
  // is filled and is still there when scope drops its Python references. Keep it first.
  quorvex_test::PythonRunning python;
  py::dict scope;
  // Expected camera-to-body transforms in metres, kept apart from the centimetre values given to
  // the device so that a unit error in the conversion cannot cancel out.
  Eigen::Matrix4d bodyFromCam0, bodyFromCam1, bodyFromColor;

  // With rae set, the same two recordings are attached to sockets D and E instead of B and C. With
  // colorCamera false, the colour calibration stays in the cameras dictionary but socket A is left
  // out of the connected list.
  explicit EurocDevice(const std::string &folder, const std::string &boardName = "BW1098OBC",
                       bool rae = false, bool colorCamera = true) {
    py::dict names;
    names["folder"] = folder;
    names["boardName"] = boardName;
    names["left"] = rae ? "CAM_D" : "CAM_B";
    names["right"] = rae ? "CAM_E" : "CAM_C";
    names["leftAngle"] = LEFT_RECTIFICATION;
    names["rightAngle"] = RIGHT_RECTIFICATION;
    names["colorCamera"] = colorCamera;
    // The script picks the bracketed lists out of sensor.yaml with a regular expression. It
    // multiplies the fourth entry of the first three rows by 100, so a translation of 0.02 m is
    // stored as 2 cm; rotation entries and the last row stay as they are. The variables it uses
    // without defining them, such as folder and leftAngle, come from names.
    scope = quorvex_test::runPython(R"(
import math, re

def numbers(text, key):
    found = re.search(key + r":\s*\[([^\]]*)\]", text)
    return [float(v) for v in found.group(1).split(",")]

def sensor(name):
    with open(folder + "/mav0/" + name + "/sensor.yaml") as f:
        text = f.read()
    fu, fv, cu, cv = numbers(text, "intrinsics")
    body = numbers(text, "data")
    toBoard = [body[4 * r:4 * r + 4] for r in range(4)]
    for r in range(3):
        toBoard[r][3] *= 100.0
    return dai.CameraCalibration([[fu, 0, cu], [0, fv, cv], [0, 0, 1]], 752, 480,
                                 numbers(text, "distortion_coefficients"), toBoard)

def rotationY(angle):
    c, s = math.cos(angle), math.sin(angle)
    return [[c, 0.0, s], [0.0, 1.0, 0.0], [-s, 0.0, c]]

socket = dai.CameraBoardSocket
colorToBoard = [[1, 0, 0, -1.5], [0, 1, 0, 0.2], [0, 0, 1, 0.05], [0, 0, 0, 1]]
color = dai.CameraCalibration([[1500, 0, 960], [0, 1500, 540], [0, 0, 1]], 1920, 1080,
                              [0.1, -0.05, 0.001, 0.002, 0.01], colorToBoard)
cameras = {socket.CAM_A: color, getattr(socket, left): sensor("cam0"),
           getattr(socket, right): sensor("cam1")}
handler = dai.CalibrationHandler(cameras, boardName, rotationY(leftAngle), rotationY(rightAngle))
connected = [getattr(socket, left), getattr(socket, right)] + ([socket.CAM_A] if colorCamera else [])
device = dai.Device(dai.Pipeline(), dai.DeviceSource(handler, connected))
)",
                                    names);
    bodyFromCam0 = bodyFrom(folder + "/mav0/cam0/sensor.yaml");
    bodyFromCam1 = bodyFrom(folder + "/mav0/cam1/sensor.yaml");
    // The script's colorToBoard in metres: its -1.5, 0.2 and 0.05 cm become -0.015, 0.002 and
    // 0.0005. Change both together.
    bodyFromColor << 1, 0, 0, -0.015, 0, 1, 0, 0.002, 0, 0, 1, 0.0005, 0, 0, 0, 1;
  }

  py::object device() const { return scope["device"]; }
  // Gives access to the Python calibration object itself, so a test can assign its distortion
  // attribute before convert and have the conversion see the new coefficients.
  py::object camera(const char *socket) const {
    return scope["cameras"][py::getattr(scope["socket"], socket)];
  }

  // Left to right camera, in metres.
  Eigen::Matrix4d leftToRight() const { return bodyFromCam1.inverse() * bodyFromCam0; }

  // The camera-to-body transform T_BS of a sensor.yaml, read independently.
  static Eigen::Matrix4d bodyFrom(const std::string &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    const std::string content = text.str();
    // Searching for the bracket only after "data:" skips earlier lists in the file. The added 1
    // steps past the bracket, so the substring holds just the numbers up to the closing one.
    const size_t start = content.find('[', content.find("data:")) + 1;
    std::string list = content.substr(start, content.find(']', start) - start);
    for (char &c : list) {
      // Stream extraction skips whitespace but stops at a comma, so the commas have to go before
      // the numbers are read.
      if (c == ',') c = ' ';
    }
    std::istringstream values(list);
    Eigen::Matrix4d m;
    // Fills the matrix by rows: the eighth value, i = 7, goes to row 1, column 3.
    for (int i = 0; i < 16; ++i) values >> m(i / 4, i % 4);
    return m;
  }
};

// The document as the engine reads it.
CommandLineParameters readDocument(const std::string &document) {
  // Also requires that parsing prints nothing, so a document the reader would complain about fails
  // the calling test even when its values come out right.
  CommandLineParameters target;
  std::istringstream stream(document);
  testing::internal::CaptureStderr();
  readCalibrationJson(target, stream);
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(warnings, "") << document;
  return target;
}

// Runs the conversion with stderr captured. A caller that passes warnings receives the printed
// text and checks it; a caller that passes null asserts that nothing was printed. If the
// conversion throws, warnings is left as it was.
DeviceCalibration convert(const EurocDevice &euroc, const Configuration &configuration,
                          std::string *warnings = nullptr, const Matrix4x4 &user = ZERO) {
  testing::internal::CaptureStderr();
  DeviceCalibration record;
  try {
    record = quorvex::daiPlugin::readDeviceCalibration(configuration, user, euroc.device());
  } catch (...) {
    // Ends the capture before the exception leaves. Otherwise it would stay open and the next
    // CaptureStderr would abort the test program.
    testing::internal::GetCapturedStderr();
    throw;
  }
  const std::string printed = testing::internal::GetCapturedStderr();
  if (warnings != nullptr) {
    *warnings = printed;
  } else {
    EXPECT_EQ(printed, "");
  }
  return record;
}

// Passes when either test holds: isApprox, which measures the difference relative to the matrix
// norms, or a largest single-element difference below tolerance. The second keeps the check
// meaningful as an absolute bound in metres for the translation column.
void expectNear(const Eigen::Matrix4d &actual, const Eigen::Matrix4d &expected, double tolerance,
                const char *what) {
  EXPECT_TRUE(actual.isApprox(expected, tolerance) ||
              (actual - expected).cwiseAbs().maxCoeff() < tolerance)
      << what << "\n" << actual << "\nexpected\n" << expected;
}

void expectIntrinsics(const api::CameraCalibration &camera, double fx, double fy, double cx,
                      double cy, int width, int height) {
  EXPECT_NEAR(camera.focalLengthX, fx, 1e-3);
  EXPECT_NEAR(camera.focalLengthY, fy, 1e-3);
  EXPECT_NEAR(camera.principalPointX, cx, 1e-3);
  EXPECT_NEAR(camera.principalPointY, cy, 1e-3);
  EXPECT_EQ(camera.imageWidth, width);
  EXPECT_EQ(camera.imageHeight, height);
}

// The expected text, compared character by character, so key order, spacing and number format
// count too. The left x translation shows how the values arise: 0.052 * cos(0.01) + 0.0025 *
// sin(0.01) gives 0.0520224. The rectified cameras are pinhole without coefficients, while the
// colour camera keeps its distortion.
const char *const STEREO_BW_400P =
    R"({"cameras":[{"focalLengthX":389.436,"focalLengthY":380.112,"principalPointX":323.403,)"
    R"("principalPointY":212.698,"imageWidth":640,"imageHeight":400,"imuToCamera":)"
    R"([[0,-0.99995,0.00999983,0.0520224],[1,0,0,0.013662],[0,0.00999983,0.99995,0.00197988],)"
    R"([0,0,0,1]],"model":"pinhole"},{"focalLengthX":389.436,"focalLengthY":380.112,)"
    R"("principalPointX":323.403,"principalPointY":212.698,"imageWidth":640,"imageHeight":400,)"
    R"("imuToCamera":[[0.00248098,-0.999929,-0.0116225,-0.0580545],)"
    R"([0.999898,0.00231714,0.0140898,0.0139745],[-0.0140619,-0.0116563,0.999833,0.000739102],)"
    R"([0,0,0,1]],"model":"pinhole"}],)"
    R"("auxiliary":[{"focalLengthX":1500,"focalLengthY":1500,"principalPointX":960,)"
    R"("principalPointY":540,"imageWidth":1920,"imageHeight":1080,"rgbToPrimary":)"
    R"([[0.0149062,0.999764,-0.0157767,0.0669072],[-0.999881,0.0149672,0.00375619,-0.00567636],)"
    R"([0.00399144,0.0157188,0.999868,-0.00823492],[0,0,0,1]],"model":"brown-conrady",)"
    R"("distortionCoefficients":[0.1,-0.05,0.001,0.002,0.01,0,0,0,0,0,0,0,0,0]}]})";

// The document of a stereo board whose name begins "BW" at "400p", checked
// below against transforms and camera matrices computed independently.
TEST(DaiDeviceCalibration, StereoDocument) {
  // The macro also brings folder into scope.
  QUORVEX_REQUIRE_DATA(folder, EUROC);
  const EurocDevice euroc(folder);
  const DeviceCalibration record = convert(euroc, Configuration());
  EXPECT_EQ(record.calibrationJson, STEREO_BW_400P);

  const CommandLineParameters read = readDocument(record.calibrationJson);
  // An ASSERT, because the code below indexes cameras and must not run on a shorter list.
  ASSERT_EQ(read.cameras.size(), 2u);
  // Rectified: both cameras carry the right camera's matrix for 640 x 400.
  for (const api::CameraCalibration &camera : read.cameras) {
    expectIntrinsics(camera, 457.587 * 640 / 752, 456.134 * 400 / 480, 379.999 * 640 / 752,
                     255.238 * 400 / 480, 640, 400);
    EXPECT_EQ(camera.model, tracker::CameraModel::PINHOLE);
  }
  // Rectification is applied last and therefore stands leftmost. The right camera takes the longer
  // path: IMU to left camera, left to right camera, then the right rectification.
  const Eigen::Matrix4d imuToLeft = rotationY(LEFT_RECTIFICATION) * defaultBoard();
  const Eigen::Matrix4d imuToRight =
      rotationY(RIGHT_RECTIFICATION) * euroc.leftToRight() * defaultBoard();
  expectNear(read.cameras[0].imuToCamera, imuToLeft, 1e-5, "primary (left)");
  expectNear(read.cameras[1].imuToCamera, imuToRight, 1e-5, "secondary (right)");

  // The colour camera, placed relative to the rectified left camera.
  expectNear(eigen(record.rgbToPrimary),
             rotationY(LEFT_RECTIFICATION) * euroc.bodyFromCam0.inverse() * euroc.bodyFromColor,
             1e-6, "rgbToPrimary");
  EXPECT_EQ(record.colorIntrinsics, (std::array<double, 9>{1500, 0, 960, 0, 1500, 540, 0, 0, 1}));
  EXPECT_EQ(record.colorDistortion.size(), 14u);
  EXPECT_EQ(record.colorDistortion[1], -0.05f);
  EXPECT_EQ(record.monoSize, (std::array<int32_t, 2>{640, 400}));
  EXPECT_EQ(record.colorSensorSize, (std::array<int32_t, 2>{1920, 1080}));
  // When the colour camera is not used for tracking, its image keeps the full sensor size and its
  // matrix is not scaled.
  EXPECT_EQ(record.colorSize, record.colorSensorSize);
  // These are Python enum objects, so equal compares them by Python's own == rather than by
  // identity.
  EXPECT_TRUE(record.colorSensorResolution.equal(
      quorvex_test::standinDepthai().attr("ColorCameraProperties").attr("SensorResolution").attr(
          "THE_1080_P")));
  EXPECT_EQ(record.depthScale, 0.001);
}


// Without stereo, the right camera is primary and is written first, the colour transform is
// relative to it, and no rectification is applied. The coefficient lists are given the wrong
// lengths to cover padding and truncation; the warnings follow the order of the cameras, right and
// then left.
TEST(DaiDeviceCalibration, MonoDocument) {
  QUORVEX_REQUIRE_DATA(folder, EUROC);
  const EurocDevice euroc(folder);
  // The right camera reports five coefficients, the left sixteen.
  euroc.camera("CAM_C").attr("distortion") = py::make_tuple(0.5, 0.4, 0.3, 0.2, 0.1);
  py::list sixteen;
  for (int i = 1; i <= 16; ++i) sixteen.append(i * 0.01);
  euroc.camera("CAM_B").attr("distortion") = sixteen;
  Configuration configuration;
  configuration.useStereo = false;
  std::string warnings;
  const DeviceCalibration record = convert(euroc, configuration, &warnings);
  EXPECT_EQ(warnings,
            "Quorvex WARN: Expected 14 distortion coefficients, but got 5. Appending 0s...\n"
            "Quorvex WARN: Expected 14 distortion coefficients, but got 16. Tracking quality is "
            "impaired!\n");

  const CommandLineParameters read = readDocument(record.calibrationJson);
  ASSERT_EQ(read.cameras.size(), 2u);
  // First the right camera (the primary one), then the left, each with its own matrix.
  const api::CameraCalibration &right = read.cameras[0];
  const api::CameraCalibration &left = read.cameras[1];
  expectIntrinsics(right, 457.587 * 640 / 752, 456.134 * 400 / 480, 379.999 * 640 / 752,
                   255.238 * 400 / 480, 640, 400);
  expectIntrinsics(left, 458.654 * 640 / 752, 457.296 * 400 / 480, 367.215 * 640 / 752,
                   248.375 * 400 / 480, 640, 400);
  EXPECT_EQ(right.model, tracker::CameraModel::BROWN_CONRADY);
  EXPECT_EQ(right.distortionCoefficients,
            (std::vector<double>{0.5, 0.4, 0.3, 0.2, 0.1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(left.distortionCoefficients.size(), 14u);
  // The 14th coefficient is the last one kept: 14 * 0.01 = 0.14. The values 0.15 and 0.16 are
  // dropped.
  EXPECT_NEAR(left.distortionCoefficients[13], 0.14, 1e-7);
  expectNear(right.imuToCamera, euroc.leftToRight() * defaultBoard(), 1e-5, "right");
  // The tolerance can be tight here because the default board's numbers fit in six significant
  // digits and survive the text unchanged.
  expectNear(left.imuToCamera, defaultBoard(), 1e-9, "left");
  expectNear(eigen(record.rgbToPrimary), euroc.bodyFromCam1.inverse() * euroc.bodyFromColor, 1e-6,
             "rgbToPrimary");

  // Unrectified stereo: no rectification, each camera its own matrix, left first.
  Configuration unrectified;
  unrectified.forceUnrectified = true;
  // The changed coefficient lists are still in place and cause warnings again, so a string is
  // passed to keep convert from demanding empty output.
  const CommandLineParameters stereo = readDocument(convert(euroc, unrectified, &warnings).calibrationJson);
  EXPECT_EQ(stereo.cameras[0].model, tracker::CameraModel::BROWN_CONRADY);
  EXPECT_NEAR(stereo.cameras[0].focalLengthX, 458.654 * 640 / 752, 1e-3);
  expectNear(stereo.cameras[0].imuToCamera, defaultBoard(), 1e-9, "left");
  expectNear(stereo.cameras[1].imuToCamera, euroc.leftToRight() * defaultBoard(), 1e-5, "right");
}

// With useColor the colour camera becomes the first tracking camera and the primary mono camera
// the second. There is then no auxiliary entry, and rgbToPrimary is exactly the identity.
TEST(DaiDeviceCalibration, ColourTrackingCamera) {
  QUORVEX_REQUIRE_DATA(folder, EUROC);
  const EurocDevice euroc(folder);
  // Read from the right: IMU to left camera, left camera to body, body to colour camera.
  const Eigen::Matrix4d imuToColor =
      euroc.bodyFromColor.inverse() * euroc.bodyFromCam0 * defaultBoard();
  // The colour camera's transform is the same with and without rectification.
  for (const bool rectified : {true, false}) {
    SCOPED_TRACE(rectified);
    Configuration configuration;
    configuration.useColor = true;
    configuration.forceUnrectified = !rectified;
    const DeviceCalibration record = convert(euroc, configuration);
    EXPECT_EQ(record.calibrationJson.find("auxiliary"), std::string::npos);
    EXPECT_EQ(eigen(record.rgbToPrimary), Eigen::Matrix4d::Identity());
    // The 1920 x 1080 image is reduced by three, and the camera matrix with it: 1500 becomes 500,
    // 960 becomes 320 and 540 becomes 180.
    EXPECT_EQ(record.colorSize, (std::array<int32_t, 2>{640, 360}));
    EXPECT_EQ(record.colorIntrinsics, (std::array<double, 9>{500, 0, 320, 0, 500, 180, 0, 0, 1}));
    const CommandLineParameters read = readDocument(record.calibrationJson);
    ASSERT_EQ(read.cameras.size(), 2u);
    expectIntrinsics(read.cameras[0], 500, 500, 320, 180, 640, 360);
    EXPECT_EQ(read.cameras[0].model, tracker::CameraModel::BROWN_CONRADY);
    EXPECT_FLOAT_EQ(read.cameras[0].distortionCoefficients[4], 0.01f);
    expectNear(read.cameras[0].imuToCamera, imuToColor, 1e-5, "colour");
    // The primary (left) mono camera follows.
    expectNear(read.cameras[1].imuToCamera,
               rectified ? rotationY(LEFT_RECTIFICATION) * defaultBoard() : defaultBoard(), 1e-5,
               "primary");
  }
}

// Covers the back cameras on sockets D and E, which have no colour camera to go with them, and
// then an ordinary board whose colour camera is not connected.
TEST(DaiDeviceCalibration, RaeBackCamerasAndMissingColourCamera) {
  QUORVEX_REQUIRE_DATA(folder, EUROC);
  const EurocDevice rae(folder, "RAE-1", true);
  Configuration configuration;
  configuration.useStereo = false;  // the left camera stays primary
  // Two spellings, "true" and "True", are used on purpose here: both have to switch their option
  // on.
  configuration.internalParameters = {{"isRae", "true"}, {"useRaeBackCameras", "True"}};
  std::string warnings;
  const DeviceCalibration record = convert(rae, configuration, &warnings);
  EXPECT_EQ(warnings,
            "Quorvex WARN: Setting color->primary calibration to identity matrix!\n"
            "Quorvex WARN: Expected 14 distortion coefficients, but got 0. Appending 0s...\n");
  const std::string auxiliary =
      R"(,"auxiliary":[{"focalLengthX":1,"focalLengthY":1,"principalPointX":0,"principalPointY":0,)"
      R"("imageWidth":1280,"imageHeight":720,"rgbToPrimary":[[1,0,0,0],[0,1,0,0],[0,0,1,0],)"
      R"([0,0,0,1]],"model":"brown-conrady","distortionCoefficients":[0,0,0,0,0,0,0,0,0,0,0,0,0,0]}]})";
  // Guards the subtraction below: the sizes are unsigned, so a document shorter than the suffix
  // would wrap to a huge offset and make substr throw.
  ASSERT_GT(record.calibrationJson.size(), auxiliary.size());
  EXPECT_EQ(record.calibrationJson.substr(record.calibrationJson.size() - auxiliary.size()),
            auxiliary);
  EXPECT_EQ(record.colorSensorSize, (std::array<int32_t, 2>{1280, 720}));
  EXPECT_TRUE(record.colorDistortion.empty());
  Eigen::Matrix4d raeBoard;
  raeBoard << -0.026782301252137763, 0.9996169846558838, -0.006970819687709129,
      0.021948639715667087, 0.49301449762079336, 0.01927471696901628, 0.8698075594184504,
      -0.024889825829214833, 0.8696087703532873, 0.019858732921390454, -0.4933418867797468,
      -0.049834371192552886, 0, 0, 0, 1;
  const CommandLineParameters read = readDocument(record.calibrationJson);
  // Socket D (cam0) first, with its own matrix.
  EXPECT_NEAR(read.cameras[0].focalLengthX, 458.654 * 640 / 752, 1e-3);
  expectNear(read.cameras[0].imuToCamera, raeBoard, 1e-5, "left");
  expectNear(read.cameras[1].imuToCamera, rae.leftToRight() * raeBoard, 1e-5, "right");

  // A device without a colour camera: the identity, rotated when rectified.
  const EurocDevice noColor(folder, "BW1098OBC", false, false);
  // The default configuration is rectified stereo, so the identity is turned by the left
  // rectification. The check on position 0 requires this warning to be printed first and lets
  // others follow.
  const DeviceCalibration plain = convert(noColor, Configuration(), &warnings);
  EXPECT_EQ(warnings.find("Quorvex WARN: Setting color->primary calibration to identity matrix!\n"),
            0u);
  expectNear(eigen(plain.rgbToPrimary), rotationY(LEFT_RECTIFICATION), 1e-6, "rectified identity");
}

TEST(DaiDeviceCalibration, GnssOffsetAndUserMatrix) {
  QUORVEX_REQUIRE_DATA(folder, EUROC);
  const EurocDevice euroc(folder, "unknown board");
  Configuration configuration;
  configuration.imuToGnss = std::make_shared<quorvex::Vector3d>(quorvex::Vector3d{0.1, 0, -0.02});
  Matrix4x4 user{};
  // Flat indices 0, 5, 10 and 15 are the diagonal. Index 3 is the x translation, so this matrix is
  // a shift of 0.25 m without rotation.
  user[0] = user[5] = user[10] = user[15] = 1.0;
  user[3] = 0.25;
  // A user matrix is used as it stands: no warning for the unknown board.
  const DeviceCalibration record = convert(euroc, configuration, nullptr, user);
  const std::string suffix = R"(,"imuToGnss":[0.1,0,-0.02]})";
  EXPECT_EQ(record.calibrationJson.substr(record.calibrationJson.size() - suffix.size()), suffix);
  const CommandLineParameters read = readDocument(record.calibrationJson);
  EXPECT_EQ(read.parameters.imuToGnss, Eigen::Vector3d(0.1, 0, -0.02));
  expectNear(read.cameras[0].imuToCamera, rotationY(LEFT_RECTIFICATION) * eigen(user), 1e-5,
             "user");

  // A user matrix with a bottom-right element that is not zero must be a
  // finite transform with the last row 0, 0, 0, 1.
  const std::string message = "imuToCameraLeft must have finite elements and the last row 0, 0, 0, 1.";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The cases break one element each. NaN at index 15 matters especially: it compares unequal to
  // zero, so the matrix counts as given and is rejected instead of being replaced by the board's
  // own.
  for (const auto &[index, value] : std::vector<std::pair<int, double>>{
           {0, nan}, {15, nan}, {3, std::numeric_limits<double>::infinity()}, {14, 1.0}, {15, 2.0}}) {
    Matrix4x4 bad = user;
    bad[index] = value;
    testing::internal::CaptureStderr();
    const std::string error = errorOf([&] {
      // Called directly, because convert discards the captured text when an exception passes
      // through it and the printed error is checked here as well.
      quorvex::daiPlugin::readDeviceCalibration(configuration, bad, euroc.device());
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvex ERROR: " + message + "\n");
    EXPECT_EQ(error, "Quorvex " + message) << index;
  }
}

// Board names are matched against an ordered list of rules, some by prefix and some by substring,
// and the first match decides. Reordering the rules changes the result for names that fit several,
// such as "BWDM9095" below.
TEST(DaiDeviceCalibration, BoardTable) {
  using quorvex::daiPlugin::imuToCameraForBoard;
  const Matrix4x4 bw = imuToCameraForBoard("BW1098", ZERO);
  const Matrix4x4 sr = imuToCameraForBoard("OAK_D_SR", ZERO);
  const Matrix4x4 dm9095 = imuToCameraForBoard("DM9095", ZERO);
  const Matrix4x4 dm = imuToCameraForBoard("DM2080", ZERO);
  const Matrix4x4 bc = imuToCameraForBoard("BC1", ZERO);
  const Matrix4x4 rae = imuToCameraForBoard("RAE", ZERO);
  // Compared exactly, with no tolerance: the table's values must be the same doubles as those
  // written out in defaultBoard.
  EXPECT_EQ(eigen(bw), defaultBoard());
  EXPECT_EQ(sr, (Matrix4x4{-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(dm9095, (Matrix4x4{1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(dm, (Matrix4x4{0, 1, 0, 0.052, 1, 0, 0, 0.013662, 0, 0, -1, 0.0025, 0, 0, 0, 1}));
  // Spot checks by flat row-major index: 3 is the x translation, 10 the last diagonal element of
  // the rotation, and 11 the z translation.
  EXPECT_EQ(bc[3], 0.11777870333665189);
  EXPECT_EQ(bc[10], 0.999963718960524);
  EXPECT_EQ(rae[11], -0.049834371192552886);
  const std::vector<std::pair<std::string, Matrix4x4>> cases = {
      {"xOAK-D-SR-POE", sr},       // contains, anywhere
      {"BWDM9095", bw},            // the first row that holds decides
      {"DM9095-OAK-D-SR", sr},     // SR before DM9095
      {"OAK-D-DM9095", dm9095},    // contains
      {"OAK-D-S2-POE", dm},        // prefix
      {"BC", bc},
      {"RAE-1", rae},
  };
  for (const auto &[name, expected] : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(imuToCameraForBoard(name, ZERO), expected) << name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
  }
  // Case-sensitive; unknown names get the default matrix after the warning.
  for (const std::string name : {"bw1098", "dm9095", "", "XBW"}) {
    // "XBW" shows that "BW" counts only at the start of a name, and the empty string shows that an
    // empty name is treated as unknown rather than matching a rule.
    testing::internal::CaptureStderr();
    EXPECT_EQ(imuToCameraForBoard(name, ZERO), bw) << name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quorvex WARN: unrecognized OAK board name '" + name +
                  "'\nyou may need to manually set IMU-to-camera extrinsics "
                  "(configuration.imuToCameraLeft)\n");
  }
  EXPECT_TRUE(quorvex::daiPlugin::startsWith("BW", "BW"));
  // A text shorter than the prefix must give false and not be read past its end.
  EXPECT_FALSE(quorvex::daiPlugin::startsWith("B", "BW"));
}

// Numbers use the default stream format of six significant digits, which the calibration text
// depends on. Thus 451.23456 becomes 451.235, 999999.5 rounds up to 1e+06, and negative zero keeps
// its sign.
TEST(DaiDeviceCalibration, NumberFormat) {
  using quorvex::daiPlugin::matrixToJson;
  const Matrix4x4 m = {1.23456789, -0.0,   1e-5, 123456789, 0.052, 0.013662, 451.23456, -1,
                       0,          2.5e-7, 1e6,  999999.5,  0.1,   -2.5,     100,       1};
  EXPECT_EQ(matrixToJson(m),
            "[[1.23457,-0,1e-05,1.23457e+08],[0.052,0.013662,451.235,-1],"
            "[0,2.5e-07,1e+06,1e+06],[0.1,-2.5,100,1]]");
  std::ostringstream five, sixteen, fourteen;
  testing::internal::CaptureStderr();
  quorvex::daiPlugin::writeDistortionCoefficients(five, {0.5f, -0.25f, 1e-3f, 0.1f, 2.0f});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Expected 14 distortion coefficients, but got 5. Appending 0s...\n");
  EXPECT_EQ(five.str(),
            R"("model":"brown-conrady","distortionCoefficients":[0.5,-0.25,0.001,0.1,2,0,0,0,0,0,0,0,0,0])");
  // The values 1 to 16 make the cut visible: the output must end at 14, with the surplus dropped
  // rather than written.
  std::vector<float> many(16);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>(i + 1);
  testing::internal::CaptureStderr();
  quorvex::daiPlugin::writeDistortionCoefficients(sixteen, many);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Expected 14 distortion coefficients, but got 16. Tracking quality is "
            "impaired!\n");
  EXPECT_EQ(sixteen.str(), R"("model":"brown-conrady","distortionCoefficients":[1,2,3,4,5,6,7,8,9,10,11,12,13,14])");
  // Exactly 14 coefficients is the one length of the three tried here that must print no warning.
  many.resize(14);
  testing::internal::CaptureStderr();
  quorvex::daiPlugin::writeDistortionCoefficients(fourteen, many);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Covers reading nested Python sequences, lists as well as tuples, into a flat matrix, including
// the errors for a missing row and for an element that is not a number.
TEST(DaiDeviceCalibration, ReadMatrix) {
  using quorvex::daiPlugin::readMatrix;
  const py::dict scope = quorvex_test::runPython(R"(
extrinsics = [[1, 2, 3, 400], [5, 6, 7, 800], [9, 10, 11, -1200], [13, 14, 15, 16]]
rotation = ((0.1, 0.2, 0.3), (0.4, 0.5, 0.6), (0.7, 0.8, 0.9))
short = [[1, 2, 3], [4, 5, 6]]
text = [[1, 2, 3], [4, "x", 6], [7, 8, 9]]
)");
  const Matrix4x4 e = readMatrix(scope["extrinsics"], 4, 0.01f);
  // Widened from the float on purpose: 400 * 0.01f is about 3.9999999, not 4, and the comparison
  // below is exact. Writing 0.01 here would make it fail.
  const double scale = static_cast<double>(0.01f);
  // Only the translation column above the last row is scaled.
  EXPECT_EQ(e, (Matrix4x4{1, 2, 3, 400 * scale, 5, 6, 7, 800 * scale, 9, 10, 11, -1200 * scale, 13,
                          14, 15, 16}));
  const Matrix4x4 r = readMatrix(scope["rotation"], 3, 1.0f);
  // Through 32-bit floats; the rest of the identity stays.
  EXPECT_EQ(r, (Matrix4x4{0.1f, 0.2f, 0.3f, 0, 0.4f, 0.5f, 0.6f, 0, 0.7f, 0.8f, 0.9f, 0, 0, 0, 0, 1}));
  // The third row does not exist, so the lookup raises a Python exception. In the next case the
  // element is found but "x" cannot be converted to a number, which is a C++ cast_error instead.
  EXPECT_THROW(readMatrix(scope["short"], 3, 1.0f), py::error_already_set);
  EXPECT_THROW(readMatrix(scope["text"], 3, 1.0f), py::cast_error);

  // The two matrices do not commute, so swapped operands would be noticed: the first element of a
  // * b is 1 * 0 + 2 * 1 = 2, while that of b * a is 0. The small whole numbers make the exact
  // comparison possible.
  const Matrix4x4 a = {1, 2, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 0, 0, 0, 1};
  const Matrix4x4 b = {0, -1, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_EQ(eigen(quorvex::daiPlugin::multiply4x4(a, b)), eigen(a) * eigen(b));
}
}  // namespace
}  // namespace device_calibration_test
