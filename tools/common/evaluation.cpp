/*
 * Reads trajectories from text, pairs each estimate pose with the truth interpolated at its time,
 * and measures absolute errors after a fitted transform and relative errors over stretches of
 * path. poseFault guards what the later steps rest on: strictly increasing times for the binary
 * search and near-unit quaternions for the rotations. Both error functions begin with matchByTime,
 * whose two lists have equal length and belong together index by index; align, the path lengths
 * and the error loops all rely on that pairing.
 */
#include "tools/common/evaluation.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <ostream>
#include <sstream>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include "tools/common/text_table.hpp"
#include "util/logging.hpp"

namespace tools {

namespace {

constexpr double RADIANS_TO_DEGREES = 180.0 / M_PI;

// Angle of a rotation, radians in [0, pi].
double rotationAngle(const Eigen::Quaterniond &quaternion) {
  // q and -q are the same rotation. Taking the one with w >= 0 keeps the half angle within [0,
  // pi/2]; without the flip, (-1, 0, 0, 0) would come out as a full turn instead of 0.
  Eigen::Quaterniond q = quaternion.normalized();
  if (q.w() < 0) q.coeffs() = -q.coeffs();
  const double n = q.vec().norm();
  // The small-angle form keeps precision where atan2's quotient would not.
  if (n < 1e-9) return 2.0 * n / q.w();
  return 2.0 * std::atan2(n, q.w());
}

double jsonNumber(const TextTableReader &reader, const nlohmann::json &object, const char *key) {
  // The tests run from the outside in, so at() is reached only for a key known to be in an object.
  // This also covers a `position` that is an array or a string, which readJsonLine does not test
  // for.
  if (!object.is_object() || !object.contains(key) || !object.at(key).is_number()) {
    reader.fail(std::string("missing number `") + key + "`");
  }
  const double value = object.at(key).get<double>();
  if (!std::isfinite(value)) reader.fail(std::string("`") + key + "` is not finite");
  return value;
}

TimedPose readJsonLine(const TextTableReader &reader, const std::string &line) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception &) {
    reader.fail("malformed JSON");
  }
  if (!document.is_object() || !document.contains("position") ||
      !document.contains("orientation")) {
    reader.fail("a pose line needs `time`, `position` and `orientation`");
  }
  TimedPose pose;
  pose.time = jsonNumber(reader, document, "time");
  const nlohmann::json &p = document.at("position");
  const nlohmann::json &q = document.at("orientation");
  pose.position = Eigen::Vector3d(jsonNumber(reader, p, "x"), jsonNumber(reader, p, "y"),
                                  jsonNumber(reader, p, "z"));
  // Eigen's constructor takes w first, whatever order the keys have in the line.
  pose.orientation = Eigen::Quaterniond(jsonNumber(reader, q, "w"), jsonNumber(reader, q, "x"),
                                        jsonNumber(reader, q, "y"), jsonNumber(reader, q, "z"));
  return pose;
}

