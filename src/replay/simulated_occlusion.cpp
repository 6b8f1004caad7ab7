// Stand-in until the image filters exist.
#include "replay/input_filter.hpp"
#include "util/logging.hpp"

namespace odometry {

std::unique_ptr<InputFilterSimulatedOcclusion> createInputFilterSimulatedOcclusion(
    std::shared_ptr<InputFilter>, float) {
  util::throwError("The simulated occlusion filter is not available yet.");
}

}  // namespace odometry
