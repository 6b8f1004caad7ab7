/*
 * Estimates the rigid transform from the odometry world to the world of absolute pose samples, and
 * attaches incoming samples to key frames. An external pose is first placed between two
 * neighbouring key frames by time, then stored in a table under the later one's id. The aligner
 * reads such samples back as ABSOLUTE_POSE variables of the map's key frames and solves for yaw
 * and translation only. It uses one sample if that has an orientation, otherwise a set of
 * positions spread far enough apart. Once found, the alignment is kept for the life of the
 * aligner.
 */
#include "aft/alignment/absolute_pose_aligner.hpp"

#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include "aft/output/orientation_order.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"

namespace aft {

AbsolutePoseAligner::~AbsolutePoseAligner() = default;

namespace {

// (a + ib) / (c + id) by Smith's method: no overflow from squaring c and d.
Eigen::Vector2d smithDivision(double a, double b, double c, double d) {
  // Dividing by the larger of c and d keeps |r| at most 1. With c = d = 0 the result is NaN, which
  // alignMultiSample relies on to skip the point.
  if (std::abs(c) >= std::abs(d)) {
    const double r = d / c;
    const double denominator = c + d * r;
    return {(a + b * r) / denominator, (b - a * r) / denominator};
  }
  const double r = c / d;
  const double denominator = c * r + d;
  return {(a * r + b) / denominator, (b * r - a) / denominator};
}

class AbsolutePoseAlignerImpl : public AbsolutePoseAligner {
 public:
  explicit AbsolutePoseAlignerImpl(const odometry::Parameters &parameters)
      : parameters_(parameters) {}

  // Meant to be called repeatedly as the map grows. After the first success the map is no longer
  // read.
  int32_t align(const slam::Map &map) override {
    if (status_ == ALIGNED) return ALIGNED;
    if (singleSampleMode_ && parameters_.slam.absolutePoseOrientation) {
      return alignSingleSample(map);
    }
    return alignMultiSample(map);
  }

  util::SE3d alignment() const override { return result_; }

 private:
  int32_t alignSingleSample(const slam::Map &map) {
    for (const auto &entry : map.keyFrames()) {
      const slam::KeyFrame &keyFrame = entry.second;
      for (const slam::KeyFrameVariable &variable : map.keyFrameVariables(keyFrame.id)) {
        if (variable.type != slam::KeyFrameVariable::ABSOLUTE_POSE) continue;
        if (!variable.sample.hasOrientation) {
          // The first sample found decides: without an orientation, this call gives up and every
          // later one goes to alignMultiSample.
          singleSampleMode_ = false;
          return NO_SAMPLES;
        }
        const util::SE3d S(variable.sample.position, variable.sample.orientation);
        // S is the key frame's pose in the sample world, so S * pose^-1 takes odometry coordinates
        // to sample coordinates.
        const util::SE3d M = S * keyFrame.pose.inverse();
        result_ = util::SE3d(M.translation,
                             Eigen::Quaterniond(util::yawOnlyRotation(M.rotationMatrix())));
        status_ = ALIGNED;
        return status_;
      }
    }
    return NO_SAMPLES;
  }

  int32_t alignMultiSample(const slam::Map &map) {
    samplePositions_.clear();
    keyFramePositions_.clear();
    for (const auto &entry : map.keyFrames()) {
      const slam::KeyFrame &keyFrame = entry.second;
      for (const slam::KeyFrameVariable &variable : map.keyFrameVariables(keyFrame.id)) {
        if (variable.type != slam::KeyFrameVariable::ABSOLUTE_POSE) continue;
        samplePositions_.push_back(variable.sample.position);
        keyFramePositions_.push_back(keyFrame.pose.translation);
      }
    }
    // Keeps the previous status, so NOT_ALIGNED from an earlier call survives a map that now holds
    // no samples.
    if (samplePositions_.empty()) return status_;
    status_ = NOT_ALIGNED;

    const double d = parameters_.slam.absoluteAlignmentDistance;
    const auto spread = static_cast<double>(static_cast<float>(d * d));
    bool spreadEnough = false;
    // Distances are measured from the first sample only and must exceed the limit. With a distance
    // of 2, samples 1.5 to either side of the first do not pass, though they are 3 apart.
    for (std::size_t i = 1; i < samplePositions_.size() && !spreadEnough; ++i) {
      spreadEnough = (samplePositions_[i] - samplePositions_[0]).squaredNorm() > spread;
    }
    if (!spreadEnough) return status_;

    const Eigen::Vector3d sampleCentroid = centre(samplePositions_);
    const Eigen::Vector3d keyFrameCentroid = centre(keyFramePositions_);
    Eigen::Vector2d sum = Eigen::Vector2d::Zero();
    int count = 0;
    for (std::size_t j = 0; j < samplePositions_.size(); ++j) {
      const Eigen::Vector3d &s = samplePositions_[j];
      const Eigen::Vector3d &k = keyFramePositions_[j];
      // Taking x + iy as a complex number, s / k has the angle that turns k onto s. For k = (1, 0)
      // and s = (0, 2) the ratio is (0, 2), the unit (0, 1) and the yaw 90 degrees.
      const Eigen::Vector2d ratio = smithDivision(s.x(), s.y(), k.x(), k.y());
      // Normalising gives each pair the same weight whatever its distance from the centroid, and
      // averaging unit vectors avoids the wrap at 180 degrees.
      const Eigen::Vector2d unit = ratio / ratio.norm();
      // A point horizontally on its centroid has no direction and yields NaN here.
      if (!std::isfinite(unit.x()) || !std::isfinite(unit.y())) continue;
      sum += unit;
      ++count;
    }
    // Reached with no usable pair when the motion is purely vertical: the spread test counts z,
    // the yaw cannot.
    if (count == 0) return status_;
    const double yaw = std::atan2(sum.y() / count, sum.x() / count);
    const Eigen::Matrix3d Rz = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    // The translation makes the rotated key frame centroid land on the sample centroid.
    result_ = util::SE3d(sampleCentroid - Rz * keyFrameCentroid, Eigen::Quaterniond(Rz));
    status_ = ALIGNED;
    return status_;
  }

