// An ICP registration chain: matcher, outlier filters, error minimiser,
// transformation checkers, transformation and inspector, run as one
// iteration loop that moves a reading set onto a reference set.
//
// The chain owns its modules; the error minimiser is shared so that a caller
// can keep several and install one per registration. A new chain holds the
// defaults: "KDTreeMatcher", "TrimmedDistOutlierFilter", the point-to-point
// minimiser, the counter and differential checkers, "RigidTransformation"
// and the null inspector. Not thread-safe.
#pragma once

#include <memory>
#include <vector>

#include "slam/icp/modules.hpp"

namespace slam {
namespace icp {

class IcpChain {
 public:
  IcpChain();
  ~IcpChain();

  std::unique_ptr<Matcher> matcher;
  std::vector<std::unique_ptr<OutlierFilter>> outlierFilters;
  std::shared_ptr<ErrorMinimizer> errorMinimizer;
  std::vector<std::unique_ptr<TransformationChecker>> checkers;
  std::unique_ptr<Transformation> transformation;
  std::unique_ptr<Inspector> inspector;

  // The transform that moves `reading` onto `reference`, iterated from
  // `initial`. The iteration runs in coordinates centred on the reference's
  // mean, so the checkers' bounds do not depend on where the clouds lie.
  // Raises ConvergenceError (empty set, too few matches, a checker's bound)
  // and TransformationError.
  Transform compute(const DataPoints &reading, const DataPoints &reference,
                    const Transform &initial = Transform::Identity());

  // The matches of `queries` against the reference of the last compute,
  // reusing the matcher's index of it. Only valid right after compute.
  Matches matchReference(const DataPoints &queries);

  // Indexes the matcher's base set (timed as "matcher init").
  void initMatcher(const DataPoints &base);

  // The product of the outlier filters' weights (matched entries only).
  OutlierWeights weights(const DataPoints &reading, const DataPoints &reference,
                         const Matches &matches);

  // Iterations of the last compute.
  int iterationCount() const { return iterations_; }

 private:
  int iterations_ = 0;
  // The reference's mean in the last compute: the matcher indexes the
  // reference shifted by it.
  Eigen::Vector3f referenceMean_ = Eigen::Vector3f::Zero();
};

}  // namespace icp
}  // namespace slam
