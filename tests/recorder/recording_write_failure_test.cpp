// A file of a recording that cannot be written (a full disk, a file size
// limit) ends the recording: the next call and the close raise, naming the
// file, the system's reason and what the folder was left holding.
#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "recorder/recorder.hpp"
#include "recorder/recorder_factory.hpp"
#include "recorder_test_support.hpp"
#include "support/file_size_limit.hpp"
#include "support/test_support.hpp"
#include "tools/special_files.hpp"
#include "util/save_failure.hpp"
#include "util/util.hpp"

namespace recording_write_failure_test {

using quorvex::ColorFormat;
using recorder::Recorder;

namespace {

struct Case {
  const char *name;
  // The file the failure names, relative to the folder.
  const char *file;
  const char *reason;
  // The file size limit of the child that records (none: 0).
  rlim_t limit;
  bool needsFfmpeg;
  // Prepares the folder and the parameters before the recorder is made.
  std::function<void(const std::string &folder, odometry::Parameters &)> prepare;
  std::function<void(Recorder &)> record;
};

std::vector<uint8_t> noise(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t state = 12345;
  for (uint8_t &byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 16);
  }
  return bytes;
}

void monoFrames(Recorder &r, int count) {
  // Noise in every frame: a video that grows.
  const std::vector<uint8_t> images = noise(64 * 48 * static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    r.recordMonoFrame(i / 30.0, 64, 48, images.data() + 64 * 48 * i, nullptr, ColorFormat::GRAY,
                      30.0);
  }
}

void noPreparation(const std::string &, odometry::Parameters &) {}

const std::vector<Case> &cases() {
  static const std::vector<Case> table = {
      {"data log on a full device", "data.jsonl", "No space left on device", 0, false,
       [](const std::string &folder, odometry::Parameters &) {
         tools_test::deviceNode(folder + "/data.jsonl", 7);
       },
       [](Recorder &r) {
         for (int i = 0; i < 3; ++i) r.recordAcc(i, {1, 2, 3});
       }},
      {"data log past a file size limit", "data.jsonl", "File too large", 4096, false,
       noPreparation,
       [](Recorder &r) {
         for (int i = 0; i < 2000; ++i) r.recordAcc(i, {1, 2, 3});
       }},
      {"raw video past a file size limit", "data.bin", "File too large", 20000, false,
       [](const std::string &, odometry::Parameters &parameters) {
         parameters.odometry.recordRawFrames = true;
       },
       [](Recorder &r) { monoFrames(r, 10); }},
      // The data log stays under the limit (a line per frame).
      {"encoded video past a file size limit", "data.mkv", "File too large", 50000, true,
       noPreparation, [](Recorder &r) { monoFrames(r, 200); }},
      {"raw H.264 video on a full device", "data.h264", "No space left on device", 0, false,
       [](const std::string &folder, odometry::Parameters &) {
         tools_test::deviceNode(folder + "/data.h264", 7);
       },
       [](Recorder &r) {
         const std::vector<uint8_t> bytes(100, 1);
         quorvex::InputFrame frame;
         frame.data = bytes.data();
         frame.dataSize = bytes.size();
         frame.width = 4;
         frame.height = 2;
         frame.colorFormat = ColorFormat::ENCODED_H264;
         quorvex::InputFrameSet set;
         set.frames = &frame;
         set.frameCount = 1;
         set.time = 1.0;
         r.recordFrameSet(set, 30.0);
       }},
      {"descriptor file past a file size limit", "freak1/00000000.bin", "File too large", 4096,
       false, noPreparation,
       [](Recorder &r) {
         std::vector<quorvex::FreakKeypoint> keys(100);
         const quorvex::FreakKeypointList list{keys.data(), 100};
         const std::vector<uint8_t> image(8, 0);
         quorvex::InputFrame frame;
         frame.data = image.data();
         frame.width = 4;
         frame.height = 2;
         frame.colorFormat = ColorFormat::GRAY;
         frame.extraData = &list;
         frame.extraDataType = quorvex::EXTRA_DATA_FREAK_KEYPOINTS;
         quorvex::InputFrameSet set;
         set.frames = &frame;
         set.frameCount = 1;
         set.time = 1.0;
         r.recordFrameSet(set, 30.0);
       }},
  };
  return table;
}

// Records in a child (under the case's limit): the errors of the record
// calls and of the close, "|"-joined, and what a second close says.
std::string recordAndClose(const Case &c, const std::string &folder) {
  return quorvex_test::errorUnderFileSizeLimit(
      [&] {
        odometry::Parameters parameters;
        c.prepare(folder, parameters);
        recorder::RecorderDependencies dependencies;
        dependencies.ffmpegAvailable = [] { return false; };
        if (!parameters.odometry.recordRawFrames && !c.needsFfmpeg) {
          dependencies.videoRecorder = std::make_unique<recorder_test::FakeVideoRecorder>(
              std::make_shared<recorder_test::FakeVideoState>());
        }
        std::unique_ptr<Recorder> r =
            recorder::createRecorder(folder, parameters, "data.jsonl", std::move(dependencies));
        const std::string during = quorvex_test::errorOf([&] { c.record(*r); });
        // Nothing is recorded after the failure, and nothing more is raised.
        const std::string later = quorvex_test::errorOf([&] { r->recordAcc(1e6, {}); });
        const std::string closing = quorvex_test::errorOf([&] { r->close(); });
        util::SaveFailureCollector failures;
        r.reset();
        std::string text = during + "|" + later + "|" + closing;
        if (!failures.empty()) text += "|reported again";
        throw std::runtime_error(text);
      },
      c.limit == 0 ? RLIM_INFINITY : c.limit);
}

// One frame set of two 128x80 grey frames, each larger than a 4096-byte
// limit as a raw video (data.bin, then data2.bin, failing in the call: more
// than the stream buffers) and, with `descriptors`, as a FREAK descriptor
// file (freak1/..., then freak2/..., failing on the writer thread).
void twoFrameSet(Recorder &r, bool descriptors) {
  const std::vector<uint8_t> image = noise(128 * 80);
  std::vector<quorvex::FreakKeypoint> keys(100);
  const quorvex::FreakKeypointList list{keys.data(), 100};
  std::array<quorvex::InputFrame, 2> frames;
  for (quorvex::InputFrame &frame : frames) {
    frame.data = image.data();
    frame.width = 128;
    frame.height = 80;
    frame.colorFormat = ColorFormat::GRAY;
    if (descriptors) {
      frame.extraData = &list;
      frame.extraDataType = quorvex::EXTRA_DATA_FREAK_KEYPOINTS;
    }
  }
  quorvex::InputFrameSet set;
  set.frames = frames.data();
  set.frameCount = 2;
  set.time = 1.0;
  r.recordFrameSet(set, 30.0);
}

// Until the writer thread has logged the frame set, after its descriptor
// files: every failure of the set is then made before the next call.
void waitForTheFramesLine(const std::string &folder) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (recorder_test::fileText(folder + "/data.jsonl").find("\"frames\":[") ==
         std::string::npos) {
    if (std::chrono::steady_clock::now() > end) {
      throw std::runtime_error("the writer thread did not log the frame set within 10 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

TEST(RecordingWriteFailure, TheFirstFailedFileIsRaisedByTheNextCallAndByTheClose) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    if (c.needsFfmpeg && !util::commandExists("ffmpeg")) continue;
    const std::string folder = quorvex_test::makeTempDir("quorvex-recorder");
    const std::string text = recordAndClose(c, folder);
    const std::string path = folder + "/" + c.file;
    const std::string error = "Quorvex error: Recording failed: cannot write " + path + " (" +
                              c.reason + "). The recording in " + folder +
                              " stays as far as it got (the folder holds ";
    // The failure is raised by a record call or at the latest by the close;
    // the close raises it in any case.
    const size_t bar = text.find('|');
    ASSERT_NE(bar, std::string::npos) << text;
    const size_t second = text.find('|', bar + 1);
    ASSERT_NE(second, std::string::npos) << text;
    const std::string closing = text.substr(second + 1);
    SCOPED_TRACE(text);
    EXPECT_EQ(closing.rfind(error, 0), 0u) << closing;
    EXPECT_NE(closing.find("remove those files, or choose another recording folder, to record "
                           "there again."),
              std::string::npos)
        << closing;
    const std::string during = text.substr(0, bar);
    const std::string later = text.substr(bar + 1, second - bar - 1);
    if (!during.empty()) {
      EXPECT_EQ(during.rfind(error, 0), 0u) << during;
    }
    EXPECT_TRUE(later.empty() || during.empty()) << later;
    EXPECT_EQ(text.find("reported again"), std::string::npos);
  }
}

// Two files failing in turn before the next call, of one writer or of two:
// the first is what the next call and the close raise, not the later one.
TEST(RecordingWriteFailure, OfTwoFilesFailingInTurnTheFirstIsRaised) {
  struct Row {
    const char *name;
    bool rawFrames;
    bool descriptors;
    const char *first;
  };
  const Row rows[] = {
      {"two descriptor files", false, true, "freak1/00000000.bin"},
      {"two raw videos", true, false, "data.bin"},
      {"two raw videos, then two descriptor files", true, true, "data.bin"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = quorvex_test::makeTempDir("quorvex-recorder");
    const Case c{row.name,
                 row.first,
                 "File too large",
                 4096,
                 false,
                 [&](const std::string &, odometry::Parameters &parameters) {
                   parameters.odometry.recordRawFrames = row.rawFrames;
                 },
                 [&](Recorder &r) {
                   twoFrameSet(r, row.descriptors);
                   waitForTheFramesLine(folder);
                 }};
    const std::string text = recordAndClose(c, folder);
    SCOPED_TRACE(text);
    const std::string error = "Quorvex error: Recording failed: cannot write " + folder + "/" +
                              row.first + " (File too large). ";
    const size_t bar = text.find('|');
    const size_t second = text.find('|', bar + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(text.substr(0, bar), "");
    const std::string later = text.substr(bar + 1, second - bar - 1);
    EXPECT_EQ(later.rfind(error, 0), 0u) << "the next call: " << later;
    const std::string closing = text.substr(second + 1);
    EXPECT_EQ(closing.rfind(error, 0), 0u) << "the close: " << closing;
  }
}

// A recorder destroyed without a close that raised its failure reports it
// to the call that ends the run, also when a record call raised it (the run
// does not end as a success); logged when no call raised it.
TEST(RecordingWriteFailure, ADestroyedRecorderReportsItsFailureToTheEndOfTheRun) {
  for (const bool raisedByACall : {false, true}) {
    SCOPED_TRACE(raisedByACall ? "raised by a call" : "raised by none");
    const std::string folder = quorvex_test::makeTempDir("quorvex-recorder");
    const std::string log = tools_test::deviceNode(folder + "/data.jsonl", 7);
    testing::internal::CaptureStderr();
    util::SaveFailureCollector failures;
    recorder_test::Recording recording;
    recording.folder = folder;
    recording.open();
    if (raisedByACall) {
      EXPECT_NE(quorvex_test::errorOf([&] { recording->recordAcc(0, {}); }), "");
    }
    recording.recorder.reset();
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.error().files().at(0).path, log);
    EXPECT_EQ(failures.error().files().at(0).reason.rfind("No space left on device. ", 0), 0u);
    EXPECT_EQ(errors.find("Recording failed: cannot write " + log) != std::string::npos,
              !raisedByACall)
        << errors;
  }
}

}  // namespace recording_write_failure_test
