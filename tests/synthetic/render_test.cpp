// The renderer against projection: scene points whose image content is
// known land where the camera model projects them.
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "support/test_support.hpp"
#include "synthetic/renderer.hpp"
#include "synthetic/scene.hpp"
#include "synthetic/sequence.hpp"

namespace {

using synthetic::CameraRenderer;
using synthetic::Scene;
using synthetic::SceneBox;

// Texture resolution in metres per texel, shared by the textures and the scenes built from them.
constexpr double TEXEL = 0.005;
constexpr double SQUARE = 0.1;  // 20 texels

// Every face a checkerboard of 10 cm squares, aligned with the face corner.
SceneBox checkerBox(const Eigen::Vector3d &min, const Eigen::Vector3d &max) {
  SceneBox box;
  box.min = min;
  box.max = max;
  for (int f = 0; f < synthetic::FACE_COUNT; ++f) {
    box.textures[f] = Scene::makeFaceTexture(box, f, TEXEL, [](double u, double v) {
      // Adjacent squares differ by one in the sum, so odd and even alternate: (0.15, 0.05) gives 1
      // + 0, bright 210, and (0.15, 0.15) gives 1 + 1, dark 40. Corners therefore lie at multiples
      // of SQUARE from the face corner.
      const long parity = static_cast<long>(std::floor(u / SQUARE) + std::floor(v / SQUARE));
      return static_cast<std::uint8_t>(parity % 2 ? 210 : 40);
    });
  }
  return box;
}

// One grey value on every face, so a rendered pixel tells which box it shows.
SceneBox uniformBox(const Eigen::Vector3d &min, const Eigen::Vector3d &max, std::uint8_t value) {
  SceneBox box;
  box.min = min;
  box.max = max;
  for (int f = 0; f < synthetic::FACE_COUNT; ++f) {
    box.textures[f] = Scene::makeFaceTexture(box, f, TEXEL, [=](double, double) { return value; });
  }
  return box;
}

// World position of surface point (u, v) of a face.
Eigen::Vector3d facePoint(const SceneBox &box, int face, double u, double v) {
  // Faces are numbered by axis, two each, with the odd one on the max side: face 5 is axis 2 at
  // max, the ceiling of a room. u and v run from the min corner along the other two axes.
  const int axis = face / 2, uAxis = Scene::faceUAxis(face), vAxis = Scene::faceVAxis(face);
  Eigen::Vector3d p;
  p[axis] = face % 2 ? box.max[axis] : box.min[axis];
  p[uAxis] = box.min[uAxis] + u;
  p[vAxis] = box.min[vAxis] + v;
  return p;
}

// Projection of a world point, when it is the first thing the camera sees there.
bool visibleProjection(const Scene &scene, const synthetic::RigCamera &camera,
                       const Eigen::Isometry3d &cameraToWorld, const Eigen::Vector3d &point,
                       Eigen::Vector2d &pixel) {
  const Eigen::Vector3d local = cameraToWorld.inverse() * point;
  // Points behind the camera or closer than 10 cm are rejected before projecting. pixel is
  // meaningful only when the function returns true.
  if (local.z() < 0.1 || !camera.model->rayToPixel(local, pixel)) return false;
  // A 10 pixel border keeps the corner search window inside the image; at a width of 752 the
  // accepted x runs from 10 to 741.
  if (pixel.x() < 10 || pixel.y() < 10 || pixel.x() > camera.width - 11 ||
      pixel.y() > camera.height - 11) {
    return false;
  }
  const Eigen::Vector3d origin = cameraToWorld.translation();
  synthetic::SceneHit hit;
  // The ray is cast towards the point with a unit direction, so the hit distance is in metres. A
  // nearer hit means that something covers the point; the tolerance absorbs rounding.
  return scene.intersect(origin, (point - origin).normalized(), hit) &&
         std::abs(hit.distance - (point - origin).norm()) < 1e-6;
}

TEST(SyntheticRenderer, CheckerCornersLandOnTheirProjections) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const synthetic::Rig rig = synthetic::readEurocRig(quorvex_test::dataDir());
  const auto scene = std::make_shared<const Scene>(
      checkerBox(Eigen::Vector3d(-3.2, -3.3, 0.0), Eigen::Vector3d(2.8, 4.7, 3.5)),
      std::vector<SceneBox>{checkerBox({-1.0, 0.0, 0.0}, {-0.2, 0.8, 0.5})}, TEXEL);
  synthetic::ShapeConfig shape;
  const auto trajectory = synthetic::createFigureEight(shape);

