/*
 * Reads recorded video back and checks the frames, sizes, rates and error messages that come out.
 * The string-level parts, source lookup, ffprobe answers, decoder commands and sidecar JSON, run
 * without starting a program; the others open an input with createVideoInput and pull frames by
 * position until a bitmap of width 0 marks the end. Two fixtures record their streams once per
 * suite and keep the originals in static pointers that the tests only read. Where storage is
 * lossless the frames must match bit for bit, and for the encoded EuRoC video a mean error per
 * pixel is bounded instead. A recorder has to be destroyed before its files are read, hence the
 * inner scopes around it.
 */
#include "recorder/input/video_input.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lodepng.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "recorder/input/ffprobe.hpp"
#include "recorder/input/frame_reader.hpp"
#include "recorder/video/video_recorder.hpp"
#include "support/test_support.hpp"
#include "tracker/euroc_images.hpp"
#include "util/bitmap.hpp"
#include "util/util.hpp"

using recorder::VideoInputOptions;

namespace {

// The stream closes when the function returns, so the text can be read back at once. An empty text
// still creates the file, and an existing file is overwritten.
void writeFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Both are needed: ffmpeg encodes and decodes, ffprobe answers the questions about a file. The
// suite set-up uses this to return early without a video.
bool haveFfmpeg() { return util::commandExists("ffmpeg") && util::commandExists("ffprobe"); }

VideoInputOptions optionsFor(const std::string &path) {
  VideoInputOptions options;
  options.path = path;
  return options;
}

// Every frame the input delivers until its first empty one.
std::vector<cv::Mat> allFrames(recorder::VideoInput &input, size_t limit = 1000) {
  std::vector<cv::Mat> frames;
  // The limit ends the loop for an input that never delivers an empty frame. Positions are asked
  // for in rising order, as a streamed input gives nothing for one already passed.
  for (size_t i = 0; i < limit; ++i) {
    const std::shared_ptr<util::Bitmap> frame = input.getFrame(static_cast<int>(i));
    if (frame->getWidth() == 0) break;
    // The clone owns its pixels, so the list stays valid after the bitmap of this round is
    // released.
    frames.push_back(frame->asOpenCvMat().clone());
  }
  return frames;
}

// This process's children (zombies included) whose program is ffmpeg.
size_t ffmpegChildren() { return quorvex_test::childrenNamed("ffmpeg").size(); }

// Size and type are compared first because cv::norm throws when they differ. The infinity norm is
// the largest absolute difference, so 0 means that no sample differs.
bool identical(const cv::Mat &a, const cv::Mat &b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// The same seed gives the same image on every run. The upper bound of the uniform fill is
// exclusive, so 65536 and 256 cover the full 16-bit and 8-bit ranges.
cv::Mat randomImage(int rows, int cols, int type, int seed) {
  cv::Mat image(rows, cols, type);
  cv::RNG rng(static_cast<uint64_t>(seed));
  rng.fill(image, cv::RNG::UNIFORM, 0, type == CV_16UC1 ? 65536 : 256);
  return image;
}

// Twelve frames: the ten of camera 0, then two of camera 1.
std::vector<cv::Mat> euroc(const std::string &dataSet) {
  std::vector<cv::Mat> frames;
  for (size_t i = 0; i < 12; ++i) {
    // For example i = 11 loads image 11 % 10 = 1 of cam1.
    frames.push_back(tracker_test::loadEurocFrame(dataSet, i < 10 ? "cam0" : "cam1", i % 10));
  }
  return frames;
}

}  // namespace

TEST(VideoInput, SourceLookupInARecordingFolder) {
  const std::string folder = quorvex_test::makeTempDir();
  // Starts as true so that the check below proves the call writes the flag even when it finds no
  // source.
  bool frameFolder = true;
  EXPECT_EQ(recorder::openFrameFolderInput(folder, 0, frameFolder), "");
  EXPECT_FALSE(frameFolder);

  ASSERT_TRUE(util::createDirectories(folder + "/frames2"));
  // The lookup goes by name alone, so an empty file is enough. Camera numbers start at 0 and
  // folder names at 1, which makes frames2 the folder of camera 1.
  writeFile(folder + "/frames2/00000000.png", "");
  EXPECT_EQ(recorder::openFrameFolderInput(folder, 1, frameFolder), folder + "/frames2");
  EXPECT_TRUE(frameFolder);
  EXPECT_EQ(recorder::openFrameFolderInput(folder, 0, frameFolder), "");  // camera 0 is frames1

  // Nothing is removed between rounds, so each new name must win over those already there:
  // data2.bin over frames2, data2.mp4 over data2.bin, and data2.ts over data2.mp4.
  for (const char *name : {"data2.bin", "data2.mp4", "data2.ts"}) {
    writeFile(folder + "/" + name, "");
    EXPECT_EQ(recorder::openFrameFolderInput(folder, 1, frameFolder), folder + "/" + name);
    EXPECT_FALSE(frameFolder);
  }
  // The files of camera 0 carry no number. With both present, the avi file is chosen.
  writeFile(folder + "/data.mkv", "");
  writeFile(folder + "/data.avi", "");
  EXPECT_EQ(recorder::openFrameFolderInput(folder, 0, frameFolder), folder + "/data.avi");
}

TEST(VideoInput, ProbeCommandsAndAnswers) {
  // A path that begins with a dash would be taken for an option, so it gets "./" in front. Its
  // space needs no quoting, as each element of the vector is one argument. The plain name in the
  // next check stays as it is.
  EXPECT_EQ(recorder::probeFpsArguments("-a b/v.mkv"),
            (std::vector<std::string>{"ffprobe", "-v", "error", "-select_streams", "v", "-of",
                                      "default=noprint_wrappers=1:nokey=1", "-show_entries",
                                      "stream=avg_frame_rate", "./-a b/v.mkv"}));
  EXPECT_EQ(recorder::probeResolutionArguments("v.mkv").back(), "v.mkv");
  // The options come in another order here: the entry to show is element 6, while in the rate
  // command above it is element 8.
  EXPECT_EQ(recorder::probePixelFormatArguments("v.mkv")[6], "stream=pix_fmt");

  // The rate arrives as a fraction and is divided out: 30000 / 1001 is about 29.97.
  EXPECT_DOUBLE_EQ(recorder::parseProbedFps("30000/1001\n"), 29.97002997002997);
  EXPECT_EQ(recorder::parseProbedFps("30/1\n"), 30.0);
  // A zero denominator, a negative rate, a word and an empty answer all give 0.0 plus a warning.
  // Stderr is captured anew in each round, so each text has to cause its own warning.
  for (const std::string text : {"0/0\n", "30/-1", "N/A", ""}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(recorder::parseProbedFps(text), 0.0) << text;
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::StartsWith(
                    "Quorvex WARN: Failed to extract fps information from video. fpsText: "));
  }
  int width = 0;
  int height = 0;
  EXPECT_TRUE(recorder::parseProbedResolution("752x480\n", width, height));
  // One comparison covers both numbers: 752 * 1000 + 480 = 752480. This works as long as the
  // height stays below 1000.
  EXPECT_EQ(width * 1000 + height, 752480);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(recorder::parseProbedResolution("", width, height));
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  std::string format;
  // Blanks and line ends around the name are trimmed; an answer that holds nothing else counts as
  // a failure.
  EXPECT_TRUE(recorder::parseProbedPixelFormat(" gray16le\n", format));
  EXPECT_EQ(format, "gray16le");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(recorder::parseProbedPixelFormat("\n", format));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Failed to extract pixel format information from video.\n");
}

