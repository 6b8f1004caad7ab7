// The data-point filters: octree down-sampling, structure-driven sampling
// with normals, normal estimation and orientation.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <unordered_set>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <Eigen/Eigenvalues>

#include "slam/icp/kd_tree.hpp"
#include "slam/icp/module_factories.hpp"
#include "slam/icp/module_parameters.hpp"
#include "util/logging.hpp"

namespace slam {
namespace icp {
namespace {

bool finitePoint(const DataPoints &points, Eigen::Index i) {
  return std::isfinite(points.features(0, i)) && std::isfinite(points.features(1, i)) &&
         std::isfinite(points.features(2, i));
}

class IdentityFilter : public DataPointsFilter {
 public:
  DataPoints filter(const DataPoints &input) override { return input; }
};

// One point per leaf of an octree over the set's bounding cube. A node is a
// leaf when it holds at most maxPointByNode points or its edge is at most
// maxSizeByNode. The kept point is the leaf's first (samplingMethod 0) or the
// first moved to the leaf's centroid (1); points with a non-finite coordinate
// are dropped. The result keeps the input order.
class OctreeGridFilter : public DataPointsFilter {
 public:
  explicit OctreeGridFilter(const ModuleParameters &p) {
    ParameterReader r("OctreeGridDataPointsFilter", p,
                      {{"maxSizeByNode", "0"},
                       {"maxPointByNode", "1"},
                       {"buildParallel", "1"},
                       {"samplingMethod", "0"}});
    maxSize_ = r.getFloat("maxSizeByNode");
    maxPoints_ = r.getInt("maxPointByNode");
    // Accepted for compatibility of configurations; the tree is built on the
    // calling thread either way.
    r.getBool("buildParallel");
    centroid_ = r.getInt("samplingMethod") == 1;
    if (maxPoints_ < 1 || maxSize_ < 0.0f)
      throw util::makeValueError("Invalid value for OctreeGridDataPointsFilter parameters");
  }

  DataPoints filter(const DataPoints &input) override {
    indices_.clear();
    Eigen::Vector3f low = Eigen::Vector3f::Constant(std::numeric_limits<float>::max());
    Eigen::Vector3f high = -low;
    for (Eigen::Index i = 0; i < input.features.cols(); ++i) {
      if (!finitePoint(input, i)) continue;
      indices_.push_back(static_cast<int>(i));
      low = low.cwiseMin(input.features.col(i).head<3>());
      high = high.cwiseMax(input.features.col(i).head<3>());
    }
    kept_.clear();
    centroids_.clear();
    if (!indices_.empty()) {
      const Eigen::Vector3f center = 0.5f * (low + high);
      const float half = 0.5f * (high - low).maxCoeff();
      if (maxPoints_ == 1)
        grid(input, center, half);
      else
        split(input, 0, indices_.size(), center, half, 0);
    }
    std::vector<std::size_t> order(kept_.size());
    std::iota(order.begin(), order.end(), 0);
    if (!std::is_sorted(kept_.begin(), kept_.end()))
      std::sort(order.begin(), order.end(),
                [&](std::size_t a, std::size_t b) { return kept_[a] < kept_[b]; });
    std::vector<int> selected(order.size());
    for (std::size_t j = 0; j < order.size(); ++j) selected[j] = kept_[order[j]];
    DataPoints out = input.select(selected);
    if (centroid_)
      for (std::size_t j = 0; j < order.size(); ++j)
        out.features.col(static_cast<Eigen::Index>(j)).head<3>() = centroids_[order[j]];
    return out;
  }

