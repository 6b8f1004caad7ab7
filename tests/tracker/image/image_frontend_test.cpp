// Images of a caller's front end, with a front end of the test's own.
#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "quorvex/frontend.hpp"
#include "support/test_support.hpp"
#include "tracker/image/image.hpp"
#include "tracker/test_frames.hpp"
#include "tracker/tracking_scene.hpp"
#include "util/bitmap.hpp"

namespace {

using quorvex::PixelCoordinates;
using quorvex_test::errorOf;
using tracker::Feature;
using tracker::Image;
using tracker_test::makePinhole;

// Records what it is given; answers with fixed corners and with every point
// moved by (1, 2), lost when its x is negative. `extra` adds entries to (or,
// negative, removes them from) the answer of track.
struct Calls {
  int width = 0, height = 0;
  // Kept to compare addresses with the images' bitmaps. The struct does not own the pixels, and
  // the pointers are of use only while those images live.
  const std::uint8_t *pixels = nullptr;
  const std::uint8_t *previousPixels = nullptr;
  // The contents of the points list on entry to track, that is, the caller's initial guesses
  // before the answer replaces them.
  std::vector<PixelCoordinates> initial;
  bool useInitialFlow = false;
  int pointsExtra = 0;
  int statusExtra = 0;
  bool destroyed = false;
};

// Holds a reference to the caller's Calls and writes to it even while being destroyed, so the
// Calls object must outlive the front end and the factory that owns it.
class FakeFrontend : public quorvex::Frontend {
 public:
  explicit FakeFrontend(Calls &calls) : calls_(calls) {}
  ~FakeFrontend() override { calls_.destroyed = true; }

  void configure(const std::string &) override {}

  void detect(int width, int height, const std::uint8_t *pixels,
              std::vector<PixelCoordinates> &corners) override {
    calls_.width = width;
    calls_.height = height;
    calls_.pixels = pixels;
    // The whole list is replaced, whatever it held. These values are exact in binary floating
    // point, so the tests can compare them for equality.
    corners = {{10.5f, 20.25f}, {30.0f, 40.0f}};
  }

  void track(int width, int height, const std::uint8_t *previousPixels, const std::uint8_t *pixels,
             const std::vector<PixelCoordinates> &previousPoints,
             std::vector<PixelCoordinates> &points, std::vector<bool> &tracked,
             bool useInitialFlow) override {
    calls_.width = width;
    calls_.height = height;
    calls_.previousPixels = previousPixels;
    calls_.pixels = pixels;
    // Copied before the clear below, which would otherwise wipe the initial guesses.
    calls_.initial = points;
    calls_.useInitialFlow = useInitialFlow;
    points.clear();
    tracked.clear();
    // A point (10, 10) becomes (11, 12) and is tracked, while (-1, 5) becomes (0, 7) and is
    // reported lost. Lost points keep their place, so the indices still line up with the input.
    for (const PixelCoordinates &p : previousPoints) {
      points.push_back({p.x + 1.0f, p.y + 2.0f});
      tracked.push_back(p.x >= 0.0f);
    }
    // The sum is taken in signed integers: 3 points and an extra of -3 leave 0. An extra must not
    // remove more entries than there are, since a negative sum would convert to a huge size.
    points.resize(static_cast<std::size_t>(static_cast<int>(points.size()) + calls_.pointsExtra));
    tracked.resize(static_cast<std::size_t>(static_cast<int>(tracked.size()) + calls_.statusExtra),
                   true);
  }

