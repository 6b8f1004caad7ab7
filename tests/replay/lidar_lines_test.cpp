// Lidar lines of data.jsonl with data files written here, one per model.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "replay/lidar_file.hpp"
#include "replay/replay_test_support.hpp"

using odometry::InputRecord;
using testing::HasSubstr;

namespace {

// One packed little-endian record.
class Record {
 public:
  // Zero-filled, so a field that a test leaves out reads as 0.
  explicit Record(size_t size) : bytes_(size, '\0') {}
  template <typename T>
  Record &put(size_t offset, T value) {
    // memcpy because a field may be unaligned, such as the double at offset 15 of a 23-byte
    // record. T sets the width, so integer fields need it written out: put<uint8_t>(16, 7) fills
    // one byte, a plain 7 would fill four. Nothing checks the range: offset plus sizeof(T) must
    // stay within the record's size.
    std::memcpy(&bytes_[offset], &value, sizeof(T));
    return *this;
  }
  Record &xyz(float x, float y, float z) { return put(0, x).put(4, y).put(8, z); }
  const std::string &bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Records sit back to back with no separator, so a reader can only find the next one by the fixed
// record size.
std::string join(const std::vector<Record> &records) {
  std::string bytes;
  for (const Record &r : records) bytes += r.bytes();
  return bytes;
}

// The model and file name go into the JSON unescaped, so they must hold no quotes or backslashes.
// std::to_string writes the time with six decimals.
std::string lidarLine(const std::string &model, const std::string &dataFile, double time) {
  return R"({"lidar":{"dataFile":")" + dataFile + R"(","model":")" + model + R"("},"time":)" +
         std::to_string(time) + "}\n";
}

// Reads every line of a folder's data.jsonl; warnings go to `log`.
std::vector<InputRecord> readAll(const std::string &folder, const CommandLineParameters &parameters,
                                 std::string &log) {
  // The reader is built before the capture starts, so messages of its construction do not reach
  // the log.
  auto input = replay_test::reader(folder, parameters);
  std::vector<InputRecord> records;
  testing::internal::CaptureStderr();
  try {
    for (InputRecord r; input->next(r);) records.push_back(r);
  } catch (...) {
    // The capture has to end on this path too: googletest allows one stderr capture at a time, so
    // the next one would abort.
    log = testing::internal::GetCapturedStderr();
    throw;
  }
  log = testing::internal::GetCapturedStderr();
  return records;
}

// One lidar line over one data file.
util::LidarSample readScan(const std::string &model, const std::string &bytes, double time,
                           double timeShift = 0) {
  const std::string folder = replay_test::writeDataLog(lidarLine(model, "scan.bin", time));
  replay_test::writeBytes(folder + "/scan.bin", bytes);
  CommandLineParameters parameters;
  parameters.parameters.odometry.lidarTimeShift = timeShift;
  std::string log;
  const auto records = readAll(folder, parameters, log);
  EXPECT_EQ(log, "");
  EXPECT_EQ(records.size(), 1u);
  // Returning an empty sample lets the caller's checks on the points fail, where dereferencing the
  // missing part would be undefined.
  if (records.empty() || !records[0].lidar) {
    ADD_FAILURE() << "no lidar part";
    return {};
  }
  return *records[0].lidar;
}

}  // namespace

// Livox records take 19 bytes: the position, nanoseconds since the scan time at 12 and a
// reflectivity byte at 16. The five trailing bytes are too few for a third record and are dropped
// without a warning.
TEST(LidarLines, LivoxPointsAtNanosecondOffsets) {
  const std::string bytes =
      join({Record(19).xyz(1, 2, 3).put<uint32_t>(12, 0).put<uint8_t>(16, 7),
            Record(19).xyz(4, 5, 6).put<uint32_t>(12, 500000000).put<uint8_t>(16, 9)}) +
      "12345";  // an incomplete last record
  const util::LidarSample scan = readScan("Livox MID-70", bytes, 10.0);
  EXPECT_EQ(scan.model, 0);
  EXPECT_EQ(scan.time, 10.0);
  ASSERT_EQ(scan.points.size(), 2u);
  EXPECT_EQ(scan.points[1].x, 4.0f);
  EXPECT_DOUBLE_EQ(scan.points[1].time, 10.5);
  EXPECT_EQ(scan.points[0].reflectivity, 7.0f);
  EXPECT_EQ(scan.points[0].intensity, 0.0f);
  EXPECT_TRUE(scan.points[0].valid && scan.points[1].valid);
  EXPECT_DOUBLE_EQ(scan.endTime, 10.5);
}

// Ouster records take 48 bytes, with a float intensity at 16, nanoseconds at 20 and a 16-bit
// reflectivity at 24. A point is dropped when x, y and z are all zero; (0, 0, -2) stays and
// becomes points[1].
TEST(LidarLines, OusterSkipsAllZeroPoints) {
  auto record = [](float x, float y, float z, uint32_t ns) {
    return Record(48).xyz(x, y, z).put<float>(16, 0.75f).put<uint32_t>(20, ns).put<uint16_t>(24,
                                                                                             300);
  };
  const util::LidarSample scan =
      readScan("Ouster OS0-64",
               join({record(1, 0, 0, 1000), record(0, 0, 0, 2000), record(0, 0, -2, 3000)}), 20.0);
  EXPECT_EQ(scan.model, 1);
  ASSERT_EQ(scan.points.size(), 2u);
  EXPECT_EQ(scan.points[1].z, -2.0f);
  EXPECT_EQ(scan.points[1].intensity, 0.75f);
  EXPECT_EQ(scan.points[1].reflectivity, 300.0f);
  EXPECT_DOUBLE_EQ(scan.points[1].time, 20.0 + 3e-6);
  EXPECT_DOUBLE_EQ(scan.endTime, 20.0 + 3e-6);
}

// Hesai records carry an absolute time at 24 and a ring number at 32. Each skipped ring is filled
// with an invalid point, so rings 3, 5 and 6 give seven points: placeholders 0 to 2, ring 3,
// placeholder 4, then rings 5 and 6.
TEST(LidarLines, HesaiRingPlaceholders) {
  auto record = [](double t, uint16_t ring) {
    return Record(48).xyz(1, 1, 1).put<float>(16, 5.0f).put<double>(24, t).put<uint16_t>(32, ring);
  };
  const util::LidarSample scan = readScan(
      "Hesai PandarXT-32", join({record(30.1, 3), record(30.2, 5), record(30.3, 6)}), 30.0);
  EXPECT_EQ(scan.model, 2);
  // Rings 0-2 before the first point at the scan time, ring 4 at the time of
  // the point before it.
  ASSERT_EQ(scan.points.size(), 7u);
  const std::vector<bool> valid = {false, false, false, true, false, true, true};
  const std::vector<double> times = {30.0, 30.0, 30.0, 30.1, 30.1, 30.2, 30.3};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(scan.points[i].valid, valid[i]) << i;
    EXPECT_DOUBLE_EQ(scan.points[i].time, times[i]) << i;
  }
  EXPECT_EQ(scan.points[0].x, 0.0f);
  EXPECT_EQ(scan.points[3].intensity, 5.0f);
  EXPECT_EQ(scan.points[3].reflectivity, 0.0f);
  EXPECT_DOUBLE_EQ(scan.endTime, 30.3);
  // Ring 31 -> 0 wraps without a placeholder.
  const util::LidarSample wrap =
      readScan("Hesai PandarXT-32", join({record(1.0, 31), record(1.1, 0)}), 1.0);
  // Starting at ring 31 needs placeholders for rings 0 to 30, then come the two real points: 31 +
  // 2 = 33.
  ASSERT_EQ(wrap.points.size(), 33u);
  EXPECT_TRUE(wrap.points[31].valid && wrap.points[32].valid);
  EXPECT_FALSE(wrap.points[30].valid);
}

