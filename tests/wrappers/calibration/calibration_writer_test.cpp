/*
 * Checks the calibration JSON from both ends: its exact text and keys, and what two readers
 * recover from it. The helpers build calibrations with known parameters and poses, which the tests
 * pass to calibrationToJson for the document alone or to writeCalibration for the document plus
 * its output. Where that output goes depends on Args: an output path, a work folder, or stdout
 * when neither is set. Stdout and stderr are captured around the calls that print, since their
 * exact text is often part of what is checked.
 */
#include "quorvex/calibration/calibration_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "parameters/calibration_reader.hpp"
#include "parameters/command_line.hpp"
#include "quorvex/calibration/base_calibration.hpp"
#include "quorvex/calibration/util.hpp"
#include "support/test_support.hpp"
#include "util/util.hpp"

namespace calibration_writer_test {

namespace {

using calibcore::Calibration;
using calibcore::CameraVariant;
using calibcore::SE3d;
using nlohmann::json;
using quorvex::calibration::Args;
using quorvex::calibration::calibrationToJson;
using quorvex::calibration::writeCalibration;
using quorvex_test::errorOf;

// Model indices of CameraVariant.
enum Model { EUCM = 0, DS = 1, KB4 = 2, KB18 = 3, UCM = 4, PINHOLE = 5, RADTAN8 = 6 };

// `counts` is indexed by Model, so its order has to follow the enum. The first four parameters are
// the focal lengths and the principal point; the rest default to 0.01, 0.02 and so on, which gives
// KB4 the coefficients 0.01 to 0.04. Models with other kinds of parameters get their own values
// below.
CameraVariant cameraOf(Model model) {
  const int counts[] = {6, 6, 8, 22, 5, 4, 12};
  Eigen::VectorXd p(counts[model]);
  p.head<4>() << 400.0, 401.5, 320.5, 240.0;
  for (Eigen::Index k = 4; k < p.size(); ++k) p[k] = 0.01 * static_cast<double>(k - 3);
  // The order is xi, then alpha; the test of the written keys relies on it.
  if (model == DS) p.tail<2>() << -0.2, 0.55;
  if (model == EUCM) p.tail<2>() << 0.6, 1.1;
  if (model == UCM) p[4] = 0.7;
  if (model == RADTAN8) p.tail<8>() << 0.1, -0.2, 0.001, 0.002, 0.3, 0.01, 0.02, 0.03;
  return CameraVariant::fromParameters(static_cast<size_t>(model), p);
}

// AngleAxisd expects a unit axis, so callers may pass one of any length except zero.
SE3d transform(double angle, const Eigen::Vector3d &axis, const Eigen::Vector3d &t) {
  return SE3d(Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())), t);
}

// Camera 0 is a pure translation by (1, 2, 3), so its inverse is exactly (-1, -2, -3) and can be
// compared as text. Later cameras are rotated as well, by 0.5 rad for camera 1 and 0.7 rad for
// camera 2, so that a transposed or uninverted matrix would not pass.
Calibration<double> calibrationOf(const std::vector<Model> &models) {
  Calibration<double> calibration;
  for (size_t i = 0; i < models.size(); ++i) {
    calibration.intrinsics.push_back(cameraOf(models[i]));
    calibration.resolution.emplace_back(640, 480);
    calibration.T_i_c.push_back(
        i == 0 ? SE3d(Eigen::Quaterniond::Identity(), Eigen::Vector3d(1, 2, 3))
               : transform(0.3 + 0.2 * static_cast<double>(i), Eigen::Vector3d(1, -2, 0.5),
                           Eigen::Vector3d(0.1 * static_cast<double>(i), -0.02, 0.003)));
  }
  return calibration;
}

// The visual-only result of one radial-tangential camera, as written.
const char *const GOLDEN = R"({
    "cameras": [
        {
            "distortionCoefficients": [
                0.1,
                -0.2,
                0.001,
                0.002,
                0.3,
                0.01,
                0.02,
                0.03
            ],
            "focalLengthX": 400.0,
            "focalLengthY": 401.5,
            "imageHeight": 480,
            "imageWidth": 640,
            "imuToCamera": [
                [
                    1.0,
                    0.0,
                    0.0,
                    -1.0
                ],
                [
                    0.0,
                    1.0,
                    0.0,
                    -2.0
                ],
                [
                    0.0,
                    0.0,
                    1.0,
                    -3.0
                ],
                [
                    0.0,
                    0.0,
                    0.0,
                    1.0
                ]
            ],
            "model": "brown-conrady",
            "principalPointX": 320.5,
            "principalPointY": 240.0
        }
    ]
})";

