// The measurement update core: linear and residual updates with a given noise
// covariance, the isotropic update and its gate.
//
// A Jacobian H covers the first m = H.cols() state values, so the products
// touch only the first m rows of P; within those, only the columns where H
// has non-zero values (a visual measurement's rows reach a few trail poses,
// the inertial values and the landmark of their track). S = H P H^T + R is
// symmetric: only its lower triangle is formed. It is factorised by Cholesky
// when it is positive definite (always, for isotropic noise of positive
// variance and a positive definite P), otherwise by the pivoted LDLT. The
// gain is never formed by inverting S, and the standard form never forms it
// at all: with S = L L^T, K HP = W^T W for W = L^-1 HP (with the LDLT,
// W^T D^-1 W for W = L^-1 Perm HP), whose product is symmetric, so only its
// lower triangle is computed, subtracted from the lower triangle of P and
// mirrored. A pivot not above the smallest normal double counts as zero, as
// in the LDLT solve. An update that follows its gate with the same H and an
// unchanged P (by the covariance's change counter) takes the gate's H P and
// H P H^T instead of forming them again.
// All work matrices are members, so updates of one shape do not allocate.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "odometry/ekf_implementation.hpp"
#include "parameters/parameters.hpp"
#include "util/static_tables.hpp"

namespace odometry {
namespace {

// Values of P packed at once by the products with H: 120 kB, below Eigen's
// stack allocation limit of 128 KiB.
constexpr Eigen::Index PACKED_DOUBLES = 15000;
// Zero columns between two non-zero runs of a row below which the runs are
// multiplied as one.
constexpr Eigen::Index MERGED_GAP = 4;

}  // namespace

bool EKFImplementation::acceptVariance(const char *operation, double variance) {
  if (std::isfinite(variance) && variance > 0) return true;
  util::logWarn("%s: measurement variance %g is not positive and finite, update skipped", operation,
                variance);
  return false;
}

bool EKFImplementation::acceptCovariance(const char *operation,
                                         const Eigen::Ref<const Eigen::MatrixXd> &C) {
  if (C.allFinite() && (C.diagonal().array() > 0).all() &&
      Eigen::LLT<Eigen::MatrixXd>(C).info() == Eigen::Success) {
    return true;
  }
  util::logWarn("%s: measurement covariance is not positive definite and finite, update skipped",
                operation);
  return false;
}

bool EKFImplementation::acceptValues(const char *operation,
                                     const Eigen::Ref<const Eigen::VectorXd> &values) {
  if (values.allFinite()) return true;
  util::logWarn("%s: measurement is not finite, update skipped", operation);
  return false;
}

void EKFImplementation::checkUpdateShapes(const char *operation, Eigen::Index values,
                                          const Eigen::MatrixXd &H,
                                          const Eigen::MatrixXd *noise) const {
  const Eigen::Index d = H.rows();
  const bool noiseFits = !noise || (noise->rows() == d && noise->cols() == d);
  if (H.cols() > n_ || values != d || !noiseFits) {
    util::throwError("%s: %d values, Jacobian %d x %d and noise %d x %d do not fit a state of %d",
                     operation, static_cast<int>(values), static_cast<int>(d),
                     static_cast<int>(H.cols()), noise ? static_cast<int>(noise->rows()) : -1,
                     noise ? static_cast<int>(noise->cols()) : -1, n_);
  }
}

void EKFImplementation::findSparsity(const Eigen::MatrixXd &H) {
  const Eigen::Index d = H.rows();
  const Eigen::Index m = H.cols();
  rowGroups_.clear();
  columnRuns_.clear();
  if (d == 0) return;
  // A row starts a group when a column is zero in it and not in the row
  // before, or the other way round. NaN counts as non-zero, so it reaches
  // the products as in the dense form.
  rowStartsGroup_.assign(static_cast<size_t>(d), 0);
  rowStartsGroup_[0] = 1;
  for (Eigen::Index j = 0; j < m; ++j) {
    const double *column = H.col(j).data();
    bool previous = column[0] != 0;
    for (Eigen::Index i = 1; i < d; ++i) {
      const bool nonZero = column[i] != 0;
      if (nonZero != previous) rowStartsGroup_[static_cast<size_t>(i)] = 1;
      previous = nonZero;
    }
  }
  for (Eigen::Index i = 0; i < d;) {
    Eigen::Index end = i + 1;
    while (end < d && !rowStartsGroup_[static_cast<size_t>(end)]) ++end;
    RowGroup group{i, end - i, columnRuns_.size(), 0};
    for (Eigen::Index j = 0; j < m;) {
      if (H(i, j) == 0) {
        ++j;
        continue;
      }
      Eigen::Index last = j;
      while (last + 1 < m && H(i, last + 1) != 0) ++last;
      // A gap of a few zero columns costs less inside a product than the
      // start of another product.
      if (columnRuns_.size() > group.firstRun &&
          j - (columnRuns_.back().column + columnRuns_.back().width) < MERGED_GAP) {
        columnRuns_.back().width = last + 1 - columnRuns_.back().column;
      } else {
        columnRuns_.push_back({j, last + 1 - j});
      }
      j = last + 1;
    }
    group.endRun = columnRuns_.size();
    rowGroups_.push_back(group);
    i = end;
  }
}

void EKFImplementation::multiplyLeadingRows(const Eigen::MatrixXd &H, bool allColumns) {
  findSparsity(H);
  hp_.setZero(H.rows(), n_);
  // The columns of H P to form: all of them for a gain, or only those of
  // the non-zero columns of H, which are all that H P H^T reads.
  coveredColumns_.clear();
  if (allColumns) {
    coveredColumns_.push_back({0, n_});
  } else {
    coveredColumns_.assign(columnRuns_.begin(), columnRuns_.end());
    std::sort(coveredColumns_.begin(), coveredColumns_.end(),
              [](const ColumnRun &a, const ColumnRun &b) { return a.column < b.column; });
    size_t merged = 0;
    for (size_t i = 1; i < coveredColumns_.size(); ++i) {
      ColumnRun &last = coveredColumns_[merged];
      const ColumnRun &next = coveredColumns_[i];
      if (next.column <= last.column + last.width + MERGED_GAP) {
        last.width = std::max(last.width, next.column + next.width - last.column);
      } else {
        coveredColumns_[++merged] = next;
      }
    }
    if (!coveredColumns_.empty()) coveredColumns_.resize(merged + 1);
  }
  multiplyColumns(H, coveredColumns_);
}

void EKFImplementation::multiplyColumns(const Eigen::MatrixXd &H,
                                        const std::vector<ColumnRun> &columns) {
  for (const RowGroup &group : rowGroups_) {
    for (size_t r = group.firstRun; r < group.endRun; ++r) {
      const ColumnRun &run = columnRuns_[r];
      // In column chunks: the matrix product packs a chunk of P on the stack
      // only while it stays below the stack allocation limit, and would take
      // heap storage for the whole of P on every call.
      const Eigen::Index chunk = std::max<Eigen::Index>(1, PACKED_DOUBLES / run.width);
      for (const ColumnRun &covered : columns) {
        const Eigen::Index end = covered.column + covered.width;
        for (Eigen::Index j = covered.column; j < end; j += chunk) {
          const Eigen::Index width = std::min<Eigen::Index>(chunk, end - j);
          hp_.block(group.row, j, group.rows, width).noalias() +=
              H.block(group.row, run.column, group.rows, run.width) *
              P_.block(run.column, j, run.width, width);
        }
      }
    }
  }
}

bool EKFImplementation::resumeFromGate(const Eigen::MatrixXd &H) {
  if (!gate_.kept) return false;
  gate_.kept = false;
  // Bit for bit, which is stricter than equal values and much faster to test.
  const auto same = [](const Eigen::MatrixXd &a, const Eigen::MatrixXd &b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           (a.size() == 0 ||
            std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<size_t>(a.size())) == 0);
  };
  if (covarianceVersion_ != gate_.covarianceVersion || !same(H, gate_.jacobian)) return false;
  // The gate formed H P at the non-zero columns of H and H P H^T; the gain
  // needs the other columns of H P as well. The gate's sparsity is that of H.
  rowGroups_.swap(gate_.rowGroups);
  columnRuns_.swap(gate_.columnRuns);
  hp_.swap(gate_.product);
  innovationCovariance_.swap(gate_.innovation);
  missingColumns_.clear();
  Eigen::Index next = 0;
  for (const ColumnRun &covered : gate_.columns) {
    if (covered.column > next) missingColumns_.push_back({next, covered.column - next});
    next = covered.column + covered.width;
  }
  if (next < n_) missingColumns_.push_back({next, n_ - next});
  multiplyColumns(H, missingColumns_);
  return true;
}

