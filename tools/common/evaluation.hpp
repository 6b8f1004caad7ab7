// Trajectory evaluation: absolute trajectory error after alignment and
// relative pose error over fixed travelled distances, between an estimate
// (engine output or a pose file) and the ground truth.
//
// Poses are body-to-world. The estimate is matched to the truth by time: the
// truth is interpolated (linearly, orientation by slerp) at each estimate
// time between two truth samples at most `maxGap` apart; estimates outside
// the truth or over a larger gap are left out and counted.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "quorvex/types.hpp"

namespace tools {

struct TimedPose {
  // Seconds.
  double time = 0.0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  // Body to world.
  Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();
};

using PoseList = std::vector<TimedPose>;

// From the public pose type (engine outputs).
TimedPose fromPose(const quorvex::Pose &pose);

// Reads a pose file, the form chosen by its content:
// - lines of JSON objects (".jsonl", the engine's output JSON): "time",
//   "position" {x, y, z}, "orientation" {w, x, y, z};
// - comma-separated (EuRoC): time stamp in ns, p x, y, z, q w, x, y, z, any
//   further columns ignored;
// - blank-separated (TUM): time in s, p x, y, z, q x, y, z, w.
// '#' lines are comments. Malformed rows and poses `poseFault` refuses are
// errors naming the file and line, and so is a file without poses.
// Orientations are normalised.
PoseList readPoseFile(const std::string &path);

// Beyond these a value is no pose of a trajectory: a time (seconds) that
// integer nanoseconds cannot hold, a coordinate (metres) whose squares and
// sums overflow or lose the millimetre.
constexpr double MAX_POSE_TIME = 9e9;
constexpr double MAX_POSE_COORDINATE = 1e12;
// A quaternion written rounded keeps its norm within a hair of 1; one
// further off (a zero, a scaled component) is corrupt, and normalising it
// would make it another rotation.
constexpr double MAX_QUATERNION_NORM_ERROR = 0.01;

// Why `pose` cannot follow `previous` (null for a first pose, or for a pose
// whose order is not judged) in a trajectory, empty when it can: a time or
// position that is not finite or beyond the bounds above, an orientation
// whose norm is more than MAX_QUATERNION_NORM_ERROR from 1, or a time not
// after the previous one. The one check of pose files, of the ground truth
// the main command judges against and of the outputs it judges.
std::string poseFault(const TimedPose &pose, const TimedPose *previous);

// EuRoC form, "#timestamp [ns], p_RS_R_x [m], ..., q_RS_z []", ns rounded.
void writeEurocPoses(const PoseList &poses, std::ostream &out);

enum class Alignment {
  NONE,
  // Rotation and translation (Umeyama).
  SE3,
  // Rotation, translation and scale (Umeyama), for estimates of unknown scale.
  SIM3,
  // Rotation about the gravity axis (z) and translation: what visual-inertial
  // odometry leaves unobservable.
  POSITION_YAW,
};

const char *alignmentName(Alignment alignment);
// "none", "se3", "sim3", "4dof"; false for other names.
bool parseAlignment(const std::string &name, Alignment &alignment);

// x -> scale * rotation * x + translation, applied to estimate poses.
struct Similarity {
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
  double scale = 1.0;

  TimedPose apply(const TimedPose &pose) const;
};

struct MatchOptions {
  // Seconds added to every estimate time before matching.
  double timeOffset = 0.0;
  // Largest spacing of the two truth samples an estimate lies between.
  double maxGap = 0.1;
};

// Pairs of equal length: the estimate poses that match, and the truth at their times.
struct MatchedPoses {
  PoseList estimate;
  PoseList truth;
  std::size_t unmatched = 0;
};

MatchedPoses matchByTime(const PoseList &estimate, const PoseList &truth,
                         const MatchOptions &options = MatchOptions());

// The transform that best maps the estimate positions onto the truth's in
// the least-squares sense. SE3 and SIM3 need three poses, POSITION_YAW two;
// fewer (or a zero spread for SIM3) is an error.
Similarity align(const PoseList &estimate, const PoseList &truth, Alignment alignment);

struct ErrorSummary {
  std::size_t count = 0;
  double rms = 0.0;
  double mean = 0.0;
  double median = 0.0;
  double max = 0.0;
};

ErrorSummary summarize(std::vector<double> errors);

struct AbsoluteError {
  Alignment alignment = Alignment::NONE;
  Similarity transform;
  // Metres.
  ErrorSummary translation;
  // Degrees.
  ErrorSummary rotation;
  std::size_t unmatched = 0;
};

// Matches, aligns and measures the distance between aligned estimate and
// truth at every matched time.
AbsoluteError absoluteTrajectoryError(const PoseList &estimate, const PoseList &truth,
                                      Alignment alignment,
                                      const MatchOptions &options = MatchOptions());

// How far a trajectory reaches: the largest distance (metres) and rotation
// angle (degrees) of any of its poses from its first. A truth that moves or
// turns too little leaves the rotation of an alignment to it undetermined.
struct MotionExtent {
  double distance = 0.0;
  double degrees = 0.0;
};

MotionExtent motionExtent(const PoseList &poses);

// Below either of these the truth does not determine an alignment's rotation.
constexpr double MIN_ALIGNMENT_DISTANCE = 0.2;
constexpr double MIN_ALIGNMENT_DEGREES = 10.0;

// Whether a truth of this extent determines the rotation of an alignment to
// it. Judge it over the truth matched to the estimate (`MatchedPoses::truth`):
// the alignment sees nothing else, however far the rest of the truth goes.
bool determinesAlignment(const MotionExtent &matchedTruth);
// The line that says a matched truth of this extent does not determine the
// alignment and that rotation errors are left out (no newline).
std::string undeterminedAlignmentNote(const MotionExtent &matchedTruth);

struct RelativeError {
  // Metres travelled along the truth.
  double distance = 0.0;
  // Error of the relative translation in percent of the distance travelled.
  ErrorSummary translationPercent;
  // Angle of the relative rotation error, degrees per metre travelled.
  ErrorSummary rotationDegreesPerMetre;
};

// For every matched pose i and every distance d, the first later pose j
// whose truth lies at least d further along the truth path: the relative
// motion from i to j of the estimate against that of the truth. The
// estimate is scaled by `scale` first (the SIM3 scale for an estimate of
// unknown scale). Distances must be positive; a distance longer than the
// path gives an empty summary.
std::vector<RelativeError> relativePoseError(const PoseList &estimate, const PoseList &truth,
                                             const std::vector<double> &distances,
                                             const MatchOptions &options = MatchOptions(),
                                             double scale = 1.0);

}  // namespace tools
