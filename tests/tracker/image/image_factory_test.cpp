/*
 * Runs the image factory on synthetic textures and compares what comes back with pixels, messages
 * or geometry worked out separately. Tests wrap OpenCV matrices as bitmaps, hand them over with a
 * camera and extrinsic matrices, then query or track the resulting images. A factory keeps state:
 * the first accepted image fixes the frame size, and with undistortion on it also decides whether
 * later inputs are converted, so the order of calls within a test matters. Refused inputs must
 * leave that state unset. Stereo depth is a separate step on a created pair and has to run before
 * depth can be read.
 */
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/camera/stereo_rectifier.hpp"
#include "tracker/camera/undistorter.hpp"
#include "tracker/camera_test_cameras.hpp"
#include "tracker/image/image.hpp"
#include "tracker/test_frames.hpp"
#include "util/bitmap.hpp"

namespace image_factory_test {

namespace {

using quorvex::ColorFormat;
using quorvex_test::errorOf;
using tracker::Camera;
using tracker::Feature;
using tracker::Image;
using tracker_test::makePinhole;
using tracker_test::makeTransform;

// Noise blurred with a sigma of 1.5 has smooth gradients that corner detection and tracking can
// use. The fixed seed makes it repeatable: two calls with the same size and type give equal
// pixels. The empty kernel size lets OpenCV derive one from sigma.
cv::Mat texture(int width, int height, int type = CV_8UC1, unsigned seed = 1) {
  cv::Mat image(height, width, type);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(image, image, cv::Size(0, 0), 1.5);
  return image;
}

// The bitmap refers to the matrix's own pixels instead of copying them, so the matrix must outlive
// it and any result that still points into it.
std::unique_ptr<util::Bitmap> bitmapOf(cv::Mat &mat) { return util::Bitmap::createReference(mat); }

// The distortion coefficients are not zero, so undistorting an image from this camera has to
// replace the camera as well as the pixels.
std::shared_ptr<const Camera> distortedCamera() {
  return Camera::create(
      camera_test::makeDefinition(tracker::CameraModel::BROWN_CONRADY, 400, 400, 320, 240,
                                  {-0.2, 0.05, 0.001, -0.0005, 0, 0, 0, 0}),
      640, 480);
}

const std::vector<Eigen::Matrix4d> MONO = {Eigen::Matrix4d::Identity()};
// The second matrix shifts x by -0.1. That baseline is the 0.1 in the depth formula of the stereo
// test, so the two must change together.
const std::vector<Eigen::Matrix4d> STEREO = {
    Eigen::Matrix4d::Identity(),
    makeTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.1, 0, 0))};