  for (size_t c = 0; c < rig.cameras.size(); ++c) {
    const CameraRenderer renderer(scene, rig.cameras[c]);
    std::vector<double> errors;
    for (double t : {1.0, 4.0, 7.5, 12.0}) {
      // Camera to IMU, then IMU to world: the product maps camera coordinates to world
      // coordinates, as render() and visibleProjection() both take it.
      const Eigen::Isometry3d pose = trajectory->state(t).pose() * rig.cameras[c].cameraToImu();
      cv::Mat image;
      renderer.render(pose, image, 0.0, 0);
      // The room is seen from inside and the box from outside; faces turned away from the camera
      // drop out in the visibility test.
      const std::vector<SceneBox> faces = {scene->room(), scene->boxes()[0]};
      for (const SceneBox &box : faces) {
        for (int f = 0; f < synthetic::FACE_COUNT; ++f) {
          const Eigen::Vector3d size = box.max - box.min;
          const double uSize = size[Scene::faceUAxis(f)], vSize = size[Scene::faceVAxis(f)];
          // Only inner corners count, as four squares meet there. Adding 0.1 eight times gives
          // slightly less than 0.8, so without the 1e-6 the edge of a 0.8 m face would be taken as
          // a corner.
          for (double u = SQUARE; u < uSize - 1e-6; u += SQUARE) {
            for (double v = SQUARE; v < vSize - 1e-6; v += SQUARE) {
              Eigen::Vector2d pixel, right, down;
              if (!visibleProjection(*scene, rig.cameras[c], pose, facePoint(box, f, u, v),
                                     pixel)) {
                continue;
              }
              // Squares of at least 12 pixels, so that the corner window
              // sees one corner.
              const Eigen::Isometry3d toCamera = pose.inverse();
              if (!rig.cameras[c].model->rayToPixel(toCamera * facePoint(box, f, u + SQUARE, v),
                                                    right) ||
                  !rig.cameras[c].model->rayToPixel(toCamera * facePoint(box, f, u, v + SQUARE),
                                                    down) ||
                  (right - pixel).norm() < 12 || (down - pixel).norm() < 12) {
                continue;
              }
              // The search starts about 0.86 pixels off the expected place. A search that did not
              // move would then miss the limits below, where a start on the answer would pass even
              // without a corner in the image.
              std::vector<cv::Point2f> corner = {cv::Point2f(static_cast<float>(pixel.x() + 0.7),
                                                             static_cast<float>(pixel.y() - 0.5))};
              // Half sizes of 3 give a 7 x 7 window, which fits the minimum square of 12 pixels.
              // It stops after 50 rounds or once a step is below 1e-4 pixels.
              cv::cornerSubPix(
                  image, corner, cv::Size(3, 3), cv::Size(-1, -1),
                  cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 50, 1e-4));
              errors.push_back(std::hypot(corner[0].x - pixel.x(), corner[0].y - pixel.y()));
            }
          }
        }
      }
    }
    SCOPED_TRACE("camera " + std::to_string(c));
    // Guards the percentiles: if the filters above rejected nearly everything, a few lucky corners
    // could pass.
    ASSERT_GT(errors.size(), 40u);
    std::sort(errors.begin(), errors.end());
    // Median and 95 % are limited but the maximum is only printed, so single corners disturbed by
    // a nearby edge do not fail the test.
    EXPECT_LT(errors[errors.size() / 2], 0.05);
    EXPECT_LT(errors[errors.size() * 95 / 100], 0.1);
    std::printf("camera %zu: %zu corners, median %.3f px, 95%% %.3f px, max %.3f px\n", c,
                errors.size(), errors[errors.size() / 2], errors[errors.size() * 95 / 100],
                errors.back());
  }
}

