/*
 * Gives a body's pose, velocity, acceleration and angular rate at a requested time, with
 * derivatives taken from formulas rather than finite differences. Recorded motion goes from
 * readEurocGroundTruth() to createSplineTrajectory(), which resamples the rows onto an even grid
 * and hands the control points to a B-spline; invented motion comes from closed curves whose phase
 * starts and stops smoothly. Both kinds are evaluated through state(), which depends only on the
 * time and on data fixed at construction. expMap() and logMap() convert between rotation vectors
 * and quaternions for the spline.
 */
#include "synthetic/trajectory.hpp"

#include <algorithm>
#include <cmath>

#include "tools/common/text_table.hpp"
#include "util/logging.hpp"

namespace synthetic {

Eigen::Isometry3d BodyState::pose() const {
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.linear() = orientation.toRotationMatrix();
  pose.translation() = position;
  return pose;
}

Eigen::Quaterniond expMap(const Eigen::Vector3d &v) {
  const double angle = v.norm();
  // sin(a/2)/a by its series near zero, where the quotient loses precision.
  const double s = angle < 1e-6 ? 0.5 - angle * angle / 48.0 : std::sin(0.5 * angle) / angle;
  return Eigen::Quaterniond(std::cos(0.5 * angle), s * v.x(), s * v.y(), s * v.z());
}

// q and -q are the same rotation, so the sign with w >= 0 is chosen to get the shorter way round:
// a turn of 270 degrees about z comes back as -90 degrees about z.
Eigen::Vector3d logMap(const Eigen::Quaterniond &quaternion) {
  Eigen::Quaterniond q = quaternion.normalized();
  if (q.w() < 0) q.coeffs() = -q.coeffs();
  const double n = q.vec().norm();
  if (n < 1e-9) return 2.0 * q.vec() / q.w();
  return (2.0 * std::atan2(n, q.w()) / n) * q.vec();
}

GroundTruth readEurocGroundTruth(const std::string &path) {
  tools::TextTableReader reader(path);
  GroundTruth out;
  std::string line;
  std::int64_t previous = 0;
  while (reader.next(line)) {
    const std::vector<std::string> fields = tools::splitFields(line);
    if (fields.size() != 8 && fields.size() != 11 && fields.size() != 17) {
      reader.fail("expected 8, 11 or 17 columns, got " + std::to_string(fields.size()));
    }
    std::int64_t stamp = 0;
    if (!tools::parseInt64(fields[0], stamp)) reader.fail("bad time stamp `" + fields[0] + "`");
    // Room for the 17 columns less the time stamp, so the column check above must come before this
    // loop.
    double v[16];
    for (size_t i = 1; i < fields.size(); ++i) {
      if (!tools::parseDouble(fields[i], v[i - 1])) reader.fail("bad number `" + fields[i] + "`");
    }
    if (out.samples.empty()) {
      out.originNs = stamp;
    } else if (stamp <= previous) {
      reader.fail("time stamps must increase");
    }
    previous = stamp;
    GroundTruthSample s;
    s.line = reader.lineNumber();
    // Subtracts as integers first: a stamp near 1.4e18 ns held as a double resolves only 256 ns.
    s.time = static_cast<double>(stamp - out.originNs) * 1e-9;
    s.position = Eigen::Vector3d(v[0], v[1], v[2]);
    const Eigen::Quaterniond q(v[3], v[4], v[5], v[6]);
    // Written so that a NaN norm fails too; lengths somewhat off 1 are accepted and normalized.
    if (!(q.norm() > 0.5 && q.norm() < 2.0)) reader.fail("orientation is not a unit quaternion");
    s.orientation = q.normalized();
    if (fields.size() >= 11) s.velocity = Eigen::Vector3d(v[7], v[8], v[9]);
    if (fields.size() == 17) {
      s.gyroscopeBias = Eigen::Vector3d(v[10], v[11], v[12]);
      s.accelerometerBias = Eigen::Vector3d(v[13], v[14], v[15]);
    }
    out.samples.push_back(s);
  }
  if (out.samples.empty()) throw util::makeError(path + ": no ground-truth rows");
  return out;
}

namespace {

// Cumulative cubic B-spline basis at u in [0, 1] and its first two
// derivatives: b[j] = sum of the uniform basis functions j..3 (b[0] = 1).
struct CumulativeBasis {
  // Derivatives are by u, so users divide by the grid spacing. b goes from {1, 5/6, 1/6, 0} at u =
  // 0 to {1, 1, 5/6, 1/6} at u = 1; that shift by one place joins neighbouring segments without a
  // jump.
  double b[4], db[4], ddb[4];
  explicit CumulativeBasis(double u) {
    const double u2 = u * u, u3 = u2 * u;
    b[0] = 1.0;
    b[1] = (5.0 + 3.0 * u - 3.0 * u2 + u3) / 6.0;
    b[2] = (1.0 + 3.0 * u + 3.0 * u2 - 2.0 * u3) / 6.0;
    b[3] = u3 / 6.0;
    db[0] = 0.0;
    db[1] = 0.5 * (1.0 - u) * (1.0 - u);
    db[2] = 0.5 * (1.0 + 2.0 * u - 2.0 * u2);
    db[3] = 0.5 * u2;
    ddb[0] = 0.0;
    ddb[1] = -(1.0 - u);
    ddb[2] = 1.0 - 2.0 * u;
    ddb[3] = u;
  }
};

// Segment i, between grid points i and i + 1, blends control points i - 1 to i + 2. Hence the
// first and last grid intervals are not covered, and at least 4 control points are needed, which
// the factory checks.
class SplineTrajectory : public Trajectory {
 public:
  SplineTrajectory(double origin, double spacing, std::vector<Eigen::Vector3d> positions,
                   std::vector<Eigen::Quaterniond> orientations)
      : origin_(origin),
        spacing_(spacing),
        positions_(std::move(positions)),
        orientations_(std::move(orientations)) {
    // Rotation increments between consecutive control orientations.
    deltas_.resize(orientations_.size(), Eigen::Vector3d::Zero());
    // Each increment is expressed in the frame of the earlier orientation. Entry 0 stays zero and
    // is not read, as state() starts at index 1 or above.
    for (size_t i = 1; i < orientations_.size(); ++i) {
      deltas_[i] = logMap(orientations_[i - 1].conjugate() * orientations_[i]);
    }
  }

