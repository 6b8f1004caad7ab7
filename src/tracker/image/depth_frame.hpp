// Depth lookups for the pixels of a camera image: the distance at a pixel,
// the 3-D point seen at a pixel and a sampled point cloud with optional
// normals, from a 16-bit depth bitmap (or, for stereo depth, from a disparity
// image through the stereo disparity object).
//
// A depth bitmap registered to the queried image ("aligned") is read at the
// corresponding pixel; otherwise a query searches along the projection of the
// pixel's viewing ray into the depth image for the point where the depth
// surface crosses the ray.
//
// Depth frames are pooled and reused: configure() starts a new cycle and
// setDepthBitmap() supplies its data.
#pragma once

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/camera/camera.hpp"
#include "tracker/image/depth_image_data.hpp"
#include "util/point_cloud.hpp"

namespace odometry {
struct Parameters;
}

namespace util {
class Bitmap;
}

namespace tracker {

class Frame;
class StereoDisparity;

class DepthFrame : public DepthPointSource {
 public:
  ~DepthFrame() override;

  // Starts a new cycle for images of width x height whose depth bitmap holds
  // depthScale metres per unit. Drops the depth bitmap, the converter and the
  // cached cloud. Points of `camera` map into `depthCamera` by
  // imuToDepthCamera * imuToCamera^-1 (the identity without imuToDepthCamera).
  virtual void configure(int width, int height, double depthScale, bool aligned,
                         std::shared_ptr<const Camera> camera,
                         std::shared_ptr<const Camera> depthCamera,
                         const Eigen::Matrix4d &imuToCamera,
                         const Eigen::Matrix4d *imuToDepthCamera) = 0;

  // Without a converter the bitmap must hold one 16-bit unsigned channel. With
  // one, it is the converter's disparity image and every per-pixel lookup goes
  // through the converter, which must outlive this use.
  virtual void setDepthBitmap(std::shared_ptr<const util::Bitmap> bitmap,
                              const StereoDisparity *converter) = 0;

  // Distance in metres from the camera centre to the point at the pixel; -1
  // without depth there, 0 when an unaligned search cannot start. Callers treat
  // any value <= 0 as missing.
  virtual float getDepth(const Eigen::Vector2f &pixel) const = 0;

  // getPoint (of DepthPointSource) returns the squared distance of the point
  // written out, -1 without depth and 0 when an unaligned search cannot start.

  // Computed once per cycle and cached; the reference stays valid until the
  // next configure().
  virtual const util::PointCloud &getPointCloud() const = 0;

  virtual bool hasDepth() const = 0;
  virtual std::shared_ptr<const Camera> getCamera() const = 0;
  virtual std::shared_ptr<const util::Bitmap> getSharedDepthBitmap() const = 0;
  virtual double getDepthScale() const = 0;

  // The point at an integer pixel of the queried image (rescaled to the depth
  // bitmap when an aligned bitmap has another size); returns its squared
  // length, -1 when there is none.
  virtual float getPointAtPixel(int x, int y, Eigen::Vector3f &point) const = 0;

  // The point at an integer pixel of the depth bitmap, in the queried camera's
  // frame; returns its squared length, -1 when there is none.
  virtual float getDepthPixelPoint(int x, int y, Eigen::Vector3f &point) const = 0;

  // An empty depth frame; the parameters must outlive it.
  static std::unique_ptr<DepthFrame> create(const odometry::Parameters &parameters);
};

// Stereo depth for a rectified pair of frames: attaches to the first frame a
// depth frame whose lookups go through the pair's disparity.
class DepthFrameFactory {
 public:
  virtual ~DepthFrameFactory();

  // Acts only when the list holds at least two frames, the first has no depth
  // frame yet, both have bitmaps and no depth flag, and the first carries a
  // stereo transform; otherwise nothing happens. Both bitmaps must be 8-bit
  // grey of the first pair's size.
  virtual void computeStereoDepth(std::vector<const Frame *> frames) = 0;

  // The parameters must outlive the factory.
  static std::unique_ptr<DepthFrameFactory> create(const odometry::Parameters &parameters);
};

}  // namespace tracker
