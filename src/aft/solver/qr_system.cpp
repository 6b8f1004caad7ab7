/*
 * Keeps a block-sparse system as hash-indexed columns of small inline blocks, with b held as one
 * more column of width 1, and triangularises one block column at a time. Callers add blocks and
 * pieces of b first, then eliminate, then read the result out dense or sparse. An elimination
 * validates the heights and widths it relies on, builds one Householder vector per pivot row and
 * applies it to every column and to b, filling in zero blocks where a column lacks a row. Columns
 * and blocks are reached by index, so freed ones can be reused and vectors can grow.
 */
#include "aft/solver/qr_system.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "util/logging.hpp"

namespace aft {

namespace {

// The limit is on the product, not on each side: 4 x 4 or 15 x 1 fits, 6 x 3 = 18 does not.
constexpr int64_t kMaxBlockValues = 16;
// Squared norm of a Householder vector below which the column counts as zero.
constexpr double kMinHouseholderNorm2 = 1e-6;

struct QRBlock {
  // -1 marks a removed block, skipped everywhere.
  int32_t rowKey = -1;
  // Column-major like Eigen's default, so block data is copied straight in. Only the first rows *
  // cols entries mean something; the rest may be left over from an earlier block in the slot.
  std::array<double, kMaxBlockValues> values{};
  int64_t rows = 0;
  int64_t cols = 0;

  // With rows = 3, element (1, 2) is values[2 * 3 + 1] = values[7]. Indices are not checked.
  double &operator()(int64_t i, int64_t j) { return values[j * rows + i]; }
  double operator()(int64_t i, int64_t j) const { return values[j * rows + i]; }
  bool live() const { return rowKey != -1; }
};

// One block column, also used for b. rowSlots names exactly the live blocks; a removed block stays
// in the vector with its rowKey at -1 and its slot in freeSlots, so the other slots keep their
// index.
struct QRColumn {
  absl::flat_hash_map<int32_t, int32_t> rowSlots;
  std::vector<QRBlock> blocks;
  // Removed slots; the last one is reused first.
  std::vector<int32_t> freeSlots;

  // The column count of the first block, removed or not (0 without blocks).
  int64_t width() const { return blocks.empty() ? 0 : blocks.front().cols; }

  int32_t find(int32_t rowKey) const {
    const auto found = rowSlots.find(rowKey);
    return found == rowSlots.end() ? -1 : found->second;
  }

  // Stores values (zeros when null) at rowKey, overwriting a block already
  // there; returns its slot.
  int32_t store(int32_t rowKey, int64_t rows, int64_t cols, const double *data) {
    // A key already present keeps its slot, so replacing a block adds no map entry and leaves
    // freeSlots alone.
    int32_t slot = find(rowKey);
    if (slot < 0) {
      if (freeSlots.empty()) {
        slot = static_cast<int32_t>(blocks.size());
        blocks.emplace_back();
      } else {
        slot = freeSlots.back();
        freeSlots.pop_back();
      }
      rowSlots.emplace(rowKey, slot);
    }
    QRBlock &block = blocks[slot];
    block.rowKey = rowKey;
    block.rows = rows;
    block.cols = cols;
    if (data)
      std::copy(data, data + rows * cols, block.values.begin());
    else
      std::fill(block.values.begin(), block.values.begin() + rows * cols, 0.0);
    return slot;
  }

  // Leaves cols untouched, which is why width() still works after the first block, or every block,
  // has been removed. An absent key is ignored.
  void remove(int32_t rowKey) {
    const auto found = rowSlots.find(rowKey);
    if (found == rowSlots.end()) return;
    // The slot is read through the iterator before erase invalidates it.
    freeSlots.push_back(found->second);
    blocks[found->second].rowKey = -1;
    rowSlots.erase(found);
  }

  // Keeps the storage of all three containers.
  void empty() {
    rowSlots.clear();
    blocks.clear();
    freeSlots.clear();
  }
};

class QRSystemImpl : public QRSystem {
 public:
  void addBlock(int32_t rowKey, int32_t columnKey, const Eigen::MatrixXd &block) override {
    // Negative row keys would collide with the -1 that marks a removed block.
    if (rowKey < 0 || columnKey < 0)
      util::throwError("QR system keys must not be negative: (%d, %d)", rowKey, columnKey);
    checkSize(block.rows(), block.cols());
    // The width is compared before columnIndex can create the column, so a refused block leaves
    // the system as it was. A width of 0 means the column has no blocks yet and accepts any.
    const auto found = columnSlots.find(columnKey);
    if (found != columnSlots.end()) {
      const int64_t width = columns[found->second].width();
      if (width != 0 && block.cols() != width)
        util::throwError("QR system block of %ld columns added to column %d of width %ld",
                         long(block.cols()), columnKey, long(width));
    }
    columns[columnIndex(columnKey)].store(rowKey, block.rows(), block.cols(), block.data());
  }

