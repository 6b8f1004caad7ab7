// The point-cloud handler: lidar scan selection and publishing, colour
// sampling, landmarks as point features, and track depth from the real
// EuRoC stereo pair checked against two-ray triangulation.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "odometry/fusion/fusion_recording_publisher.hpp"
#include "odometry/fusion/point_cloud_handler.hpp"
#include "odometry/state/ekf_state_index.hpp"
#include "odometry/tracking/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/euroc_stereo.hpp"
#include "tracker/geom/two_ray_triangulation.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/image.hpp"
#include "tracker/test_frames.hpp"
#include "util/bitmap.hpp"
#include "util/lidar_sample.hpp"
#include "util/point_cloud.hpp"

namespace point_cloud_handler_test {
namespace {

using odometry::PointCloudHandler;
using quorvex_test::errorOf;

// Poses and landmarks as the test sets them; poses[0] is the latest pose
// (index -1), all at the origin facing along the world axes.
class FixedAdapter : public odometry::VioAdapter {
 public:
  // Newest first and shifted by one against the trail index: times[0] answers for index -1,
  // times[1] for index 0. The list must hold at least one entry.
  std::vector<double> times;
  // World positions by track id; a track without an entry here has no landmark.
  std::map<int, Eigen::Vector3d> landmarks;

