// Point-cloud exports (CSV, PCD, PLY), the save-path dispatch and the
// key-frame JSON lines file.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "slam/map/map.hpp"
#include "slam/map/map_export.hpp"
#include "slam/map/map_file.hpp"
#include "support/file_size_limit.hpp"
#include "support/test_support.hpp"
#include "tools/special_files.hpp"
#include "util/util.hpp"

namespace {

using quorvex_test::errorOf;

std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Bare file names of the folder itself, without subfolders. A set drops the unspecified order of
// directory_iterator, so two snapshots of one folder can be compared directly.
std::set<std::string> namesIn(const std::string &folder) {
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Reads in binary mode so that the bytes come back unchanged. A file that cannot be opened yields
// an empty string rather than an error, so a missing export shows up as a failed comparison in the
// caller.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Point i lies at (i, i/2, -1) with colour (255, 0, i) and normal (1, 0, 0), so the index can be
// read back from an exported row: point 4 is (4, 2, -1) with blue 4. Colours and normals are
// filled for every point or left empty.
std::shared_ptr<util::PointCloud> cloudOf(int points, bool colors, bool normals) {
  auto cloud = std::make_shared<util::PointCloud>();
  for (int i = 0; i < points; ++i) {
    cloud->points.emplace_back(i, 0.5f * i, -1.0f);
    if (colors) cloud->colors.addRgb(255, 0, static_cast<uint8_t>(i));
    if (normals) cloud->normals.emplace_back(1, 0, 0);
  }
  return cloud;
}

// Key frame 1 at x = 10 turned half round z (an exact quaternion) with a cloud of 3
// points, key frame 2 at the origin with 5, key frame 3 without a cloud; two
// map points.
std::unique_ptr<slam::Map> makeExportMap(bool colors, bool normals) {
  auto map = slam::createMap();
  slam::KeyFrame &a = map->addKeyFrame(1);
  // Eigen takes the quaternion as w, x, y, z, so this is z = 1: a half turn that maps (x, y, z) to
  // (-x, -y, z). Point 2 of the cloud, (2, 1, -1), therefore ends at (8, -1, -1).
  a.pose = util::SE3d(Eigen::Vector3d(10, 0, 0), Eigen::Quaterniond(0, 0, 0, 1));
  a.pointCloud = cloudOf(3, colors, normals);
  map->addKeyFrame(2).pointCloud = cloudOf(5, colors, normals);
  map->addKeyFrame(3);
  map->addMapPoint(1).position = Eigen::Vector3d(1.5, 2.25, -3);
  // A tiny, a large and a binary-inexact coordinate, so that the sparse rows show how the number
  // format rounds.
  map->addMapPoint(2).position = Eigen::Vector3d(1e-7, 123456789, 0.1);
  return map;
}

TEST(PointCloudExport, CsvDenseColumnsFollowTheFirstCloud) {
  const auto map = makeExportMap(true, true);
  std::ostringstream out;
  ASSERT_TRUE(slam::writePointCloudCsv(*map, false, out));
  const auto lines = linesOf(out.str());
  // One header line plus 3 and 5 points; key frame 3 has no cloud and adds no row.
  ASSERT_EQ(lines.size(), 1u + 8u);
  EXPECT_EQ(lines[0], "x,y,z,r,g,b,nx,ny,nz");
  // Point 1 of key frame 1: (1, 0.5, -1) turned to (-1, -0.5, -1), then +10 x;
  // its normal (1, 0, 0) becomes (-1, 0, 0).
  EXPECT_EQ(lines[2], "9,-0.5,-1,255,0,1,-1,0,0");
  // The last point of key frame 2, index 4. That key frame is neither moved nor turned, so
  // position and normal come out as cloudOf made them.
  EXPECT_EQ(lines[8], "4,2,-1,255,0,4,1,0,0");

  // A later cloud without the chosen attributes writes zeros there.
  map->keyFrame(2).pointCloud = cloudOf(1, false, false);
  std::ostringstream mixed;
  ASSERT_TRUE(slam::writePointCloudCsv(*map, false, mixed));
  // Key frame 1 still has colours and normals, so the header keeps nine columns. The replaced
  // cloud holds the single point (0, 0, -1), and its six missing values are filled up to keep the
  // row width.
  EXPECT_EQ(linesOf(mixed.str()).back(), "0,0,-1,0,0,0,0,0,0");
}

TEST(PointCloudExport, CsvSparseAndEmpty) {
  const auto map = makeExportMap(false, false);
  std::ostringstream sparse;
  ASSERT_TRUE(slam::writePointCloudCsv(*map, true, sparse));
  // Sparse output takes the map points instead of the clouds and writes positions only. The
  // numbers have six significant digits, so 123456789 becomes 1.23457e+08.
  EXPECT_EQ(sparse.str(), "x,y,z\n1.5,2.25,-3\n1e-07,1.23457e+08,0.1\n");

  auto empty = slam::createMap();
  // The three writers share one signature, so they can be run from one list. A map with nothing in
  // it is still a successful export: the writer returns true and the output is a bare header.
  for (const auto &write :
       {slam::writePointCloudCsv, slam::writePointCloudPcd, slam::writePointCloudPly}) {
    std::ostringstream out;
    ASSERT_TRUE(write(*empty, false, out));
    const auto lines = linesOf(out.str());
    // The CSV has no count line, so its first line tells it apart from the other two formats,
    // which must state a count of 0.
    if (lines[0] == "x,y,z") {
      EXPECT_EQ(lines.size(), 1u);
    } else {
      EXPECT_TRUE(std::find(lines.begin(), lines.end(), "POINTS 0") != lines.end() ||
                  std::find(lines.begin(), lines.end(), "element vertex 0") != lines.end());
      // The last line has to be the one that closes the header, which shows that no data row
      // follows it.
      EXPECT_EQ(lines.back().rfind("end_header", 0) == 0 || lines.back() == "DATA ascii", true);
    }
  }
}

TEST(PointCloudExport, PcdDenseHeaderAndPackedColour) {
  const auto map = makeExportMap(false, false);
  std::ostringstream out;
  ASSERT_TRUE(slam::writePointCloudPcd(*map, false, out));
  const std::vector<std::string> header = {"# .PCD v.7 - Point Cloud Data file format",
                                           "VERSION .7",
                                           "FIELDS x y z",
                                           "SIZE 4 4 4",
                                           "TYPE F F F",
                                           "COUNT 1 1 1",
                                           "WIDTH 8",
                                           "HEIGHT 1",
                                           "VIEWPOINT 0 0 0 1 0 0 0",
                                           "POINTS 8",
                                           "DATA ascii"};
  const auto lines = linesOf(out.str());
  // Eleven header lines, then the eight cloud points, so row n of the data is at index 11 + n.
  ASSERT_EQ(lines.size(), header.size() + 8);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 11), header);
  // Dense coordinates are written with four fixed decimals. This is point 0 of key frame 1, (0, 0,
  // -1), moved by the pose to x = 10.
  EXPECT_EQ(lines[11], "10.0000 0.0000 -1.0000");
  EXPECT_EQ(lines[12], "9.0000 -0.5000 -1.0000");
  // Index 18 is 11 + 7, the eighth and last point: number 4 of key frame 2.
  EXPECT_EQ(lines[18], "4.0000 2.0000 -1.0000");

