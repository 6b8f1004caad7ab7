/*
 * Holds the data shared by depth-carrying images and predicts where first-view features appear in
 * the second view. trackByDepthReprojection lifts each feature to 3-D through the depth source,
 * moves it with the shared secondFromFirst transform and projects it with the depth camera.
 * copyDepthImage creates its bitmap pool lazily from the first depth image.
 */
#include "tracker/image/depth_image_data.hpp"

#include <Eigen/LU>

#include "util/bitmap.hpp"

namespace tracker {
namespace {

// Outcome codes of feature tracking.
constexpr std::int32_t TRACKED = 1;
constexpr std::int32_t FLOW_FAILED = 3;

Eigen::Matrix4d secondFromFirstOf(const std::vector<Eigen::Matrix4d> &imuToCameras) {
  if (imuToCameras.size() < 2) return Eigen::Matrix4d::Identity();
  return imuToCameras[1] * imuToCameras[0].inverse();
}

}  // namespace

DepthPointSource::~DepthPointSource() = default;

// firstFromSecond is computed from the member secondFromFirst, which must therefore stay declared
// before it in the class.
DepthImageSharedData::DepthImageSharedData(const odometry::Parameters &parameters,
                                           const std::vector<Eigen::Matrix4d> &imuToCameras)
    : parameters(parameters),
      imuToCameras(imuToCameras),
      secondFromFirst(secondFromFirstOf(imuToCameras)),
      firstFromSecond(secondFromFirst.inverse()) {}

DepthImageSharedData::~DepthImageSharedData() = default;

std::shared_ptr<util::Bitmap> DepthImageSharedData::copyDepthImage(const util::Bitmap &depth) {
  if (!depthImagePool) {
    const int width = depth.getWidth();
    const int height = depth.getHeight();
    const int channels = depth.getChannelCount();
    const util::Bitmap::DataType dataType = depth.getDataType();
    // The size and type are captured by value because the pool keeps this function and may call it
    // after the first depth image is gone.
    depthImagePool = std::make_unique<util::Allocator<util::Bitmap>>(
        [=] { return util::Bitmap::create(width, height, channels, dataType); }, "depth image", 0);
  }
  std::shared_ptr<util::Bitmap> copy = depthImagePool->next();
  depth.asOpenCvMat().copyTo(copy->asOpenCvMat());
  return copy;
}

void trackByDepthReprojection(const DepthPointSource &depthFrame,
                              const DepthImageSharedData &sharedData,
                              const std::vector<Feature::Point> &points,
                              std::vector<Feature::Point> &secondPoints,
                              std::vector<std::int32_t> &statuses) {
  // The input must not be the same vector as secondPoints, since this would empty it before it is
  // read.
  secondPoints.clear();
  statuses.clear();
  secondPoints.reserve(points.size());
  statuses.reserve(points.size());
  const std::shared_ptr<const Camera> camera = depthFrame.getDepthCamera();
  for (const Feature::Point &p : points) {
    Feature::Point position = p;
    std::int32_t status = FLOW_FAILED;
    Eigen::Vector3d point;
    // The camera is tested first, so without one no depth is queried and each feature keeps its
    // position with FLOW_FAILED.
    if (camera && depthFrame.getPoint(Eigen::Vector2f(p.x, p.y), point) > 0.0f) {
      const Eigen::Vector4d h = sharedData.secondFromFirst * point.homogeneous();
      Eigen::Vector2d pixel;
      if (camera->rayToPixel(h.head<3>() / h.w(), pixel)) {
        position = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
        status = TRACKED;
      }
    }
    // Both pushes run on success and failure alike, which keeps the outputs index-aligned with the
    // input.
    secondPoints.push_back(position);
    statuses.push_back(status);
  }
}

}  // namespace tracker
