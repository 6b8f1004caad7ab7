// The SLAM handler's per-frame step on the "vio" thread, over a filter with
// a full 20-pose trail and 30 tracked points, with a SLAM that answers at
// once. Every frame becomes a candidate (interval 1) and is scored (window
// 2); every second frame closes the window and, without delay, completes its
// input with the pose trail and pushes it. Counters: ms of a frame that only
// scores a candidate and of one that also builds the trail and pushes it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "../tests/odometry/visual/visual_scene.hpp"
#include "odometry/fusion/point_cloud_handler.hpp"
#include "odometry/session/coordinate_transformer.hpp"
#include "odometry/slam/slam_factory.hpp"
#include "odometry/slam/slam_handler.hpp"
#include "odometry/tracking/ekf_vio_adapter.hpp"
#include "tracker/image/frame_set_config.hpp"
#include "util/bitmap.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class AnsweringSlam final : public slam::Slam {
 public:
  std::shared_ptr<AsyncResult> push(std::shared_ptr<Input> input) override {
    return tryPush(std::move(input));
  }
  std::shared_ptr<AsyncResult> tryPush(std::shared_ptr<Input> input) override {
    ++pushes;
    trailLength = input->poseTrail.size();
    auto handle = std::make_shared<AsyncResult>();
    handle->future = handle->promise.get_future();
    handle->promise.set_value(std::make_shared<Result>());
    return handle;
  }
  void setDebugPublisher(slam::DebugPublisher *) override {}
  int pushes = 0;
  size_t trailLength = 0;
};

void BM_SlamHandlerUpdate(benchmark::State &state) {
  visual_test::Scene scene(21, true, 30);
  odometry::Parameters &p = scene.parameters;
  p.slam.useSlam = true;
  p.slam.keyframeCandidateInterval = 1;
  p.slam.keyframeCandidateSpread = 2;
  p.slam.delayFrames = 0;
  p.slam.waitForResultsFrames = 0;
  odometry::EKFStateIndex store(p);
  scene.fillStore(store);
  std::unique_ptr<visual_test::RecordingEkf> ekf = scene.makeEkf();
  // Time stamps for the trail poses, then the scene's state back.
  const Eigen::VectorXd mean = ekf->mean();
  const Eigen::MatrixXd covariance = ekf->covariance();
  for (int f = 20; f >= 1; --f) {
    ekf->setTime(scene.times[static_cast<size_t>(f)]);
    ekf->augmentTrail(-1);
  }
  ekf->setTime(scene.times[0]);
  ekf->setMean(mean);
  ekf->setCovariance(covariance);
  std::unique_ptr<odometry::EKFVioAdapter> adapter = odometry::EKFVioAdapter::create(*ekf, store);
  std::unique_ptr<odometry::VisualUpdate> visualUpdate = odometry::VisualUpdate::create(p);
  std::unique_ptr<odometry::PointCloudHandler> pointClouds = odometry::PointCloudHandler::create(p);
  odometry::CoordinateTransformer transformer(p);
  transformer.setFrameExtrinsic(Eigen::Matrix4d::Identity());
  odometry::SlamContext context(p, nullptr);

  AnsweringSlam *slam = nullptr;
  odometry::SlamFactory previous = odometry::registerSlamFactory(
      [&slam](const odometry::Parameters &, api::OutputProcessor *) {
        auto made = std::make_unique<AnsweringSlam>();
        slam = made.get();
        return made;
      });
  std::unique_ptr<odometry::SlamHandler> handler =
      odometry::createSlamHandler(context, transformer, *pointClouds);

  std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
  odometry::TrackerControl::Output visualData;
  visualData.tracks = scene.lastTracks;
  const std::vector<std::shared_ptr<util::LidarSample>> noLidar;
  std::shared_ptr<util::Bitmap> image = util::Bitmap::create(16, 16, quorvex::ColorFormat::GRAY);

  double scoreSeconds = 0, pushSeconds = 0;
  int scoreFrames = 0, pushFrames = 0;
  int n = 100;
  for (auto _ : state) {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->resize(1);
    frameSet->reset(scene.times[0], n, config);
    frameSet->index = n;
    frameSet->frames[0]->bitmap = image;
    bool inputCreated = false, lostRequested = false;
    const int before = slam->pushes;
    const Clock::time_point start = Clock::now();
    handler->update(Eigen::Vector3d::Zero(), *ekf, store, *adapter, nullptr, *visualUpdate, 2,
                    std::move(frameSet), noLidar, scene.frames, visualData, true, inputCreated,
                    lostRequested);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (slam->pushes > before) {
      pushSeconds += seconds;
      ++pushFrames;
    } else {
      scoreSeconds += seconds;
      ++scoreFrames;
    }
    ++n;
  }
  state.counters["ms_score_only"] = scoreFrames ? 1e3 * scoreSeconds / scoreFrames : 0;
  state.counters["ms_push_trail"] = pushFrames ? 1e3 * pushSeconds / pushFrames : 0;
  state.counters["trail_poses"] = static_cast<double>(slam->trailLength);
  handler.reset();
  odometry::registerSlamFactory(std::move(previous));
}
BENCHMARK(BM_SlamHandlerUpdate)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