  bool isTracking() const override { return true; }
  // The stereo flag and the three numbers after it are ignored. On failure worldPoint is left as
  // the caller passed it.
  bool landmarkPosition(int trackId, bool, double, double, double,
                        Eigen::Vector3d &worldPoint) const override {
    const auto it = landmarks.find(trackId);
    if (it == landmarks.end()) return false;
    worldPoint = it->second;
    return true;
  }
  Eigen::Vector3d velocity() const override { return Eigen::Vector3d::Zero(); }
  // The latest pose is not counted, so a single entry in times means an empty trail.
  int trailSize() const override { return static_cast<int>(times.size()) - 1; }
  Eigen::Vector3d trailPosition(int) const override { return Eigen::Vector3d::Zero(); }
  // The identity rotation, with w first.
  Eigen::Vector4d trailOrientation(int) const override { return Eigen::Vector4d(1, 0, 0, 0); }
  // at() throws for an index outside the list, so a handler that reads past the trail fails the
  // test instead of reading stray memory.
  double trailTime(int index) const override { return times.at(static_cast<size_t>(index + 1)); }
  double trailInputTime(int index) const override { return trailTime(index); }
  int trailFrameNumber(int) const override { return 0; }
};

// Five points along x at `distance`, all measured at `time`.
std::shared_ptr<util::LidarSample> scan(double time, float distance, int model = 0) {
  auto s = std::make_shared<util::LidarSample>();
  s->model = model;
  // Start and end coincide, so the scan has no duration and its choice by time is unambiguous.
  s->time = s->endTime = time;
  for (int i = 0; i < 5; ++i) {
    util::LidarSample::Point p;
    p.x = distance;
    // The y step of 0.1 marks each point with its index: y = 0.4 can only be point 4.
    p.y = 0.1f * static_cast<float>(i);
    p.time = time;
    // Deliberately above 255, so that the narrowing to a colour byte can be seen in the published
    // cloud.
    p.intensity = 300.0f;
    p.valid = true;
    s->points.push_back(p);
  }
  return s;
}

// One lidar of kind 0 and three scans, oldest first. Each scan's distance equals its time, so the
// x of a converted point tells which scan was used. The target transform adds 10 to x, which shows
// whether it was applied.
struct LidarFixture {
  LidarFixture() {
    parameters.lidars.push_back(odometry::LidarMount{0, Eigen::Matrix4d::Identity()});
    // Trail times descend from the latest pose, and they span the times of all three scans.
    adapter.times = {4.0, 3.5, 0.5};
    target.block<3, 1>(0, 3) = Eigen::Vector3d(10, 0, 0);
  }
  odometry::Parameters parameters;
  FixedAdapter adapter;
  Eigen::Matrix4d target = Eigen::Matrix4d::Identity();
  std::vector<std::shared_ptr<util::LidarSample>> buffer = {scan(1.0, 1.0f), scan(2.0, 2.0f),
                                                            scan(3.0, 3.0f)};
  util::PointCloud output;
};

TEST(PointCloudHandler, LidarScanSelection) {
  struct Case {
    double time;
    // Scans still in the buffer afterwards. The converted scan is removed along with the older
    // ones: time 2.0 drops 1.0, converts 2.0 and leaves one, while time 0.5 converts the first
    // scan and leaves two.
    size_t left;
    float x;
  };
  // t = 2.5 drops 1.0 and 2.0 and converts the scan after it; t < 0 the
  // newest; a time past every scan the newest too.
  for (const Case &c : {Case{2.5, 0, 3.0f}, Case{-1.0, 0, 3.0f}, Case{2.0, 1, 2.0f},
                        Case{9.0, 0, 3.0f}, Case{0.5, 2, 1.0f}}) {
    SCOPED_TRACE(c.time);
    LidarFixture f;
    const auto handler = PointCloudHandler::create(f.parameters);
    // Seven stale points go in, so the count of two below proves that the output is replaced and
    // not appended to.
    f.output.points.assign(7, Eigen::Vector3f::Ones());
    handler->processLidar(f.adapter, f.buffer, f.output, 0, c.time, f.target);
    EXPECT_EQ(f.buffer.size(), c.left);
    // The stride of 4 keeps points 0 and 4, moved by the target transform.
    ASSERT_EQ(f.output.points.size(), 2u);
    // Entry 1 is scan point 4, with y = 0.4. For time 2.5 the scan at x = 3 is used, which gives
    // (13, 0.4, 0).
    EXPECT_LT((f.output.points[1] - Eigen::Vector3f(10 + c.x, 0.4f, 0)).norm(), 1e-5);
  }
}

TEST(PointCloudHandler, LidarScansThatWait) {
  LidarFixture f;
  const auto handler = PointCloudHandler::create(f.parameters);
  // No trail yet: the older scans go, the chosen one waits.
  f.adapter.times = {4.0};
  // With one entry in times the trail size is 0. Scans 1.0 and 2.0 are dropped as too old, and
  // scan 3.0 stays for a later call.
  handler->processLidar(f.adapter, f.buffer, f.output, 0, 2.5, f.target);
  EXPECT_EQ(f.buffer.size(), 1u);
  EXPECT_TRUE(f.output.points.empty());
  // A scan without points waits too.
  f.adapter.times = {4.0, 3.5, 0.5};
  // The front is now the scan at 3.0, the one left waiting by the previous call. The trail is
  // back, so the missing points are the sole reason to wait.
  f.buffer.front()->points.clear();
  handler->processLidar(f.adapter, f.buffer, f.output, 0, 2.5, f.target);
  EXPECT_EQ(f.buffer.size(), 1u);
  // An empty buffer is fine.
  f.buffer.clear();
  handler->processLidar(f.adapter, f.buffer, f.output, 0, 2.5, f.target);
  EXPECT_TRUE(f.output.points.empty());

  // A lidar without calibration: the error, and the scan stays.
  LidarFixture missing;
  // The fixture has a mount for kind 0 and none for kind 7, and the requested time matches the
  // scan exactly, so the lookup of the calibration is reached.
  missing.buffer = {scan(1.0, 1.0f, 7)};
  EXPECT_EQ(errorOf([&] {
              PointCloudHandler::create(missing.parameters)
                  ->processLidar(missing.adapter, missing.buffer, missing.output, 0, 1.0,
                                 missing.target);
            }),
            "Quorvex error: Missing `imuToLidar` matrix (kind 7). Include it in "
            "`calibration.json`.");
  // The error must come before the scan is taken out of the buffer.
  EXPECT_EQ(missing.buffer.size(), 1u);
}

TEST(PointCloudHandler, LidarCloudsArePublished) {
  for (const bool intensityColors : {false, true}) {
    LidarFixture f;
    f.parameters.odometry.colorLidarByIntensity = intensityColors;
    const auto handler = PointCloudHandler::create(f.parameters);
    fusion_test::RecordingPublisher publisher;
    handler->setDebugPublisher(&publisher);
    // The 12 is the index under which the converted cloud is published. Two clouds are expected:
    // first the thinned output as kind 0, then the raw scan as kind 1.
    handler->processLidar(f.adapter, f.buffer, f.output, 12, 2.5, f.target);
    ASSERT_EQ(publisher.clouds.size(), 2u);
    EXPECT_EQ(publisher.clouds[0].kind, 0);
    EXPECT_EQ(publisher.clouds[0].index, 12);
    EXPECT_EQ(publisher.clouds[0].cloud.points.size(), 2u);
    // The raw scan: every point, placed with the nearest trail pose.
    const auto &raw = publisher.clouds[1];
    EXPECT_EQ(raw.kind, 1);
    ASSERT_EQ(raw.cloud.points.size(), 5u);
    // Point 3 is one that the stride of 4 leaves out of the thinned cloud. Its x is 10 + 3, so the
    // raw cloud carries the target transform too.
    EXPECT_LT((raw.cloud.points[3] - Eigen::Vector3f(13, 0.3f, 0)).norm(), 1e-5);
    EXPECT_EQ(raw.hasColors, intensityColors);
    if (intensityColors) {
      // 300 keeps its low byte.
      ASSERT_EQ(raw.colors.size(), 5u);
      // 300 - 256 = 44; clamping would give 255 instead.
      EXPECT_EQ(raw.colors.getRgb(4)[0], 44);
    }
  }
}

TEST(PointCloudHandler, SampleImageColor) {
  struct Case {
    int channels;
    bool swap;
    // A grey value fills the first three entries, and the fourth stays 0 unless the image has four
    // channels. Swapping exchanges the first and third entries and leaves the fourth alone.
    std::array<uint8_t, 4> expected;
  };
  const Case cases[] = {
      {1, false, {10, 10, 10, 0}}, {1, true, {10, 10, 10, 0}},   {3, false, {10, 20, 30, 0}},
      {3, true, {30, 20, 10, 0}},  {4, false, {10, 20, 30, 40}}, {4, true, {30, 20, 10, 40}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.channels);
    const auto image = util::Bitmap::createZeroed(8, 6, c.channels, util::Bitmap::DataType::UINT8);
    // The last pixel of the 8 x 6 image, column 7 and row 5. Sampling at (7.9, 5.5) must truncate
    // to it; rounding would give (8, 6), which lies outside.
    uint8_t *pixel = image->asOpenCvMat().ptr<uint8_t>(5) + 7 * c.channels;
    for (int k = 0; k < c.channels; ++k) pixel[k] = static_cast<uint8_t>(10 * (k + 1));
    const auto color = odometry::sampleImageColor(*image, 7.9f, 5.5f, c.swap);
    ASSERT_TRUE(color);
    EXPECT_EQ(*color, c.expected);
    // The width and height are themselves outside. -0.5 must be rejected before truncation, which
    // would turn it into column 0, and NaN needs a check that does not let a failed comparison
    // pass as inside.
    for (const auto &outside : {Eigen::Vector2f(8, 0), Eigen::Vector2f(0, 6),
                                Eigen::Vector2f(-0.5f, 0), Eigen::Vector2f(NAN, 1)}) {
      EXPECT_FALSE(odometry::sampleImageColor(*image, outside.x(), outside.y(), c.swap));
    }
  }
  // An unsupported channel count raises an error, unlike a position outside the image, which
  // returns an empty result.
  const auto two = util::Bitmap::createZeroed(4, 4, 2, util::Bitmap::DataType::UINT8);
  EXPECT_EQ(errorOf([&] { odometry::sampleImageColor(*two, 1, 1, false); }),
            "Quorvex error: invalid number of channels");
}

// Two 640 x 480 pinhole cameras, the second 0.1 m to the right; the landmarks
// of the newest state-index entry; a grey first image and a colour second.
struct FeatureFixture {
  // The second camera's translation is -0.1 because the matrix maps world to camera; its centre is
  // therefore at x = +0.1.
  FeatureFixture()
      : camera(tracker_test::makePinhole()),
        first(camera, Eigen::Matrix4d::Identity(), 0),
        second(
            camera,
            tracker_test::makeTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.1, 0, 0)),
            1),
        index(parameters) {
    // This creates the entry that observe() then fills through index.current(), so it has to come
    // first.
    index.addFrame(0, 1.0, 1.0);
    observe(1, 0, {320, 240});
    observe(2, 0, {100, 100});  // its landmark is the camera centre
    // Seen by the second camera. Landmark (0.1, 0, 4) becomes (0, 0, 4) in that camera's axes and
    // so lands on the image centre (320, 240).
    observe(3, 1, {320, 240});
    observe(4, 0, {50, 60});  // no landmark
    adapter.times = {1.0};
    adapter.landmarks = {{1, {0, 0, 5}}, {2, {0, 0, 0}}, {3, {0.1, 0, 4}}};
    first.frame().bitmap = util::Bitmap::createZeroed(640, 480, 1, util::Bitmap::DataType::UINT8);
    // The two images have distinct contents, 77 grey and (10, 20, 30), so a feature's colour
    // reveals which image it was sampled from.
    first.frame().bitmap->asOpenCvMat().setTo(77);
    second.frame().bitmap = util::Bitmap::createZeroed(640, 480, 3, util::Bitmap::DataType::UINT8);
    second.frame().bitmap->asOpenCvMat().setTo(cv::Scalar(10, 20, 30));
    // These point into this object's own first and second members, so a copied fixture would still
    // refer to the original's frames.
    frames = {&first.frame(), &second.frame()};
  }

