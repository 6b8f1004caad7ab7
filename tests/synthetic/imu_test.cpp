// Synthesised IMU samples: integrating them reproduces the trajectory, the
// noise has the densities asked for, and the samples of the real EuRoC flight
// agree with those synthesised from its ground truth.
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "synthetic/imu.hpp"
#include "synthetic/trajectory.hpp"

namespace {

using synthetic::BodyState;
using synthetic::ImuSample;

// In m/s^2. The integrator subtracts it and the synthesiser is given the same value; a mismatch of
// 0.01 would put the velocity off by 0.01 m/s after one second, five times the bound below.
constexpr double GRAVITY = 9.819;

// Position and velocity in the world frame and the body-to-world rotation. The same struct also
// carries their time derivatives, and then q is four plain coefficients, not a unit rotation.
struct Navigation {
  Eigen::Vector3d p, v;
  Eigen::Quaterniond q;
};

// Derivative of the navigation state under body rate w and specific force f.
Navigation derivative(const Navigation &s, const Eigen::Vector3d &w, const Eigen::Vector3d &f) {
  Navigation d;
  d.p = s.v;
  // The specific force is turned into the world frame before gravity is taken off: a level body at
  // rest measures (0, 0, 9.819) and gets zero acceleration.
  d.v = s.q * f - Eigen::Vector3d(0, 0, GRAVITY);
  // The rate is in the body frame, so its pure quaternion multiplies from the right; the left side
  // would treat it as a world-frame rate.
  d.q.coeffs() = 0.5 * (s.q * Eigen::Quaterniond(0, w.x(), w.y(), w.z())).coeffs();
  return d;
}

// One Euler step of length h along d, used for the RK4 stages. The quaternion is left slightly off
// unit length here; integrate() normalises after each full step.
Navigation step(const Navigation &s, const Navigation &d, double h) {
  Navigation out;
  out.p = s.p + h * d.p;
  out.v = s.v + h * d.v;
  out.q.coeffs() = s.q.coeffs() + h * d.q.coeffs();
  return out;
}

// Classic RK4 between consecutive samples, the midpoint inputs their mean.
Navigation integrate(const BodyState &initial, const std::vector<ImuSample> &samples) {
  Navigation s{initial.position, initial.velocity, initial.orientation};
  // Written as k + 1 < size so that an empty list does not wrap around; with no or one sample the
  // initial state comes back unchanged.
  for (size_t k = 0; k + 1 < samples.size(); ++k) {
    // The step comes from the time stamps, not from a configured rate, so uneven spacing is
    // integrated correctly too.
    const double h = samples[k + 1].time - samples[k].time;
    const Eigen::Vector3d w0 = samples[k].gyroscope, w1 = samples[k + 1].gyroscope;
    const Eigen::Vector3d f0 = samples[k].accelerometer, f1 = samples[k + 1].accelerometer;
    const Eigen::Vector3d wm = 0.5 * (w0 + w1), fm = 0.5 * (f0 + f1);
    const Navigation k1 = derivative(s, w0, f0);
    const Navigation k2 = derivative(step(s, k1, h / 2), wm, fm);
    const Navigation k3 = derivative(step(s, k2, h / 2), wm, fm);
    const Navigation k4 = derivative(step(s, k3, h), w1, f1);
    // Weights 1, 2, 2, 1 over 6. All four slopes were taken from the old s, so p, v and q may be
    // updated one after the other here.
    s.p += h / 6 * (k1.p + 2 * k2.p + 2 * k3.p + k4.p);
    s.v += h / 6 * (k1.v + 2 * k2.v + 2 * k3.v + k4.v);
    s.q.coeffs() += h / 6 * (k1.q.coeffs() + 2 * k2.q.coeffs() + 2 * k3.q.coeffs() + k4.q.coeffs());
    // Adding coefficients leaves the unit sphere a little at each step; without this the length
    // error would build up and scale the rotated force.
    s.q.normalize();
  }
  return s;
}

TEST(SyntheticImu, NoiseFreeSamplesIntegrateToTheTrajectory) {
  synthetic::ShapeConfig shape;
  shape.duration = 10.0;
  std::vector<std::pair<std::string, std::shared_ptr<const synthetic::Trajectory>>> cases = {
      {"figure of eight", synthetic::createFigureEight(shape)},
      {"loop", synthetic::createLoop(shape)}};
  const std::string dir = quorvex_test::requireDataSet("euroc-v1-01-motion");
  // Reports the missing recording but goes on, so the two generated shapes are still checked. The
  // macro used in the other tests would leave the test here.
  if (dir.empty() && quorvex_test::dataRequired())
    ADD_FAILURE() << quorvex_test::missingDataMessage("euroc-v1-01-motion");
  if (!dir.empty()) {
    cases.emplace_back("euroc",
                       synthetic::createSplineTrajectory(
                           synthetic::readEurocGroundTruth(dir + "/mav0/gt0/data.csv").samples));
  }
  synthetic::ImuConfig config;
  config.noise = false;
  config.gravity = GRAVITY;
  for (const auto &[name, trajectory] : cases) {
    // Each start leaves room for one second of motion: 6.5 + 1 stays inside the 10 s shapes, and
    // the recorded flight is sampled further in.
    for (double start :
         name == "euroc" ? std::vector<double>{10.0, 30.0} : std::vector<double>{3.0, 6.5}) {
      SCOPED_TRACE(name + " from " + std::to_string(start));
      const std::vector<ImuSample> samples =
          synthetic::synthesizeImu(*trajectory, start, start + 1.0, config);
      // One second at 200 samples per second is 200 intervals, and both end points are included.
      ASSERT_EQ(samples.size(), 201u);
      const Navigation end = integrate(trajectory->state(start), samples);
      const BodyState truth = trajectory->state(start + 1.0);
      EXPECT_NEAR(samples.back().time, start + 1.0, 1e-12);
      EXPECT_LT((end.p - truth.position).norm(), 1e-3);
      EXPECT_LT((end.v - truth.velocity).norm(), 2e-3);
      // The rotation left over between the integrated and the true orientation. Its logarithm is
      // near zero when they agree, also if the two quaternions have opposite signs of rounding
      // noise in their small parts.
      EXPECT_LT(synthetic::logMap(end.q.conjugate() * truth.orientation).norm(), 1e-4);
      // The motion is real: an error-free integrator is not a trivial pass.
      EXPECT_GT((truth.position - trajectory->state(start).position).norm(), 0.1);
    }
  }
}

TEST(SyntheticImu, NoiseAndBiasWalkFollowTheDensities) {
  // Standing still: every deviation from gravity and zero rate is noise or bias.
  synthetic::ShapeConfig shape;
  // The samples are taken at negative times, before the shape begins, where the body is expected
  // to rest; the check that the specific force has exactly the size of gravity confirms it for the
  // first instant.
  const auto still = synthetic::createLoop(shape);
  synthetic::ImuConfig config;
  config.densities.gyroscopeNoiseDensity = 0.002;
  config.densities.accelerometerNoiseDensity = 0.02;
  config.densities.gyroscopeRandomWalk = 0.001;
  config.densities.accelerometerRandomWalk = 0.01;
  config.initialGyroscopeBias = Eigen::Vector3d(0.01, -0.02, 0.03);
  config.seed = 11;
  const std::vector<ImuSample> samples = synthetic::synthesizeImu(*still, -100.0, -50.0, config);
  // 50 s at 200 samples per second, both ends included.
  ASSERT_EQ(samples.size(), 10001u);
  EXPECT_EQ(samples.front().gyroscopeBias, config.initialGyroscopeBias);
  const Eigen::Vector3d force = synthetic::specificForce(still->state(-100.0), config.gravity);
  EXPECT_NEAR(force.norm(), config.gravity, 1e-12);

  double gyroSquares = 0, accSquares = 0, gyroWalk = 0, accWalk = 0;
  for (size_t k = 0; k < samples.size(); ++k) {
    const ImuSample &s = samples[k];
    // Taking off the sample's own bias leaves the white noise, so the walk does not inflate this
    // sum. The differences of successive biases below isolate the walk in the same way.
    gyroSquares += (s.gyroscope - s.gyroscopeBias).squaredNorm();
    accSquares += (s.accelerometer - force - s.accelerometerBias).squaredNorm();
    if (k > 0) {
      gyroWalk += (s.gyroscopeBias - samples[k - 1].gyroscopeBias).squaredNorm();
      accWalk += (s.accelerometerBias - samples[k - 1].accelerometerBias).squaredNorm();
    }
  }
  // Three axes per sample: 30003 values. The walk sums have one step fewer than there are samples,
  // hence n - 3 = 30000 further down.
  const double n = 3.0 * static_cast<double>(samples.size());
  const double rate = config.rate;
  // A density becomes a per-sample deviation by sqrt(rate), 0.002 * sqrt(200) = 0.0283, and a walk
  // becomes a per-step deviation by 1 / sqrt(rate), 0.001 / sqrt(200) = 7.1e-5. With 30003 draws
  // the estimate scatters by about 0.4 %, so 3 % is a wide margin.
  EXPECT_NEAR(std::sqrt(gyroSquares / n), 0.002 * std::sqrt(rate), 0.002 * std::sqrt(rate) * 0.03);
  EXPECT_NEAR(std::sqrt(accSquares / n), 0.02 * std::sqrt(rate), 0.02 * std::sqrt(rate) * 0.03);
  EXPECT_NEAR(std::sqrt(gyroWalk / (n - 3)), 0.001 / std::sqrt(rate),
              0.001 / std::sqrt(rate) * 0.03);
  EXPECT_NEAR(std::sqrt(accWalk / (n - 3)), 0.01 / std::sqrt(rate), 0.01 / std::sqrt(rate) * 0.03);

  // One seed, one sequence; another seed, other noise.
  const auto again = synthetic::synthesizeImu(*still, -100.0, -99.0, config);
  // The second run covers 1 s instead of 50 s, so this also shows that a sample does not depend on
  // how long the run is.
  EXPECT_EQ(again[100].gyroscope, samples[100].gyroscope);
  config.seed = 12;
  const auto other = synthetic::synthesizeImu(*still, -100.0, -99.0, config);
  EXPECT_NE(other[100].gyroscope, samples[100].gyroscope);

  config.rate = 0.0;
  EXPECT_THROW(synthetic::synthesizeImu(*still, 0.0, 1.0, config), std::invalid_argument);
}

// Means of consecutive windows of `width` samples.
std::vector<Eigen::Vector3d> windowMeans(const std::vector<Eigen::Vector3d> &values, size_t width) {
  std::vector<Eigen::Vector3d> means;
  // An incomplete last window is dropped: 7 values with width 3 give 2 means. The width must be
  // positive, or start would never advance.
  for (size_t start = 0; start + width <= values.size(); start += width) {
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (size_t k = start; k < start + width; ++k) sum += values[k];
    means.push_back(sum / static_cast<double>(width));
  }
  return means;
}

// Root mean square of the vector differences, so the three axes add up rather than average. b must
// be at least as long as a, and a must not be empty.
double rmsDifference(const std::vector<Eigen::Vector3d> &a, const std::vector<Eigen::Vector3d> &b) {
  double squares = 0;
  for (size_t k = 0; k < a.size(); ++k) squares += (a[k] - b[k]).squaredNorm();
  return std::sqrt(squares / static_cast<double>(a.size()));
}

TEST(SyntheticImu, RealEurocFlightAgreesWithItsGroundTruth) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-motion");
  const synthetic::GroundTruth truth = synthetic::readEurocGroundTruth(dir + "/mav0/gt0/data.csv");
  const auto spline = synthetic::createSplineTrajectory(truth.samples);
  // Passing the ground truth's origin puts both files on one time axis; without it the samples
  // could not be matched by time.
  const std::vector<ImuSample> real =
      synthetic::readEurocImu(dir + "/mav0/imu0/data.csv", truth.originNs);
  ASSERT_EQ(real.size(), 7999u);

