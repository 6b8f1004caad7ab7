// The tracker's view of one camera frame. The API builds the images of a
// frame set through an image factory; the tracker then works only through
// this interface: new corners, the positions of the previous image's points
// in this one, stereo depth, the duplicate test and the pixels, depth and
// cameras.
//
// Three layers: Image (the operations and what every image carries),
// CpuImage (pixels in main memory) and ImageWithDepthMap (a CPU image owning
// a pooled depth frame, to which it forwards every depth query).
//
// Images are built and used on the one thread that feeds frames and runs the
// tracker; after tracking they are only read.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "quorvex/bitmap.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/tracking/feature.hpp"

namespace cv {
class Mat;
}

namespace odometry {
struct Parameters;
}

namespace quorvex {
class Frontend;
}

namespace util {
class Bitmap;
}

namespace tracker {

struct TrackerVisualization;

class Image {
 public:
  class Factory;
  class PreTrackedFactory;
  class RGBDFactory;
  class FrontendFactory;

  Image(std::uint32_t width, std::uint32_t height, int cameraIndex);
  Image(const Image &) = delete;
  Image &operator=(const Image &) = delete;

  // New corners away from the points already tracked in this image (none
  // within `radius` pixels). `visualization` may be null.
  virtual void detectFeatures(const std::vector<Feature::Point> &tracked, int radius,
                              std::vector<Feature::Point> &corners,
                              TrackerVisualization *visualization) = 0;

  // Follows `previousPoints` of `previous` into this image: one position and
  // one status per point (1 tracked, another feature status when lost).
  // `points` holds initial guesses when useInitialFlow is set. iterations >= 1
  // overrides the flow's iteration limit, -1 keeps it.
  virtual void trackFrom(const Image &previous, const std::vector<Feature::Point> &previousPoints,
                         std::vector<Feature::Point> &points, std::vector<int> &status,
                         bool useInitialFlow, int iterations) = 0;

  // Stereo depth against the second image of a pair; by default nothing.
  virtual void computeStereoDepth(const Image &second);

  virtual bool hasDepth() const;
  // The depth frame's point cloud; images without one fail an internal check.
  virtual const util::PointCloud &getPointCloud() const;
  // Distance in metres from the camera centre; <= 0 when there is none.
  virtual float getDepth(const Feature::Point &pixel) const = 0;

  virtual ~Image();

  virtual bool hasBitmap() const = 0;
  // Features were supplied with the frame.
  virtual bool isPreTracked() const = 0;
  // Made from a camera bitmap by the image factory or the front-end factory.
  virtual bool isPlainCameraImage() const = 0;
  // False when this image repeats the previous one.
  virtual bool differsFrom(const Image &previous) const = 0;
  virtual const util::Bitmap &getBitmap() const = 0;
  // Fails "This image type doesn't support bitmap!" unless the kind has one.
  virtual std::shared_ptr<const util::Bitmap> getSharedBitmap() const;
  virtual std::shared_ptr<const util::Bitmap> getColorBitmap() const;
  virtual void setColorBitmap(std::shared_ptr<const util::Bitmap> bitmap);
  // Empty when there is no depth bitmap.
  virtual std::shared_ptr<const util::Bitmap> getSharedDepthBitmap() const;
  // Metres per depth unit; fails unless the kind reports one.
  virtual double getDepthScale() const;
  virtual std::shared_ptr<const Camera> getCamera() const = 0;
  virtual std::shared_ptr<const Camera> getDepthCamera() const;
  virtual std::shared_ptr<DepthFrame> getDepthFrame() const = 0;
  // Draws one of the kind's visualisations into `out`; kinds it does not know
  // leave `out` unchanged.
  virtual void visualize(cv::Mat &out, int kind) const = 0;

  const std::uint32_t width;
  const std::uint32_t height;
  // 0 for a single camera and the first of a pair, 1 for the second.
  const int cameraIndex;

 private:
  // Colour copy of the input frame, attached by the API.
  std::shared_ptr<const util::Bitmap> colorBitmap_;
};

class CpuImage : public Image {
 public:
  using Image::Image;