 private:
  void split(const DataPoints &points, std::size_t begin, std::size_t end,
             const Eigen::Vector3f &center, float half, int depth) {
    const std::size_t count = end - begin;
    // Depth 21 is far below float resolution for any real cloud; it only
    // stops endless splitting of coincident points.
    if (count <= static_cast<std::size_t>(maxPoints_) || 2.0f * half <= maxSize_ || depth >= 21) {
      leaf(points, begin, end);
      return;
    }
    auto first = indices_.begin() + static_cast<std::ptrdiff_t>(begin);
    auto last = indices_.begin() + static_cast<std::ptrdiff_t>(end);
    // Partition by x, then each half by y, then each quarter by z.
    auto below = [&](int axis) {
      return [&points, &center, axis](int i) { return points.features(axis, i) < center[axis]; };
    };
    auto mx = std::partition(first, last, below(0));
    auto my0 = std::partition(first, mx, below(1));
    auto my1 = std::partition(mx, last, below(1));
    std::vector<decltype(first)> bounds = {
        first, std::partition(first, my0, below(2)), my0, std::partition(my0, mx, below(2)),
        mx,    std::partition(mx, my1, below(2)),    my1, std::partition(my1, last, below(2)),
        last};
    const float quarter = 0.5f * half;
    for (int child = 0; child < 8; ++child) {
      const std::size_t b = static_cast<std::size_t>(bounds[child] - indices_.begin());
      const std::size_t e = static_cast<std::size_t>(bounds[child + 1] - indices_.begin());
      if (b == e) continue;
      // Child order: x low/high, then y, then z, as partitioned above.
      const Eigen::Vector3f offset((child & 4) ? quarter : -quarter,
                                   (child & 2) ? quarter : -quarter,
                                   (child & 1) ? quarter : -quarter);
      split(points, b, e, center + offset, quarter, depth + 1);
    }
  }

  // With one point per node the leaves that hold points are the cells of
  // the first depth whose edge is at most maxSizeByNode (a node of a single
  // point ends earlier but keeps the same point), so one pass over cell codes
  // replaces the recursion.
  void grid(const DataPoints &points, const Eigen::Vector3f &center, float half) {
    int depth = 0;
    float edge = 2.0f * half;
    while (edge > maxSize_ && depth < 21) {
      edge *= 0.5f;
      ++depth;
    }
    const int64_t cells = int64_t{1} << depth;
    const Eigen::Vector3f low = center - Eigen::Vector3f::Constant(half);
    slots_.clear();
    std::vector<int> counts;
    // indices_ ascend, so the first point met in a cell is its first point
    // and kept_ comes out in input order.
    for (const int i : indices_) {
      uint64_t code = 0;
      for (int axis = 0; axis < 3; ++axis) {
        const float offset = points.features(axis, i) - low[axis];
        int64_t c = edge > 0.0f ? static_cast<int64_t>(std::floor(offset / edge)) : 0;
        c = std::max<int64_t>(0, std::min<int64_t>(cells - 1, c));
        code = (code << 21) | static_cast<uint64_t>(c);
      }
      const auto inserted = slots_.try_emplace(code, kept_.size());
      if (inserted.second) {
        kept_.push_back(i);
        centroids_.push_back(Eigen::Vector3f::Zero());
        counts.push_back(0);
      }
      centroids_[inserted.first->second] += points.features.col(i).head<3>();
      ++counts[inserted.first->second];
    }
    for (std::size_t k = 0; k < kept_.size(); ++k) centroids_[k] /= static_cast<float>(counts[k]);
  }

  void leaf(const DataPoints &points, std::size_t begin, std::size_t end) {
    int first = indices_[begin];
    Eigen::Vector3f sum = Eigen::Vector3f::Zero();
    for (std::size_t k = begin; k < end; ++k) {
      first = std::min(first, indices_[k]);
      sum += points.features.col(indices_[k]).head<3>();
    }
    kept_.push_back(first);
    centroids_.push_back(sum / static_cast<float>(end - begin));
  }