TEST(VideoInput, DecoderCommandAndPixelFormats) {
  // With no input options, "-i" follows the log level directly. "-vsync 0" makes ffmpeg pass
  // frames through without duplicating or dropping them, which keeps frame positions in step with
  // the source. The filter text stays one argument in spite of its space.
  EXPECT_EQ(
      recorder::ffmpegDecoderArguments("a b.mkv", {}, "gray", "eq=gamma=1.5, hflip", false),
      (std::vector<std::string>{"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "quiet", "-i",
                                "a b.mkv", "-f", "rawvideo", "-vcodec", "rawvideo", "-vsync", "0",
                                "-vf", "eq=gamma=1.5, hflip", "-pix_fmt", "gray", "-"}));
  const std::vector<std::string> raw = recorder::ffmpegDecoderArguments(
      "d.bin", {"-f", "rawvideo", "-pixel_format", "gray", "-video_size", "4x2"}, "gray", "", true);
  // Joined elements check several positions at once. The last argument, true, turns "-nostats" and
  // "quiet" into "-stats" and "verbose". Input options start at element 5, before "-i", because
  // ffmpeg applies options to the file that follows them; the size 4x2 is therefore element 10.
  EXPECT_EQ(raw[2] + raw[3] + raw[4], "-stats-loglevelverbose");
  EXPECT_EQ(raw[5] + raw[10], "-f4x2");

  // A source pixel format and whether colour is wanted, with the format the decoder is asked to
  // deliver.
  struct Case {
    const char *source;
    bool color;
    const char *decoded;
  };
  // Gray sources stay gray even when colour is wanted, and gray16le keeps its 16 bits. The rgb32
  // and rgba sources come out as rgba under either flag shown here. The remaining ones follow the
  // flag, rgb24 for colour and gray otherwise; bgra belongs to these, not to the rgba group.
  for (const Case &c : std::vector<Case>{{"yuv420p", true, "rgb24"},
                                         {"yuv420p", false, "gray"},
                                         {"gray", true, "gray"},
                                         {"gray16le", false, "gray16le"},
                                         {"rgb32", false, "rgba"},
                                         {"rgba", true, "rgba"},
                                         {"bgra", true, "rgb24"},
                                         {"rgb24", false, "gray"}}) {
    EXPECT_EQ(recorder::decodedPixelFormat(c.source, c.color), c.decoded) << c.source;
  }
}