// Grey conversion follows the channel order of the input.
TEST(ImageFactory, ConvertsInputToGrey) {
  const odometry::Parameters parameters;
  const auto camera = makePinhole();
  struct Case {
    int type;
    ColorFormat format;
    int code;  // -1: copied unchanged
  };
  // With no format given, three channels are read as RGB and four as RGBA. Only the BGR and BGRA
  // rows can therefore show that the format argument is obeyed.
  const Case cases[] = {
      {CV_8UC1, ColorFormat::NONE, -1},
      {CV_8UC3, ColorFormat::NONE, cv::COLOR_RGB2GRAY},
      {CV_8UC4, ColorFormat::NONE, cv::COLOR_RGBA2GRAY},
      {CV_8UC3, ColorFormat::RGB, cv::COLOR_RGB2GRAY},
      {CV_8UC3, ColorFormat::BGR, cv::COLOR_BGR2GRAY},
      {CV_8UC4, ColorFormat::BGRA, cv::COLOR_BGRA2GRAY},
  };
  for (const Case &c : cases) {
    // The type alone does not identify a row, as CV_8UC3 appears three times, so a failure reports
    // the format too.
    SCOPED_TRACE(c.type);
    SCOPED_TRACE(static_cast<int>(c.format));
    cv::Mat input = texture(640, 480, c.type);
    cv::Mat expected;
    if (c.code < 0) {
      // This copies the matrix header only, so expected shares the input's pixels. Equal values
      // alone could not tell a copy from a reference, which is why the data pointers are compared
      // further down.
      expected = input;
    } else {
      cv::cvtColor(input, expected, c.code);
    }
    // Each row gets a new factory, so no setup carries over from the row before.
    const auto factory = Image::Factory::create(parameters);
    // The temporary bitmap is gone after this statement, so the checks below must work from what
    // the image itself holds.
    const auto image = factory->createImage(*bitmapOf(input), camera, 0, MONO, c.format);
    const auto &mat = static_cast<const tracker::CpuImage &>(*image).getMat();
    // Asserted first because cv::norm throws when the two matrices differ in type.
    ASSERT_EQ(mat.type(), CV_8UC1);
    // The infinity norm is the largest absolute difference, so zero means that every pixel agrees.
    EXPECT_EQ(cv::norm(mat, expected, cv::NORM_INF), 0.0);
    // Always a pooled copy: the caller may reuse its pixels at once.
    EXPECT_NE(mat.data, input.data);
    // Both accessors must lead to one bitmap object, not to two equal ones.
    EXPECT_EQ(&image->getBitmap(), image->getSharedBitmap().get());
    EXPECT_EQ(image->getCamera(), camera);
    EXPECT_EQ(image->width, 640u);
    EXPECT_EQ(image->height, 480u);
    EXPECT_TRUE(image->hasBitmap());
    EXPECT_TRUE(image->isPlainCameraImage());
    EXPECT_FALSE(image->isPreTracked());
  }
}

