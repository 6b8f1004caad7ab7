/*
 * Keeps the feature columns and the descriptor blocks of a point set in step, so that column i is
 * the same point in each of them. Blocks are found by a linear search over their names, on which
 * allocation and joining rely. Thinning out works in place, while selecting and joining fill a new
 * set. Joining one set goes through the list version once empty sides are dealt with.
 */
#include "slam/icp/data_points.hpp"

#include <algorithm>

#include "util/logging.hpp"

namespace slam {
namespace icp {

DataPoints::DataPoints(std::size_t n) : features(Matrix::Zero(4, static_cast<Eigen::Index>(n))) {
  features.row(3).setOnes();
}

bool DataPoints::hasDescriptor(const std::string &name) const {
  return findDescriptor(name) != nullptr;
}

DataPoints::Matrix *DataPoints::findDescriptor(const std::string &name) {
  for (Descriptor &d : descriptors)
    if (d.name == name) return &d.values;
  return nullptr;
}

const DataPoints::Matrix *DataPoints::findDescriptor(const std::string &name) const {
  for (const Descriptor &d : descriptors)
    if (d.name == name) return &d.values;
  return nullptr;
}

DataPoints::Matrix &DataPoints::allocateDescriptor(const std::string &name, int rows) {
  const Eigen::Index n = features.cols();
  if (Matrix *existing = findDescriptor(name)) {
    // A block that already fits is returned with its old values, not cleared.
    if (existing->rows() != rows || existing->cols() != n) *existing = Matrix::Zero(rows, n);
    return *existing;
  }
  // Growing the list may move the blocks, so pointers and references obtained earlier must not be
  // used afterwards.
  descriptors.push_back({name, Matrix::Zero(rows, n)});
  return descriptors.back().values;
}

void DataPoints::keep(const std::vector<bool> &flags) {
  QUORVEX_ASSERT(flags.size() == size());
  Eigen::Index out = 0;
  for (Eigen::Index i = 0; i < features.cols(); ++i) {
    if (!flags[static_cast<std::size_t>(i)]) continue;
    // out never passes i, so a column is overwritten only after it was read. Flags 1, 0, 1 move
    // column 2 to column 1 and leave two columns.
    if (out != i) {
      features.col(out) = features.col(i);
      for (Descriptor &d : descriptors) d.values.col(out) = d.values.col(i);
    }
    ++out;
  }
  features.conservativeResize(Eigen::NoChange, out);
  for (Descriptor &d : descriptors) d.values.conservativeResize(Eigen::NoChange, out);
}

DataPoints DataPoints::select(const std::vector<int> &indices) const {
  DataPoints out;
  const Eigen::Index n = static_cast<Eigen::Index>(indices.size());
  // Indices are not range-checked here; a repeated index yields a repeated point.
  out.features.resize(features.rows(), n);
  for (Eigen::Index j = 0; j < n; ++j) out.features.col(j) = features.col(indices[j]);
  for (const Descriptor &d : descriptors) {
    Matrix values(d.values.rows(), n);
    for (Eigen::Index j = 0; j < n; ++j) values.col(j) = d.values.col(indices[j]);
    out.descriptors.push_back({d.name, std::move(values)});
  }
  return out;
}

void DataPoints::concatenate(const DataPoints &other) {
  if (other.empty()) return;
  if (empty()) {
    *this = other;
    return;
  }
  std::vector<DataPoints> one;
  one.push_back(other);
  concatenate(one);
}

void DataPoints::concatenate(const std::vector<DataPoints> &others) {
  std::vector<const DataPoints *> parts;
  // This set goes first, so its points lead and its descriptors are the candidates to survive.
  if (!empty()) parts.push_back(this);
  for (const DataPoints &o : others)
    if (!o.empty()) parts.push_back(&o);
  if (parts.empty()) return;
  if (parts.size() == 1) {
    if (parts[0] != this) *this = *parts[0];
    return;
  }
  Eigen::Index total = 0;
  for (const DataPoints *part : parts) total += part->features.cols();
  // Filled separately because parts may point at this set, which must stay intact until the last
  // copy.
  DataPoints out;
  out.features.resize(4, total);
  // A descriptor survives when every part has it with the same rows.
  for (const Descriptor &d : parts[0]->descriptors) {
    bool everywhere = true;
    for (const DataPoints *part : parts) {
      const Matrix *m = part->findDescriptor(d.name);
      everywhere = everywhere && m != nullptr && m->rows() == d.values.rows();
    }
    if (everywhere) out.descriptors.push_back({d.name, Matrix(d.values.rows(), total)});
  }
  // First free column: sets of 3 and 2 points fill columns 0..2 and 3..4. The lookup below cannot
  // give null, as out holds only descriptors found in every part.
  Eigen::Index at = 0;
  for (const DataPoints *part : parts) {
    const Eigen::Index n = part->features.cols();
    out.features.middleCols(at, n) = part->features;
    for (Descriptor &d : out.descriptors)
      d.values.middleCols(at, n) = *part->findDescriptor(d.name);
    at += n;
  }
  *this = std::move(out);
}

}  // namespace icp
}  // namespace slam
