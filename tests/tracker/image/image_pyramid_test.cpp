#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/euroc_images.hpp"
#include "tracker/image/image_pyramid.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::ImagePyramid;

cv::Mat noiseImage(int width = 752, int height = 480, int seed = 1) {
  cv::Mat image(height, width, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

TEST(ImagePyramid, LevelsAndDerivativesOfARealFrame) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  cv::Mat image = tracker_test::loadEurocFrame(dir, "cam0", 0);
  ASSERT_EQ(image.size(), cv::Size(752, 480));
  odometry::ParametersTracker parameters;
  auto factory = ImagePyramid::Factory::create(parameters);
  const auto pyramid = factory->buildFromMat(image);
  const std::vector<cv::Mat> &levels = pyramid->levels();
  // Levels 0 to 3, each an image followed by its derivative.
  ASSERT_EQ(levels.size(), 8u);
  for (int level = 0; level < 4; ++level) {
    SCOPED_TRACE(level);
    const cv::Mat &picture = levels[2 * level];
    const cv::Mat &derivative = levels[2 * level + 1];
    EXPECT_EQ(picture.cols, (752 + (1 << level) - 1) >> level);
    EXPECT_EQ(picture.rows, 480 >> level);
    EXPECT_EQ(picture.type(), CV_8UC1);
    EXPECT_EQ(derivative.size(), picture.size());
    EXPECT_EQ(derivative.type(), CV_16SC2);
    // The flow reads a window-sized border around every level.
    cv::Size whole;
    cv::Point offset;
    picture.locateROI(whole, offset);
    EXPECT_GE(offset.x, parameters.flowWindowSize);
    EXPECT_GE(offset.y, parameters.flowWindowSize);
  }
  EXPECT_EQ(cv::norm(levels[0], image, cv::NORM_INF), 0.0);

  // From a bitmap: the same pyramid.
  auto bitmap = util::Bitmap::createReference(image);
  const auto fromBitmap = factory->buildFromBitmap(*bitmap);
  ASSERT_EQ(fromBitmap->levels().size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(cv::norm(fromBitmap->levels()[i], levels[i], cv::NORM_INF), 0.0) << i;
  }

  parameters.pyramidLevels = 1;
  EXPECT_EQ(factory->buildFromMat(image)->levels().size(), 4u);
}

// Every level with its border, and every derivative, against OpenCV's own
// building blocks on a real frame: pyrDown for the levels, the border the
// parameters name (reflect-101) around them, and Scharr derivatives (stored
// as interleaved x, y pairs) with a zero border.
TEST(ImagePyramid, LevelsAndDerivativesMatchAnIndependentReference) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const cv::Mat image = tracker_test::loadEurocFrame(dir, "cam0", 0);
  odometry::ParametersTracker parameters;
  const int border = parameters.flowWindowSize;
  auto factory = ImagePyramid::Factory::create(parameters);
  const auto pyramid = factory->buildFromMat(image);
  const std::vector<cv::Mat> &levels = pyramid->levels();
  ASSERT_EQ(levels.size(), 2u * (parameters.pyramidLevels + 1));

  cv::Mat reference = image;
  for (int level = 0; level <= parameters.pyramidLevels; ++level) {
    SCOPED_TRACE(level);
    if (level > 0) {
      cv::Mat next;
      cv::pyrDown(reference, next, cv::Size((reference.cols + 1) / 2, (reference.rows + 1) / 2),
                  cv::BORDER_REFLECT_101);
      reference = next;
    }
    // The level and the border the flow reads around it.
    cv::Mat picture = levels[2 * level];
    ASSERT_EQ(picture.size(), reference.size());
    cv::Mat withBorder = picture;
    withBorder.adjustROI(border, border, border, border);
    cv::Mat expected;
    cv::copyMakeBorder(reference, expected, border, border, border, border, cv::BORDER_REFLECT_101);
    EXPECT_EQ(cv::norm(withBorder, expected, cv::NORM_INF), 0.0);

    // Derivatives: exact Scharr values inside, zeros in the border.
    cv::Mat dx, dy, scharr;
    cv::Scharr(reference, dx, CV_16S, 1, 0, 1, 0, cv::BORDER_REFLECT_101);
    cv::Scharr(reference, dy, CV_16S, 0, 1, 1, 0, cv::BORDER_REFLECT_101);
    cv::merge(std::vector<cv::Mat>{dx, dy}, scharr);
    cv::Mat derivative = levels[2 * level + 1];
    ASSERT_EQ(derivative.type(), CV_16SC2);
    EXPECT_EQ(cv::norm(derivative, scharr, cv::NORM_INF), 0.0);
    cv::Mat derivativeWithBorder = derivative;
    derivativeWithBorder.adjustROI(border, border, border, border);
    cv::Mat zeroBorder;
    cv::copyMakeBorder(scharr, zeroBorder, border, border, border, border, cv::BORDER_CONSTANT,
                       cv::Scalar::all(0));
    EXPECT_EQ(cv::norm(derivativeWithBorder, zeroBorder, cv::NORM_INF), 0.0);
  }
}