void EKFImplementation::multiplyInnovationCovariance(const Eigen::MatrixXd &H) {
  const Eigen::Index d = H.rows();
  // S is symmetric and both factorisations read only its lower triangle: per
  // row group, the lower triangle of its diagonal block and the rows below.
  innovationCovariance_.setZero(d, d);
  for (const RowGroup &group : rowGroups_) {
    const Eigen::Index below = group.row + group.rows;
    for (size_t r = group.firstRun; r < group.endRun; ++r) {
      const ColumnRun &run = columnRuns_[r];
      const auto groupRows = H.block(group.row, run.column, group.rows, run.width);
      innovationCovariance_.block(group.row, group.row, group.rows, group.rows)
          .triangularView<Eigen::Lower>() +=
          hp_.block(group.row, run.column, group.rows, run.width) * groupRows.transpose();
      if (below < d) {
        innovationCovariance_.block(below, group.row, d - below, group.rows).noalias() +=
            hp_.block(below, run.column, d - below, run.width) * groupRows.transpose();
      }
    }
  }
}

void EKFImplementation::factorInnovationCovariance(const Eigen::MatrixXd &H,
                                                   const Eigen::MatrixXd *noise,
                                                   double isotropicVariance, bool gateOnly) {
  if (gateOnly || !resumeFromGate(H)) {
    multiplyLeadingRows(H, !gateOnly);
    multiplyInnovationCovariance(H);
  }
  gate_.kept = false;
  if (gateOnly) {
    // Kept for an update with the same H and P that follows the gate, as the
    // visual update's do: it then forms only the remaining columns of H P.
    // H P is not needed by the gate any more.
    gate_.jacobian = H;
    gate_.covarianceVersion = covarianceVersion_;
    gate_.product.swap(hp_);
    gate_.innovation = innovationCovariance_;
    gate_.columns = coveredColumns_;
    gate_.rowGroups = rowGroups_;
    gate_.columnRuns = columnRuns_;
    gate_.kept = true;
  }
  if (noise) {
    innovationCovariance_.triangularView<Eigen::Lower>() += *noise;
  } else {
    innovationCovariance_.diagonal().array() += isotropicVariance;
  }
  factorLowerTriangle(true);
}

