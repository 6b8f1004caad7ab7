// Frames lines: entries built in shared templates (members carry over from
// entry to entry), frame and per-camera numbers, and FREAK descriptor files.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recorder_test_support.hpp"

using nlohmann::json;
using quorvex::ColorFormat;
using recorder::Recorder;
using recorder_test::Recording;

namespace {

// 16 bytes: 4x2 pixels at two bytes each, enough for a gray or a gray16 image. It stands before
// `IMAGE`, which takes its address during initialisation in the same order.
const std::vector<uint8_t> PIXELS(4 * 2 * 2, 7);
const uint8_t *const IMAGE = PIXELS.data();

// Null `data` stands for a frame without image. The size and format are still set, so such an
// entry keeps its width and height in the line.
quorvex::InputFrame frame(const uint8_t *data) {
  quorvex::InputFrame f;
  f.data = data;
  f.width = 4;
  f.height = 2;
  f.colorFormat = ColorFormat::GRAY;
  return f;
}

// The set only points at the frames of the vector, so the vector has to live until the call
// returns. A list written in the call itself does.
void recordSet(Recorder &r, double t, const std::vector<quorvex::InputFrame> &frames) {
  quorvex::InputFrameSet set;
  set.frames = frames.data();
  set.frameCount = static_cast<int32_t>(frames.size());
  set.time = t;
  r.recordFrameSet(set, 30.0);
}

// Throws on a malformed line, which fails the test. Used where a few members matter; comparing the
// whole text also proves that no other member is there.
json parse(const std::string &line) { return json::parse(line); }

}  // namespace

// The four sets go into one recording on purpose: what a line contains depends on which members
// earlier sets have filled, so neither the order nor the number of calls can change without
// changing the expected texts.
TEST(FramesLines, FrameSetMembersAppearOnlyOnceSet) {
  Recording recording;
  Recorder &r = recording.open();
  recordSet(r, 1.0, {frame(IMAGE), frame(IMAGE)});
  // A missing image in a frame set posts no dropped-frame line, so four sets still give four
  // lines.
  recordSet(r, 2.0, {frame(IMAGE), frame(nullptr)});
  recordSet(r, 3.0, {frame(IMAGE), frame(IMAGE)});
  std::vector<quorvex::InputFrame> withDepth = {frame(IMAGE), frame(IMAGE)};
  const quorvex::MonocularFeature feature{5, {1.5f, 2.5f}};
  withDepth[0].hasDepth = true;
  // A float is widened to double before it is printed, which is why 0.001f appears as
  // 0.0010000000474974513 in the expected line.
  withDepth[0].depthScale = 0.001f;
  withDepth[0].exposureTimeSeconds = 0.01f;
  withDepth[0].gain = 2.0f;
  // Only the first frame gets features. The second must show an empty array and not a copy of the
  // first one's points.
  withDepth[0].features = &feature;
  withDepth[0].featureCount = 1;
  recordSet(r, 4.0, withDepth);
  const std::vector<std::string> lines = recording.close();
  ASSERT_EQ(lines.size(), 4u);
  // The members are in alphabetical order, as the JSON library sorts object keys. Depth, exposure,
  // gain, features and `missingBitmap` are absent because nothing has set them so far.
  EXPECT_EQ(
      lines[0],
      R"({"frames":[{"cameraInd":0,"height":2,"width":4},{"cameraInd":1,"height":2,"width":4}],)"
      R"("number":0,"time":1.0})");
  // One missing image flags every entry of its line, and later lines keep the member.
  EXPECT_EQ(lines[1],
            R"({"frames":[{"cameraInd":0,"height":2,"missingBitmap":false,"width":4},)"
            R"({"cameraInd":1,"height":2,"missingBitmap":true,"width":4}],"number":1,"time":2.0})");
  EXPECT_EQ(
      lines[2],
      R"({"frames":[{"cameraInd":0,"height":2,"missingBitmap":false,"width":4},)"
      R"({"cameraInd":1,"height":2,"missingBitmap":false,"width":4}],"number":2,"time":3.0})");
  // Scale 1.0, exposure 0, gain 0 and no depth of the second frame are written
  // because the first frame's entry set them.
  EXPECT_EQ(
      lines[3],
      R"({"frames":[{"cameraInd":0,"depthScale":0.0010000000474974513,)"
      R"("exposureTimeSeconds":0.009999999776482582,"features":[{"id":5,"point":[1.5,2.5]}],)"
      R"("gain":2.0,"hasDepth":true,"height":2,"missingBitmap":false,"width":4},)"
      R"({"cameraInd":1,"depthScale":1.0,"exposureTimeSeconds":0.0,"features":[],"gain":0.0,)"
      R"("hasDepth":false,"height":2,"missingBitmap":false,"width":4}],"number":3,"time":4.0})");
}

