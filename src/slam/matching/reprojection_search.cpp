/*
 * Pairs query key points with map points by comparing viewing directions first and descriptors
 * second. A search turns the map points into unit directions in the camera, buckets them in a grid
 * over the unit square, then looks up each query item's ray and scores the candidates near it.
 * Accepted pairs collect in a matcher that sorts them or thins them to one-to-one. Grid, candidate
 * lists and matcher are members rebuilt by each search, so two searches must not overlap on one
 * instance.
 */
#include "slam/matching/reprojection_search.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "slam/camera/camera.hpp"
#include "slam/descriptors/descriptors.hpp"
#include "slam/map/map.hpp"
#include "util/spatial_grid.hpp"
#include "util/unique_matcher.hpp"

namespace slam {

ReprojectionSearch::~ReprojectionSearch() = default;

// The direction (0, 0, 1) lands on the centre (0.5, 0.5), and (0.6, 0, 0.8) gives w = 1.8 and u =
// 0.667. The forward half space fills the circle inscribed in the square, so the corners also take
// some directions behind the camera. The test on w keeps the division away from zero.
bool directionToUnitSquare(float x, float y, float z, float &u, float &v) {
  const float w = z + 1.0f;
  if (w < 1e-6f) return false;
  u = (x / w + 1.0f) * 0.5f;
  v = (y / w + 1.0f) * 0.5f;
  return std::max(u, v) < 1.0f && std::min(u, v) >= 0.0f;
}

namespace {

constexpr double DEGREES = M_PI / 180.0;

class ReprojectionSearchImpl : public ReprojectionSearch {
 public:
  explicit ReprojectionSearchImpl(const odometry::ParametersSlam &parameters)
      : cosMaxAngle_(std::cos(static_cast<double>(parameters.reprojectionSearchAngle) * DEGREES)),
        distanceRatio_(parameters.descriptorMatchRatio),
        properties_(createDescriptorProperties(parameters)),
        matcher_(util::UniqueMatcher::create()) {}