// A 320 x 240 camera without set distortion. The principal point is the image centre with whole
// coordinates at pixel centres: (320 - 1) / 2 = 159.5.
synthetic::RigCamera pinhole() {
  tracker::Camera::Definition d;
  d.focalLengthX = d.focalLengthY = 300;
  d.principalPointX = 159.5;
  d.principalPointY = 119.5;
  synthetic::RigCamera camera;
  camera.width = 320;
  camera.height = 240;
  // release() hands the camera to the shared pointer, which becomes its only owner.
  camera.model = std::shared_ptr<const tracker::Camera>(
      tracker::Camera::create(d, camera.width, camera.height).release());
  return camera;
}

// Looking along world +x with world z up.
Eigen::Isometry3d lookingAlongX(const Eigen::Vector3d &position) {
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  // The columns are the camera axes in the world: image right is -y, image down is -z and the
  // viewing direction is +x, a proper rotation.
  pose.linear() << 0, 0, 1, -1, 0, 0, 0, -1, 0;
  pose.translation() = position;
  return pose;
}

TEST(SyntheticRenderer, BoxesHideWhatLiesBehindThem) {
  const auto scene = std::make_shared<const Scene>(
      uniformBox({-3, -3, 0}, {3, 3, 3}, 200),
      std::vector<SceneBox>{uniformBox({0, -0.5, 0.5}, {1, 0.5, 1.5}, 60),
                            uniformBox({1.5, 1.0, 0.0}, {2.0, 2.0, 2.5}, 120)},
      TEXEL);
  const synthetic::RigCamera camera = pinhole();
  const CameraRenderer renderer(scene, camera);
  const Eigen::Isometry3d pose = lookingAlongX({-2.0, 0.0, 1.0});
  cv::Mat image;
  renderer.render(pose, image, 0.0, 0);

  // Grey value where the point projects, whether or not the point itself is visible; a hidden
  // point thus returns the value of what covers it.
  const auto valueAt = [&](const Eigen::Vector3d &point) {
    Eigen::Vector2d pixel;
    EXPECT_TRUE(camera.model->rayToPixel(pose.inverse() * point, pixel));
    const int x = static_cast<int>(std::lround(pixel.x()));
    const int y = static_cast<int>(std::lround(pixel.y()));
    EXPECT_TRUE(x >= 0 && y >= 0 && x < image.cols && y < image.rows) << point.transpose();
    // A failed EXPECT does not stop the lambda, so this prevents a read outside the image; -1
    // equals no grey value.
    if (x < 0 || y < 0 || x >= image.cols || y >= image.rows) return -1;
    return static_cast<int>(image.at<std::uint8_t>(y, x));
  };
  // The near face of the first box, the wall behind it (hidden), the wall
  // beside it, the pillar, and the floor.
  EXPECT_EQ(valueAt({0.0, 0.3, 1.3}), 60);
  EXPECT_EQ(valueAt({3.0, 0.0, 1.0}), 60);
  EXPECT_EQ(valueAt({3.0, -1.5, 1.0}), 200);
  EXPECT_EQ(valueAt({1.5, 1.5, 1.0}), 120);
  // A wall point hidden by the pillar: from the camera at x = -2 the ray rises 1.8 in y over 5 m,
  // so at the pillar's face, 3.5 m away, it is at y = 1.26, within 1 to 2.
  EXPECT_EQ(valueAt({3.0, 1.8, 1.0}), 120);
  EXPECT_EQ(valueAt({1.0, -0.8, 0.0}), 200);
  // Exactly two grey levels besides the room: nothing else is drawn.
  EXPECT_EQ(cv::countNonZero(image == 60) + cv::countNonZero(image == 120) +
                cv::countNonZero(image == 200),
            image.rows * image.cols);

  // Inside a box or outside the room there is nothing to render.
  EXPECT_NE(quorvex_test::errorOf([&] {
              renderer.render(lookingAlongX({0.5, 0.0, 1.0}), image, 0.0, 0);
            }).find("not in the free space"),
            std::string::npos);
}

