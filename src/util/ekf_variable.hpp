// The blocks of the EKF state vector, in state order.
#pragma once

namespace odometry {

enum class EkfVariable : int { POS = 0, VEL, ORI, BGA, BAA, BMA, BAT, SFT, CAM };

}  // namespace odometry
