/*
 * Turns a JSON calibration document into the camera list, lidar list, transforms and sensor biases
 * of a CommandLineParameters record. readCalibrationJson parses the stream and passes the root
 * object to readDocument, which builds each camera and lidar with readCamera and readLidar and
 * then reads the document-wide fields. The small helpers check a value's type, size or range
 * before converting it, and put the document's name into the error. Nearly all problems are thrown
 * as errors; an imprecise magnetometer rotation, absent focal lengths or image sizes, and an
 * unusual forward axis only give a warning. The record is filled as reading goes on, so an error
 * in a later field leaves the earlier ones already written.
 */
#include "parameters/calibration_reader.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <istream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "parameters/command_line.hpp"
#include "util/camera_definition_check.hpp"
#include "util/json_document.hpp"
#include "util/lidar_model.hpp"
#include "util/logging.hpp"
#include "util/matrix_json.hpp"

namespace {

using nlohmann::json;

// The largest image side, in pixels, that a calibration may give.
constexpr int MAX_IMAGE_SIDE = 65535;

// Both tests are needed: a mirror matrix is orthogonal but has determinant -1, and a sheared one
// can have determinant 1 without being orthogonal. For uniform scale the determinant is the
// stricter test: a factor of 1.001 gives 1.003003, which fails, although its orthogonality error
// of about 0.0035 would pass. A NaN entry fails too, since comparisons with NaN are false.
bool isRotation(const Eigen::Matrix3d &rotation) {
  return std::abs(rotation.determinant() - 1.0) <= 0.001 &&
         (rotation * rotation.transpose() - Eigen::Matrix3d::Identity()).norm() <= 0.01;
}

// Repairs the matrix in place by a round trip through a unit quaternion, or leaves it as it was
// and warns; it does not throw, unlike checkRigidTransform. For example, twice the identity gives
// a quaternion with only w set, about 1.32; normalizing makes w 1, and the matrix becomes the
// identity.
void checkRotation(Eigen::Matrix3d &rotation, const std::string &label) {
  if (isRotation(rotation)) return;
  // Eigen's conversion is the trace-based method, from the largest diagonal
  // element when the trace is not positive.
  Eigen::Quaterniond quaternion(rotation);
  const double norm = quaternion.norm();
  // Dividing by a zero norm would fill the quaternion with NaN. A NaN norm also fails this
  // comparison.
  if (norm > 0.0) quaternion.coeffs() /= norm;
  const Eigen::Matrix3d normalized = quaternion.toRotationMatrix();
  // The result is tested before it replaces the input, so a matrix with NaN entries stays as given
  // and gets the second warning.
  if (isRotation(normalized)) {
    rotation = normalized;
    util::logWarn("Calibration: %s has invalid rotation matrix (automatically normalized)",
                  label.c_str());
  } else {
    util::logWarn("Calibration: %s has invalid rotation matrix!", label.c_str());
  }
}

// A transform between two sensors of the rig: a rotation that is none, or a
// bottom row other than 0 0 0 1, would skew every pose built on it.
void checkRigidTransform(const Eigen::Matrix4d &transform, const std::string &owner,
                         const char *key, const std::string &name) {
  // An empty string means that the transform is acceptable. The owner brings its own leading
  // space, as in " camera 0", and is empty for a transform of the whole document, so the message
  // reads well in both cases.
  const std::string problem = util::rigidTransformProblem(transform);
  if (!problem.empty()) {
    util::throwUnboundedError("%s%s: %s %s", name.c_str(), owner.c_str(), key, problem.c_str());
  }
}

// A matrix of the document; its errors name the document and what it belongs to.
Eigen::Matrix4d matrix4(const json &object, const std::string &key, const std::string &owner,
                        const std::string &name) {
  // Only runtime errors are caught here. Exceptions of the JSON library do not derive from
  // std::runtime_error, so they pass on to the handler in readCalibrationJson. Nothing follows the
  // catch block, so the function relies on throwUnboundedError not returning.
  try {
    return readJsonMatrix4(object, key);
  } catch (const std::runtime_error &e) {
    util::throwUnboundedError("%s%s: %s", name.c_str(), owner.c_str(),
                              util::errorReason(e).c_str());
  }
}

// As matrix4, but without an owner: its one caller reads a field at the top level of the document.
Eigen::Matrix3d matrix3(const json &object, const std::string &key, const std::string &name) {
  try {
    return readJsonMatrix3(object, key);
  } catch (const std::runtime_error &e) {
    util::throwUnboundedError("%s: %s", name.c_str(), util::errorReason(e).c_str());
  }
}

// The JSON library's conversion error names neither the key nor the document.
template <class T>
T valueOf(const json &object, const std::string &key, const std::string &name) {
  // The key must exist, as at() throws otherwise; callers test contains() first.
  const json &value = object.at(key);
  // bool has to be split off first, because std::is_integral_v is true for it as well. Numbers are
  // not taken as booleans: 1 or 0 for a flag is refused.
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) {
      util::throwUnboundedError("%s: Field `%s` must be true or false.", name.c_str(), key.c_str());
    }
  } else {
    if (!value.is_number()) {
      util::throwUnboundedError("%s: Field `%s`: type must be number, but is %s", name.c_str(),
                                key.c_str(), value.type_name());
    }
    // Converting a number outside the integer range would be undefined.
    if constexpr (std::is_integral_v<T>) {
      const double number = value.get<double>();
      if (!(number >= std::numeric_limits<T>::min() && number <= std::numeric_limits<T>::max())) {
        util::throwUnboundedError("%s: Field `%s` is out of range.", name.c_str(), key.c_str());
      }
    }
  }
  return value.get<T>();
}

