#include "tracker/geom/pnp.hpp"

#include <array>

#include <Eigen/LU>

#include "tracker/geom/eigen_decomposition.hpp"
#include "util/logging.hpp"

namespace geom {

namespace {

// Monomials s1^a s2^b s3^c of degree at most 7. The 27 with a, b, c <= 2 come
// first, at 9a + 3b + c; the other 93 follow in lexicographic order.
constexpr int MAX_DEGREE = 7;
constexpr int BASIS_SIZE = 27;
constexpr int MONOMIAL_COUNT = 120;
// Monomials of degree at most 3: the terms of one gradient equation.
constexpr int CUBIC_TERMS = 20;
constexpr double LINEAR_FORM_SCALE = 100.0;
constexpr double MAX_IMAGINARY_PART = 1e-6;

using Exponents = std::array<int, 3>;

struct MonomialTable {
  std::array<Exponents, MONOMIAL_COUNT> exponents;
  // Column of s1^a s2^b s3^c, -1 above degree 7.
  int column[MAX_DEGREE + 1][MAX_DEGREE + 1][MAX_DEGREE + 1];

  int columnOf(const Exponents &e) const { return column[e[0]][e[1]][e[2]]; }
};

const MonomialTable &monomials() {
  static const MonomialTable table = [] {
    MonomialTable t;
    for (auto &plane : t.column) {
      for (auto &line : plane) {
        for (int &c : line) c = -1;
      }
    }
    int next = BASIS_SIZE;
    for (int a = 0; a <= MAX_DEGREE; ++a) {
      for (int b = 0; a + b <= MAX_DEGREE; ++b) {
        for (int c = 0; a + b + c <= MAX_DEGREE; ++c) {
          const int index = (a <= 2 && b <= 2 && c <= 2) ? 9 * a + 3 * b + c : next++;
          t.column[a][b][c] = index;
          t.exponents[index] = {a, b, c};
        }
      }
    }
    return t;
  }();
  return table;
}

// A coefficient of a gradient equation: an integer combination of the entries
// D(e / 9, e % 9) of the cost matrix.
struct Weight {
  int entry;
  int factor;
};

struct GradientTerm {
  Exponents exponents;
  std::vector<Weight> weights;
};

// The three gradient equations f_k = dJ / ds_k of J(s) = c(s)^T D c(s), where c
// holds the entries of the Cayley matrix row by row, expanded once.
const std::array<std::array<GradientTerm, CUBIC_TERMS>, 3> &gradientTerms() {
  static const auto terms = [] {
    struct Term {
      int coefficient;
      Exponents exponents;
    };
    // The entries of C(s) = (1 - s^T s) I + 2 s s^T - 2 [s]x, row by row.
    const std::array<std::vector<Term>, 9> cayley = {{
        {{1, {0, 0, 0}}, {1, {2, 0, 0}}, {-1, {0, 2, 0}}, {-1, {0, 0, 2}}},
        {{2, {1, 1, 0}}, {2, {0, 0, 1}}},
        {{2, {1, 0, 1}}, {-2, {0, 1, 0}}},
        {{2, {1, 1, 0}}, {-2, {0, 0, 1}}},
        {{1, {0, 0, 0}}, {-1, {2, 0, 0}}, {1, {0, 2, 0}}, {-1, {0, 0, 2}}},
        {{2, {0, 1, 1}}, {2, {1, 0, 0}}},
        {{2, {1, 0, 1}}, {2, {0, 1, 0}}},
        {{2, {0, 1, 1}}, {-2, {1, 0, 0}}},
        {{1, {0, 0, 0}}, {-1, {2, 0, 0}}, {-1, {0, 2, 0}}, {1, {0, 0, 2}}},
    }};
    // Quartic J: weights per monomial (exponents up to 4) and D entry.
    std::vector<int> quartic(5 * 5 * 5 * 81, 0);
    const auto at = [&quartic](const Exponents &e, int entry) -> int & {
      return quartic[((e[0] * 5 + e[1]) * 5 + e[2]) * 81 + entry];
    };
    for (int i = 0; i < 9; ++i) {
      for (int j = 0; j < 9; ++j) {
        for (const Term &x : cayley[i]) {
          for (const Term &y : cayley[j]) {
            const Exponents product = {x.exponents[0] + y.exponents[0],
                                       x.exponents[1] + y.exponents[1],
                                       x.exponents[2] + y.exponents[2]};
            at(product, 9 * i + j) += x.coefficient * y.coefficient;
          }
        }
      }
    }
    std::array<std::array<GradientTerm, CUBIC_TERMS>, 3> result;
    for (int k = 0; k < 3; ++k) {
      int m = 0;
      for (int a = 0; a <= 3; ++a) {
        for (int b = 0; a + b <= 3; ++b) {
          for (int c = 0; a + b + c <= 3; ++c) {
            Exponents e = {a, b, c};
            GradientTerm &term = result[k][m++];
            term.exponents = e;
            const int power = e[k] + 1;
            ++e[k];
            for (int entry = 0; entry < 81; ++entry) {
              const int factor = power * at(e, entry);
              if (factor != 0) term.weights.push_back({entry, factor});
            }
          }
        }
      }
    }
    return result;
  }();
  return terms;
}

// Where the Macaulay matrix is not structurally zero: each entry takes a
// coefficient of a gradient equation (source 20 k + term) or of the linear
// form (source 60 + i).
struct MacaulayEntry {
  int row;
  int column;
  int source;
};

constexpr int LINEAR_FORM_SOURCE = 3 * CUBIC_TERMS;

const std::vector<MacaulayEntry> &macaulayEntries() {
  static const std::vector<MacaulayEntry> entries = [] {
    const MonomialTable &table = monomials();
    const auto &terms = gradientTerms();
    std::vector<MacaulayEntry> result;
    // Rows 0-26: the linear form times basis monomial i.
    for (int i = 0; i < BASIS_SIZE; ++i) {
      const Exponents e = table.exponents[i];
      result.push_back({i, i, LINEAR_FORM_SOURCE});
      for (int v = 0; v < 3; ++v) {
        Exponents times = e;
        ++times[v];
        result.push_back({i, table.columnOf(times), LINEAR_FORM_SOURCE + 1 + v});
      }
    }
    // Rows 27-119: for each other monomial mu, a gradient equation times mu
    // divided by the cube of a variable whose exponent in mu is at least 3.
    for (int row = BASIS_SIZE; row < MONOMIAL_COUNT; ++row) {
      const Exponents mu = table.exponents[row];
      const int k = mu[2] >= 3 ? 2 : (mu[1] >= 3 ? 1 : 0);
      Exponents shift = mu;
      shift[k] -= 3;
      for (int m = 0; m < CUBIC_TERMS; ++m) {
        const Exponents &e = terms[k][m].exponents;
        const Exponents product = {shift[0] + e[0], shift[1] + e[1], shift[2] + e[2]};
        result.push_back({row, table.columnOf(product), CUBIC_TERMS * k + m});
      }
    }
    return result;
  }();
  return entries;
}

// L(X): L(X) r(R) = R X for the entries r(R) of R row by row.
Eigen::Matrix<double, 3, 9> pointMatrix(const Eigen::Vector3d &X) {
  Eigen::Matrix<double, 3, 9> L = Eigen::Matrix<double, 3, 9>::Zero();
  for (int r = 0; r < 3; ++r) L.block<1, 3>(r, 3 * r) = X.transpose();
  return L;
}

Eigen::Matrix<double, 9, 1> rowEntries(const Eigen::Matrix3d &R) {
  Eigen::Matrix<double, 9, 1> r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r[3 * i + j] = R(i, j);
  }
  return r;
}

}  // namespace

