/*
 * Turns a finished calibration into the JSON calibration document and delivers it.
 * writeCalibration derives the time shift, has calibrationToJson build the document, then sends
 * its text to the output path, else to a file under the work folder, else to stdout, and returns
 * the document in each case. Files go through RunFiles: one passed in is only added to, and its
 * commit is left to the caller, otherwise a local one is committed at once.
 */
#include "quorvex/calibration/calibration_writer.hpp"

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "calibcore/utils/error.hpp"

namespace quorvex {
namespace calibration {
namespace {

using nlohmann::json;

// Rows of [R t; 0 0 0 1], every value a floating-point number.
json transformRows(const calibcore::SE3d &T) {
  // The formula holds for a unit quaternion only. With w = z = sqrt(1/2) and x = y = 0, a quarter
  // turn about z, the rotation's first row comes out as 0 -1 0 and its second as 1 0 0.
  const Eigen::Quaterniond &q = T.unitQuaternion();
  const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
  const Eigen::Vector3d &t = T.translation();
  return json::array({
      {1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z), 2.0 * (x * z + w * y), t.x()},
      {2.0 * (x * y + w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x), t.y()},
      {2.0 * (x * z - w * y), 2.0 * (y * z + w * x), 1.0 - 2.0 * (x * x + y * y), t.z()},
      {0.0, 0.0, 0.0, 1.0},
  });
}

json range(const Eigen::VectorXd &param, Eigen::Index first, Eigen::Index count) {
  json values = json::array();
  for (Eigen::Index k = first; k < first + count; ++k) values.push_back(param[k]);
  return values;
}

// Parameters 0 to 3 are the focal lengths and the principal point, written by the caller, so a
// model's own values start at 4. A name without a branch here is reported on stderr and its entry
// gets no "model".
void writeModel(const calibcore::CameraVariant &camera, json &object) {
  const std::string name = camera.modelName();
  const Eigen::VectorXd param = camera.parameterVector();
  if (name == "kb4") {
    object["model"] = "kannala-brandt4";
    object["distortionCoefficients"] = range(param, 4, 4);
  } else if (name == "kb18") {
    object["model"] = "kannala-brandt18";
    object["distortionCoefficients"] = range(param, 4, 18);
  } else if (name == "ds") {
    object["model"] = "doublesphere";
    object["distortionCoefficients"] = range(param, 4, 2);
    // The readers of the document take the named values.
    object["xi"] = param[4];
    object["alpha"] = param[5];
  } else if (name == "pinhole") {
    object["model"] = "pinhole";
  } else if (name == "pinhole-radtan8") {
    object["model"] = "brown-conrady";
    object["distortionCoefficients"] = range(param, 4, 8);
  } else {
    std::fprintf(stderr, "Camera model conversion not supported: %s\n", name.c_str());
    std::fflush(stderr);
  }
}

json vectorJson(const Eigen::Vector3d &v) { return json::array({v.x(), v.y(), v.z()}); }

// The document for `path`: in `files` when given, else written now.
void writeFile(const std::string &path, const std::string &text, const char *what,
               RunFiles *files) {
  RunFiles now;
  RunFiles &target = files ? *files : now;
  target.add(path, text + "\n", what, "\nCalibration written to: " + path + "\n");
  if (!files) now.commit();
}

}  // namespace

json calibrationToJson(const calibcore::Calibration<double> &calibration,
                       const calibcore::Calibration<double> *cameraCalibration,
                       const calibcore::Calibration<double> *imuCalibration, double shiftSeconds) {
  json document = json::object();
  if (imuCalibration) {
    document["gyroscope"]["additiveBias"] =
        vectorJson(imuCalibration->gyro_calibration.biasAndScale().first);
    document["accelerometer"]["additiveBias"] =
        vectorJson(imuCalibration->accel_calibration.biasAndScale().first);
  }
  json cameras = json::array();
  const size_t count = calibration.resolution.size();
  for (size_t i = 0; i < count; ++i) {
    // The resolutions set the number of cameras, so the other two lists must be at least as long.
    CALIBCORE_ASSERT(i < calibration.intrinsics.size() && i < calibration.T_i_c.size());
    const calibcore::CameraVariant &camera = calibration.intrinsics[i];
    const Eigen::VectorXd param = camera.parameterVector();
    json object = json::object();
    object["focalLengthX"] = param[0];
    object["focalLengthY"] = param[1];
    object["principalPointX"] = param[2];
    object["principalPointY"] = param[3];
    writeModel(camera, object);
    object["imageWidth"] = calibration.resolution[i].x();
    object["imageHeight"] = calibration.resolution[i].y();
    // NaN counts as not equal to zero and is written.
    if (!(shiftSeconds == 0.0)) object["imuToCameraShiftSeconds"] = shiftSeconds;
    calibcore::SE3d imuToCamera;
    if (cameraCalibration) {
      CALIBCORE_ASSERT(i < cameraCalibration->T_i_c.size());
      // Right to left: IMU to camera 0 by `calibration`, then camera 0 to camera i by
      // `cameraCalibration`. The cameras thus keep the relative poses of `cameraCalibration`; for
      // i = 0 its two factors cancel, up to rounding.
      imuToCamera = cameraCalibration->T_i_c[i].inverse() * cameraCalibration->T_i_c[0] *
                    calibration.T_i_c[0].inverse();
    } else {
      imuToCamera = calibration.T_i_c[i].inverse();
    }
    object["imuToCamera"] = transformRows(imuToCamera);
    cameras.push_back(object);
  }
  document["cameras"] = cameras;
  return document;
}

// Indented by four spaces. The JSON library writes NaN and infinity as null, so a NaN shift
// appears as a null field.
std::string calibrationText(const json &document) { return document.dump(4); }

json writeCalibration(const Args &args, const calibcore::Calibration<double> &calibration,
                      const calibcore::Calibration<double> *cameraCalibration,
                      const calibcore::Calibration<double> *imuCalibration, RunFiles *files) {
  // Nanoseconds become seconds and the sum changes sign: an offset of 5000000 ns with a shift of
  // 0.01 s gives -0.015. When both are zero the result is -0.0, which equals 0.0, so the field is
  // left out.
  const double shiftSeconds = -(static_cast<double>(calibration.camera_time_offset_ns) * 1e-9 +
                                args.shift_frame_timestamps_seconds);
  const json document =
      calibrationToJson(calibration, cameraCalibration, imuCalibration, shiftSeconds);
  const std::string text = calibrationText(document);
  if (!args.output.empty()) {
    writeFile(args.output, text, "the calibration (output)", files);
  } else if (!args.work_folder.empty()) {
    const std::string folder = args.work_folder + "/output";
    // Makes one level only: the work folder must exist already, or this throws. An "output" folder
    // that is already there is no error.
    std::filesystem::create_directory(folder);
    writeFile(folder + "/calibration.json", text, "the calibration (work_folder)", files);
  } else {
    std::printf("\nCalibration result:\n%s\n", text.c_str());
    std::fflush(stdout);
  }
  return document;
}

}  // namespace calibration
}  // namespace quorvex