  // The synthetic samples at the real sample times, plus the ground truth's
  // own bias estimates, which the real sensor carries.
  std::vector<Eigen::Vector3d> realGyro, realAcc, synthGyro, synthAcc;
  // Index of the last ground truth sample not later than the current IMU sample. Both lists are in
  // time order, so it only moves forward and the whole match is one pass.
  size_t g = 0;
  for (const ImuSample &r : real) {
    if (r.time < 1.0 || r.time > spline->endTime()) continue;
    while (g + 1 < truth.samples.size() && truth.samples[g + 1].time <= r.time) ++g;
    const BodyState s = spline->state(r.time);
    // The four lists grow together, so an index means the same instant in each; a skip must come
    // before the first push.
    realGyro.push_back(r.gyroscope);
    realAcc.push_back(r.accelerometer);
    synthGyro.push_back(s.angularVelocity + truth.samples[g].gyroscopeBias);
    synthAcc.push_back(synthetic::specificForce(s, GRAVITY) + truth.samples[g].accelerometerBias);
  }
  ASSERT_GT(realGyro.size(), 7000u);

  // Means over the whole flight, then 0.25 s averages (the flight's motion,
  // without the propellers' vibration).
  const auto whole = [](const std::vector<Eigen::Vector3d> &v) { return windowMeans(v, v.size()); };
  EXPECT_LT(rmsDifference(whole(realGyro), whole(synthGyro)), 0.005);
  EXPECT_LT(rmsDifference(whole(realAcc), whole(synthAcc)), 0.05);
  // 50 samples at 200 per second make the 0.25 s windows.
  const auto realGyroLow = windowMeans(realGyro, 50), synthGyroLow = windowMeans(synthGyro, 50);
  const auto realAccLow = windowMeans(realAcc, 50), synthAccLow = windowMeans(synthAcc, 50);
  const double gyroError = rmsDifference(realGyroLow, synthGyroLow);
  const double accError = rmsDifference(realAccLow, synthAccLow);
  // The motion is there to be compared: the signals vary far more than they differ.
  const Eigen::Vector3d gyroMean = whole(realGyro)[0], accMean = whole(realAcc)[0];
  // The signal replaced by its own mean. The difference to it is the signal's spread, which turns
  // the next two limits into ratios: the gyroscope may be off by at most a fifth of its spread.
  std::vector<Eigen::Vector3d> gyroFlat(realGyroLow.size(), gyroMean),
      accFlat(realAccLow.size(), accMean);
  EXPECT_LT(gyroError, 0.2 * rmsDifference(realGyroLow, gyroFlat));
  EXPECT_LT(accError, 0.3 * rmsDifference(realAccLow, accFlat));
  EXPECT_LT(gyroError, 0.03);
  EXPECT_LT(accError, 0.3);
  std::printf("low-frequency RMS difference: gyroscope %.4f rad/s, accelerometer %.4f m/s^2\n",
              gyroError, accError);
}