TEST(VideoInput, SidecarChecks) {
  const std::string folder = quorvex_test::makeTempDir();
  const std::string path = folder + "/data.bin.json";
  recorder::RawVideoSidecar sidecar;
  // A sidecar that does not exist is reported by the return value; one that exists but holds bad
  // content throws, as the cases below show.
  EXPECT_FALSE(recorder::readRawVideoSidecar(path, sidecar));
  // 16384 is the largest size accepted, and 16385 is refused further down. A negative rate does
  // not make the sidecar invalid.
  writeFile(path, "{\"fps\":-3,\"height\":2,\"pixelFormat\":\"rgba\",\"width\":16384}");
  ASSERT_TRUE(recorder::readRawVideoSidecar(path, sidecar));
  EXPECT_EQ(sidecar.width, 16384);
  EXPECT_EQ(sidecar.height, 2);
  EXPECT_EQ(sidecar.fps, 0.0);  // not a rate: unknown
  EXPECT_EQ(sidecar.pixelFormat, "rgba");
  writeFile(path, "{\"fps\":29.5,\"height\":2,\"pixelFormat\":\"gray\",\"width\":3}");
  ASSERT_TRUE(recorder::readRawVideoSidecar(path, sidecar));
  EXPECT_EQ(sidecar.fps, 29.5);

  // Each text has the message it must cause. The first lacks both `fps` and `pixelFormat` and must
  // name `fps`, which fixes the order of those two checks. The width 18446744073709551615 is 2^64
  // - 1, which would turn into -1 in a signed 64-bit integer; it must still end in the range
  // message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"height\":2,\"width\":3}", "Missing field `fps`."},
      {"{\"fps\":1,\"height\":2,\"width\":3}", "Missing field `pixelFormat`."},
      {"{\"fps\":1,\"pixelFormat\":\"gray\",\"width\":3}", "Missing field `height`."},
      {"{\"fps\":1,\"height\":2.5,\"pixelFormat\":\"gray\",\"width\":3}",
       "Field `height` must be an integer."},
      {"{\"fps\":1,\"height\":2,\"pixelFormat\":\"gray\",\"width\":\"3\"}",
       "Field `width` must be an integer."},
      {"{\"fps\":\"30\",\"height\":2,\"pixelFormat\":\"gray\",\"width\":3}",
       "Field `fps` must be a number."},
      {"{\"fps\":1,\"height\":2,\"pixelFormat\":7,\"width\":3}",
       "Field `pixelFormat` must be a string."},
      {"{\"fps\":1,\"height\":0,\"pixelFormat\":\"gray\",\"width\":3}",
       "Field `height` must lie in 1..16384."},
      {"{\"fps\":1,\"height\":2,\"pixelFormat\":\"gray\",\"width\":16385}",
       "Field `width` must lie in 1..16384."},
      {"{\"fps\":1,\"height\":2,\"pixelFormat\":\"gray\",\"width\":18446744073709551615}",
       "Field `width` must lie in 1..16384."},
      {"[1, 2]", "not a JSON object"},
  };
  for (const auto &[text, message] : cases) {
    writeFile(path, text);
    EXPECT_EQ(quorvex_test::errorOf([&] { recorder::readRawVideoSidecar(path, sidecar); }),
              "Quorvex error: " + path + ": " + message);
  }
  writeFile(path, "{\"fps\":");
  // The rest of the message is written by the JSON library, so only its start is compared.
  EXPECT_THAT(quorvex_test::errorOf([&] { recorder::readRawVideoSidecar(path, sidecar); }),
              testing::StartsWith("Quorvex error: " + path + ": [json.exception.parse_error"));
}