void EKFImplementation::factorLowerTriangle(bool cholesky) {
  // With noise of positive variance S is positive definite unless P is not:
  // the blocked Cholesky factorisation is much faster than the pivoted LDLT,
  // which stays for the cases it does not cover. A pivot at or below the
  // smallest normal double is one that the LDLT solve would count as zero.
  cholesky_ =
      cholesky && llt_.compute(innovationCovariance_).info() == Eigen::Success &&
      (llt_.matrixLLT().diagonal().array().square() > std::numeric_limits<double>::min()).all();
  if (!cholesky_) ldlt_.compute(innovationCovariance_);
}

void EKFImplementation::solveInnovation(Eigen::Ref<Eigen::MatrixXd> values) const {
  if (cholesky_) {
    llt_.solveInPlace(values);
  } else {
    ldlt_.solveInPlace(values);
  }
}

double EKFImplementation::innovationDistance(const Eigen::VectorXd &r) {
  solved_ = r;
  if (cholesky_) {
    // r^T S^-1 r = |L^-1 r|^2.
    llt_.matrixL().solveInPlace(solved_);
    return solved_.squaredNorm();
  }
  ldlt_.solveInPlace(solved_);
  return r.dot(solved_);
}

void EKFImplementation::applyGain(const Eigen::MatrixXd &H, const Eigen::MatrixXd *noise,
                                  double isotropicVariance, bool joseph) {
  const Eigen::Index d = H.rows();
  ++covarianceVersion_;
  // The same mean step in every form: x + HP^T S^-1 r.
  solved_ = innovation_;
  solveInnovation(solved_);
  mean_.noalias() += hp_.transpose() * solved_;
  if (!joseph && cholesky_) {
    // S = L L^T: K HP = W^T W for W = L^-1 HP. L^-1 formed once (d x d) and
    // applied as a triangular product: the solve with all n columns of HP at
    // once runs at a fraction of the speed of a matrix product. The buffer
    // only grows, so that updates of varying row counts do not allocate
    // each time.
    if (unitLowerInverse_.rows() < d) unitLowerInverse_.resize(d, d);
    auto inverse = unitLowerInverse_.topLeftCorner(d, d);
    inverse.setIdentity();
    llt_.matrixL().solveInPlace(inverse);
    gainTransposed_.noalias() = inverse.triangularView<Eigen::Lower>() * hp_;
    // In place over the lower triangle, then mirrored: the covariance comes
    // out exactly symmetric.
    P_.triangularView<Eigen::Lower>() -= gainTransposed_.transpose() * gainTransposed_;
    copyLowerToUpper(P_);
    return;
  }
  if (!joseph) {
    // Perm^T L D L^T Perm: the same with W = L^-1 Perm HP scaled by D^-1.
    if (unitLowerInverse_.rows() < d) unitLowerInverse_.resize(d, d);
    if (pivotInverses_.size() < d) pivotInverses_.resize(d);
    auto inverse = unitLowerInverse_.topLeftCorner(d, d);
    inverse.setIdentity();
    ldlt_.matrixL().solveInPlace(inverse);
    scaledFactor_ = ldlt_.transpositionsP() * hp_;
    gainTransposed_.noalias() = inverse.triangularView<Eigen::UnitLower>() * scaledFactor_;
    const auto pivots = ldlt_.vectorD();
    auto pivotInverses = pivotInverses_.head(d);
    for (Eigen::Index i = 0; i < d; ++i) {
      pivotInverses(i) =
          std::abs(pivots(i)) > std::numeric_limits<double>::min() ? 1 / pivots(i) : 0.0;
    }
    scaledFactor_.noalias() = pivotInverses.asDiagonal() * gainTransposed_;
    P_.triangularView<Eigen::Lower>() -= gainTransposed_.transpose() * scaledFactor_;
    copyLowerToUpper(P_);
    return;
  }
  gainTransposed_ = hp_;
  solveInnovation(gainTransposed_);
  // K column-major, so that the products below run over contiguous columns.
  gain_ = gainTransposed_.transpose();
  // Joseph form: (I - K H) P (I - K H)^T + K R K^T.
  const Eigen::Index m = H.cols();
  josephFactor_.setIdentity(n_, n_);
  josephFactor_.leftCols(m).noalias() -= gain_ * H;
  josephWork_.noalias() = josephFactor_ * P_;
  P_.noalias() = josephWork_ * josephFactor_.transpose();
  if (noise) {
    // H P is not needed any more: it takes R K^T.
    hp_.noalias() = *noise * gainTransposed_;
    P_.noalias() += gain_ * hp_;
  } else {
    P_.noalias() += isotropicVariance * (gain_ * gainTransposed_);
  }
}

