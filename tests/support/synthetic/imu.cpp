/*
 * Produces lists of inertial samples, either parsed from a recorded table or computed along a
 * trajectory. Densities read from a sensor file can go into an ImuConfig, from which the synthesis
 * derives per-sample deviations. It then steps through the trajectory, adds bias and seeded noise
 * to the ideal readings, and lets the biases drift from one sample to the next.
 */
#include "synthetic/imu.hpp"

#include <cmath>
#include <random>

#include <opencv2/core/persistence.hpp>

#include "tools/common/text_table.hpp"
#include "util/logging.hpp"

namespace synthetic {

ImuNoise readImuSensorYaml(const std::string &path) {
  cv::FileStorage fs;
  // OpenCV throws on a syntax error but merely stays closed when the file cannot be opened, hence
  // two separate checks.
  try {
    fs.open(path, cv::FileStorage::READ);
  } catch (const cv::Exception &) {
    throw util::makeError("malformed IMU sensor file " + path);
  }
  if (!fs.isOpened()) throw util::makeError("cannot open " + path);
  const auto read = [&](const char *key) {
    const cv::FileNode node = fs[key];
    // A density written as 0 parses as an integer, so both node types are accepted; zero is valid
    // and means no noise.
    if (node.empty() || (!node.isReal() && !node.isInt())) {
      throw util::makeError(path + ": missing number `" + key + "`");
    }
    const double value = static_cast<double>(node);
    if (!std::isfinite(value) || value < 0.0) {
      throw util::makeError(path + ": `" + key + "` must be a non-negative number");
    }
    return value;
  };
  ImuNoise noise;
  noise.gyroscopeNoiseDensity = read("gyroscope_noise_density");
  noise.gyroscopeRandomWalk = read("gyroscope_random_walk");
  noise.accelerometerNoiseDensity = read("accelerometer_noise_density");
  noise.accelerometerRandomWalk = read("accelerometer_random_walk");
  return noise;
}

std::vector<ImuSample> readEurocImu(const std::string &path, std::int64_t originNs) {
  tools::TextTableReader reader(path);
  std::vector<ImuSample> out;
  std::string line;
  while (reader.next(line)) {
    const std::vector<std::string> fields = tools::splitFields(line);
    if (fields.size() != 7) reader.fail("expected 7 columns, got " + std::to_string(fields.size()));
    std::int64_t stamp = 0;
    if (!tools::parseInt64(fields[0], stamp)) reader.fail("bad time stamp `" + fields[0] + "`");
    double v[6];
    for (int i = 0; i < 6; ++i) {
      if (!tools::parseDouble(fields[i + 1], v[i]))
        reader.fail("bad number `" + fields[i + 1] + "`");
    }
    ImuSample s;
    // Subtract as integers first: near 1.4e18 ns a double resolves only 256 ns.
    s.time = static_cast<double>(stamp - originNs) * 1e-9;
    // Equal stamps fail too.
    if (!out.empty() && !(s.time > out.back().time)) reader.fail("time stamps must increase");
    s.gyroscope = Eigen::Vector3d(v[0], v[1], v[2]);
    s.accelerometer = Eigen::Vector3d(v[3], v[4], v[5]);
    out.push_back(s);
  }
  return out;
}

// At rest with identity orientation and gravity 9.819 this gives (0, 0, 9.819), the upward
// reaction.
Eigen::Vector3d specificForce(const BodyState &state, double gravity) {
  return state.orientation.conjugate() * (state.acceleration + Eigen::Vector3d(0, 0, gravity));
}

std::vector<ImuSample> synthesizeImu(const Trajectory &trajectory, double start, double end,
                                     const ImuConfig &config) {
  // The negated comparison also rejects NaN.
  if (!(config.rate > 0.0) || !std::isfinite(config.rate)) {
    throw util::makeValueError("IMU rate must be positive");
  }
  if (!(end >= start)) util::throwError("IMU interval ends before it starts");
  const double dt = 1.0 / config.rate;
  const ImuNoise &n = config.densities;
  // At 200 Hz the default accelerometer density 2e-3 gives about 0.028 m/s² per sample, and its
  // random walk 3e-3 a bias step of about 2.1e-4.
  const double gyroSigma = n.gyroscopeNoiseDensity * std::sqrt(config.rate);
  const double accSigma = n.accelerometerNoiseDensity * std::sqrt(config.rate);
  const double gyroWalk = n.gyroscopeRandomWalk * std::sqrt(dt);
  const double accWalk = n.accelerometerRandomWalk * std::sqrt(dt);

  std::mt19937_64 rng(config.seed);
  std::normal_distribution<double> normal;
  const auto gaussian = [&]() { return Eigen::Vector3d(normal(rng), normal(rng), normal(rng)); };

  Eigen::Vector3d gyroBias = config.initialGyroscopeBias;
  Eigen::Vector3d accBias = config.initialAccelerometerBias;
  std::vector<ImuSample> out;
  // The 1e-9 keeps the last sample when rounding leaves the product just under an integer. One
  // second at 200 Hz gives 201 samples, an empty interval one.
  const long count = static_cast<long>(std::floor((end - start) * config.rate + 1e-9)) + 1;
  out.reserve(static_cast<size_t>(count));
  for (long k = 0; k < count; ++k) {
    // Computed from k, so rounding errors do not accumulate.
    const double t = start + static_cast<double>(k) * dt;
    const BodyState s = trajectory.state(t);
    ImuSample sample;
    sample.time = t;
    // Stored before the walk step below, so they are exactly the biases in this sample.
    sample.gyroscopeBias = gyroBias;
    sample.accelerometerBias = accBias;
    sample.gyroscope = s.angularVelocity + gyroBias;
    sample.accelerometer = specificForce(s, config.gravity) + accBias;
    // The draw order is part of the sequence for a seed; changing it alters the samples.
    if (config.noise) {
      sample.gyroscope += gyroSigma * gaussian();
      sample.accelerometer += accSigma * gaussian();
      gyroBias += gyroWalk * gaussian();
      accBias += accWalk * gaussian();
    }
    out.push_back(sample);
  }
  return out;
}

}  // namespace synthetic