  // The grey pixels the tracker works on.
  virtual const cv::Mat &getMat() const = 0;
};

class ImageWithDepthMap : public CpuImage {
 public:
  // What the images of one factory share: parameters, extrinsics, the
  // transform to the second camera and the depth-frame pool.
  using SharedDataBase = DepthFrameSharedData<DepthFrame>;

  // Takes a depth frame from the shared pool and configures it for this
  // image; an empty depthCamera means the camera. The shared data must hold
  // at least one IMU-to-camera matrix (std::out_of_range otherwise) and
  // outlive the image.
  ImageWithDepthMap(std::uint32_t width, std::uint32_t height, int cameraIndex,
                    std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
                    double depthScale, bool aligned, SharedDataBase &sharedData);
  ~ImageWithDepthMap() override;

  bool hasDepth() const override;
  const util::PointCloud &getPointCloud() const override;
  float getDepth(const Feature::Point &pixel) const override;
  std::shared_ptr<const util::Bitmap> getSharedDepthBitmap() const override;
  double getDepthScale() const override;
  std::shared_ptr<const Camera> getCamera() const override;
  std::shared_ptr<const Camera> getDepthCamera() const override;
  // The depth frame once it holds a depth bitmap, else empty.
  std::shared_ptr<DepthFrame> getDepthFrame() const override;

  // The point at a pixel of this image (rescaled to the depth map when the
  // sizes differ); returns its squared length, -1 when there is none.
  virtual float getPoint(int x, int y, Eigen::Vector3f &point) const;
  // The point at a pixel of the depth map.
  virtual float getPointAtDepthPixel(int x, int y, Eigen::Vector3f &point) const;

  const std::shared_ptr<DepthFrame> depthFrame;
  SharedDataBase *const sharedData;
};

// Reprojection of first-view points into the second view through the first
// image's depth (see the DepthPointSource form).
void trackByDepthReprojection(const ImageWithDepthMap &first,
                              const std::vector<Feature::Point> &points,
                              std::vector<Feature::Point> &secondPoints,
                              std::vector<std::int32_t> &statuses);

// Turns camera bitmaps into tracker images: checks the colour format,
// converts or copies the pixels into pooled 8-bit grey buffers, undistorts
// when configured, and wraps the result in a camera image. The first bitmap
// fixes the configuration for the factory's life: mono or stereo, the image
// size and every shared resource. Images must not outlive their factory.
//
// colorFormat tells the channel order of 3- and 4-channel input; NONE takes
// the bitmap's own report (which is RGB or RGBA for 8-bit colour bitmaps).
class Image::Factory {
 public:
  virtual ~Factory();

  virtual std::unique_ptr<Image> createImage(
      const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera, int cameraIndex,
      const std::vector<Eigen::Matrix4d> &extrinsics,
      quorvex::ColorFormat colorFormat = quorvex::ColorFormat::NONE) = 0;

  // The second image is built (and takes its buffer) first.
  virtual std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createStereoImages(
      const util::Bitmap &first, const util::Bitmap &second,
      std::shared_ptr<const Camera> firstCamera, std::shared_ptr<const Camera> secondCamera,
      const std::vector<Eigen::Matrix4d> &extrinsics,
      quorvex::ColorFormat colorFormat = quorvex::ColorFormat::NONE) = 0;

  // The grey (possibly undistorted) pixels of a bitmap for camera slot 0 or
  // 1, and the camera that describes them. When the factory neither copies
  // nor undistorts, the result views the caller's pixels, which must then
  // outlive it.
  virtual std::pair<std::shared_ptr<const util::Bitmap>, std::shared_ptr<const Camera>>
  prepareBitmap(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera, int slot,
                const std::vector<Eigen::Matrix4d> &extrinsics,
                quorvex::ColorFormat colorFormat = quorvex::ColorFormat::NONE) = 0;