  float maxSize_ = 0.0f;
  int maxPoints_ = 1;
  bool centroid_ = false;
  std::vector<int> indices_;
  std::vector<int> kept_;
  std::vector<Eigen::Vector3f> centroids_;
  absl::flat_hash_map<uint64_t, std::size_t> slots_;
};

// Eigen-decomposition of the covariance of a point's neighbourhood.
struct LocalShape {
  Eigen::Vector3f lambdas;  // ascending
  Eigen::Matrix3f vectors;  // columns match lambdas
  Eigen::Matrix3f covariance;
};

// False when fewer than three neighbours (the point included) are found.
bool localShape(const KdTree &tree, const DataPoints &points, Eigen::Index i, int knn,
                float maxDistSquared, std::vector<int> &ids, std::vector<float> &dists,
                LocalShape &shape) {
  ids.resize(static_cast<std::size_t>(knn));
  dists.resize(static_cast<std::size_t>(knn));
  const Eigen::Vector3f query = points.features.col(i).head<3>();
  const int n = tree.nearest(query.data(), knn, maxDistSquared, ids.data(), dists.data());
  if (n < 3) return false;
  Eigen::Vector3f mean = Eigen::Vector3f::Zero();
  for (int k = 0; k < n; ++k) mean += points.features.col(ids[k]).head<3>();
  mean /= static_cast<float>(n);
  Eigen::Matrix3f c = Eigen::Matrix3f::Zero();
  for (int k = 0; k < n; ++k) {
    const Eigen::Vector3f d = points.features.col(ids[k]).head<3>() - mean;
    c += d * d.transpose();
  }
  c /= static_cast<float>(n);
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
  solver.computeDirect(c);
  shape.lambdas = solver.eigenvalues();
  shape.vectors = solver.eigenvectors();
  shape.covariance = c;
  return true;
}

// Samples the set by local structure: each point's neighbourhood (knn
// neighbours within maxDist) is classed by its eigenvalues l0 <= l1 <= l2 as
// curve (l1 < 0.05 l2), else surface (l0 < 0.1 l1), else scattered point. Surface points are kept
// one per cell of edge sigma, curves and scattered points one per cell of sigma / 2, so edges and
// corners keep more of their points than flat areas; points with fewer than three neighbours are
// dropped. Every kept point gets the normal of its neighbourhood (eigenvector of the smallest
// eigenvalue), turned towards the origin of the set's coordinates (the sensor in key-frame
// coordinates).
class SpectralDecompositionFilter : public DataPointsFilter {
 public:
  explicit SpectralDecompositionFilter(const ModuleParameters &p) {
    ParameterReader r("SpectralDecompositionDataPointsFilter", p,
                      {{"knn", "10"},
                       {"maxDist", "inf"},
                       {"sigma", "0.1"},
                       {"keepLabels", "0"},
                       {"keepLambdas", "0"},
                       {"keepTensors", "0"}});
    knn_ = r.getInt("knn");
    maxDist_ = r.getFloat("maxDist");
    sigma_ = r.getFloat("sigma");
    keepLabels_ = r.getBool("keepLabels");
    keepLambdas_ = r.getBool("keepLambdas");
    keepTensors_ = r.getBool("keepTensors");
    if (knn_ < 3 || sigma_ <= 0.0f || !(maxDist_ > 0.0f))
      throw util::makeValueError(
          "Invalid value for SpectralDecompositionDataPointsFilter parameters");
  }

