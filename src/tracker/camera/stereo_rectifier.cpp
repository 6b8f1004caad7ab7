/*
 * Computes a rectified camera pair and its disparity-to-depth matrix once, in the constructor; the
 * accessors just return the results. OpenCV supplies the rectifying rotations and a shared
 * projection from the relative pose. The code then rescales that projection to the output size,
 * shifts the principal points as configured, and builds Q anew from the adjusted values, so that
 * cameras and matrix agree.
 */
#include "tracker/camera/stereo_rectifier.hpp"

#include <opencv2/calib3d.hpp>

#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

// OpenCV's CALIB_ZERO_DISPARITY: both rectified views share one principal point.
constexpr int ZERO_DISPARITY_FLAG = 1024;

cv::Matx33d intrinsicMatrix(const Camera::Definition &d, double focalScale) {
  // The principal point is not scaled.
  return cv::Matx33d(focalScale * d.focalLengthX, 0.0, d.principalPointX, 0.0,
                     focalScale * d.focalLengthY, d.principalPointY, 0.0, 0.0, 1.0);
}

// Reads the entries as doubles, so the input must be a 3x3 matrix of type CV_64F.
Eigen::Matrix3d toEigen(const cv::Mat &m) {
  Eigen::Matrix3d out;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out(r, c) = m.at<double>(r, c);
  }
  return out;
}

class RectifierImplementation : public StereoRectifier {
 public:
  RectifierImplementation(int width, int height, const Camera::Definition &first,
                          const Camera::Definition &second,
                          const std::vector<Eigen::Matrix4d> &imuToCameras,
                          const odometry::Parameters &parameters) {
    const odometry::ParametersTracker &pt = parameters.tracker;
    const double focalScale = static_cast<double>(pt.undistortFocalScale);
    // Both intrinsics are needed whether or not tracking uses the second
    // camera: a zero matrix would give the pair NaN principal points.
    const cv::Matx33d k0 = intrinsicMatrix(first, focalScale);
    const cv::Matx33d k1 = intrinsicMatrix(second, focalScale);

    // Transform from the first camera's frame into the second's.
    const Eigen::Matrix4d secondFromFirst = imuToCameras.at(1) * imuToCameras.at(0).inverse();
    const Eigen::Vector3d t = secondFromFirst.block<3, 1>(0, 3);
    // Without a baseline there is no direction to align the image rows with, and the inverse
    // baseline read below would not exist.
    if (t.norm() == 0.0) {
      util::throwError("Stereo rectifier requires non-zero translation between cameras.");
    }
    cv::Matx33d rotation;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) rotation(r, c) = secondFromFirst(r, c);
    }
    const cv::Vec3d translation(t.x(), t.y(), t.z());

    cv::Mat r0, r1, p0, p1, qCv;
    const cv::Mat noDistortion = cv::Mat::zeros(1, 5, CV_64F);
    // The alpha of -1 selects OpenCV's default scaling, and the empty size keeps the input size;
    // resizing is done by hand further down.
    cv::stereoRectify(k0, noDistortion, k1, noDistortion, cv::Size(width, height), rotation,
                      translation, r0, r1, p0, p1, qCv, ZERO_DISPARITY_FLAG, -1.0, cv::Size(0, 0));
    // OpenCV stores the negated inverse of the rectified x translation here: a translation of -0.1
    // gives 10. It does not depend on pixel units, so it is not rescaled with the image.
    const double q = qCv.at<double>(3, 2);

    int outputWidth = width;
    int outputHeight = height;
    float scale = 1.0f;
    // Zero or less keeps the input size. Otherwise the height follows the width's scale, rounded
    // to nearest: 640x481 at width 320 becomes 320x241.
    if (pt.undistortWidth > 0) {
      outputWidth = pt.undistortWidth;
      scale = static_cast<float>(pt.undistortWidth) / static_cast<float>(width);
      outputHeight =
          static_cast<int>(static_cast<double>(static_cast<float>(height) * scale) + 0.5);
    }
    const double a = scale;

    const cv::Mat *projections[2] = {&p0, &p1};
    const Eigen::Matrix3d rectifications[2] = {toEigen(r0), toEigen(r1)};
    Camera::Definition rectified[2];
    for (int i = 0; i < 2; ++i) {
      const cv::Mat &p = *projections[i];
      // The horizontal shift is opposite in the two views. With a setting of 0.25 and a focal
      // length of 400, the principal points move by +100 and -100, which adds 200 to every
      // disparity.
      const float sign = i == 0 ? 1.0f : -1.0f;
      Camera::Definition &d = rectified[i];
      d.focalLengthX = a * p.at<double>(0, 0);
      d.focalLengthY = a * p.at<double>(1, 1);
      d.principalPointX = static_cast<double>(sign * pt.rectifiedPrincipalPointX) * d.focalLengthX +
                          a * p.at<double>(0, 2);
      // The vertical shift has the same sign in both views, as rows must stay aligned.
      d.principalPointY = static_cast<double>(pt.rectifiedPrincipalPointY) * d.focalLengthY +
                          a * p.at<double>(1, 2);
      d.model = pt.cylindricalUndistortion ? CameraModel::CYLINDRICAL : CameraModel::PINHOLE;
      d.fieldOfView = 180.0f;
      // Rectified directions into the camera's own frame.
      const Eigen::Matrix3d toCamera = rectifications[i].transpose();
      cameras_[i] = Camera::create(d, outputWidth, outputHeight, &toCamera);
    }

    const double cx0 = rectified[0].principalPointX;
    const double cx1 = rectified[1].principalPointX;
    // Maps (x, y, d, 1) to (x - cx0, y - cy, f, w), where w is q times the disparity left after
    // the principal point offset. With f = 400, q = 10, d = 20 and no offset, the depth is 400 /
    // 200 = 2.
    Eigen::Matrix4d qRectified = Eigen::Matrix4d::Zero();
    qRectified(0, 0) = 1.0;
    qRectified(1, 1) = 1.0;
    qRectified(0, 3) = -cx0;
    qRectified(1, 3) = -rectified[0].principalPointY;
    qRectified(2, 3) = rectified[0].focalLengthX;
    qRectified(3, 2) = q;
    // Takes the difference of the principal points back out of the disparity; without it the
    // opposite shifts above would distort depth.
    qRectified(3, 3) = (static_cast<double>(static_cast<float>(cx0)) - cx1) * (-q);

    Eigen::Matrix4d unrectify = Eigen::Matrix4d::Identity();
    unrectify.topLeftCorner<3, 3>() = rectifications[0].transpose();
    // The rotation back to the first camera's own frame leaves the fourth row alone, so dividing
    // by w still works after the product.
    q_ = unrectify * qRectified;
  }

  std::array<std::shared_ptr<const Camera>, 2> rectifiedCameras() const final { return cameras_; }

  Eigen::Matrix4d disparityToDepth() const final { return q_; }

 private:
  Eigen::Matrix4d q_;
  // Index 0 is the first camera, in whose frame q_ gives its points.
  std::array<std::shared_ptr<const Camera>, 2> cameras_;
};

}  // namespace

StereoRectifier::~StereoRectifier() = default;

std::unique_ptr<StereoRectifier> StereoRectifier::create(
    int width, int height, const Camera::Definition &first, const Camera::Definition &second,
    const std::vector<Eigen::Matrix4d> &imuToCameras, const odometry::Parameters &parameters) {
  return std::make_unique<RectifierImplementation>(width, height, first, second, imuToCameras,
                                                   parameters);
}

}  // namespace tracker
