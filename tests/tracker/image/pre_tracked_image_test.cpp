// Pre-tracked images: the caller's feature ids drive following and
// detection; positions, claims, duplicates, the seeded order, the optional
// pixels, the stereo and depth companions.
#include <algorithm>
#include <cmath>
#include <limits>

#include <absl/container/flat_hash_map.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/image/float_hash.hpp"
#include "tracker/image/image.hpp"
#include "tracker/test_frames.hpp"
#include "util/bitmap.hpp"

namespace {

using quorvex_test::errorOf;
using tracker::Camera;
using tracker::Feature;
using tracker::Image;
using tracker_test::makePinhole;
using tracker_test::makeTransform;
using Points = std::vector<Feature::Point>;

const std::vector<Eigen::Matrix4d> MONO = {Eigen::Matrix4d::Identity()};
// The second camera sits 0.1 m to the right of the first.
const std::vector<Eigen::Matrix4d> STEREO = {
    Eigen::Matrix4d::Identity(),
    makeTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.1, 0, 0))};

Feature feature(int id, float x, float y, float x2 = -1.0f, float y2 = -1.0f) {
  Feature f;
  f.id = id;
  f.point = {{{x, y}, {x2, y2}}};
  return f;
}

std::vector<std::pair<float, float>> asPairs(const Points &points) {
  std::vector<std::pair<float, float>> out;
  for (const auto &p : points) out.emplace_back(p.x, p.y);
  return out;
}

struct Followed {
  Points points;
  std::vector<int> status;
};

Followed follow(Image &image, const Image &previous, const Points &from) {
  Followed out;
  out.points = {{1.0f, 2.0f}};  // stale content is replaced
  out.status = {7};
  image.trackFrom(previous, from, out.points, out.status, false, -1);
  return out;
}

Points detect(Image &image) {
  Points corners = {{9.0f, 9.0f}};
  image.detectFeatures({{100.0f, 100.0f}}, 30, corners, nullptr);
  return corners;
}

TEST(FloatHash, FixedArithmeticSignedZeroAndNan) {
  // 64-bit FNV-1a of four zero bytes, and of a key (1.0, 2.5) with the
  // combining step, computed independently.
  EXPECT_EQ(tracker::FloatHash::hashFloat(0.0f), 0x4d25767f9dce13f5ULL);
  EXPECT_EQ(tracker::FloatHash::hashFloat(-0.0f), 0x4d25767f9dce13f5ULL);
  EXPECT_EQ(tracker::FloatHash()({1.0f, 2.5f}), static_cast<std::size_t>(0x7754af38a597822cULL));
  EXPECT_EQ(tracker::FloatHash()({-0.0f, 3.0f}), tracker::FloatHash()({0.0f, 3.0f}));

  absl::flat_hash_map<std::pair<float, float>, int, tracker::FloatHash, tracker::FloatPairEqual>
      map;
  map[{0.0f, -0.0f}] = 1;
  ASSERT_EQ(map.count({-0.0f, 0.0f}), 1u);
  // Hash and equality agree on NaN too (the map's debug checks abort when
  // they do not): a NaN key is found again and replaced, not added twice.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const tracker::FloatPairEqual equal;
  EXPECT_TRUE(equal({nan, 1.0f}, {nan, 1.0f}));
  EXPECT_TRUE(equal({-0.0f, 1.0f}, {0.0f, 1.0f}));
  EXPECT_FALSE(equal({nan, 1.0f}, {-nan, 1.0f}));
  map[{nan, 1.0f}] = 2;
  EXPECT_EQ(map.count({nan, 1.0f}), 1u);
  map[{nan, 1.0f}] = 3;
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ((map[{nan, 1.0f}]), 3);
}

// Pre-tracked features at non-finite positions are refused where they enter.
TEST(PreTrackedImages, NonFinitePositionsAreRefused) {
  const odometry::Parameters parameters;
  const auto factory = Image::PreTrackedFactory::create(parameters);
  const auto camera = makePinhole();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const Feature &bad :
       {feature(7, nan, 10), feature(7, 10, -inf), feature(7, 10, 10, nan, 3)}) {
    EXPECT_EQ(errorOf([&] {
                factory->createImage(640, 480, {feature(1, 5, 5), bad}, camera, MONO);
              }),
              "Quorvex error: Pre-tracked feature 7 has a non-finite position.");
  }
}

