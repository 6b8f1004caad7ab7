// The image factory and its camera images.
#include <array>
#include <utility>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tracker/camera/stereo_disparity.hpp"
#include "tracker/camera/stereo_rectifier.hpp"
#include "tracker/camera/undistorter.hpp"
#include "tracker/image/image.hpp"
#include "tracker/image/image_helpers.hpp"
#include "tracker/image/image_pyramid.hpp"
#include "tracker/tracking/feature_detector.hpp"
#include "tracker/tracking/optical_flow.hpp"
#include "tracker/tracking/subpixel_adjuster.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

// The resources that every image of one factory shares.
struct SharedData : public ImageWithDepthMap::SharedDataBase {
  SharedData(const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &extrinsics)
      : ImageWithDepthMap::SharedDataBase(parameters, extrinsics) {}

  std::unique_ptr<FeatureDetector> featureDetector;
  // Null when subPixelIterations is below 1; detectFeatures then returns the detector's corners
  // unrefined.
  std::unique_ptr<SubPixelAdjuster> subPixelAdjuster;
  std::unique_ptr<ImagePyramid::Factory> pyramidFactory;
  std::unique_ptr<OpticalFlow> opticalFlow;
  // Exists for single-camera setups too, built there with an all-zero disparity-to-depth matrix.
  // Depth frames are handed a bare pointer to it, while ownership stays here.
  std::unique_ptr<StereoDisparity> stereoDisparity;
};

// A bitmap header over a matrix's pixels (no copy).
std::unique_ptr<util::Bitmap> viewOf(const cv::Mat &mat) {
  // Copying a cv::Mat copies only its header, which also drops the const. Writing through the
  // resulting bitmap therefore changes the source matrix.
  cv::Mat header = mat;
  return util::Bitmap::createReference(header);
}

// One camera frame with its pixels in memory. Detection, flow and stereo run on tools owned by the
// factory and reached by reference, so an image must not outlive the factory that made it.
class ImageImplementation final : public ImageWithDepthMap {
 public:
  // The bitmap is read for its size and its matrix before it is moved into bitmap_. Members
  // initialise in declaration order, so mat_ has to stay declared ahead of bitmap_; otherwise the
  // matrix would be taken from an empty pointer.
  ImageImplementation(SharedData &shared, std::shared_ptr<const util::Bitmap> bitmap,
                      std::shared_ptr<const Camera> camera, int cameraIndex)
      : ImageWithDepthMap(static_cast<std::uint32_t>(bitmap->getWidth()),
                          static_cast<std::uint32_t>(bitmap->getHeight()), cameraIndex, camera,
                          camera, 1.0, true, shared),
        shared_(shared),
        mat_(bitmap->asOpenCvMat()),
        bitmap_(std::move(bitmap)) {}

  // Detection runs first, then an optional refinement moves each corner in place. The refinement
  // keeps count and order: corner i before it is corner i after it.
  void detectFeatures(const std::vector<Feature::Point> &tracked, int radius,
                      std::vector<Feature::Point> &corners,
                      TrackerVisualization *visualization) final {
    shared_.featureDetector->detectInImage(*this, corners, tracked, radius, visualization);
    if (!shared_.subPixelAdjuster || corners.empty()) return;
    scratch_.clear();
    for (const Feature::Point &c : corners) scratch_.emplace_back(c.x, c.y);
    // The adjuster works on cv::Point2f, so the corners travel through scratch_ and are copied
    // back by index. It must leave the number of points unchanged.
    shared_.subPixelAdjuster->adjust(mat_, scratch_);
    for (std::size_t i = 0; i < corners.size(); ++i) corners[i] = {scratch_[i].x, scratch_[i].y};
  }

  // Flow runs from the previous image's pyramid to this one's. A pyramid is kept once built, so
  // over frames A, B, C the one made for B as the current image serves again when C tracks from B.
  void trackFrom(const Image &previous, const std::vector<Feature::Point> &previousPoints,
                 std::vector<Feature::Point> &points, std::vector<int> &status, bool useInitialFlow,
                 int iterations) final {
    const ImageImplementation &other = sameKind(previous, "track from");
    ensurePyramid();
    other.ensurePyramid();
    shared_.opticalFlow->compute(*other.pyramid_, *pyramid_, previousPoints, points, status,
                                 useInitialFlow, iterations);
  }

