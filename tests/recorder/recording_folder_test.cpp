// The names a recorder makes in its folder as frames come: every file a
// recording wrote has its role (so a setting cannot name one of them), and
// names it never writes have none.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "recorder/recorder.hpp"
#include "recorder/recording_folder.hpp"
#include "support/test_support.hpp"

namespace recording_folder_test {
namespace {

namespace fs = std::filesystem;

// Checks which role text, if any, a file name in a recording folder is given. The first test makes
// a real recording of one frame set, then lists the folder and asks for the role of each name
// found there. The second asks for fixed names under two settings, encoded video with previews and
// raw frames, and expects an empty text where such a recording would not make the name.
TEST(RecordingFolder, EveryFileARecordingMakesHasItsRole) {
  odometry::Parameters parameters;
  parameters.odometry.recordRawFrames = true;
  const std::string folder = quorvex_test::makeTempDir("recording-roles");
  {
    std::unique_ptr<recorder::Recorder> recorder = recorder::Recorder::create(folder, parameters);
    recorder->writeCalibration("{}");
    recorder->writeConfigurationYaml("useSlam: true");
    // 16 bytes, enough for the 4x2 depth frame at two bytes per pixel; the grey frames share the
    // buffer and need 8.
    const std::vector<uint8_t> pixels(4 * 2 * 2, 7);
    quorvex::FreakKeypoint keypoint;
    quorvex::FreakKeypointList keypoints{&keypoint, 1};
    std::vector<quorvex::InputFrame> frames(3);
    for (quorvex::InputFrame &f : frames) {
      f.data = pixels.data();
      f.width = 4;
      f.height = 2;
      f.colorFormat = quorvex::ColorFormat::GRAY;
    }
    frames[1].extraData = &keypoints;
    frames[1].extraDataType = quorvex::EXTRA_DATA_FREAK_KEYPOINTS;
    frames[2].hasDepth = true;
    frames[2].colorFormat = quorvex::ColorFormat::GRAY16;
    quorvex::InputFrameSet set{frames.data(), 3, 1.0, 0};
    recorder->recordFrameSet(set, 30.0);
  }
  std::vector<std::string> made;
  // Lists the top level only, so the descriptor folder counts as one entry however many files it
  // holds.
  for (const auto &entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const bool header =
        name == "data.jsonl" || name == "calibration.json" || name == "vio_config.yaml";
    SCOPED_TRACE(name);
    EXPECT_EQ(recorder::recordingFileRole(name, parameters).empty(), header);
    if (!header) made.push_back(name);
  }
  // The three frame files with their descriptions and the descriptor folder.
  EXPECT_EQ(made.size(), 7u);
}

TEST(RecordingFolder, RolesFollowTheSettings) {
  odometry::Parameters encoded;
  encoded.odometry.videoPreviewInterval = 10;
  odometry::Parameters raw;
  raw.odometry.recordRawFrames = true;
  struct Case {
    const char *name;
    // A reference, so encoded and raw must outlive the table.
    const odometry::Parameters &parameters;
    std::string role;  // "": none
  };
  // Video names carry the camera index plus one, and the first camera has no number: data12.mkv is
  // camera #11, while data1.mkv and data02.mkv are never made. Descriptor folders are numbered
  // from the first camera on, so freak1 is camera #0 and freak0 has no role.
  const Case cases[] = {
      {"data.mkv", encoded, "video of camera #0"},
      {"data2.mkv", encoded, "video of camera #1"},
      {"data12.mkv", encoded, "video of camera #11"},
      {"data3.ts", raw, "H.264 video of camera #2"},
      {"data.h264", encoded, "H.264 video of camera #0"},
      {"data2_preview", encoded, "preview folder of camera #1"},
      {"data2.bin", raw, "raw video of camera #1"},
      {"data2.bin.json", raw, "raw video description of camera #1"},
      {"freak1", raw, "descriptor folder of camera #0"},
      {"freak10", encoded, "descriptor folder of camera #9"},
      // Names no recording with these settings makes.
      {"data2.bin", encoded, ""},
      {"data.mkv", raw, ""},
      {"data_preview", raw, ""},
      {"data1.mkv", encoded, ""},
      {"data02.mkv", encoded, ""},
      {"data2.mkv.json", encoded, ""},
      {"freak0", encoded, ""},
      {"freak", encoded, ""},
      {"data.jsonl", encoded, ""},
      {"map.bin", encoded, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recorder::recordingFileRole(c.name, c.parameters), c.role);
  }
}

}  // namespace
}  // namespace recording_folder_test
