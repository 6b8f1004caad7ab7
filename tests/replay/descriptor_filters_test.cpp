// The descriptor filters: FREAK files written here in each layout, the
// cached detector output, and ORB on the real EuRoC stereo pair.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "replay/descriptor_filters.hpp"
#include "replay/replay_test_support.hpp"
#include "slam/descriptors/descriptor_source.hpp"
#include "slam/descriptors/descriptors.hpp"
#include "tracker/euroc_images.hpp"
#include "util/bitmap.hpp"

namespace descriptor_filters_test {
namespace {

namespace fs = std::filesystem;
using odometry::InputRecord;
using replay_test::ScriptedSource;

// Little-endian bytes of one record, built field by field.
class Record {
 public:
  // The descriptor is a run of 64 consecutive byte values, so a seed identifies its record: seed 1
  // gives bytes 1 to 64, which the tests check at index 0 and index 63.
  explicit Record(int descriptorSeed) {
    for (int i = 0; i < 64; ++i) bytes_.push_back(static_cast<char>(descriptorSeed + i));
  }
  // The float's bits are emitted lowest byte first by shifting, so the file is little-endian
  // whatever the byte order of the host. Returning the record lets a layout be written as one
  // chain in field order.
  Record &f(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    return *this;
  }
  Record &b(uint8_t value) {
    bytes_.push_back(static_cast<char>(value));
    return *this;
  }
  // Filler is 0x7f rather than zero, so a parser that reads padding as a field gets a conspicuous
  // value instead of a plausible 0.
  Record &pad(size_t count) {
    bytes_.append(count, '\x7f');
    return *this;
  }
  const std::string &bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Creates the missing parent folders first, because the tests write into camera subfolders such as
// `freak1` of a fresh temporary folder.
void writeFile(const std::string &path, const std::string &bytes) {
  fs::create_directories(fs::path(path).parent_path());
  replay_test::writeBytes(path, bytes);
}

// A frame record with `cameras` entries, each with a (null) image key.
InputRecord frameWithImages(int number, int cameras = 1, std::vector<std::string> paths = {}) {
  // `number` sets both the frame number and the time: number 12 gives a time of about 1.2.
  InputRecord r = replay_test::frameRecord(number * 0.1, number);
  r.frames->resize(static_cast<size_t>(cameras));
  // The map is present even when its images are null. That is what sets these records apart from a
  // plain `frameRecord`, which the parser test uses as its record without images.
  r.images = std::map<int, std::shared_ptr<util::Bitmap>>{};
  for (int c = 0; c < cameras; ++c) {
    (*r.images)[c] = nullptr;
    // `paths` may be shorter than `cameras`; the remaining cameras keep their default descriptor
    // path.
    if (static_cast<size_t>(c) < paths.size()) (*r.frames)[c].descriptorPath = paths[c];
  }
  return r;
}

// Runs the parser over all the records and returns what comes out. Stderr is captured from before
// the construction until the source is drained, so warnings from either stage land in `warnings`,
// which each call overwrites.
std::vector<InputRecord> parse(const std::string &folder, std::vector<InputRecord> records,
                               std::string *warnings = nullptr) {
  testing::internal::CaptureStderr();
  auto filter = odometry::createFilterFreakParser(
      std::make_shared<ScriptedSource>(std::move(records)), folder);
  auto out = replay_test::drain(*filter);
  const std::string log = testing::internal::GetCapturedStderr();
  if (warnings) *warnings = log;
  return out;
}

// Legacy file names come from the camera and a running counter: camera 0 reads `freak1`, camera 1
// reads `freak2`, and the counter is padded to eight digits. Each record takes 64 descriptor
// bytes, four floats (x, y, value, size) and 16 bytes of padding, 96 in all.
TEST(FreakParser, LegacyNamingReadsNinetySixByteRecordsByFrameCounter) {
  const std::string folder = quorvex_test::makeTempDir("quorvex-freak");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Three whole records and two stray bytes. The second record has a NaN coordinate and must be
  // dropped, and the tail is too short for a record, so two features are expected.
  writeFile(folder + "/freak1/00000000.bin",
            Record(1).f(10).f(20).f(0.5f).f(3).pad(16).bytes() +
                Record(2).f(nan).f(1).f(0).f(0).pad(16).bytes() +
                Record(3).f(30).f(40).f(1.5f).f(7).pad(16).bytes() + "\x01\x02");
  writeFile(folder + "/freak1/00000001.bin", Record(4).f(5).f(6).f(0).f(2).pad(16).bytes());
  writeFile(folder + "/freak2/00000001.bin", Record(5).f(7).f(8).f(0).f(2).pad(16).bytes());

  InputRecord imu = replay_test::imuRecord(0.05);
  // Frame number 7 has no file of its own. If this record advanced the counter, the last frame
  // would look for `00000002.bin` and come out without features.
  InputRecord noImages = replay_test::frameRecord(0.07, 7);
  std::string warnings;
  const auto out =
      parse(folder, {frameWithImages(0), imu, noImages, frameWithImages(1, 2)}, &warnings);
  // Comparing the whole log also shows that the two trailing bytes are ignored without a warning
  // of their own.
  EXPECT_EQ(warnings, "Quorvex WARN: Non-finite point coordinates: [nan, 1].\n");
  const auto &first = (*out[0].frames)[0].freakFeatures;
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].descriptor[0], 1);
  EXPECT_EQ(first[0].descriptor[63], 64);
  EXPECT_EQ(first[0].x, 10);
  EXPECT_EQ(first[0].y, 20);
  EXPECT_EQ(first[0].value, 0.5f);
  EXPECT_EQ(first[0].size, 3);
  // This layout has no field for `extra`, so it keeps the marker value -1.
  EXPECT_EQ(first[0].extra, -1.0f);
  // The third record on disk becomes the second feature: a dropped point leaves no gap in the
  // list.
  EXPECT_EQ(first[1].x, 30);
  // Records without images neither read nor count.
  EXPECT_TRUE((*out[2].frames)[0].freakFeatures.empty());
  const auto &second = *out[3].frames;
  ASSERT_EQ(second[0].freakFeatures.size(), 1u);
  EXPECT_EQ(second[0].freakFeatures[0].x, 5);
  ASSERT_EQ(second[1].freakFeatures.size(), 1u);
  EXPECT_EQ(second[1].freakFeatures[0].x, 7);
}

// When `info.json` gives a binary layout for `freak1/`, each frame's own `descriptorPath` selects
// the file instead of the counter. The layout `64BfffBB` takes 64 + 3 * 4 + 2 = 78 bytes per
// record.
TEST(FreakParser, NamedLayoutFollowsTheDescriptorPath) {
  const std::string folder = quorvex_test::makeTempDir("quorvex-freak");
  std::ofstream(folder + "/info.json")
      << R"({"data": [{"name": "freak2/"}, {"name": "freak1/", "binary layout": "64BfffBB"}]})";
  // The recorder's 78-byte records: the last byte is the fourth value.
  writeFile(folder + "/freak1/00000012.bin", Record(9).f(1).f(2).f(0.25f).b(200).b(17).bytes() +
                                                 Record(10).f(3).f(4).f(0).b(0).b(255).bytes());
  // A legacy-named file is not read with a named layout.
  writeFile(folder + "/freak2/00000000.bin", Record(1).f(1).f(1).f(0).b(0).b(1).bytes());
  // The content is a valid 78-byte record, so when this file is refused below, the path is the
  // reason and not the data.
  writeFile(folder + "/outside/x.bin", Record(1).f(1).f(1).f(0).b(0).b(1).bytes());

  std::string warnings;
  auto out = parse(folder, {frameWithImages(12, 2, {"freak1/00000012.bin", ""})}, &warnings);
  EXPECT_EQ(warnings, "");
  const auto &features = (*out[0].frames)[0].freakFeatures;
  ASSERT_EQ(features.size(), 2u);
  EXPECT_EQ(features[0].value, 0.25f);
  // The size comes from the last byte, 17, and not from the 200 before it. The 255 in the second
  // record checks that the byte is read as unsigned; as a signed value it would be -1.
  EXPECT_EQ(features[0].size, 17);
  EXPECT_EQ(features[1].size, 255);
  EXPECT_EQ(features[1].extra, -1.0f);
  // For camera 1 in the first image record, the legacy counter would lead to
  // `freak2/00000000.bin`, which exists. Features here would mean that the old naming was still in
  // use.
  EXPECT_TRUE((*out[0].frames)[1].freakFeatures.empty());

  // Paths stay inside the recording folder: one warning, no features.
  const std::string outside = folder + "/outside/x.bin";
  // Both refused paths lead to a file that exists inside the folder, one by climbing out with `..`
  // and back in, the other as an absolute path. The form of the path is therefore enough for
  // refusal, wherever it ends up.
  out =
      parse(folder,
            {frameWithImages(
                 0, 2, {"../" + fs::path(folder).filename().string() + "/outside/x.bin", outside}),
             frameWithImages(1, 1, {"missing.bin"})},
            &warnings);
  EXPECT_THAT(warnings, testing::StartsWith("Quorvex WARN: FREAK descriptor file `"));
  EXPECT_NE(warnings.find("leaves the recording folder; such files are not read."),
            std::string::npos);
  // Three files yield no features but only one line is logged: the second refused path does not
  // repeat the warning, and the missing file is passed over silently.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1);
  for (const InputRecord &r : out) {
    for (const InputRecord::Frame &frame : *r.frames) EXPECT_TRUE(frame.freakFeatures.empty());
  }

  // Files above the size limit are refused the same way.
  { std::ofstream big(folder + "/big.bin", std::ios::binary); }
  // One byte over the limit is the smallest size that must be refused. Extending the empty file
  // sets its length without writing 16 MB of data.
  fs::resize_file(folder + "/big.bin", odometry::MAX_DESCRIPTOR_FILE_BYTES + 1);  // sparse
  out = parse(folder, {frameWithImages(0, 1, {"big.bin"})}, &warnings);
  EXPECT_NE(warnings.find("is larger than the limit of 16 MB"), std::string::npos);
  EXPECT_TRUE((*out[0].frames)[0].freakFeatures.empty());
}

TEST(FreakParser, InfoJsonProblemsAbortTheConstruction) {
  // Builds a parser over an empty source, so anything thrown comes from the construction itself.
  // The temporary stream closes at the end of its statement, which puts the JSON on disk before
  // the parser opens it.
  const auto make = [](const std::string &info) {
    const std::string folder = quorvex_test::makeTempDir("quorvex-freak");
    std::ofstream(folder + "/info.json") << info;
    return odometry::createFilterFreakParser(
        std::make_shared<ScriptedSource>(std::vector<InputRecord>{}), folder);
  };
  // A layout string that the parser does not know is an error and does not fall back to the legacy
  // naming.
  EXPECT_THROW(make(R"({"data": [{"name": "freak1/", "binary layout": "32Bff"}]})"),
               std::out_of_range);
  EXPECT_EQ(quorvex_test::errorOf([&] { make("{not json"); }),
            "Quorvex error: The recording's `info.json` is not valid JSON.");
  // Without a layout for "freak1/" the naming stays legacy.
  EXPECT_NO_THROW(make(R"({"data": [{"name": "freak1/"}], "other": 1})"));
  // Valid JSON of an unexpected shape, here an array at the top level, is accepted like a file
  // without a layout.
  EXPECT_NO_THROW(make(R"([1, 2])"));
}

// The detector filter reads features from `freak-bin1` when a file for the frame exists, and
// otherwise fails with the error for a build without the detector. The failure comes from `next`,
// not from the construction.
TEST(FreakDetector, ReadsCachedOutputOrFails) {
  const std::string folder = quorvex_test::makeTempDir("quorvex-freak");
  // This layout has 64 descriptor bytes, three floats, 4 skipped bytes and a last float, 84 bytes
  // in all. The last float goes to `extra`, and no field supplies `size`, which stays at -1.
  writeFile(folder + "/freak-bin1/00000000.bin",
            Record(1).f(10).f(20).f(0.5f).pad(4).f(2.5f).bytes() +
                Record(2).f(11).f(21).f(0).pad(4).f(3.5f).bytes());
  InputRecord cameraOneOnly = frameWithImages(1, 2);
  cameraOneOnly.images->erase(1);
  auto filter =
      odometry::createFilterFreakDetector(std::make_shared<ScriptedSource>(std::vector<InputRecord>{
                                              frameWithImages(0, 1), frameWithImages(1)}),
                                          folder);
  InputRecord r;
  ASSERT_TRUE(filter->next(r));
  // The reference points into `r`, so the checks on it have to come before `r` is passed to `next`
  // again.
  const auto &features = (*r.frames)[0].freakFeatures;
  ASSERT_EQ(features.size(), 2u);
  EXPECT_EQ(features[0].value, 0.5f);
  EXPECT_EQ(features[0].size, -1.0f);
  EXPECT_EQ(features[0].extra, 2.5f);
  EXPECT_EQ(features[1].extra, 3.5f);
  // The second frame has no cached file.
  EXPECT_EQ(quorvex_test::errorOf([&] { filter->next(r); }),
            "Quorvex error: Built without FREAK detector support.");
  // A camera without an image reads nothing.
  const std::string empty = quorvex_test::makeTempDir("quorvex-freak");
  InputRecord noCamera = frameWithImages(0, 1);
  // The image map is still present but has no entries, while the record keeps its one frame. The
  // first `next` must then succeed although the folder holds no cached file at all.
  noCamera.images->clear();
  filter = odometry::createFilterFreakDetector(
      std::make_shared<ScriptedSource>(std::vector<InputRecord>{noCamera, frameWithImages(1)}),
      empty);
  ASSERT_TRUE(filter->next(r));
  EXPECT_EQ(quorvex_test::errorOf([&] { filter->next(r); }),
            "Quorvex error: Built without FREAK detector support.");
}

std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat &mat) {
  std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(mat);
  // The copy relies on the bitmap having the size and type of `mat`. On a mismatch OpenCV's
  // `copyTo` would allocate new storage for the destination mat and leave the bitmap's own pixels
  // unfilled.
  mat.copyTo(bitmap->asOpenCvMat());
  return bitmap;
}

