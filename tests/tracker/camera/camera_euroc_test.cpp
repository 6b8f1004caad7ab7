// The real EuRoC cam0 calibration (pinhole with radial-tangential distortion,
// which is the Brown-Conrady model with k3..k6 zero) on its real image.
#include <fstream>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "support/test_support.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/euroc_stereo.hpp"

namespace {

using tracker::Camera;
using tracker::CameraModel;
using euroc_test::EurocCamera;
using euroc_test::readCamera;

// Checks each pixel twice: once there and back through the camera itself, then through
// cv::projectPoints. The second check matters because an error shared by pixelToRay and rayToPixel
// would cancel out in the round trip.
TEST(EurocCamera, RealImagePixelsUnprojectAndReprojectToThemselves) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const EurocCamera euroc = readCamera(dir, 0);
  ASSERT_EQ(euroc.width, 752);
  ASSERT_EQ(euroc.height, 480);
  EXPECT_NEAR(euroc.definition.focalLengthX, 458.654, 1e-9);
  const auto camera = Camera::create(euroc.definition, euroc.width, euroc.height);

  std::ifstream list(dir + "/mav0/cam0/data.csv");
  std::string line;
  std::getline(list, line);  // header
  // The first data row; the text after its first comma is the image's file name.
  std::getline(list, line);
  const std::string file = line.substr(line.find(',') + 1);
  const cv::Mat image = quorvex_test::readGrayPng(dir + "/mav0/cam0/data/" + file);
  ASSERT_FALSE(image.empty()) << file;
  ASSERT_EQ(image.cols, euroc.width);
  ASSERT_EQ(image.rows, euroc.height);

  // Corners of the real scene, refined to sub-pixel positions, plus the image
  // border, where the distortion is strongest.
  std::vector<cv::Point2f> corners;
  cv::goodFeaturesToTrack(image, corners, 300, 0.01, 10);
  // At most 300 corners are asked for, and more than 100 must come back, so the test cannot pass
  // on the border pixels alone.
  ASSERT_GT(corners.size(), 100u);
  cv::cornerSubPix(image, corners, cv::Size(5, 5), cv::Size(-1, -1),
                   cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01));
  std::vector<Eigen::Vector2d> pixels;
  for (const auto &c : corners) pixels.emplace_back(c.x, c.y);
  // 752 is 16 * 47, so x runs 0, 47, ..., 705 and stops short of column 751; y below likewise ends
  // at 440. Neither loop reaches the bottom right corner, which is why it is added on its own
  // afterwards.
  for (int x = 0; x < euroc.width; x += 47) {
    pixels.emplace_back(x, 0);
    pixels.emplace_back(x, euroc.height - 1);
  }
  for (int y = 0; y < euroc.height; y += 40) {
    pixels.emplace_back(0, y);
    pixels.emplace_back(euroc.width - 1, y);
  }
  pixels.emplace_back(euroc.width - 1, euroc.height - 1);

  std::vector<cv::Point3d> rays;
  for (const Eigen::Vector2d &pixel : pixels) {
    EXPECT_TRUE(camera->isValidPixel(pixel));
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(pixel, ray)) << pixel.transpose();
    EXPECT_NEAR(ray.norm(), 1.0, 1e-12);
    Eigen::Vector2d back;
    ASSERT_TRUE(camera->rayToPixel(ray, back)) << pixel.transpose();
    EXPECT_LT((back - pixel).norm(), 1e-4) << pixel.transpose();
    // Kept in the order of pixels, so that projected[i] below belongs to pixels[i].
    rays.emplace_back(ray.x(), ray.y(), ray.z());
  }

  // The rays also reproject to the pixels under OpenCV's projection with the
  // same calibration.
  const Camera::Definition &d = euroc.definition;
  const cv::Matx33d k(d.focalLengthX, 0, d.principalPointX, 0, d.focalLengthY, d.principalPointY, 0,
                      0, 1);
  // OpenCV reads four coefficients as k1, k2, p1, p2. The remaining ones are zero for this
  // calibration, so leaving them out changes nothing.
  const std::vector<double> dist(d.distortionCoefficients.begin(),
                                 d.distortionCoefficients.begin() + 4);
  std::vector<cv::Point2d> projected;
  // Zero rotation and translation vectors keep the rays in the camera's own frame.
  cv::projectPoints(rays, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), k, dist, projected);
  for (size_t i = 0; i < pixels.size(); ++i) {
    EXPECT_NEAR(projected[i].x, pixels[i].x(), 1e-4);
    EXPECT_NEAR(projected[i].y, pixels[i].y(), 1e-4);
  }
}

}  // namespace
