/*
 * Checks how camera frames, frame sets and pre-tracked features travel from the public calls of a
 * Vio to its control object. The tests build a Vio whose control only logs, feed it small
 * synthetic images, then compare the logged frame sets, the frame counter and the error texts with
 * exact expectations. Some tests also read back the recording in data.jsonl, to show that a
 * refused input left no frame entry there. Since the log is shared by all Vio objects of a test,
 * indices into it continue from one Vio to the next, and a recording is read only after its Vio is
 * destroyed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "api/fake_control.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/image.hpp"
#include "util/bitmap.hpp"

#include "support/test_support.hpp"

namespace frame_inputs_test {
namespace {

using api_test::ApiFixture;
using nlohmann::json;
using quorvex_test::errorOf;

// A textured 64 x 48 grey image.
std::vector<std::uint8_t> image(int seed) {
  // The size has to match the 64 x 48 passed with these pixels in the calls below, since a raw
  // pointer carries no length.
  std::vector<std::uint8_t> pixels(64 * 48);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      // The sum wraps at 256, and the modulo 17 term breaks up the even gradient. Pixel (1, 1)
      // with seed 1 is 7 + 13 + 31 + 1 = 52; with seed 2 it is 83, so different seeds give
      // different images.
      pixels[static_cast<size_t>(y * 64 + x)] =
          static_cast<std::uint8_t>((x * 7 + y * 13 + seed * 31 + (x * y) % 17) % 256);
    }
  }
  return pixels;
}

// The same camera is listed twice, so both indices have equal intrinsics and an equal pose, and a
// difference between them in a test comes from the configuration alone.
std::string calibrationWith(const json &camera) {
  return json{{"cameras", {camera, camera}}}.dump();
}

// A camera calibrated at 640 x 480, the size the definitions are built for.
json vgaCamera(double fx, double cx, double cy) {
  // cameraJson fixes the size at 64 x 48, so both size fields are replaced. The focal length and
  // principal point are pixels of the larger image.
  json camera = api_test::cameraJson(fx, cx, cy);
  camera["imageWidth"] = 640;
  camera["imageHeight"] = 480;
  return camera;
}

TEST_F(ApiFixture, CameraDefinitions) {
  {
    // Values not given by the caller come from the calibration.
    auto vio = build("", calibrationWith(api_test::cameraJson(500, 30, 20)));
    // The four values are focal length x and y, then principal point x and y, and -1 means not
    // given. Here 500 and 30 come from the calibration, while 450 and 25 are the caller's.
    const auto definition = impl(vio).buildCameraDefinition({-1, 450, -1, 25}, 640, 480, 0);
    EXPECT_EQ(definition.focalLengthX, 500);
    EXPECT_EQ(definition.focalLengthY, 450);
    EXPECT_EQ(definition.principalPointX, 30);
    EXPECT_EQ(definition.principalPointY, 25);
    EXPECT_EQ(definition.fieldOfView, 180.0f);
  }
  {
    auto vio = build("imageRotation: [1]\n", calibrationWith(vgaCamera(500, 300, 200)));
    // The rotation swaps the focal lengths and moves the principal point (300, 200) to (440, 300):
    // the new x is 640 - 200 and the new y is the old x.
    const auto d = impl(vio).buildCameraDefinition({500, 400, 300, 200}, 640, 480, 0);
    EXPECT_EQ(d.focalLengthX, 400);
    EXPECT_EQ(d.focalLengthY, 500);
    EXPECT_EQ(d.principalPointX, 440);
    EXPECT_EQ(d.principalPointY, 300);
    // Cameras beyond the list are not rotated.
    const auto second = impl(vio).buildCameraDefinition({500, 400, 300, 200}, 640, 480, 1);
    EXPECT_EQ(second.principalPointX, 300);
  }
  {
    // A first element of -1 turns rotation off for every camera.
    auto vio = build("imageRotation: [-1, 2]\n", calibrationWith(vgaCamera(500, 300, 200)));
    // The empty braces leave the intrinsics to the calibration. Camera 1 has the entry 2 in the
    // list, yet its principal point must stay at the calibrated 300.
    EXPECT_EQ(impl(vio).buildCameraDefinition({}, 640, 480, 1).principalPointX, 300);
  }
}

TEST_F(ApiFixture, ColourAndGreyCopies) {
  auto vio = build("");
  // Three different channel values make a swap visible; equal ones would pass in either order.
  cv::Mat bgr(2, 2, CV_8UC3, cv::Scalar(10, 20, 30));
  auto reference = util::Bitmap::createReference(bgr);
  auto swapped = impl(vio).copyAsColorFrame(*reference, quorvex::ColorFormat::BGR);
  // Colour copies are held in RGB order, so BGR input has its outer channels exchanged, (10, 20,
  // 30) to (30, 20, 10), and RGB input below keeps its order.
  EXPECT_EQ(swapped->asOpenCvMat().at<cv::Vec3b>(1, 1), cv::Vec3b(30, 20, 10));
  auto unchanged = impl(vio).copyAsColorFrame(*reference, quorvex::ColorFormat::RGB);
  EXPECT_EQ(unchanged->asOpenCvMat().at<cv::Vec3b>(1, 1), cv::Vec3b(10, 20, 30));
  cv::Mat gray(2, 2, CV_8UC1, cv::Scalar(77));
  auto grayReference = util::Bitmap::createReference(gray);
  // A grey pixel is spread over three equal channels, so 77 becomes (77, 77, 77).
  EXPECT_EQ(impl(vio)
                .copyAsColorFrame(*grayReference, quorvex::ColorFormat::GRAY)
                ->asOpenCvMat()
                .at<cv::Vec3b>(0, 0),
            cv::Vec3b(77, 77, 77));
  EXPECT_EQ(impl(vio).copyAsGrayFrame(*grayReference)->asOpenCvMat().at<std::uint8_t>(0, 0), 77);
}

TEST_F(ApiFixture, StereoFramesReachTheControlWithVersionedLayouts) {
  // The layouts are compared after the calls have returned, which needs the sets to be kept.
  log_.keepFrameSets = true;
  auto vio = build("");
  const auto left = image(1);
  const auto right = image(2);
  // A mono frame set first, then stereo frames: the layout grows once.
  quorvex::InputFrame frame;
  frame.data = left.data();
  frame.width = 64;
  frame.height = 48;
  frame.colorFormat = quorvex::ColorFormat::GRAY;
  // The fields are the frames, their count, the time in seconds and the frame number.
  quorvex::InputFrameSet set{&frame, 1, 0.9, 0};
  vio->addFrameSet(&set);
  // Read after the mono set, so that the growth measured below is due to the stereo frames alone.
  const size_t configs = impl(vio).frameSetConfigCount();
  vio->addFrameStereo(1.0, 64, 48, left.data(), right.data(), quorvex::ColorFormat::GRAY, 1);
  EXPECT_EQ(impl(vio).frameSetConfigCount(), configs + 1);
  vio->addFrameStereo(1.1, 64, 48, left.data(), right.data(), quorvex::ColorFormat::GRAY, 2);
  EXPECT_EQ(impl(vio).frameSetConfigCount(), configs + 1);
  ASSERT_EQ(log_.frameSets.size(), 3u);
  EXPECT_NE(log_.frameSets[0]->config, log_.frameSets[1]->config);
  // Dropping the mono set moves the stereo sets to the front: index 0 is now the one at 1.0 s and
  // index 1 the one at 1.1 s.
  log_.frameSets.erase(log_.frameSets.begin());
  // The front end is pumped after the frame set was handed over, so this call is the last one in
  // the log.
  EXPECT_EQ(log_.calls.back(), "pumpFrontEnd");
  const tracker::FrameSet &first = *log_.frameSets[0];
  ASSERT_EQ(first.frames.size(), 2u);
  EXPECT_EQ(first.time, 1.0);
  EXPECT_EQ(first.number, 1);
  ASSERT_TRUE(first.frames[1]->camera);
  // Both focal lengths of the calibration are 50, and so is their mean.
  EXPECT_EQ(first.frames[1]->camera->meanFocalLength(), 50);
  // The second set of an unchanged layout gets the appended copy; it stays.
  vio->addFrameStereo(1.15, 64, 48, left.data(), right.data(), quorvex::ColorFormat::GRAY, 3);
  // Three again because the mono set was erased: these are the stereo sets at 1.0, 1.1 and 1.15 s.
  ASSERT_EQ(log_.frameSets.size(), 3u);
  EXPECT_EQ(log_.frameSets[1]->config, log_.frameSets[2]->config);

  // Encoded sets are only recorded (empty and missing sets: see
  // FrameInputArgumentsAreCheckedFirst).
  quorvex::InputFrame encoded = frame;
  encoded.colorFormat = quorvex::ColorFormat::ENCODED_H264;
  // One plain frame beside an encoded one is enough to keep the whole set from the control and
  // from the frame counter.
  quorvex::InputFrame pair[2] = {frame, encoded};
  quorvex::InputFrameSet withEncoded{pair, 2, 1.4, 5};
  const std::int64_t counted = impl(vio).frameCounter();
  vio->addFrameSet(&withEncoded);
  EXPECT_EQ(impl(vio).frameCounter(), counted);
  EXPECT_EQ(log_.frameSets.size(), 3u);

  // A NaN time is refused before the frame is counted.
  EXPECT_THAT(errorOf([&] {
                vio->addFrameStereo(NAN, 64, 48, left.data(), right.data(),
                                    quorvex::ColorFormat::GRAY, 6);
              }),
              testing::HasSubstr("(addFrameStereo)"));
  EXPECT_EQ(impl(vio).frameCounter(), counted);
}

TEST_F(ApiFixture, DirectRouteBuildsTrackerImages) {
  log_.keepFrameSets = true;
  // No stereo switch is given here, so two images reaching the control also shows that stereo
  // input works with the default configuration.
  auto vio = build("pooledFrameInput: true\n");
  const auto left = image(1);
  const auto right = image(2);
  vio->addFrameStereo(1.0, 64, 48, left.data(), right.data(), quorvex::ColorFormat::GRAY, 1);
  ASSERT_EQ(log_.frameSets.size(), 1u);
  // Slot 1 holds the image made from the right camera's pixels.
  ASSERT_TRUE(log_.frameSets[0]->images[1]);
  EXPECT_EQ(log_.frameSets[0]->frames.size(), 2u);
  // A mono input's own focal length rebuilds camera 0 (a layout of its own).
  auto mono = build("pooledFrameInput: true\n");
  // The focal length 60 replaces the calibrated 50, while -1 leaves the principal point to the
  // calibration. This Vio writes to the same log, so its set is at index 1.
  mono->addFrameMono(1.1, {60, 60, -1, -1}, 64, 48, left.data(), quorvex::ColorFormat::GRAY, 2);
  ASSERT_EQ(log_.frameSets.size(), 2u);
  EXPECT_EQ(log_.frameSets[1]->frames[0]->camera->meanFocalLength(), 60);

  // Pre-tracked features and colour plus depth.
  auto features = build("pooledFrameInput: true\n");
  const quorvex::MonocularFeature points[2] = {{1, {10, 10}}, {2, {20, 30}}};
  // Only feature positions are given, no pixels. The image in slot 0 must therefore report itself
  // as pre-tracked.
  features->addMonoFeatures(1.2, 64, 48, points, 2, 3);
  ASSERT_EQ(log_.frameSets.size(), 3u);
  EXPECT_TRUE(log_.frameSets[2]->images[0]->isPreTracked());
  // The depth format is refused by its kind, before the call can add a fourth set. The first Vio
  // is used again and is still alive beside the two later ones.
  EXPECT_EQ(errorOf([&] {
              vio->addFrameRGBD(1.3, 64, 48, left.data(), right.data(), quorvex::ColorFormat::GRAY,
                                quorvex::ColorFormat::RGB, 0.001, 4);
            }),
            "Quorvex error: addFrameRGBD: `depthFormat` is 2; a depth image is GRAY (1) or GRAY16 "
            "(7).");
}

TEST_F(ApiFixture, FrameSkipAndAutoExposureGate) {
  const auto left = image(1);
  {
    auto vio = build("firstFrameToProcess: 3\n");
    // Frames go in at 1, 2 and 3 s and one set comes out, so the setting counts from 1: two frames
    // are skipped and the third is processed.
    for (int i = 0; i < 3; ++i) {
      vio->addFrameStereo(1.0 + i, 64, 48, left.data(), left.data(), quorvex::ColorFormat::GRAY, i);
    }
    EXPECT_EQ(log_.frameSetCount, 1);
  }
  // The log outlives the Vio of the block above; without the reset its one frame set would be
  // counted in the checks below.
  log_.frameSetCount = 0;
  {
    // A black image never initialises the auto exposure: image inputs are
    // dropped (but counted by none), frame sets pass.
    std::vector<std::uint8_t> black(64 * 48, 0);
    auto vio = build("aeEnabled: true\n");
    vio->addFrameStereo(1.0, 64, 48, black.data(), black.data(), quorvex::ColorFormat::GRAY, 1);
    EXPECT_EQ(log_.frameSetCount, 0);
    // The frame counter has to stay at 0 as well, so a dropped image does not use up a frame.
    EXPECT_EQ(impl(vio).frameCounter(), 0);
    quorvex::InputFrame frame;
    frame.data = black.data();
    frame.width = 64;
    frame.height = 48;
    frame.colorFormat = quorvex::ColorFormat::GRAY;
    quorvex::InputFrameSet set{&frame, 1, 1.1, 2};
    // The same black pixels pass when given as a frame set, which shows that the gate depends on
    // the call and not on the image.
    vio->addFrameSet(&set);
    EXPECT_EQ(log_.frameSetCount, 1);
  }
}

TEST_F(ApiFixture, StereoNeedsTheSwitchBeforeRecording) {
  const std::string folder = quorvex_test::makeTempDir("frame-inputs");
  const auto left = image(1);
  {
    // The inner block destroys the Vio before data.jsonl is read, so the check below sees the
    // recording in its final state.
    auto vio = build("useStereo: false\n", api_test::stereoCalibration(), folder);
    EXPECT_EQ(errorOf([&] {
                vio->addFrameStereo(1.0, 64, 48, left.data(), left.data(),
                                    quorvex::ColorFormat::GRAY, 1);
              }),
              "Quorvex error: Must set parameter `useStereo: True` if using stereo input.");
  }
  std::ifstream data(std::filesystem::path(folder) / "data.jsonl");
  std::string line;
  while (std::getline(data, line)) EXPECT_EQ(line.find("\"frames\""), std::string::npos) << line;

  // Colour plus depth without stereo tracks the colour image alone.
  auto vio = build("useStereo: false\n");
  // With the scale 0.001 metres per unit, a value of 1000 stands for 1 metre at each pixel.
  std::vector<std::uint16_t> depth(64 * 48, 1000);
  log_.keepFrameSets = true;
  // The call takes bytes for any format; GRAY16 tells it that two of them make one depth value.
  vio->addFrameRGBD(1.1, 64, 48, left.data(), reinterpret_cast<const std::uint8_t *>(depth.data()),
                    quorvex::ColorFormat::GRAY, quorvex::ColorFormat::GRAY16, 0.001, 2);
  ASSERT_EQ(log_.frameSets.size(), 1u);
  // The depth image must not take the place of a second camera image, so slot 1 stays empty.
  EXPECT_FALSE(log_.frameSets[0]->images[1]);
}

}  // namespace
}  // namespace frame_inputs_test

namespace frame_inputs_test {
namespace {

// A camera calibration that gives no image size, so that only the input
// checks stand between a frame size and the copies made of the frame.
std::string unsizedCalibration() {
  json camera = api_test::cameraJson(50, 32, 24);
  camera.erase("imageWidth");
  camera.erase("imageHeight");
  return calibrationWith(camera);
}

// One refused call: the label names the case in a failure, the call runs against a fresh Vio, and
// the error is the whole message, compared character by character.
struct BadCall {
  const char *label;
  std::function<void(quorvex::Vio &)> call;
  std::string error;
};

// Frame inputs with arguments that cannot be right are refused naming the
// call and the argument, before anything is recorded, copied or allocated.
TEST_F(ApiFixture, FrameInputArgumentsAreCheckedFirst) {
  static const std::vector<std::uint8_t> pixels = image(1);
  // Only 16 bytes, far fewer than the frame sizes claimed with it. A size has to be refused before
  // a pixel is read, or the read would run past the end.
  static const std::vector<std::uint8_t> tiny(16);
  // The lambdas below capture p, the formats and the feature by reference, so they may run only
  // while this test's scope is open, as they do in the loop at the end.
  const std::uint8_t *p = pixels.data();
  const auto gray = quorvex::ColorFormat::GRAY;
  const auto gray16 = quorvex::ColorFormat::GRAY16;
  quorvex::MonocularFeature feature;
  const std::vector<BadCall> cases = {
      {"null pixels", [&](quorvex::Vio &v) { v.addFrameMono(0.1, 64, 48, nullptr, gray, 0); },
       "Quorvex error: addFrameMono: `data` is null; give the data it points at."},
      {"null right image",
       [&](quorvex::Vio &v) { v.addFrameStereo(0.1, 64, 48, p, nullptr, gray, 0); },
       "Quorvex error: addFrameStereo: `right` is null; give the data it points at."},
      {"null depth",
       [&](quorvex::Vio &v) { v.addFrameRGBD(0.1, 64, 48, p, nullptr, gray, gray16, 0.001, 0); },
       "Quorvex error: addFrameRGBD: `depth` is null; give the data it points at."},
      {"no frame set", [&](quorvex::Vio &v) { v.addFrameSet(nullptr); },
       "Quorvex error: addFrameSet: `frameSet` is null; give the data it points at."},
      {"empty frame set",
       [&](quorvex::Vio &v) {
         // A default frame set has no frames; the count is checked before the frame pointer, so
         // the message is about the 0.
         quorvex::InputFrameSet set;
         v.addFrameSet(&set);
       },
       "Quorvex error: addFrameSet: the frame set holds 0 frames (`frameCount`); it needs 1 or "
       "more."},
      {"frame set without its frames",
       [&](quorvex::Vio &v) {
         quorvex::InputFrameSet set;
         // Only the count is set, so the pointer to the frames is still null when they are needed.
         set.frameCount = 2;
         v.addFrameSet(&set);
       },
       "Quorvex error: addFrameSet: `frameSet->frames` is null; give the data it points at."},
      {"negative feature count",
       [&](quorvex::Vio &v) { v.addMonoFeatures(0.1, 64, 48, nullptr, -3, 0); },
       "Quorvex error: addMonoFeatures: `count` is -3; a feature count is 0 or more."},
      {"features missing", [&](quorvex::Vio &v) { v.addMonoFeatures(0.1, 64, 48, nullptr, 5, 0); },
       "Quorvex error: addMonoFeatures: `features` is null while `count` is 5."},
      {"negative stereo feature count",
       [&](quorvex::Vio &v) { v.addStereoFeatures(0.1, 64, 48, nullptr, -1, 0); },
       "Quorvex error: addStereoFeatures: `count` is -1; a feature count is 0 or more."},
      {"negative frame number",
       [&](quorvex::Vio &v) { v.addFrameMonoWithFeatures(0.1, 64, 48, &feature, 1, p, gray, -2); },
       "Quorvex error: addFrameMonoWithFeatures: `frameNumber` is -2; frame numbers are 0 or "
       "more."},
      {"huge frame",
       [&](quorvex::Vio &v) { v.addFrameMono(0.1, 100000, 100000, tiny.data(), gray, 0); },
       "Quorvex error: addFrameMono: the frame size 100000x100000 is out of range: width and "
       "height must be 1 ... 16384."},
      {"frame without width", [&](quorvex::Vio &v) { v.addFrameStereo(0.1, 0, 48, p, p, gray, 0); },
       "Quorvex error: addFrameStereo: the frame size 0x48 is out of range: width and height must "
       "be 1 ... 16384."},
      {"huge depth image",
       [&](quorvex::Vio &v) {
         // The colour size 64 x 48 is valid and only the depth height 20000 exceeds 16384, so the
         // depth size needs a check of its own.
         v.addFrameRGBDUnaligned(0.1, 64, 48, 64, 20000, p, tiny.data(), gray, gray16, 0.001, 0);
       },
       "Quorvex error: addFrameRGBDUnaligned: the depth image size 64x20000 is out of range: "
       "width and height must be 1 ... 16384."},
      // depthScale is checked by the call the application made, before the
      // frame is recorded.
      {"NaN depth scale of aligned depth with features",
       [&](quorvex::Vio &v) {
         v.addFrameMonoDepthWithFeatures(0.1, 64, 48, &feature, 1, tiny.data(), gray16, p, nullptr,
                                         gray, NAN, 0);
       },
       "Quorvex error: Got non-finite floating point input `nan` "
       "(addFrameMonoDepthWithFeatures depthScale)."},
      {"infinite depth scale of unaligned depth with features",
       [&](quorvex::Vio &v) {
         // The depth scale stands before the colour image in this call, but after it in
         // addFrameMonoDepthWithFeatures.
         v.addFrameUnalignedDepthWithFeatures(0.1, 64, 48, &feature, 1, 2, 2, tiny.data(), gray16,
                                              INFINITY, p, gray, 0);
       },
       "Quorvex error: Got non-finite floating point input `inf` "
       "(addFrameUnalignedDepthWithFeatures depthScale)."},
      {"NaN depth scale of RGB-D",
       [&](quorvex::Vio &v) { v.addFrameRGBD(0.1, 64, 48, p, p, gray, gray16, NAN, 0); },
       "Quorvex error: Got non-finite floating point input `nan` (addFrameRGBD depthScale)."},
      // Values that mean nothing, named with the call.
      {"unknown colour format",
       [&](quorvex::Vio &v) { v.addFrameMono(0.1, 64, 48, p, quorvex::ColorFormat(77), 0); },
       "Quorvex error: addFrameMono: `colorFormat` is 77, which is no colour format of an image "
       "(quorvex::ColorFormat)."},
      {"encoded stereo pair",
       [&](quorvex::Vio &v) {
         // Encoded data is accepted as part of a frame set, which records it, but not as a stereo
         // pair of images.
         v.addFrameStereo(0.1, 64, 48, p, p, quorvex::ColorFormat::ENCODED_H264, 0);
       },
       "Quorvex error: addFrameStereo: `colorFormat` is 9, which is no colour format of an image "
       "(quorvex::ColorFormat)."},
      {"NaN time of a mono frame",
       [&](quorvex::Vio &v) { v.addFrameMono(NAN, 64, 48, p, gray, 0); },
       "Quorvex error: Got non-finite floating point input `nan` (addFrameMono)."},
      {"infinite time of features",
       [&](quorvex::Vio &v) { v.addMonoFeatures(INFINITY, 64, 48, &feature, 1, 0); },
       "Quorvex error: Got non-finite floating point input `inf` (addMonoFeatures)."},
      {"zero focal length",
       [&](quorvex::Vio &v) {
         // Zero is refused although it is close to the valid -1, because only -1 asks for the
         // calibrated value.
         v.addFrameMono(0.1, {0, 50, -1, -1}, 64, 48, p, gray, 0);
       },
       "Quorvex error: addFrameMono: `camera.focalLengthX` is 0; a focal length is above 0 (or "
       "-1: from the calibration)."},
      {"NaN principal point",
       [&](quorvex::Vio &v) {
         v.addFrameMono(0.1, {50, 50, NAN, -1}, 64, 48, p, gray, 0);
       },
       "Quorvex error: Got non-finite floating point input `nan` (addFrameMono "
       "camera.principalPointX)."},
      {"colour depth of RGB-D",
       [&](quorvex::Vio &v) {
         v.addFrameRGBD(0.1, 64, 48, p, p, gray, quorvex::ColorFormat::RGB, 0.001, 0);
       },
       "Quorvex error: addFrameRGBD: `depthFormat` is 2; a depth image is GRAY (1) or GRAY16 "
       "(7)."},
      {"zero depth scale of RGB-D",
       [&](quorvex::Vio &v) { v.addFrameRGBD(0.1, 64, 48, p, p, gray, gray16, 0, 0); },
       "Quorvex error: addFrameRGBD: `depthScale` is 0; a depth image's metres per unit are above "
       "0."},
      {"negative depth scale with features",
       [&](quorvex::Vio &v) {
         // The value is finite, so it passes the check for NaN and infinity and has to be caught
         // by the one for its sign.
         v.addFrameMonoDepthWithFeatures(0.1, 64, 48, &feature, 1, tiny.data(), gray16, p, nullptr,
                                         gray, -0.001, 0);
       },
       "Quorvex error: addFrameMonoDepthWithFeatures: `depthScale` is -0.001; a depth image's "
       "metres per unit are above 0."},
      {"unknown format of a set's frame",
       [&](quorvex::Vio &v) {
         quorvex::InputFrame frame;
         frame.data = p;
         frame.width = 64;
         frame.height = 48;
         // The frame is otherwise complete, so the format is the only reason for a refusal, and
         // the message names the frame by its index in the set.
         frame.colorFormat = quorvex::ColorFormat(77);
         quorvex::InputFrameSet set{&frame, 1, 0.1, 0};
         v.addFrameSet(&set);
       },
       "Quorvex error: addFrameSet: `frames[0].colorFormat` is 77, which is no colour format of an "
       "image (quorvex::ColorFormat)."},
      {"NaN time of a frame set",
       [&](quorvex::Vio &v) {
         // The frame has no pixels or size either; the expected message shows that the time of the
         // set is checked before its frames.
         quorvex::InputFrame frame;
         quorvex::InputFrameSet set{&frame, 1, NAN, 0};
         v.addFrameSet(&set);
       },
       "Quorvex error: Got non-finite floating point input `nan` (addFrameSet)."},
      {"negative frame set number",
       [&](quorvex::Vio &v) {
         quorvex::InputFrame frame;
         quorvex::InputFrameSet set{&frame, 1, 0.1, -4};
         v.addFrameSet(&set);
       },
       "Quorvex error: addFrameSet: `frameSet->number` is -4; frame numbers are 0 or more."},
      {"zero depth scale of a set's depth frame",
       [&](quorvex::Vio &v) {
         quorvex::InputFrame frame;
         // The scale of a set's frame matters once the frame is marked as depth. The message gives
         // the frame index, here 0.
         frame.hasDepth = true;
         frame.depthScale = 0;
         quorvex::InputFrameSet set{&frame, 1, 0.1, 0};
         v.addFrameSet(&set);
       },
       "Quorvex error: addFrameSet: frame 0 has `depthScale` 0; a depth image's metres per unit "
       "are above 0."},
      {"frame of a set too large",
       [&](quorvex::Vio &v) {
         quorvex::InputFrame frame;
         frame.data = tiny.data();
         frame.width = 30000;
         frame.height = 30000;
         frame.colorFormat = gray;
         quorvex::InputFrameSet set{&frame, 1, 0.1, 0};
         v.addFrameSet(&set);
       },
       "Quorvex error: addFrameSet: the frame size 30000x30000 is out of range: width and height "
       "must be 1 ... 16384."},
  };
  // Each case has its own folder and Vio, so neither a recording nor internal state carries over
  // to the next one.
  for (const BadCall &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string folder = quorvex_test::makeTempDir("frame-arguments");
    {
      auto vio = build("", unsizedCalibration(), folder);
      EXPECT_EQ(errorOf([&] { c.call(*vio); }), c.error);
    }
    // The count is not reset between cases, so it stays 0 only if none of the calls so far reached
    // the control.
    EXPECT_EQ(log_.frameSetCount, 0);
    std::ifstream data(std::filesystem::path(folder) / "data.jsonl");
    std::string line;
    while (std::getline(data, line)) EXPECT_EQ(line.find("\"frames\""), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace frame_inputs_test

namespace frame_inputs_test {
namespace {

// Counts detections and returns no corners. The counter belongs to the test, because the Vio takes
// ownership of the front end and the test could not read a counter held inside it.
class CountingFrontend : public quorvex::Frontend {
 public:
  explicit CountingFrontend(int &detected) : detected_(detected) {}
  void configure(const std::string &) override {}
  void detect(int, int, const std::uint8_t *, std::vector<quorvex::PixelCoordinates> &) override {
    ++detected_;
  }
  void track(int, int, const std::uint8_t *, const std::uint8_t *,
             const std::vector<quorvex::PixelCoordinates> &,
             std::vector<quorvex::PixelCoordinates> &, std::vector<bool> &, bool) override {}

 private:
  int &detected_;
};

// The front end of setFrontend is given the images of addFrameMono and
// addFrameStereo also without `pooledFrameInput`; image inputs that would
// bypass it are refused.
TEST_F(ApiFixture, FrontendIsGivenTheFrames) {
  log_.keepFrameSets = true;
  // Declared before the Vio, so it is destroyed after it and the reference held by the front end
  // stays valid.
  int detected = 0;
  // Uses the builder directly, as the fixture's build has no way to pass a front end.
  auto vio = quorvex::Vio::builder()
                 .setConfigurationYAML("maxTracks: 50\n")
                 .setCalibrationJSON(api_test::stereoCalibration())
                 .setFrontend(std::make_unique<CountingFrontend>(detected))
                 .build();
  const auto left = image(1);
  vio->addFrameStereo(1.0, 64, 48, left.data(), left.data(), quorvex::ColorFormat::GRAY, 1);
  ASSERT_EQ(log_.frameSets.size(), 1u);
  ASSERT_TRUE(log_.frameSets[0]->images[0]);
  std::vector<tracker::Feature::Point> corners;
  // The fake control does no tracking, so the test asks for the corners itself. A count of exactly
  // 1 shows that the request reached the custom front end and that it had not been asked before.
  log_.frameSets[0]->images[0]->detectFeatures({}, 10, corners, nullptr);
  EXPECT_EQ(detected, 1);

  // The depth format and scale are valid here, so the front end is the only reason for the
  // refusal.
  std::vector<std::uint16_t> depth(64 * 48, 1000);
  EXPECT_EQ(errorOf([&] {
              vio->addFrameRGBD(1.1, 64, 48, left.data(),
                                reinterpret_cast<const std::uint8_t *>(depth.data()),
                                quorvex::ColorFormat::GRAY, quorvex::ColorFormat::GRAY16, 0.001, 2);
            }),
            "Quorvex error: addFrameRGBD: this input does not reach the front end of setFrontend, "
            "which takes the grey images of addFrameMono and addFrameStereo; give the frames "
            "through those, or build without a front end.");
  quorvex::InputFrame frame;
  frame.data = left.data();
  frame.width = 64;
  frame.height = 48;
  frame.colorFormat = quorvex::ColorFormat::GRAY;
  quorvex::InputFrameSet set{&frame, 1, 1.2, 3};
  // Only the beginning of the message is compared, because the full text is already checked for
  // addFrameRGBD above.
  EXPECT_NE(errorOf([&] { vio->addFrameSet(&set); }).find("addFrameSet: this input does not"),
            std::string::npos);
  // Still the one stereo set from the start: neither refused call handed anything to the control.
  EXPECT_EQ(log_.frameSets.size(), 1u);
}

}  // namespace
}  // namespace frame_inputs_test
