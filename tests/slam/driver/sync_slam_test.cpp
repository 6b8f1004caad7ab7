#include "slam/driver/sync_slam.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "parameters/setting_combinations.hpp"
#include "slam/debug/debug_publisher.hpp"
#include "slam/driver/slam_input_stream.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"
#include "slam/map/map_save_watch.hpp"
#include "support/test_support.hpp"
#include "tools/special_files.hpp"
#include "util/checked_file.hpp"
#include "util/save_failure.hpp"
#include "util/static_tables.hpp"
#include "util/statistics.hpp"

namespace sync_slam_test {
namespace {

using slam_input_stream::Stream;

// Records the calls of one map picture after another.
class RecordingPublisher : public slam::DebugPublisher {
 public:
  std::vector<std::string> calls;
  // Key-frame id -> flags, and map-point id -> flags, of the last picture.
  std::map<int, int> keyFrames;
  std::map<int, int> mapPoints;
  // Camera-to-world poses of the last picture's key frames, and the odometry
  // pose of its new key frame.
  std::map<int, Eigen::Matrix4d> keyFramePoses;
  Eigen::Matrix4d odometryPose = Eigen::Matrix4d::Identity();
  // Looks at the map of each picture.
  std::function<void(const slam::Map &)> onMap;

  bool isChannelEnabled(int channel) override {
    calls.push_back("isChannelEnabled " + std::to_string(channel));
    return false;
  }
  void beginMap() override {
    calls.push_back("beginMap");
    keyFrames.clear();
    mapPoints.clear();
    keyFramePoses.clear();
  }
  void publishMap(const slam::Map &map) override {
    calls.push_back("publishMap");
    if (onMap) onMap(map);
  }
  void publishTrackingFrames(const std::vector<const tracker::Frame *> &frames, int) override {
    calls.push_back("publishTrackingFrames " + std::to_string(frames.size()));
  }
  void setLoopClosureStats(const CurrentLoopClosureStats &) override {
    calls.push_back("setLoopClosureStats");
  }
  void setReRecognitionState(int state) override {
    calls.push_back("setReRecognitionState " + std::to_string(state));
  }
  void publishKeyFrame(int id, double, const Eigen::Matrix4d &pose, int flags) override {
    calls.push_back("publishKeyFrame");
    // -2: the odometry pose or the re-recognition estimate.
    if (id >= 0) {
      keyFrames[id] = flags;
      keyFramePoses[id] = pose;
    } else if (flags == slam::DebugPublisher::KEY_FRAME_ODOMETRY_POSE) {
      odometryPose = pose;
    }
  }
  void publishKeyFrameLink(int, int, int kind) override {
    calls.push_back("publishKeyFrameLink " + std::to_string(kind));
  }
  void publishMapPoint(int id, const slam::MapPoint &, int flags) override {
    calls.push_back("publishMapPoint");
    mapPoints[id] = flags;
  }
  void publishLoopClosureLink(const Eigen::Vector3d &, const Eigen::Vector3d &,
                              uint64_t) override {
    calls.push_back("publishLoopClosureLink");
  }
  void endMap() override { calls.push_back("endMap"); }
};

// Records the driver's calls into its mapper.
class FakeMapper : public slam::Mapper {
 public:
  explicit FakeMapper(std::vector<std::string> *calls) : calls(calls) {}
  void addKeyFrame(const slam::Map &, const slam::KeyFrame &keyFrame,
                   const tracker::FrameSet &) override {
    calls->push_back("addKeyFrame " + std::to_string(keyFrame.id));
  }
  void updateKeyFrames(const slam::Map &map) override {
    calls->push_back("updateKeyFrames " + std::to_string(map.keyFrameCount()));
  }
  void updateMesh(std::shared_ptr<const reconstruction::Mesh>) override {
    calls->push_back("updateMesh");
  }
  void triggerCallback(bool final) override {
    calls->push_back(final ? "triggerCallback final" : "triggerCallback");
  }
  void waitForFinalOutput() override { calls->push_back("waitForFinalOutput"); }
  std::vector<std::string> *calls;
};

struct Driver {
  odometry::Parameters parameters;
  Stream stream;
  RecordingPublisher publisher;
  std::vector<std::string> mapperCalls;
  bool withMapper = false;
  bool withPublisher = true;
  std::unique_ptr<slam::SyncSlam> slam;
  slam::Slam::Result result;

