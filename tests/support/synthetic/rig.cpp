/*
 * Turns camera calibration files into a Rig or RigCamera and writes them back in either form. Both
 * readers check image size and focal lengths before they build the shared tracker camera, and both
 * end with a mounting whose rotation is exactly orthogonal. The EuRoC path inverts the file's
 * camera-to-body matrix, while the calibration.json path already gets body-to-camera. The writers
 * take their numbers from the built model's definition, not from the file once read, so they must
 * fit the model's coefficient list to what each format can hold. Input or models that do not fit
 * raise an error.
 */
#include "synthetic/rig.hpp"

#include <cmath>
#include <fstream>
#include <iomanip>
#include <ostream>
#include <sstream>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>
#include <opencv2/core/persistence.hpp>

#include "parameters/command_line.hpp"
#include "util/logging.hpp"
#include "util/matrix_json.hpp"

namespace synthetic {

namespace {

// A missing key is not a sequence and yields no values, so the one count check below also catches
// absence. An item that is not a number ends the reading: [458, 457, x, 248] gives two values and
// fails a count of 4.
std::vector<double> readNumbers(const cv::FileNode &node, const std::string &path,
                                const std::string &key, size_t count) {
  std::vector<double> values;
  if (node.isSeq()) {
    for (const cv::FileNode &item : node) {
      if (!item.isReal() && !item.isInt()) break;
      values.push_back(static_cast<double>(item));
    }
  }
  // YAML can spell infinities and NaN as real numbers, which would pass the type test above.
  bool finite = true;
  for (double v : values) finite = finite && std::isfinite(v);
  if (values.size() != count || !finite) {
    throw util::makeError(path + ": `" + key + "` must be " + std::to_string(count) + " numbers");
  }
  return values;
}

// The shared_ptr takes over the pointer that release() gives up, so copies of a RigCamera share
// one constant model.
std::shared_ptr<const tracker::Camera> createModel(const tracker::Camera::Definition &definition,
                                                   int width, int height) {
  return std::shared_ptr<const tracker::Camera>(
      tracker::Camera::create(definition, width, height).release());
}

// Image sizes a renderer can hold a ray table for (16 bytes per pixel).
constexpr int MAX_SIDE = 8192;
// At 16 bytes each this is a table of 256 MiB. The limit is separate from the side limit: 8192 x
// 2048 just fits, 8192 x 8192 does not.
constexpr long long MAX_PIXELS = 4096LL * 4096;

// Takes doubles because YAML numbers arrive as such. The side limits come before the casts, so
// these stay in range; 752.5 fails the floor comparison.
bool sensibleSize(double width, double height) {
  return width >= 1 && height >= 1 && width <= MAX_SIDE && height <= MAX_SIDE &&
         width == std::floor(width) && height == std::floor(height) &&
         static_cast<long long>(width) * static_cast<long long>(height) <= MAX_PIXELS;
}

// Orthogonality alone would accept a mirror such as diag(1, 1, -1); the determinant test refuses
// it. The tolerance of 1e-3 leaves room for matrices rounded to a few decimals.
bool isRigid(const Eigen::Matrix4d &m) {
  const Eigen::Matrix3d r = m.topLeftCorner<3, 3>();
  return m.allFinite() && (r * r.transpose() - Eigen::Matrix3d::Identity()).norm() < 1e-3 &&
         std::abs(r.determinant() - 1.0) < 1e-3 &&
         m.row(3).isApprox(Eigen::RowVector4d(0, 0, 0, 1));
}

// Nearest rotation by SVD, so that a file's rounded matrix is exactly rigid.
Eigen::Isometry3d toIsometry(const Eigen::Matrix4d &m) {
  // A rounded rotation has singular values close to 1; multiplying U and V without them sets them
  // to exactly 1. This matters because Isometry3d inverts by transposing the rotation, which is
  // wrong for a matrix that is only nearly orthogonal.
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(m.topLeftCorner<3, 3>(),
                                        Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Isometry3d out = Eigen::Isometry3d::Identity();
  out.linear() = svd.matrixU() * svd.matrixV().transpose();
  out.translation() = m.topRightCorner<3, 1>();
  return out;
}

}  // namespace

// Gathers and checks the plain numbers first, then picks the distortion model, and builds the
// camera only when its definition is complete. Each error names the path.
RigCamera readEurocCamera(const std::string &path) {
  // OpenCV logs a line of its own for a file it cannot open.
  if (!std::ifstream(path)) throw util::makeError("cannot open " + path);
  cv::FileStorage fs;
  // OpenCV reports a syntax error with its own exception type; callers get the same kind of error
  // as for other bad files.
  try {
    fs.open(path, cv::FileStorage::READ);
  } catch (const cv::Exception &) {
    throw util::makeError("malformed camera sensor file " + path);
  }
  if (!fs.isOpened()) throw util::makeError("cannot open " + path);
  const std::vector<double> bodyFromSensor = readNumbers(fs["T_BS"]["data"], path, "T_BS", 16);
  const std::vector<double> intrinsics = readNumbers(fs["intrinsics"], path, "intrinsics", 4);
  const std::vector<double> resolution = readNumbers(fs["resolution"], path, "resolution", 2);
  // Without the key the camera is a plain pinhole, and coefficients in the file are not looked at.
  std::string distortionModel = "none";
  if (!fs["distortion_model"].empty()) {
    if (!fs["distortion_model"].isString()) {
      throw util::makeError(path + ": `distortion_model` must be text");
    }
    distortionModel = static_cast<std::string>(fs["distortion_model"]);
  }
  if (!fs["camera_model"].empty() && (!fs["camera_model"].isString() ||
                                      static_cast<std::string>(fs["camera_model"]) != "pinhole")) {
    throw util::makeError(path + ": only the `pinhole` camera model is supported");
  }

  RigCamera camera;
  // Has to come before the casts to int, which would cut off fractions unnoticed.
  if (!sensibleSize(resolution[0], resolution[1])) {
    throw util::makeError(path + ": bad `resolution`");
  }
  camera.width = static_cast<int>(resolution[0]);
  camera.height = static_cast<int>(resolution[1]);
  tracker::Camera::Definition d;
  d.focalLengthX = intrinsics[0];
  d.focalLengthY = intrinsics[1];
  d.principalPointX = intrinsics[2];
  d.principalPointY = intrinsics[3];
  if (!(d.focalLengthX > 0.0 && d.focalLengthY > 0.0)) {
    throw util::makeError(path + ": focal lengths must be positive");
  }
  if (distortionModel == "radial-tangential") {
    const std::vector<double> c =
        readNumbers(fs["distortion_coefficients"], path, "distortion_coefficients", 4);
    d.model = tracker::CameraModel::BROWN_CONRADY;
    // k1, k2, p1, p2, then k3 and the rational terms, all zero.
    d.distortionCoefficients = {c[0], c[1], c[2], c[3], 0.0, 0.0, 0.0, 0.0};
  } else if (distortionModel == "equidistant") {
    d.model = tracker::CameraModel::KANNALA_BRANDT;
    d.distortionCoefficients =
        readNumbers(fs["distortion_coefficients"], path, "distortion_coefficients", 4);
  } else if (distortionModel == "none") {
    d.model = tracker::CameraModel::PINHOLE;
  } else {
    throw util::makeError(path + ": unsupported distortion model `" + distortionModel + "`");
  }
  camera.model = createModel(d, camera.width, camera.height);

  // The file's list is row by row: entry 7 is row 1, column 3, the y translation.
  Eigen::Matrix4d t;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) t(r, c) = bodyFromSensor[4 * r + c];
  }
  if (!isRigid(t)) throw util::makeError(path + ": T_BS is not a rigid transform");
  // T_BS leads from camera to body, the rig stores body to camera. The rigidity test runs on the
  // raw matrix, since toIsometry would hide a scaled one.
  camera.imuToCamera = toIsometry(t).inverse();
  return camera;
}

