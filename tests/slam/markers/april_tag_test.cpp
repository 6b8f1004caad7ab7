// The marker component on rendered AprilTag images.
#include "slam/markers/april_tag.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <apriltag/apriltag.h>
#include <apriltag/common/image_u8.h>
#include <apriltag/tag36h11.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/frame.hpp"
#include "util/bitmap.hpp"

namespace april_tag_test {
namespace {

// The renderer and the detector's parameters share this size, so the estimated distances fit the
// rendered ones. The marker file in the known marker test repeats it as the text 0.16 and has to
// change along with it.
constexpr float TAG_SIZE = 0.16f;

struct Tag {
  // Selects the picture within the tag family and later becomes the landmark id.
  int id;
  // Camera to tag coordinates.
  util::SE3d cameraPose;
};

// A 640 x 480 gray image of tag36h11 tags through a pinhole of focal length
// 400 (2 x 2 samples per pixel); white elsewhere.
std::shared_ptr<util::Bitmap> render(const std::vector<Tag> &tags) {
  auto bitmap = std::shared_ptr<util::Bitmap>(
      util::Bitmap::createZeroed(640, 480, quorvex::ColorFormat::GRAY));
  cv::Mat &image = bitmap->asOpenCvMat();
  apriltag_family_t *family = tag36h11_create();
  // The tag size spans the cells inside the border, while the picture also has the cells outside
  // it. For tag36h11 that is 8 of 10 cells, so one cell is 0.02 wide.
  const double total = family->total_width;
  const double cell = TAG_SIZE / family->width_at_border;
  std::vector<image_u8_t *> pictures;
  // The pictures stay in the order of the tags, so one index serves both lists below.
  for (const Tag &tag : tags) pictures.push_back(apriltag_to_image(family, tag.id));
  for (int v = 0; v < 480; ++v) {
    for (int u = 0; u < 640; ++u) {
      double sum = 0.0;
      for (int s = 0; s < 4; ++s) {
        // The samples sit at 0.25 and 0.75 of the pixel in each direction; s % 2 picks the column
        // and s / 2 the row. For pixel 320 the first sample gives x = 0.25 / 400.
        const Eigen::Vector3d ray((u + 0.25 + 0.5 * (s % 2) - 320) / 400.0,
                                  (v + 0.25 + 0.5 * (s / 2) - 240) / 400.0, 1.0);
        double value = 255.0;
        for (std::size_t t = 0; t < tags.size(); ++t) {
          const util::SE3d &pose = tags[t].cameraPose;
          const Eigen::Vector3d d = pose.rotation * ray;
          // The tag lies in the plane z = 0 of its own coordinates, so this solves translation.z +
          // lambda * d.z = 0. For a camera at z = -0.7 looking straight at the tag, lambda is 0.7.
          const double lambda = -pose.translation.z() / d.z();
          // Written as a negation so that a NaN is skipped as well as a plane behind the camera.
          if (!(lambda > 0)) continue;
          const Eigen::Vector3d p = pose.translation + lambda * d;
          // Moves the origin from the tag's centre to the picture's corner: p.x = 0 gives column 5
          // of 10, and p.x = -0.08 gives column 1, where the border starts.
          const double col = p.x() / cell + total / 2, row = p.y() / cell + total / 2;
          if (col < 0 || row < 0 || col >= total || row >= total) continue;
          const image_u8_t *picture = pictures[t];
          // Where tags overlap, the one later in the list wins, whatever its distance. The row
          // offset uses the stride because picture rows may be padded.
          value = picture->buf[static_cast<int>(row) * picture->stride + static_cast<int>(col)];
        }
        sum += value;
      }
      image.at<std::uint8_t>(v, u) = static_cast<std::uint8_t>(std::lround(sum / 4));
    }
  }
  // The pictures and the family come from a C library and have to be released by hand.
  for (image_u8_t *picture : pictures) image_u8_destroy(picture);
  tag36h11_destroy(family);
  return bitmap;
}

// The product turns a vector about x first and then about y. The translation is the camera's
// centre in tag coordinates.
util::SE3d pose(const Eigen::Vector3d &t, double yDegrees, double xDegrees = 0.0) {
  return util::SE3d(t, Eigen::Quaterniond(
                           Eigen::AngleAxisd(yDegrees * M_PI / 180.0, Eigen::Vector3d::UnitY()) *
                           Eigen::AngleAxisd(xDegrees * M_PI / 180.0, Eigen::Vector3d::UnitX())));
}

// These values must match the constants in render(), or the estimated poses would not agree with
// the poses the images were made from.
std::shared_ptr<const tracker::Camera> pinholeCamera() {
  tracker::Camera::Definition d;
  d.focalLengthX = d.focalLengthY = 400.0;
  d.principalPointX = 320.0;
  d.principalPointY = 240.0;
  d.model = tracker::CameraModel::PINHOLE;
  return tracker::Camera::create(d, 640, 480);
}

// Cameras 0 and 1 (1 sits 10 cm along camera 0's x axis) and pending key
// frame 1 at the identity.
std::unique_ptr<slam::Map> makeMap() {
  auto map = slam::createMap();
  const double pinhole[4] = {400, 400, 320, 240};
  map->addCamera(0).model = slam::Camera::Model::create(1, pinhole, 4);
  slam::Camera &right = map->addCamera(1);
  right.model = slam::Camera::Model::create(1, pinhole, 4);
  // This pose takes camera 0 coordinates to camera 1 coordinates, so a camera 10 cm to the right
  // has a translation of -0.1: a point at x = 0.1 in camera 0 is at x = 0 in camera 1.
  right.pose.translation = Eigen::Vector3d(-0.1, 0, 0);
  // The key frame must be open before processKeyFrame runs, since the observations checked in the
  // tests are stored under id 1.
  map->beginKeyFrame(1);
  return map;
}

struct Frames {
  tracker::FrameSet set;
  // Frame i gets bitmap i and is listed as an image of the set. The depth test passes its depth
  // image as a second bitmap and marks that frame afterwards.
  explicit Frames(const std::vector<std::shared_ptr<util::Bitmap>> &bitmaps) {
    set.config = tracker::FrameSetConfig::create();
    set.resize(bitmaps.size());
    for (std::size_t i = 0; i < bitmaps.size(); ++i) {
      set.frames[i]->present = true;
      set.frames[i]->bitmap = bitmaps[i];
      set.frames[i]->camera = pinholeCamera();
      set.config->imageIndices.push_back(i);
    }
  }
};

// No marker file is set, so tags are registered automatically from the family and size given here.
// Tests change single fields of this working base.
odometry::Parameters markerParameters() {
  odometry::Parameters parameters;
  parameters.slam.visualMarkers = true;
  parameters.slam.useLandmarks = true;
  parameters.slam.aprilTagFamily = "tag36h11";
  parameters.slam.aprilTagSize = TAG_SIZE;
  return parameters;
}

// Returns a fixed text when nothing is thrown, so success and failure can be compared the same
// way. Exceptions not derived from std::exception pass through.
std::string errorOf(const std::function<void()> &call) {
  try {
    call();
  } catch (const std::exception &error) {
    return error.what();
  }
  return "no error";
}

double angleDegrees(const util::SE3d &a, const util::SE3d &b) {
  return a.rotation.angularDistance(b.rotation) * 180.0 / M_PI;
}

// The camera stands 0.7 in front of the tag, slightly off centre and tilted about two axes, so the
// tag appears in perspective and its rotation can be measured.
const util::SE3d FRONT = pose(Eigen::Vector3d(0.05, -0.03, -0.7), 12.0, -8.0);

TEST(AprilTag, MonoDetectionRegistersTheFirstTagAndEstimatesThePose) {
  odometry::Parameters parameters = markerParameters();
  auto tags = slam::createAprilTag(parameters, nullptr);
  auto map = makeMap();
  // Two different tags in one image: 5 is taken as the origin of the world, and 7 is seen but has
  // no known place in it.
  Frames frames({render({{5, FRONT}, {7, pose(Eigen::Vector3d(-0.3, 0.0, -0.9), 0.0)}})});
  tags->processKeyFrame(frames.set, *map);

  ASSERT_TRUE(map->hasLandmark(5));
  const slam::Landmark &origin = map->landmark(5);
  // Compared exactly, because the first tag defines the origin and its position is set rather than
  // estimated.
  EXPECT_EQ(origin.pose.translation, Eigen::Vector3d::Zero());
  ASSERT_EQ(origin.corners.size(), 4u);
  // Corner 1 lies half a tag size to the right of the centre, at x = 0.08.
  EXPECT_NEAR(origin.corners[1].x(), TAG_SIZE / 2, 1e-7);
  const slam::LandmarkObservation &o = map->landmarkObservation(1, 5, 0);
  EXPECT_TRUE(o.usable);
  EXPECT_TRUE(o.poseEstimated);
  EXPECT_FLOAT_EQ(o.markerSize, TAG_SIZE);
  EXPECT_FALSE(o.hasDepth);
  EXPECT_TRUE(o.cornerDepths.empty());
  // The estimate has to match the pose used for rendering within 1 cm and one degree.
  EXPECT_LT((o.pose.translation - FRONT.translation).norm(), 0.01);
  EXPECT_LT(angleDegrees(o.pose, FRONT), 1.0);

  // Another id: a landmark without pose or corners, not usable.
  ASSERT_TRUE(map->hasLandmark(7));
  // Size and pose are known only for registered tags. Without them there are no corners to fit, so
  // the observation stays without a pose and its marker size is zero.
  EXPECT_TRUE(map->landmark(7).corners.empty());
  const slam::LandmarkObservation &other = map->landmarkObservation(1, 7, 0);
  EXPECT_FALSE(other.usable);
  EXPECT_FALSE(other.poseEstimated);
  EXPECT_EQ(other.markerSize, 0.0f);
}

TEST(AprilTag, PaddedRowsAreReadWithTheirStride) {
  // The image as a window of a wider buffer: rows are not contiguous.
  cv::Mat wide(480, 700, CV_8UC1, cv::Scalar(0));
  // The image fills the left 640 of 700 columns. Code that took the rows as contiguous would drift
  // by 60 bytes with each row and destroy the tag.
  render({{5, FRONT}})->asOpenCvMat().copyTo(wide(cv::Rect(0, 0, 640, 480)));
  // The window shares the pixels of wide, which therefore has to stay alive until the frame is
  // processed.
  cv::Mat window = wide(cv::Rect(0, 0, 640, 480));
  ASSERT_FALSE(window.isContinuous());
  auto tags = slam::createAprilTag(markerParameters(), nullptr);
  auto map = makeMap();
  Frames frames({std::shared_ptr<util::Bitmap>(util::Bitmap::createReference(window))});
  tags->processKeyFrame(frames.set, *map);
  ASSERT_TRUE(map->hasLandmarkObservation(1, 5, 0));
  const slam::LandmarkObservation &o = map->landmarkObservation(1, 5, 0);
  EXPECT_TRUE(o.usable);
  EXPECT_LT((o.pose.translation - FRONT.translation).norm(), 0.01);
}

TEST(AprilTag, ReprojectionBoundDecidesUsability) {
  odometry::Parameters parameters = markerParameters();
  // No detected corner matches its reprojection this closely, so the observation fails the bound.
  // Its pose is still stored, because the bound decides only whether it is usable.
  parameters.slam.markerMaxCornerError = 1e-6;
  auto tags = slam::createAprilTag(parameters, nullptr);
  auto map = makeMap();
  Frames frames({render({{5, FRONT}})});
  tags->processKeyFrame(frames.set, *map);
  EXPECT_FALSE(map->landmarkObservation(1, 5, 0).usable);
  EXPECT_TRUE(map->landmarkObservation(1, 5, 0).poseEstimated);

  // Without landmarks nothing is written.
  parameters = markerParameters();
  parameters.slam.useLandmarks = false;
  auto silent = slam::createAprilTag(parameters, nullptr);
  auto untouched = makeMap();
  // The same frames gave a landmark above, so a count of zero comes from the switch and not from a
  // failed detection.
  silent->processKeyFrame(frames.set, *untouched);
  EXPECT_EQ(untouched->landmarkCount(), 0u);
}

TEST(AprilTag, Messages) {
  // Automatic registration needs a size.
  odometry::Parameters parameters = markerParameters();
  // Creating the component with this size succeeds. The error comes only when a tag has to be
  // registered while a key frame is processed.
  parameters.slam.aprilTagSize = -1.0f;
  auto unsized = slam::createAprilTag(parameters, nullptr);
  auto map = makeMap();
  Frames frames({render({{5, FRONT}})});
  EXPECT_EQ(errorOf([&] { unsized->processKeyFrame(frames.set, *map); }),
            "Quorvex error: Invalid aprilTagSize: -1.000000");

  // The same id twice in one image: one observation (the library itself
  // already keeps one of the two).
  auto tags = slam::createAprilTag(markerParameters(), nullptr);
  Frames twice({render({{5, FRONT}, {5, pose(Eigen::Vector3d(0.35, 0.0, -0.9), 0.0)}})});
  tags->processKeyFrame(twice.set, *map);
  EXPECT_EQ(map->keyFrameLandmarks(1).size(), 1u);

  parameters = markerParameters();
  parameters.slam.aprilTagFamily = "tag99h1";
  // The family name is checked at creation, before any image is seen.
  EXPECT_EQ(errorOf([&] { slam::createAprilTag(parameters, nullptr); }),
            "Quorvex error: Unrecognized tag family name: tag99h1.");
  parameters.slam.visualMarkers = false;
  // The unknown family is still set, so this shows that the name is not checked when markers are
  // switched off.
  EXPECT_EQ(errorOf([&] { slam::createAprilTag(parameters, nullptr); }), "no error");

  // Marker files.
  const std::string path = testing::TempDir() + "april_tag_test_markers.json";
  const auto withFile = [&](const std::string &text) {
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before createAprilTag opens the file.
    std::ofstream(path) << text;
    odometry::Parameters p = markerParameters();
    p.slam.aprilTagPath = path;
    return errorOf([&] { slam::createAprilTag(p, nullptr); });
  };
  const std::string identity = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";
  // An empty list is valid JSON but is refused, and the message names the file.
  EXPECT_EQ(withFile("[]"), "Quorvex error: AprilTag: 0 markers defined in " + path + "!");
  // Each entry is complete by itself; only the second family, which differs from the first, makes
  // the file fail.
  EXPECT_EQ(withFile("[{\"id\":1,\"size\":0.1,\"family\":\"tag36h11\",\"tagToWorld\":" + identity +
                     "},{\"id\":2,\"size\":0.1,\"family\":\"tagStandard41h12\",\"tagToWorld\":" +
                     identity + "}]"),
            "Quorvex error: All AprilTags must have the same family!");
  EXPECT_EQ(withFile("[{\"id\":1,\"size\":0.1,\"family\":\"tag36h11\",\"tagToWorld\":" + identity +
                     "}]"),
            "no error");
  std::remove(path.c_str());

  // The corners are numbered 0 to 3, so 4 is the first id out of range.
  EXPECT_EQ(errorOf([] { slam::markerCorner(1.0f, 4); }),
            "Quorvex error: AprilTag: invalid corner id: 4");
}

TEST(AprilTag, KnownMarkerFromAFilePlacesTheLandmark) {
  const std::string path = testing::TempDir() + "april_tag_test_known.json";
  // The matrix is written row by row, so the last column holds the tag's position (2, 3, 4). The
  // rotation is the identity, which keeps the expected corners easy to work out.
  std::ofstream(path) << "[{\"id\":5,\"size\":0.16,\"family\":\"tag36h11\",\"tagToWorld\":"
                         "[[1,0,0,2],[0,1,0,3],[0,0,1,4],[0,0,0,1]]}]";
  odometry::Parameters parameters = markerParameters();
  parameters.slam.aprilTagPath = path;
  parameters.slam.aprilTagSize = -1.0f;  // not needed with a file
  auto tags = slam::createAprilTag(parameters, nullptr);
  // The file is read while the component is created and can go before the first key frame is
  // processed.
  std::remove(path.c_str());
  auto map = makeMap();
  Frames frames({render({{5, FRONT}})});
  tags->processKeyFrame(frames.set, *map);
  EXPECT_EQ(map->landmark(5).pose.translation, Eigen::Vector3d(2, 3, 4));
  // The corners are stored in world coordinates: corner 0 is half a tag left of the centre, at 2 -
  // 0.08 = 1.92.
  EXPECT_NEAR(map->landmark(5).corners[0].x(), 2.0 - TAG_SIZE / 2, 1e-7);
  EXPECT_TRUE(map->landmarkObservation(1, 5, 0).usable);
}

TEST(AprilTag, StereoNeedsBothViews) {
  // Repeats the pose that makeMap() gives camera 1. The two must stay equal, or the right image
  // would not fit the map's cameras.
  const slam::Camera rightCamera = [] {
    slam::Camera c;
    c.pose.translation = Eigen::Vector3d(-0.1, 0, 0);
    return c;
  }();
  // Camera 1 to tag: camera 0's pose composed with camera 1 to camera 0.
  const util::SE3d rightPose = FRONT * rightCamera.pose.inverse();
  auto tags = slam::createAprilTag(markerParameters(), nullptr);

  auto map = makeMap();
  Frames both({render({{5, FRONT}}), render({{5, rightPose}})});
  tags->processKeyFrame(both.set, *map);
  EXPECT_TRUE(map->landmarkObservation(1, 5, 0).usable);
  EXPECT_TRUE(map->landmarkObservation(1, 5, 1).usable);
  EXPECT_LT((map->landmarkObservation(1, 5, 1).pose.translation - rightPose.translation).norm(),
            0.01);

  // Seen by camera 1 only: refined, not usable.
  auto second = makeMap();
  // Rendering no tags gives a plain white image, so camera 0 is present but detects nothing.
  Frames rightOnly({render({}), render({{5, rightPose}})});
  tags->processKeyFrame(rightOnly.set, *second);
  EXPECT_FALSE(second->hasLandmarkObservation(1, 5, 0));
  // A single view still gets its pose estimated, but with stereo required by default it does not
  // count as usable.
  EXPECT_FALSE(second->landmarkObservation(1, 5, 1).usable);
  EXPECT_TRUE(second->landmarkObservation(1, 5, 1).poseEstimated);

  // Without the stereo requirement the single view counts.
  odometry::Parameters parameters = markerParameters();
  parameters.slam.aprilTagRequireStereo = false;
  auto lenient = slam::createAprilTag(parameters, nullptr);
  auto third = makeMap();
  // The same frames as before, so only the changed parameter can explain the different result.
  lenient->processKeyFrame(rightOnly.set, *third);
  EXPECT_TRUE(third->landmarkObservation(1, 5, 1).usable);
}

TEST(AprilTag, DepthPathReadsCornerDepths) {
  odometry::Parameters parameters = markerParameters();
  auto tags = slam::createAprilTag(parameters, nullptr);
  const auto run = [&](bool hole) {
    auto depthBitmap = std::shared_ptr<util::Bitmap>(
        util::Bitmap::createZeroed(640, 480, quorvex::ColorFormat::GRAY16));
    // With the scale of 0.001 set below, 700 stands for a depth of 0.7, which is why corner depths
    // above 0.69 are expected.
    depthBitmap->asOpenCvMat().setTo(cv::Scalar(700));
    // A hole over the upper left quarter of the image.
    if (hole) depthBitmap->asOpenCvMat()(cv::Rect(0, 0, 320, 240)).setTo(cv::Scalar(0));
    Frames frames({render({{5, FRONT}}), depthBitmap});
    frames.set.frames[1]->hasDepth = true;
    // Pairs frame 0, the grey image, with frame 1, the depth image.
    frames.set.config->setFirstFramePair(0, 1);
    std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::create(parameters);
    const auto camera = frames.set.frames[0]->camera;
    // Grey and depth share one camera and the transform is the identity, so a corner's pixel is
    // also its place in the depth image.
    depth->configure(640, 480, 0.001, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
    depth->setDepthBitmap(depthBitmap, nullptr);
    frames.set.frames[0]->depthFrame = depth;
    auto map = makeMap();
    tags->processKeyFrame(frames.set, *map);
    // The lambda returns by value, so the observation is copied before the local map it belongs to
    // is destroyed.
    return map->landmarkObservation(1, 5, 0);
  };
  const slam::LandmarkObservation withDepth = run(false);
  EXPECT_TRUE(withDepth.hasDepth);
  ASSERT_EQ(withDepth.cornerDepths.size(), 4u);
  EXPECT_GT(withDepth.cornerDepths[0], 0.69f);
  const slam::LandmarkObservation holed = run(true);
  EXPECT_FALSE(holed.hasDepth);
  EXPECT_TRUE(holed.cornerDepths.empty());
}

}  // namespace
}  // namespace april_tag_test
