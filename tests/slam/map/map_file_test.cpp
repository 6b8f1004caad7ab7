// The binary map file: round trips of a map with every stored record kind,
// the writer's numbering and checks, and hostile input (every truncation of a
// valid file, crafted counts and references).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"
#include "support/test_support.hpp"

namespace map_file_test {

namespace {

using quorvex_test::errorOf;

// Descriptor length of the fixture map. The hand-built files further down use 4 instead.
constexpr std::size_t LENGTH = 32;

// Byte i is seed + 3i, so seed 1 gives 1, 4, 7 up to 94. Different seeds give different bytes at
// each place, and the same seed gives equal content, which the fixture uses for map points 10 and
// 12.
std::vector<std::uint8_t> bytesOf(std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(LENGTH);
  for (std::size_t i = 0; i < LENGTH; ++i) bytes[i] = static_cast<std::uint8_t>(seed + 3 * i);
  return bytes;
}

// One number fixes the position (x, 2x, -x) and one the turn about a skew axis. The axis is
// normalized because AngleAxis expects a unit vector.
util::SE3d poseOf(double x, double angle) {
  return util::SE3d(
      Eigen::Vector3d(x, 2 * x, -x),
      Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d(1, 2, 3).normalized())));
}

// Each entry has its own value, base, base + 1 and so on, so an entry lost or put in the wrong
// place breaks the comparison.
slam::PoseCovariance covarianceOf(float base) {
  slam::PoseCovariance c;
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = base + static_cast<float>(i);
  return c;
}

// The three direction parts differ from each other, so a swap shows. They do not form a unit
// vector, and the round trip expects them back exactly as given here.
slam::DescriptorObservationBase keyPointOf(float v) {
  slam::DescriptorObservationBase k;
  k.directionX = v;
  k.directionY = v + 0.25f;
  k.directionZ = v + 0.5f;
  // Set to a value other than 0 so that the comparison can show it is dropped: a loaded descriptor
  // has size 0.
  k.size = 7.0f;  // not stored
  k.logScale = v - 1.0f;
  return k;
}

// Adds one observation of map point m in key frame k. The depth is derived from the map point,
// 11.5 for point 10, so mixed-up records are noticed. Each key point is a camera id with x and y.
void observe(slam::Map &map, int32_t k, int32_t m, std::vector<slam::ObservationKeyPoint> points,
             bool flag = false) {
  slam::MapPointObservation &o = map.addObservation(k, m);
  o.depth = 1.5f + static_cast<float>(m);
  o.flag = flag;
  o.keyPoints = std::move(points);
}

