// The inertial propagation for an inertial block of 19 values.
#include "odometry/ekf_inertial_impl.hpp"

namespace odometry {
template std::unique_ptr<EKFInertial> makeEKFInertial<19>(const Parameters &,
                                                          const Eigen::MatrixXd &);
}  // namespace odometry
