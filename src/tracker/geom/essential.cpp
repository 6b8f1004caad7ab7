#include "tracker/geom/essential.hpp"

#include <cmath>
#include <limits>

#include <Eigen/SVD>

namespace geom {

namespace {

// The depth numerators are differences of products that cancel exactly for
// parallel rays; computed with or without fused multiply-add, such a
// difference keeps a few ulps of the products. A difference within that
// rounding is no evidence of a point in front.
bool clearlyGreater(double a, double b) {
  return a - b > 16.0 * std::numeric_limits<double>::epsilon() * (std::abs(a) + std::abs(b));
}

// The pose choice with the candidates in the order of the singular value
// decomposition.
int chooseFromSingularVectors(const Eigen::Matrix3d &essential,
                              const std::vector<FeatureCorrespondence> &correspondences,
                              Eigen::Matrix3d *rotation, Eigen::Vector3d *position) {
  Eigen::Matrix3d r1, r2;
  Eigen::Vector3d t;
  decomposeEssential(essential, &r1, &r2, &t);
  const Eigen::Matrix3d rotations[4] = {r1, r1, r2, r2};
  const Eigen::Vector3d positions[4] = {-r1.transpose() * t, r1.transpose() * t,
                                        -r2.transpose() * t, r2.transpose() * t};
  int best = 0;
  int bestCount = -1;
  for (int i = 0; i < 4; ++i) {
    int count = 0;
    for (const FeatureCorrespondence &correspondence : correspondences) {
      if (inFrontOfBothCameras(correspondence, rotations[i], positions[i])) ++count;
    }
    if (count > bestCount) {
      best = i;
      bestCount = count;
    }
  }
  *rotation = rotations[best];
  *position = positions[best];
  return bestCount;
}

// The dot products of the in-front test of one correspondence.
struct InFrontTerms {
  double d11, d22, d12, d1c, d2c;
};

InFrontTerms inFrontTerms(const FeatureCorrespondence &correspondence,
                          const Eigen::Matrix3d &rotation, const Eigen::Vector3d &position) {
  const Eigen::Vector3d d1 = correspondence.feature1.homogeneous();
  const Eigen::Vector3d d2 = rotation.transpose() * correspondence.feature2.homogeneous();
  return {d1.dot(d1), d2.dot(d2), d1.dot(d2), d1.dot(position), d2.dot(position)};
}

// The test for the position sign * c, sign +1 or -1: the depth numerators of
// -c are the exact negatives of those of c.
bool inFront(const InFrontTerms &t, double sign) {
  const double d1c = sign * t.d1c;
  const double d2c = sign * t.d2c;
  return clearlyGreater(t.d22 * d1c, t.d12 * d2c) && clearlyGreater(t.d12 * d1c, t.d11 * d2c);
}

// Relative size of the smallest singular value below which E counts as rank
// two: the candidates below then agree with those of the singular vectors to
// about that size, far below any depth the in-front test can resolve.
constexpr double kRankTwoTolerance = 1e-9;
// Least (sigma1 sigma2 / ((sigma1^2 + sigma2^2) / 2))^2 of the rank-two path.
constexpr double kEqualSingularValues = 0.99;

// The candidates of E without an iterative decomposition, for an E of rank
// two up to rounding (as the five-point solver gives): the rows and columns of
// the cofactor matrix, which is then sigma1 sigma2 u3 v3^T, give the null
// vectors, and the rotations follow from the polar factor of E restricted to
// the planes orthogonal to them. R1, R2 and t are the singular vectors'
// candidates up to rounding, though possibly R1 and R2 exchanged with t
// negated. False (nothing written) for any other E.
bool decomposeRankTwo(const Eigen::Matrix3d &e, Eigen::Matrix3d *rotation1,
                      Eigen::Matrix3d *rotation2, Eigen::Vector3d *translation) {
  const Eigen::Vector3d c0 = e.col(1).cross(e.col(2));
  const Eigen::Vector3d c1 = e.col(2).cross(e.col(0));
  const Eigen::Vector3d c2 = e.col(0).cross(e.col(1));
  // cof(E) has the columns c0, c1, c2; its column j is sigma1 sigma2 v3(j) u3
  // and its row i is sigma1 sigma2 u3(i) v3^T.
  const double n0 = c0.squaredNorm(), n1 = c1.squaredNorm(), n2 = c2.squaredNorm();
  const double cofactorNorm2 = n0 + n1 + n2;
  const double determinant = e.col(0).dot(c0);
  const double norm2 = e.squaredNorm();
  // sigma3 = |det| / (sigma1 sigma2) with sigma1 sigma2 = |cof(E)|, against
  // |E|; and sigma1 sigma2 / (sigma1^2 + sigma2^2) near its largest value 1/2,
  // which it takes for two equal singular values: where they differ much the
  // rotations depend on the plane's singular vectors more than on rounding.
  if (!(cofactorNorm2 > 0.0) || !std::isfinite(norm2) ||
      !(determinant * determinant < kRankTwoTolerance * kRankTwoTolerance * norm2 * cofactorNorm2) ||
      !(cofactorNorm2 > kEqualSingularValues * 0.25 * norm2 * norm2)) {
    return false;
  }
  const int column = n0 >= n1 ? (n0 >= n2 ? 0 : 2) : (n1 >= n2 ? 1 : 2);
  const Eigen::Vector3d &largest = column == 0 ? c0 : (column == 1 ? c1 : c2);
  Eigen::Vector3d u3 = largest / std::sqrt(largest.squaredNorm());
  Eigen::Vector3d row(c0(0), c1(0), c2(0));
  double rowNorm2 = row.squaredNorm();
  for (int i = 1; i < 3; ++i) {
    const Eigen::Vector3d candidate(c0(i), c1(i), c2(i));
    const double candidateNorm2 = candidate.squaredNorm();
    if (candidateNorm2 > rowNorm2) {
      row = candidate;
      rowNorm2 = candidateNorm2;
    }
  }
  const Eigen::Vector3d v3 = row / std::sqrt(rowNorm2);
  // Orthonormal bases (a1, a2) of v3's plane and (b1, b2) of u3's plane,
  // right-handed with v3 and u3.
  const auto orthogonalUnit = [](const Eigen::Vector3d &n) {
    const Eigen::Vector3d a = std::abs(n.x()) <= std::abs(n.y())
                                  ? (std::abs(n.x()) <= std::abs(n.z()) ? n.cross(Eigen::Vector3d::UnitX())
                                                                        : n.cross(Eigen::Vector3d::UnitZ()))
                                  : (std::abs(n.y()) <= std::abs(n.z()) ? n.cross(Eigen::Vector3d::UnitY())
                                                                        : n.cross(Eigen::Vector3d::UnitZ()));
    return Eigen::Vector3d(a / std::sqrt(a.squaredNorm()));
  };
  const Eigen::Vector3d a1 = orthogonalUnit(v3);
  const Eigen::Vector3d a2 = v3.cross(a1);
  const Eigen::Vector3d b1 = orthogonalUnit(u3);
  Eigen::Vector3d b2 = u3.cross(b1);
  const Eigen::Vector3d ea1 = e * a1;
  const Eigen::Vector3d ea2 = e * a2;
  double b00 = b1.dot(ea1), b01 = b1.dot(ea2), b10 = b2.dot(ea1), b11 = b2.dot(ea2);
  // The 2 x 2 block must have a positive determinant for both bases to be
  // proper: otherwise u3 takes the other sign.
  if (b00 * b11 - b01 * b10 < 0.0) {
    u3 = -u3;
    b2 = -b2;
    b10 = -b10;
    b11 = -b11;
  }
  // Polar factor of the block: the rotation by the angle of (b00 + b11, b10 - b01).
  const double p = b00 + b11;
  const double q = b10 - b01;
  const double h = std::sqrt(p * p + q * q);
  if (!(h > 0.0) || !std::isfinite(h)) return false;
  const double cosine = p / h;
  const double sine = q / h;
  // R1 = [b1 b2 u3] diag(J P, 1) [a1 a2 v3]^T with J the upper block of D.
  Eigen::Matrix3d basisU, basisV;
  basisU << b1, b2, u3;
  basisV << a1, a2, v3;
  Eigen::Matrix3d block1 = Eigen::Matrix3d::Zero();
  block1(0, 0) = sine;
  block1(0, 1) = cosine;
  block1(1, 0) = -cosine;
  block1(1, 1) = sine;
  block1(2, 2) = 1.0;
  *rotation1 = basisU * (block1 * basisV.transpose());
  // R1 + R2 = U (D + D^T) V^T = 2 u3 v3^T.
  *rotation2 = 2.0 * u3 * v3.transpose() - *rotation1;
  *translation = u3;
  return true;
}

}  // namespace

void decomposeEssential(const Eigen::Matrix3d &essential, Eigen::Matrix3d *rotation1,
                        Eigen::Matrix3d *rotation2, Eigen::Vector3d *translation) {
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(essential, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d u = svd.matrixU();
  Eigen::Matrix3d v = svd.matrixV();
  if (u.determinant() < 0.0) u.col(2) = -u.col(2);
  if (v.determinant() < 0.0) v.col(2) = -v.col(2);
  Eigen::Matrix3d d;
  d << 0.0, 1.0, 0.0,  //
      -1.0, 0.0, 0.0,  //
      0.0, 0.0, 1.0;
  *rotation1 = u * d * v.transpose();
  *rotation2 = u * d.transpose() * v.transpose();
  *translation = u.col(2);
  const double squared = translation->squaredNorm();
  if (squared > 0.0) *translation /= std::sqrt(squared);
}

int choosePoseFromEssential(const Eigen::Matrix3d &essential,
                            const std::vector<FeatureCorrespondence> &correspondences,
                            Eigen::Matrix3d *rotation, Eigen::Vector3d *position) {
  return choosePoseFromEssential(essential, correspondences, rotation, position, 0);
}

int choosePoseFromEssential(const Eigen::Matrix3d &essential,
                            const std::vector<FeatureCorrespondence> &correspondences,
                            Eigen::Matrix3d *rotation, Eigen::Vector3d *position,
                            int neededCount) {
  Eigen::Matrix3d r1, r2;
  Eigen::Vector3d t;
  if (!decomposeRankTwo(essential, &r1, &r2, &t)) {
    return chooseFromSingularVectors(essential, correspondences, rotation, position);
  }
  // The same four candidates as the singular vectors give, but maybe labelled
  // in another order: that order decides only between equal counts, so a tie
  // for the largest count goes back to the singular vectors (unless the
  // caller drops the pose anyway).
  const Eigen::Matrix3d *rotations[2] = {&r1, &r2};
  int counts[4] = {0, 0, 0, 0};
  Eigen::Vector3d positions[4];
  for (int k = 0; k < 2; ++k) {
    const Eigen::Matrix3d &r = *rotations[k];
    positions[2 * k] = -r.transpose() * t;
    positions[2 * k + 1] = -positions[2 * k];
    for (const FeatureCorrespondence &correspondence : correspondences) {
      const InFrontTerms terms = inFrontTerms(correspondence, r, positions[2 * k]);
      counts[2 * k] += inFront(terms, 1.0) ? 1 : 0;
      counts[2 * k + 1] += inFront(terms, -1.0) ? 1 : 0;
    }
  }
  int best = 0;
  bool tied = false;
  for (int i = 1; i < 4; ++i) {
    if (counts[i] > counts[best]) {
      best = i;
      tied = false;
    } else if (counts[i] == counts[best]) {
      tied = true;
    }
  }
  if (tied && counts[best] >= neededCount) {
    return chooseFromSingularVectors(essential, correspondences, rotation, position);
  }
  *rotation = *rotations[best / 2];
  *position = positions[best];
  return counts[best];
}

bool inFrontOfBothCameras(const FeatureCorrespondence &correspondence,
                          const Eigen::Matrix3d &rotation, const Eigen::Vector3d &position) {
  return inFront(inFrontTerms(correspondence, rotation, position), 1.0);
}

}  // namespace geom