namespace pnp_detail {

bool cayleyParameters(const Eigen::Matrix<std::complex<double>, 27, 1> &eigenvector,
                      Eigen::Vector3d &parameters) {
  const std::complex<double> s[3] = {eigenvector[9] / eigenvector[0],
                                     eigenvector[3] / eigenvector[0],
                                     eigenvector[1] / eigenvector[0]};
  for (int i = 0; i < 3; ++i) {
    // Written so that a NaN fails.
    if (!(std::abs(s[i].imag()) < MAX_IMAGINARY_PART)) return false;
    parameters[i] = s[i].real();
  }
  return true;
}

bool inFrontOfCamera(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation,
                     const std::vector<Eigen::Vector3d> &worldPoints, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if ((rotation * worldPoints[i] + translation).z() < 0.0) return false;
  }
  return true;
}

}  // namespace pnp_detail

void solvePnp(const std::vector<Eigen::Vector2d> &imagePoints,
              const std::vector<Eigen::Vector3d> &worldPoints, const Eigen::Vector4d &linearForm,
              std::vector<Eigen::Quaterniond> &quaternions,
              std::vector<Eigen::Vector3d> &translations) {
  const size_t n = imagePoints.size();
  QUORVEX_ASSERT(worldPoints.size() >= n);
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();

  // Projectors onto the bearings.
  std::vector<Eigen::Matrix3d> V(n);
  Eigen::Matrix3d H = static_cast<double>(n) * I;
  for (size_t i = 0; i < n; ++i) {
    const Eigen::Vector3d b = imagePoints[i].homogeneous().normalized();
    V[i] = b * b.transpose();
    H -= V[i];
  }
  // The translation minimising the cost for a rotation R is A r(R).
  Eigen::Matrix<double, 3, 9> sum = Eigen::Matrix<double, 3, 9>::Zero();
  for (size_t i = 0; i < n; ++i) sum += (V[i] - I) * pointMatrix(worldPoints[i]);
  const Eigen::Matrix<double, 3, 9> A = H.inverse() * sum;

  // Cost of R with its optimal translation: r(R)^T D r(R).
  Eigen::Matrix<double, 9, 9> D = Eigen::Matrix<double, 9, 9>::Zero();
  for (size_t i = 0; i < n; ++i) {
    const Eigen::Matrix<double, 3, 9> LA = pointMatrix(worldPoints[i]) + A;
    D += LA.transpose() * (I - V[i]) * LA;
  }

  // Coefficients of the gradient equations and of the scaled linear form.
  std::array<double, LINEAR_FORM_SOURCE + 4> source;
  const auto &terms = gradientTerms();
  for (int k = 0; k < 3; ++k) {
    for (int m = 0; m < CUBIC_TERMS; ++m) {
      double value = 0.0;
      for (const Weight &w : terms[k][m].weights) value += w.factor * D(w.entry / 9, w.entry % 9);
      source[CUBIC_TERMS * k + m] = value;
    }
  }
  for (int i = 0; i < 4; ++i) source[LINEAR_FORM_SOURCE + i] = LINEAR_FORM_SCALE * linearForm[i];

  Eigen::MatrixXd M = Eigen::MatrixXd::Zero(MONOMIAL_COUNT, MONOMIAL_COUNT);
  for (const MacaulayEntry &e : macaulayEntries()) M(e.row, e.column) = source[e.source];

  // At every root s, the basis monomials w(s) satisfy S w(s) = l(s) w(s).
  constexpr int REST = MONOMIAL_COUNT - BASIS_SIZE;
  const Eigen::MatrixXd Y =
      M.bottomRightCorner(REST, REST).partialPivLu().solve(M.bottomLeftCorner(REST, BASIS_SIZE));
  const Eigen::Matrix<double, BASIS_SIZE, BASIS_SIZE> S =
      M.topLeftCorner(BASIS_SIZE, BASIS_SIZE) - M.topRightCorner(BASIS_SIZE, REST) * Y;

  Eigen::VectorXcd values;
  Eigen::MatrixXcd vectors;
  eigenDecomposition(S, values, vectors);
  for (int k = 0; k < BASIS_SIZE; ++k) {
    Eigen::Vector3d s;
    if (!pnp_detail::cayleyParameters(vectors.col(k), s)) continue;
    // R(s) is the rotation of the quaternion (-s, 1) / |(s, 1)|.
    const Eigen::Quaterniond q(1.0, s.x(), s.y(), s.z());
    const Eigen::Quaterniond rotation = q.inverse().normalized();
    const Eigen::Matrix3d R = rotation.toRotationMatrix();
    const Eigen::Vector3d t = A * rowEntries(R);
    if (!pnp_detail::inFrontOfCamera(R, t, worldPoints, n)) continue;
    quaternions.push_back(rotation);
    translations.push_back(t);
  }
}

}  // namespace geom
