// Recordings written by the engine's recorder read back by the replay's
// reader: every line kind keeps its values.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parameters/parameters.hpp"
#include "recorder/recorder.hpp"
#include "replay/replay_test_support.hpp"
#include "synthetic/recording_writer.hpp"
#include "synthetic/sequence.hpp"

using odometry::InputRecord;

namespace {

// Off-diagonal entries come from the value-initialised matrix, so they are zero: diagonal(4, 4, 9)
// holds 9 at [2][2] and 0 at [0][1].
quorvex::Matrix3d diagonal(double a, double b, double c) {
  quorvex::Matrix3d m{};
  m[0][0] = a;
  m[1][1] = b;
  m[2][2] = c;
  return m;
}

// Gives the first match in the order the records were read. The reference points into the vector,
// so the vector must not grow while a caller still holds it.
const InputRecord &find(const std::vector<InputRecord> &records,
                        const std::function<bool(const InputRecord &)> &match, const char *what) {
  for (const InputRecord &r : records) {
    if (match(r)) return r;
  }
  ADD_FAILURE() << "no record of " << what;
  // ADD_FAILURE marks the test failed without leaving the function, so something must still be
  // returned. Being static, this empty record outlives the call and the reference stays valid.
  static const InputRecord none;
  return none;
}

}  // namespace