  void observe(int id, int camera, const Eigen::Vector2d &pixel) {
    odometry::EKFStateIndex::TrackObservation o;
    // The -1 means that no second camera took part in the observation, so views[0] alone is
    // filled.
    o.cameraIndex = {camera, -1};
    o.views[0].pixel = pixel;
    index.current().observations[id] = o;
  }

  // Members are initialised in declaration order, whatever order the initialiser list has. The
  // parameters must stay ahead of index, and camera ahead of first and second, which are built
  // from it.
  odometry::Parameters parameters;
  std::shared_ptr<const tracker::Camera> camera;
  tracker_test::TestFrame first, second;
  odometry::EKFStateIndex index;
  FixedAdapter adapter;
  tracker::FrameSet frameSet;
  PointCloudHandler::Frames frames;
};

TEST(PointCloudHandler, LandmarksBecomePointFeatures) {
  FeatureFixture f;
  const auto handler = PointCloudHandler::create(f.parameters);
  // Three stale entries go in; the result must hold just tracks 1 and 3. Track 2 has its landmark
  // at the camera centre and track 4 has none, so both are left out.
  std::vector<odometry::PointFeature> features(3);
  handler->processPointFeatures(f.adapter, f.index, f.frames, f.frameSet, features);
  ASSERT_EQ(features.size(), 2u);
  EXPECT_EQ(features[0].id, 1);
  EXPECT_EQ(features[1].id, 3);
  for (const auto &p : features) {
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.pixelX, 320.0f);
    EXPECT_EQ(p.pixelY, 240.0f);
  }
  // The position stays in world coordinates, exactly as the adapter gave it.
  EXPECT_EQ(features[1].position, Eigen::Vector3d(0.1, 0, 4));

  // With a publisher but no visualisation record nothing is published.
  fusion_test::RecordingPublisher publisher;
  handler->setDebugPublisher(&publisher);
  handler->processPointFeatures(f.adapter, f.index, f.frames, f.frameSet, features);
  EXPECT_TRUE(publisher.clouds.empty());
  // With one: the features in the first camera's frame, coloured from the
  // image of the frame that saw them (grey as RGB beside colour).
  f.frameSet.visualization = std::make_unique<tracker::TrackerVisualization>();
  f.frameSet.index = 9;
  handler->processPointFeatures(f.adapter, f.index, f.frames, f.frameSet, features);
  ASSERT_EQ(publisher.clouds.size(), 1u);
  const auto &cloud = publisher.clouds[0];
  EXPECT_EQ(cloud.index, 9);
  EXPECT_EQ(cloud.kind, 0);
  ASSERT_EQ(cloud.cloud.points.size(), 2u);
  // The first camera's pose is the identity, so its frame and the world agree and the points equal
  // the landmarks.
  EXPECT_LT((cloud.cloud.points[0] - Eigen::Vector3f(0, 0, 5)).norm(), 1e-6);
  EXPECT_LT((cloud.cloud.points[1] - Eigen::Vector3f(0.1f, 0, 4)).norm(), 1e-6);
  ASSERT_EQ(cloud.colors.size(), 2u);
  // One cloud has one colour format, so the grey 77 is repeated three times to sit beside the RGB
  // value of the other feature.
  EXPECT_EQ(cloud.colors.getRgb(0), (std::array<uint8_t, 3>{77, 77, 77}));
  EXPECT_EQ(cloud.colors.getRgb(1), (std::array<uint8_t, 3>{10, 20, 30}));

  // Visualisation pixels per frame; behind the camera there is none.
  std::vector<std::vector<Eigen::Vector2f>> pixels(5);
  PointCloudHandler::writeVisualizationPoints(f.adapter, f.frames, {{0, 0, 5}, {0, 0, -5}}, pixels);
  // The outer list shrinks from five entries to one per frame. Each inner list keeps one entry per
  // input point, even for a point that cannot be projected.
  ASSERT_EQ(pixels.size(), 2u);
  ASSERT_EQ(pixels[1].size(), 2u);
  EXPECT_LT((pixels[0][0] - Eigen::Vector2f(320, 240)).norm(), 1e-4);
  // The second camera sees the point 0.1 further left: 320 - 400 * 0.1 / 5 = 312.
  EXPECT_LT((pixels[1][0] - Eigen::Vector2f(320 - 400 * 0.1 / 5, 240)).norm(), 1e-4);
  // The marker (-1, -1) fills the slot of the point behind the camera, so indices still match the
  // input points.
  EXPECT_EQ(pixels[1][1], Eigen::Vector2f(-1, -1));
}

