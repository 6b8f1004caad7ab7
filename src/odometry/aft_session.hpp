// The factor-graph back end of a VIO run, chosen with useFactorGraphBackEnd.
// It implements the BackEnd operations only (no EKF queries: its time shift
// counts as 0). The control object owns it like the EKF session.
//
// This build has no factor graph: create refuses with "Quorvex error:
// unsupported in the build".
#pragma once

#include <memory>

#include "odometry/back_end.hpp"

namespace odometry {

class AftSession : public BackEnd {
 public:
  // The parameters and the output processor must outlive the session.
  static std::unique_ptr<AftSession> create(const Parameters &parameters,
                                            api::OutputProcessor *outputProcessor);
  // A new session over the old one's persistent state; the old one is
  // destroyed. `old` must come from create or restart.
  static std::unique_ptr<AftSession> restart(std::unique_ptr<BackEnd> old);
};

}  // namespace odometry
