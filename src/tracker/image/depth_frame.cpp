/*
 * Turns a depth bitmap, or a disparity image with its converter, into distances, 3-D points and a
 * sampled cloud. Aligned queries read one pixel through scaledPixel and depthPixelPoint, or ask
 * the converter; unaligned ones walk the depth image in searchAlongRay. Point lookups pass squared
 * distances around, and getDepth takes the root. The factory computes disparity for a stereo pair
 * and attaches a pooled depth frame to the first frame, calling configure before setDepthBitmap
 * because configure drops the bitmap and converter.
 */
#include "tracker/image/depth_frame.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include "parameters/parameters.hpp"
#include "tracker/camera/stereo_disparity.hpp"
#include "tracker/image/frame.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

// Bounds of the unaligned search.
constexpr int MAX_SEARCH_STEPS = 10000;
// Largest value of a 16-bit depth unit, as a distance factor.
constexpr double DEPTH_UNIT_RANGE = 32768.0;
// Fewest points (the pixel's own included) that give a normal.
constexpr int MIN_NORMAL_POINTS = 5;

class DepthFrameImpl final : public DepthFrame {
 public:
  explicit DepthFrameImpl(const odometry::Parameters &parameters) : parameters_(parameters) {}

  void configure(int width, int height, double depthScale, bool aligned,
                 std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
                 const Eigen::Matrix4d &imuToCamera,
                 const Eigen::Matrix4d *imuToDepthCamera) final {
    width_ = width;
    height_ = height;
    depthScale_ = depthScale;
    aligned_ = aligned;
    camera_ = std::move(camera);
    depthCamera_ = std::move(depthCamera);
    cloudReady_ = false;
    // Clearing the vectors empties the cloud behind references handed out earlier but keeps its
    // capacity for the next cycle.
    if (cloud_) {
      cloud_->points.clear();
      cloud_->normals.clear();
      cloud_->colors.clear();
    }
    depthBitmap_.reset();
    converter_ = nullptr;
    // The product goes from the queried camera back to the IMU and on into the depth camera. Both
    // directions are stored because the ray search projects with one and brings samples back with
    // the other.
    depthFromCamera_ = imuToDepthCamera ? Eigen::Matrix4d(*imuToDepthCamera * imuToCamera.inverse())
                                        : Eigen::Matrix4d::Identity();
    cameraFromDepth_ = depthFromCamera_.inverse();
  }

  void setDepthBitmap(std::shared_ptr<const util::Bitmap> bitmap,
                      const StereoDisparity *converter) final {
    depthBitmap_ = std::move(bitmap);
    // Not owned. A non-null converter means the bitmap holds disparities, so its pixels must not
    // be read as depth units.
    converter_ = converter;
    cloudReady_ = false;
  }

  float getDepth(const Eigen::Vector2f &pixel) const final {
    if (converter_) {
      if (!depthBitmap_) return -1.0f;
      return converter_->distanceAt(*depthBitmap_, pixel);
    }
    Eigen::Vector3d point;
    const float r = getPoint(pixel, point);
    // Negative results pass through unchanged, so the root is taken only of 0 or a squared
    // distance: 6.25 becomes 2.5.
    return r < 0.0f ? r : std::sqrt(r);
  }

  float getPoint(const Eigen::Vector2f &pixel, Eigen::Vector3d &point) const final {
    if (aligned_) {
      Eigen::Vector3f p;
      float r;
      if (converter_) {
        if (!depthBitmap_) return -1.0f;
        r = converter_->pointAt(*depthBitmap_, pixel, p);
      } else {
        int x, y;
        if (!scaledPixel(pixel.x(), pixel.y(), x, y)) return -1.0f;
        r = depthPixelPoint(x, y, p);
      }
      // The output is written only on success; after a negative return the caller's point is
      // unchanged.
      if (r >= 0.0f) point = p.cast<double>();
      return r;
    }
    return searchAlongRay(pixel, point);
  }

  const util::PointCloud &getPointCloud() const final {
    // The cloud object is created on first use and then refilled in place, so later cycles return
    // the same object.
    if (!cloud_) cloud_ = std::make_shared<util::PointCloud>();
    if (cloudReady_) return *cloud_;
    buildPointCloud(*cloud_);
    cloudReady_ = true;
    return *cloud_;
  }

  bool hasDepth() const final { return depthBitmap_ != nullptr; }
  std::shared_ptr<const Camera> getCamera() const final { return camera_; }
  std::shared_ptr<const util::Bitmap> getSharedDepthBitmap() const final { return depthBitmap_; }
  double getDepthScale() const final { return depthScale_; }
  std::shared_ptr<const Camera> getDepthCamera() const final { return depthCamera_; }