// Three raw streams, recorded once: 16-bit depth, RGBA and RGB frames.
class RawRecording : public testing::Test {
 protected:
  // Runs once before the first test of the suite. The frames are kept as [camera][position], so
  // the outer index is also the camera number given to the recorder.
  static void SetUpTestSuite() {
    folder = new std::string(quorvex_test::makeTempDir());
    frames = new std::vector<std::vector<cv::Mat>>(3);
    // The first flag selects raw .bin files with sidecars, which are written without ffmpeg. The
    // recorder is a local variable, so it is gone before any test opens its files.
    auto video = recorder::createVideoRecorder(*folder, {}, true, false);
    for (int i = 0; i < 3; ++i) {
      (*frames)[0].push_back(randomImage(5, 37, CV_16UC1, i));
      (*frames)[1].push_back(randomImage(2, 3, CV_8UC4, 10 + i));
      (*frames)[2].push_back(randomImage(4, 6, CV_8UC3, 20 + i));
      // randomImage takes rows before columns but the recorder takes width before height, so the 5
      // by 37 image is passed as 37, 5. The final 0 in the two calls below stands for tightly
      // packed rows.
      video->recordDepth(37, 5, (*frames)[0].back().data, 7, 0, 15);
      video->record(3, 2, (*frames)[1].back().data, 3, false, 15, 1, 0);
      video->record(6, 4, (*frames)[2].back().data, 2, false, 15, 2, 0);
    }
  }
  static void TearDownTestSuite() {
    delete folder;
    delete frames;
    folder = nullptr;
    frames = nullptr;
  }
  // Writing the raw files needed no program, but reading them back goes through ffmpeg.
  void SetUp() override { QUORVEX_REQUIRE_PROGRAMS("ffmpeg", "ffprobe"); }
  // The stream of camera `camera` copied into a folder of its own, with the
  // given sidecar text (none when empty).
  static std::string copyWithSidecar(int camera, const std::string &sidecar) {
    // The copy keeps its numbered name, data2.bin for camera 1, and the sidecar name is the video
    // name plus ".json".
    const std::string name = recorder::videoFileName("data", camera, "bin");
    const std::string copy = quorvex_test::makeTempDir() + "/" + name;
    std::ifstream in(*folder + "/" + name, std::ios::binary);
    // The temporary output stream is destroyed at the end of this statement, so the copy is
    // complete before its path is returned.
    std::ofstream(copy, std::ios::binary) << in.rdbuf();
    if (!sidecar.empty()) writeFile(copy + ".json", sidecar);
    return copy;
  }

  // Allocated in SetUpTestSuite and deleted in TearDownTestSuite; the tests share both objects and
  // must not change them.
  static std::string *folder;
  static std::vector<std::vector<cv::Mat>> *frames;
};

std::string *RawRecording::folder = nullptr;
std::vector<std::vector<cv::Mat>> *RawRecording::frames = nullptr;

TEST_F(RawRecording, FramesReadBackExactly) {
  struct Case {
    int camera;
    bool color;
    int format;
  };
  // The RGB stream of camera 2 needs the colour flag, since an rgb24 source is otherwise decoded
  // to gray and could not match. The depth and RGBA streams keep their format without it.
  for (const Case &c : std::vector<Case>{{0, false, 7}, {1, false, 3}, {2, true, 2}}) {
    VideoInputOptions options =
        optionsFor(*folder + "/" + recorder::videoFileName("data", c.camera, "bin"));
    options.colorVideo = c.color;
    auto input = recorder::createVideoInput(options);
    double fps = 0;
    // Raw pixels carry no rate of their own; the 15 was written to the sidecar during recording.
    EXPECT_TRUE(input->fps(fps));
    EXPECT_EQ(fps, 15.0);
    int format = 0;
    EXPECT_TRUE(input->colorFormat(format));
    EXPECT_EQ(format, c.format);
    const std::vector<cv::Mat> read = allFrames(*input);
    // An assertion rather than an expectation, because the loop below indexes three frames.
    ASSERT_EQ(read.size(), 3u) << c.camera;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(identical(read[i], (*frames)[c.camera][i])) << c.camera << " " << i;
    }
  }
}