  // The parameters must outlive the factory.
  static std::unique_ptr<Factory> create(const odometry::Parameters &parameters);
};

// Images of frames whose features were tracked outside the engine (by the
// caller or a device). Following a point of the previous primary image gives
// the position of the same feature id in this one, and detection hands out
// the features that no followed point claimed, so that the tracker's generic
// loop works unchanged. Every image reports camera index 0 and the first size
// given to the factory. Bitmaps are optional and only carried along; they are
// converted by an inner image factory. Images must not outlive the factory.
class Image::PreTrackedFactory {
 public:
  virtual ~PreTrackedFactory();

  // The primary image of a single camera.
  virtual std::unique_ptr<Image> createImage(int width, int height,
                                             const std::vector<Feature> &features,
                                             std::shared_ptr<const Camera> camera,
                                             const std::vector<Eigen::Matrix4d> &extrinsics) = 0;

  // Primary and second image of a stereo pair; the second image's positions
  // are the features' second points.
  virtual std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createStereoImages(
      int width, int height, const std::vector<Feature> &features,
      std::shared_ptr<const Camera> firstCamera, std::shared_ptr<const Camera> secondCamera,
      const util::Bitmap *firstBitmap, const util::Bitmap *secondBitmap,
      const std::vector<Eigen::Matrix4d> &extrinsics) = 0;

  // Primary image carrying a depth map, and the depth camera's image, whose
  // positions come from reprojection through the depth. An empty depthCamera
  // means the camera.
  virtual std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createDepthImages(
      int width, int height, const std::vector<Feature> &features,
      std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
      const util::Bitmap *depthBitmap, double depthScale, bool aligned,
      const std::vector<Eigen::Matrix4d> &extrinsics) = 0;

  // As createDepthImages, with the frame's pixels (and those of a second
  // view, carried by the depth camera's image).
  virtual std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createDepthImagesWithBitmaps(
      int width, int height, const std::vector<Feature> &features,
      std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
      const util::Bitmap *depthBitmap, const util::Bitmap *bitmap, const util::Bitmap *secondBitmap,
      double depthScale, bool aligned, const std::vector<Eigen::Matrix4d> &extrinsics) = 0;

  // The parameters must outlive the factory.
  static std::unique_ptr<PreTrackedFactory> create(const odometry::Parameters &parameters);
};

// Colour-plus-depth frames: a primary image for the colour camera, which
// detects and follows corners through an inner camera image and carries the
// depth map, and a secondary image for the depth camera, which follows the
// primary's points by reprojecting them through that depth map.
class Image::RGBDFactory {
 public:
  virtual ~RGBDFactory();

  // An empty depthCamera means the depth map is aligned with the colour
  // camera. The depth bitmap (one 16-bit channel, depthScale metres per unit)
  // is copied, so the caller may reuse it at once.
  virtual std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createImages(
      std::shared_ptr<const Camera> camera, const util::Bitmap &colorBitmap,
      std::shared_ptr<const Camera> depthCamera, const util::Bitmap &depthBitmap, double depthScale,
      const std::vector<Eigen::Matrix4d> &extrinsics) = 0;

  // `extrinsics` (IMU-to-camera, colour camera first) fix the transform into
  // the depth camera. The parameters must outlive the factory, the factory
  // its images.
  static std::unique_ptr<RGBDFactory> create(const odometry::Parameters &parameters,
                                             const std::vector<Eigen::Matrix4d> &extrinsics);
};

// Images whose corners and point following come from a caller's front end,
// which sees the grey pixels of an inner camera image.
class Image::FrontendFactory {
 public:
  virtual ~FrontendFactory();

  virtual std::unique_ptr<Image> createImage(const util::Bitmap &bitmap,
                                             std::shared_ptr<const Camera> camera, int cameraIndex,
                                             const std::vector<Eigen::Matrix4d> &extrinsics) = 0;

  // Takes the front end (which must not be null). The parameters must outlive
  // the factory, the factory its images.
  static std::unique_ptr<FrontendFactory> create(std::unique_ptr<quorvex::Frontend> frontend,
                                                 const odometry::Parameters &parameters);
};

}  // namespace tracker
