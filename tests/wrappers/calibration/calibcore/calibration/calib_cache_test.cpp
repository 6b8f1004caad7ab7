/*
 * Pins the byte layout of the two calibration caches, detected corners and initial poses, and how
 * their readers treat damaged input. Expected files are assembled value by value with put and
 * compared with what the save functions write, and similar bytes go back through the load
 * functions. readError turns a refusal into its message, so the tests can tell which size check
 * stopped the reading.
 */
#include <cstring>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <cereal/details/helpers.hpp>

#include "calibcore/calibration/calib_cache.hpp"

namespace calib_cache_test {
namespace {

using namespace calibcore;

// Appends the value's bytes in host order. The tests spell out T wherever a literal's own type has
// the wrong width: put(expected, 1) would add a 4-byte int, not the 8-byte count.
template <typename T>
void put(std::string &bytes, T value) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  bytes.append(raw, sizeof(T));
}

// An empty result means the load succeeded; exceptions other than cereal's are not caught and fail
// the test.
std::string readError(const std::string &bytes, bool poses) {
  std::istringstream in(bytes);
  CornerDetectionMap a, b;
  InitialPoseMap p;
  try {
    if (poses)
      loadInitialPoses(in, p);
    else
      loadDetectedCorners(in, a, b);
  } catch (const cereal::Exception &e) {
    return e.what();
  }
  return "";
}

TEST(CalibCache, DetectedCornersLayoutByteForByte) {
  CornerDetectionMap corners, rejected;
  CornerDetections d;
  d.add({1.5, 2.5}, 7, 3.0);
  d.add({-4.0, 8.25}, -2, 0.5);
  corners[{-123456789, 2}] = d;
  std::ostringstream out;
  saveDetectedCorners(out, corners, rejected);

  std::string expected;
  put<uint64_t>(expected, 1);
  put<int64_t>(expected, -123456789);
  put<uint64_t>(expected, 2);
  put<uint64_t>(expected, 2);
  for (double v : {1.5, 2.5, -4.0, 8.25}) put(expected, v);
  put<uint64_t>(expected, 2);
  put<int32_t>(expected, 7);
  put<int32_t>(expected, -2);
  put<uint64_t>(expected, 2);
  put(expected, 3.0);
  put(expected, 0.5);
  put<uint64_t>(expected, 0);
  // 8 bytes for the map count, 16 for the key, 8 + 32 for two corners, 8 + 8 for ids, 8 + 16 for
  // radii and 8 for the empty second map make 112.
  ASSERT_EQ(out.str().size(), 112u);
  EXPECT_EQ(out.str(), expected);

  std::istringstream in(expected);
  CornerDetectionMap a, b;
  // An entry put in beforehand shows that loading replaces the map instead of adding to it.
  b[{1, 1}] = d;
  loadDetectedCorners(in, a, b);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(b.empty());
  const CornerDetections &back = a.at({-123456789, 2});
  EXPECT_EQ(back.corners, d.corners);
  EXPECT_EQ(back.corner_ids, d.corner_ids);
  EXPECT_EQ(back.radii, d.radii);
}

TEST(CalibCache, InitialPosesLayoutByteForByteInKeyOrder) {
  InitialPoseMap poses;
  InitialPose p;
  p.target_pose = SE3d(Eigen::Quaterniond(0.5, 0.5, 0.5, 0.5), Eigen::Vector3d(1, 2, 3));
  p.inlier_count = 42;
  poses[{5, 1}] = p;
  poses[{-5, 0}] = InitialPose();
  poses[{5, 0}] = InitialPose();
  std::ostringstream out;
  saveInitialPoses(out, poses);
  // An entry without reprojections takes 88 bytes: 16 of key, 56 for translation and quaternion, 8
  // of inlier count and 8 for the zero reprojection count.
  ASSERT_EQ(out.str().size(), 8u + 3 * 88u);

  std::string first;
  put<uint64_t>(first, 3);
  put<int64_t>(first, -5);
  put<uint64_t>(first, 0);
  EXPECT_EQ(out.str().substr(0, 24), first);
  std::string last;
  put<int64_t>(last, 5);
  put<uint64_t>(last, 1);
  for (double v : {1.0, 2.0, 3.0, 0.5, 0.5, 0.5, 0.5}) put(last, v);
  put<uint64_t>(last, 42);
  put<uint64_t>(last, 0);
  EXPECT_EQ(out.str().substr(8 + 2 * 88), last);

  InitialPoseMap one;
  one[{0, 0}] = InitialPose();
  std::ostringstream single;
  saveInitialPoses(single, one);
  EXPECT_EQ(single.str().size(), 96u);
}

TEST(CalibCache, EmptyMapsAndReadingErrors) {
  {
    std::istringstream in(std::string(16, '\0'));
    CornerDetectionMap a, b;
    a[{1, 0}] = CornerDetections();
    loadDetectedCorners(in, a, b);
    EXPECT_TRUE(a.empty());
    EXPECT_TRUE(b.empty());
  }
  const std::string noRead = "Failed to read 8 bytes from input stream! Read 0";
  EXPECT_EQ(readError("", false), noRead);
  EXPECT_EQ(readError("", true), noRead);
  // Only the first map present.
  EXPECT_EQ(readError(std::string(8, '\0'), false), noRead);
  // An entry cut short.
  std::string cut;
  // 36 bytes follow the map count, but the smallest entry needs 40: a 16-byte key and three 8-byte
  // counts.
  put<uint64_t>(cut, 1);
  put<int64_t>(cut, 1);
  put<uint64_t>(cut, 0);
  put<uint64_t>(cut, 0);
  put<uint64_t>(cut, 0);
  put<uint32_t>(cut, 0);
  // The entry count already cannot fit: the count check refuses it.
  EXPECT_EQ(readError(cut, false), "Failed to read 40 bytes from input stream! Read 36");
  // Room for two smallest entries, but the second one's counts are cut.
  std::string second;
  // 108 bytes follow the count, more than the 80 that two empty entries need, so reading goes on
  // until only 4 bytes are left for the second entry's radius count.
  put<uint64_t>(second, 2);
  put<int64_t>(second, 0);
  put<uint64_t>(second, 0);
  put<uint64_t>(second, 2);
  for (double v : {1.0, 2.0, 3.0, 4.0}) put(second, v);
  put<uint64_t>(second, 0);
  put<uint64_t>(second, 0);
  put<int64_t>(second, 1);
  for (int k = 0; k < 3; ++k) put<uint64_t>(second, 0);
  put<uint32_t>(second, 0);
  EXPECT_EQ(readError(second, false), "Failed to read 8 bytes from input stream! Read 4");
}

// A count that the rest of the file cannot hold is refused before anything
// is allocated for it.
TEST(CalibCache, HugeCountsAreRefused) {
  std::string huge;
  put<uint64_t>(huge, 0xffffffffffffffffULL);
  put<uint64_t>(huge, 0);
  EXPECT_EQ(readError(huge, true),
            "Failed to read 18446744073709551615 bytes from input stream! Read 8");
  std::string corners;
  put<uint64_t>(corners, 1);
  put<int64_t>(corners, 1);
  put<uint64_t>(corners, 0);
  // At 16 bytes a corner, 2^60 corners come to 2^64 bytes, which wraps to 0 in 64 bits; a plain
  // product would let this count pass.
  put<uint64_t>(corners, 1ULL << 60);
  put<uint64_t>(corners, 0);
  put<uint64_t>(corners, 0);
  put<uint64_t>(corners, 0);
  EXPECT_THAT(readError(corners, false), testing::StartsWith("Failed to read "));
}

TEST(CalibCache, DuplicateKeyKeepsFirstAndQuaternionIsNotNormalised) {
  std::string bytes;
  put<uint64_t>(bytes, 2);
  // Both entries have the same key, and x tells which one was kept. Each takes 104 bytes, 16 of
  // them for its one reprojection.
  for (double x : {7.0, 9.0}) {
    put<int64_t>(bytes, 10);
    put<uint64_t>(bytes, 1);
    for (double v : {x, 0.0, 0.0, 0.0, 0.0, 0.0, 2.0}) put(bytes, v);
    put<uint64_t>(bytes, 12);
    put<uint64_t>(bytes, 1);
    put(bytes, 3.0);
    put(bytes, 4.0);
  }
  bytes += "trailing bytes are ignored";
  std::istringstream in(bytes);
  InitialPoseMap poses;
  loadInitialPoses(in, poses);
  ASSERT_EQ(poses.size(), 1u);
  const InitialPose &p = poses.at({10, 1});
  EXPECT_EQ(p.target_pose.translation().x(), 7.0);
  EXPECT_EQ(p.target_pose.unitQuaternion().w(), 2.0);
  EXPECT_EQ(p.inlier_count, 12u);
  ASSERT_EQ(p.reprojections.size(), 1u);
  EXPECT_EQ(p.reprojections[0], Eigen::Vector2d(3, 4));

  // Written back unchanged.
  std::ostringstream out;
  saveInitialPoses(out, poses);
  // The expected file is the first entry alone, with the count changed from 2 to 1. The explicit
  // length 8 keeps the zero bytes at which a plain C string would end.
  std::string once = bytes.substr(0, 8 + 104);
  once.replace(0, 8, std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(out.str(), once);
}

}  // namespace
}  // namespace calib_cache_test