// A decoder that has delivered its video to the end is reaped then, not when
// the input goes; an input let go of before the end ends and reaps its own.
TEST_F(RawRecording, DecodersAreReapedAtTheEndAndWithTheirInput) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "decoding ahead" : "decoding on demand");
    VideoInputOptions options = optionsFor(*folder + "/data.bin");
    options.decodeAhead = ahead;
    auto whole = recorder::createVideoInput(options);
    // The count covers all ffmpeg children of this process, so a decoder left behind by an earlier
    // test would show up here as well.
    EXPECT_EQ(ffmpegChildren(), 1u);
    EXPECT_EQ(allFrames(*whole).size(), 3u);
    // `whole` still exists at this point. Its decoder must be gone already, or it would be counted
    // again in the last check of this round.
    EXPECT_EQ(ffmpegChildren(), 0u);
    auto started = recorder::createVideoInput(options);
    // Only one of three frames is taken, so the input is dropped before its video has been read to
    // the end.
    EXPECT_EQ(started->getFrame(0)->getWidth(), 37);
    started.reset();
    EXPECT_EQ(ffmpegChildren(), 0u);
  }
}

TEST_F(RawRecording, DepthIsScaledWithoutMixingNeighbours) {
  VideoInputOptions options = optionsFor(*folder + "/data.bin");
  options.decodeAhead = true;
  auto input = recorder::createVideoInput(options);
  input->setOutputSize(18, 3);
  cv::Mat expected;
  // Nearest neighbour copies source values, while interpolation would invent depths between two
  // surfaces. From 37 to 18 columns the step is about 2.06, so output column 17 takes source
  // column 34 (17 * 37 / 18 = 34.9, rounded down).
  cv::resize((*frames)[0][0], expected, cv::Size(18, 3), 0, 0, cv::INTER_NEAREST);
  EXPECT_TRUE(identical(input->getFrame(0)->asOpenCvMat(), expected));
}

TEST_F(RawRecording, TheOldFourChannelNameHoldsTheSameBytes) {
  // The pixels are the RGBA recording; only the sidecar calls them rgb32. Equality shows that no
  // channel is moved for that name. The at(2) throws if fewer than three frames arrive.
  auto input = recorder::createVideoInput(optionsFor(
      copyWithSidecar(1, "{\"fps\":15,\"height\":2,\"pixelFormat\":\"rgb32\",\"width\":3}\n")));
  EXPECT_TRUE(identical(allFrames(*input).at(2), (*frames)[1][2]));
}

TEST_F(RawRecording, WithoutSidecarTheCalibrationGivesTheSize) {
  VideoInputOptions options = optionsFor(copyWithSidecar(1, ""));
  // Raw bytes do not tell their own size, so creation fails when neither a sidecar nor the options
  // give one.
  EXPECT_EQ(quorvex_test::errorOf([&] { recorder::createVideoInput(options); }),
            "Quorvex error: Could not determine video dimensions for `" + options.path +
                "`. Add `imageWidth` and `imageHeight` fields to calibration.json.");
  options.imageWidth = 6;
  options.imageHeight = 2;
  auto input = recorder::createVideoInput(options);
  double fps = 0;
  input->fps(fps);
  // With no sidecar there is no rate either, and the input falls back to 30.
  EXPECT_EQ(fps, 30.0);
  const std::vector<cv::Mat> gray = allFrames(*input);
  ASSERT_EQ(gray.size(), 6u);  // 3 frames of 24 bytes as 12-byte gray frames
  EXPECT_EQ(gray[0].type(), CV_8UC1);
  // Without a sidecar the bytes are taken as gray. The first 12 bytes are the first row of the
  // first RGBA image: 3 pixels of 4 bytes.
  EXPECT_EQ(0, std::memcmp(gray[0].data, (*frames)[1][0].data, 12));
}

