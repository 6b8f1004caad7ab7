// The background reconstruction service over a scripted engine: jobs, colour
// frames attached to key frames, the pooled meshes, failures and shutdown.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "key_frame_scenes.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/mesh/mesh.hpp"
#include "reconstruction/reconstruction.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "support/test_support.hpp"
#include "util/earlier_files.hpp"
#include "util/logging.hpp"
#include "util/save_failure.hpp"

namespace {

using quorvex::mapping::Frame;
using quorvex::mapping::KeyFrame;
using quorvex::mapping::MapperOutput;
using reconstruction::Mesh;
using reconstruction::Reconstruction;

// What the scripted engine does and saw.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  bool running = false;
  bool fail = false;
  // The job's key frames give no surface: the mesh stays empty.
  bool noSurface = false;
  int calls = 0;
  std::vector<std::vector<int64_t>> jobs;
  // The first pixel of each key frame's colour image, -1 without one.
  std::vector<std::vector<int>> firstPixels;

  void setHold(bool value) {
    std::lock_guard<std::mutex> lock(mutex);
    hold = value;
    changed.notify_all();
  }
  void setFail(bool value) {
    std::lock_guard<std::mutex> lock(mutex);
    fail = value;
  }
  void waitRunning() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return running; });
  }
};

// Writes one triangle whose first x is the job's number.
class ScriptedEngine final : public reconstruction::SyncReconstruction {
 public:
  explicit ScriptedEngine(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  void integrate(const std::vector<KeyFrame> &keyFrames, Mesh &mesh) override {
    std::unique_lock<std::mutex> lock(script_->mutex);
    ++script_->calls;
    std::vector<int64_t> ids;
    std::vector<int> pixels;
    for (const KeyFrame &k : keyFrames) {
      ids.push_back(k.id);
      const auto rgb = std::atomic_load(&k.frameSet->rgbFrame);
      pixels.push_back(rgb && rgb->image ? rgb->image->getData()[0] : -1);
    }
    script_->jobs.push_back(ids);
    script_->firstPixels.push_back(pixels);
    script_->running = true;
    script_->changed.notify_all();
    script_->changed.wait(lock, [this] { return !script_->hold; });
    script_->running = false;
    EXPECT_TRUE(mesh.empty());
    if (script_->fail) util::throwError("x:83");
    if (script_->noSurface) return;
    mesh.vertices = {{static_cast<float>(script_->calls), 0, 0}, {0, 1, 0}, {0, 0, 1}};
    mesh.faces = {{0, 1, 2}};
  }

 private:
  std::shared_ptr<Script> script_;
};

std::shared_ptr<quorvex::Bitmap> grayImage(uint8_t value) {
  std::shared_ptr<quorvex::Bitmap> image =
      quorvex::Bitmap::create(4, 3, quorvex::ColorFormat::GRAY);
  std::fill(image->getMutableData(), image->getMutableData() + 12, value);
  return image;
}

KeyFrame keyFrame(int64_t id, int pixel = -1) {
  KeyFrame k;
  k.id = id;
  auto frameSet = std::make_shared<key_frame_scenes::TestFrameSet>();
  frameSet->primaryFrame = std::make_shared<Frame>();
  frameSet->rgbFrame = std::make_shared<Frame>();
  if (pixel >= 0) frameSet->rgbFrame->image = grayImage(static_cast<uint8_t>(pixel));
  k.frameSet = frameSet;
  k.pointCloud = std::make_shared<key_frame_scenes::TestPointCloud>(
      std::vector<key_frame_scenes::CloudPoint>{}, false, false);
  return k;
}

std::shared_ptr<const MapperOutput> output(const std::vector<int64_t> &ids, bool final = false) {
  auto out = std::make_shared<MapperOutput>();
  out->map = std::make_shared<quorvex::mapping::Map>();
  for (int64_t id : ids) out->map->keyFrames[id] = std::make_shared<KeyFrame>(keyFrame(id));
  out->finalMap = final;
  return out;
}

struct Service {
  odometry::ParametersSlam parameters;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::unique_ptr<Reconstruction> service;

