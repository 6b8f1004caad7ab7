/*
 * Checks the ffmpeg command line built from recording options, then the pipe that feeds frames to
 * such a command. Several tests run `cat` in place of ffmpeg, so the bytes sent in come out
 * unchanged and the output file can be compared exactly. With the write buffer on, the encoder's
 * output comes back through a bounded buffer and a writer thread puts it into the file; with it
 * off, the encoder is given the output path itself. The tests destroy the pipe before they read a
 * finished file, because the last bytes land there only then.
 */
#include "recorder/video/ffmpeg_recording_pipe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/util.hpp"

using recorder::FfmpegRecordingOptions;

namespace {

// The separator is left out while the text is still empty. Joining hides where one argument ends
// and the next begins, so an argument that must stay whole has to be checked on its own as well.
std::string joined(const std::vector<std::string> &arguments) {
  std::string text;
  for (const std::string &a : arguments) text += (text.empty() ? "" : " ") + a;
  return text;
}

// Reads up to end of file in binary mode, so zero bytes and line ends come through as they are. A
// file that cannot be opened gives an empty string, not an error.
std::string fileText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Neighbouring bytes differ by 31 modulo 256, so shifted or lost bytes show up in a comparison:
// seed 1 gives 1, 32, 63 and so on. Different seeds give different frames.
std::vector<uint8_t> pattern(size_t size, int seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed);
  return bytes;
}

// Raw gray frames of `width` x `height` through a stand-in encoder.
FfmpegRecordingOptions grayFrames(int width, int height, const std::string &path) {
  FfmpegRecordingOptions o;
  o.width = width;
  o.height = height;
  o.bytesPerPixel = 1;
  o.inputPixelFormat = "gray";
  o.inputFormat = "rawvideo";
  o.outputPath = path;
  // 1 MiB is far more than the small test frames need; tests that want the buffer to overflow
  // lower it.
  o.writeBufferBytes = 1 << 20;
  return o;
}

// A FIFO as output file holds the writer thread in its open() until the test
// opens the other end, so the write buffer fills up.
std::string makeFifo(const std::string &folder) {
  const std::string path = folder + "/out.fifo";
  // EXPECT and not ASSERT, since a fatal gtest assertion can only be used in a function that
  // returns void.
  EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
  return path;
}

// Opening a FIFO for reading blocks until a writer opens it, and the read ends only when the
// writing side is closed. It therefore has to run on its own thread while the test closes the
// pipe.
std::string readFifo(const std::string &path) { return fileText(path); }

}  // namespace

TEST(FfmpegRecordingArguments, CommandLines) {
  FfmpegRecordingOptions copy;
  copy.inputFormat = "h264";
  copy.fps = 30;
  copy.width = 640;
  copy.height = 480;
  // With the write buffer the output argument is `-`: ffmpeg writes to its standard output, and
  // the pipe stores what arrives. For h264 input the size set above does not appear in the
  // command, as the stream carries it.
  copy.useWriteBuffer = true;
  EXPECT_EQ(joined(recorder::ffmpegRecordingArguments(copy)),
            "ffmpeg -y -hide_banner -nostats -loglevel quiet -f h264 -r 30 -i - -an -c copy "
            "-vsync passthrough -copyts -f mpegts -");

  FfmpegRecordingOptions preview = grayFrames(64, 48, "out/data.mkv");
  // Without the write buffer ffmpeg gets the output path itself, and a second output for preview
  // images can follow it.
  preview.useWriteBuffer = false;
  // An interval of 10 keeps frames 0, 10, 20 and so on. The comma inside `mod` is escaped because
  // a bare comma separates filters in ffmpeg. A scale of 0.5 turns 64x48 into 32x24, with -1
  // deriving the height from the aspect ratio.
  preview.previewInterval = 10;
  preview.previewScale = 0.5;
  preview.fps = 29.97;
  // The stray spaces must not turn into empty arguments, which ffmpeg would take for file names.
  preview.encoder = "  libx264   -crf 15 ";
  preview.verbose = true;
  const std::vector<std::string> arguments = recorder::ffmpegRecordingArguments(preview);
  EXPECT_EQ(joined(arguments),
            "ffmpeg -y -hide_banner -stats -loglevel warning -f rawvideo -pix_fmt gray -s 64x48 "
            "-r 29.97 -i - -an -c:v libx264 -crf 15 out/data.mkv -vf "
            "select=not(mod(n\\,10)),setpts=N/(FRAME_RATE*TB),scale=iw*0.5:-1 "
            "out/data_preview/%08d.png");
  // The filter is one argument, without quotes.
  EXPECT_EQ(arguments[arguments.size() - 2],
            "select=not(mod(n\\,10)),setpts=N/(FRAME_RATE*TB),scale=iw*0.5:-1");

  // The two options exclude each other: the same preview settings that worked above now raise an
  // error.
  preview.useWriteBuffer = true;
  EXPECT_EQ(quorvex_test::errorOf([&] { recorder::ffmpegRecordingArguments(preview); }),
            "Quorvex error: Preview generation is not supported in when using write buffer with "
            "ffmpeg.");

  // Quotes, `$(...)` and `;` have to reach ffmpeg unchanged as part of a single argument; no
  // quoting is added.
  FfmpegRecordingOptions odd = grayFrames(8, 8, "rec \"$(touch x)\"; y/data.mkv");
  odd.useWriteBuffer = false;
  EXPECT_EQ(recorder::ffmpegRecordingArguments(odd).back(), "rec \"$(touch x)\"; y/data.mkv");
  // A path that starts with a dash would be read by ffmpeg as an option. The `./` in front names
  // the same file without that risk.
  odd.outputPath = "-rec/data.mkv";
  EXPECT_EQ(recorder::ffmpegRecordingArguments(odd).back(), "./-rec/data.mkv");

  // The extension gives way to `_preview`. In the second path the only dot after the leading one
  // belongs to the folder, so nothing is cut off there.
  EXPECT_EQ(recorder::previewFolder("out/data.mkv"), "out/data_preview");
  EXPECT_EQ(recorder::previewFolder("./out.d/data"), "./out.d/data_preview");
  // Whole numbers carry no decimal point, and a fraction stops after six digits, so 1/3 becomes
  // 0.333333.
  EXPECT_EQ(recorder::formatDecimal(30), "30");
  EXPECT_EQ(recorder::formatDecimal(29.97), "29.97");
  EXPECT_EQ(recorder::formatDecimal(1.0 / 3.0), "0.333333");
}