// Image sides are whole pixel counts; everything that allocates per pixel
// relies on this bound.
int32_t imageSizeOf(const json &object, const std::string &key, size_t camera,
                    const std::string &name) {
  // A value that is not a number is read as 0.0 so that no conversion is attempted on it, and is
  // then refused below.
  const json &value = object.at(key);
  const double number = value.is_number() ? value.get<double>() : 0.0;
  // The value is judged as a double, so 640 and 640.0 both pass while 640.5, 0 and 65536 are
  // refused. After this test the cast to int32_t is exact.
  if (!value.is_number() || !(number >= 1 && number <= MAX_IMAGE_SIDE) ||
      number != std::floor(number)) {
    util::throwUnboundedError(
        "%s: Field `%s` of camera %zu must be a whole number of pixels from 1 to %d, got %s.",
        name.c_str(), key.c_str(), camera, MAX_IMAGE_SIDE, value.dump().c_str());
  }
  return static_cast<int32_t>(number);
}

// An absent key leaves the field's default. A key that holds null counts as present, so valueOf
// refuses it.
template <class T>
void readOptional(const json &object, const std::string &key, T &field, const std::string &name) {
  if (object.contains(key)) field = valueOf<T>(object, key, name);
}

// An empty array is valid here and gives an empty list; a caller that needs a certain count must
// check it itself. One entry of another type, null included, refuses the whole list.
std::vector<double> numberList(const json &object, const std::string &key,
                               const std::string &name) {
  const json &value = object.at(key);
  if (!value.is_array()) {
    util::throwUnboundedError("%s: Field `%s` must be an array of numbers.", name.c_str(),
                              key.c_str());
  }
  std::vector<double> numbers;
  for (const json &entry : value) {
    if (!entry.is_number()) {
      util::throwUnboundedError("%s: Field `%s` must be an array of numbers.", name.c_str(),
                                key.c_str());
    }
    numbers.push_back(entry.get<double>());
  }
  return numbers;
}