  // Pure red packs to the bits 0x00FF0000 read as a float.
  auto red = slam::createMap();
  red->addKeyFrame(1).pointCloud = cloudOf(1, true, false);
  std::ostringstream colored;
  ASSERT_TRUE(slam::writePointCloudPcd(*red, false, colored));
  const auto colorLines = linesOf(colored.str());
  EXPECT_EQ(colorLines[2], "FIELDS x y z rgb");
  EXPECT_EQ(colorLines[3], "SIZE 4 4 4 4");
  // Red sits in bits 16 to 23, green and blue in the two bytes below. The bits are copied with
  // memcpy because a cast of the value would convert the number instead of keeping its pattern.
  const std::uint32_t bits = 0x00FF0000u;
  float packed;
  std::memcpy(&packed, &bits, sizeof(packed));
  std::ostringstream expected;
  // As a float these bits are about 2.3e-38, which four fixed decimals would print as 0.0000. Only
  // the colour column is therefore in scientific form with 18 decimals, next to coordinates in the
  // usual form.
  expected << "0.0000 0.0000 -1.0000 " << std::scientific << std::setprecision(18) << packed;
  EXPECT_EQ(colorLines.back(), expected.str());

  std::ostringstream sparse;
  ASSERT_TRUE(slam::writePointCloudPcd(*map, true, sparse));
  const auto sparseLines = linesOf(sparse.str());
  // The count is now that of the map points. The row below is in the six-digit form of the sparse
  // CSV, not in the four decimals of a dense export.
  EXPECT_EQ(sparseLines[6], "WIDTH 2");
  EXPECT_EQ(sparseLines.back(), "1e-07 1.23457e+08 0.1");
}

