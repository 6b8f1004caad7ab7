// The verdict on a finished fit: the calibrations that must not be written,
// each named with its fault and the likely causes, beside sound ones.
#include "quorvex/calibration/fit_check.hpp"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace fit_check_test {
namespace {

using calibcore::Calibration;
using quorvex::calibration::Args;
using quorvex_test::errorOf;

// Used both as a mean error that could not be computed and as a broken parameter. Comparisons with
// it are false, so a plain range check would not catch it.
constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();

// Two 640 x 480 cameras: a pinhole and a pinhole-radtan8, 0.1 m apart.
Calibration<double> twoCameras() {
  // Built anew on each call, so a test may damage its copy freely.
  Calibration<double> calibration;
  // The first argument picks the camera model: 5 is the pinhole, 6 the pinhole-radtan8. Parameters
  // begin with the two focal lengths and then the principal point, x before y.
  calibration.intrinsics.push_back(
      calibcore::CameraVariant::fromParameters(5, Eigen::Vector4d(450, 450, 320, 240)));
  // Four pinhole values followed by eight for the distortion, so index 7, which one case below
  // breaks, is a distortion value.
  Eigen::VectorXd radtan(12);
  radtan << 452, 451, 322.5, 241, -0.28, 0.07, 0.0002, 0.00002, 0.01, 0.02, -0.01, 0.005;
  calibration.intrinsics.push_back(calibcore::CameraVariant::fromParameters(6, radtan));
  calibration.T_i_c = {calibcore::SE3d(),
                       calibcore::SE3d(calibcore::SO3d(), Eigen::Vector3d(0.1, 0, 0))};
  // The principal point is judged against this size, which the messages quote as 640x480.
  calibration.resolution.assign(2, Eigen::Vector2i(640, 480));
  return calibration;
}

// Changes one parameter by copying the whole vector out, editing entry k and building the camera
// again from it. The model numbers must stay those of twoCameras(). k is 0 or 1 for a focal
// length, 2 or 3 for the principal point and 4 to 11 for distortion, which only camera 1 has.
void setParameter(Calibration<double> &calibration, size_t camera, Eigen::Index k, double value) {
  Eigen::VectorXd p = calibration.intrinsics[camera].parameterVector();
  p[k] = value;
  calibration.intrinsics[camera] = calibcore::CameraVariant::fromParameters(camera == 0 ? 5 : 6, p);
}

// A calibration changed from twoCameras() and the mean reprojection error
// that goes with it; an empty fault passes.
struct FitCase {
  const char *name;
  double error;
  // Applied to a fresh twoCameras(); an empty body leaves it sound, so that the error alone
  // decides.
  std::function<void(Calibration<double> &)> change;
  // Only the middle of the message; expectVerdicts adds the phase before it and the causes after
  // it.
  std::string fault;
};

// Runs `check` on each case: a sound one raises nothing, a faulty one raises
// and prints "<phase> calibration failed: <fault><causes>".
void expectVerdicts(const std::vector<FitCase> &cases, const std::string &phase,
                    const std::string &causes,
                    const std::function<void(const Calibration<double> &, double)> &check) {
  for (const FitCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A new calibration for each case keeps one case's damage out of the next.
    Calibration<double> calibration = twoCameras();
    c.change(calibration);
    // The check also prints its message, so stderr is captured around the call and the capture is
    // ended before any comparison.
    testing::internal::CaptureStderr();
    const std::string error = errorOf([&] { check(calibration, c.error); });
    const std::string printed = testing::internal::GetCapturedStderr();
    // A passing case is judged by the absence of an exception alone; the printed text is not
    // compared.
    if (c.fault.empty()) {
      EXPECT_EQ(error, "");
      continue;
    }
    // One text reaches the user twice: in the exception after "Quorvex ", and on stderr after
    // "Quorvex ERROR: " with a line end. A focal length of 0 in camera 1 gives "Camera calibration
    // failed: camera 1's focal lengths (0, 451) are not positive" and then the causes.
    const std::string message = phase + " calibration failed: " + c.fault + causes;
    EXPECT_EQ(error, "Quorvex " + message);
    EXPECT_EQ(printed, "Quorvex ERROR: " + message + "\n");
  }
}

// The causes quote the options in args and the number of views passed to the check, so both are
// fixed here and repeated in the expected text.
TEST(CalibrationFitCheck, CameraPhaseFaultsAreNamedWithTheirCauses) {
  Args args;
  args.pattern_type = "aprilgrid-4x4";
  args.tag_size = 0.04f;
  const std::string causes =
      ". Likely causes: --pattern_type aprilgrid-4x4 or --tag_size 0.04 does not match the "
      "target seen, or too few views show it (12 used).";
  // The limits belong to the sound side: a principal point at x = 640 in a 640 px wide image
  // passes while y = 480.5 in a 480 px high one fails, and an error of exactly 4 px passes. The
  // large error is shown with one decimal, 37.948 as 37.9.
  const std::vector<FitCase> cases = {
      {"sound", 0.21, [](Calibration<double> &) {}, ""},
      {"principal point on the image edge", 0.21,
       [](Calibration<double> &c) { setParameter(c, 1, 2, 640.0); }, ""},
      {"nothing measured", NAN_VALUE, [](Calibration<double> &) {},
       "no mean reprojection error could be computed (no corner was reprojected into an image)"},
      {"diverged", std::numeric_limits<double>::infinity(), [](Calibration<double> &) {},
       "the mean reprojection error grew without bound"},
      {"error at the Huber threshold", 4.0, [](Calibration<double> &) {}, ""},
      {"the mean corner is an outlier", 37.948, [](Calibration<double> &) {},
       "the mean reprojection error 37.9 px is above the Huber threshold 4 px"},
      {"negative focal length", 0.5, [](Calibration<double> &c) { setParameter(c, 0, 1, -27.5); },
       "camera 0's focal lengths (450, -27.5) are not positive"},
      {"focal length 0", 0.5, [](Calibration<double> &c) { setParameter(c, 1, 0, 0.0); },
       "camera 1's focal lengths (0, 451) are not positive"},
      {"infinite focal length", 0.5,
       [](Calibration<double> &c) {
         // Infinity is greater than 0, so a test for positive focal lengths alone would let it
         // through.
         setParameter(c, 0, 1, std::numeric_limits<double>::infinity());
       },
       "camera 0's focal lengths are not finite"},
      {"focal length not a number", 0.5,
       [](Calibration<double> &c) { setParameter(c, 1, 0, NAN_VALUE); },
       "camera 1's focal lengths are not finite"},
      {"principal point left of the image", 0.5,
       [](Calibration<double> &c) { setParameter(c, 0, 2, -1068.0); },
       "camera 0's principal point (-1068, 240) lies outside its 640x480 image"},
      {"principal point below the image", 0.5,
       [](Calibration<double> &c) { setParameter(c, 1, 3, 480.5); },
       "camera 1's principal point (322.5, 480.5) lies outside its 640x480 image"},
      {"distortion not a number", 0.5,
       [](Calibration<double> &c) { setParameter(c, 1, 7, NAN_VALUE); },
       "camera 1's intrinsics are not finite"},
      {"transform not a number", 0.5,
       [](Calibration<double> &c) { c.T_i_c[1].translation().y() = NAN_VALUE; },
       "camera 1's transform is not finite"},
  };
  expectVerdicts(cases, "Camera", causes,
                 [&](const Calibration<double> &calibration, double error) {
                   // The 12 is the view count that comes back in the causes as "12 used".
                   quorvex::calibration::checkCameraFit(calibration, error, 12, args);
                 });

  // A target file is named in place of the pattern options.
  args.calib_pattern_path = "/targets/board.json";
  // This message is compared through the exception only; the capture just keeps the expected error
  // out of the test log.
  testing::internal::CaptureStderr();
  EXPECT_EQ(
      errorOf([&] { quorvex::calibration::checkCameraFit(twoCameras(), NAN_VALUE, 3, args); }),
      "Quorvex Camera calibration failed: no mean reprojection error could be computed (no "
      "corner was reprojected into an image). Likely causes: "
      "the target file /targets/board.json does not describe the target seen, or too few "
      "views show it (3 used).");
  testing::internal::GetCapturedStderr();
}

// Views are counted per camera: {3, 1} fails on camera 1 although three views were used overall,
// while {2, 5} passes because two are enough. The second argument only has to match the "used"
// count in the message.
TEST(CalibrationFitCheck, EveryCameraNeedsTwoViews) {
  // The pattern is left unset, so the aprilgrid-6x6 in the messages below is the default held by
  // Args.
  Args args;
  args.tag_size = 0.04f;
  EXPECT_EQ(errorOf([&] { quorvex::calibration::checkCameraViews({2, 5}, 5, args); }), "");
  // One capture spans the three failing calls that follow and is dropped at the end of the test.
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf([&] {
              quorvex::calibration::checkCameraViews({3, 1}, 3, args);
            }),
            "Quorvex Camera calibration failed: camera 1 has corners and a pose in 1 views, 2 are "
            "needed. Likely causes: --pattern_type aprilgrid-6x6 or --tag_size 0.04 does not match "
            "the target seen, or too few views show it (3 used).");
  EXPECT_THAT(errorOf([&] { quorvex::calibration::checkCameraViews({0}, 0, args); }),
              testing::HasSubstr("camera 0 has corners and a pose in 0 views"));
  // The default target's size, which the user did not give, is said as such.
  args.tag_size = 0.05f;
  // The flag, not the value 0.05, tells the check that the user gave no size; without it the
  // message would name --tag_size as if it had been typed.
  args.tag_size_defaulted = true;
  EXPECT_THAT(errorOf([&] { quorvex::calibration::checkCameraViews({1}, 1, args); }),
              testing::HasSubstr("Likely causes: --pattern_type aprilgrid-6x6 or the tag size "
                                 "0.05 (the default, as no --tag_size was given) does not match "
                                 "the target seen"));
  testing::internal::GetCapturedStderr();
}