TEST(SyntheticImu, ReadsEurocSensorFiles) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const synthetic::ImuNoise noise = synthetic::readImuSensorYaml(dir + "/mav0/imu0/sensor.yaml");
  EXPECT_DOUBLE_EQ(noise.gyroscopeNoiseDensity, 1.6968e-04);
  EXPECT_DOUBLE_EQ(noise.gyroscopeRandomWalk, 1.9393e-05);
  EXPECT_DOUBLE_EQ(noise.accelerometerNoiseDensity, 2.0e-3);
  EXPECT_DOUBLE_EQ(noise.accelerometerRandomWalk, 3.0e-3);

  const std::string tmp = quorvex_test::makeTempDir();
  // One input per kind of refusal: a key left out, a value out of range, and a list that is never
  // closed.
  const struct {
    const char *text;
    const char *error;
  } cases[] = {
      {"%YAML:1.0\ngyroscope_noise_density: 1e-4\n", "missing number `gyroscope_random_walk`"},
      {"%YAML:1.0\ngyroscope_noise_density: -1\ngyroscope_random_walk: 1\n"
       "accelerometer_noise_density: 1\naccelerometer_random_walk: 1\n",
       "`gyroscope_noise_density` must be a non-negative number"},
      {"%YAML:1.0\ngyroscope_noise_density: [1, 2\n", "malformed IMU sensor file"},
  };
  for (const auto &c : cases) {
    const std::string path = tmp + "/sensor.yaml";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // reader opens it; each case overwrites the last.
    std::ofstream(path) << c.text;
    const std::string error = quorvex_test::errorOf([&] { synthetic::readImuSensorYaml(path); });
    // When nothing is thrown errorOf() returns "", which contains none of the expected texts, so a
    // silently accepted file fails here.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_THAT(error, testing::StartsWith("Quorvex error: ")) << error;
  }
  EXPECT_NE(quorvex_test::errorOf([&] {
              synthetic::readImuSensorYaml(tmp + "/none.yaml");
            }).find("cannot open"),
            std::string::npos);
}

}  // namespace