TimedPose readTableLine(const TextTableReader &reader, const std::string &line, bool euroc) {
  const std::vector<std::string> fields = splitFields(line);
  // Columns after the eighth are ignored in both forms, so files that append further values to
  // each pose can be read.
  if (fields.size() < 8) {
    reader.fail("expected at least 8 columns, got " + std::to_string(fields.size()));
  }
  TimedPose pose;
  if (euroc) {
    std::int64_t stamp = 0;
    if (!parseInt64(fields[0], stamp)) {
      const std::string &text = fields[0];
      // Tells two failures apart. An optional minus followed by digits alone can only have failed
      // by its size; anything else, such as "12.5" or a lone "-", gets the message about the
      // separator.
      const size_t first = text[0] == '-' ? 1 : 0;
      if (text.size() > first && text.find_first_not_of("0123456789", first) == std::string::npos) {
        reader.fail("time stamp `" + text +
                    "` is beyond the range of integer nanoseconds (about 9.2e18, 292 years)");
      }
      // Mostly seconds written with commas: the separator chose the form.
      reader.fail("time stamp `" + fields[0] +
                  "` is not an integer: comma-separated lines are read as EuRoC, whose time is "
                  "in integer nanoseconds (then p x, y, z, q w, x, y, z); write nanoseconds, or "
                  "separate the fields by blanks for TUM (time in seconds, then p x y z, q x y z "
                  "w)");
    }
    // A double holds about 16 digits: near 1.4e9 s neighbouring values lie about 240 ns apart.
    // Stamps closer than that can become equal here and are then refused by poseFault as not
    // increasing.
    pose.time = static_cast<double>(stamp) * 1e-9;
  } else if (!parseDouble(fields[0], pose.time)) {
    reader.fail("bad time `" + fields[0] + "`");
  }
  double v[7];
  for (int i = 0; i < 7; ++i) {
    if (!parseDouble(fields[static_cast<size_t>(i) + 1], v[i])) {
      reader.fail("bad number `" + fields[static_cast<size_t>(i) + 1] + "`");
    }
  }
  pose.position = Eigen::Vector3d(v[0], v[1], v[2]);
  // The four values after the position are w, x, y, z in EuRoC and x, y, z, w in TUM, so w is v[3]
  // in the one and v[6] in the other.
  pose.orientation = euroc ? Eigen::Quaterniond(v[3], v[4], v[5], v[6])
                           : Eigen::Quaterniond(v[6], v[3], v[4], v[5]);
  return pose;
}

// Truth interpolated at time t, between samples at most maxGap apart.
bool interpolate(const PoseList &truth, double t, double maxGap, TimedPose &out) {
  // There is no extrapolation. The test also guarantees that lower_bound finds a sample, so upper
  // can be dereferenced.
  if (truth.empty() || t < truth.front().time || t > truth.back().time) return false;
  const auto upper = std::lower_bound(
      truth.begin(), truth.end(), t, [](const TimedPose &p, double time) { return p.time < time; });
  // An exact hit needs no neighbour, so it counts even beside a gap wider than maxGap. It must
  // also come before `upper - 1`: at the first sample upper is begin(). Past this point t lies
  // strictly between two samples.
  if (upper->time == t) {
    out = *upper;
    return true;
  }
  const TimedPose &b = *upper;
  const TimedPose &a = *(upper - 1);
  if (b.time - a.time > maxGap) return false;
  // Share of the later sample: for samples at 1.0 and 1.1 s and t = 1.025 s, w is 0.25, so the
  // result is three quarters a and one quarter b. Strictly increasing times keep the divisor above
  // zero.
  const double w = (t - a.time) / (b.time - a.time);
  out.time = t;
  out.position = (1.0 - w) * a.position + w * b.position;
  out.orientation = a.orientation.slerp(w, b.orientation).normalized();
  return true;
}

// Needs at least one pose, since it divides by the count; align checks its minimum before calling
// it.
Eigen::Vector3d mean(const PoseList &poses) {
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const TimedPose &p : poses) sum += p.position;
  return sum / static_cast<double>(poses.size());
}

}  // namespace

TimedPose fromPose(const quorvex::Pose &pose) {
  TimedPose out;
  out.time = pose.time;
  out.position = Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z);
  out.orientation = Eigen::Quaterniond(pose.orientation.w, pose.orientation.x, pose.orientation.y,
                                       pose.orientation.z)
                        .normalized();
  return out;
}

PoseList readPoseFile(const std::string &path) {
  TextTableReader reader(path);
  PoseList poses;
  std::string line;
  enum { UNKNOWN, JSON, EUROC, TUM } form = UNKNOWN;
  while (reader.next(line)) {
    if (form == UNKNOWN) {
      const size_t first = line.find_first_not_of(" \t");
      // The first line fixes the form for the whole file, so a file cannot mix forms. The brace is
      // tested before the comma because JSON lines contain commas too. The line must hold
      // something other than blanks, or first would be no valid index.
      form = line[first] == '{' ? JSON : line.find(',') != std::string::npos ? EUROC : TUM;
    }
    TimedPose pose =
        form == JSON ? readJsonLine(reader, line) : readTableLine(reader, line, form == EUROC);
    // Runs before the normalisation below, which would hide a wrong norm. The pointer to the last
    // pose is used up before push_back, which may move the elements.
    const std::string fault = poseFault(pose, poses.empty() ? nullptr : &poses.back());
    if (!fault.empty()) reader.fail(fault);
    pose.orientation.normalize();
    poses.push_back(pose);
  }
  if (poses.empty()) {
    throw util::makeError(path + " holds no poses (it is empty or all comments)");
  }
  return poses;
}