// An absent key leaves the field untouched instead of resetting it, so a value set before this
// document was read survives. The size is checked before numberList runs, which keeps the three
// indices below in range.
void readVector3(const json &object, const std::string &key, Eigen::Vector3d &field,
                 const std::string &name) {
  if (!object.contains(key)) return;
  const json &value = object.at(key);
  if (!value.is_array() || value.size() != 3) {
    util::throwUnboundedError("Failed to parse %s field `%s`, expected vector with 3 values.",
                              name.c_str(), key.c_str());
  }
  const std::vector<double> numbers = numberList(object, key, name);
  field = Eigen::Vector3d(numbers[0], numbers[1], numbers[2]);
}

// Model name to model code; false for an unknown name.
bool mapModel(const std::string &name, api::CameraCalibration &camera, bool &fisheye) {
  using tracker::CameraModel;
  // The distortion coefficients must already be in the camera, because the choice of model can
  // depend on how many there are.
  fisheye = false;
  if (name == "kannala-brandt4" || name == "kannala-brandt18") {
    camera.model = CameraModel::KANNALA_BRANDT;
    fisheye = true;
  } else if (name == "omnidir") {
    camera.model = CameraModel::OMNIDIR;
    fisheye = true;
  } else if (name == "brown-conrady") {
    // Has to come before the plain "pinhole" branch, which would otherwise take the name whatever
    // the count. A "pinhole" with 8 coefficients becomes BROWN_CONRADY; one with 3 stays PINHOLE.
    camera.model = CameraModel::BROWN_CONRADY;
  } else if (name == "pinhole" && camera.distortionCoefficients.size() == 8) {
    camera.model = CameraModel::BROWN_CONRADY;
  } else if (name.rfind("RS2_", 0) == 0) {
    // Any name that starts with "RS2_" lands here. Its coefficients are dropped, so the later
    // count check sees 0 and accepts the camera whatever list the document gave.
    camera.model = CameraModel::PINHOLE;
    camera.distortionCoefficients.clear();
  } else if (name == "pinhole") {
    camera.model = CameraModel::PINHOLE;
  } else {
    return false;
  }
  return true;
}

// The coefficient counts the camera models take (tracker/camera), after
// mapModel; empty when the count fits. A pinhole's list of zeros is no
// distortion, whatever its length.
std::string acceptedDistortionCounts(const api::CameraCalibration &camera) {
  using tracker::CameraModel;
  const std::vector<double> &c = camera.distortionCoefficients;
  const size_t n = c.size();
  // The returned text goes straight into the error message of readCamera. For example, a pinhole
  // with five zeros is accepted, but with one of the five nonzero it yields "0 or 3".
  // BROWN_CONRADY and OMNIDIR do not accept an empty list.
  switch (camera.model) {
    case CameraModel::PINHOLE:
      if (n == 0 || n == 3 || std::all_of(c.begin(), c.end(), [](double v) { return v == 0.0; })) {
        return std::string();
      }
      return "0 or 3";
    case CameraModel::KANNALA_BRANDT:
      return n == 0 || n == 4 || n == 18 ? std::string() : "0, 4 or 18";
    case CameraModel::BROWN_CONRADY:
      return n == 8 || n == 14 ? std::string() : "8 or 14";
    case CameraModel::OMNIDIR:
      return n == 6 ? std::string() : "6";
    // mapModel does not assign this model, so no count is laid down for it.
    case CameraModel::CYLINDRICAL:
      break;
  }
  return std::string();
}