  explicit Service(const std::string &savePath = "") {
    parameters.meshSavePath = savePath;
    service = Reconstruction::create(parameters, std::make_unique<ScriptedEngine>(script));
  }

  // One job over the ids, run to its end.
  void run(const std::vector<int64_t> &ids) {
    service->update(output(ids));
    service->waitUntilDone();
  }
};

TEST(ReconstructionService, CreatedOnlyWhenEnabled) {
  odometry::ParametersSlam parameters;
  EXPECT_EQ(Reconstruction::create(parameters), nullptr);
  parameters.reconstructionEnabled = true;
  auto service = Reconstruction::create(parameters);
  ASSERT_NE(service, nullptr);
  EXPECT_FALSE(service->isBusy());
  EXPECT_EQ(service->getMesh(), nullptr);
}

TEST(ReconstructionService, JobsPublishMeshes) {
  Service s;
  EXPECT_EQ(s.service->getMesh(), nullptr);
  // A map without key frames starts nothing.
  s.service->update(output({}));
  EXPECT_FALSE(s.service->isBusy());

  s.script->setHold(true);
  s.service->update(output({4, 2, 8}));
  EXPECT_TRUE(s.service->isBusy());
  s.script->waitRunning();
  EXPECT_TRUE(s.service->isBusy());
  EXPECT_EQ(s.service->getMesh(), nullptr);
  // An update during a running job is refused: the job's list stays.
  testing::internal::CaptureStderr();
  s.service->update(output({7}));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::StartsWith("Quorvex WARN: "));
  s.script->setHold(false);
  s.service->waitUntilDone();
  EXPECT_FALSE(s.service->isBusy());
  const std::shared_ptr<const Mesh> first = s.service->getMesh();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->vertices[0][0], 1.0f);
  EXPECT_EQ(s.service->getMesh(), first);
  EXPECT_EQ(s.script->jobs, (std::vector<std::vector<int64_t>>{{2, 4, 8}}));

  s.run({2, 4, 8, 9});
  EXPECT_NE(s.service->getMesh(), first);
  EXPECT_EQ(s.service->getMesh()->vertices[0][0], 2.0f);
  EXPECT_EQ(s.script->calls, 2);
}

TEST(ReconstructionService, ColourFramesAttachToTheirKeyFrames) {
  Service s;
  for (int64_t id : {5, 7, 12}) s.service->addKeyFrame(keyFrame(id, static_cast<int>(id) * 10));
  // The first copy for an id stays; a frame without an image stores nothing.
  s.service->addKeyFrame(keyFrame(5, 99));
  s.service->addKeyFrame(keyFrame(6));
  // The copy is deep: changing the caller's image later does not reach it.
  KeyFrame changing = keyFrame(3, 30);
  s.service->addKeyFrame(changing);
  std::const_pointer_cast<quorvex::Bitmap>(changing.frameSet->rgbFrame->image)
      ->getMutableData()[0] = 77;

  auto first = output({3, 5, 9});
  s.service->update(first);
  s.service->waitUntilDone();
  EXPECT_EQ(s.script->firstPixels.back(), (std::vector<int>{30, 50, -1}));
  // Every holder of the output sees the copy.
  const auto five = std::atomic_load(&first->map->keyFrames.at(5)->frameSet->rgbFrame);
  ASSERT_NE(five->image, nullptr);
  EXPECT_EQ(five->image->getData()[0], 50);

  // 7 was at most 9 and not in the map: dropped; 12 waited.
  s.run({6, 7, 12});
  EXPECT_EQ(s.script->firstPixels.back(), (std::vector<int>{-1, -1, 120}));
  s.run({12});
  EXPECT_EQ(s.script->firstPixels.back(), (std::vector<int>{-1}));
}

