// The calibration report: which observations it lists, the per-corner
// figures, fields of view, the base calibration and the report file.
#include <cmath>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calibcore/camera/camera_model_name.hpp"
#include "quorvex/calibration/report.hpp"
#include "support/test_support.hpp"
#include "util/util.hpp"
#include "wrappers/calibration/fake_dataset.hpp"

namespace report_test {
namespace {

using calibcore::CornerKey;
using calibration_test::FakeDataset;
using nlohmann::json;
using quorvex::calibration::Args;
using quorvex::calibration::buildReport;
using quorvex::calibration::cameraFieldOfView;
using quorvex::calibration::CornerReport;
using testing::HasSubstr;

constexpr double kDegrees = 180.0 / M_PI;

// Builds a record of one camera. Intrinsics, resolution and T_i_c are parallel lists, so the
// camera has index 0 in each; the model name is turned into the index that selects the variant's
// type.
calibcore::Calibration<double> cameraRecord(const std::string &model,
                                            const Eigen::VectorXd &param, int w, int h) {
  calibcore::Calibration<double> calib;
  calib.intrinsics.push_back(calibcore::CameraVariant::fromParameters(
      calibcore::cameraModelFromName(model).modelIndex(), param));
  calib.resolution.emplace_back(w, h);
  calib.T_i_c.emplace_back();
  return calib;
}

TEST(CalibrationReport, FieldOfViewFromTheImageEdges) {
  Eigen::VectorXd pinhole(4);
  pinhole << 400.0, 300.0, 320.0, 240.0;
  const json fov = cameraFieldOfView(cameraRecord("pinhole", pinhole, 640, 480), 0);
  // Half the width over the focal length is the tangent of half the angle: 320 / 400 = 0.8, about
  // 77.3 degrees in full. The vertical ratio, 240 / 300, is also 0.8.
  EXPECT_NEAR(fov["hfov_degrees"].get<double>(), 2.0 * std::atan(640.0 / 800.0) * kDegrees, 1e-9);
  EXPECT_NEAR(fov["vfov_degrees"].get<double>(), 2.0 * std::atan(480.0 / 600.0) * kDegrees, 1e-9);
  // Distance from the optical axis to an image corner at unit depth, about 1.131. The cosine below
  // is that of the doubled angle, so it equals 2 * atan(half): (1 - 1.28) / (1 + 1.28) gives about
  // 97 degrees.
  const double half = std::hypot(320.0 / 400.0, 240.0 / 300.0);
  EXPECT_NEAR(fov["dfov_degrees"].get<double>(),
              std::acos((1.0 - half * half) / (1.0 + half * half)) * kDegrees, 1e-9);

  // A double-sphere camera whose valid disc reaches the top and bottom
  // edges but not the left and right ones.
  Eigen::VectorXd ds(6);
  // With alpha 0.6, a double-sphere pixel can be unprojected up to 130 * sqrt(1 / (2 * 0.6 - 1)),
  // about 291 pixels from the centre. The top and bottom edges are 240 away, the sides 320 and the
  // corners 400, so the horizontal and diagonal angles are reported as 0.
  ds << 130.0, 130.0, 320.0, 240.0, -0.2, 0.6;
  const json fisheye = cameraFieldOfView(cameraRecord("ds", ds, 640, 480), 0);
  EXPECT_EQ(fisheye["hfov_degrees"].get<double>(), 0.0);
  EXPECT_EQ(fisheye["dfov_degrees"].get<double>(), 0.0);
  EXPECT_GT(fisheye["vfov_degrees"].get<double>(), 0.0);
}

// Two equal cameras and three frames, with one observation that belongs in the report and two that
// lack a part it needs. Tests change the public fields and call buildReport again to reach the
// other cases.
struct ReportScene {
  FakeDataset dataset;
  calibcore::Calibration<double> calib;
  quorvex::calibration::CornerReportMap corners = quorvex::calibration::makeCornerReportMap();
  Args args;

  ReportScene() {
    dataset.cameras = 2;
    // Nanoseconds. The position in this list is the report's frame_ind, and the first value
    // appears there as 1.0 second.
    dataset.times = {1000000000, 1100000000, 1200000000};
    Eigen::VectorXd p(4);
    p << 400.0, 400.0, 320.0, 240.0;
    calib = cameraRecord("pinhole", p, 640, 480);
    calib.intrinsics.push_back(calib.intrinsics[0]);
    calib.resolution.push_back(calib.resolution[0]);
    args.dataset_path = "/data/set";
    args.cam_model = "pinhole";

    CornerReport seen;  // camera 1 of frame 0
    // Detections run parallel to the ids, while the projections are indexed by the id itself. The
    // ids are out of order and skip 1, so mixing up the two ways of indexing changes the expected
    // values.
    seen.corner_ids = {2, 0};
    seen.detected = {{10.0, 20.0}, {1.0, 2.0}};
    seen.reprojected_cam = {{4.0, 6.0}, {9.0, 9.0}, {13.0, 24.0}};
    corners[CornerKey{dataset.times[0], 1}] = seen;
    CornerReport noIds = seen;  // camera 0 of frame 1: no corners found
    noIds.corner_ids.clear();
    noIds.detected.clear();
    corners[CornerKey{dataset.times[1], 0}] = noIds;
    CornerReport noPose = seen;  // camera 0 of frame 2: nothing projected
    noPose.reprojected_cam.clear();
    corners[CornerKey{dataset.times[2], 0}] = noPose;
  }
};

TEST(CalibrationReport, ListsObservationsWithDetectionsAndProjections) {
  ReportScene scene;
  json report = buildReport(scene.args, scene.dataset, scene.calib, scene.corners);
  EXPECT_EQ(report["dataset_path"], "/data/set");
  EXPECT_EQ(report["cam_model"], "pinhole");
  EXPECT_EQ(report["cameras"].size(), 2u);
  EXPECT_FALSE(report.contains("base_calibration"));
  EXPECT_THAT(report["date"].get<std::string>(),
              testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));