  void computeStereoDepth(const Image &second) final {
    const auto &tracker = shared_.parameters.tracker;
    QUORVEX_ASSERT(tracker.undistortImages || tracker.skipTrackerUndistortion);
    // Depth is computed once per image; a second call keeps the first result, even if it is given
    // another second image.
    if (getSharedDepthBitmap()) return;
    // Matching needs only pixels, not a pyramid, so another CpuImage type is accepted here, unlike
    // in trackFrom and differsFrom.
    const auto *secondCpu = dynamic_cast<const CpuImage *>(&second);
    if (!secondCpu) util::throwError("Stereo depth needs a second image with pixels in memory.");
    const auto left = viewOf(mat_);
    const auto right = viewOf(secondCpu->getMat());
    // The stored bitmap holds disparities, not distances. The StereoDisparity object goes along
    // with it because it holds the matrix that relates disparity to depth.
    depthFrame->setDepthBitmap(shared_.stereoDisparity->compute(*left, *right),
                               shared_.stereoDisparity.get());
  }

  bool hasBitmap() const final { return true; }
  bool isPreTracked() const final { return false; }
  bool isPlainCameraImage() const final { return true; }

  // The comparison uses the pyramid levels of both frames with the thresholds from the tracker
  // parameters. Any pyramid built here is reused by a later trackFrom.
  bool differsFrom(const Image &previous) const final {
    const ImageImplementation &other = sameKind(previous, "compare with");
    ensurePyramid();
    other.ensurePyramid();
    const auto &tracker = shared_.parameters.tracker;
    return differsFromPrevious(other.pyramid_->images(), pyramid_->images(),
                               tracker.duplicateFrameDifference, tracker.flatFrameMinGradient,
                               tracker.flatFramesAreDuplicates);
  }

  const util::Bitmap &getBitmap() const final { return *bitmap_; }
  std::shared_ptr<const util::Bitmap> getSharedBitmap() const final { return bitmap_; }

  // A camera image reports no depth scale, although it has a depth frame.
  double getDepthScale() const final { return Image::getDepthScale(); }

  void visualize(cv::Mat &out, int kind) const final {
    // Kind 2 draws disparity and kind 3 draws depth. For another kind, or before
    // computeStereoDepth has stored a result, out is left untouched.
    if (kind != 2 && kind != 3) return;
    const std::shared_ptr<const util::Bitmap> disparity = getSharedDepthBitmap();
    if (!disparity) return;
    out.create(static_cast<int>(height), static_cast<int>(width), CV_8UC4);
    // The header shares the pixels just allocated for out, so drawing into the output bitmap fills
    // the caller's matrix. It must be taken after create, which may replace the buffer.
    cv::Mat header = out;
    const auto output = util::Bitmap::createReference(header);
    if (kind == 2) {
      shared_.stereoDisparity->visualizeDisparity(*disparity, *output);
    } else {
      shared_.stereoDisparity->visualizeDepth(*disparity, *output);
    }
  }

  const cv::Mat &getMat() const final { return mat_; }

 private:
  // The other image as a camera image: flow and the duplicate test read its
  // pyramid, which only camera images have.
  static const ImageImplementation &sameKind(const Image &image, const char *what) {
    // The pointer form of dynamic_cast gives null on a mismatch, which allows an error naming the
    // attempted operation, such as "cannot track from".
    const auto *camera = dynamic_cast<const ImageImplementation *>(&image);
    if (!camera) util::throwError("A camera image cannot %s an image of another kind.", what);
    return *camera;
  }

  // Const because trackFrom and differsFrom also call it on the previous image, which they only
  // see as const; pyramid_ is mutable for this reason.
  void ensurePyramid() const {
    if (!pyramid_) pyramid_ = shared_.pyramidFactory->buildFromMat(mat_);
  }

  SharedData &shared_;
  cv::Mat mat_;
  // Built on first use by flow or the duplicate test.
  mutable std::shared_ptr<ImagePyramid> pyramid_;
  // Keeps a pooled buffer in use while the image lives.
  std::shared_ptr<const util::Bitmap> bitmap_;
  // Corner positions during sub-pixel refinement; a member so that its capacity is reused between
  // calls.
  std::vector<cv::Point2f> scratch_;
};