  float getPointAtPixel(int x, int y, Eigen::Vector3f &point) const final {
    if (converter_) return converterPoint(x, y, point);
    // Unlike getDepthPixelPoint, this takes image coordinates, so they pass through the rescaling
    // and bounds check first.
    int bx = x, by = y;
    if (!scaledPixel(static_cast<float>(x), static_cast<float>(y), bx, by)) return -1.0f;
    return depthPixelPoint(bx, by, point);
  }

  float getDepthPixelPoint(int x, int y, Eigen::Vector3f &point) const final {
    if (converter_) return converterPoint(x, y, point);
    return depthPixelPoint(x, y, point);
  }

 private:
  float converterPoint(int x, int y, Eigen::Vector3f &point) const {
    if (!depthBitmap_) return -1.0f;
    return converter_->pointAt(
        *depthBitmap_, Eigen::Vector2f(static_cast<float>(x), static_cast<float>(y)), point);
  }

  // The depth-bitmap pixel of an image position: truncated, and scaled when an
  // aligned bitmap has another size than the image. False when the position
  // lies outside the bitmap (or there is none), so that no far-off value is
  // ever cast to an integer.
  bool scaledPixel(float x, float y, int &bx, int &by) const {
    if (!depthBitmap_) return false;
    const int bw = depthBitmap_->getWidth();
    const int bh = depthBitmap_->getHeight();
    if (aligned_ && (bw != width_ || bh != height_)) {
      // In a 640-pixel-wide image with a 320-pixel-wide bitmap, x = 100 becomes 50.
      x = x / static_cast<float>(width_) * static_cast<float>(bw);
      y = y / static_cast<float>(height_) * static_cast<float>(bh);
    }
    // The lower bound is -1 because the cast truncates towards zero: -0.5 still lands on pixel 0.
    // Written as a negated conjunction, the test also refuses NaN.
    if (!(x > -1.0f && y > -1.0f && x < static_cast<float>(bw) && y < static_cast<float>(bh))) {
      return false;
    }
    bx = static_cast<int>(x);
    by = static_cast<int>(y);
    return true;
  }

  // The stored value at a depth-bitmap pixel, 0 outside it.
  float depthValue(int x, int y) const {
    if (!depthBitmap_) return 0.0f;
    return depthBitmap_->getPixel16(x, y, util::Bitmap::OUTSIDE_ZERO);
  }

  // The point at a depth-bitmap pixel, moved into the queried camera's frame
  // when the bitmap is not aligned.
  float depthPixelPoint(int x, int y, Eigen::Vector3f &point) const {
    const float v = depthValue(x, y);
    if (v <= 0.0f || !depthCamera_) return -1.0f;
    Eigen::Vector3d ray;
    if (!depthCamera_->pixelToRay(Eigen::Vector2d(x, y), ray) || ray.z() <= 0.0) return -1.0f;
    // The stored value is depth along the optical axis, not along the ray, so the ray is scaled
    // until its z equals that depth. With v = 2000, a scale of 0.001 and ray (0.6, 0, 0.8), the
    // point is (1.5, 0, 2) and the squared length 6.25.
    Eigen::Vector3d p = ray * (static_cast<double>(v) * depthScale_) / ray.z();
    if (!aligned_) p = (cameraFromDepth_ * p.homogeneous()).head<3>();
    point = p.cast<float>();
    return point.squaredNorm();
  }