  DataPoints filter(const DataPoints &input) override {
    tree_.build(input.features);
    const float maxDistSquared = std::isinf(maxDist_) ? INFINITY : maxDist_ * maxDist_;
    std::vector<int> selected;
    std::vector<LocalShape> shapes;
    std::vector<int> labels;
    cells_.clear();
    LocalShape shape;
    for (Eigen::Index i = 0; i < input.features.cols(); ++i) {
      if (!finitePoint(input, i)) continue;
      if (!localShape(tree_, input, i, knn_, maxDistSquared, ids_, dists_, shape)) continue;
      // A line has a single large eigenvalue, a surface one near zero.
      const Eigen::Vector3f &l = shape.lambdas;
      int label = 0;
      if (l[1] < 0.05f * l[2])
        label = 1;
      else if (l[0] < 0.1f * l[1])
        label = 2;
      const float cell = label == 2 ? sigma_ : 0.5f * sigma_;
      const Eigen::Vector3f p = input.features.col(i).head<3>();
      const int64_t cx = static_cast<int64_t>(std::floor(p.x() / cell));
      const int64_t cy = static_cast<int64_t>(std::floor(p.y() / cell));
      const int64_t cz = static_cast<int64_t>(std::floor(p.z() / cell));
      const uint64_t key = (static_cast<uint64_t>(cx & 0xFFFFF) << 42) ^
                           (static_cast<uint64_t>(cy & 0xFFFFF) << 22) ^
                           (static_cast<uint64_t>(cz & 0xFFFFF) << 2) ^
                           static_cast<uint64_t>(label == 2 ? 0 : 1);
      if (!cells_.insert(key).second) continue;
      selected.push_back(static_cast<int>(i));
      shapes.push_back(shape);
      labels.push_back(label);
    }
    DataPoints out = input.select(selected);
    // Every block is allocated before any is looked up: allocation may move
    // the descriptor list.
    out.allocateDescriptor("normals", 3);
    if (keepLambdas_) out.allocateDescriptor("eigValues", 3);
    if (keepTensors_) out.allocateDescriptor("tensors", 9);
    if (keepLabels_) out.allocateDescriptor("labels", 1);
    DataPoints::Matrix *normalRows = out.findDescriptor("normals");
    DataPoints::Matrix *lambdas = out.findDescriptor("eigValues");
    DataPoints::Matrix *tensors = out.findDescriptor("tensors");
    DataPoints::Matrix *labelRow = out.findDescriptor("labels");
    for (std::size_t j = 0; j < selected.size(); ++j) {
      const Eigen::Index c = static_cast<Eigen::Index>(j);
      const Eigen::Matrix3f &v = shapes[j].vectors;
      const float sign = v.col(0).dot(out.features.col(c).head<3>()) > 0.0f ? -1.0f : 1.0f;
      for (int r = 0; r < 3; ++r) (*normalRows)(r, c) = sign * v(r, 0);
      if (lambdas) lambdas->col(c) = shapes[j].lambdas;
      if (tensors)
        tensors->col(c) = Eigen::Map<const Eigen::Matrix<float, 9, 1>>(shapes[j].covariance.data());
      if (labelRow) (*labelRow)(0, c) = static_cast<float>(labels[j]);
    }
    return out;
  }

 private:
  int knn_ = 10;
  float maxDist_ = INFINITY;
  float sigma_ = 0.1f;
  bool keepLabels_ = false, keepLambdas_ = false, keepTensors_ = false;
  KdTree tree_;
  std::vector<int> ids_;
  std::vector<float> dists_;
  std::unordered_set<uint64_t> cells_;
};

// Normals from the knn nearest neighbours within maxDist (the point
// included): the eigenvector of the smallest eigenvalue of their covariance.
// A point with fewer than three such neighbours gets the zero normal.
class SurfaceNormalFilter : public DataPointsFilter {
 public:
  explicit SurfaceNormalFilter(const ModuleParameters &p) {
    ParameterReader r("SurfaceNormalDataPointsFilter", p,
                      {{"knn", "5"}, {"maxDist", "inf"}, {"epsilon", "0"}, {"keepNormals", "1"}});
    knn_ = r.getInt("knn");
    maxDist_ = r.getFloat("maxDist");
    r.getFloat("epsilon");
    keepNormals_ = r.getBool("keepNormals");
    if (knn_ < 1 || !(maxDist_ > 0.0f))
      throw util::makeValueError("Invalid value for SurfaceNormalDataPointsFilter parameters");
  }

  DataPoints filter(const DataPoints &input) override {
    if (!keepNormals_) return input;
    DataPoints out = input;
    tree_.build(out.features);
    DataPoints::Matrix &normals = out.allocateDescriptor("normals", 3);
    const float maxDistSquared = std::isinf(maxDist_) ? INFINITY : maxDist_ * maxDist_;
    LocalShape shape;
    for (Eigen::Index i = 0; i < out.features.cols(); ++i) {
      if (finitePoint(out, i) &&
          localShape(tree_, out, i, std::max(knn_, 1), maxDistSquared, ids_, dists_, shape))
        normals.col(i) = shape.vectors.col(0);
      else
        normals.col(i).setZero();
    }
    return out;
  }