  void setRightHandSide(int32_t rowKey, const Eigen::VectorXd &vector) override {
    if (rowKey < 0) util::throwError("QR system keys must not be negative: (%d, b)", rowKey);
    checkSize(vector.size(), 1);
    rightHandSide.store(rowKey, vector.size(), 1, vector.data());
  }

  bool eliminate(int32_t rowKey, int32_t columnKey, bool removePivot, bool) override {
    const auto column = columnSlots.find(columnKey);
    if (column == columnSlots.end())
      throw std::out_of_range(util::formatMessage("Quorvex error: QR system has no column %d", columnKey));
    // Nothing below adds to columns or columnSlots, so the reference K stays valid for the whole
    // elimination.
    const int32_t pivotColumn = column->second;
    QRColumn &K = columns[pivotColumn];
    const int32_t pivotSlot = K.find(rowKey);
    if (pivotSlot < 0)
      throw std::out_of_range(util::formatMessage("Quorvex error: QR system has no block (%d, %d)",
                                                  rowKey, columnKey));
    checkElimination(K, pivotSlot, rowKey, columnKey);

    // Fixes the stacking order of the rows: u_ and slots_ both follow liveRows_, and reflect()
    // relies on the three agreeing.
    liveRows_.clear();
    for (int32_t slot = 0; slot < int32_t(K.blocks.size()); ++slot)
      if (K.blocks[slot].live()) liveRows_.push_back(slot);
    const int64_t r = K.blocks[pivotSlot].rows;
    // Step h turns scalar column h of K into alpha at pivot row h and zeros below it and in all
    // other live blocks. Pivot rows above h are finished and take no part.
    for (int64_t h = 0; h < r; ++h) {
      QRBlock &P = K.blocks[pivotSlot];
      // sigma2 is the squared norm of the active part of the column, tau2 the same without the
      // pivot entry.
      double sigma2 = 0, tau2 = 0;
      for (int32_t slot : liveRows_) {
        const QRBlock &B = K.blocks[slot];
        const int64_t begin = slot == pivotSlot ? h : 0;
        for (int64_t i = begin; i < B.rows; ++i) {
          const double v2 = B(i, h) * B(i, h);
          sigma2 += v2;
          if (!(slot == pivotSlot && i == h)) tau2 += v2;
        }
      }
      // Alpha takes the sign opposite to the pivot entry, so the subtraction below cannot cancel.
      // For the column (3, 4), sigma2 = 25 and alpha = -5, giving nu = 16 + 64 = 80; alpha = +5
      // would give only 20.
      const double alpha = P(h, h) > 0 ? -std::sqrt(sigma2) : std::sqrt(sigma2);
      const double nu = tau2 + (P(h, h) - alpha) * (P(h, h) - alpha);
      // With that sign nu is at least 2 * sigma2, so it falls below the limit only when the active
      // column itself is close to zero. Dividing by its root would then blow up rounding noise.
      if (nu < kMinHouseholderNorm2) return false;
      const double scale = 1 / std::sqrt(nu);
      // u = (x - alpha e) / |x - alpha e|, stacked over the live blocks of K.
      u_.clear();
      for (int32_t slot : liveRows_) {
        const QRBlock &B = K.blocks[slot];
        for (int64_t i = 0; i < B.rows; ++i) {
          if (slot != pivotSlot)
            u_.push_back(B(i, h) * scale);
          else if (i < h)
            u_.push_back(0);
          else if (i == h)
            u_.push_back((P(h, h) - alpha) * scale);
          else
            u_.push_back(P(i, h) * scale);
        }
      }
      // In K the reflection starts at h + 1: columns before h are already zero wherever u_ is not,
      // and column h is written directly below.
      for (const auto &entry : columnSlots) {
        QRColumn &record = columns[entry.second];
        reflect(K, record, record.width(), entry.second == pivotColumn ? h + 1 : 0);
      }
      reflect(K, rightHandSide, 1, 0);
      // The known result is stored instead of computed, so the eliminated entries are exact zeros
      // and not rounding residue.
      P(h, h) = alpha;
      for (int64_t i = h + 1; i < r; ++i) P(i, h) = 0;
      for (int32_t slot : liveRows_) {
        if (slot == pivotSlot) continue;
        QRBlock &B = K.blocks[slot];
        for (int64_t i = 0; i < B.rows; ++i) B(i, h) = 0;
      }
    }

    // The pivot row leaves every column and b, while the other rows keep their reflected values. K
    // must be emptied before its record is reused, or the next column would inherit its blocks and
    // width. Without removePivot the triangular row stays in the system.
    if (removePivot) {
      for (const auto &entry : columnSlots) columns[entry.second].remove(rowKey);
      rightHandSide.remove(rowKey);
      freeColumns.push_back(pivotColumn);
      K.empty();
      columnSlots.erase(columnKey);
    }
    return true;
  }

