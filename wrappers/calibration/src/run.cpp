#include "quorvex/calibration/run.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "calibcore/calibration/cam_imu_calib_state.hpp"
#include "calibcore/camera/camera_model_name.hpp"
#include "calibcore/utils/error.hpp"
#include "calibcore/utils/stop_check.hpp"
#include "quorvex/calibration/calibration_writer.hpp"
#include "quorvex/calibration/dataset_io.hpp"
#include "quorvex/calibration/fit_check.hpp"
#include "quorvex/calibration/output_paths.hpp"
#include "quorvex/calibration/pattern_setup.hpp"
#include "quorvex/calibration/report.hpp"
#include "quorvex/calibration/run_files.hpp"
#include "quorvex/calibration/util.hpp"

namespace quorvex {
namespace calibration {

namespace run_impl {

calibcore::LoadDatasetArgs datasetArgs(const Args &args) {
  calibcore::LoadDatasetArgs load;
  load.dataset_path = args.dataset_path;
  load.preload_images = args.preload_images;
  load.shift_frame_timestamps_seconds = args.shift_frame_timestamps_seconds;
  load.duplicate_frame_threshold = args.duplicate_frame_threshold;
  load.base_calibration_path = args.base_calibration_path;
  load.pose_name = args.pose_name;
  load.video_filter = args.video_filter;
  return load;
}

// The inputs must be files a read ends on; the outputs, the report and the
// caches may be neither an input nor one another: a run would destroy what
// it reads, or one result another.
void checkRunFiles(const Args &args, bool derivedBase) {
  std::vector<RunFile> inputs;
  const bool video = isVideoFile(args.dataset_path);
  for (const std::string &file : datasetFiles(args.dataset_path)) {
    inputs.push_back({file, video ? "the input video (dataset_path)"
                                  : "the recording's " +
                                        std::filesystem::path(file).filename().string() +
                                        " (dataset_path)"});
  }
  inputs.push_back(
      {args.base_calibration_path, derivedBase ? "the base calibration (use_base_calibration)"
                                               : "the base calibration (base_calibration_path)"});
  inputs.push_back({args.calib_pattern_path, "the target file (calib_pattern_path)"});
  // Before anything opens them: a named pipe's open waits for a writer.
  checkInputsAreFiles(inputs);
  std::vector<RunFile> outputs;
  if (!args.output.empty()) {
    outputs.push_back({args.output, "the calibration (output)"});
  } else if (!args.work_folder.empty()) {
    outputs.push_back(
        {joinPath(args.work_folder, "output/calibration.json"), "the calibration (work_folder)"});
  }
  outputs.push_back({args.report_path, "the report (report_path)"});
  if (!args.work_folder.empty()) {
    outputs.push_back(
        {joinPath(args.work_folder, "detected_corners.cereal"), "the corner cache (work_folder)"});
    outputs.push_back(
        {joinPath(args.work_folder, "init_poses.cereal"), "the pose cache (work_folder)"});
  }
  checkOutputsAreDistinct(inputs, outputs);
}

// A cache is read back when it is there: a folder in its place would reach
// the cache reader as a broken stream.
void checkCaches(const std::string &workFolder) {
  for (const char *name : {"detected_corners.cereal", "init_poses.cereal"}) {
    const std::string path = workFolder + name;
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
      calibcore::raiseError("Cannot use the cache (work_folder) %s: it is a folder, not a file.",
                            path.c_str());
  }
}

// What a dataset path that does not exist is: a folder, or a video file
// when it is named like one.
std::string missingDataset(const std::string &path) {
  std::string text = "No such folder: " + path;
  if (isVideoFile(path)) text += ": the video file is missing.";
  return text;
}

// Why a dataset can show no corner, in the options that describe the target.
std::string noCornersHint(const Args &args) {
  const std::string shown = isVideoFile(args.dataset_path)
                                ? "the video " + args.dataset_path + " shows"
                                : "the recording " + args.dataset_path + " shows";
  if (!args.calib_pattern_path.empty())
    return "Check that the target file " + args.calib_pattern_path + " describes the target that " +
           shown + ".";
  return "Check that --pattern_type " + args.pattern_type + " and " + tagSizeText(args) +
         " describe the target that " + shown + ".";
}

// Where the writer puts the calibration.
std::string outputPath(const Args &args) {
  return !args.output.empty() || args.work_folder.empty()
             ? args.output
             : args.work_folder + "/output/calibration.json";
}

const char *outputWhat(const Args &args) {
  return !args.output.empty() ? "the calibration (output)" : "the calibration (work_folder)";
}

// The folders a run makes (the work folder, those on the way to the
// calibration and the report), made once every check has passed. A run
// that fails or is stopped removes the ones it made, with what it put in
// them; folders that were there before are left as they were.
class MadeFolders {
 public:
  explicit MadeFolders(const Args &args) {
    try {
      add(makeWorkFolder(args.work_folder));
      add(makeOutputFolders(outputPath(args), outputWhat(args)));
      add(makeOutputFolders(args.report_path, "the report (report_path)"));
    } catch (...) {
      removeAll();
      throw;
    }
  }
  ~MadeFolders() {
    if (!kept) removeAll();
  }
  MadeFolders(const MadeFolders &) = delete;
  MadeFolders &operator=(const MadeFolders &) = delete;