// With default Args the result goes to stdout, framed by a heading and a final newline that are
// not part of the document text. The null last argument, the IMU record, keeps the gyroscope and
// accelerometer keys out.
TEST(CalibrationWriter, GoldenDocument) {
  const Calibration<double> calibration = calibrationOf({RADTAN8});
  Args args;
  testing::internal::CaptureStdout();
  const json document = writeCalibration(args, calibration, &calibration, nullptr);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, std::string("\nCalibration result:\n") + GOLDEN + "\n");
  EXPECT_EQ(quorvex::calibration::calibrationText(document), GOLDEN);
}

TEST(CalibrationWriter, ModelsShiftAndBiases) {
  Calibration<double> calibration = calibrationOf({KB4, KB18, DS, PINHOLE, EUCM, UCM});
  calibration.camera_time_offset_ns = 2000000;
  // Evenly spaced values make every entry distinct: 1 to 12 for the gyroscope and -1 to -9 for the
  // accelerometer. The bias is the first three entries, so a wrong offset into the vector would
  // show up in the numbers.
  calibration.gyro_calibration.getParam().setLinSpaced(1.0, 12.0);
  calibration.accel_calibration.getParam().setLinSpaced(-1.0, -9.0);
  Args args;
  args.shift_frame_timestamps_seconds = 0.5;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const json document = writeCalibration(args, calibration, nullptr, &calibration);
  // The two unsupported models are reported in camera order, and writing carries on after each of
  // them.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Camera model conversion not supported: eucm\n"
            "Camera model conversion not supported: ucm\n");
  // Ends the capture started above; the printed text itself is covered by the golden test.
  testing::internal::GetCapturedStdout();

  // Only the additive biases; no scales, noise figures or rates.
  EXPECT_EQ(document.at("gyroscope"), json({{"additiveBias", {1.0, 2.0, 3.0}}}));
  EXPECT_EQ(document.at("accelerometer"), json({{"additiveBias", {-1.0, -2.0, -3.0}}}));
  // The three keys are the cameras, the gyroscope and the accelerometer.
  EXPECT_EQ(document.size(), 3u);
  const json &cameras = document.at("cameras");
  ASSERT_EQ(cameras.size(), 6u);
  // Names and coefficient counts of the first four cameras, in the order given to calibrationOf.
  // EUCM and UCM come last so that an index past this list means an unsupported model.
  const std::vector<std::string> models = {"kannala-brandt4", "kannala-brandt18", "doublesphere",
                                           "pinhole"};
  const std::vector<size_t> coefficients = {4, 18, 2, 0};
  for (size_t i = 0; i < cameras.size(); ++i) {
    const json &camera = cameras[i];
    // The offset of 2000000 ns is 0.002 s; together with the 0.5 s frame shift and a change of
    // sign this gives -0.502. Comparing the dumped text also catches a rounding tail such as
    // -0.50200000000000001.
    EXPECT_EQ(camera.at("imuToCameraShiftSeconds").dump(), "-0.502") << i;
    EXPECT_EQ(camera.at("focalLengthX"), 400.0);
    EXPECT_TRUE(camera.at("imageWidth").is_number_integer());
    if (i < models.size()) {
      EXPECT_EQ(camera.at("model"), models[i]) << i;
      // Pinhole has no coefficients, and the key is then left out instead of being written as an
      // empty list.
      EXPECT_EQ(camera.contains("distortionCoefficients"), coefficients[i] > 0) << i;
      if (coefficients[i] > 0) {
        EXPECT_EQ(camera.at("distortionCoefficients").size(), coefficients[i]) << i;
      }
    } else {
      // An unsupported camera keeps its place in the list with its focal lengths and image size,
      // so camera indices do not shift.
      EXPECT_FALSE(camera.contains("model")) << i;
      EXPECT_FALSE(camera.contains("distortionCoefficients")) << i;
    }
  }
  // The doublesphere parameters are written twice, as a coefficient list and under their own keys.
  EXPECT_EQ(cameras[2].at("distortionCoefficients"), json({-0.2, 0.55}));
  EXPECT_EQ(cameras[2].at("xi"), -0.2);
  EXPECT_EQ(cameras[2].at("alpha"), 0.55);
  EXPECT_EQ(cameras[0].at("distortionCoefficients"), json({0.01, 0.02, 0.03, 0.04}));

  // No cameras without image sizes; no shift key for a zero shift.
  Calibration<double> noSizes = calibration;
  // The six intrinsics are still there, so the empty list comes from the missing sizes alone.
  noSizes.resolution.clear();
  EXPECT_EQ(calibrationToJson(noSizes, nullptr, nullptr, 0.0), json({{"cameras", json::array()}}));
  EXPECT_FALSE(calibrationToJson(calibrationOf({PINHOLE}), nullptr, nullptr, 0.0)
                   .at("cameras")[0]
                   .contains("imuToCameraShiftSeconds"));
  // NaN compares unequal to zero, so the key is kept for it.
  EXPECT_TRUE(calibrationToJson(calibrationOf({PINHOLE}), nullptr, nullptr, std::nan(""))
                  .at("cameras")[0]
                  .contains("imuToCameraShiftSeconds"));
}