TEST(FfmpegRecordingArguments, FourChannelInputWithoutAlpha) {
  FfmpegRecordingOptions rgba = grayFrames(4, 2, "x.mkv");
  rgba.inputPixelFormat = "rgba";
  rgba.bytesPerPixel = 4;
  // Dropping alpha changes the format name and the pixel size together, from 4 bytes to 3. If only
  // one changed, ffmpeg would cut the stream into frames of the wrong size.
  EXPECT_EQ(recorder::effectiveRecordingOptions(rgba).inputPixelFormat, "rgb24");
  EXPECT_EQ(recorder::effectiveRecordingOptions(rgba).bytesPerPixel, 3);
  rgba.inputPixelFormat = "bgra";
  EXPECT_EQ(recorder::effectiveRecordingOptions(rgba).inputPixelFormat, "bgr24");
  // Four pixels of 4 bytes fill 16 bytes, so a stride of 32 means padded rows. Alpha is not
  // stripped from such rows: the format stays `bgra` and a warning says so.
  rgba.stride = 32;
  testing::internal::CaptureStderr();
  EXPECT_EQ(recorder::effectiveRecordingOptions(rgba).inputPixelFormat, "bgra");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Recording row stride not supported with alpha channel.\n");
}

TEST(FfmpegRecordingPipe, WritesFramesPackedAndWithoutAlpha) {
  const std::string folder = quorvex_test::makeTempDir();
  // Rows of 4 pixels in a 6-pixel stride.
  FfmpegRecordingOptions strided = grayFrames(4, 3, folder + "/strided");
  // At one byte per pixel, each row has 4 image bytes and 2 padding bytes, and three rows make the
  // 18 bytes of the pattern below.
  strided.stride = 6;
  const std::vector<uint8_t> image = pattern(18, 1);
  {
    // The block ends the pipe's life before the file is read; until then part of the data may
    // still be on its way through `cat`.
    auto pipe = recorder::createRecordingPipeWithCommand(strided, {"cat"});
    EXPECT_TRUE(pipe->writeFrame(image.data()));
    EXPECT_TRUE(pipe->writeFrame(image.data()));
  }
  std::string expected;
  // Rows start at offsets 0, 6 and 12, and 4 bytes are taken from each. One packed frame is thus
  // 12 bytes, and the two frames written make 24.
  for (int row = 0; row < 3; ++row)
    expected.append(image.begin() + row * 6, image.begin() + row * 6 + 4);
  EXPECT_EQ(fileText(folder + "/strided"), expected + expected);

  FfmpegRecordingOptions rgba = grayFrames(2, 1, folder + "/rgba");
  rgba.inputPixelFormat = "rgba";
  rgba.bytesPerPixel = 4;
  const std::vector<uint8_t> pixels = {1, 2, 3, 255, 4, 5, 6, 255};
  {
    auto pipe = recorder::createRecordingPipeWithCommand(rgba, {"cat"});
    EXPECT_TRUE(pipe->writeFrame(pixels.data()));
    // `write` passes its bytes on as they are, without the alpha removal that `writeFrame` does,
    // and they follow the frame in order.
    EXPECT_TRUE(pipe->write("end", 3));
  }
  EXPECT_EQ(fileText(folder + "/rgba"), std::string("\x01\x02\x03\x04\x05\x06", 6) + "end");
}

