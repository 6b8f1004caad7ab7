// Pose of a camera rigidly mounted on the body, for the output objects.
#pragma once

#include <memory>

#include "quorvex/camera.hpp"
#include "quorvex/types.hpp"

namespace api {

// The camera's pose is bodyPose * cameraToBody (time of the body pose); its
// velocity is v + ω × d with d the camera centre minus the body position, all
// in world coordinates.
quorvex::CameraPose makeCameraPose(const quorvex::Pose &bodyPose,
                                   const quorvex::Vector3d &bodyVelocity,
                                   const quorvex::Vector3d &angularVelocity,
                                   std::shared_ptr<const quorvex::Camera> camera,
                                   const quorvex::Matrix4d &cameraToBody);

}  // namespace api