TEST(FramesLines, MonoFeaturesNullThenEmptyArray) {
  Recording recording;
  Recorder &r = recording.open();
  const quorvex::MonocularFeature feature{3, {10.0f, 0.25f}};
  // A null pointer is written as `null`, while a valid pointer with a count of 0, as in the third
  // call, is written as `[]`. A reader can so tell "no features given" from "none found".
  r.recordMonoFeatures(1.0, 640, 480, nullptr, 0);
  r.recordMonoFeatures(2.0, 640, 480, &feature, 1);
  r.recordMonoFeatures(3.0, 0, 0, &feature, 0);
  const std::vector<std::string> lines = recording.close();
  ASSERT_EQ(lines.size(), 3u);
  // Feature records carry no image, so `missingBitmap` is true from the first line on, and no
  // dropped-frame line is posted for them.
  EXPECT_EQ(lines[0],
            R"({"frames":[{"cameraInd":0,"features":null,"height":480,"missingBitmap":true,)"
            R"("width":640}],"number":0,"time":1.0})");
  EXPECT_EQ(parse(lines[1])["frames"][0]["features"],
            json::parse(R"([{"id":3,"point":[10.0,0.25]}])"));
  // A size of 0 keeps the earlier one.
  EXPECT_EQ(lines[2],
            R"({"frames":[{"cameraInd":0,"features":[],"height":480,"missingBitmap":true,)"
            R"("width":640}],"number":2,"time":3.0})");
}

TEST(FramesLines, StereoFramesNumberedPerCamera) {
  Recording recording;
  Recorder &r = recording.open();
  const recorder::Intrinsics left{500.0, 501.0, 320.0, 240.0};
  const quorvex::StereoFeature stereo{9, {1.0f, 2.0f}, {3.0f, 4.0f}};
  // Only the left camera's parameters are given. The right entry shows the same ones, since both
  // entries are built in one template and nothing replaces them.
  r.recordStereoFrame(1.0, 4, 2, IMAGE, IMAGE, &left, nullptr, ColorFormat::GRAY, 30.0);
  r.recordStereoFrame(2.0, 4, 2, IMAGE, IMAGE, nullptr, nullptr, ColorFormat::GRAY, 30.0);
  // This call without a right image posts two lines, so the four calls make five.
  r.recordStereoFrame(3.0, 4, 2, IMAGE, nullptr, nullptr, nullptr, ColorFormat::GRAY, 30.0);
  r.recordStereoFeatures(4.0, 4, 2, &stereo, 1);
  const std::vector<std::string> lines = recording.close();
  ASSERT_EQ(lines.size(), 5u);
  const std::string parameters =
      R"("cameraParameters":{"focalLengthX":500.0,"focalLengthY":501.0,"principalPointX":320.0,)"
      R"("principalPointY":240.0})";
  EXPECT_EQ(lines[0], R"({"frames":[{"cameraInd":0,)" + parameters +
                          R"(,"colorFormat":"gray","height":2,"number":0,"width":4},)"
                          R"({"cameraInd":1,)" +
                          parameters +
                          R"(,"colorFormat":"gray","height":2,"number":0,"width":4}],)"
                          R"("number":0,"time":1.0})");
  EXPECT_EQ(parse(lines[1])["frames"][1]["number"], 1);
  // The right image was not given: a dropped frame, then the entry flagged
  // missing with the format entry 0 left in the template.
  EXPECT_EQ(lines[2], R"({"droppedFrame":true,"time":3.0})");
  const json third = parse(lines[3]);
  // The dropped-frame line takes no number: the frames line after it continues with 2, following 0
  // and 1.
  EXPECT_EQ(third["number"], 2);
  EXPECT_FALSE(third["frames"][0].contains("missingBitmap"));
  EXPECT_EQ(third["frames"][1]["missingBitmap"], true);
  EXPECT_EQ(third["frames"][1]["colorFormat"], "gray");
  EXPECT_EQ(third["frames"][0]["number"], 2);
  // The camera without an image is numbered like its partner, so both entries of the pair stay in
  // step.
  EXPECT_EQ(third["frames"][1]["number"], 2);
  // Each camera gets its own point of a stereo feature.
  const json features = parse(lines[4])["frames"];
  EXPECT_EQ(features[0]["features"], json::parse(R"([{"id":9,"point":[1.0,2.0]}])"));
  EXPECT_EQ(features[1]["features"], json::parse(R"([{"id":9,"point":[3.0,4.0]}])"));
  EXPECT_EQ(features[1]["missingBitmap"], true);
}