TEST(FfmpegRecordingPipe, TheWriterDrainsEverythingWhenWaitingForRoom) {
  const std::string folder = quorvex_test::makeTempDir();
  FfmpegRecordingOptions options = grayFrames(256, 256, makeFifo(folder));
  // 256 KiB holds four of these 64 KiB frames.
  options.writeBufferBytes = 256 << 10;
  // A full buffer now makes the writer side wait for room. The wait spreads back through `cat` to
  // `writeFrame`, which is why the frames are sent from a separate thread.
  options.dropChunksWhenFull = false;
  const std::vector<uint8_t> frame = pattern(256 * 256, 3);
  const int frames = 40;  // 2.5 MiB: far more than the buffer and the pipes hold
  auto pipe = recorder::createRecordingPipeWithCommand(options, {"cat"});
  std::thread producer([&] {
    for (int i = 0; i < frames; ++i) EXPECT_TRUE(pipe->writeFrame(frame.data()));
  });
  // Waits up to about five seconds for the buffer to be half full. The FIFO has no reader yet, so
  // nothing can leave the buffer in the meantime.
  for (int i = 0; i < 500 && pipe->bufferUsage() < 0.5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(pipe->bufferUsage(), 0.5);
  std::string received;
  std::thread consumer([&] { received = readFifo(options.outputPath); });
  // The order matters: the producer must be done before the pipe it uses goes away, and destroying
  // the pipe closes the FIFO, which ends the consumer's read. `received` may be looked at only
  // after the consumer is joined.
  producer.join();
  pipe.reset();
  consumer.join();
  // Fatal on purpose: `compare` below throws when its start lies beyond the end of a short string.
  ASSERT_EQ(received.size(), frame.size() * frames);
  for (int i = 0; i < frames; ++i) {
    EXPECT_EQ(0, received.compare(frame.size() * i, frame.size(),
                                  std::string(frame.begin(), frame.end())))
        << i;
  }
}

TEST(FfmpegRecordingPipe, ChunksThatDoNotFitAreDropped) {
  const std::string folder = quorvex_test::makeTempDir();
  FfmpegRecordingOptions options = grayFrames(256, 256, makeFifo(folder));
  // Same sizes as in the test before, but `dropChunksWhenFull` keeps its default, so what finds no
  // room is discarded instead of waited for.
  options.writeBufferBytes = 256 << 10;
  const std::vector<uint8_t> frame = pattern(256 * 256, 5);
  const int frames = 40;
  testing::internal::CaptureStderr();
  auto pipe = recorder::createRecordingPipeWithCommand(options, {"cat"});
  // Nothing waits: every frame reaches the stand-in encoder although the
  // file's writer is held up.
  for (int i = 0; i < frames; ++i) EXPECT_TRUE(pipe->writeFrame(frame.data()));
  std::string received;
  // The reader starts only after the last frame was sent, so the buffer stayed blocked throughout.
  // It must start before `reset()`, which would otherwise wait for a writer still stuck in its
  // open.
  std::thread consumer([&] { received = readFifo(options.outputPath); });
  pipe.reset();
  consumer.join();
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_LT(received.size(), frame.size() * frames);
  // The bound is 256 KiB plus 1 MiB of slack for data outside the buffer, about half of the 2.5
  // MiB sent.
  EXPECT_LE(received.size(), options.writeBufferBytes + (1u << 20));
  EXPECT_NE(errors.find("Quorvex WARN: ffmpegWriteBuffer exceeded. Video file will be corrupted."),
            std::string::npos);
}

TEST(FfmpegRecordingPipe, ChunksLargerThanTheBufferAreLost) {
  const std::string folder = quorvex_test::makeTempDir();
  FfmpegRecordingOptions options = grayFrames(64, 64, folder + "/small");
  // One frame is 4096 bytes, so a chunk read from `cat` can exceed the whole buffer and would
  // never fit, however long one waited.
  options.writeBufferBytes = 100;
  const std::vector<uint8_t> frame = pattern(64 * 64, 7);
  testing::internal::CaptureStderr();
  {
    auto pipe = recorder::createRecordingPipeWithCommand(options, {"cat"});
    // The write itself succeeds, because the encoder took the frame; the loss happens later,
    // between encoder and file.
    EXPECT_TRUE(pipe->writeFrame(frame.data()));
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Quorvex ERROR: ffmpegWriteBuffer is too small (100 bytes). For troubleshooting "
                "steps, refer to the user manual."),
            std::string::npos);
  EXPECT_LT(fileText(folder + "/small").size(), frame.size());
}

