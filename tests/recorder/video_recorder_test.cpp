/*
 * Checks the writing side: how camera numbers and colour formats become file names, encoder
 * options and ffmpeg commands, which frames are refused, and what ends up on disk. The routing
 * tests use FakePipes instead of ffmpeg. The recorder asks its factory for a pipe when a stream
 * opens, and the pipe shares a Stream record with the test, which reads the options and frame
 * counts from it or makes the buffer look full and writes fail. Other tests write into temporary
 * folders, and they destroy the recorder before they look at finished video files.
 */
#include "recorder/video/video_recorder.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameter_reader.hpp"
#include "parameters/parameters.hpp"
#include "recorder/cpu_recorder.hpp"
#include "recorder/input/ffprobe.hpp"
#include "support/test_support.hpp"
#include "util/util.hpp"

namespace video_recorder_test {

using recorder::FfmpegRecordingOptions;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string fileText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Stand-in pipes: what each stream was opened with and the frames it got.
struct FakePipes {
  // Shared by a pipe and the test. `usage` and `writeSucceeds` are set by the test to steer the
  // recorder, and `frames` counts accepted frames only.
  struct Stream {
    FfmpegRecordingOptions options;
    int frames = 0;
    double usage = 0.0;
    bool writeSucceeds = true;
  };
  // An entry appears only when a pipe is opened, so an absent path shows that the recorder never
  // started that stream. Opening a path again replaces its entry.
  std::map<std::string, std::shared_ptr<Stream>> streams;  // by output path

  class Pipe : public recorder::FfmpegRecordingPipe {
   public:
    // Shared ownership keeps the record readable through the map even after the recorder has
    // destroyed the pipe.
    explicit Pipe(std::shared_ptr<Stream> stream) : stream(std::move(stream)) {}
    bool write(const void *, int) override { return stream->writeSucceeds; }
    // The pixels are never looked at, so these tests can pass one buffer for several images.
    bool writeFrame(const uint8_t *) override {
      if (!stream->writeSucceeds) return false;
      ++stream->frames;
      return true;
    }
    double bufferUsage() const override { return stream->usage; }
    std::shared_ptr<Stream> stream;
  };

  // The returned function holds a pointer to this object. FakePipes must therefore outlive the
  // recorder, and the tests declare it first so that it is destroyed last.
  recorder::FfmpegPipeFactory factory() {
    return [this](const FfmpegRecordingOptions &options) {
      auto stream = std::make_shared<Stream>();
      stream->options = options;
      streams[options.outputPath] = stream;
      return std::make_unique<Pipe>(stream);
    };
  }
  // Throws when no pipe was opened for the path.
  Stream &at(const std::string &path) { return *streams.at(path); }
};

const std::string FOLDER = "rec";

}  // namespace

TEST(VideoRecorder, FileNames) {
  // Camera 0 has no number in its name, and the others use their index plus one.
  EXPECT_EQ(recorder::videoFileName("f/data", 0, "mkv"), "f/data.mkv");
  EXPECT_EQ(recorder::videoFileName("f/data", 1, "mkv"), "f/data2.mkv");
  EXPECT_EQ(recorder::videoFileName("f/data", 2, "bin"), "f/data3.bin");
}

