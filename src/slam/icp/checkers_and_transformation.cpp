// The transformation checkers, the rigid transformation and the inspectors.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <string>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include "slam/icp/module_factories.hpp"
#include "slam/icp/module_parameters.hpp"
#include "util/logging.hpp"

namespace slam {
namespace icp {
namespace {

// atan2 of sine and cosine keeps small angles exact in single precision,
// where acos of the trace alone would not.
float rotationAngle(const Eigen::Matrix3f &r) {
  // For a rotation by angle a, s is 2 sin(a) times the axis and the trace is 1 + 2 cos(a), so the
  // halves are sine and cosine and the result lies in 0..pi. A quarter turn about z gives s = (0,
  // 0, 2) and trace 1, hence atan2(1, 0) = pi/2.
  const Eigen::Vector3f s(r(2, 1) - r(1, 2), r(0, 2) - r(2, 0), r(1, 0) - r(0, 1));
  return std::atan2(0.5f * s.norm(), 0.5f * (r.trace() - 1.0f));
}

// Stops after maxIterationCount iterations.
class CounterChecker : public TransformationChecker {
 public:
  explicit CounterChecker(const ModuleParameters &p) {
    ParameterReader r("CounterTransformationChecker", p, {{"maxIterationCount", "40"}});
    max_ = r.getInt("maxIterationCount");
  }
  void init(const Transform &) override { count_ = 0; }
  void check(const Transform &, bool &iterate) override {
    // The count goes up before the comparison, so with 40 the fortieth call clears the flag. The
    // flag is never set to true here, which leaves another checker's stop in force.
    if (++count_ >= max_) iterate = false;
  }

 private:
  int max_ = 40;
  int count_ = 0;
};

// Stops when the changes of the last smoothLength iterations average below
// both limits (rotation angle in radians, translation in metres).
class DifferentialChecker : public TransformationChecker {
 public:
  explicit DifferentialChecker(const ModuleParameters &p) {
    ParameterReader r(
        "DifferentialTransformationChecker", p,
        {{"minDiffRotErr", "0.001"}, {"minDiffTransErr", "0.001"}, {"smoothLength", "3"}});
    minRot_ = r.getFloat("minDiffRotErr");
    minTrans_ = r.getFloat("minDiffTransErr");
    smooth_ = r.getInt("smoothLength");
    // A window of 0 would be emptied again on each check, and 0/0 gives NaN averages that never
    // fall below a limit.
    if (smooth_ < 1)
      throw util::makeValueError(
          "Invalid value for smoothLength of ICP module DifferentialTransformationChecker");
  }
  void init(const Transform &start) override {
    // The first check then measures the step away from the start, without steps left over from an
    // earlier run.
    last_ = start;
    rotations_.clear();
    translations_.clear();
  }
  void check(const Transform &current, bool &iterate) override {
    // The transpose stands in for the inverse, which holds only while the upper-left block is a
    // rotation.
    const Eigen::Matrix3f dr =
        current.topLeftCorner<3, 3>() * last_.topLeftCorner<3, 3>().transpose();
    rotations_.push_back(rotationAngle(dr));
    translations_.push_back((current.topRightCorner<3, 1>() - last_.topRightCorner<3, 1>()).norm());
    last_ = current;
    if (static_cast<int>(rotations_.size()) > smooth_) {
      rotations_.pop_front();
      translations_.pop_front();
    }
    // No verdict before the window is full: with smoothLength 3 the first two checks cannot stop
    // the loop.
    if (static_cast<int>(rotations_.size()) < smooth_) return;
    float rot = 0.0f, trans = 0.0f;
    for (float v : rotations_) rot += v;
    for (float v : translations_) trans += v;
    // One larger step can be outweighed: rotations 0.002, 0.0005 and 0.0002 average 0.0009 and
    // pass a limit of 0.001. A NaN in the window makes the comparison false, so the flag stays as
    // it was.
    if (rot / smooth_ < minRot_ && trans / smooth_ < minTrans_) iterate = false;
  }

