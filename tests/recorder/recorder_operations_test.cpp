// What the record operations do on the caller's thread: which images reach
// the video recorder, when a dropped-frame line is posted, the CPU-record
// throttle, H.264-encoded cameras and the header files.
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recorder/encoded_video_writer.hpp"
#include "recorder_test_support.hpp"
#include "support/file_size_limit.hpp"
#include "support/test_support.hpp"
#include "tools/special_files.hpp"
#include "util/util.hpp"

namespace recorder_operations_test {

using nlohmann::json;
using quorvex::ColorFormat;
using recorder::Recorder;
using recorder_test::Recording;

namespace {

// 4x2 pixels at up to two bytes each. The pixel values do not matter in these tests, only whether
// an image is given at all.
const std::vector<uint8_t> PIXELS(4 * 2 * 2, 7);
const uint8_t *const IMAGE = PIXELS.data();

quorvex::InputFrame frame(const uint8_t *data, ColorFormat format = ColorFormat::GRAY) {
  quorvex::InputFrame f;
  f.data = data;
  f.width = 4;
  f.height = 2;
  f.colorFormat = format;
  return f;
}

// The set borrows the vector's storage for the length of the call. The frame's place in the vector
// decides its camera number.
void recordSet(Recorder &r, double t, const std::vector<quorvex::InputFrame> &frames) {
  quorvex::InputFrameSet set;
  set.frames = frames.data();
  set.frameCount = static_cast<int32_t>(frames.size());
  set.time = t;
  r.recordFrameSet(set, 30.0);
}

// The exact line for a frame dropped at time 1.0, which is why the cases below all record at that
// time.
const std::string DROPPED = R"({"droppedFrame":true,"time":1.0})";

// Gives one flag per entry, in the order of the line. An entry without the member counts as not
// missing, so a flag never set and a flag written as false look the same here.
std::vector<bool> missingFlags(const std::string &line) {
  std::vector<bool> flags;
  const json value = json::parse(line);
  for (const json &entry : value["frames"]) {
    flags.push_back(entry.value("missingBitmap", false));
  }
  return flags;
}

// Writes {"cpu": t} for every record it is asked for.
class MarkingCpuRecorder : public recorder::CpuRecorder {
 public:
  // Writing a line of its own into the recording's log lets a test count these records and read
  // their times from the lines that `close()` returns.
  void record(double time, std::ostream &log) override {
    log << json{{"cpu", time}}.dump() << '\n';
  }
};

}  // namespace

// Each case names the cameras whose images the video recorder turns down, makes one call, and
// states whether a dropped-frame line comes first and which entries are flagged missing. The two
// are separate: an entry can be flagged missing without a frame counting as dropped.
TEST(RecorderOperations, DropRules) {
  struct Case {
    const char *name;
    std::set<int> refused;
    std::function<void(Recorder &)> record;
    bool dropped;
    std::vector<bool> missing;
  };
  const std::vector<Case> cases = {
      {"mono without image: not recorded, not dropped",
       {},
       [](Recorder &r) { r.recordMonoFrame(1.0, 4, 2, nullptr, nullptr, ColorFormat::GRAY, 30); },
       false,
       {true}},
      {"mono refused",
       {0},
       [](Recorder &r) { r.recordMonoFrame(1.0, 4, 2, IMAGE, nullptr, ColorFormat::GRAY, 30); },
       true,
       {true}},
      {"stereo with the left image only",
       {},
       [](Recorder &r) {
         // Half a stereo pair counts as dropped, since the images belong together; the left one is
         // still stored and not flagged.
         r.recordStereoFrame(1.0, 4, 2, IMAGE, nullptr, nullptr, nullptr, ColorFormat::GRAY, 30);
       },
       true,
       {false, true}},
      {"stereo without images",
       {},
       [](Recorder &r) {
         // With neither image given there was nothing to lose, so both entries are flagged but no
         // dropped-frame line is posted.
         r.recordStereoFrame(1.0, 4, 2, nullptr, nullptr, nullptr, nullptr, ColorFormat::GRAY, 30);
       },
       false,
       {true, true}},
      {"stereo with both refused: one dropped line",
       {0, 1},
       [](Recorder &r) {
         // Two refusals in one call still give one dropped-frame line, because it stands for the
         // moment in time and not for the image.
         r.recordStereoFrame(1.0, 4, 2, IMAGE, IMAGE, nullptr, nullptr, ColorFormat::GRAY, 30);
       },
       true,
       {true, true}},
      {"frame set with frame 0 refused",
       {0},
       [](Recorder &r) {
         // A given image that is refused is a drop in a frame set too; the other frame is stored
         // regardless.
         recordSet(r, 1.0, {frame(IMAGE), frame(IMAGE)});
       },
       true,
       {true, false}},
      {"frame set whose second frame has no image",
       {},
       [](Recorder &r) {
         // Unlike a stereo pair, a frame set may leave out a camera: the entry is flagged and
         // nothing counts as dropped.
         recordSet(r, 1.0, {frame(IMAGE), frame(nullptr), frame(IMAGE)});
       },
       false,
       {false, true, false}},
      {"stereo depth with the left image refused",
       {1},
       [](Recorder &r) {
         // Camera 0 is the depth image here, so refusing camera 1 hits the left image.
         r.recordStereoDepthFrame(1.0, 4, 2, nullptr, 0, IMAGE, ColorFormat::GRAY16, IMAGE, IMAGE,
                                  ColorFormat::GRAY, 0.001, 30);
       },
       true,
       {false, true, false}},
      {"RGB-D without depth: the colour image is still recorded",
       {},
       [](Recorder &r) {
         // The absent depth image makes this a drop, as with half a stereo pair, and entry 0 shows
         // that the colour image was stored all the same.
         r.recordRGBDFrame(1.0, 4, 2, 4, 2, IMAGE, nullptr, ColorFormat::GRAY, ColorFormat::GRAY16,
                           0.001, 30, true);
       },
       true,
       {false, true}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recording per case, so flags and numbers left by one case cannot show up in the
    // next.
    Recording recording;
    recording.video->refused = c.refused;
    c.record(recording.open());
    std::vector<std::string> lines = recording.close();
    // Fatal if the count is wrong, since the checks below index the lines. A drop adds exactly one
    // line, ahead of the frames line.
    ASSERT_EQ(lines.size(), c.dropped ? 2u : 1u);
    if (c.dropped) {
      EXPECT_EQ(lines[0], DROPPED);
    }
    // The frames line is last in both situations, so `back()` finds it with or without a
    // dropped-frame line.
    EXPECT_EQ(missingFlags(lines.back()), c.missing);
  }
}

TEST(RecorderOperations, FrameSetImagesGoToTheirCameras) {
  Recording recording;
  Recorder &r = recording.open();
  std::vector<quorvex::InputFrame> frames = {frame(IMAGE), frame(nullptr), frame(IMAGE)};
  frames[2].hasDepth = true;
  frames[2].colorFormat = ColorFormat::GRAY16;
  recordSet(r, 1.0, frames);
  recording.close();
  // The frame without data never reaches the video recorder, and it does not shift the ones after
  // it: the third frame still goes to camera 2, not 1.
  ASSERT_EQ(recording.video->calls.size(), 2u);
  EXPECT_EQ(recording.video->calls[0].camera, 0);
  EXPECT_FALSE(recording.video->calls[0].isDepth);
  EXPECT_EQ(recording.video->calls[1].camera, 2);
  EXPECT_TRUE(recording.video->calls[1].isDepth);
  EXPECT_EQ(recording.video->calls[1].format, 7);
}

// A stream that cannot be opened raises on the call, saying what the
// recording left in its folder and how to record there again; streams
// stored before it in the same call keep their frames line, so log and
// videos agree.
TEST(RecorderOperations, VideoErrorsReachTheCaller) {
  Recording recording;
  // Camera 1 is the left image in the depth call and the second frame in the set below, so both
  // calls run into the failing stream.
  recording.video->failing = {1};
  Recorder &r = recording.open();
  const std::string expected =
      "Quorvex error: Recording a frame failed: Unsupported recorder color format 8. The "
      "recording in " +
      recording.folder +
      " stays as far as it got (the folder holds data.jsonl): a later recording there is "
      "refused while it does; remove those files, or choose another recording folder, to record "
      "there again.";
  // The depth image goes to camera 0 before the left image raises, so this call has already stored
  // something when it fails.
  EXPECT_EQ(quorvex_test::errorOf([&] {
              r.recordStereoDepthFrame(1.0, 4, 2, nullptr, 0, IMAGE, ColorFormat::GRAY16, IMAGE,
                                       IMAGE, ColorFormat::GRAY, 0.001, 30);
            }),
            expected);
  // The first frame has no image and the second fails, so nothing was stored and no line may
  // appear.
  EXPECT_EQ(quorvex_test::errorOf([&] {
              recordSet(r, 2.0, {frame(nullptr), frame(IMAGE)});
            }),
            expected);
  // Mono images go to camera 0, so the failing stream is moved there.
  recording.video->failing = {0};
  EXPECT_EQ(quorvex_test::errorOf(
                [&] { r.recordMonoFrame(3.0, 4, 2, IMAGE, nullptr, ColorFormat::GRAY, 30); }),
            expected);
  // The recorder remains usable after the errors: it closes normally and returns the lines it had.
  const std::vector<std::string> lines = recording.close();
  // The first call stored its depth image: dropped line and frames line. The
  // two others stored nothing and post nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], DROPPED);
  // Only the depth entry has its image. The left one failed, and the right one is flagged as well.
  EXPECT_EQ(missingFlags(lines[1]), (std::vector<bool>{false, true, true}));
}

TEST(RecorderOperations, CpuRecordThrottle) {
  // A positive interval turns the CPU records on; zero and a negative value both turn them off.
  for (double interval : {1.0, 0.0, -1.0}) {
    SCOPED_TRACE(interval);
    Recording recording;
    recording.parameters.odometry.cpuUsageRecordInterval = interval;
    int created = 0;
    recorder::RecorderDependencies dependencies;
    // Counts the calls to show that the CPU recorder is made once when needed, and not at all when
    // the interval turns it off.
    dependencies.cpuRecorderFactory = [&created] {
      ++created;
      return std::make_unique<MarkingCpuRecorder>();
    };
    Recorder &r = recording.open(std::move(dependencies));
    // The time of the recorded samples drives the throttle, not the clock, so the test needs no
    // waiting.
    for (double t : {0.0, 0.5, 1.0, 1.01}) r.recordGyro(t, {});
    std::vector<double> cpuTimes;
    for (const std::string &line : recording.close()) {
      const json value = json::parse(line);
      // The gyro lines share the log, so the CPU lines are picked out by their member.
      if (value.contains("cpu")) cpuTimes.push_back(value["cpu"]);
    }
    EXPECT_EQ(created, interval > 0 ? 1 : 0);
    // After the record at 0.0, the sample at 0.5 is too early, and so is 1.0, because more than
    // the interval must have passed. The next record therefore comes at 1.01.
    const std::vector<double> expected =
        interval > 0 ? std::vector<double>{0.0, 1.01} : std::vector<double>{};
    EXPECT_EQ(cpuTimes, expected);
  }
}

TEST(RecorderOperations, EncodedCameraGoesThroughFfmpegStreamCopy) {
  Recording recording;
  std::vector<recorder::FfmpegRecordingOptions> opened;
  recorder::RecorderDependencies dependencies;
  // Answered by the test, so the result does not depend on whether ffmpeg is installed.
  dependencies.ffmpegAvailable = [] { return true; };
  // `cat` stands in for ffmpeg: the bytes arrive unchanged.
  dependencies.encodedPipeFactory = [&opened](const recorder::FfmpegRecordingOptions &options) {
    opened.push_back(options);
    return recorder::createRecordingPipeWithCommand(options, {"cat"});
  };
  Recorder &r = recording.open(std::move(dependencies));
  // The length is given because the data starts with zero bytes, at which a plain C string would
  // end.
  const std::string bytes("\x00\x00\x00\x01h264", 8);
  quorvex::InputFrame encoded =
      frame(reinterpret_cast<const uint8_t *>(bytes.data()), ColorFormat::ENCODED_H264);
  // The size of encoded data cannot be worked out from width, height and format, so the frame has
  // to carry it.
  encoded.dataSize = bytes.size();
  recordSet(r, 1.0, {frame(nullptr), frame(nullptr), encoded});
  recordSet(r, 2.0, {frame(nullptr), frame(nullptr), encoded});
  const std::vector<std::string> lines = recording.close();
  // Encoded frames bypass the video recorder, which would expect raw pixels, and go to their own
  // pipe.
  EXPECT_TRUE(recording.video->calls.empty());
  // One pipe serves both sets: it is opened with the first encoded frame and kept for the camera.
  ASSERT_EQ(opened.size(), 1u);
  // Files count cameras from 1, so camera index 2 writes `data3.ts`.
  EXPECT_EQ(opened[0].outputPath, recording.folder + "/data3.ts");
  EXPECT_EQ(opened[0].inputFormat, "h264");
  EXPECT_EQ(opened[0].outputFormat, "mpegts");
  // No encoder is named, because the data arrives encoded and is only put into a container.
  EXPECT_EQ(opened[0].encoder, "");
  EXPECT_EQ(opened[0].fps, 30.0);
  EXPECT_EQ(recorder_test::fileText(recording.folder + "/data3.ts"), bytes + bytes);
  // One line per set: the two cameras without data are flagged but do not count as dropped.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(missingFlags(lines[0]), (std::vector<bool>{true, true, false}));
}

TEST(RecorderOperations, EncodedCameraWithoutFfmpeg) {
  Recording recording;
  // Camera 0 has no number in its file name. The old content shows that the raw file is appended
  // to and not emptied at opening.
  std::ofstream(recording.folder + "/data.h264", std::ios::binary) << "old";
  recorder::RecorderDependencies dependencies;
  dependencies.ffmpegAvailable = [] { return false; };
  Recorder &r = recording.open(std::move(dependencies));
  const std::string bytes = "abc";
  quorvex::InputFrame encoded =
      frame(reinterpret_cast<const uint8_t *>(bytes.data()), ColorFormat::ENCODED_H264);
  // The bytes are not checked for being valid H.264; three arbitrary ones are stored as they are.
  encoded.dataSize = 3;
  recordSet(r, 1.0, {encoded});
  // Zero bytes: a warning and a dropped frame.
  encoded.dataSize = 0;
  testing::internal::CaptureStderr();
  recordSet(r, 2.0, {encoded});
  const std::string warnings = testing::internal::GetCapturedStderr();
  const std::vector<std::string> lines = recording.close();
  // The zero-sized frame adds nothing to the file, not even after its warning.
  EXPECT_EQ(recorder_test::fileText(recording.folder + "/data.h264"), "oldabc");
  EXPECT_EQ(warnings,
            "Quorvex WARN: Data is encoded video, yet dataSize is zero, cannot record video!\n");
  // The first set gives one line, and the second gives a dropped-frame line followed by its
  // flagged frames line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(missingFlags(lines[0]), std::vector<bool>{false});
  EXPECT_EQ(lines[1], R"({"droppedFrame":true,"time":2.0})");
  EXPECT_EQ(missingFlags(lines[2]), std::vector<bool>{true});
}

TEST(RecorderOperations, EncodedWriterRefusesOtherFormats) {
  const std::string folder = quorvex_test::makeTempDir("quorvex-recorder");
  // A wrong format raises from the constructor, whereas a file that cannot be opened, tested next,
  // only leads to a warning there.
  EXPECT_EQ(quorvex_test::errorOf([&] {
              recorder::EncodedVideoWriter(recorder::VideoRecordingSettings{}, folder, 0,
                                           ColorFormat::GRAY, 30.0f, 4, 2, false, nullptr);
            }),
            "Quorvex error: Unsupported ColorFormat, cannot record video");
  // A raw file that cannot be opened: reported, and every frame refused.
  testing::internal::CaptureStderr();
  recorder::EncodedVideoWriter writer(recorder::VideoRecordingSettings{}, folder + "/missing", 1,
                                      ColorFormat::ENCODED_H264, 30.0f, 4, 2, false, nullptr);
  const uint8_t byte = 0;
  // The writer remembers that it has no file: each append returns false, which the recorder can
  // treat like any refused image. The two warnings checked below come from the opening and from
  // this append.
  EXPECT_FALSE(writer.append(&byte, 1));
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("Quorvex WARN: Error opening file, cannot record video: " + folder +
                          "/missing/data2.h264"),
            std::string::npos);
  EXPECT_NE(warnings.find("Quorvex WARN: File is not open for writing: " + folder +
                          "/missing/data2.h264"),
            std::string::npos);
}

// The raw H.264 file is a log written as the frames come: what its close
// writes last is checked too (a full disk), and said in one line.
TEST(RecorderOperations, EncodedWriterSaysAWriteThatFailsAtTheClose) {
  const std::string folder = quorvex_test::makeTempDir("quorvex-recorder");
  // Puts a device in the file's place that can be opened but fails writes with "No space left on
  // device".
  const std::string full = tools_test::deviceNode(folder + "/data2.h264", 7);
  testing::internal::CaptureStderr();
  {
    recorder::EncodedVideoWriter writer(recorder::VideoRecordingSettings{}, folder, 1,
                                        ColorFormat::ENCODED_H264, 30.0f, 4, 2, false, nullptr);
    const uint8_t byte = 0;
    // The append still succeeds because one byte stays in the stream's buffer. The failure comes
    // up when the writer is destroyed at the end of the block, so stderr is read after it.
    EXPECT_TRUE(writer.append(&byte, 1));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex ERROR: Failed to write output file: " + full + " (No space left on device)\n");
}

TEST(RecorderOperations, HeaderFiles) {
  Recording recording;
  Recorder &r = recording.open();
  r.writeCalibration("{\"cameras\":[]}");
  r.writeConfigurationYaml("a: 1");
  r.writeConfigurationJson("{}");
  // Read while the recording is still open, so each header file must be complete when its call
  // returns. A line end is added to the given text.
  EXPECT_EQ(recorder_test::fileText(recording.folder + "/calibration.json"), "{\"cameras\":[]}\n");
  EXPECT_EQ(recorder_test::fileText(recording.folder + "/vio_config.yaml"), "a: 1\n");
  EXPECT_EQ(recorder_test::fileText(recording.folder + "/configuration.json"), "{}\n");
  // Writes the same file as `writeCalibration`, and the new text replaces the old one instead of
  // following it.
  r.writeCalibrationJson("{\"x\":1}");
  EXPECT_EQ(recorder_test::fileText(recording.folder + "/calibration.json"), "{\"x\":1}\n");

  // A folder where the file should be: raised, naming the file's path.
  std::remove((recording.folder + "/configuration.json").c_str());
  util::createDirectories(recording.folder + "/configuration.json/inner");
  EXPECT_EQ(quorvex_test::errorOf([&] { r.writeConfigurationJson("{}"); }),
            "Quorvex error: Couldn't write the recording file " + recording.folder +
                "/configuration.json (it is a folder).");

  // A write that fails partway (a file size limit) or at once (a full
  // device) names the file and why, and leaves the earlier file whole.
  const std::string calibration = recording.folder + "/calibration.json";
  // The text is 100002 bytes long against a limit of 4096, so the write starts and then fails
  // partway.
  EXPECT_EQ(
      quorvex_test::errorUnderFileSizeLimit(
          [&] { r.writeCalibrationJson(std::string(100000, ' ') + "{}"); }, 4096),
      "Quorvex error: Couldn't write the recording file " + calibration + " (File too large).");
  // The text from before is still there in full, so the failed write did not go straight into the
  // existing file.
  EXPECT_EQ(recorder_test::fileText(calibration), "{\"x\":1}\n");
  // The earlier file is removed to make room for the device that takes its name.
  std::remove((recording.folder + "/vio_config.yaml").c_str());
  const std::string yaml = tools_test::deviceNode(recording.folder + "/vio_config.yaml", 7);
  EXPECT_EQ(
      quorvex_test::errorOf([&] { r.writeConfigurationYaml("a: 2"); }),
      "Quorvex error: Couldn't write the recording file " + yaml + " (No space left on device).");
  // The device must still be a device afterwards, and not have been replaced by an ordinary file.
  EXPECT_TRUE(tools_test::stillADevice(yaml));
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(recording.folder)) {
    names.insert(entry.path().filename().string());
  }
  // The exact set of names shows that the failed writes left no partial or temporary file behind.
  // `configuration.json` is the folder made above; its inner folder does not appear, as the
  // listing does not descend.
  EXPECT_EQ(names, (std::set<std::string>{"calibration.json", "configuration.json",
                                          "vio_config.yaml", "data.jsonl"}));
  // Header files are separate from the log, so these calls add no line to `data.jsonl`.
  EXPECT_TRUE(recording.close().empty());
}

// No frame input carries a recording mark, so recording only marked frames
// would leave every video empty: refused before the folder is made.
TEST(RecorderOperations, MarkedFramesOnlyIsRefusedBeforeAnythingIsWritten) {
  // The folder is only named here, not made, so that its absence afterwards proves something.
  const std::string folder = quorvex_test::makeTempDir() + "/recording";
  odometry::Parameters parameters;
  parameters.odometry.recordMarkedFramesOnly = true;
  // The result is not kept, as the call must raise while it checks the parameters, before there is
  // a recorder.
  EXPECT_EQ(quorvex_test::errorOf([&] { Recorder::create(folder, parameters); }),
            "Quorvex error: `recordMarkedFramesOnly` needs frames that carry a recording mark, "
            "which no frame input of this system has.");
  // A folder left behind by a refused start could get in the way of the next recording there.
  EXPECT_FALSE(util::isDirectory(folder));
}

}  // namespace recorder_operations_test