// The first accepted image configures the factory through initialize: input size, undistortion,
// buffers and shared tools. Later images reuse that setup and must have the same size. A non-null
// sharedData_ marks the factory as configured.
class FactoryImplementation final : public Image::Factory {
 public:
  explicit FactoryImplementation(const odometry::Parameters &parameters)
      : parameters_(parameters) {}

  // A single image goes through slot 0 whatever its cameraIndex; the index is only recorded in the
  // image.
  std::unique_ptr<Image> createImage(const util::Bitmap &bitmap,
                                     std::shared_ptr<const Camera> camera, int cameraIndex,
                                     const std::vector<Eigen::Matrix4d> &extrinsics,
                                     quorvex::ColorFormat colorFormat) final {
    checkFormat(bitmap, colorFormat);
    checkCameraSize(bitmap, camera.get());
    // The camera is passed by reference here and moved only afterwards, since initialize still
    // reads its definition.
    if (!sharedData_) initialize(bitmap, camera, nullptr, extrinsics);
    auto prepared = prepareBitmap(bitmap, std::move(camera), 0, extrinsics, colorFormat);
    return std::make_unique<ImageImplementation>(*sharedData_, std::move(prepared.first),
                                                 std::move(prepared.second), cameraIndex);
  }

  // Both frames are checked before the setup, so a bad second frame cannot leave the factory
  // configured from the first one alone.
  std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createStereoImages(
      const util::Bitmap &first, const util::Bitmap &second,
      std::shared_ptr<const Camera> firstCamera, std::shared_ptr<const Camera> secondCamera,
      const std::vector<Eigen::Matrix4d> &extrinsics, quorvex::ColorFormat colorFormat) final {
    checkFormat(first, colorFormat);
    checkFormat(second, colorFormat);
    checkCameraSize(first, firstCamera.get());
    checkCameraSize(second, secondCamera.get());
    // Rectification is set up only if this is the factory's first image call. After an earlier
    // createImage or prepareBitmap the single-camera setup stays, and slot 1 has no undistorter.
    if (!sharedData_) initialize(first, firstCamera, secondCamera, extrinsics);
    auto preparedSecond =
        prepareBitmap(second, std::move(secondCamera), 1, extrinsics, colorFormat);
    std::unique_ptr<Image> secondImage = std::make_unique<ImageImplementation>(
        *sharedData_, std::move(preparedSecond.first), std::move(preparedSecond.second), 1);
    auto preparedFirst = prepareBitmap(first, std::move(firstCamera), 0, extrinsics, colorFormat);
    std::unique_ptr<Image> firstImage = std::make_unique<ImageImplementation>(
        *sharedData_, std::move(preparedFirst.first), std::move(preparedFirst.second), 0);
    return {std::move(firstImage), std::move(secondImage)};
  }

  // Turns an input frame into the bitmap and camera that tracking uses, in up to two steps:
  // conversion to a grey pooled buffer, then undistortion. It repeats the checks of the create
  // methods because it can also be called directly and may itself be the first call.
  std::pair<std::shared_ptr<const util::Bitmap>, std::shared_ptr<const Camera>> prepareBitmap(
      const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera, int slot,
      const std::vector<Eigen::Matrix4d> &extrinsics, quorvex::ColorFormat colorFormat) final {
    const quorvex::ColorFormat format = checkFormat(bitmap, colorFormat);
    checkCameraSize(bitmap, camera.get());
    if (!sharedData_) initialize(bitmap, camera, nullptr, extrinsics);
    if (slot != 0 && slot != 1) util::throwError("Invalid camera slot %d.", slot);
    const cv::Mat &source = bitmap.asOpenCvMat();
    // The pooled buffers, the undistorters and the stereo resources are all
    // made for the first image's size.
    if (source.cols != inputWidth_ || source.rows != inputHeight_) {
      util::throwError("The image factory was set up for %dx%d images, got %dx%d.", inputWidth_,
                       inputHeight_, source.cols, source.rows);
    }
    // Null when this slot's frames need no undistortion.
    Undistorter *undistorter = undistorters_[static_cast<std::size_t>(slot)].get();

    std::shared_ptr<const util::Bitmap> prepared;
    if (copyToFrameBuffer_) {
      currentBuffer_ = frameBufferPool_->next();
      // The conversion writes straight into the pooled buffer, which matches the input size, not
      // the undistorted size.
      if (!convertToGray(source, currentBuffer_->asOpenCvMat(), format)) {
        util::throwError("Input image has unsupported amount of channels");
      }
      prepared = currentBuffer_;
    } else if (!undistorter) {
      // Neither copied nor undistorted: the tracker reads the caller's grey
      // pixels directly.
      if (source.channels() != 1)
        util::throwError("Input image has unsupported amount of channels");
      prepared = viewOf(source);
    }

    if (undistorter) {
      // Without a grey copy, the undistorter reads the caller's bitmap directly.
      const util::Bitmap &input = prepared ? *prepared : bitmap;
      // Image and camera are replaced together: the undistorted pixels no longer fit the camera
      // passed in, so the caller must continue with the returned one.
      Undistorter::Result result = undistorter->undistort(input, camera);
      return {std::move(result.image), std::move(result.camera)};
    }
    // No undistorter works from the buffer on this path, so the factory drops its reference. The
    // returned bitmap holds its own and alone decides when the buffer is free again.
    currentBuffer_.reset();
    return {std::move(prepared), std::move(camera)};
  }

