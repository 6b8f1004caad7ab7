#include "slam/markers/marker_map_file.hpp"

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "util/json_document.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

// A marker file lists a few markers; anything this large is not one, and is
// refused before it is read into memory.
constexpr std::streamoff MAX_FILE_BYTES = 16 << 20;

// Tolerance of the rigidity tests of a tagToWorld rotation.
constexpr double RIGIDITY_TOLERANCE = 0.001;

[[noreturn]] void wrongType(const std::string &path, const char *key) {
  util::throwError("An AprilTag in %s has a wrong type for field '%s'", path.c_str(), key);
}

bool isRigid(const Eigen::Matrix4d &m) {
  const Eigen::Matrix3d r = m.topLeftCorner<3, 3>();
  if (std::abs(1.0 - r.determinant()) > RIGIDITY_TOLERANCE) return false;
  if ((r * r.transpose() - Eigen::Matrix3d::Identity()).norm() > RIGIDITY_TOLERANCE) return false;
  // Exact comparisons: NaN fails too.
  return m(3, 0) == 0.0 && m(3, 1) == 0.0 && m(3, 2) == 0.0 && m(3, 3) == 1.0;
}

}  // namespace

Eigen::Matrix4d readJsonMatrix4(const nlohmann::json &object, const std::string &key,
                                const std::string &source) {
  if (!object.is_object() || !object.contains(key)) {
    util::throwError("Json has no key: %s", key.c_str());
  }
  const nlohmann::json &rows = object[key];
  if (!rows.is_array()) wrongType(source, key.c_str());
  QUORVEX_ASSERT(rows.size() == 4);
  Eigen::Matrix4d m;
  for (int r = 0; r < 4; ++r) {
    const nlohmann::json &row = rows[r];
    if (!row.is_array()) wrongType(source, key.c_str());
    QUORVEX_ASSERT(row.size() == 4);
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
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size < 0 || size > MAX_FILE_BYTES) {
    util::throwError("Could not parse json file: %s", path.c_str());
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json root;
  std::string error;
  util::RepeatedJsonKey repeated;
  if (!util::parseJsonDocument(text, root, error, true, util::MAX_JSON_DEPTH, &repeated)) {
    // The later value would replace the earlier without a word.
    if (repeated.firstLine > 0) {
      util::throwUnboundedError("%s gives `%s` twice, on lines %d and %d: keep one.", path.c_str(),
                                repeated.path.c_str(), repeated.firstLine, repeated.secondLine);
    }
    util::throwError("Could not parse json file: %s", path.c_str());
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
    // Truncated toward zero; values no int can hold are refused rather than
    // converted with undefined results.
    if (!(std::abs(idNumber) < static_cast<double>(std::numeric_limits<int>::max()))) {
      wrongType(path, "id");
    }
    const int id = idValue.is_number_integer() ? static_cast<int>(idValue.get<long long>())
                                               : static_cast<int>(idNumber);

    const Eigen::Matrix4d tagToWorld = readJsonMatrix4(element, "tagToWorld", path);
    if (!seen.insert(id).second) {
      util::throwError("AprilTag with id=%d is defined multiple times in %s", id, path.c_str());
    }
    if (!isRigid(tagToWorld)) {
      util::throwError("AprilTag with id=%d has invalid invalid tagToWorld transformation matrix!",
                       id);
    }

    const nlohmann::json &sizeValue = element["size"];
    if (!sizeValue.is_number()) wrongType(path, "size");
    const double size = sizeValue.get<double>();
    if (!(std::abs(size) <= static_cast<double>(std::numeric_limits<float>::max()))) {
      wrongType(path, "size");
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
