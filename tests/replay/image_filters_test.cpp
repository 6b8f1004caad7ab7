// The image filters of the replay on PNG frame folders and scripted records.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/command_line.hpp"
#include "recorder/input/video_input.hpp"
#include "replay/image_filters.hpp"
#include "replay/replay_test_support.hpp"
#include "util/bitmap.hpp"

namespace image_filters_test {
namespace {

using odometry::InputRecord;
using replay_test::ScriptedSource;

// Frames 0 .. count-1 of a gray camera, pixel value 10 * (index + 1).
std::string pngFolder(int count, int width, int height) {
  const std::string folder = quorvex_test::makeTempDir("quorvex-images") + "/frames1";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    // Each image has its own bitmap and is written at once, so nothing of one frame carries over
    // into the next.
    auto bitmap = util::Bitmap::createZeroed(width, height, quorvex::ColorFormat::GRAY);
    // Pixel (0, 0) is 10 * (index + 1); the others vary, since an image of
    // few values is stored with fewer bits.
    cv::Mat &mat = bitmap->asOpenCvMat();
    for (int y = 0; y < height; ++y) {
      // For the largest set used here, eight frames of 8 by 6, the top value is 80 + 77 + 25 =
      // 182, so the modulo does not wrap and the values at (0, 0) stay apart: 10, 20, 30 and on to
      // 80.
      for (int x = 0; x < width; ++x) mat.at<uint8_t>(y, x) = (10 * (i + 1) + 11 * x + 5 * y) % 256;
    }
    char name[32];
    // Eight digits with leading zeros: index 2 gives `/00000002.png`, and the order of the names
    // is the order of the numbers. The slash is part of the name because `folder` ends without
    // one.
    std::snprintf(name, sizeof(name), "/%08d.png", i);
    // A fatal assertion returns without a value, so it cannot stand in a function that returns a
    // string; a failed write is recorded and the loop goes on.
    EXPECT_TRUE(bitmap->savePng(folder + name));
  }
  return folder;
}

// Builds the setup of a single camera, number 0, whose own size equals its video size. A test that
// wants another relation changes the returned setup, as QuarterTurnAndScaledIntrinsics does with
// `scale`. The filter takes the setup over, so each run needs a new one.
std::unique_ptr<odometry::ReplayVideoSetup> pngSetup(const std::string &folder, int width,
                                                     int height) {
  auto setup = std::make_unique<odometry::ReplayVideoSetup>();
  recorder::VideoInputOptions options;
  options.path = folder;
  options.isFrameFolder = true;
  setup->videoInputs[0] = recorder::createVideoInput(options);
  odometry::CameraVideoSize size;
  size.width = size.videoWidth = width;
  size.height = size.videoHeight = height;
  setup->sizes[0] = size;
  return setup;
}

// Times follow the numbers at 0.1 s each, so number 3 comes at 0.3 s. The record has no features,
// which is why its frame is dropped when it gets no image either. The focal length of 100 lets a
// test see the intrinsics being scaled.
InputRecord frame(int number, bool missing = false) {
  InputRecord r = replay_test::frameRecord(number * 0.1, number);
  (*r.frames)[0].missingBitmap = missing;
  (*r.frames)[0].focalLengthX = 100;
  return r;
}

// Runs the records through a new filter until the input ends. The filter is gone by the time the
// caller goes on, so what it prints at its end still falls into a capture the caller opened.
// `cameras` is shared, so the caller sees what the filter adds to it.
std::vector<InputRecord> readAll(std::vector<InputRecord> records,
                                 const CommandLineParameters &parameters,
                                 std::unique_ptr<odometry::ReplayVideoSetup> setup,
                                 std::shared_ptr<std::vector<int>> cameras,
                                 bool frameSetInput = false) {
  auto source = std::make_shared<ScriptedSource>(std::move(records));
  auto filter = odometry::createFilterReadImages(source, std::move(setup), cameras, parameters,
                                                 frameSetInput);
  return replay_test::drain(*filter);
}

TEST(FilterReadImages, ShortVideoWarnsOncePerCamera) {
  // Two PNGs for four records: numbers 0 and 1 find an image, 2 and 3 do not.
  const std::string folder = pngFolder(2, 8, 6);
  for (bool frameSetInput : {false, true}) {
    SCOPED_TRACE(frameSetInput);
    CommandLineParameters parameters;
    testing::internal::CaptureStderr();
    const std::vector<InputRecord> out =
        readAll({frame(0), frame(1), frame(2), frame(3)}, parameters, pngSetup(folder, 8, 6),
                std::make_shared<std::vector<int>>(std::vector<int>{0}), frameSetInput);
    const std::string warnings = testing::internal::GetCapturedStderr();
    // The whole log is compared, so frame 3, which cannot be read either, must add no second
    // warning.
    EXPECT_EQ(warnings,
              "Quorvex WARN: Failed to read frame #2 of camera #0. Likely video file ended "
              "before expected.\n");
    // A dropped frame keeps its place in the stream: its record still comes out, with `frames`
    // unset.
    ASSERT_EQ(out.size(), 4u);
    ASSERT_TRUE(out[1].images);
    EXPECT_EQ(out[1].images->at(0)->asOpenCvMat().at<uint8_t>(0, 0), 20);
    // The format follows the image that was read: 1 stands for gray, while the frame came in with
    // the default 5.
    EXPECT_EQ((*out[1].frames)[0].colorFormat, 1);
    // Without images or features the later frames are dropped, with the
    // frame-set input they keep a null image (they also carry no features,
    // so they are dropped all the same).
    EXPECT_FALSE(out[2].frames);
    EXPECT_FALSE(out[3].frames);
  }
}

// The warning of a frame that cannot be read is said as the next record is
// asked for, or the input ends: a caller that stops between records on the
// Ctrl-C that also ended its decoders (a terminal's reaches the whole
// process group) and lets the filter go says nothing of a short video
// (before, the warning came first, the interruption after it).
TEST(FilterReadImages, AnUnreadFrameIsSaidAsTheNextRecordIsAskedFor) {
  // One PNG for three records, so number 0 is read and number 1 is the first that fails.
  const std::string folder = pngFolder(1, 8, 6);
  for (const bool goesOn : {true, false}) {
    SCOPED_TRACE(goesOn ? "the caller goes on" : "the caller stops");
    const CommandLineParameters parameters;
    auto source =
        std::make_shared<ScriptedSource>(std::vector<InputRecord>{frame(0), frame(1), frame(2)});
    auto filter = odometry::createFilterReadImages(
        source, pngSetup(folder, 8, 6), std::make_shared<std::vector<int>>(std::vector<int>{0}),
        parameters);
    InputRecord record;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(filter->next(record));
    // This call meets the missing image and drops the frame, but holds the warning back, so the
    // capture is still empty afterwards.
    ASSERT_TRUE(filter->next(record));
    EXPECT_FALSE(record.frames);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    // Going on asks for number 2, which brings out the warning about frame 1, and then reaches the
    // end. Number 2 fails as well and adds no text.
    if (goesOn) {
      ASSERT_TRUE(filter->next(record));
      ASSERT_FALSE(filter->next(record));
    }
    // The filter is destroyed while the second capture is open, so a warning from its destructor
    // would show in the comparison below.
    filter.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              goesOn ? "Quorvex WARN: Failed to read frame #1 of camera #0. Likely video file "
                       "ended before expected.\n"
                     : "");
  }
}