TEST(ImagePyramid, PoolHoldsAHundredAndReusesReleasedPyramids) {
  odometry::ParametersTracker parameters;
  auto factory = ImagePyramid::Factory::create(parameters);
  const cv::Mat image = noiseImage(64, 48);
  std::vector<std::shared_ptr<ImagePyramid>> alive;
  for (int i = 0; i < 100; ++i) alive.push_back(factory->buildFromMat(image));
  EXPECT_EQ(quorvex_test::errorOf([&] { factory->buildFromMat(image); }),
            "Quorvex error: Allocator `CPU image pyramid` reached max capacity: 100.");

  const ImagePyramid *released = alive[37].get();
  alive[37].reset();
  const auto again = factory->buildFromMat(image);
  EXPECT_EQ(again.get(), released);

  // Pyramids outlive their factory.
  factory.reset();
  EXPECT_EQ(alive[0]->levels().size(), 6u);  // 64 x 48 stops at level 2
}

TEST(ImagePyramid, RebuildingAPooledPyramidReusesItsBuffers) {
  odometry::ParametersTracker parameters;
  auto factory = ImagePyramid::Factory::create(parameters);
  const cv::Mat first = noiseImage(752, 480, 1), second = noiseImage(752, 480, 2);
  std::vector<const unsigned char *> buffers;
  const ImagePyramid *object = nullptr;
  {
    const auto pyramid = factory->buildFromMat(first);
    object = pyramid.get();
    for (const cv::Mat &level : pyramid->levels()) buffers.push_back(level.datastart);
  }
  // The pool hands out other objects before it comes back round to this one.
  std::shared_ptr<ImagePyramid> pyramid;
  for (int i = 0; i < 5 && pyramid.get() != object; ++i) pyramid = factory->buildFromMat(second);
  ASSERT_EQ(pyramid.get(), object);
  ASSERT_EQ(pyramid->levels().size(), buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) EXPECT_EQ(pyramid->levels()[i].datastart, buffers[i]);
  EXPECT_EQ(cv::norm(pyramid->levels()[0], second, cv::NORM_INF), 0.0);
  // The derivatives are those of the new image, not the old ones kept.
  const auto fresh = ImagePyramid::Factory::create(parameters)->buildFromMat(second);
  for (size_t i = 0; i < buffers.size(); ++i) {
    EXPECT_EQ(cv::norm(pyramid->levels()[i], fresh->levels()[i], cv::NORM_INF), 0.0) << i;
  }
}

// The level images alone, before any derivative is made, are the levels'
// images; asking for the levels from several threads at once is safe.
TEST(ImagePyramid, ImagesComeWithoutDerivativesAndLevelsAddThem) {
  odometry::ParametersTracker parameters;
  auto factory = ImagePyramid::Factory::create(parameters);
  const auto pyramid = factory->buildFromMat(noiseImage());
  const std::vector<cv::Mat> &images = pyramid->images();
  ASSERT_EQ(images.size(), static_cast<size_t>(parameters.pyramidLevels + 1));
  std::vector<const std::vector<cv::Mat> *> seen(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] { seen[t] = &pyramid->levels(); });
  }
  for (auto &thread : threads) thread.join();
  for (const auto *levels : seen) ASSERT_EQ(levels, seen[0]);
  const std::vector<cv::Mat> &levels = *seen[0];
  ASSERT_EQ(levels.size(), 2 * images.size());
  for (size_t level = 0; level < images.size(); ++level) {
    EXPECT_EQ(levels[2 * level].data, images[level].data);
    EXPECT_EQ(levels[2 * level + 1].type(), CV_16SC2);
  }
}

