/*
 * Finds the rotation that best turns one view's rays onto the other's and flags each pair by
 * whether it fits. Both entry points fill the same member lists with single-precision rays and a
 * validity bit, then share one sampling loop, refit and labelling pass. The order begin, addPair
 * for each pair, run is required, because run takes its pair count from those lists. They are
 * reused between calls, so one object cannot serve two calls at the same time.
 */
#include "tracker/tracking/rot_ransac.hpp"

#include <cmath>

#include <Eigen/SVD>

#include "parameters/parameters.hpp"
#include "tracker/tracking/ransac_result.hpp"
#include "util/logging.hpp"

namespace tracker {

namespace {

class RotRansacImpl : public RotRansac {
 public:
  RotRansacImpl(float cosThreshold, uint64_t iterations)
      : cosThreshold_(cosThreshold), iterations_(iterations) {}

  void estimate(const std::vector<Feature::Point> &previousPoints,
                const std::vector<Feature::Point> &currentPoints, const Camera &previousCamera,
                const Camera &currentCamera, std::vector<int32_t> &flags, uint64_t &inlierCount,
                std::mt19937 &engine) override {
    QUORVEX_ASSERT(previousPoints.size() == currentPoints.size());
    const size_t n = previousPoints.size();
    if (!begin(n, flags, inlierCount)) return;
    for (size_t i = 0; i < n; ++i) {
      Eigen::Vector3d previous, current;
      // If the first unprojection fails, the second is skipped and its ray stays uninitialised;
      // addPair then stores zeros instead of reading it.
      const bool ok = previousCamera.pixelToRay(
                          Eigen::Vector2d(previousPoints[i].x, previousPoints[i].y), previous) &&
                      currentCamera.pixelToRay(
                          Eigen::Vector2d(currentPoints[i].x, currentPoints[i].y), current);
      addPair(previous, current, ok);
    }
    run(flags, inlierCount, engine);
  }

  void estimateRays(const std::vector<Eigen::Vector3d> &previousRays,
                    const std::vector<Eigen::Vector3d> &currentRays, const std::vector<bool> &valid,
                    std::vector<int32_t> &flags, uint64_t &inlierCount,
                    std::mt19937 &engine) override {
    QUORVEX_ASSERT(previousRays.size() == currentRays.size() &&
                   previousRays.size() == valid.size());
    const size_t n = previousRays.size();
    if (!begin(n, flags, inlierCount)) return;
    for (size_t i = 0; i < n; ++i) addPair(previousRays[i], currentRays[i], valid[i]);
    run(flags, inlierCount, engine);
  }

 private:
  // Prepares for n pairs; false, with every pair disagreeing, when no sample can be drawn.
  bool begin(size_t n, std::vector<int32_t> &flags, uint64_t &inlierCount) {
    flags.resize(n);
    inlierCount = 0;
    if (n < 2) {
      for (int32_t &flag : flags) flag = RANSAC_FLAG_OUTLIER;
      return false;
    }
    previousRays_.clear();
    currentRays_.clear();
    valid_.clear();
    previousRays_.reserve(n);
    currentRays_.reserve(n);
    return true;
  }

  // A pair without rays takes no part in any rotation and never agrees.
  void addPair(const Eigen::Vector3d &previous, const Eigen::Vector3d &current, bool ok) {
    // Zero rays add nothing to the sum in rotationOf, and filling the slot anyway keeps index i in
    // step with flags[i].
    previousRays_.push_back(ok ? Eigen::Vector3f(previous.cast<float>()) : Eigen::Vector3f::Zero());
    currentRays_.push_back(ok ? Eigen::Vector3f(current.cast<float>()) : Eigen::Vector3f::Zero());
    valid_.push_back(ok);
  }

