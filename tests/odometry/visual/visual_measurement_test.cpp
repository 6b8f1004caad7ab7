/*
 * Checks the camera poses computed from a filter's pose trail, and the prediction vector and
 * Jacobian built from them, against separately computed values. The fixture writes a synthetic
 * scene into the filter mean; the pose functions combine that mean with the camera mountings, and
 * the measurement builder turns poses, a point and image velocities into two rows per observation.
 * The Jacobian is compared with central differences through the same pose code, while column
 * counts, depth results and refused inputs use small hand-made requests. The poses, velocities and
 * listing of a request run in parallel, so entry l of each belongs to the same observation.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <random>

#include "odometry/ekf.hpp"
#include "odometry/triangulation/triangulation_records.hpp"
#include "odometry/visual/trail_camera_pose.hpp"
#include "odometry/visual/trail_cameras.hpp"
#include "odometry/visual/visual_measurement.hpp"
#include "parameters/parameters.hpp"
#include "tracker/image/frame.hpp"
#include "odometry/triangulation/triangulation_scene.hpp"

namespace {

using odometry::EKFStateIndex;
using odometry::TrailCameraPose;
using odometry::TriangulationResult;
using odometry::VisualMeasurementRequest;
using triangulation_test::imuToCamera;
using triangulation_test::Rig;

// A filter whose current pose and first trail poses look at one point
// through two cameras, with the frames of those cameras.
class VisualMeasurement : public ::testing::Test {
 protected:
  void SetUp() override {
    parameters.odometry.landmarkSlots = 2;
    ekf = odometry::EKF::create(parameters);
    const odometry::EkfStateLayout &layout = ekf->stateIndex();
    scene = triangulation_test::makeScene(6, 4.0, 0.0, 17);
    Eigen::VectorXd mean = ekf->mean();
    // Scene frame f is stored at pose index f - 1: f = 0 fills the current pose at index -1, and f
    // = 5 fills trail pose 4. The tests make the same shift whenever they go from a listed
    // frameIndex to a column.
    for (int f = 0; f < 6; ++f) {
      mean.segment<3>(layout.posePositionIndex(f - 1)) = scene.positions[f];
      mean.segment<4>(layout.poseOrientationIndex(f - 1)) = scene.orientations[f];
    }
    // A non-zero time shift puts the linearisation point away from zero, so the tests have to work
    // with the change from this value and not with the value itself.
    mean(layout.index(odometry::EkfVariable::SFT)) = 0.01;
    landmarkColumn = ekf->landmarkIndex(1);
    // The landmark is set off from the scene point, so the landmark case of the Jacobian test is
    // evaluated at a different point from the triangulated cases.
    mean.segment<3>(landmarkColumn) = scene.point + Eigen::Vector3d(0.1, -0.1, 0.2);
    // The edits above were made on a local copy of the mean; the filter takes them only here.
    ekf->setMean(mean);

    // The position in frames is the camera number that the pairs refer to. The frames point into
    // entries, and the frames list borrows from frameStore, so both must live as long as the list
    // is used.
    for (int c = 0; c < 2; ++c) {
      entries[c].index = c;
      entries[c].imuToCamera = imuToCamera(c == 0 ? triangulation_test::defaultRig()
                                                  : triangulation_test::secondRig());
      frameStore[c] = tracker::Frame::create();
      frameStore[c]->cameraEntry = &entries[c];
      frames.push_back(frameStore[c].get());
    }
    // The current frame, trail frames, and frame 2 in both cameras.
    pairs = {{0, 0}, {2, 0}, {5, 0}, {2, 1}, {3, 1}};
    std::mt19937 rng(5);
    std::normal_distribution<double> normal;
    // One velocity per pair, with random differences between them, so that using the velocity of
    // another observation would change the result.
    for (size_t l = 0; l < pairs.size(); ++l) {
      velocities.emplace_back(0.05 + 0.01 * normal(rng), -0.02 + 0.01 * normal(rng));
    }
  }

  // Takes the filter as an argument so that the Jacobian test can recompute the poses for a
  // perturbed state while ekf stays untouched.
  std::vector<TrailCameraPose> posesAt(const odometry::EKF &filter) const {
    std::vector<TrailCameraPose> poses;
    odometry::computeTrailCameraPoses(filter, frames, pairs, poses);
    return poses;
  }

  odometry::Parameters parameters;
  std::unique_ptr<odometry::EKF> ekf;
  triangulation_test::Scene scene;
  int landmarkColumn = 0;
  tracker::FrameSetConfig::CameraEntry entries[2];
  std::unique_ptr<tracker::Frame> frameStore[2];
  std::vector<const tracker::Frame *> frames;
  std::vector<EKFStateIndex::FramePair> pairs;
  std::vector<Eigen::Vector2d> velocities;
};

TEST_F(VisualMeasurement, TrailCameraPosesFollowTheFilterAndTheCameras) {
  const std::vector<TrailCameraPose> poses = posesAt(*ekf);
  ASSERT_EQ(poses.size(), pairs.size());
  for (size_t l = 0; l < pairs.size(); ++l) {
    const Rig rig = pairs[l].camera == 0 ? triangulation_test::defaultRig()
                                         : triangulation_test::secondRig();
    const int f = pairs[l].frameIndex;
    const TrailCameraPose expected =
        triangulation_test::cameraPose(scene.positions[f], scene.orientations[f], rig);
    EXPECT_TRUE(poses[l].centre.isApprox(expected.centre, 1e-12)) << l;
    EXPECT_TRUE(poses[l].rotation.isApprox(expected.rotation, 1e-12)) << l;
    // One derivative matrix for each of the four quaternion components.
    for (int j = 0; j < 4; ++j) {
      EXPECT_TRUE(poses[l].rotationDerivatives[j].isApprox(expected.rotationDerivatives[j], 1e-12));
    }
    EXPECT_EQ(poses[l].imuToCameraTranslation, rig.t);
    EXPECT_FALSE(poses[l].hasStereo);
    Eigen::Vector3d centre;
    Eigen::Matrix3d rotation;
    // The single-pose function has to agree with the list function for the same pair.
    odometry::computeTrailCameraPose(*ekf, frames, pairs[l], centre, rotation);
    EXPECT_TRUE(centre.isApprox(poses[l].centre, 1e-14));
    EXPECT_TRUE(rotation.isApprox(poses[l].rotation, 1e-14));
  }
  // The first frame's camera sees the point straight through the current pose.
  EXPECT_LT((triangulation_test::project(poses[0], scene.point) - scene.points[0]).norm(), 1e-12);

  // The slot for camera 1 exists but holds null. This must give a runtime_error with a message,
  // unlike the indices past the end below, which must give out_of_range; that type is a
  // logic_error, so the catch here would not accept it.
  std::vector<const tracker::Frame *> missing = {frames[0], nullptr};
  Eigen::Vector3d centre;
  Eigen::Matrix3d rotation;
  try {
    odometry::computeTrailCameraPose(*ekf, missing, {1, 1}, centre, rotation);
    ADD_FAILURE() << "no error for a missing frame";
  } catch (const std::runtime_error &e) {
    EXPECT_THAT(std::string(e.what()), testing::StartsWith("Quorvex error: x:")) << e.what();
  }
  std::vector<TrailCameraPose> out;
  // Two frames allow cameras 0 and 1 only, so camera 2 is the first index past the end. The second
  // call keeps a valid camera and takes the frame index beyond the trail instead.
  EXPECT_THROW(odometry::computeTrailCameraPoses(*ekf, frames, {{1, 2}}, out), std::out_of_range);
  EXPECT_THROW(odometry::computeTrailCameraPoses(*ekf, frames, {{30, 0}}, out), std::out_of_range);
}

TEST_F(VisualMeasurement, JacobianAgreesWithCentralDifferences) {
  const odometry::EkfStateLayout &layout = ekf->stateIndex();
  const int sft = layout.index(odometry::EkfVariable::SFT);
  const Eigen::VectorXd mean0 = ekf->mean();
  const int n = ekf->stateSize();

  // A triangulated point whose derivatives are known: linear in the poses of
  // the listed observations and the time shift.
  std::mt19937 rng(9);
  std::normal_distribution<double> normal;
  TriangulationResult point;
  point.point = scene.point;
  for (size_t m = 0; m < pairs.size(); ++m) {
    Eigen::Matrix3d P;
    Eigen::Matrix<double, 3, 4> Q;
    for (int i = 0; i < 9; ++i) P(i) = 0.3 * normal(rng);
    for (int i = 0; i < 12; ++i) Q(i) = 0.3 * normal(rng);
    point.positionDerivatives.push_back(P);
    point.orientationDerivatives.push_back(Q);
  }
  point.timeShiftDerivative = Eigen::Vector3d(0.2, -0.1, 0.3);
  // Moves the point linearly with the state, so the matrices above are its exact derivatives and
  // at mean0 it equals point.point. Frame 2 is listed for both cameras, so a change of its pose
  // moves the point through two sets of matrices, and the builder has to add both.
  const auto pointAt = [&](const Eigen::VectorXd &mean) {
    Eigen::Vector3d X = point.point + point.timeShiftDerivative * (mean(sft) - mean0(sft));
    for (size_t m = 0; m < pairs.size(); ++m) {
      const int k = pairs[m].frameIndex - 1;
      const int pos = layout.posePositionIndex(k), ori = layout.poseOrientationIndex(k);
      X += point.positionDerivatives[m] * (mean.segment<3>(pos) - mean0.segment<3>(pos));
      X += point.orientationDerivatives[m] * (mean.segment<4>(ori) - mean0.segment<4>(ori));
    }
    return X;
  };
  const TriangulationResult landmark;  // a known point: no derivatives
  const auto landmarkAt = [&](const Eigen::VectorXd &mean) {
    return Eigen::Vector3d(mean.segment<3>(landmarkColumn));
  };

  // The landmark field is the first of the three state columns holding the point, or -1 when the
  // point is not part of the state.
  struct Case {
    const TriangulationResult *point;
    std::function<Eigen::Vector3d(const Eigen::VectorXd &)> pointAt;
    bool compact;
    int landmark;
  };
  TriangulationResult landmarkPoint = landmark;
  // The request must carry the same position that landmarkAt reads from the mean, otherwise h
  // would not match the prediction at mean0.
  landmarkPoint.point = landmarkAt(mean0);
  for (const Case &c : {Case{&point, pointAt, false, -1}, Case{&point, pointAt, true, -1},
                        Case{&landmarkPoint, landmarkAt, true, landmarkColumn}}) {
    const std::vector<TrailCameraPose> poses = posesAt(*ekf);
    VisualMeasurementRequest request{*c.point, velocities, poses, pairs, n, c.compact, c.landmark, true};
    Eigen::MatrixXd H;
    Eigen::VectorXd h;
    ASSERT_EQ(odometry::buildVisualMeasurement(request, H, h, layout), 0);
    ASSERT_EQ(H.rows(), 10);
    // A landmark matrix ends after the landmark's three coordinates. A compact one ends with the
    // newest-to-oldest trail's furthest listed pose: frame 5 is trail pose 4, whose last four
    // columns are its orientation. Otherwise H spans the whole state.
    const int expectedColumns = c.landmark >= 1 ? c.landmark + 3
                                : c.compact     ? layout.poseOrientationIndex(4) + 4
                                                : n;
    ASSERT_EQ(H.cols(), expectedColumns);

    // Prediction as a function of the state; the measured points move with
    // the time shift, so the residual changes by -v per unit shift.
    const auto predict = [&](const Eigen::VectorXd &mean) {
      // A fresh filter for each evaluation keeps one perturbation from leaking into the next.
      auto filter = odometry::EKF::create(parameters);
      filter->setMean(mean);
      const std::vector<TrailCameraPose> moved = posesAt(*filter);
      const Eigen::Vector3d X = c.pointAt(mean);
      Eigen::VectorXd out(10);
      for (size_t l = 0; l < pairs.size(); ++l) {
        out.segment<2>(2 * l) = triangulation_test::project(moved[l], X) -
                                velocities[l] * (mean(sft) - mean0(sft));
      }
      return out;
    };
    const Eigen::VectorXd h0 = predict(mean0);
    EXPECT_LT((h - h0).norm(), 1e-12);
    // Runs over the full state and not just the columns of H, so it also shows that columns which
    // should have no effect are zero.
    for (int column = 0; column < n; ++column) {
      const Eigen::VectorXd numeric = triangulation_test::centralDifference(
          [&](double eps) {
            Eigen::VectorXd mean = mean0;
            mean(column) += eps;
            return predict(mean);
          },
          1e-6);
      // A column cut off by the compact form counts as zero, so the comparison fails if the
      // shortened matrix dropped a state the prediction depends on.
      const Eigen::VectorXd analytic =
          column < H.cols() ? Eigen::VectorXd(H.col(column)) : Eigen::VectorXd::Zero(10);
      // The tolerance is absolute for small columns and relative for large ones: a numeric norm of
      // 99 allows an error of 1e-4.
      EXPECT_LT((analytic - numeric).norm(), 1e-6 * (1 + numeric.norm()))
          << "compact " << c.compact << " landmark " << c.landmark << " column " << column << ": "
          << analytic.transpose() << " vs " << numeric.transpose();
    }
  }
}

TEST_F(VisualMeasurement, ColumnsAndDepthResults) {
  const odometry::EkfStateLayout &layout = ekf->stateIndex();
  std::vector<TrailCameraPose> poses(1);
  // With no rotation, the camera's depth axis is the world z axis, so the z of the point steers
  // the depth cases below.
  poses[0].rotation.setIdentity();
  const std::vector<EKFStateIndex::FramePair> one = {{1, 0}};
  const std::vector<Eigen::Vector2d> velocity = {Eigen::Vector2d(0.1, 0.2)};
  TriangulationResult point;
  Eigen::MatrixXd H;
  Eigen::VectorXd h;

  // Compact with a landmark at column 40: 43 columns whatever the trail poses.
  point.point = Eigen::Vector3d(1, 2, 3);
  for (const auto &listing : {one, std::vector<EKFStateIndex::FramePair>{{3, 0}}}) {
    VisualMeasurementRequest request{point, velocity, poses, listing, 200, true, 40, true};
    ASSERT_EQ(odometry::buildVisualMeasurement(request, H, h, layout), 0);
    EXPECT_EQ(H.cols(), 43);
  }

  struct Case {
    double z;
    int expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Depth zero has its own result, 1, apart from 2 for a point behind the camera. NaN makes every
  // ordered comparison false, so it is listed separately to show that it is not accepted as a
  // valid depth.
  for (const Case &c : {Case{3.0, 0}, Case{0.0, 1}, Case{-0.001, 2}, Case{nan, 2}}) {
    point.point = Eigen::Vector3d(1, 2, c.z);
    VisualMeasurementRequest request{point, velocity, poses, one, ekf->stateSize(), false, -1, true};
    EXPECT_EQ(odometry::buildVisualMeasurement(request, H, h, layout), c.expected) << c.z;
  }

  // Derivative lists that do not cover the listing.
  point.point = Eigen::Vector3d(1, 2, 3);
  // One position derivative for two observations: the lookup for the second has nothing to read
  // and must throw.
  point.positionDerivatives.assign(1, Eigen::Matrix3d::Identity());
  const std::vector<TrailCameraPose> two(2, poses[0]);
  const std::vector<Eigen::Vector2d> velocities2(2, velocity[0]);
  const std::vector<EKFStateIndex::FramePair> twoPairs = {{1, 0}, {2, 0}};
  VisualMeasurementRequest request{point, velocities2, two, twoPairs, ekf->stateSize(), false, -1, true};
  EXPECT_THROW(odometry::buildVisualMeasurement(request, H, h, layout), std::out_of_range);

  // Columns outside H are refused before anything is written: a state
  // dimension too small for the listed pose, or a time-shift column the
  // state does not have.
  point.positionDerivatives.clear();
  odometry::Parameters noShift;
  noShift.odometry.estimateTimeShift = false;
  const odometry::EkfStateLayout withoutShift(noShift);
  struct Refused {
    int32_t stateDimension;
    const odometry::EkfStateLayout *layout;
  };
  // A pose takes seven columns, three for position and four for orientation, so a dimension five
  // past its start ends inside the orientation. The second case has room for the pose, but its
  // layout was built with time-shift estimation off.
  for (const Refused &c : {Refused{layout.posePositionIndex(0) + 5, &layout},
                           Refused{ekf->stateSize(), &withoutShift}}) {
    VisualMeasurementRequest bad{point, velocity, poses, one, c.stateDimension, false, -1, true};
    try {
      odometry::buildVisualMeasurement(bad, H, h, *c.layout);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
      EXPECT_THAT(std::string(e.what()), testing::StartsWith("Quorvex error: x:")) << e.what();
    }
  }
}

TEST_F(VisualMeasurement, TwoViewsOfOneFrameAddIntoTheSamePoseColumns) {
  const odometry::EkfStateLayout &layout = ekf->stateIndex();
  // Both views belong to frame 2, hence to trail pose 1, so their terms fall into the same seven
  // columns and must be summed, not overwritten.
  const std::vector<EKFStateIndex::FramePair> both = {{2, 0}, {2, 1}};
  std::vector<TrailCameraPose> poses;
  odometry::computeTrailCameraPoses(*ekf, frames, both, poses);
  TriangulationResult point;
  point.point = scene.point;
  // Unequal weights make a lost term visible: the factor is -1 + 0.25 + 0.5 = -0.25, but -0.75
  // with only the first view's term and -0.5 with only the second's.
  point.positionDerivatives = {0.25 * Eigen::Matrix3d::Identity(), 0.5 * Eigen::Matrix3d::Identity()};
  point.orientationDerivatives.assign(2, Eigen::Matrix<double, 3, 4>::Constant(0.1));
  const std::vector<Eigen::Vector2d> v(2, Eigen::Vector2d(0.1, 0.0));
  Eigen::MatrixXd H;
  Eigen::VectorXd h;
  VisualMeasurementRequest request{point, v, poses, both, ekf->stateSize(), true, -1, false};
  ASSERT_EQ(odometry::buildVisualMeasurement(request, H, h, layout), 0);
  // Only trail pose 1 is touched, and each row adds its direct term and both
  // observations' point terms: -J R + (0.25 + 0.5) J R.
  const int pos = layout.posePositionIndex(1);
  EXPECT_EQ(H.cols(), pos + 7);
  EXPECT_TRUE(H.leftCols(pos).isZero(0.0));
  for (int l = 0; l < 2; ++l) {
    const Eigen::Vector3d p = poses[l].rotation * (scene.point - poses[l].centre);
    Eigen::Matrix<double, 2, 3> J;
    // Derivative of (x/z, y/z) with respect to the point in camera coordinates. For p = (1, 2, 4)
    // the rows are (0.25, 0, -0.0625) and (0, 0.25, -0.125).
    J << 1 / p.z(), 0, -p.x() / (p.z() * p.z()), 0, 1 / p.z(), -p.y() / (p.z() * p.z());
    const Eigen::Matrix<double, 2, 3> expected = -0.25 * J * poses[l].rotation;
    EXPECT_TRUE((H.block<2, 3>(2 * l, pos).isApprox(expected, 1e-12))) << l;
  }
}

}  // namespace