// Twelve frames of the EuRoC start, encoded once by the
// default colour encoder (x264) for the tests of this suite.
class EncodedEuroc : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string dataSet = quorvex_test::requireDataSet("euroc-v1-01-start");
    // Returning here leaves `path` null, which is how SetUp learns that there is no video.
    if (dataSet.empty() || !haveFfmpeg()) return;
    originals = new std::vector<cv::Mat>(euroc(dataSet));
    const std::string folder = quorvex_test::makeTempDir();
    {
      // The inner block destroys the recorder, which lets the encoder finish the file before its
      // path is published.
      auto video = recorder::createVideoRecorder(folder, {}, false, false);
      for (const cv::Mat &frame : *originals) video->recordMono(752, 480, frame.data, 1, 30);
    }
    // Set last, so a non-null path means that the video has been written.
    path = new std::string(folder + "/data.mkv");
  }
  static void TearDownTestSuite() {
    delete originals;
    delete path;
    // Both pointers go back to null because SetUp tests `path`: in a repeated run whose set-up
    // returns early, an old address would pass for a video.
    originals = nullptr;
    path = nullptr;
  }
  void SetUp() override {
    // Without a video the two requirements are stated again for the single test.
    if (path != nullptr) return;
    QUORVEX_REQUIRE_DATA(dataSet, "euroc-v1-01-start");
    QUORVEX_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
    // Reached when the data and the programs are both there, so the absent video is then a failure
    // of its own.
    GTEST_FAIL() << "the encoded EuRoC video was not made";
  }
  // x264 at crf 15 stays close to the original.
  static double meanError(const cv::Mat &frame, size_t index) {
    // The sum of absolute differences over the number of pixels, in gray levels. For a 752x480
    // frame, a mean of 2.0 corresponds to a sum of 721920 over 360960 pixels.
    return cv::norm(frame, (*originals)[index], cv::NORM_L1) / static_cast<double>(frame.total());
  }

  static std::vector<cv::Mat> *originals;
  static std::string *path;
};

std::vector<cv::Mat> *EncodedEuroc::originals = nullptr;
std::string *EncodedEuroc::path = nullptr;

// Frames at their positions; empty ones after the last and for a position
// already passed; a later position skips the frames before it.
static void expectEveryFrame(const std::string &path, bool decodeAhead,
                             const std::function<double(const cv::Mat &, size_t)> &meanError,
                             size_t count) {
  VideoInputOptions options = optionsFor(path);
  options.decodeAhead = decodeAhead;
  auto input = recorder::createVideoInput(options);
  int width = 0;
  int height = 0;
  input->resolution(width, height);
  EXPECT_EQ(width * 1000 + height, 752480);
  double fps = 0;
  EXPECT_TRUE(input->fps(fps));
  EXPECT_EQ(fps, 30.0);
  // Reads up to and including the first empty frame, so the input stands at its end afterwards.
  const std::vector<cv::Mat> frames = allFrames(*input);
  ASSERT_EQ(frames.size(), count);
  for (size_t i = 0; i < frames.size(); ++i) {
    // The video is stored as yuv420p, but without the colour flag it is delivered as gray. The
    // type must match the original before meanError can compare the two.
    ASSERT_EQ(frames[i].type(), CV_8UC1);
    EXPECT_LT(meanError(frames[i], i), 2.0) << i;
  }
  // The end is lasting: asking again still gives an empty frame, and so does going back without a
  // restart.
  EXPECT_EQ(input->getFrame(static_cast<int>(count))->getWidth(), 0);
  EXPECT_EQ(input->getFrame(0)->getWidth(), 0);
  // The first frames look alike (the camera rests): decoding is exact, so
  // compare with the first pass.
  input->restart();
  EXPECT_TRUE(identical(input->getFrame(7)->asOpenCvMat(), frames[7]));
  EXPECT_EQ(input->getFrame(3)->getWidth(), 0);
  // The request for position 3, which was already passed, must not move the stream: position 8
  // still follows 7.
  EXPECT_TRUE(identical(input->getFrame(8)->asOpenCvMat(), frames[8]));
  // Guards the checks above. If frames 7 and 0 were equal, an input that ignored the position
  // would pass as well.
  EXPECT_FALSE(identical(frames[7], frames[0]));
}

TEST_F(EncodedEuroc, QueuedInputDeliversEveryFrameInOrder) {
  // The helper is a free function and cannot reach the protected members of the fixture, so the
  // error function and the frame count are handed to it.
  expectEveryFrame(*path, false, meanError, originals->size());
}

TEST_F(EncodedEuroc, DecodingAheadDeliversEveryFrameInOrder) {
  expectEveryFrame(*path, true, meanError, originals->size());
}

TEST_F(EncodedEuroc, ScaledColourFrames) {
  VideoInputOptions options = optionsFor(*path);
  options.colorVideo = true;
  options.decodeAhead = true;
  auto input = recorder::createVideoInput(options);
  input->setOutputSize(376, 240);
  int format = 0;
  EXPECT_TRUE(input->colorFormat(format));
  // With the colour flag the yuv420p video is delivered as format 2, which the bitmap reports as
  // RGB.
  EXPECT_EQ(format, 2);
  const std::shared_ptr<util::Bitmap> frame = input->getFrame(0);
  EXPECT_EQ(frame->getWidth() * 1000 + frame->getHeight(), 376240);
  EXPECT_EQ(frame->getColorFormat(), quorvex::ColorFormat::RGB);
  int width = 0;
  int height = 0;
  // The resolution stays that of the source, 752, although the delivered frames are 376 wide.
  input->resolution(width, height);
  EXPECT_EQ(width, 752);
}

