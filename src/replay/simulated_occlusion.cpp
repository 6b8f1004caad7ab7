#include <atomic>
#include <utility>

#include "replay/input_filter.hpp"
#include "util/bitmap.hpp"

namespace odometry {
namespace {

class SimulatedOcclusion : public InputFilterSimulatedOcclusion {
 public:
  SimulatedOcclusion(std::shared_ptr<InputFilter> upstream, float factor)
      : upstream_(std::move(upstream)), factor_(factor) {}

  bool next(InputRecord &record) override {
    if (!upstream_->next(record)) return false;
    if (!on_.load() || !record.images) return true;
    for (auto &image : *record.images) {
      if (!image.second) continue;
      // Rounded and saturated to the image's own pixel type.
      cv::Mat &mat = image.second->asOpenCvMat();
      mat.convertTo(mat, -1, factor_);
    }
    return true;
  }

  bool toggle() override {
    bool was = on_.load();
    while (!on_.compare_exchange_weak(was, !was)) {
    }
    return !was;
  }

 private:
  std::shared_ptr<InputFilter> upstream_;
  const float factor_;
  std::atomic<bool> on_{false};
};

}  // namespace

std::unique_ptr<InputFilterSimulatedOcclusion> createInputFilterSimulatedOcclusion(
    std::shared_ptr<InputFilter> upstream, float occlusionFactor) {
  return std::make_unique<SimulatedOcclusion>(std::move(upstream), occlusionFactor);
}

}  // namespace odometry