TEST(ReconstructionService, KeyFrameWithoutColourFrameIsAnInternalError) {
  Service s;
  KeyFrame k = keyFrame(1, 10);
  k.frameSet->rgbFrame = nullptr;
  try {
    s.service->addKeyFrame(k);
    FAIL() << "no error";
  } catch (const std::runtime_error &e) {
    EXPECT_THAT(std::string(e.what()), testing::StartsWith("Quorvex error: x:")) << e.what();
  }
}

TEST(ReconstructionService, KeyFramesWithoutPointCloudsAreLeftOut) {
  Service s;
  auto withGaps = output({1, 2, 3, 4});
  withGaps->map->keyFrames.at(2)->pointCloud = nullptr;
  withGaps->map->keyFrames.at(4)->pointCloud = nullptr;
  testing::internal::CaptureStderr();
  s.service->update(withGaps);
  s.service->waitUntilDone();
  s.run({5});
  auto none = output({6});
  none->map->keyFrames.at(6)->pointCloud = nullptr;
  s.service->update(none);
  const std::string log = testing::internal::GetCapturedStderr();
  // One warning, and a map of such key frames only starts no job.
  EXPECT_THAT(log, testing::StartsWith("Quorvex WARN: key frame 2 has no point cloud")) << log;
  EXPECT_EQ(log.find("Quorvex WARN:", 1), std::string::npos) << log;
  EXPECT_FALSE(s.service->isBusy());
  EXPECT_EQ(s.script->jobs, (std::vector<std::vector<int64_t>>{{1, 3}, {5}}));
}

TEST(ReconstructionService, FailedJobsKeepThePreviousMesh) {
  Service s;
  s.run({1});
  const auto kept = s.service->getMesh();
  ASSERT_NE(kept, nullptr);
  s.script->setFail(true);
  testing::internal::CaptureStderr();
  s.run({1, 2});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, testing::StartsWith("Quorvex ERROR: ")) << log;
  EXPECT_NE(log.find("x:83"), std::string::npos) << log;
  EXPECT_FALSE(s.service->isBusy());
  EXPECT_EQ(s.service->getMesh(), kept);
  s.script->setFail(false);
  s.run({1, 2, 3});
  EXPECT_NE(s.service->getMesh(), kept);
}

TEST(ReconstructionService, HeldMeshesAreNeverReusedAndAFullPoolIsSurvived) {
  Service s;
  std::vector<std::shared_ptr<const Mesh>> held;
  for (int job = 1; job <= 100; ++job) {
    s.run({job});
    held.push_back(s.service->getMesh());
    ASSERT_NE(held.back(), nullptr);
    ASSERT_EQ(held.back()->vertices[0][0], static_cast<float>(job));
  }
  // Every published mesh is still its own job's.
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i]->vertices[0][0], static_cast<float>(i + 1));
  }
  // All 100 meshes are held: the next job fails and the latest mesh stays.
  testing::internal::CaptureStderr();
  s.run({101});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Quorvex ERROR: "), std::string::npos) << log;
  EXPECT_NE(log.find("Allocator `Mesh allocator` reached max capacity: 100."), std::string::npos)
      << log;
  EXPECT_FALSE(s.service->isBusy());
  EXPECT_EQ(s.service->getMesh(), held.back());
  // Released meshes are taken again.
  held.resize(10);
  s.run({102});
  EXPECT_EQ(s.service->getMesh()->vertices[0][0], 101.0f);
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i]->vertices[0][0], static_cast<float>(i + 1));
  }
}