// Frames pair with video frames by their numbers, whatever the order of the
// lines; each input kind (decoded on demand, decoded ahead, preloaded).
TEST(FilterReadImages, FramesLandOnTheirOwnNumbers) {
  struct Case {
    const char *name;
    std::vector<int> numbers;
    // Positions (in `numbers`) of frames that stored no image.
    std::vector<size_t> withoutImage;
    // Goes to `replayRepeatCount`. With 2, a return to number 0 starts the video again and
    // delivers 10; with 1, the same return counts as going back and the frame is dropped.
    int32_t repeatCount;
    bool frameSetInput;
    // Pixel (0, 0) of each delivered image, 10 * (video frame + 1); 0 for a
    // dropped frame.
    std::vector<int> expected;
    std::string warnings;
  };
  // In "out of order" number 2 reads 30, number 1 is then behind and dropped, and number 3 still
  // finds 40. In "first number 1" the first number is the base, so 1 reads video frame 0. In
  // "frame without image" number 1 takes no video frame, so number 2 reads video frame 1, value
  // 20, and number 3 reads 30.
  const Case cases[] = {
      {"duplicate", {0, 1, 2, 2, 3, 4}, {}, 1, false, {10, 20, 30, 0, 40, 50}, ""},
      {"zero mid-file", {0, 1, 2, 0, 3}, {}, 1, false, {10, 20, 30, 0, 40}, ""},
      {"out of order", {0, 2, 1, 3}, {}, 1, false, {10, 30, 0, 40}, ""},
      {"skipped numbers", {0, 1, 4, 5}, {}, 1, false, {10, 20, 50, 60}, ""},
      {"first number 1", {1, 2, 3}, {}, 1, false, {10, 20, 30}, ""},
      // The frame without an image gets a zeroed one and, without features,
      // is dropped; it has no video frame.
      {"frame without image", {0, 1, 2, 3}, {1}, 1, false, {10, 0, 20, 30}, ""},
      {"repeated input", {0, 1, 2, 0, 1, 2}, {}, 2, false, {10, 20, 30, 10, 20, 30}, ""},
      {"no downstream check",
       {0, 1, 1, 2},
       {},
       1,
       true,
       {10, 20, 0, 30},
       "Quorvex WARN: Frame number 1 after 1 repeats or goes back; the frame is skipped.\n"},
  };
  // Eight PNGs go beyond the highest video frame asked for, 5, so no case meets the end of the
  // video.
  const std::string folder = pngFolder(8, 8, 6);
  for (const char *kind : {"on demand", "ahead", "preloaded"}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(kind) + ", " + c.name);
      CommandLineParameters parameters;
      parameters.parameters.odometry.replayRepeatCount = c.repeatCount;
      // Built again for each case, since readAll() takes it over and a video input that was read
      // has moved on.
      auto setup = std::make_unique<odometry::ReplayVideoSetup>();
      recorder::VideoInputOptions options;
      options.path = folder;
      options.isFrameFolder = true;
      // `kind` is a character pointer; without the conversion the comparison would be of
      // addresses, not of text.
      options.decodeAhead = std::string(kind) == "ahead";
      options.preload = std::string(kind) == "preloaded";
      setup->videoInputs[0] = recorder::createVideoInput(options);
      // Called for all three kinds, which share the same expected pixels, so the call must not use
      // up frames of the inputs that do not preload.
      setup->videoInputs[0]->preload();
      // The temporary setup lends its size entry; its own video input is destroyed with it at the
      // end of the statement.
      setup->sizes[0] = pngSetup(folder, 8, 6)->sizes[0];
      std::vector<InputRecord> records;
      for (size_t i = 0; i < c.numbers.size(); ++i) {
        // Looks for the position in the list, not for the frame number; the two differ once a case
        // starts at 1 or skips numbers.
        const bool without = std::find(c.withoutImage.begin(), c.withoutImage.end(), i) !=
                             c.withoutImage.end();
        records.push_back(frame(c.numbers[i], without));
      }
      testing::internal::CaptureStderr();
      const std::vector<InputRecord> out =
          readAll(records, parameters, std::move(setup),
                  std::make_shared<std::vector<int>>(std::vector<int>{0}), c.frameSetInput);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings);
      std::vector<int> values;
      for (const InputRecord &r : out) {
        // The last test is needed because an entry can exist and hold a null image.
        const bool delivered = r.frames && r.images && r.images->count(0) && r.images->at(0);
        // 0 cannot be mistaken for a pixel, as the lowest value at (0, 0) is 10.
        values.push_back(delivered ? r.images->at(0)->asOpenCvMat().at<uint8_t>(0, 0) : 0);
      }
      EXPECT_EQ(values, c.expected);
    }
  }
}