TEST(PreTrackedImages, FollowingClaimsIdsAndDetectionOffersTheRest) {
  const odometry::Parameters parameters;
  const auto factory = Image::PreTrackedFactory::create(parameters);
  const auto camera = makePinhole();
  const auto first = factory->createImage(
      640, 480, {feature(1, 10, 10), feature(2, 20, 20), feature(3, 30, 30)}, camera, MONO);
  const auto second = factory->createImage(
      640, 480, {feature(2, 21, 22), feature(3, 33, 31), feature(4, 40, 40)}, camera, MONO);

  // Id 1 is gone and (5, 5) was never a feature: both keep their point with status 3.
  const Followed followed = follow(*second, *first, {{10, 10}, {20, 20}, {5, 5}, {30, 30}});
  EXPECT_EQ(asPairs(followed.points),
            (std::vector<std::pair<float, float>>{{10, 10}, {21, 22}, {5, 5}, {33, 31}}));
  EXPECT_EQ(followed.status, (std::vector<int>{3, 1, 3, 1}));

  // Claimed ids 2 and 3 are never offered; the tracked points and radius do not matter.
  EXPECT_EQ(asPairs(detect(*second)), (std::vector<std::pair<float, float>>{{40, 40}}));
  EXPECT_EQ(asPairs(detect(*second)), (std::vector<std::pair<float, float>>{{40, 40}}));
  // Following again claims nothing new and changes no result.
  EXPECT_EQ(follow(*second, *first, {{20, 20}}).status, std::vector<int>{1});

  // The first image's own features are all still unclaimed.
  EXPECT_EQ(detect(*first).size(), 3u);
}

TEST(PreTrackedImages, DuplicatesResolveToTheLastListedFeature) {
  const odometry::Parameters parameters;
  const auto factory = Image::PreTrackedFactory::create(parameters);
  const auto camera = makePinhole();
  // Ids 7 and 9 share a first point; id 5 is listed twice.
  const auto first = factory->createImage(
      640, 480, {feature(7, 50, 50), feature(9, 50, 50), feature(5, 1, 1), feature(5, 2, 2)},
      camera, MONO);
  const auto second = factory->createImage(
      640, 480, {feature(7, 60, 60), feature(9, 70, 70), feature(5, 3, 3)}, camera, MONO);

  const Followed followed = follow(*second, *first, {{50, 50}, {2, 2}, {1, 1}});
  EXPECT_EQ(asPairs(followed.points),
            (std::vector<std::pair<float, float>>{{70, 70}, {3, 3}, {3, 3}}));
  EXPECT_EQ(followed.status, (std::vector<int>{1, 1, 1}));
  // Id 5 is offered once, at its last position.
  const Points corners = detect(*first);
  ASSERT_EQ(corners.size(), 3u);
  EXPECT_EQ(std::count_if(corners.begin(), corners.end(),
                          [](const Feature::Point &p) { return p.x == 2.0f && p.y == 2.0f; }),
            1);
  EXPECT_EQ(std::count_if(corners.begin(), corners.end(),
                          [](const Feature::Point &p) { return p.x == 1.0f; }),
            0);
}

TEST(PreTrackedImages, DetectionOrderIsSeededPerImage) {
  const odometry::Parameters parameters;
  const auto camera = makePinhole();
  const std::vector<Feature> four = {feature(4, 4, 0), feature(2, 2, 0), feature(1, 1, 0),
                                     feature(3, 3, 0)};
  // Seed 0: the first three outputs are 2357136044, 2546248239 and 3071714933,
  // so ids in ascending order (1 2 3 4) swap positions 3 and 0, then 2 and 0.
  const auto factory = Image::PreTrackedFactory::create(parameters);
  const auto image = factory->createImage(640, 480, four, camera, MONO);
  EXPECT_EQ(asPairs(detect(*image)),
            (std::vector<std::pair<float, float>>{{3, 0}, {2, 0}, {4, 0}, {1, 0}}));

  // Every image starts its own generator afresh: equal counts, equal order.
  const auto other = factory->createImage(
      640, 480, {feature(10, 10, 0), feature(20, 20, 0), feature(30, 30, 0), feature(40, 40, 0)},
      camera, MONO);
  EXPECT_EQ(asPairs(detect(*other)),
            (std::vector<std::pair<float, float>>{{30, 0}, {20, 0}, {40, 0}, {10, 0}}));

  // Another seed, another order; the same again in a second factory.
  odometry::Parameters seededParameters;
  seededParameters.odometry.randomSeed = 12345;
  const Points a = detect(*Image::PreTrackedFactory::create(seededParameters)
                               ->createImage(640, 480, four, camera, MONO));
  const Points b = detect(*Image::PreTrackedFactory::create(seededParameters)
                               ->createImage(640, 480, four, camera, MONO));
  EXPECT_EQ(asPairs(a), asPairs(b));
  EXPECT_NE(asPairs(a), asPairs(detect(*factory->createImage(640, 480, four, camera, MONO))));
}