// Corners of the left image followed into the right one and back.
std::vector<std::pair<cv::Point2f, cv::Point2f>> matchStereo(const cv::Mat &left,
                                                             const cv::Mat &right) {
  std::vector<cv::Point2f> corners, forward, backward;
  // At most 300 corners, at least 10 pixels apart, so that neighbouring matches do not all
  // describe the same spot.
  cv::goodFeaturesToTrack(left, corners, 300, 0.01, 10);
  std::vector<uint8_t> okForward, okBackward;
  std::vector<float> error;
  cv::calcOpticalFlowPyrLK(left, right, corners, forward, okForward, error, cv::Size(21, 21), 3);
  cv::calcOpticalFlowPyrLK(right, left, forward, backward, okBackward, error, cv::Size(21, 21), 3);
  std::vector<std::pair<cv::Point2f, cv::Point2f>> matches;
  for (size_t i = 0; i < corners.size(); ++i) {
    // The status flags are checked first, as a lost point has no meaningful position. A corner
    // that returns more than 0.3 pixels from its start was probably matched to the wrong place and
    // would spoil the reference depth.
    if (okForward[i] && okBackward[i] && cv::norm(backward[i] - corners[i]) < 0.3) {
      matches.emplace_back(corners[i], forward[i]);
    }
  }
  return matches;
}