TEST(PointCloudExport, PlyHeaderOf13LinesAndTrailingSpaces) {
  const auto map = makeExportMap(true, true);
  std::ostringstream out;
  ASSERT_TRUE(slam::writePointCloudPly(*map, false, out));
  const auto lines = linesOf(out.str());
  const std::vector<std::string> header = {"ply",
                                           "format ascii 1.0",
                                           "element vertex 8",
                                           "property float x",
                                           "property float y",
                                           "property float z",
                                           "property uint8 red",
                                           "property uint8 green",
                                           "property uint8 blue",
                                           "property float nx",
                                           "property float ny",
                                           "property float nz",
                                           "end_header"};
  ASSERT_EQ(lines.size(), 13u + 8u);
  // Nine properties are declared: position, colour and normal with three each. With the four other
  // lines this makes 13, so the points start at index 13.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 13), header);
  // Point 1 of key frame 1 after the half turn, with its normal turned too. Each value is followed
  // by a space, the last one included, so the row ends in a blank that the comparison must
  // contain.
  EXPECT_EQ(lines[14], "9.0000 -0.5000 -1.0000 255 0 1 -1.0000 0.0000 0.0000 ");

  const auto bare = makeExportMap(false, false);
  std::ostringstream plain;
  ASSERT_TRUE(slam::writePointCloudPly(*bare, false, plain));
  const auto plainLines = linesOf(plain.str());
  // Without colours and normals six property lines drop out, which leaves 7 header lines:
  // end_header is at index 6 and the first point at index 7.
  EXPECT_EQ(plainLines[6], "end_header");
  EXPECT_EQ(plainLines[7], "10.0000 0.0000 -1.0000 ");
}

TEST(PointCloudExport, TextEntryPointErrors) {
  const auto map = makeExportMap(false, false);
  const std::string dir = quorvex_test::makeTempDir();
  // The format arrives as a plain int, so a number that matches no format has to be refused at run
  // time. The text is compared exactly, spelling included.
  EXPECT_EQ(errorOf([&] { slam::writePointCloudText(*map, dir + "/x.txt", 3, false); }),
            "Quorvex error: Unkown text format!");
  // The folder "no" does not exist, so opening fails at once. The message must carry the full path
  // and the system's own reason, both here and for the binary map below.
  EXPECT_EQ(errorOf([&] { slam::writePointCloudText(*map, dir + "/no/x.ply", 2, false); }),
            "Quorvex error: Cannot write " + dir + "/no/x.ply (No such file or directory).");
  EXPECT_EQ(errorOf([&] { slam::saveMap(*map, dir + "/no/x.bin"); }),
            "Quorvex error: Cannot write " + dir + "/no/x.bin (No such file or directory).");
  EXPECT_THAT(errorOf([&] { slam::saveMap(*map, ""); }), testing::StartsWith("Quorvex error: x:"));
}

TEST(PointCloudExport, SavePathChoosesFormatAndSparseness) {
  const auto map = makeExportMap(false, false);
  const std::string dir = quorvex_test::makeTempDir();
  struct Case {
    const char *name;
    const char *firstLine;
    bool sparse;
  };
  // Sparse is chosen by ".sparse" directly before the last extension. In "a.sparse.x.ply" another
  // part stands between them, so that path stays dense.
  for (const Case &c :
       std::vector<Case>{{"map.csv", "x,y,z", false},
                         {"map.sparse.csv", "x,y,z", true},
                         {"map.ply", "ply", false},
                         {"map.sparse.ply", "ply", true},
                         {"a.sparse.x.ply", "ply", false},
                         {"map.pcd", "# .PCD v.7 - Point Cloud Data file format", false},
                         {"map.sparse.pcd", "# .PCD v.7 - Point Cloud Data file format", true}}) {
    SCOPED_TRACE(c.name);
    // The path test is checked on its own first, then through the file that saveMap writes, so a
    // failure tells whether the decision or the export is wrong.
    EXPECT_EQ(slam::isSparseExportPath(c.name), c.sparse);
    const std::string path = dir + "/" + c.name;
    slam::saveMap(*map, path);
    const auto lines = linesOf(readFile(path));
    EXPECT_EQ(lines.at(0), c.firstLine);
    // Two map points or eight cloud points, plus the header.
    const std::size_t header = lines.size() - (c.sparse ? 2 : 8);
    // What remains after taking off the points must be the header of that format. For
    // map.sparse.csv 3 lines less 2 leave 1, for map.ply 15 less 8 leave 7, for map.pcd 19 less 8
    // leave 11.
    EXPECT_EQ(header, std::string(c.firstLine) == "x,y,z" ? 1u
                      : std::string(c.firstLine) == "ply" ? 7u
                                                          : 11u);
  }

  // Without any cloud a dense path exports the map points.
  auto noClouds = makeExportMap(false, false);
  // The two clouds stay attached but lose their points, while key frame 3 has no cloud at all.
  // Both states have to count as "no cloud" for the fallback to the map points.
  for (int id = 1; id <= 2; ++id) noClouds->keyFrame(id).pointCloud->points.clear();
  slam::saveMap(*noClouds, dir + "/empty.ply");
  EXPECT_EQ(linesOf(readFile(dir + "/empty.ply")).at(2), "element vertex 2");

  // "._": a PCD beside a binary map without clouds.
  slam::saveMap(*map, dir + "/map._");
  // The ending "._" is replaced, not extended: "map._" becomes "map.pcd" and "map.bin".
  EXPECT_TRUE(util::fileExists(dir + "/map.pcd"));
  EXPECT_EQ(linesOf(readFile(dir + "/map.pcd")).at(6), "WIDTH 8");
  auto loaded = slam::createMap();
  slam::loadMap(*loaded, dir + "/map.bin", false);
  EXPECT_EQ(loaded->keyFrameCount(), 3u);
  EXPECT_EQ(loaded->keyFrame(1).pointCloud, nullptr);

  // Any other ending: the binary map with its clouds.
  slam::saveMap(*map, dir + "/map.data");
  // The same map object is loaded a second time. Key frame 2 came without a cloud from map.bin, so
  // the cloud found below can only stem from this file.
  slam::loadMap(*loaded, dir + "/map.data", false);
  ASSERT_NE(loaded->keyFrame(2).pointCloud, nullptr);
  EXPECT_EQ(loaded->keyFrame(2).pointCloud->points.size(), 5u);
}