 private:
  Calls &calls_;
};

// Makes an independent copy. The bitmap already has the matrix's size and type, so copyTo writes
// into its pixels; on a mismatch OpenCV would allocate a new buffer instead.
std::unique_ptr<util::Bitmap> grey(const cv::Mat &mat) {
  std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(mat);
  mat.copyTo(bitmap->asOpenCvMat());
  return bitmap;
}

// The order of the members matters. The record is built before the factory whose front end refers
// to it, and it is destroyed later, when that front end has made its last write. The texture
// likewise precedes the bitmap copied from it.
class FrontendImages : public ::testing::Test {
 protected:
  odometry::Parameters parameters;
  Calls calls;
  std::unique_ptr<Image::FrontendFactory> factory =
      Image::FrontendFactory::create(std::make_unique<FakeFrontend>(calls), parameters);
  std::shared_ptr<const tracker::Camera> camera = makePinhole();
  const std::vector<Eigen::Matrix4d> extrinsics = {Eigen::Matrix4d::Identity()};
  cv::Mat texture = tracker_test::makeTexture(640, 480, 5);
  std::unique_ptr<util::Bitmap> bitmap = grey(texture);
};

TEST_F(FrontendImages, KindAndDepthBehaviour) {
  // Slot 1 instead of 0 shows that the index is passed on to the image.
  auto image = factory->createImage(*bitmap, camera, 1, extrinsics);
  EXPECT_EQ(image->cameraIndex, 1);
  EXPECT_EQ(image->width, 640u);
  EXPECT_EQ(image->height, 480u);
  EXPECT_EQ(image->getCamera(), camera);
  EXPECT_TRUE(image->hasBitmap());
  EXPECT_TRUE(image->isPlainCameraImage());
  EXPECT_FALSE(image->isPreTracked());
  // Even against itself the image reports a difference, so a repeated frame of this kind is not
  // recognised as a duplicate.
  EXPECT_TRUE(image->differsFrom(*image));
  EXPECT_FALSE(image->hasDepth());
  EXPECT_EQ(image->getDepthFrame(), nullptr);
  EXPECT_EQ(image->getSharedDepthBitmap(), nullptr);
  EXPECT_EQ(errorOf([&] { image->getDepthScale(); }),
            "Quorvex error: Depth image not supported. Check that getSharedDepthBitmap() exists "
            "first");
  EXPECT_THAT(errorOf([&] {
                image->getDepth({1.0f, 1.0f});
              }),
              testing::StartsWith("Quorvex error: x:"));
  // The grey copy of the inner camera image, not the caller's buffer.
  const auto &cpu = dynamic_cast<const tracker::CpuImage &>(*image);
  EXPECT_NE(cpu.getMat().data, bitmap->getData());
  EXPECT_EQ(cv::norm(cpu.getMat(), texture, cv::NORM_INF), 0.0);
  EXPECT_EQ(image->getSharedBitmap().get(), &image->getBitmap());
}

TEST_F(FrontendImages, DetectionIsTheFrontEnds) {
  auto image = factory->createImage(*bitmap, camera, 0, extrinsics);
  // Three old entries go in and two must come out, which shows that the list is replaced and not
  // extended.
  std::vector<Feature::Point> corners = {{1, 1}, {2, 2}, {3, 3}};
  // The interface of detect takes neither the tracked points nor the distance, so the fake's
  // corners come back exactly as it gave them.
  image->detectFeatures({{5, 5}}, 30, corners, nullptr);
  ASSERT_EQ(corners.size(), 2u);
  EXPECT_EQ(corners[0].x, 10.5f);
  EXPECT_EQ(corners[0].y, 20.25f);
  EXPECT_EQ(corners[1].x, 30.0f);
  EXPECT_EQ(calls.width, 640);
  EXPECT_EQ(calls.height, 480);
  // The front end reads the image's own bitmap, with no further copy in between.
  EXPECT_EQ(calls.pixels, image->getBitmap().getData());
}

TEST_F(FrontendImages, FollowingIsTheFrontEnds) {
  auto previous = factory->createImage(*bitmap, camera, 0, extrinsics);
  auto current = factory->createImage(*bitmap, camera, 0, extrinsics);
  // The middle point has a negative x, which the fake reports as lost.
  const std::vector<Feature::Point> from = {{10, 10}, {-1, 5}, {100, 200}};
  std::vector<Feature::Point> to = {{11, 12}, {0, 0}, {101, 202}};
  // One entry goes in for three points, so the call has to resize the list to match.
  std::vector<int> status = {0};
  current->trackFrom(*previous, from, to, status, true, 7);

  EXPECT_EQ(calls.previousPixels, previous->getBitmap().getData());
  EXPECT_EQ(calls.pixels, current->getBitmap().getData());
  EXPECT_TRUE(calls.useInitialFlow);
  ASSERT_EQ(calls.initial.size(), 3u);
  EXPECT_EQ(calls.initial[2].y, 202.0f);
  ASSERT_EQ(to.size(), 3u);
  ASSERT_EQ(status.size(), 3u);
  // The front end's true and false become 1 for a followed point and 3 for a lost one.
  EXPECT_EQ(status, (std::vector<int>{1, 3, 1}));
  EXPECT_EQ(to[0].x, 11.0f);
  EXPECT_EQ(to[0].y, 12.0f);
  EXPECT_EQ(to[2].y, 202.0f);

  // Following an image built over the same pixels is refused.
  EXPECT_THAT(errorOf([&] { current->trackFrom(*current, from, to, status, false, -1); }),
              testing::StartsWith("Quorvex error: x:"));
}

// A front end must answer one point and one status per point; any other
// length is an error and leaves the caller's lists as they were.
TEST_F(FrontendImages, AnswerOfAnotherLengthIsAnError) {
  auto previous = factory->createImage(*bitmap, camera, 0, extrinsics);
  auto current = factory->createImage(*bitmap, camera, 0, extrinsics);
  const std::vector<Feature::Point> from = {{10, 10}, {20, 20}, {30, 30}};
  struct Case {
    int pointsExtra, statusExtra;
    const char *message;
  };
  // The counts follow from three input points plus the extras: {0, 2} gives 3 points and 3 + 2 = 5
  // statuses. The last row shows that two lists of equal length are still refused when that length
  // is not the input's.
  const Case cases[] = {
      {0, -1, "Quorvex error: The front end returned 3 points and 2 track statuses for 3 points."},
      {0, 2, "Quorvex error: The front end returned 3 points and 5 track statuses for 3 points."},
      {-3, 0, "Quorvex error: The front end returned 0 points and 3 track statuses for 3 points."},
      {1, 1, "Quorvex error: The front end returned 4 points and 4 track statuses for 3 points."},
  };
  for (const Case &c : cases) {
    calls.pointsExtra = c.pointsExtra;
    calls.statusExtra = c.statusExtra;
    // The lists start with a length and values that no answer here would produce, so any write to
    // them before the length check would show.
    std::vector<Feature::Point> to = {{7, 7}};
    std::vector<int> status = {9};
    EXPECT_EQ(errorOf([&] { current->trackFrom(*previous, from, to, status, false, -1); }),
              c.message);
    ASSERT_EQ(to.size(), 1u);
    EXPECT_EQ(to[0].x, 7.0f);
    EXPECT_EQ(status, std::vector<int>{9});
  }
}

TEST_F(FrontendImages, RefusesOtherKindsAndSizes) {
  auto cameraImages = Image::Factory::create(parameters);
  // Same pixels, camera and slot as the front-end image, so only the kind of image can cause the
  // refusal.
  auto plain = cameraImages->createImage(*bitmap, camera, 0, extrinsics);
  auto image = factory->createImage(*bitmap, camera, 0, extrinsics);
  std::vector<Feature::Point> to;
  std::vector<int> status;
  EXPECT_EQ(errorOf([&] {
              image->trackFrom(*plain, {{1, 1}}, to, status, false, -1);
            }),
            "Quorvex error: A front-end image cannot track from an image of another kind.");

  // Images of two factories set up for different sizes.
  Calls otherCalls;
  auto otherFactory =
      Image::FrontendFactory::create(std::make_unique<FakeFrontend>(otherCalls), parameters);
  cv::Mat small = texture(cv::Rect(0, 0, 320, 240)).clone();
  auto smallBitmap = grey(small);
  auto smallImage =
      otherFactory->createImage(*smallBitmap, makePinhole(400.0, 320, 240), 0, extrinsics);
  // Both images come from front-end factories, so the kind check passes and the sizes decide. The
  // message names the previous image's size first.
  EXPECT_EQ(errorOf([&] {
              image->trackFrom(*smallImage, {{1, 1}}, to, status, false, -1);
            }),
            "Quorvex error: Front-end images of 320x240 and 640x480 pixels cannot be tracked "
            "between.");
}

TEST(FrontendFactory, OwnsTheFrontEnd) {
  const odometry::Parameters parameters;
  Calls calls;
  auto factory = Image::FrontendFactory::create(std::make_unique<FakeFrontend>(calls), parameters);
  EXPECT_FALSE(calls.destroyed);
  // The factory holds the only owning pointer, so resetting it must destroy the front end too. The
  // flag can still be read because the record lives outside both.
  factory.reset();
  EXPECT_TRUE(calls.destroyed);
  // A null front end is refused when the factory is created, not at the first detection or
  // tracking call.
  EXPECT_EQ(errorOf([&] { Image::FrontendFactory::create(nullptr, parameters); }),
            "Quorvex error: The front-end image factory needs a front end.");
}

}  // namespace