  double startTime() const override { return origin_ + spacing_; }
  double endTime() const override {
    return origin_ + spacing_ * static_cast<double>(positions_.size() - 2);
  }

  BodyState state(double time) const override {
    // NaN fails this test as well. The 1e-9 s margin accepts rounding at the ends, and the clamps
    // below bring such times back into a segment.
    if (!(time >= startTime() - 1e-9 && time <= endTime() + 1e-9)) {
      util::throwError("time %.6f is outside the trajectory [%.6f, %.6f]", time, startTime(),
                       endTime());
    }
    const double x = (time - origin_) / spacing_;
    const long last = static_cast<long>(positions_.size()) - 3;
    // The end time would fall into a segment that lacks control points: with 10 points, x = 8 is
    // pulled back to i = 7 and u becomes 1.
    const long i = std::clamp(static_cast<long>(std::floor(x)), 1L, last);
    const double u = std::clamp(x - static_cast<double>(i), 0.0, 1.0);
    const CumulativeBasis basis(u);
    const double h = spacing_;

    BodyState s;
    s.time = time;
    s.position = positions_[i - 1];
    s.velocity.setZero();
    s.acceleration.setZero();
    // Sums weighted differences of neighbouring control points. At u = 0 the position is (P0 + 4
    // P1 + P2) / 6, so the curve passes near P1, not necessarily through it.
    for (int j = 1; j <= 3; ++j) {
      const Eigen::Vector3d d = positions_[i - 1 + j] - positions_[i - 2 + j];
      s.position += basis.b[j] * d;
      s.velocity += basis.db[j] / h * d;
      s.acceleration += basis.ddb[j] / (h * h) * d;
    }

    // R = R_{i-1} A1 A2 A3 with A_j = exp(b_j d_j); body angular velocity by
    // w_j = A_j^T w_{j-1} + b_j' d_j.
    Eigen::Quaterniond q = orientations_[i - 1];
    Eigen::Vector3d omega = Eigen::Vector3d::Zero();
    for (int j = 1; j <= 3; ++j) {
      const Eigen::Vector3d &d = deltas_[i - 1 + j];
      const Eigen::Quaterniond a = expMap(basis.b[j] * d);
      q = q * a;
      // The rate so far is first re-expressed in the frame after step a; d keeps its direction
      // during that step, so its own rate adds directly.
      omega = a.conjugate() * omega + (basis.db[j] / h) * d;
    }
    s.orientation = q.normalized();
    s.angularVelocity = omega;
    return s;
  }

