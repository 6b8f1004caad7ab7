/*
 * Converts small fixed-size matrices and vectors between JSON, Eigen and the nested arrays of the
 * public API, and reorders quaternion coefficients. The JSON readers check shape and type before
 * they convert a value, and report the first mismatch by throwing, so a caller never receives a
 * partly filled matrix. The remaining functions copy entry by entry and check nothing.
 */
#include "util/matrix_json.hpp"

#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "util/logging.hpp"

namespace util {
namespace {

// Array length, member count, 0 for null and 1 for any other value.
unsigned long elementCount(const nlohmann::json &value) {
  // The count is defined for any JSON type so that the row and column errors can state a number:
  // null in place of a matrix reads as "got 0", a lone number as "got 1".
  if (value.is_array() || value.is_object()) return static_cast<unsigned long>(value.size());
  if (value.is_null()) return 0;
  return 1;
}

template <int N>
Eigen::Matrix<double, N, N> readJsonMatrix(const nlohmann::json &json, const std::string &key) {
  // The object test comes first because contains is false for other types anyway, and both cases
  // end in the same message.
  if (!json.is_object() || !json.contains(key)) throwError("Json has no key: %s", key.c_str());
  const nlohmann::json &rows = json.at(key);
  const unsigned long rowCount = elementCount(rows);
  if (rowCount != N) {
    throwError("Expected %d rows in matrix `%s`, got %lu.", N, key.c_str(), rowCount);
  }
  // An object with exactly N members passes the count check, so the type needs its own test before
  // the value is indexed by position.
  if (!rows.is_array()) throwError("Matrix `%s` is not an array of rows.", key.c_str());
  Eigen::Matrix<double, N, N> matrix;
  for (int i = 0; i < N; ++i) {
    const nlohmann::json &row = rows[static_cast<size_t>(i)];
    const unsigned long colCount = elementCount(row);
    if (colCount != N) {
      throwError("Expected %d cols in row #%d of matrix `%s`, got %lu.", N, i, key.c_str(),
                 colCount);
    }
    if (!row.is_array()) throwError("Row #%d of matrix `%s` is not an array.", i, key.c_str());
    for (int j = 0; j < N; ++j) {
      const nlohmann::json &entry = row[static_cast<size_t>(j)];
      // Integers count as numbers too, so 1 and 1.0 read the same. A null or a quoted "1" is
      // refused.
      if (!entry.is_number()) {
        throwError("Entry (%d, %d) of matrix `%s` is not a number.", i, j, key.c_str());
      }
      matrix(i, j) = entry.get<double>();
    }
  }
  return matrix;
}

}  // namespace

Eigen::Matrix3d readJsonMatrix3(const nlohmann::json &json, const std::string &key) {
  return readJsonMatrix<3>(json, key);
}

Eigen::Matrix4d readJsonMatrix4(const nlohmann::json &json, const std::string &key) {
  return readJsonMatrix<4>(json, key);
}

Eigen::Vector3d jsonToVector3d(const nlohmann::json &value) {
  if (!value.is_array()) {
    throwError("Expected an array of three numbers, got %s.", value.type_name());
  }
  // Too few elements is raised directly because throwError can only produce a std::runtime_error,
  // and std::out_of_range is not derived from it. The prefix is therefore spelled out here, which
  // lets errorReason strip it as usual.
  if (value.size() < 3) {
    char message[128];
    std::snprintf(message, sizeof(message),
                  "Quorvex error: Expected an array of three numbers, got %zu elements.",
                  value.size());
    throw std::out_of_range(message);
  }
  Eigen::Vector3d vector;
  for (size_t i = 0; i < 3; ++i) {
    const nlohmann::json &element = value[i];
    if (!element.is_number()) {
      throwError("Element %zu of a three-vector is not a number but %s.", i, element.type_name());
    }
    vector[static_cast<Eigen::Index>(i)] = element.get<double>();
  }
  return vector;
}

// A non-finite entry is still a number in the returned value, but nlohmann writes it as null when
// the document is dumped, and readJsonMatrix4 refuses that null on the way back.
nlohmann::json matrixToJson(const Eigen::Matrix4d &matrix) {
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < 4; ++i) {
    nlohmann::json row = nlohmann::json::array();
    for (int j = 0; j < 4; ++j) row.push_back(matrix(i, j));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Indexing both sides by row and column keeps the layouts apart: Eigen stores these matrices
// column by column, so a raw memory copy into row-major arrays would transpose them. The three
// conversions below follow the same pattern.
quorvex::Matrix3d toArray3(const Eigen::Matrix3d &matrix) {
  quorvex::Matrix3d out;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = matrix(i, j);
  return out;
}

quorvex::Matrix4d toArray4(const Eigen::Matrix4d &matrix) {
  quorvex::Matrix4d out;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[i][j] = matrix(i, j);
  return out;
}

Eigen::Matrix3d toEigen3(const quorvex::Matrix3d &array) {
  Eigen::Matrix3d out;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out(i, j) = array[i][j];
  return out;
}

Eigen::Matrix4d toEigen4(const quorvex::Matrix4d &array) {
  Eigen::Matrix4d out;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out(i, j) = array[i][j];
  return out;
}

// The identity (1, 0, 0, 0) becomes (0, 0, 0, 1). Both orders share one Eigen type, so the
// compiler cannot catch a missed or doubled conversion.
Eigen::Vector4d toEigenQuaternion(const Eigen::Vector4d &wxyz) {
  return Eigen::Vector4d(wxyz(1), wxyz(2), wxyz(3), wxyz(0));
}

Eigen::Vector4d fromEigenQuaternion(const Eigen::Vector4d &xyzw) {
  return Eigen::Vector4d(xyzw(3), xyzw(0), xyzw(1), xyzw(2));
}

}  // namespace util