TEST(KeyFrameJson, LinesKeysAndLoopClosureColours) {
  auto map = slam::createMap();
  slam::KeyFrame &a = map->addKeyFrame(1);
  a.time = 0.5;
  a.pose.translation = Eigen::Vector3d(1, 2, 3);
  map->addKeyFrame(2).time = 1.25;
  map->addKeyFrame(3).time = 2.0;
  // The weights cover both ends, the middle and a value beyond the range. The closures of key
  // frame 2 lead to 1 and 3, those of key frame 3 to 1 and 2.
  map->addLoopClosure(3, 1).weight = 1.0;
  map->addLoopClosure(3, 2).weight = 0.0;
  map->addLoopClosure(2, 1).weight = 0.5;
  map->addLoopClosure(2, 3).weight = 7.0;  // out of range: clamped

  const std::string dir = quorvex_test::makeTempDir();
  const std::string path = dir + "/kf.jsonl";
  // With two identity matrices the exported pose is the key frame's own, so the expected text can
  // be written down directly.
  slam::saveKeyFrameJson(*map, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), path);
  const auto lines = linesOf(readFile(path));
  ASSERT_EQ(lines.size(), 3u);
  // Compared as raw text to fix the key order, which is alphabetical, and the number format with
  // "1.0" rather than "1". One key frame fills one line.
  EXPECT_EQ(lines[0], R"({"id":1,"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
                      R"("position":{"x":1.0,"y":2.0,"z":3.0},"time":0.5})");
  const auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second["loopClosureIds"], nlohmann::json({1, 3}));
  // Colours run from red at weight 0 to green at weight 1 and stand in the order of the ids.
  // Weight 0.5 gives 127.5 for both channels, cut to 127 or 7f; weight 7 is clamped to 1 and gives
  // pure green.
  EXPECT_EQ(second["loopClosureLinkColors"], nlohmann::json({"#7f7f00", "#00ff00"}));
  const auto third = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(third["loopClosureLinkColors"], nlohmann::json({"#00ff00", "#ff0000"}));
  // Closures are listed at the key frame they start from. Key frame 1 is only a target, so the
  // keys are left out rather than written as empty lists.
  EXPECT_FALSE(nlohmann::json::parse(lines[0]).contains("loopClosureIds"));
}

