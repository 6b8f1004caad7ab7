// Unit viewing rays of one frame's tracks, by track id: an open-addressing
// hash index over a dense list, so that a cleared map keeps its memory and
// refilling it to its former size allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace odometry {

class TrackRayMap {
 public:
  using Ray = std::array<float, 3>;
  struct Entry {
    std::int32_t id;
    Ray ray;
  };

  // Empties the map, keeping its capacity.
  void clear();
  // Stores the ray under the id, replacing an earlier one.
  void insert(std::int32_t id, const Ray &ray);
  // The ray of the id, or null.
  const Ray *find(std::int32_t id) const;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // In insertion order.
  const std::vector<Entry> &entries() const { return entries_; }

  void swap(TrackRayMap &other) noexcept {
    entries_.swap(other.entries_);
    slots_.swap(other.slots_);
  }

 private:
  std::size_t slotOf(std::int32_t id) const;
  void rebuild(std::size_t slotCount);

  std::vector<Entry> entries_;
  // Index into entries_ or -1; the size is a power of two, at least twice the
  // number of entries.
  std::vector<std::int32_t> slots_;
};

}  // namespace odometry
