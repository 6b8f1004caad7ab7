// The numpy results of the module: matrices, bitmap copies and mesh and
// point-cloud data. The only source that includes numpy's header.
#include <cstring>

#include <pybind11/numpy.h>

#include "bindings.hpp"
#include "image_array.hpp"

namespace quorvex_python {

namespace {

// Elements are copied by index, so result[row, column] equals matrix[row][column] whatever strides
// numpy chose. The accessor skips bounds checks; the loops stay in range because N sets both the
// array's shape and their limits.
template <std::size_t N>
py::object squareMatrix(const std::array<std::array<double, N>, N> &matrix) {
  py::array_t<double> array({N, N});
  auto values = array.mutable_unchecked<2>();
  for (std::size_t row = 0; row < N; ++row) {
    for (std::size_t column = 0; column < N; ++column) {
      values(row, column) = matrix[row][column];
    }
  }
  return std::move(array);
}

// A negative row count is taken as zero and gives an array of shape (0, 3). Null data with a
// positive count gives that many rows of zeros, as a new numpy array starts uninitialised. Five
// float rows copy 5 * 3 * 4 = 60 bytes.
template <typename T>
py::object rowsOfThree(const T *data, int rows) {
  const py::ssize_t count = rows > 0 ? rows : 0;
  py::array_t<T> array({count, static_cast<py::ssize_t>(3)});
  T *out = array.mutable_data();
  const std::size_t bytes = static_cast<std::size_t>(count) * 3 * sizeof(T);
  if (bytes == 0) return std::move(array);
  if (data) {
    std::memcpy(out, data, bytes);
  } else {
    std::memset(out, 0, bytes);
  }
  return std::move(array);
}

}  // namespace

py::object numpyRows(const float *data, int rows) { return rowsOfThree(data, rows); }

py::object numpyRows(const std::uint32_t *data, int rows) { return rowsOfThree(data, rows); }

py::object numpyRows(const std::uint8_t *data, int rows) { return rowsOfThree(data, rows); }

py::object numpyMatrix(const quorvex::Matrix3d &matrix) { return squareMatrix(matrix); }

py::object numpyMatrix(const quorvex::Matrix4d &matrix) { return squareMatrix(matrix); }

py::object bitmapToNumpy(quorvex::Bitmap &bitmap) {
  const ImageArrayLayout layout = imageArrayLayout(bitmap);
  // Only the first `dimensions` entries of the layout's shape become axes of the array.
  std::vector<py::ssize_t> shape(layout.shape.begin(), layout.shape.begin() + layout.dimensions);
  py::array array(py::dtype(std::string(1, layout.format)), shape);
  copyPackedPixels(bitmap, layout, static_cast<std::uint8_t *>(array.mutable_data()));
  return std::move(array);
}

}  // namespace quorvex_python