  void run(std::vector<int32_t> &flags, uint64_t &inlierCount, std::mt19937 &engine) {
    const size_t n = previousRays_.size();
    // Fallback when no sample gains an inlier or iterations_ is 0; begin has ensured that pairs 0
    // and 1 exist.
    bestSample_ = {0, 1};
    for (uint64_t k = 0; k < iterations_; ++k) {
      const uint64_t s0 = static_cast<uint64_t>(engine()) % n;
      const uint64_t s1 = static_cast<uint64_t>(engine()) % n;
      // One pair cannot fix a rotation; a repeated index still uses up an iteration and two draws.
      if (s0 == s1) continue;
      sample_ = {s0, s1};
      const Eigen::Matrix3f R = rotationOf(sample_);
      const uint64_t count = countAgreeing(R);
      // The strict comparison keeps the earliest of equally good samples.
      if (count > inlierCount) {
        inlierCount = count;
        bestSample_ = sample_;
        if (count == n) break;
      }
    }

    Eigen::Matrix3f R = rotationOf(bestSample_);
    inliers_.clear();
    for (size_t i = 0; i < n; ++i) {
      if (agrees(R, i)) inliers_.push_back(i);
    }
    // Refitting to all inliers evens out the noise of the two sampled rays; with fewer than two,
    // the sample's rotation stays.
    if (inliers_.size() >= 2) R = rotationOf(inliers_);

    // Counted afresh because the refitted rotation can gain or lose pairs compared with the
    // sample.
    inlierCount = 0;
    for (size_t i = 0; i < n; ++i) {
      if (agrees(R, i)) {
        flags[i] = RANSAC_FLAG_INLIER;
        ++inlierCount;
      } else {
        flags[i] = RANSAC_FLAG_OUTLIER;
      }
    }
  }

  bool agrees(const Eigen::Matrix3f &R, size_t i) const {
    // For unit rays the dot product is the cosine of the angle between them: with a 60 degree
    // limit the threshold is 0.5, so 0.6 agrees and 0.4 does not. The validity test comes first
    // because zero rays give 0, which would pass a threshold of zero or less.
    return valid_[i] && (R * previousRays_[i]).dot(currentRays_[i]) >= cosThreshold_;
  }

  uint64_t countAgreeing(const Eigen::Matrix3f &R) const {
    uint64_t count = 0;
    for (size_t i = 0; i < previousRays_.size(); ++i) count += agrees(R, i) ? 1 : 0;
    return count;
  }

  // Kabsch: the rotation that best maps the earlier rays of the set onto the current ones.
  Eigen::Matrix3f rotationOf(const std::vector<uint64_t> &set) const {
    Eigen::Matrix3f H = Eigen::Matrix3f::Zero();
    for (uint64_t i : set) H += previousRays_[i] * currentRays_[i].transpose();
    const Eigen::JacobiSVD<Eigen::Matrix3f> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3f U = svd.matrixU();
    const Eigen::Matrix3f V = svd.matrixV();
    Eigen::Matrix3f R = V * U.transpose();
    // A negative determinant means a reflection; negating the direction of the smallest singular
    // value, which comes last, gives a proper rotation at the least cost in fit.
    if (R.determinant() < 0.0f) {
      R = V * Eigen::Vector3f(1.0f, 1.0f, -1.0f).asDiagonal() * U.transpose();
    }
    return R;
  }

  float cosThreshold_;
  uint64_t iterations_;
  // These three lists run in parallel, one entry per input pair.
  std::vector<Eigen::Vector3f> previousRays_;
  std::vector<Eigen::Vector3f> currentRays_;
  std::vector<bool> valid_;
  std::vector<uint64_t> inliers_;
  std::vector<uint64_t> sample_;
  std::vector<uint64_t> bestSample_;
};

}  // namespace

std::unique_ptr<RotRansac> RotRansac::create(const odometry::Parameters &parameters) {
  const auto &tracker = parameters.tracker;
  const float angle =
      static_cast<float>(static_cast<double>(tracker.rotationRansacAngle) * M_PI / 180.0);
  // A negative count would otherwise become an endless loop.
  const uint64_t iterations = tracker.rotationRansacIterations > 0
                                  ? static_cast<uint64_t>(tracker.rotationRansacIterations)
                                  : 0;
  return std::make_unique<RotRansacImpl>(std::cos(angle), iterations);
}

}  // namespace tracker