void EKFImplementation::linearUpdate(const Eigen::VectorXd &z, const Eigen::MatrixXd &H,
                                     const Eigen::MatrixXd &R) {
  checkUpdateShapes("linearUpdate", z.size(), H, &R);
  if (H.rows() == 0 || !acceptValues("linearUpdate", z)) return;
  if (!R.allFinite() || !(R.diagonal().array() > 0).all()) {
    util::logWarn("linearUpdate: measurement noise is not positive and finite, update skipped");
    return;
  }
  factorInnovationCovariance(H, &R, 0);
  innovation_ = z;
  innovation_.noalias() -= H * mean_.head(H.cols());
  applyGain(H, &R, 0, parameters_.odometry.ekfUpdateSwitchA);
  normalizeQuaternionAt(offset(EkfVariable::ORI));
}

void EKFImplementation::residualUpdate(const Eigen::VectorXd &r, const Eigen::MatrixXd &H,
                                       const Eigen::MatrixXd &R) {
  checkUpdateShapes("residualUpdate", r.size(), H, &R);
  if (H.rows() == 0 || !acceptValues("residualUpdate", r)) return;
  if (!R.allFinite() || !(R.diagonal().array() > 0).all()) {
    util::logWarn("residualUpdate: measurement noise is not positive and finite, update skipped");
    return;
  }
  factorInnovationCovariance(H, &R, 0);
  innovation_ = r;
  applyGain(H, &R, 0, parameters_.odometry.ekfUpdateSwitchA);
  normalizeQuaternionAt(offset(EkfVariable::ORI));
}