TEST_F(EncodedEuroc, PreloadedInputsHoldFramesUpToTheLimit) {
  VideoInputOptions options = optionsFor(*path);
  options.preload = true;
  options.preloadFrameLimit = 10;
  auto input = recorder::createVideoInput(options);
  input->preload();
  // Preloaded frames can be fetched in any order, here backwards, unlike those of a streamed
  // input. A limit of 10 holds positions 0 to 10, which is eleven frames.
  for (int i = 10; i >= 0; --i)
    EXPECT_LT(meanError(input->getFrame(i)->asOpenCvMat(), i), 2.0) << i;
  // Outside the held range a preloaded input throws, where a streamed one returns an empty frame.
  EXPECT_EQ(quorvex_test::errorOf([&] { input->getFrame(11); }),
            "Quorvex error: Frame 11 missing from preloaded video input");
  EXPECT_EQ(quorvex_test::errorOf([&] { input->getFrame(-1); }),
            "Quorvex error: Frame -1 missing from preloaded video input");
  double fps = 0;
  EXPECT_TRUE(input->fps(fps));
  EXPECT_EQ(fps, 30.0);

  options.preloadFrameLimit = 0;  // everything
  auto whole = recorder::createVideoInput(options);
  whole->preload();
  EXPECT_LT(meanError(whole->getFrame(11)->asOpenCvMat(), 11), 2.0);
  // The video has twelve frames, so 11 is the last position and 12 the first one refused.
  EXPECT_EQ(quorvex_test::errorOf([&] { whole->getFrame(12); }),
            "Quorvex error: Frame 12 missing from preloaded video input");
}

TEST(VideoInput, DepthVideoIsLossless) {
  QUORVEX_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
  const std::string folder = quorvex_test::makeTempDir();
  std::vector<cv::Mat> depth;
  {
    auto video = recorder::createVideoRecorder(folder, {}, false, false);
    for (int i = 0; i < 3; ++i) {
      // Random 16-bit noise has no structure to hide behind, so any rounding or loss of bits in
      // the codec breaks the exact comparison.
      depth.push_back(randomImage(48, 64, CV_16UC1, i));
      EXPECT_TRUE(video->recordDepth(64, 48, depth.back().data, 7, 0, 30));
    }
  }
  auto input = recorder::createVideoInput(optionsFor(folder + "/data.mkv"));
  const std::vector<cv::Mat> frames = allFrames(*input);
  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(identical(frames[i], depth[i])) << i;
}

TEST(VideoInput, FourChannelVideoKeepsItsColours) {
  QUORVEX_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
  const std::string folder = quorvex_test::makeTempDir();
  // The scalars are in RGBA order, which matches format 3 given to the recorder below.
  cv::Mat colour(32, 32, CV_8UC4, cv::Scalar(255, 0, 0, 255));  // red, then blue
  colour(cv::Rect(16, 0, 16, 32)).setTo(cv::Scalar(0, 0, 255, 255));
  {
    auto video = recorder::createVideoRecorder(folder, {}, false, false);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(video->recordMono(32, 32, colour.data, 3, 30));
  }
  VideoInputOptions options = optionsFor(folder + "/data.mkv");
  options.colorVideo = true;
  auto input = recorder::createVideoInput(options);
  const cv::Mat decoded = input->getFrame(0)->asOpenCvMat();
  // Reading a pixel as cv::Vec3b is only valid for this type.
  ASSERT_EQ(decoded.type(), CV_8UC3);
  // Columns 4 and 28 lie well inside the two halves. Near the edge at column 16 the subsampled
  // colour of yuv420p and the lossy codec may mix red with blue, and the wide limits below allow
  // for the remaining loss.
  const cv::Vec3b left = decoded.at<cv::Vec3b>(16, 4);
  const cv::Vec3b right = decoded.at<cv::Vec3b>(16, 28);
  EXPECT_GT(left[0], 200);  // red stays in the first channel
  EXPECT_LT(left[2], 60);
  EXPECT_GT(right[2], 200);
  EXPECT_LT(right[0], 60);
}

