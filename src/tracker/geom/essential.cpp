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

bool inFrontOfBothCameras(const FeatureCorrespondence &correspondence,
                          const Eigen::Matrix3d &rotation, const Eigen::Vector3d &position) {
  const Eigen::Vector3d d1 = correspondence.feature1.homogeneous();
  const Eigen::Vector3d d2 = rotation.transpose() * correspondence.feature2.homogeneous();
  const double d11 = d1.dot(d1);
  const double d22 = d2.dot(d2);
  const double d12 = d1.dot(d2);
  const double d1c = d1.dot(position);
  const double d2c = d2.dot(position);
  return clearlyGreater(d22 * d1c, d12 * d2c) && clearlyGreater(d12 * d1c, d11 * d2c);
}

}  // namespace geom