TEST(ImageFactory, RefusesUnusableInput) {
  const odometry::Parameters parameters;
  const auto camera = makePinhole();
  const auto factory = Image::Factory::create(parameters);
  struct Case {
    int type;
    ColorFormat format;
    const char *error;
  };
  // The declared format counts as well as the pixel type: GRAY16 is refused even over 8-bit data.
  // A single 16-bit channel has its own message, while three such channels fall to the general
  // depth check. The depths in the messages are OpenCV's codes, 5 for CV_32F and 2 for CV_16U.
  const Case cases[] = {
      {CV_16UC1, ColorFormat::NONE, "(Legacy) Tracker does not support 16 bit images."},
      {CV_8UC1, ColorFormat::GRAY16, "(Legacy) Tracker does not support 16 bit images."},
      {CV_8UC2, ColorFormat::NONE, "Legacy tracker does not support YUV images"},
      {CV_8UC(5), ColorFormat::NONE, "Input image has unsupported amount of channels"},
      {CV_32FC1, ColorFormat::NONE, "Tracker supports 8-bit images only, got depth 5."},
      {CV_16UC3, ColorFormat::NONE, "Tracker supports 8-bit images only, got depth 2."},
  };
  for (const Case &c : cases) {
    // The matrix has the camera's 640x480 size, so its pixel type or format is the only ground for
    // refusal.
    cv::Mat input(480, 640, c.type, cv::Scalar::all(0));
    const auto bitmap = bitmapOf(input);
    // Both entry points must refuse the input with the same message.
    EXPECT_EQ(errorOf([&] { factory->createImage(*bitmap, camera, 0, MONO, c.format); }),
              std::string("Quorvex error: ") + c.error);
    EXPECT_EQ(errorOf([&] { factory->prepareBitmap(*bitmap, camera, 0, MONO, c.format); }),
              std::string("Quorvex error: ") + c.error);
  }
  // None of them configured the factory: the first usable image does.
  cv::Mat small = texture(320, 240);
  // The camera shrinks with the frame, because a frame that does not fit its camera is refused
  // before the factory is set up.
  const auto smallCamera = makePinhole(200.0, 320, 240);
  const auto image = factory->createImage(*bitmapOf(small), smallCamera, 0, MONO);
  EXPECT_EQ(image->width, 320u);
  // Every later image must have that size.
  cv::Mat large = texture(640, 480);
  // This frame does match its own camera, so the refusal comes from the size fixed by the first
  // image.
  EXPECT_EQ(errorOf([&] { factory->createImage(*bitmapOf(large), camera, 0, MONO); }),
            "Quorvex error: The image factory was set up for 320x240 images, got 640x480.");
  // The left frame fits and only the right one is too large, which shows that the second frame of
  // a pair is checked too.
  EXPECT_EQ(errorOf([&] {
              factory->createStereoImages(*bitmapOf(small), *bitmapOf(large), smallCamera, camera,
                                          STEREO);
            }),
            "Quorvex error: The image factory was set up for 320x240 images, got 640x480.");
  // Frame, camera and factory agree on 320x240 here, so the slot number is all that can be
  // refused.
  EXPECT_EQ(errorOf([&] { factory->prepareBitmap(*bitmapOf(small), smallCamera, 2, MONO); }),
            "Quorvex error: Invalid camera slot 2.");
  // An empty extrinsic list leaves nothing to build the image's depth frame from.
  const auto other = Image::Factory::create(parameters);
  EXPECT_THROW(other->createImage(*bitmapOf(small), smallCamera, 0, {}), std::out_of_range);

  // A frame must have its camera's size, checked before anything is set up:
  // a 1x1 frame on a 640x480 camera, or a huge one, would otherwise size the
  // factory's buffers.
  const auto fresh = Image::Factory::create(parameters);
  cv::Mat tiny = texture(1, 1);
  EXPECT_EQ(errorOf([&] { fresh->createImage(*bitmapOf(tiny), camera, 0, MONO); }),
            "Quorvex error: A 1x1 frame does not match its camera, calibrated for 640x480 images.");
  // Again only the second frame is wrong. Nothing is set up yet, so the message compares it with
  // its camera and not with a factory size.
  EXPECT_EQ(errorOf([&] {
              fresh->createStereoImages(*bitmapOf(large), *bitmapOf(small), camera, camera, STEREO);
            }),
            "Quorvex error: A 320x240 frame does not match its camera, calibrated for 640x480 "
            "images.");
  EXPECT_EQ(errorOf([&] { fresh->prepareBitmap(*bitmapOf(small), camera, 0, MONO); }),
            "Quorvex error: A 320x240 frame does not match its camera, calibrated for 640x480 "
            "images.");
  // None of them configured it.
  EXPECT_EQ(fresh->createImage(*bitmapOf(small), smallCamera, 0, MONO)->width, 320u);
}

TEST(ImageFactory, FrameBuffersAreBounded) {
  const odometry::Parameters parameters;
  // At 32x24, a hundred live grey frames hold 76,800 pixels between them, so reaching the limit
  // costs little memory.
  const auto camera = makePinhole(400.0, 32, 24);
  const auto factory = Image::Factory::create(parameters);
  cv::Mat input = texture(32, 24);
  // Keeping the images alive keeps their buffers in use. If each image were dropped at the end of
  // its round, its buffer could be reused and the limit would not be reached.
  std::vector<std::unique_ptr<Image>> alive;
  for (int i = 0; i < 100; ++i)
    alive.push_back(factory->createImage(*bitmapOf(input), camera, 0, MONO));
  // This would be the 101st live frame. It must fail with an error instead of growing the pool.
  EXPECT_EQ(errorOf([&] { factory->createImage(*bitmapOf(input), camera, 0, MONO); }),
            "Quorvex error: Allocator `image frame buffer` reached max capacity: 100.");
  // Destroying one image gives its buffer back, so exactly one more frame can be created.
  alive.pop_back();
  EXPECT_NE(factory->createImage(*bitmapOf(input), camera, 0, MONO), nullptr);
}

