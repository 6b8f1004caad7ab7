// The GNSS-fused global pose that accompanies a pose output.
#pragma once

#include <array>
#include <memory>

#include "api/vio_output.hpp"
#include "quorvex/output.hpp"

namespace api {

// Filled once from one pose output, then only read. Keeps that output alive
// only weakly: the ENU camera pose needs it, nothing else does.
class GnssVioOutputImpl : public quorvex::GnssVioOutput {
 public:
  double getVelocityHeading() const override;
  double getGlobalHeading() const override;
  double getGlobalPitch() const override;
  double getGlobalRoll() const override;
  quorvex::CameraPose getEnuCameraPose(int cameraIndex,
                                       const quorvex::WgsCoordinates &origin) const override;

  std::weak_ptr<const InternalAPI::Output> output;
  // The orientation quaternion as the odometry output reports it: w, x, y, z.
  std::array<double, 4> odometryOrientation{};
  // The calibration's forward direction; all zero when it gives none.
  std::array<double, 3> forward{};
  // Time of the source output's pose, seconds.
  double time = 0;
};

// Every field zero, no source output: the factory of the output pool.
std::unique_ptr<GnssVioOutputImpl> makeGnssVioOutput();

}  // namespace api