  void searchByReprojection(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                            const std::vector<int32_t> &mapPointIds,
                            const std::vector<KeyPointWithDescriptorObservation> &query,
                            const Filter &filter, bool unique,
                            std::vector<cv::DMatch> &matches) override {
    matcher_->clear();
    const util::SE3d worldToCamera = camera.pose * keyFrame.pose.inverse();
    const double c = cosMaxAngle_;
    // Half the sine of the angle; a zero angle still needs a positive cell.
    const float cell =
        std::max(static_cast<float>(0.5 * std::sqrt(std::max(0.0, 1.0 - c * c))), 1e-6f);
    // On the forward half space a small angle a shifts u or v by at most about a / 2, so half the
    // sine makes a cell about as wide as the search angle; 10 degrees give 0.087.
    grid_.resize(1, 1, cell);
    candidateIds_.clear();
    candidateDirections_.clear();

    for (int32_t id : mapPointIds) {
      const MapPoint &mapPoint = map.mapPoint(id);
      if (!map.hasDescriptors(id)) continue;
      if (!filter(mapPoint)) continue;
      const Eigen::Vector3d p =
          worldToCamera.rotation * mapPoint.position + worldToCamera.translation;
      const Eigen::Vector3f pf = p.cast<float>();
      const float n2 = pf.squaredNorm();
      // A point within 1e-6 of the camera centre has no usable direction.
      if (n2 < 1e-12f) continue;
      const Eigen::Vector3f d = pf / std::sqrt(n2);
      float u, v;
      if (!directionToUnitSquare(d.x(), d.y(), d.z(), u, v)) continue;
      // The grid stores the position in the two candidate lists, so both must grow together with
      // it.
      grid_.add(u, v, candidateIds_.size());
      candidateIds_.push_back(id);
      candidateDirections_.push_back(d);
    }
    if (candidateIds_.empty()) {
      matches.clear();
      return;
    }
    grid_.build();

    const size_t length = map.descriptorLength();
    const size_t words = length / 8;
    const float limit = properties_->maxDistance(length, distanceRatio_);
    const float viewCos = static_cast<float>(
        std::cos(static_cast<double>(properties_->maxViewAngleDegrees()) * DEGREES));
    const float scaleTolerance = std::log(properties_->maxScaleRatio());
    const Camera::Model &model = *camera.model;

    for (size_t i = 0; i < query.size();) {
      size_t j = i + 1;
      while (j < query.size() && query[j].index == query[i].index) ++j;
      const size_t groupBegin = i, groupEnd = j;
      i = j;

      Eigen::Vector2f modelPoint;
      Eigen::Vector3d bearing;
      // The first entry's pixel stands for the whole group; i already points at the next group, so
      // skipping here cannot stall the loop.
      if (!model.pixelToModel(Eigen::Vector2f(query[groupBegin].x, query[groupBegin].y),
                              modelPoint) ||
          !model.unprojectToBearing(modelPoint, bearing)) {
        continue;
      }
      const Eigen::Vector3f b = bearing.cast<float>();
      float u, v;
      if (!directionToUnitSquare(b.x(), b.y(), b.z(), u, v)) continue;
      grid_.query(u, v, queryBuffer_);
      for (uint64_t k : queryBuffer_) {
        if (static_cast<float>(c) > b.dot(candidateDirections_[k])) continue;
        const int32_t id = candidateIds_[k];
        // -1 marks that no descriptor pair has passed the scale and view tests, since 0 is a valid
        // distance.
        float best = -1.0f;
        for (const DescriptorObservationView &D : map.descriptors(id)) {
          for (size_t e = groupBegin; e < groupEnd; ++e) {
            const DescriptorObservationView &obs = query[e].observation;
            const bool scaleOk = D.logScale == -1.0f || obs.logScale == -1.0f ||
                                 std::abs(D.logScale - obs.logScale) <= scaleTolerance;
            if (!scaleOk) continue;
            const float f = D.directionX * obs.directionX + D.directionY * obs.directionY +
                            D.directionZ * obs.directionZ;
            // A dot product of exactly 0, as a zero direction vector gives, or below 0 does not
            // reject the pair.
            if (0.0f < f && f < viewCos) continue;
            const float distance = properties_->distance(D.descriptor(), obs.descriptor(), words);
            if (best < 0.0f || distance < best) best = distance;
          }
        }
        if (best >= 0.0f && best <= limit) {
          matcher_->add(cv::DMatch(static_cast<int>(groupBegin), id, -1, best));
        }
      }
    }
    const std::vector<cv::DMatch> &result =
        unique ? matcher_->uniqueMatches() : matcher_->sortedMatches();
    matches.assign(result.begin(), result.end());
  }

  void setMaxViewAngle(float degrees) override {
    // Changes the ray angle of later searches, which also derive their cell size from it; the
    // descriptor view limit from properties_ stays.
    cosMaxAngle_ = std::cos(static_cast<double>(degrees) * DEGREES);
  }

  bool wasMapPointMatched(int32_t) const override { return false; }

  cv::Mat visualize(const cv::Mat &image) const override { return image.clone(); }

 private:
  double cosMaxAngle_;
  float distanceRatio_;
  std::unique_ptr<DescriptorProperties> properties_;
  std::unique_ptr<util::UniqueMatcher> matcher_;
  util::SpatialGrid grid_;
  std::vector<int32_t> candidateIds_;
  std::vector<Eigen::Vector3f> candidateDirections_;
  std::vector<uint64_t> queryBuffer_;
};

}  // namespace

std::unique_ptr<ReprojectionSearch> createReprojectionSearch(
    const odometry::ParametersSlam &parameters) {
  return std::make_unique<ReprojectionSearchImpl>(parameters);
}

}  // namespace slam