TEST(ImageFactory, UndistortsSingleCamera) {
  odometry::Parameters parameters;
  parameters.tracker.undistortImages = true;
  const auto camera = distortedCamera();
  cv::Mat grey = texture(640, 480);
  const auto greyBitmap = bitmapOf(grey);

  // Independently: the same undistortion of the same pixels.
  const auto reference = tracker::Undistorter::create(
      640, 480, static_cast<float>(camera->meanFocalLength()), parameters.tracker, false);
  // The result pairs the new pixels with the camera that describes them, and both halves are
  // compared with the factory's image below.
  const auto expected = reference->undistort(*greyBitmap, camera);

  // A grey first image is not copied: the undistorter reads the caller's pixels.
  const auto factory = Image::Factory::create(parameters);
  const auto image = factory->createImage(*greyBitmap, camera, 0, MONO);
  EXPECT_EQ(cv::norm(image->getBitmap().asOpenCvMat(), expected.image->asOpenCvMat(), cv::NORM_INF),
            0.0);
  // The image must carry another camera object than the one passed in, since the old distortion no
  // longer describes its pixels.
  ASSERT_NE(image->getCamera(), camera);
  const Camera::Definition d = image->getCamera()->definition();
  const Camera::Definition e = expected.camera->definition();
  // Undistorted pixels follow a plain pinhole model. Its focal length and principal point have to
  // equal the reference's, or points would be projected wrongly even with identical pixels.
  EXPECT_EQ(d.model, tracker::CameraModel::PINHOLE);
  EXPECT_EQ(d.focalLengthX, e.focalLengthX);
  EXPECT_EQ(d.principalPointX, e.principalPointX);
  // No undistorter for slot 1 and nothing copied: the caller's own pixels.
  const auto slot1 = factory->prepareBitmap(*greyBitmap, camera, 1, MONO);
  ASSERT_NE(slot1.first, nullptr);
  EXPECT_EQ(slot1.first->getData(), grey.data);
  // Slot 1's pixels are still distorted, so they must stay paired with the distorted camera.
  EXPECT_EQ(slot1.second, camera);

  // A colour first image makes the factory convert every input, so slot 1
  // gets the converted buffer.
  const auto colourFactory = Image::Factory::create(parameters);
  cv::Mat colour = texture(640, 480, CV_8UC3);
  const auto colourImage = colourFactory->createImage(*bitmapOf(colour), camera, 0, MONO);
  EXPECT_EQ(colourImage->getBitmap().getChannelCount(), 1);
  EXPECT_NE(colourImage->getCamera(), camera);
  // The result is converted but not undistorted, hence the comparison with a bare cvtColor and the
  // unchanged camera. The temporary input bitmap is already gone when the result is read.
  const auto converted = colourFactory->prepareBitmap(*bitmapOf(colour), camera, 1, MONO);
  cv::Mat expectedGrey;
  cv::cvtColor(colour, expectedGrey, cv::COLOR_RGB2GRAY);
  ASSERT_NE(converted.first, nullptr);
  EXPECT_EQ(cv::norm(converted.first->asOpenCvMat(), expectedGrey, cv::NORM_INF), 0.0);
  EXPECT_EQ(converted.second, camera);
  // A grey input to that factory is copied as well.
  const auto copied = colourFactory->prepareBitmap(*greyBitmap, camera, 1, MONO);
  EXPECT_NE(copied.first->getData(), grey.data);
  EXPECT_EQ(cv::norm(copied.first->asOpenCvMat(), grey, cv::NORM_INF), 0.0);
}

