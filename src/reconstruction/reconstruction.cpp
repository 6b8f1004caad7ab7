#include "reconstruction/reconstruction.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "parameters/parameters.hpp"
#include "quorvex/mapping.hpp"
#include "reconstruction/mesh/mesh.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "util/allocator.hpp"
#include "util/earlier_files.hpp"
#include "util/logging.hpp"
#include "util/save_failure.hpp"
#include "util/thread_failure.hpp"
#include "util/util.hpp"

namespace reconstruction {
namespace {

using quorvex::mapping::Frame;
using quorvex::mapping::KeyFrame;
using quorvex::mapping::MapperOutput;

constexpr auto POLL_PERIOD = std::chrono::milliseconds(20);

std::string reason(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// A copy of the frame with its own pixels (packed rows), so that later
// changes to the caller's image do not reach it.
std::shared_ptr<Frame> deepCopy(const Frame &frame) {
  auto copy = std::make_shared<Frame>(frame);
  quorvex::Bitmap &source = const_cast<quorvex::Bitmap &>(*frame.image);
  std::shared_ptr<quorvex::Bitmap> image =
      quorvex::Bitmap::create(source.getWidth(), source.getHeight(), source.getColorFormat());
  // Both views honour their bitmap's row stride; neither converts.
  cv::Mat destination = image->asOpenCV(false);
  source.asOpenCV(false).copyTo(destination);
  copy->image = std::move(image);
  return copy;
}

class AsyncReconstruction final : public Reconstruction {
 public:
  AsyncReconstruction(const odometry::ParametersSlam &parameters,
                      std::unique_ptr<SyncReconstruction> engine)
      : parameters_(parameters),
        syncReconstruction_(std::move(engine)),
        meshPool_("Mesh allocator") {
    // Last: the worker sees only initialised members.
    worker_ = std::thread([this] { threadMain(); });
  }

  ~AsyncReconstruction() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopRequested_ = true;
    }
    worker_.join();
    workerFailure_.reportUnraised();
    // A run given up by its owner saves nothing, without a word.
    if (parameters_.meshSavePath.empty() || util::EarlierFiles::givenUp(parameters_.meshSavePath)) {
      return;
    }
    // A published mesh is saved even when empty: the caller who named the
    // path finds a file. Without one there is nothing to save; say so.
    if (!latestMesh_) {
      util::logWarn("no mesh was made; nothing is saved to %s", parameters_.meshSavePath.c_str());
      return;
    }
    // A destructor never throws: the failure is logged and reported instead.
    try {
      latestMesh_->saveObj(parameters_.meshSavePath);
      if (finalMeshEmpty_) {
        util::logWarn(
            "the final map has no key frames with point clouds; the mesh saved to %s is empty",
            parameters_.meshSavePath.c_str());
      }
    } catch (const std::exception &e) {
      util::logError("saving the mesh to %s failed: %s", parameters_.meshSavePath.c_str(),
                     e.what());
      util::reportSaveFailure("saving the mesh", parameters_.meshSavePath, util::errorReason(e));
    }
  }

  void update(std::shared_ptr<const MapperOutput> output) override {
    std::lock_guard<std::mutex> lock(mutex_);
    workerFailure_.raise();
    if (stopRequested_ || workerEnded_) return;
    // The worker reads the list of a running job without the lock.
    if (jobRunning_) {
      util::logWarn("the dense reconstruction is busy; a mapper output was dropped");
      return;
    }
    pendingKeyFrames_.clear();
    if (!output || !output->map) return;
    int64_t maxId = 0;
    for (const auto &entry : output->map->keyFrames) {
      const KeyFrame &keyFrame = *entry.second;
      const auto stored = keyFrameImages_.find(keyFrame.id);
      if (stored != keyFrameImages_.end()) {
        QUORVEX_ASSERT(keyFrame.frameSet);
        // Other holders of the output may read the pointer at this moment.
        std::atomic_store(&keyFrame.frameSet->rgbFrame, stored->second);
        keyFrameImages_.erase(stored);
      }
      if (keyFrame.id > maxId) maxId = keyFrame.id;
      // A key frame without depth (no depth camera, or stereo depth not
      // asked for) adds nothing to the surface; the mesh leaves it out.
      if (!keyFrame.pointCloud) {
        if (!missingCloudReported_) {
          util::logWarn("key frame %lld has no point cloud; the mesh leaves such key frames out "
                        "(stereo key frames get one with slamKeyFrameStereoDepth, undistortImages "
                        "and pooledFrameInput)",
                        static_cast<long long>(keyFrame.id));
          missingCloudReported_ = true;
        }
        continue;
      }
      pendingKeyFrames_.push_back(keyFrame);
    }
    keyFrameImages_.erase(keyFrameImages_.begin(), keyFrameImages_.upper_bound(maxId));
    // The mesh of a final map without key frames is empty, not whichever
    // earlier job happened to finish last.
    if (output->finalMap && pendingKeyFrames_.empty()) {
      latestMesh_ = std::make_shared<Mesh>();
      // Said once the mesh is saved: a run given up saves none.
      finalMeshEmpty_ = true;
    }
  }

