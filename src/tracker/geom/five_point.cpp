// Five-point relative pose: the essential matrix is sought in the
// four-dimensional null space of the epipolar constraints; the cubic trace and
// determinant constraints give ten equations in x, y, z whose ten third-degree
// monomials are eliminated linearly, and the solutions are read from the
// eigenvectors of the 10 x 10 action matrix of multiplication by x.
//
// Everything in the per-sample path is fixed-size or kept per thread, so no
// sample allocates once a thread has run one.
#include "tracker/geom/five_point.hpp"

#include <complex>

#include <Eigen/LU>
#include <Eigen/SVD>

#include "tracker/geom/eigen_decomposition.hpp"

namespace geom {

namespace {

using Basis = Eigen::Matrix<double, 9, 4>;

// Row of the epipolar constraint of one correspondence, acting on E column-major.
Eigen::Matrix<double, 1, 9> constraintRow(const Eigen::Vector2d &p1, const Eigen::Vector2d &p2) {
  Eigen::Matrix<double, 1, 9> row;
  row << p1.x() * p2.x(), p1.x() * p2.y(), p1.x(), p1.y() * p2.x(), p1.y() * p2.y(), p1.y(), p2.x(),
      p2.y(), 1.0;
  return row;
}

}  // namespace

QuadraticPolynomial multiplyLinearLinear(const LinearPolynomial &a, const LinearPolynomial &b) {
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

CubicPolynomial multiplyQuadraticLinear(const QuadraticPolynomial &q, const LinearPolynomial &l) {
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

CubicPolynomial determinantConstraintRow(const EssentialCoefficientGrid &g) {
  const QuadraticPolynomial c20 =
      multiplyLinearLinear(g[0][1], g[1][2]) - multiplyLinearLinear(g[0][2], g[1][1]);
  const QuadraticPolynomial c21 =
      multiplyLinearLinear(g[0][2], g[1][0]) - multiplyLinearLinear(g[0][0], g[1][2]);
  const QuadraticPolynomial c22 =
      multiplyLinearLinear(g[0][0], g[1][1]) - multiplyLinearLinear(g[0][1], g[1][0]);
  return multiplyQuadraticLinear(c21, g[2][1]) + multiplyQuadraticLinear(c20, g[2][0]) +
         multiplyQuadraticLinear(c22, g[2][2]);
}

Eigen::Matrix<double, 9, 20> traceConstraintRows(const EssentialCoefficientGrid &g) {
  // p[i][j]: entry (i, j) of 2 E E^T.
  QuadraticPolynomial p[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      p[i][j] =
          2.0 * (multiplyLinearLinear(g[i][0], g[j][0]) + multiplyLinearLinear(g[i][1], g[j][1]) +
                 multiplyLinearLinear(g[i][2], g[j][2]));
    }
  }
  const QuadraticPolynomial trace = p[0][0] + p[1][1] + p[2][2];
  Eigen::Matrix<double, 9, 20> rows;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      rows.row(3 * i + j) =
          (multiplyQuadraticLinear(p[i][0], g[0][j]) + multiplyQuadraticLinear(p[i][1], g[1][j]) +
           multiplyQuadraticLinear(p[i][2], g[2][j]) -
           0.5 * multiplyQuadraticLinear(trace, g[i][j]))
              .transpose();
    }
  }
  return rows;
}

Eigen::Matrix<double, 10, 20> fivePointConstraintMatrix(const EssentialCoefficientGrid &g) {
  Eigen::Matrix<double, 10, 20> c;
  c.topRows<9>() = traceConstraintRows(g);
  c.row(9) = determinantConstraintRow(g).transpose();
  return c;
}

bool solveFivePoint(const std::vector<Eigen::Vector2d> &points1,
                    const std::vector<Eigen::Vector2d> &points2,
                    std::vector<Eigen::Matrix3d> *essentialMatrices) {
  const std::size_t n = points1.size();
  if (points2.size() < n) return false;

  Basis basis;
  if (n == 5) {
    Eigen::Matrix<double, 5, 9> a;
    for (std::size_t k = 0; k < n; ++k) a.row(k) = constraintRow(points1[k], points2[k]);
    const Eigen::FullPivLU<Eigen::Matrix<double, 5, 9>> lu(a);
    if (9 - lu.rank() != 4) return false;
    basis = lu.kernel();
  } else {
    // A^T A accumulated row by row: the same matrix without an N x 9 buffer.
    Eigen::Matrix<double, 9, 9> ata = Eigen::Matrix<double, 9, 9>::Zero();
    for (std::size_t k = 0; k < n; ++k) {
      const Eigen::Matrix<double, 1, 9> row = constraintRow(points1[k], points2[k]);
      ata.noalias() += row.transpose() * row;
    }
    const Eigen::JacobiSVD<Eigen::Matrix<double, 9, 9>> svd(ata, Eigen::ComputeFullV);
    basis = svd.matrixV().rightCols<4>();
  }

  EssentialCoefficientGrid grid;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) grid[i][j] = basis.row(3 * j + i).transpose();
  }
  const Eigen::Matrix<double, 10, 20> c = fivePointConstraintMatrix(grid);

  // Row r of x expresses cubic monomial r as -x.row(r) * w.
  const Eigen::Matrix<double, 10, 10> c1 = c.leftCols<10>();
  const Eigen::Matrix<double, 10, 10> c2 = c.rightCols<10>();
  const Eigen::Matrix<double, 10, 10> x =
      Eigen::FullPivLU<Eigen::Matrix<double, 10, 10>>(c1).solve(c2);

  // Action matrix: M w = -x w for w = (x^2, xy, y^2, xz, yz, z^2, x, y, z, 1).
  Eigen::Matrix<double, 10, 10> action = Eigen::Matrix<double, 10, 10>::Zero();
  action.row(0) = x.row(0);
  action.row(1) = x.row(1);
  action.row(2) = x.row(2);
  action.row(3) = x.row(4);
  action.row(4) = x.row(5);
  action.row(5) = x.row(7);
  action(6, 0) = -1.0;
  action(7, 1) = -1.0;
  action(8, 3) = -1.0;
  action(9, 6) = -1.0;

  thread_local Eigen::VectorXcd values;
  thread_local Eigen::MatrixXcd vectors;
  if (!eigenDecomposition(action, values, vectors)) return false;
  bool appended = false;
  for (int i = 0; i < 10; ++i) {
    if (!(values[i].imag() == 0.0)) continue;
    const Eigen::Vector4d xyz1 = vectors.col(i).tail<4>().real();
    const Eigen::Matrix<double, 9, 1> e = basis * xyz1;
    essentialMatrices->push_back(Eigen::Map<const Eigen::Matrix3d>(e.data()));
    appended = true;
  }
  return appended;
}

}  // namespace geom
