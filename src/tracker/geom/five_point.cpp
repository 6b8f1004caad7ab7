// Five-point relative pose: the essential matrix is sought in the
// four-dimensional null space of the epipolar constraints; the cubic trace and
// determinant constraints give ten equations in x, y, z whose ten third-degree
// monomials are eliminated linearly, and the solutions are read from the
// eigenvectors of the 10 x 10 action matrix of multiplication by x.
//
// Only real eigenvalues give solutions, so the general eigen-decomposition is
// not needed: the eigenvalues come from a Hessenberg QR iteration without
// Schur vectors, and the eigenvector of each real one from a few steps of
// inverse iteration. That is several times cheaper than Schur vectors and
// complex eigenvectors, and gives the same solutions (blocks may deflate in
// another order, so the order of the solutions can differ).
//
// Everything in the per-sample path is fixed-size, so no sample allocates.
#include "tracker/geom/five_point.hpp"

#include "tracker/geom/real_eigenvalues.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <Eigen/LU>
#include <Eigen/SVD>

namespace geom {

namespace {

using Matrix10 = FivePointActionMatrix;
using Vector10 = Eigen::Matrix<double, 10, 1>;
// The right-hand sides are combined row by row.
using RowMajorMatrix10 = Eigen::Matrix<double, 10, 10, Eigen::RowMajor>;

// Row of the epipolar constraint of one correspondence, acting on E column-major.
Eigen::Matrix<double, 1, 9> constraintRow(const Eigen::Vector2d &p1, const Eigen::Vector2d &p2) {
  Eigen::Matrix<double, 1, 9> row;
  row << p1.x() * p2.x(), p1.x() * p2.y(), p1.x(), p1.y() * p2.x(), p1.y() * p2.y(), p1.y(), p2.x(),
      p2.y(), 1.0;
  return row;
}

// Unit eigenvector of `action` for the real eigenvalue `value`, by inverse
// iteration from a fixed start; false when it does not come out finite.
bool eigenvectorByInverseIteration(const Matrix10 &action, double value, Vector10 *vector) {
  const double scale = action.cwiseAbs().maxCoeff() + std::abs(value);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // An eigenvalue that is exact to the last bit leaves a zero pivot: a
    // shift at the rounding level keeps the solve finite and the direction.
    const double shift = value + attempt * 64.0 * Eigen::NumTraits<double>::epsilon() * scale;
    const Eigen::PartialPivLU<Matrix10> lu(action - shift * Matrix10::Identity());
    Vector10 w = Vector10::Ones();
    for (int step = 0; step < 3; ++step) {
      w = lu.solve(w);
      w /= w.norm();
    }
    if (w.allFinite()) {
      *vector = w;
      return true;
    }
  }
  return false;
}

// Unit eigenvector of `action` for the real eigenvalue `value` (any sign).
// Rows 6 to 9 of M fix w0 = l^2 w9, w1 = -l w7, w3 = -l w8 and w6 = -l w9 on
// every eigenvector of eigenvalue l, so the null vector of M - l I follows from
// that of a 6 x 6 matrix over u = (w2, w4, w5, w7, w8, w9): Gaussian
// elimination with full pivoting leaves the vanishing pivot last, and back
// substitution from u = 1 there gives the null vector. An eigenvalue whose
// eigenspace is not one-dimensional (a second pivot vanishes) falls back to
// inverse iteration.
bool eigenvector(const Matrix10 &m, double l, Vector10 *vector) {
  const double l2 = l * l;
  double a[6][6];
  for (int i = 0; i < 6; ++i) {
    a[i][0] = m(i, 2);
    a[i][1] = m(i, 4);
    a[i][2] = m(i, 5);
    a[i][3] = m(i, 7) - l * m(i, 1);
    a[i][4] = m(i, 8) - l * m(i, 3);
    a[i][5] = m(i, 9) + l2 * m(i, 0) - l * m(i, 6);
  }
  a[0][5] -= l * l2;
  a[1][3] += l2;
  a[2][0] -= l;
  a[3][4] += l2;
  a[4][1] -= l;
  a[5][2] -= l;

  int column[6] = {0, 1, 2, 3, 4, 5};  // unknown held by each column
  for (int k = 0; k < 5; ++k) {
    int pivotRow = k, pivotColumn = k;
    double largest = 0.0;
    for (int i = k; i < 6; ++i) {
      for (int j = k; j < 6; ++j) {
        if (std::abs(a[i][j]) > largest) {
          largest = std::abs(a[i][j]);
          pivotRow = i;
          pivotColumn = j;
        }
      }
    }
    if (!(largest > 0.0)) return eigenvectorByInverseIteration(m, l, vector);
    if (pivotRow != k) {
      for (int j = 0; j < 6; ++j) std::swap(a[k][j], a[pivotRow][j]);
    }
    if (pivotColumn != k) {
      for (int i = 0; i < 6; ++i) std::swap(a[i][k], a[i][pivotColumn]);
      std::swap(column[k], column[pivotColumn]);
    }
    const double inverse = 1.0 / a[k][k];
    for (int i = k + 1; i < 6; ++i) {
      const double factor = a[i][k] * inverse;
      for (int j = k + 1; j < 6; ++j) a[i][j] -= factor * a[k][j];
    }
  }
  double u[6];
  u[5] = 1.0;
  for (int k = 4; k >= 0; --k) {
    double sum = 0.0;
    for (int j = k + 1; j < 6; ++j) sum += a[k][j] * u[j];
    u[k] = -sum / a[k][k];
  }
  double unknown[6];
  for (int k = 0; k < 6; ++k) unknown[column[k]] = u[k];
  const double w2 = unknown[0], w4 = unknown[1], w5 = unknown[2];
  const double w7 = unknown[3], w8 = unknown[4], w9 = unknown[5];
  Vector10 w;
  w << l2 * w9, -l * w7, w2, -l * w8, w4, w5, -l * w9, w7, w8, w9;
  w /= w.norm();
  if (!w.allFinite()) return eigenvectorByInverseIteration(m, l, vector);
  *vector = w;
  return true;
}

// The first largest magnitude of the corner of `a` from (k, k) on, in
// column-major order, as the library's full pivoting finds it; 0 with (k, k)
// for a zero corner.
template <class Matrix>
double largestInCorner(const Matrix &a, int k, int *row, int *column) {
  double largest = 0.0;
  *row = k;
  *column = k;
  for (int j = k; j < a.cols(); ++j) {
    for (int i = k; i < a.rows(); ++i) {
      if (std::abs(a(i, j)) > largest) {
        largest = std::abs(a(i, j));
        *row = i;
        *column = j;
      }
    }
  }
  return largest;
}

// LU decomposition with full pivoting in place, pivots in the library's
// order: unit lower factor below the diagonal, upper factor on and above it.
// column[k] gets the unknown held by column k after the exchanges (room for
// every column), `swapRows(k, r)` hears of each row exchange (to follow it in
// right-hand sides). Returns the number of non-zero pivots.
template <class Matrix, class RowSwap>
int fullPivotingLu(Matrix &a, int *column, double *largestPivot, RowSwap swapRows) {
  const int steps = static_cast<int>(std::min(a.rows(), a.cols()));
  for (int k = 0; k < a.cols(); ++k) column[k] = k;
  *largestPivot = 0.0;
  for (int k = 0; k < steps; ++k) {
    int pivotRow, pivotColumn;
    const double largest = largestInCorner(a, k, &pivotRow, &pivotColumn);
    if (largest == 0.0) return k;
    *largestPivot = std::max(*largestPivot, largest);
    if (pivotRow != k) {
      a.row(k).swap(a.row(pivotRow));
      swapRows(k, pivotRow);
    }
    if (pivotColumn != k) {
      a.col(k).swap(a.col(pivotColumn));
      std::swap(column[k], column[pivotColumn]);
    }
    const double inverse = 1.0 / a(k, k);
    for (int i = k + 1; i < a.rows(); ++i) a(i, k) *= inverse;
    for (int j = k + 1; j < a.cols(); ++j) {
      const double pivotRowEntry = a(k, j);
      for (int i = k + 1; i < a.rows(); ++i) a(i, j) -= a(i, k) * pivotRowEntry;
    }
  }
  return steps;
}

// The library's rank rule: pivots over min(rows, columns) machine epsilons
// times the largest pivot (with full pivoting they come first).
template <class Matrix>
int rankOf(const Matrix &a, int pivots, double largestPivot) {
  const double size = static_cast<double>(std::min(a.rows(), a.cols()));
  const double threshold = largestPivot * size * Eigen::NumTraits<double>::epsilon();
  int rank = 0;
  for (int k = 0; k < pivots; ++k) {
    if (std::abs(a(k, k)) > threshold) ++rank;
  }
  return rank;
}

// Solves a x = b in place of b (a is overwritten by its factors) by LU
// decomposition with full pivoting, the rank rule of the elimination included:
// a pivot counts as zero when its magnitude is at most 10 machine epsilons
// times the largest pivot's, and the components of such pivots come out zero.
// A fixed-size loop of the library's decomposition and solve, in the same
// order of operations up to the grouping of sums.
void solveFullPivoting(Matrix10 &a, RowMajorMatrix10 &b) {
  constexpr int n = 10;
  int column[n];  // unknown held by each column after the exchanges
  double largestPivot;
  const int pivots = fullPivotingLu(a, column, &largestPivot,
                                    [&b](int k, int r) { b.row(k).swap(b.row(r)); });
  const int rank = rankOf(a, pivots, largestPivot);
  if (rank == 0) {
    b.setZero();
    return;
  }
  // Unit lower factor, then the upper factor of the leading rank pivots.
  for (int k = 0; k < n; ++k) {
    for (int i = k + 1; i < n; ++i) {
      const double factor = a(i, k);
      if (factor != 0.0) b.row(i) -= factor * b.row(k);
    }
  }
  for (int k = rank - 1; k >= 0; --k) {
    b.row(k) /= a(k, k);
    for (int i = 0; i < k; ++i) {
      const double factor = a(i, k);
      if (factor != 0.0) b.row(i) -= factor * b.row(k);
    }
  }
  RowMajorMatrix10 x;
  for (int k = 0; k < n; ++k) {
    if (k < rank) {
      x.row(column[k]) = b.row(k);
    } else {
      x.row(column[k]).setZero();
    }
  }
  b = x;
}

// The polynomial products, inlined into the solver (the exported
// functions below may be interposed and so are not inlined).
inline QuadraticPolynomial linearTimesLinear(const LinearPolynomial &a, const LinearPolynomial &b) {
  QuadraticPolynomial r;
  r << a[0] * b[0],               //
      a[0] * b[1] + a[1] * b[0],  //
      a[1] * b[1],                //
      a[0] * b[2] + a[2] * b[0],  //
      a[1] * b[2] + a[2] * b[1],  //
      a[2] * b[2],                //
      a[0] * b[3] + a[3] * b[0],  //
      a[1] * b[3] + a[3] * b[1],  //
      a[2] * b[3] + a[3] * b[2],  //
      a[3] * b[3];
  return r;
}

inline CubicPolynomial quadraticTimesLinear(const QuadraticPolynomial &q, const LinearPolynomial &l) {
  CubicPolynomial r;
  r << q[0] * l[0],                             // x^3
      q[0] * l[1] + q[1] * l[0],                // x^2 y
      q[1] * l[1] + q[2] * l[0],                // x y^2
      q[2] * l[1],                              // y^3
      q[0] * l[2] + q[3] * l[0],                // x^2 z
      q[1] * l[2] + q[3] * l[1] + q[4] * l[0],  // x y z
      q[2] * l[2] + q[4] * l[1],                // y^2 z
      q[3] * l[2] + q[5] * l[0],                // x z^2
      q[4] * l[2] + q[5] * l[1],                // y z^2
      q[5] * l[2],                              // z^3
      q[0] * l[3] + q[6] * l[0],                // x^2
      q[1] * l[3] + q[6] * l[1] + q[7] * l[0],  // x y
      q[2] * l[3] + q[7] * l[1],                // y^2
      q[3] * l[3] + q[6] * l[2] + q[8] * l[0],  // x z
      q[4] * l[3] + q[7] * l[2] + q[8] * l[1],  // y z
      q[5] * l[3] + q[8] * l[2],                // z^2
      q[6] * l[3] + q[9] * l[0],                // x
      q[7] * l[3] + q[9] * l[1],                // y
      q[8] * l[3] + q[9] * l[2],                // z
      q[9] * l[3];                              // 1
  return r;
}

inline CubicPolynomial determinantRow(const EssentialCoefficientGrid &g) {
  const QuadraticPolynomial c20 =
      linearTimesLinear(g[0][1], g[1][2]) - linearTimesLinear(g[0][2], g[1][1]);
  const QuadraticPolynomial c21 =
      linearTimesLinear(g[0][2], g[1][0]) - linearTimesLinear(g[0][0], g[1][2]);
  const QuadraticPolynomial c22 =
      linearTimesLinear(g[0][0], g[1][1]) - linearTimesLinear(g[0][1], g[1][0]);
  return quadraticTimesLinear(c21, g[2][1]) + quadraticTimesLinear(c20, g[2][0]) +
         quadraticTimesLinear(c22, g[2][2]);
}

inline Eigen::Matrix<double, 9, 20> traceRows(const EssentialCoefficientGrid &g) {
  // p[i][j]: entry (i, j) of 2 E E^T.
  QuadraticPolynomial p[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      p[i][j] =
          2.0 * (linearTimesLinear(g[i][0], g[j][0]) + linearTimesLinear(g[i][1], g[j][1]) +
                 linearTimesLinear(g[i][2], g[j][2]));
    }
  }
  const QuadraticPolynomial trace = p[0][0] + p[1][1] + p[2][2];
  Eigen::Matrix<double, 9, 20> rows;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      rows.row(3 * i + j) =
          (quadraticTimesLinear(p[i][0], g[0][j]) + quadraticTimesLinear(p[i][1], g[1][j]) +
           quadraticTimesLinear(p[i][2], g[2][j]) -
           0.5 * quadraticTimesLinear(trace, g[i][j]))
              .transpose();
    }
  }
  return rows;
}

