/*
 * Covers what happens to the calibration arguments before any work starts: their defaults, their
 * translation into optimiser options, and the refusal of unusable values. The refusal table
 * changes one thing in a default Args at a time and compares both the exception and the text on
 * stderr. The rest checks the corner key: its hash against a formula written out independently
 * here, its ordering, and its use in the report map.
 */
#include "quorvex/calibration/args.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

namespace args_test {

namespace {

using calibcore::CornerKey;
using calibcore::CornerKeyHash;
using quorvex::calibration::Args;

TEST(CalibrationArgs, Defaults) {
  // Nothing is set, so these are the values a run gets for whatever is not given. Floating-point
  // defaults are compared exactly, as both sides come from the same literal; changing a default
  // means changing it here too.
  const Args args;
  EXPECT_EQ(args.dataset_path, "");
  EXPECT_EQ(args.cam_model, "pinhole-radtan8");
  EXPECT_EQ(args.pattern_type, "aprilgrid-6x6");
  EXPECT_FALSE(args.tag_size.has_value());
  EXPECT_FALSE(args.verbose);
  EXPECT_EQ(args.work_folder, "");
  EXPECT_EQ(args.output, "");
  EXPECT_EQ(args.min_pose_inliers, 5);
  EXPECT_EQ(args.huber_threshold, 4.0);
  EXPECT_EQ(args.min_corners_per_frame, 4);
  EXPECT_EQ(args.imu_noise_std, (std::array<double, 4>{0.016, 0.000282, 0.001, 0.0001}));
  EXPECT_EQ(args.convergence_threshold, 1e-8);
  EXPECT_FALSE(args.opt_cam_time_offset);
  EXPECT_FALSE(args.opt_imu_bias_scale);
  EXPECT_FALSE(args.use_mocap);
  EXPECT_EQ(args.max_iterations_camera, 70u);
  EXPECT_EQ(args.max_iterations_imu, 50u);
  EXPECT_FALSE(args.visual_only);
  EXPECT_FALSE(args.keep_camera_extrinsics);
  EXPECT_EQ(args.calib_pattern_path, "");
  EXPECT_FALSE(args.use_base_calibration);
  EXPECT_EQ(args.shift_frame_timestamps_seconds, 0.0);
  EXPECT_EQ(args.duplicate_frame_threshold, -1.0);
  EXPECT_EQ(args.base_calibration_path, "");
  EXPECT_EQ(args.video_filter, "");
  EXPECT_EQ(args.pose_name, "");
  EXPECT_EQ(args.report_path, "");
  EXPECT_FALSE(args.preload_images);
  EXPECT_EQ(args.pattern_json, "");
}

TEST(CalibrationArgs, IterationOptions) {
  Args args;
  // Both numbers differ from their defaults of 4.0 and 1e-8, so an option that ignored the
  // argument and kept a default would show up.
  args.huber_threshold = 2.5;
  args.convergence_threshold = 1e-6;
  args.opt_cam_time_offset = true;
  args.use_mocap = true;

  const calibcore::CameraOptimizeOptions camera = quorvex::calibration::cameraOptimizeOptions(args);
  // Intrinsics and extrinsic translation are on although no argument here asks for them, while the
  // two thresholds are copied from the arguments.
  EXPECT_TRUE(camera.optimize_intrinsics);
  EXPECT_TRUE(camera.optimize_extrinsic_translation);
  EXPECT_EQ(camera.huber_threshold, 2.5);
  EXPECT_EQ(camera.stop_threshold, 1e-6);

  const calibcore::ImuOptimizeOptions imu = quorvex::calibration::imuOptimizeOptions(args);
  // The camera-IMU phase takes its own fixed choices: intrinsics and pose terms off, corner terms
  // on. Only the time offset, the IMU scale and the mocap terms follow the arguments.
  EXPECT_FALSE(imu.optimize_intrinsics);
  EXPECT_FALSE(imu.use_pose_terms);
  EXPECT_TRUE(imu.use_corner_terms);
  EXPECT_TRUE(imu.optimize_time_offset);
  EXPECT_FALSE(imu.optimize_imu_scale);
  EXPECT_TRUE(imu.use_mocap_terms);
  EXPECT_EQ(imu.huber_threshold, 2.5);
  EXPECT_EQ(imu.stop_threshold, 1e-6);

  // Turns all three flags round, so each is seen both on and off. A hard-wired value, or the time
  // offset and the scale being exchanged, would fail in one of the two states.
  args.opt_cam_time_offset = false;
  args.opt_imu_bias_scale = true;
  args.use_mocap = false;
  const calibcore::ImuOptimizeOptions other = quorvex::calibration::imuOptimizeOptions(args);
  EXPECT_FALSE(other.optimize_time_offset);
  EXPECT_TRUE(other.optimize_imu_scale);
  EXPECT_FALSE(other.use_mocap_terms);
}

// Values no calibration can be made with are refused before the work; no
// tag size is "not given", every size given is checked (before, -1 stood for
// "not given" and ran with the default target), and the camera-IMU figures
// matter only when that phase runs.
TEST(CalibrationArgs, MeaninglessValuesAreRefused) {
  // NaN compares false with everything, so a check of the form value <= 0 would let it pass; the
  // NaN cases guard against that. Infinity is the opposite trap, since it does pass a test for
  // being positive.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char *name;
    // A std::function and not a plain pointer, because some of the changes capture nan by
    // reference; nan therefore has to outlive the table.
    std::function<void(Args &)> change;
    std::string error;  // empty: accepted
  } cases[] = {
      {"defaults", [](Args &) {}, ""},
      {"tag size not given", [](Args &a) { a.tag_size = std::nullopt; }, ""},
      {"tag size a millimetre", [](Args &a) { a.tag_size = 0.001f; }, ""},
      {"tag size the largest float",
       [](Args &a) { a.tag_size = std::numeric_limits<float>::max(); }, ""},
      {"tag size -1", [](Args &a) { a.tag_size = -1.0f; },
       "Invalid --tag_size -1: give the target's tag size in metres, a positive number."},
      // 1e-300 narrowed to the record's float.
      {"tag size below the float range", [](Args &a) { a.tag_size = static_cast<float>(1e-300); },
       "Invalid --tag_size 0: give the target's tag size in metres, a positive number."},
      {"tag size not a number", [&](Args &a) { a.tag_size = static_cast<float>(nan); },
       "Invalid --tag_size: it is not a number: give the target's tag size in metres, a positive "
       "number."},
      {"tag size infinite", [](Args &a) { a.tag_size = std::numeric_limits<float>::infinity(); },
       "Invalid --tag_size: it lies beyond the range a tag size holds (3.4e+38 either way): give "
       "the target's tag size in metres, a positive number."},
      // 1e300 narrowed to the record's float.
      {"tag size beyond the float range", [](Args &a) { a.tag_size = static_cast<float>(1e300); },
       "Invalid --tag_size: it lies beyond the range a tag size holds (3.4e+38 either way): give "
       "the target's tag size in metres, a positive number."},
      {"tag size negative infinity",
       [](Args &a) { a.tag_size = -std::numeric_limits<float>::infinity(); },
       "Invalid --tag_size: it lies beyond the range a tag size holds (3.4e+38 either way): give "
       "the target's tag size in metres, a positive number."},
      {"tag size 0", [](Args &a) { a.tag_size = 0.0f; },
       "Invalid --tag_size 0: give the target's tag size in metres, a positive number."},
      {"tag size -0", [](Args &a) { a.tag_size = -0.0f; },
       "Invalid --tag_size -0: give the target's tag size in metres, a positive number."},
      {"tag size negative", [](Args &a) { a.tag_size = -0.04f; },
       "Invalid --tag_size -0.04: give the target's tag size in metres, a positive number."},
      {"tag size barely negative", [](Args &a) { a.tag_size = -1e-9f; },
       "Invalid --tag_size -1e-09: give the target's tag size in metres, a positive number."},
      {"tag size subnormal", [](Args &a) { a.tag_size = std::numeric_limits<float>::denorm_min(); },
       "Invalid --tag_size 1.4013e-45: give the target's tag size in metres, a positive number."},
      {"shift not a number", [&](Args &a) { a.shift_frame_timestamps_seconds = nan; },
       "Invalid --shift_frame_timestamps_seconds nan: give a number of seconds."},
      {"Huber threshold 0", [](Args &a) { a.huber_threshold = 0.0; },
       "Invalid --huber_threshold 0: it must be a positive number of pixels."},
      {"Huber threshold not a number", [&](Args &a) { a.huber_threshold = nan; },
       "Invalid --huber_threshold nan: it must be a positive number of pixels."},
      // It would pass any fit.
      {"Huber threshold infinite",
       [](Args &a) { a.huber_threshold = std::numeric_limits<double>::infinity(); },
       "Invalid --huber_threshold inf: it must be a positive number of pixels."},
      {"no camera iterations", [](Args &a) { a.max_iterations_camera = 0; },
       "Invalid --max_iterations_camera 0: the camera phase needs at least one iteration."},
      {"no camera-IMU iterations", [](Args &a) { a.max_iterations_imu = 0; },
       "Invalid --max_iterations_imu 0: the camera-IMU phase needs at least one iteration (or "
       "use --visual_only)."},
      {"no camera-IMU iterations, visual only",
       [](Args &a) {
         // The same 0 is refused in the case before this one. With visual_only set the camera-IMU
         // phase does not run, so its iteration count is not checked, which is the way out that
         // the error message itself offers.
         a.max_iterations_imu = 0;
         a.visual_only = true;
       },
       ""},
      {"IMU bias figure 0", [](Args &a) { a.imu_noise_std[2] = 0.0; },
       "Invalid --imu_noise_std value 0: the IMU noise and bias figures must be positive "
       "numbers."},
      {"pattern of no known kind", [](Args &a) { a.pattern_type = "hello"; },
       "Invalid --pattern_type hello: give aprilgrid-NxM, checkerboard-NxM or circlegrid-NxM "
       "with N and M whole numbers from 1 to 999999999."},
      {"pattern without rows", [](Args &a) { a.pattern_type = "aprilgrid-0x0"; },
       "Invalid --pattern_type aprilgrid-0x0: give aprilgrid-NxM, checkerboard-NxM or "
       "circlegrid-NxM with N and M whole numbers from 1 to 999999999."},
      {"pattern with a negative count", [](Args &a) { a.pattern_type = "checkerboard-7x-5"; },
       "Invalid --pattern_type checkerboard-7x-5: give aprilgrid-NxM, checkerboard-NxM or "
       "circlegrid-NxM with N and M whole numbers from 1 to 999999999."},
      {"pattern of ten digits", [](Args &a) { a.pattern_type = "aprilgrid-1000000000x1"; },
       "Invalid --pattern_type aprilgrid-1000000000x1: give aprilgrid-NxM, checkerboard-NxM or "
       "circlegrid-NxM with N and M whole numbers from 1 to 999999999."},
      {"pattern with text after the rows", [](Args &a) { a.pattern_type = "aprilgrid-6x6x6"; },
       "Invalid --pattern_type aprilgrid-6x6x6: give aprilgrid-NxM, checkerboard-NxM or "
       "circlegrid-NxM with N and M whole numbers from 1 to 999999999."},
      // Refused before the run, not by the detector (an OpenCV error, or a
      // crash for a 1 x 1 circle grid).
      {"checkerboard below 3 x 3", [](Args &a) { a.pattern_type = "checkerboard-2x2"; },
       "Invalid --pattern_type checkerboard-2x2: it is too small: the checkerboard detector "
       "needs at least 3 x 3 inner corners."},
      {"circle grid of one circle", [](Args &a) { a.pattern_type = "circlegrid-1x1"; },
       "Invalid --pattern_type circlegrid-1x1: it is too small: the circle grid detector needs "
       "at least 2 x 2 circles."},
      {"smallest checkerboard", [](Args &a) { a.pattern_type = "checkerboard-3x3"; }, ""},
      {"camera model with text after its name", [](Args &a) { a.cam_model = "pinhole-radtan8x"; },
       "Invalid --cam_model pinhole-radtan8x: `pinhole-radtan8x` names no camera model; give "
       "kb2, kb3, kb4, kb18, pinhole, pinhole-radtan4, pinhole-radtan6, pinhole-radtan8, eucm or "
       "ds, or one per camera, comma-separated."},
      {"camera model list with an empty name", [](Args &a) { a.cam_model = "kb4,"; },
       "Invalid --cam_model kb4,: `` names no camera model; give kb2, kb3, kb4, kb18, pinhole, "
       "pinhole-radtan4, pinhole-radtan6, pinhole-radtan8, eucm or ds, or one per camera, "
       "comma-separated."},
      {"camera models and aliases", [](Args &a) { a.cam_model = "kb4,ds,opencv,pinhole-radtan4"; },
       ""},
      {"pattern with a target file",
       [](Args &a) {
         // The same "hello" is refused further up. Once a target file is named, the pattern type
         // is not checked. The test creates no such file, so it is the given path that counts here
         // and not the file's content.
         a.pattern_type = "hello";
         a.calib_pattern_path = "target.json";
       },
       ""},
      {"IMU noise figure negative, visual only",
       [](Args &a) {
         // Without visual_only even a figure of 0 is refused, so a negative one passing shows that
         // the noise figures are skipped along with the phase that uses them.
         a.imu_noise_std[0] = -1.0;
         a.visual_only = true;
       },
       ""},
  };
  for (const Case &c : cases) {
    // A fresh record for each case keeps one case's bad value from causing the next one's error.
    Args args;
    c.change(args);
    // GoogleTest allows one stderr capture at a time, so each one started here must be ended
    // before the next case. The catch below lets the refused cases reach that point as well.
    testing::internal::CaptureStderr();
    std::string error;
    try {
      quorvex::calibration::checkArgValues(args);
    } catch (const std::runtime_error &e) {
      error = e.what();
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    // The table holds the shared text once; the exception puts "Quorvex " before it, and stderr
    // gets "Quorvex ERROR: " and a line end. For an accepted case both must be empty, so a warning
    // printed without an exception fails too.
    EXPECT_EQ(error, c.error.empty() ? "" : "Quorvex " + c.error) << c.name;
    EXPECT_EQ(printed, c.error.empty() ? "" : "Quorvex ERROR: " + c.error + "\n") << c.name;
  }
}

// 64-bit FNV-1a written out byte by byte (little-endian machine).
uint64_t fnv1a64(uint64_t value) {
  uint64_t hash = 14695981039346656037ULL;
  for (int i = 0; i < 8; ++i) {
    // Takes the lowest byte first, the order in which a little-endian machine stores the value.
    // The xor comes before the multiplication, which is what separates FNV-1a from FNV-1; the
    // product wraps modulo 2^64 as the hash intends.
    hash ^= (value >> (8 * i)) & 0xff;
    hash *= 1099511628211ULL;
  }
  return hash;
}

// The hash-combine loop over (h1, h2) starting from a zero seed.
uint64_t loopForm(const CornerKey &key) {
  uint64_t seed = 0;
  uint64_t timeBits = 0;
  // Copies the bits of the signed time unchanged, so -1 is hashed as eight bytes of 0xff.
  std::memcpy(&timeBits, &key.frame_time_ns, 8);
  for (uint64_t h : {fnv1a64(timeBits), fnv1a64(key.camera_index)}) {
    // In the first round seed is 0, so both shifts vanish and seed becomes the first hash plus the
    // constant. The second round mixes that seed into the camera's hash, which makes the result
    // depend on the order: {1, 2} and {2, 1} differ.
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 12) + (seed >> 4);
  }
  return seed;
}

TEST(CornerKeyHash, MatchesTheFormulaOnRandomKeys) {
  // FNV-1a of eight zero bytes, a published constant.
  EXPECT_EQ(fnv1a64(0), 0xa8c7f832281a39c5ULL);
  // A fixed seed gives the same 1000 keys on every run, so a failure can be repeated.
  std::mt19937_64 random(7);
  const CornerKeyHash hash;
  for (int i = 0; i < 1000; ++i) {
    CornerKey key;
    key.frame_time_ns = static_cast<int64_t>(random());
    // About three keys in four get a small index from 0 to 7, and the rest span all 64 bits, so a
    // hash that dropped the upper half of the index would be noticed.
    key.camera_index = random() % 4 == 0 ? random() : random() % 8;
    // Stops at the first mismatch, as a wrong formula would otherwise report nearly every key.
    ASSERT_EQ(hash(key), loopForm(key)) << key.frame_time_ns << " " << key.camera_index;
  }
  EXPECT_EQ(hash(CornerKey{-1, 0}), loopForm(CornerKey{-1, 0}));
  EXPECT_NE(hash(CornerKey{1, 2}), hash(CornerKey{2, 1}));
}

TEST(CornerKey, OrderAndReportMap) {
  // The mapped values are the positions in this list. Sorted by time and then by camera, the keys
  // run (-3, 0), (-3, 2), (5, 0), (5, 1), which reads back as 3, 1, 2, 0.
  std::map<CornerKey, int> ordered = {{{5, 1}, 0}, {{-3, 2}, 1}, {{5, 0}, 2}, {{-3, 0}, 3}};
  std::vector<int> order;
  for (const auto &entry : ordered) order.push_back(entry.second);
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2, 0}));
  EXPECT_EQ((CornerKey{5, 1}), (CornerKey{5, 1}));
  EXPECT_NE((CornerKey{5, 1}), (CornerKey{5, 0}));

  quorvex::calibration::CornerReportMap reports = quorvex::calibration::makeCornerReportMap();
  EXPECT_GE(reports.bucket_count(), 8u);
  EXPECT_EQ(reports.max_load_factor(), 1.0f);
  // Indexing with a new key creates an empty report, which is then filled. The two keys share a
  // frame time and differ only in the camera, yet must stay separate entries.
  reports[{100, 0}].corner_ids = {4, 7};
  reports[{100, 1}].detected.emplace_back(1.5, 2.5);
  EXPECT_EQ(reports.size(), 2u);
  // Read with at(), which throws for an unknown key where indexing would quietly add one.
  EXPECT_EQ(reports.at({100, 0}).corner_ids, (std::vector<int32_t>{4, 7}));
  EXPECT_TRUE(reports.at({100, 0}).reprojected_cam_imu.empty());
}

}  // namespace

}  // namespace args_test
