/*
 * Tests how video frames become 16-bit grey calibration images, first frame by frame through
 * finishFrame and then through whole datasets from loadVideoDataset. The dataset tests share one
 * small video of three frames at 100 ms intervals, written once for the suite, and are skipped
 * when ffmpeg or ffprobe is missing. Frames are either decoded in sequence on request or held in a
 * cache keyed by time, and the tests pin down how the two differ. Fake ffprobe programs supply
 * sizes and frame counts that the real video does not have.
 */
#include "quorvex/calibration/dataset_io_video.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <opencv2/imgproc.hpp>

#include "support/test_support.hpp"
#include "video_fixture.hpp"

namespace dataset_io_video_test {

namespace {

using calibcore::CameraImage;
using calibcore::ManagedImage;
using quorvex::calibration::finishFrame;
using quorvex_test::errorOf;

// The dataset's image of an 8-bit grey frame.
bool holdsGrey(const ManagedImage<uint16_t> &image, const cv::Mat &grey) {
  // The pitch is in bytes, so two per pixel means rows without padding.
  if (image.width() != static_cast<size_t>(grey.cols) ||
      image.height() != static_cast<size_t>(grey.rows) || image.pitch() != image.width() * 2) {
    return false;
  }
  for (int y = 0; y < grey.rows; ++y) {
    for (int x = 0; x < grey.cols; ++x) {
      // The 8-bit value moves into the high byte: 255 becomes 65280, not 65535.
      if (image(static_cast<size_t>(x), static_cast<size_t>(y)) != grey.at<uint8_t>(y, x) * 256) {
        return false;
      }
    }
  }
  return true;
}

TEST(CalibrationFrameFinishing, ConvertsTheFirstByteWithTheBlueWeight) {
  cv::Mat frame(2, 3, CV_8UC3, cv::Scalar(255, 0, 0));  // bytes R, G, B = 255, 0, 0
  cv::Mat previous;
  // A negative threshold turns the duplicate test off, so `previous` plays no part here.
  const auto image = finishFrame(frame, previous, -1.0);
  // ITU-R BT.601 weights: blue 0.114, red 0.299.
  const int blueGrey = static_cast<int>(std::lround(0.114 * 255));
  ASSERT_EQ(image->width(), 3u);
  ASSERT_EQ(image->height(), 2u);
  EXPECT_EQ(image->pitch(), 6u);
  // 0.114 * 255 is 29.07, so the pixel holds 29 * 256 = 7424. With the red weight it would be 76 *
  // 256 = 19456, which the next check rules out.
  EXPECT_EQ((*image)(2, 1), blueGrey * 256);
  EXPECT_NE((*image)(2, 1), static_cast<int>(std::lround(0.299 * 255)) * 256);
  EXPECT_EQ(frame.type(), CV_8UC1);  // converted in place

  // A grey frame passes unchanged.
  cv::Mat grey(4, 5, CV_8UC1);
  cv::randu(grey, 0, 256);
  // finishFrame takes the frame by reference and may change it, so the comparison needs its own
  // copy of the pixels.
  const cv::Mat copy = grey.clone();
  EXPECT_TRUE(holdsGrey(*finishFrame(grey, previous, -1.0), copy));

  // Anything else is a programming error of the caller, reported as a tool error.
  cv::Mat rgba(2, 2, CV_8UC4, cv::Scalar::all(1));
  testing::internal::CaptureStderr();
  EXPECT_THAT(errorOf([&] { finishFrame(rgba, previous, -1.0); }),
              testing::StartsWith("Quorvex Assertion (frame.type() == CV_8UC1) failed"));
  testing::internal::GetCapturedStderr();
}

// A frame whose mean difference from the last kept frame is within the threshold comes back as a
// black image of the same size. It is not dropped, so the number of images still matches the
// number of frames.
TEST(CalibrationFrameFinishing, DuplicateFrames) {
  cv::Mat a(6, 8, CV_8UC1);
  // Values stay below 200, so adding 1 or 2 never saturates at 255 and the mean differences are
  // exact.
  cv::randu(a, 0, 200);
  const cv::Mat aPlus1 = a + 1;  // mean difference 1
  const cv::Mat aPlus2 = a + 2;  // mean difference 2
  struct Case {
    const char *name;
    double threshold;
    std::vector<cv::Mat> frames;
    std::vector<bool> black;
  };
  const Case cases[] = {
      {"test off", -1.0, {a, a, a}, {false, false, false}},
      {"exact, identical", 0.0, {a, a, a}, {false, true, true}},
      {"exact, different", 0.0, {a, aPlus1, aPlus1}, {false, false, true}},
      // The second is a near duplicate and not kept, so the third is
      // compared with the first (difference 2, not 1).
      {"tolerance 1.5", 1.5, {a, aPlus1, aPlus2}, {false, true, false}},
      {"tolerance 2.5", 2.5, {a, aPlus1, aPlus2}, {false, true, true}},
  };
  for (const Case &c : cases) {
    // Starts empty for each case, so the first frame has nothing to be compared with, and is then
    // carried from frame to frame.
    cv::Mat previous;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      // Copying a cv::Mat shares its pixels; the clone keeps one case from altering the frames of
      // the next.
      cv::Mat frame = c.frames[i].clone();
      const auto image = finishFrame(frame, previous, c.threshold);
      ASSERT_EQ(image->width(), 8u);
      ASSERT_EQ(image->height(), 6u);
      const cv::Mat expected =
          c.black[i] ? cv::Mat::zeros(6, 8, CV_8UC1) : static_cast<cv::Mat>(c.frames[i]);
      EXPECT_TRUE(holdsGrey(*image, expected)) << c.name << " frame " << i;
    }
  }
}

class CalibrationVideoDataset : public testing::Test {
 protected:
  // Runs once before the suite. It cannot skip the tests itself, so it leaves `video` empty and
  // SetUp skips each of them.
  static void SetUpTestSuite() {
    if (!calibration_test::videoToolsAvailable()) return;
    video = quorvex_test::makeTempDir() + "/calib.mkv";
    calibration_test::writeVideo(video, {0, 1, 2});
  }
  void SetUp() override { QUORVEX_REQUIRE_PROGRAMS("ffmpeg", "ffprobe"); }