TEST(VideoInput, PngFrameFolders) {
  const std::string folder = quorvex_test::makeTempDir();
  const cv::Mat rgb = randomImage(3, 5, CV_8UC3, 1);
  std::vector<unsigned char> png;  // encode appends: cleared before each
  ASSERT_EQ(lodepng::encode(png, rgb.data, 5, 3, LCT_RGB, 8), 0u);
  lodepng::save_file(png, folder + "/00000000.png");
  lodepng::save_file(png, folder + "/00000001.png");
  VideoInputOptions options = optionsFor(folder);
  options.isFrameFolder = true;
  // PNG folders are read without ffmpeg, which is why this test requires no programs.
  options.useFfmpeg = false;
  auto input = recorder::createVideoInput(options);
  double fps = 0;
  // A folder of images carries no frame rate, so the call returns false.
  EXPECT_FALSE(input->fps(fps));
  int format = 0;
  EXPECT_TRUE(input->colorFormat(format));
  EXPECT_EQ(format, 1);
  cv::Mat gray;
  cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
  const std::vector<cv::Mat> frames = allFrames(*input);
  ASSERT_EQ(frames.size(), 2u);
  // The conversion has to agree with OpenCV to the last bit. Only files 0 and 1 exist, so the
  // input ends at position 2.
  EXPECT_TRUE(identical(frames[1], gray));

  // 16-bit PNGs are big-endian; frames come in host order.
  const std::string deep = quorvex_test::makeTempDir();
  const cv::Mat values = randomImage(4, 3, CV_16UC1, 2);
  std::vector<unsigned char> bigEndian;
  for (int i = 0; i < 12; ++i) {
    // Walks the 4 by 3 image row by row: i = 7 is row 2, column 1. The high byte goes first, so
    // 0x1234 is stored as 0x12, 0x34.
    const uint16_t v = values.at<uint16_t>(i / 3, i % 3);
    bigEndian.push_back(static_cast<unsigned char>(v >> 8));
    bigEndian.push_back(static_cast<unsigned char>(v & 0xff));
  }
  png.clear();
  ASSERT_EQ(lodepng::encode(png, bigEndian, 3, 4, LCT_GREY, 16), 0u);
  lodepng::save_file(png, deep + "/00000000.png");
  png.clear();
  // The same 24 bytes are encoded as 4x3 instead of 3x4. The file is valid by itself and differs
  // from the first frame only in shape.
  ASSERT_EQ(lodepng::encode(png, bigEndian, 4, 3, LCT_GREY, 16), 0u);
  lodepng::save_file(png, deep + "/00000001.png");
  options.path = deep;
  auto deepInput = recorder::createVideoInput(options);
  EXPECT_TRUE(deepInput->colorFormat(format));
  EXPECT_EQ(format, 7);
  // The odd second file does not disturb creation or frame 0; the error comes when frame 1 is
  // fetched.
  EXPECT_TRUE(identical(deepInput->getFrame(0)->asOpenCvMat(), values));
  EXPECT_EQ(
      quorvex_test::errorOf([&] { deepInput->getFrame(1); }),
      "Quorvex error: " + deep +
          "/00000001.png is 4x3 with bit depth 16, unlike the folder's first frame (3x4, 16)");

  options.path = quorvex_test::makeTempDir();
  // The first image determines the format, so an empty folder already fails at creation.
  EXPECT_EQ(quorvex_test::errorOf([&] { recorder::createVideoInput(options); }),
            "Quorvex error: No such file " + options.path + "/00000000.png");
}

TEST(VideoInput, SourcesThatCannotBeRead) {
  const std::string folder = quorvex_test::makeTempDir();
  writeFile(folder + "/data.mkv", "not a video");
  VideoInputOptions options = optionsFor(folder + "/data.mkv");
  options.useFfmpeg = false;
  // This refusal needs no program, so it is checked before the requirement below can end the test.
  EXPECT_EQ(quorvex_test::errorOf([&] { recorder::createVideoInput(options); }),
            "Quorvex error: Only ImageReader is supported in this build.");
  QUORVEX_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
  options.useFfmpeg = true;
  testing::internal::CaptureStderr();
  // errorOf takes the exception, which lets the capture be read afterwards. The failed probe warns
  // first, then opening fails.
  EXPECT_EQ(quorvex_test::errorOf([&] { recorder::createVideoInput(options); }),
            "Quorvex error: Could not open video: " + folder + "/data.mkv");
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Quorvex WARN: Failed to extract resolution information from video."),
            std::string::npos);
}
