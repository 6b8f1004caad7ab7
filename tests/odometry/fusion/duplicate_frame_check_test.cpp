// The duplicate-frame check on the real EuRoC stereo frames: the rig stands
// still, so consecutive frames differ by sensor noise only, and a repeated
// buffer is simulated by a byte-identical copy of a frame.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <vector>

#include "odometry/fusion/duplicate_frame_check.hpp"
#include "odometry/state/ekf_state_index.hpp"
#include "odometry/tracking/tracker_control.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/euroc_stereo.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/image.hpp"
#include "tracker/test_frames.hpp"
#include "util/bitmap.hpp"

namespace {

using odometry::DuplicateFrameCheck;
using odometry::EKFStateIndex;
using tracker::FrameSet;

class CountingControl : public odometry::TrackerControl {
 public:
  int resets = 0;
  void apply(const odometry::OpticalFlowPredictorCallbacks &, const std::shared_ptr<FrameSet> &,
             const Input &, Output &) override {}
  void discardTrack(int) override {}
  void resetStationarity() override { ++resets; }
  void setDebugPublisher(odometry::DebugAPI *) override {}
};

class DuplicateFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
    for (int i = 0; i < 3; ++i) {
      left.push_back(euroc_test::readImage(dir, 0, i));
      right.push_back(euroc_test::readImage(dir, 1, i));
    }
    store.addFrame(1, 0.0, 0.0);
    observe(1, {0, 1});
    observe(2, {1, -1});
    observe(3, {0, -1});
  }

  void observe(int track, std::array<int32_t, 2> cameras) {
    EKFStateIndex::TrackObservation observation;
    observation.cameraIndex = cameras;
    observation.stereoValid = cameras[1] >= 0;
    store.current().observations[track] = observation;
  }

  // A stereo frame set of byte copies of the given images (an empty image:
  // no frame for that camera).
  std::shared_ptr<FrameSet> stereoSet(double time, const cv::Mat &l, const cv::Mat &r) {
    auto set = std::make_shared<FrameSet>();
    set->resize(2);
    set->reset(time, ++number, config);
    const cv::Mat images[2] = {l, r};
    for (int c = 0; c < 2; ++c) {
      tracker::Frame &frame = *set->frames[c];
      frame.camera = camera;
      frame.width = 752;
      frame.height = 480;
      frame.present = !images[c].empty();
      if (images[c].empty()) continue;
      pixels.push_back(images[c].clone());
      frame.bitmap = util::Bitmap::createReference(pixels.back());
    }
    config->buildFrameSet(*set, {0, 1}, {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()},
                          {}, parameters);
    return set;
  }

  // A frame set carrying tracker images (the second may be absent).
  std::shared_ptr<FrameSet> imageSet(double time, const cv::Mat &l, const cv::Mat *r) {
    auto set = stereoSet(time, cv::Mat(), cv::Mat());
    set->images[0] = imageFactory->createImage(*bitmapOf(l), camera, 0, extrinsics);
    if (r) set->images[1] = imageFactory->createImage(*bitmapOf(*r), camera, 1, extrinsics);
    return set;
  }

  std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat &image) {
    pixels.push_back(image.clone());
    return util::Bitmap::createReference(pixels.back());
  }

  bool accept(const std::shared_ptr<FrameSet> &set) {
    return check->acceptFrameSet(set, store, control);
  }

  // Three sets of the first pair: the first is only kept, the second sizes
  // the stored pyramids, the third stores them (every camera changed).
  void warmUp(double t0) {
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(accept(stereoSet(t0 + 0.05 * k, left[0], right[0])));
  }

  odometry::Parameters parameters;
  std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
  std::shared_ptr<const tracker::Camera> camera = tracker_test::makePinhole(400.0, 752, 480);
  std::unique_ptr<tracker::Image::Factory> imageFactory =
      tracker::Image::Factory::create(parameters);
  const std::vector<Eigen::Matrix4d> extrinsics = {Eigen::Matrix4d::Identity(),
                                                   Eigen::Matrix4d::Identity()};
  std::vector<cv::Mat> left, right;
  std::list<cv::Mat> pixels;
  int number = 0;
  EKFStateIndex store{parameters};
  CountingControl control;
  std::unique_ptr<DuplicateFrameCheck> check = DuplicateFrameCheck::create(parameters);
};