  Driver() { parameters.slam.mapSavePath = ""; }

  void create(const slam::Slam::Input &first) {
    slam::MapperFactory makeMapper = [this](slam::Mapper::Listener) -> std::unique_ptr<slam::Mapper> {
      if (!withMapper) return nullptr;
      return std::make_unique<FakeMapper>(&mapperCalls);
    };
    slam = slam::createSyncSlam(parameters, first, nullptr, withPublisher ? &publisher : nullptr,
                                makeMapper);
  }
  // Ring inputs first .. last - 1 (exact odometry).
  void run(int first, int last) {
    for (int n = first; n < last; ++n) {
      auto input = stream.ringInput(n);
      if (!slam) create(*input);
      ASSERT_TRUE(slam->process(*input, result));
    }
  }
};

// The ring pose as an odometry reports it, drifting in heading and position
// (a pose optimiser refuses a pose it cannot improve).
util::SE3d driftedRingPose(int n, int steps) {
  const util::SE3d drift(Eigen::Vector3d(0.004 * n, 0.0, 0.0),
                         Eigen::Quaterniond(Eigen::AngleAxisd(0.002 * n, Eigen::Vector3d::UnitZ())));
  return drift * slam_input_stream::ringPose(n, steps);
}

// Ring inputs first .. last - 1 with drifting odometry.
void runDrifting(Driver &d, int first, int last, int steps) {
  for (int n = first; n < last; ++n) {
    const util::SE3d previous = driftedRingPose(n - 1, steps);
    auto input = d.stream.input(n, slam_input_stream::ringPose(n, steps), driftedRingPose(n, steps),
                                n > 0 ? &previous : nullptr);
    if (!d.slam) d.create(*input);
    ASSERT_TRUE(d.slam->process(*input, d.result));
  }
}

std::unique_ptr<slam::Map> readMap(const std::string &path) {
  auto map = slam::createMap();
  slam::loadMap(*map, path, false);
  return map;
}

std::vector<int> keyFrameIds(const slam::Map &map) {
  std::vector<int> ids;
  for (const auto &entry : map.keyFrames()) ids.push_back(entry.first);
  return ids;
}

TEST(SyncSlamTest, ConstructionErrors) {
  Stream stream;
  odometry::Parameters parameters;
  auto input = stream.ringInput(0);
  parameters.slam.mapLoadPath = "/nonexistent/map.bin";
  EXPECT_EQ(
      quorvex_test::errorOf([&] { slam::createSyncSlam(parameters, *input, nullptr, nullptr); }),
      std::string("Quorvex error: ") + MAP_LOAD_NEEDS_FIXED_MAP);
  parameters.slam.fixedMap = true;
  EXPECT_NE(quorvex_test::errorOf([&] { slam::createSyncSlam(parameters, *input, nullptr, nullptr); })
                .find("failed to open /nonexistent/map.bin for reading"),
            std::string::npos);

  // A map file with a key frame but no map points.
  const std::string dir = quorvex_test::makeTempDir();
  auto map = slam::createMap();
  const double pinhole[4] = {400, 400, 320, 240};
  map->addCamera(0).model = slam::Camera::Model::create(1, pinhole, 4);
  map->addKeyFrame(4);
  slam::saveMap(*map, dir + "/one.bin");
  parameters.slam.mapLoadPath = dir + "/one.bin";
  EXPECT_THAT(
      quorvex_test::errorOf([&] { slam::createSyncSlam(parameters, *input, nullptr, nullptr); }),
      testing::StartsWith("Quorvex error: x:"));

  // Map points without descriptors: nothing could ever be localised in it.
  map->addMapPoint(1).position = Eigen::Vector3d(0, 0, 3);
  map->addObservation(4, 1).keyPoints.push_back({0, 320, 240});
  slam::saveMap(*map, dir + "/blind.bin");
  parameters.slam.mapLoadPath = dir + "/blind.bin";
  EXPECT_EQ(quorvex_test::errorOf([&] { slam::createSyncSlam(parameters, *input, nullptr, nullptr); }),
            "Quorvex error: cannot localise in the map " + dir +
                "/blind.bin: none of its 1 map points has descriptors; make the map again");

  // The first input must have tracking frames.
  odometry::Parameters plain;
  slam::Slam::Input empty = *input;
  empty.frameSet = std::make_shared<tracker::FrameSet>();
  empty.frameSet->config = stream.config;
  EXPECT_THROW(slam::createSyncSlam(plain, empty, nullptr, nullptr), std::out_of_range);
}

TEST(SyncSlamTest, EmptyTrailIsAnInternalError) {
  Driver d;
  d.run(0, 1);
  auto input = d.stream.ringInput(1);
  input->poseTrail.clear();
  EXPECT_THAT(quorvex_test::errorOf([&] { d.slam->process(*input, d.result); }),
              testing::StartsWith("Quorvex error: x:"));
  // The driver goes on with the next input.
  auto next = d.stream.ringInput(2);
  EXPECT_TRUE(d.slam->process(*next, d.result));
}

TEST(SyncSlamTest, ResultOfTrackedInputs) {
  Driver d;
  d.parameters.slam.bundleAdjustEachKeyframe = true;
  // The newest result of a tracked input (an untracked one carries only its
  // own key frame).
  slam::Slam::Result r;
  int newest = -1;
  for (int n = 0; n < 10; ++n) {
    runDrifting(d, n, n + 1, 40);
    if (d.result.keyFrames.size() > 1) {
      r = d.result;
      newest = n;
    }
  }
  ASSERT_GE(newest, 5);
  EXPECT_FALSE(r.numericalFailure);
  EXPECT_TRUE(r.aligned);
  ASSERT_EQ(r.keyFrames.size(), 5u);
  EXPECT_EQ(r.keyFrames[0].frameNumber, newest);
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_LT(r.keyFrames[i].frameNumber, r.keyFrames[i - 1].frameNumber);
  }
  // Key frames and map points stay within the drift of the truth.
  for (const auto &entry : r.keyFrames) {
    const Eigen::Matrix4d truth = slam_input_stream::ringPose(entry.frameNumber).inverse().matrix();
    EXPECT_LT((entry.pose - truth).norm(), 0.1) << entry.frameNumber;
  }
  ASSERT_FALSE(r.mapPoints.empty());
  std::size_t linked = 0;
  for (const auto &point : r.mapPoints) {
    EXPECT_GE(point.trackId, 0);
    EXPECT_LT((point.position - d.stream.points.at(static_cast<std::size_t>(point.trackId))).norm(),
              0.5);
    for (const auto &o : point.observations) {
      const auto &item = r.keyFrames.at(static_cast<std::size_t>(o.first))
                             .observations.at(static_cast<std::size_t>(o.second));
      EXPECT_EQ(&r.mapPoints.at(static_cast<std::size_t>(item.mapPointIndex)), &point);
      ++linked;
    }
  }
  EXPECT_GT(linked, r.mapPoints.size());

