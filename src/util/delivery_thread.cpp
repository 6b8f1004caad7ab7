/*
 * Keeps a per-thread depth, not a flag, so ending an inner mark leaves the outer active.
 */
#include "util/delivery_thread.hpp"

namespace util {

namespace {
thread_local int markDepth = 0;
}

DeliveryThreadMark::DeliveryThreadMark() { ++markDepth; }
DeliveryThreadMark::~DeliveryThreadMark() { --markDepth; }
bool DeliveryThreadMark::active() { return markDepth > 0; }

}  // namespace util