  // Every record goes back on the free list, including those already free, so the list is rebuilt
  // from nothing to avoid listing an index twice.
  void clear() override {
    for (QRColumn &column : columns) column.empty();
    rightHandSide.empty();
    columnSlots.clear();
    freeColumns.clear();
    // New columns reuse the records, the highest index first.
    for (int32_t i = 0; i < int32_t(columns.size()); ++i) freeColumns.push_back(i);
  }

  const Eigen::VectorXd &denseRightHandSide(int32_t rows) override {
    QUORVEX_ASSERT(rows >= 0);
    // Rows that no piece covers read as zero.
    denseRightHandSideOut.setZero(rows);
    for (const QRBlock &piece : rightHandSide.blocks) {
      if (!piece.live()) continue;
      QUORVEX_ASSERT(piece.rowKey + piece.rows <= rows);
      for (int64_t i = 0; i < piece.rows; ++i) denseRightHandSideOut(piece.rowKey + i) = piece(i, 0);
    }
    return denseRightHandSideOut;
  }

  const Eigen::MatrixXd &denseBlock(int32_t firstColumn, int32_t rows, int32_t cols) override {
    QUORVEX_ASSERT(rows >= 0 && cols >= 0);
    denseBlockOut.setZero(rows, cols);
    for (const auto &entry : columnSlots) {
      // The difference is taken in 64 bits so that distant keys cannot overflow. With firstColumn
      // = 6, key 9 lands in output column 3.
      const int64_t c = int64_t(entry.first) - firstColumn;
      // Selection goes by the key alone: a block column that begins before firstColumn is left out
      // even if its width reaches into the range, while one that begins inside and runs past the
      // end fails the assertion below.
      if (c < 0 || c >= cols) continue;
      for (const QRBlock &block : columns[entry.second].blocks) {
        if (!block.live()) continue;
        QUORVEX_ASSERT(block.rowKey + block.rows <= rows && c + block.cols <= cols);
        for (int64_t j = 0; j < block.cols; ++j)
          for (int64_t i = 0; i < block.rows; ++i)
            denseBlockOut(block.rowKey + i, c + j) = block(i, j);
      }
    }
    return denseBlockOut;
  }

  void toSparse(Eigen::SparseMatrix<double> &matrix, Eigen::SparseVector<double> &vector) override {
    // The sizes come from the furthest extent of any block: a column at key 6 of width 3 makes at
    // least 9 columns. An empty system gives 0 x 0.
    int64_t rowCount = 0, columnCount = 0;
    for (const auto &entry : columnSlots) {
      const QRColumn &column = columns[entry.second];
      columnCount = std::max(columnCount, entry.first + column.width());
      for (const QRBlock &block : column.blocks)
        if (block.live()) rowCount = std::max(rowCount, block.rowKey + block.rows);
    }
    // A piece of b below every block row still gets its row, so nothing is
    // dropped or written outside the vector.
    for (const QRBlock &piece : rightHandSide.blocks)
      if (piece.live()) rowCount = std::max(rowCount, piece.rowKey + piece.rows);
    // Blocks whose scalar ranges overlap are summed, by setFromTriplets for the matrix and by +=
    // for the vector; the dense read-outs overwrite instead.
    triplets_.clear();
    for (const auto &entry : columnSlots)
      for (const QRBlock &block : columns[entry.second].blocks) {
        if (!block.live()) continue;
        for (int64_t j = 0; j < block.cols; ++j)
          for (int64_t i = 0; i < block.rows; ++i)
            triplets_.emplace_back(int(block.rowKey + i), int(entry.first + j), block(i, j));
      }
    matrix.resize(rowCount, columnCount);
    // Explicit zeros stay stored entries.
    matrix.setFromTriplets(triplets_.begin(), triplets_.end());
    // Resizing also drops the old entries, without which the += below would add to a previous
    // result.
    vector.resize(rowCount);
    for (const QRBlock &piece : rightHandSide.blocks) {
      if (!piece.live()) continue;
      for (int64_t i = 0; i < piece.rows; ++i) vector.coeffRef(piece.rowKey + i) += piece(i, 0);
    }
  }

 private:
  static void checkSize(int64_t rows, int64_t cols) {
    if (rows < 1 || cols < 1 || rows * cols > kMaxBlockValues)
      util::throwError("QR system block of %ld x %ld values: at most %ld values are supported",
                       long(rows), long(cols), long(kMaxBlockValues));
  }

