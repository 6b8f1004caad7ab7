// The pinhole intrinsics a caller hands with a recorded frame.
#pragma once

namespace recorder {

// In pixels; -1 where not known.
struct Intrinsics {
  double focalLengthX = -1;
  double focalLengthY = -1;
  double principalPointX = -1;
  double principalPointY = -1;
};

}  // namespace recorder