 private:
  float minRot_ = 0.001f, minTrans_ = 0.001f;
  int smooth_ = 3;
  Transform last_ = Transform::Identity();
  std::deque<float> rotations_, translations_;
};

// Gives up when the transform has moved further from the start than the
// bounds allow.
class BoundChecker : public TransformationChecker {
 public:
  explicit BoundChecker(const ModuleParameters &p) {
    ParameterReader r("BoundTransformationChecker", p,
                      {{"maxRotationNorm", "1"}, {"maxTranslationNorm", "1"}});
    maxRot_ = r.getFloat("maxRotationNorm");
    maxTrans_ = r.getFloat("maxTranslationNorm");
  }
  void init(const Transform &start) override { startInverse_ = start.inverse(); }
  void check(const Transform &current, bool &) override {
    // Identity while current equals the start. The translation part also takes in the turn about
    // the origin: a pose at (10, 0, 0) that turns by 0.1 rad about z on the spot yields a
    // translation of about 1.
    const Transform delta = current * startInverse_;
    const float rot = rotationAngle(delta.topLeftCorner<3, 3>());
    const float trans = delta.topRightCorner<3, 1>().norm();
    // Written as negated comparisons so that a NaN angle or distance throws too; a value equal to
    // its limit passes. Throwing keeps a bound violation apart from a normal stop through the
    // iterate flag.
    if (!(rot <= maxRot_) || !(trans <= maxTrans_))
      throw ConvergenceError(
          util::formatMessage("limit out of bounds: rotation %g > %g or translation %g > %g", rot,
                              maxRot_, trans, maxTrans_));
  }

 private:
  float maxRot_ = 1.0f, maxTrans_ = 1.0f;
  Transform startInverse_ = Transform::Identity();
};

// Moves positions and turns the "normals" and "observationDirections"
// descriptors with the rotation.
class RigidTransformation : public Transformation {
 public:
  explicit RigidTransformation(const ModuleParameters &p) {
    ParameterReader("RigidTransformation", p, {});
  }

  DataPoints compute(const DataPoints &input, const Transform &t) const override {
    if (!t.allFinite()) throw TransformationError("the matrix has non-finite entries");
    if (!checkParameters(t)) throw TransformationError("the matrix is not a rigid transformation");
    DataPoints out = input;
    const Eigen::Matrix3f r = t.topLeftCorner<3, 3>();
    // The translation is added without looking at the pad row, which is taken to be 1 and stays as
    // copied.
    out.features.topRows<3>() =
        (r * input.features.topRows<3>()).colwise() + t.topRightCorner<3, 1>();
    // Directions turn but do not shift, so the translation is left out. Other blocks, and blocks
    // of these names without three rows, stay as copied.
    for (DataPoints::Descriptor &d : out.descriptors)
      if ((d.name == "normals" || d.name == "observationDirections") && d.values.rows() == 3)
        d.values = r * d.values;
    return out;
  }

  bool checkParameters(const Transform &t) const override {
    if (!t.allFinite()) return false;
    const Eigen::Matrix3f r = t.topLeftCorner<3, 3>();
    const Eigen::RowVector4f last = t.row(3);
    if ((last - Eigen::RowVector4f(0, 0, 0, 1)).cwiseAbs().maxCoeff() > 1e-6f) return false;
    // Bounds each entry of r * r^T - I: a scale of 1.00004 is off by about 0.00008 and passes,
    // 1.0001 is off by about 0.0002 and fails.
    if ((r * r.transpose() - Eigen::Matrix3f::Identity()).cwiseAbs().maxCoeff() > 1e-4f)
      return false;
    // A reflection is orthogonal as well and passes the test above; only its negative determinant
    // gives it away.
    return r.determinant() > 0.0f;
  }

