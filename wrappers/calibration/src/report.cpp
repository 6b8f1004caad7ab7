/*
 * Builds the JSON report of a run: its settings, the cameras' fields of view, and the detected
 * corners beside their reprojections. buildReport walks the image times and looks up each frame
 * and camera in the corner map, so entries are ordered by frame, then camera. The text goes to a
 * RunFiles batch, either the caller's, which the caller commits, or a local one committed at once.
 */
#include "quorvex/calibration/report.hpp"

#include <cmath>
#include <ctime>
#include <fstream>
#include <string>

namespace quorvex {
namespace calibration {

namespace report_impl {

constexpr double DEGREES_PER_RADIAN = 57.29577951308232;

// The angle between the bearings of two pixels, 0 when either has none.
double angleBetween(const calibcore::CameraVariant &camera, const Eigen::Vector2d &a,
                    const Eigen::Vector2d &b) {
  Eigen::Vector3d ba, bb;
  if (!camera.unproject(a, ba) || !camera.unproject(b, bb)) return 0.0;
  // The dot product is the cosine of the angle only for bearings of unit length.
  return std::acos(ba.dot(bb)) * DEGREES_PER_RADIAN;
}

std::string localDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills the caller's struct, unlike localtime, which returns shared storage.
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// x, y and distance to the detection of the projection of every detected id.
void addReprojections(nlohmann::json &entry, const CornerReport &report,
                      const CornerReport::Points &projections, const char *px, const char *py,
                      const char *error) {
  nlohmann::json xs = nlohmann::json::array(), ys = nlohmann::json::array(),
                 distances = nlohmann::json::array();
  // Projections are indexed by corner id, detections by position: with corner_ids {4, 9}, j = 1
  // compares projections[9] with detected[1].
  for (size_t j = 0; j < report.corner_ids.size(); ++j) {
    const Eigen::Vector2d &p = projections.at(static_cast<size_t>(report.corner_ids[j]));
    xs.push_back(p.x());
    ys.push_back(p.y());
    // Distance in pixels: an offset of (3, 4) gives 5.
    distances.push_back((p - report.detected.at(j)).norm());
  }
  entry[px] = std::move(xs);
  entry[py] = std::move(ys);
  entry[error] = std::move(distances);
}

}  // namespace report_impl

// Measures between opposite borders through the image centre, for 640x480 horizontally from (0,
// 240) to (640, 240). A field is 0 when either end has no bearing.
nlohmann::json cameraFieldOfView(const calibcore::Calibration<double> &calibration,
                                 size_t index) {
  using report_impl::angleBetween;
  const calibcore::CameraVariant &camera = calibration.intrinsics.at(index);
  const double w = calibration.resolution.at(index).x();
  const double h = calibration.resolution.at(index).y();
  return {{"hfov_degrees", angleBetween(camera, {0.0, h / 2}, {w, h / 2})},
          {"vfov_degrees", angleBetween(camera, {w / 2, 0.0}, {w / 2, h})},
          {"dfov_degrees", angleBetween(camera, {0.0, 0.0}, {w, h})}};
}

nlohmann::json buildReport(const Args &args, const calibcore::VioDataset &dataset,
                           const calibcore::Calibration<double> &calibration,
                           const CornerReportMap &corners, RunFiles *files) {
  nlohmann::json report = nlohmann::json::object();
  report["data"] = nlohmann::json::array();
  report["dataset_path"] = args.dataset_path;
  report["cam_model"] = args.cam_model;
  report["cameras"] = nlohmann::json::array();
  const size_t cameraCount = dataset.cameraCount();
  for (size_t c = 0; c < cameraCount; ++c)
    report["cameras"].push_back(cameraFieldOfView(calibration, c));

  if (!args.base_calibration_path.empty()) {
    std::ifstream in(args.base_calibration_path);
    // The flags make malformed JSON throw and treat comments in the file as errors.
    report["base_calibration"] = nlohmann::json::parse(in, nullptr, true, false);
  }
  report["date"] = report_impl::localDate();

  const std::vector<int64_t> &times = dataset.imageTimestamps();
  for (size_t f = 0; f < times.size(); ++f) {
    for (size_t c = 0; c < cameraCount; ++c) {
      // Frames without a detection have no key in the map and get no entry.
      const auto found = corners.find(calibcore::CornerKey{times[f], c});
      if (found == corners.end()) continue;
      const CornerReport &r = found->second;
      // Entries need both detected corners and camera projections, as the arrays below are filled
      // from both.
      if (r.corner_ids.empty() || r.reprojected_cam.empty()) continue;
      nlohmann::json entry;
      entry["time"] = static_cast<double>(times[f]) * 1e-9;
      // Position in imageTimestamps, which can differ from the frame's position in the video.
      entry["frame_ind"] = f;
      entry["camera_ind"] = c;
      entry["corner_ids"] = r.corner_ids;
      nlohmann::json xs = nlohmann::json::array(), ys = nlohmann::json::array();
      for (size_t j = 0; j < r.corner_ids.size(); ++j) {
        xs.push_back(r.detected.at(j).x());
        ys.push_back(r.detected.at(j).y());
      }
      entry["detected_px"] = std::move(xs);
      entry["detected_py"] = std::move(ys);
      report_impl::addReprojections(entry, r, r.reprojected_cam, "reprojected_cam_px",
                                    "reprojected_cam_py", "error_cam");
      // Empty after a visual-only run; the three camera-IMU keys are then absent.
      if (!r.reprojected_cam_imu.empty())
        report_impl::addReprojections(entry, r, r.reprojected_cam_imu, "reprojected_cam_imu_px",
                                      "reprojected_cam_imu_py", "error_cam_imu");
      report["data"].push_back(std::move(entry));
    }
  }

  if (!args.report_path.empty()) {
    RunFiles now;
    // With the caller's batch the report is just queued here, so it can be put in place together
    // with the calibration.
    RunFiles &target = files ? *files : now;
    target.add(args.report_path, report.dump(4) + "\n", "the report (report_path)");
    if (!files) now.commit();
  }
  return report;
}

}  // namespace calibration
}  // namespace quorvex