// Cameras 5 (pinhole), 7 (BAL) and 1000002 (normalized, already in the
// loaded range). Map points 10-13; 10 has two descriptors, 12 one whose bytes
// equal 10's first, 13 none. Key frames 1, 2, 3: 2 follows 1 with an odometry
// link, 3 follows 2 with an IMU link (not stored). Observations with one and
// two key points, a loop closure 3 -> 1 of weight 0.25, clouds with and
// without normals and colours, variables of types 1 to 4.
std::unique_ptr<slam::Map> makeFileMap() {
  auto map = slam::createMap();
  const double pinhole[4] = {400, 410, 320, 240};
  const double bal[3] = {500, 0.01, -0.002};
  slam::Camera &c5 = map->addCamera(5);
  c5.pose = poseOf(0.1, 0.2);
  // The first argument is the model type and the last the number of parameters, which has to fit
  // the type. The camera with type 0 further down takes none, hence the null pointer.
  c5.model = slam::Camera::Model::create(1, pinhole, 4);
  slam::Camera &c7 = map->addCamera(7);
  c7.pose = poseOf(-0.1, 0.4);
  c7.model = slam::Camera::Model::create(2, bal, 3);
  map->addCamera(1000002).model = slam::Camera::Model::create(0, nullptr, 0);

  for (int32_t m = 10; m <= 13; ++m) {
    map->addMapPoint(m).position = Eigen::Vector3d(m, -m, 0.5 * m);
  }
  map->addDescriptor(10, keyPointOf(0.1f), bytesOf(1).data(), LENGTH);
  map->addDescriptor(10, keyPointOf(0.2f), bytesOf(2).data(), LENGTH);
  map->addDescriptor(11, keyPointOf(0.3f), bytesOf(3).data(), LENGTH);
  map->addDescriptor(12, keyPointOf(0.4f), bytesOf(1).data(), LENGTH);

  for (int32_t id = 1; id <= 3; ++id) {
    slam::KeyFrame &kf = map->addKeyFrame(id);
    kf.time = 0.5 * id;
    kf.pose = poseOf(id, 0.1 * id);
    kf.odometryPose = poseOf(id + 0.5, -0.1 * id);
    // The ids rise by one, so the previous key frame exists by the time it is linked. Key frame 1
    // stays without one.
    if (id > 1) map->setPreviousKeyFrame(id, id - 1);
  }
  slam::KeyFrameLink &odometry = map->addKeyFrameLink(1, 2);
  odometry.kind = slam::KeyFrameLink::ODOMETRY;
  odometry.pose = poseOf(0.7, 0.3);
  odometry.covariance = covarianceOf(1.0f);
  // This link is in the map but not in the file, so the comparison expects the loaded map to have
  // none between 2 and 3.
  map->addKeyFrameLink(2, 3).kind = slam::KeyFrameLink::IMU;

  observe(*map, 1, 10, {{5, 10.5f, 20.5f}});
  observe(*map, 1, 11, {{5, 11.5f, 21.5f}, {7, 12.5f, 22.5f}}, true);
  observe(*map, 2, 10, {{7, 13.5f, 23.5f}});
  observe(*map, 2, 12, {{5, 14.5f, 24.5f}});
  observe(*map, 3, 12, {{1000002, 0.25f, -0.5f}});
  observe(*map, 3, 13, {{5, 15.5f, 25.5f}, {1000002, 0.5f, 0.75f}});

  slam::LoopClosure &closure = map->addLoopClosure(3, 1);
  closure.pose = poseOf(0.3, -0.2);
  closure.covariance = covarianceOf(5.0f);
  // Differs from 1 on purpose: the weight is not stored, and a loaded closure has weight 1.
  closure.weight = 0.25;

  auto full = std::make_shared<util::PointCloud>();
  for (int i = 0; i < 3; ++i) {
    // The points are (0, 1, 2), (1, 2, 1) and (2, 3, 0). Their mean is (1, 2, 1), the centroid
    // that the round trip expects after loading.
    full->points.emplace_back(i, 1.0f + i, 2.0f - i);
    full->normals.emplace_back(0, 0, 1);
    full->colors.addRgb(static_cast<uint8_t>(10 * i), 20, 30);
  }
  map->keyFrame(1).pointCloud = full;
  auto bare = std::make_shared<util::PointCloud>();
  bare->points.emplace_back(4, 5, 6);
  bare->points.emplace_back(6, 5, 4);
  map->keyFrame(2).pointCloud = bare;

  slam::AbsolutePoseSample sample;
  sample.time = 0.75;
  sample.position = Eigen::Vector3d(1, 2, 3);
  sample.positionCovariance = Eigen::Matrix3d::Identity() * 0.5;
  // Set on one side of the diagonal only. The matrix is then not symmetric, and a transposed read
  // would be caught.
  sample.positionCovariance(0, 1) = 0.125;
  sample.hasOrientation = true;
  // Four halves give a length of exactly 1, so normalizing would not alter the coefficients, which
  // are compared bit for bit.
  sample.orientation = Eigen::Quaterniond(0.5, 0.5, -0.5, 0.5);
  sample.orientationCovariance = Eigen::Matrix3d::Identity() * 0.25;
  map->addKeyFrameVariable(1) = slam::KeyFrameVariable(sample);
  // Type 3 is added before type 2 to match the order in the file, because the comparison goes
  // through both lists by index.
  map->addKeyFrameVariable(2).type = 3;
  map->addKeyFrameVariable(2).type = 2;
  map->addKeyFrameVariable(3).type = 4;
  return map;
}

// A failed write is reported but does not stop the helper; the bytes written so far are still
// returned.
std::string save(const slam::Map &map, bool withPointClouds = true) {
  std::ostringstream out;
  EXPECT_TRUE(slam::writeMapBinary(map, out, withPointClouds));
  return out.str();
}

// Loads into a new map straight from memory, without the file entry point. A failed read is
// reported, and the caller still gets the map with whatever was read.
std::unique_ptr<slam::Map> load(const std::string &bytes, bool ignoreVersion = false) {
  auto map = slam::createMap();
  std::istringstream in(bytes);
  EXPECT_TRUE(slam::readMapBinary(*map, in, ignoreVersion));
  return map;
}

// Ids below one million move up by a million: 5 becomes 1000005, while 1000002 stays. Applying it
// twice changes nothing more, which is what a second round trip relies on.
int32_t loadedId(int32_t id) { return id < 1000000 ? id + 1000000 : id; }

// Builder::pose below shows a pose in the file as a 4 x 4 matrix, so the quaternion is recomputed
// on load and only close to the original. The absolute dot product accepts q and -q as the same
// rotation.
void expectPoseNear(const util::SE3d &a, const util::SE3d &b) {
  EXPECT_TRUE(a.translation.isApprox(b.translation, 1e-12)) << a.translation.transpose();
  EXPECT_NEAR(std::abs(a.rotation.dot(b.rotation)), 1.0, 1e-12);
}

