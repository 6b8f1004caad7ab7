// Frames against the calibration they run with, through quorvex::Vio and
// through a replay: a camera missing from calibration.json, and frames whose
// size fits neither the calibrated size nor its scaling to the frame width,
// are refused at the first frame, naming the file, the camera and the sizes.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/fake_control.hpp"
#include "quorvex/replay.hpp"
#include "replay/replay_folder.hpp"
#include "support/test_support.hpp"

namespace calibration_fit_test {
namespace {

using api_test::ApiFixture;
using nlohmann::json;
using quorvex_test::errorOf;

// The camera of api_test::cameraJson at another calibrated size.
json cameraOfSize(int width, int height, double tx = 0) {
  json camera = api_test::cameraJson(50, width / 2.0, height / 2.0, tx);
  camera["imageWidth"] = width;
  camera["imageHeight"] = height;
  return camera;
}

std::string calibrationOf(const std::vector<json> &cameras) {
  return json{{"cameras", cameras}}.dump();
}

std::vector<std::uint8_t> pixels(int width, int height) {
  std::vector<std::uint8_t> p(static_cast<size_t>(width * height));
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i * 37) % 251);
  return p;
}

// The errors name the calibration as its source: the text given to the
// builder, or a recording's file by its path.
const std::string TEXT = "the calibration text";

std::string fitError(int camera, int width, int height, int calibratedWidth, int calibratedHeight,
                     int scaledWidth, int scaledHeight, const std::string &document = TEXT) {
  return util::formatString(
      "Quorvex error: Camera #%d frame resolution %dx%d does not fit %s, which gives this camera "
      "%dx%d (%dx%d scaled to the frame width). Use a calibration made at the frames' size "
      "(imageWidth and imageHeight give the size it was made at).",
      camera, width, height, document.c_str(), calibratedWidth, calibratedHeight, scaledWidth,
      scaledHeight);
}

std::string noCamera1(const std::string &document = TEXT) {
  return "Quorvex error: " + document +
         " has no camera 1: frames of camera 1 arrive, and it lists 1 camera. Add camera 1 to its "
         "\"cameras\" (a stereo input needs both cameras).";
}

TEST_F(ApiFixture, FramesMustFitTheirCalibration) {
  const std::vector<std::uint8_t> image = pixels(64, 48);
  const std::vector<std::uint16_t> depth(64 * 48, 1000);
  const auto *depthBytes = reinterpret_cast<const std::uint8_t *>(depth.data());
  const json fits = cameraOfSize(64, 48);
  const json wide = cameraOfSize(64, 36);
  // Second cameras of a pair sit beside the first.
  const json fitsBeside = cameraOfSize(64, 48, -0.1);
  const json wideBeside = cameraOfSize(64, 36, -0.1);
  struct Case {
    std::string name;
    std::string calibration;
    std::function<void(quorvex::Vio &)> feed;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"stereo pair that fits", calibrationOf({fits, fitsBeside}),
       [&](quorvex::Vio &vio) {
         vio.addFrameStereo(1.0, 64, 48, image.data(), image.data(), quorvex::ColorFormat::GRAY, 1);
       },
       ""},
      {"16:9 calibration of a 4:3 camera", calibrationOf({wide, wideBeside}),
       [&](quorvex::Vio &vio) {
         vio.addFrameMono(1.0, 64, 48, image.data(), quorvex::ColorFormat::GRAY, 1);
       },
       fitError(0, 64, 48, 64, 36, 64, 36)},
      {"second camera of the pair", calibrationOf({fits, wideBeside}),
       [&](quorvex::Vio &vio) {
         vio.addFrameStereo(1.0, 64, 48, image.data(), image.data(), quorvex::ColorFormat::GRAY, 1);
       },
       fitError(1, 64, 48, 64, 36, 64, 36)},
      {"depth frames of the depth camera's size", calibrationOf({fits, cameraOfSize(32, 24, -0.1)}),
       [&](quorvex::Vio &vio) {
         vio.addFrameRGBDUnaligned(1.0, 64, 48, 32, 24, image.data(), depthBytes,
                                   quorvex::ColorFormat::GRAY, quorvex::ColorFormat::GRAY16, 0.001,
                                   1);
       },
       ""},
      {"depth frames of another height", calibrationOf({fits, cameraOfSize(64, 36, -0.1)}),
       [&](quorvex::Vio &vio) {
         vio.addFrameRGBDUnaligned(1.0, 64, 48, 64, 48, image.data(), depthBytes,
                                   quorvex::ColorFormat::GRAY, quorvex::ColorFormat::GRAY16, 0.001,
                                   1);
       },
       fitError(1, 64, 48, 64, 36, 64, 36)},
      {"one camera for a stereo pair", calibrationOf({fits}),
       [&](quorvex::Vio &vio) {
         vio.addFrameStereo(1.0, 64, 48, image.data(), image.data(), quorvex::ColorFormat::GRAY, 1);
       },
       noCamera1()},
  };
  // Both routes into the engine: pooled copies and the image factories.
  for (const char *route : {"pooledFrameInput: false\n", "pooledFrameInput: true\n"}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(route) + c.name);
      log_.frameSetCount = 0;
      auto vio = build(route, c.calibration);
      EXPECT_EQ(errorOf([&] { c.feed(*vio); }), c.error);
      EXPECT_EQ(log_.frameSetCount, c.error.empty() ? 1 : 0);
    }
  }
}