TEST(PreTrackedImages, EmptyListsAndImagesWithoutPixels) {
  const odometry::Parameters parameters;
  const auto factory = Image::PreTrackedFactory::create(parameters);
  const auto camera = makePinhole();
  const auto first = factory->createImage(320, 240, {}, camera, MONO);
  // Later sizes are ignored: the first fixes them.
  const auto second = factory->createImage(640, 480, {}, camera, MONO);

  EXPECT_TRUE(detect(*second).empty());
  const Followed followed = follow(*second, *first, {{1, 2}, {3, 4}});
  EXPECT_EQ(asPairs(followed.points), (std::vector<std::pair<float, float>>{{1, 2}, {3, 4}}));
  EXPECT_EQ(followed.status, (std::vector<int>{3, 3}));

  for (const Image *image : {first.get(), second.get()}) {
    EXPECT_EQ(image->width, 320u);
    EXPECT_EQ(image->height, 240u);
    EXPECT_EQ(image->cameraIndex, 0);
    EXPECT_TRUE(image->isPreTracked());
    EXPECT_FALSE(image->isPlainCameraImage());
    EXPECT_TRUE(image->differsFrom(*first));
    EXPECT_FALSE(image->hasBitmap());
    EXPECT_EQ(image->getSharedBitmap(), nullptr);
    EXPECT_EQ(image->getCamera(), camera);
    EXPECT_EQ(image->getDepthFrame(), nullptr);
    const cv::Mat &blank = image->getBitmap().asOpenCvMat();
    EXPECT_EQ(blank.size(), cv::Size(320, 240));
    EXPECT_EQ(cv::countNonZero(blank), 0);
    const auto *cpu = dynamic_cast<const tracker::CpuImage *>(image);
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(cpu->getMat().data, blank.data);
  }
}

TEST(PreTrackedImages, Failures) {
  const odometry::Parameters parameters;
  const auto camera = makePinhole();
  EXPECT_EQ(errorOf([&] {
              Image::PreTrackedFactory::create(parameters)->createImage(0, 480, {}, camera, MONO);
            }),
            "Quorvex error: Invalid size 0x480 for pre-tracked images.");
  // The depth frame needs a first extrinsic matrix.
  EXPECT_THROW(Image::PreTrackedFactory::create(parameters)->createImage(640, 480, {}, camera, {}),
               std::out_of_range);

  // Following from an image of another kind.
  const auto factory = Image::PreTrackedFactory::create(parameters);
  auto pair = factory->createStereoImages(640, 480, {feature(1, 5, 5, 3, 5)}, camera, camera,
                                          nullptr, nullptr, STEREO);
  Points points;
  std::vector<int> status;
  EXPECT_EQ(errorOf([&] {
              pair.first->trackFrom(*pair.second, {{5, 5}}, points, status, 0, -1);
            }),
            "Quorvex error: A pre-tracked image can only follow points of a pre-tracked image.");
  // Second-camera images do not detect.
  EXPECT_THAT(errorOf([&] { detect(*pair.second); }), testing::StartsWith("Quorvex error: x:"));
}