// The JSON holds a list of rows while Eigen stores columns by default, so entries are copied by
// index and not as a block. The input has to be at least 4 x 4, as indexing a const json array
// does not check its bounds.
Eigen::Matrix4d rowsOf(const json &rows) {
  Eigen::Matrix4d m;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) m(r, c) = rows[static_cast<size_t>(r)][static_cast<size_t>(c)];
  }
  return m;
}

TEST(CalibrationWriter, ImuToCameraTransforms) {
  const Calibration<double> calibration = calibrationOf({PINHOLE, PINHOLE, PINHOLE});
  // Without a camera calibration, or with the same record: inverse of T_i_c.
  for (const Calibration<double> *cameraCalibration :
       {static_cast<const Calibration<double> *>(nullptr), &calibration}) {
    // Passing the same record must change nothing, because inverse(T_i) * T_0 * inverse(T_0)
    // reduces to inverse(T_i), the result expected without a record.
    const json cameras = calibrationToJson(calibration, cameraCalibration, nullptr, 0.0)["cameras"];
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(rowsOf(cameras[i]["imuToCamera"])
                      .isApprox(calibration.T_i_c[i].inverse().matrix(), 1e-14))
          << i;
    }
  }
  // A separate camera-phase record: its camera-to-camera transforms after the
  // IMU-to-camera-0 transform of the result.
  Calibration<double> cameraPhase = calibrationOf({PINHOLE, PINHOLE, PINHOLE});
  // The angles 1.0, 0.7 and 0.4 rad differ from those of `calibration`, so taking a pose from the
  // wrong record gives a visibly different matrix.
  for (size_t i = 0; i < 3; ++i) {
    cameraPhase.T_i_c[i] = transform(1.0 - 0.3 * static_cast<double>(i), Eigen::Vector3d(0, 1, 1),
                                     Eigen::Vector3d(0.5, static_cast<double>(i), 0));
  }
  const json cameras = calibrationToJson(calibration, &cameraPhase, nullptr, 0.0)["cameras"];
  for (size_t i = 0; i < 3; ++i) {
    // Read from right to left: IMU to camera 0 from the final result, then camera 0 to the camera
    // phase's reference frame, then on to camera i. For i = 0 the two camera-phase factors cancel,
    // leaving the inverse of the result's own T_i_c[0].
    const Eigen::Matrix4d expected = cameraPhase.T_i_c[i].matrix().inverse() *
                                     cameraPhase.T_i_c[0].matrix() *
                                     calibration.T_i_c[0].matrix().inverse();
    EXPECT_TRUE(rowsOf(cameras[i]["imuToCamera"]).isApprox(expected, 1e-12)) << i;
  }
}

