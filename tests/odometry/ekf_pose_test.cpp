/*
 * Tests the updates and resets that act on whole poses: lists of pose records, differences between
 * consecutive records, rigid moves of the estimate and initialisation. Record updates are compared
 * with linearUpdate on a twin filter of the same seed, using an H assembled from the state index,
 * followed by renormalisation and symmetrisation. Moves are checked through quantities they must
 * preserve, such as relative poses, and through the covariance mapped by an explicit matrix. Trail
 * index -1 means the current pose throughout, and quaternions are ordered w, x, y, z.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ekf_test_support.hpp"
#include "odometry/ekf.hpp"
#include "odometry/quaternion_kinematics.hpp"
#include "parameters/parameters.hpp"

namespace ekf_pose_test {

namespace {

using odometry::EKF;
using Record = odometry::EKF::PoseRecord;

// Scale of the covariance inside the filter, 250000. The record updates take plain variances, so
// only the matrices given to linearUpdate and setCovariance carry it.
const double S2 = 500.0 * 500.0;

// Filters keep a reference to their parameters: these live for the program.
const odometry::Parameters &smallFilter() {
  // The lambda runs once, on the first call, and later calls return the same object. The one
  // landmark slot gives the tests something that a pose change must leave in place.
  static const odometry::Parameters parameters = [] {
    odometry::Parameters p;
    p.odometry.cameraTrailLength = 4;
    p.odometry.landmarkSlots = 1;
    return p;
  }();
  return parameters;
}

// Equal seeds give equal filters, so tests call this again to get the untouched starting state
// instead of copying a filter. The covariance uses seed + 1 to draw differently from the mean.
std::unique_ptr<EKF> busyFilter(const odometry::Parameters &parameters, unsigned seed = 1) {
  auto ekf = EKF::create(parameters);
  Eigen::VectorXd x = ekf_test::randomVector(ekf->stateSize(), seed);
  for (int k = -1; k < ekf->camPoseCount(); ++k) {
    // The relative-pose and conjugate checks hold only for unit quaternions, so the random blocks
    // are normalised for the current pose and the whole trail.
    x.segment<4>(ekf->stateIndex().poseOrientationIndex(k)).normalize();
  }
  ekf->setMean(x);
  ekf->setCovariance(ekf_test::randomCovariance(ekf->stateSize(), seed + 1, 1e-3 * S2));
  return ekf;
}

// Hamilton product with w first. Eigen's constructor takes w first too, but its coeffs() stores w
// last, so the result is rebuilt by component.
Eigen::Vector4d multiply(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
  const Eigen::Quaterniond p(a(0), a(1), a(2), a(3)), q(b(0), b(1), b(2), b(3));
  const Eigen::Quaterniond r = p * q;
  return Eigen::Vector4d(r.w(), r.x(), r.y(), r.z());
}

// Equals the inverse only for unit quaternions, which is what the callers pass.
Eigen::Vector4d conjugate(const Eigen::Vector4d &q) {
  return Eigen::Vector4d(q(0), -q(1), -q(2), -q(3));
}

// Records near the estimated poses; the trail-pose one with the opposite sign.
std::vector<Record> nearbyRecords(const EKF &ekf) {
  std::vector<Record> records;
  // The order is neither sorted nor contiguous, so an update that matched records to poses by list
  // position instead of trailIndex would fail.
  for (const int k : {-1, 2, 0}) {
    Record record;
    record.trailIndex = k;
    // The x offset is 0.05, 0.2 and 0.1 for poses -1, 2 and 0. Equal offsets would cancel in the
    // pair differences and leave no position innovation there.
    record.position = ekf.trailPosition(k) + Eigen::Vector3d(0.05 * (k + 2), -0.03, 0.02);
    record.orientation =
        (ekf.trailOrientation(k) + Eigen::Vector4d(0.02, -0.01, 0.03, 0)).normalized();
    if (k == 2) record.orientation = -record.orientation;
    records.push_back(record);
  }
  return records;
}

// The record orientation with the sign nearer to the pose's estimate.
Eigen::Vector4d signed_(const EKF &ekf, const Record &record) {
  // Must be evaluated before the filter is updated, since the choice depends on its current
  // estimate.
  return record.orientation.dot(ekf.trailOrientation(record.trailIndex)) > 0 ? record.orientation
                                                                             : -record.orientation;
}

void expectSameState(const EKF &a, const EKF &b, double tolerance) {
  EXPECT_TRUE(a.mean().isApprox(b.mean(), tolerance));
  EXPECT_TRUE(a.covariance().isApprox(b.covariance(), tolerance));
}

// Three records give 21 rows: for record j, rows 7j to 7j + 2 hold the position and 7j + 3 to 7j +
// 6 the quaternion. One variance serves both kinds of row.
TEST(EkfPoseList, EveryRecordIsASevenRowMeasurementOfItsPose) {
  const odometry::Parameters &parameters = smallFilter();
  auto a = busyFilter(parameters);
  auto b = busyFilter(parameters);
  const std::vector<Record> records = nearbyRecords(*a);
  const int n = a->stateSize();
  const auto &layout = a->stateIndex();
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(21, n);
  Eigen::VectorXd z(21);
  for (int j = 0; j < 3; ++j) {
    H.block<3, 3>(7 * j, layout.posePositionIndex(records[j].trailIndex)).setIdentity();
    H.block<4, 4>(7 * j + 3, layout.poseOrientationIndex(records[j].trailIndex)).setIdentity();
    z.segment<3>(7 * j) = records[j].position;
    // linearUpdate subtracts component by component and knows nothing of quaternion signs, so the
    // flipped record of pose 2 has to be turned back here.
    z.segment<4>(7 * j + 3) = signed_(*a, records[j]);
  }
  a->poseListUpdate(records, 1e-4, true);
  b->linearUpdate(z, H, 1e-4 * S2 * Eigen::MatrixXd::Identity(21, 21));
  // The raw linear correction takes quaternions off unit length; poseListUpdate is expected to end
  // with the same normalisation and symmetrisation.
  b->normalizeQuaternions(false);
  b->symmetrizeCovariance();
  expectSameState(*a, *b, 1e-10);

  // Without orientations only the position rows carry information.
  auto c = busyFilter(parameters);
  auto d = busyFilter(parameters);
  c->poseListUpdate(records, 1e-4, false);
  Eigen::MatrixXd positionRows(9, n);
  Eigen::VectorXd positions(9);
  for (int j = 0; j < 3; ++j) {
    // Takes the first three of the seven rows per record, so rows 0, 7 and 14 of H become rows 0,
    // 3 and 6.
    positionRows.middleRows<3>(3 * j) = H.middleRows<3>(7 * j);
    positions.segment<3>(3 * j) = z.segment<3>(7 * j);
  }
  d->linearUpdate(positions, positionRows, 1e-4 * S2 * Eigen::MatrixXd::Identity(9, 9));
  d->normalizeQuaternions(false);
  d->symmetrizeCovariance();
  expectSameState(*c, *d, 1e-10);

  auto e = busyFilter(parameters);
  // Tolerance 0 demands exact equality: an empty list may not even renormalise or symmetrise in a
  // way that changes a bit.
  e->poseListUpdate({}, 1e-4, true);
  expectSameState(*e, *busyFilter(parameters), 0);
}

// Three records form two pairs of seven rows. The middle record enters the first pair with weight
// +1 and the second with -1, which is how H and z are filled below.
TEST(EkfPosePairs, DifferencesOfConsecutiveRecords) {
  const odometry::Parameters &parameters = smallFilter();
  auto a = busyFilter(parameters);
  auto b = busyFilter(parameters);
  const std::vector<Record> records = nearbyRecords(*a);
  const int n = a->stateSize();
  const auto &layout = a->stateIndex();
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(14, n);
  Eigen::VectorXd z = Eigen::VectorXd::Zero(14);
  for (int j = 1; j < 3; ++j) {
    for (const auto &[record, weight] :
         {std::make_pair(records[j - 1], -1.0), std::make_pair(records[j], 1.0)}) {
      H.block<3, 3>(7 * (j - 1), layout.posePositionIndex(record.trailIndex)) =
          weight * Eigen::Matrix3d::Identity();
      H.block<4, 4>(7 * (j - 1) + 3, layout.poseOrientationIndex(record.trailIndex)) =
          weight * Eigen::Matrix4d::Identity();
      // Both records of a pair add into the same rows, so z has to start at zero. The result is
      // the later position minus the earlier one, matching the signs in H.
      z.segment<3>(7 * (j - 1)) += weight * record.position;
      z.segment<4>(7 * (j - 1) + 3) += weight * signed_(*a, record);
    }
  }
  a->posePairsUpdate(records, 1e-4, true);
  // The noise is diagonal: each difference has its own variance, and no correlation is modelled
  // between the two pairs although they share a record.
  b->linearUpdate(z, H, 1e-4 * S2 * Eigen::MatrixXd::Identity(14, 14));
  b->normalizeQuaternions(false);
  b->symmetrizeCovariance();
  expectSameState(*a, *b, 1e-10);

  // A common offset of the records does not matter.
  auto shifted = busyFilter(parameters);
  std::vector<Record> offset = records;
  // The offset cancels in the differences, but subtracting numbers near 100 costs some digits,
  // hence the looser tolerance of 1e-9.
  for (Record &record : offset) record.position += Eigen::Vector3d(100, -50, 7);
  shifted->posePairsUpdate(offset, 1e-4, true);
  expectSameState(*a, *shifted, 1e-9);

  // Records equal to the estimated poses have a zero innovation.
  auto exact = busyFilter(parameters);
  std::vector<Record> estimates = records;
  for (Record &record : estimates) {
    record.position = exact->trailPosition(record.trailIndex);
    record.orientation = exact->trailOrientation(record.trailIndex);
  }
  const Eigen::MatrixXd P = exact->covariance();
  // The mean may move only by rounding, yet the covariance trace must shrink: agreement with the
  // estimate is still information.
  exact->posePairsUpdate(estimates, 1e-4, true);
  EXPECT_TRUE(exact->mean().isApprox(busyFilter(parameters)->mean(), 1e-14));
  EXPECT_LT(exact->covariance().trace(), P.trace());

  // One record, or a pair naming one pose twice, measures nothing.
  auto single = busyFilter(parameters);
  single->posePairsUpdate({records[0]}, 1e-4, true);
  expectSameState(*single, *busyFilter(parameters), 0);
  auto twice = busyFilter(parameters);
  Record repeated = records[1];
  repeated.position += Eigen::Vector3d(1, 1, 1);
  // The first pair names pose 2 twice, so its H rows are I - I = 0 and the (1, 1, 1) mismatch
  // cannot correct anything. What remains is the pair of records 1 and 2, as in the reference.
  twice->posePairsUpdate({repeated, records[1], records[2]}, 1e-4, true);
  auto reference = busyFilter(parameters);
  reference->posePairsUpdate({records[1], records[2]}, 1e-4, true);
  expectSameState(*twice, *reference, 1e-10);
}

// The rigid transform of the whole estimate that places pose k at (p, q).
Eigen::MatrixXd rigidTransform(const EKF &ekf, const Eigen::Vector4d &delta) {
  const Eigen::Quaterniond d(delta(0), delta(1), delta(2), delta(3));
  // Transposed because the positions and the velocity turn by the inverse of the Eigen rotation of
  // delta.
  const Eigen::Matrix3d C = d.toRotationMatrix().transpose();
  Eigen::Matrix4d Q;
  // Quaternion multiplication is linear in its left factor, so the products of the four unit
  // vectors with delta are the columns of the matrix that maps q to q * delta.
  for (int i = 0; i < 4; ++i) Q.col(i) = multiply(Eigen::Vector4d::Unit(i), delta);
  const int n = ekf.stateSize();
  // Entries outside the pose and velocity blocks, such as the landmark, keep the identity. The
  // translation does not appear, because a constant offset leaves a covariance unchanged.
  Eigen::MatrixXd T = Eigen::MatrixXd::Identity(n, n);
  T.block<3, 3>(3, 3) = C;
  for (int k = -1; k < ekf.camPoseCount(); ++k) {
    T.block<3, 3>(ekf.stateIndex().posePositionIndex(k), ekf.stateIndex().posePositionIndex(k)) = C;
    T.block<4, 4>(ekf.stateIndex().poseOrientationIndex(k),
                  ekf.stateIndex().poseOrientationIndex(k)) = Q;
  }
  return T;
}

TEST(EkfSetPose, MovesTheWholeEstimateRigidly) {
  const odometry::Parameters &parameters = smallFilter();
  for (const int k : {-1, 0, 3}) {
    SCOPED_TRACE(k);
    auto ekf = busyFilter(parameters);
    // A second filter of the same seed keeps the state from before the move, which the comparisons
    // need after ekf has changed.
    const auto original = busyFilter(parameters);
    const EKF &before = *original;
    const Eigen::Vector3d p(1, -2, 0.5);
    const Eigen::Vector4d q = Eigen::Vector4d(0.3, -0.5, 0.2, 0.7).normalized();
    ekf->setPose(p, q, k);
    EXPECT_TRUE(ekf->trailPosition(k).isApprox(p, 1e-12));
    EXPECT_TRUE(ekf->trailOrientation(k).isApprox(q, 1e-12));

    // Every other pose keeps its pose relative to pose k; the velocity turns
    // with them; the landmark stays.
    const auto relative = [&](const EKF &e, int j) {
      const Eigen::Matrix3d Rk = odometry::quaternionToRotationMatrix(e.trailOrientation(k));
      // Turning both poses by the same delta on the right cancels here: (qk * d) * conj(qj * d) =
      // qk * conj(qj).
      return std::make_pair(Eigen::Vector3d(Rk * (e.trailPosition(j) - e.trailPosition(k))),
                            multiply(e.trailOrientation(k), conjugate(e.trailOrientation(j))));
    };
    for (int j = -1; j < 4; ++j) {
      // For j equal to k the relative position is zero, where a relative comparison breaks down on
      // rounding, so an absolute bound is accepted as well.
      EXPECT_TRUE(relative(*ekf, j).first.isApprox(relative(before, j).first, 1e-12) ||
                  relative(*ekf, j).first.norm() < 1e-12);
      EXPECT_TRUE(relative(*ekf, j).second.isApprox(relative(before, j).second, 1e-12));
    }
    const auto frameVelocity = [&](const EKF &e) -> Eigen::Vector3d {
      return odometry::quaternionToRotationMatrix(e.trailOrientation(k)) * e.velocity();
    };
    EXPECT_TRUE(frameVelocity(*ekf).isApprox(frameVelocity(before), 1e-12));
    // The landmark has to stay bit for bit the same, so setPose may not pass it through a
    // rotation.
    EXPECT_EQ(ekf->landmarkPosition(0), before.landmarkPosition(0));

    const Eigen::MatrixXd T =
        rigidTransform(before, multiply(conjugate(before.trailOrientation(k)), q));
    EXPECT_TRUE(ekf->covariance().isApprox(T * before.covariance() * T.transpose(), 1e-12));
  }
}

// With the orientation it already has, setPose is a translation: every
// position moves by the same offset and the covariance keeps its values.
TEST(EkfSetPose, SameOrientationIsATranslation) {
  auto ekf = EKF::create(smallFilter());
  ekf->setCovariance(ekf_test::randomCovariance(ekf->stateSize(), 3));
  const Eigen::VectorXd x = ekf->mean();
  const Eigen::MatrixXd P = ekf->covariance();
  ekf->setPose(Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0), 1);
  EXPECT_EQ(ekf->covariance(), P);
  // The poses of a newly created filter coincide, so moving pose 1 to (1, 2, 3) brings the others
  // to that same point. The landmark in the last three entries does not follow.
  for (int k = -1; k < 4; ++k) EXPECT_EQ(ekf->trailPosition(k), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(ekf->mean().tail<3>(), x.tail<3>());

  auto shifted = busyFilter(smallFilter());
  const Eigen::VectorXd y = shifted->mean();
  const Eigen::MatrixXd Q = shifted->covariance();
  // The argument is the new current position, not an offset. The trail moves by the difference
  // between it and the old position, delta below.
  shifted->shiftPosition(Eigen::Vector3d(5, 6, 7));
  const Eigen::Vector3d delta = Eigen::Vector3d(5, 6, 7) - y.head<3>();
  EXPECT_EQ(shifted->position(), Eigen::Vector3d(5, 6, 7));
  for (int k = 0; k < 4; ++k) {
    EXPECT_TRUE(shifted->trailPosition(k).isApprox(y.segment<3>(20 + 7 * k) + delta, 1e-15));
  }
  EXPECT_EQ(shifted->covariance(), Q);
  EXPECT_EQ(shifted->orientation(), y.segment<4>(6));
}

TEST(EkfInitialize, OrientationCovarianceAndPose) {
  odometry::Parameters parameters = smallFilter();
  parameters.odometry.initialZRotationVarianceFactor = 1e-4;
  // 0.0316227766 squared is about 1e-3, so this comes to about 250 in the scaled covariance.
  const double orientationVariance = 0.0316227766 * 0.0316227766 * S2;

  // Isotropic at the identity.
  auto ekf = EKF::create(parameters);
  // Taken before initialize as the reference for the later filters, which are created from the
  // same parameters.
  const Eigen::Matrix3d velocityCovariance = ekf->velocityCovariance();
  ekf->initialize(Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector3d(0.1, 0, 0),
                  true, 0.5);
  EXPECT_TRUE(ekf->covariance()
                  .block(6, 6, 4, 4)
                  .isApprox(orientationVariance * Eigen::Matrix4d::Identity(), 1e-15));
  EXPECT_EQ(ekf->position(), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(ekf->velocity(), Eigen::Vector3d(0.1, 0, 0));
  // The velocity variance is stored as given.
  EXPECT_EQ(ekf->velocityCovariance(), 0.25 * Eigen::Matrix3d::Identity());

  // Tight along the quaternion itself and about the world z axis.
  auto tilted = EKF::create(parameters);
  const Eigen::Vector4d q = Eigen::Vector4d(0.8, 0.2, -0.4, 0.4).normalized();
  tilted->initialize(Eigen::Vector3d(-1, 0, 4), q, Eigen::Vector3d(0, 1, 0), false, 0);
  const Eigen::Matrix4d P = tilted->covariance().block<4, 4>(6, 6);
  // Right-multiplying q by a unit axis gives the direction in which the quaternion changes for a
  // small turn about that world axis. q, aroundZ and aroundX are mutually orthogonal unit vectors,
  // so the products below read off one variance each.
  const Eigen::Vector4d aroundZ = multiply(q, Eigen::Vector4d(0, 0, 0, 1));
  const Eigen::Vector4d aroundX = multiply(q, Eigen::Vector4d(0, 1, 0, 0));
  // With 250 as the base, the expected variances are 2.5e-4 along q, 0.025 about z and 250 about
  // x. The tolerance 2.5e-7 is small enough to tell the first from zero.
  EXPECT_NEAR(q.dot(P * q), 1e-6 * orientationVariance, 1e-9 * orientationVariance);
  EXPECT_NEAR(aroundZ.dot(P * aroundZ), 1e-4 * orientationVariance, 1e-9 * orientationVariance);
  EXPECT_NEAR(aroundX.dot(P * aroundX), orientationVariance, 1e-9 * orientationVariance);
  EXPECT_TRUE(tilted->orientation().isApprox(q, 1e-15));
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(tilted->trailOrientation(k).isApprox(q, 1e-15));
  EXPECT_TRUE(tilted->position().isApprox(Eigen::Vector3d(-1, 0, 4), 1e-15));
  // A velocity deviation of 0 keeps the constructed velocity covariance: it
  // is isotropic, so the rotation to the new pose reproduces it within
  // rounding (exactly only without fused multiply-add).
  EXPECT_TRUE(tilted->velocityCovariance().isApprox(velocityCovariance, 1e-15));

  auto posed = EKF::create(parameters);
  // Gives the filter a nonzero velocity first; otherwise the check that initializePose clears it
  // would pass without any work done.
  posed->setMean([&] {
    Eigen::VectorXd x = posed->mean();
    x.segment<3>(3) << 1, 2, 3;
    return x;
  }());
  posed->initializePose(Eigen::Vector3d(0, 0, 1), Eigen::Vector4d(1, 0, 0, 0), true);
  EXPECT_EQ(posed->velocity(), Eigen::Vector3d::Zero());
  // Only the velocity itself is reset. Its covariance has to keep the constructed values exactly.
  EXPECT_EQ(posed->velocityCovariance(), velocityCovariance);
}

}  // namespace

}  // namespace ekf_pose_test
