// The pooled implementation of the public pose output and its JSON form.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/internal_api.hpp"
#include "quorvex/camera.hpp"
#include "quorvex/output.hpp"

namespace api {

class InternalAPI::Output : public quorvex::VioOutput {
 public:
  // Index 0 is the primary camera, 1 the secondary; an index outside the
  // camera lists raises std::out_of_range.
  quorvex::CameraPose getCameraPose(int cameraIndex) const override;
  // writeVioOutputJson of this output.
  std::string asJson() const override;

  // Compact JSON object text of the extended output; empty when there is none.
  std::string extendedJson;
  // What the JSON form and the Python properties do not show.
  float focalLength = 0;
  bool stationaryVisual = false;
  bool stationaryImu = false;
  // Metres, as they stood before this output.
  double travelledDistance = 0;
  double travelledDistanceXY = 0;
  // Means and variance diagonals, in the odometry's order: gyroscope bias,
  // accelerometer bias, magnetometer bias, accelerometer transform.
  std::array<quorvex::Vector3d, 4> biasMean{};
  std::array<quorvex::Vector3d, 4> biasVariance{};
  // The odometry's global-fix state 0 ... 3, unmapped.
  int32_t globalStatusCode = 0;
  float trackingQuality = 0;
  bool hasAboveGroundLevel = false;
  double aboveGroundLevel = 0;
  // The SLAM result of the frame; kept alive with the output.
  std::shared_ptr<const void> slamOutput;
  // Per camera: camera coordinates to the output's body coordinates.
  std::vector<quorvex::Matrix4d> cameraToBodyMatrices;
  std::vector<std::shared_ptr<const quorvex::Camera>> cameras;
};

// The pose of camera cameraIndex of the output for a given body pose and
// motion. The index must be below the number of camera-to-body matrices and
// the number of cameras, else std::out_of_range.
quorvex::CameraPose cameraPoseOf(const InternalAPI::Output &output, int cameraIndex,
                                 const quorvex::Pose &bodyPose, const quorvex::Vector3d &velocity,
                                 const quorvex::Vector3d &angularVelocity);

// One compact JSON object: the extended document when there is one, with the
// standard keys set over it. Keys are in ascending byte order and numbers in
// the JSON library's shortest form. A tracking or global status outside its
// enumeration, or an extended text that is not a JSON object, raises
// "Quorvex error: ...".
std::string writeVioOutputJson(const InternalAPI::Output &output);

}  // namespace api
