// The pooled implementation of the public pose output and its JSON form.
#pragma once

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