// Everything the file carries, with camera ids moved up as a load does.
void expectSameStoredContent(const slam::Map &original, const slam::Map &loaded) {
  // The counts come first, since the loops below walk the original and would not notice extra
  // records. A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_EQ(loaded.cameraCount(), original.cameraCount());
  for (const auto &entry : original.cameras()) {
    const slam::Camera &camera = loaded.camera(loadedId(entry.first));
    EXPECT_EQ(camera.id, loadedId(entry.first));
    expectPoseNear(camera.pose, entry.second.pose);
    ASSERT_NE(camera.model, nullptr);
    // The type has to agree before the parameters are read by index from both models.
    ASSERT_EQ(camera.model->modelType(), entry.second.model->modelType());
    for (int i = 0; i < camera.model->parameterCount(); ++i) {
      EXPECT_EQ(camera.model->parameters()[i], entry.second.model->parameters()[i]);
    }
  }

  ASSERT_EQ(loaded.mapPointCount(), original.mapPointCount());
  for (const auto &entry : original.mapPoints()) {
    const int32_t m = entry.first;
    EXPECT_EQ(loaded.mapPoint(m).position, entry.second.position);
    const auto a = original.descriptors(m);
    const auto b = loaded.descriptors(m);
    ASSERT_EQ(a.size(), b.size()) << "map point " << m;
    // The second iterator moves in step with the loop over the original. It cannot run past its
    // end, because the sizes were found equal just above.
    auto ib = b.begin();
    for (const slam::DescriptorObservationView &va : a) {
      const slam::DescriptorObservationView vb = *ib;
      ++ib;
      // Reads 32 bytes from both sides, so this helper suits maps with the fixture's descriptor
      // length.
      EXPECT_EQ(std::memcmp(va.descriptor(), vb.descriptor(), LENGTH), 0);
      EXPECT_EQ(vb.directionX, va.directionX);
      EXPECT_EQ(vb.directionY, va.directionY);
      EXPECT_EQ(vb.directionZ, va.directionZ);
      EXPECT_EQ(vb.size, 0.0f);
      EXPECT_EQ(vb.logScale, va.logScale);
    }
  }

  ASSERT_EQ(loaded.keyFrameCount(), original.keyFrameCount());
  for (const auto &entry : original.keyFrames()) {
    const slam::KeyFrame &a = entry.second;
    const slam::KeyFrame &b = loaded.keyFrame(entry.first);
    SCOPED_TRACE("key frame " + std::to_string(a.id));
    EXPECT_EQ(b.time, a.time);
    expectPoseNear(b.pose, a.pose);
    expectPoseNear(b.odometryPose, a.odometryPose);
    // The pointers lead into two different maps, so the ids are compared. 0 can stand for "none"
    // because the loader refuses a key frame with id 0.
    EXPECT_EQ(b.previous ? b.previous->id : 0, a.previous ? a.previous->id : 0);
    if (a.previous != nullptr) {
      const slam::KeyFrameLink *la = original.findKeyFrameLink(a.previous->id, a.id);
      const slam::KeyFrameLink *lb = loaded.findKeyFrameLink(a.previous->id, a.id);
      // Of the links to the previous key frame only the odometry kind is stored. Link 1 to 2 must
      // come back complete, and for key frame 3, whose link is of the IMU kind, the loaded map
      // must have none.
      if (la != nullptr && la->kind == slam::KeyFrameLink::ODOMETRY) {
        ASSERT_NE(lb, nullptr);
        EXPECT_EQ(lb->kind, slam::KeyFrameLink::ODOMETRY);
        expectPoseNear(lb->pose, la->pose);
        EXPECT_EQ(lb->covariance, la->covariance);
      } else {
        EXPECT_EQ(lb, nullptr);
      }
    }
    EXPECT_EQ(loaded.keyFrameMapPoints(a.id), original.keyFrameMapPoints(a.id));
    for (const int32_t m : original.keyFrameMapPoints(a.id)) {
      const slam::MapPointObservation &oa = original.observation(a.id, m);
      const slam::MapPointObservation &ob = loaded.observation(a.id, m);
      EXPECT_EQ(ob.depth, oa.depth);
      EXPECT_EQ(ob.flag, oa.flag);
      ASSERT_EQ(ob.keyPoints.size(), oa.keyPoints.size());
      for (std::size_t i = 0; i < oa.keyPoints.size(); ++i) {
        // Key points refer to cameras by id, so they have to move together with the cameras or
        // they would point at ids that no longer exist.
        EXPECT_EQ(ob.keyPoints[i].cameraId, loadedId(oa.keyPoints[i].cameraId));
        EXPECT_EQ(ob.keyPoints[i].x, oa.keyPoints[i].x);
        EXPECT_EQ(ob.keyPoints[i].y, oa.keyPoints[i].y);
      }
    }
    const auto ca = original.loopClosures(a.id);
    const auto cb = loaded.loopClosures(a.id);
    ASSERT_EQ(cb.size(), ca.size());
    for (const auto &closure : ca) {
      const slam::LoopClosure &lb = loaded.loopClosure(a.id, closure.first);
      EXPECT_EQ(lb.fromKeyFrame, closure.second.fromKeyFrame);
      EXPECT_EQ(lb.toKeyFrame, closure.second.toKeyFrame);
      expectPoseNear(lb.pose, closure.second.pose);
      EXPECT_EQ(lb.covariance, closure.second.covariance);
      // The original's 0.25 is not compared, since the file does not carry the weight.
      EXPECT_EQ(lb.weight, 1.0);
    }
    // An empty cloud and no cloud look the same in the file, a count of 0, and both come back as a
    // null pointer.
    if (a.pointCloud == nullptr || a.pointCloud->points.empty()) {
      EXPECT_EQ(b.pointCloud, nullptr);
    } else {
      ASSERT_NE(b.pointCloud, nullptr);
      EXPECT_EQ(b.pointCloud->points, a.pointCloud->points);
      EXPECT_EQ(b.pointCloud->normals, a.pointCloud->normals);
      EXPECT_EQ(b.pointCloud->colors.getBytes(), a.pointCloud->colors.getBytes());
    }
    const auto va = original.keyFrameVariables(a.id);
    const auto vb = loaded.keyFrameVariables(a.id);
    // The file orders the types 1, 3, 2, 4; the fixture adds them that way.
    ASSERT_EQ(vb.size(), va.size());
    for (std::size_t i = 0; i < va.size(); ++i) {
      EXPECT_EQ(vb[i].type, va[i].type);
      // The sample is compared for the absolute pose type; for the other types the type itself is
      // the content checked.
      if (va[i].type != slam::KeyFrameVariable::ABSOLUTE_POSE) continue;
      const slam::AbsolutePoseSample &sa = va[i].sample;
      const slam::AbsolutePoseSample &sb = vb[i].sample;
      EXPECT_EQ(sb.time, sa.time);
      EXPECT_EQ(sb.position, sa.position);
      EXPECT_EQ(sb.positionCovariance, sa.positionCovariance);
      EXPECT_EQ(sb.hasOrientation, sa.hasOrientation);
      // Exact equality, unlike the poses above: the sample's orientation has to come back with
      // unchanged coefficients.
      EXPECT_EQ(sb.orientation.coeffs(), sa.orientation.coeffs());
      EXPECT_EQ(sb.orientationCovariance, sa.orientationCovariance);
    }
  }
}