// The features a fresh detector finds in a gray image, one per descriptor.
size_t directDescriptorCount(const cv::Mat &gray, const odometry::Parameters &parameters,
                             slam::SingleCameraDescriptorSource &source) {
  // Runs the detector without the filter to get the expected result. `source` is filled for the
  // caller to compare in detail, and the returned total counts descriptors, not key points, since
  // one key point can carry several.
  auto descriptors = slam::createDescriptors(parameters);
  auto detector = descriptors->createDetector(
      gray.cols, gray.rows, static_cast<int>(parameters.slam.descriptorFeatureCount), 0.0f,
      parameters);
  detector->detect(gray, source, nullptr);
  return source.descriptorTotal();
}

// One record exercises three cameras: a 4-channel image, a gray image of half size and a null
// image. The filter's output is compared with detectors run directly on the gray images.
TEST(OrbDetector, EurocPairGivesOneRecordPerDescriptor) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const cv::Mat left = tracker_test::loadEurocFrame(dir, "cam0", 0);
  const cv::Mat right = tracker_test::loadEurocFrame(dir, "cam1", 0);
  ASSERT_FALSE(left.empty() || right.empty());
  auto parameters = std::make_shared<odometry::Parameters>();

  cv::Mat bgra, halfRight;
  // The conversion copies the gray value into blue, green and red, so turning the image back to
  // gray restores the same pixels and the features can be compared exactly.
  cv::cvtColor(left, bgra, cv::COLOR_GRAY2BGRA);
  cv::resize(right, halfRight, cv::Size(right.cols / 2, right.rows / 2));
  InputRecord r = frameWithImages(0, 3);
  (*r.images)[0] = bitmapOf(bgra);
  (*r.images)[1] = bitmapOf(halfRight);
  (*r.frames)[0].orbFeatures.resize(3);
  // The record is queued twice, so the second pass runs through detectors that have already been
  // used.
  auto filter = odometry::createFilterOrbDetector(
      std::make_shared<ScriptedSource>(std::vector<InputRecord>{r, r}), parameters);
  InputRecord out;
  ASSERT_TRUE(filter->next(out));

  // The 4-channel image went gray first: the same features as the gray one.
  slam::SingleCameraDescriptorSource source;
  const auto &orb = (*out.frames)[0].orbFeatures;
  // The record came in with three placeholder features in this list. An exact match of the count
  // shows that the filter replaces them and does not append. It also keeps `n` within `orb` in the
  // loops below.
  ASSERT_EQ(orb.size(), directDescriptorCount(left, *parameters, source));
  // Guards against an empty comparison: with no features on either side the loops below would pass
  // without checking anything.
  ASSERT_GT(orb.size(), 50u);
  size_t n = 0;
  // The output order is part of the check: key points in the order of the source, and within each
  // key point its descriptors in their order.
  for (size_t k = 0; k < source.size(); ++k) {
    for (const slam::SourceDescriptor &descriptor : source.observation(k)) {
      const tracker::OrbDescriptorFeature &f = orb[n++];
      EXPECT_EQ(f.x, source.keyPoint(k).x);
      EXPECT_EQ(f.y, source.keyPoint(k).y);
      EXPECT_EQ(std::memcmp(f.descriptor.data(), descriptor.bytes, 32), 0);
      EXPECT_EQ(f.keypointId[0], descriptor.level);
      float angle;
      // The second id slot carries the bit pattern of the float angle, not a rounded number, so
      // the bytes are copied back instead of converting the integer.
      std::memcpy(&angle, &f.keypointId[1], sizeof(angle));
      EXPECT_EQ(angle, descriptor.angle);
    }
  }
  // The half-size camera has a detector of its own size.
  slam::SingleCameraDescriptorSource half;
  const auto &small = (*out.frames)[1].orbFeatures;
  EXPECT_EQ(small.size(), directDescriptorCount(halfRight, *parameters, half));
  for (const tracker::OrbDescriptorFeature &f : small) {
    // Coordinates are in pixels of the half-size image; they are not scaled back up to the full
    // one.
    EXPECT_LT(f.x, halfRight.cols);
    EXPECT_LT(f.y, halfRight.rows);
  }
  // A null image is skipped; the next record is detected again.
  EXPECT_TRUE((*out.frames)[2].orbFeatures.empty());
  // `orb` refers into `out`, which the next call overwrites, so the count is saved first.
  const size_t count = orb.size();
  ASSERT_TRUE(filter->next(out));
  EXPECT_EQ((*out.frames)[0].orbFeatures.size(), count);

  // The detector takes 8-bit images only.
  cv::Mat wide;
  // Scaling by 256 spreads the gray values over the 16-bit range without overflow: 255 becomes
  // 65280.
  left.convertTo(wide, CV_16U, 256);
  InputRecord deep = frameWithImages(0, 1);
  (*deep.images)[0] = bitmapOf(wide);
  filter = odometry::createFilterOrbDetector(
      std::make_shared<ScriptedSource>(std::vector<InputRecord>{deep}), parameters);
  EXPECT_EQ(quorvex_test::errorOf([&] { filter->next(out); }),
            "Quorvex error: The ORB descriptor filter needs 8-bit images; camera 0 has 2-byte "
            "pixel values.");

  // A camera entry without an image key is an error.
  InputRecord missing = frameWithImages(0, 2);
  // The frame entry for camera 1 stays while its key leaves the map. Unlike a key with a null
  // image, which is skipped, this makes `next` throw.
  missing.images->erase(1);
  filter = odometry::createFilterOrbDetector(
      std::make_shared<ScriptedSource>(std::vector<InputRecord>{missing}), parameters);
  EXPECT_THROW(filter->next(out), std::out_of_range);
}

// The descriptor type is checked while the filter is created: the source is empty and `next` is
// not called.
TEST(OrbDetector, NeedsThirtyTwoByteDescriptors) {
  auto parameters = std::make_shared<odometry::Parameters>();
  parameters->slam.descriptorType = 2;  // OpenCV SIFT
  EXPECT_THAT(
      quorvex_test::errorOf([&] {
        odometry::createFilterOrbDetector(
            std::make_shared<ScriptedSource>(std::vector<InputRecord>{}), parameters);
      }),
      testing::StartsWith("Quorvex error: The ORB descriptor filter needs 32-byte descriptors"));
}

}  // namespace
}  // namespace descriptor_filters_test