inline Eigen::Matrix<double, 10, 20> constraintMatrix(const EssentialCoefficientGrid &g) {
  Eigen::Matrix<double, 10, 20> c;
  c.topRows<9>() = traceRows(g);
  c.row(9) = determinantRow(g).transpose();
  return c;
}

// Null-space basis of the 5 x 9 constraint matrix as the library's LU
// decomposition with full pivoting gives it, with its rank rule (a pivot counts
// as zero at or below 5 machine epsilons times the largest pivot): the
// elimination of the library in its order, and back substitution through the
// five pivots; the columns of the four free unknowns are unit vectors. False
// when the rank is not 5. Fixed-size, so that no sample allocates.
bool fivePointKernel(Eigen::Matrix<double, 5, 9> a, FivePointBasis *basis) {
  constexpr int rows = 5, cols = 9;
  int column[cols];  // unknown held by each column after the exchanges
  double largestPivot;
  const int pivots = fullPivotingLu(a, column, &largestPivot, [](int, int) {});
  if (rankOf(a, pivots, largestPivot) != rows) return false;
  // U x = -U_free e_k for each free unknown k, by back substitution.
  for (int k = 0; k < cols - rows; ++k) {
    double x[rows];
    for (int i = rows - 1; i >= 0; --i) {
      double sum = a(i, rows + k);
      for (int j = i + 1; j < rows; ++j) sum -= a(i, j) * x[j];
      x[i] = sum / a(i, i);
    }
    for (int i = 0; i < rows; ++i) (*basis)(column[i], k) = -x[i];
    for (int j = 0; j < cols - rows; ++j) (*basis)(column[rows + j], k) = j == k ? 1.0 : 0.0;
  }
  return true;
}

}  // namespace