TEST(PointCloudHandler, TrackDepthFromRealStereo) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const euroc_test::EurocCamera cams[2] = {euroc_test::readCamera(dir, 0),
                                           euroc_test::readCamera(dir, 1)};
  odometry::Parameters parameters;
  // The tracks get depth from a depth map built on the undistorted stereo pair; the last switch is
  // for the point cloud used at the end of the test.
  parameters.tracker.undistortImages = true;
  parameters.tracker.featureDepthFromDepthMap = true;
  parameters.tracker.depthPointClouds = true;
  const std::vector<Eigen::Matrix4d> extrinsics = {cams[0].imuToCamera, cams[1].imuToCamera};
  cv::Mat raw[2] = {euroc_test::readImage(dir, 0, 3), euroc_test::readImage(dir, 1, 3)};
  const auto factory = tracker::Image::Factory::create(parameters);
  auto images = factory->createStereoImages(
      *util::Bitmap::createReference(raw[0]), *util::Bitmap::createReference(raw[1]),
      tracker::Camera::create(cams[0].definition, cams[0].width, cams[0].height),
      tracker::Camera::create(cams[1].definition, cams[1].width, cams[1].height), extrinsics);
  tracker::FrameSet frameSet;
  // The frame set takes ownership of both images here. The left and right references below point
  // into it, so its images must not be replaced while they are in use.
  frameSet.images = {std::move(images.first), std::move(images.second)};
  const tracker::Image &left = *frameSet.images[0];
  const tracker::Image &right = *frameSet.images[1];
  // The frames combine the cameras of the processed images with the extrinsics of the original
  // ones.
  tracker_test::TestFrame frame0(left.getCamera(), cams[0].imuToCamera, 0);
  tracker_test::TestFrame frame1(right.getCamera(), cams[1].imuToCamera, 1);
  const PointCloudHandler::Frames frames = {&frame0.frame(), &frame1.frame()};

  // Tracks seen first in frame 0 at the matched corners; a few first seen in frame 1.
  const auto matches = matchStereo(left.getBitmap().asOpenCvMat(), right.getBitmap().asOpenCvMat());
  // Enough matches for the proportions checked further down to mean something.
  ASSERT_GT(matches.size(), 60u);
  odometry::TrackerControl::Output output;
  for (size_t i = 0; i < matches.size(); ++i) {
    tracker::Feature t;
    t.id = static_cast<int32_t>(i);
    // Tracks 9, 19, 29 and so on claim to have been seen first by camera 1. Depth is given to
    // tracks from camera 0, so these must keep -1.
    t.cameraIndex = {i % 10 == 9 ? 1 : 0, -1};
    t.point[0] = {matches[i].first.x, matches[i].first.y};
    output.tracks.push_back(t);
  }
  // Off, or with fewer than two frames, nothing happens.
  const odometry::Parameters off;
  // Default parameters leave the feature off, and a single frame cannot give stereo depth. Neither
  // call may touch the tracks or create a depth map, which the two checks after them confirm.
  PointCloudHandler::create(off)->processFrames(frameSet, frames, output);
  PointCloudHandler::create(parameters)->processFrames(frameSet, {frames[0]}, output);
  for (const auto &t : output.tracks) EXPECT_EQ(t.depth, -1.0f);
  EXPECT_FALSE(left.hasDepth());

  const auto handler = PointCloudHandler::create(parameters);
  handler->processFrames(frameSet, frames, output);
  ASSERT_TRUE(left.hasDepth());

  // Two-ray triangulation of the same matches through the rectified cameras,
  // whose rays are in the original cameras' frames.
  const Eigen::Matrix4d secondToFirst = cams[0].imuToCamera * cams[1].imuToCamera.inverse();
  int compared = 0, close = 0;
  for (size_t i = 0; i < matches.size(); ++i) {
    const tracker::Feature &t = output.tracks[i];
    if (t.cameraIndex[0] != 0) {
      EXPECT_EQ(t.depth, -1.0f);
      continue;
    }
    // A track may lack depth, for instance where the depth map has a hole. Such tracks are skipped
    // here, and the check on compared keeps the skipping from hiding a general failure.
    if (t.depth <= 0) continue;
    Eigen::Vector3d ray0, ray1, point;
    ASSERT_TRUE(left.getCamera()->pixelToRay(
        Eigen::Vector2d(matches[i].first.x, matches[i].first.y), ray0));
    ASSERT_TRUE(right.getCamera()->pixelToRay(
        Eigen::Vector2d(matches[i].second.x, matches[i].second.y), ray1));
    // Both rays are scaled to z = 1 before they are passed in.
    if (!odometry::triangulateTwoRays(ray0.head<2>() / ray0.z(), ray1.head<2>() / ray1.z(),
                                      secondToFirst, point)) {
      continue;
    }
    // The triangulated point holds x/z, y/z and 1/z, so this is the distance along the ray and not
    // the z depth. For (0, 0.75, 0.5) it is 1.25 / 0.5 = 2.5, where z would be 2.
    const double distance = Eigen::Vector3d(point.x(), point.y(), 1).norm() / point.z();
    ++compared;
    // The comparison adds 1 when the two depths agree within 5 percent.
    close += std::abs(t.depth - distance) < 0.05 * distance;
  }
  EXPECT_GT(compared, static_cast<int>(matches.size()) / 2);
  // Some outliers are tolerated, since both the matches and the depth map are estimates. With 200
  // compared tracks, more than 170 must be close.
  EXPECT_GT(close, compared * 85 / 100);

  // The depth cloud, coloured grey from the left image and published.
  fusion_test::RecordingPublisher publisher;
  handler->setDebugPublisher(&publisher);
  // This works on the cloud left by processFrames() above, so it has to come after that call.
  handler->colorDepthPointCloud(frameSet, frames);
  ASSERT_EQ(publisher.clouds.size(), 1u);
  const auto &cloud = publisher.clouds[0];
  EXPECT_GT(cloud.cloud.points.size(), 1000u);
  EXPECT_EQ(cloud.colors.size(), cloud.cloud.points.size());
  // With the grey left image as the sole source of colour, one channel is enough, unlike the mixed
  // feature cloud.
  EXPECT_EQ(cloud.colors.getChannelCount(), 1);
  // The colours are also stored in the image's own cloud, not just in the published one.
  EXPECT_EQ(left.getPointCloud().colors.size(), cloud.cloud.points.size());
}

}  // namespace
}  // namespace point_cloud_handler_test