// A ring number that is too high spoils its whole scan: the record still comes out with its time
// but without a lidar part, and reading goes on to the good file of the second line.
TEST(LidarLines, HesaiRingOf32OrMoreMakesTheLineMalformed) {
  const std::string folder = replay_test::writeDataLog(
      lidarLine("Hesai PandarXT-32", "scan.bin", 1) + lidarLine("Hesai PandarXT-32", "ok.bin", 2));
  replay_test::writeBytes(
      folder + "/scan.bin",
      Record(48).xyz(1, 1, 1).put<double>(24, 1.0).put<uint16_t>(32, 40).bytes());
  replay_test::writeBytes(
      folder + "/ok.bin",
      Record(48).xyz(1, 1, 1).put<double>(24, 2.0).put<uint16_t>(32, 0).bytes());
  const CommandLineParameters parameters;
  std::string log;
  const auto records = readAll(folder, parameters, log);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[0].lidar);
  EXPECT_EQ(records[0].time, 1);
  ASSERT_TRUE(records[1].lidar);
  EXPECT_EQ(records[1].lidar->points.size(), 1u);
  EXPECT_THAT(log, HasSubstr("Quorvex WARN: Malformed lidar data file " + folder + "/scan.bin"));
}

// RoboSense point times run on a clock of their own. The zero-intensity point is dropped before
// the shift is found, so the first kept point, 100.25, maps to the line's time 10.0 and 100.5 to
// 10.25. Counting the dropped point would give 10.25 and 10.5.
TEST(LidarLines, RoboSenseTimesShiftToTheScanTime) {
  auto record = [](double t, float intensity) {
    return Record(32).xyz(1, 2, 3).put<float>(16, intensity).put<double>(24, t);
  };
  const util::LidarSample scan = readScan(
      "RoboSense M1", join({record(100.0, 0.0f), record(100.25, 3.0f), record(100.5, 4.0f)}), 10.0);
  EXPECT_EQ(scan.model, 3);
  ASSERT_EQ(scan.points.size(), 2u);
  EXPECT_DOUBLE_EQ(scan.points[0].time, 10.0);
  EXPECT_DOUBLE_EQ(scan.points[1].time, 10.25);
  EXPECT_DOUBLE_EQ(scan.endTime, 10.25);
  EXPECT_EQ(scan.time, 10.0);
}