  // The entries without corners and without projections are left out.
  ASSERT_EQ(report["data"].size(), 1u);
  const json &entry = report["data"][0];
  EXPECT_EQ(entry["camera_ind"], 1);
  EXPECT_EQ(entry["frame_ind"], 0);
  EXPECT_DOUBLE_EQ(entry["time"].get<double>(), 1.0);
  EXPECT_EQ(entry["corner_ids"], json({2, 0}));
  EXPECT_EQ(entry["detected_px"], json({10.0, 1.0}));
  EXPECT_EQ(entry["detected_py"], json({20.0, 2.0}));
  EXPECT_EQ(entry["reprojected_cam_px"], json({13.0, 4.0}));
  EXPECT_EQ(entry["reprojected_cam_py"], json({24.0, 6.0}));
  // Id 2 was detected at (10, 20) and projected to (13, 24), id 0 at (1, 2) and (4, 6): both are
  // off by (3, 4), a distance of 5. The unused projection (9, 9) of id 1 must not appear.
  EXPECT_EQ(entry["error_cam"], json({5.0, 5.0}));
  for (const char *member : {"reprojected_cam_imu_px", "reprojected_cam_imu_py", "error_cam_imu"})
    EXPECT_FALSE(entry.contains(member)) << member;

  // After a camera-IMU phase.
  scene.corners[CornerKey{scene.dataset.times[0], 1}].reprojected_cam_imu = {
      {1.0, 2.0}, {0.0, 0.0}, {10.0, 21.0}};
  // This assignment replaces the data that `entry` refers to, so `entry` must not be used from
  // here on.
  report = buildReport(scene.args, scene.dataset, scene.calib, scene.corners);
  const json &imu = report["data"][0];
  EXPECT_EQ(imu["reprojected_cam_imu_px"], json({10.0, 1.0}));
  EXPECT_EQ(imu["reprojected_cam_imu_py"], json({21.0, 2.0}));
  // Id 2 is now projected to (10, 21), one pixel from its detection, and id 0 exactly onto it.
  EXPECT_EQ(imu["error_cam_imu"], json({1.0, 0.0}));

  // A corner id beyond the projections marks a broken state.
  scene.corners[CornerKey{scene.dataset.times[0], 1}].corner_ids = {7, 0};
  // Id 7 has no place among three projections.
  EXPECT_THROW(buildReport(scene.args, scene.dataset, scene.calib, scene.corners),
               std::out_of_range);
}

TEST(CalibrationReport, BaseCalibrationAndReportFile) {
  ReportScene scene;
  const std::string folder = quorvex_test::makeTempDir("calibration-report");
  scene.args.base_calibration_path = folder + "/calibration.json";
  {
    // The inner scope closes the stream, so the whole text is on disk before buildReport reads it.
    std::ofstream out(scene.args.base_calibration_path);
    out << R"({"cameras": [{"focalLengthX": 400}], "über": "ä"})";
  }
  scene.args.report_path = folder + "/report.json";
  const json report = buildReport(scene.args, scene.dataset, scene.calib, scene.corners);
  EXPECT_EQ(report["base_calibration"]["cameras"][0]["focalLengthX"], 400);

  const std::string text = util::readFile(scene.args.report_path);
  // The file holds the same report that the call returns, followed by a newline. The non-ASCII
  // name and value come through as UTF-8, not as escapes.
  EXPECT_EQ(text, report.dump(4) + "\n");
  EXPECT_THAT(text, HasSubstr("\"über\": \"ä\""));
  // Members in ascending order of their names, the text indented by 4.
  EXPECT_LT(text.find("\"base_calibration\""), text.find("\"cam_model\""));
  EXPECT_LT(text.find("\"cameras\""), text.find("\"data\""));
  EXPECT_LT(text.find("\"camera_ind\""), text.find("\"corner_ids\""));
  EXPECT_THAT(text, HasSubstr("\n    \"cam_model\": \"pinhole\""));

  // A file that cannot be written is an error naming report_path and why.
  for (const auto &[path, reason] :
       {std::make_pair(folder + "/missing/report.json", "No such file or directory"),
        std::make_pair(std::string("/dev/full"), "No space left on device")}) {
    scene.args.report_path = path;
    // Keeps the expected error messages out of the test's own output; each capture has to be ended
    // before the next one starts.
    testing::internal::CaptureStderr();
    // The missing folder fails on opening, whereas /dev/full opens and fails only once data is
    // written out, so both stages are covered.
    EXPECT_EQ(quorvex_test::errorOf(
                  [&] { buildReport(scene.args, scene.dataset, scene.calib, scene.corners); }),
              "Quorvex Cannot write the report (report_path) to " + path + ": " + reason + ".");
    testing::internal::GetCapturedStderr();
  }
  // The loop left /dev/full here; without a report path, the exception below can come only from
  // reading the base calibration.
  scene.args.report_path = "";

  {
    std::ofstream out(scene.args.base_calibration_path);
    out << "{\"cameras\": [] // no comments\n}";
  }
  EXPECT_THROW(buildReport(scene.args, scene.dataset, scene.calib, scene.corners),
               nlohmann::json::parse_error);
}

}  // namespace
}  // namespace report_test