// Each case sets the two Args fields and expects one file path, both in the printed message and on
// disk. The file holds the document text plus one newline.
TEST(CalibrationWriter, Destinations) {
  const Calibration<double> calibration = calibrationOf({PINHOLE});
  const std::string folder = quorvex_test::makeTempDir();
  const std::string text = quorvex::calibration::calibrationText(
                               calibrationToJson(calibration, &calibration, nullptr, 0.0)) +
                           "\n";
  struct Case {
    const char *name;
    std::string output;
    std::string workFolder;
    std::string written;  // the file expected, "" for the printed result
  };
  const Case cases[] = {
      {"output wins", folder + "/a.json", folder + "/work1", folder + "/a.json"},
      {"work folder", "", folder + "/work2", folder + "/work2/output/calibration.json"},
      // The "/output" is appended to the folder text unchanged.
      {"work folder with slash", "", folder + "/work3/",
       folder + "/work3//output/calibration.json"},
  };
  for (const Case &c : cases) {
    // The work folder must exist beforehand; the writer creates only its "output" subfolder.
    if (!c.workFolder.empty()) std::filesystem::create_directory(c.workFolder);
    Args args;
    args.output = c.output;
    args.work_folder = c.workFolder;
    testing::internal::CaptureStdout();
    writeCalibration(args, calibration, &calibration, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nCalibration written to: " + c.written + "\n")
        << c.name;
    EXPECT_EQ(util::readFile(c.written), text) << c.name;
  }
  // With an output path given, the work folder is not touched, not even to create the subfolder.
  EXPECT_FALSE(std::filesystem::exists(folder + "/work1/output"));

  // An existing output folder is fine; an existing file is overwritten.
  Args again;
  again.work_folder = folder + "/work2";
  // The temporary stream is closed at the end of this statement, so the old content is on disk
  // before the writer runs. The comparison below fails if the new text were appended to it.
  std::ofstream(folder + "/work2/output/calibration.json") << "old content that is longer";
  testing::internal::CaptureStdout();
  writeCalibration(again, calibration, &calibration, nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(util::readFile(folder + "/work2/output/calibration.json"), text);
}

// Covers two kinds of failure. A file that cannot be written gives the tool's own error with the
// path and the reason, while a folder that cannot be created lets the filesystem_error through.
TEST(CalibrationWriter, WriteFailures) {
  const Calibration<double> calibration = calibrationOf({PINHOLE});
  const std::string folder = quorvex_test::makeTempDir();
  // An output path in a folder that does not exist, one that is a folder and
  // a full device: named with why.
  for (const auto &[output, reason] :
       {std::make_pair(folder + "/missing/calibration.json", "No such file or directory"),
        std::make_pair(folder, "it is a folder"),
        std::make_pair(std::string("/dev/full"), "No space left on device")}) {
    SCOPED_TRACE(output);
    Args args;
    args.output = output;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string message =
        "Cannot write the calibration (output) to " + output + ": " + reason + ".";
    // The same message appears twice with different prefixes: "Quorvex " in the exception and
    // "Quorvex ERROR: " on stderr.
    EXPECT_EQ(errorOf([&] { writeCalibration(args, calibration, &calibration, nullptr); }),
              "Quorvex " + message);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvex ERROR: " + message + "\n");
    // The "Calibration written to" line must not appear after a failure.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  // A work folder that does not exist: the folder cannot be created.
  Args args;
  args.work_folder = folder + "/missing";
  EXPECT_THROW(writeCalibration(args, calibration, &calibration, nullptr),
               std::filesystem::filesystem_error);
  // Parent folders are not created on the way, so a mistyped work folder does not come into being.
  EXPECT_FALSE(std::filesystem::exists(folder + "/missing"));
  // "output" taken by a file: not a folder that exists already.
  std::filesystem::create_directory(folder + "/work");
  std::ofstream(folder + "/work/output") << "x";
  args.work_folder = folder + "/work";
  EXPECT_THROW(writeCalibration(args, calibration, &calibration, nullptr),
               std::filesystem::filesystem_error);
  // The file that blocks the folder name keeps its content.
  EXPECT_EQ(util::readFile(folder + "/work/output"), "x");
}

// A slash is added only when the first part does not end in one. Existing slashes are not
// collapsed, so "a//" and "b" give "a//b", and an empty second part still leaves "a/". An empty
// first part is an error, since adding a slash would turn a relative path into one from the root.
TEST(CalibrationWriter, JoinPath) {
  using quorvex::calibration::joinPath;
  const std::pair<std::pair<const char *, const char *>, const char *> cases[] = {
      {{"a/", "b"}, "a/b"},
      {{"a", "b"}, "a/b"},
      {{"a//", "b"}, "a//b"},
      {{"/", "b"}, "/b"},
      {{"a", "b/c.json"}, "a/b/c.json"},
      {{"a", ""}, "a/"},
  };
  for (const auto &[in, out] : cases) EXPECT_EQ(joinPath(in.first, in.second), out);
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf([] { joinPath("", "b"); }), "Quorvex Cannot join string to empty path.");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex ERROR: Cannot join string to empty path.\n");
}

// Writer to base reader: same camera models, transforms and biases.
TEST(CalibrationWriter, ReadsBackAsBaseCalibration) {
  Calibration<double> calibration = calibrationOf({KB4, KB18, PINHOLE, RADTAN8, DS});
  // Steps of 0.1 give every parameter a nonzero value, so the scales start out nonzero and the
  // zeros checked at the end can only mean that they were not carried over.
  calibration.gyro_calibration.getParam().setLinSpaced(0.1, 1.2);
  calibration.accel_calibration.getParam().setLinSpaced(-0.1, -0.9);
  const std::string folder = quorvex_test::makeTempDir();
  Args args;
  args.output = folder + "/calibration.json";
  testing::internal::CaptureStdout();
  writeCalibration(args, calibration, &calibration, &calibration);
  testing::internal::GetCapturedStdout();

  Calibration<double> back;
  testing::internal::CaptureStderr();
  // Reads into a default calibration, so whatever is found in `back` afterwards did not come from
  // the original.
  quorvex::calibration::readBaseCalibration(args.output, back);
  // The written doublesphere coefficients are ignored in favour of "xi" and "alpha".
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Doublesphere model distortion coefficients will be ignored.\n");
  // Asserted and not just expected, because the loop indexes both lists.
  ASSERT_EQ(back.intrinsics.size(), 5u);
  ASSERT_EQ(back.T_i_c.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(back.intrinsics[i].modelName(), calibration.intrinsics[i].modelName()) << i;
    // Exact equality is possible because the JSON library prints doubles with enough digits to
    // restore them. The transforms below need a tolerance, as they are inverted once for writing
    // and once more for reading.
    EXPECT_EQ(back.intrinsics[i].parameterVector(), calibration.intrinsics[i].parameterVector())
        << i;
    EXPECT_TRUE(back.T_i_c[i].matrix().isApprox(calibration.T_i_c[i].matrix(), 1e-12)) << i;
  }
  // The biases come back with zero scales.
  EXPECT_EQ(back.gyro_calibration.biasAndScale().first,
            calibration.gyro_calibration.biasAndScale().first);
  EXPECT_TRUE(back.gyro_calibration.biasAndScale().second.isZero());
  EXPECT_EQ(back.accel_calibration.biasAndScale().first,
            calibration.accel_calibration.biasAndScale().first);
  EXPECT_TRUE(back.accel_calibration.biasAndScale().second.isZero());
}

// Writer to the engine's calibration reader, for the models it knows.
TEST(CalibrationWriter, ReadsBackInTheEngine) {
  Calibration<double> calibration = calibrationOf({KB4, KB18, PINHOLE, RADTAN8});
  calibration.camera_time_offset_ns = -1500000;
  calibration.gyro_calibration.getParam().setLinSpaced(0.1, 1.2);
  calibration.accel_calibration.getParam().setLinSpaced(-0.1, -0.9);
  // The last argument is the shift in seconds and is written as given; it is not derived here from
  // the record's offset of -1500000 ns.
  const json document = calibrationToJson(calibration, nullptr, &calibration, 0.0015);
  std::istringstream stream(quorvex::calibration::calibrationText(document));
  CommandLineParameters target;
  readCalibrationJson(target, stream);
  ASSERT_EQ(target.cameras.size(), 4u);
  // Both Kannala-Brandt variants map to one engine model, and only the number of coefficients, 4
  // or 18, tells them apart.
  const tracker::CameraModel models[] = {
      tracker::CameraModel::KANNALA_BRANDT, tracker::CameraModel::KANNALA_BRANDT,
      tracker::CameraModel::PINHOLE, tracker::CameraModel::BROWN_CONRADY};
  for (size_t i = 0; i < 4; ++i) {
    const api::CameraCalibration &camera = target.cameras[i];
    const Eigen::VectorXd p = calibration.intrinsics[i].parameterVector();
    EXPECT_EQ(camera.model, models[i]) << i;
    EXPECT_EQ(camera.focalLengthX, p[0]);
    EXPECT_EQ(camera.focalLengthY, p[1]);
    EXPECT_EQ(camera.principalPointX, p[2]);
    EXPECT_EQ(camera.principalPointY, p[3]);
    // The coefficients are everything after the first four parameters; for pinhole the range is
    // empty and so is the expected vector.
    EXPECT_EQ(camera.distortionCoefficients, std::vector<double>(p.data() + 4, p.data() + p.size()))
        << i;
    EXPECT_EQ(camera.imageWidth, 640);
    EXPECT_EQ(camera.imageHeight, 480);
    EXPECT_EQ(camera.imuToCameraShiftSeconds, 0.0015);
    EXPECT_TRUE(camera.imuToCamera.isApprox(calibration.T_i_c[i].inverse().matrix(), 1e-12)) << i;
  }
  EXPECT_EQ(target.parameters.gyroscopeAdditiveBias, Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_TRUE(
      target.parameters.accelerometerAdditiveBias.isApprox(Eigen::Vector3d(-0.1, -0.2, -0.3)));
}

}  // namespace

}  // namespace calibration_writer_test
