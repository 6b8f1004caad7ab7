/*
 * Turns a module name and its string parameters into a module object. There is one constant table
 * per module kind, pairing names with factory functions, and the public create functions pass
 * their own table to a shared lookup. A match calls the factory, which may itself raise for bad
 * parameters; a miss logs the names of that kind and raises. A name is therefore looked up within
 * its own kind, so a matcher's name is unknown to the outlier filter lookup.
 */
#include "slam/icp/modules.hpp"

#include <string>
#include <utility>

#include "slam/icp/module_factories.hpp"
#include "util/logging.hpp"

namespace slam {
namespace icp {
namespace {

// A plain function pointer, so the tables need no captured state.
template <typename Module>
using Factory = std::unique_ptr<Module> (*)(const ModuleParameters &);

template <typename Module>
struct Entry {
  const char *name;
  Factory<Module> make;
};

// The array reference lets the compiler deduce the table's length, so adding an entry needs no
// count to be updated. The search is linear and compares names exactly, including case.
template <typename Module, std::size_t N>
std::unique_ptr<Module> create(const char *kind, const Entry<Module> (&table)[N],
                               const std::string &name, const ModuleParameters &parameters) {
  for (const Entry<Module> &entry : table)
    if (name == entry.name) return entry.make(parameters);
  // Builds the comma-separated list; the separator is left out while the list is still empty.
  std::string known;
  for (const Entry<Module> &entry : table)
    known += std::string(known.empty() ? "" : ", ") + entry.name;
  // The list of names goes to the log, while the exception carries just the requested name.
  util::logError("unknown ICP module `%s`; registered %s modules: %s", name.c_str(), kind,
                 known.c_str());
  // There is no return after this, so throwError must not come back.
  util::throwError("unknown ICP module `%s`", name.c_str());
}

// The entry order matters just for the list in the error message. The strings are what callers ask
// for, so renaming one breaks the code and settings that use it.
const Entry<DataPointsFilter> DATA_POINTS_FILTERS[] = {
    {"IdentityDataPointsFilter", makeIdentityFilter},
    {"ObservationDirectionDataPointsFilter", makeObservationDirectionFilter},
    {"OctreeGridDataPointsFilter", makeOctreeGridFilter},
    {"OrientNormalsDataPointsFilter", makeOrientNormalsFilter},
    {"SpectralDecompositionDataPointsFilter", makeSpectralDecompositionFilter},
    {"SurfaceNormalDataPointsFilter", makeSurfaceNormalFilter},
};
// IcpChain's constructor looks up its default modules in these tables by name, so removing or
// renaming such an entry, this one included, makes constructing a chain raise.
const Entry<Matcher> MATCHERS[] = {{"KDTreeMatcher", makeKdTreeMatcher}};
const Entry<OutlierFilter> OUTLIER_FILTERS[] = {
    {"NullOutlierFilter", makeNullOutlierFilter},
    {"SurfaceNormalOutlierFilter", makeSurfaceNormalOutlierFilter},
    {"TrimmedDistOutlierFilter", makeTrimmedDistOutlierFilter},
};
const Entry<ErrorMinimizer> ERROR_MINIMIZERS[] = {
    {"PointToPlaneWithCovErrorMinimizer", makePointToPlaneWithCovErrorMinimizer},
    {"PointToPointWithCovErrorMinimizer", makePointToPointWithCovErrorMinimizer},
};
// Checkers are registered singly; a chain combines several by holding a list of them.
const Entry<TransformationChecker> CHECKERS[] = {
    {"BoundTransformationChecker", makeBoundChecker},
    {"CounterTransformationChecker", makeCounterChecker},
    {"DifferentialTransformationChecker", makeDifferentialChecker},
};
const Entry<Transformation> TRANSFORMATIONS[] = {{"RigidTransformation", makeRigidTransformation}};
const Entry<Inspector> INSPECTORS[] = {
    {"NullInspector", makeNullInspector},
    {"PerformanceInspector", makePerformanceInspector},
};

}  // namespace

// The first argument is the wording used in the log when the lookup misses; the table alone
// decides what can be created.
std::unique_ptr<DataPointsFilter> createDataPointsFilter(const std::string &name,
                                                         const ModuleParameters &parameters) {
  return create("data-points filter", DATA_POINTS_FILTERS, name, parameters);
}

std::unique_ptr<Matcher> createMatcher(const std::string &name,
                                       const ModuleParameters &parameters) {
  return create("matcher", MATCHERS, name, parameters);
}

std::unique_ptr<OutlierFilter> createOutlierFilter(const std::string &name,
                                                   const ModuleParameters &parameters) {
  return create("outlier filter", OUTLIER_FILTERS, name, parameters);
}

// Returns a unique pointer like the others; a chain converts it to shared ownership when it stores
// it.
std::unique_ptr<ErrorMinimizer> createErrorMinimizer(const std::string &name,
                                                     const ModuleParameters &parameters) {
  return create("error minimizer", ERROR_MINIMIZERS, name, parameters);
}

std::unique_ptr<TransformationChecker> createTransformationChecker(
    const std::string &name, const ModuleParameters &parameters) {
  return create("transformation checker", CHECKERS, name, parameters);
}

std::unique_ptr<Transformation> createTransformation(const std::string &name,
                                                     const ModuleParameters &parameters) {
  return create("transformation", TRANSFORMATIONS, name, parameters);
}

// With "NullInspector" or "PerformanceInspector" the caller chooses what happens to a chain's
// measurements; the chain itself asks wantsTimings and does not look at the name.
std::unique_ptr<Inspector> createInspector(const std::string &name,
                                           const ModuleParameters &parameters) {
  return create("inspector", INSPECTORS, name, parameters);
}

}  // namespace icp
}  // namespace slam