 private:
  int knn_ = 5;
  float maxDist_ = INFINITY;
  bool keepNormals_ = true;
  KdTree tree_;
  std::vector<int> ids_;
  std::vector<float> dists_;
};

// "observationDirections": from each point to the sensor at (x, y, z).
class ObservationDirectionFilter : public DataPointsFilter {
 public:
  explicit ObservationDirectionFilter(const ModuleParameters &p) {
    ParameterReader r("ObservationDirectionDataPointsFilter", p,
                      {{"x", "0"}, {"y", "0"}, {"z", "0"}});
    sensor_ = Eigen::Vector3f(r.getFloat("x"), r.getFloat("y"), r.getFloat("z"));
  }

  DataPoints filter(const DataPoints &input) override {
    DataPoints out = input;
    DataPoints::Matrix &directions = out.allocateDescriptor("observationDirections", 3);
    for (Eigen::Index i = 0; i < out.features.cols(); ++i)
      directions.col(i) = sensor_ - out.features.col(i).head<3>();
    return out;
  }

 private:
  Eigen::Vector3f sensor_;
};

// Turns each normal towards its observation direction (towardCenter 1) or
// away from it (0).
class OrientNormalsFilter : public DataPointsFilter {
 public:
  explicit OrientNormalsFilter(const ModuleParameters &p) {
    ParameterReader r("OrientNormalsDataPointsFilter", p, {{"towardCenter", "1"}});
    towardCenter_ = r.getBool("towardCenter");
  }

  DataPoints filter(const DataPoints &input) override {
    DataPoints out = input;
    DataPoints::Matrix *normals = out.findDescriptor("normals");
    const DataPoints::Matrix *directions = out.findDescriptor("observationDirections");
    if (normals == nullptr)
      util::throwError("OrientNormalsDataPointsFilter: normals not found in descriptors.");
    if (directions == nullptr)
      util::throwError(
          "OrientNormalsDataPointsFilter: observationDirections not found in descriptors.");
    for (Eigen::Index i = 0; i < normals->cols(); ++i) {
      const float dot = normals->col(i).dot(directions->col(i));
      if (towardCenter_ ? dot < 0.0f : dot > 0.0f) normals->col(i) = -normals->col(i);
    }
    return out;
  }

 private:
  bool towardCenter_ = true;
};

class RemovePointsWithoutNormalsFilter : public DataPointsFilter {
 public:
  DataPoints filter(const DataPoints &input) override {
    const DataPoints::Matrix *normals = input.findDescriptor("normals");
    if (normals == nullptr)
      util::throwError(
          "RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors.");
    std::vector<bool> keep(input.size());
    // A NaN component compares unequal to zero, so such a normal is kept.
    for (Eigen::Index i = 0; i < normals->cols(); ++i)
      keep[static_cast<std::size_t>(i)] =
          (*normals)(0, i) != 0.0f || (*normals)(1, i) != 0.0f || (*normals)(2, i) != 0.0f;
    DataPoints out = input;
    out.keep(keep);
    return out;
  }
};

}  // namespace

std::unique_ptr<DataPointsFilter> makeIdentityFilter(const ModuleParameters &p) {
  ParameterReader("IdentityDataPointsFilter", p, {});
  return std::make_unique<IdentityFilter>();
}
std::unique_ptr<DataPointsFilter> makeOctreeGridFilter(const ModuleParameters &p) {
  return std::make_unique<OctreeGridFilter>(p);
}
std::unique_ptr<DataPointsFilter> makeSpectralDecompositionFilter(const ModuleParameters &p) {
  return std::make_unique<SpectralDecompositionFilter>(p);
}
std::unique_ptr<DataPointsFilter> makeSurfaceNormalFilter(const ModuleParameters &p) {
  return std::make_unique<SurfaceNormalFilter>(p);
}
std::unique_ptr<DataPointsFilter> makeObservationDirectionFilter(const ModuleParameters &p) {
  return std::make_unique<ObservationDirectionFilter>(p);
}
std::unique_ptr<DataPointsFilter> makeOrientNormalsFilter(const ModuleParameters &p) {
  return std::make_unique<OrientNormalsFilter>(p);
}
std::unique_ptr<DataPointsFilter> createRemovePointsWithoutNormalsFilter() {
  return std::make_unique<RemovePointsWithoutNormalsFilter>();
}

}  // namespace icp
}  // namespace slam