// The empty mesh is said once it is saved; a run given up by its owner saves
// none and says nothing of it (before, it was said at the final map).
TEST(ReconstructionService, AFinalMapWithoutKeyFramesHasAnEmptyMesh) {
  for (const bool givenUp : {false, true}) {
    SCOPED_TRACE(givenUp ? "run given up" : "run completed");
    const std::string path = quorvex_test::makeTempDir("quorvex-reconstruction-final") + "/m.obj";
    std::string log;
    {
      std::optional<util::EarlierFiles> earlier;
      Service s(path);
      s.run({1});
      ASSERT_FALSE(s.service->getMesh()->empty());
      testing::internal::CaptureStderr();
      s.service->update(output({}, true));
      EXPECT_FALSE(s.service->isBusy());
      ASSERT_NE(s.service->getMesh(), nullptr);
      EXPECT_TRUE(s.service->getMesh()->empty());
      if (givenUp) {
        earlier.emplace(std::vector<util::EarlierFiles::File>{{"meshSavePath", path}},
                        util::EarlierFiles::Start::GIVEN_UP);
      }
      s.service.reset();
      log = testing::internal::GetCapturedStderr();
    }
    if (givenUp) {
      EXPECT_EQ(log, "");
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    EXPECT_EQ(log,
              "Quorvex WARN: the final map has no key frames with point clouds; the mesh "
              "saved to " +
                  path + " is empty\n");
    // The caller who named the path finds the (empty) mesh there.
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
  }
}

// A published mesh is saved even when its key frames gave no surface; with
// no mesh published at all, the path is named in a warning.
TEST(ReconstructionService, AnEmptyMeshIsSavedAndAMissingOneIsSaid) {
  const std::string folder = quorvex_test::makeTempDir("quorvex-reconstruction-empty");
  {
    Service s(folder + "/empty/mesh.obj");
    s.script->noSurface = true;
    s.run({1, 2});
    ASSERT_NE(s.service->getMesh(), nullptr);
    EXPECT_TRUE(s.service->getMesh()->empty());
    testing::internal::CaptureStderr();
    s.service.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  ASSERT_TRUE(std::filesystem::exists(folder + "/empty/mesh.obj"));
  EXPECT_EQ(std::filesystem::file_size(folder + "/empty/mesh.obj"), 0u);
  {
    Service s(folder + "/none/mesh.obj");
    testing::internal::CaptureStderr();
    s.service.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quorvex WARN: no mesh was made; nothing is saved to " + folder + "/none/mesh.obj\n");
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/none"));
  {
    // Without a path nothing is said.
    Service s;
    testing::internal::CaptureStderr();
    s.service.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST(ReconstructionService, DestructionFinishesTheJobAndSavesOnlyWithAPath) {
  const std::string folder = quorvex_test::makeTempDir("quorvex-reconstruction-service");
  {
    // A job running at destruction finishes and its mesh is saved.
    Service s(folder + "/running/mesh.obj");
    s.script->setHold(true);
    s.service->update(output({1}));
    s.script->waitRunning();
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      s.script->setHold(false);
    });
    s.service.reset();
    release.join();
    EXPECT_EQ(s.script->calls, 1);
  }
  EXPECT_TRUE(std::filesystem::exists(folder + "/running/mesh.obj"));
  {
    // No job finished: nothing saved.
    Service s(folder + "/none/mesh.obj");
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/none"));
  {
    Service s;
    s.run({1});
  }
  {
    // A save that fails is reported, not thrown: logged, and handed to the
    // collector of the thread that ends the run, naming the file.
    const std::string blocked = folder + "/file";
    std::ofstream(blocked) << "x";
    Service s(blocked + "/mesh.obj");
    s.run({1});
    util::SaveFailureCollector failures;
    testing::internal::CaptureStderr();
    s.service.reset();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, testing::StartsWith("Quorvex ERROR: ")) << log;
    ASSERT_FALSE(failures.empty());
    EXPECT_THAT(
        std::string(failures.error().what()),
        testing::StartsWith("Quorvex error: saving the mesh to " + blocked + "/mesh.obj failed: "))
        << failures.error().what();
  }
}

}  // namespace