TEST(VideoRecorder, EncoderOptionsByFormat) {
  const recorder::VideoRecordingSettings defaults;
  struct Case {
    int format;
    bool isDepth;
    const char *inputPixelFormat;
    int bytesPerPixel;
    bool lossless;
    const char *outputPixelFormat;
  };
  // Lossless coding is chosen by the depth flag or by format 7: gray with the flag uses the depth
  // codec and stays gray, and gray16le does so even without the flag. The rest go to the colour
  // codec as yuv420p.
  const std::vector<Case> cases = {
      {1, false, "gray", 1, false, "yuv420p"},     {1, true, "gray", 1, true, "gray"},
      {2, false, "rgb24", 3, false, "yuv420p"},    {3, false, "rgba", 4, false, "yuv420p"},
      {5, false, "bgr24", 3, false, "yuv420p"},    {6, false, "bgra", 4, false, "yuv420p"},
      {7, false, "gray16le", 2, true, "gray16le"}, {10, false, "yuyv422", 2, false, "yuv420p"},
  };
  for (const Case &c : cases) {
    const FfmpegRecordingOptions o =
        recorder::ffmpegStreamOptions(defaults, 1280, 720, 0, c.format, c.isDepth, 30, "p.mkv");
    EXPECT_EQ(o.inputPixelFormat, c.inputPixelFormat) << c.format;
    EXPECT_EQ(o.bytesPerPixel, c.bytesPerPixel) << c.format;
    EXPECT_EQ(o.encoder, c.lossless ? defaults.ffmpegDepthVideoCodec : defaults.ffmpegVideoCodec);
    EXPECT_EQ(o.outputPixelFormat, c.outputPixelFormat) << c.format;
  }
  // Numbers without a pixel format throw at once instead of returning options that could not be
  // used.
  for (const int unsupported : {0, 4, 8, 9, 11}) {
    EXPECT_EQ(quorvex_test::errorOf([&] {
                recorder::ffmpegStreamOptions(defaults, 8, 8, 0, unsupported, false, 30, "p");
              }),
              "Quorvex error: Unsupported recorder color format " + std::to_string(unsupported));
  }

  // The default colour camera, as ffmpeg sees it.
  const FfmpegRecordingOptions rgb =
      recorder::ffmpegStreamOptions(defaults, 1280, 720, 0, 2, false, 30, "rec/data.mkv");
  // The arguments are joined with spaces to compare them as one line. The output is "-", so the
  // encoded stream goes to standard output and the path rec/data.mkv does not appear in the
  // command.
  std::string command;
  for (const std::string &a :
       recorder::ffmpegRecordingArguments(recorder::effectiveRecordingOptions(rgb))) {
    command += (command.empty() ? "" : " ") + a;
  }
  EXPECT_EQ(command,
            "ffmpeg -y -hide_banner -nostats -loglevel quiet -f rawvideo -pix_fmt rgb24 -s "
            "1280x720 -r 30 -i - -an -pix_fmt yuv420p -c:v libx264 -crf 15 -preset ultrafast -f "
            "matroska -");

  recorder::VideoRecordingSettings settings;
  // An output pixel format in the settings wins over the one derived from the input, even for the
  // 16-bit depth format used in the loop.
  settings.ffmpegOutputPixelFormat = "yuv444p";
  for (const auto &[extension, container] : std::vector<std::pair<std::string, std::string>>{
           {"ts", "mpegts"}, {"mkv", "matroska"}, {"h264", "h264"}, {"mp4", "mp4"}}) {
    settings.recordingVideoExtension = extension;
    const FfmpegRecordingOptions o =
        recorder::ffmpegStreamOptions(settings, 8, 8, 0, 7, true, 30, "p");
    EXPECT_EQ(o.outputFormat, container);
    EXPECT_EQ(o.outputPixelFormat, "yuv444p");
  }
  // An unknown extension is no error: the container name stays empty and a warning is printed.
  settings.recordingVideoExtension = "avi";
  testing::internal::CaptureStderr();
  EXPECT_EQ(recorder::ffmpegStreamOptions(settings, 8, 8, 0, 1, false, 30, "p").outputFormat, "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Unregonized video container 'avi', video may not be recorded "
            "correctly\n");
}