Rig readCalibrationJsonRig(const std::string &path) {
  std::ifstream stream(path);
  if (!stream) throw util::makeError("cannot open " + path);
  CommandLineParameters parameters;
  readCalibrationJson(parameters, stream);
  Rig rig;
  double shiftSum = 0.0;
  for (size_t i = 0; i < parameters.cameras.size(); ++i) {
    const api::CameraCalibration &c = parameters.cameras[i];
    // Sizes below 1 are caught here, so the message of the next check concerns only sizes that are
    // too large.
    if (c.imageWidth < 1 || c.imageHeight < 1 || c.focalLengthX <= 0 || c.focalLengthY <= 0) {
      util::throwError("%s: camera %zu needs its image size and focal lengths", path.c_str(), i);
    }
    if (!sensibleSize(c.imageWidth, c.imageHeight)) {
      util::throwError("%s: camera %zu has an image size of %d x %d pixels", path.c_str(), i,
                       c.imageWidth, c.imageHeight);
    }
    tracker::Camera::Definition d;
    d.focalLengthX = c.focalLengthX;
    d.focalLengthY = c.focalLengthY;
    d.principalPointX = c.principalPointX;
    d.principalPointY = c.principalPointY;
    d.model = c.model;
    d.distortionCoefficients = c.distortionCoefficients;
    RigCamera camera;
    camera.width = c.imageWidth;
    camera.height = c.imageHeight;
    camera.model = createModel(d, camera.width, camera.height);
    camera.imuToCamera = toIsometry(c.imuToCamera);
    rig.cameras.push_back(camera);
    shiftSum += c.imuToCameraShiftSeconds;
  }
  if (rig.cameras.empty()) throw util::makeError(path + ": no cameras");
  // A Rig has one shift for all cameras, so differing ones are averaged: 0.004 and 0.006 become
  // 0.005. The check for no cameras above keeps the divisor from being zero.
  rig.imuToCameraShiftSeconds = shiftSum / static_cast<double>(rig.cameras.size());
  return rig;
}