// Returns the first fault found, or an empty string for a usable pose. The limits are written as
// !(x <= limit) rather than x > limit so that a NaN fails them as well.
std::string poseFault(const TimedPose &pose, const TimedPose *previous) {
  if (!std::isfinite(pose.time)) return "the time is not finite";
  if (!(std::abs(pose.time) <= MAX_POSE_TIME)) {
    return util::formatString(
        "the time %g s is beyond %g s, the span of nanosecond time stamps: no trajectory holds "
        "it",
        pose.time, MAX_POSE_TIME);
  }
  if (!pose.position.allFinite()) return "the position is not finite";
  if (!(pose.position.cwiseAbs().maxCoeff() <= MAX_POSE_COORDINATE)) {
    return util::formatString(
        "the position (%g, %g, %g) m is beyond %g m: no trajectory reaches that far, and its "
        "errors would overflow",
        pose.position.x(), pose.position.y(), pose.position.z(), MAX_POSE_COORDINATE);
  }
  const double norm = pose.orientation.norm();
  if (!(std::abs(norm - 1.0) <= MAX_QUATERNION_NORM_ERROR)) {
    return util::formatString(
        "orientation is not a unit quaternion: its norm is %g, more than %g from 1", norm,
        MAX_QUATERNION_NORM_ERROR);
  }
  // previous is null for the first pose. Equal times are refused too, as interpolate divides by
  // the difference of neighbouring times.
  if (previous && !(pose.time > previous->time)) {
    return util::formatString("times must increase (%.9f s after %.9f s)", pose.time,
                              previous->time);
  }
  return std::string();
}

void writeEurocPoses(const PoseList &poses, std::ostream &out) {
  // Formatting into a stream of its own leaves the precision of `out` as the caller set it.
  std::ostringstream s;
  s << "#timestamp [ns],p_RS_R_x [m],p_RS_R_y [m],p_RS_R_z [m],"
       "q_RS_w [],q_RS_x [],q_RS_y [],q_RS_z []\n";
  // Nine significant digits, not nine decimals: 1234.567891 is written as 1234.56789.
  s << std::setprecision(9);
  for (const TimedPose &p : poses) {
    const Eigen::Quaterniond &q = p.orientation;
    // Rounded, because seconds times 1e9 may land just below the whole nanosecond and a plain cast
    // would drop to the one before.
    s << static_cast<long long>(std::llround(p.time * 1e9)) << ',' << p.position.x() << ','
      << p.position.y() << ',' << p.position.z() << ',' << q.w() << ',' << q.x() << ',' << q.y()
      << ',' << q.z() << '\n';
  }
  out << s.str();
}

// These names are also the ones parseAlignment accepts, so changing one changes the accepted
// command-line word with it.
const char *alignmentName(Alignment alignment) {
  switch (alignment) {
    case Alignment::NONE:
      return "none";
    case Alignment::SE3:
      return "se3";
    case Alignment::SIM3:
      return "sim3";
    case Alignment::POSITION_YAW:
      return "4dof";
  }
  return "?";
}

bool parseAlignment(const std::string &name, Alignment &alignment) {
  // A new enumerator has to be added to this list as well as to alignmentName, or its name is not
  // recognised. On failure `alignment` keeps its former value.
  for (Alignment a : {Alignment::NONE, Alignment::SE3, Alignment::SIM3, Alignment::POSITION_YAW}) {
    if (name == alignmentName(a)) {
      alignment = a;
      return true;
    }
  }
  return false;
}

TimedPose Similarity::apply(const TimedPose &pose) const {
  TimedPose out;
  out.time = pose.time;
  // Scale and rotation act about the origin before the translation is added, the order for which
  // align computes its translation. The scale has no effect on the orientation.
  out.position = scale * (rotation * pose.position) + translation;
  out.orientation = (Eigen::Quaterniond(rotation) * pose.orientation).normalized();
  return out;
}