TEST(RecordingRoundTrip, EveryLineKindReadsBackWithItsValues) {
  const std::string folder = quorvex_test::makeTempDir("quorvex-round-trip");
  {
    // The recorder lives only inside this block: it is destroyed at the closing brace, before the
    // reader is pointed at the same folder.
    odometry::Parameters parameters;
    auto recorder = recorder::Recorder::create(folder, parameters);
    recorder->recordAcc(1.0, {0.5, -1.25, 9.75});
    recorder->recordGyro(1.0, {0.01, 0.02, -0.03});
    recorder->recordMagnetometer(1.1, {30, 1, -40});
    recorder->recordWorldMagneticField(1.1, {20, 0, -45});
    recorder->recordAltitude(1.2, 0.1f);
    recorder->recordHeading(1.2, 271.5f);
    recorder->recordSpeed(1.3, 3.5, 0.2);
    recorder->recordBarometer(1.4, 1013.25, 288.5);
    // A second barometer line without a temperature, at its own time, so that an absent optional
    // is checked apart from the present one at 1.4.
    recorder->recordBarometer(1.5, 1013.0, std::nullopt);
    quorvex::InputGlobalPose gps;
    gps.time = 2.0;
    gps.coordinates = {60.17, 24.94, 12.5};
    gps.enuPositionCovariance = diagonal(4, 4, 9);
    gps.kind = quorvex::GlobalPoseKind::GNSS;
    recorder->recordGlobalPose(gps);
    // The copy keeps the coordinates and covariance of the GNSS pose. Time, orientation, its
    // variance and the kind are then changed, so the two lines differ in just those.
    quorvex::InputGlobalPose truth = gps;
    truth.time = 2.1;
    // Components go in as x, y, z, w: this reads back with z 0.6. It has unit length, since 0.36 +
    // 0.64 = 1.
    truth.enuOrientation = {0, 0, 0.6, 0.8};
    truth.enuOrientationVariance = 0.05;
    truth.kind = quorvex::GlobalPoseKind::GROUND_TRUTH;
    recorder->recordGlobalPose(truth);
    quorvex::Pose pose;
    pose.time = 2.2;
    pose.position = {1, 2, 3};
    pose.orientation = {0, 0.6, 0, 0.8};
    recorder->recordExternalPose(pose, diagonal(0.1, 0.2, 0.3), 0.04);
    pose.time = 2.3;
    // The same pose written by name, with no covariances passed. It has to come back in
    // absolutePose, as the line at 2.2 does, and is told from it by its time alone.
    recorder->recordPose("externalPose", pose);
    recorder->recordPoseWgs("external", 2.4, {61, 25, 5}, {0, 0, 0, 1});
    recorder->recordVelocity(2.5, {1.5, -0.5, 0}, diagonal(0.5, 0.5, 1));
    std::vector<quorvex::CameraRayTo3DMatch> points(2);
    points[0] = {{0, 0, 1}, {4, 5, 6}, 0.5};
    points[1] = {{0, 1, 0}, {7, 8, 9}, 0.25};
    recorder->recordVps(2.6, points, 1);
    std::vector<quorvex::CameraRayToWgsMatch> coordinates(1);
    // The negative variance has to come back as the same -1, neither dropped nor replaced.
    coordinates[0] = {{1, 0, 0}, {60, 24, 3}, -1};
    recorder->recordVps(2.7, coordinates, 0);
    const std::vector<quorvex::MonocularFeature> mono = {{5, {10.5f, 20.25f}}, {6, {30, 40}}};
    recorder->recordMonoFeatures(3.0, 640, 480, mono.data(), mono.size());
    // One feature id with a point for each camera: {1, 2} in the first image, {3, 4} in the
    // second.
    const std::vector<quorvex::StereoFeature> stereo = {{9, {1, 2}, {3, 4}}};
    recorder->recordStereoFeatures(3.1, 640, 480, stereo.data(), stereo.size());
    recorder->recordJson({{"time", 3.2}, {"trigger", {{"tag", 17}}}});
    recorder->recordJsonString(R"({"output":{"position":{"x":1}},"time":3.3})");
  }

  const CommandLineParameters parameters;
  auto input = replay_test::reader(folder, parameters);
  std::vector<InputRecord> records;
  // Standard error is captured just while the lines are read, so a warning about any line the
  // recorder wrote fails the test.
  testing::internal::CaptureStderr();
  // One record is refilled on each pass and copied into the vector. All lines are read before the
  // first lookup, so the references taken below stay valid.
  for (InputRecord r; input->next(r);) records.push_back(r);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The block above makes 21 record calls, and one empty record comes before them: 21 + 1 = 22.
  // Stopping here also keeps records[0] within bounds.
  ASSERT_GE(records.size(), 22u);
  EXPECT_TRUE(replay_test::isEmpty(records[0]));

  const InputRecord &acc = find(
      records, [](auto &r) { return r.accelerometer.has_value(); }, "acc");
  EXPECT_EQ(acc.time, 1.0);
  EXPECT_EQ(acc.accelerometer->y, -1.25);
  EXPECT_EQ(find(
                records, [](auto &r) { return r.gyroscope.has_value(); }, "gyro")
                .gyroscope->z,
            -0.03);
  EXPECT_EQ(find(
                records, [](auto &r) { return r.magnetometer.has_value(); }, "mag")
                .magnetometer->z,
            -40);
  EXPECT_EQ(find(
                records, [](auto &r) { return r.worldMagneticField.has_value(); }, "field")
                .worldMagneticField->x,
            20);
  EXPECT_EQ(*find(
                 records, [](auto &r) { return r.altitude.has_value(); }, "altitude")
                 .altitude,
            0.1f);
  EXPECT_EQ(*find(
                 records, [](auto &r) { return r.heading.has_value(); }, "heading")
                 .heading,
            271.5f);
  const InputRecord &speed = find(
      records, [](auto &r) { return r.speed.has_value(); }, "speed");
  EXPECT_EQ(speed.speed->speed, 3.5f);
  // Compared with the float 0.2f although the recorder was handed the double 0.2: the two are
  // different numbers, so the suffix matters.
  EXPECT_EQ(speed.speed->variance, 0.2f);
  // Both barometer lines match this test; the one at 1.4 was written first and is the one found.
  // The other is looked up by its time, which works because the time reads back as exactly 1.5.
  const InputRecord &baro = find(
      records, [](auto &r) { return r.barometer.has_value(); }, "baro");
  EXPECT_EQ(baro.barometer->pressureHectopascals, 1013.25);
  EXPECT_EQ(*baro.barometer->temperatureKelvins, 288.5);
  EXPECT_FALSE(find(
                   records, [](auto &r) { return r.time == 1.5; }, "baro 2")
                   .barometer->temperatureKelvins);

  const InputRecord &g = find(
      records, [](auto &r) { return r.time == 2.0; }, "gps");
  ASSERT_TRUE(g.globalPoseInput);
  EXPECT_EQ(g.globalPoseInput->kind, quorvex::GlobalPoseKind::GNSS);
  EXPECT_EQ(g.globalPoseInput->coordinates.latitude, 60.17);
  EXPECT_EQ(g.globalPoseInput->enuPositionCovariance[2][2], 9);
  // The GNSS pose was given no orientation, which shows after reading as w 0 and variance -1. The
  // ground truth pose below carries both values.
  EXPECT_EQ(g.globalPoseInput->enuOrientation.w, 0);
  EXPECT_EQ(g.globalPoseInput->enuOrientationVariance, -1);
  const InputRecord &t = find(
      records, [](auto &r) { return r.time == 2.1; }, "truth");
  ASSERT_TRUE(t.globalPoseInput);
  EXPECT_EQ(t.globalPoseInput->kind, quorvex::GlobalPoseKind::GROUND_TRUTH);
  EXPECT_EQ(t.globalPoseInput->enuOrientation.z, 0.6);
  EXPECT_EQ(t.globalPoseInput->enuOrientationVariance, 0.05);

  const InputRecord &e = find(
      records, [](auto &r) { return r.time == 2.2; }, "external pose");
  ASSERT_TRUE(e.absolutePose);
  EXPECT_EQ(e.absolutePose->pose.position.z, 3);
  EXPECT_EQ(e.absolutePose->pose.orientation.y, 0.6);
  EXPECT_EQ(e.absolutePose->positionCovariance[1][1], 0.2);
  EXPECT_EQ(e.absolutePose->orientationVariance, 0.04);
  const InputRecord &named = find(
      records, [](auto &r) { return r.time == 2.3; }, "named pose");
  ASSERT_TRUE(named.absolutePose);
  EXPECT_EQ(named.absolutePose->pose.orientation.w, 0.8);
  const InputRecord &wgs = find(
      records, [](auto &r) { return r.time == 2.4; }, "wgs pose");
  ASSERT_TRUE(wgs.globalPoseInput);
  EXPECT_EQ(wgs.globalPoseInput->kind, quorvex::GlobalPoseKind::EXTERNAL);
  EXPECT_EQ(wgs.globalPoseInput->coordinates.longitude, 25);

  const InputRecord &v = find(
      records, [](auto &r) { return r.velocity.has_value(); }, "velocity");
  EXPECT_EQ(v.velocity->velocity.x, 1.5);
  EXPECT_EQ(v.velocity->velocityCovariance[2][2], 1);
  const InputRecord &vps = find(
      records, [](auto &r) { return r.vpsPoints.has_value(); }, "vps");
  EXPECT_EQ(vps.vpsCameraIndex, 1);
  ASSERT_EQ(vps.vpsPoints->size(), 2u);
  EXPECT_EQ(vps.vpsPoints->at(1).point.y, 8);
  EXPECT_EQ(vps.vpsPoints->at(1).variance, 0.25);
  const InputRecord &lla = find(
      records, [](auto &r) { return r.vpsCoordinates.has_value(); }, "vps wgs");
  ASSERT_EQ(lla.vpsCoordinates->size(), 1u);
  EXPECT_EQ(lla.vpsCoordinates->at(0).point.altitude, 3);
  EXPECT_EQ(lla.vpsCoordinates->at(0).variance, -1);

  const InputRecord &m = find(
      records, [](auto &r) { return r.time == 3.0; }, "mono frame");
  ASSERT_TRUE(m.frames);
  // Frames are numbered among themselves, not among all lines: this one follows seventeen other
  // recorded lines and is still 0, and the stereo frame after it is 1.
  EXPECT_EQ(m.frameNumber, 0);
  ASSERT_EQ(m.frames->size(), 1u);
  EXPECT_EQ(m.frames->at(0).width, 640);
  // Only features were recorded, no image, so the frame is marked as lacking its bitmap yet keeps
  // its size and features.
  EXPECT_TRUE(m.frames->at(0).missingBitmap);
  ASSERT_EQ(m.frames->at(0).features.size(), 2u);
  EXPECT_EQ(m.frames->at(0).features[0].point.y, 20.25f);
  EXPECT_EQ(m.frames->at(0).features[1].id, 6);
  const InputRecord &s = find(
      records, [](auto &r) { return r.time == 3.1; }, "stereo frame");
  ASSERT_TRUE(s.frames);
  EXPECT_EQ(s.frameNumber, 1);
  // A single stereo line yields two frames under one record. The second frame holds the second
  // point of the feature, {3, 4}, hence x 3.
  ASSERT_EQ(s.frames->size(), 2u);
  EXPECT_EQ(s.frames->at(1).features.at(0).point.x, 3.0f);
  EXPECT_EQ(find(
                records, [](auto &r) { return r.time == 3.2; }, "trigger")
                .triggerTag,
            17);
  const InputRecord &out = find(
      records, [](auto &r) { return r.jsonLine.has_value(); }, "output");
  // The key `output` comes back as `outputPrevious` with its content unchanged. Parsing both sides
  // makes the comparison independent of key order and spacing.
  EXPECT_EQ(nlohmann::json::parse(*out.jsonLine),
            nlohmann::json::parse(R"({"outputPrevious":{"position":{"x":1}},"time":3.3})"));
}

