// The factory of the inertial propagation; the implementations of each size
// live in the ekf_inertial_<N>.cpp units.
#include "odometry/ekf_inertial.hpp"

#include "util/logging.hpp"

namespace odometry {

// Maps an inertial size known at run time to a compile-time instantiation of makeEKFInertial; the
// template is just declared here, so a case without a matching explicit instantiation in some unit
// fails at link time.
template <int N>
std::unique_ptr<EKFInertial> makeEKFInertial(const Parameters &parameters,
                                             const Eigen::MatrixXd &covariance);

std::unique_ptr<EKFInertial> EKFInertial::create(int N, const Parameters &parameters,
                                                 const Eigen::MatrixXd &covariance) {
  // The five mandatory blocks take 3 + 3 + 4 + 3 + 3 = 16 values; BMA and BAT add 3 each and SFT
  // adds 1, so 20 is 16 + 3 + 1. Sizes 19 and 20 fit either BMA or BAT, which propagate tells
  // apart by the layout offsets.
  switch (N) {
    case 16:
      return makeEKFInertial<16>(parameters, covariance);
    case 17:
      return makeEKFInertial<17>(parameters, covariance);
    case 19:
      return makeEKFInertial<19>(parameters, covariance);
    case 20:
      return makeEKFInertial<20>(parameters, covariance);
    case 22:
      return makeEKFInertial<22>(parameters, covariance);
    case 23:
      return makeEKFInertial<23>(parameters, covariance);
    default:
      util::throwError("EKFInertial support not compiled for size %d.", N);
  }
}

}  // namespace odometry
