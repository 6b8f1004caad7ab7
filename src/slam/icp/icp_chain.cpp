/*
 * Moves a reading cloud onto a reference by repeating match, weight, minimise and check until a
 * checker clears the loop flag or something throws. Both clouds are first shifted by the
 * reference's mean, and the result is converted back to the callers' coordinates at the end. Each
 * pass folds its step into one accumulated transform. A run leaves the matcher indexed on the
 * centred reference, and later match queries depend on that index together with the stored mean.
 */
#include "slam/icp/icp_chain.hpp"

#include <chrono>
#include <string>

#include <Eigen/LU>

#include "util/logging.hpp"

namespace slam {
namespace icp {
namespace {

// Reports the time from construction to the end of the scope, also when an exception leaves it.
class Timer {
 public:
  // A null pointer marks timing as off, so the clock is not read. The name is kept as a bare
  // pointer, so it must outlive the timer; the callers here pass string literals.
  Timer(Inspector &inspector, const char *name)
      : inspector_(inspector.wantsTimings() ? &inspector : nullptr), name_(name) {
    if (inspector_) start_ = std::chrono::steady_clock::now();
  }
  ~Timer() {
    if (inspector_)
      inspector_->addTime(
          name_, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }

 private:
  Inspector *inspector_;
  const char *name_;
  std::chrono::steady_clock::time_point start_;
};

DataPoints shifted(const DataPoints &points, const Eigen::Vector3f &offset) {
  DataPoints out = points;
  out.features.topRows<3>().colwise() += offset;
  return out;
}

}  // namespace

IcpChain::IcpChain()
    : matcher(createMatcher("KDTreeMatcher")),
      errorMinimizer(createErrorMinimizer("PointToPointWithCovErrorMinimizer")),
      transformation(createTransformation("RigidTransformation")),
      inspector(createInspector("NullInspector")) {
  outlierFilters.push_back(createOutlierFilter("TrimmedDistOutlierFilter"));
  checkers.push_back(createTransformationChecker("CounterTransformationChecker"));
  checkers.push_back(createTransformationChecker("DifferentialTransformationChecker"));
}

IcpChain::~IcpChain() = default;

// The index holds centred points, so queries need the same shift: with a reference mean of (10, 0,
// 0), the query (12, 0, 0) is looked up as (2, 0, 0).
Matches IcpChain::matchReference(const DataPoints &queries) {
  return matcher->findClosests(shifted(queries, -referenceMean_));
}

void IcpChain::initMatcher(const DataPoints &base) {
  Timer timer(*inspector, "matcher init");
  matcher->init(base);
}

OutlierWeights IcpChain::weights(const DataPoints &reading, const DataPoints &reference,
                                 const Matches &matches) {
  Timer timer(*inspector, "outlier filters");
  // Starts at 1 for a real match and 0 for an empty slot. Each filter sees the same unreduced
  // matches, and a zero from one filter cannot be undone by another.
  OutlierWeights w = (matches.ids.array() != Matches::INVALID).cast<float>().matrix();
  for (const auto &filter : outlierFilters)
    w = w.cwiseProduct(filter->compute(reading, reference, matches));
  return w;
}

Transform IcpChain::compute(const DataPoints &reading, const DataPoints &reference,
                            const Transform &initial) {
  QUORVEX_ASSERT(matcher && errorMinimizer && transformation && inspector);
  Timer total(*inspector, "icp");
  iterations_ = 0;
  if (reading.empty() || reference.empty()) throw ConvergenceError("empty point set");

  const Eigen::Vector3f mean = reference.features.topRows<3>().rowwise().mean();
  referenceMean_ = mean;
  Transform centre = Transform::Identity();
  centre.topRightCorner<3, 1>() = mean;
  const Transform centreInverse = centre.inverse();
  const DataPoints referenceCentred = shifted(reference, -mean);
  const DataPoints readingCentred = shifted(reading, -mean);
  initMatcher(referenceCentred);

  // Conjugation expresses the start transform in centred coordinates. With mean (10, 0, 0), a 90
  // degree yaw without translation becomes the same yaw with translation (-10, 10, 0); the return
  // statement reverses this.
  Transform t = centreInverse * initial * centre;
  for (const auto &checker : checkers) checker->init(t);
  DataPoints moved = transformation->compute(readingCentred, t);
  bool iterate = true;
  while (iterate) {
    Matches matches;
    {
      Timer timer(*inspector, "matcher");
      matches = matcher->findClosests(moved);
    }
    const OutlierWeights w = weights(moved, referenceCentred, matches);
    Transform step;
    {
      Timer timer(*inspector, "error minimizer");
      step = errorMinimizer->compute(moved, referenceCentred, w, matches);
    }
    // The step was estimated from points already moved by t, so it is applied after t, on the
    // left.
    t = step * t;
    // Keep the accumulated rotation orthonormal: float products drift.
    if (!transformation->checkParameters(t)) t = transformation->correctParameters(t);
    ++iterations_;
    // The remaining checkers still run after one has cleared the flag, so a later one can still
    // give up by throwing.
    for (const auto &checker : checkers) checker->check(t, iterate);
    if (!iterate) break;
    Timer timer(*inspector, "transformation");
    // Starting again from the unmoved reading keeps rounding errors from piling up in the points.
    moved = transformation->compute(readingCentred, t);
  }
  inspector->addValue("iterations", iterations_);
  return centre * t * centreInverse;
}

}  // namespace icp
}  // namespace slam
