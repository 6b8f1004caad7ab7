// Fixed-size matrices across boundaries: JSON documents, the row-major nested
// arrays of the public API, and quaternion coefficient orders.
#pragma once

#include <string>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

#include "quorvex/types.hpp"

namespace util {

// Reads json[key] as 3 (4) rows of 3 (4) numbers; rows are rows. Errors:
// "Json has no key: %s", "Expected %d rows in matrix `%s`, got %lu.",
// "Expected %d cols in row #%d of matrix `%s`, got %lu." and an error for a
// value or row that is not an array or an entry that is not a number.
Eigen::Matrix3d readJsonMatrix3(const nlohmann::json &json, const std::string &key);
Eigen::Matrix4d readJsonMatrix4(const nlohmann::json &json, const std::string &key);

// The first three elements of a JSON array of numbers (further elements are
// ignored). An array of fewer than three elements is a std::out_of_range; a
// value that is not an array, or an element that is not a number, is an
// error naming what was found.
Eigen::Vector3d jsonToVector3d(const nlohmann::json &value);

// A JSON array of four rows of four numbers, top row first.
nlohmann::json matrixToJson(const Eigen::Matrix4d &matrix);

// Entry [r][c] is the matrix element at row r, column c.
quorvex::Matrix3d toArray3(const Eigen::Matrix3d &matrix);
quorvex::Matrix4d toArray4(const Eigen::Matrix4d &matrix);
Eigen::Matrix3d toEigen3(const quorvex::Matrix3d &array);
Eigen::Matrix4d toEigen4(const quorvex::Matrix4d &array);

// (w, x, y, z) -> (x, y, z, w), the order of quorvex::Quaternion and of
// Eigen's quaternion coefficients.
Eigen::Vector4d toEigenQuaternion(const Eigen::Vector4d &wxyz);
// (x, y, z, w) -> (w, x, y, z).
Eigen::Vector4d fromEigenQuaternion(const Eigen::Vector4d &xyzw);

}  // namespace util

// The calibration reader and other callers name these without a namespace.
using util::readJsonMatrix3;
using util::readJsonMatrix4;
