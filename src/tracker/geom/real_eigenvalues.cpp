#include "tracker/geom/real_eigenvalues.hpp"

#include <algorithm>
#include <cmath>

namespace geom {

namespace {

// Iterations allowed for one eigenvalue (or pair) before giving up; the
// exceptional shifts come every ten.
constexpr int kMaxIterationsPerValue = 60;


// Fixed > 0 compiles the routines for one size with a packed stride, which
// lets the compiler fold the indexing of the small matrices the solvers use.
template <int Fixed>
void reduce(double *a, int dynamicN, int dynamicStride) {
  const int n = Fixed > 0 ? Fixed : dynamicN;
  const int stride = Fixed > 0 ? Fixed : dynamicStride;
  // By copy, implicitly: with Fixed > 0 the stride is a constant and needs no capture.
  auto at = [=](int i, int j) -> double & { return a[i + j * stride]; };
  double v[64];
  for (int k = 0; k + 2 < n; ++k) {
    // Householder vector of column k below the subdiagonal.
    double scale = 0.0;
    for (int i = k + 1; i < n; ++i) scale += std::abs(at(i, k));
    if (scale == 0.0) continue;
    double norm2 = 0.0;
    for (int i = k + 1; i < n; ++i) {
      v[i] = at(i, k) / scale;
      norm2 += v[i] * v[i];
    }
    const double alpha = -std::copysign(std::sqrt(norm2), v[k + 1]);
    // |v|^2 after v[k+1] -= alpha.
    const double h = norm2 - v[k + 1] * alpha;
    v[k + 1] -= alpha;
    const double factor = 1.0 / h;
    // Left: rows k+1.. of columns k+1.. (column k becomes (alpha, 0, ...)).
    for (int j = k + 1; j < n; ++j) {
      double s = 0.0;
      for (int i = k + 1; i < n; ++i) s += v[i] * at(i, j);
      s *= factor;
      for (int i = k + 1; i < n; ++i) at(i, j) -= s * v[i];
    }
    // Right: columns k+1.. of every row.
    for (int i = 0; i < n; ++i) {
      double s = 0.0;
      for (int j = k + 1; j < n; ++j) s += at(i, j) * v[j];
      s *= factor;
      for (int j = k + 1; j < n; ++j) at(i, j) -= s * v[j];
    }
    at(k + 1, k) = alpha * scale;
    for (int i = k + 2; i < n; ++i) at(i, k) = 0.0;
  }
}

template <int Fixed>
bool eigenvalues(double *a, int dynamicN, int dynamicStride, double *realParts,
                 double *imaginaryParts) {
  const int n = Fixed > 0 ? Fixed : dynamicN;
  const int stride = Fixed > 0 ? Fixed : dynamicStride;
  auto at = [=](int i, int j) -> double & { return a[i + j * stride]; };
  double norm = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = std::max(i - 1, 0); j < n; ++j) norm += std::abs(at(i, j));
  }
  if (!std::isfinite(norm)) return false;