TEST(ImageFactory, TracksDetectsAndComparesCameraImages) {
  odometry::Parameters parameters;
  const auto camera = makePinhole(400.0, 320, 240);
  const auto factory = Image::Factory::create(parameters);
  // The second view shows the scene 3 pixels right and 2 down.
  const cv::Mat scene = texture(400, 300);
  // The crop offsets set the motion: scene point (50, 50) lies at (40, 40) in the first view and
  // at (43, 42) in the second. Cloning gives each view its own contiguous rows instead of a window
  // into the wider scene.
  cv::Mat first = scene(cv::Rect(10, 10, 320, 240)).clone();
  cv::Mat second = scene(cv::Rect(7, 8, 320, 240)).clone();
  // Equal pixels in a separate buffer make the repeat check depend on content, not on address.
  cv::Mat again = first.clone();
  const auto firstImage = factory->createImage(*bitmapOf(first), camera, 0, MONO);
  const auto secondImage = factory->createImage(*bitmapOf(second), camera, 0, MONO);
  const auto repeatImage = factory->createImage(*bitmapOf(again), camera, 0, MONO);

  std::vector<Feature::Point> corners;
  // The empty list means that there are no tracked points to keep away from. The 10 is the
  // distance in pixels that new corners must keep from such points.
  firstImage->detectFeatures({}, 10, corners, nullptr);
  ASSERT_GT(corners.size(), 50u);
  EXPECT_LE(corners.size(), static_cast<std::size_t>(parameters.tracker.maxTracks));
  // None near the tracked points.
  const std::vector<Feature::Point> tracked(corners.begin(), corners.begin() + 10);
  std::vector<Feature::Point> more;
  firstImage->detectFeatures(tracked, 10, more, nullptr);
  ASSERT_FALSE(more.empty());
  for (const Feature::Point &c : more) {
    for (const Feature::Point &t : tracked) {
      // The excluded area is a square: a corner is too near only if both offsets are below 10. One
      // that is 12 pixels off in x and 3 in y is allowed.
      EXPECT_FALSE(std::abs(c.x - t.x) < 10 && std::abs(c.y - t.y) < 10);
    }
  }
  // With sub-pixel refinement the corners leave the pixel grid.
  parameters.tracker.subPixelIterations = 5;
  const auto refining = Image::Factory::create(parameters);
  std::vector<Feature::Point> refined;
  refining->createImage(*bitmapOf(first), camera, 0, MONO)
      ->detectFeatures({}, 10, refined, nullptr);
  // Equal counts are needed before the two lists can be compared index by index.
  ASSERT_EQ(refined.size(), corners.size());
  int moved = 0;
  for (std::size_t i = 0; i < refined.size(); ++i) {
    // Each corner that differs in either coordinate adds one. Refinement may leave some corners
    // where they were, so only more than half have to move.
    moved += refined[i].x != corners[i].x || refined[i].y != corners[i].y;
  }
  EXPECT_GT(moved, static_cast<int>(corners.size()) / 2);

  std::vector<Feature::Point> points;
  std::vector<int> status;
  // Called on the later image with the earlier one as argument: corners are positions in the first
  // view, and points receives their positions in the second, index by index.
  secondImage->trackFrom(*firstImage, corners, points, status, false, -1);
  ASSERT_EQ(points.size(), corners.size());
  int good = 0;
  for (std::size_t i = 0; i < corners.size(); ++i) {
    // Status 1 marks a followed point. A corner at (40, 40) counts as good if it lands within 0.1
    // of (43, 42) on each axis.
    good += status[i] == 1 && std::abs(points[i].x - corners[i].x - 3) < 0.1 &&
            std::abs(points[i].y - corners[i].y - 2) < 0.1;
  }
  // Corners close to the right or lower border leave the second view, so a tenth may fail. The
  // division is in integers: of 55 corners, at least 50 must be good.
  EXPECT_GT(good, static_cast<int>(corners.size()) * 9 / 10);

  EXPECT_TRUE(secondImage->differsFrom(*firstImage));
  EXPECT_FALSE(repeatImage->differsFrom(*firstImage));
}