  Transform correctParameters(const Transform &t) const override {
    // Nothing to project; compute refuses such a matrix.
    if (!t.allFinite()) return t;
    Transform out = t;
    // Dropping the singular values leaves the rotation closest to the block: 1.01 * R comes back
    // as R. The translation column is kept.
    const Eigen::JacobiSVD<Eigen::Matrix3f> svd(t.topLeftCorner<3, 3>(),
                                                Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3f u = svd.matrixU();
    // Singular values come in descending order, so negating the last column of u undoes a
    // reflection along the direction that matters least.
    if ((u * svd.matrixV().transpose()).determinant() < 0.0f) u.col(2) = -u.col(2);
    out.topLeftCorner<3, 3>() = u * svd.matrixV().transpose();
    out.row(3) << 0, 0, 0, 1;
    return out;
  }
};

class NullInspector : public Inspector {
 public:
  bool wantsTimings() const override { return false; }
  void addTime(const std::string &, double) override {}
  void addValue(const std::string &, double) override {}
};

// Collects the time of each module call and, with dumpStats, the chain's
// statistics (iterations per registration); with dumpPerfOnExit writes one
// line per entry to standard error when destroyed.
class PerformanceInspector : public Inspector {
 public:
  explicit PerformanceInspector(const ModuleParameters &p) {
    ParameterReader r("PerformanceInspector", p, {{"dumpPerfOnExit", "0"}, {"dumpStats", "0"}});
    dumpPerf_ = r.getBool("dumpPerfOnExit");
    dumpStats_ = r.getBool("dumpStats");
  }
  // dumpPerfOnExit gates both lists, so dumpStats prints nothing without it. An entry exists only
  // once a value was added, so the divisions by count never meet 0.
  ~PerformanceInspector() override {
    if (!dumpPerf_) return;
    for (const auto &[name, s] : times_)
      std::fprintf(stderr, "ICP time %s: %zu calls, %.3f ms total, %.4f ms mean, %.4f ms max\n",
                   name.c_str(), s.count, 1e3 * s.sum, 1e3 * s.sum / static_cast<double>(s.count),
                   1e3 * s.max);
    if (!dumpStats_) return;
    for (const auto &[name, s] : values_)
      std::fprintf(stderr, "ICP stat %s: %zu values, mean %g, max %g\n", name.c_str(), s.count,
                   s.sum / static_cast<double>(s.count), s.max);
  }
  bool wantsTimings() const override { return true; }
  void addTime(const std::string &module, double seconds) override { add(times_[module], seconds); }
  void addValue(const std::string &statistic, double value) override {
    add(values_[statistic], value);
  }

 private:
  struct Stat {
    std::size_t count = 0;
    double sum = 0.0;
    double max = 0.0;
  };
  static void add(Stat &s, double v) {
    ++s.count;
    s.sum += v;
    // The first value replaces the initial 0, so negative values get a true maximum: -3 then -5
    // gives -3. This relies on count having been raised already.
    s.max = s.count == 1 ? v : std::max(s.max, v);
  }
  bool dumpPerf_ = false, dumpStats_ = false;
  std::map<std::string, Stat> times_, values_;
};

}  // namespace

std::unique_ptr<TransformationChecker> makeCounterChecker(const ModuleParameters &p) {
  return std::make_unique<CounterChecker>(p);
}
std::unique_ptr<TransformationChecker> makeDifferentialChecker(const ModuleParameters &p) {
  return std::make_unique<DifferentialChecker>(p);
}
std::unique_ptr<TransformationChecker> makeBoundChecker(const ModuleParameters &p) {
  return std::make_unique<BoundChecker>(p);
}
std::unique_ptr<Transformation> makeRigidTransformation(const ModuleParameters &p) {
  return std::make_unique<RigidTransformation>(p);
}
std::unique_ptr<Inspector> makeNullInspector(const ModuleParameters &p) {
  ParameterReader("NullInspector", p, {});
  return std::make_unique<NullInspector>();
}
std::unique_ptr<Inspector> makePerformanceInspector(const ModuleParameters &p) {
  return std::make_unique<PerformanceInspector>(p);
}

}  // namespace icp
}  // namespace slam
