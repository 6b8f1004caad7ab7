// The modules of the ICP layer and their creation by registered name.
//
// A registration chain (icp_chain.hpp) is assembled from modules of seven
// kinds: data-point filters (down-sampling, normals), a matcher (closest
// reference point of each reading point), outlier filters (a weight per
// match), an error minimiser (the rigid step of one iteration, with a
// covariance estimate), transformation checkers (when to stop, when to give
// up), the transformation that moves point sets, and an inspector (timings).
//
// Modules are created by name with string parameters, parsed in the classic
// locale. An unknown module name lists the registered names of its kind on
// standard error and raises "Quorvex error: unknown ICP module `<name>`"; an
// unknown parameter name or an unreadable value raises as well
// (std::invalid_argument for values). Each factory returns an owning pointer.
//
// Modules keep working buffers between calls: one thread at a time.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "slam/icp/data_points.hpp"

namespace slam {
namespace icp {

using ModuleParameters = std::map<std::string, std::string>;
using Transform = Eigen::Matrix4f;
// 6 x 6 over (rotation, translation): rows and columns 3 to 5 are the
// translation block.
using Covariance = Eigen::Matrix<double, 6, 6>;

// The iteration cannot go on (too few matches) or left the checkers' bounds.
class ConvergenceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A matrix that cannot move a point set (not finite, not rigid).
class TransformationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DataPointsFilter {
 public:
  virtual ~DataPointsFilter() = default;
  virtual DataPoints filter(const DataPoints &input) = 0;
};

// The k closest reference points of each reading point: k x N indices (INVALID
// where fewer than k lie within the matcher's distance) and squared distances.
struct Matches {
  static constexpr int INVALID = -1;
  Eigen::MatrixXi ids;
  Eigen::MatrixXf squaredDistances;
};

// k x N, one weight per match; 0 rejects it.
using OutlierWeights = Eigen::MatrixXf;

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual void init(const DataPoints &reference) = 0;
  virtual Matches findClosests(const DataPoints &reading) = 0;
};

class OutlierFilter {
 public:
  virtual ~OutlierFilter() = default;
  virtual OutlierWeights compute(const DataPoints &reading, const DataPoints &reference,
                                 const Matches &matches) = 0;
};

class ErrorMinimizer {
 public:
  virtual ~ErrorMinimizer() = default;
  // The rigid step that moves the reading closer to the reference. Raises
  // ConvergenceError when too few weighted matches remain.
  virtual Transform compute(const DataPoints &reading, const DataPoints &reference,
                            const OutlierWeights &weights, const Matches &matches) = 0;
  // The covariance estimate of the last compute (zero before any).
  virtual Covariance covariance() const = 0;
};

class TransformationChecker {
 public:
  virtual ~TransformationChecker() = default;
  // Called with the start transform before the first iteration.
  virtual void init(const Transform &start) = 0;
  // Called after each iteration with the accumulated transform: clears
  // `iterate` to stop, raises ConvergenceError to give up.
  virtual void check(const Transform &current, bool &iterate) = 0;
};

class Transformation {
 public:
  virtual ~Transformation() = default;
  // The moved set; raises TransformationError for an unusable matrix.
  virtual DataPoints compute(const DataPoints &input, const Transform &transform) const = 0;
  virtual bool checkParameters(const Transform &transform) const = 0;
  // The nearest valid matrix.
  virtual Transform correctParameters(const Transform &transform) const = 0;
};

class Inspector {
 public:
  virtual ~Inspector() = default;
  // False when the inspector ignores timings, so callers need not measure.
  virtual bool wantsTimings() const = 0;
  virtual void addTime(const std::string &module, double seconds) = 0;
  virtual void addValue(const std::string &statistic, double value) = 0;
};

std::unique_ptr<DataPointsFilter> createDataPointsFilter(const std::string &name,
                                                         const ModuleParameters &parameters = {});
std::unique_ptr<Matcher> createMatcher(const std::string &name,
                                       const ModuleParameters &parameters = {});
std::unique_ptr<OutlierFilter> createOutlierFilter(const std::string &name,
                                                   const ModuleParameters &parameters = {});
std::unique_ptr<ErrorMinimizer> createErrorMinimizer(const std::string &name,
                                                     const ModuleParameters &parameters = {});
std::unique_ptr<TransformationChecker> createTransformationChecker(
    const std::string &name, const ModuleParameters &parameters = {});
std::unique_ptr<Transformation> createTransformation(const std::string &name,
                                                     const ModuleParameters &parameters = {});
std::unique_ptr<Inspector> createInspector(const std::string &name,
                                           const ModuleParameters &parameters = {});

// Keeps the points whose "normals" column is not the zero vector (NaN counts
// as non-zero). A set without "normals" raises "Quorvex error:
// RemovePointsWithoutNormalsDataPointsFilter: normals not found in
// descriptors.". Not registered: the SLAM side creates it directly.
std::unique_ptr<DataPointsFilter> createRemovePointsWithoutNormalsFilter();

}  // namespace icp
}  // namespace slam
