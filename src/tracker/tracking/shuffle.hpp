// The tracker's shuffle, written out over raw generator outputs: standard
// shuffles and distributions differ between standard libraries, and equal
// input and seed must give equal tracks everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace tracker {

// For i from n - 1 down to 1: j = (next 32-bit output) mod (i + 1), swap
// elements i and j. Fewer than two elements draw nothing.
template <typename T>
void shuffle(std::vector<T> &items, std::mt19937 &random) {
  for (std::size_t i = items.size(); i-- > 1;) {
    const std::uint32_t u = static_cast<std::uint32_t>(random());
    const std::size_t j = static_cast<std::size_t>(u % static_cast<std::uint32_t>(i + 1));
    using std::swap;
    swap(items[i], items[j]);
  }
}

}  // namespace tracker