// setCalibrationJSONScaled scales by the width: frames of the scaled size
// pass, frames of another height do not.
TEST_F(ApiFixture, ScaledCalibrationMustFitTheFrames) {
  const std::vector<std::uint8_t> image = pixels(64, 48);
  for (const auto &[height, error] : std::vector<std::pair<int, std::string>>{
           {96, ""}, {72, fitError(0, 64, 48, 128, 72, 64, 36)}}) {
    auto vio =
        quorvex::Vio::builder()
            .setCalibrationJSONScaled(
                calibrationOf({cameraOfSize(128, height), cameraOfSize(128, height, -0.1)}), 64, 48)
            .build();
    EXPECT_EQ(errorOf([&] {
                vio->addFrameStereo(1.0, 64, 48, image.data(), image.data(),
                                    quorvex::ColorFormat::GRAY, 1);
              }),
              error)
        << height;
  }
}

class ReplayedCalibration : public replay_test::EchoFixture {};

// What replaying the folder with the given calibration.json raises, the
// folder's path written "FOLDER"; the recording is a stereo pair of 32 x 24
// frames.
std::string replayError(const std::vector<json> &cameras) {
  replay_test::FolderSpec spec;
  spec.cameras = 2;
  spec.frames = spec.images = 3;
  const std::string folder = replay_test::writeRecordingFolder(spec);
  std::ofstream(folder + "/calibration.json") << calibrationOf(cameras);
  std::string error = errorOf([&] {
    std::unique_ptr<quorvex::Replay> replay =
        quorvex::Replay::builder(folder, quorvex::Vio::builder()).build();
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    replay->close();
  });
  for (size_t at = error.find(folder); at != std::string::npos; at = error.find(folder)) {
    error.replace(at, folder.size(), "FOLDER");
  }
  return error;
}

// A recording whose calibration.json does not fit its video is refused
// instead of played with wrong intrinsics.
TEST_F(ReplayedCalibration, RecordingWithAnotherCalibrationIsRefused) {
  const json fits = replay_test::pinholeCamera(32, 24, 0);
  EXPECT_EQ(replayError({fits, replay_test::pinholeCamera(32, 24, -0.1)}), "");
  // Another aspect ratio: scaled to the video's width, the height is wrong.
  // The replay puts the frame's data.jsonl line in front.
  const std::string firstFrame = "Quorvex error: data.jsonl line 21: ";
  EXPECT_EQ(replayError({replay_test::pinholeCamera(32, 18, 0), fits}),
            firstFrame + fitError(0, 32, 24, 32, 18, 32, 18, "FOLDER/calibration.json").substr(15));
  // Half the size with the intrinsics of full frames: scaled up to the video,
  // the principal point lands in the image's corner.
  json half = fits;
  half["imageWidth"] = 16;
  half["imageHeight"] = 12;
  half["principalPointX"] = 15.3;
  half["principalPointY"] = 12.4;
  EXPECT_EQ(
      replayError({half, fits}),
      "Quorvex error: FOLDER/calibration.json camera 0: principalPointY 12.4 lies outside its "
      "16x12 image. Give imageWidth and imageHeight of the size the intrinsics were "
      "calibrated at.");
  // One camera for a stereo recording.
  EXPECT_EQ(replayError({fits}), firstFrame + noCamera1("FOLDER/calibration.json").substr(15));
}

}  // namespace
}  // namespace calibration_fit_test
