// Colour-plus-depth images: a primary image for the colour camera that
// detects and follows corners through an inner camera image and carries the
// depth map, and a secondary image for the depth camera whose points come
// from reprojecting the primary's points through that depth map.
#include <memory>
#include <utility>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tracker/image/image.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

// Common part of both images of a pair. Pixel queries go to the shared inner image, so the
// secondary also shows the colour camera's pixels, while the depth side comes from
// ImageWithDepthMap. How points are found and followed is left to the two subclasses.
class RGBDBase : public ImageWithDepthMap {
 public:
  // `inner` is the primary's camera image; the secondary shares it, so that
  // its pixels stay valid for as long as either image lives.
  RGBDBase(std::uint32_t width, std::uint32_t height, int cameraIndex,
           std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
           double depthScale, bool aligned, SharedDataBase &shared, int frameCount,
           std::shared_ptr<CpuImage> inner)
      : ImageWithDepthMap(width, height, cameraIndex, std::move(camera), std::move(depthCamera),
                          depthScale, aligned, shared),
        frameCount(frameCount),
        inner(std::move(inner)) {}

  bool isPreTracked() const final { return false; }
  bool isPlainCameraImage() const final { return false; }

  const util::Bitmap &getBitmap() const final { return inner->getBitmap(); }
  std::shared_ptr<const util::Bitmap> getSharedBitmap() const final {
    return inner->getSharedBitmap();
  }
  void visualize(cv::Mat &out, int kind) const final { inner->visualize(out, kind); }
  const cv::Mat &getMat() const final { return inner->getMat(); }

  // Which frame of its factory the image belongs to (0, 1, 2, ...).
  const int frameCount;
  const std::shared_ptr<CpuImage> inner;

 protected:
  // Gives access to the other image's `inner`. A primary and a secondary both pass, since both
  // derive from RGBDBase; any other image ends in an error that names the attempted action.
  static const RGBDBase &sameKind(const Image &image, const char *what) {
    const auto *rgbd = dynamic_cast<const RGBDBase *>(&image);
    if (!rgbd)
      util::throwError("A colour-plus-depth image cannot %s an image of another kind.", what);
    return *rgbd;
  }
};

class RGBDPrimary final : public RGBDBase {
 public:
  using RGBDBase::RGBDBase;

  void detectFeatures(const std::vector<Feature::Point> &tracked, int radius,
                      std::vector<Feature::Point> &corners,
                      TrackerVisualization *visualization) override {
    inner->detectFeatures(tracked, radius, corners, visualization);
  }

  void trackFrom(const Image &previous, const std::vector<Feature::Point> &previousPoints,
                 std::vector<Feature::Point> &points, std::vector<int> &status, bool useInitialFlow,
                 int iterations) override {
    // Both sides are unwrapped, so the inner image is handed another camera image and not the
    // colour-plus-depth wrapper around it.
    inner->trackFrom(*sameKind(previous, "track from").inner, previousPoints, points, status,
                     useInitialFlow, iterations);
  }

  bool hasBitmap() const override { return true; }

  bool differsFrom(const Image &previous) const override {
    return inner->differsFrom(*sameKind(previous, "compare with").inner);
  }
};

// Holds no search of its own: its points exist only as the result of trackFrom on the primary, so
// detection is an internal error.
class RGBDSecondary final : public RGBDBase {
 public:
  using RGBDBase::RGBDBase;

  void detectFeatures(const std::vector<Feature::Point> &, int, std::vector<Feature::Point> &,
                      TrackerVisualization *) override {
    util::throwInternalError(__LINE__);
  }

  // `previous` is the primary of the same frame; nothing is searched in the
  // depth camera's image.
  void trackFrom(const Image &previous, const std::vector<Feature::Point> &previousPoints,
                 std::vector<Feature::Point> &points, std::vector<int> &status, bool,
                 int) override {
    // The cast asks for the primary itself, so another secondary is refused although it shares the
    // base class. Only the type is checked here, not the frame number.
    const auto *primary = dynamic_cast<const RGBDPrimary *>(&previous);
    if (!primary) {
      util::throwError("A depth-camera image follows only the colour image of its own kind.");
    }
    trackByDepthReprojection(*primary, previousPoints, points, status);
  }

  bool hasBitmap() const override { return false; }
  // Never reports a duplicate; a real comparison of pixels is made only by the primary.
  bool differsFrom(const Image &) const override { return true; }
};

// Makes the two images of a frame together. The extrinsics given to the constructor go to the
// shared depth data, those given to createImages only to the inner image factory.
class RGBDFactoryImplementation final : public Image::RGBDFactory {
 public:
  RGBDFactoryImplementation(const odometry::Parameters &parameters,
                            const std::vector<Eigen::Matrix4d> &extrinsics)
      : imageFactory_(Image::Factory::create(parameters)),
        sharedData_(std::make_unique<ImageWithDepthMap::SharedDataBase>(parameters, extrinsics)) {}

  std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createImages(
      std::shared_ptr<const Camera> camera, const util::Bitmap &colorBitmap,
      std::shared_ptr<const Camera> depthCamera, const util::Bitmap &depthBitmap, double depthScale,
      const std::vector<Eigen::Matrix4d> &extrinsics) override {
    // Ownership moves into a shared pointer because both images of the pair will hold the inner
    // image. The cast yields null for another image class, which the assertion below catches.
    const std::shared_ptr<CpuImage> inner = std::dynamic_pointer_cast<CpuImage>(
        std::shared_ptr<Image>(imageFactory_->createImage(colorBitmap, camera, 0, extrinsics)));
    QUORVEX_ASSERT(inner);

    // Taken once per pair, so both images carry the same number; an inner image that fails to
    // build uses none up.
    const int index = count_++;
    // Without a depth camera the depth map counts as aligned with the colour image, and the
    // secondary then takes the colour camera as its own.
    const bool aligned = !depthCamera;
    const std::shared_ptr<const Camera> secondCamera = aligned ? camera : depthCamera;
    auto primary =
        std::make_unique<RGBDPrimary>(inner->width, inner->height, 0, camera, depthCamera,
                                      depthScale, aligned, *sharedData_, index, inner);
    // Only the primary receives a depth map; it must be in place before the secondary's trackFrom
    // reprojects points through it.
    primary->depthFrame->setDepthBitmap(sharedData_->copyDepthImage(depthBitmap), nullptr);
    // Width and height are those of the colour image, whatever the size of the depth bitmap. No
    // depth map is set on this image, so the scale of 1.0 converts no readings here.
    auto secondary =
        std::make_unique<RGBDSecondary>(inner->width, inner->height, 1, secondCamera, secondCamera,
                                        1.0, true, *sharedData_, index, inner);
    return {std::move(primary), std::move(secondary)};
  }

 private:
  int count_ = 0;
  const std::unique_ptr<Image::Factory> imageFactory_;
  // Separate from the inner factory's own; released before it.
  const std::unique_ptr<ImageWithDepthMap::SharedDataBase> sharedData_;
};

}  // namespace

Image::RGBDFactory::~RGBDFactory() = default;

std::unique_ptr<Image::RGBDFactory> Image::RGBDFactory::create(
    const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &extrinsics) {
  return std::make_unique<RGBDFactoryImplementation>(parameters, extrinsics);
}

}  // namespace tracker
