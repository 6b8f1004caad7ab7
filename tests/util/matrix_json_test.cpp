/*
 * Checks how matrices, vectors and quaternions move between JSON, plain nested arrays and Eigen.
 * Much of it guards against silent mix-ups of layout: rows against columns, and a scalar part
 * stored first against one stored last. The error cases pin the exact wording, which also fixes
 * the order in which a malformed document is examined.
 */
#include "util/matrix_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace {

using nlohmann::json;

using quorvex_test::errorOf;

TEST(MatrixJson, ReadsRowsAsRows) {
  const json doc = json::parse(R"({"I": [[1,0,0],[0,1,0],[0,0,1]],
    "M": [[1,2,3],[4,5,6],[7,8.5,9]],
    "T": [[1,0,0,0.5],[0,1,0,-2],[0,0,1,3],[0,0,0,1]]})");
  EXPECT_EQ(readJsonMatrix3(doc, "I"), Eigen::Matrix3d::Identity());
  const Eigen::Matrix3d m = util::readJsonMatrix3(doc, "M");
  // An asymmetric matrix exposes a transposed read, which would give 7 here and 6 for the entry
  // below.
  EXPECT_EQ(m(0, 2), 3.0);
  EXPECT_EQ(m(2, 1), 8.5);
  const Eigen::Matrix4d t = readJsonMatrix4(doc, "T");
  // The translation sits in the last column, as the fourth entry of each inner array.
  EXPECT_EQ(t(0, 3), 0.5);
  EXPECT_EQ(t(1, 3), -2.0);
}

TEST(MatrixJson, ErrorMessages) {
  const json doc = json::parse(R"({"three": [[1,0,0],[0,1,0],[0,0,1]],
    "shortRow": [[1,0,0,0],[0,1,0],[0,0,1,0],[0,0,0,1]],
    "nothing": null, "number": 5,
    "object": {"a": 1, "b": 2, "c": 3},
    "objectRow": [[1,0,0],{"a":1,"b":2,"c":3},[0,0,1]],
    "text": [[1,0,0],[0,"x",0],[0,0,1]]})");
  struct Case {
    int n;
    const char *key;
    std::string message;
  };
  // The row count is checked before the type: null counts as 0 entries and a number as 1, so both
  // report a wrong size. An object with three members passes the count and is then refused as no
  // array. Row and entry numbers start at zero.
  const Case cases[] = {
      {3, "missing", "Json has no key: missing"},
      {4, "three", "Expected 4 rows in matrix `three`, got 3."},
      {4, "shortRow", "Expected 4 cols in row #1 of matrix `shortRow`, got 3."},
      {3, "nothing", "Expected 3 rows in matrix `nothing`, got 0."},
      {3, "number", "Expected 3 rows in matrix `number`, got 1."},
      {3, "object", "Matrix `object` is not an array of rows."},
      {3, "objectRow", "Row #1 of matrix `objectRow` is not an array."},
      {3, "text", "Entry (1, 1) of matrix `text` is not a number."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    const std::string error = errorOf([&] {
      if (c.n == 3) {
        readJsonMatrix3(doc, c.key);
      } else {
        readJsonMatrix4(doc, c.key);
      }
    });
    EXPECT_EQ(error, "Quorvex error: " + c.message);
  }
  // A document that is not an object gets the same message as a missing key.
  EXPECT_EQ(errorOf([] { readJsonMatrix3(json::array(), "k"); }),
            "Quorvex error: Json has no key: k");
}

TEST(MatrixJson, MatrixToJsonAndArrays) {
  EXPECT_EQ(util::matrixToJson(Eigen::Matrix4d::Identity()).dump(),
            "[[1.0,0.0,0.0,0.0],[0.0,1.0,0.0,0.0],[0.0,0.0,1.0,0.0],[0.0,0.0,0.0,1.0]]");
  Eigen::Matrix4d m;
  // Eigen's comma initialiser fills row by row whatever the storage order, so m(1, 2) is 7 and
  // m(2, 0) is 9.
  m << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16;
  const json j = util::matrixToJson(m);
  EXPECT_EQ(j[0][3].get<double>(), 4.0);
  EXPECT_EQ(util::readJsonMatrix4(json{{"m", j}}, "m"), m);

  const quorvex::Matrix4d a = util::toArray4(m);
  EXPECT_EQ(a[1][2], 7.0);
  EXPECT_EQ(util::toEigen4(a), m);
  const Eigen::Matrix3d m3 = m.topLeftCorner<3, 3>();
  const quorvex::Matrix3d a3 = util::toArray3(m3);
  EXPECT_EQ(a3[2][0], 9.0);
  EXPECT_EQ(util::toEigen3(a3), m3);
}

TEST(MatrixJson, QuaternionOrders) {
  // The input has its scalar first (w, x, y, z) and the result has it last, the order of Eigen's
  // coeffs().
  EXPECT_EQ(util::toEigenQuaternion(Eigen::Vector4d(1, 0, 0, 0)), Eigen::Vector4d(0, 0, 0, 1));
  const Eigen::Vector4d wxyz(0.1, 0.2, 0.3, 0.4);
  EXPECT_EQ(util::toEigenQuaternion(wxyz), Eigen::Vector4d(0.2, 0.3, 0.4, 0.1));
  EXPECT_EQ(util::fromEigenQuaternion(util::toEigenQuaternion(wxyz)), wxyz);
}

}  // namespace

namespace {

TEST(MatrixJson, JsonToVector3d) {
  // Signed, unsigned and floating-point numbers; elements past the third are ignored.
  EXPECT_EQ(util::jsonToVector3d(json::parse("[-1, 2, 0.5]")), Eigen::Vector3d(-1, 2, 0.5));
  // The second number is the largest unsigned 64-bit value, which would turn negative if read as
  // signed. The text in fourth place is not looked at.
  EXPECT_EQ(util::jsonToVector3d(json::parse("[1e3, 18446744073709551615, -7, \"x\"]")),
            Eigen::Vector3d(1e3, 18446744073709551615.0, -7));

  // Short arrays raise std::out_of_range, unlike the wrong types below, which report a Quorvex
  // error.
  for (const char *shortArray : {"[]", "[1]", "[1, 2]"}) {
    EXPECT_THROW(util::jsonToVector3d(json::parse(shortArray)), std::out_of_range) << shortArray;
  }
  EXPECT_THAT(errorOf([] { util::jsonToVector3d(json::parse(R"({"x":1,"y":2,"z":3})")); }),
              testing::StartsWith("Quorvex error: Expected an array of three numbers, got object"));
  // JSON booleans do not pass as 0 or 1.
  EXPECT_THAT(errorOf([] { util::jsonToVector3d(json::parse("[1, true, 3]")); }),
              testing::StartsWith("Quorvex error: Element 1 of a three-vector is not a number"));
  EXPECT_THAT(errorOf([] { util::jsonToVector3d(json::parse("[1, 2, null]")); }),
              testing::HasSubstr("Element 2"));
}

}  // namespace