TEST(FilterReadImages, FeaturesKeepAFrameWithoutImage) {
  CommandLineParameters parameters;
  // Number 3 lies beyond the two PNGs, but the features 5 and 6 keep its frame in the record.
  InputRecord withFeatures = replay_test::frameRecord(0.3, 3, {5, 6});
  // The short-video warning is expected here and is captured just to keep it out of the test
  // output.
  testing::internal::CaptureStderr();
  const std::vector<InputRecord> out =
      readAll({frame(0), frame(1), withFeatures}, parameters, pngSetup(pngFolder(2, 8, 6), 8, 6),
              std::make_shared<std::vector<int>>(std::vector<int>{0}), true);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out[2].frames);
  // at() throws for an absent key, so this also checks that camera 0 has an entry, holding null.
  EXPECT_EQ(out[2].images->at(0), nullptr);
}

TEST(FilterReadImages, MissingBitmapGetsAZeroedImageOrNone) {
  const std::string folder = pngFolder(2, 8, 6);
  CommandLineParameters parameters;
  // The one feature keeps this frame; the second record has none and is dropped.
  InputRecord missing = replay_test::frameRecord(0.0, 0, {1});
  (*missing.frames)[0].missingBitmap = true;
  std::vector<InputRecord> out =
      readAll({missing, frame(1, true)}, parameters, pngSetup(folder, 8, 6),
              std::make_shared<std::vector<int>>(std::vector<int>{0}));
  ASSERT_TRUE(out[0].frames);
  // Refers into `out`, so it must not be used once `out` is assigned again below.
  const auto &zeroed = out[0].images->at(0);
  ASSERT_TRUE(zeroed);
  EXPECT_EQ(zeroed->getWidth(), 8);
  EXPECT_EQ(cv::countNonZero(zeroed->asOpenCvMat()), 0);
  // Only a zero-filled image and no features: dropped.
  EXPECT_FALSE(out[1].frames);

  // With the frame-set input the same record gets a null image in place of the zeroed one.
  out = readAll({missing}, parameters, pngSetup(folder, 8, 6),
                std::make_shared<std::vector<int>>(std::vector<int>{0}), true);
  ASSERT_TRUE(out[0].frames);
  EXPECT_EQ(out[0].images->at(0), nullptr);
}