  int last = n - 1;    // the active block ends here
  double shift = 0.0;  // sum of the exceptional shifts applied to the diagonal
  int iterations = 0;
  while (last >= 0) {
    // The active block starts below the last negligible subdiagonal entry.
    int first = last;
    for (; first > 0; --first) {
      double s = std::abs(at(first - 1, first - 1)) + std::abs(at(first, first));
      if (s == 0.0) s = norm;
      if (std::abs(at(first, first - 1)) + s == s) {
        at(first, first - 1) = 0.0;
        break;
      }
    }
    double x = at(last, last);
    if (first == last) {  // one real eigenvalue
      realParts[last] = x + shift;
      imaginaryParts[last] = 0.0;
      --last;
      iterations = 0;
      continue;
    }
    double y = at(last - 1, last - 1);
    double w = at(last, last - 1) * at(last - 1, last);
    if (first == last - 1) {  // a 2 x 2 block: a real or a complex pair
      const double p = 0.5 * (y - x);
      const double q = p * p + w;
      const double z = std::sqrt(std::abs(q));
      x += shift;
      if (q >= 0.0) {
        const double d = p + std::copysign(z, p);
        realParts[last - 1] = realParts[last] = x + d;
        if (d != 0.0) realParts[last] = x - w / d;
        imaginaryParts[last - 1] = imaginaryParts[last] = 0.0;
      } else {
        realParts[last - 1] = realParts[last] = x + p;
        imaginaryParts[last - 1] = z;
        imaginaryParts[last] = -z;
      }
      last -= 2;
      iterations = 0;
      continue;
    }

    if (iterations == kMaxIterationsPerValue) return false;
    if (iterations > 0 && iterations % 10 == 0) {
      // Exceptional shift: breaks the cycles the standard shifts can fall into.
      shift += x;
      for (int i = 0; i <= last; ++i) at(i, i) -= x;
      const double s = std::abs(at(last, last - 1)) + std::abs(at(last - 1, last - 2));
      x = y = 0.75 * s;
      w = -0.4375 * s * s;
    }
    ++iterations;

    // The double shift's first column, and the lowest start of the bulge whose
    // entries below the block are negligible.
    int m = last - 2;
    double p = 0.0, q = 0.0, r = 0.0;
    for (;; --m) {
      const double z = at(m, m);
      const double rr = x - z;
      const double ss = y - z;
      p = (rr * ss - w) / at(m + 1, m) + at(m, m + 1);
      q = at(m + 1, m + 1) - z - rr - ss;
      r = at(m + 2, m + 1);
      const double s = std::abs(p) + std::abs(q) + std::abs(r);
      if (s != 0.0) {
        p /= s;
        q /= s;
        r /= s;
      }
      if (m == first) break;
      const double u = std::abs(at(m, m - 1)) * (std::abs(q) + std::abs(r));
      const double v = std::abs(p) * (std::abs(at(m - 1, m - 1)) + std::abs(z) +
                                      std::abs(at(m + 1, m + 1)));
      if (u + v == v) break;
    }
    for (int i = m + 2; i <= last; ++i) {
      at(i, i - 2) = 0.0;
      if (i != m + 2) at(i, i - 3) = 0.0;
    }

    // Chase the bulge down with 3 x 3 (last: 2 x 2) Householder reflections.
    for (int k = m; k < last; ++k) {
      const bool full = k != last - 1;
      if (k != m) {
        // Not rescaled: the entries of the bulge are far from overflow in the
        // matrices at hand, and a division here would lengthen the critical
        // path of the sweep.
        p = at(k, k - 1);
        q = at(k + 1, k - 1);
        r = full ? at(k + 2, k - 1) : 0.0;
      }
      const double s = std::copysign(std::sqrt(p * p + q * q + r * r), p);
      if (s == 0.0) continue;
      if (k == m) {
        if (first != m) at(k, k - 1) = -at(k, k - 1);
      } else {
        at(k, k - 1) = -s;
      }
      p += s;
      const double inverseS = 1.0 / s;
      const double inverseP = 1.0 / p;
      x = p * inverseS;
      y = q * inverseS;
      const double z = r * inverseS;
      q *= inverseP;
      r *= inverseP;
      for (int j = k; j <= last; ++j) {
        double t = at(k, j) + q * at(k + 1, j);
        if (full) {
          t += r * at(k + 2, j);
          at(k + 2, j) -= t * z;
        }
        at(k + 1, j) -= t * y;
        at(k, j) -= t * x;
      }
      const int bottom = std::min(last, k + 3);
      for (int i = first; i <= bottom; ++i) {
        double t = x * at(i, k) + y * at(i, k + 1);
        if (full) {
          t += z * at(i, k + 2);
          at(i, k + 2) -= t * r;
        }
        at(i, k + 1) -= t * q;
        at(i, k) -= t;
      }
    }
  }
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(realParts[i]) || !std::isfinite(imaginaryParts[i])) return false;
  }
  return true;
}

}  // namespace

void reduceToHessenberg(double *a, int n, int stride) {
  if (n == 10 && stride == 10) return reduce<10>(a, n, stride);
  reduce<0>(a, n, stride);
}

bool hessenbergEigenvalues(double *a, int n, int stride, double *realParts,
                           double *imaginaryParts) {
  if (n == 10 && stride == 10) return eigenvalues<10>(a, n, stride, realParts, imaginaryParts);
  if (n == 4 && stride == 4) return eigenvalues<4>(a, n, stride, realParts, imaginaryParts);
  return eigenvalues<0>(a, n, stride, realParts, imaginaryParts);
}

}  // namespace geom
