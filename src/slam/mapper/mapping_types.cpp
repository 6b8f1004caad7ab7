// Out-of-line destructors of the public mapping interfaces.
#include "quorvex/mapping.hpp"

namespace quorvex {
namespace mapping {

FrameSet::~FrameSet() = default;
PointCloud::~PointCloud() = default;
Mesh::~Mesh() = default;

}  // namespace mapping
}  // namespace quorvex
