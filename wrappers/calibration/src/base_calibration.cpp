#include "quorvex/calibration/base_calibration.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "calibcore/utils/error.hpp"
#include "util/camera_definition_check.hpp"
#include "util/json_document.hpp"
#include "util/number_text.hpp"

namespace quorvex {
namespace calibration {
namespace {

using nlohmann::json;

// Vignetting knots are spaced this far apart on the spline's own axis.
constexpr int64_t VIGNETTE_KNOT_INTERVAL = 50000000000;

const json &requireField(const json &camera, const char *key) {
  if (!camera.contains(key)) calibcore::raiseError("Calibration is missing field `%s`", key);
  return camera.at(key);
}

void requireArrayLength(const json &camera, const char *key, size_t expected) {
  const json &value = requireField(camera, key);
  if (!value.is_array()) calibcore::raiseError("Calibration field `%s` is not an array.", key);
  for (const json &element : value) {
    if (!element.is_number()) {
      calibcore::raiseError("Calibration field `%s` holds a value that is not a number.", key);
    }
  }
  if (value.size() != expected) {
    calibcore::raiseError("Array `%s` length is %zu, expected %zu.", key, value.size(), expected);
  }
}

// The number `key`, or element `index` of the array `key` (index -1: the
// value itself; arrays have passed requireArrayLength). Type errors of the
// JSON library are turned into tool errors by the caller.
double readCalibrationNumber(const json &camera, const char *key, int index) {
  const json &value = requireField(camera, key);
  if (index < 0) return value.get<double>();
  return value.at(static_cast<size_t>(index)).get<double>();
}

// Where the document is read from and the images it is for.
struct BaseSource {
  const std::string &path;
  // The dataset's image size; -1 when it is not known.
  int width;
  int height;
};

// The engine's rule for its transforms: a rotation part that is a rotation
// and a bottom row 0 0 0 1 (the quaternion below would otherwise turn any
// matrix into some rotation without a word). The shape has been checked.
void checkRigidTransform(const json &object, const char *key, const std::string &owner,
                         const BaseSource &source) {
  const json &rows = object.at(key);
  Eigen::Matrix4d transform;
  for (size_t r = 0; r < 4; ++r)
    for (size_t c = 0; c < 4; ++c) transform(r, c) = rows[r][c].get<double>();
  const std::string problem = util::rigidTransformProblem(transform);
  if (!problem.empty()) {
    calibcore::raiseError("Base calibration %s%s: %s %s", source.path.c_str(), owner.c_str(), key,
                          problem.c_str());
  }
}

// The inverse of the rigid transform [R t] given as four rows of four
// numbers, refused unless it is one (within the engine's tolerance), with
// the rotation made exactly orthonormal through its quaternion.
calibcore::SE3d readInverseTransform(const json &object, const char *key, const std::string &owner,
                                     const BaseSource &source) {
  const json &rows = object.at(key);
  bool shaped = rows.is_array() && rows.size() == 4;
  for (size_t r = 0; shaped && r < 4; ++r) {
    shaped = rows[r].is_array() && rows[r].size() == 4;
    for (size_t c = 0; shaped && c < 4; ++c) shaped = rows[r][c].is_number();
  }
  if (!shaped)
    calibcore::raiseError("Calibration field `%s` is not four rows of four numbers.", key);
  checkRigidTransform(object, key, owner, source);
  Eigen::Matrix3d R;
  Eigen::Vector3d t;
  for (size_t r = 0; r < 3; ++r) {
    for (size_t c = 0; c < 3; ++c) R(r, c) = rows[r][c].get<double>();
    t(r) = rows[r][3].get<double>();
  }
  const Eigen::Matrix3d Rt = R.transpose();
  const calibcore::SO3d rotation(Rt);
  return calibcore::SE3d(rotation, -Rt * t);
}

// The sizes and focal lengths the engine's calibration reader accepts: an
// image side of 1 to 65535 whole pixels (read only to be checked here: the
// tool takes image sizes from the videos) and focal lengths above 0.
constexpr double MAX_IMAGE_SIDE = 65535;

// The side in pixels, or -1 when the camera does not give it.
int checkImageSize(const json &camera, const char *key) {
  if (!camera.contains(key)) return -1;
  const json &value = camera.at(key);
  const double number = value.is_number() ? value.get<double>() : 0.0;
  if (!(number >= 1 && number <= MAX_IMAGE_SIDE) || number != std::floor(number)) {
    calibcore::raiseError(
        "Calibration field `%s` must be a whole number of pixels from 1 to %.0f, got %s.", key,
        MAX_IMAGE_SIDE, value.dump().c_str());
  }
  return static_cast<int>(number);
}

void checkFocalLength(double value, const char *key) {
  if (!(value > 0) || !std::isfinite(value)) {
    calibcore::raiseError("Calibration field `%s` must be a positive number, got %g.", key, value);
  }
}

void warn(const char *text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// The double sphere model's radius map: the unit sphere seen from a second
// sphere xi behind it, then a plane alpha between the two.
util::RadialMap doubleSphereMap(double xi, double alpha) {
  util::RadialMap map;
  map.radius = [xi, alpha](double angle) {
    const double x = std::sin(angle), z = std::cos(angle) + xi;
    return x / (alpha * std::hypot(x, z) + (1.0 - alpha) * z);
  };
  map.wideAngle = true;
  map.values = "xi " + util::numberText(xi) + " and alpha " + util::numberText(alpha);
  return map;
}

// The image size the camera's intrinsics are judged by, after its own sizes,
// when given, have been held against the dataset's: intrinsics are pixels of
// the size they were calibrated at, so those of another size would start the
// optimisation far off (or nowhere).
void imageSizeOf(const json &camera, size_t index, const BaseSource &source, int &width,
                 int &height) {
  const int givenWidth = checkImageSize(camera, "imageWidth");
  const int givenHeight = checkImageSize(camera, "imageHeight");
  const bool widthDiffers = givenWidth > 0 && source.width > 0 && givenWidth != source.width;
  const bool heightDiffers = givenHeight > 0 && source.height > 0 && givenHeight != source.height;
  if (widthDiffers || heightDiffers) {
    std::string given;
    if (givenWidth > 0) given = "imageWidth " + std::to_string(givenWidth);
    if (givenWidth > 0 && givenHeight > 0) given += " and ";
    if (givenHeight > 0) given += "imageHeight " + std::to_string(givenHeight);
    calibcore::raiseError(
        "Base calibration %s camera %zu: its %s %s from the dataset's images, %dx%d: its "
        "intrinsics are pixels of another image size. Use a base calibration made at the "
        "dataset's image size.",
        source.path.c_str(), index, given.c_str(),
        givenWidth > 0 && givenHeight > 0 ? "differ" : "differs", source.width, source.height);
  }
  width = source.width > 0 ? source.width : givenWidth;
  height = source.height > 0 ? source.height : givenHeight;
}

calibcore::CameraVariant readCamera(const json &camera, size_t index, const BaseSource &source) {
  const std::string model = camera.at("model").get<std::string>();
  size_t modelIndex = 0;
  size_t coefficients = 0;
  const char *const intrinsics[] = {"focalLengthX", "focalLengthY", "principalPointX",
                                    "principalPointY"};
  size_t extra = 0;
  if (model == "doublesphere") {
    modelIndex = 1;
    extra = 2;
    if (camera.contains("distortionCoefficients")) {
      warn("Quorvex WARN: Doublesphere model distortion coefficients will be ignored.\n");
    }
  } else if (model == "kannala-brandt4") {
    modelIndex = 2;
    coefficients = 4;
  } else if (model == "kannala-brandt18") {
    modelIndex = 3;
    coefficients = 18;
  } else if (model == "pinhole-radtan8" || model == "brown-conrady") {
    modelIndex = 6;
    coefficients = 8;
  } else if (model == "pinhole") {
    modelIndex = 5;
    if (camera.contains("distortionCoefficients")) {
      warn("Quorvex WARN: Pinhole model distortion coefficients will be ignored.\n");
    }
  } else {
    calibcore::raiseError("Unknown camera model: %s", model.c_str());
  }
  // A wrong coefficient count is reported before anything else is read.
  if (coefficients > 0) requireArrayLength(camera, "distortionCoefficients", coefficients);
  Eigen::VectorXd param(static_cast<Eigen::Index>(4 + coefficients + extra));
  for (Eigen::Index k = 0; k < 4; ++k) param[k] = readCalibrationNumber(camera, intrinsics[k], -1);
  checkFocalLength(param[0], intrinsics[0]);
  checkFocalLength(param[1], intrinsics[1]);
  // The engine's rule: a principal point of 0 or less is no lens's (the
  // optimisation would start from no view at all).
  for (Eigen::Index k = 2; k < 4; ++k) {
    const std::string problem = util::intrinsicValueProblem(intrinsics[k], param[k]);
    if (!problem.empty()) {
      calibcore::raiseError("Base calibration %s camera %zu: %s", source.path.c_str(), index,
                            problem.c_str());
    }
  }
  int width = -1, height = -1;
  imageSizeOf(camera, index, source, width, height);
  for (size_t k = 0; k < coefficients; ++k) {
    param[static_cast<Eigen::Index>(4 + k)] =
        readCalibrationNumber(camera, "distortionCoefficients", static_cast<int>(k));
  }
  if (extra > 0) {
    param[4] = readCalibrationNumber(camera, "xi", -1);
    param[5] = readCalibrationNumber(camera, "alpha", -1);
  }
  // The engine's rules for its calibration.json: a principal point outside
  // the images, intrinsics that cannot describe them, a distortion that
  // folds them. The tool's models map onto the engine's (radial-tangential:
  // Brown-Conrady's first eight).
  tracker::CameraDefinition definition;
  definition.focalLengthX = param[0];
  definition.focalLengthY = param[1];
  definition.principalPointX = param[2];
  definition.principalPointY = param[3];
  definition.model = coefficients == 8  ? tracker::CameraModel::BROWN_CONRADY
                     : coefficients > 0 ? tracker::CameraModel::KANNALA_BRANDT
                                        : tracker::CameraModel::PINHOLE;
  definition.distortionCoefficients.assign(param.data() + 4, param.data() + 4 + coefficients);
  std::string problem = util::principalPointProblem(definition, width, height);
  if (problem.empty()) {
    problem = extra > 0 ? util::cameraDefinitionProblem(
                              definition, doubleSphereMap(param[4], param[5]), width, height)
                        : util::cameraDefinitionProblem(definition, width, height);
  }
  if (!problem.empty()) {
    calibcore::raiseError("Base calibration %s camera %zu: %s", source.path.c_str(), index,
                          problem.c_str());
  }
  return calibcore::CameraVariant::fromParameters(modelIndex, param);
}

template <typename Vector>
void readElements(const json &sensor, const char *key, Vector &target) {
  if (!sensor.contains(key)) return;
  const json &values = sensor.at(key);
  for (Eigen::Index k = 0; k < target.size(); ++k) {
    target[k] = values.at(static_cast<size_t>(k)).template get<double>();
  }
}

// "calibrationBias" when present, else the bias of "additiveBias" with a zero
// scale correction: the writer records only the additive bias.
template <typename Bias>
void readBias(const json &sensor, Bias &bias) {
  if (sensor.contains("calibrationBias")) {
    readElements(sensor, "calibrationBias", bias.getParam());
  } else if (sensor.contains("additiveBias")) {
    bias.getParam().setZero();
    auto head = bias.getParam().template head<3>();
    Eigen::Vector3d additive;
    readElements(sensor, "additiveBias", additive);
    head = additive;
  }
}

// No rig is a kilometre wide: an IMU-to-camera translation (and so one
// between two cameras) beyond that is a typing error or another unit.
void checkRigTranslation(const json &camera, size_t index, const BaseSource &source) {
  const json &rows = camera.at("imuToCamera");
  const Eigen::Vector3d translation(rows[0][3].get<double>(), rows[1][3].get<double>(),
                                    rows[2][3].get<double>());
  const std::string far = util::rigTranslationProblem(translation);
  if (!far.empty()) {
    calibcore::raiseError("Base calibration %s camera %zu: imuToCamera %s", source.path.c_str(),
                          index, far.c_str());
  }
}

void checkCameraToCamera(const std::vector<calibcore::SE3d> &cameraToImu,
                         const BaseSource &source) {
  for (size_t i = 0; i < cameraToImu.size(); ++i) {
    for (size_t j = i + 1; j < cameraToImu.size(); ++j) {
      const std::string far =
          util::rigTranslationProblem((cameraToImu[j].inverse() * cameraToImu[i]).translation());
      if (!far.empty()) {
        calibcore::raiseError(
            "Base calibration %s cameras %zu and %zu: the transform from one to the other (by "
            "their imuToCamera) %s",
            source.path.c_str(), i, j, far.c_str());
      }
    }
  }
}

void readDocument(const json &document, calibcore::Calibration<double> &calibration,
                  const BaseSource &source) {
  if (!document.is_object()) calibcore::raiseError("Calibration document is not a JSON object.");
  if (document.contains("cameras")) {
    const json &cameras = document.at("cameras");
    if (!cameras.is_array()) calibcore::raiseError("Calibration field `cameras` is not an array.");
    for (size_t index = 0; index < cameras.size(); ++index) {
      const json &camera = cameras[index];
      if (!camera.is_object()) calibcore::raiseError("Calibration camera is not an object.");
      if (camera.contains("imuToCamera")) {
        calibration.T_i_c.push_back(readInverseTransform(
            camera, "imuToCamera", " camera " + std::to_string(index), source));
        checkRigTranslation(camera, index, source);
      }
      calibration.intrinsics.push_back(readCamera(camera, index, source));
      if (camera.contains("vignette")) {
        const json &knots = camera.at("vignette");
        if (!knots.is_array())
          calibcore::raiseError("Calibration field `vignette` is not an array.");
        calibcore::VignetteSpline<double> spline(VIGNETTE_KNOT_INTERVAL, 0);
        for (const json &knot : knots) spline.knotsPushBack(knot.get<double>());
        calibration.vignette.push_back(spline);
      }
    }
  }
  checkCameraToCamera(calibration.T_i_c, source);
  if (document.contains("imuToOutput")) {
    calibration.T_i_output = readInverseTransform(document, "imuToOutput", "", source);
  } else if (!calibration.T_i_c.empty()) {
    calibration.T_i_output = calibration.T_i_c.front();
  } else {
    const char *message = "Calibration has no `imuToOutput` and no camera with `imuToCamera`.";
    std::fprintf(stderr, "Quorvex ERROR: %s\n", message);
    std::fflush(stderr);
    throw std::out_of_range(std::string("Quorvex ") + message);
  }
  if (document.contains("gyroscope")) {
    const json &gyroscope = document.at("gyroscope");
    if (gyroscope.contains("updateRate")) {
      calibration.imu_rate_hz = gyroscope.at("updateRate").get<double>();
    }
    readBias(gyroscope, calibration.gyro_calibration);
    readElements(gyroscope, "biasStd", calibration.gyroscope_bias_std);
    readElements(gyroscope, "noiseStd", calibration.gyroscope_noise_std);
  }
  if (document.contains("accelerometer")) {
    const json &accelerometer = document.at("accelerometer");
    readBias(accelerometer, calibration.accel_calibration);
    readElements(accelerometer, "biasStd", calibration.accelerometer_bias_std);
    readElements(accelerometer, "noiseStd", calibration.accelerometer_noise_std);
  }
}

}  // namespace

void readBaseCalibration(const std::string &path, calibcore::Calibration<double> &calibration,
                         int32_t imageWidth, int32_t imageHeight) {
  std::ifstream in(path);
  if (!in.is_open()) calibcore::raiseError("Could not read base calibration %s", path.c_str());
  json document;
  std::string error;
  if (!util::parseJsonDocument(in, document, error)) {
    calibcore::raiseError("Malformed base calibration %s: %s", path.c_str(), error.c_str());
  }
  try {
    readDocument(document, calibration, BaseSource{path, imageWidth, imageHeight});
  } catch (const json::exception &e) {
    // A value of the wrong type or an array too short for what is read.
    calibcore::raiseError("Base calibration %s: %s", path.c_str(), e.what());
  }
}

}  // namespace calibration
}  // namespace quorvex