  void addKeyFrame(const KeyFrame &keyFrame) override {
    QUORVEX_ASSERT(keyFrame.frameSet);
    const std::shared_ptr<Frame> frame = std::atomic_load(&keyFrame.frameSet->rgbFrame);
    QUORVEX_ASSERT(frame);
    if (!frame->image) return;
    std::lock_guard<std::mutex> lock(mutex_);
    workerFailure_.raise();
    if (stopRequested_ || keyFrameImages_.count(keyFrame.id) != 0) return;
    keyFrameImages_.emplace(keyFrame.id, deepCopy(*frame));
  }

  std::shared_ptr<const Mesh> getMesh() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return latestMesh_;
  }

  bool isBusy() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return !pendingKeyFrames_.empty();
  }

  void waitUntilDone() override {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // An ended worker will never empty the job.
        workerFailure_.raise();
        if (pendingKeyFrames_.empty() || workerEnded_) return;
      }
      std::this_thread::sleep_for(POLL_PERIOD);
    }
  }

 private:
  // An error of the loop itself (or an exit of the thread) ends the worker;
  // the next update, addKeyFrame or waitUntilDone raises it.
  void threadMain() {
    workerFailure_.guard(
        [this] {
          util::setThreadName("dense reconstruction");
          for (;;) {
            bool idle = true;
            {
              std::lock_guard<std::mutex> lock(mutex_);
              if (stopRequested_) break;
              idle = pendingKeyFrames_.empty();
              if (!idle) jobRunning_ = true;
            }
            if (idle) {
              std::this_thread::sleep_for(POLL_PERIOD);
              continue;
            }
            runJob();
          }
        },
        [this] {
          std::lock_guard<std::mutex> lock(mutex_);
          pendingKeyFrames_.clear();
          jobRunning_ = false;
          workerEnded_ = true;
        });
    std::lock_guard<std::mutex> lock(mutex_);
    workerEnded_ = true;
  }

  // One job; a failure drops it and keeps the previous mesh.
  void runJob() {
    std::exception_ptr error;
    try {
      workMesh_ = meshPool_.next();
      workMesh_->clear();
      // The list stays unchanged during the job: update refuses while it runs.
      syncReconstruction_->integrate(pendingKeyFrames_, *workMesh_);
    } catch (const abi::__forced_unwind &) {
      throw;
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      util::logError("dense reconstruction failed: %s", reason(error).c_str());
      workMesh_.reset();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error) latestMesh_ = workMesh_;
    pendingKeyFrames_.clear();
    jobRunning_ = false;
  }

  const odometry::ParametersSlam &parameters_;
  bool stopRequested_ = false;
  bool workerEnded_ = false;
  bool jobRunning_ = false;
  bool missingCloudReported_ = false;
  std::vector<KeyFrame> pendingKeyFrames_;
  std::map<int64_t, std::shared_ptr<Frame>> keyFrameImages_;
  std::unique_ptr<SyncReconstruction> syncReconstruction_;
  util::Allocator<Mesh> meshPool_;
  std::shared_ptr<Mesh> workMesh_;
  std::shared_ptr<Mesh> latestMesh_;
  // The final map had no key frame with a point cloud: its mesh is empty.
  bool finalMeshEmpty_ = false;
  util::ThreadFailure workerFailure_{"dense reconstruction"};
  std::thread worker_;
  std::mutex mutex_;
};

}  // namespace

Reconstruction::~Reconstruction() = default;

std::unique_ptr<Reconstruction> Reconstruction::create(const odometry::ParametersSlam &parameters) {
  if (!parameters.reconstructionEnabled) return nullptr;
  return create(parameters, SyncReconstruction::create(parameters));
}

std::unique_ptr<Reconstruction> Reconstruction::create(const odometry::ParametersSlam &parameters,
                                                       std::unique_ptr<SyncReconstruction> engine) {
  QUORVEX_ASSERT(engine);
  return std::make_unique<AsyncReconstruction>(parameters, std::move(engine));
}

}  // namespace reconstruction
