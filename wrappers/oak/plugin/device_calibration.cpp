/*
 * Reads the calibration stored on an OAK device and writes it as the JSON document for the engine,
 * together with a record of the sizes and matrices that go with it. readDeviceCalibration picks
 * the sockets and the primary camera, then convertCameraCalibrations reads the device, chains the
 * transforms from IMU to each camera and writes two camera objects. The caller closes that list
 * and adds the colour camera as auxiliary when it is not one of the two. Matrices are row-major
 * 4x4 with translations in metres, and a matrix named aToB maps coordinates of a to those of b.
 * The device and its handler are Python objects, so these calls need the interpreter lock.
 */
#include "plugin/device_calibration.hpp"

#include <cmath>
#include <locale>
#include <sstream>

#include <pybind11/pybind11.h>

#include "plugin/device_pipeline.hpp"
#include "util/logging.hpp"

namespace quorvex {
namespace daiPlugin {

namespace {

// Each coefficient list in the document has this length, whatever the device returns.
constexpr size_t DISTORTION_COEFFICIENT_COUNT = 14;
// The device stores translations in centimetres.
constexpr float CENTIMETRES_TO_METRES = 0.01f;

// Row-major: element (r, c) is at index 4 * r + c, so the translation sits at 3, 7 and 11.
const Matrix4x4 IDENTITY = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// IMU to left camera of the known boards (rows 0-2; the last row is 0, 0, 0, 1).
const Matrix4x4 DEFAULT_BOARD = {0, -1, 0, 0.052, 1, 0, 0, 0.013662, 0, 0, 1, 0.0025, 0, 0, 0, 1};
// A half turn about the z axis with no offset: x and y change sign, z stays.
const Matrix4x4 SR_BOARD = {-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// A half turn about the x axis with no offset: y and z change sign.
const Matrix4x4 DM9095_BOARD = {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
// Swaps x and y and flips z, which is still a proper rotation. The offset equals that of
// DEFAULT_BOARD.
const Matrix4x4 DM_BOARD = {0, 1, 0, 0.052, 1, 0, 0, 0.013662, 0, 0, -1, 0.0025, 0, 0, 0, 1};
const Matrix4x4 BC_BOARD = {0.9999125272304522,    0.010438409104181293,  -0.008122653691001415,
                            0.11777870333665189,   -0.010417878562420177, 0.999942440616761,
                            0.002565786361769694,  0.014407768632791938,  0.008148968883782777,
                            -0.0024809411055731153, 0.999963718960524,     -0.021965572651229604,
                            0,                     0,                     0,
                            1};
const Matrix4x4 RAE_BOARD = {-0.026782301252137763, 0.9996169846558838,   -0.006970819687709129,
                             0.021948639715667087,  0.49301449762079336,  0.01927471696901628,
                             0.8698075594184504,    -0.024889825829214833, 0.8696087703532873,
                             0.019858732921390454,  -0.4933418867797468,  -0.049834371192552886,
                             0,                     0,                    0,
                             1};

bool contains(const std::string &text, const char *part) {
  return text.find(part) != std::string::npos;
}

// A text stream with the default number format and the classic locale, so
// that a global locale cannot change the decimal point of the document.
std::ostringstream jsonStream() {
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  return stream;
}

// The inverse of a rigid transform [R t]: [R^T -R^T t].
Matrix4x4 rigidInverse(const Matrix4x4 &m) {
  // Holds just for a rotation block with orthonormal rows, where the transpose is the inverse; a
  // scaled or sheared matrix would give a wrong result. Starting from the identity supplies the
  // last row.
  Matrix4x4 inverse = IDENTITY;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) inverse[4 * r + c] = m[4 * c + r];
  }
  for (int r = 0; r < 3; ++r) {
    double t = 0.0;
    // Uses the transposed block filled in above, so that loop must run first. With no rotation and
    // a translation of 0.075 along x, the result is -0.075.
    for (int k = 0; k < 3; ++k) t -= inverse[4 * r + k] * m[4 * k + 3];
    inverse[4 * r + 3] = t;
  }
  return inverse;
}

std::vector<float> floatsOf(const py::handle &sequence) {
  std::vector<float> values;
  // An element that does not convert to a float makes the cast throw.
  for (const py::handle element : sequence) values.push_back(element.cast<float>());
  return values;
}

std::array<int32_t, 2> sizeArray(int width, int height) { return {width, height}; }

py::object cameraSocket(const char *name) {
  return depthaiValue((std::string("CameraBoardSocket.") + name).c_str());
}

}  // namespace

bool startsWith(const std::string &text, const std::string &prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The product applies b first and then a, so multiply4x4(leftToRight, imuToLeft) is IMU to right.
// The result is built in its own array, so a caller may assign it to one of the arguments.
Matrix4x4 multiply4x4(const Matrix4x4 &a, const Matrix4x4 &b) {
  Matrix4x4 product{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      double sum = 0.0;
      for (int k = 0; k < 4; ++k) sum += a[4 * r + k] * b[4 * k + c];
      product[4 * r + c] = sum;
    }
  }
  return product;
}

// Reads the top left n x n block and keeps the identity elsewhere, so a 3x3 rotation comes out as
// a transform with zero translation. The stride stays 4 for n = 3 too, which puts row 1 at index 4
// and not 3. The sequence must have at least n rows of n elements.
Matrix4x4 readMatrix(const py::handle &sequence, int n, float scale) {
  Matrix4x4 matrix = IDENTITY;
  for (int i = 0; i < n; ++i) {
    const py::object row = sequence[py::int_(i)];
    for (int k = 0; k < n; ++k) {
      double value = static_cast<double>(py::object(row[py::int_(k)]).cast<float>());
      // Scales the last column except its bottom element. For a 4x4 transform that is the
      // translation, so 7.5 cm becomes 0.075 m while the corner stays 1. The 3x3 callers pass a
      // scale of 1, which leaves their values alone.
      if (k == n - 1 && i < n - 1) value *= static_cast<double>(scale);
      matrix[4 * i + k] = value;
    }
  }
  return matrix;
}

Matrix4x4 imuToCameraForBoard(const std::string &boardName, const Matrix4x4 &userMatrix) {
  // A corner element of 0 means that no matrix was given, since a valid transform has 1 there. NaN
  // compares unequal to 0, so it enters this branch and is refused by the check.
  if (userMatrix[15] != 0.0) {
    // A matrix with NaN or a broken last row would only surface later, as an
    // unreadable calibration document.
    bool valid = userMatrix[12] == 0.0 && userMatrix[13] == 0.0 && userMatrix[14] == 0.0 &&
                 userMatrix[15] == 1.0;
    for (const double element : userMatrix) valid = valid && std::isfinite(element);
    if (!valid) {
      throwPluginError(
          "imuToCameraLeft must have finite elements and the last row 0, 0, 0, 1.");
    }
    return userMatrix;
  }
  // The order of the tests matters: a name such as "DM9095" also starts with "DM" and would get
  // DM_BOARD if the shorter prefix were tried first.
  if (startsWith(boardName, "BW")) return DEFAULT_BOARD;
  if (contains(boardName, "OAK_D_SR") || contains(boardName, "OAK-D-SR")) return SR_BOARD;
  if (contains(boardName, "DM9095")) return DM9095_BOARD;
  if (startsWith(boardName, "DM") || startsWith(boardName, "OAK-D-S2")) return DM_BOARD;
  if (startsWith(boardName, "BC")) return BC_BOARD;
  if (startsWith(boardName, "RAE")) return RAE_BOARD;
  // An empty name, as from an EEPROM without a boardName, also ends here: the session goes on with
  // the default extrinsics after a warning.
  util::logWarn(
      "unrecognized OAK board name '%s'\nyou may need to manually set IMU-to-camera extrinsics "
      "(configuration.imuToCameraLeft)",
      boardName.c_str());
  return DEFAULT_BOARD;
}

bool hasCamera(const Configuration &configuration, const py::handle &device,
               const py::handle &socket) {
  // For RAE the answer is no without asking the device, so the colour calibration is not read
  // there.
  if (configuration.isRae()) return false;
  // Sockets are compared by their integer values, so the enum objects themselves need not be the
  // same.
  const long wanted = py::int_(py::reinterpret_borrow<py::object>(socket)).cast<long>();
  const py::list cameras(device.attr("getConnectedCameras")());
  for (const py::handle camera : cameras) {
    if (py::int_(py::reinterpret_borrow<py::object>(camera)).cast<long>() == wanted) return true;
  }
  return false;
}

// Elements are written with the stream's default six significant digits: 0.9999125272304522
// becomes 0.999913.
std::string matrixToJson(const Matrix4x4 &matrix) {
  std::ostringstream stream = jsonStream();
  stream << "[";
  for (int r = 0; r < 4; ++r) {
    if (r > 0) stream << ",";
    stream << "[";
    for (int c = 0; c < 4; ++c) {
      if (c > 0) stream << ",";
      stream << matrix[4 * r + c];
    }
    stream << "]";
  }
  stream << "]";
  return stream.str();
}

// Writes a fragment without a comma before or after it, so the caller must place the separators.
void writeDistortionCoefficients(std::ostream &stream, const std::vector<float> &coefficients) {
  if (coefficients.size() < DISTORTION_COEFFICIENT_COUNT) {
    util::logWarn("Expected %zu distortion coefficients, but got %zu. Appending 0s...",
                  DISTORTION_COEFFICIENT_COUNT, coefficients.size());
  } else if (coefficients.size() > DISTORTION_COEFFICIENT_COUNT) {
    util::logWarn("Expected %zu distortion coefficients, but got %zu. Tracking quality is impaired!",
                  DISTORTION_COEFFICIENT_COUNT, coefficients.size());
  }
  stream << "\"model\":\"brown-conrady\",\"distortionCoefficients\":[";
  for (size_t i = 0; i < DISTORTION_COEFFICIENT_COUNT; ++i) {
    if (i > 0) stream << ",";
    // Missing coefficients become 0 and surplus ones are dropped: a list of 5 is written as those
    // 5 and nine zeros, a list of 16 loses its last two.
    stream << (i < coefficients.size() ? coefficients[i] : 0.0f);
  }
  stream << "]";
}

std::string cameraToJson(const Matrix4x4 &imuToCamera, const py::handle &calibrationHandler,
                         const py::handle &socket, int width, int height,
                         const std::string &model) {
  // The intrinsics are requested for the same width and height that go into the JSON; focal length
  // and principal point are in pixels and hold for one image size.
  const Matrix4x4 k =
      readMatrix(calibrationHandler.attr("getCameraIntrinsics")(socket, width, height), 3, 1.0f);
  std::ostringstream stream = jsonStream();
  // The 3x3 matrix lies in a 4-wide array, so the second row's focal length is at 5 and its
  // principal point at 6.
  stream << "{\"focalLengthX\":" << k[0] << ",\"focalLengthY\":" << k[5]
         << ",\"principalPointX\":" << k[2] << ",\"principalPointY\":" << k[6]
         << ",\"imageWidth\":" << width << ",\"imageHeight\":" << height
         << ",\"imuToCamera\":" << matrixToJson(imuToCamera) << ",";
  if (model == "brown-conrady") {
    writeDistortionCoefficients(
        stream, floatsOf(calibrationHandler.attr("getDistortionCoefficients")(socket)));
  } else {
    // A model without coefficients, such as "pinhole", is written by name alone. The name is not
    // escaped, so it must be plain text.
    stream << "\"model\":\"" << model << "\"";
  }
  stream << "}";
  return stream.str();
}

std::string auxiliaryCameraToJson(const Matrix4x4 &rgbToPrimary,
                                  const std::array<double, 9> &colorIntrinsics, int width,
                                  int height, const std::vector<float> &colorDistortion) {
  std::ostringstream stream = jsonStream();
  // These intrinsics are packed 3 wide, so the second row's values are at 4 and 5, where
  // cameraToJson reads 5 and 6.
  stream << "{\"focalLengthX\":" << colorIntrinsics[0] << ",\"focalLengthY\":" << colorIntrinsics[4]
         << ",\"principalPointX\":" << colorIntrinsics[2]
         << ",\"principalPointY\":" << colorIntrinsics[5] << ",\"imageWidth\":" << width
         << ",\"imageHeight\":" << height << ",\"rgbToPrimary\":" << matrixToJson(rgbToPrimary)
         << ",";
  writeDistortionCoefficients(stream, colorDistortion);
  stream << "}";
  return stream.str();
}

// Writes two camera objects with a comma between them and leaves the enclosing brackets to the
// caller. The first is the colour camera with useColor and the primary camera without it. The
// returned record has no calibrationJson yet; readDeviceCalibration fills that in.
DeviceCalibration convertCameraCalibrations(const Configuration &configuration,
                                            const Matrix4x4 &imuToCameraLeft,
                                            const py::handle &device,
                                            const py::handle &leftSocket,
                                            const py::handle &rightSocket, bool leftIsPrimary,
                                            const std::string &colorSensorResolutionName,
                                            std::ostream &output) {
  const Configuration &c = configuration;
  DeviceCalibration record;
  const bool rectified = (c.useStereo || c.forceRectified) && !c.forceUnrectified;

  const py::object handler = device.attr("readCalibration")();
  const Matrix4x4 leftToRight = readMatrix(
      handler.attr("getCameraExtrinsics")(leftSocket, rightSocket), 4, CENTIMETRES_TO_METRES);

  py::object eeprom = handler.attr("eepromToJson")();
  // The get call below needs a dict, so another mapping type is converted first.
  if (!py::isinstance<py::dict>(eeprom)) eeprom = py::dict(eeprom);
  const std::string boardName = py::str(eeprom.attr("get")("boardName", "")).cast<std::string>();
  Matrix4x4 imuToLeft = imuToCameraForBoard(boardName, imuToCameraLeft);
  // The board table and the user's matrix give the left camera; the right one follows through the
  // device's own stereo extrinsics. This must come before rectification, because those extrinsics
  // relate the unrectified cameras.
  Matrix4x4 imuToRight = multiply4x4(leftToRight, imuToLeft);

  Matrix4x4 primaryRectification = IDENTITY;
  if (rectified) {
    const Matrix4x4 rl = readMatrix(handler.attr("getStereoLeftRectificationRotation")(), 3, 1.0f);
    const Matrix4x4 rr =
        readMatrix(handler.attr("getStereoRightRectificationRotation")(), 3, 1.0f);
    // The rotation goes on the left, so it turns the axes of a camera after the IMU transform and
    // leaves the camera's position in the rig unchanged.
    imuToLeft = multiply4x4(rl, imuToLeft);
    imuToRight = multiply4x4(rr, imuToRight);
    primaryRectification = leftIsPrimary ? rl : rr;
  }

  // Bound after the rectification above, so both carry the rotated axes when the images are
  // rectified.
  const Matrix4x4 &imuToPrimary = leftIsPrimary ? imuToLeft : imuToRight;
  const Matrix4x4 &imuToSecondary = leftIsPrimary ? imuToRight : imuToLeft;
  const py::handle primarySocket = leftIsPrimary ? leftSocket : rightSocket;
  const py::handle secondarySocket = leftIsPrimary ? rightSocket : leftSocket;
  // Rectified images share the right camera's matrix.
  const py::handle primaryMatrixSocket = rectified ? rightSocket : primarySocket;
  const py::handle secondaryMatrixSocket = rectified ? rightSocket : secondarySocket;
  // Rectification has already removed the lens distortion, so rectified cameras are written
  // without coefficients.
  const std::string monoModel = rectified ? "pinhole" : "brown-conrady";

  const py::object colorSocket = cameraSocket("CAM_A");
  const bool hasColor = hasCamera(c, device, colorSocket);
  if (hasColor) {
    record.rgbToPrimary = readMatrix(handler.attr("getCameraExtrinsics")(colorSocket, primarySocket),
                                     4, CENTIMETRES_TO_METRES);
  } else {
    util::logWarn("Setting color->primary calibration to identity matrix!");
    record.rgbToPrimary = IDENTITY;
  }
  // The extrinsics read above end in the unrectified primary camera; this adds the last step into
  // its rectified axes, to match imuToPrimary.
  if (rectified) record.rgbToPrimary = multiply4x4(primaryRectification, record.rgbToPrimary);

  const ImageSize mono = trackingInputSize(c);
  record.monoSize = sizeArray(mono.width, mono.height);
  // A name other than "720p" selects the 1080p sensor mode.
  const bool sensor720 = colorSensorResolutionName == "720p";
  record.colorSensorSize = sensor720 ? sizeArray(1280, 720) : sizeArray(1920, 1080);
  record.colorSensorResolution =
      depthaiValue(sensor720 ? "ColorCameraProperties.SensorResolution.THE_720_P"
                             : "ColorCameraProperties.SensorResolution.THE_1080_P");
  const ImageSize colorOutput = rgbCameraResolution(mono.height, colorSensorResolutionName).preview;
  // Must be set before the colour intrinsics are read below, which are requested for this size:
  // the preview size when colour is tracked, the full sensor size otherwise.
  record.colorSize =
      c.useColor ? sizeArray(colorOutput.width, colorOutput.height) : record.colorSensorSize;
  record.depthScale = 0.001;

  if (hasColor) {
    record.colorDistortion = floatsOf(handler.attr("getDistortionCoefficients")(colorSocket));
    const Matrix4x4 k = readMatrix(handler.attr("getCameraIntrinsics")(
                                       colorSocket, record.colorSize[0], record.colorSize[1]),
                                   3, 1.0f);
    for (int r = 0; r < 3; ++r) {
      // Packs the 4-wide matrix into 3-wide rows: the focal length at k[5] moves to index 4.
      for (int col = 0; col < 3; ++col) record.colorIntrinsics[3 * r + col] = k[4 * r + col];
    }
  }

  if (c.useColor) {
    // Goes from the IMU to the primary camera and back from there to colour. The inverse must be
    // taken before the next line overwrites rgbToPrimary.
    const Matrix4x4 imuToColor = multiply4x4(rigidInverse(record.rgbToPrimary), imuToPrimary);
    record.rgbToPrimary = IDENTITY;
    output << cameraToJson(imuToColor, handler, colorSocket, record.colorSize[0],
                           record.colorSize[1], "brown-conrady")
           << ","
           << cameraToJson(imuToPrimary, handler, primaryMatrixSocket, mono.width, mono.height,
                           monoModel);
  } else {
    // Without colour tracking the list holds the two mono cameras, and its order follows
    // leftIsPrimary: primary first.
    output << cameraToJson(imuToPrimary, handler, primaryMatrixSocket, mono.width, mono.height,
                           monoModel)
           << ","
           << cameraToJson(imuToSecondary, handler, secondaryMatrixSocket, mono.width,
                           mono.height, monoModel);
  }
  return record;
}

DeviceCalibration readDeviceCalibration(const Configuration &configuration,
                                        const Matrix4x4 &imuToCameraLeft,
                                        const py::handle &device) {
  const bool rae = configuration.isRae();
  // The back camera setting has an effect just on RAE; on other boards it is ignored and CAM_B and
  // CAM_C are used.
  const bool backCameras = rae && configuration.useRaeBackCameras();
  const py::object leftSocket = cameraSocket(backCameras ? "CAM_D" : "CAM_B");
  const py::object rightSocket = cameraSocket(backCameras ? "CAM_E" : "CAM_C");
  // With stereo off on a board other than RAE, the right camera is the primary one and comes first
  // in the document.
  const bool leftIsPrimary = rae || configuration.useStereo;

  std::ostringstream document = jsonStream();
  document << "{\"cameras\":[";
  DeviceCalibration record =
      convertCameraCalibrations(configuration, imuToCameraLeft, device, leftSocket, rightSocket,
                                leftIsPrimary, rae ? "720p" : "1080p", document);
  document << "]";
  // With useColor the colour camera is already in the cameras list, so it is described here just
  // for the other case.
  if (!configuration.useColor) {
    document << ",\"auxiliary\":["
             << auxiliaryCameraToJson(record.rgbToPrimary, record.colorIntrinsics,
                                      record.colorSize[0], record.colorSize[1],
                                      record.colorDistortion)
             << "]";
  }
  if (configuration.imuToGnss) {
    const Vector3d &gnss = *configuration.imuToGnss;
    // An offset of (0.1, 0, 0.25) is written as [0.1,0,0.25]. NaN or infinity would not be valid
    // JSON; buildVioConfigYaml refuses such offsets.
    document << ",\"imuToGnss\":[" << gnss.x << "," << gnss.y << "," << gnss.z << "]";
  }
  document << "}";
  record.calibrationJson = document.str();
  return record;
}

}  // namespace daiPlugin
}  // namespace quorvex