  // Subtracts the centroid from every point and returns it.
  static Eigen::Vector3d centre(std::vector<Eigen::Vector3d> &points) {
    Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d &p : points) centroid += p;
    centroid /= static_cast<double>(points.size());
    for (Eigen::Vector3d &p : points) p -= centroid;
    return centroid;
  }

  // Held by reference: the parameters must outlive the aligner.
  const odometry::Parameters &parameters_;
  int32_t status_ = NO_SAMPLES;
  bool singleSampleMode_ = true;
  // Written only on success, so it is meaningful once align() has returned ALIGNED.
  util::SE3d result_;
  std::vector<Eigen::Vector3d> samplePositions_;
  std::vector<Eigen::Vector3d> keyFramePositions_;
};

}  // namespace

std::unique_ptr<AbsolutePoseAligner> createAbsolutePoseAligner(
    const odometry::Parameters &parameters) {
  return std::make_unique<AbsolutePoseAlignerImpl>(parameters);
}

// Returns false, leaving the outputs untouched, when no neighbouring pair brackets the time: fewer
// than two key frames, or a time outside their range.
bool interpolateKeyFramePose(const slam::Map &map, double time, double &laterTime,
                             int32_t &keyFrameId, util::SE3d *relativePose) {
  const auto keyFrames = map.keyFramesReversed();
  for (auto later = keyFrames.begin(); later != keyFrames.end(); ++later) {
    const auto earlier = std::next(later);
    if (earlier == keyFrames.end()) break;
    const slam::KeyFrame &L = later->second;
    const slam::KeyFrame &E = earlier->second;
    // Open at the earlier end and closed at the later, so a time equal to a key frame's belongs to
    // the pair in which that frame is the later one.
    if (!(E.time < time && time <= L.time)) continue;
    laterTime = L.time;
    keyFrameId = L.id;
    if (relativePose) {
      // With key frames at 10 and 12 and a time of 11.5, u is 0.75.
      const double u = E.time < L.time ? (time - E.time) / (L.time - E.time) : 0.0;
      const util::SE3d interpolated(E.pose.translation + u * (L.pose.translation - E.pose.translation),
                                    E.pose.rotation.slerp(u, L.pose.rotation));
      *relativePose = L.pose.inverse() * interpolated;
    }
    return true;
  }
  return false;
}

void addAbsolutePoseFactor(const slam::Map &map, const VioFrameInput &input,
                           AbsolutePoseTable &table, const odometry::Parameters &parameters) {
  if (!input.hasExternalPose || !parameters.slam.useAbsolutePosePrior) return;
  const slam::PoseSample &sample = input.externalPose;
  const bool useOrientation =
      parameters.slam.absolutePoseOrientation && !sample.orientation.isZero(0.0);

  double laterTime = 0.0;
  int32_t keyFrameId = -1;
  util::SE3d relative;
  if (!interpolateKeyFramePose(map, sample.time, laterTime, keyFrameId, &relative)) return;

  // Looked up only after a bracket was found. A further sample with the same later key frame
  // overwrites this entry.
  slam::AbsolutePoseSample &entry = table[keyFrameId];
  const double positionScale = parameters.positionUncertaintyScale(sample.kind);
  if (useOrientation) {
    const util::SE3d S(sample.position, fromSampleOrientation(sample.orientation));
    // Undoes the motion between the sample time and the key frame, giving the key frame's own pose
    // in the sample world.
    const util::SE3d stored = S * relative.inverse();
    entry.position = stored.translation;
    entry.orientation = stored.rotation;
    entry.hasOrientation = true;
    const double orientationScale = parameters.orientationUncertaintyScale(sample.kind);
    entry.orientationCovariance = Eigen::Matrix3d::Zero();
    // Scales apply to standard deviations, hence the square: scale 2 with variance 0.01 gives
    // 0.04.
    entry.orientationCovariance.diagonal().setConstant(orientationScale * orientationScale *
                                                       sample.orientationVariance);
  } else {
    entry.position = sample.position;
    entry.orientation = Eigen::Quaterniond::Identity();
    entry.hasOrientation = false;
    // Identity times infinity would put NaN off the diagonal.
    entry.orientationCovariance = Eigen::Matrix3d::Zero();
    entry.orientationCovariance.diagonal().setConstant(std::numeric_limits<double>::infinity());
  }
  entry.time = laterTime;
  entry.positionCovariance = positionScale * positionScale * sample.positionCovariance;
}

}  // namespace aft