TEST(VideoRecorder, GroupOperationsRouteCamerasToFiles) {
  FakePipes pipes;
  auto video = recorder::createFfmpegRecorder(FOLDER, {}, false, pipes.factory());
  // 640 * 400 * 2 = 512000 bytes, enough for the largest image passed below.
  const std::vector<uint8_t> image(640 * 400 * 2);
  EXPECT_EQ(video->recordStereoDepth(640, 400, 320, 200, image.data(), 7, image.data(),
                                     image.data(), 1, 30),
            (std::array<bool, 3>{true, true, true}));
  // rfind with position 0 can match only at the start, so this tests for a prefix. Depth goes to
  // camera 0, and the two images follow as cameras 1 and 2.
  EXPECT_TRUE(pipes.at("rec/data.mkv").options.encoder.rfind("ffv1", 0) == 0);
  EXPECT_EQ(pipes.at("rec/data.mkv").options.width, 320);
  EXPECT_EQ(pipes.at("rec/data.mkv").options.outputPixelFormat, "gray16le");
  EXPECT_EQ(pipes.at("rec/data2.mkv").options.outputPixelFormat, "yuv420p");
  EXPECT_TRUE(pipes.at("rec/data3.mkv").options.encoder.rfind("libx264", 0) == 0);

  // No image format: only the depth stream; a missing depth frame is not attempted.
  EXPECT_EQ(video->recordStereoDepth(640, 400, 320, 200, nullptr, 7, image.data(), nullptr, 0, 30),
            (std::array<bool, 3>{true, true, true}));
  // Still the one frame from the first call: with image format 0 the images were left out, yet the
  // call reported no loss.
  EXPECT_EQ(pipes.at("rec/data2.mkv").frames, 1);

  FakePipes dual;
  auto six = recorder::createFfmpegRecorder(FOLDER, {}, false, dual.factory());
  // Neither camera 2 nor camera 4 gets a stream, but only camera 4 is reported as false. A true
  // result therefore means that nothing was lost, not that a frame was written.
  EXPECT_EQ(six->recordDualStereoDepth(8, 8, 8, 8, image.data(), image.data(), 1, image.data(),
                                       nullptr, nullptr, image.data(), 1, 30),
            (std::array<bool, 6>{true, true, true, true, false, true}));
  EXPECT_EQ(dual.streams.size(), 4u);  // cameras 0, 1, 3 and 5
  EXPECT_TRUE(dual.at("rec/data4.mkv").options.encoder.rfind("ffv1", 0) == 0);
  EXPECT_EQ(dual.streams.count("rec/data5.mkv"), 0u);

  FakePipes rgbd;
  auto colorDepth = recorder::createFfmpegRecorder(FOLDER, {}, false, rgbd.factory());
  // The colour image becomes camera 0 and the depth image camera 1, each with its own size and
  // format.
  EXPECT_EQ(colorDepth->recordRGBD(8, 8, 4, 4, image.data(), image.data(), 2, 7, 30),
            (std::array<bool, 2>{true, true}));
  EXPECT_EQ(rgbd.at("rec/data.mkv").options.inputPixelFormat, "rgb24");
  EXPECT_EQ(rgbd.at("rec/data2.mkv").options.inputPixelFormat, "gray16le");
  // Without depth the colour image is still recorded; only depth reports a loss.
  EXPECT_EQ(colorDepth->recordRGBD(8, 8, 4, 4, image.data(), nullptr, 2, 7, 30),
            (std::array<bool, 2>{true, false}));
  EXPECT_EQ(rgbd.at("rec/data.mkv").frames, 2);
  EXPECT_EQ(rgbd.at("rec/data2.mkv").frames, 1);

  EXPECT_EQ(colorDepth->recordStereo(8, 8, image.data(), nullptr, 1, 30),
            (std::array<bool, 2>{false, false}));  // camera 0 is an RGB stream now
}

