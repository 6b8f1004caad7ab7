// What the depth-carrying images of one image factory share (the parameter
// block, the cameras' extrinsics, the transform between the two cameras and
// the pools of depth frames and depth-image copies), and the reprojection of
// first-view features into the second view through the first view's depth.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tracker/camera/camera.hpp"
#include "tracker/tracking/feature.hpp"
#include "util/allocator.hpp"

namespace odometry {
struct Parameters;
}

namespace util {
class Bitmap;
}

namespace tracker {

// The depth queries of a depth frame that reprojection into the second view
// uses.
class DepthPointSource {
 public:
  virtual ~DepthPointSource();

  // The 3-D point seen at a pixel of the queried image, in that image's
  // camera frame. Returns a value > 0 when the pixel has a usable depth;
  // otherwise <= 0 and the point is not to be used.
  virtual float getPoint(const Eigen::Vector2f &pixel, Eigen::Vector3d &point) const = 0;

  // The camera of the depth view: the second camera of a stereo or
  // colour-plus-depth pair (the queried camera when there is no other).
  virtual std::shared_ptr<const Camera> getDepthCamera() const = 0;
};

// The shared data without the depth-frame pool. The parameter block must
// outlive it.
class DepthImageSharedData {
 public:
  // With at least two IMU-to-camera matrices, secondFromFirst is
  // imuToCameras[1] * imuToCameras[0]^-1, otherwise the identity.
  DepthImageSharedData(const odometry::Parameters &parameters,
                       const std::vector<Eigen::Matrix4d> &imuToCameras);
  virtual ~DepthImageSharedData();

  DepthImageSharedData(const DepthImageSharedData &) = delete;
  DepthImageSharedData &operator=(const DepthImageSharedData &) = delete;

  // A pooled copy of the depth bitmap, so that the caller may reuse its own at
  // once. The pool ("depth image") makes bitmaps of the first depth's size
  // and layout; a copy of another size or layout reallocates its bitmap.
  std::shared_ptr<util::Bitmap> copyDepthImage(const util::Bitmap &depth);

  const odometry::Parameters &parameters;
  const std::vector<Eigen::Matrix4d> imuToCameras;
  // Maps points from the first camera's frame into the second camera's.
  const Eigen::Matrix4d secondFromFirst;
  const Eigen::Matrix4d firstFromSecond;
  // Created by the first copyDepthImage.
  std::unique_ptr<util::Allocator<util::Bitmap>> depthImagePool;
};

// The shared data with its pool of depth frames ("depth frame"), whose
// objects come from DepthFrameT::create(parameters) as empty depth frames.
template <class DepthFrameT>
class DepthFrameSharedData : public DepthImageSharedData {
 public:
  DepthFrameSharedData(const odometry::Parameters &parameters,
                       const std::vector<Eigen::Matrix4d> &imuToCameras)
      : DepthImageSharedData(parameters, imuToCameras),
        depthFramePool([&p = parameters] { return DepthFrameT::create(p); }, "depth frame", 0) {}

  util::Allocator<DepthFrameT> depthFramePool;
};

// Follows features of the first image into the second view without searching
// the second image: each feature's 3-D point from the first image's depth is
// moved by sharedData.secondFromFirst and projected with the depth frame's
// depth camera. Both outputs get one entry per point, in order: the projected
// pixel with outcome 1 (tracked), or the unchanged position with outcome 3
// (flow failure) when the pixel has no depth or the point does not project.
void trackByDepthReprojection(const DepthPointSource &depthFrame,
                              const DepthImageSharedData &sharedData,
                              const std::vector<Feature::Point> &points,
                              std::vector<Feature::Point> &secondPoints,
                              std::vector<std::int32_t> &statuses);

}  // namespace tracker