// Checked here, where the document is named, by the rule the calibration
// tool's base calibration shares: intrinsics that cannot describe the image
// of the size the document gives, a distortion that folds it.
void checkDescribesImage(const api::CameraCalibration &camera, size_t index,
                         const std::string &name) {
  // Needs the final model and coefficients, so it runs after mapModel, and only for a camera whose
  // two image sides were given. Intrinsics that the document left out are passed on as -1. The
  // field of view is not copied, as the document does not set it.
  tracker::CameraDefinition definition;
  definition.focalLengthX = camera.focalLengthX;
  definition.focalLengthY = camera.focalLengthY;
  definition.principalPointX = camera.principalPointX;
  definition.principalPointY = camera.principalPointY;
  definition.model = camera.model;
  definition.distortionCoefficients = camera.distortionCoefficients;
  const std::string problem =
      util::cameraDefinitionProblem(definition, camera.imageWidth, camera.imageHeight);
  if (!problem.empty()) {
    util::throwUnboundedError("%s camera %zu: %s", name.c_str(), index, problem.c_str());
  }
}

// The order of steps matters: the coefficients are read before mapModel, which may inspect or
// clear them; their count is checked against the model that mapModel chose; and the image check
// comes last, since it needs all of these. The index serves only the messages. The fisheye flag is
// handed back to readDocument, which decides whether this camera's position in the list makes it
// count.
api::CameraCalibration readCamera(const json &object, size_t index, bool &fisheye,
                                  const std::string &name) {
  if (!object.is_object())
    util::throwUnboundedError("%s: Camera %zu is not an object.", name.c_str(), index);
  api::CameraCalibration camera;
  if (!object.contains("imuToCamera")) {
    util::throwUnboundedError("%s: Field `imuToCamera` is missing for camera %zu.", name.c_str(),
                              index);
  }
  const std::string owner = util::formatString(" camera %zu", index);
  camera.imuToCamera = matrix4(object, "imuToCamera", owner, name);
  checkRigidTransform(camera.imuToCamera, owner, "imuToCamera", name);
  // The rigid check above covers the rotation and the bottom row; this one limits the length of
  // the translation column.
  const std::string far = util::rigTranslationProblem(camera.imuToCamera.topRightCorner<3, 1>());
  if (!far.empty()) {
    util::throwUnboundedError("%s camera %zu: imuToCamera %s", name.c_str(), index, far.c_str());
  }
  if (!object.contains("model")) {
    util::throwUnboundedError(
        "%s: Field `model` missing for camera %zu. For no distortion use `pinhole`.", name.c_str(),
        index);
  }
  // The type is tested before the conversion so that the error can name the camera, which the JSON
  // library's own exception would not.
  const json &model = object.at("model");
  if (!model.is_string()) {
    util::throwUnboundedError("%s: Field `model` of camera %zu is not a string.", name.c_str(),
                              index);
  }
  // A NUL would cut the name in the refusal of an unknown model.
  if (model.get<std::string>().find('\0') != std::string::npos) {
    util::throwUnboundedError("%s: Field `model` of camera %zu holds a NUL character; remove it.",
                              name.c_str(), index);
  }
  // Only a warning, because focal lengths may also arrive with each frame; a missing one stays at
  // -1.
  if (!object.contains("focalLengthX") || !object.contains("focalLengthY")) {
    util::logWarn(
        "%s: Field `focalLengthX` or `focalLengthY` is missing for camera %zu.\n"
        "  Focal lengths must be provided either in the calibration or per each frame.",
        name.c_str(), index);
  }
  // Intrinsics are pixels of the calibrated image: a given one of 0 or less
  // (or NaN) can never be right.
  const std::pair<const char *, double *> intrinsics[] = {
      {"focalLengthX", &camera.focalLengthX},
      {"focalLengthY", &camera.focalLengthY},
      {"principalPointX", &camera.principalPointX},
      {"principalPointY", &camera.principalPointY}};
  // Each entry points into the camera built above, so the loop writes the fields directly. Absent
  // keys are skipped before the value check, which would otherwise see the default of -1.
  for (const auto &[key, field] : intrinsics) {
    if (!object.contains(key)) continue;
    *field = valueOf<double>(object, key, name);
    const std::string problem = util::intrinsicValueProblem(key, *field);
    if (!problem.empty()) {
      util::throwUnboundedError("%s camera %zu: %s", name.c_str(), index, problem.c_str());
    }
  }
  readOptional(object, "shutterRollTimeSeconds", camera.shutterRollTimeSeconds, name);
  readOptional(object, "rollingShutterLeftToRight", camera.rollingShutterLeftToRight, name);
  readOptional(object, "imuToCameraShiftSeconds", camera.imuToCameraShiftSeconds, name);
  // Both spellings are accepted. If a document has both, the second one read,
  // "distortionCoefficient", replaces the whole list of the first.
  for (const char *key : {"distortionCoefficients", "distortionCoefficient"}) {
    if (object.contains(key)) camera.distortionCoefficients = numberList(object, key, name);
  }
  const std::string modelName = model.get<std::string>();
  // May change the coefficient list as well as set the model and the fisheye flag, so nothing
  // before this point may rely on the final list.
  if (!mapModel(modelName, camera, fisheye)) {
    util::throwUnboundedError(
        "Unknown camera model `%s` in %s. To disable distortion set the model to "
        "\"pinhole\" and remove \"distortionCoefficients\" field.",
        modelName.c_str(), name.c_str());
  }
  // Checked here, not when the first frame builds the camera model, so
  // that the error names this document rather than a line of a recording.
  const std::string counts = acceptedDistortionCounts(camera);
  if (!counts.empty()) {
    util::throwUnboundedError(
        "%s camera %zu: the `%s` model takes %s distortion coefficients, got %zu.", name.c_str(),
        index, modelName.c_str(), counts.c_str(), camera.distortionCoefficients.size());
  }
  // The sides are taken only as a pair: with just one of them present neither is read, both stay
  // at -1, the intrinsics are not checked against an image, and a warning is logged.
  if (object.contains("imageWidth") && object.contains("imageHeight")) {
    camera.imageWidth = imageSizeOf(object, "imageWidth", index, name);
    camera.imageHeight = imageSizeOf(object, "imageHeight", index, name);
    checkDescribesImage(camera, index, name);
  } else {
    util::logWarn("Camera #%zu in %s is missing `imageWidth` and `imageHeight` fields.", index,
                  name.c_str());
  }
  return camera;
}