TEST(VideoRecorder, DepthOnlyRecordsOnlyDepthStreams) {
  FakePipes pipes;
  auto video = recorder::createFfmpegRecorder(FOLDER, {}, true, pipes.factory());
  const std::vector<uint8_t> image(64);
  // Leaving out an image on purpose counts as success, so the caller does not take it for a lost
  // frame.
  EXPECT_TRUE(video->recordMono(4, 4, image.data(), 1, 30));
  EXPECT_TRUE(pipes.streams.empty());
  EXPECT_TRUE(video->recordDepth(4, 4, image.data(), 7, 2, 30));
  EXPECT_EQ(pipes.at("rec/data3.mkv").frames, 1);
  // A null image is still reported as false, although this recorder would not have stored it.
  EXPECT_FALSE(video->recordMono(4, 4, nullptr, 1, 30));
}

TEST(VideoRecorder, FramesUnlikeTheFirstOfTheirStreamAreRefused) {
  FakePipes pipes;
  auto video = recorder::createFfmpegRecorder(FOLDER, {}, false, pipes.factory());
  const std::vector<uint8_t> image(64 * 64 * 4);
  EXPECT_TRUE(video->record(16, 8, image.data(), 1, false, 30, 0, 0));
  // A stride of 16 equals the packed row of 16 one-byte pixels that 0 stands for. The changed
  // rate, 25 instead of 30, does not count as a different layout.
  EXPECT_TRUE(video->record(16, 8, image.data(), 1, false, 25, 0, 16));  // same layout
  testing::internal::CaptureStderr();
  // The three frames differ from the first in width, in format and in stride (20 instead of 16
  // bytes).
  EXPECT_FALSE(video->record(32, 8, image.data(), 1, false, 30, 0, 0));
  EXPECT_FALSE(video->record(16, 8, image.data(), 2, false, 30, 0, 0));
  EXPECT_FALSE(video->record(16, 8, image.data(), 1, false, 30, 0, 20));
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_THAT(warnings, testing::StartsWith("Quorvex WARN: Camera 0 frame 32x8")) << warnings;
  // Three refusals but a single line, about the first of them, so a camera that keeps sending such
  // frames does not flood the log.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1);
  EXPECT_EQ(pipes.at("rec/data.mkv").frames, 2);

  // A first frame that no pipe could read safely opens nothing.
  EXPECT_EQ(quorvex_test::errorOf([&] { video->record(16, 8, image.data(), 2, false, 30, 1, 40); }),
            "Quorvex error: Recording row stride 40 is shorter than a row of 48 bytes");
  // An unusable first frame throws, while a later mismatch only returns false.
  EXPECT_EQ(quorvex_test::errorOf([&] { video->record(0, 8, image.data(), 1, false, 30, 1, 0); }),
            "Quorvex error: Invalid recorder frame size 0x8");
  EXPECT_EQ(pipes.streams.size(), 1u);
  // The failures above leave camera 1 usable. 48 bytes is exactly one row, 16 pixels of 3 bytes.
  EXPECT_TRUE(video->record(16, 8, image.data(), 2, false, 30, 1, 48));
}

TEST(VideoRecorder, TheFullestBufferAndFailedWritesRefuseFrames) {
  FakePipes pipes;
  auto video = recorder::createFfmpegRecorder(FOLDER, {}, false, pipes.factory());
  const std::vector<uint8_t> image(64);
  EXPECT_TRUE(video->recordMono(8, 8, image.data(), 1, 30));
  pipes.at("rec/data.mkv").usage = 0.9;
  testing::internal::CaptureStderr();
  // The fullest of all buffers decides, so camera 1 loses its frame although its own buffer is
  // empty.
  EXPECT_FALSE(video->recordDepth(8, 8, image.data(), 7, 1, 30));  // camera 1, camera 0 is full
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: ffmpegWriteBuffer is full, camera frame will not be recorded. For "
            "troubleshooting steps, refer to the user manual.\n");
  // The stream of camera 1 was opened all the same; only its frame was held back.
  EXPECT_EQ(pipes.at("rec/data2.mkv").frames, 0);
  pipes.at("rec/data.mkv").usage = 0.8;  // at the threshold still records
  EXPECT_TRUE(video->recordDepth(8, 8, image.data(), 7, 1, 30));

  pipes.at("rec/data2.mkv").writeSucceeds = false;
  // A failed write of the pipe reaches the caller as false.
  EXPECT_FALSE(video->recordDepth(8, 8, image.data(), 7, 1, 30));
}