TEST(MapFile, RoundTripKeepsEveryStoredRecordAndMovesCameraIdsOnce) {
  const auto original = makeFileMap();
  const std::string first = save(*original);
  const auto loaded = load(first);
  expectSameStoredContent(*original, *loaded);
  EXPECT_EQ(loaded->descriptorLength(), LENGTH);
  // The loaded cloud gets its centroid back.
  EXPECT_TRUE(loaded->keyFrame(1).pointCloud->centroid.isApprox(Eigen::Vector3f(1, 2, 1)));

  // A second round keeps the moved ids (they are in the loaded range now).
  const auto again = load(save(*loaded));
  // The loaded map is now the original. Its weights are already 1 and its descriptor sizes 0, so
  // the same comparison holds for the second round.
  expectSameStoredContent(*loaded, *again);
  // Camera 5 became 1000005 in the first load and must not become 2000005 in the second. The key
  // point below, once on camera 7, has to show the same.
  EXPECT_TRUE(again->hasCamera(1000005));
  EXPECT_EQ(again->observation(1, 11).keyPoints.at(1).cameraId, 1000007);
}

TEST(MapFile, FileWithoutCloudsAndKeyFrameWithoutPrevious) {
  auto map = makeFileMap();
  const auto loaded = load(save(*map, false));
  // Key frames 1 and 2 had clouds in the map that was saved, so their absence comes from the flag
  // given to the writer.
  for (const auto &entry : loaded->keyFrames()) EXPECT_EQ(entry.second.pointCloud, nullptr);
  EXPECT_EQ(loaded->keyFrame(1).previous, nullptr);
  EXPECT_FALSE(loaded->hasKeyFrameLink(2, 3));
}