// Follows the pattern of readCamera: transform first, then a model name that must be a string
// without NUL. The transform is checked for rigidity, but the limit on translation length is
// applied to cameras only.
odometry::LidarMount readLidar(const json &object, size_t index, const std::string &name) {
  if (!object.is_object())
    util::throwUnboundedError("%s: Lidar %zu is not an object.", name.c_str(), index);
  odometry::LidarMount lidar;
  lidar.imuToLidar = matrix4(object, "imuToLidar", util::formatString(" lidar %zu", index), name);
  checkRigidTransform(lidar.imuToLidar, util::formatString(" lidar %zu", index), "imuToLidar",
                      name);
  if (!object.contains("model") || !object.at("model").is_string()) {
    util::throwUnboundedError("%s: Field `model` of lidar %zu is missing or not a string.",
                              name.c_str(), index);
  }
  if (object.at("model").get<std::string>().find('\0') != std::string::npos) {
    util::throwUnboundedError("%s: Field `model` of lidar %zu holds a NUL character; remove it.",
                              name.c_str(), index);
  }
  // The model is kept as a code; readDocument compares these codes to refuse a second lidar of the
  // same model.
  lidar.model = lidarModelFromName(object.at("model").get<std::string>());
  return lidar;
}

// Each pair of cameras is one rig too: camera i to camera j, from their
// IMU-to-camera transforms.
void checkCameraToCamera(
    const std::vector<api::CameraCalibration, Eigen::aligned_allocator<api::CameraCalibration>>
        &cameras,
    const std::string &name) {
  // Each unordered pair is checked once. The reverse transform has a translation of the same
  // length, since a rotation does not change length.
  for (size_t i = 0; i < cameras.size(); ++i) {
    for (size_t j = i + 1; j < cameras.size(); ++j) {
      const Eigen::Matrix4d &a = cameras[i].imuToCamera;
      const Eigen::Matrix4d &b = cameras[j].imuToCamera;
      // With p_i = A p + a and p_j = B p + b, camera i maps to camera j with translation b - B A^T
      // a. The transpose stands for the inverse, which holds because readCamera has already
      // checked both transforms as rigid. For example, with both rotations the identity, a = (0.1,
      // 0, 0) and b = (-0.1, 0, 0), the result is (-0.2, 0, 0), a distance of 0.2.
      const Eigen::Vector3d translation =
          b.topRightCorner<3, 1>() -
          b.topLeftCorner<3, 3>() * a.topLeftCorner<3, 3>().transpose() * a.topRightCorner<3, 1>();
      const std::string far = util::rigTranslationProblem(translation);
      if (!far.empty()) {
        util::throwUnboundedError(
            "%s cameras %zu and %zu: the transform from one to the other (by their imuToCamera) "
            "%s",
            name.c_str(), i, j, far.c_str());
      }
    }
  }
}