 private:
  // The colour format of the input, refused when the tracker cannot use it.
  // Checked before anything changes, so that a refused first image does not
  // configure the factory.
  static quorvex::ColorFormat checkFormat(const util::Bitmap &bitmap,
                                          quorvex::ColorFormat colorFormat) {
    const cv::Mat &mat = bitmap.asOpenCvMat();
    // Without a stated format, depth and channel count decide: 8-bit with 3 channels becomes RGB,
    // with 4 RGBA. 8-bit with one channel stays NONE and is accepted as grey. A single 16-bit
    // channel becomes GRAY16 and two 8-bit channels become YUYV, both refused below.
    if (colorFormat == quorvex::ColorFormat::NONE) {
      if (mat.depth() == CV_16U && mat.channels() == 1) colorFormat = quorvex::ColorFormat::GRAY16;
      if (mat.depth() == CV_8U && mat.channels() == 2) colorFormat = quorvex::ColorFormat::YUYV;
      if (mat.depth() == CV_8U && mat.channels() == 3) colorFormat = quorvex::ColorFormat::RGB;
      if (mat.depth() == CV_8U && mat.channels() == 4) colorFormat = quorvex::ColorFormat::RGBA;
    }
    if (colorFormat == quorvex::ColorFormat::GRAY16) {
      util::throwError("(Legacy) Tracker does not support 16 bit images.");
    }
    if (colorFormat == quorvex::ColorFormat::YUYV) {
      util::throwError("Legacy tracker does not support YUV images");
    }
    if (mat.empty()) util::throwError("Input image is empty.");
    const int channels = mat.channels();
    if (channels != 1 && channels != 3 && channels != 4) {
      util::throwError("Input image has unsupported amount of channels");
    }
    // The grey buffers and everything after them hold 8-bit values.
    if (mat.depth() != CV_8U) {
      util::throwError("Tracker supports 8-bit images only, got depth %d.", mat.depth());
    }
    return colorFormat;
  }

  // A frame must have the size its camera was calibrated for: the pooled
  // buffers, undistortion tables and detector grids are all made for the
  // first frame, and a mismatched frame would be tracked with the wrong
  // intrinsics. Checked before anything is allocated.
  static void checkCameraSize(const util::Bitmap &bitmap, const Camera *camera) {
    // A missing camera passes here; initialize refuses it if this is the first image.
    if (!camera) return;
    int width = 0, height = 0;
    camera->imageSize(width, height);
    // A camera without a positive image size gives nothing to compare against, so the frame is
    // accepted.
    if (width <= 0 || height <= 0) return;
    if (bitmap.getWidth() != width || bitmap.getHeight() != height) {
      util::throwError("A %dx%d frame does not match its camera, calibrated for %dx%d images.",
                       bitmap.getWidth(), bitmap.getHeight(), width, height);
    }
  }

