// The inertial propagation for an inertial block of 17 values.
#include "odometry/ekf_inertial_impl.hpp"

namespace odometry {
template std::unique_ptr<EKFInertial> makeEKFInertial<17>(const Parameters &,
                                                          const Eigen::MatrixXd &);
}  // namespace odometry