// Declared ahead because readCalibrationJson calls it, while its body stands further down in the
// reopened unnamed namespace.
void readDocument(CommandLineParameters &target, const json &document, const std::string &name);

}  // namespace

std::string calibrationName(const CommandLineParameters &target) {
  return target.calibrationSource.empty() ? "the calibration text" : target.calibrationSource;
}

void readCalibrationJson(CommandLineParameters &target, std::istream &stream) {
  const std::string name = calibrationName(target);
  json document;
  std::string error;
  util::RepeatedJsonKey repeated;
  // Syntax errors, numbers beyond double range (1e309) and nesting deeper
  // than the bound all mean a malformed document.
  if (!util::parseJsonDocument(stream, document, error, true, util::MAX_JSON_DEPTH, &repeated)) {
    // The later value would replace the earlier without a word.
    if (repeated.firstLine > 0) {
      util::throwUnboundedError("%s gives `%s` twice, on lines %d and %d: keep one.", name.c_str(),
                                repeated.path.c_str(), repeated.firstLine, repeated.secondLine);
    }
    // The library's own tag says nothing to a reader.
    if (error.rfind("[json.exception.", 0) == 0 && error.find("] ") != std::string::npos) {
      error = error.substr(error.find("] ") + 2);
    }
    util::throwUnboundedError("%s is not valid JSON: %s", name.c_str(), error.c_str());
  }
  // An array or a bare number is valid JSON too. contains() returns false for such a value, so
  // without this test readDocument would take it for a document with no fields and report nothing.
  if (!document.is_object()) {
    util::throwUnboundedError("%s is not a JSON object of calibration fields.", name.c_str());
  }
  // Every value is checked before it is converted; should the JSON library
  // still object, its exception becomes the project's error.
  try {
    // Only the JSON library's exceptions are caught; errors thrown by the checks already name the
    // document and pass through unchanged.
    readDocument(target, document, name);
  } catch (const json::exception &e) {
    util::throwUnboundedError("%s: %s", name.c_str(), e.what());
  }
}