 private:
  double origin_;
  double spacing_;
  std::vector<Eigen::Vector3d> positions_;
  std::vector<Eigen::Quaterniond> orientations_;
  std::vector<Eigen::Vector3d> deltas_;
};

}  // namespace

std::shared_ptr<const Trajectory> createSplineTrajectory(
    const std::vector<GroundTruthSample> &samples) {
  if (samples.size() < 4) util::throwError("a spline trajectory needs at least 4 samples");
  std::vector<double> gaps;
  for (size_t i = 1; i < samples.size(); ++i) {
    const double gap = samples[i].time - samples[i - 1].time;
    if (!(gap > 0.0)) util::throwError("ground-truth times must increase");
    gaps.push_back(gap);
  }
  // Reorders a copy, because the check below reports gaps by their original position.
  std::vector<double> sorted = gaps;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double spacing = sorted[sorted.size() / 2];
  for (size_t i = 0; i < gaps.size(); ++i) {
    if (gaps[i] > 5.0 * spacing) {
      util::throwError("ground truth has a gap of %.3f s at %.3f s", gaps[i], samples[i].time);
    }
  }
  const double origin = samples.front().time;
  // The 1e-6 keeps the last grid point when the quotient rounds to just under a whole number.
  const size_t count =
      static_cast<size_t>(std::floor((samples.back().time - origin) / spacing + 1e-6)) + 1;
  // Four samples can still give too short a grid: times 0, 0.1, 1.1 and 2.1 have a median gap of 1
  // and yield only 3 points.
  if (count < 4) util::throwError("a spline trajectory needs at least 4 samples");

  std::vector<Eigen::Vector3d> positions;
  std::vector<Eigen::Quaterniond> orientations;
  // Only moves forward, since t grows, and stops early enough that k + 1 is a valid sample.
  size_t k = 0;
  for (size_t n = 0; n < count; ++n) {
    const double t = origin + spacing * static_cast<double>(n);
    while (k + 2 < samples.size() && samples[k + 1].time < t) ++k;
    const GroundTruthSample &a = samples[k], &b = samples[k + 1];
    const double w = std::clamp((t - a.time) / (b.time - a.time), 0.0, 1.0);
    positions.push_back((1.0 - w) * a.position + w * b.position);
    Eigen::Quaterniond q = a.orientation.slerp(w, b.orientation);
    // Keep neighbouring control quaternions in one hemisphere.
    if (!orientations.empty() && orientations.back().coeffs().dot(q.coeffs()) < 0) {
      q.coeffs() = -q.coeffs();
    }
    orientations.push_back(q.normalized());
  }
  return std::make_shared<SplineTrajectory>(origin, spacing, std::move(positions),
                                            std::move(orientations));
}

namespace {

// Body axes (x up, y right, z forward) in the level frame (x forward, y left,
// z up).
const Eigen::Matrix3d &levelFromBody() {
  // The columns are the level directions of body x, y and z. The determinant is +1, so products
  // with it remain rotations that a quaternion can hold.
  static const Eigen::Matrix3d m = (Eigen::Matrix3d() << 0, 0, 1, 0, -1, 0, 1, 0, 0).finished();
  return m;
}

// A curve parameterised by its phase s, with first and second derivatives by s.
struct CurvePoint {
  Eigen::Vector3d p, dp, ddp;
  // Yaw, pitch, roll and their derivatives by s.
  Eigen::Vector3d angles, dangles;
};

class ParametricTrajectory : public Trajectory {
 public:
  ParametricTrajectory(const ShapeConfig &config, bool figureEight)
      : config_(config), figureEight_(figureEight) {
    if (!(config.duration > 0.0) || config.laps < 1) {
      throw util::makeValueError("a parametric trajectory needs a positive duration and laps");
    }
  }

  double startTime() const override { return -1e9; }
  double endTime() const override { return 1e9; }
  // The motion begins at 0; beginning at startTime() would mean a billion seconds of standstill
  // first.
  double referenceTime() const override { return 0.0; }

