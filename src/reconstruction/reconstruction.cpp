#include "reconstruction/reconstruction.hpp"

#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace reconstruction {

std::unique_ptr<Reconstruction> Reconstruction::create(const odometry::ParametersSlam &parameters) {
  if (!parameters.reconstructionEnabled) return nullptr;
  util::throwError("the dense reconstruction (reconstructionEnabled) is not available yet");
}

}  // namespace reconstruction
