// The error minimisers: one linearised least-squares step per iteration, with
// the covariance of the step's parameters.
//
// The step rotates about the weighted centroid c of the matched reading
// points, p -> c + R (p - c) + t, which keeps rotation and translation
// decoupled for clouds far from the origin; the small-angle model of R is
// exp(w) ~ I + [w]x. The covariance over (w, t) is the residual variance times
// the inverse normal matrix; directions that the matches leave unconstrained
// get a tiny regularisation instead of an infinite variance, so they show as
// very large variances and a tiny eigenvalue ratio.
#include <cmath>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include "slam/icp/module_factories.hpp"
#include "slam/icp/module_parameters.hpp"
#include "util/logging.hpp"

namespace slam {
namespace icp {
namespace {

using Vector6 = Eigen::Matrix<double, 6, 1>;
using Matrix6 = Eigen::Matrix<double, 6, 6>;

struct Pair {
  Eigen::Vector3d p, q, n;
  double w;
};

class LinearisedMinimizer : public ErrorMinimizer {
 public:
  Transform compute(const DataPoints &reading, const DataPoints &reference,
                    const OutlierWeights &weights, const Matches &matches) override {
    collect(reading, reference, weights, matches);
    const int dof = degreesOfFreedom();
    if (static_cast<int>(pairs_.size()) < dof)
      throw ConvergenceError(util::formatMessage(
          "too few matched points for the error minimizer (%zu)", pairs_.size()));
    Eigen::Vector3d c = Eigen::Vector3d::Zero();
    double weightSum = 0.0;
    for (const Pair &pair : pairs_) {
      c += pair.w * pair.p;
      weightSum += pair.w;
    }
    c /= weightSum;

    Matrix6 h = Matrix6::Zero();
    Vector6 g = Vector6::Zero();
    double squaredError = 0.0;
    int residuals = 0;
    accumulate(c, h, g, squaredError, residuals);

    // Only the solved parameters take part; the others stay zero.
    const std::vector<int> &active = activeParameters();
    const int m = static_cast<int>(active.size());
    Eigen::MatrixXd ha(m, m);
    Eigen::VectorXd ga(m);
    for (int i = 0; i < m; ++i) {
      ga[i] = g[active[i]];
      for (int j = 0; j < m; ++j) ha(i, j) = h(active[i], active[j]);
    }
    const double scale = std::max(ha.diagonal().maxCoeff(), 1e-30);
    ha.diagonal().array() += 1e-9 * scale;
    Eigen::LDLT<Eigen::MatrixXd> ldlt(ha);
    const Eigen::VectorXd xa = ldlt.solve(ga);
    const double variance = std::max(squaredError / std::max(residuals - m, 1), 1e-16);
    const Eigen::MatrixXd ca = variance * ldlt.solve(Eigen::MatrixXd::Identity(m, m));
    Vector6 x = Vector6::Zero();
    covariance_.setZero();
    for (int i = 0; i < m; ++i) {
      x[active[i]] = xa[i];
      for (int j = 0; j < m; ++j) covariance_(active[i], active[j]) = ca(i, j);
    }
    if (!x.allFinite()) throw ConvergenceError("the error minimizer found no finite step");

    const Eigen::Vector3d w = x.head<3>();
    const double angle = w.norm();
    const Eigen::Matrix3d r = angle > 0.0 ? Eigen::AngleAxisd(angle, w / angle).toRotationMatrix()
                                          : Eigen::Matrix3d::Identity();
    Eigen::Matrix4d step = Eigen::Matrix4d::Identity();
    step.topLeftCorner<3, 3>() = r;
    step.topRightCorner<3, 1>() = c - r * c + x.tail<3>();
    return step.cast<float>();
  }

  Covariance covariance() const override { return covariance_; }

 protected:
  virtual bool needsNormals() const = 0;
  virtual int degreesOfFreedom() const = 0;
  virtual const std::vector<int> &activeParameters() const = 0;
  virtual void accumulate(const Eigen::Vector3d &c, Matrix6 &h, Vector6 &g, double &squaredError,
                          int &residuals) const = 0;

  std::vector<Pair> pairs_;

