#include "aft/driver/sync_vio.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "aft/alignment/absolute_pose_aligner.hpp"
#include "aft/bridge/slam_back_end.hpp"
#include "aft/bridge/sync_slam.hpp"
#include "aft/culling/vio_map_culling.hpp"
#include "aft/driver/sync_slam_base.hpp"
#include "aft/key_frames/update_cadence.hpp"
#include "aft/output/debug_map_publishing.hpp"
#include "aft/output/output_converter.hpp"
#include "odometry/debug_publisher.hpp"
#include "odometry/output/output.hpp"
#include "parameters/parameters.hpp"
#include "slam/debug/debug_publisher.hpp"
#include "tracker/tracking/debug_api.hpp"
#include "util/logging.hpp"

namespace aft {

bool adjustsOnStep(std::uint64_t step, std::int32_t interval) {
  if (interval <= 0) return true;
  return (step - 1) % static_cast<std::uint64_t>(interval) == 0;
}

bool waitsForSlamOnStep(std::uint64_t step, std::uint32_t interval) {
  return interval == 0 || step % interval == 0;
}

namespace {

// Longest a tracking window may run without a solvable adjustment (too few
// map points seen twice) before it reports tracking lost: on the IMU alone
// its velocity, and with it the position, drifts without bound.
constexpr double MAX_UNCONSTRAINED_TIME = 0.5;

// The VIO side's copy: absolute poses only once the map is aligned, a look
// back of the whole window, the slice and solver limits of the VIO
// adjustment.
odometry::Parameters vioParameters(const odometry::Parameters &given) {
  odometry::Parameters p = given;
  odometry::ParametersSlam &s = p.slam;
  s.useFactorGraphBackEnd = true;
  s.localBaLookBack = p.odometry.cameraTrailLength;
  s.vioBaMaxMapPoints =
      static_cast<std::uint32_t>(std::max(0, p.odometry.maxTriangulatedTracksPerFrame));
  s.solverMaxIterations = s.factorRecoveryMaxIterations;
  s.solverTimeLimit = s.slamValue610;
  s.singlePrecisionSolver = s.slamFlag609;
  s.slamCount666 = 0;
  return p;
}

// A fixed offset of exactly three values, else none.
std::array<float, 3> offset(const std::vector<double> &values) {
  if (values.size() != 3) return {0.0f, 0.0f, 0.0f};
  return {static_cast<float>(values[0]), static_cast<float>(values[1]),
          static_cast<float>(values[2])};
}

class SyncVioImpl : public slam::SlamAft, public SyncSlamBase {
 public:
  SyncVioImpl(const odometry::Parameters &parameters, slam::DebugPublisher *vioPublisher,
              slam::DebugPublisher *slamPublisher, std::unique_ptr<SyncSlam> slamSide)
      : SyncSlamBase(vioParameters(parameters), vioPublisher, true),
        accelerometerOffset(offset(parameters.odometry.initialAccelerometerBias)),
        gyroscopeOffset(offset(parameters.odometry.initialGyroscopeBias)) {
    if (parameters.slam.useSlam) {
      slamBackEnd = slamSide ? createSlamBackEnd(parameters, std::move(slamSide))
                             : createSlamBackEnd(parameters, slamPublisher);
    }
    vioMapCulling = createVioMapCulling(this->parameters,
                                        slamBackEnd ? &slamBackEnd->sharedVariables() : nullptr);
    outputConverter = createOutputConverter(*keyFrameCreator);
  }

  // Without a SLAM side the calibration result is written here; with one,
  // the SLAM side writes it after its final adjustment.
  ~SyncVioImpl() override {
    const odometry::ParametersSlam &p = parameters.slam;
    if (slamBackEnd || !calibrationValidator) return;
    guardedTeardownStep("the calibration validation", [&] {
      if (!parameters.calibrationJson.empty() &&
          (p.optimizeCameraPosition || p.optimizeCameraOrientation)) {
        calibrationValidator->finish();
      }
    });
  }

  bool beginStep(const ImuInput &input, Eigen::Vector3d &predictedPosition,
                 Eigen::Vector4d &predictedOrientation) override {
    keyFramePending = true;
    sample = input;
    const bool startReading = sample.startAccelerometer != std::array<float, 3>{};
    for (int i = 0; i < 3; ++i) {
      sample.gyroscope[i] -= gyroscopeOffset[i];
      sample.accelerometer[i] -= accelerometerOffset[i];
      if (startReading) sample.startAccelerometer[i] -= accelerometerOffset[i];
    }
    if (!sample.hasFrame) keyFramePending = false;
    if (!keyFrameCreator->processSample(*map, sample)) {
      keyFramePending = false;
      return false;
    }
    outputConverter->currentPose(*map->pendingKeyFrame(), predictedPosition, predictedOrientation);
    return true;
  }

  bool process(const Input &input, odometry::Output &output) override {
    outputConverter->resetOutput(output);
    if (!keyFramePending) return false;
    keyFramePending = false;
    const bool failed = !step(input);
    if (map->keyFrameCount() == 0) return true;
    const slam::KeyFrame &newest = map->keyFramesReversed().begin()->second;
    outputConverter->convert(*map, newest, sample.gyroscope, sample.accelerometer, initialized,
                             failed, output);
    if (debugPublisher != nullptr) {
      slam::DebugMapSources sources;
      sources.keyFrameCreator = keyFrameCreator.get();
      sources.sharedVariables = slamBackEnd ? &slamBackEnd->sharedVariables() : nullptr;
      sources.frameSet = input.frameSet.get();
      slam::publishDebugMap(*debugPublisher, *map, newest, debugObservations, *bundleAdjuster,
                            sources);
    }
    return true;
  }

