// The EKF session with the barometer fusion and a debug publisher, on a
// short run of the rendered stereo sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "odometry/back_end.hpp"
#include "odometry/debug_publisher.hpp"
#include "odometry/ekf.hpp"
#include "odometry/fusion/barometer.hpp"
#include "odometry/session/ekf_session.hpp"
#include "session_driver.hpp"
#include "support/test_support.hpp"
#include "tracker/tracking/debug_api.hpp"

namespace session_fusion_test {
namespace {

// Records the references the session hands over; has a reference after the
// first one.
class RecordingBarometer : public odometry::Barometer {
 public:
  // One recorded call, with the fields in the order of the arguments: addAltitudeReference fills
  // it by position, so reordering the doubles here would silently swap values.
  struct Reference {
    double altitude, time, varianceScale;
    int mode;
  };
  void reset() override { ++resets; }
  void addAltitudeReference(double altitude, double time, double varianceScale, int mode) override {
    references.push_back({altitude, time, varianceScale, mode});
  }
  bool hasReference() const override { return !references.empty(); }
  void process(odometry::SyncedSample &) override {}
  // Stays empty whatever came in, and process() drops its sample, so this double feeds nothing
  // back to the session except hasReference().
  std::optional<odometry::AltitudeSample> lastCorrectedAltitude() const override {
    return std::nullopt;
  }
  void setDebugPublisher(odometry::DebugPublisher *) override {}

  std::vector<Reference> references;
  int resets = 0;
};

struct BarometerRun {
  std::vector<RecordingBarometer::Reference> references;
  // Lowest filter height before each reference, and the first time the
  // session tracked.
  double lowestBeforeReference = std::numeric_limits<double>::infinity();
  // Negative means no output in tracking state was seen; the test checks for that before using the
  // time.
  double firstTracking = -1;
};

BarometerRun runWithBarometer(const synthetic::Sequence &sequence, bool afterClimb, double climb,
                              int frames) {
  odometry::Parameters parameters;
  parameters.odometry.gnssAltitudeOnlyAfterReference = afterClimb;
  parameters.odometry.barometerReferenceClimb = climb;
  // Declared before the driver because the back end gets a raw pointer to it: locals are destroyed
  // in reverse order, so the barometer outlives the back end.
  RecordingBarometer barometer;
  session_driver::Driver driver(sequence, parameters,
                                odometry::EkfBackEnd::create(parameters, nullptr, &barometer));
  BarometerRun run;
  // Called on both sides of the processing of a sample: the altitude has to be attached before it,
  // the results are read after it.
  driver.setHook([&](odometry::SyncedSample &sample, bool before) {
    const auto &session = dynamic_cast<const odometry::Session &>(driver.backEnd());
    // Time * 200 numbers the 5 ms steps, and rounding absorbs floating-point error: 0.050 s gives
    // 10 and gets an altitude, 0.055 s gives 11 and does not.
    if (before) {
      // An altitude input with every tenth sample.
      if (std::lround(sample.imu.time * 200) % 10 == 0) {
        // Apart from the time the input is constant, so a rise in the recorded reference cannot
        // stem from it.
        sample.altitude = odometry::AltitudeSample{sample.imu.time, 0.0f, 0.0};
      }
      return;
    }
    if (driver.backEnd().needsInitialPose()) return;
    // This runs after processing, so the sample that triggers the reference already finds the list
    // filled and its height stays out of the minimum.
    if (barometer.references.empty()) {
      run.lowestBeforeReference = std::min(run.lowestBeforeReference, session.ekf().position().z());
    }
    if (run.firstTracking < 0 && !driver.outputs().empty() &&
        driver.outputs().back().trackingState == 2) {
      run.firstTracking = sample.imu.time;
    }
  });
  driver.run(frames);
  run.references = barometer.references;
  return run;
}

TEST(EkfSessionFusion, BarometerReferenceComesFromTheFilterOnce) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-motion");
  synthetic::SequenceConfig config;
  config.dataDir = quorvex_test::dataDir();
  config.duration = 5.5;
  const auto sequence = synthetic::Sequence::create(config);

