// The control object over the EKF session on a rendered stereo sequence,
// fed sample by sample as an application would.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "odometry/control.hpp"
#include "odometry/output/output.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "synthetic/sequence.hpp"
#include "tools/common/evaluation.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/frame_set_config.hpp"
#include "util/bitmap.hpp"

namespace control_end_to_end_test {
namespace {

// Absolute trajectory error (SE3 alignment, metres RMS) the EKF session
// reaches on this sequence with default parameters.
constexpr double ATE_BOUND = 0.01;

// Filled by runSequence: one pose per output in the tracking state, sorted by time, so
// trackingOutputs equals poses.size() once a run is over.
struct RunResult {
  tools::PoseList poses;
  int trackingOutputs = 0;
};

// Engine frame sets over the sequence's images, bound to its rig.
class FrameSetBuilder {
 public:
  // Keeps references to the rig and the parameters, so both must outlive the builder. The one
  // configuration made here is shared by all the frame sets it builds.
  FrameSetBuilder(const synthetic::Rig &rig, const odometry::Parameters &parameters)
      : rig_(rig), parameters_(parameters), config_(tracker::FrameSetConfig::create()) {}

  std::shared_ptr<tracker::FrameSet> build(const synthetic::FrameSet &input) {
    auto set = std::make_shared<tracker::FrameSet>();
    const size_t count = rig_.cameras.size();
    set->resize(count);
    set->reset(input.time, input.index, config_);
    set->inputTime = input.time;
    // Parallel to the set's frames: entry c of both vectors belongs to frames[c], and the camera's
    // index in the rig serves as its identifier.
    std::vector<std::uint64_t> cameras;
    std::vector<Eigen::Matrix4d> imuToCameras;
    for (size_t c = 0; c < count; ++c) {
      tracker::Frame &frame = *set->frames[c];
      const synthetic::RigCamera &camera = rig_.cameras[c];
      frame.present = true;
      frame.camera = camera.model;
      frame.width = camera.width;
      frame.height = camera.height;
      // Shares the rendered pixels (reference counted).
      cv::Mat image = input.images[c];
      frame.bitmap = util::Bitmap::createReference(image);
      cameras.push_back(c);
      imuToCameras.push_back(camera.imuToCamera.matrix());
    }
    // Comes after the loop because it takes the filled frames along with the complete camera and
    // transform lists.
    config_->buildFrameSet(*set, cameras, imuToCameras, {}, parameters_);
    return set;
  }

 private:
  const synthetic::Rig &rig_;
  const odometry::Parameters &parameters_;
  std::shared_ptr<tracker::FrameSetConfig> config_;
};

// Plays the whole sequence through a new control object, so that runs share no control state. The
// parameters are a copy that lives as long as the builder referring to it.
RunResult runSequence(const synthetic::Sequence &sequence, odometry::Parameters parameters) {
  RunResult result;
  // With vioThread on, outputs can arrive on another thread than the one feeding samples, so the
  // callback locks before it touches the result.
  std::mutex mutex;
  const auto callback = [&](const odometry::Output &output) {
    std::lock_guard<std::mutex> lock(mutex);
    // Outputs before tracking starts, or after it is lost, carry no pose worth scoring and would
    // distort the alignment.
    if (odometry::toApiTrackingStatus(output.trackingState) != quorvex::TrackingStatus::TRACKING) {
      return;
    }
    ++result.trackingOutputs;
    const Eigen::Vector4d q = output.orientation();
    tools::TimedPose pose;
    pose.time = output.time;
    pose.position = output.position();
    // Outputs rotate world into IMU coordinates; the evaluation wants body to world.
    pose.orientation = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).conjugate();
    result.poses.push_back(pose);
  };
  {
    // The enclosing block destroys the control object before the poses are sorted and returned,
    // because its callback writes to result and mutex by reference.
    auto control = odometry::Control::create(parameters, callback, nullptr);
    FrameSetBuilder builder(sequence.rig(), parameters);
    synthetic::Sequence::Cursor cursor = sequence.events();
    synthetic::Event event;
    while (cursor.next(event)) {
      if (event.imu) {
        // Both readings of an IMU event go in under the same timestamp, gyroscope first.
        control->addGyro(event.imu->time, event.imu->gyroscope);
        control->addAcc(event.imu->time, event.imu->accelerometer);
      } else {
        control->addFrameSet(builder.build(*event.frames));
        control->pumpFrontEnd();
      }
    }
  }
  std::sort(result.poses.begin(), result.poses.end(),
            [](const tools::TimedPose &a, const tools::TimedPose &b) { return a.time < b.time; });
  return result;
}

class ControlEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both data sets must be present. When one is missing, the test fails if data is required and
    // is skipped otherwise; either macro returns before the sequence is created.
    const std::string dir = quorvex_test::requireDataSet("euroc-v1-01-motion");
    if (dir.empty() || quorvex_test::requireDataSet("euroc-v1-01-start").empty()) {
      if (quorvex_test::dataRequired()) {
        GTEST_FAIL() << quorvex_test::missingDataMessage("euroc-v1-01-motion");
      }
      GTEST_SKIP() << quorvex_test::missingDataMessage("euroc-v1-01-motion");
    }
    synthetic::SequenceConfig config;
    config.dataDir = quorvex_test::dataDir();
    sequence = synthetic::Sequence::create(config);
  }

  void expectAccurate(const RunResult &run) {
    // A short tracked stretch could align well and hide a failure, so more than half the frames
    // must give tracking outputs: with 101 frames, at least 51. A failed assertion leaves only
    // this helper, not the calling test.
    ASSERT_GT(run.trackingOutputs, sequence->frameCount() / 2);
    const tools::AbsoluteError ate =
        tools::absoluteTrajectoryError(run.poses, sequence->truePoses(), tools::Alignment::SE3);
    EXPECT_LT(ate.translation.rms, ATE_BOUND);
    std::printf("ATE %.4f m\n", ate.translation.rms);
  }

  std::unique_ptr<synthetic::Sequence> sequence;
};

// Without the separate thread the outputs must not depend on timing, so times and positions are
// compared exactly, with no tolerance.
TEST_F(ControlEndToEnd, OnTheCallersThreadTwiceIdentically) {
  odometry::Parameters parameters;
  parameters.odometry.vioThread = false;
  const RunResult first = runSequence(*sequence, parameters);
  expectAccurate(first);
  const RunResult second = runSequence(*sequence, parameters);
  // Must stop the test on a mismatch, since the loop indexes both runs by the first one's length.
  ASSERT_EQ(first.poses.size(), second.poses.size());
  for (size_t i = 0; i < first.poses.size(); ++i) {
    EXPECT_EQ(first.poses[i].time, second.poses[i].time);
    EXPECT_EQ(first.poses[i].position, second.poses[i].position) << i;
  }
}

// Holds the threaded run to the same error bound, but does not ask for identical repeats.
TEST_F(ControlEndToEnd, OnTheVioThreadWithBlockingInput) {
  odometry::Parameters parameters;
  parameters.odometry.vioThread = true;
  parameters.odometry.blockingFrameInput = true;
  expectAccurate(runSequence(*sequence, parameters));
}

TEST_F(ControlEndToEnd, ThroughTheFrontEnd) {
  odometry::Parameters parameters;
  parameters.odometry.vioThread = false;
  parameters.odometry.useFrontEnd = true;
  expectAccurate(runSequence(*sequence, parameters));
}

}  // namespace
}  // namespace control_end_to_end_test
