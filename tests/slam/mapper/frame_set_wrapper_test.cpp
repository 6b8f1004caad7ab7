// The public frame set over an engine frame set: which frames exist, the
// aligned-depth and undistortion services with their caches, and clones.
#include <memory>

#include <gtest/gtest.h>

#include "slam/mapper/frame_set_wrapper.hpp"
#include "slam/mapper/mapping_test_rig.hpp"
#include "support/test_support.hpp"

namespace frame_set_wrapper_test {
namespace {

using quorvex::mapping::Frame;
using quorvex_test::errorOf;

// A pure translation along x with no rotation.
Eigen::Matrix4d shifted(double x) {
  Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
  t(0, 3) = x;
  return t;
}

struct Wrapping {
  explicit Wrapping(std::size_t cameras) {
    std::vector<Eigen::Matrix4d> transforms;
    // Camera i gets an x translation of -0.1 * i, so camera 0 has the identity and the second
    // camera is offset by 0.1.
    for (std::size_t i = 0; i < cameras; ++i) transforms.push_back(shifted(-0.1 * i));
    rig = std::make_unique<mapping_test::Rig>(transforms);
  }
  // Every wrapper made here shares the two caches of this struct, which lets the tests count
  // entries across several frame sets. The secondary camera is passed even for a mono set, where
  // it goes unused because there is no second picture.
  std::shared_ptr<slam::FrameSetWrapper> wrap(const tracker::FrameSet &set, bool depthOnPrimary,
                                              std::shared_ptr<const quorvex::Camera> depthCamera) {
    return std::make_shared<slam::FrameSetWrapper>(set, primary, secondary, std::move(depthCamera),
                                                   depthOnPrimary, aligners, undistorters,
                                                   slam::KeyFrameMotion{});
  }
  std::unique_ptr<mapping_test::Rig> rig;
  std::shared_ptr<const quorvex::Camera> primary = mapping_test::publicPinhole(400.0, 640, 480);
  std::shared_ptr<const quorvex::Camera> secondary = mapping_test::publicPinhole(400.0, 640, 480);
  std::shared_ptr<slam::AlignerCache> aligners = std::make_shared<slam::AlignerCache>();
  std::shared_ptr<slam::UndistorterCache> undistorters =
      std::make_shared<slam::UndistorterCache>();
};

TEST(FrameSetWrapper, HasAFrameForEachPictureOfTheSet) {
  Wrapping mono(1);
  const std::shared_ptr<tracker::FrameSet> monoSet = mono.rig->frameSet();
  const auto plain = mono.wrap(*monoSet, false, nullptr);
  ASSERT_NE(plain->primaryFrame, nullptr);
  // rgbFrame is read through std::atomic_load, as a shared_ptr must be when another thread may
  // replace it at the same time; a plain read could then race.
  ASSERT_NE(std::atomic_load(&plain->rgbFrame), nullptr);
  // Two separate Frame objects over one bitmap: replacing or editing one frame leaves the other
  // alone, and no pixels are copied.
  EXPECT_NE(std::atomic_load(&plain->rgbFrame), plain->primaryFrame);
  EXPECT_EQ(std::atomic_load(&plain->rgbFrame)->image, plain->primaryFrame->image);
  EXPECT_EQ(plain->primaryFrame->image, monoSet->frames[0]->bitmap);
  EXPECT_EQ(plain->primaryFrame->cameraPose.camera, mono.primary);
  // A picture that is not depth carries the scale -1. The depth frame below has 0.001, so its raw
  // values are millimetres.
  EXPECT_EQ(plain->primaryFrame->depthScale, -1.0);
  EXPECT_EQ(plain->secondaryFrame, nullptr);
  EXPECT_EQ(plain->depthFrame, nullptr);

  const std::shared_ptr<tracker::FrameSet> depthSet = mono.rig->frameSet(true);
  const auto depth = mono.wrap(*depthSet, false, mono.primary);
  ASSERT_NE(depth->depthFrame, nullptr);
  EXPECT_EQ(depth->depthFrame->image, depthSet->frames[0]->depthFrame->getSharedDepthBitmap());
  EXPECT_EQ(depth->depthFrame->depthScale, 0.001);

  Wrapping stereo(2);
  const std::shared_ptr<tracker::FrameSet> stereoSet = stereo.rig->frameSet();
  const auto both = stereo.wrap(*stereoSet, false, nullptr);
  ASSERT_NE(both->secondaryFrame, nullptr);
  EXPECT_EQ(both->secondaryFrame->image, stereoSet->frames[1]->bitmap);
  EXPECT_EQ(both->secondaryFrame->cameraPose.camera, stereo.secondary);
}

TEST(FrameSetWrapper, AlignedDepthNeedsATargetImageAndADepthImage) {
  Wrapping mono(1);
  const std::shared_ptr<tracker::FrameSet> plainSet = mono.rig->frameSet();
  const auto plain = mono.wrap(*plainSet, true, nullptr);
  // This set has no depth either, yet the error names the target: the target is checked first. A
  // target without an image gets the same message as a null one.
  EXPECT_EQ(errorOf([&] { plain->getAlignedDepthFrame(nullptr); }),
            "Quorvex error: getAlignedDepthFrame called with null target");
  // Works on a copy of the frame, because clearing the image on primaryFrame itself would spoil
  // the later call that needs a valid target.
  auto imageless = std::make_shared<Frame>(*plain->primaryFrame);
  imageless->image = nullptr;
  EXPECT_EQ(errorOf([&] { plain->getAlignedDepthFrame(imageless); }),
            "Quorvex error: getAlignedDepthFrame called with null target");
  EXPECT_EQ(errorOf([&] { plain->getAlignedDepthFrame(plain->primaryFrame); }),
            "Quorvex error: getAlignedDepthFrame called with null depth frame");
  EXPECT_EQ(errorOf([&] { plain->getUndistortedFrame(imageless); }),
            "Quorvex error: getUndistortedFrame called with null distortedFrame");
  EXPECT_EQ(errorOf([&] { plain->getUndistortedFrame(nullptr); }),
            "Quorvex error: getUndistortedFrame called with null distortedFrame");
}

TEST(FrameSetWrapper, DepthOnThePrimaryCameraAtItsSizeIsItsOwnAlignment) {
  Wrapping mono(1);
  const std::shared_ptr<tracker::FrameSet> set = mono.rig->frameSet(true);
  const auto wrapper = mono.wrap(*set, true, mono.primary);
  // With depth on the primary camera and equal sizes nothing has to be re-projected. The very same
  // depth frame comes back, and the aligner cache stays empty.
  EXPECT_EQ(wrapper->getAlignedDepthFrame(std::atomic_load(&wrapper->rgbFrame)),
            wrapper->depthFrame);
  EXPECT_EQ(mono.aligners->size(), 0u);
}

TEST(FrameSetWrapper, OneAlignerPerTargetCameraServesEveryFrameSet) {
  Wrapping stereo(2);
  const std::shared_ptr<tracker::FrameSet> set = stereo.rig->frameSet(true);
  const auto depthCamera = mapping_test::publicPinhole(400.0, 640, 480);
  // depthOnPrimary is false here, so the shortcut for depth that is already aligned does not apply
  // and a real aligner is built.
  const auto first = stereo.wrap(*set, false, depthCamera);
  // The depth camera sits 1 m behind the target camera, looking the same way.
  first->depthFrame->cameraPose.pose.position = {0, 0, -1};
  first->depthFrame->cameraPose.pose.orientation = {0, 0, 0, 1};
  // Both frames get the same orientation, which leaves only the 1 m offset along the viewing axis
  // between them.
  first->secondaryFrame->cameraPose.pose.orientation = {0, 0, 0, 1};
  // One sample 3 m in front of the depth camera, on its optical axis.
  cv::Mat depthPixels = dynamic_cast<const util::Bitmap &>(*first->depthFrame->image).asOpenCvMat();
  // The cv::Mat is a header over the frame's own pixels, so this write reaches the depth image.
  // Row 240, column 320 is the principal point of a 640 x 480 picture, so the sample stays on that
  // pixel whatever its depth.
  depthPixels.at<std::uint16_t>(240, 320) = 3000;
  const std::shared_ptr<Frame> aligned = first->getAlignedDepthFrame(first->secondaryFrame);
  const cv::Mat &pixels = dynamic_cast<const util::Bitmap &>(*aligned->image).asOpenCvMat();
  // 3000 units are 3 m from the depth camera and 2 m from the target camera, which is 1 m further
  // forward: 2000 units. The sizes are equal, so the sample fills one pixel.
  EXPECT_EQ(pixels.at<std::uint16_t>(240, 320), 2000);
  EXPECT_EQ(cv::countNonZero(pixels), 1);
  EXPECT_EQ(aligned->cameraPose.camera, stereo.secondary);

  const auto second = stereo.wrap(*stereo.rig->frameSet(true), false, depthCamera);
  second->getAlignedDepthFrame(second->secondaryFrame);
  second->getAlignedDepthFrame(second->primaryFrame);
  // The secondary camera's aligner from the first set is reused, and the primary camera adds one:
  // two in total after three calls. The cameras have equal parameters, yet each keeps its own
  // entry.
  EXPECT_EQ(stereo.aligners->size(), 2u);
}

TEST(FrameSetWrapper, UndistortersAreKeptPerCameraSizeAndFormat) {
  Wrapping mono(1);
  const std::shared_ptr<tracker::FrameSet> set = mono.rig->frameSet(true);
  const auto wrapper = mono.wrap(*set, true, mono.primary);
  // A pinhole without coefficients: the frame itself comes back.
  EXPECT_EQ(wrapper->getUndistortedFrame(wrapper->primaryFrame), wrapper->primaryFrame);
  // The depth image shares the camera: a sixteen-bit undistorter of its own.
  EXPECT_EQ(wrapper->getUndistortedFrame(wrapper->depthFrame), wrapper->depthFrame);
  // Both frames have the same camera, so the second entry comes from the depth image's different
  // pixel format. An undistorter is cached even when it hands the input straight back.
  EXPECT_EQ(mono.undistorters->size(), 2u);
}

TEST(FrameSetWrapper, AClonesFramesAreItsOwn) {
  Wrapping stereo(2);
  const std::shared_ptr<tracker::FrameSet> set = stereo.rig->frameSet(true);
  const auto original = stereo.wrap(*set, false, stereo.primary);
  // Set before cloning, so the copy must carry 1.0; the changes after the clone must not reach it.
  original->primaryFrame->cameraPose.pose.position.x = 1.0;
  const std::shared_ptr<slam::FrameSetWrapper> copy = original->clone();
  original->primaryFrame->cameraPose.pose.position.x = 2.0;
  // Clears only the original's pointer. The clone has its own Frame with its own reference to the
  // image, so its picture stays alive.
  original->primaryFrame->image = nullptr;
  // Grows the original's feature list after the clone, to show that the copy holds a list of its
  // own and does not share the depth Frame.
  original->depthFrame->sparseFeatures.push_back({});
  ASSERT_NE(copy->primaryFrame, original->primaryFrame);
  EXPECT_EQ(copy->primaryFrame->cameraPose.pose.position.x, 1.0);
  EXPECT_NE(copy->primaryFrame->image, nullptr);
  EXPECT_TRUE(copy->depthFrame->sparseFeatures.empty());
  EXPECT_NE(copy->secondaryFrame, nullptr);
  EXPECT_EQ(copy->depthOnPrimary(), original->depthOnPrimary());
}

}  // namespace
}  // namespace frame_set_wrapper_test