// The flat-image test of the duplicate check, through the parameters.
TEST(ImageFactory, FlatImagesCountAsRepeatsWhenAsked) {
  odometry::Parameters parameters;
  const auto camera = makePinhole(400.0, 320, 240);
  cv::Mat textured = texture(320, 240);
  cv::Mat flat(240, 320, CV_8UC1, cv::Scalar(40));
  for (const bool reject : {false, true}) {
    parameters.tracker.flatFramesAreDuplicates = reject;
    const auto factory = Image::Factory::create(parameters);
    // The previous image is textured, so the pixels clearly differ from the flat one. Only the
    // flat-image rule can turn the second image into a repeat.
    const auto previous = factory->createImage(*bitmapOf(textured), camera, 0, MONO);
    const auto current = factory->createImage(*bitmapOf(flat), camera, 0, MONO);
    EXPECT_EQ(current->differsFrom(*previous), !reject);
  }
}

// A minimal image of another kind.
class ForeignImage : public Image {
 public:
  // The size equals that of the camera image in the test below, so the two differ in kind and not
  // in dimensions.
  ForeignImage() : Image(320, 240, 0) {}
  void detectFeatures(const std::vector<Feature::Point> &, int, std::vector<Feature::Point> &,
                      tracker::TrackerVisualization *) override {}
  void trackFrom(const Image &, const std::vector<Feature::Point> &, std::vector<Feature::Point> &,
                 std::vector<int> &, bool, int) override {}
  float getDepth(const Feature::Point &) const override { return -1.0f; }
  bool hasBitmap() const override { return false; }
  bool isPreTracked() const override { return true; }
  bool isPlainCameraImage() const override { return false; }
  bool differsFrom(const Image &) const override { return true; }
  // A reference needs an object behind it even though hasBitmap answers false, so the member holds
  // an empty bitmap instead of a null pointer.
  const util::Bitmap &getBitmap() const override { return *bitmap; }
  std::shared_ptr<const Camera> getCamera() const override { return nullptr; }
  std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return nullptr; }
  void visualize(cv::Mat &, int) const override {}
  std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createEmpty();
};

TEST(ImageFactory, CameraImagesRefuseImagesOfAnotherKind) {
  const odometry::Parameters parameters;
  const auto factory = Image::Factory::create(parameters);
  cv::Mat pixels = texture(320, 240);
  const auto image = factory->createImage(*bitmapOf(pixels), makePinhole(400.0, 320, 240), 0, MONO);
  const ForeignImage foreign;
  std::vector<Feature::Point> points;
  std::vector<int> status;
  // The parameter type accepts any Image, so the kind can only be checked at run time. Tracking
  // and comparing each do so with a message of their own.
  EXPECT_EQ(errorOf([&] {
              image->trackFrom(foreign, {{10, 10}}, points, status, false, -1);
            }),
            "Quorvex error: A camera image cannot track from an image of another kind.");
  EXPECT_EQ(errorOf([&] { image->differsFrom(foreign); }),
            "Quorvex error: A camera image cannot compare with an image of another kind.");
}

