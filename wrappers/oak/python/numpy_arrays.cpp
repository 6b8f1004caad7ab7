// The numpy results of the module: matrices and bitmap copies. The only
// source that includes numpy's header.
#include <pybind11/numpy.h>

#include "bindings.hpp"
#include "image_array.hpp"

namespace quorvex_python {

namespace {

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

}  // namespace

py::object numpyMatrix(const quorvex::Matrix3d &matrix) { return squareMatrix(matrix); }

py::object numpyMatrix(const quorvex::Matrix4d &matrix) { return squareMatrix(matrix); }

py::object bitmapToNumpy(quorvex::Bitmap &bitmap) {
  const ImageArrayLayout layout = imageArrayLayout(bitmap);
  std::vector<py::ssize_t> shape(layout.shape.begin(), layout.shape.begin() + layout.dimensions);
  py::array array(py::dtype(std::string(1, layout.format)), shape);
  copyPackedPixels(bitmap, layout, static_cast<std::uint8_t *>(array.mutable_data()));
  return std::move(array);
}

}  // namespace quorvex_python