  // Every map point, each with its track.
  Driver all;
  all.parameters.slam.outputAllMapPoints = true;
  all.run(0, 3);
  ASSERT_FALSE(all.result.mapPoints.empty());
  // Each with its track (-1 when the creator has none for it).
  std::size_t withTrack = 0;
  for (const auto &point : all.result.mapPoints) {
    ASSERT_GE(point.trackId, -1);
    if (point.trackId < 0) continue;
    ++withTrack;
    EXPECT_LT((point.position - all.stream.points.at(static_cast<std::size_t>(point.trackId))).norm(),
              0.02);
  }
  EXPECT_GT(withTrack, all.result.mapPoints.size() / 2);
}

TEST(SyncSlamTest, RedundantKeyFramesAreRemovedWhenTheirSuccessorArrives) {
  struct Case {
    const char *name;
    Eigen::Vector3d secondOffset;
    double secondTurnDegrees;
    bool secondKept;
  };
  const Case cases[] = {
      {"close and parallel", {0.05, 0, 0}, 0.0, false},
      {"far enough", {0.2, 0, 0}, 0.0, true},
      {"turned away", {0.05, 0, 0}, 40.0, true},
  };
  for (const Case &c : cases) {
    Driver d;
    d.parameters.slam.removeNewestKeyframesAtEnd = 0;
    const util::SE3d first = slam_input_stream::lookingAlong({0, 0, 0}, {0, 1, 0});
    const Eigen::Vector3d forward =
        Eigen::AngleAxisd(c.secondTurnDegrees * M_PI / 180.0, Eigen::Vector3d::UnitZ()) *
        Eigen::Vector3d(0, 1, 0);
    const util::SE3d second = slam_input_stream::lookingAlong(c.secondOffset, forward);
    const util::SE3d third = slam_input_stream::lookingAlong({0.6, 0, 0}, {0, 1, 0});
    const util::SE3d poses[] = {first, second, third};
    for (int n = 0; n < 3; ++n) {
      auto input = d.stream.input(n, poses[n], poses[n], n > 0 ? &poses[n - 1] : nullptr);
      if (!d.slam) d.create(*input);
      d.slam->process(*input, d.result);
    }
    std::vector<int> ids;
    for (const auto &entry : d.publisher.keyFrames) ids.push_back(entry.first);
    EXPECT_EQ(ids, c.secondKept ? std::vector<int>({1, 2, 3}) : std::vector<int>({1, 3})) << c.name;
  }
}

TEST(SyncSlamTest, TeardownSteps) {
  const std::string dir = quorvex_test::makeTempDir();
  {
    // Defaults: the three newest key frames go, nothing is saved.
    Driver d;
    d.withMapper = true;
    d.run(0, 6);
    d.slam.reset();
    const std::vector<std::string> tail(d.mapperCalls.end() - 3, d.mapperCalls.end());
    EXPECT_EQ(tail, std::vector<std::string>(
                        {"updateKeyFrames 3", "triggerCallback final", "waitForFinalOutput"}));
  }
  {
    // A save path alone: saved after the removal, without optimisation.
    Driver d;
    d.parameters.slam.mapSavePath = dir + "/saved.bin";
    d.run(0, 6);
    d.slam.reset();
    EXPECT_EQ(keyFrameIds(*readMap(dir + "/saved.bin")), std::vector<int>({1, 2, 3}));
  }
  {
    // Per input: add, update, trigger; the final adjustment runs with a mapper.
    Driver d;
    d.withMapper = true;
    d.parameters.slam.finalBundleAdjustment = true;
    d.parameters.slam.removeNewestKeyframesAtEnd = 1;
    d.run(0, 2);
    EXPECT_EQ(d.mapperCalls,
              std::vector<std::string>({"addKeyFrame 1", "updateKeyFrames 1", "updateMesh",
                                        "triggerCallback", "addKeyFrame 2", "updateKeyFrames 2",
                                        "updateMesh", "triggerCallback"}));
    d.mapperCalls.clear();
    d.slam.reset();
    EXPECT_EQ(d.mapperCalls, std::vector<std::string>({"updateKeyFrames 1",
                                                       "triggerCallback final",
                                                       "waitForFinalOutput"}));
  }
  {
    // A failing save is reported and the mapper still gets its final output.
    Driver d;
    d.withMapper = true;
    d.parameters.slam.mapSavePath = dir + "/missing/folder/map.bin";
    d.parameters.slam.keyframeJsonPath = dir + "/key_frames.jsonl";
    d.run(0, 5);
    util::SaveFailureCollector failures;
    testing::internal::CaptureStderr();
    d.slam.reset();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_THAT(errors,
                testing::StartsWith("Quorvex ERROR: SLAM teardown, saving the map failed: "))
        << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    // Also handed to whoever ends the run, naming the file; the export was saved.
    ASSERT_FALSE(failures.empty());
    const std::string failure = failures.error().what();
    EXPECT_THAT(failure, testing::StartsWith("Quorvex error: saving the map to " + dir +
                                             "/missing/folder/map.bin failed: "))
        << failure;
    EXPECT_EQ(failure.find("key frames"), std::string::npos) << failure;
    EXPECT_EQ(d.mapperCalls.back(), "waitForFinalOutput");
    std::ifstream json(dir + "/key_frames.jsonl");
    std::string line;
    int lines = 0;
    while (std::getline(json, line)) ++lines;
    EXPECT_EQ(lines, 2);
  }
  {
    // An export the disk refuses (a full device) is a failed save as well,
    // said with the system's reason.
    Driver d;
    const std::string full = tools_test::deviceNode(dir + "/full", 7);
    d.parameters.slam.keyframeJsonPath = full;
    d.run(0, 5);
    util::SaveFailureCollector failures;
    testing::internal::CaptureStderr();
    d.slam.reset();
    const std::string reason = "Cannot write " + full + " (No space left on device).";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quorvex ERROR: SLAM teardown, exporting the key frames failed: " + reason + "\n");
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(std::string(failures.error().what()),
              "Quorvex error: exporting the key frames to " + full + " failed: " + reason);
  }
}

// A map saved without key frames is written as before, and the code that
// saves it says so once, naming the file and why it holds none; a caller
// with a MapSaveWatch open says it instead, by the file's own name (the
// engine may write it under a temporary one). Before, only the command said
// "0 key frames", and a Python or C++ caller had no word of it.
TEST(SyncSlamTest, AMapSavedWithoutKeyFramesIsWarnedAbout) {
  const std::string dir = quorvex_test::makeTempDir();
  const std::string path = dir + "/map.bin";
  const std::string warning = "Quorvex WARN: the map saved to " + path +
                              " holds no key frame, and so nothing to localise in or build on: ";
  const std::string removed =
      "the run made only 2, and removeNewestKeyframesAtEnd (3) removes the newest at its end (a "
      "longer run keeps the older ones)";
  struct Case {
    const char *name;
    int inputs;
    bool watched;
    std::string said;
  };
  for (const Case &c : std::vector<Case>{
           {"the newest removed at the end", 2, false, warning + removed + "\n"},
           {"none made", 0, false, warning + "the run made none\n"},
           {"said by the watch's owner", 2, true, ""},
           {"a map with key frames", 6, false, ""},
       }) {
    SCOPED_TRACE(c.name);
    util::writeFile(path, "earlier\n");
    Driver d;
    d.parameters.slam.mapSavePath = path;
    if (c.inputs == 0) {
      d.create(*d.stream.ringInput(0));
    } else {
      d.run(0, c.inputs);
    }
    std::optional<slam::MapSaveWatch> watch;
    if (c.watched) watch.emplace();
    testing::internal::CaptureStderr();
    d.slam.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
    EXPECT_EQ(keyFrameIds(*readMap(path)).size(), c.inputs == 6 ? 3u : 0u);
    if (watch) {
      ASSERT_EQ(watch->saved().size(), 1u);
      EXPECT_EQ(watch->saved()[0].noKeyFrames, removed);
    }
  }
}

TEST(SyncSlamTest, LoadedMapKeepsItsKeyFramesAcrossRuns) {
  const std::string dir = quorvex_test::makeTempDir();
  {
    Driver d;
    d.parameters.slam.mapSavePath = dir + "/first.bin";
    d.run(0, 8);
  }
  const std::vector<int> loaded = keyFrameIds(*readMap(dir + "/first.bin"));
  ASSERT_EQ(loaded, std::vector<int>({1, 2, 3, 4, 5}));

  // Localisation only against the loaded map, then saved to the same path.
  for (int run = 0; run < 2; ++run) {
    Driver d;
    d.parameters.slam.fixedMap = true;
    d.parameters.slam.mapLoadPath = dir + "/first.bin";
    d.parameters.slam.mapSavePath = dir + "/first.bin";
    d.run(20, 26);
    // New key frames are numbered after the loaded ones.
    EXPECT_GT(d.publisher.keyFrames.rbegin()->first, 5) << run;
    d.slam.reset();
    EXPECT_EQ(keyFrameIds(*readMap(dir + "/first.bin")), loaded) << run;
  }
}

TEST(SyncSlamTest, DebugPictureOfEachInput) {
  Driver d;
  d.run(0, 3);
  const std::vector<std::string> &calls = d.publisher.calls;
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(calls.back(), "endMap");
  const auto begin = std::find(calls.rbegin(), calls.rend(), "beginMap").base() - 1;
  EXPECT_EQ(*(begin + 1), "publishMap");
  EXPECT_EQ(*(begin + 2), "publishTrackingFrames 1");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "beginMap"), 3);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "setReRecognitionState 0"), 3);
  EXPECT_EQ(d.publisher.keyFrames.size(), 3u);
  for (const auto &entry : d.publisher.keyFrames) {
    EXPECT_EQ(entry.second & slam::DebugPublisher::KEY_FRAME_DISCARDED, 0) << entry.first;
  }
  int newPoints = 0;
  std::size_t marked = 0;
  for (const auto &entry : d.publisher.mapPoints) {
    EXPECT_NE(entry.second & slam::DebugPublisher::MAP_POINT_DESCRIPTORS, 0);
    if (entry.second & slam::DebugPublisher::MAP_POINT_NEW_KEY_FRAME) ++newPoints;
    // The key-frame creator marks the map points of the newest input's tracks.
    if (entry.second & slam::DebugPublisher::MAP_POINT_KEY_FRAME_CREATOR) {
      ++marked;
      EXPECT_NE(entry.second & slam::DebugPublisher::MAP_POINT_NEW_KEY_FRAME, 0) << entry.first;
    }
  }
  EXPECT_GT(newPoints, 0);
  EXPECT_EQ(marked, d.stream.ringInput(2)->pointFeatures.size());
  EXPECT_LT(marked, d.publisher.mapPoints.size());

  // A discarded key frame is drawn alone with its flag.
  Driver fixed;
  const std::string dir = quorvex_test::makeTempDir();
  {
    Driver first;
    first.parameters.slam.mapSavePath = dir + "/map.bin";
    first.parameters.slam.removeNewestKeyframesAtEnd = 0;
    first.run(0, 2);
  }
  fixed.parameters.slam.fixedMap = true;
  fixed.parameters.slam.mapLoadPath = dir + "/map.bin";
  fixed.run(20, 21);
  EXPECT_EQ(fixed.publisher.keyFrames.at(3), slam::DebugPublisher::KEY_FRAME_DISCARDED);

  // Nothing without a publisher.
  Driver silent;
  silent.withPublisher = false;
  silent.run(0, 3);
  EXPECT_TRUE(silent.publisher.calls.empty());
}

