/*
 * Finds rays by track id with linear probing: a search starts at slotOf(id) and steps on, wrapping
 * at the end, until it meets the id or an empty slot. At least half the slots stay empty, which is
 * what ends these loops. Entries are never removed singly, so no gap can cut a search short.
 */
#include "odometry/tracking/track_ray_map.hpp"

#include <algorithm>

namespace odometry {

namespace {
constexpr std::size_t MIN_SLOTS = 64;
}

void TrackRayMap::clear() {
  entries_.clear();
  std::fill(slots_.begin(), slots_.end(), -1);
}

std::size_t TrackRayMap::slotOf(std::int32_t id) const {
  // Fibonacci hashing spreads consecutive ids.
  const std::uint32_t h = static_cast<std::uint32_t>(id) * 0x9e3779b9u;
  // The mask acts as a modulo only because the slot count is a power of two.
  return static_cast<std::size_t>(h ^ (h >> 15)) & (slots_.size() - 1);
}

void TrackRayMap::rebuild(std::size_t slotCount) {
  slots_.assign(slotCount, -1);
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    std::size_t s = slotOf(entries_[k].id);
    while (slots_[s] >= 0) s = (s + 1) & (slots_.size() - 1);
    slots_[s] = static_cast<std::int32_t>(k);
  }
}

void TrackRayMap::insert(std::int32_t id, const Ray &ray) {
  if (slots_.empty()) rebuild(MIN_SLOTS);
  std::size_t s = slotOf(id);
  while (slots_[s] >= 0) {
    Entry &entry = entries_[static_cast<std::size_t>(slots_[s])];
    if (entry.id == id) {
      entry.ray = ray;
      return;
    }
    s = (s + 1) & (slots_.size() - 1);
  }
  slots_[s] = static_cast<std::int32_t>(entries_.size());
  entries_.push_back({id, ray});
  // With 64 slots the 33rd entry gives 66 > 64 and doubles the table to 128.
  if (2 * entries_.size() > slots_.size()) rebuild(2 * slots_.size());
}

// The result points into entries_, so a later insert that reallocates the list invalidates it.
const TrackRayMap::Ray *TrackRayMap::find(std::int32_t id) const {
  if (slots_.empty()) return nullptr;
  std::size_t s = slotOf(id);
  while (slots_[s] >= 0) {
    const Entry &entry = entries_[static_cast<std::size_t>(slots_[s])];
    if (entry.id == id) return &entry.ray;
    s = (s + 1) & (slots_.size() - 1);
  }
  return nullptr;
}

}  // namespace odometry
