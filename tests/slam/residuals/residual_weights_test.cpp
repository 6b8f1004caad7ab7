// Residual weights from the parameter defaults, their information matrices,
// and the IMU step against closed forms and a real flight.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/residuals/imu_step.hpp"
#include "slam/residuals/residual_weights.hpp"
#include "support/test_support.hpp"

namespace {

// Pins the default weights as literals instead of recomputing them, so a changed default or
// formula shows up under the name of its row. The figures also tell how weights relate:
// combinedNoiseWeight is 10000 times noiseWeightB (535178.9 against 53.5179), and gaugeFixWeight
// is 1000 times gaugeWeight.
TEST(ResidualWeights, DefaultsGiveTheDocumentedWeights) {
  const odometry::Parameters parameters;
  EXPECT_NEAR(slam::ResidualWeights::scale(parameters), 109.914, 1e-3);
  const slam::ResidualWeights w(parameters);
  struct Row {
    const char *name;
    float value;
    double expected;
  };
  const std::vector<Row> rows = {
      {"huberThreshold", w.huberThreshold, 1.5},
      {"residualScale", w.residualScale, 0.012},
      {"gravity", w.gravity, 9.819},
      {"combinedNoiseWeight", w.combinedNoiseWeight, 535178.9},
      {"noiseWeightA", w.noiseWeightA, 3.03268},
      {"noiseWeightB", w.noiseWeightB, 53.5179},
      {"scaledC", w.scaledC, 0.000109914},
      {"scaledD", w.scaledD, 0.0000549569},
      {"velocityWeight", w.velocityWeight, 0.0909804},
      {"accelerometerBiasWeight", w.accelerometerBiasWeight, 0.0909804},
      {"gyroscopeBiasWeight", w.gyroscopeBiasWeight, 90.9804},
      {"gaugeFixWeight", w.gaugeFixWeight, 143.853},
      {"gaugeWeight", w.gaugeWeight, 0.143853},
      {"slamInverseWeight", w.slamInverseWeight, 1000},
      {"velocityOnlyWeight", w.velocityOnlyWeight, 9098042},
  };
  // Rounding to six digits shifts a value by at most 5e-6 of itself, hence a relative tolerance;
  // no absolute one could serve both 0.0000549569 and 9098042.
  for (const Row &row : rows) {
    // The values are given to six significant digits.
    EXPECT_NEAR(row.value, row.expected, std::abs(row.expected) * 5e-6) << row.name;
  }
}

// Compares with formulas after moving three parameters off their defaults. combinedNoiseWeight
// follows the smaller of the two noises: by default that is the one behind noiseWeightB, here it
// becomes imuNoiseStdA.
TEST(ResidualWeights, FollowTheirParameters) {
  odometry::Parameters parameters;
  parameters.odometry.visualUpdateNoise = 0.1;  // halves the scale
  parameters.odometry.imuNoiseStdA = 0.0001;    // now the smaller noise
  parameters.slam.residualSigmaB = 0.01f;
  const double s = slam::ResidualWeights::scale(parameters);
  EXPECT_NEAR(s, 109.914 / 2, 1e-3);
  const slam::ResidualWeights w(parameters);
  // About 1.82 million, where neighbouring floats lie 0.125 apart, so a tolerance of 1.0 still
  // leaves room for a few rounding steps only.
  EXPECT_NEAR(w.combinedNoiseWeight, 10000 / (s * 0.0001), 1.0);
  EXPECT_NEAR(w.noiseWeightA, 1 / (s * 0.0001), 1e-3);
  EXPECT_NEAR(w.gaugeFixWeight, w.gaugeWeight / 0.01f, 1e-4);
}

TEST(ResidualWeights, InformationMatrices) {
  // Braces, because parentheses around odometry::Parameters() would declare a function instead of
  // an object.
  const slam::ResidualWeights w{odometry::Parameters()};
  const auto full = w.velocityBiasInformation();
  const auto velocity = w.velocityInformation();
  for (int r = 0; r < 9; ++r) {
    for (int c = 0; c < 9; ++c) {
      // The diagonal follows the order of the state, three entries each: velocity, gyroscope bias,
      // accelerometer bias.
      const float expectedFull = r != c  ? 0.0f
                                 : r < 3 ? w.velocityWeight
                                 : r < 6 ? w.gyroscopeBiasWeight
                                         : w.accelerometerBiasWeight;
      EXPECT_EQ(full(r, c), expectedFull) << r << "," << c;
      // Only the velocity carries information in this matrix; the six bias rows must be exactly
      // zero.
      EXPECT_EQ(velocity(r, c), r == c && r < 3 ? w.velocityOnlyWeight : 0.0f) << r << "," << c;
    }
  }
  EXPECT_NEAR(full(0, 0), 0.0909804, 1e-6);
  // Index 4 lies in the gyroscope block, a thousand times heavier than the blocks around it, so a
  // block in the wrong place shows here.
  EXPECT_NEAR(full(4, 4), 90.9804, 1e-3);
  EXPECT_NEAR(full(8, 8), 0.0909804, 1e-6);
  EXPECT_TRUE(slam::ResidualWeights::velocityBiasPriorOffset().isZero());
}

// Narrows the readings to the float fields of the sample. The steps therefore see values rounded
// to about seven digits, which the tolerances below allow for.
slam::LinkImuSample sampleOf(const Eigen::Vector3d &gyroscope,
                             const Eigen::Vector3d &accelerometer) {
  slam::LinkImuSample sample;
  for (int i = 0; i < 3; ++i) {
    sample.gyroscope[i] = static_cast<float>(gyroscope[i]);
    sample.accelerometer[i] = static_cast<float>(accelerometer[i]);
  }
  return sample;
}

TEST(ImuStep, RestRotationAndSmallAngles) {
  const slam::ResidualWeights weights{odometry::Parameters()};
  const Eigen::Quaterniond tilt(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, -1, 0.5).normalized()));
  const Eigen::Vector3d gyroBias(0.01, -0.02, 0.03);
  const Eigen::Vector3d accBias(0.1, 0.05, -0.2);
  slam::VelocityBias state;
  state << 0, 0, 0, gyroBias, accBias;

  // At rest: the reading is gravity seen in the body frame plus the bias.
  util::SE3d pose(Eigen::Vector3d(1, 2, 3), tilt);
  // The tilt turns body into world axes, so its conjugate brings the upward gravity reaction into
  // the body frame.
  const Eigen::Vector3d restReading =
      tilt.conjugate() * Eigen::Vector3d(0, 0, weights.gravity) + accBias;
  // One second in 200 steps of 5 ms. If the accelerometer bias, about 0.23 long, were not
  // subtracted, the velocity would end near 0.23 instead of below 1e-5.
  for (int i = 0; i < 200; ++i) {
    slam::integrateImuStep(pose, state, 0.005, sampleOf(gyroBias, restReading), weights);
  }
  EXPECT_LT(state.head<3>().norm(), 1e-5);
  EXPECT_LT((pose.translation - Eigen::Vector3d(1, 2, 3)).norm(), 1e-6);
  // q and -q are the same rotation, so the sign of the dot product is dropped.
  EXPECT_NEAR(std::abs(pose.rotation.dot(tilt)), 1.0, 1e-6);
  // Exact equality: a step reads the biases but must not write them.
  EXPECT_EQ(state.segment<3>(3), gyroBias);
  EXPECT_EQ(state.tail<3>(), accBias);

  // A step from rest leaves the position where it was, whatever the reading.
  slam::VelocityBias still = slam::VelocityBias::Zero();
  util::SE3d moved;
  slam::integrateImuStep(moved, still, 0.1,
                         sampleOf(Eigen::Vector3d::Zero(), Eigen::Vector3d(5, 0, 0)), weights);
  // The position moves with the velocity held before the step, here zero. A term of half the
  // acceleration times dt squared would already give 0.025 along x.
  EXPECT_EQ(moved.translation, Eigen::Vector3d::Zero());
  // 5 * 0.1 = 0.5 along x, and gravity alone along z, as the default pose has no rotation.
  EXPECT_NEAR(still.x(), 0.5, 1e-6);
  EXPECT_NEAR(still.z(), -0.1 * weights.gravity, 1e-6);

  // Rotation increments, series and closed form, against the exact quaternion.
  for (const double rate : {1e-7, 1e-4, 0.5, 3.0}) {
    // With steps of 0.01 s the rates turn by 1e-9, 1e-6, 0.005 and 0.03 rad.
    const Eigen::Vector3d axis = Eigen::Vector3d(0.2, -0.5, 1).normalized();
    util::SE3d turned;
    slam::VelocityBias none = slam::VelocityBias::Zero();
    slam::integrateImuStep(turned, none, 0.01, sampleOf(axis * rate, Eigen::Vector3d::Zero()),
                           weights);
    // The angle is formed in float, like the rate in the sample, so the comparison measures the
    // increment and not the rounding of its input.
    const Eigen::Quaterniond exact(Eigen::AngleAxisd(static_cast<float>(rate) * 0.01f, axis));
    EXPECT_NEAR(turned.rotation.w(), exact.w(), 1e-7) << rate;
    EXPECT_LT((turned.rotation.vec() - exact.vec()).norm(), 1e-7 * std::max(1.0, rate)) << rate;
  }
}

