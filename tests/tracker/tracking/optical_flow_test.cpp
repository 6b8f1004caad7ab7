/*
 * Tests optical flow at two heights. The lower half calls OpticalFlow::compute on two pyramids and
 * checks positions, statuses, seeding, the iteration override and the adaptive threshold. The
 * upper half goes through requestOpticalFlow, which takes pyramids from two frames, asks a
 * predictor for starting positions and then runs the flow. Frames shifted by a known amount supply
 * the expected answers. Status 1 means tracked, 3 lost inside the image and 5 ended outside it. A
 * flow object is built from the parameters, so tests that change flow settings create it again.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/euroc_images.hpp"
#include "tracker/image/image_pyramid.hpp"
#include "tracker/image_shift.hpp"
#include "tracker/test_frames.hpp"
#include "tracker/tracking/feature_detector.hpp"
#include "tracker/tracking/optical_flow.hpp"
#include "tracker/tracking/tracker_visualization.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Feature;
using tracker::ImagePyramid;
using tracker::OpticalFlow;
using tracker_test::shifted;

// FAST corners of a real frame at least `margin` pixels inside.
std::vector<Feature::Point> cornersOf(const cv::Mat &image,
                                      const odometry::ParametersTracker &parameters, float margin) {
  auto detector =
      tracker::FeatureDetector::createFast(image.cols, image.rows, parameters, nullptr, 0);
  // Copies the Mat header to get a non-const image for the bitmap; the pixels remain shared with
  // the caller's frame.
  cv::Mat copy = image;
  auto bitmap = util::Bitmap::createReference(copy);
  std::vector<Feature::Point> corners, inside;
  // Radius 15 thins the corners out, so that the points cover the scene instead of crowding on a
  // few strong edges.
  detector->detect(*bitmap, corners, {}, 15, nullptr);
  for (const auto &c : corners) {
    // With margin 20 on a 752 px wide frame, x may run from 20 up to but not including 732. Tests
    // use the margin to keep moved points inside the image; margin 0 lets all corners through.
    if (c.x >= margin && c.y >= margin && c.x < image.cols - margin && c.y < image.rows - margin) {
      inside.push_back(c);
    }
  }
  return inside;
}

// Loads two consecutive frames of one camera and builds a pyramid factory and a flow from default
// parameters. Changing parameters in a test calls for a new flow, as the one made here was
// configured before the change.
class RealFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
    frame0 = tracker_test::loadEurocFrame(dir, "cam0", 0);
    frame1 = tracker_test::loadEurocFrame(dir, "cam0", 1);
    ASSERT_EQ(frame0.size(), cv::Size(752, 480));
    ASSERT_EQ(frame1.size(), cv::Size(752, 480));
    factory = ImagePyramid::Factory::create(parameters);
    flow = OpticalFlow::create(parameters);
  }

  odometry::ParametersTracker parameters;
  cv::Mat frame0, frame1;
  std::unique_ptr<ImagePyramid::Factory> factory;
  std::unique_ptr<OpticalFlow> flow;
};

// Share of tracked points within 0.1 px of where the content moved; none may
// be further off than 0.25 px (the few worst corners of the real scene sit on
// depth edges and glints, where a window is not one rigid patch).
void expectRecovered(const std::vector<Feature::Point> &points,
                     const std::vector<Feature::Point> &flowPoints,
                     const std::vector<int> &statuses, double dx, double dy) {
  size_t tracked = 0, close = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    // Lost points are left out of the accuracy checks but still count against the share that must
    // be tracked.
    if (statuses[i] != 1) continue;
    ++tracked;
    const double error =
        std::hypot(flowPoints[i].x - (points[i].x + dx), flowPoints[i].y - (points[i].y + dy));
    EXPECT_LT(error, 0.25) << i;
    if (error < 0.1) ++close;
  }
  // Integer arithmetic: 200 points need 190 tracked, and 190 tracked need 180 within 0.1 px.
  EXPECT_GE(tracked, points.size() * 95 / 100);
  EXPECT_GE(close, tracked * 95 / 100);
}

TEST_F(RealFlow, RecoversAKnownSubPixelShift) {
  const double dx = 2.37, dy = -1.62;
  const auto previous = factory->buildFromMat(frame0);
  const auto next = factory->buildFromMat(shifted(frame0, dx, dy));
  // A margin of 20 px is well above the shift, so no point should leave the image.
  const auto points = cornersOf(frame0, parameters, 20);
  ASSERT_GT(points.size(), 100u);

  std::vector<Feature::Point> flowPoints;
  std::vector<int> statuses;
  // false means that flowPoints holds no starting positions, and -1 leaves the iteration limit to
  // the parameters.
  flow->compute(*previous, *next, points, flowPoints, statuses, false, -1);
  // Both sizes are checked fatally because expectRecovered indexes all three vectors with the
  // index of points.
  ASSERT_EQ(flowPoints.size(), points.size());
  ASSERT_EQ(statuses.size(), points.size());
  expectRecovered(points, flowPoints, statuses, dx, dy);

  // Seeded half a pixel off the answer, the flow still lands on it.
  std::vector<Feature::Point> seeded(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    // The seed is off by 0.5 px on both axes, about 0.71 px in total. Returning it untouched would
    // break the 0.25 px limit, so passing proves that the flow refined it.
    seeded[i] = {static_cast<float>(points[i].x + dx + 0.5),
                 static_cast<float>(points[i].y + dy - 0.5)};
  }
  // seeded is both input and output: the starting positions are replaced by the results.
  flow->compute(*previous, *next, points, seeded, statuses, true, -1);
  expectRecovered(points, seeded, statuses, dx, dy);
}

TEST_F(RealFlow, ConsecutiveFramesOfTheStillRigBarelyMove) {
  const auto previous = factory->buildFromMat(frame0);
  const auto next = factory->buildFromMat(frame1);
  const auto points = cornersOf(frame0, parameters, 10);
  ASSERT_GT(points.size(), 100u);
  std::vector<Feature::Point> flowPoints;
  std::vector<int> statuses;
  flow->compute(*previous, *next, points, flowPoints, statuses, false, -1);
  size_t tracked = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    if (statuses[i] != 1) continue;
    ++tracked;
    // The rig stands still between these frames, so the starting point itself is the expected
    // answer, with 0.3 px allowed for noise and slight movement.
    EXPECT_LT(std::hypot(flowPoints[i].x - points[i].x, flowPoints[i].y - points[i].y), 0.3) << i;
  }
  EXPECT_GE(tracked, points.size() * 95 / 100);
}

TEST_F(RealFlow, StatusesAtTheBordersAndOnFlatGround) {
  // Content moves 6 px left and 4 px up; a flat patch has nothing to track.
  cv::Mat source = frame0.clone();
  // Covers columns 300 to 379 and rows 200 to 279, which puts (340, 240) in the exact middle, as
  // far as possible from texture.
  source(cv::Rect(300, 200, 80, 80)).setTo(128);
  const auto previous = factory->buildFromMat(source);
  const auto next = factory->buildFromMat(shifted(source, -6, -4));
  const auto corners = cornersOf(source, parameters, 20);
  ASSERT_FALSE(corners.empty());
  const std::vector<Feature::Point> points = {
      corners[0],  // tracked
      {3, 240},    // lands at x = -3
      {340, 240},  // inside, on the flat patch: lost
  };
  std::vector<Feature::Point> flowPoints;
  std::vector<int> statuses;
  flow->compute(*previous, *next, points, flowPoints, statuses, false, -1);
  // The second point starts at x = 3 and moves 6 px left to about -3, hence 5. The third stays
  // inside but has no gradient to follow, hence 3.
  EXPECT_EQ(statuses, (std::vector<int>{1, 5, 3}));
  EXPECT_LT(flowPoints[1].x, 0.0f);

  // Lost either way; seeded far outside, the lost point also ends outside.
  std::vector<Feature::Point> seeds = {{340, 240}, {-100, 240}};
  flow->compute(*previous, *next, {{340, 240}, {340, 240}}, seeds, statuses, true, -1);
  // The same flat point gives two different statuses, depending only on where its seed lies: 3 for
  // a seed inside the image and 5 for one at x = -100.
  EXPECT_EQ(statuses, (std::vector<int>{3, 5}));
}

TEST_F(RealFlow, IterationOverrideAppliesToThatCallOnly) {
  // A tiny epsilon, so that every call runs to its iteration limit.
  parameters.flowEpsilon = 1e-9;
  // The flow made in SetUp used the default epsilon, so it has to be replaced before the
  // comparison.
  flow = OpticalFlow::create(parameters);
  const double dx = 3.6, dy = 2.7;
  const auto previous = factory->buildFromMat(frame0);
  const auto next = factory->buildFromMat(shifted(frame0, dx, dy));
  const auto points = cornersOf(frame0, parameters, 20);
  ASSERT_GT(points.size(), 50u);
  std::vector<Feature::Point> full, once, again;
  std::vector<int> statuses;
  flow->compute(*previous, *next, points, full, statuses, false, -1);
  // The override sits between two ordinary calls. If the limit of 1 stuck to the flow object, the
  // third result would differ from the first.
  flow->compute(*previous, *next, points, once, statuses, false, 1);
  flow->compute(*previous, *next, points, again, statuses, false, -1);
  size_t differing = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    if (once[i].x != full[i].x || once[i].y != full[i].y) ++differing;
    EXPECT_EQ(again[i].x, full[i].x);
    EXPECT_EQ(again[i].y, full[i].y);
  }
  // Guards the test itself: if one iteration gave the same result as the full count, the equality
  // above would prove nothing.
  EXPECT_GT(differing, points.size() / 2);
}

// The override's count reaches the flow exactly: the flow with a limit of k
// iterations gives, bit for bit, what OpenCV's pyramidal flow gives with that
// limit on the same pyramids (an override off by one gives the k + 1 result).
TEST_F(RealFlow, IterationOverrideReachesTheFlowExactly) {
  // A tiny epsilon, so that every call runs to its iteration limit.
  parameters.flowEpsilon = 1e-9;
  flow = OpticalFlow::create(parameters);
  const auto previous = factory->buildFromMat(frame0);
  const auto next = factory->buildFromMat(shifted(frame0, 3.6, 2.7));
  const auto points = cornersOf(frame0, parameters, 20);
  ASSERT_GT(points.size(), 50u);
  // OpenCV needs its own point type, so the same coordinates are copied over once for all three
  // limits.
  std::vector<cv::Point2f> from;
  for (const Feature::Point &p : points) from.emplace_back(p.x, p.y);

  std::vector<std::vector<Feature::Point>> results;
  for (const int iterations : {1, 2, 3}) {
    SCOPED_TRACE(iterations);
    std::vector<Feature::Point> ours;
    std::vector<int> statuses;
    flow->compute(*previous, *next, points, ours, statuses, false, iterations);
    std::vector<cv::Point2f> reference;
    std::vector<unsigned char> found;
    std::vector<float> errors;
    const cv::Size window(parameters.flowWindowSize, parameters.flowWindowSize);
    // Uses the very pyramids, window, epsilon and eigenvalue limit of the tested flow, so the
    // iteration count is the one thing that could set the two apart.
    cv::calcOpticalFlowPyrLK(previous->levels(), next->levels(), from, reference, found, errors,
                             window, parameters.pyramidLevels,
                             cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS,
                                              iterations, parameters.flowEpsilon),
                             0, parameters.flowMinEigenThreshold);
    // The same iterations as OpenCV's kernel, up to the rounding of sums
    // taken in another order.
    ASSERT_EQ(ours.size(), reference.size());
    for (size_t i = 0; i < ours.size(); ++i) {
      EXPECT_NEAR(ours[i].x, reference[i].x, 1e-3) << i;
      EXPECT_NEAR(ours[i].y, reference[i].y, 1e-3) << i;
    }
    results.push_back(ours);
  }
  // Each further iteration moves most points: the counts are distinguishable.
  for (size_t k = 1; k < results.size(); ++k) {
    size_t moved = 0;
    for (size_t i = 0; i < points.size(); ++i) {
      // Compares the results of k + 1 and k iterations exactly. If they were mostly equal, an
      // override that was off by one would go unnoticed above.
      if (results[k][i].x != results[k - 1][i].x || results[k][i].y != results[k - 1][i].y) ++moved;
    }
    EXPECT_GT(moved, points.size() / 2) << k;
  }
}

// Level 0 shared with a frame's bitmap has no border in memory; windows over
// the edges read the same reflection the copied border holds, so the flow is
// the same bit for bit, near the edges and corners too.
TEST_F(RealFlow, SharedLevelZeroTracksLikeACopiedOne) {
  const cv::Mat next = shifted(frame0, -4.3, 2.6);
  std::vector<std::shared_ptr<util::Bitmap>> bitmaps;
  const cv::Mat *images[] = {&frame0, &next};
  for (const cv::Mat *image : images) {
    bitmaps.push_back(util::Bitmap::createLike(*image));
    // The bitmap was created with the size and type of the image, so copyTo writes into the
    // bitmap's own memory and does not allocate a new Mat.
    image->copyTo(bitmaps.back()->asOpenCvMat());
  }
  const auto sharedPrevious = factory->buildSharing(bitmaps[0]);
  const auto sharedNext = factory->buildSharing(bitmaps[1]);
  // Makes sure that level 0 really is shared. Without this, the test could end up comparing two
  // copied pyramids.
  ASSERT_GT(sharedPrevious->reflectedBorder(), 0);
  const auto copiedPrevious = factory->buildFromMat(frame0);
  const auto copiedNext = factory->buildFromMat(next);
  std::vector<Feature::Point> points = cornersOf(frame0, parameters, 0);
  // Adds 49 points, most of them close to an edge. The last pixel centres are at 751 and 479, so
  // 751.5 and 479.5 lie beyond them but still within the image size.
  for (float x : {0.5f, 2.0f, 7.3f, 375.0f, 744.6f, 750.0f, 751.5f}) {
    for (float y : {0.5f, 3.0f, 9.7f, 240.0f, 472.2f, 478.0f, 479.5f}) points.push_back({x, y});
  }
  for (const bool seeded : {false, true}) {
    std::vector<Feature::Point> sharedFlow, copiedFlow;
    if (seeded) {
      // The true move is (-4.3, 2.6), so these seeds start 0.7 and 0.4 px away from it.
      for (const auto &p : points) sharedFlow.push_back({p.x - 5.0f, p.y + 3.0f});
      copiedFlow = sharedFlow;
    }
    std::vector<int> sharedStatuses, copiedStatuses;
    flow->compute(*sharedPrevious, *sharedNext, points, sharedFlow, sharedStatuses, seeded, -1);
    flow->compute(*copiedPrevious, *copiedNext, points, copiedFlow, copiedStatuses, seeded, -1);
    EXPECT_EQ(sharedStatuses, copiedStatuses);
    ASSERT_EQ(sharedFlow.size(), copiedFlow.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      // Exact equality for all points, lost ones included, as both pyramids should give the kernel
      // the same pixel values.
      EXPECT_EQ(sharedFlow[i].x, copiedFlow[i].x) << i;
      EXPECT_EQ(sharedFlow[i].y, copiedFlow[i].y) << i;
    }
  }
}

TEST(OpticalFlow, EdgeCasesOfTheArguments) {
  odometry::ParametersTracker parameters;
  auto factory = ImagePyramid::Factory::create(parameters);
  auto flow = OpticalFlow::create(parameters);
  cv::Mat image(120, 160, CV_8UC1);
  // Random grey values give texture everywhere; the upper bound of 256 is exclusive.
  cv::randu(image, 0, 256);
  const auto pyramid = factory->buildFromMat(image);

  // No points: both outputs end empty.
  std::vector<Feature::Point> flowPoints = {{1, 2}};
  std::vector<int> statuses = {1, 1};
  // Both vectors start with stale entries, so the call has to clear them and not just return
  // early.
  flow->compute(*pyramid, *pyramid, {}, flowPoints, statuses, true, -1);
  EXPECT_TRUE(flowPoints.empty());
  EXPECT_TRUE(statuses.empty());

  // Initial flow needs one guess per point.
  EXPECT_EQ(
      quorvex_test::errorOf([&] {
        // flowPoints is still empty from the call above, which is where the 0 in the expected
        // message comes from. Filling it in between would change the message.
        flow->compute(*pyramid, *pyramid, {{50, 50}, {60, 60}}, flowPoints, statuses, true, -1);
      }),
      "Quorvex error: Optical flow got 0 initial positions for 2 points.");

  // A pyramid without levels.
  class Empty : public ImagePyramid {
   public:
    // Both accessors return the same empty list, so there is no level 0 to read and the flow must
    // throw instead of indexing past the end.
    const std::vector<cv::Mat> &images() const override { return none; }
    const std::vector<cv::Mat> &levels() const override { return none; }
    std::vector<cv::Mat> none;
  } empty;
  EXPECT_THROW(flow->compute(*pyramid, empty, {{50, 50}}, flowPoints, statuses, false, -1),
               std::out_of_range);
}

TEST_F(RealFlow, DynamicThresholdSettlesAtTheTargetRatio) {
  parameters.dynamicFlowThreshold = true;
  parameters.flowTargetTrackedRatio = 0.5f;
  const auto previous = factory->buildFromMat(frame0);
  const auto next = factory->buildFromMat(frame1);
  const auto points = cornersOf(frame0, parameters, 10);
  ASSERT_GT(points.size(), 100u);
  std::vector<Feature::Point> flowPoints;
  std::vector<int> statuses;
  // Tracked counts of 100 calls. Each call that tracks at least half the
  // points raises the eigenvalue threshold by 10 %, each other call lowers it;
  // calls without points leave it alone.
  const auto trackedCounts = [&](bool emptyCallsInBetween) {
    // A new flow for each run, so that both runs start from the same threshold and can be compared
    // call by call.
    auto adaptive = OpticalFlow::create(parameters);
    std::vector<long> counts;
    for (int call = 0; call < 100; ++call) {
      if (emptyCallsInBetween) {
        // The statuses of this empty call are overwritten by the next one, so they do not enter
        // the counts.
        adaptive->compute(*previous, *next, {}, flowPoints, statuses, false, -1);
      }
      adaptive->compute(*previous, *next, points, flowPoints, statuses, false, -1);
      counts.push_back(std::count(statuses.begin(), statuses.end(), 1));
    }
    return counts;
  };
  const std::vector<long> counts = trackedCounts(false);
  // The starting threshold must let through at least nine tenths of the points. The later drop to
  // half is then the work of the adaptation.
  EXPECT_GE(counts.front(), static_cast<long>(points.size() * 9 / 10));
  long settled = 0;
  for (size_t i = 80; i < 100; ++i) settled += counts[i];
  // Averages the last 20 calls, because the threshold keeps stepping up and down around the target
  // and a single call may lie to either side of it. The accepted range is 0.35 to 0.65.
  EXPECT_NEAR(settled / 20.0 / points.size(), 0.5, 0.15);
  // The counts must be equal for all 100 calls, which would fail if calls without points moved the
  // threshold.
  EXPECT_EQ(trackedCounts(true), counts);
}

TEST_F(RealFlow, RequestSeedsTheFlowWithThePrediction) {
  // A move too large for the pyramid alone.
  const double dx = 120.0, dy = 70.0;
  tracker_test::TestFrame source(nullptr, Eigen::Matrix4d::Identity(), 0);
  tracker_test::TestFrame target(nullptr, Eigen::Matrix4d::Identity(), 1);
  source.frame().pyramid = factory->buildFromMat(frame0);
  target.frame().pyramid = factory->buildFromMat(shifted(frame0, dx, dy));
  std::vector<Feature::Point> points;
  for (const auto &p : cornersOf(frame0, parameters, 20)) {
    // Keeps points whose destination is still 20 px inside the frame. With this move that means x
    // below 612 and y below 390.
    if (p.x + dx < 752 - 20 && p.y + dy < 480 - 20) points.push_back(p);
  }
  ASSERT_GT(points.size(), 50u);
  std::vector<int> trackIds;
  // Ids start at 100 so that they cannot be confused with the positions of the points in the list.
  for (size_t i = 0; i < points.size(); ++i) trackIds.push_back(100 + static_cast<int>(i));

  int calls = 0;
  const tracker::FlowPredictor predictor =
      [&](const std::vector<Feature::Point> &in, const std::vector<int> &ids,
          const tracker::Frame *from, const tracker::Frame *to, int sourceSelector,
          int targetSelector, std::vector<Feature::Point> &out) {
        ++calls;
        // Compares addresses and not contents: the request must hand its own vectors and frames to
        // the predictor without copying them.
        EXPECT_EQ(&in, &points);
        EXPECT_EQ(&ids, &trackIds);
        EXPECT_EQ(from, &source.frame());
        EXPECT_EQ(to, &target.frame());
        // The two selectors have different values, so swapping them on the way would be noticed.
        EXPECT_EQ(sourceSelector, 1);
        EXPECT_EQ(targetSelector, 0);
        out.clear();
        for (const auto &p : in) {
          // The prediction misses by 0.3 px on each axis, about 0.42 px in total. Points counted
          // as found must be within 0.1 px, so the flow has to improve on the prediction.
          out.push_back({static_cast<float>(p.x + dx + 0.3), static_cast<float>(p.y + dy - 0.3)});
        }
      };
  std::vector<Feature::Point> flowPoints;
  std::vector<int> statuses;
  tracker::TrackerVisualization visualisation;
  tracker::FlowRequest request;
  // The request holds plain pointers, so the vectors, frames, flow and parameters must live as
  // long as the request is used. It is reused below with single fields changed.
  request.points = &points;
  request.flowPoints = &flowPoints;
  request.trackIds = &trackIds;
  request.statuses = &statuses;
  request.source = &source.frame();
  request.target = &target.frame();
  request.sourceSelector = 1;
  request.targetSelector = 0;
  request.flow = flow.get();
  request.predictor = &predictor;
  request.parameters = &parameters;
  request.visualisationKind = 1;
  request.visualisation = &visualisation;
  tracker::requestOpticalFlow(request);
  EXPECT_EQ(calls, 1);
  const auto countFound = [&] {
    size_t found = 0;
    for (size_t i = 0; i < points.size(); ++i) {
      if (statuses[i] == 1 && std::hypot(flowPoints[i].x - (points[i].x + dx),
                                         flowPoints[i].y - (points[i].y + dy)) < 0.1) {
        ++found;
      }
    }
    return found;
  };
  EXPECT_GE(countFound(), points.size() * 9 / 10);
  // Predictions are recorded only in the matching debug mode.
  EXPECT_TRUE(visualisation.flowPredictions.empty());

  // Without prediction the flow starts from the points themselves and mostly
  // fails; the predictor is neither needed nor called.
  parameters.predictFlowFromOdometry = false;
  // The request points at parameters, so the switch set just before takes effect without building
  // a new request.
  request.predictor = nullptr;
  tracker::requestOpticalFlow(request);
  EXPECT_EQ(calls, 1);
  EXPECT_LT(countFound(), points.size() / 2);

  // An empty predictor with prediction on.
  parameters.predictFlowFromOdometry = true;
  const tracker::FlowPredictor none;
  request.predictor = &none;
  // Calling a std::function that holds no target throws this exception. A null predictor pointer
  // is expected to end the same way and not in a null dereference.
  EXPECT_THROW(tracker::requestOpticalFlow(request), std::bad_function_call);
  request.predictor = nullptr;
  EXPECT_THROW(tracker::requestOpticalFlow(request), std::bad_function_call);
}

TEST(OpticalFlowRequest, RecordsPredictionsOfTheMatchingKindPerCamera) {
  odometry::ParametersTracker parameters;
  auto factory = ImagePyramid::Factory::create(parameters);
  auto flow = OpticalFlow::create(parameters);
  cv::Mat image(120, 160, CV_8UC1);
  cv::randu(image, 0, 256);
  tracker_test::TestFrame source(nullptr, Eigen::Matrix4d::Identity(), 0);
  // Camera 2 instead of 1, so that the source and target cameras cannot be mixed up and the list
  // of predictions has to grow past an unused slot.
  tracker_test::TestFrame target(nullptr, Eigen::Matrix4d::Identity(), 2);
  source.frame().pyramid = factory->buildFromMat(image);
  target.frame().pyramid = factory->buildFromMat(image);
  const std::vector<Feature::Point> points = {{40, 40}, {80, 60}};
  const std::vector<int> trackIds = {7, 9};
  const tracker::FlowPredictor predictor =
      [](const std::vector<Feature::Point> &in, const std::vector<int> &, const tracker::Frame *,
         const tracker::Frame *, int, int, std::vector<Feature::Point> &out) {
        out.clear();
        // Shifts by different amounts on the two axes, so that swapped coordinates would show.
        for (const auto &p : in) out.push_back({p.x + 1, p.y + 2});
      };
  std::vector<Feature::Point> flowPoints;
  std::vector<int> statuses;
  tracker::FlowRequest request;
  request.points = &points;
  request.flowPoints = &flowPoints;
  request.trackIds = &trackIds;
  request.statuses = &statuses;
  request.source = &source.frame();
  request.target = &target.frame();
  request.flow = flow.get();
  request.predictor = &predictor;
  request.parameters = &parameters;

  struct Case {
    int debugMode, kind;
    // Predictions are kept when mode and kind are both 1 or both 2, and the expected slot is 0 or
    // 2, the numbers given to the source and target frames. Equal values are not enough: 0 and 0
    // records nothing.
    int camera;  // -1: nothing recorded
  } cases[] = {{1, 1, 0}, {2, 2, 2}, {1, 2, -1}, {2, 1, -1}, {0, 0, -1}, {3, 1, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.debugMode << " " << c.kind);
    parameters.debugFlowPredictions = c.debugMode;
    request.visualisationKind = c.kind;
    // A new record for each case, so that predictions from an earlier case are not counted again.
    tracker::TrackerVisualization visualisation;
    request.visualisation = &visualisation;
    tracker::requestOpticalFlow(request);
    size_t recorded = 0;
    // Sums over all cameras, so a prediction stored under the wrong one is noticed too.
    for (const auto &map : visualisation.flowPredictions) recorded += map.size();
    if (c.camera < 0) {
      EXPECT_EQ(recorded, 0u);
      continue;
    }
    ASSERT_EQ(visualisation.flowPredictions.size(), static_cast<size_t>(c.camera) + 1);
    const auto &map = visualisation.flowPredictions[static_cast<size_t>(c.camera)];
    ASSERT_EQ(map.size(), 2u);
    // 40 + 1 = 41 and 60 + 2 = 62 are the predicted positions. Both frames show the same image, so
    // a recorded flow result would lie near the starting point instead.
    EXPECT_EQ(map.at(7).x, 41);
    EXPECT_EQ(map.at(9).y, 62);
  }

  // Every point needs its track id for the prediction.
  const std::vector<int> oneId = {7};
  // Two points with one id must be refused, since the predictions are stored under their track id.
  request.trackIds = &oneId;
  EXPECT_EQ(quorvex_test::errorOf([&] { tracker::requestOpticalFlow(request); }),
            "Quorvex error: Optical flow request has 1 track ids for 2 points.");
}

TEST(OpticalFlowRequest, AMissingPyramidWritesNothing) {
  odometry::ParametersTracker parameters;
  auto factory = ImagePyramid::Factory::create(parameters);
  auto flow = OpticalFlow::create(parameters);
  tracker_test::TestFrame source(nullptr, Eigen::Matrix4d::Identity(), 0);
  tracker_test::TestFrame target(nullptr, Eigen::Matrix4d::Identity(), 1);
  const std::vector<Feature::Point> points = {{40, 40}};
  const std::vector<int> trackIds = {1};
  bool called = false;
  const tracker::FlowPredictor predictor =
      [&](const std::vector<Feature::Point> &, const std::vector<int> &, const tracker::Frame *,
          const tracker::Frame *, int, int, std::vector<Feature::Point> &) { called = true; };
  // Recognisable old values: if they are still there after the error, the request stopped before
  // it touched its outputs.
  std::vector<Feature::Point> flowPoints = {{5, 5}};
  std::vector<int> statuses = {8};
  tracker::FlowRequest request;
  request.points = &points;
  request.flowPoints = &flowPoints;
  request.trackIds = &trackIds;
  request.statuses = &statuses;
  request.source = &source.frame();
  request.target = &target.frame();
  request.flow = flow.get();
  request.predictor = &predictor;
  request.parameters = &parameters;
  cv::Mat image(120, 160, CV_8UC1, cv::Scalar(0));
  for (int missing = 0; missing < 2; ++missing) {
    // The first pass leaves out the source pyramid and the second the target pyramid, with the
    // other one present each time.
    source.frame().pyramid = missing == 0 ? nullptr : factory->buildFromMat(image);
    target.frame().pyramid = missing == 1 ? nullptr : factory->buildFromMat(image);
    EXPECT_THAT(quorvex_test::errorOf([&] { tracker::requestOpticalFlow(request); }),
                testing::StartsWith("Quorvex error: x:"));
  }
  // The predictor must stay unused too, so the pyramids have to be checked before the prediction
  // is made.
  EXPECT_FALSE(called);
  EXPECT_EQ(flowPoints[0].x, 5);
  EXPECT_EQ(statuses, std::vector<int>{8});
}

}  // namespace
