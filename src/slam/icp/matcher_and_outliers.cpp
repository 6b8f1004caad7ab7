// The kd-tree matcher and the outlier filters.
#include <algorithm>
#include <cmath>
#include <vector>

#include "slam/icp/kd_tree.hpp"
#include "slam/icp/module_factories.hpp"
#include "slam/icp/module_parameters.hpp"
#include "util/logging.hpp"

namespace slam {
namespace icp {
namespace {

// The knn closest reference points of each reading point within maxDist.
class KdTreeMatcher : public Matcher {
 public:
  explicit KdTreeMatcher(const ModuleParameters &p) {
    ParameterReader r("KDTreeMatcher", p, {{"knn", "1"}, {"epsilon", "0"}, {"maxDist", "inf"}});
    knn_ = r.getInt("knn");
    epsilon_ = r.getFloat("epsilon");
    maxDist_ = r.getFloat("maxDist");
    // Written as a negated comparison so that a NaN distance would be refused as well.
    if (knn_ < 1 || epsilon_ < 0.0f || !(maxDist_ > 0.0f))
      throw util::makeValueError("Invalid value for KDTreeMatcher parameters");
  }

  void init(const DataPoints &reference) override { tree_.build(reference.features); }

  // Fills one column per reading point, nearest match first. Columns keep their INVALID and
  // infinite entries where the point is not finite or has too few neighbours, so the output always
  // lines up with the reading's columns.
  Matches findClosests(const DataPoints &reading) override {
    const Eigen::Index n = reading.features.cols();
    Matches m;
    m.ids.setConstant(knn_, n, Matches::INVALID);
    m.squaredDistances.setConstant(knn_, n, INFINITY);
    // The tree compares squared distances, so a maxDist of 0.5 is passed as 0.25.
    const float maxSquared = std::isinf(maxDist_) ? INFINITY : maxDist_ * maxDist_;
    ids_.resize(static_cast<std::size_t>(knn_));
    dists_.resize(static_cast<std::size_t>(knn_));
    for (Eigen::Index i = 0; i < n; ++i) {
      const Eigen::Vector3f q = reading.features.col(i).head<3>();
      if (!q.allFinite()) continue;
      const int found =
          tree_.nearest(q.data(), knn_, maxSquared, ids_.data(), dists_.data(), epsilon_);
      // Copies just the found entries; the rest of the scratch buffers may hold values from an
      // earlier query.
      for (int k = 0; k < found; ++k) {
        m.ids(k, i) = ids_[static_cast<std::size_t>(k)];
        m.squaredDistances(k, i) = dists_[static_cast<std::size_t>(k)];
      }
    }
    return m;
  }

 private:
  int knn_ = 1;
  float epsilon_ = 0.0f;
  float maxDist_ = INFINITY;
  KdTree tree_;
  // Scratch space for one query, kept between calls to avoid allocating for each one.
  std::vector<int> ids_;
  std::vector<float> dists_;
};

// 1 for each slot holding a match, 0 for each INVALID one. The filters below start from this mask,
// so an empty slot never gains weight.
OutlierWeights validWeights(const Matches &matches) {
  return (matches.ids.array() != Matches::INVALID).cast<float>().matrix();
}

class NullOutlierFilter : public OutlierFilter {
 public:
  OutlierWeights compute(const DataPoints &, const DataPoints &, const Matches &matches) override {
    return validWeights(matches);
  }
};

// Keeps the fraction `ratio` of the valid matches with the smallest
// distances (at least one when there is any).
class TrimmedDistOutlierFilter : public OutlierFilter {
 public:
  explicit TrimmedDistOutlierFilter(const ModuleParameters &p) {
    ParameterReader r("TrimmedDistOutlierFilter", p, {{"ratio", "0.85"}});
    ratio_ = r.getFloat("ratio");
    if (!(ratio_ > 0.0f && ratio_ <= 1.0f))
      throw util::makeValueError(util::formatMessage(
          "Invalid value for ratio of ICP module TrimmedDistOutlierFilter: %g", ratio_));
  }