TEST(PreTrackedImages, StereoImagesUseTheSecondPoints) {
  const odometry::Parameters parameters;
  const auto factory = Image::PreTrackedFactory::create(parameters);
  const auto left = makePinhole();
  const auto right = makePinhole(410.0);
  cv::Mat leftPixels(480, 640, CV_8UC1, cv::Scalar(17));
  cv::Mat rightPixels(480, 640, CV_8UC3, cv::Scalar(60, 60, 60));
  const auto leftBitmap = util::Bitmap::createReference(leftPixels);
  const auto rightBitmap = util::Bitmap::createReference(rightPixels);

  auto [primary, stereo] = factory->createStereoImages(
      640, 480, {feature(1, 100, 100, 90, 100), feature(2, 200, 50, 185, 50)}, left, right,
      leftBitmap.get(), rightBitmap.get(), STEREO);
  EXPECT_EQ(stereo->cameraIndex, 0);
  EXPECT_EQ(primary->getCamera(), left);
  EXPECT_EQ(stereo->getCamera(), right);
  ASSERT_TRUE(primary->hasBitmap());
  ASSERT_TRUE(stereo->hasBitmap());
  // Converted to grey by the inner image factory.
  EXPECT_EQ(primary->getSharedBitmap()->asOpenCvMat().at<std::uint8_t>(3, 3), 17);
  EXPECT_EQ(stereo->getBitmap().getChannelCount(), 1);
  EXPECT_EQ(stereo->getBitmap().asOpenCvMat().at<std::uint8_t>(3, 3), 60);
  const auto *cpu = dynamic_cast<const tracker::CpuImage *>(stereo.get());
  EXPECT_EQ(cpu->getMat().data, stereo->getBitmap().asOpenCvMat().data);

  // The primary image passed in is not read: the maps are the primary's own.
  const auto unrelated = factory->createImage(640, 480, {}, left, STEREO);
  const Followed followed = follow(*stereo, *unrelated, {{200, 50}, {100, 100}, {1, 1}});
  EXPECT_EQ(asPairs(followed.points),
            (std::vector<std::pair<float, float>>{{185, 50}, {90, 100}, {1, 1}}));
  EXPECT_EQ(followed.status, (std::vector<int>{1, 1, 3}));
}

TEST(PreTrackedImages, DepthImagesReprojectThroughThePrimaryDepth) {
  const odometry::Parameters parameters;
  const auto factory = Image::PreTrackedFactory::create(parameters);
  const auto camera = makePinhole();
  // 2 m everywhere (millimetre units), with a hole around (100, 100).
  cv::Mat depth(480, 640, CV_16UC1, cv::Scalar(2000));
  depth(cv::Rect(90, 90, 20, 20)).setTo(0);
  const auto depthBitmap = util::Bitmap::createReference(depth);

  auto [primary, second] = factory->createDepthImages(
      640, 480, {feature(1, 320, 240)}, camera, nullptr, depthBitmap.get(), 0.001, true, STEREO);
  // The depth was copied: the caller may reuse its buffer at once.
  depth.setTo(500);
  EXPECT_NEAR(primary->getDepth({320, 240}), 2.0f, 1e-5f);
  ASSERT_NE(primary->getDepthFrame(), nullptr);
  EXPECT_EQ(primary->getDepthScale(), 0.001);
  EXPECT_EQ(second->getCamera(), camera);
  EXPECT_FALSE(second->hasBitmap());

  // (0, 0, 2) in the first camera is (-0.1, 0, 2) in the second: 20 pixels left.
  const Followed followed = follow(*second, *primary, {{320, 240}, {100, 100}});
  ASSERT_EQ(followed.status, (std::vector<int>{1, 3}));
  EXPECT_NEAR(followed.points[0].x, 300.0f, 1e-3f);
  EXPECT_NEAR(followed.points[0].y, 240.0f, 1e-3f);
  EXPECT_EQ(followed.points[1].x, 100.0f);
  EXPECT_EQ(followed.points[1].y, 100.0f);

  // Detection and following by id are the primary's as for any frame.
  EXPECT_EQ(detect(*primary).size(), 1u);

  // With pixels: the primary keeps the caller's camera; a second bitmap goes
  // to the depth camera's image.
  cv::Mat pixels(480, 640, CV_8UC1, cv::Scalar(9));
  const auto bitmap = util::Bitmap::createReference(pixels);
  const auto depthCamera = makePinhole(380.0);
  auto [withPixels, depthImage] =
      factory->createDepthImagesWithBitmaps(640, 480, {}, camera, depthCamera, depthBitmap.get(),
                                            bitmap.get(), bitmap.get(), 0.001, false, STEREO);
  EXPECT_EQ(withPixels->getCamera(), camera);
  EXPECT_EQ(withPixels->getDepthCamera(), depthCamera);
  EXPECT_TRUE(withPixels->hasBitmap());
  EXPECT_EQ(depthImage->getCamera(), depthCamera);
  EXPECT_TRUE(depthImage->hasBitmap());
}

}  // namespace