TEST(FilterReadImages, QuarterTurnAndScaledIntrinsics) {
  CommandLineParameters parameters;
  parameters.parameters.tracker.imageRotation = {1};
  auto setup = pngSetup(pngFolder(1, 8, 6), 8, 6);
  // Scales the intrinsics, 100 * 0.5 = 50, but not the pixels: the image stays 8 by 6 and the
  // quarter turn makes it 6 by 8, in the bitmap as in the frame entry.
  setup->sizes[0].scale = 0.5;
  InputRecord r = frame(0);
  (*r.frames)[0].width = 8;
  (*r.frames)[0].height = 6;
  const std::vector<InputRecord> out =
      readAll({r}, parameters, std::move(setup),
              std::make_shared<std::vector<int>>(std::vector<int>{0}));
  ASSERT_TRUE(out[0].frames);
  EXPECT_EQ(out[0].images->at(0)->getWidth(), 6);
  EXPECT_EQ(out[0].images->at(0)->getHeight(), 8);
  EXPECT_EQ((*out[0].frames)[0].width, 6);
  EXPECT_EQ((*out[0].frames)[0].height, 8);
  EXPECT_EQ((*out[0].frames)[0].focalLengthX, 50);
}

TEST(FilterReadImages, WithoutVideoEntriesGetTheirSizes) {
  CommandLineParameters parameters;
  // Starts empty; without a video the filter enters the cameras it meets in the records.
  auto cameras = std::make_shared<std::vector<int>>();
  InputRecord sized = frame(0);
  (*sized.frames)[0].width = 64;
  (*sized.frames)[0].height = 48;
  const std::vector<InputRecord> out =
      readAll({sized, frame(1)}, parameters, std::make_unique<odometry::ReplayVideoSetup>(),
              cameras);
  EXPECT_EQ(*cameras, std::vector<int>{0});
  ASSERT_EQ(out.size(), 2u);
  // The second record brought no size, so 64 is the one remembered from the first.
  EXPECT_EQ((*out[1].frames)[0].width, 64);
  EXPECT_TRUE((*out[1].frames)[0].useFeatures);
  EXPECT_TRUE(out[1].images->empty());

  try {
    // Neither a video nor the first record tells a size here, so there is nothing to remember and
    // the filter raises.
    readAll({frame(0)}, parameters, std::make_unique<odometry::ReplayVideoSetup>(),
            std::make_shared<std::vector<int>>());
    FAIL();
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(),
                 "Quorvex error: Could not determine video resolution for camera #0. Is the "
                 "video file missing?");
  }
}