// Five calls give six lines, because the dual call writes two. The calls share one recording, and
// the numbers checked further down depend on how many images each camera had before.
TEST(FramesLines, DepthLines) {
  Recording recording;
  Recorder &r = recording.open();
  const quorvex::MonocularFeature feature{1, {2.0f, 3.0f}};
  // Image format NONE: the depth entry alone.
  r.recordStereoDepthFrame(1.0, 4, 2, &feature, 1, IMAGE, ColorFormat::GRAY16, nullptr, nullptr,
                           ColorFormat::NONE, 0.001, 30.0);
  // The depth image is camera 0, and the left and right images are cameras 1 and 2.
  r.recordStereoDepthFrame(2.0, 4, 2, nullptr, 0, IMAGE, ColorFormat::GRAY16, IMAGE, IMAGE,
                           ColorFormat::GRAY, 0.001, 30.0);
  r.recordDualStereoDepthFrame(3.0, 4, 2, nullptr, nullptr, 0, 0, IMAGE, IMAGE, ColorFormat::GRAY16,
                               IMAGE, IMAGE, IMAGE, IMAGE, ColorFormat::GRAY, 0.001, 30.0);
  // The depth image is 2x1 while the colour image is 4x2, so the two cannot be aligned.
  r.recordUnalignedStereoDepth(4.0, 4, 2, nullptr, 0, 2, 1, IMAGE, ColorFormat::GRAY16, 0.002,
                               IMAGE, ColorFormat::RGB, 30.0);
  // The sizes are colour 4x2, then depth 2x1, and the last argument says that the two are not
  // aligned.
  r.recordRGBDFrame(5.0, 4, 2, 2, 1, IMAGE, IMAGE, ColorFormat::RGBA, ColorFormat::GRAY16, 0.001,
                    30.0, false);
  const std::vector<std::string> lines = recording.close();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0],
            R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"gray16","depthScale":0.001,)"
            R"("features":[{"id":1,"point":[2.0,3.0]}],"hasDepth":true,"height":2,"number":0,)"
            R"("type":"depth","width":4}],"number":0,"time":1.0})");
  // The null feature pointer gives `[]` here, not `null`, replacing the point of the first line.
  // The depth entry is numbered 1 like its line, while both gray cameras start at 0 with their
  // first image.
  EXPECT_EQ(lines[1],
            R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"gray16","depthScale":0.001,)"
            R"("features":[],"hasDepth":true,"height":2,"number":1,"type":"depth","width":4},)"
            R"({"cameraInd":1,"colorFormat":"gray","height":2,"number":0,"width":4},)"
            R"({"cameraInd":2,"colorFormat":"gray","height":2,"number":0,"width":4}],)"
            R"("number":1,"time":2.0})");
  // The dual call: two lines with consecutive numbers, the second rig as cameras 3 to 5.
  const json first = parse(lines[2]);
  const json second = parse(lines[3]);
  EXPECT_EQ(first["number"], 2);
  EXPECT_EQ(second["number"], 3);
  EXPECT_EQ(first["frames"][1]["number"], 1);
  ASSERT_EQ(second["frames"].size(), 3u);
  EXPECT_EQ(second["frames"][0]["cameraInd"], 3);
  // A depth entry takes the number of its line: camera 3 appears here for the first time and still
  // shows 3. Camera 5, an ordinary image, counts its own frames and shows 0.
  EXPECT_EQ(second["frames"][0]["number"], 3);
  EXPECT_EQ(second["frames"][2]["cameraInd"], 5);
  EXPECT_EQ(second["frames"][2]["number"], 0);
  EXPECT_EQ(second["time"], 3.0);

  const json unaligned = parse(lines[4]);
  EXPECT_EQ(unaligned["frames"][0]["aligned"], false);
  EXPECT_EQ(unaligned["frames"][0]["depthWidth"], 2);
  EXPECT_EQ(unaligned["frames"][0]["depthHeight"], 1);
  // `width` stays that of the colour image; the depth size goes into `depthWidth` and
  // `depthHeight`.
  EXPECT_EQ(unaligned["frames"][0]["width"], 4);
  EXPECT_EQ(unaligned["frames"][1]["cameraInd"], 1);
  EXPECT_EQ(unaligned["frames"][1]["colorFormat"], "rgb");
  // Camera 1 had images in the second call and in the first half of the dual call, so this is its
  // third, number 2.
  EXPECT_EQ(unaligned["frames"][1]["number"], 2);

  // RGB-D: colour as camera 0 (RGBA is stored as RGB), "type" only on the depth entry.
  const json rgbd = parse(lines[5]);
  EXPECT_EQ(rgbd["number"], 5);
  EXPECT_EQ(rgbd["frames"][0]["cameraInd"], 0);
  EXPECT_EQ(rgbd["frames"][0]["colorFormat"], "rgb");
  EXPECT_FALSE(rgbd["frames"][0].contains("type"));
  EXPECT_EQ(rgbd["frames"][1]["type"], "depth");
  EXPECT_EQ(rgbd["frames"][1]["cameraInd"], 1);
  EXPECT_EQ(rgbd["frames"][1]["aligned"], false);
  // Here `width` is the depth image's own, unlike in the unaligned stereo line, which keeps the
  // depth size in separate members.
  EXPECT_EQ(rgbd["frames"][1]["width"], 2);
  EXPECT_EQ(rgbd["frames"][1]["number"], 5);
}

