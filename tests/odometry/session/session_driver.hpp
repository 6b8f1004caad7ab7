// Drives an EKF back end with a synthetic stereo sequence the way a VIO run
// does: IMU samples paired by ImuSampleSync, frame sets built over the rig's
// cameras, everything released by SampleSync on the caller's thread (no
// "vio" thread), each released sample handed to the back end. Shared by the
// session tests and the session benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/back_end.hpp"
#include "odometry/output/output.hpp"
#include "odometry/sync/imu_sample_sync.hpp"
#include "odometry/sync/sample_sync.hpp"
#include "parameters/parameters.hpp"
#include "synthetic/sequence.hpp"
#include "tools/common/evaluation.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/frame_set_config.hpp"
#include "util/bitmap.hpp"

namespace session_driver {

// Tracker frame sets from the sequence's rendered images.
class FrameSetBuilder {
 public:
  FrameSetBuilder(const synthetic::Rig &rig, const odometry::Parameters &parameters)
      : parameters_(parameters), config_(tracker::FrameSetConfig::create()) {
    for (const synthetic::RigCamera &camera : rig.cameras) {
      cameras_.push_back(camera.model);
      imuToCameras_.push_back(camera.imuToCamera.matrix());
    }
  }

  std::shared_ptr<tracker::FrameSet> make(const synthetic::FrameSet &input) {
    auto set = std::make_shared<tracker::FrameSet>();
    set->resize(input.images.size());
    set->reset(input.time, input.index, config_);
    set->inputTime = input.time;
    std::vector<std::uint64_t> cameraList;
    for (std::size_t i = 0; i < input.images.size(); ++i) {
      cameraList.push_back(i);
      tracker::Frame &frame = *set->frames[i];
      frame.camera = cameras_.at(i);
      frame.present = true;
      std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(input.images[i]);
      input.images[i].copyTo(bitmap->asOpenCvMat());
      frame.bitmap = std::move(bitmap);
    }
    config_->buildFrameSet(*set, cameraList, imuToCameras_, {}, parameters_);
    return set;
  }

 private:
  const odometry::Parameters &parameters_;
  std::shared_ptr<tracker::FrameSetConfig> config_;
  std::vector<std::shared_ptr<const tracker::Camera>> cameras_;
  std::vector<Eigen::Matrix4d> imuToCameras_;
};

struct OutputRecord {
  double time = 0;
  int32_t frameNumber = -1;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  // (w, x, y, z), world to IMU.
  Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
  int32_t trackingState = 0;
  size_t poseTrailSize = 0;
  // Frame numbers of the two newest trail poses (-1 when absent).
  int32_t trailFrames[2] = {-1, -1};
  size_t points = 0;
};

// The back end's poses as body-to-world poses for the evaluation.
inline tools::PoseList poseList(const std::vector<OutputRecord> &outputs) {
  tools::PoseList poses;
  for (const OutputRecord &o : outputs) {
    tools::TimedPose pose;
    pose.time = o.time;
    pose.position = o.position;
    pose.orientation =
        Eigen::Quaterniond(o.orientation(0), o.orientation(1), o.orientation(2), o.orientation(3))
            .conjugate()
            .normalized();
    poses.push_back(pose);
  }
  return poses;
}

class Driver {
 public:
  // Called around each back-end call: (sample, before), which may change the
  // sample, and (sample, after).
  using Hook = std::function<void(odometry::SyncedSample &, bool before)>;

  // parameters.odometry.vioThread is switched off.
  Driver(const synthetic::Sequence &sequence, odometry::Parameters &parameters,
         std::unique_ptr<odometry::EkfBackEnd> backEnd)
      : sequence_(sequence),
        parameters_(prepare(parameters)),
        backEnd_(std::move(backEnd)),
        frames_(sequence.rig(), parameters_),
        imuSync_(odometry::ImuSampleSync::create(parameters_)) {
    sync_ = odometry::SampleSync::create(
        parameters_,
        [this](odometry::SyncedSample &sample, const std::vector<slam::PoseSampleMaybeWgs> &,
               const auto &) { return onSample(sample); });
  }