// Offsets of the descriptor table header: version count and six characters.
int32_t int32At(const std::string &bytes, std::size_t offset) {
  int32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

TEST(MapFile, DescriptorsAreNumberedByStorageNotContent) {
  auto map = makeFileMap();
  const std::string bytes = save(*map);
  EXPECT_EQ(int32At(bytes, 0), 6);
  // The version takes one int32 for its length and one for each of its six characters: 4 + 6 * 4 =
  // 28. The descriptor length follows there and the number of table entries at 32.
  EXPECT_EQ(int32At(bytes, 28), static_cast<int32_t>(LENGTH));
  // 10 has two, 11 one, 12 one whose bytes equal 10's first: four entries.
  EXPECT_EQ(int32At(bytes, 32), 4);

  // One stored descriptor listed twice (the store API never does this itself,
  // so the list is extended directly) is one entry referenced twice.
  auto &store = const_cast<slam::DescriptorStore &>(map->descriptorStore(11));
  store.indices.push_back(store.indices.front());
  const std::string twice = save(*map);
  // The table still has four entries, since the repeated index leads to a descriptor that is
  // already numbered. Map point 11 then refers to that number twice, and both references survive
  // the load.
  EXPECT_EQ(int32At(twice, 32), 4);
  const auto loaded = load(twice);
  EXPECT_EQ(loaded->descriptors(11).size(), 2u);
}

// Each block starts from its own fixture, so that exactly one inconsistency is present when the
// writer runs.
TEST(MapFile, WriterConsistencyChecks) {
  {
    auto map = makeFileMap();
    map->addCamera(9);  // no model
    std::ostringstream out;
    EXPECT_THAT(errorOf([&] { slam::writeMapBinary(*map, out, true); }),
                testing::StartsWith("Quorvex error: x:"));
  }
  {
    auto map = makeFileMap();
    // This cloud has two points and had no normals. One normal fits neither "none" nor "one for
    // each point", and the file could not express it consistently.
    map->keyFrame(2).pointCloud->normals.emplace_back(1, 0, 0);
    std::ostringstream out;
    EXPECT_THAT(errorOf([&] { slam::writeMapBinary(*map, out, true); }),
                testing::StartsWith("Quorvex error: x:"));
    // Without clouds the mismatch is not written, so not checked.
    std::ostringstream bare;
    EXPECT_TRUE(slam::writeMapBinary(*map, bare, false));
  }
  {
    auto map = makeFileMap();
    // The last added length becomes the map's; the other stores disagree.
    const std::vector<std::uint8_t> shorter(16, 1);
    // Map point 13 had no descriptor before. Adding one of 16 bytes makes 16 the length of the
    // map, while points 10 to 12 still hold 32 bytes each.
    map->addDescriptor(13, keyPointOf(0), shorter.data(), shorter.size());
    std::ostringstream out;
    EXPECT_THAT(errorOf([&] { slam::writeMapBinary(*map, out, true); }),
                testing::StartsWith("Quorvex error: x:"));
  }
}

TEST(MapFile, LargeCameraIdsWarnOncePerSave) {
  // The values on both sides of each bound: 499999 and 1000000 stay silent, 500000 and 999999
  // warn.
  for (const int32_t id : {499999, 500000, 999999, 1000000}) {
    auto map = slam::createMap();
    map->addCamera(id).model = slam::Camera::Model::create(0, nullptr, 0);
    testing::internal::CaptureStderr();
    save(*map);
    const std::string err = testing::internal::GetCapturedStderr();
    const bool warned = err.find("Large camera ID detected") != std::string::npos;
    EXPECT_EQ(warned, id >= 500000 && id <= 999999) << id;
    if (warned) {
      // The whole captured text is compared, so a repeated warning or any other output would fail
      // as well.
      EXPECT_EQ(err, "Quorvex WARN: Large camera ID detected. This is likely break in map load\n");
    }
  }
}

TEST(MapFile, EveryTruncationFailsCleanlyAndKeepsWhatWasRead) {
  const std::string bytes = save(*makeFileMap());
  // One map serves all the cuts. Each read therefore starts from what the previous, broken one
  // left behind and has to cope with it.
  auto map = slam::createMap();
  // Runs from an empty file to one that lacks its last byte; the complete file is left out because
  // it loads.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    std::istringstream in(bytes.substr(0, cut));
    bool result = true;
    // On a short stream the reader must return false without throwing. Turning that into an error
    // that names the file is left to loadMap, which is tested below.
    ASSERT_EQ(errorOf([&] { result = slam::readMapBinary(*map, in, false); }), "") << cut;
    ASSERT_FALSE(result) << "a file cut at " << cut << " of " << bytes.size() << " loaded";
  }

  // Through the file entry point: the message names the file, and the key
  // frames before the cut stay.
  const std::string dir = quorvex_test::makeTempDir();
  const std::string path = dir + "/cut.bin";
  {
    std::ofstream out(path, std::ios::binary);
    // Twenty bytes less end the file inside the record of the last key frame. That key frame has
    // been created by then, which is why three are counted after the failure.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() - 20));
  }
  EXPECT_EQ(errorOf([&] { slam::loadMap(*map, path, false); }),
            "Quorvex error: failed to read map from " + path);
  EXPECT_EQ(map->keyFrameCount(), 3u);
  EXPECT_NE(map->findKeyFrame(2), nullptr);
  EXPECT_EQ(errorOf([&] { slam::loadMap(*map, dir + "/absent.bin", false); }),
            "Quorvex error: failed to open " + dir + "/absent.bin for reading");
}