TEST(RecordingRoundTrip, GeneratedRecordingReadsBackWithItsFrameRate) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  synthetic::SequenceConfig config;
  config.dataDir = quorvex_test::dataDir();
  config.trajectory = synthetic::TrajectoryKind::LOOP;
  config.shape.duration = 10.0;
  config.shape.laps = 1;
  config.start = 2.0;
  config.duration = 2.0;
  config.frameRate = 20.0;
  // Without images the frames still appear in the recording, but with the bitmap missing and no
  // video input, as checked below.
  config.renderImages = false;
  const auto sequence = synthetic::Sequence::create(config);
  const std::string folder = quorvex_test::makeTempDir("quorvex-round-trip") + "/recording";
  synthetic::writeRecordingFolder(*sequence, folder);

  const CommandLineParameters parameters;
  auto input = replay_test::reader(folder, parameters);
  double fps = 0;
  // The scan runs before any record is read and must not use up lines: the loop after it still
  // expects frame 0 first and the full number of frames.
  ASSERT_TRUE(input->scanFrames(fps));
  EXPECT_EQ(fps, 20.0);
  int frames = 0, accelerometer = 0, truth = 0;
  // Starts below every expected frame time, so the strict comparison also holds for the first
  // frame.
  double lastFrameTime = -1;
  for (InputRecord r; input->next(r);) {
    if (r.frames) {
      // Compared before the counter is raised, so numbers must run 0, 1, 2 without a gap or
      // repeat.
      EXPECT_EQ(r.frameNumber, frames);
      EXPECT_EQ(r.frames->size(), 2u);
      EXPECT_TRUE(r.frames->at(0).missingBitmap);
      EXPECT_GT(r.time, lastFrameTime);
      lastFrameTime = r.time;
      ++frames;
    }
    if (r.accelerometer) ++accelerometer;
    // Ground truth has no field of its own here: its lines arrive as raw JSON, and one is expected
    // for each IMU sample.
    if (r.jsonLine) ++truth;
  }
  // Taken from the sequence rather than worked out as 2.0 s × 20 = 40, so the test does not depend
  // on whether the end frame counts.
  EXPECT_EQ(frames, sequence->frameCount());
  EXPECT_EQ(accelerometer, static_cast<int>(sequence->imuSamples().size()));
  EXPECT_EQ(truth, static_cast<int>(sequence->imuSamples().size()));
  EXPECT_EQ(input->videoInputCount(), 0);
}