TEST(FramesLines, FreakDescriptorFile) {
  Recording recording;
  Recorder &r = recording.open();
  // Twelve lines, numbered 0 to 11, come first, so the set with descriptors gets number 12. The
  // file name is thereby shown to use the line number padded to eight digits.
  for (int i = 0; i < 12; ++i) r.recordMonoFeatures(i, 4, 2, nullptr, 0);
  std::vector<quorvex::FreakKeypoint> keys(5);
  for (int i = 0; i < 5; ++i) {
    // The cast wraps at 256: keypoint 1 holds 64 to 127, and keypoint 4 starts at 256 and so
    // repeats the bytes of keypoint 0.
    for (int b = 0; b < 64; ++b) keys[i].descriptor[b] = static_cast<uint8_t>(i * 64 + b);
    keys[i].x = 10.0f + i;
    keys[i].y = 20.5f;
    keys[i].value = 0.75f;
    // Both this and `size` are wider than the one byte each gets in the file, so the checks below
    // can show which part is kept.
    keys[i].reserved = 0x1234 + i;
    keys[i].size = 0x5678;
  }
  const quorvex::FreakKeypointList list{keys.data(), 5};
  std::vector<quorvex::InputFrame> frames = {frame(IMAGE), frame(IMAGE), frame(IMAGE)};
  // The third frame has index 2, and its folder is `freak3`: folder names count cameras from 1.
  frames[2].extraData = &list;
  frames[2].extraDataType = quorvex::EXTRA_DATA_FREAK_KEYPOINTS;
  recordSet(r, 12.0, frames);
  recordSet(r, 13.0, {frame(IMAGE), frame(IMAGE), frame(IMAGE)});
  const std::vector<std::string> lines = recording.close();
  ASSERT_EQ(lines.size(), 14u);
  const json line = parse(lines[12]);
  EXPECT_EQ(line["number"], 12);
  // The entry before the one with descriptors does not have the member; it appears only from the
  // entry that sets it.
  EXPECT_FALSE(line["frames"][1].contains("descriptorPath"));
  EXPECT_EQ(line["frames"][2]["descriptorPath"], "freak3/00000012.bin");
  // A later frame without descriptors clears the member.
  EXPECT_EQ(parse(lines[13])["frames"][2]["descriptorPath"], "");

  const std::string bytes = recorder_test::fileText(recording.folder + "/freak3/00000012.bin");
  // Each record takes 64 descriptor bytes, three floats of 4 bytes and two single bytes, 78 in
  // all. Five records make 390, with no header and no padding.
  ASSERT_EQ(bytes.size(), 390u);
  for (int i = 0; i < 5; ++i) {
    const char *record = bytes.data() + 78 * i;
    EXPECT_EQ(std::memcmp(record, keys[i].descriptor, 64), 0);
    float x, y, value;
    // Copied instead of read through a float pointer, since records of 78 bytes leave the floats
    // unaligned, for example at offset 142 in the second record.
    std::memcpy(&x, record + 64, 4);
    std::memcpy(&y, record + 68, 4);
    std::memcpy(&value, record + 72, 4);
    EXPECT_EQ(x, 10.0f + i);
    EXPECT_EQ(y, 20.5f);
    EXPECT_EQ(value, 0.75f);
    // Only the low byte is stored: 0x1234 + i becomes 0x34 + i, and 0x5678 becomes 0x78.
    EXPECT_EQ(static_cast<uint8_t>(record[76]), 0x34 + i);
    EXPECT_EQ(static_cast<uint8_t>(record[77]), 0x78);
  }
}