  // Walks the depth image along the segment onto which the near and far parts
  // of the pixel's ray project, until the depth surface crosses the ray.
  float searchAlongRay(const Eigen::Vector2f &pixel, Eigen::Vector3d &point) const {
    Eigen::Vector3d r;
    if (!camera_ || !depthCamera_ || !depthBitmap_) return -1.0f;
    if (!camera_->pixelToRay(pixel.cast<double>(), r)) return -1.0f;
    // The search range starts at the larger of the two minimum distances and ends at the smaller
    // of the triangulation limit and the depth-unit range; a scale of 0.001 caps it at 32.768.
    const double nearDistance = std::max(
        static_cast<double>(static_cast<float>(parameters_.odometry.minTriangulationDistance)),
        static_cast<double>(parameters_.tracker.minPointDepth));
    const double farDistance = static_cast<float>(
        std::min(parameters_.odometry.maxTriangulationDistance, depthScale_ * DEPTH_UNIT_RANGE));
    Eigen::Vector2d a, b;
    const Eigen::Vector4d nearPoint = depthFromCamera_ * (r * nearDistance).homogeneous();
    const Eigen::Vector4d farPoint = depthFromCamera_ * (r * farDistance).homogeneous();
    if (!depthCamera_->rayToPixel(nearPoint.head<3>(), a) ||
        !depthCamera_->rayToPixel(farPoint.head<3>(), b)) {
      return 0.0f;
    }
    const Eigen::Vector2f af = a.cast<float>();
    const Eigen::Vector2f delta = b.cast<float>() - af;
    // The floor keeps the division finite when both ends project to the same position. The loop
    // then takes a single sample, which cannot show a crossing, and the result is -1.
    const float length = std::max(1e-6f, delta.norm());
    const Eigen::Vector2f u = delta / length;

    bool accepted = false;
    Eigen::Vector3d c0 = Eigen::Vector3d::Zero();
    int previousX = 0, previousY = 0;
    bool visited = false;
    for (int t = 0; t < MAX_SEARCH_STEPS && static_cast<float>(t) < length; ++t) {
      const Eigen::Vector2f q = af + static_cast<float>(t) * u;
      // Samples before the first usable one may lie outside the image, as the segment can enter it
      // later. Once a usable sample has been seen, leaving the image ends the search.
      if (!depthCamera_->isValidPixel(q.cast<double>())) {
        if (accepted) return -1.0f;
        continue;
      }
      const int x = static_cast<int>(q.x());
      const int y = static_cast<int>(q.y());
      // Steps are one pixel long, so a slanted walk can hit a pixel twice: from (0, 0) along the
      // diagonal, t = 1 is about (0.7, 0.7), still pixel (0, 0).
      if (visited && x == previousX && y == previousY) continue;
      visited = true;
      previousX = x;
      previousY = y;
      const float v = depthValue(x, y);
      if (v <= 0.0f) continue;
      Eigen::Vector3d p;
      if (!depthCamera_->pixelToRay(q.cast<double>(), p) || p.z() <= 0.0) continue;
      p = p * (static_cast<double>(v) * depthScale_) / p.z();
      p = (cameraFromDepth_ * p.homogeneous()).head<3>();
      // The cross product reverses direction when the sample moves to the other side of the ray,
      // so a negative dot product with the first one marks a crossing. For r = (0, 0, 1), p =
      // (0.1, 0, 2) gives (0, 0.1, 0) and p = (-0.05, 0, 2) gives (0, -0.05, 0); the dot product
      // is -0.005.
      const Eigen::Vector3d c = r.cross(p);
      if (!accepted) {
        c0 = c;
        accepted = true;
      } else if (c0.dot(c) < 0.0) {
        // For a unit ray this is the sample's projection onto it, so the result lies on the
        // queried pixel's ray. In the example above it is (0, 0, 2), returned as 4. The sample
        // just past the crossing is used, without interpolation.
        point = r * r.dot(p);
        return static_cast<float>(point.squaredNorm());
      }
    }
    return -1.0f;
  }

  void buildPointCloud(util::PointCloud &cloud) const {
    cloud.points.clear();
    cloud.normals.clear();
    cloud.colors.clear();
    cloud.centroid.setZero();
    if (!depthBitmap_) return;
    const auto &tracker = parameters_.tracker;
    // A stride below 1 would keep the loops from advancing.
    const int stride = std::max<int>(1, static_cast<int>(tracker.depthSamplingStride));
    const float minDistance = tracker.minPointDepth;
    const float maxDistance = tracker.maxPointDepth;
    // The lookups return squared lengths, so the limits are squared too. Both comparisons are
    // strict, and the -1 of a missing point fails the lower one.
    const float min2 = minDistance * minDistance;
    const float max2 = maxDistance * maxDistance;
    const int bw = depthBitmap_->getWidth();
    const int bh = depthBitmap_->getHeight();
    const int radius = tracker.normalRadius;
    const float maxNeighbour = tracker.normalNeighbourDistance;

    std::vector<Eigen::Vector3f> neighbourhood;
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (int y = 0; y < bh; y += stride) {
      for (int x = 0; x < bw; x += stride) {
        Eigen::Vector3f p;
        const float d2 = getDepthPixelPoint(x, y, p);
        if (!(d2 > min2 && d2 < max2)) continue;
        if (tracker.pointCloudNormals) {
          neighbourhood.assign(1, p);
          for (int i = -radius; i <= radius; ++i) {
            for (int j = -radius; j <= radius; ++j) {
              // Keeps a disc of offsets: with radius 2, (2, 0) stays since 4 <= 4, and (2, 1) goes
              // since 5 > 4. Radius 1 leaves four neighbours, so with the pixel itself all must be
              // usable to reach MIN_NORMAL_POINTS. Neighbours are read at full resolution,
              // whatever the stride.
              if ((i == 0 && j == 0) || i * i + j * j > radius * radius) continue;
              const int nx = x + j, ny = y + i;
              if (nx < 0 || ny < 0 || nx >= bw || ny >= bh) continue;
              Eigen::Vector3f q;
              if (!(getDepthPixelPoint(nx, ny, q) > 0.0f)) continue;
              // The distance limit keeps points across a depth edge from tilting the normal.
              if ((q - p).norm() < maxNeighbour) neighbourhood.push_back(q);
            }
          }
          // Skipping before either push keeps normals and points the same length, with matching
          // indices. With normals enabled, a pixel lacking enough neighbours is therefore missing
          // from the cloud altogether.
          if (static_cast<int>(neighbourhood.size()) < MIN_NORMAL_POINTS) continue;
          cloud.normals.push_back(normalOf(neighbourhood, p));
        }
        cloud.points.push_back(p);
        // Summed in double so that rounding does not build up over many points.
        sum += p.cast<double>();
      }
    }
    if (!cloud.points.empty()) {
      cloud.centroid = sum.cast<float>() / static_cast<float>(cloud.points.size());
    }
  }