 private:
  void collect(const DataPoints &reading, const DataPoints &reference,
               const OutlierWeights &weights, const Matches &matches) {
    pairs_.clear();
    const DataPoints::Matrix *normals = nullptr;
    if (needsNormals()) {
      normals = reference.findDescriptor("normals");
      if (normals == nullptr)
        util::throwError("PointToPlaneWithCovErrorMinimizer: normals not found in the reference.");
    }
    for (Eigen::Index j = 0; j < matches.ids.cols(); ++j) {
      for (Eigen::Index k = 0; k < matches.ids.rows(); ++k) {
        const int id = matches.ids(k, j);
        const double w = weights(k, j);
        if (id == Matches::INVALID || !(w > 0.0)) continue;
        Pair pair;
        pair.p = reading.features.col(j).head<3>().cast<double>();
        pair.q = reference.features.col(id).head<3>().cast<double>();
        pair.n = Eigen::Vector3d::Zero();
        if (normals) {
          pair.n = normals->col(id).cast<double>();
          const double length = pair.n.norm();
          if (!(length > 0.0) || !std::isfinite(length)) continue;
          pair.n /= length;
        }
        pair.w = w;
        pairs_.push_back(pair);
      }
    }
  }

  Covariance covariance_ = Covariance::Zero();
};

class PointToPointMinimizer : public LinearisedMinimizer {
 public:
  explicit PointToPointMinimizer(const ModuleParameters &p) {
    ParameterReader("PointToPointWithCovErrorMinimizer", p, {});
  }

 protected:
  bool needsNormals() const override { return false; }
  int degreesOfFreedom() const override { return 6; }
  const std::vector<int> &activeParameters() const override {
    static const std::vector<int> all = {0, 1, 2, 3, 4, 5};
    return all;
  }
  // Residual p + w x d + t - q with d = p - c: rows [-[d]x, I].
  void accumulate(const Eigen::Vector3d &c, Matrix6 &h, Vector6 &g, double &squaredError,
                  int &residuals) const override {
    Eigen::Matrix<double, 3, 6> j;
    for (const Pair &pair : pairs_) {
      const Eigen::Vector3d d = pair.p - c;
      const Eigen::Vector3d r0 = pair.p - pair.q;
      j.leftCols<3>() << 0.0, d.z(), -d.y(), -d.z(), 0.0, d.x(), d.y(), -d.x(), 0.0;
      j.rightCols<3>().setIdentity();
      h.noalias() += pair.w * j.transpose() * j;
      g.noalias() -= pair.w * j.transpose() * r0;
      squaredError += pair.w * r0.squaredNorm();
      residuals += 3;
    }
  }
};

// With force4DOF only the rotation about z (yaw) and the translation are
// solved; the covariance rows of the other two rotations stay zero.
class PointToPlaneMinimizer : public LinearisedMinimizer {
 public:
  explicit PointToPlaneMinimizer(const ModuleParameters &p) {
    ParameterReader r("PointToPlaneWithCovErrorMinimizer", p, {{"force4DOF", "0"}});
    force4Dof_ = r.getBool("force4DOF");
  }

 protected:
  bool needsNormals() const override { return true; }
  int degreesOfFreedom() const override { return force4Dof_ ? 4 : 6; }
  const std::vector<int> &activeParameters() const override {
    static const std::vector<int> all = {0, 1, 2, 3, 4, 5};
    static const std::vector<int> yawAndTranslation = {2, 3, 4, 5};
    return force4Dof_ ? yawAndTranslation : all;
  }
  // Residual n . (p + w x d + t - q): row [(d x n)^T, n^T].
  void accumulate(const Eigen::Vector3d &c, Matrix6 &h, Vector6 &g, double &squaredError,
                  int &residuals) const override {
    Vector6 j;
    for (const Pair &pair : pairs_) {
      const Eigen::Vector3d d = pair.p - c;
      const double r0 = pair.n.dot(pair.p - pair.q);
      j.head<3>() = d.cross(pair.n);
      j.tail<3>() = pair.n;
      h.noalias() += pair.w * j * j.transpose();
      g.noalias() -= pair.w * r0 * j;
      squaredError += pair.w * r0 * r0;
      residuals += 1;
    }
  }

 private:
  bool force4Dof_ = false;
};

}  // namespace

std::unique_ptr<ErrorMinimizer> makePointToPointWithCovErrorMinimizer(const ModuleParameters &p) {
  return std::make_unique<PointToPointMinimizer>(p);
}
std::unique_ptr<ErrorMinimizer> makePointToPlaneWithCovErrorMinimizer(const ModuleParameters &p) {
  return std::make_unique<PointToPlaneMinimizer>(p);
}

}  // namespace icp
}  // namespace slam
