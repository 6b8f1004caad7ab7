#include "slam/markers/marker_map_file.hpp"

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "util/json_document.hpp"
#include "util/logging.hpp"
#include "util/number_text.hpp"

namespace slam {
namespace {

// A marker file lists a few markers; anything this large is not one, and is
// refused before it is read into memory.
constexpr std::streamoff MAX_FILE_BYTES = 16 << 20;

// Tolerance of the rigidity tests of a tagToWorld rotation.
constexpr double RIGIDITY_TOLERANCE = 0.001;

// A printed tag is above 0 and no larger than a building: a size beyond a
// kilometre (in the marker component's unit, metres) is a typing error or a
// value in another unit, and would put the map's points out of reach of its
// arithmetic.
constexpr double MAX_TAG_SIZE = 1000.0;

// No place is farther from a world's origin than this (metres): coordinates
// centred on the Earth reach 6.4e6 m. Farther, a translation is a typing
// error, and the map's squared distances would leave the range of doubles.
constexpr double MAX_TAG_DISTANCE = 1e8;

[[noreturn]] void wrongType(const std::string &path, const char *key) {
  util::throwError("An AprilTag in %s has a wrong type for field '%s'", path.c_str(), key);
}

// Why the matrix is no rigid transform a tag can have, as the words after
// "it"; "" when it is one.
std::string rigidityProblem(const Eigen::Matrix4d &m) {
  // Each entry first: products of huge entries overflow.
  if (!(m.cwiseAbs().maxCoeff() <= MAX_TAG_DISTANCE)) {
    return util::formatString(
        "has an entry of %s; a rotation's entries are at most 1 and a "
        "translation is at most %g m from the world's origin",
        util::numberText(m.cwiseAbs().maxCoeff()).c_str(), MAX_TAG_DISTANCE);
  }
  const Eigen::Matrix3d r = m.topLeftCorner<3, 3>();
  // Compared as "not within": NaN fails too.
  if (!(std::abs(1.0 - r.determinant()) <= RIGIDITY_TOLERANCE) ||
      !((r * r.transpose() - Eigen::Matrix3d::Identity()).norm() <= RIGIDITY_TOLERANCE)) {
    return util::formatString(
        "has a top-left 3 x 3 block that is no rotation (determinant %.6g; its rows must be "
        "orthonormal within %g)",
        r.determinant(), RIGIDITY_TOLERANCE);
  }
  if (!(m(3, 0) == 0.0 && m(3, 1) == 0.0 && m(3, 2) == 0.0 && m(3, 3) == 1.0)) {
    return util::formatString("has a bottom row [%s, %s, %s, %s]; it must be [0, 0, 0, 1]",
                              util::numberText(m(3, 0)).c_str(), util::numberText(m(3, 1)).c_str(),
                              util::numberText(m(3, 2)).c_str(), util::numberText(m(3, 3)).c_str());
  }
  return std::string();
}

}  // namespace

Eigen::Matrix4d readJsonMatrix4(const nlohmann::json &object, const std::string &key,
                                const std::string &source) {
  if (!object.is_object() || !object.contains(key)) {
    util::throwError("Json has no key: %s", key.c_str());
  }
  const nlohmann::json &rows = object[key];
  if (!rows.is_array()) wrongType(source, key.c_str());
  // A 3 x 4 matrix (the bottom row left out) is a common slip: said as one.
  if (rows.size() != 4) {
    util::throwUnboundedError(
        "An AprilTag in %s has a '%s' of %zu rows: it must be 4 rows of 4 numbers, the last "
        "[0, 0, 0, 1].",
        source.c_str(), key.c_str(), rows.size());
  }
  Eigen::Matrix4d m;
  for (int r = 0; r < 4; ++r) {
    const nlohmann::json &row = rows[r];
    if (!row.is_array()) wrongType(source, key.c_str());
    if (row.size() != 4) {
      util::throwUnboundedError(
          "An AprilTag in %s has a '%s' whose row %d holds %zu numbers: it must be 4 rows of 4 "
          "numbers, the last [0, 0, 0, 1].",
          source.c_str(), key.c_str(), r + 1, row.size());
    }
    for (int c = 0; c < 4; ++c) {
      if (!row[c].is_number()) wrongType(source, key.c_str());
      m(r, c) = row[c].get<double>();
    }
  }
  return m;
}

void loadAprilTagMap(std::vector<AprilTagDefinition> &definitions, const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) util::throwError("Cannot open file: %s", path.c_str());
  // Read once, in one pass and bounded: a pipe cannot be measured or
  // rewound, and its writer gives the text only once.
  std::string text;
  char chunk[1 << 16];
  while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    if (text.size() > static_cast<size_t>(MAX_FILE_BYTES)) break;
  }
  if (in.bad()) util::throwError("Could not read file: %s", path.c_str());
  if (text.size() > static_cast<size_t>(MAX_FILE_BYTES)) {
    util::throwUnboundedError(
        "Could not parse json file: %s: it holds more than %lld bytes, more than any marker list",
        path.c_str(), static_cast<long long>(MAX_FILE_BYTES));
  }
  nlohmann::json root;
  std::string error;
  util::RepeatedJsonKey repeated;
  if (!util::parseJsonDocument(text, root, error, true, util::MAX_JSON_DEPTH, &repeated)) {
    // The later value would replace the earlier without a word.
    if (repeated.firstLine > 0) {
      util::throwUnboundedError("%s gives `%s` twice, on lines %d and %d: keep one.", path.c_str(),
                                repeated.path.c_str(), repeated.firstLine, repeated.secondLine);
    }
    util::throwUnboundedError("Could not parse json file: %s: %s", path.c_str(), error.c_str());
  }
  if (!root.is_array()) {
    util::throwError("The AprilTag file %s is not a JSON array", path.c_str());
  }

  std::set<int> seen;
  for (const nlohmann::json &element : root) {
    for (const char *key : {"id", "tagToWorld", "size", "family"}) {
      if (!element.is_object() || !element.contains(key)) {
        util::throwError("An AprilTag in %s is missing field '%s'", path.c_str(), key);
      }
    }
    const nlohmann::json &idValue = element["id"];
    if (!idValue.is_number()) wrongType(path, "id");
    const double idNumber = idValue.get<double>();
    // A tag's id is a whole number; one no int can hold is refused rather
    // than converted with undefined results.
    if (!(std::abs(idNumber) <= static_cast<double>(std::numeric_limits<int>::max())) ||
        idNumber != std::floor(idNumber)) {
      util::throwUnboundedError(
          "An AprilTag in %s has the id %s: a tag's id is a whole number from %d to %d.",
          path.c_str(), util::numberText(idNumber).c_str(), -std::numeric_limits<int>::max(),
          std::numeric_limits<int>::max());
    }
    const int id = static_cast<int>(idNumber);

    const Eigen::Matrix4d tagToWorld = readJsonMatrix4(element, "tagToWorld", path);
    if (!seen.insert(id).second) {
      util::throwError("AprilTag with id=%d is defined multiple times in %s", id, path.c_str());
    }
    const std::string problem = rigidityProblem(tagToWorld);
    if (!problem.empty()) {
      util::throwUnboundedError(
          "AprilTag with id=%d in %s has an invalid tagToWorld transformation matrix: it %s.", id,
          path.c_str(), problem.c_str());
    }

    const nlohmann::json &sizeValue = element["size"];
    if (!sizeValue.is_number()) wrongType(path, "size");
    const double size = sizeValue.get<double>();
    // Kept as a float: one that would round to 0 is no size either.
    if (!(size <= MAX_TAG_SIZE && static_cast<float>(size) > 0.0f)) {
      util::throwUnboundedError(
          "AprilTag with id=%d in %s has the size %s: a tag's size is above 0 and at most %g "
          "(metres).",
          id, path.c_str(), util::numberText(size).c_str(), MAX_TAG_SIZE);
    }
    const nlohmann::json &familyValue = element["family"];
    if (!familyValue.is_string()) wrongType(path, "family");

    AprilTagDefinition definition;
    definition.id = id;
    definition.size = static_cast<float>(size);
    definition.family = familyValue.get<std::string>();
    definition.tagToWorld = util::SE3d::fromMatrix(tagToWorld);
    definitions.push_back(std::move(definition));
  }
}

}  // namespace slam