void EKFImplementation::updateIsotropic(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                                        const Eigen::VectorXd &measured, double standardDeviation) {
  checkUpdateShapes("updateIsotropic", predicted.size(), H, nullptr);
  checkUpdateShapes("updateIsotropic", measured.size(), H, nullptr);
  if (H.rows() == 0) return;
  const double variance = standardDeviation * standardDeviation * s2_;
  if (!(standardDeviation > 0 && std::isfinite(variance) && variance > 0)) {
    util::logWarn(
        "updateIsotropic: standard deviation %g is not positive and finite, update skipped",
        standardDeviation);
    return;
  }
  if (!acceptValues("updateIsotropic", predicted) || !acceptValues("updateIsotropic", measured)) {
    return;
  }
  factorInnovationCovariance(H, nullptr, variance);
  innovation_ = measured - predicted;
  applyGain(H, nullptr, variance, parameters_.odometry.ekfUpdateSwitchA);
  normalizeQuaternions(false);
}

int EKFImplementation::outlierTestIsotropic(const Eigen::MatrixXd &H,
                                            const Eigen::VectorXd &predicted,
                                            const Eigen::VectorXd &measured,
                                            double standardDeviation, double rmsLimit) {
  const Eigen::Index d = H.rows();
  checkUpdateShapes("outlierTestIsotropic", predicted.size(), H, nullptr);
  checkUpdateShapes("outlierTestIsotropic", measured.size(), H, nullptr);
  // std::out_of_range beyond the table, before any work.
  const double threshold = util::chiSquared95At(static_cast<std::size_t>(d));
  if (rmsLimit >= 0 && d > 0) {
    const double rms = std::sqrt((measured - predicted).squaredNorm() / static_cast<double>(d));
    // A residual that cannot be measured never passes.
    if (!(rms <= rmsLimit)) return 2;
  }
  if (standardDeviation < 0 || d == 0) return 0;
  innovation_ = measured - predicted;
  factorInnovationCovariance(H, nullptr, standardDeviation * standardDeviation * s2_, true);
  // The factorisation would treat a non-finite pivot as zero and let the
  // measurement through.
  if (!innovationCovariance_.allFinite()) return 3;
  const double distance = s2_ * innovationDistance(innovation_);
  if (!std::isfinite(distance)) return 3;
  return distance > threshold ? 3 : 0;
}

}  // namespace odometry