  // By default: at the first altitude sample once the session tracks.
  const BarometerRun plain = runWithBarometer(*sequence, false, 5.0, 50);
  ASSERT_GE(plain.firstTracking, 0);
  // Also guards the indexing below. One entry shows that the session stops once hasReference()
  // turns true, though altitudes keep arriving.
  ASSERT_EQ(plain.references.size(), 1u);
  EXPECT_EQ(plain.references[0].mode, 0);
  EXPECT_EQ(plain.references[0].varianceScale, -1.0);
  // Altitudes come every 0.05 s, so the wait is at most one interval: tracking from 1.52 s allows
  // a reference up to 1.57 s.
  EXPECT_LE(plain.references[0].time, plain.firstTracking + 0.05);

  // After a climb: only once the filter height rose that far above its
  // lowest point; never for a climb the run does not make.
  const BarometerRun climbed = runWithBarometer(*sequence, true, 0.2, 100);
  ASSERT_EQ(climbed.references.size(), 1u);
  // With a lowest height of 1.00, the reference must be at 1.15 or above: the climb of 0.2 less a
  // slack of 0.05.
  EXPECT_GE(climbed.references[0].altitude, climbed.lowestBeforeReference + 0.2 - 0.05);
  EXPECT_GT(climbed.references[0].time, plain.references[0].time);
  // Same climb and frame count as the first run, which did get a reference, so the flag alone
  // makes the difference.
  EXPECT_TRUE(runWithBarometer(*sequence, true, 5.0, 50).references.empty());
}

// Counts what the session publishes.
struct CountingPublisher : odometry::DebugPublisher {
  void publishFrame(double, const odometry::VioAdapter &, const tracker::FrameSet &,
                    std::shared_ptr<const vps::AltitudeService>) override {
    ++frames;
  }
  void publishPose(double, const Eigen::Vector3d &, const Eigen::Vector4d &) override { ++poses; }
  void publishState(const Eigen::VectorXd &mean, const Eigen::MatrixXd &covariance) override {
    // Adds 1 only when the sizes agree; a mismatched covariance shows up as a missing state in the
    // test's count.
    states += mean.size() == covariance.rows();
  }
  void publishImu(double, const Eigen::Vector3f &, const Eigen::Vector3f &acceleration) override {
    ++imu;
    lastAcceleration = acceleration;
  }
  // Runs the callback at once on the one shared record, so later calls overwrite the fields they
  // set.
  void publish(std::function<void(Output &)> record) override { record(times); }
  int frames = 0, poses = 0, states = 0, imu = 0;
  Eigen::Vector3f lastAcceleration = Eigen::Vector3f::Zero();
  Output times;
};

TEST(EkfSessionFusion, DebugPublisherSeesFramesPosesAndImu) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-motion");
  synthetic::SequenceConfig config;
  config.dataDir = quorvex_test::dataDir();
  config.duration = 3.0;
  const auto sequence = synthetic::Sequence::create(config);
  odometry::Parameters parameters;
  CountingPublisher publisher;
  odometry::DebugAPI api(&publisher);
  session_driver::Driver driver(*sequence, parameters,
                                odometry::EkfBackEnd::create(parameters, nullptr, nullptr));
  // Connected before the run, or the counts would miss the first samples.
  driver.backEnd().connectDebugAPI(api);
  driver.run(30);
  const int outputs = static_cast<int>(driver.outputs().size());
  // A frame may be published without giving an output, hence the lower bound; poses and states
  // must match the outputs one to one.
  EXPECT_GE(publisher.frames, outputs);
  EXPECT_EQ(publisher.poses, outputs);
  EXPECT_EQ(publisher.states, outputs);
  // Counts the gaps between outputs, at ten samples each: 25 outputs need more than 240 IMU calls.
  EXPECT_GT(publisher.imu, 10 * (outputs - 1));
  EXPECT_GT(publisher.times.frameTime, 0.0);
  // In world axes: the specific force points up, about g.
  EXPECT_LT((publisher.lastAcceleration - Eigen::Vector3f(0, 0, 9.819f)).norm(), 3.0f);
}

}  // namespace
}  // namespace session_fusion_test