  BodyState state(double time) const override {
    // Phase s(tau) = 2 pi n (tau - sin(2 pi tau) / (2 pi)): zero speed and
    // acceleration at both ends.
    const double T = config_.duration;
    const double tau = std::clamp(time / T, 0.0, 1.0);
    const double n = config_.laps;
    const double twoPi = 2.0 * M_PI;
    // With the defaults (20 s, 2 laps), time 5 gives tau = 0.25 and s = pi - 2, about 1.14, while
    // time 10 gives s = 2 pi, one full lap.
    const double s = twoPi * n * (tau - std::sin(twoPi * tau) / twoPi);
    // Forces exactly zero rates at rest, where the phase is constant but the sine could leave a
    // rounding remainder.
    const bool moving = time > 0.0 && time < T;
    const double ds = moving ? twoPi * n / T * (1.0 - std::cos(twoPi * tau)) : 0.0;
    const double dds = moving ? twoPi * n / T * twoPi / T * std::sin(twoPi * tau) : 0.0;

    const CurvePoint c = curve(s);
    BodyState out;
    out.time = time;
    out.position = c.p;
    out.velocity = c.dp * ds;
    out.acceleration = c.ddp * ds * ds + c.dp * dds;

    const double yaw = c.angles[0], pitch = c.angles[1], roll = c.angles[2];
    const Eigen::Vector3d rates = c.dangles * ds;
    const Eigen::Matrix3d rz = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Matrix3d ry =
        Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const Eigen::Matrix3d rx = Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()).toRotationMatrix();
    const Eigen::Matrix3d rotation = rz * ry * rx * levelFromBody();
    // Yaw turns about world z, pitch about the y axis already turned by yaw, roll about the x axis
    // turned by both. levelFromBody() is constant, so it adds no rate.
    const Eigen::Vector3d omegaWorld = rates[0] * Eigen::Vector3d::UnitZ() +
                                       rates[1] * (rz * Eigen::Vector3d::UnitY()) +
                                       rates[2] * (rz * ry * Eigen::Vector3d::UnitX());
    out.orientation = Eigen::Quaterniond(rotation).normalized();
    out.angularVelocity = rotation.transpose() * omegaWorld;
    return out;
  }

 private:
  // Derivatives here are by phase and must match the position and angle formulas beside them;
  // state() scales them to time rates, so a mismatch would make velocity or angular rate disagree
  // with the pose.
  CurvePoint curve(double s) const {
    const ShapeConfig &k = config_;
    const double a = k.radiusX, b = k.radiusY, h = k.heightAmplitude;
    const double sn = std::sin(s), cs = std::cos(s);
    const double s2 = std::sin(2 * s), c2 = std::cos(2 * s);
    const double s3 = std::sin(3 * s), c3 = std::cos(3 * s);
    CurvePoint c;
    if (figureEight_) {
      // x = a sin s, y = (b/2) sin 2s, z = h sin 3s.
      c.p = k.center + Eigen::Vector3d(a * sn, 0.5 * b * s2, h * s3);
      c.dp = Eigen::Vector3d(a * cs, b * c2, 3 * h * c3);
      c.ddp = Eigen::Vector3d(-a * sn, -2 * b * s2, -9 * h * s3);
      c.angles = Eigen::Vector3d(k.yawAmplitude * sn, k.pitchAmplitude * s2, k.rollAmplitude * s3);
      c.dangles =
          Eigen::Vector3d(k.yawAmplitude * cs, 2 * k.pitchAmplitude * c2, 3 * k.rollAmplitude * c3);
    } else {
      // A circle with a vertical wobble; the cameras face outwards.
      c.p = k.center + Eigen::Vector3d(a * cs, b * sn, h * s2);
      c.dp = Eigen::Vector3d(-a * sn, b * cs, 2 * h * c2);
      c.ddp = Eigen::Vector3d(-a * cs, -b * sn, -4 * h * s2);
      // Yaw keeps growing from lap to lap instead of wrapping at 2 pi, so its derivative is 1
      // throughout. yawAmplitude has no effect on this curve.
      c.angles = Eigen::Vector3d(s, k.pitchAmplitude * s3, k.rollAmplitude * s2);
      c.dangles = Eigen::Vector3d(1.0, 3 * k.pitchAmplitude * c3, 2 * k.rollAmplitude * c2);
    }
    return c;
  }

  ShapeConfig config_;
  bool figureEight_;
};

}  // namespace

// The flag picks the branch in curve(); timing, rotation and the argument check are shared with
// createLoop().
std::shared_ptr<const Trajectory> createFigureEight(const ShapeConfig &config) {
  return std::make_shared<ParametricTrajectory>(config, true);
}

std::shared_ptr<const Trajectory> createLoop(const ShapeConfig &config) {
  return std::make_shared<ParametricTrajectory>(config, false);
}

}  // namespace synthetic