TEST(ImagePyramid, APyramidOverACallersImageNeverWritesIntoIt) {
  odometry::ParametersTracker parameters;
  auto factory = ImagePyramid::Factory::create(parameters);
  // A view with room for the border: level 0 shares the caller's pixels.
  cv::Mat padded = noiseImage(200 + 2 * 20, 100 + 2 * 20, 3);
  const cv::Mat original = padded.clone();
  const cv::Mat view = padded(cv::Rect(20, 20, 200, 100));
  const ImagePyramid *object = nullptr;
  {
    const auto pyramid = factory->buildFromMat(view);
    object = pyramid.get();
    EXPECT_EQ(pyramid->levels()[0].data, view.data);
  }
  // Rebuilding the same pooled object from another image of the same size.
  std::shared_ptr<ImagePyramid> pyramid;
  for (int i = 0; i < 5 && pyramid.get() != object; ++i) {
    pyramid = factory->buildFromMat(noiseImage(200, 100, 4));
  }
  ASSERT_EQ(pyramid.get(), object);
  EXPECT_EQ(cv::norm(padded, original, cv::NORM_INF), 0.0);
}

// A bitmap that alone holds its pixels becomes level 0 without a copy, and
// the pyramid keeps it until rebuilt; pixels someone else also holds (a
// reference to a caller's image) are copied, with the border in memory.
TEST(ImagePyramid, SharesOnlyPixelsTheBitmapAloneHolds) {
  odometry::ParametersTracker parameters;
  auto factory = ImagePyramid::Factory::create(parameters);
  const cv::Mat image = noiseImage(200, 100, 5);
  std::shared_ptr<util::Bitmap> own = util::Bitmap::createLike(image);
  image.copyTo(own->asOpenCvMat());
  const ImagePyramid *object = nullptr;
  {
    const auto shared = factory->buildSharing(own);
    object = shared.get();
    EXPECT_EQ(shared->images()[0].data, own->asOpenCvMat().data);
    EXPECT_EQ(shared->reflectedBorder(), parameters.flowWindowSize);
    EXPECT_EQ(own.use_count(), 2);
    // The levels above are those of a copied pyramid, bit for bit.
    const auto copied = factory->buildFromMat(image);
    EXPECT_EQ(copied->reflectedBorder(), 0);
    ASSERT_EQ(shared->images().size(), copied->images().size());
    for (std::size_t level = 0; level < copied->images().size(); ++level) {
      EXPECT_EQ(cv::norm(shared->images()[level], copied->images()[level], cv::NORM_INF), 0.0);
    }
  }
  cv::Mat callers = image.clone();
  std::shared_ptr<util::Bitmap> reference = util::Bitmap::createReference(callers);
  std::shared_ptr<ImagePyramid> pyramid;
  for (int i = 0; i < 5 && pyramid.get() != object; ++i) pyramid = factory->buildSharing(reference);
  ASSERT_EQ(pyramid.get(), object);
  // Rebuilt: the first bitmap is let go, the caller's pixels are copied.
  EXPECT_EQ(own.use_count(), 1);
  EXPECT_NE(pyramid->images()[0].data, callers.data);
  EXPECT_EQ(pyramid->reflectedBorder(), 0);
  EXPECT_EQ(cv::norm(pyramid->images()[0], image, cv::NORM_INF), 0.0);
}

TEST(ImagePyramid, RejectsImagesTheFlowCannotUse) {
  odometry::ParametersTracker parameters;
  auto factory = ImagePyramid::Factory::create(parameters);
  const cv::Mat wide(48, 64, CV_16UC1, cv::Scalar(0));
  const cv::Mat colour(48, 64, CV_8UC3, cv::Scalar(0));
  for (const cv::Mat *image : {&wide, &colour}) {
    EXPECT_NE(quorvex_test::errorOf([&] {
                factory->buildFromMat(*image);
              }).find("Quorvex error: Image pyramid needs a non-empty 8-bit grey image"),
              std::string::npos);
  }
  EXPECT_NE(quorvex_test::errorOf([&] {
              factory->buildFromMat(cv::Mat());
            }).find("Quorvex error: Image pyramid needs"),
            std::string::npos);
}

}  // namespace
