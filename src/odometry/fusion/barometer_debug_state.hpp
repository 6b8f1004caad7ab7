// Diagnostic snapshot of a barometer filter, for debug publishers only.
#pragma once

namespace odometry {

struct BarometerDebugState {
  // Time of the last prediction.
  double time = 0;
  // Last reference altitude (0 while none).
  double referenceAltitude = 0;
  // Last (bias filter: newest buffered) barometric altitude (0 while none).
  double barometerAltitude = 0;
  // That altitude with the bias estimate removed.
  double correctedAltitude = 0;
};

}  // namespace odometry
