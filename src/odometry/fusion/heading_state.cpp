#include "odometry/fusion/heading_state.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

#include "odometry/fusion/ekf_update_uncertainty.hpp"
#include "odometry/quaternion_kinematics.hpp"
#include "parameters/parameters.hpp"

namespace odometry {
namespace {

// 75 degrees.
constexpr double MAX_AGREEING_ANGLE = 1.3089969389957472;
// Contradicting headings in a row after which the orientation is re-aligned.
constexpr uint64_t REALIGN_COUNT = 10;
// Below this horizontal length the forward axis is too close to vertical.
constexpr double MIN_HORIZONTAL_FORWARD = 0.01;
constexpr double UPDATE_PERIOD_SECONDS = 1.0;

class HeadingStateImpl final : public HeadingState {
 public:
  explicit HeadingStateImpl(const Parameters &parameters)
      : parameters_(parameters),
        uncertainty_(EkfUpdateUncertainty::create(UPDATE_PERIOD_SECONDS,
                                                  parameters.odometry.headingNoise)) {}

  HeadingUpdate process(const HeadingSample &sample, const Eigen::Vector4d &orientation) override {
    // R(q) takes world into IMU coordinates: its transpose gives the forward
    // axis in the world.
    const Eigen::Matrix3d R = quaternionToRotationMatrix(orientation);
    const Eigen::Vector3d forward = R.transpose() * parameters_.imuForward;
    const Eigen::Vector2d h(forward.x(), forward.y());
    if (h.norm() < MIN_HORIZONTAL_FORWARD) return HeadingUpdate();

    const double theta = M_PI / 2 - static_cast<double>(sample.heading) * M_PI / 180;
    const Eigen::Vector2d measured(std::cos(theta), std::sin(theta));
    const double cosDiff = std::clamp(measured.dot(h) / (measured.norm() * h.norm()), -1.0, 1.0);

    HeadingUpdate update;
    if (std::acos(cosDiff) > MAX_AGREEING_ANGLE) {
      ++disagreementCount_;
      if (disagreementCount_ < REALIGN_COUNT) return HeadingUpdate();
      update.resetOrientation = true;
      update.orientation = alignedOrientation(orientation, R, h, theta);
    }
    disagreementCount_ = 0;
    update.valid = true;
    update.time = sample.time;
    update.heading = sample.heading;
    update.variance = uncertainty_->uncertainty(sample.time);
    return update;
  }

 private:
  // R(q) Rz(delta): the IMU-to-world rotation turned by -delta about the
  // vertical, so the horizontal forward direction points along theta while
  // roll and pitch stay.
  static Eigen::Vector4d alignedOrientation(const Eigen::Vector4d &q, const Eigen::Matrix3d &R,
                                            const Eigen::Vector2d &h, double theta) {
    const double delta = std::atan2(h.y(), h.x()) - theta;
    Eigen::Matrix3d Rz;
    Rz << std::cos(delta), -std::sin(delta), 0,  //
        std::sin(delta), std::cos(delta), 0,     //
        0, 0, 1;
    const Eigen::Quaterniond turned(R * Rz);
    Eigen::Vector4d result(turned.w(), turned.x(), turned.y(), turned.z());
    // Same hemisphere as the old quaternion, so the state does not flip sign.
    if (result.dot(q) < 0) result = -result;
    return result;
  }

  const Parameters &parameters_;
  const std::unique_ptr<EkfUpdateUncertainty> uncertainty_;
  uint64_t disagreementCount_ = 0;
};

}  // namespace

HeadingState::~HeadingState() = default;

std::unique_ptr<HeadingState> HeadingState::create(const Parameters &parameters) {
  return std::make_unique<HeadingStateImpl>(parameters);
}

}  // namespace odometry