QuadraticPolynomial multiplyLinearLinear(const LinearPolynomial &a, const LinearPolynomial &b) {
  return linearTimesLinear(a, b);
}

CubicPolynomial multiplyQuadraticLinear(const QuadraticPolynomial &q, const LinearPolynomial &l) {
  return quadraticTimesLinear(q, l);
}

CubicPolynomial determinantConstraintRow(const EssentialCoefficientGrid &g) {
  return determinantRow(g);
}

Eigen::Matrix<double, 9, 20> traceConstraintRows(const EssentialCoefficientGrid &g) {
  return traceRows(g);
}

Eigen::Matrix<double, 10, 20> fivePointConstraintMatrix(const EssentialCoefficientGrid &g) {
  return constraintMatrix(g);
}

bool fivePointActionMatrix(const std::vector<Eigen::Vector2d> &points1,
                           const std::vector<Eigen::Vector2d> &points2, FivePointBasis *basis,
                           FivePointActionMatrix *action) {
  const std::size_t n = points1.size();
  if (points2.size() < n) return false;

  if (n == 5) {
    Eigen::Matrix<double, 5, 9> a;
    for (std::size_t k = 0; k < n; ++k) a.row(k) = constraintRow(points1[k], points2[k]);
    if (!fivePointKernel(a, basis)) return false;
  } else {
    // A^T A accumulated row by row: the same matrix without an N x 9 buffer.
    Eigen::Matrix<double, 9, 9> ata = Eigen::Matrix<double, 9, 9>::Zero();
    for (std::size_t k = 0; k < n; ++k) {
      const Eigen::Matrix<double, 1, 9> row = constraintRow(points1[k], points2[k]);
      ata.noalias() += row.transpose() * row;
    }
    const Eigen::JacobiSVD<Eigen::Matrix<double, 9, 9>> svd(ata, Eigen::ComputeFullV);
    *basis = svd.matrixV().rightCols<4>();
  }

  EssentialCoefficientGrid grid;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) grid[i][j] = basis->row(3 * j + i).transpose();
  }
  const Eigen::Matrix<double, 10, 20> c = constraintMatrix(grid);

  // Row r of x expresses cubic monomial r as -x.row(r) * w.
  Matrix10 c1 = c.leftCols<10>();
  RowMajorMatrix10 x = c.rightCols<10>();
  solveFullPivoting(c1, x);

  // M w = -x w for w = (x^2, xy, y^2, xz, yz, z^2, x, y, z, 1).
  action->setZero();
  action->row(0) = x.row(0);
  action->row(1) = x.row(1);
  action->row(2) = x.row(2);
  action->row(3) = x.row(4);
  action->row(4) = x.row(5);
  action->row(5) = x.row(7);
  (*action)(6, 0) = -1.0;
  (*action)(7, 1) = -1.0;
  (*action)(8, 3) = -1.0;
  (*action)(9, 6) = -1.0;
  return true;
}

