/*
 * Supplies the default answers for images without depth or a shared bitmap, and the image kind
 * that does have depth. The latter takes a depth frame from the shared pool when constructed,
 * configures it with cameras, scale and extrinsics, and then forwards its depth queries to it.
 * Reprojection between two views uses that same depth frame together with the factory's shared
 * data, which the image only points to.
 */
#include "tracker/image/image.hpp"

#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace tracker {

Image::Image(std::uint32_t width, std::uint32_t height, int cameraIndex)
    : width(width), height(height), cameraIndex(cameraIndex) {}

Image::~Image() = default;

void Image::computeStereoDepth(const Image &) {}

bool Image::hasDepth() const { return false; }

// There is no cloud to return a reference to, so the call fails; hasDepth tells beforehand.
const util::PointCloud &Image::getPointCloud() const { util::throwInternalError(__LINE__); }

std::shared_ptr<const util::Bitmap> Image::getSharedBitmap() const {
  util::throwError("This image type doesn't support bitmap!");
}

std::shared_ptr<const util::Bitmap> Image::getColorBitmap() const { return colorBitmap_; }

// Shares ownership, so the colour pixels live at least as long as the image holds them. An empty
// pointer removes the copy.
void Image::setColorBitmap(std::shared_ptr<const util::Bitmap> bitmap) {
  colorBitmap_ = std::move(bitmap);
}

// Empty is the signal that getDepthScale must not be called, since its default throws.
std::shared_ptr<const util::Bitmap> Image::getSharedDepthBitmap() const { return nullptr; }

double Image::getDepthScale() const {
  util::throwError("Depth image not supported. Check that getSharedDepthBitmap() exists first");
}

std::shared_ptr<const Camera> Image::getDepthCamera() const { return nullptr; }

ImageWithDepthMap::ImageWithDepthMap(std::uint32_t width, std::uint32_t height, int cameraIndex,
                                     std::shared_ptr<const Camera> camera,
                                     std::shared_ptr<const Camera> depthCamera, double depthScale,
                                     bool aligned, SharedDataBase &shared)
    : CpuImage(width, height, cameraIndex),
      depthFrame(shared.depthFramePool.next()),
      sharedData(&shared) {
  const std::vector<Eigen::Matrix4d> &extrinsics = shared.imuToCameras;
  // This must come before the camera is moved into configure below, or the fallback would copy an
  // empty pointer.
  if (!depthCamera) depthCamera = camera;
  // The first matrix is required, and at() throws when the list is empty. The second is optional:
  // with a single matrix, configure receives a null pointer.
  depthFrame->configure(static_cast<int>(width), static_cast<int>(height), depthScale, aligned,
                        std::move(camera), std::move(depthCamera), extrinsics.at(0),
                        extrinsics.size() >= 2 ? &extrinsics[1] : nullptr);
}

ImageWithDepthMap::~ImageWithDepthMap() = default;

bool ImageWithDepthMap::hasDepth() const { return depthFrame->hasDepth(); }

const util::PointCloud &ImageWithDepthMap::getPointCloud() const {
  return depthFrame->getPointCloud();
}

// The position is passed on as floats without rounding, so sub-pixel corners reach the depth frame
// unchanged.
float ImageWithDepthMap::getDepth(const Feature::Point &pixel) const {
  return depthFrame->getDepth(Eigen::Vector2f(pixel.x, pixel.y));
}

std::shared_ptr<const util::Bitmap> ImageWithDepthMap::getSharedDepthBitmap() const {
  return depthFrame->getSharedDepthBitmap();
}

double ImageWithDepthMap::getDepthScale() const { return depthFrame->getDepthScale(); }

std::shared_ptr<const Camera> ImageWithDepthMap::getCamera() const {
  return depthFrame->getCamera();
}

std::shared_ptr<const Camera> ImageWithDepthMap::getDepthCamera() const {
  return depthFrame->getDepthCamera();
}

// The image holds its depth frame from construction on, so a missing depth bitmap is what callers
// see as no depth frame. The camera getters answer from it regardless.
std::shared_ptr<DepthFrame> ImageWithDepthMap::getDepthFrame() const {
  if (!depthFrame->getSharedDepthBitmap()) return nullptr;
  return depthFrame;
}

// The result is a squared length while getDepth gives a distance: a point 2 m away yields 4 here
// and 2 there.
float ImageWithDepthMap::getPoint(int x, int y, Eigen::Vector3f &point) const {
  return depthFrame->getPointAtPixel(x, y, point);
}

float ImageWithDepthMap::getPointAtDepthPixel(int x, int y, Eigen::Vector3f &point) const {
  return depthFrame->getDepthPixelPoint(x, y, point);
}

void trackByDepthReprojection(const ImageWithDepthMap &first,
                              const std::vector<Feature::Point> &points,
                              std::vector<Feature::Point> &secondPoints,
                              std::vector<std::int32_t> &statuses) {
  trackByDepthReprojection(*first.depthFrame, *first.sharedData, points, secondPoints, statuses);
}

}  // namespace tracker
