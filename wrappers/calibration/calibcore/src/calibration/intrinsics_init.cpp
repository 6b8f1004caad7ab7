/*
 * Finds starting focal lengths from target detections, with the principal point fixed at the image
 * centre. The line method needs a single detection: each target line yields focal candidates for a
 * unified camera with alpha 0.5, and the candidate whose estimated pose reprojects the corners
 * best wins. The homography method assumes a pinhole camera and joins all given views in one
 * least-squares problem. Use the intrinsics only when the result is true.
 */
#include "calibcore/calibration/intrinsics_init.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <Eigen/Cholesky>
#include <Eigen/SVD>
#include <opencv2/calib3d.hpp>

#include "calibcore/camera/unified_camera.hpp"
#include "calibcore/utils/error.hpp"
#include "calibcore/utils/stop_check.hpp"

namespace calibcore {

bool initializeIntrinsicsFromLines(const Corners2d &corners, const std::vector<int32_t> &corner_ids,
                                   CalibrationPattern &pattern, int32_t width, int32_t height,
                                   Eigen::Vector4d &intrinsics, uint64_t min_count) {
  if (corner_ids.empty()) return false;
  if (corners.size() != corner_ids.size())
    raiseError("Detection with %zu corners and %zu corner ids", corners.size(), corner_ids.size());

  std::map<int32_t, Eigen::Vector2d> byId;
  // If an id occurs twice, its last corner is the one used for the line fits.
  for (size_t i = 0; i < corner_ids.size(); ++i) byId[corner_ids[i]] = corners[i];

  // Pixel centres lie at whole numbers, so a width of 640 gives 319.5, midway between columns 0
  // and 639.
  const double cx = width * 0.5 - 0.5;
  const double cy = height * 0.5 - 0.5;

  std::vector<std::vector<int32_t>> lines;
  {
    auto instance = pattern.instantiate();
    lines = instance->cornerLines();
  }

  double bestError = std::numeric_limits<double>::max();
  bool found = false;
  double gammaBest = 0.0;

  std::vector<Eigen::Vector4d, Eigen::aligned_allocator<Eigen::Vector4d>> lifted;
  for (const auto &line : lines) {
    // Each line fits and judges its candidates: a large target makes this
    // a long step, which the run may stop.
    checkStop();
    lifted.clear();
    // A short line lowers the demand: 6 corners with a min_count of 8 give k = 6. The same k is
    // later the least number of pose inliers.
    const size_t k = std::min<uint64_t>(line.size(), min_count);
    for (int32_t id : line) {
      auto it = byId.find(id);
      if (it != byId.end()) {
        const double x = it->second.x() - cx;
        const double y = it->second.y() - cy;
        // For alpha 0.5, the ray of a centred pixel is proportional to (x, y, gamma/2 - r2/(2
        // gamma)). A straight target line spans a plane through the camera centre, so its corners
        // satisfy one linear equation in these four terms.
        lifted.emplace_back(x, y, 0.5, -0.5 * (x * x + y * y));
      }
      // Once k corners are found, the fit is repeated as the line grows: 10 detected corners with
      // k = 8 give fits over the first 8, 9 and 10.
      if (lifted.size() < k || lifted.empty()) continue;

      Eigen::MatrixXd P(lifted.size(), 4);
      for (size_t r = 0; r < lifted.size(); ++r) P.row(static_cast<Eigen::Index>(r)) = lifted[r];
      Eigen::JacobiSVD<Eigen::MatrixXd> svd(P, Eigen::ComputeThinU | Eigen::ComputeThinV);
      // The last right singular vector belongs to the smallest singular value and so is the
      // least-squares solution of P * C = 0.
      const Eigen::Vector4d C = svd.matrixV().col(3);

      // C is known only up to scale and stands for (nx, ny, nz * gamma, nz / gamma). The product
      // of the last two is nz squared, so t is the squared length of the plane normal; a negative
      // t has no real normal.
      const double t = C[0] * C[0] + C[1] * C[1] + C[2] * C[3];
      if (t < 0) continue;
      const double d = std::sqrt(1.0 / t);
      const double nx = d * C[0];
      const double ny = d * C[1];
      // Lines passing close to the image centre have nz near zero and say little about gamma,
      // which is divided by nz below.
      if (std::hypot(nx, ny) > 0.95) continue;
      const double nz = std::sqrt(1.0 - nx * nx - ny * ny);
      const double gamma = std::abs(d * C[2] / nz);

      const double f = gamma * 0.5;
      const double alpha = 0.5;
      Eigen::Matrix<double, 5, 1> param;
      param << f, f, cx, cy, alpha;
      const CameraVariant camera{UnifiedCamera<double>(param)};
      SE3d pose;
      // This call also raises an error for ids that are not on the target, so the unchecked
      // indexing below relies on it.
      if (estimateInitialPose(camera, corners, corner_ids, pattern, pose) < k) continue;

      const SE3d cameraFromTarget = pose.inverse();
      double errorSum = 0.0;
      size_t count = 0;
      for (size_t i = 0; i < corner_ids.size(); ++i) {
        const Eigen::Vector3d p =
            cameraFromTarget *
            pattern.corner_points_3d[static_cast<size_t>(corner_ids[i])].head<3>().eval();
        const double den = alpha * p.norm() + (1.0 - alpha) * p.z();
        const Eigen::Vector2d projected(f * p.x() / den + cx, f * p.y() / den + cy);
        // Every corner counts here, RANSAC outliers included, so a candidate that fits only part
        // of the target scores worse.
        errorSum += (projected - corners[i]).norm();
        ++count;
      }
      if (count < k) continue;
      const double mean = errorSum / static_cast<double>(count);
      if (mean < bestError) {
        bestError = mean;
        gammaBest = gamma;
        found = true;
      }
    }
  }

  if (!found) return false;
  // Half of gamma is the focal length for alpha 0.5, the value that the double sphere and extended
  // unified models set in initFromPinhole.
  intrinsics = Eigen::Vector4d(gammaBest * 0.5, gammaBest * 0.5, cx, cy);
  return true;
}

bool initializeIntrinsicsFromHomographies(const std::vector<const CornerDetections *> &detections,
                                          const CalibrationPattern &pattern, int32_t width,
                                          int32_t height, Eigen::Vector4d &intrinsics) {
  if (detections.empty()) return false;
  const double cx = width * 0.5 - 0.5;
  const double cy = height * 0.5 - 0.5;
  const Eigen::Index n = static_cast<Eigen::Index>(detections.size());
  // Each view adds two equations in the two unknowns 1/fx^2 and 1/fy^2.
  Eigen::MatrixXd A(2 * n, 2);
  Eigen::VectorXd b(2 * n);

  for (Eigen::Index i = 0; i < n; ++i) {
    checkStop();
    const CornerDetections &detection = *detections[static_cast<size_t>(i)];
    std::vector<cv::Point2f> source, destination;
    for (size_t j = 0; j < detection.corner_ids.size() && j < detection.corners.size(); ++j) {
      const int32_t id = detection.corner_ids[j];
      if (id < 0 || static_cast<size_t>(id) >= pattern.corner_points_3d.size())
        raiseError("Corner id %d is not on the target (%zu corners)", static_cast<int>(id),
                   pattern.corner_points_3d.size());
      const Eigen::Vector4d &point = pattern.corner_points_3d[static_cast<size_t>(id)];
      // Only x and y are used, so the target is taken to be flat.
      source.emplace_back(static_cast<float>(point.x()), static_cast<float>(point.y()));
      destination.emplace_back(static_cast<float>(detection.corners[j].x()),
                               static_cast<float>(detection.corners[j].y()));
    }
    // findHomography needs four correspondences; fewer cannot form one.
    if (source.size() < 4) return false;
    // Method 0 fits all points by least squares without rejecting outliers.
    const cv::Mat homography = cv::findHomography(source, destination, 0);
    if (homography.empty()) return false;

    Eigen::Matrix3d H;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) H(r, c) = homography.at<double>(r, c);
    for (int c = 0; c < 3; ++c) {
      // Moving the principal point to the origin removes cx and cy from the equations.
      H(0, c) -= cx * H(2, c);
      H(1, c) -= cy * H(2, c);
    }
    Eigen::Vector3d h = H.col(0), v = H.col(1);
    // The first two columns are the images of perpendicular target axes of equal scale, so their
    // sum and difference are perpendicular too. Each pair gives one constraint on the focal
    // lengths.
    Eigen::Vector3d d1 = (h + v) / 2, d2 = (h - v) / 2;
    h.normalize();
    v.normalize();
    d1.normalize();
    d2.normalize();
    A(2 * i, 0) = h[0] * v[0];
    A(2 * i, 1) = h[1] * v[1];
    A(2 * i + 1, 0) = d1[0] * d2[0];
    A(2 * i + 1, 1) = d1[1] * d2[1];
    b(2 * i) = -h[2] * v[2];
    b(2 * i + 1) = -d1[2] * d2[2];
  }

  const Eigen::Vector2d f = (A.transpose() * A).ldlt().solve(A.transpose() * b);
  // The solution holds inverse squares: 4e-6 becomes a focal length of 500. The output is written
  // before the finite check, so it changes even when that check returns false.
  intrinsics =
      Eigen::Vector4d(std::sqrt(std::abs(1.0 / f[0])), std::sqrt(std::abs(1.0 / f[1])), cx, cy);
  return intrinsics.allFinite();
}

}  // namespace calibcore
