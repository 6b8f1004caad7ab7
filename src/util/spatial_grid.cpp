/*
 * Sorts items by position into a coarse grid and returns those in the up to four cells around the
 * grid corner nearest to a query point. The order of calls is resize, add for each item, build,
 * then query. Items are first collected in one list per cell; build copies the lists into one flat
 * array with a start offset per cell, and query reads only that array, so items added since the
 * last build are not found.
 */
#include "util/spatial_grid.hpp"

#include <stdexcept>

#include "util/logging.hpp"

namespace util {
namespace {

constexpr int MAX_CELLS_PER_AXIS = 20;

// Rounds up so that the stretched cells are no larger than asked for: 640 over a cell of 48 is
// 13.3, giving 14 cells of about 45.7. From a ratio of 19 on, the count stays at 20 and the cells
// may grow larger than asked.
int cellsAlong(int size, float cell) {
  const float ratio = static_cast<float>(size) / cell;
  // Compared before the conversion so that a tiny cell cannot overflow an int.
  if (!(ratio < static_cast<float>(MAX_CELLS_PER_AXIS - 1))) return MAX_CELLS_PER_AXIS;
  return static_cast<int>(ratio) + 1;
}

}  // namespace

void SpatialGrid::resize(int newWidth, int newHeight, float cellFraction) {
  if (newWidth <= 0 || newHeight <= 0 || !(cellFraction > 0.0f)) {
    throwError("Invalid spatial grid %dx%d with cell fraction %g", newWidth, newHeight,
               static_cast<double>(cellFraction));
  }
  const float cell = static_cast<float>(std::min(newWidth, newHeight)) * cellFraction;
  const int newCellsX = cellsAlong(newWidth, cell);
  const int newCellsY = cellsAlong(newHeight, cell);
  const size_t cellCount = static_cast<size_t>(newCellsX) * static_cast<size_t>(newCellsY);
  cells.resize(cellCount);
  // Clearing each list rather than the outer vector keeps the lists' capacity for the next round
  // of adds.
  for (auto &c : cells) c.clear();
  cellStarts.resize(cellCount, 0);
  // The corner table depends only on the cell counts and can be reused. The flat array still holds
  // the previous build until build runs again.
  if (newWidth == width && newHeight == height && newCellsX == cellsX && newCellsY == cellsY) {
    return;
  }
  width = newWidth;
  height = newHeight;
  cellsX = newCellsX;
  cellsY = newCellsY;
  corners.clear();
  auto cellAt = [&](int r, int c) -> int32_t {
    if (r < 0 || c < 0 || r >= cellsY || c >= cellsX) return -1;
    return r * cellsX + c;
  };
  for (int i = 0; i <= cellsY; ++i) {
    for (int j = 0; j <= cellsX; ++j) {
      // Neighbours are stored as upper left, lower left, upper right, lower right, with −1 beyond
      // the border. In a grid 3 cells wide and 2 high, corner (1, 1) gets {0, 3, 1, 4}, and corner
      // (0, 0) only cell 0 in its last place.
      corners.push_back({cellAt(i - 1, j - 1), cellAt(i, j - 1), cellAt(i - 1, j), cellAt(i, j)});
    }
  }
}

size_t SpatialGrid::add(float x, float y, uint64_t item) {
  // Checked per axis: a column past the right edge must not wrap into the
  // next row, and truncation must not pull a negative position into cell 0.
  // Written so that NaN fails too.
  if (!(x >= 0.0f && x < static_cast<float>(width) && y >= 0.0f &&
        y < static_cast<float>(height))) {
    throw std::out_of_range(formatMessage("Quorvex error: position (%g, %g) outside the %dx%d grid",
                                          static_cast<double>(x), static_cast<double>(y), width,
                                          height));
  }
  // The cap keeps the index in the last column even if the float product came out as cellsX.
  const int c = std::min(
      static_cast<int>(x / static_cast<float>(width) * static_cast<float>(cellsX)), cellsX - 1);
  const int r = std::min(
      static_cast<int>(y / static_cast<float>(height) * static_cast<float>(cellsY)), cellsY - 1);
  const size_t index =
      static_cast<size_t>(r) * static_cast<size_t>(cellsX) + static_cast<size_t>(c);
  cells.at(index).push_back(item);
  return index;
}

void SpatialGrid::build() {
  items.clear();
  for (size_t i = 0; i < cells.size(); ++i) {
    // Lists of 2, 0 and 3 items give the starts 0, 2 and 2; equal neighbouring starts mark an
    // empty cell.
    cellStarts[i] = items.size();
    items.insert(items.end(), cells[i].begin(), cells[i].end());
  }
}

void SpatialGrid::query(float x, float y, std::vector<uint64_t> &output) const {
  // Adding a half and truncating later picks the nearest corner. With 10 columns over a width of
  // 100, x = 34 gives 3.9 and so corner 3, whose columns 2 and 3 cover 20 to 40.
  const double row =
      static_cast<double>(y / static_cast<float>(height) * static_cast<float>(cellsY)) + 0.5;
  const double col =
      static_cast<double>(x / static_cast<float>(width) * static_cast<float>(cellsX)) + 0.5;
  // Accepts points up to half a cell outside the grid, since their nearest corner still lies on
  // the border; NaN fails the test.
  if (!(row >= 0.0 && row < cellsY + 1.0 && col >= 0.0 && col < cellsX + 1.0)) {
    throw std::out_of_range(formatMessage("Quorvex error: query (%g, %g) outside the %dx%d grid",
                                          static_cast<double>(x), static_cast<double>(y), width,
                                          height));
  }
  const size_t corner =
      static_cast<size_t>(row) * static_cast<size_t>(cellsX + 1) + static_cast<size_t>(col);
  const std::array<int32_t, 4> &around = corners.at(corner);
  output.clear();
  for (int32_t cell : around) {
    if (cell < 0) continue;
    const size_t index = static_cast<size_t>(cell);
    // Bounded by the flat array so that a query before the first build after
    // a geometry change reads nothing instead of past the end.
    const size_t begin = std::min<size_t>(cellStarts[index], items.size());
    const size_t end = index + 1 < cellStarts.size()
                           ? std::min<size_t>(cellStarts[index + 1], items.size())
                           : items.size();
    if (begin < end) output.insert(output.end(), items.begin() + begin, items.begin() + end);
  }
}

}  // namespace util