  static cv::Mat grey(int k) {
    cv::Mat result;
    cv::cvtColor(calibration_test::videoFrame(k), result, cv::COLOR_BGR2GRAY);
    return result;
  }

  static std::string video;
};

std::string CalibrationVideoDataset::video;

TEST_F(CalibrationVideoDataset, ListsAndFramesOnDemand) {
  calibcore::LoadDatasetArgs args;
  args.dataset_path = video;
  const auto dataset = quorvex::calibration::loadVideoDataset(args);
  const std::vector<int64_t> times = {0, 100000000, 200000000};
  EXPECT_EQ(dataset->cameraCount(), 1u);
  EXPECT_FALSE(dataset->hasImu());
  EXPECT_EQ(dataset->imageTimestamps(), times);
  EXPECT_EQ(dataset->recordedTimestamps(), times);
  EXPECT_EQ(dataset->cameraTimestamps(0), times);
  // The camera index is not checked: the single list of times is returned even for a camera that
  // does not exist.
  EXPECT_EQ(dataset->cameraTimestamps(3), times);
  EXPECT_TRUE(dataset->accelData().empty());
  EXPECT_TRUE(dataset->gyroData().empty());
  EXPECT_TRUE(dataset->poseTimestamps().empty());
  EXPECT_TRUE(dataset->poses().empty());
  EXPECT_EQ(dataset->mocapTimeOffsetNs(), 0);
  EXPECT_EQ(dataset->baseCalibration(), nullptr);
  int32_t width = 0;
  int32_t height = 0;
  dataset->resolution(width, height);
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 48);

  // Without caching the time only keys nothing: the same request twice gives
  // two consecutive frames.
  for (int k = 0; k < 3; ++k) {
    const std::vector<CameraImage> images = dataset->imageData(0);
    ASSERT_EQ(images.size(), 1u) << k;
    EXPECT_TRUE(holdsGrey(*images[0].image, grey(k))) << k;
  }
  // The three frames are used up by now, so requests return nothing, even for time 0, which is in
  // the list.
  EXPECT_TRUE(dataset->imageData(300000000).empty());
  EXPECT_TRUE(dataset->imageData(0).empty());
}

