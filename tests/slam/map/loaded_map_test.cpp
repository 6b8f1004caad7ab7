// The map of mapLoadPath read once: from a pipe, whose bytes can be read only
// once, every copy is the map the file reader gives; the reader's refusals
// name the file.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "slam/map/loaded_map.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"
#include "support/fed_pipe.hpp"
#include "support/test_support.hpp"

namespace loaded_map_test {
namespace {

using quorvex_test::errorOf;

// Two key frames observing two described map points, one camera.
std::unique_ptr<slam::Map> smallMap() {
  auto map = slam::createMap();
  const double pinhole[4] = {400, 400, 320, 240};
  map->addCamera(3).model = slam::Camera::Model::create(1, pinhole, 4);
  map->addKeyFrame(1).time = 0.5;
  map->addKeyFrame(2).time = 1.0;
  map->setPreviousKeyFrame(2, 1);
  const std::uint8_t descriptor[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int32_t m : {10, 11}) {
    map->addMapPoint(m).position = Eigen::Vector3d(m, 1, 3);
    map->addObservation(1, m).keyPoints.push_back({3, 100.0f + m, 200.0f});
    map->addObservation(2, m).keyPoints.push_back({3, 110.0f + m, 200.0f});
    slam::DescriptorObservationBase keyPoint;
    map->addDescriptor(m, keyPoint, descriptor, sizeof(descriptor));
  }
  return map;
}

// The map as the binary writer gives it: equal bytes, equal stored maps.
std::string bytesOf(const slam::Map &map) {
  std::ostringstream out;
  EXPECT_TRUE(slam::writeMapBinary(map, out, true));
  return out.str();
}

std::string fileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LoadedMap, AMapThroughAPipeIsReadOnceAndEachCopyIsTheFilesMap) {
  const std::string dir = quorvex_test::makeTempDir("loaded-map");
  const std::string path = dir + "/map.bin";
  slam::saveMap(*smallMap(), path);
  auto fromFile = slam::createMap();
  slam::loadMap(*fromFile, path, false);
  const std::string expected = bytesOf(*fromFile);
  ASSERT_EQ(fromFile->keyFrameCount(), 2u);

  quorvex_test::FedPipe pipe(fileBytes(path));
  ASSERT_NE(pipe.path(), "");
  std::shared_ptr<const slam::LoadedMap> loaded;
  ASSERT_EQ(errorOf([&] { loaded = slam::LoadedMap::read(pipe.path(), false); }), "");
  EXPECT_EQ(loaded->path(), pipe.path());
  // Each SLAM of the engine fills its own map; a map that held something is
  // cleared first.
  for (int copy = 0; copy < 2; ++copy) {
    auto map = copy == 0 ? slam::createMap() : smallMap();
    loaded->copyTo(*map);
    EXPECT_EQ(bytesOf(*map), expected) << copy;
  }
  // What a second read of the map would have found: the pipe's bytes are gone.
  auto again = slam::createMap();
  EXPECT_EQ(errorOf([&] { slam::loadMap(*again, pipe.path(), false); }),
            "Quorvex error: failed to read map from " + pipe.path());
}

TEST(LoadedMap, RefusalsNameTheFile) {
  const std::string dir = quorvex_test::makeTempDir("loaded-map-refused");
  std::string good = bytesOf(*smallMap());
  // The version text is one int32 per character after its length.
  std::string otherVersion = good;
  int32_t character = '0';
  std::memcpy(&otherVersion[4 * 6], &character, sizeof(character));
  struct Case {
    const char *name;
    std::string bytes;  // empty: no file
    bool ignoreVersion;
    std::string error;  // after "Quorvex error: "; "P" stands for the path
  };
  const Case cases[] = {
      {"no file", "", false, "failed to open P for reading"},
      {"not a map", "not a map at all", false, "failed to read map from P"},
      {"cut short", good.substr(0, good.size() / 2), false, "failed to read map from P"},
      {"another version", otherVersion, false,
       "map file P: the map was saved by version 1.53.0 and this is version 1.53.2, which may "
       "read it wrongly; set mapLoadIgnoreVersion: true to load it anyway"},
      {"another version, ignored", otherVersion, true, ""},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/map" + std::to_string(n++) + ".bin";
    if (!c.bytes.empty()) std::ofstream(path, std::ios::binary) << c.bytes;
    std::string error = c.error;
    const size_t at = error.find('P');
    if (at != std::string::npos) error.replace(at, 1, path);
    EXPECT_EQ(errorOf([&] { slam::LoadedMap::read(path, c.ignoreVersion); }),
              error.empty() ? "" : "Quorvex error: " + error);
  }
}

}  // namespace
}  // namespace loaded_map_test