void writeCalibrationJson(const Rig &rig, std::ostream &out) {
  nlohmann::json cameras = nlohmann::json::array();
  for (const RigCamera &camera : rig.cameras) {
    const tracker::Camera::Definition d = camera.definition();
    nlohmann::json c;
    c["focalLengthX"] = d.focalLengthX;
    c["focalLengthY"] = d.focalLengthY;
    c["principalPointX"] = d.principalPointX;
    c["principalPointY"] = d.principalPointY;
    // A copy, because the list may be shortened below.
    std::vector<double> coefficients = d.distortionCoefficients;
    switch (d.model) {
      case tracker::CameraModel::PINHOLE:
        c["model"] = "pinhole";
        break;
      case tracker::CameraModel::BROWN_CONRADY:
        c["model"] = "brown-conrady";
        // The model reports 14; the trailing thin-prism and tilt terms are
        // zero for every camera this library builds.
        if (coefficients.size() > 8) {
          bool zeroTail = true;
          for (size_t i = 8; i < coefficients.size(); ++i) zeroTail &= coefficients[i] == 0.0;
          if (zeroTail) coefficients.resize(8);
        }
        break;
      case tracker::CameraModel::KANNALA_BRANDT:
        // The coefficient count alone tells the two variants apart; the model enum is the same for
        // both.
        c["model"] = coefficients.size() == 18 ? "kannala-brandt18" : "kannala-brandt4";
        break;
      default:
        util::throwError("calibration.json of camera model %d is not supported",
                         static_cast<int>(d.model));
    }
    if (!coefficients.empty()) c["distortionCoefficients"] = coefficients;
    c["imageWidth"] = camera.width;
    c["imageHeight"] = camera.height;
    c["imuToCamera"] = util::matrixToJson(camera.imuToCamera.matrix());
    // The rig's single shift is repeated in each camera, so the average taken on reading gives it
    // back.
    if (rig.imuToCameraShiftSeconds != 0.0) {
      c["imuToCameraShiftSeconds"] = rig.imuToCameraShiftSeconds;
    }
    cameras.push_back(c);
  }
  nlohmann::json document;
  document["cameras"] = cameras;
  out << document.dump(2) << "\n";
}

// The text is put together in a stream of its own, so a model that does not fit raises before
// anything reaches `out`, and the caller's number format stays as it was.
void writeEurocCameraYaml(const RigCamera &camera, int index, double rate, std::ostream &out) {
  const tracker::Camera::Definition d = camera.definition();
  std::string distortion;
  std::vector<double> c = d.distortionCoefficients;
  if (d.model == tracker::CameraModel::BROWN_CONRADY) {
    // The format has room for four coefficients. The rest may be dropped only when zero, or the
    // file would describe another lens.
    for (size_t i = 4; i < c.size(); ++i) {
      if (c[i] != 0.0) util::throwError("only k1, k2, p1, p2 fit a EuRoC sensor file");
    }
    distortion = "radial-tangential";
    c.resize(4);
  } else if (d.model == tracker::CameraModel::KANNALA_BRANDT && c.size() == 4) {
    distortion = "equidistant";
  } else if (d.model == tracker::CameraModel::PINHOLE && c.empty()) {
    distortion = "none";
  } else {
    util::throwError("camera model %d does not fit a EuRoC sensor file", static_cast<int>(d.model));
  }
  const Eigen::Matrix4d t = camera.cameraToImu().matrix();
  std::ostringstream s;
  // 17 significant digits bring a double back unchanged when it is read again.
  s << std::setprecision(17);
  s << "%YAML:1.0\n"
    << "sensor_type: camera\n"
    << "comment: synthetic cam" << index << "\n"
    << "T_BS:\n  cols: 4\n  rows: 4\n  data: [";
  for (int i = 0; i < 16; ++i) s << (i ? ", " : "") << t(i / 4, i % 4);
  s << "]\n"
    << "rate_hz: " << rate << "\n"
    << "resolution: [" << camera.width << ", " << camera.height << "]\n"
    << "camera_model: pinhole\n"
    << "intrinsics: [" << d.focalLengthX << ", " << d.focalLengthY << ", " << d.principalPointX
    << ", " << d.principalPointY << "]\n"
    << "distortion_model: " << distortion << "\n"
    << "distortion_coefficients: [";
  for (size_t i = 0; i < c.size(); ++i) s << (i ? ", " : "") << c[i];
  s << "]\n";
  out << s.str();
}

}  // namespace synthetic