TEST(SyntheticRenderer, PixelNoiseHasTheRequestedSpread) {
  const auto scene = std::make_shared<const Scene>(uniformBox({-3, -3, 0}, {3, 3, 3}, 128),
                                                   std::vector<SceneBox>(), TEXEL);
  const CameraRenderer renderer(scene, pinhole());
  const Eigen::Isometry3d pose = lookingAlongX({-2.0, 0.0, 1.0});
  cv::Mat clean, noisy, again, other;
  renderer.render(pose, clean, 0.0, 1);
  renderer.render(pose, noisy, 2.0, 1);
  renderer.render(pose, again, 2.0, 1);
  renderer.render(pose, other, 2.0, 2);
  cv::Mat difference;
  // Float output keeps negative differences; in 8 bits they would be clipped to zero and bias both
  // mean and spread. Grey 128 leaves noise of deviation 2 far from black and white.
  cv::subtract(noisy, clean, difference, cv::noArray(), CV_32F);
  cv::Scalar mean, sigma;
  cv::meanStdDev(difference, mean, sigma);
  EXPECT_NEAR(mean[0], 0.0, 0.05);
  // Rounding to whole grey levels adds 1/12 to the variance.
  EXPECT_NEAR(sigma[0], std::sqrt(4.0 + 1.0 / 12), 0.05);
  // White: neighbours along a row (other generators) and four apart (the
  // same generator's next draw) are uncorrelated, and so are rows.
  const auto correlation = [&](int dx, int dy) {
    // Two views of the same image, shifted against each other by (dx, dy) and cut to their
    // overlap, so the dot product pairs each pixel with its shifted neighbour.
    const cv::Mat a = difference(cv::Rect(0, 0, difference.cols - dx, difference.rows - dy));
    const cv::Mat b = difference(cv::Rect(dx, dy, difference.cols - dx, difference.rows - dy));
    // Mean product less the squared mean, divided by the variance: 1 for identical signals, 0 for
    // unrelated ones. Over some 76800 pixels chance alone gives about 0.004, hence the limit of
    // 0.01.
    return (a.dot(b) / a.total() - mean[0] * mean[0]) / (sigma[0] * sigma[0]);
  };
  for (const auto &[dx, dy] : {std::pair{1, 0}, {4, 0}, {0, 1}, {3, 1}}) {
    EXPECT_NEAR(correlation(dx, dy), 0.0, 0.01) << dx << ", " << dy;
  }
  EXPECT_EQ(cv::countNonZero(noisy != again), 0);
  // Independent noise of this spread still rounds to the same level in roughly one pixel of seven,
  // so not all pixels can be required to differ.
  EXPECT_GT(cv::countNonZero(noisy != other), noisy.rows * noisy.cols / 2);
}

TEST(SyntheticRenderer, SceneRefusesBadGeometryAndTextures) {
  const SceneBox room = uniformBox({-3, -3, 0}, {3, 3, 3}, 100);
  SceneBox small = room;
  // Assigning a new Mat replaces this one texture in small only; room keeps its full-size one for
  // the cases that follow.
  small.textures[2] = cv::Mat(4, 4, CV_8UC1, cv::Scalar(0));
  const struct {
    std::function<void()> build;
    const char *error;
  } cases[] = {
      {[&] { Scene(small, {}, TEXEL); }, "face 2 texture must be 8-bit grey of at least"},
      {[&] {
         // The box reaches 4 in each axis while the room ends at 3.
         Scene(room, {uniformBox({2, 2, 2}, {4, 4, 4}, 1)}, TEXEL);
       },
       "every box must lie inside the room"},
      {[&] {
         // Minimum and maximum x are both 1, so the box has no thickness.
         Scene(room, {uniformBox({1, 1, 1}, {1, 2, 2}, 1)}, TEXEL);
       },
       "every box must have a positive size"},
  };
  for (const auto &c : cases) {
    EXPECT_NE(quorvex_test::errorOf(c.build).find(c.error), std::string::npos)
        << quorvex_test::errorOf(c.build);
  }
  EXPECT_THROW(Scene(room, {}, 0.0), std::invalid_argument);
}

}  // namespace
