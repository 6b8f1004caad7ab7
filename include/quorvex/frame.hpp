// One camera image with the pose of the camera that took it, as the replay's
// extended output hands it out.
#pragma once

#include <cstdint>
#include <memory>

#include "quorvex/bitmap.hpp"
#include "quorvex/types.hpp"

namespace quorvex {

struct Frame {
  // Camera index (2 for the auxiliary camera).
  int32_t index = 0;
  CameraPose cameraPose;
  // Shared with whoever made the frame; empty when there is no image.
  std::shared_ptr<Bitmap> image;
};

}  // namespace quorvex