namespace {

void readDocument(CommandLineParameters &target, const json &document, const std::string &name) {
  odometry::Parameters &parameters = target.parameters;

  // Cleared before the key is looked up, so a document without cameras leaves an empty list, not
  // the one from an earlier document. A null `cameras` counts as absent; a null `lidars` below is
  // refused as not being an array.
  target.cameras.clear();
  if (document.contains("cameras") && !document.at("cameras").is_null()) {
    const json &cameras = document.at("cameras");
    if (!cameras.is_array())
      util::throwUnboundedError("%s: Field `cameras` is not an array.", name.c_str());
    for (size_t i = 0; i < cameras.size(); ++i) {
      bool fisheye = false;
      target.cameras.push_back(readCamera(cameras[i], i, fisheye, name));
      // Only the first two cameras count, so a fisheye at index 2 or above does not set the flag.
      // The flag is only switched on here, so a value of true set earlier stays.
      if (fisheye && i < 2) parameters.tracker.fisheyeCameras = true;
    }
    // Compares cameras with one another, so it has to wait until all of them are read.
    checkCameraToCamera(target.cameras, name);
  }

  parameters.lidars.clear();
  if (document.contains("lidars")) {
    const json &lidars = document.at("lidars");
    if (!lidars.is_array())
      util::throwUnboundedError("%s: Field `lidars` is not an array.", name.c_str());
    std::set<int32_t> models;
    for (size_t j = 0; j < lidars.size(); ++j) {
      const odometry::LidarMount lidar = readLidar(lidars[j], j, name);
      // insert() reports false in its second member when the code is already in the set. The lidar
      // is appended only after this, so the list holds no duplicate model.
      if (!models.insert(lidar.model).second) {
        util::throwUnboundedError(
            "%s: Lidar %zu has the model of an earlier lidar; two lidars of one "
            "model are not supported.",
            name.c_str(), j);
      }
      parameters.lidars.push_back(lidar);
    }
  }

  const bool hasOutput = document.contains("imuToOutput");
  // Without the key the transform goes back to the identity, unlike the vectors below, which keep
  // their earlier values.
  parameters.imuToOutput =
      hasOutput ? matrix4(document, "imuToOutput", "", name) : Eigen::Matrix4d::Identity();
  checkRigidTransform(parameters.imuToOutput, "", "imuToOutput", name);
  parameters.imuToMagnetometer = document.contains("imuToMagnetometer")
                                     ? matrix3(document, "imuToMagnetometer", name)
                                     : Eigen::Matrix3d::Identity();
  // A slightly imprecise rotation is repaired and one that cannot be is kept with a warning,
  // whereas a bad imuToOutput ends the reading.
  checkRotation(parameters.imuToMagnetometer, "imuToMagnetometer");

  readVector3(document, "imuToGnss", parameters.imuToGnss, name);
  readVector3(document, "imuForward", parameters.imuForward, name);
  // Compared only when the document gives both, as a default on either side would say nothing
  // about the document's convention.
  if (hasOutput && document.contains("imuForward")) {
    const Eigen::Vector3d firstRow = parameters.imuToOutput.block<1, 3>(0, 0).transpose();
    const Eigen::Vector3d &forward = parameters.imuForward;
    // A relative comparison of squared lengths, equal to a tolerance of 1e-12 on the length. With
    // a first row of (1, 0, 0), a forward vector of (0, 1, 0) gives 2 and warns, and so does (2,
    // 0, 0) with 1: length matters as well as direction. The strict sign keeps two identical
    // vectors quiet, even zero ones.
    if ((firstRow - forward).squaredNorm() >
        1e-24 * std::min(firstRow.squaredNorm(), forward.squaredNorm())) {
      util::logWarn(
          "It is recommended to use IMU to FRD (Front-Right-Down) convention for imuToOutput. In "
          "such case the first row of imuToOutput should be equal to imuForward vector.");
    }
  }

  const std::pair<const char *, Eigen::Vector3d *> biases[] = {
      {"accelerometer", &parameters.accelerometerAdditiveBias},
      {"gyroscope", &parameters.gyroscopeAdditiveBias},
      {"magnetometer", &parameters.magnetometerAdditiveBias}};
  for (const auto &[key, bias] : biases) {
    if (!document.contains(key)) continue;
    const json &sensor = document.at(key);
    // A sensor entry that is not an object is passed over without an error. Inside an object,
    // `additiveBias` may be absent, which keeps the earlier bias, but if given it must be three
    // numbers.
    if (sensor.is_object()) readVector3(sensor, "additiveBias", *bias, name);
  }
}

}  // namespace