  // Records on the free list have been emptied, so a reused one starts with width 0 like a new
  // one.
  int32_t columnIndex(int32_t columnKey) {
    const auto found = columnSlots.find(columnKey);
    if (found != columnSlots.end()) return found->second;
    int32_t index;
    if (freeColumns.empty()) {
      index = static_cast<int32_t>(columns.size());
      columns.emplace_back();
    } else {
      index = freeColumns.back();
      freeColumns.pop_back();
    }
    columnSlots.emplace(columnKey, index);
    return index;
  }

  // Everything an elimination relies on, checked before it changes anything:
  // a pivot with at least as many columns as rows, and for every row of the
  // pivot column, blocks of the same height in the other columns and in b
  // (or room for the zero block the reflection creates there).
  void checkElimination(const QRColumn &K, int32_t pivotSlot, int32_t rowKey, int32_t columnKey) {
    const QRBlock &P = K.blocks[pivotSlot];
    if (P.cols < P.rows || P.rows * P.cols > kMaxBlockValues)
      util::throwError("QR pivot block (%d, %d) of %ld x %ld values cannot be eliminated", rowKey,
                       columnKey, long(P.rows), long(P.cols));
    // An absent block must fit once created: a row of height 6 in a column of width 3 would need
    // 18 values and is refused.
    auto checkRecord = [&](const QRColumn &record, int64_t width, const QRBlock &B) {
      const int32_t slot = record.find(B.rowKey);
      const bool fits = slot >= 0 ? record.blocks[slot].rows == B.rows : B.rows * width <= kMaxBlockValues;
      if (!fits)
        util::throwError("QR system block row %d has blocks of different heights", B.rowKey);
    };
    // K is among the records checked and passes trivially; its equal widths are what let B(i, h)
    // be read for each h below the pivot's row count.
    for (const QRBlock &B : K.blocks) {
      if (!B.live()) continue;
      if (B.cols != P.cols) util::throwError("QR system column %d mixes block widths", columnKey);
      for (const auto &entry : columnSlots) {
        const QRColumn &record = columns[entry.second];
        checkRecord(record, record.width(), B);
      }
      checkRecord(rightHandSide, 1, B);
    }
  }

  // Applies I - 2 u u^T (u over the live blocks of K) to the scalar columns
  // [firstColumn, width) of a record, creating zero blocks where the record
  // has none in a row of K.
  void reflect(const QRColumn &K, QRColumn &record, int64_t width, int64_t firstColumn) {
    // All slots are resolved before any block is referenced, because store() may reallocate
    // record.blocks. When record is K each row is found, so nothing is created and the caller's
    // references into K hold.
    slots_.clear();
    for (int32_t kSlot : liveRows_) {
      const QRBlock &B = K.blocks[kSlot];
      int32_t slot = record.find(B.rowKey);
      if (slot < 0) slot = record.store(B.rowKey, B.rows, width, nullptr);
      slots_.push_back(slot);
    }
    // Computes s = u^T x, then x -= 2 s u. For x = (3, 4) and u = (8, 4) / sqrt(80), s is 40 /
    // sqrt(80), so (8, 4) is subtracted and (-5, 0) remains.
    for (int64_t j = firstColumn; j < width; ++j) {
      double s = 0;
      size_t offset = 0;
      for (int32_t slot : slots_) {
        const QRBlock &block = record.blocks[slot];
        for (int64_t i = 0; i < block.rows; ++i) s += u_[offset + i] * block(i, j);
        offset += block.rows;
      }
      offset = 0;
      for (int32_t slot : slots_) {
        QRBlock &block = record.blocks[slot];
        for (int64_t i = 0; i < block.rows; ++i) block(i, j) -= 2 * s * u_[offset + i];
        offset += block.rows;
      }
    }
  }

  Eigen::VectorXd denseRightHandSideOut;
  Eigen::MatrixXd denseBlockOut;
  absl::flat_hash_map<int32_t, int32_t> columnSlots;
  // May be longer than columnSlots: records not named there are free.
  std::vector<QRColumn> columns;
  QRColumn rightHandSide;
  // Records free for reuse; the last one is reused first.
  std::vector<int32_t> freeColumns;
  // Scratch of one elimination, kept between calls.
  std::vector<int32_t> liveRows_;
  // One entry per scalar row of the live blocks of K.
  std::vector<double> u_;
  std::vector<int32_t> slots_;
  std::vector<Eigen::Triplet<double>> triplets_;
};

}  // namespace

std::unique_ptr<QRSystem> createQRSystem() { return std::make_unique<QRSystemImpl>(); }

}  // namespace aft