TEST(SyncSlamTest, LoopClosesAfterTheReturn) {
  // A turn of 60 inputs (6 s), the odometry drifting in heading and position;
  // back at the start the driver recognises the first key frames.
  constexpr int STEPS = 60;
  Driver d;
  d.parameters.slam.bundleAdjustEachKeyframe = true;
  // Frame numbers of the two key frames of each loop closure in the map.
  std::vector<std::pair<int, int>> closures;
  d.publisher.onMap = [&](const slam::Map &map) {
    closures.clear();
    for (const auto &entry : map.keyFrames()) {
      for (const auto &closure : map.loopClosures(entry.first)) {
        const slam::KeyFrame *other = map.findKeyFrame(closure.second.toKeyFrame, true);
        if (other != nullptr) closures.emplace_back(entry.second.frameTag, other->frameTag);
      }
    }
  };
  runDrifting(d, 0, STEPS + 8, STEPS);
  const std::vector<std::string> &calls = d.publisher.calls;
  EXPECT_GT(std::count(calls.begin(), calls.end(), "setReRecognitionState 7"), 0);
  const auto lastPicture = std::find(calls.rbegin(), calls.rend(), "beginMap");
  EXPECT_GT(std::count(calls.rbegin(), lastPicture, "publishLoopClosureLink"), 0);
  // One joins a key frame after the return to one of the first key frames.
  ASSERT_FALSE(closures.empty());
  EXPECT_TRUE(std::any_of(closures.begin(), closures.end(), [&](const std::pair<int, int> &c) {
    return c.first >= STEPS && c.second < 10;
  }));
}

