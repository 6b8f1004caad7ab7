// Buckets items by 2-D position in a width x height rectangle so that the
// items near a position can be collected without scanning them all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace util {

class SpatialGrid {
 public:
  // Cells of at least min(width, height) * cellFraction per side, at most 20
  // per axis. Empties every cell; the corner table is rebuilt only when the
  // geometry changes.
  void resize(int width, int height, float cellFraction);
  // Adds the item to the cell containing (x, y) and returns the cell index.
  // A position outside [0, width) x [0, height) raises std::out_of_range.
  std::size_t add(float x, float y, uint64_t item);
  // Flattens the cells for query.
  void build();
  std::size_t itemCount() const { return items.size(); }
  // Replaces output by the items of the up to four cells around the grid
  // corner nearest to (x, y): up-left, down-left, up-right, down-right, each
  // in order of addition. A position whose nearest corner lies outside the
  // grid raises std::out_of_range.
  void query(float x, float y, std::vector<uint64_t> &output) const;

  int getCellsX() const { return cellsX; }
  int getCellsY() const { return cellsY; }
  std::size_t cornerCount() const { return corners.size(); }

 private:
  std::vector<uint64_t> cellStarts;
  std::vector<uint64_t> items;
  int width = 0, height = 0;
  int cellsX = 0, cellsY = 0;
  // Per grid corner, the cells up-left, down-left, up-right and down-right of
  // it; -1 where there is none.
  std::vector<std::array<int32_t, 4>> corners;
  std::vector<std::vector<uint64_t>> cells;
};

}  // namespace util