// A small file built field by field, with knobs for the crafted faults.
struct Knobs {
  std::string version = "1.53.2";
  // craft writes four bytes for each table entry whatever is stated here, so another value
  // contradicts the data that follows.
  int32_t descriptorLength = 4;
  // The stated count is separate from the list of ids below, so the two can be made to disagree.
  // The same holds for the map points and the key frames.
  int32_t descriptorCount = 1;
  std::vector<int32_t> tableIds = {1};
  int32_t mapPointCount = 1;
  std::vector<int32_t> mapPointIds = {7};
  // One descriptor reference is written for each map point, however many are claimed here.
  int32_t descriptorsPerPoint = 1;
  // Refers to an id in the descriptor table, not to a position in it. Ids start above 0.
  int32_t descriptorRef = 1;
  int32_t cameraCount = 1;
  int32_t cameraType = 1;
  int32_t parameterCount = 4;
  int32_t keyFrameCount = 2;
  std::vector<int32_t> keyFrameIds = {1, 2};
  // Id of the previous key frame as the second key frame states it, with 0 for none. The first one
  // always states 0.
  int32_t secondPrevious = 1;
  // With 1, a pose and a covariance of the odometry link follow; with any other value craft writes
  // neither.
  int32_t linkFlag = 1;
  int32_t observationCount = 1;
  int32_t observedMapPoint = 7;
  int32_t keyPointCount = 1;
  int32_t loopClosureCount = 1;
  int32_t loopClosureTo = 1;
  // Two positions and two normals are always written. A count of normals has to be 0 or equal to
  // the count of positions.
  int32_t cloudPositions = 2;
  int32_t cloudNormals = 2;
};