// In this 23-byte layout the point times are kept and replace the line's time of 9.0. The
// zero-intensity point at 4.0 must not count, or the scan time would be 4.0 and not 5.1. Points
// stay in file order, so the earliest is points[1].
TEST(LidarLines, RoboSenseXyzirtScanTimeIsTheEarliestPointPlusTheOffset) {
  auto record = [](double t, uint8_t intensity) {
    return Record(23).xyz(1, 2, 3).put<uint8_t>(12, intensity).put<double>(15, t);
  };
  const std::string bytes = join({record(5.2, 10), record(5.1, 20), record(4.0, 0)});
  const util::LidarSample plain = readScan("RoboSense M1 XYZIRT", bytes, 9.0);
  EXPECT_EQ(plain.model, 4);
  ASSERT_EQ(plain.points.size(), 2u);
  EXPECT_DOUBLE_EQ(plain.time, 5.1);
  EXPECT_DOUBLE_EQ(plain.endTime, 5.2);
  EXPECT_EQ(plain.points[1].intensity, 20.0f);
  const util::LidarSample shifted = readScan("RoboSense M1 XYZIRT", bytes, 9.0, 0.5);
  // lidarTimeShift moves the scan and its points together: 5.1 + 0.5 = 5.6 and 5.2 + 0.5 = 5.7.
  EXPECT_DOUBLE_EQ(shifted.time, 5.6);
  EXPECT_DOUBLE_EQ(shifted.endTime, 5.7);
  EXPECT_DOUBLE_EQ(shifted.points[0].time, 5.7);
}

// With no points the scan keeps the line's time, for XYZIRT too, and endTime stays 0.0, which lies
// before the scan time.
TEST(LidarLines, EmptyDataFileGivesAnEmptyScan) {
  for (const char *model : {"Livox MID-70", "RoboSense M1", "RoboSense M1 XYZIRT"}) {
    const util::LidarSample scan = readScan(model, "", 7.0);
    EXPECT_EQ(scan.time, 7.0);
    EXPECT_EQ(scan.endTime, 0.0);
    EXPECT_TRUE(scan.points.empty());
  }
}

