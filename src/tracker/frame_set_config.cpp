/*
 * Supplies the concrete FrameSetConfig behind the two factories. Its setters write frame indices
 * into members inherited from the base, and a copy starts with the indices of its source.
 */
#include "tracker/frame_set_config.hpp"

#include "parameters/parameters.hpp"
#include "tracker/frame.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

class FrameSetConfigImpl final : public FrameSetConfig {
 public:
  FrameSetConfigImpl() = default;
  // Takes any FrameSetConfig but copies only the base part. That is enough while this class adds
  // no fields of its own; a field added here would not be carried over by createCopy.
  explicit FrameSetConfigImpl(const FrameSetConfig &other) : FrameSetConfig(other) {}

  void setFirstFramePair(int colorIndex, int depthIndex) final {
    // The order within a pair is colour, then depth. A repeated call replaces the earlier pair.
    firstPair = {{colorIndex, depthIndex}};
  }
  void setSecondFramePair(int colorIndex, int depthIndex) final {
    secondPair = {{colorIndex, depthIndex}};
  }
  void setMonoFrameIndex(int index) final { monoIndex = index; }

  void buildFrameSet(FrameSet &, const std::vector<std::uint64_t> &,
                     const std::vector<Eigen::Matrix4d> &,
                     const std::vector<std::optional<double>> &,
                     const odometry::Parameters &) final {
    util::throwError("buildFrameSet: not implemented");
  }

  bool equals(const FrameSetConfig &) const final { return false; }

  void takePrevious(const FrameSetConfig &) final {}
};

}  // namespace

FrameSetConfig::~FrameSetConfig() = default;

std::unique_ptr<FrameSetConfig> FrameSetConfig::create() {
  return std::make_unique<FrameSetConfigImpl>();
}

std::unique_ptr<FrameSetConfig> FrameSetConfig::createCopy(const FrameSetConfig &config) {
  return std::make_unique<FrameSetConfigImpl>(config);
}

}  // namespace tracker
