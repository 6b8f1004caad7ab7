/*
 * Drops leading zero coefficients and picks a method by what is left: one division for two
 * coefficients, solveQuadratic for three, an eigenvalue problem for more. In that last case the
 * polynomial is made monic, written as a companion matrix, balanced and handed to
 * hessenbergEigenvalues. The intermediate values live in one workspace per thread, which the next
 * call on that thread overwrites.
 */
#include "tracker/geom/polynomial_roots.hpp"

#include <cmath>
#include <iostream>

#include "tracker/geom/real_eigenvalues.hpp"

namespace geom {

namespace {

// Per-thread scratch, reused by every call on the thread.
struct RootWorkspace {
  Eigen::VectorXd polynomial;
  Eigen::MatrixXd companion;
  Eigen::MatrixXd balanced;
  std::vector<double> realParts;
  std::vector<double> imaginaryParts;
};

RootWorkspace &workspace() {
  thread_local RootWorkspace instance;
  return instance;
}

// Parlett-Reinsch balancing by powers of two, which leaves the eigenvalues
// exact while lowering the norm.
void balance(Eigen::MatrixXd &matrix, Eigen::MatrixXd &copy) {
  const Eigen::Index n = matrix.rows();
  // The work is done on a copy with a zero diagonal, because this scaling cannot change diagonal
  // entries and they must not count in the sums.
  copy = matrix;
  copy.diagonal().setZero();
  bool changed = true;
  while (changed) {
    changed = false;
    for (Eigen::Index i = 0; i < n; ++i) {
      const double r = copy.row(i).cwiseAbs().sum();
      const double c = copy.col(i).cwiseAbs().sum();
      const double ratio = r / c;
      if (!std::isfinite(ratio)) continue;  // an empty row or column stays as it is
      int exponent = 0;
      std::frexp(ratio, &exponent);
      // Halving the exponent splits the correction between row and column. With r = 64 and c = 1,
      // frexp gives 7, halved to 3, so both sums become 8.
      exponent /= 2;
      // A step must cut c + r by more than a tenth, which keeps the loop from cycling on tiny
      // gains.
      if (exponent != 0 &&
          0.9 * (c + r) > c * std::ldexp(1.0, exponent) + r * std::ldexp(1.0, -exponent)) {
        copy.row(i) *= std::ldexp(1.0, -exponent);
        copy.col(i) *= std::ldexp(1.0, exponent);
        changed = true;
      }
    }
  }
  copy.diagonal() = matrix.diagonal();
  matrix.swap(copy);
}

void solveQuadratic(double a, double b, double c, std::vector<double> *realParts,
                    std::vector<double> *imaginaryParts) {
  // These zeros stay as the imaginary parts when the roots are real.
  if (realParts) realParts->assign(2, 0.0);
  if (imaginaryParts) imaginaryParts->assign(2, 0.0);
  const double discriminant = b * b - 4.0 * a * c;
  const double s = std::sqrt(std::abs(discriminant));
  // Negated so that a NaN discriminant also takes this branch.
  if (!(discriminant >= 0.0)) {
    if (realParts) (*realParts)[0] = (*realParts)[1] = -b / (2.0 * a);
    if (imaginaryParts) {
      (*imaginaryParts)[0] = s / (2.0 * a);
      (*imaginaryParts)[1] = -s / (2.0 * a);
    }
    return;
  }
  // For x^2 - 3x + 2, s = 1 and b < 0, so the roots are 4 / 4 = 1 and 4 / 2 = 2.
  if (!realParts) return;
  // One root from the formula, the other from the product of the roots, so that
  // nearly equal values are never subtracted.
  if (b >= 0.0) {
    (*realParts)[0] = (-b - s) / (2.0 * a);
    (*realParts)[1] = 2.0 * c / (-b - s);
  } else {
    (*realParts)[0] = 2.0 * c / (s - b);
    (*realParts)[1] = (s - b) / (2.0 * a);
  }
}

}  // namespace

bool FindPolynomialRoots(const Eigen::VectorXd &polynomial, std::vector<double> *realParts,
                         std::vector<double> *imaginaryParts) {
  const Eigen::Index m = polynomial.size();
  if (m == 0) {
    std::cout << "Invalid polynomial of size 0 passed to FindPolynomialRoots" << std::endl;
    return false;
  }
  RootWorkspace &ws = workspace();
  // Coefficients 0, 0, 2, -4 give first = 2 and leave 2x - 4. The search stops at the last entry,
  // so an all-zero polynomial counts as a constant.
  Eigen::Index first = 0;
  if (polynomial[0] == 0.0) {
    while (first < m - 1 && polynomial[first] == 0.0) ++first;
  }
  ws.polynomial = polynomial.tail(m - first);
  const Eigen::Index size = ws.polynomial.size();
  if (size == 1) {
    std::cout << "Trying to extract roots from a constant polynomial in "
                 "FindPolynomialRootsCompanionMatrix"
              << std::endl;
    return true;
  }
  if (size == 2) {
    if (realParts) realParts->assign(1, -ws.polynomial[1] / ws.polynomial[0]);
    if (imaginaryParts) imaginaryParts->assign(1, 0.0);
    return true;
  }
  if (size == 3) {
    solveQuadratic(ws.polynomial[0], ws.polynomial[1], ws.polynomial[2], realParts, imaginaryParts);
    return true;
  }

  // Copied first, since the division overwrites the entry it divides by.
  const double leading = ws.polynomial[0];
  ws.polynomial /= leading;
  // The eigenvalue solver cannot succeed on values that are not finite.
  if (!ws.polynomial.allFinite()) return false;
  const Eigen::Index degree = size - 1;
  ws.companion.setZero(degree, degree);
  for (Eigen::Index i = 0; i + 1 < degree; ++i) ws.companion(i + 1, i) = 1.0;
  // The last column takes the negated coefficients, constant term on top. For x^3 - 6x^2 + 11x - 6
  // it is 6, -11, 6.
  for (Eigen::Index i = 0; i < degree; ++i) {
    ws.companion(i, degree - 1) = -ws.polynomial[degree - i];
  }
  balance(ws.companion, ws.balanced);

  // The companion matrix is already upper Hessenberg, and balancing keeps it so.
  ws.realParts.resize(degree);
  ws.imaginaryParts.resize(degree);
  // The solver destroys the companion matrix and writes to the workspace, so a failure here leaves
  // the caller's vectors as they were.
  if (!hessenbergEigenvalues(ws.companion.data(), static_cast<int>(degree),
                             static_cast<int>(degree), ws.realParts.data(),
                             ws.imaginaryParts.data())) {
    return false;
  }
  if (realParts) {
    realParts->assign(ws.realParts.begin(), ws.realParts.end());
  } else {
    std::cout << "NULL pointer passed as real argument to FindPolynomialRoots. Real parts of "
                 "the roots will not be returned."
              << std::endl;
  }
  if (imaginaryParts) imaginaryParts->assign(ws.imaginaryParts.begin(), ws.imaginaryParts.end());
  return true;
}

}  // namespace geom