TEST_F(CalibrationVideoDataset, PreloadedFramesComeFromTheCache) {
  calibcore::LoadDatasetArgs args;
  args.dataset_path = video;
  args.preload_images = true;
  testing::internal::CaptureStdout();
  const auto dataset = quorvex::calibration::loadVideoDataset(args);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Loading videos/images into RAM. This may take a while.\n");
  // Going backwards and repeating a time works only because the cache is looked up by time, unlike
  // decoding on demand.
  for (int k : {2, 1, 1, 0}) {
    const std::vector<CameraImage> images = dataset->imageData(k * 100000000);
    ASSERT_EQ(images.size(), 1u) << k;
    EXPECT_TRUE(holdsGrey(*images[0].image, grey(k))) << k;
  }
  // Compares the image handles and not the pixels: both requests share one cached image.
  EXPECT_EQ(dataset->imageData(100000000)[0].image, dataset->imageData(100000000)[0].image);
  // A time that is not in the list gives an empty result and not the nearest frame.
  EXPECT_TRUE(dataset->imageData(5).empty());
}

TEST_F(CalibrationVideoDataset, DuplicateThresholdApplies) {
  calibcore::LoadDatasetArgs args;
  args.dataset_path = quorvex_test::makeTempDir() + "/repeat.mkv";
  calibration_test::writeVideo(args.dataset_path, {0, 0, 1});
  args.duplicate_frame_threshold = 0.0;
  const auto dataset = quorvex::calibration::loadVideoDataset(args);
  // With threshold 0 only an identical frame counts as a duplicate, so the repeated frame 0 turns
  // black and frame 1 is kept.
  const cv::Mat expected[] = {grey(0), cv::Mat::zeros(48, 64, CV_8UC1), grey(1)};
  for (int k = 0; k < 3; ++k) {
    const std::vector<CameraImage> images = dataset->imageData(k * 100000000);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_TRUE(holdsGrey(*images[0].image, expected[k])) << k;
  }
}

TEST_F(CalibrationVideoDataset, Errors) {
  const std::string folder = quorvex_test::makeTempDir();
  std::ofstream(folder + "/text.mp4") << "not a video";
  struct Case {
    const char *name;
    std::string path;
    std::string probeFolder;  // "" for the real ffprobe
    std::string message;
  };
  const std::string noSize = "Failed to determine input video resolution.";
  const std::string noCount = "Failed to count frames in input video.";
  // The fake probe takes the frame count first and the size second. Each fake case spoils just one
  // of them, so the message shows which check failed.
  const Case cases[] = {
      {"not a video", folder + "/text.mp4", "", noSize},
      {"missing", folder + "/missing.mp4", "", noSize},
      {"size 0", video, calibration_test::fakeProbeFolder("3", "0x48"), noSize},
      {"negative size", video, calibration_test::fakeProbeFolder("3", "64x-48"), noSize},
      {"count N/A", video, calibration_test::fakeProbeFolder("N/A", "64x48"), noCount},
      {"count 0", video, calibration_test::fakeProbeFolder("0", "64x48"), noCount},
  };
  for (const Case &c : cases) {
    // Held by pointer so that PATH is replaced only in cases with a fake probe, and only for that
    // one pass of the loop.
    std::unique_ptr<calibration_test::ScopedPath> path;
    if (!c.probeFolder.empty())
      path = std::make_unique<calibration_test::ScopedPath>(c.probeFolder);
    calibcore::LoadDatasetArgs args;
    args.dataset_path = c.path;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { quorvex::calibration::loadVideoDataset(args); }),
              "Quorvex " + c.message)
        << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvex ERROR: " + c.message + "\n");
    testing::internal::GetCapturedStdout();
  }
}

TEST_F(CalibrationVideoDataset, ShortVideoIsWarnedAbout) {
  // The probe promises five frames; the decoder delivers three.
  const calibration_test::ScopedPath path(calibration_test::fakeProbeFolder("5", "64x48"));
  calibcore::LoadDatasetArgs args;
  args.dataset_path = video;
  const auto dataset = quorvex::calibration::loadVideoDataset(args);
  ASSERT_EQ(dataset->imageTimestamps().size(), 5u);
  testing::internal::CaptureStderr();
  std::vector<size_t> sizes;
  // Asks for all five promised times in order; the last two find the decoder at its end.
  for (int64_t t : dataset->imageTimestamps()) sizes.push_back(dataset->imageData(t).size());
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 1, 1, 0, 0}));
  // Comparing the whole captured text also shows that the warning appears once, although two
  // requests came back empty.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Decoding `" + video + "` ended after 3 of 5 frames.\n");
}

}  // namespace

}  // namespace dataset_io_video_test