MatchedPoses matchByTime(const PoseList &estimate, const PoseList &truth,
                         const MatchOptions &options) {
  // The negated comparisons refuse NaN along with values out of range.
  if (!(options.maxGap > 0.0) || !(std::abs(options.timeOffset) <= MAX_POSE_TIME)) {
    throw util::makeValueError(util::formatString(
        "matching needs a positive maxGap and a time offset within %g s, got %g and %g s",
        MAX_POSE_TIME, options.maxGap, options.timeOffset));
  }
  MatchedPoses out;
  for (const TimedPose &e : estimate) {
    // The stored estimate keeps the shifted time: with an offset of 0.5 s, a pose at 10.0 s is
    // compared with the truth at 10.5 s and listed at 10.5 s.
    TimedPose shifted = e;
    shifted.time += options.timeOffset;
    TimedPose t;
    if (interpolate(truth, shifted.time, options.maxGap, t)) {
      out.estimate.push_back(shifted);
      out.truth.push_back(t);
    } else {
      ++out.unmatched;
    }
  }
  return out;
}

// Finds the transform that carries the estimate onto the truth with the least squared position
// error; orientations play no part in the fit. The lists must already be paired by index.
Similarity align(const PoseList &estimate, const PoseList &truth, Alignment alignment) {
  QUORVEX_ASSERT(estimate.size() == truth.size());
  Similarity s;
  // Returned before the count is checked, so that without an alignment a single matched pose is
  // enough.
  if (alignment == Alignment::NONE) return s;
  const size_t needed = alignment == Alignment::POSITION_YAW ? 2 : 3;
  if (estimate.size() < needed) {
    util::throwError("%s alignment needs at least %zu matched poses, got %zu",
                     alignmentName(alignment), needed, estimate.size());
  }
  const Eigen::Vector3d mx = mean(estimate), my = mean(truth);
  const double n = static_cast<double>(estimate.size());
  if (alignment == Alignment::POSITION_YAW) {
    double sine = 0.0, cosine = 0.0;
    for (size_t i = 0; i < estimate.size(); ++i) {
      const Eigen::Vector3d x = estimate[i].position - mx, y = truth[i].position - my;
      // Sums the cross and dot products of the centred horizontal positions; their atan2 is the
      // best yaw. For x = (1, 0) and y = (0, 1) the sums are 1 and 0, which gives 90 degrees.
      // Height affects only the translation.
      sine += x.x() * y.y() - x.y() * y.x();
      cosine += x.x() * y.x() + x.y() * y.y();
    }
    s.rotation =
        Eigen::AngleAxisd(std::atan2(sine, cosine), Eigen::Vector3d::UnitZ()).toRotationMatrix();
    s.translation = my - s.rotation * mx;
    return s;
  }
  // Umeyama: the SVD of the cross-covariance gives the rotation, the ratio of
  // its weighted singular values to the estimate's spread the scale.
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  double spread = 0.0;
  for (size_t i = 0; i < estimate.size(); ++i) {
    const Eigen::Vector3d x = estimate[i].position - mx, y = truth[i].position - my;
    // Truth times estimate transposed, in this order: U then belongs to the truth and V to the
    // estimate, so U * V^T turns the estimate towards the truth. Swapped, it would give the
    // inverse rotation.
    covariance += y * x.transpose();
    spread += x.squaredNorm();
  }
  covariance /= n;
  spread /= n;
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(covariance, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Vector3d signs(1.0, 1.0, 1.0);
  // A negative product means that U * V^T would be a reflection. Flipping the third axis makes it
  // a rotation at the least cost in fit, since Eigen sorts the singular values in decreasing
  // order.
  if (svd.matrixU().determinant() * svd.matrixV().determinant() < 0.0) signs.z() = -1.0;
  s.rotation = svd.matrixU() * signs.asDiagonal() * svd.matrixV().transpose();
  if (alignment == Alignment::SIM3) {
    // The spread is the divisor of the scale, so an estimate standing still has to stop here.
    if (!(spread > 1e-12)) util::throwError("sim3 alignment of an estimate that does not move");
    // If the truth is exactly twice the estimate, the singular values add up to twice the spread
    // and the scale is 2. The signs match those of the rotation, so a flipped axis counts
    // negatively.
    s.scale = svd.singularValues().dot(signs) / spread;
  }
  // Maps the mean of the estimate onto that of the truth, so it can be computed only once rotation
  // and scale are known.
  s.translation = my - s.scale * s.rotation * mx;
  return s;
}

// Takes its own copy because finding the median reorders the values. For an empty input count is
// 0, and callers must read that as nothing measured.
ErrorSummary summarize(std::vector<double> errors) {
  ErrorSummary s;
  s.count = errors.size();
  if (errors.empty()) return s;
  double sum = 0.0, squares = 0.0;
  for (double e : errors) {
    sum += e;
    squares += e * e;
    s.max = std::max(s.max, e);
  }
  const double n = static_cast<double>(errors.size());
  s.mean = sum / n;
  s.rms = std::sqrt(squares / n);
  const size_t middle = errors.size() / 2;
  // Puts the middle value in its sorted place with no larger one before it, which is cheaper than
  // a full sort.
  std::nth_element(errors.begin(), errors.begin() + middle, errors.end());
  s.median = errors[middle];
  if (errors.size() % 2 == 0) {
    // For an even count the other middle value is the largest of the lower half: {4, 1, 3, 2} has
    // 3 at index 2 and 2 as the largest before it, so the median is 2.5.
    s.median = 0.5 * (s.median + *std::max_element(errors.begin(), errors.begin() + middle));
  }
  return s;
}

AbsoluteError absoluteTrajectoryError(const PoseList &estimate, const PoseList &truth,
                                      Alignment alignment, const MatchOptions &options) {
  const MatchedPoses matched = matchByTime(estimate, truth, options);
  if (matched.estimate.empty()) {
    // Has to come before the message below, which reads the first and last pose of both lists.
    if (estimate.empty() || truth.empty()) util::throwError("no poses to evaluate");
    // Mostly a clock mismatch: show both spans.
    util::throwError(
        "no estimate pose matches the ground truth in time (estimate %.3f to %.3f s, truth %.3f "
        "to %.3f s, time offset %.3f s)",
        estimate.front().time, estimate.back().time, truth.front().time, truth.back().time,
        options.timeOffset);
  }
  AbsoluteError out;
  out.alignment = alignment;
  out.unmatched = matched.unmatched;
  // Fitted to the matched poses only, and throws when there are too few for the chosen alignment.
  out.transform = align(matched.estimate, matched.truth, alignment);
  std::vector<double> translation, rotation;
  for (size_t i = 0; i < matched.estimate.size(); ++i) {
    const TimedPose aligned = out.transform.apply(matched.estimate[i]);
    translation.push_back((aligned.position - matched.truth[i].position).norm());
    // The rotation left over between truth and aligned estimate, as one angle about whatever axis
    // it has, so it lies between 0 and 180 degrees.
    rotation.push_back(
        rotationAngle(matched.truth[i].orientation.conjugate() * aligned.orientation) *
        RADIANS_TO_DEGREES);
  }
  out.translation = summarize(translation);
  out.rotation = summarize(rotation);
  return out;
}

// Measures the farthest reach from the first pose, not the path travelled: 0.15 m to one side and
// then 0.15 m to the other side of the start gives 0.15 m. The turn is likewise the largest angle
// to the first orientation.
MotionExtent motionExtent(const PoseList &poses) {
  MotionExtent extent;
  if (poses.empty()) return extent;
  const TimedPose &first = poses.front();
  for (const TimedPose &p : poses) {
    extent.distance = std::max(extent.distance, (p.position - first.position).norm());
    extent.degrees =
        std::max(extent.degrees, rotationAngle(first.orientation.conjugate() * p.orientation) *
                                     RADIANS_TO_DEGREES);
  }
  return extent;
}

bool determinesAlignment(const MotionExtent &matchedTruth) {
  return matchedTruth.distance >= MIN_ALIGNMENT_DISTANCE &&
         matchedTruth.degrees >= MIN_ALIGNMENT_DEGREES;
}

std::string undeterminedAlignmentNote(const MotionExtent &matchedTruth) {
  return util::formatString(
      "the ground truth matched to the estimate moves %.3f m and turns %.1f deg, too little to "
      "determine the alignment (%.1f m and %.0f deg needed): rotation errors are left out",
      matchedTruth.distance, matchedTruth.degrees, MIN_ALIGNMENT_DISTANCE, MIN_ALIGNMENT_DEGREES);
}

// For each distance, compares the step between two matched poses in the truth with the same step
// in the estimate. Each step is expressed in the frame of its own starting pose, so a constant
// rotation or shift between the two worlds cancels out; only the scale has to be supplied.
std::vector<RelativeError> relativePoseError(const PoseList &estimate, const PoseList &truth,
                                             const std::vector<double> &distances,
                                             const MatchOptions &options, double scale) {
  for (double d : distances) {
    if (!(d > 0.0) || !std::isfinite(d)) {
      throw util::makeValueError(util::formatString("Invalid value for distance: %g", d));
    }
  }
  if (!(scale > 0.0) || !std::isfinite(scale)) {
    throw util::makeValueError(util::formatString("Invalid value for scale: %g", scale));
  }
  const MatchedPoses matched = matchByTime(estimate, truth, options);
  const size_t n = matched.truth.size();
  // Path length of the truth from the first match to each pose. It does not decrease, which the
  // binary search below needs.
  std::vector<double> travelled(n, 0.0);
  for (size_t k = 1; k < n; ++k) {
    travelled[k] =
        travelled[k - 1] + (matched.truth[k].position - matched.truth[k - 1].position).norm();
  }
  std::vector<RelativeError> out;
  for (double distance : distances) {
    std::vector<double> translation, rotation;
    for (size_t i = 0; i < n; ++i) {
      // The first later pose at least `distance` further along. With path lengths 0, 0.4, 0.9 and
      // 1.3 m and a distance of 1 m, the start at 0 is paired with 1.3. Searching from i + 1 keeps
      // a pose from being paired with itself.
      const auto j = std::lower_bound(travelled.begin() + static_cast<long>(i) + 1, travelled.end(),
                                      travelled[i] + distance);
      // Later starts look for a point at least as far along, so once one finds none the rest
      // cannot either.
      if (j == travelled.end()) break;
      const size_t k = static_cast<size_t>(j - travelled.begin());
      const double length = travelled[k] - travelled[i];
      // A distance below the precision of the path rounds to no step at all.
      if (!(length > 0.0)) continue;
      const TimedPose &ti = matched.truth[i], &tk = matched.truth[k];
      const TimedPose &ei = matched.estimate[i], &ek = matched.estimate[k];
      const Eigen::Quaterniond truthRotation = ti.orientation.conjugate() * tk.orientation;
      const Eigen::Vector3d truthStep = ti.orientation.conjugate() * (tk.position - ti.position);
      const Eigen::Quaterniond estimateRotation = ei.orientation.conjugate() * ek.orientation;
      const Eigen::Vector3d estimateStep =
          ei.orientation.conjugate() * (scale * (ek.position - ei.position));
      // error = truth_relative^-1 * estimate_relative
      const Eigen::Vector3d stepError = truthRotation.conjugate() * (estimateStep - truthStep);
      // Divided by the length actually covered, not the distance asked for: an error of 0.026 m
      // over 1.3 m is 2 %.
      translation.push_back(100.0 * stepError.norm() / length);
      rotation.push_back(rotationAngle(truthRotation.conjugate() * estimateRotation) *
                         RADIANS_TO_DEGREES / length);
      if (!std::isfinite(translation.back()) || !std::isfinite(rotation.back())) {
        util::throwError(
            "the RPE over %g m between the poses at %.6f and %.6f s is not finite: the distance "
            "is too short for the precision of the positions",
            distance, ti.time, tk.time);
      }
    }
    // Added even when no pair was found; the count of 0 in both summaries then tells the caller
    // so, and the results stay in the order of `distances`.
    RelativeError e;
    e.distance = distance;
    e.translationPercent = summarize(translation);
    e.rotationDegreesPerMetre = summarize(rotation);
    out.push_back(e);
  }
  return out;
}

}  // namespace tools
