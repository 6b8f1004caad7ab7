/*
 * Runs four independent checks in a fixed order and turns their results into an exit status. Each
 * check builds its own data and hands back a short failure text, so they share no state. The
 * program entry wraps the tool entry, which passes the command function and its usage text to the
 * shared command runner; the command prints the version first, then the verdict.
 */
#include "tools/common/self_check_tool.hpp"

#include <cmath>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "quorvex/types.hpp"
#include "tools/common/arguments.hpp"
#include "tools/common/standard_output.hpp"
#include "util/allocator.hpp"
#include "util/se3.hpp"
#include "util/static_tables.hpp"

namespace tools {

namespace {

// The bound is inclusive, and a NaN on either side compares false, so it counts as a mismatch.
bool nearTo(double a, double b, double tolerance = 1e-9) { return std::abs(a - b) <= tolerance; }

// Each check returns an empty string on success, otherwise what failed.
std::string checkChiSquaredTable() {
  if (util::chiSquared95.size() != 201) return "chi-square table size";
  // Compared exactly, since these are stored constants: the index is the degrees of freedom, so
  // entry 1 is the 95% quantile 3.841 for one.
  if (util::chiSquared95[0] != 0.0 || util::chiSquared95[1] != 3.841458820694124 ||
      util::chiSquared95[200] != 233.9942688923248) {
    return "chi-square table entries";
  }
  for (std::size_t k = 1; k < util::chiSquared95.size(); ++k) {
    // Written as a negated "greater" so that a NaN entry fails as well as an equal or smaller one.
    if (!(util::chiSquared95[k] > util::chiSquared95[k - 1])) return "chi-square table order";
  }
  return "";
}

std::string checkPoseMatrix() {
  quorvex::Pose pose;
  pose.time = 2.5;
  pose.position = {1, -2, 3};
  pose.orientation = quorvex::eulerToQuaternion(30, -20, 10);
  const quorvex::Pose back = quorvex::Pose::fromMatrix(pose.time, pose.asMatrix());
  const quorvex::Quaternion &a = pose.orientation, &b = back.orientation;
  // Components are compared with their signs, so the matrix conversion must return the same one of
  // q and -q that the Euler conversion gave.
  if (back.time != pose.time || !nearTo(back.position.x, 1) || !nearTo(back.position.y, -2) ||
      !nearTo(back.position.z, 3) || !nearTo(a.x, b.x) || !nearTo(a.y, b.y) || !nearTo(a.z, b.z) ||
      !nearTo(a.w, b.w)) {
    return "pose matrix round trip";
  }
  return "";
}

std::string checkRigidTransform() {
  const util::SE3d a(Eigen::Vector3d(0.5, -1, 2), Eigen::Quaterniond(Eigen::AngleAxisd(
                                                      0.7, Eigen::Vector3d(1, 2, 3).normalized())));
  const util::SE3d identity = a * a.inverse();
  // Either sign of w is the identity rotation. Near 1, w falls short by about angle²/8, so 1e-12
  // allows roughly 3e-6 rad.
  if (identity.translation.norm() > 1e-12 ||
      std::abs(std::abs(identity.rotation.w()) - 1) > 1e-12) {
    return "rigid transform inverse";
  }
  return "";
}

std::string checkAllocator() {
  util::Allocator<std::vector<double>> pool("self-check");
  std::vector<std::shared_ptr<std::vector<double>>> held;
  for (std::size_t i = 0; i < util::Allocator<std::vector<double>>::CAPACITY; ++i) {
    held.push_back(pool.next());
  }
  // With every object still referenced from `held`, the pool must give null here; dropping one
  // reference below must make one available again.
  if (pool.tryNext()) return "allocator capacity";
  held.pop_back();
  if (!pool.next()) return "allocator reuse";
  return "";
}

const char *const SELF_CHECK_USAGE =
    "usage: quorvex\n"
    "Prints the library version and runs a self-check of the foundation (static\n"
    "tables, pose matrices, rigid transforms, object pools); exit status 1 when a\n"
    "check fails.\n";

int selfCheck(const std::vector<std::string> &args, std::ostream &out) {
  const Arguments arguments(args, {}, {"help"});
  if (arguments.flag("help")) {
    out << SELF_CHECK_USAGE;
    return 0;
  }
  out << "quorvex " << quorvex::getSdkVersion() << "\n";
  std::vector<std::string> failures;
  // A failure doesn't stop the loop, so one run reports them all. A new check runs only once it is
  // listed here.
  for (auto check : {checkChiSquaredTable, checkPoseMatrix, checkRigidTransform, checkAllocator}) {
    const std::string failure = check();
    if (!failure.empty()) failures.push_back(failure);
  }
  if (failures.empty()) {
    out << "self-check: ok\n";
    return 0;
  }
  for (const std::string &failure : failures) out << "self-check failed: " << failure << "\n";
  return 1;
}

}  // namespace

int runSelfCheckTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  return runCommand(selfCheck, SELF_CHECK_USAGE, args, out, err);
}

int runSelfCheckProgram(const std::vector<std::string> &args) {
  watchStandardOutput();
  return checkStandardOutput(runSelfCheckTool(args, std::cout, std::cerr));
}

}  // namespace tools
