/*
 * Checks StereoRectifier on a synthetic pair with known poses, so the geometry can be tested
 * tightly without any images. The central check projects scene points into both rectified views,
 * requires equal rows, and sends column, row and disparity back through Q to the original point.
 * The tests that change the principal point, output width or focal scale repeat that check and
 * compare the camera definitions with those from default parameters. The others cover cameras
 * without a baseline, cylindrical views and the monocular option.
 */
#include <random>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/camera/stereo_rectifier.hpp"
#include "tracker/camera_test_cameras.hpp"
#include "tracker/test_frames.hpp"

namespace {

using camera_test::makeDefinition;
using quorvex_test::errorOf;
using tracker::Camera;
using tracker::CameraModel;
using tracker::StereoRectifier;
using tracker_test::makeTransform;

// A slightly verged pair 0.12 m apart, with different intrinsics.
struct Pair {
  Camera::Definition first = makeDefinition(CameraModel::PINHOLE, 410, 405, 318, 243);
  Camera::Definition second = makeDefinition(CameraModel::PINHOLE, 400, 402, 325, 236);
  // Index 0 belongs to the first camera and index 1 to the second; the failure test overwrites or
  // removes the second entry.
  std::vector<Eigen::Matrix4d> imuToCameras;
  Pair() {
    const Eigen::Matrix3d r = (Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(-0.01, Eigen::Vector3d::UnitX()) *
                               Eigen::AngleAxisd(0.005, Eigen::Vector3d::UnitZ()))
                                  .toRotationMatrix();
    // The quarter turn and offset keep the IMU frame well apart from the first camera's frame, so
    // mixing up the two would move the reconstructed points visibly.
    const Eigen::Matrix4d imuToFirst =
        makeTransform(Eigen::AngleAxisd(0.5 * M_PI, Eigen::Vector3d::UnitZ()).toRotationMatrix(),
                      Eigen::Vector3d(0.02, -0.01, 0.03));
    // The translation maps the first camera's centre to x = -0.12 in the second frame, which puts
    // the second camera on the first one's +x side and makes disparities positive. The small y and
    // z parts tilt the baseline, so the first view has to be rotated as well.
    const Eigen::Matrix4d secondFromFirst = makeTransform(r, Eigen::Vector3d(-0.12, 0.004, 0.002));
    imuToCameras = {imuToFirst, secondFromFirst * imuToFirst};
  }
  // Inverting the first pose cancels the IMU frame: (second from IMU) * (IMU from first) leaves
  // second from first.
  Eigen::Matrix4d secondFromFirst() const { return imuToCameras[1] * imuToCameras[0].inverse(); }
  std::unique_ptr<StereoRectifier> rectify(const odometry::Parameters &p, int width = 640,
                                           int height = 480) const {
    return StereoRectifier::create(width, height, first, second, imuToCameras, p);
  }
};

// Points in front of the first camera, 0.5 to 10 m away, that both
// rectified views see.
std::vector<Eigen::Vector3d> scenePoints() {
  // The fixed seed makes repeated calls return the same points, so each configuration is checked
  // on the same scene.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> lateral(-0.5, 0.5), depth(0.5, 10.0);
  std::vector<Eigen::Vector3d> points;
  for (int i = 0; i < 200; ++i) {
    const double z = depth(rng);
    // Scaling by z bounds the direction rather than the position: |x / z| is at most 0.5 and |y /
    // z| at most 0.35. With a focal length near 400 that is about 200 columns and 140 rows from
    // the principal point, at any depth.
    points.emplace_back(lateral(rng) * z, lateral(rng) * z * 0.7, z);
  }
  return points;
}

// Projects every point into both rectified views and checks that rows agree
// and that Q turns (x, y, disparity) back into the point.
void checkRowsAndReconstruction(const StereoRectifier &rectifier, const Pair &pair) {
  const auto cameras = rectifier.rectifiedCameras();
  const Eigen::Matrix4d q = rectifier.disparityToDepth();
  const Eigen::Matrix4d secondFromFirst = pair.secondFromFirst();
  for (const Eigen::Vector3d &point : scenePoints()) {
    Eigen::Vector2d left, right;
    ASSERT_TRUE(cameras[0]->rayToPixel(point, left));
    // Each rectified camera takes rays in the frame of its own unrectified camera and applies the
    // rectifying rotation itself, so the point must first be moved into the second camera's frame.
    const Eigen::Vector3d inSecond = (secondFromFirst * point.homogeneous()).head<3>();
    ASSERT_TRUE(cameras[1]->rayToPixel(inSecond, right));
    EXPECT_NEAR(left.y(), right.y(), 1e-9);
    // The result is compared with a point in the unrectified first-camera frame, so Q must also
    // undo the first view's rotation. The tolerance grows with squared distance because a fixed
    // disparity error shifts depth in proportion to depth squared: about 1e-6 at 1 m, 1e-4 at 10
    // m.
    const Eigen::Vector4d h = q * Eigen::Vector4d(left.x(), left.y(), left.x() - right.x(), 1.0);
    // Q(3,3) carries a single-precision principal point: about 1e-5 pixels.
    EXPECT_LT((h.head<3>() / h.w() - point).norm(), 1e-6 * point.squaredNorm() + 1e-9)
        << point.transpose();
  }
}

TEST(StereoRectifier, CoincidentCamerasFail) {
  Pair pair;
  pair.imuToCameras[1] = pair.imuToCameras[0];
  EXPECT_EQ(errorOf([&] { pair.rectify(odometry::Parameters()); }),
            "Quorvex error: Stereo rectifier requires non-zero translation between cameras.");
  // A rotation alone is no baseline either.
  pair.imuToCameras[1] = makeTransform(camera_test::rotationAboutY(10), Eigen::Vector3d::Zero()) *
                         pair.imuToCameras[0];
  EXPECT_EQ(errorOf([&] { pair.rectify(odometry::Parameters()); }),
            "Quorvex error: Stereo rectifier requires non-zero translation between cameras.");
  // With only one pose left, the failure is a std::out_of_range, not the rectifier's own error
  // text.
  pair.imuToCameras.resize(1);
  EXPECT_THROW(pair.rectify(odometry::Parameters()), std::out_of_range);
}

TEST(StereoRectifier, RowsAlignAndQReconstructsPoints) {
  const Pair pair;
  odometry::Parameters p;
  const auto rectifier = pair.rectify(p);
  checkRowsAndReconstruction(*rectifier, pair);

  // Without shifts both views share focal length and principal point.
  const auto cameras = rectifier->rectifiedCameras();
  const Camera::Definition d0 = cameras[0]->definition(), d1 = cameras[1]->definition();
  EXPECT_EQ(d0.model, CameraModel::PINHOLE);
  EXPECT_TRUE(d0.distortionCoefficients.empty());
  // The input focal lengths differ (410 and 405 against 400 and 402), so equality here means that
  // one common camera was computed for both views.
  EXPECT_DOUBLE_EQ(d0.focalLengthX, d1.focalLengthX);
  EXPECT_DOUBLE_EQ(d0.focalLengthY, d1.focalLengthY);
  EXPECT_DOUBLE_EQ(d0.principalPointX, d1.principalPointX);
  EXPECT_DOUBLE_EQ(d0.principalPointY, d1.principalPointY);
  const Eigen::Matrix4d q = rectifier->disparityToDepth();
  // The homogeneous divisor is Q(3,2) * d + Q(3,3), so this ratio is a disparity offset in pixels,
  // required to stay below 1e-4.
  EXPECT_LT(std::abs(q(3, 3)), 1e-4 * std::abs(q(3, 2)));
  // The baseline runs along the rectified x axis.
  const Eigen::Matrix4d secondFromFirst = pair.secondFromFirst();
  // The centre c of the second camera satisfies R * c + t = 0, hence c = -R^T * t in the first
  // camera's frame.
  const Eigen::Vector3d secondCentre =
      -secondFromFirst.topLeftCorner<3, 3>().transpose() * secondFromFirst.block<3, 1>(0, 3);
  // rotation() leads from the rectified frame to the camera frame, so its transpose expresses the
  // baseline in rectified axes.
  const Eigen::Vector3d baseline = cameras[0]->rotation().transpose() * secondCentre;
  EXPECT_NEAR(baseline.normalized().x(), 1.0, 1e-12);
  int w = 0, h = 0;
  cameras[1]->imageSize(w, h);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
}

TEST(StereoRectifier, PrincipalPointShifts) {
  const Pair pair;
  const auto plain = pair.rectify(odometry::Parameters())->rectifiedCameras();
  odometry::Parameters p;
  p.tracker.rectifiedPrincipalPointX = 0.1f;
  p.tracker.rectifiedPrincipalPointY = -0.05f;
  const auto rectifier = pair.rectify(p);
  checkRowsAndReconstruction(*rectifier, pair);
  const auto shifted = rectifier->rectifiedCameras();
  for (int i = 0; i < 2; ++i) {
    const Camera::Definition before = plain[i]->definition(), after = shifted[i]->definition();
    // The x shift has opposite signs in the two views, which changes every disparity by 0.2 focal
    // lengths and must be balanced by Q. The y shift is the same in both, since the rows would
    // otherwise no longer match.
    const double sign = i == 0 ? 1.0 : -1.0;
    EXPECT_NEAR(after.principalPointX - before.principalPointX, sign * 0.1 * before.focalLengthX,
                1e-4);
    EXPECT_NEAR(after.principalPointY - before.principalPointY, -0.05 * before.focalLengthY, 1e-4);
  }
}

TEST(StereoRectifier, OutputWidthScalesTheCameras) {
  const Pair pair;
  const auto full = pair.rectify(odometry::Parameters())->rectifiedCameras();
  struct Case {
    int targetWidth, outWidth, outHeight;
  };
  // A target width of 0 keeps the input size. Otherwise the height follows the aspect ratio: 480 *
  // 300 / 640 = 225.
  for (const Case c : {Case{0, 640, 480}, Case{320, 320, 240}, Case{300, 300, 225}}) {
    SCOPED_TRACE(c.targetWidth);
    odometry::Parameters p;
    p.tracker.undistortWidth = c.targetWidth;
    const auto rectifier = pair.rectify(p);
    checkRowsAndReconstruction(*rectifier, pair);
    const auto cameras = rectifier->rectifiedCameras();
    // Focal lengths and principal points all scale by this one factor, 0.46875 for a width of 300.
    const double a = c.outWidth / 640.0;
    for (int i = 0; i < 2; ++i) {
      int w = 0, h = 0;
      cameras[i]->imageSize(w, h);
      EXPECT_EQ(w, c.outWidth);
      EXPECT_EQ(h, c.outHeight);
      const Camera::Definition d = cameras[i]->definition(), f = full[i]->definition();
      EXPECT_NEAR(d.focalLengthX, a * f.focalLengthX, 1e-9);
      EXPECT_NEAR(d.focalLengthY, a * f.focalLengthY, 1e-9);
      EXPECT_NEAR(d.principalPointX, a * f.principalPointX, 1e-9);
      EXPECT_NEAR(d.principalPointY, a * f.principalPointY, 1e-9);
    }
  }
}

TEST(StereoRectifier, FocalScaleHalvesTheRectifiedFocalLength) {
  const Pair pair;
  const auto full = pair.rectify(odometry::Parameters())->rectifiedCameras();
  odometry::Parameters p;
  p.tracker.undistortFocalScale = 0.5f;
  const auto rectifier = pair.rectify(p);
  checkRowsAndReconstruction(*rectifier, pair);
  const auto half = rectifier->rectifiedCameras();
  EXPECT_NEAR(half[0]->definition().focalLengthX, 0.5 * full[0]->definition().focalLengthX, 1e-6);
  EXPECT_NEAR(half[1]->definition().focalLengthY, 0.5 * full[1]->definition().focalLengthY, 1e-6);
}

TEST(StereoRectifier, CylindricalViewsKeepTheRectifyingRotations) {
  const Pair pair;
  const auto pinholes = pair.rectify(odometry::Parameters())->rectifiedCameras();
  odometry::Parameters p;
  p.tracker.cylindricalUndistortion = true;
  const auto cylinders = pair.rectify(p)->rectifiedCameras();
  for (int i = 0; i < 2; ++i) {
    const Camera::Definition d = cylinders[i]->definition();
    EXPECT_EQ(d.model, CameraModel::CYLINDRICAL);
    EXPECT_EQ(d.fieldOfView, 180.0f);
    // Only the projection may change between the two models; the viewing directions must stay
    // those of the pinhole pair.
    EXPECT_LT((cylinders[i]->rotation() - pinholes[i]->rotation()).norm(), 1e-12);
    // A half field of view of pi/2: a ray 89 degrees off-axis is seen, 91 is not.
    const double f = d.focalLengthX, cx = d.principalPointX, cy = d.principalPointY;
    Eigen::Vector3d ray;
    // On a cylinder the column offset is the focal length times the angle in radians, about 1.55 f
    // at 89 degrees. A pinhole would need f * tan(89 degrees), about 57 f.
    EXPECT_TRUE(cylinders[i]->pixelToRay(Eigen::Vector2d(cx + f * 89 * M_PI / 180, cy), ray));
    EXPECT_FALSE(cylinders[i]->pixelToRay(Eigen::Vector2d(cx + f * 91 * M_PI / 180, cy), ray));
  }
}

// Tracking without stereo still rectifies a stereo frame set: the pair's
// geometry does not depend on the option.
TEST(StereoRectifier, MonocularTrackingGivesTheSameRectification) {
  const Pair pair;
  odometry::Parameters stereo, mono;
  mono.tracker.useStereo = false;
  const auto a = pair.rectify(stereo), b = pair.rectify(mono);
  // Exact equality is intended: the option must not enter the computation at all, so not even
  // rounding may differ.
  EXPECT_EQ(a->disparityToDepth(), b->disparityToDepth());
  for (int i = 0; i < 2; ++i) {
    const Camera::Definition da = a->rectifiedCameras()[i]->definition();
    const Camera::Definition db = b->rectifiedCameras()[i]->definition();
    EXPECT_EQ(da.focalLengthX, db.focalLengthX);
    EXPECT_EQ(da.principalPointX, db.principalPointX);
    EXPECT_EQ(da.principalPointY, db.principalPointY);
  }
}

}  // namespace