// This check receives neither Args nor a view count, so its causes are one fixed text about timing
// and motion instead of the target options.
TEST(CalibrationFitCheck, CameraImuPhaseFaults) {
  const std::string causes =
      ". Likely causes: camera and IMU times do not match (--shift_frame_timestamps_seconds), or "
      "too little motion or IMU data.";
  const std::vector<FitCase> cases = {
      {"sound", 0.4, [](Calibration<double> &) {}, ""},
      {"no frame within the trajectory", NAN_VALUE, [](Calibration<double> &) {},
       "no mean reprojection error could be computed (no corner was reprojected into an image)"},
      {"diverged", std::numeric_limits<double>::infinity(), [](Calibration<double> &) {},
       "the mean reprojection error grew without bound"},
      // The phase keeps the camera phase's intrinsics, checked again all the same.
      {"focal length 0", 0.4, [](Calibration<double> &c) { setParameter(c, 0, 0, 0.0); },
       "camera 0's focal lengths (0, 450) are not positive"},
      {"IMU-to-camera transform", 0.4,
       [](Calibration<double> &c) { c.T_i_c[0].translation().x() = NAN_VALUE; },
       "camera 0's transform is not finite"},
      {"gyroscope bias", 0.4,
       [](Calibration<double> &c) { c.gyro_calibration.getParam()[1] = NAN_VALUE; },
       "the IMU biases are not finite"},
      {"accelerometer bias", 0.4,
       [](Calibration<double> &c) {
         // Infinity here and NaN in the gyroscope case lead to the same message, which does not
         // tell the two biases apart.
         c.accel_calibration.getParam()[0] = std::numeric_limits<double>::infinity();
       },
       "the IMU biases are not finite"},
  };
  expectVerdicts(cases, "Camera-IMU", causes,
                 [](const Calibration<double> &calibration, double error) {
                   // Nothing is captured by the lambda, since the calibration and its error are
                   // all that this check takes.
                   quorvex::calibration::checkCameraImuFit(calibration, error);
                 });
}

}  // namespace
}  // namespace fit_check_test