// One row of the EuRoC CSV files: the time in ns and the numbers after it.
struct Row {
  // An integer, because a 19-digit nanosecond time is beyond the 2^53 up to which a double holds
  // every integer.
  int64_t time = 0;
  std::vector<double> values;
};

// A file that cannot be opened gives no rows rather than an error, which the size checks of the
// caller turn into a failure. Header lines start with '#' and are skipped; a field that is not a
// number makes std::stoll or std::stod throw.
std::vector<Row> readCsv(const std::string &path) {
  std::ifstream in(path);
  std::vector<Row> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string field;
    Row row;
    std::getline(fields, field, ',');
    row.time = std::stoll(field);
    while (std::getline(fields, field, ',')) row.values.push_back(std::stod(field));
    rows.push_back(row);
  }
  return rows;
}

TEST(ImuStep, FollowsTheGroundTruthOfARealFlightForOneSecond) {
  QUORVEX_REQUIRE_DATA(data, "euroc-v1-01-motion");
  const auto imu = readCsv(data + "/mav0/imu0/data.csv");
  const auto truth = readCsv(data + "/mav0/gt0/data.csv");
  ASSERT_GT(imu.size(), 400u);
  ASSERT_GT(truth.size(), 100u);

  // Start at a ground-truth row a few seconds in (the rig is moving), with its
  // velocity and biases; integrate the IMU to the row one second later.
  const Row &start = truth[200];
  auto end = std::find_if(truth.begin(), truth.end(),
                          [&](const Row &r) { return r.time >= start.time + 1000000000LL; });
  // Stops the test before end is dereferenced when the truth does not reach a full second further.
  ASSERT_NE(end, truth.end());
  const std::vector<double> &s = start.values;
  // The columns give the quaternion with w first, which is also the argument order of Eigen's
  // constructor.
  util::SE3d pose(Eigen::Vector3d(s[0], s[1], s[2]), Eigen::Quaterniond(s[3], s[4], s[5], s[6]));
  slam::VelocityBias state;
  state << s[7], s[8], s[9], s[10], s[11], s[12], s[13], s[14], s[15];
  const slam::ResidualWeights weights{odometry::Parameters()};
  EXPECT_GT(state.head<3>().norm(), 0.2) << "the rig should be moving here";

  int64_t t = start.time;
  // Sample i is held constant from t until the time of sample i + 1. Since t then moves to the end
  // of that interval, the steps join without gap or overlap.
  for (std::size_t i = 0; i + 1 < imu.size() && t < end->time; ++i) {
    // Intervals that end at or before t lie ahead of the start, so the first one used is the one
    // that contains it, entered partway.
    if (imu[i + 1].time <= t) continue;
    // The last interval is cut at the truth row, so both poses belong to the same instant.
    const int64_t next = std::min(imu[i + 1].time, end->time);
    const std::vector<double> &v = imu[i].values;
    slam::integrateImuStep(
        pose, state, static_cast<double>(next - t) * 1e-9,
        sampleOf(Eigen::Vector3d(v[0], v[1], v[2]), Eigen::Vector3d(v[3], v[4], v[5])), weights);
    t = next;
  }
  // Fails when the IMU rows ran out before the truth row was reached.
  ASSERT_EQ(t, end->time);
  const std::vector<double> &e = end->values;
  const Eigen::Vector3d truePosition(e[0], e[1], e[2]);
  const Eigen::Quaterniond trueOrientation(e[3], e[4], e[5], e[6]);
  EXPECT_LT((pose.translation - truePosition).norm(), 0.1);
  // Normalized first, since angularDistance expects unit quaternions; 0.02 rad is a little over
  // one degree.
  EXPECT_LT(pose.rotation.normalized().angularDistance(trueOrientation), 0.02);
  EXPECT_LT((state.head<3>() - Eigen::Vector3d(e[7], e[8], e[9])).norm(), 0.2);
}

}  // namespace