TEST(LidarLines, MissingFilesWarnOnceAndUnknownModelsRaise) {
  const std::string folder = replay_test::writeDataLog(
      lidarLine("Not a lidar", "missing.bin", 1) + lidarLine("Livox MID-70", "missing2.bin", 2) +
      lidarLine("Not a lidar", "present.bin", 3));
  replay_test::writeBytes(folder + "/present.bin", "");
  const CommandLineParameters parameters;
  auto input = replay_test::reader(folder, parameters);
  InputRecord r;
  // One capture spans both calls, so the exact comparison below also shows that the second missing
  // file stays silent.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(input->next(r));
  EXPECT_FALSE(r.lidar);
  EXPECT_EQ(r.time, 1);
  ASSERT_TRUE(input->next(r));
  EXPECT_FALSE(r.lidar);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Lidar data file(s) not found: " + folder + "/missing.bin\n");
  EXPECT_THAT(quorvex_test::errorOf([&] { input->next(r); }),
              HasSubstr("Quorvex error: Malformed data.jsonl line 3: Unknown lidar model `Not a "
                        "lidar`."));
}

TEST(LidarLines, DataFilesStayInsideTheRecordingFolder) {
  namespace fs = std::filesystem;
  const std::string outside = quorvex_test::makeTempDir("quorvex-outside");
  const std::string secret = outside + "/secret.bin";
  // A complete Livox record, so a reader that followed a link here would return a lidar part and
  // fail the test.
  replay_test::writeBytes(secret, Record(19).xyz(1, 2, 3).bytes());
  struct Case {
    std::string dataFile;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"../x.bin", "leaves the recording folder"},
      {"sub/../../x.bin", "leaves the recording folder"},
      {"sub/../scan.bin", "leaves the recording folder"},
      {secret, "is not a path relative to the recording folder"},
      {"link.bin", "resolves outside the recording folder"},
      {"linkdir/secret.bin", "resolves outside the recording folder"},
      {"sub", "is not a regular file"},
      {"big.bin", "is larger than the limit of 256 MB"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dataFile);
    // Two lines name the same file, which shows that a refusal warns once and lets reading go on.
    const std::string folder = replay_test::writeDataLog(lidarLine("Livox MID-70", c.dataFile, 1) +
                                                         lidarLine("Livox MID-70", c.dataFile, 2));
    // This file exists, so sub/../scan.bin would resolve to a file inside the folder; the .. alone
    // is enough to refuse it.
    replay_test::writeBytes(folder + "/scan.bin", Record(19).bytes());
    fs::create_directory(folder + "/sub");
    fs::create_symlink(secret, folder + "/link.bin");
    fs::create_directory_symlink(outside, folder + "/linkdir");
    { std::ofstream big(folder + "/big.bin", std::ios::binary); }
    // resize_file needs an existing file, hence the empty stream just before.
    fs::resize_file(folder + "/big.bin", odometry::MAX_LIDAR_FILE_BYTES + 1);  // sparse
    const CommandLineParameters parameters;
    std::string log;
    const auto records = readAll(folder, parameters, log);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(records[0].lidar || records[1].lidar);
    // One warning per reader.
    const std::string shown = folder + "/" + c.dataFile;
    EXPECT_EQ(log, "Quorvex WARN: Lidar data file `" + shown + "` " + c.reason +
                       "; such files are not read.\n");
  }
  // Sub-folders inside the recording are fine.
  const std::string folder =
      replay_test::writeDataLog(lidarLine("Livox MID-70", "lidar/0001.bin", 1));
  fs::create_directory(folder + "/lidar");
  replay_test::writeBytes(folder + "/lidar/0001.bin", Record(19).xyz(1, 2, 3).bytes());
  const CommandLineParameters parameters;
  std::string log;
  const auto records = readAll(folder, parameters, log);
  ASSERT_TRUE(records.at(0).lidar);
  EXPECT_EQ(records[0].lidar->points.size(), 1u);
}
