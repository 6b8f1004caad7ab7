// The constructors behind the registered module names (internal to the ICP
// layer; the registry in modules.cpp maps names to them).
#pragma once

#include <memory>

#include "slam/icp/modules.hpp"

namespace slam {
namespace icp {

// The functions in this header share one signature because modules.cpp stores them as plain
// function pointers in its name tables. A new module needs a declaration here and an entry in the
// table of its kind.
std::unique_ptr<DataPointsFilter> makeOctreeGridFilter(const ModuleParameters &p);
std::unique_ptr<DataPointsFilter> makeSpectralDecompositionFilter(const ModuleParameters &p);
std::unique_ptr<DataPointsFilter> makeSurfaceNormalFilter(const ModuleParameters &p);
std::unique_ptr<DataPointsFilter> makeObservationDirectionFilter(const ModuleParameters &p);
std::unique_ptr<DataPointsFilter> makeOrientNormalsFilter(const ModuleParameters &p);
std::unique_ptr<DataPointsFilter> makeIdentityFilter(const ModuleParameters &p);

// IcpChain's constructor creates this module with an empty parameter map, so its defaults must
// form a valid configuration.
std::unique_ptr<Matcher> makeKdTreeMatcher(const ModuleParameters &p);

// This is the outlier filter a new chain starts with; the other two have to be added by the
// caller.
std::unique_ptr<OutlierFilter> makeTrimmedDistOutlierFilter(const ModuleParameters &p);
std::unique_ptr<OutlierFilter> makeSurfaceNormalOutlierFilter(const ModuleParameters &p);
std::unique_ptr<OutlierFilter> makeNullOutlierFilter(const ModuleParameters &p);

// The point-to-point variant is the chain's default.
std::unique_ptr<ErrorMinimizer> makePointToPointWithCovErrorMinimizer(const ModuleParameters &p);
std::unique_ptr<ErrorMinimizer> makePointToPlaneWithCovErrorMinimizer(const ModuleParameters &p);

// The registered names are longer than these: makeCounterChecker is found as
// "CounterTransformationChecker". A new chain holds the counter and differential checkers, but not
// the bound checker.
std::unique_ptr<TransformationChecker> makeCounterChecker(const ModuleParameters &p);
std::unique_ptr<TransformationChecker> makeDifferentialChecker(const ModuleParameters &p);
std::unique_ptr<TransformationChecker> makeBoundChecker(const ModuleParameters &p);

std::unique_ptr<Transformation> makeRigidTransformation(const ModuleParameters &p);

std::unique_ptr<Inspector> makeNullInspector(const ModuleParameters &p);
std::unique_ptr<Inspector> makePerformanceInspector(const ModuleParameters &p);

}  // namespace icp
}  // namespace slam