TEST(FfmpegRecordingPipe, AnEncoderThatExitsEarlyFailsLaterWrites) {
  const std::string folder = quorvex_test::makeTempDir();
  const std::vector<uint8_t> frame = pattern(256 * 256, 9);
  // Runs once with the writer thread and once without, as a dead encoder must be noticed either
  // way.
  for (const bool writeBuffer : {true, false}) {
    FfmpegRecordingOptions options = grayFrames(256, 256, folder + "/early");
    options.useWriteBuffer = writeBuffer;
    // The encoder leaves a mark and exits; wait for the mark so that a slow
    // start on a busy machine cannot let the first write reach a live pipe.
    const std::string mark = folder + (writeBuffer ? "/exited-buffered" : "/exited");
    auto pipe = recorder::createRecordingPipeWithCommand(options, {"touch", mark});
    for (int i = 0; i < 500 && !util::fileExists(mark); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // `touch` makes the mark shortly before it exits, so a little more time is given for its end
    // of the pipe to close.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(pipe->writeFrame(frame.data()));
    // Kept for the owner, who names the file, and not said here: an encoder
    // ended by the Ctrl-C that also ends the run is no failure to report
    // (before, one error line per frame it refused).
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(pipe->failure().has_value());
    EXPECT_EQ(pipe->failure()->path, options.outputPath);
    EXPECT_THAT(pipe->failure()->reason,
                testing::StartsWith("the encoder `touch` stopped taking frames"));
    // An encoder that produced no output leaves nothing in the buffer, and the value has to be 0
    // without a write buffer too.
    EXPECT_EQ(pipe->bufferUsage(), 0.0);
    pipe.reset();
  }
  EXPECT_TRUE(util::fileExists(folder + "/early"));  // the writer closed what it had
}

TEST(FfmpegRecordingPipe, AnOutputFileThatCannotBeOpenedIsReported) {
  const std::string folder = quorvex_test::makeTempDir();
  const std::string path = folder + "/missing/data.mkv";
  testing::internal::CaptureStderr();
  {
    auto pipe = recorder::createRecordingPipeWithCommand(grayFrames(64, 64, path), {"cat"});
    const std::vector<uint8_t> frame = pattern(64 * 64, 1);
    // Frames are still accepted without an output file: the encoder is running, and only the
    // storing of its output failed.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(pipe->writeFrame(frame.data()));
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Quorvex ERROR: Failed to open output file: " + path),
            std::string::npos);
  EXPECT_FALSE(util::fileExists(path));
}

TEST(FfmpegRecordingPipe, RealEncoderWithAPathShellsWouldMisread) {
  QUORVEX_REQUIRE_PROGRAMS("ffmpeg");
  // If a shell ever saw this path, it would run the `touch` and leave a file named `hacked` in the
  // working directory, which the last check looks for.
  const std::string folder = quorvex_test::makeTempDir() + "/rec \"$(touch hacked)\"; x";
  ASSERT_TRUE(util::createDirectories(folder));
  for (const bool writeBuffer : {true, false}) {
    FfmpegRecordingOptions options = grayFrames(32, 16, folder + "/data.mkv");
    options.encoder = "ffv1";
    options.outputPixelFormat = "gray";
    // The format is named because ffmpeg has no file extension to derive it from when it writes to
    // its standard output.
    options.outputFormat = "matroska";
    options.fps = 10;
    options.useWriteBuffer = writeBuffer;
    // Previews are requested only in the run without write buffer, since the two together are
    // refused.
    options.previewInterval = writeBuffer ? 0 : 2;
    {
      auto pipe = recorder::createFfmpegRecordingPipe(options);
      const std::vector<uint8_t> frame = pattern(32 * 16, 2);
      // With an interval of 2, frames 0 and 2 of the four become previews. The image numbers count
      // from 1, so files 1 and 2 exist and 3 does not.
      for (int i = 0; i < 4; ++i) EXPECT_TRUE(pipe->writeFrame(frame.data()));
    }
    EXPECT_GT(fileText(folder + "/data.mkv").size(), 100u) << writeBuffer;
  }
  EXPECT_TRUE(util::fileExists(folder + "/data_preview/00000001.png"));
  EXPECT_TRUE(util::fileExists(folder + "/data_preview/00000002.png"));
  EXPECT_FALSE(util::fileExists(folder + "/data_preview/00000003.png"));
  EXPECT_FALSE(util::fileExists("hacked"));
}