TEST(VideoRecorder, RawFramesWithSidecars) {
  const std::string folder = quorvex_test::makeTempDir();
  // One 4x2 RGB image of 24 bytes. Counting values make every byte distinct, so a shifted or
  // missing byte shows up.
  std::vector<uint8_t> image(4 * 2 * 3);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
  {
    auto video = recorder::createVideoRecorder(folder, {}, true, false);
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(video->record(4, 2, image.data(), 2, false, 29.97, 1, 0));
    // The sidecar exists as soon as the stream does.
    EXPECT_EQ(fileText(folder + "/data2.bin.json"),
              "{\"fps\":29,\"height\":2,\"pixelFormat\":\"rgb24\",\"width\":4}\n");
    // Format 5 can be encoded through ffmpeg but is refused for raw files.
    EXPECT_EQ(quorvex_test::errorOf([&] { video->recordMono(4, 2, image.data(), 5, 30); }),
              "Quorvex error: Unsupported recorder color format 5");
    EXPECT_EQ(quorvex_test::errorOf([&] { video->recordDepth(4, 2, image.data(), 2, 3, 30); }),
              "Quorvex error: Unsupported recorder depth format 2");
    // Rows of a strided gray16 depth image are stored packed.
    EXPECT_TRUE(video->record(2, 2, image.data(), 7, true, 30, 2, 6));
    EXPECT_TRUE(video->record(2, 1, image.data(), 3, false, 30, 4, 0));
  }
  // Three frames of 24 bytes, with nothing stored between them.
  EXPECT_EQ(fileText(folder + "/data2.bin").size(), 72u);
  EXPECT_EQ(fileText(folder + "/data2.bin").substr(0, 24), std::string(image.begin(), image.end()));
  // The refused format 5 image was for camera 0, and it must not leave a file behind.
  EXPECT_FALSE(util::fileExists(folder + "/data.bin"));
  // A row has 4 bytes but the stride is 6, so bytes 0 to 3 and 6 to 9 are kept and bytes 4 and 5
  // are skipped.
  EXPECT_EQ(fileText(folder + "/data3.bin"),
            std::string(image.begin(), image.begin() + 4) +
                std::string(image.begin() + 6, image.begin() + 10));
  EXPECT_EQ(fileText(folder + "/data5.bin.json"),
            "{\"fps\":30,\"height\":1,\"pixelFormat\":\"rgba\",\"width\":2}\n");
}

TEST(VideoRecorder, RawFilesThatCannotBeWrittenAreReportedOnce) {
  // The "missing" subfolder is never created, so opening the file has to fail.
  const std::string folder = quorvex_test::makeTempDir() + "/missing";
  auto video = recorder::createVideoRecorder(folder, {}, true, false);
  const std::vector<uint8_t> image(16);
  testing::internal::CaptureStderr();
  // Each frame is reported as lost, but the error is printed only for the first.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(video->recordMono(4, 4, image.data(), 1, 30));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex ERROR: Failed to open output file: " + folder +
                "/data.bin (No such file or directory)\n");
  // An assertion, because the next line dereferences the result.
  ASSERT_TRUE(video->failure());
  EXPECT_EQ(video->failure()->path, folder + "/data.bin");
}