void expectMotion(const util::SE3d &link, int from, int to) {
  const util::SE3d motion =
      slam_input_stream::ringPose(to).inverse() * slam_input_stream::ringPose(from);
  EXPECT_LT((link.translation - motion.translation).norm(), 1e-6) << from << " -> " << to;
  EXPECT_LT(link.rotation.angularDistance(motion.rotation), 1e-6) << from << " -> " << to;
}

TEST(SyncSlamTest, OdometryLinksHoldTheMotionSinceThePreviousKeyFrame) {
  // Each input finishes its link: the next one starts afresh.
  Driver d;
  int links = 0;
  d.publisher.onMap = [&](const slam::Map &map) {
    for (const auto &entry : map.keyFrames()) {
      const slam::KeyFrame &keyFrame = entry.second;
      if (keyFrame.previous == nullptr) continue;
      const slam::KeyFrameLink *link = map.findKeyFrameLink(keyFrame.previous->id, keyFrame.id);
      ASSERT_NE(link, nullptr);
      expectMotion(link->pose, keyFrame.previous->frameTag, keyFrame.frameTag);
      ++links;
    }
  };
  d.run(0, 6);
  EXPECT_EQ(links, 0 + 1 + 2 + 3 + 4 + 5);

  // With a loaded map, key frames that fail tracking are discarded; the next
  // link still spans the motion from the newest key frame of the map.
  const std::string dir = quorvex_test::makeTempDir();
  {
    Driver first;
    first.parameters.slam.mapSavePath = dir + "/map.bin";
    first.parameters.slam.removeNewestKeyframesAtEnd = 0;
    first.run(0, 8);
  }
  Driver fixed;
  fixed.parameters.slam.fixedMap = true;
  fixed.parameters.slam.mapLoadPath = dir + "/map.bin";
  // Input 82 is back at input 2, late enough for re-recognition.
  fixed.run(82, 83);
  ASSERT_EQ(fixed.publisher.keyFrames.count(9), 1u);
  ASSERT_EQ(fixed.publisher.keyFrames.at(9) & slam::DebugPublisher::KEY_FRAME_DISCARDED, 0);
  std::vector<int> spans;
  fixed.publisher.onMap = [&](const slam::Map &map) {
    const slam::KeyFrame *pending = map.pendingKeyFrame();
    ASSERT_NE(pending, nullptr);
    ASSERT_NE(pending->previous, nullptr);
    const slam::KeyFrameLink *link = map.findKeyFrameLink(pending->previous->id, pending->id);
    ASSERT_NE(link, nullptr);
    expectMotion(link->pose, pending->previous->frameTag, pending->frameTag);
    spans.push_back(pending->frameTag - pending->previous->frameTag);
  };
  for (int n = 83; n < 85; ++n) {
    auto input = fixed.stream.ringInput(n);
    input->pointFeatures.clear();
    ASSERT_TRUE(fixed.slam->process(*input, fixed.result));
    EXPECT_EQ(fixed.result.keyFrames.size(), 1u);
  }
  EXPECT_EQ(spans, std::vector<int>({1, 2}));
}