TEST(FramesLines, UnwritableDescriptorFileLeavesThePathEmpty) {
  Recording recording;
  // A file where the descriptor folder should be.
  std::ofstream(recording.folder + "/freak1") << "x";
  Recorder &r = recording.open();
  quorvex::FreakKeypoint key;
  const quorvex::FreakKeypointList list{&key, 1};
  std::vector<quorvex::InputFrame> frames = {frame(IMAGE)};
  frames[0].extraData = &list;
  frames[0].extraDataType = quorvex::EXTRA_DATA_FREAK_KEYPOINTS;
  // Before the call: the worker may write the warning at once.
  testing::internal::CaptureStderr();
  recordSet(r, 1.0, frames);
  // Closing comes before the captured text is taken, so that a warning from the worker is complete
  // by then.
  const std::vector<std::string> lines = recording.close();
  const std::string errors = testing::internal::GetCapturedStderr();
  ASSERT_EQ(lines.size(), 1u);
  // The frame's line is still written, and the empty path keeps the log from naming a file that
  // does not exist.
  EXPECT_EQ(parse(lines[0])["frames"][0]["descriptorPath"], "");
  EXPECT_NE(errors.find("Quorvex WARN: "), std::string::npos);
  EXPECT_NE(errors.find("freak1/00000000.bin"), std::string::npos);
}

TEST(FramesLines, ColorFormatWithoutNameUsesNoNumber) {
  Recording recording;
  Recorder &r = recording.open();
  testing::internal::CaptureStderr();
  // The value 8 has no name among the formats. The call reports this on stderr and writes neither
  // a frames line nor a dropped-frame line.
  r.recordRGBDFrame(1.0, 4, 2, 4, 2, IMAGE, IMAGE, static_cast<ColorFormat>(8), ColorFormat::GRAY16,
                    0.001, 30.0, true);
  r.recordMonoFeatures(2.0, 4, 2, nullptr, 0);
  const std::vector<std::string> lines = recording.close();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Unsupported recorder color format 8"),
            std::string::npos);
  ASSERT_EQ(lines.size(), 1u);
  // The refused call came first, yet the next line is number 0, so numbers in the log have no gap.
  EXPECT_EQ(parse(lines[0])["number"], 0);
}