TEST(VideoRecorder, SettingsFromParameters) {
  odometry::Parameters parameters;
  std::istringstream yaml(
      "videoEncoderArgs: libx265\nlosslessVideoExtension: ts\nffmpegWriteBuffer: 4096\n"
      "maxWriteBufferFill: 0.5\ndropWhenWriteBufferFull: false\nvideoPixelFormat: yuv444p\n");
  readParametersYaml(parameters, yaml);
  const recorder::VideoRecordingSettings settings = recorder::videoRecordingSettings(parameters);
  EXPECT_EQ(settings.ffmpegVideoCodec, "libx265");
  // `videoEncoderArgs` changes the colour codec only; the depth codec keeps its default.
  EXPECT_EQ(settings.ffmpegDepthVideoCodec,
            recorder::VideoRecordingSettings().ffmpegDepthVideoCodec);
  EXPECT_EQ(settings.recordingVideoExtension, "ts");
  // The parameter counts in units of 1048576 bytes. 4096 of them make 2^32, one more than a 32-bit
  // unsigned integer can hold.
  EXPECT_EQ(settings.writeBufferBytes, 4096ull * 1048576ull);  // beyond 32 bits
  EXPECT_EQ(settings.ffmpegWriteBufferFullThreshold, 0.5);
  EXPECT_FALSE(settings.ffmpegWriteBufferDropChunks);
  EXPECT_EQ(settings.ffmpegOutputPixelFormat, "yuv444p");
  // The default is 20 units, or 20971520 bytes.
  EXPECT_EQ(recorder::videoRecordingSettings(odometry::Parameters()).writeBufferBytes, 20u << 20);

  // 0 and 4097 lie just outside the accepted values, of which 4096 was read above. The error is
  // raised while the YAML is read, before any settings are derived.
  std::istringstream zero("ffmpegWriteBuffer: 0\n");
  EXPECT_EQ(quorvex_test::errorOf([&] { readParametersYaml(parameters, zero); }),
            "Quorvex error: Invalid value for ffmpegWriteBuffer: 0");
  std::istringstream huge("ffmpegWriteBuffer: 4097\n");
  EXPECT_EQ(quorvex_test::errorOf([&] { readParametersYaml(parameters, huge); }),
            "Quorvex error: Invalid value for ffmpegWriteBuffer: 4097");
}

TEST(VideoRecorder, RealEncodersForStereoDepthFrames) {
  QUORVEX_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
  const std::string folder = quorvex_test::makeTempDir();
  std::vector<uint8_t> gray(64 * 48);
  for (size_t i = 0; i < gray.size(); ++i) gray[i] = static_cast<uint8_t>(i);
  {
    // The block ends the recorder, and with it the encoders, before the files are probed.
    auto video = recorder::createVideoRecorder(folder, {}, false, false);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(
          video->recordStereoDepth(64, 48, 64, 48, gray.data(), 1, gray.data(), gray.data(), 1, 30),
          (std::array<bool, 3>{true, true, true}));
    }
  }
  std::string format;
  // The depth image has format 1 here, so the stored file must still be gray, while the plain
  // image in data3.mkv has become yuv420p.
  ASSERT_TRUE(recorder::probePixelFormat(folder + "/data.mkv", format));
  EXPECT_EQ(format, "gray");
  ASSERT_TRUE(recorder::probePixelFormat(folder + "/data3.mkv", format));
  EXPECT_EQ(format, "yuv420p");

  recorder::VideoRecordingSettings avi;
  avi.recordingVideoExtension = "avi";
  testing::internal::CaptureStderr();
  {
    // The capture starts before the recorder exists, since the warning comes when the stream's
    // options are built.
    auto video = recorder::createVideoRecorder(folder, avi, false, false);
    EXPECT_TRUE(video->recordMono(64, 48, gray.data(), 1, 30));
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Unregonized video container 'avi'"),
            std::string::npos);
  // In spite of the warning a file with content is written.
  EXPECT_GT(fileText(folder + "/data.avi").size(), 0u);
}

TEST(CpuRecorder, RecordsNothing) {
  std::ostringstream log;
  // Whatever this recorder had to report would go to the given stream, which must stay empty.
  recorder::createCpuRecorder()->record(1.5, log);
  EXPECT_EQ(log.str(), "");
}

}  // namespace video_recorder_test
