/*
 * Checks the ffmpeg-based video reader from the outside in: the argument vectors it builds, the
 * parsing of probe answers, the search for video files, and then real decoding. The decoding tests
 * share one three-frame video made before the first of them, and compare decoded frames with the
 * ones it was made from. Failures are provoked with unusable files, an unknown filter, or a PATH
 * that holds fake or missing tools. Messages are part of what is tested, so stdout and stderr are
 * captured around the calls.
 */
#include "quorvex/calibration/video_input_ffmpeg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>

#include "calibcore/utils/stop_check.hpp"
#include "quorvex/calibration/util.hpp"
#include "support/test_support.hpp"
#include "util/util.hpp"
#include "video_fixture.hpp"

namespace video_input_ffmpeg_test {

namespace {

using quorvex::calibration::VideoInputFfmpeg;
using quorvex_test::errorOf;
using testing::HasSubstr;
using Args = std::vector<std::string>;

// The path holds a space, quotes and a command substitution, and is expected back unchanged as a
// single element. Escaping it for a shell would break these comparisons. Only a leading dash
// changes a path: "-" becomes "./-", which ffmpeg cannot take for standard input.
TEST(CalibrationVideoInput, ArgumentVectors) {
  const std::string path = "my dir/a \"b\";$(touch x).mkv";
  struct Case {
    const char *name;
    Args actual;
    Args expected;
  };
  const Case cases[] = {
      {"frame count",
       quorvex::calibration::frameCountProbeCommand(path),
       {"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
        "stream=nb_read_packets", "-of", "csv=p=0", path}},
      {"resolution",
       quorvex::calibration::resolutionProbeCommand(path),
       {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
        "-of", "csv=s=x:p=0", path}},
      {"decoder",
       quorvex::calibration::decoderCommand(path, ""),
       {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "quiet", "-i", path, "-f", "rawvideo",
        "-vcodec", "rawvideo", "-vsync", "0", "-pix_fmt", "rgb24", "-"}},
      {"decoder with filter",
       quorvex::calibration::decoderCommand(path, "scale=32:24, hflip"),
       {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "quiet", "-i", path, "-f", "rawvideo",
        "-vcodec", "rawvideo", "-vsync", "0", "-vf", "scale=32:24, hflip", "-pix_fmt", "rgb24",
        "-"}},
      // A path that would read as an option stays a path.
      {"leading dash",
       quorvex::calibration::frameCountProbeCommand("-report.mkv"),
       {"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
        "stream=nb_read_packets", "-of", "csv=p=0", "./-report.mkv"}},
      {"leading dash, decoder",
       quorvex::calibration::decoderCommand("-", ""),
       {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "quiet", "-i", "./-", "-f", "rawvideo",
        "-vcodec", "rawvideo", "-vsync", "0", "-pix_fmt", "rgb24", "-"}},
  };
  for (const Case &c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(CalibrationVideoInput, ParsesProbeAnswers) {
  struct CountCase {
    const char *text;
    bool ok;
    size_t count;
  };
  // Leading blanks and trailing text are accepted, so "  120 trailing" gives 120. A sign is
  // refused even though a digit follows it, and 23 nines do not fit a 64-bit size_t, so they must
  // fail rather than wrap or saturate.
  for (const CountCase &c :
       {CountCase{"3\n", true, 3}, CountCase{"  120 trailing", true, 120}, CountCase{"0", true, 0},
        CountCase{"N/A\n", false, 0}, CountCase{"", false, 0}, CountCase{"-3", false, 0},
        CountCase{"99999999999999999999999", false, 0}}) {
    // Starts at a value no case expects, so that the "0" case passes only if the parser really
    // stored its result.
    size_t count = 77;
    testing::internal::CaptureStdout();
    EXPECT_EQ(quorvex::calibration::parseFrameCount(c.text, count), c.ok) << c.text;
    const std::string printed = testing::internal::GetCapturedStdout();
    if (c.ok) {
      EXPECT_EQ(count, c.count) << c.text;
      EXPECT_EQ(printed, "");
    } else {
      // The message quotes the answer unaltered, including its line break: for "N/A\n" the closing
      // backtick stands on the next line.
      EXPECT_EQ(printed, std::string("Failed to extract number of frames in video. Tried to "
                                     "parse: `") +
                             c.text + "`\n");
    }
  }
  struct SizeCase {
    const char *text;
    bool ok;
    int32_t width;
    int32_t height;
  };
  // Both numbers and the "x" between them are required. 99999999999 is beyond the int32_t maximum
  // of 2147483647 and is refused, although the height after it is fine.
  for (const SizeCase &c :
       {SizeCase{"1280x720\n", true, 1280, 720}, SizeCase{" 64x48", true, 64, 48},
        SizeCase{"N/A", false, 0, 0}, SizeCase{"1280 720", false, 0, 0},
        SizeCase{"x720", false, 0, 0}, SizeCase{"1280x", false, 0, 0},
        SizeCase{"99999999999x2", false, 0, 0}}) {
    int32_t width = 0;
    int32_t height = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(quorvex::calibration::parseResolution(c.text, width, height), c.ok) << c.text;
    const std::string printed = testing::internal::GetCapturedStdout();
    if (c.ok) {
      EXPECT_EQ(width, c.width);
      EXPECT_EQ(height, c.height);
    } else {
      EXPECT_THAT(printed, testing::StartsWith("Failed to extract resolution information from "
                                               "video. Tried to parse: `"));
    }
  }
}

TEST(CalibrationVideoInput, VideoFileNames) {
  struct Case {
    const char *path;
    bool video;
  };
  // The ending has to be the last part of the path, in lower case and with its dot: "a.mp4.txt",
  // "rec.MKV" and a bare "mp4" all fail. This part goes by the text alone; none of these files is
  // created.
  for (const Case &c :
       {Case{"a/rec.mkv", true}, Case{"x.ts", true}, Case{"a.mov", true}, Case{"b.avi", true},
        Case{"c.mp4", true}, Case{"a/rec", false}, Case{"a/rec.mkv/", false},
        Case{"a/rec.MKV", false}, Case{"mp4", false}, Case{"a.mp4.txt", false}, Case{"", false}}) {
    EXPECT_EQ(quorvex::calibration::isVideoFile(c.path), c.video) << c.path;
  }

  const std::string dir = quorvex_test::makeTempDir();
  const std::string base = dir + "/data";
  EXPECT_EQ(quorvex::calibration::findVideoFile(base), "");
  // One byte of text is enough here, because the search looks at names and not at content.
  std::ofstream(base + ".mp4") << "x";
  EXPECT_EQ(quorvex::calibration::findVideoFile(base), base + ".mp4");
  // With both files present the .mov is returned, so the choice follows a fixed preference between
  // endings and not the order in which the files were made.
  std::ofstream(base + ".mov") << "x";
  EXPECT_EQ(quorvex::calibration::findVideoFile(base), base + ".mov");
  // A folder with a video's name is not a video.
  ASSERT_EQ(mkdir((base + ".ts").c_str(), 0700), 0);
  EXPECT_EQ(quorvex::calibration::findVideoFile(base), base + ".mov");
}

// Encodes the video once for the whole suite, in a folder whose name is full of shell syntax, so
// each test that passes the path to a tool also exercises its quoting.
class CalibrationVideoDecoding : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the tools both paths stay empty. SetUp asks for the same programs before each test
    // body, so no body should get to use them.
    if (!calibration_test::videoToolsAvailable()) return;
    folder = quorvex_test::makeTempDir() + "/a b \"c\";$(touch x)";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    video = folder + "/rec.mkv";
    calibration_test::writeVideo(video, {0, 1, 2});
  }

  void SetUp() override { QUORVEX_REQUIRE_PROGRAMS("ffmpeg", "ffprobe"); }

  static std::string folder;
  static std::string video;
};

std::string CalibrationVideoDecoding::folder;
std::string CalibrationVideoDecoding::video;

// Size and type are compared first because cv::norm raises an error on arrays that do not match.
// NORM_INF is the largest absolute difference of any channel, so 0 means that all bytes are equal.
bool sameBytes(const cv::Mat &a, const cv::Mat &b) {
  return a.size == b.size && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST_F(CalibrationVideoDecoding, ProbesAndReadsEveryFrame) {
  size_t count = 0;
  ASSERT_TRUE(quorvex::calibration::probeFrameCount(video, count));
  EXPECT_EQ(count, 3u);
  int32_t width = 0;
  int32_t height = 0;
  ASSERT_TRUE(quorvex::calibration::probeResolution(video, width, height));
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 48);

  // The capture spans the reader's whole life, including its destructor at the end of the block,
  // so a warning given while closing would be noticed too.
  testing::internal::CaptureStderr();
  {
    const auto input = quorvex::calibration::openFfmpegPipe(video, "", 3);
    EXPECT_EQ(input->width(), 64);
    EXPECT_EQ(input->height(), 48);
    EXPECT_EQ(input->opencvType(), CV_8UC3);
    cv::Mat frame;
    for (int k = 0; k < 3; ++k) {
      // Copying a cv::Mat shares its pixels and keeps them alive. Had readFrame reused the buffer,
      // `previous` would now show frame k instead of k - 1, and a caller that keeps frames would
      // see them change.
      const cv::Mat previous = frame;
      ASSERT_TRUE(input->readFrame(frame)) << k;
      // 64 x 48 pixels of 3 bytes are 9216 bytes.
      EXPECT_EQ(frame.total() * frame.elemSize(), 9216u);
      EXPECT_TRUE(sameBytes(frame, calibration_test::videoFrame(k))) << k;
      // The frame handed in is replaced, never written into.
      if (!previous.empty()) {
        EXPECT_NE(previous.data, frame.data);
        EXPECT_TRUE(sameBytes(previous, calibration_test::videoFrame(k - 1)));
      }
    }
    // The end is lasting: a second call after it also returns false, and neither call adds to
    // framesRead.
    EXPECT_FALSE(input->readFrame(frame));
    EXPECT_FALSE(input->readFrame(frame));
    EXPECT_EQ(input->framesRead(), 3u);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The path went to the tools as one argument: nothing in it ran.
  EXPECT_FALSE(util::fileExists("x"));
  EXPECT_FALSE(util::fileExists(folder + "/x"));
}

// The comma separates two ffmpeg filters inside one argument. A flip code of -1 mirrors both axes,
// which equals hflip followed by vflip.
TEST_F(CalibrationVideoDecoding, FilterIsOneArgument) {
  VideoInputFfmpeg input(video, "hflip,vflip");
  cv::Mat frame;
  ASSERT_TRUE(input.readFrame(frame));
  cv::Mat expected;
  cv::flip(calibration_test::videoFrame(0), expected, -1);
  EXPECT_TRUE(sameBytes(frame, expected));
}

TEST_F(CalibrationVideoDecoding, WarnsWhenTheDecoderStopsEarly) {
  struct Case {
    const char *filter;
    size_t expected;
    const char *warning;  // "" for none
  };
  // (A complete decode without a warning: ProbesAndReadsEveryFrame.)
  const Case cases[] = {
      {"", 5, "ended after 3 of 5 frames."},
      // A filter ffmpeg does not know: nothing decodes, and ffmpeg fails.
      {"nosuchfilter", 3, "ended after 0 of 3 frames (ffmpeg exit status"},
      {"nosuchfilter", 0, "ended after 0 frames (ffmpeg exit status"},
  };
  // The last argument is the number of frames the caller expects. The file holds 3, so expecting 5
  // warns although ffmpeg succeeded. With 0 there is no number to compare with: the text drops the
  // "of N" part, but a failed ffmpeg is still reported.
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    VideoInputFfmpeg input(video, c.filter, c.expected);
    cv::Mat frame;
    while (input.readFrame(frame)) {
    }
    EXPECT_FALSE(input.readFrame(frame));
    // Taken while the reader still exists, so the warning must come from readFrame and not from
    // the destructor.
    const std::string printed = testing::internal::GetCapturedStderr();
    if (std::string(c.warning).empty()) {
      EXPECT_EQ(printed, "") << c.filter << " " << c.expected;
    } else {
      EXPECT_THAT(printed,
                  HasSubstr(std::string("Quorvex WARN: Decoding `") + video + "` " + c.warning))
          << c.filter << " " << c.expected;
      // One warning, not one per call.
      EXPECT_EQ(printed.find("WARN", printed.find("WARN") + 1), std::string::npos);
    }
  }
}

TEST_F(CalibrationVideoDecoding, StoppingEarlyEndsTheDecoder) {
  // The owner stops after one frame while the decoder is blocked writing
  // (frames larger than the pipe's buffer); destroying the reader must not
  // wait for the decoder's time limit (10 s). Only the closing is timed: the
  // decoder's start-up is slow on a loaded machine.
  auto input = std::make_unique<VideoInputFfmpeg>(video, "scale=640:480", 3);
  cv::Mat frame;
  // Scaled up, a frame is 640 x 480 x 3 = 921600 bytes, so after this one read the decoder still
  // has plenty left to write.
  ASSERT_TRUE(input->readFrame(frame));
  const auto start = std::chrono::steady_clock::now();
  input.reset();
  // Half of the 10 s limit: long enough for a slow machine, yet too short for a destructor that
  // waits the limit out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(CalibrationVideoDecoding, RefusesWhatIsNotAVideo) {
  // The name has a video's ending, so the refusal has to come from the content.
  const std::string text = folder + "/notes.mkv";
  std::ofstream(text) << "not a video\n";
  size_t count = 0;
  int32_t width = 0;
  int32_t height = 0;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(quorvex::calibration::probeFrameCount(text, count));
  EXPECT_FALSE(quorvex::calibration::probeResolution(text, width, height));
  EXPECT_FALSE(quorvex::calibration::probeResolution(folder + "/missing.mkv", width, height));
  testing::internal::GetCapturedStdout();

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The constructor turns the failed probe into an exception and logs the same text to stderr.
  // What the probe itself prints to stdout is captured and dropped, as it is no part of this
  // check.
  EXPECT_EQ(errorOf([&] { VideoInputFfmpeg input(text, ""); }),
            "Quorvex Failed to determine video resolution.");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex ERROR: Failed to determine video resolution.\n");
}

// The error of `call` while PATH is `path`.
std::string errorWithPath(const std::string &path, const std::function<void()> &call) {
  // PATH is put back when this returns, so the next call starts from the real tools again.
  calibration_test::ScopedPath scoped(path);
  testing::internal::CaptureStderr();
  const std::string error = errorOf(call);
  testing::internal::GetCapturedStderr();
  return error;
}

TEST_F(CalibrationVideoDecoding, MissingTools) {
  const std::string empty = quorvex_test::makeTempDir();
  size_t count = 0;
  int32_t width = 0;
  int32_t height = 0;
  const std::string noProbe = "Quorvex `ffmpeg` must be installed (looking for `ffprobe`).";
  EXPECT_EQ(errorWithPath(empty, [&] { quorvex::calibration::probeFrameCount(video, count); }),
            noProbe);
  EXPECT_EQ(
      errorWithPath(empty, [&] { quorvex::calibration::probeResolution(video, width, height); }),
      noProbe);
  // Asked directly, a missing tool is a plain false and not an error.
  EXPECT_FALSE(quorvex::calibration::checkToolInstalled("no-such-tool-here"));

  // ffprobe present, ffmpeg missing.
  const std::string probeOnly = calibration_test::fakeProbeFolder("3", "64x48");
  // fakeProbeFolder links ffmpeg as well, so the link is removed again. The fake answers with a
  // usable size, which leaves the missing decoder as the one thing that can fail.
  ASSERT_EQ(unlink((probeOnly + "/ffmpeg").c_str()), 0);
  EXPECT_EQ(errorWithPath(probeOnly, [&] { VideoInputFfmpeg input(video, ""); }),
            "Quorvex `ffmpeg` must be installed.");
}

TEST_F(CalibrationVideoDecoding, UnusableProbeAnswers) {
  // The folder is made while evaluating the argument, before the constructor replaces PATH. That
  // order matters: making it needs `sh` and the real ffmpeg.
  const calibration_test::ScopedPath scoped(calibration_test::fakeProbeFolder("N/A", "0x0"));
  size_t count = 0;
  // Starts at -1 so that the 0 checked below must have been written by the probe.
  int32_t width = -1;
  int32_t height = -1;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(quorvex::calibration::probeFrameCount(video, count));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Failed to extract number of frames in video. Tried to parse: `N/A\n`\n");
  // Parsed, but no size: the decoder is not started.
  EXPECT_TRUE(quorvex::calibration::probeResolution(video, width, height));
  EXPECT_EQ(width, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf([&] { VideoInputFfmpeg input(video, ""); }),
            "Quorvex Failed to determine video resolution.");
  testing::internal::GetCapturedStderr();
}

// Ctrl-C in a terminal also ends the tool a step waits for, maybe before the
// run's last stop check saw the signal. So after a tool failed the check is
// made at once (forced past a check that skips calls), and what it raises is
// the step's error, said before any message the failure would print.
TEST_F(CalibrationVideoDecoding, AFailedToolMakesTheStopCheckFirst) {
  // A type of its own, so that EXPECT_THROW cannot mistake a tool's error for the stop.
  struct Stop {};
  size_t forced = 0;
  // Unforced calls return without a trace, like a check that skips. Only a forced call counts and
  // throws, so a step that merely made an ordinary check would fail the test.
  calibcore::StopCheckScope stopping([&](bool force) {
    if (!force) return;
    ++forced;
    throw Stop();
  });
  // Written here again, so the test does not depend on another one having run before it.
  const std::string text = folder + "/notes.mkv";
  std::ofstream(text) << "not a video\n";
  const std::string probeOnly = calibration_test::fakeProbeFolder("3", "64x48");
  ASSERT_EQ(unlink((probeOnly + "/ffmpeg").c_str()), 0);
  size_t count = 0;
  int32_t width = 0, height = 0;
  const struct {
    const char *name;
    std::string path;  // empty: as it is
    std::function<void()> step;
  } cases[] = {
      {"the frame count probe failed", "",
       [&] { quorvex::calibration::probeFrameCount(text, count); }},
      {"the size probe failed", "",
       [&] { quorvex::calibration::probeResolution(text, width, height); }},
      {"no ffprobe", quorvex_test::makeTempDir(),
       [&] { quorvex::calibration::probeResolution(video, width, height); }},
      {"no ffmpeg", probeOnly, [&] { VideoInputFfmpeg input(video, ""); }},
      {"the decoder failed", "",
       [&] {
         VideoInputFfmpeg input(video, "nosuchfilter", 3);
         cv::Mat frame;
         input.readFrame(frame);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Held by pointer because only some cases replace PATH. It is destroyed at the end of each
    // round, which restores PATH for the next case.
    std::unique_ptr<calibration_test::ScopedPath> path;
    if (!c.path.empty()) path = std::make_unique<calibration_test::ScopedPath>(c.path);
    forced = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_THROW(c.step(), Stop);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Exactly one forced check per failure: the exception has to leave the step without a second
    // check on the way out.
    EXPECT_EQ(forced, 1u);
  }
  // Tools that did their work force no check.
  forced = 0;
  ASSERT_TRUE(quorvex::calibration::probeFrameCount(video, count));
  ASSERT_TRUE(quorvex::calibration::probeResolution(video, width, height));
  {
    // Reading to the end and then destroying the reader covers the normal close, which must not
    // look like a failed tool.
    VideoInputFfmpeg input(video, "", 3);
    cv::Mat frame;
    while (input.readFrame(frame)) {
    }
  }
  EXPECT_EQ(forced, 0u);
}

}  // namespace

}  // namespace video_input_ffmpeg_test