bool solveFivePoint(const std::vector<Eigen::Vector2d> &points1,
                    const std::vector<Eigen::Vector2d> &points2,
                    std::vector<Eigen::Matrix3d> *essentialMatrices) {
  FivePointBasis basis;
  Matrix10 action;
  if (!fivePointActionMatrix(points1, points2, &basis, &action)) return false;

  // Real eigenvalues of the action matrix, in the order in which they deflate.
  Matrix10 hessenberg = action;
  reduceToHessenberg(hessenberg.data(), 10, 10);
  double realParts[10];
  double imaginaryParts[10];
  if (!hessenbergEigenvalues(hessenberg.data(), 10, 10, realParts, imaginaryParts)) return false;
  double values[10];
  int count = 0;
  for (int i = 0; i < 10; ++i) {
    if (imaginaryParts[i] == 0.0) values[count++] = realParts[i];
  }

  bool appended = false;
  for (int i = 0; i < count; ++i) {
    Vector10 w;
    if (!eigenvector(action, values[i], &w)) continue;
    // The sign is arbitrary; the one with a positive last entry reads as
    // (x, y, z, 1) scaled by a positive factor.
    if (w[9] < 0.0) w = -w;
    const Eigen::Matrix<double, 9, 1> e = basis * w.tail<4>();
    essentialMatrices->push_back(Eigen::Map<const Eigen::Matrix3d>(e.data()));
    appended = true;
  }
  return appended;
}

}  // namespace geom