 private:
  // One VIO update; false when it failed.
  bool step(const Input &input) {
    ++stepCount;
    keyFrameCreator->completeKeyFrame(*map, input);
    map->commitPendingKeyFrame();

    const bool waiting =
        slamBackEnd &&
        slamCadence.due(waitsForSlamOnStep(stepCount, parameters.slam.keyframeCandidateInterval),
                        input.frameSet->time);
    if (slamBackEnd) {
      bool abort = false;
      const bool applied = slamBackEnd->fetchResponses(*map, waiting, abort);
      if (abort) return false;
      if (applied) vioMapCulling->syncFirstEstimates(*map);
    } else {
      addAbsolutePoseFactor(*map, input, absolutePoseSamples, parameters);
      for (const auto &entry : absolutePoseSamples) {
        if (map->findKeyFrame(entry.first) == nullptr) continue;
        slam::KeyFrameVariable *variable =
            map->findKeyFrameVariable(entry.first, slam::KeyFrameVariable::ABSOLUTE_POSE);
        if (variable == nullptr) variable = &map->addKeyFrameVariable(entry.first);
        *variable = slam::KeyFrameVariable(entry.second);
      }
      absolutePoseSamples.clear();
      alignToAbsolutePoses();
    }

    if (!vioMapCulling->cull(*map)) {
      // The key frame stays and the next step tries again; the output shows
      // this step as lost, and the log says why.
      util::logWarn("VIO window culling failed at step %llu, the key frame is kept",
                    static_cast<unsigned long long>(stepCount));
      return false;
    }

    bool adjusted = false;
    if (adjustsOnStep(stepCount, parameters.odometry.visualUpdateFrameInterval)) {
      fixedKeyFrames.clear();
      if (slamBackEnd) {
        for (const slam::VariableId &variable : slamBackEnd->fixedKeyFrames()) {
          if (map->findKeyFrame(variable.id) != nullptr) fixedKeyFrames.push_back(variable.id);
        }
      }
      MapOptimizationArgs args;
      args.kind = 2;
      args.fixedKeyFrames = &fixedKeyFrames;
      const slam::BundleAdjuster::Status status = optimizeMap(args);
      if (status == slam::BundleAdjuster::FAILED) return false;
      adjusted = status == slam::BundleAdjuster::SUCCESS;
      const double time = input.frameSet->time;
      if (!initialized || !bundleAdjuster->selectionWasTooSmall()) lastConstrainedTime = time;
      const bool wasStarved = starved;
      starved = time - lastConstrainedTime > MAX_UNCONSTRAINED_TIME;
      if (starved && !wasStarved) {
        util::logWarn("the VIO window has had too few map points for %.2f s: tracking lost",
                      time - lastConstrainedTime);
      }
    }
    // Nothing of a starved window goes to the SLAM side.
    if (starved) return false;

    if (slamBackEnd) {
      addAbsolutePoseFactor(*map, input, absolutePoseSamples, parameters);
      if (waiting && slamBackEnd->sendUpdates(*map, input.frameSet, absolutePoseSamples) &&
          adjusted) {
        initialized = true;
      }
    } else if (adjusted) {
      initialized = true;
    }
    return true;
  }

  std::uint64_t stepCount = 0;
  UpdateCadence slamCadence;
  // Frame time of the last adjustment with enough map points to solve (or
  // of the last one before tracking began), and whether the last adjustment
  // came more than MAX_UNCONSTRAINED_TIME after it.
  double lastConstrainedTime = 0.0;
  bool starved = false;
  bool initialized = false;
  bool keyFramePending = false;
  // The last sample, fixed offsets removed.
  ImuInput sample;
  std::array<float, 3> accelerometerOffset;
  std::array<float, 3> gyroscopeOffset;
  std::unique_ptr<SlamBackEnd> slamBackEnd;
  std::unique_ptr<VioMapCulling> vioMapCulling;
  std::unique_ptr<OutputConverter> outputConverter;
  std::vector<int32_t> fixedKeyFrames;
  AbsolutePoseTable absolutePoseSamples;
};

}  // namespace

std::unique_ptr<slam::SlamAft> createSyncVioWithPublishers(
    const odometry::Parameters &parameters, slam::DebugPublisher *vioPublisher,
    slam::DebugPublisher *slamPublisher, std::unique_ptr<SyncSlam> slamSide) {
  return std::make_unique<SyncVioImpl>(parameters, vioPublisher, slamPublisher,
                                       std::move(slamSide));
}

std::unique_ptr<slam::SlamAft> createSyncVio(const odometry::Parameters &parameters,
                                             api::OutputProcessor *, odometry::DebugAPI *debugApi) {
  slam::DebugPublisher *vioPublisher = nullptr;
  slam::DebugPublisher *slamPublisher = nullptr;
  if (debugApi != nullptr) {
    // An application that wants the VIO window drawn gives an odometry
    // publisher that is a SLAM map publisher too.
    vioPublisher = dynamic_cast<slam::DebugPublisher *>(debugApi->publisher);
    slamPublisher = debugApi->slamPublisher();
  }
  return createSyncVioWithPublishers(parameters, vioPublisher, slamPublisher);
}

}  // namespace aft
