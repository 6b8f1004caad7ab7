// Depth re-projection into a target camera: the square each sample fills,
// the nearest-surface rule and the samples that must not write.
#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "slam/mapper/aligner.hpp"
#include "slam/mapper/mapping_test_rig.hpp"
#include "support/test_support.hpp"
#include "util/bitmap.hpp"

namespace aligner_test {
namespace {

using mapping_test::publicPinhole;
using quorvex::mapping::Frame;

// A stored 16 therefore means 16 * 0.125 = 2 m.
constexpr double SCALE = 0.125;  // exact in binary: depth values stay integers

// A 60 x 40 depth frame (focal length 100) with the given samples.
std::shared_ptr<Frame> depthFrame(const std::vector<std::array<int, 3>> &samples) {
  // Samples are {x, y, raw depth}, while at() takes row before column, hence s[1] before s[0]. The
  // pixel counts in the tests rely on the rest of the image being 0.
  std::shared_ptr<util::Bitmap> bitmap = mapping_test::depthBitmap(60, 40);
  for (const auto &s : samples) bitmap->asOpenCvMat().at<std::uint16_t>(s[1], s[0]) = s[2];
  auto frame = std::make_shared<Frame>();
  frame->cameraPose.camera = publicPinhole(100.0, 60, 40);
  frame->image = bitmap;
  frame->depthScale = SCALE;
  return frame;
}

// A target of `factor` times the depth image's size and focal length.
std::shared_ptr<Frame> targetFrame(double factor) {
  // Scaling size and focal length together keeps the field of view, so a depth pixel's place in
  // the target is its own place times the factor. With 0.5 the target is 30 x 20 with focal length
  // 50. The position {1, 2, 3} is there to be recognised later in the aligned frame.
  const int w = static_cast<int>(60 * factor), h = static_cast<int>(40 * factor);
  auto frame = std::make_shared<Frame>();
  frame->cameraPose.camera = publicPinhole(100.0 * factor, w, h);
  frame->cameraPose.pose.position = {1, 2, 3};
  frame->image = mapping_test::grayBitmap(w, h, 0);
  return frame;
}

// The reference cast throws if the image is not a util::Bitmap. Use the result only while the
// frame still holds its image.
const cv::Mat &pixels(const Frame &frame) {
  return dynamic_cast<const util::Bitmap &>(*frame.image).asOpenCvMat();
}

// The sizes go in as target first, then depth; swapping them would invert the ratio that sets the
// fill radius. The transform takes points from the depth camera to the target camera, and identity
// puts both in the same place.
slam::Aligner alignerFor(const Frame &depth, const Frame &target,
                         const Eigen::Matrix4d &transform = Eigen::Matrix4d::Identity()) {
  return slam::Aligner(depth.cameraPose.camera, transform, target.image->getWidth(),
                       target.image->getHeight(), depth.image->getWidth(),
                       depth.image->getHeight());
}

TEST(Aligner, RadiusFollowsTheSizeRatio) {
  struct Case {
    int target, depth, radius;
  };
  // The expected radii agree with ceil(target / depth) - 1: 180/60 gives 2, 120/60 gives 1, and
  // 121/60, just over 2, already gives 2. Equal or smaller targets need no spreading and get 0.
  for (const Case &c : {Case{60, 60, 0}, Case{180, 60, 2}, Case{120, 60, 1}, Case{30, 60, 0},
                        Case{121, 60, 2}}) {
    const slam::Aligner aligner(publicPinhole(100.0, 60, 40), Eigen::Matrix4d::Identity(),
                                c.target, c.target, c.depth, c.depth);
    EXPECT_EQ(aligner.radiusX(), c.radius) << c.target << "/" << c.depth;
    EXPECT_EQ(aligner.radiusY(), c.radius) << c.target << "/" << c.depth;
  }
}

TEST(Aligner, ASampleFillsItsSquareOfATargetThreeTimesAsLarge) {
  // The centre pixel's ray is the optical axis: 2 m straight ahead.
  const std::shared_ptr<Frame> depth = depthFrame({{30, 20, 16}});
  // Depth pixel (30, 20) lands on (90, 60) of the 180 x 120 target. A ratio of 3 gives radius 2,
  // so the sample covers 5 x 5 = 25 pixels.
  const std::shared_ptr<Frame> target = targetFrame(3.0);
  const std::shared_ptr<Frame> aligned = alignerFor(*depth, *target).align(*target, *depth);

  ASSERT_NE(aligned->image, nullptr);
  EXPECT_EQ(aligned->image->getColorFormat(), quorvex::ColorFormat::GRAY16);
  EXPECT_EQ(aligned->image->getWidth(), 180);
  EXPECT_EQ(aligned->image->getHeight(), 120);
  // The result mixes its sources: the depth scale comes from the depth frame, while size, camera
  // and pose come from the target.
  EXPECT_EQ(aligned->depthScale, SCALE);
  EXPECT_EQ(aligned->cameraPose.camera, target->cameraPose.camera);
  EXPECT_EQ(aligned->cameraPose.pose.position.z, 3.0);
  const cv::Mat &out = pixels(*aligned);
  int written = 0;
  for (int y = 0; y < out.rows; ++y) {
    for (int x = 0; x < out.cols; ++x) {
      const std::uint16_t v = out.at<std::uint16_t>(y, x);
      if (v == 0) continue;
      ++written;
      EXPECT_EQ(v, 16);
      EXPECT_LE(std::abs(x - 90), 2);
      EXPECT_LE(std::abs(y - 60), 2);
    }
  }
  // Only 25 pixels satisfy the two distance limits above, so this count also proves that the
  // square has no holes.
  EXPECT_EQ(written, 25);
}

TEST(Aligner, TheNearerOfTwoSamplesWinsAndZeroNeverWrites) {
  // At half size two neighbouring depth pixels land on one target pixel.
  for (const bool nearerFirst : {true, false}) {
    // Raw 24 and 40 are 3 m and 5 m. Columns 30 and 31 map to 15 and 15.5, and both must end up in
    // column 15. Swapping the depths between the two pixels shows that the nearer one wins
    // whatever the order of processing.
    const std::shared_ptr<Frame> depth =
        depthFrame({{30, 20, nearerFirst ? 24 : 40}, {31, 20, nearerFirst ? 40 : 24}, {40, 20, 0}});
    const std::shared_ptr<Frame> target = targetFrame(0.5);
    const std::shared_ptr<Frame> aligned = alignerFor(*depth, *target).align(*target, *depth);
    const cv::Mat &out = pixels(*aligned);
    EXPECT_EQ(out.at<std::uint16_t>(10, 15), 24);
    EXPECT_EQ(cv::countNonZero(out), 1);
  }
}

TEST(Aligner, SamplesBehindTheTargetOrBeyondSixteenBitsDoNotWrite) {
  const std::shared_ptr<Frame> depth = depthFrame({{30, 20, 16}, {25, 15, 8}});
  const std::shared_ptr<Frame> target = targetFrame(1.0);
  Eigen::Matrix4d behind = Eigen::Matrix4d::Identity();
  // Negating x and z together keeps the determinant at +1, so this is a true rotation and not a
  // mirror. The 2 m sample moves to z = -2 m.
  behind(0, 0) = -1;  // half turn about y: every point ends up behind
  behind(2, 2) = -1;
  Eigen::Matrix4d far = Eigen::Matrix4d::Identity();
  // The 2 m sample becomes 10002 m, or 80016 units, above the 65535 limit. Cut down to 16 bits it
  // would read 14480, a believable but false depth, so it has to be dropped.
  far(2, 3) = 10000.0;  // 10 km / 0.125 m does not fit 16 bits
  for (const Eigen::Matrix4d &transform : {behind, far}) {
    const std::shared_ptr<Frame> aligned =
        alignerFor(*depth, *target, transform).align(*target, *depth);
    const cv::Mat &out = pixels(*aligned);
    EXPECT_EQ(cv::countNonZero(out), 0);
  }
}

TEST(Aligner, ADepthImageOfAnotherSizeIsRefused) {
  const std::shared_ptr<Frame> depth = depthFrame({});
  const std::shared_ptr<Frame> target = targetFrame(1.0);
  const slam::Aligner aligner = alignerFor(*depth, *target);
  // The image is swapped after the aligner was built for 60 x 40, so align() itself has to compare
  // the incoming size with the one it was constructed for.
  depth->image = mapping_test::depthBitmap(30, 20);
  EXPECT_THAT(quorvex_test::errorOf([&] { aligner.align(*target, *depth); }),
              testing::StartsWith("Quorvex error: x:"));
}

}  // namespace
}  // namespace aligner_test