  // Builds everything in dependency order: undistorters first, then the output size they produce,
  // then the tools made for that size. A null second camera selects the single-camera setup.
  void initialize(const util::Bitmap &bitmap, const std::shared_ptr<const Camera> &firstCamera,
                  const std::shared_ptr<const Camera> &secondCamera,
                  const std::vector<Eigen::Matrix4d> &extrinsics) {
    const auto &tracker = parameters_.tracker;
    const int w = bitmap.getWidth();
    const int h = bitmap.getHeight();
    if (!firstCamera) util::throwError("The image factory needs the camera of its first image.");
    Eigen::Matrix4d stereoMatrix = Eigen::Matrix4d::Zero();
    // An earlier attempt may have thrown after creating undistorters; clearing both slots keeps
    // them out of this one.
    undistorters_[0].reset();
    undistorters_[1].reset();
    if (secondCamera) {
      // Each slot gets an undistorter for its rectified camera, so that both output images share
      // the geometry stereo matching relies on.
      rectifier_ = StereoRectifier::create(w, h, firstCamera->definition(),
                                           secondCamera->definition(), extrinsics, parameters_);
      const auto rectified = rectifier_->rectifiedCameras();
      for (std::size_t slot = 0; slot < 2; ++slot) {
        undistorters_[slot] = Undistorter::createForCamera(w, h, rectified[slot], tracker);
      }
      stereoMatrix = rectifier_->disparityToDepth();
    } else {
      const Camera::Definition definition = firstCamera->definition();
      // Only a pinhole camera with an empty coefficient list skips undistortion. A list of zeros,
      // such as {0, 0, 0}, is not empty and still gets an undistorter.
      if (definition.model != CameraModel::PINHOLE || !definition.distortionCoefficients.empty()) {
        undistorters_[0] = Undistorter::create(
            w, h, static_cast<float>(firstCamera->meanFocalLength()), tracker, false);
      }
    }

    int outputWidth = w, outputHeight = h;
    // Detector and disparity work on undistorted pixels. If a 640x480 input became 800x600, they
    // would be made for 800x600 while the buffer pool stays at 640x480.
    if (undistorters_[0]) undistorters_[0]->outputCamera()->imageSize(outputWidth, outputHeight);

    auto shared = std::make_unique<SharedData>(parameters_, extrinsics);
    shared->featureDetector =
        FeatureDetector::create(outputWidth, outputHeight, tracker, nullptr, 0);
    if (tracker.subPixelIterations >= 1) {
      shared->subPixelAdjuster = SubPixelAdjuster::create(tracker);
    }
    shared->pyramidFactory = ImagePyramid::Factory::create(tracker);
    shared->opticalFlow = OpticalFlow::create(tracker);
    shared->stereoDisparity = StereoDisparity::create(outputWidth, outputHeight, stereoMatrix);

    // The buffers hold the converted input, before any undistortion.
    frameBufferPool_ = std::make_unique<util::Allocator<util::Bitmap>>(
        [w, h] { return util::Bitmap::create(w, h, 1, util::Bitmap::DataType::UINT8); },
        "image frame buffer", 0);
    inputWidth_ = w;
    inputHeight_ = h;
    // Grey input with an undistorter is the one case without a copy, because undistortion already
    // yields a new image. Colour input needs the grey conversion, and grey input without an
    // undistorter is copied so that the image does not depend on the caller's pixels.
    if (bitmap.getChannelCount() != 1 || !undistorters_[0]) copyToFrameBuffer_ = true;
    // Done last: if a step above throws, sharedData_ stays null and the next image starts the
    // setup again.
    sharedData_ = std::move(shared);
  }

  std::unique_ptr<SharedData> sharedData_;
  // A reference to the caller's parameters, which must outlive the factory.
  const odometry::Parameters &parameters_;
  std::unique_ptr<util::Allocator<util::Bitmap>> frameBufferPool_;
  // The buffer most recently filled, kept while an undistorter works from it.
  std::shared_ptr<util::Bitmap> currentBuffer_;
  // Set by the first image and never cleared.
  bool copyToFrameBuffer_ = false;
  // Indexed by camera slot; a single-camera setup fills at most slot 0.
  std::array<std::unique_ptr<Undistorter>, 2> undistorters_;
  std::unique_ptr<StereoRectifier> rectifier_;
  // Size of the first image before undistortion; zero until the factory is configured.
  int inputWidth_ = 0;
  int inputHeight_ = 0;
};

}  // namespace

Image::Factory::~Factory() = default;

std::unique_ptr<Image::Factory> Image::Factory::create(const odometry::Parameters &parameters) {
  return std::make_unique<FactoryImplementation>(parameters);
}

}  // namespace tracker
