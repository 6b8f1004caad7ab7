/*
 * Keeps one replay's pull chain as a single head pointer that an added filter replaces, the old
 * head living on as its upstream. One mutex guards the head and both toggled filters, so a toggle
 * can arrive during a pull.
 */
#include "replay/input_filter.hpp"

#include <utility>

#include "util/logging.hpp"

namespace odometry {

InputFilter::~InputFilter() = default;

// head_ copies source_ because the parameter is already moved from, so source_ must stay declared
// before head_.
InputChain::InputChain(std::shared_ptr<InputI> source, float occlusionFactor)
    : source_(std::move(source)), occlusionFactor_(occlusionFactor), head_(source_) {
  QUORVEX_ASSERT(source_ != nullptr);
}

std::shared_ptr<InputFilter> InputChain::head() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return head_;
}

void InputChain::append(std::shared_ptr<InputFilter> filter) {
  QUORVEX_ASSERT(filter != nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing is linked here: a filter built on an older head would cut the elements above that one
  // out of the chain.
  head_ = std::move(filter);
}

bool InputChain::next(InputRecord &record) {
  // The pull runs outside the lock: a toggle may install a new head
  // meanwhile, which the following pull uses.
  return head()->next(record);
}

bool InputChain::toggle(InputFilterToggle kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (kind) {
    case InputFilterToggle::GNSS_PAUSE:
      // The first toggle puts the filter on top; the second finds it and flips it in place, even
      // under later filters.
      if (!gnssPause_) {
        gnssPause_ = createInputFilterGnssPause(head_);
        head_ = gnssPause_;
      }
      return gnssPause_->toggle();
    case InputFilterToggle::SIMULATED_OCCLUSION:
      if (!occlusion_) {
        occlusion_ = createInputFilterSimulatedOcclusion(head_, occlusionFactor_);
        head_ = occlusion_;
      }
      return occlusion_->toggle();
    case InputFilterToggle::OTHER:
      break;
  }
  return false;
}

}  // namespace odometry