TEST(KeyFrameJson, ExportedPoseIsPoseTimesSecondTimesFirstInverse) {
  auto map = slam::createMap();
  slam::KeyFrame &k = map->addKeyFrame(4);
  // Pose, first and second turn about different axes by different angles. Their products therefore
  // depend on the order, and a swapped factor or a missing inverse would change the result.
  k.pose =
      util::SE3d(Eigen::Vector3d(1, -2, 0.5),
                 Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 1, 0).normalized())));
  Eigen::Isometry3d first = Eigen::Isometry3d::Identity();
  first.rotate(Eigen::AngleAxisd(-0.7, Eigen::Vector3d::UnitZ()));
  first.translation() = Eigen::Vector3d(0.1, 0.2, 0.3);
  Eigen::Isometry3d second = Eigen::Isometry3d::Identity();
  second.rotate(Eigen::AngleAxisd(1.1, Eigen::Vector3d::UnitY()));
  second.translation() = Eigen::Vector3d(-0.4, 0, 0.05);
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.rotate(k.pose.rotation);
  pose.translation() = k.pose.translation;
  const Eigen::Isometry3d expected = pose * second * first.inverse();

  const std::string path = quorvex_test::makeTempDir() + "/kf.jsonl";
  slam::saveKeyFrameJson(*map, first.matrix(), second.matrix(), path);
  const auto object = nlohmann::json::parse(linesOf(readFile(path)).at(0));
  const Eigen::Vector3d position(object["position"]["x"], object["position"]["y"],
                                 object["position"]["z"]);
  // The constructor wants w first, unlike the storage order of Eigen's coefficients.
  const Eigen::Quaterniond orientation(object["orientation"]["w"], object["orientation"]["x"],
                                       object["orientation"]["y"], object["orientation"]["z"]);
  EXPECT_TRUE(position.isApprox(expected.translation(), 1e-12));
  // Rotation matrices are compared because q and -q describe the same rotation, and the file may
  // hold either sign.
  EXPECT_TRUE(orientation.toRotationMatrix().isApprox(expected.rotation(), 1e-12));
}

// Every save of the map and its exports: one that fails partway (a file
// size limit) or at once (a full device) names the file and the system's
// reason, leaves the earlier files byte for byte (both of an "x._" pair) and
// nothing beside them, and logs nothing itself (the teardown that saves at
// the end of a run says it, and reports it to the run's caller).
TEST(MapSaving, AFailedSaveLeavesTheEarlierFiles) {
  const auto map = makeExportMap(true, true);
  const std::string dir = quorvex_test::makeTempDir("map-save-fails");
  // The node acts as the full device: writes to it fail with "No space left on device", the text
  // expected below.
  const std::string full = tools_test::deviceNode(dir + "/full", 7);
  using Save = std::function<void(const std::string &)>;
  const Save binary = [&](const std::string &path) { slam::saveMap(*map, path); };
  const Save ply = [&](const std::string &path) {
    slam::writePointCloudText(*map, path, static_cast<int>(slam::PointCloudFormat::PLY), false);
  };
  const Save keyFrames = [&](const std::string &path) {
    slam::saveKeyFrameJson(*map, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), path);
  };
  struct Case {
    const char *name;
    Save save;
    // The path handed to the save. It differs from the files it produces in the "pair._" case.
    std::string path;
    // The earlier files it would replace; the first is named in the error.
    std::vector<std::string> files;
  } cases[] = {
      {"a binary map", binary, dir + "/room.map", {dir + "/room.map"}},
      {"a cloud and a map", binary, dir + "/pair._", {dir + "/pair.pcd", dir + "/pair.bin"}},
      {"a point cloud", ply, dir + "/cloud.ply", {dir + "/cloud.ply"}},
      {"the key frames", keyFrames, dir + "/kf.jsonl", {dir + "/kf.jsonl"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream closes at the end of the statement, so the old content is on disk
    // before the snapshot of names and before the save starts.
    for (const std::string &file : c.files) std::ofstream(file) << "earlier " << file;
    const std::set<std::string> before = namesIn(dir);
    testing::internal::CaptureStderr();
    // The save runs under a limit of 64, too small for these outputs, so it breaks off partway.
    // The error names the file being written, which for "pair._" is pair.pcd and not the path that
    // was asked for.
    EXPECT_EQ(quorvex_test::errorUnderFileSizeLimit([&] { c.save(c.path); }, 64),
              "Quorvex error: Cannot write " + c.files.front() + " (File too large).");
    // A device is one file, written where it is.
    if (c.files.size() == 1) {
      EXPECT_EQ(errorOf([&] { c.save(full); }),
                "Quorvex error: Cannot write " + full + " (No space left on device).");
    }
    // Fetching the text also ends the capture, which has to happen before the next case starts a
    // new one.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (const std::string &file : c.files) EXPECT_EQ(readFile(file), "earlier " + file);
    // The same set of names as before the save means that no partly written helper file is left in
    // the folder.
    EXPECT_EQ(namesIn(dir), before);
  }
  // Checked after all cases: a save that put a regular file in the place of its target would have
  // replaced the device node.
  EXPECT_TRUE(tools_test::stillADevice(full));
}

}  // namespace
