// Tracker masks from the parameter strings and the epipolar check, on
// synthetic cameras and on the real EuRoC stereo pair with its calibration.
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/euroc_images.hpp"
#include "tracker/test_frames.hpp"
#include "tracker/tracking/epipolar.hpp"
#include "tracker/tracking/tracker_masks.hpp"
#include "tracker/tracking/tracker_visualization.hpp"

// Found by argument-dependent lookup.
namespace tracker {

// Needed to compare vectors of rectangles. The comparison runs inside the standard library, which
// finds this operator only through the namespace of MaskRect, so it cannot move to the unnamed
// namespace below.
bool operator==(const MaskRect &a, const MaskRect &b) {
  return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1 && a.camera == b.camera;
}

// Lets a failed comparison print the rectangles in readable form; it has to be in this namespace
// for the same reason.
std::ostream &operator<<(std::ostream &os, const MaskRect &r) {
  return os << "{" << r.x0 << ", " << r.y0 << ", " << r.x1 << ", " << r.y1 << ", camera "
            << r.camera << "}";
}

}  // namespace tracker

namespace {

using tracker::Feature;
using tracker::MaskRect;
using tracker_test::TestFrame;

// Two 640 x 480 cameras.
struct TwoCameras {
  TwoCameras()
      : a(tracker_test::makePinhole(), Eigen::Matrix4d::Identity(), 0),
        b(tracker_test::makePinhole(), Eigen::Matrix4d::Identity(), 1) {}
  // The pointers lead into this object, so it must outlive the list.
  std::vector<const tracker::Frame *> frames() const { return {&a.frame(), &b.frame()}; }
  TestFrame a, b;
};

// Four numbers are x0, y0, x1, y1 as fractions of the image size. An underscore separates the
// groups of the cameras, while a string without one applies to both.
TEST(TrackerMasks, RectanglesFromTheParameterStrings) {
  struct Case {
    std::string perCamera;
    std::vector<double> everyCamera;
    std::vector<MaskRect> expected;
  };
  // In pixels, 0.5 of 640 is 320 and 0.1 of 480 is 48. Results are truncated: 0.999 of 480 is
  // 479.52 and gives 479. A list with fewer than four numbers gives no rectangle, and an empty
  // group leaves its camera unmasked.
  const std::vector<Case> cases = {
      {"0,0,0.5,0.1", {0.0}, {{0, 0, 320, 48, 0}, {0, 0, 320, 48, 1}}},
      {"0,0,1,1_", {0.0}, {{0, 0, 640, 480, 0}}},
      {"_0,0,1,1", {0.0}, {{0, 0, 640, 480, 1}}},
      // Values after the last complete four are ignored; groups beyond the
      // cameras too.
      {"0,0,1,1,0.5_0,0.5,0.25,1_0,0,1,1", {0.0}, {{0, 0, 640, 480, 0}, {0, 240, 160, 480, 1}}},
      // Leading blanks are skipped and trailing characters ignored.
      {" 0.25x,0,0.5,0.999", {0.0}, {{160, 0, 320, 479, 0}, {160, 0, 320, 479, 1}}},
      {"", {0, 0, 0.5}, {}},
      {"", {0.0}, {}},
      {"", {0.1, 0.1, 0.2, 0.2}, {{64, 48, 128, 96, 0}, {64, 48, 128, 96, 1}}},
      // The string wins over the list.
      {"_0,0,1,1", {0.1, 0.1, 0.2, 0.2}, {{0, 0, 640, 480, 1}}},
  };
  const TwoCameras cams;
  for (const Case &c : cases) {
    odometry::Parameters parameters;
    parameters.tracker.trackerMasks = c.perCamera;
    parameters.tracker.trackerMaskRectangles = c.everyCamera;
    EXPECT_EQ(tracker::buildTrackerMasks(cams.frames(), parameters), c.expected)
        << "\"" << c.perCamera << "\"";
  }
}

// First part: a missing frame costs a warning and its own masks, while the other camera is still
// served. Second part: numbers that cannot be used raise an error.
TEST(TrackerMasks, AbsentFramesAndMalformedNumbers) {
  const TwoCameras cams;
  const std::vector<const tracker::Frame *> frames = {nullptr, &cams.b.frame()};
  odometry::Parameters parameters;
  parameters.tracker.trackerMasks = "0,0,1,1";
  testing::internal::CaptureStderr();
  EXPECT_EQ(tracker::buildTrackerMasks(frames, parameters),
            (std::vector<MaskRect>{{0, 0, 640, 480, 1}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Failed to set tracker masks for camera 0.\n");

  parameters.tracker.trackerMasks = "";
  // Three numbers make no rectangle, yet the warning for the missing frame must still appear.
  parameters.tracker.trackerMaskRectangles = {0, 0, 0.5};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(tracker::buildTrackerMasks(frames, parameters).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Failed to set tracker masks for camera 0.\n");

  struct Case {
    std::string text;
    bool outOfRange;
  };
  // Text that is no finite number counts as an invalid argument, including nan and inf, which a
  // plain conversion would accept. A number too large for a double, 1e999, counts as out of range.
  for (const Case &c : std::vector<Case>{{"0,x,1,1", false},
                                         {"0,,1,1", false},
                                         {"nan,0,1,1", false},
                                         {"0,0,inf,1", false},
                                         {"0,0,1e999,1", true}}) {
    parameters.tracker.trackerMasks = c.text;
    tracker::TrackerMaskCache cache;
    std::vector<Feature> features(1);
    // Stays empty when nothing is thrown, so the prefix check below also catches a missing error.
    std::string what;
    try {
      tracker::applyTrackerMasks(cams.frames(), features, cache, parameters);
    } catch (const std::out_of_range &e) {
      EXPECT_TRUE(c.outOfRange) << c.text;
      what = e.what();
    } catch (const std::invalid_argument &e) {
      EXPECT_FALSE(c.outOfRange) << c.text;
      what = e.what();
    }
    EXPECT_THAT(what, testing::StartsWith("Quorvex error: ")) << c.text << ": " << what;
    // A failed build must not mark the cache as built, or a later call would carry on with masks
    // that were never read.
    EXPECT_FALSE(cache.built) << c.text;
  }
}

// A feature seen in both cameras with two valid observations, so a changed status can be put down
// to the code under test.
Feature stereoFeature(Feature::Point p0, Feature::Point p1) {
  Feature f;
  f.cameraIndex = {{0, 1}};
  f.status = {{1, 1}};
  f.point = {{p0, p1}};
  return f;
}

// Status 9 marks a masked observation. The cases go through the edges of one rectangle in the
// second camera, then a mask in the first camera, then the reuse of the built rectangles.
TEST(TrackerMasks, MaskedObservations) {
  const TwoCameras cams;
  odometry::Parameters parameters;
  // Camera 1: x 0..320, y 0..240.
  parameters.tracker.trackerMasks = "_0,0,0.5,0.5";
  struct Case {
    Feature::Point p1;
    bool keepMono;
    std::array<int32_t, 2> status;
  };
  // 320.9 is truncated to 320 and lies inside, 321 lies outside, and -0.5 becomes 0 and lies
  // inside. A NaN coordinate is never masked. Without mono tracks the masked second observation
  // takes the first with it.
  const std::vector<Case> cases = {
      {{100, 100}, true, {{1, 9}}},
      {{100, 100}, false, {{9, 9}}},
      // Bounds are inclusive after truncation.
      {{320.9f, 240.0f}, true, {{1, 9}}},
      {{321.0f, 100.0f}, true, {{1, 1}}},
      {{100.0f, 241.0f}, true, {{1, 1}}},
      {{-0.5f, 0.0f}, true, {{1, 9}}},
      {{NAN, 10.0f}, true, {{1, 1}}},
  };
  for (const Case &c : cases) {
    parameters.tracker.keepMonoTracks = c.keepMono;
    // A new cache for each case keeps the cases independent of one another.
    tracker::TrackerMaskCache cache;
    std::vector<Feature> features = {stereoFeature({100, 100}, c.p1)};
    tracker::applyTrackerMasks(cams.frames(), features, cache, parameters);
    EXPECT_EQ(features[0].status, c.status) << c.p1.x << ", " << c.p1.y;
  }

  // A masked first observation takes the second with it, whatever the statuses.
  parameters.tracker.trackerMasks = "0,0,0.5,0.5_";
  parameters.tracker.keepMonoTracks = true;
  tracker::TrackerMaskCache cache;
  std::vector<Feature> features = {stereoFeature({100, 100}, {500, 400})};
  // Neither status is a valid 1 here, and both are still replaced by 9.
  features[0].status = {{4, 0}};
  tracker::applyTrackerMasks(cams.frames(), features, cache, parameters);
  EXPECT_EQ(features[0].status, (std::array<int32_t, 2>{{9, 9}}));
  EXPECT_TRUE(cache.built);
  ASSERT_EQ(cache.rectangles.size(), 1u);

  // The cache is built once.
  parameters.tracker.trackerMasks = "";
  // The statuses must be reset to 1, since a 9 left from the call above would make the check pass
  // without any masking.
  features = {stereoFeature({100, 100}, {500, 400})};
  tracker::applyTrackerMasks(cams.frames(), features, cache, parameters);
  EXPECT_EQ(features[0].status, (std::array<int32_t, 2>{{9, 9}}));
}

// A stereo pair of 640 x 480 pinholes, the second 0.1 m to the right.
struct StereoPair {
  // The transform maps into the camera, so its translation of -0.1 puts the camera itself at +0.1.
  StereoPair()
      : left(tracker_test::makePinhole(), Eigen::Matrix4d::Identity(), 0),
        right(tracker_test::makePinhole(),
              tracker_test::makeTransform(Eigen::Matrix3d::Identity(), {-0.1, 0, 0}), 1) {}
  // Pixels of a 3-D point (left camera coordinates) in both cameras.
  static std::pair<Feature::Point, Feature::Point> observe(const Eigen::Vector3d &p) {
    return {{static_cast<float>(400 * p.x() / p.z() + 320),
             static_cast<float>(400 * p.y() / p.z() + 240)},
            {static_cast<float>(400 * (p.x() - 0.1) / p.z() + 320),
             static_cast<float>(400 * p.y() / p.z() + 240)}};
  }
  TestFrame left, right;
};

// Six exact matches are pushed off their rows by known amounts, so the status of each follows from
// its offset and its starting statuses.
TEST(EpipolarCheck, SyntheticStereoPair) {
  const StereoPair rig;
  // The tolerance is 5 * 480 / 720 = 3.33 px; the epipolar lines are the rows.
  const std::vector<double> offsets = {0.0, 3.0, 3.5, 10.0, 0.0, 10.0};
  std::vector<Feature::Point> pointsA, pointsB;
  for (size_t i = 0; i < offsets.size(); ++i) {
    // Each point has its own depth, from 2 to 7. The first one, (-0.5, 0.3, 2), is seen at (220,
    // 300) on the left and (200, 300) on the right.
    const auto obs = StereoPair::observe({-0.5 + 0.2 * i, 0.3 - 0.1 * i, 2.0 + i});
    pointsA.push_back(obs.first);
    pointsB.push_back({obs.second.x, obs.second.y + static_cast<float>(offsets[i])});
  }
  // Statuses 1 and 2 are checked; 3 is already a failure and must stay as it is.
  const std::vector<int> initial = {1, 2, 1, 1, 3, 1};
  std::vector<int> statusesA(initial), statusesB(initial);
  statusesB[5] = 0;  // not a valid match: left alone
  std::vector<Feature::Point> curve;
  odometry::Parameters parameters;
  parameters.tracker.debugEpipolarCurves = 3;
  tracker::TrackerVisualization vis;

  tracker::applyEpipolarCheck(pointsA, pointsB, &rig.left.frame(), &rig.right.frame(), statusesA,
                              statusesB, curve, parameters, false, &vis);
  // With the flag before the visualization set to false, a rejected match gets 7 in both lists.
  EXPECT_EQ(statusesA, (std::vector<int>{1, 2, 7, 7, 3, 1}));
  EXPECT_EQ(statusesB, (std::vector<int>{1, 2, 7, 7, 3, 0}));
  // Just the two rejected matches are recorded, so entry 1 belongs to match 3.
  ASSERT_EQ(vis.epipolarPointsA.size(), 2u);
  EXPECT_EQ(vis.epipolarPointsB[1].y, pointsB[3].y);
  EXPECT_FALSE(vis.epipolarCurves[1].empty());

  // Only B; no record without the debug mode.
  statusesA = initial;
  statusesB = initial;
  parameters.tracker.debugEpipolarCurves = 2;
  tracker::applyEpipolarCheck(pointsA, pointsB, &rig.left.frame(), &rig.right.frame(), statusesA,
                              statusesB, curve, parameters, true, &vis);
  EXPECT_EQ(statusesA, initial);
  // Match 5 is valid in both lists this time, so its 10 px offset now fails, but in the second
  // list alone.
  EXPECT_EQ(statusesB, (std::vector<int>{1, 2, 7, 7, 3, 7}));
  EXPECT_EQ(vis.epipolarPointsA.size(), 2u);

  // A larger threshold lets the 3.5 px offset pass; 0 switches the check off.
  for (const float threshold : {6.0f, 0.0f, -1.0f}) {
    statusesA = initial;
    statusesB = initial;
    parameters.tracker.epipolarThreshold = threshold;
    tracker::applyEpipolarCheck(pointsA, pointsB, &rig.left.frame(), &rig.right.frame(), statusesA,
                                statusesB, curve, parameters, false, nullptr);
    EXPECT_EQ(statusesB[2], 1) << threshold;
    EXPECT_EQ(statusesB[3], threshold > 0 ? 7 : 1) << threshold;
  }

  // Lists shorter than the matches are an internal error, not a read past them.
  parameters.tracker.epipolarThreshold = 5.0f;
  // Two statuses for six matches.
  statusesA.resize(2);
  EXPECT_THAT(quorvex_test::errorOf([&] {
                tracker::applyEpipolarCheck(pointsA, pointsB, &rig.left.frame(), &rig.right.frame(),
                                            statusesA, statusesB, curve, parameters, false,
                                            nullptr);
              }),
              testing::StartsWith("Quorvex error: x:"));
}

// One EuRoC camera: Brown-Conrady intrinsics and the IMU-to-camera transform
// (inverse of the file's camera-to-body T_BS).
struct EurocCamera {
  std::shared_ptr<const tracker::Camera> camera;
  Eigen::Matrix4d imuToCamera;
};

// Returns a result without a camera when the file lacks the expected counts. The checks here do
// not stop the function, as fatal assertions need a void return type, so the caller has to test
// the camera pointer.
EurocCamera readEurocCamera(const std::string &path) {
  cv::FileStorage fs(path, cv::FileStorage::READ);
  EXPECT_TRUE(fs.isOpened()) << path;
  std::vector<double> k, d, tbs;
  fs["intrinsics"] >> k;
  fs["distortion_coefficients"] >> d;
  fs["T_BS"]["data"] >> tbs;
  EXPECT_EQ(k.size(), 4u);
  EXPECT_EQ(d.size(), 4u);
  EXPECT_EQ(tbs.size(), 16u);
  EurocCamera out;
  if (k.size() != 4 || d.size() != 4 || tbs.size() != 16) return out;
  tracker::Camera::Definition def;
  def.focalLengthX = k[0];
  def.focalLengthY = k[1];
  def.principalPointX = k[2];
  def.principalPointY = k[3];
  def.model = tracker::CameraModel::BROWN_CONRADY;
  // The file holds four coefficients; the remaining four are set to zero.
  def.distortionCoefficients = {d[0], d[1], d[2], d[3], 0, 0, 0, 0};
  out.camera = tracker::Camera::create(def, 752, 480);
  // The file lists the matrix row by row while Eigen stores columns first by default. Without
  // RowMajor the rotation would be transposed and the translation lost to the bottom row.
  const Eigen::Matrix4d bodyFromCamera =
      Eigen::Map<Eigen::Matrix<double, 4, 4, Eigen::RowMajor>>(tbs.data());
  out.imuToCamera = bodyFromCamera.inverse();
  return out;
}

// Checks on real images that good matches pass and that the same matches fail once they are moved
// off their curves. The matches come from OpenCV, so the check is not measured against the
// tracker's own flow.
TEST(EpipolarCheck, RealStereoPair) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const EurocCamera cam0 = readEurocCamera(dir + "/mav0/cam0/sensor.yaml");
  const EurocCamera cam1 = readEurocCamera(dir + "/mav0/cam1/sensor.yaml");
  ASSERT_TRUE(cam0.camera && cam1.camera);
  const cv::Mat left = tracker_test::loadEurocFrame(dir, "cam0", 0);
  const cv::Mat right = tracker_test::loadEurocFrame(dir, "cam1", 0);
  ASSERT_FALSE(left.empty());
  ASSERT_FALSE(right.empty());

  // Stereo matches found by OpenCV alone, kept when the flow back to the left
  // image returns within 0.5 px.
  std::vector<cv::Point2f> corners, matched, back;
  cv::goodFeaturesToTrack(left, corners, 500, 0.01, 10);
  std::vector<uchar> ok, okBack;
  std::vector<float> error;
  const cv::Size window(21, 21);
  cv::calcOpticalFlowPyrLK(left, right, corners, matched, ok, error, window, 3);
  // The flow is run in reverse from the matched points; a wrong match rarely leads back to its
  // corner.
  cv::calcOpticalFlowPyrLK(right, left, matched, back, okBack, error, window, 3);
  std::vector<Feature::Point> pointsA, pointsB;
  for (size_t i = 0; i < corners.size(); ++i) {
    if (!ok[i] || !okBack[i] || cv::norm(back[i] - corners[i]) > 0.5) continue;
    // The images are 752 x 480, so 751 and 479 are the last column and row.
    if (matched[i].x < 0 || matched[i].y < 0 || matched[i].x > 751 || matched[i].y > 479) continue;
    pointsA.push_back({corners[i].x, corners[i].y});
    pointsB.push_back({matched[i].x, matched[i].y});
  }
  // Enough matches for the 95 percent below to mean something.
  ASSERT_GT(pointsA.size(), 80u);

  const TestFrame frameA(cam0.camera, cam0.imuToCamera, 0);
  const TestFrame frameB(cam1.camera, cam1.imuToCamera, 1);
  odometry::Parameters parameters;
  std::vector<int> statusesA(pointsA.size(), 1), statusesB(pointsA.size(), 1);
  std::vector<Feature::Point> curve;
  tracker::applyEpipolarCheck(pointsA, pointsB, &frameA.frame(), &frameB.frame(), statusesA,
                              statusesB, curve, parameters, false, nullptr);
  const auto passed = std::count(statusesB.begin(), statusesB.end(), 1);
  // Some matches may fail, since flow on real images can be consistent both ways and still be
  // wrong. With 100 matches at least 95 must pass.
  EXPECT_GE(passed, static_cast<long>(0.95 * pointsA.size())) << passed << " of " << pointsA.size();

  // Every passing match moved 10 px across its curve fails with status 7.
  std::vector<Feature::Point> shiftedB;
  std::vector<int> passA, passB;
  for (size_t i = 0; i < pointsA.size(); ++i) {
    if (statusesB[i] != 1) continue;
    // Goes from the left camera to the IMU and from there to the right camera.
    const Eigen::Matrix4d aToB = cam1.imuToCamera * cam0.imuToCamera.inverse();
    tracker::computeEpipolarCurve(pointsA[i], *cam0.camera, *cam1.camera, aToB, curve, 0.25f);
    ASSERT_GE(curve.size(), 2u);
    // Direction of the curve at its far end, where stereo matches of a distant
    // scene lie, and the normal to it.
    const Eigen::Vector2f d =
        (Eigen::Vector2f(curve.back().x, curve.back().y) -
         Eigen::Vector2f(curve[curve.size() - 2].x, curve[curve.size() - 2].y));
    Eigen::Vector2f normal(-d.y(), d.x());
    // If the last two curve points coincide, there is no direction to take a normal from, so the
    // shift falls back to straight down.
    if (normal.norm() < 1e-6f) normal = Eigen::Vector2f(0, 1);
    normal.normalize();
    // For a curve running along (1, 0) the normal is (0, 1) and the match moves 10 px down, well
    // over the tolerance of 5 * 480 / 720 = 3.33 px.
    shiftedB.push_back({pointsB[i].x + 10 * normal.x(), pointsB[i].y + 10 * normal.y()});
    passA.push_back(1);
    passB.push_back(1);
  }
  std::vector<Feature::Point> keptA;
  for (size_t i = 0; i < pointsA.size(); ++i) {
    // Uses the same condition and order as the loop that filled shiftedB, so equal positions in
    // the two lists belong to the same match.
    if (statusesB[i] == 1) keptA.push_back(pointsA[i]);
  }
  tracker::applyEpipolarCheck(keptA, shiftedB, &frameA.frame(), &frameB.frame(), passA, passB,
                              curve, parameters, true, nullptr);
  EXPECT_EQ(std::count(passB.begin(), passB.end(), 7), static_cast<long>(passB.size()));
  // The call asks for changes in the second list alone, so the first must be untouched although
  // every match was rejected.
  EXPECT_EQ(std::count(passA.begin(), passA.end(), 1), static_cast<long>(passA.size()));
}

}  // namespace