class Builder {
 public:
  // Appends the value as it lies in memory, so the type of the argument decides the width in the
  // file. That is why literals are passed as int32_t{0}, 1.0f or 1.0: a wrong suffix would shift
  // everything behind it.
  template <typename T>
  Builder &put(T value) {
    bytes_.append(reinterpret_cast<const char *>(&value), sizeof(T));
    return *this;
  }
  // Sixteen doubles. The identity is the same by rows and by columns, so the crafted file does not
  // depend on the storage order.
  Builder &pose() {
    const Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    bytes_.append(reinterpret_cast<const char *>(m.data()), sizeof(double) * 16);
    return *this;
  }
  // One covariance is 18 floats in the file.
  Builder &covariance() {
    for (int i = 0; i < 18; ++i) put(1.0f);
    return *this;
  }
  const std::string &bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Writes the sections in the order the loader reads them: version, descriptor table, map points,
// cameras, key frames. Nothing is checked and the counts come straight from the knobs, so a
// changed knob goes into the file as it is.
std::string craft(const Knobs &k) {
  Builder b;
  b.put(static_cast<int32_t>(k.version.size()));
  // Each character takes a whole int32, not a byte.
  for (const char c : k.version) b.put(static_cast<int32_t>(c));
  b.put(k.descriptorLength).put(k.descriptorCount);
  for (const int32_t id : k.tableIds) {
    b.put(id);
    for (int i = 0; i < 4; ++i) b.put(static_cast<uint8_t>(id + i));
  }
  b.put(k.mapPointCount);
  for (const int32_t id : k.mapPointIds) {
    b.put(id).put(1.0).put(2.0).put(3.0).put(k.descriptorsPerPoint);
    // The reference into the table, then the direction (0, 0, 1) and the log scale. These are the
    // stored fields of a descriptor; its size has no place here.
    b.put(k.descriptorRef).put(0.0f).put(0.0f).put(1.0f).put(-1.0f);
  }
  // The single camera has id 0, which a load moves to 1000000. The key point further down refers
  // to it by the 0 of the file.
  b.put(k.cameraCount).put(int32_t{0}).pose().put(k.cameraType).put(k.parameterCount);
  for (int i = 0; i < 4; ++i) b.put(100.0 + i);
  b.put(k.keyFrameCount);
  for (std::size_t i = 0; i < k.keyFrameIds.size(); ++i) {
    const bool second = i == 1;
    // Id, time, pose and odometry pose stand at the start of every key frame; the first one then
    // carries zeros for the rest.
    b.put(k.keyFrameIds[i]).put(0.1 * static_cast<double>(i)).pose().pose();
    b.put(second ? k.secondPrevious : int32_t{0}).put(second ? k.linkFlag : int32_t{0});
    if (second && k.linkFlag == 1) b.pose().covariance();
    if (second) {
      b.put(k.observationCount);
      // Depth, flag byte, map point id and number of key points, followed by a single key point on
      // camera 0 at (1, 2).
      b.put(2.0f).put(uint8_t{1}).put(k.observedMapPoint).put(k.keyPointCount);
      b.put(int32_t{0}).put(1.0f).put(2.0f);
      b.put(k.loopClosureCount);
      // A closure names both ends. The start is the key frame whose record it stands in.
      b.put(k.keyFrameIds[i]).put(k.loopClosureTo).pose().covariance();
      b.put(k.cloudPositions);
      for (int p = 0; p < 2; ++p) b.put(1.0f).put(2.0f).put(3.0f);
      b.put(k.cloudNormals);
      for (int p = 0; p < 2; ++p) b.put(0.0f).put(0.0f).put(1.0f);
      b.put(int32_t{0});  // no colours
    } else {
      // No observations, loop closures, positions, normals, colours.
      for (int n = 0; n < 5; ++n) b.put(int32_t{0});
    }
    b.put(int32_t{0});  // four presence bytes: no variables
  }
  return b.bytes();
}

// Shows that the default knobs give a valid file. Without this, a refusal in the next test could
// come from a mistake in craft instead of the fault under test.
TEST(MapFile, CraftedFileLoads) {
  const auto map = load(craft(Knobs()));
  ASSERT_EQ(map->keyFrameCount(), 2u);
  // Compared by address: previous has to point at the key frame held by this very map.
  EXPECT_EQ(map->keyFrame(2).previous, &map->keyFrame(1));
  EXPECT_TRUE(map->hasKeyFrameLink(1, 2));
  EXPECT_TRUE(map->hasObservation(2, 7));
  EXPECT_EQ(map->observation(2, 7).keyPoints.at(0).cameraId, 1000000);
  EXPECT_TRUE(map->hasCamera(1000000));
  EXPECT_TRUE(map->hasLoopClosure(2, 1));
  EXPECT_EQ(map->keyFrame(2).pointCloud->normals.size(), 2u);
  EXPECT_EQ(map->descriptorLength(), 4u);
}

TEST(MapFile, HostileFilesAreRefused) {
  // The largest count the format can state. The file holds one or two records behind it, and
  // multiplied by a record size it no longer fits 32 bits.
  constexpr int32_t huge = std::numeric_limits<int32_t>::max();
  const std::string failed = "Quorvex error: failed to read map from ";
  struct Case {
    const char *name;
    std::function<void(Knobs &)> change;
    std::string error;  // prefix
  };
  const std::vector<Case> cases = {
      {"older version", [](Knobs &k) { k.version = "1.53.1"; }, "Quorvex error: map file "},
      {"negative version length", [](Knobs &k) { k.version = ""; }, ""},
      {"negative descriptor length", [](Knobs &k) { k.descriptorLength = -4; }, failed},
      {"huge descriptor length", [](Knobs &k) { k.descriptorLength = huge; }, failed},
      {"negative descriptor count", [](Knobs &k) { k.descriptorCount = -1; }, failed},
      {"huge descriptor count", [](Knobs &k) { k.descriptorCount = huge; }, failed},
      {"duplicate descriptor id",
       [](Knobs &k) {
         // The count is raised together with the list, so the repeated id is the only fault. The
         // duplicate map point below is built the same way.
         k.descriptorCount = 2;
         k.tableIds = {1, 1};
       },
       failed},
      {"huge map point count", [](Knobs &k) { k.mapPointCount = huge; }, failed},
      {"negative map point count", [](Knobs &k) { k.mapPointCount = -7; }, failed},
      {"duplicate map point",
       [](Knobs &k) {
         k.mapPointCount = 2;
         k.mapPointIds = {7, 7};
       },
       failed},
      {"descriptor id 0", [](Knobs &k) { k.descriptorRef = 0; }, failed},
      {"descriptor id not in the table", [](Knobs &k) { k.descriptorRef = 9; }, failed},
      {"huge descriptors per point", [](Knobs &k) { k.descriptorsPerPoint = huge; }, failed},
      {"camera parameters above 99", [](Knobs &k) { k.parameterCount = 100; }, failed},
      {"negative camera parameters", [](Knobs &k) { k.parameterCount = -1; }, failed},
      {"unknown camera model", [](Knobs &k) { k.cameraType = 9; }, failed},
      {"negative camera model", [](Knobs &k) { k.cameraType = -1; }, failed},
      {"camera parameters not fitting the model", [](Knobs &k) { k.parameterCount = 3; }, failed},
      {"huge camera count", [](Knobs &k) { k.cameraCount = huge; }, failed},
      {"huge key frame count", [](Knobs &k) { k.keyFrameCount = huge; }, failed},
      {"key frame id 0",
       [](Knobs &k) {
         // 0 is the mark for "no previous", so it cannot also be the id of a key frame.
         k.keyFrameIds = {0, 2};
       },
       failed},
      {"duplicate key frame id",
       [](Knobs &k) {
         k.keyFrameIds = {1, 1};
         // Previous and link are switched off, because otherwise the second key frame, now with id
         // 1, would name itself as its predecessor.
         k.secondPrevious = 0;
         k.linkFlag = 0;
       },
       failed},
      {"previous not loaded", [](Knobs &k) { k.secondPrevious = 5; }, failed},
      {"previous with a larger id",
       [](Knobs &k) {
         // Key frame 3 comes first and is loaded when key frame 2 refers to it. What breaks is the
         // rule that the previous id is the smaller one.
         k.keyFrameIds = {3, 2};
         k.secondPrevious = 3;
       },
       failed},
      {"link flag without previous", [](Knobs &k) { k.secondPrevious = 0; }, failed},
      {"link flag 2", [](Knobs &k) { k.linkFlag = 2; }, failed},
      {"absent map point observed", [](Knobs &k) { k.observedMapPoint = 8; }, failed},
      {"observation without key points", [](Knobs &k) { k.keyPointCount = 0; }, failed},
      {"negative key point count", [](Knobs &k) { k.keyPointCount = -3; }, failed},
      {"huge key point count", [](Knobs &k) { k.keyPointCount = huge; }, failed},
      {"huge observation count", [](Knobs &k) { k.observationCount = huge; }, failed},
      {"loop closure to an absent key frame", [](Knobs &k) { k.loopClosureTo = 4; }, failed},
      {"huge loop closure count", [](Knobs &k) { k.loopClosureCount = huge; }, failed},
      {"huge cloud", [](Knobs &k) { k.cloudPositions = huge; }, failed},
      {"negative cloud", [](Knobs &k) { k.cloudPositions = -2; }, failed},
      {"normal count not the position count", [](Knobs &k) { k.cloudNormals = 1; }, failed},
  };
  const std::string dir = quorvex_test::makeTempDir();
  const std::string path = dir + "/crafted.bin";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh defaults for each case, so that changes do not add up from one to the next.
    Knobs knobs;
    c.change(knobs);
    std::string bytes = craft(knobs);
    if (std::string(c.name) == "negative version length") {
      // A string cannot have a negative size, so the length is overwritten in the finished bytes.
      // It is the first int32 of the file.
      const int32_t negative = -6;
      std::memcpy(&bytes[0], &negative, sizeof(negative));
    }
    {
      // The inner block closes the stream, so the file is complete on disk before loadMap opens
      // it. Truncating removes the rest of a longer file from an earlier case.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    auto map = slam::createMap();
    const std::string error = errorOf([&] { slam::loadMap(*map, path, false); });
    // An empty entry in the table stands for the general read failure.
    const std::string expected = c.error.empty() ? failed : c.error;
    EXPECT_THAT(error, testing::StartsWith(expected)) << error;
    if (expected == failed) {
      // For read failures the whole message is fixed, path included. The version message is only
      // matched by its start here, because its full text is checked below.
      EXPECT_EQ(error, failed + path);
    }
  }

  // The version message names the file and the setting that loads it anyway.
  Knobs older;
  older.version = "1.53.1";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string bytes = craft(older);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto refused = slam::createMap();
  EXPECT_EQ(errorOf([&] { slam::loadMap(*refused, path, false); }),
            "Quorvex error: map file " + path +
                ": the map was saved by version 1.53.1 and this is version 1.53.2, which may read "
                "it wrongly; set mapLoadIgnoreVersion: true to load it anyway");
  // The version check is skipped on request.
  const auto map = load(craft(older), true);
  EXPECT_EQ(map->keyFrameCount(), 2u);
}

}  // namespace

}  // namespace map_file_test