  void keep() { kept = true; }

 private:
  void add(const std::string &folder) {
    if (!folder.empty()) made.push_back(folder);
  }
  void removeAll() noexcept {
    // The latest first: one may lie within an earlier one.
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) {
      std::error_code error;
      std::filesystem::remove_all(*folder, error);
    }
    made.clear();
  }

  std::vector<std::string> made;
  bool kept = false;
};

// The two phases, the document and the report of a run whose paths, dataset
// and target are set up.
std::string calibrate(Args &args, const calibcore::VioDataset &dataset,
                      calibcore::CamImuCalibState &state);

}  // namespace run_impl

std::string formatString(const char *format, uint64_t first, uint64_t second) {
  const int size = std::snprintf(nullptr, 0, format, first, second);
  if (size <= 0) return "";
  std::vector<char> text(static_cast<size_t>(size) + 1);
  std::snprintf(text.data(), text.size(), format, first, second);
  return std::string(text.data(), static_cast<size_t>(size));
}

void iterate(uint64_t limit, const std::function<bool(const std::string &label)> &step) {
  for (uint64_t i = 1; i <= limit; ++i) {
    calibcore::checkStop();
    if (step(formatString("Iteration %zu/%zu. ", i, limit))) break;
  }
  std::printf("\n");
  std::fflush(stdout);
}

bool checkPaths(Args &args) {
  if (!std::filesystem::exists(args.dataset_path)) {
    std::cerr << run_impl::missingDataset(args.dataset_path) << std::endl;
    return false;
  }
  const bool video = isVideoFile(args.dataset_path);
  const bool derivedBase = args.use_base_calibration && args.base_calibration_path.empty();
  if (derivedBase) {
    if (video)
      calibcore::raiseError("--use_base_calibration is not supported for video file input.");
    args.base_calibration_path = joinPath(args.dataset_path, "calibration.json");
  }
  // A video has no IMU samples.
  if (video) args.visual_only = true;
  checkArgValues(args);
  run_impl::checkRunFiles(args, derivedBase);
  if (!args.work_folder.empty() && args.work_folder.back() != '/') args.work_folder += "/";
  // Every check before anything is made.
  checkWorkFolder(args.work_folder);
  if (!args.work_folder.empty()) run_impl::checkCaches(args.work_folder);
  checkOutputFile(run_impl::outputPath(args), run_impl::outputWhat(args));
  checkOutputFile(args.report_path, "the report (report_path)");
  return true;
}

std::string run(Args &args) {
  try {
    return runOrThrow(args);
  } catch (const RunStopped &) {
    return "";
  }
}

std::string runOrThrow(Args &args) {
  if (!checkPaths(args)) throw RunStopped(run_impl::missingDataset(args.dataset_path));

  calibcore::checkStop();
  const std::shared_ptr<calibcore::VioDataset> dataset = loadDataset(run_impl::datasetArgs(args));
  calibcore::checkStop();
  // A model list that does not fit the cameras, refused before the detection.
  calibcore::parseCameraModels(args.cam_model, dataset->cameraCount());
  setupPattern(args, dataset->cameraCount() == 1, dataset->hasImu());
  // A target no image of the dataset could show, refused before the
  // detection: its corner lists and searches grow with its size.
  int32_t width = 0, height = 0;
  dataset->resolution(width, height);
  checkPatternFitsImages(args, width, height);

  calibcore::CamImuCalibState state(args.pattern_json, args.cam_model, args.work_folder,
                                    args.min_pose_inliers, args.verbose);
  state.min_corners_per_frame = args.min_corners_per_frame;
  state.imu_noise_std = args.imu_noise_std;
  state.fixed_camera_rig = args.keep_camera_extrinsics;
  state.setDataset(dataset);
  // Every check has passed: only now are the folders made.
  run_impl::MadeFolders made(args);
  try {
    std::string result = run_impl::calibrate(args, *dataset, state);
    made.keep();
    return result;
  } catch (...) {
    // A rerun would read them back and repeat the failure, or build on it.
    state.removeWrittenCaches();
    throw;
  }
}

namespace run_impl {

std::string calibrate(Args &args, const calibcore::VioDataset &dataset,
                      calibcore::CamImuCalibState &state) {
  std::printf("\n--- Camera calibration phase\n");
  std::fflush(stdout);
  if (state.loadOrDetectCorners() == 0) {
    const std::string hint = noCornersHint(args);
    std::printf("Aborting.\n%s\n", hint.c_str());
    std::fflush(stdout);
    throw RunStopped("Failed to detect any corners. Aborting. " + hint);
  }
  // Each step may be the long one: the run may be stopped between them, and
  // within the loops of detection, initial poses and iterations.
  calibcore::checkStop();
  state.initCamIntrinsics();
  calibcore::checkStop();
  state.computeInitialPoses(state.poses_opt->calib);
  calibcore::checkStop();
  state.estimateInitialExtrinsics();
  calibcore::checkStop();
  state.prepareOptimization();
  std::vector<size_t> views(state.poses_opt->calib->intrinsics.size(), 0);
  for (const calibcore::CornerEntry &entry : state.poses_opt->corner_data)
    ++views.at(static_cast<size_t>(entry.key.camera_index));
  checkCameraViews(views, state.poses_opt->frame_poses.size(), args);
  const calibcore::CameraOptimizeOptions cameraOptions = cameraOptimizeOptions(args);
  // An error that is no number stays so: with nothing measured no step
  // changes the state, and a diverged trial is never kept.
  iterate(args.max_iterations_camera, [&](const std::string &label) {
    return state.optimizeStep(cameraOptions, args.verbose, label) ||
           !std::isfinite(state.mean_reprojection_error);
  });
  checkCameraFit(*state.poses_opt->calib, state.mean_reprojection_error,
                 state.poses_opt->frame_poses.size(), args);

  CornerReportMap reports = makeCornerReportMap();
  for (const auto &[key, detection] : state.corner_detections) {
    CornerReport &report = reports[key];
    report.corner_ids = detection.corner_ids;
    report.detected.assign(detection.corners.begin(), detection.corners.end());
    const auto &projected = state.corner_projections.at(key).points;
    report.reprojected_cam.assign(projected.begin(), projected.end());
  }

  // The camera phase's record stays alive for the writer after the
  // camera-IMU phase has released the camera optimiser.
  const calibcore::Calibration<double>::Ptr cameraCalibration = state.poses_opt->calib;
  nlohmann::json document;
  std::shared_ptr<const calibcore::Calibration<double>> finalCalibration;
  // The calibration and the report are put in place together at the end.
  RunFiles files;
  if (args.visual_only) {
    std::printf("Skipping IMU-camera extrinsics calibration.\n");
    std::fflush(stdout);
    finalCalibration = cameraCalibration;
    document = writeCalibration(args, *cameraCalibration, cameraCalibration.get(), nullptr, &files);
  } else {
    std::printf("\n--- IMU-camera extrinsics calibration phase\n");
    if (args.shift_frame_timestamps_seconds == 0.0 && !args.opt_cam_time_offset)
      std::printf(
          "No --shift_frame_timestamps_seconds or --opt_cam_time_offset. Assuming the camera and "
          "IMU sensors are time-synchronized.\n");
    std::fflush(stdout);
    calibcore::checkStop();
    state.startImuPhase(*cameraCalibration);
    calibcore::checkStop();
    state.computeInitialPoses(state.calib_opt->calib);
    calibcore::checkStop();
    state.initCamImuExtrinsics(false);
    calibcore::checkStop();
    state.initOptimizationFromCorners();
    calibcore::checkStop();
    if (args.use_mocap) state.initMocap();
    const calibcore::ImuOptimizeOptions imuOptions = imuOptimizeOptions(args);
    iterate(args.max_iterations_imu, [&](const std::string &label) {
      return state.optimizeStep(imuOptions, args.verbose, label) ||
             !std::isfinite(state.mean_reprojection_error);
    });
    checkCameraImuFit(*state.calib_opt->calib, state.mean_reprojection_error);
    for (const auto &entry : state.corner_detections) {
      const auto report = reports.find(entry.first);
      const auto projected = state.corner_projections.find(entry.first);
      if (report == reports.end() || projected == state.corner_projections.end()) continue;
      report->second.reprojected_cam_imu.assign(projected->second.points.begin(),
                                                projected->second.points.end());
    }
    finalCalibration = state.calib_opt->calib;
    document = writeCalibration(args, *state.calib_opt->calib, state.camera_phase_calib.get(),
                                state.calib_opt->calib.get(), &files);
  }

  const nlohmann::json report = buildReport(args, dataset, *finalCalibration, reports, &files);
  const nlohmann::json result = {{"calibration", document}, {"report", report}};
  std::string text = result.dump();
  // The last moment a stop leaves nothing of the run behind.
  calibcore::checkStop(true);
  files.commit();
  return text;
}

}  // namespace run_impl

}  // namespace calibration
}  // namespace quorvex
