/*
 * Multiplies image intensities by a factor, either directly through the shared helper or in a
 * filter that starts switched off and may be toggled from another thread between records.
 */
#include <atomic>
#include <map>
#include <memory>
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
    scaleImageIntensities(*record.images, factor_);
    return true;
  }

  bool toggle() override {
    bool was = on_.load();
    // A failed exchange reloads `was`, so the loop retries from the current state and no
    // concurrent toggle is lost.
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

void scaleImageIntensities(std::map<int, std::shared_ptr<util::Bitmap>> &images, float factor) {
  for (auto &image : images) {
    if (!image.second) continue;
    cv::Mat &mat = image.second->asOpenCvMat();
    // The -1 keeps the pixel type, and OpenCV saturates the result: with factor 2 an 8-bit 200
    // becomes 255, not 400.
    mat.convertTo(mat, -1, factor);
  }
}

std::unique_ptr<InputFilterSimulatedOcclusion> createInputFilterSimulatedOcclusion(
    std::shared_ptr<InputFilter> upstream, float occlusionFactor) {
  return std::make_unique<SimulatedOcclusion>(std::move(upstream), occlusionFactor);
}

}  // namespace odometry