  // Ranks the matches of all reading points together, not per point, so a badly placed region can
  // lose all its matches. Squared distances give the same ranking as distances.
  OutlierWeights compute(const DataPoints &, const DataPoints &, const Matches &matches) override {
    OutlierWeights w = validWeights(matches);
    distances_.clear();
    for (Eigen::Index j = 0; j < w.cols(); ++j)
      for (Eigen::Index k = 0; k < w.rows(); ++k)
        if (w(k, j) > 0.0f) distances_.push_back(matches.squaredDistances(k, j));
    // Nothing to rank: the weights are already all zero, and keep - 1 below would point into an
    // empty vector.
    if (distances_.empty()) return w;
    // With ratio 0.85, ten matches give floor(8.5) = 8 kept; a single match gives floor(0.85) = 0,
    // which is raised to 1.
    const std::size_t keep = std::max<std::size_t>(
        1, static_cast<std::size_t>(std::floor(ratio_ * static_cast<float>(distances_.size()))));
    // Puts the keep-th smallest distance at its sorted position without sorting the rest, which is
    // enough to read the limit.
    std::nth_element(distances_.begin(), distances_.begin() + static_cast<std::ptrdiff_t>(keep - 1),
                     distances_.end());
    const float limit = distances_[keep - 1];
    // Ties at the limit are all kept.
    for (Eigen::Index j = 0; j < w.cols(); ++j)
      for (Eigen::Index k = 0; k < w.rows(); ++k)
        if (w(k, j) > 0.0f && matches.squaredDistances(k, j) > limit) w(k, j) = 0.0f;
    return w;
  }

 private:
  float ratio_ = 0.85f;
  std::vector<float> distances_;
};

// Rejects matches whose normals differ by more than maxAngle. Normals are
// compared as lines (a flipped normal is the same surface), since estimated
// normals carry no reliable sign. A NaN or zero normal rejects the match.
class SurfaceNormalOutlierFilter : public OutlierFilter {
 public:
  explicit SurfaceNormalOutlierFilter(const ModuleParameters &p) {
    ParameterReader r("SurfaceNormalOutlierFilter", p, {{"maxAngle", "0.78539816"}});
    const float maxAngle = r.getFloat("maxAngle");
    if (!(maxAngle >= 0.0f))
      throw util::makeValueError(util::formatMessage(
          "Invalid value for maxAngle of ICP module SurfaceNormalOutlierFilter: %g", maxAngle));
    // Two lines are never more than a right angle apart, so larger settings mean the same as pi/2.
    // Without the clamp the cosine would rise again, and an angle near 6.28 would reject almost
    // everything; "inf" would give NaN. The default of 0.78539816 gives a minimum cosine of about
    // 0.707.
    minCos_ = std::cos(std::min(maxAngle, 1.5707964f));
  }

  // Compares the normals as they are given, without rotating them, so both sets must have theirs
  // in the same frame. A missing descriptor raises, while a bad single normal just loses its
  // match.
  OutlierWeights compute(const DataPoints &reading, const DataPoints &reference,
                         const Matches &matches) override {
    const DataPoints::Matrix *a = reading.findDescriptor("normals");
    const DataPoints::Matrix *b = reference.findDescriptor("normals");
    if (a == nullptr || b == nullptr)
      util::throwError("SurfaceNormalOutlierFilter: normals not found in descriptors.");
    OutlierWeights w = validWeights(matches);
    for (Eigen::Index j = 0; j < w.cols(); ++j) {
      for (Eigen::Index k = 0; k < w.rows(); ++k) {
        // Must come before the lookup below: an empty slot has id -1, which is not a valid column.
        if (w(k, j) == 0.0f) continue;
        const Eigen::Vector3f na = a->col(j);
        const Eigen::Vector3f nb = b->col(matches.ids(k, j));
        const float norms = na.norm() * nb.norm();
        // The absolute value makes opposite directions equal: normals 150 degrees apart give
        // 0.866, the same as 30 degrees, and pass the default, while 60 degrees gives 0.5 and
        // fails.
        const float c = std::abs(na.dot(nb)) / norms;
        // A zero normal makes c 0/0, which is NaN. Comparisons with NaN are false, so the negated
        // forms reject it.
        if (!(norms > 0.0f) || !(c >= minCos_)) w(k, j) = 0.0f;
      }
    }
    return w;
  }

 private:
  float minCos_ = 0.0f;
};

}  // namespace

std::unique_ptr<Matcher> makeKdTreeMatcher(const ModuleParameters &p) {
  return std::make_unique<KdTreeMatcher>(p);
}
std::unique_ptr<OutlierFilter> makeTrimmedDistOutlierFilter(const ModuleParameters &p) {
  return std::make_unique<TrimmedDistOutlierFilter>(p);
}
std::unique_ptr<OutlierFilter> makeSurfaceNormalOutlierFilter(const ModuleParameters &p) {
  return std::make_unique<SurfaceNormalOutlierFilter>(p);
}
std::unique_ptr<OutlierFilter> makeNullOutlierFilter(const ModuleParameters &p) {
  // The temporary reader exists for its check: with no known names, any given parameter raises.
  ParameterReader("NullOutlierFilter", p, {});
  return std::make_unique<NullOutlierFilter>();
}

}  // namespace icp
}  // namespace slam