TEST(SyncSlamTest, NumericalFailureIsAWarning) {
  Driver d;
  d.parameters.slam.bundleAdjustEachKeyframe = true;
  // Key frames held to their odometry poses almost rigidly.
  d.parameters.slam.vioAbsolutePriorPositionSigma = 1e-7f;
  runDrifting(d, 0, 3, 40);
  EXPECT_FALSE(d.result.numericalFailure);
  // The odometry rewrites the previous input's pose by 10 m and claims to be
  // certain of the motion: no solution is acceptable.
  const util::SE3d moved = util::SE3d(Eigen::Vector3d(10, 0, 0), Eigen::Quaterniond::Identity()) *
                           driftedRingPose(2, 40);
  auto input = d.stream.input(3, slam_input_stream::ringPose(3), driftedRingPose(3, 40), &moved);
  for (slam::TrailPose &pose : input->poseTrail) pose.uncertainty.setConstant(1e-12);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(d.slam->process(*input, d.result));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: SLAM back-end: numerical error\n");
  EXPECT_TRUE(d.result.numericalFailure);
}

// Degrees between the world vertical as two camera-to-world poses see it.
double tiltDegrees(const Eigen::Matrix4d &a, const Eigen::Matrix4d &b) {
  const Eigen::Vector3d up(0, 0, 1);
  const double cosine = (a.topLeftCorner<3, 3>().transpose() * up)
                            .dot(b.topLeftCorner<3, 3>().transpose() * up);
  return std::acos(std::min(1.0, cosine)) * 180.0 / M_PI;
}

