// The options of one calibration run, the per-image figures the run collects
// for its report, and the option records it hands to every optimisation
// iteration. The run takes its Args by reference and fills in work_folder,
// base_calibration_path, visual_only, tag_size, tag_size_defaulted and
// pattern_json.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "calibcore/calibration/corner_key.hpp"
#include "calibcore/calibration/optimize_options.hpp"

namespace quorvex {
namespace calibration {

struct Args {
  // Recording folder or video file.
  std::string dataset_path = "";
  // Camera model name, or a comma-separated list of names, one per camera.
  std::string cam_model = "pinhole-radtan8";
  // Target kind, a dash and the grid size.
  std::string pattern_type = "aprilgrid-6x6";
  // Tag size in metres; empty: not given (no number stands for that). A size
  // given must be a positive number (checkArgValues).
  std::optional<float> tag_size;
  // Set by the pattern set-up: tag_size holds the default target's size, as
  // none was given (the run's messages say so).
  bool tag_size_defaulted = false;
  // Long printout of every optimisation iteration.
  bool verbose = false;
  // Folder of the detection and pose caches; empty: no caches.
  std::string work_folder = "";
  // Path of the calibration document to write.
  std::string output = "";
  // A frame enters the camera optimisation only when its best camera's
  // initial pose has at least this many inlier corners.
  int32_t min_pose_inliers = 5;
  double huber_threshold = 4.0;
  int32_t min_corners_per_frame = 4;
  // Accelerometer noise, gyroscope noise, accelerometer bias and gyroscope
  // bias standard deviations.
  std::array<double, 4> imu_noise_std = {0.016, 0.000282, 0.001, 0.0001};
  double convergence_threshold = 1e-8;
  bool opt_cam_time_offset = false;
  bool opt_imu_bias_scale = false;
  bool use_mocap = false;
  uint64_t max_iterations_camera = 70;
  uint64_t max_iterations_imu = 50;
  // Skip the camera-IMU phase.
  bool visual_only = false;
  // The camera-IMU phase keeps the camera-phase calibration, whose
  // camera-to-camera transforms the writer then uses.
  bool keep_camera_extrinsics = false;
  // Calibration-target JSON file; exclusive with tag_size.
  std::string calib_pattern_path = "";
  // Start from the dataset folder's calibration.json.
  bool use_base_calibration = false;
  // Seconds added to every camera frame time.
  double shift_frame_timestamps_seconds = 0.0;
  // Duplicate-frame tolerance of dataset loading; negative: no test.
  double duplicate_frame_threshold = -1.0;
  std::string base_calibration_path = "";
  // ffmpeg filter graph applied while decoding videos.
  std::string video_filter = "";
  // Name that recorded "pose" entries must carry; empty accepts all.
  std::string pose_name = "";
  // Path of the report JSON to write.
  std::string report_path = "";
  // Decode all frames into memory when the dataset is loaded.
  bool preload_images = false;
  // The target definition as JSON text (filled by the pattern set-up).
  std::string pattern_json = "";
};

// What the report lists for one (frame, camera) image.
struct CornerReport {
  using Points = std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>>;
  // Detected corners: target corner ids and pixel positions, index-parallel.
  std::vector<int32_t> corner_ids;
  Points detected;
  // Projections of all target corners, indexed by corner id, after the
  // camera phase and after the camera-IMU phase (empty in a visual-only run).
  Points reprojected_cam;
  Points reprojected_cam_imu;
};

using CornerReportMap =
    std::unordered_map<calibcore::CornerKey, CornerReport, calibcore::CornerKeyHash>;

// Refuses (tool error naming the option) a value no calibration can be made
// with: a tag size given that is not a positive normal number, a frame time
// shift that is not a finite number, a Huber threshold that is not a positive
// finite number, without a target file a --pattern_type that names no target
// (checkPatternType), a --cam_model name that is no camera model (an empty
// one included), no camera iterations, and, unless visual_only, no camera-IMU
// iterations or IMU noise figures that are not positive.
void checkArgValues(const Args &args);

// An empty report map with 8 buckets and a maximum load factor of 1.
CornerReportMap makeCornerReportMap();

// Camera phase: intrinsics and extrinsic translations optimised, with the
// run's thresholds.
calibcore::CameraOptimizeOptions cameraOptimizeOptions(const Args &args);
// Camera-IMU phase: corner terms only, intrinsics fixed; time offset, IMU
// scale and motion-capture terms as the run's switches say.
calibcore::ImuOptimizeOptions imuOptimizeOptions(const Args &args);

}  // namespace calibration
}  // namespace quorvex
