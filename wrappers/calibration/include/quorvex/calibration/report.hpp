// The report of a calibration run: what was calibrated (dataset, camera
// models, base calibration, date), each camera's field of view under the
// final calibration, and per (frame, camera) image the detected corners
// beside their reprojections after the camera phase and, when it ran, after
// the camera-IMU phase, with the per-corner distances.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "calibcore/calibration.hpp"
#include "calibcore/io/dataset_io.hpp"
#include "quorvex/calibration/args.hpp"
#include "quorvex/calibration/run_files.hpp"

namespace quorvex {
namespace calibration {

// The report (members sorted by name). When args.report_path is set, its
// text (indented by 4, ending in one line feed) is added to `files`, written
// when the run commits them, or without `files` written now (replacing an
// earlier file only once written in full). A file that cannot be written is
// the tool error "Cannot write the report (report_path) to <path>:
// <reason>.". A base calibration file that does not parse raises the JSON
// parse error.
nlohmann::json buildReport(const Args &args, const calibcore::VioDataset &dataset,
                           const calibcore::Calibration<double> &calibration,
                           const CornerReportMap &corners, RunFiles *files = nullptr);

// {"dfov_degrees", "hfov_degrees", "vfov_degrees"} of camera `index`: the
// angles between the bearings of opposite image edges (0 where the model
// cannot unproject an edge).
nlohmann::json cameraFieldOfView(const calibcore::Calibration<double> &calibration,
                                 size_t index);

}  // namespace calibration
}  // namespace quorvex
