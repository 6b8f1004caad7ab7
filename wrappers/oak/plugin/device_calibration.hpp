// Conversion of an OAK device's stored calibration into the engine's
// calibration document ("calibration.json" form) and the colour-camera data
// the session keeps. The device stores no IMU-to-camera transform: it comes
// from a table of board names or from the user's matrix, and the device's
// camera-to-camera extrinsics carry it to the other cameras. Runs with the
// interpreter lock held; keeps no state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "plugin/configuration.hpp"
#include "plugin/python_objects.hpp"

namespace quorvex {
namespace daiPlugin {

struct QUORVEX_DAI_HIDDEN DeviceCalibration {
  // The calibration document, without whitespace.
  std::string calibrationJson;
  // Colour camera to (rectified, when the conversion is) primary camera;
  // the identity when the colour camera is the tracking camera.
  Matrix4x4 rgbToPrimary{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // Row-major camera matrix for colorSize; identity without a colour camera.
  std::array<double, 9> colorIntrinsics{1, 0, 0, 0, 1, 0, 0, 0, 1};
  // As the device reports them; empty without a colour camera.
  std::vector<float> colorDistortion;
  std::array<int32_t, 2> monoSize{0, 0};
  std::array<int32_t, 2> colorSensorSize{0, 0};
  // depthai's SensorResolution value matching colorSensorSize.
  py::object colorSensorResolution;
  // Colour image size in use: the preview size when the colour camera
  // tracks, else the sensor size.
  std::array<int32_t, 2> colorSize{0, 0};
  double depthScale = 0.001;
};

// The document and record of a device. imuToCameraLeft is the pipeline's
// user matrix (all zeros when not set). Python errors of the device and
// fatal configuration errors ("Quorvex <message>") pass through.
DeviceCalibration readDeviceCalibration(const Configuration &configuration,
                                        const Matrix4x4 &imuToCameraLeft,
                                        const py::handle &device);

// Fills every field but calibrationJson and writes the two "cameras" entries,
// separated by a comma, to output.
DeviceCalibration convertCameraCalibrations(const Configuration &configuration,
                                            const Matrix4x4 &imuToCameraLeft,
                                            const py::handle &device,
                                            const py::handle &leftSocket,
                                            const py::handle &rightSocket, bool leftIsPrimary,
                                            const std::string &colorSensorResolutionName,
                                            std::ostream &output);

// One "cameras" entry: the handler's camera matrix for the socket at
// width x height, the transform, and for "brown-conrady" the socket's
// distortion coefficients, for any other model its name.
std::string cameraToJson(const Matrix4x4 &imuToCamera, const py::handle &calibrationHandler,
                         const py::handle &socket, int width, int height,
                         const std::string &model);

// The "auxiliary" entry of the colour camera.
std::string auxiliaryCameraToJson(const Matrix4x4 &rgbToPrimary,
                                  const std::array<double, 9> &colorIntrinsics, int width,
                                  int height, const std::vector<float> &colorDistortion);

// [[r0],[r1],[r2],[r3]], numbers as a default text stream writes them.
std::string matrixToJson(const Matrix4x4 &matrix);

// "model":"brown-conrady","distortionCoefficients":[14 values]; fewer are
// padded with 0, more are cut, each after one warning.
void writeDistortionCoefficients(std::ostream &stream, const std::vector<float> &coefficients);

// The identity with its upper-left n x n block read from a nested Python
// sequence (elements through 32-bit floats); the last column's elements above
// the last row are multiplied by scale.
Matrix4x4 readMatrix(const py::handle &sequence, int n, float scale);

// IMU to left camera: the user's matrix when its bottom-right element is not
// zero (it must then be finite with the last row 0, 0, 0, 1: a fatal
// configuration error otherwise), else the row of the board table.
Matrix4x4 imuToCameraForBoard(const std::string &boardName, const Matrix4x4 &userMatrix);

// Whether the device reports a camera on the socket; false on RAE devices,
// whose camera list is not asked.
bool hasCamera(const Configuration &configuration, const py::handle &device,
               const py::handle &socket);

bool startsWith(const std::string &text, const std::string &prefix);

// The product a * b.
Matrix4x4 multiply4x4(const Matrix4x4 &a, const Matrix4x4 &b);

}  // namespace daiPlugin
}  // namespace quorvex