TEST(ImageFactory, StereoDepthOfCameraImages) {
  odometry::Parameters parameters;
  // The pair arrives rectified.
  parameters.tracker.skipTrackerUndistortion = true;
  const auto camera = makePinhole();
  const cv::Mat scene = texture(649, 480);
  // The scene is 640 + 9 columns wide. Scene column 109 is at x = 109 on the left and x = 100 on
  // the right, so the disparity is 9 everywhere the views overlap.
  cv::Mat left = scene.colRange(0, 640).clone();
  cv::Mat right = scene.colRange(9, 649).clone();
  const auto factory = Image::Factory::create(parameters);
  auto images =
      factory->createStereoImages(*bitmapOf(left), *bitmapOf(right), camera, camera, STEREO);
  auto &first = images.first;
  auto &second = images.second;
  EXPECT_EQ(first->cameraIndex, 0);
  EXPECT_EQ(second->cameraIndex, 1);
  EXPECT_EQ(cv::norm(first->getBitmap().asOpenCvMat(), left, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(second->getBitmap().asOpenCvMat(), right, cv::NORM_INF), 0.0);
  EXPECT_EQ(first->getCamera(), camera);

  // Before stereo depth: a depth frame without a depth bitmap.
  EXPECT_FALSE(first->hasDepth());
  EXPECT_EQ(first->getDepthFrame(), nullptr);
  EXPECT_EQ(first->getSharedDepthBitmap(), nullptr);
  cv::Mat out;
  // Without depth there is nothing to draw, and the output must stay empty instead of being filled
  // with a blank picture.
  first->visualize(out, 2);
  EXPECT_TRUE(out.empty());

  first->computeStereoDepth(*second);
  ASSERT_TRUE(first->hasDepth());
  ASSERT_NE(first->getDepthFrame(), nullptr);
  const auto disparity = first->getSharedDepthBitmap();
  // A second call must keep the bitmap that the first one made, so pointers handed out earlier
  // still match the image.
  first->computeStereoDepth(*second);
  EXPECT_EQ(first->getSharedDepthBitmap(), disparity);
  // A camera image still reports no depth scale.
  EXPECT_EQ(errorOf([&] { first->getDepthScale(); }),
            "Quorvex error: Depth image not supported. Check that getSharedDepthBitmap() exists "
            "first");

  // Depth from the 9-pixel disparity and the rectified focal length.
  const auto rectifier = tracker::StereoRectifier::create(640, 480, camera->definition(),
                                                          camera->definition(), STEREO, parameters);
  // Rectification may choose a focal length other than the input camera's, so the expected depth
  // uses the rectified one.
  const double focal = rectifier->rectifiedCameras()[0]->definition().focalLengthX;
  int valid = 0, good = 0;
  // The grid has 20 rows of 25 points, 500 in all, of which more than 400 must have depth. It
  // starts at x = 100 because points at the left edge have no partner: x = 5 would need column -4
  // of the right image.
  for (int y = 40; y < 440; y += 20) {
    for (int x = 100; x < 600; x += 20) {
      const float depth = first->getDepth({static_cast<float>(x), static_cast<float>(y)});
      // A depth of zero or less means that no match was found here. Such points are left out of
      // the accuracy share but lower the valid count.
      if (depth <= 0.0f) continue;
      ++valid;
      Eigen::Vector3f point;
      ASSERT_GT(static_cast<tracker::ImageWithDepthMap &>(*first).getPoint(x, y, point), 0.0f);
      // Depth is focal length times baseline over disparity. A focal length of 450, for example,
      // would give 450 * 0.1 / 9 = 5, and the point's z may be off by less than 0.05.
      good += std::abs(point.z() - focal * 0.1 / 9) < 0.05;
    }
  }
  EXPECT_GT(valid, 400);
  EXPECT_GT(good, valid * 95 / 100);

  first->visualize(out, 2);
  ASSERT_EQ(out.type(), CV_8UC4);
  ASSERT_EQ(out.size(), cv::Size(640, 480));
  // Cloned because the next call may draw into the same buffer, and a plain assignment would share
  // it.
  const cv::Mat disparityPicture = out.clone();
  first->visualize(out, 3);
  EXPECT_NE(cv::norm(out, disparityPicture, cv::NORM_INF), 0.0);
  const cv::Mat depthPicture = out.clone();
  // These kinds must leave the same picture in the output as kind 3 does.
  for (const int kind : {0, 1, 4}) {
    first->visualize(out, kind);
    EXPECT_EQ(cv::norm(out, depthPicture, cv::NORM_INF), 0.0);
  }

  // Stereo depth needs undistortion or rectified input.
  const odometry::Parameters plain;
  const auto plainFactory = Image::Factory::create(plain);
  auto pair =
      plainFactory->createStereoImages(*bitmapOf(left), *bitmapOf(right), camera, camera, STEREO);
  // Only the start of the message is compared, which leaves the rest of its text open.
  EXPECT_THAT(errorOf([&] { pair.first->computeStereoDepth(*pair.second); }),
              testing::StartsWith("Quorvex error: x:"));
}

}  // namespace

}  // namespace image_factory_test