// A record whose cameras have gray images of the given values.
InputRecord imagesRecord(std::vector<int> values) {
  InputRecord r = replay_test::frameRecord(0, 0);
  // The list is brought to one entry per image, since the filters write to the frame entry of the
  // same index.
  r.frames->resize(values.size());
  r.images.emplace();
  for (size_t i = 0; i < values.size(); ++i) {
    auto bitmap = util::Bitmap::createZeroed(4, 4, quorvex::ColorFormat::GRAY);
    bitmap->asOpenCvMat().setTo(values[i]);
    // One pixel at half the value gives the image a spread besides its mean: 100 has 50 at (0, 0).
    // The tests read (1, 1), which holds the plain value.
    bitmap->asOpenCvMat().at<uint8_t>(0, 0) = static_cast<uint8_t>(values[i] / 2);
    (*r.images)[static_cast<int>(i)] = std::move(bitmap);
  }
  return r;
}

TEST(ImageFilters, KeyframeBitmapsKeepEveryThirdImage) {
  std::vector<InputRecord> records;
  for (int i = 0; i < 7; ++i) records.push_back(imagesRecord({100}));
  auto filter = odometry::createFilterKeyframeBitmaps(
      std::make_shared<ScriptedSource>(records), 3);
  const std::vector<InputRecord> out = replay_test::drain(*filter);
  for (size_t i = 0; i < out.size(); ++i) {
    // Of seven images those at 0, 3 and 6 stay. The others keep their entry with a null bitmap,
    // and their frame is marked as missing with color format 0.
    const bool kept = i % 3 == 0;
    EXPECT_EQ(out[i].images->at(0) != nullptr, kept) << i;
    EXPECT_EQ((*out[i].frames)[0].missingBitmap, !kept) << i;
    EXPECT_EQ((*out[i].frames)[0].colorFormat, kept ? 5 : 0) << i;
  }
}

TEST(ImageFilters, IntensityMatching) {
  // Stereo: the second image gets the first one's statistics; with only one
  // image nothing happens.
  auto stereo = odometry::createFilterMatchIntensities(
      std::make_shared<ScriptedSource>(
          std::vector<InputRecord>{imagesRecord({100, 50}), imagesRecord({100})}),
      odometry::IntensityMatching::STEREO, 1.0);
  std::vector<InputRecord> out = replay_test::drain(*stereo);
  // The means are 96.875 and 48.4375 and the first spread is twice the second, so 50 becomes (50 -
  // 48.4375) * 2 + 96.875 = 100.
  EXPECT_EQ(out[0].images->at(1)->asOpenCvMat().at<uint8_t>(1, 1), 100);
  EXPECT_EQ((*out[0].frames)[1].colorFormat, 1);
  // The record with one image passes untouched and keeps the default format.
  EXPECT_EQ((*out[1].frames)[0].colorFormat, 5);

  // Temporal: the first frame is its own reference; the next moves halfway.
  auto temporal = odometry::createFilterMatchIntensities(
      std::make_shared<ScriptedSource>(
          std::vector<InputRecord>{imagesRecord({100}), imagesRecord({60})}),
      odometry::IntensityMatching::TEMPORAL, 0.5);
  out = replay_test::drain(*temporal);
  EXPECT_EQ(out[0].images->at(0)->asOpenCvMat().at<uint8_t>(1, 1), 100);
  // Held as an int so that a failure prints a number and not a character. Bounds are checked, not
  // an exact value.
  const int second = out[1].images->at(0)->asOpenCvMat().at<uint8_t>(1, 1);
  EXPECT_GT(second, 60);
  EXPECT_LT(second, 100);
}

TEST(ImageFilters, SimulatedOcclusionDarkensWhileOn) {
  // Held by its own type, because toggle() is not part of what the other filters are used for
  // here.
  std::shared_ptr<odometry::InputFilterSimulatedOcclusion> occlusion =
      odometry::createInputFilterSimulatedOcclusion(
          std::make_shared<ScriptedSource>(
              std::vector<InputRecord>{imagesRecord({200}), imagesRecord({200})}),
          0.05f);
  InputRecord r;
  ASSERT_TRUE(occlusion->next(r));
  EXPECT_EQ(r.images->at(0)->asOpenCvMat().at<uint8_t>(1, 1), 200);
  // toggle() returns the new state and takes effect from the next record read.
  EXPECT_TRUE(occlusion->toggle());
  ASSERT_TRUE(occlusion->next(r));
  // 200 * 0.05 = 10.
  EXPECT_EQ(r.images->at(0)->asOpenCvMat().at<uint8_t>(1, 1), 10);
  EXPECT_FALSE(occlusion->toggle());
}

}  // namespace
}  // namespace image_filters_test