TEST(SyncSlamTest, HeadingAlignmentFollowsTheFirstKeyFramesOnly) {
  // The odometry tilts one more degree about the world x axis with every
  // input. The map takes the odometry's vertical for the first 21 key frames
  // (the default count 20, plus one); afterwards tracking against the map
  // keeps the new key frames off the odometry's vertical, more with each.
  constexpr int STEPS = 40;
  const auto odometry = [](int n) {
    const Eigen::Quaterniond tilt(Eigen::AngleAxisd(n * M_PI / 180.0, Eigen::Vector3d::UnitX()));
    return util::SE3d(Eigen::Vector3d::Zero(), tilt) * slam_input_stream::ringPose(n, STEPS);
  };
  Driver d;
  std::vector<double> tilts;
  for (int n = 0; n < 25; ++n) {
    const util::SE3d previous = odometry(n - 1);
    auto input = d.stream.input(n, slam_input_stream::ringPose(n, STEPS), odometry(n),
                                n > 0 ? &previous : nullptr);
    if (!d.slam) d.create(*input);
    ASSERT_TRUE(d.slam->process(*input, d.result));
    ASSERT_EQ(d.result.keyFrames.size(), static_cast<std::size_t>(std::min(n + 1, 5))) << n;
    tilts.push_back(
        tiltDegrees(d.publisher.keyFramePoses.rbegin()->second, d.publisher.odometryPose));
  }
  for (int n = 0; n < 25; ++n) {
    if (n <= 20) {
      EXPECT_LT(tilts[n], 0.05) << n;
    } else {
      EXPECT_GT(tilts[n], std::max(0.3, tilts[n - 1])) << n;
    }
  }
}

// The replay's SLAM timing statistics advance one frame per input.
TEST(SyncSlamTest, EachInputAdvancesTheSlamStatistics) {
  std::unique_ptr<util::Statistics> &slot = util::statisticsSlot(util::StatisticsSlot::SLAM);
  std::unique_ptr<util::Statistics> saved = std::move(slot);
  slot = std::make_unique<util::Statistics>("SLAM", true);
  Driver d;
  d.run(0, 3);
  EXPECT_EQ(slot->frameCount(), 3.0);
  slot = std::move(saved);
}

}  // namespace
}  // namespace sync_slam_test