  // The direction of least spread of the neighbourhood, turned towards the
  // camera and of unit length.
  static Eigen::Vector3f normalOf(const std::vector<Eigen::Vector3f> &points,
                                  const Eigen::Vector3f &p) {
    Eigen::Vector3f mean = Eigen::Vector3f::Zero();
    for (const Eigen::Vector3f &q : points) mean += q;
    mean /= static_cast<float>(points.size());
    Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
    for (const Eigen::Vector3f &q : points) scatter += (q - mean) * (q - mean).transpose();
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(scatter);
    // Eigen sorts the eigenvalues in increasing order, so column 0 is the direction of least
    // spread. The scatter is not divided by the point count, which would not change the
    // eigenvectors.
    Eigen::Vector3f n = solver.eigenvectors().col(0);
    // The camera sits at the origin, so p points away from it and a normal facing the camera has a
    // negative dot product with p. For p = (0, 0, 2), (0, 0, 1) becomes (0, 0, -1).
    if (p.dot(n) > 0.0f) n = -n;
    const float length = n.norm();
    if (length > 0.0f) n /= length;
    return n;
  }

  const odometry::Parameters &parameters_;
  int width_ = 0;
  int height_ = 0;
  double depthScale_ = 1.0;
  bool aligned_ = true;
  std::shared_ptr<const Camera> camera_;
  std::shared_ptr<const Camera> depthCamera_;
  Eigen::Matrix4d depthFromCamera_ = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d cameraFromDepth_ = Eigen::Matrix4d::Identity();
  // The cloud of the current cycle; its storage is kept across cycles.
  mutable bool cloudReady_ = false;
  mutable std::shared_ptr<util::PointCloud> cloud_;
  std::shared_ptr<const util::Bitmap> depthBitmap_;
  const StereoDisparity *converter_ = nullptr;
};

class DepthFrameFactoryImpl final : public DepthFrameFactory {
 public:
  explicit DepthFrameFactoryImpl(const odometry::Parameters &parameters)
      : pool_([&parameters] { return DepthFrame::create(parameters); }, "depth frame", 0) {}

  void computeStereoDepth(std::vector<const Frame *> frames) final {
    if (frames.size() < 2 || !frames[0] || !frames[1]) return;
    const Frame &first = *frames[0];
    const Frame &second = *frames[1];
    // An already attached depth frame makes a repeated call do nothing. A stereo transform of
    // exact zeros counts as absent.
    if (first.depthFrame || !first.bitmap || !second.bitmap || first.hasDepth || second.hasDepth ||
        first.stereoTransform.isZero(0.0)) {
      return;
    }
    // Built once from the first pair's size and transform and then reused, so later pairs must
    // share both.
    if (!disparity_) {
      disparity_ = StereoDisparity::create(first.bitmap->getWidth(), first.bitmap->getHeight(),
                                           first.stereoTransform);
    }
    std::shared_ptr<util::Bitmap> disparity = disparity_->compute(*first.bitmap, *second.bitmap);
    std::shared_ptr<DepthFrame> depthFrame = pool_.next();
    const Eigen::Matrix4d secondImuToCamera = second.imuToCamera();
    depthFrame->configure(first.bitmap->getWidth(), first.bitmap->getHeight(), 1.0, true,
                          first.camera, first.camera, first.imuToCamera(), &secondImuToCamera);
    // The depth frame keeps a raw pointer to the converter owned here, so this factory must
    // outlive the lookups made through it.
    depthFrame->setDepthBitmap(std::move(disparity), disparity_.get());
    first.depthFrame = std::move(depthFrame);
  }

 private:
  std::unique_ptr<StereoDisparity> disparity_;
  util::Allocator<DepthFrame> pool_;
};

}  // namespace

DepthFrame::~DepthFrame() = default;

std::unique_ptr<DepthFrame> DepthFrame::create(const odometry::Parameters &parameters) {
  return std::make_unique<DepthFrameImpl>(parameters);
}

DepthFrameFactory::~DepthFrameFactory() = default;

std::unique_ptr<DepthFrameFactory> DepthFrameFactory::create(
    const odometry::Parameters &parameters) {
  return std::make_unique<DepthFrameFactoryImpl>(parameters);
}

}  // namespace tracker