  // Feeds the whole sequence, or its first maxFrames frame sets, in time
  // order (an IMU sample before a frame set of the same time). Frame sets
  // come from `prerendered` when given, else are rendered when reached.
  void run(int maxFrames = -1,
           const std::vector<std::shared_ptr<const synthetic::FrameSet>> *prerendered = nullptr) {
    const std::vector<synthetic::ImuSample> &imu = sequence_.imuSamples();
    const std::vector<double> &frameTimes = sequence_.frameTimes();
    const size_t frameCount =
        maxFrames >= 0 ? std::min(frameTimes.size(), size_t(maxFrames)) : frameTimes.size();
    size_t i = 0, f = 0;
    while (i < imu.size() || f < frameCount) {
      if (i >= imu.size() && f >= frameCount) break;
      if (f >= frameCount || (i < imu.size() && imu[i].time <= frameTimes[f])) {
        // With a frame limit the IMU runs on up to the first frame left out.
        if (f >= frameCount && f < frameTimes.size() && imu[i].time >= frameTimes[f]) break;
        imuSync_->addGyroscope(imu[i].time, imu[i].gyroscope);
        imuSync_->addAccelerometer(imu[i].time, imu[i].accelerometer);
        odometry::ImuSample paired;
        while (imuSync_->popPaired(paired)) sync_->addImu(paired);
        ++i;
      } else {
        const std::shared_ptr<const synthetic::FrameSet> set =
            prerendered ? (*prerendered)[f] : sequence_.renderFrameSet(static_cast<int>(f));
        sync_->addFrameSet(frames_.make(*set));
        ++f;
      }
    }
  }

  odometry::EkfBackEnd &backEnd() { return *backEnd_; }
  std::unique_ptr<odometry::EkfBackEnd> &backEndPointer() { return backEnd_; }
  const std::vector<OutputRecord> &outputs() const { return outputs_; }
  void setHook(Hook hook) { hook_ = std::move(hook); }
  int frameSamples() const { return frameSamples_; }

 private:
  static odometry::Parameters &prepare(odometry::Parameters &parameters) {
    parameters.odometry.vioThread = false;
    return parameters;
  }

  bool onSample(odometry::SyncedSample &sample) {
    if (sample.frameSet) ++frameSamples_;
    if (hook_) hook_(sample, true);
    odometry::outputInit(output_);
    const auto result =
        backEnd_->process(sample, noPoses_, nullptr, std::nullopt, nullptr, output_);
    if (hook_) hook_(sample, false);
    if (result != odometry::BackEnd::NO_OUTPUT) {
      OutputRecord record;
      record.time = output_.time;
      record.frameNumber = output_.tag;
      record.position = output_.position();
      record.orientation = output_.orientation();
      record.trackingState = output_.trackingState;
      record.poseTrailSize = output_.poseTrailSize();
      for (size_t k = 0; k < 2 && k < record.poseTrailSize; ++k) {
        record.trailFrames[k] = output_.poseTrailFrameNumber(k);
      }
      record.points = output_.pointCloud ? output_.pointCloud->size() : 0;
      outputs_.push_back(record);
    }
    return true;
  }

  const synthetic::Sequence &sequence_;
  odometry::Parameters &parameters_;
  std::unique_ptr<odometry::EkfBackEnd> backEnd_;
  FrameSetBuilder frames_;
  std::unique_ptr<odometry::ImuSampleSync> imuSync_;
  std::unique_ptr<odometry::SampleSync> sync_;
  odometry::Output output_;
  const std::vector<slam::PoseSample> noPoses_;
  std::vector<OutputRecord> outputs_;
  Hook hook_;
  int frameSamples_ = 0;
};

}  // namespace session_driver