TEST_F(DuplicateFrames, RepeatedImagesAreRejectedUntilTheKeepAlive) {
  warmUp(0.0);
  // Byte copies of the stored images, last accepted at 0.1 s.
  EXPECT_FALSE(accept(stereoSet(0.15, left[0], right[0])));
  EXPECT_FALSE(accept(stereoSet(0.39, left[0], right[0])));
  EXPECT_TRUE(accept(stereoSet(0.41, left[0], right[0])));
  EXPECT_FALSE(accept(stereoSet(0.45, left[0], right[0])));
  // Frames of the standing rig differ by sensor noise: always new.
  for (int i = 1; i < 3; ++i) EXPECT_TRUE(accept(stereoSet(0.5 + 0.05 * i, left[i], right[i])));
  // Without a keep-alive, repeats are never accepted.
  for (double keepAlive : {0.0, -1.0}) {
    parameters.tracker.duplicateFrameMaxSkip = keepAlive;
    EXPECT_FALSE(accept(stereoSet(100.0, left[2], right[2])));
  }
  EXPECT_EQ(control.resets, 0);
  EXPECT_EQ(store.current().observations.size(), 3u);
}

TEST_F(DuplicateFrames, ALeftOnlyChangeCutsTheRightCamera) {
  warmUp(0.0);
  // Observations leave the index.
  EXPECT_TRUE(accept(stereoSet(0.15, left[1], right[0])));
  EXPECT_EQ(control.resets, 1);
  const auto &observations = store.current().observations;
  ASSERT_EQ(observations.size(), 2u);
  EXPECT_EQ(observations.at(1).cameraIndex, (std::array<int32_t, 2>{0, -1}));
  EXPECT_FALSE(observations.at(1).stereoValid);
  EXPECT_EQ(observations.count(2), 0u);

  // Drop mode: the frame is emptied instead.
  store.addFrame(2, 0.2, 0.2);
  observe(4, {1, -1});
  parameters.tracker.allowPartialFrameSets = true;
  const auto set = stereoSet(0.2, left[2], right[0]);
  EXPECT_TRUE(accept(set));
  EXPECT_TRUE(set->frames[0]->present);
  EXPECT_FALSE(set->frames[1]->present);
  EXPECT_FALSE(set->frames[1]->bitmap);
  EXPECT_EQ(control.resets, 1);
  EXPECT_EQ(store.current().observations.count(4), 1u);
}

TEST_F(DuplicateFrames, ANegativeStaleIntervalNeverCuts) {
  parameters.tracker.unchangedCameraTimeout = -1.0;
  // The change times are set once, at 0.1 s.
  warmUp(0.0);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(accept(stereoSet(0.15 + 0.1 * i, left[1 + i % 2], right[0])));
  }
  EXPECT_EQ(control.resets, 0);
  EXPECT_EQ(store.current().observations.size(), 3u);
  // The right camera changes at 1.1 s, but its change time stays at 0.1 s:
  // with an interval of 0.25 s it is stale at 1.2 s.
  EXPECT_TRUE(accept(stereoSet(1.1, left[1], right[1])));
  parameters.tracker.unchangedCameraTimeout = 0.25;
  EXPECT_TRUE(accept(stereoSet(1.2, left[2], right[1])));
  EXPECT_EQ(control.resets, 1);
}

TEST_F(DuplicateFrames, TrackerImagesAreComparedImageByImage) {
  parameters.tracker.unchangedCameraTimeout = -1.0;
  EXPECT_TRUE(accept(imageSet(0.0, left[0], &right[0])));
  EXPECT_FALSE(accept(imageSet(0.05, left[0], &right[0])));
  EXPECT_TRUE(accept(imageSet(0.1, left[1], &right[1])));
  // A missing second image counts as a change.
  EXPECT_TRUE(accept(imageSet(0.15, left[1], nullptr)));
  EXPECT_EQ(control.resets, 0);
  // Pre-tracked frame sets are always accepted.
  auto features = stereoSet(0.2, cv::Mat(), cv::Mat());
  features->frames[0]->present = true;
  features->frames[0]->features = {quorvex::MonocularFeature()};
  config->buildFrameSet(*features, {0, 1},
                        {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()}, {}, parameters);
  ASSERT_TRUE(features->hasFeatureFrame());
  EXPECT_TRUE(accept(features));
}

TEST_F(DuplicateFrames, CamerasAppearingLaterAndDropModeWithTrackerImages) {
  // The listed frames set the drop mode; tracker images with one camera,
  // then two.
  parameters.tracker.allowPartialFrameSets = true;
  EXPECT_TRUE(accept(stereoSet(0.0, left[0], right[0])));
  EXPECT_TRUE(accept(stereoSet(0.05, left[0], right[0])));
  EXPECT_TRUE(accept(imageSet(0.1, left[0], nullptr)));
  EXPECT_TRUE(accept(imageSet(0.15, left[1], &right[0])));
  // The second camera is compared from here on; its change time starts now.
  EXPECT_TRUE(accept(imageSet(0.2, left[2], &right[0])));
  EXPECT_EQ(control.resets, 0);
  // Stale, it is cut out of the index: no listed frame can be emptied.
  EXPECT_TRUE(accept(imageSet(0.25, left[1], &right[0])));
  EXPECT_EQ(control.resets, 1);
  EXPECT_EQ(store.current().observations.count(2), 0u);
}

}  // namespace
