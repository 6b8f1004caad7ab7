// A point set of the ICP layer: one column per point, the feature rows x, y,
// z and pad (pad is 1), and named descriptor blocks of a fixed row count each
// ("normals" has three rows), with one column per point as well.
//
// A plain value: copies are deep.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

namespace slam {
namespace icp {

struct DataPoints {
  using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;

  struct Descriptor {
    std::string name;
    Matrix values;
  };

  // 4 x N: x, y, z, pad.
  Matrix features = Matrix(4, 0);
  std::vector<Descriptor> descriptors;

  DataPoints() = default;
  // n points at the origin (pad 1), no descriptors.
  explicit DataPoints(std::size_t n);

  std::size_t size() const { return static_cast<std::size_t>(features.cols()); }
  bool empty() const { return features.cols() == 0; }

  bool hasDescriptor(const std::string &name) const;
  // Null when absent.
  Matrix *findDescriptor(const std::string &name);
  const Matrix *findDescriptor(const std::string &name) const;
  // The block with `rows` rows and one column per point, created (zero) when
  // absent; an existing block of another row count is replaced.
  Matrix &allocateDescriptor(const std::string &name, int rows);

  // Keeps the points whose flag is set, in order. flags.size() must be size().
  void keep(const std::vector<bool> &flags);
  // The points at these indices, in this order.
  DataPoints select(const std::vector<int> &indices) const;
  // Appends the other set's points. Descriptors present in both (same rows)
  // are kept and one missing on either side is dropped; an empty side takes
  // no part (an empty set becomes a copy of the other).
  void concatenate(const DataPoints &other);
  // The same for several sets at once, with one allocation.
  void concatenate(const std::vector<DataPoints> &others);
};

}  // namespace icp
}  // namespace slam
