/*
 * Makes both ways of obtaining a factor-graph session, create and restart, throw instead of
 * returning one.
 */
#include "odometry/aft_session.hpp"

#include "util/logging.hpp"

namespace odometry {

std::unique_ptr<AftSession> AftSession::create(const Parameters &, api::OutputProcessor *) {
  util::throwError("unsupported in the build");
}

std::unique_ptr<AftSession> AftSession::restart(std::unique_ptr<BackEnd>) {
  util::throwError("unsupported in the build");
}

}  // namespace odometry
