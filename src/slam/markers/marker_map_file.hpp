// The marker map file: a JSON array of objects {"id", "size", "family",
// "tagToWorld" (4 x 4, row by row)} giving known world poses of visual
// markers. Read once by the marker component; the file is outside input, so
// every value is type-checked and the transforms must be rigid.
#pragma once

#include <string>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

#include "slam/markers/april_tag_definition.hpp"

namespace slam {

// Appends one definition per array element, in file order. Fails with "Cannot
// open file: %s", "Could not parse json file: %s", "An AprilTag in %s is
// missing field '%s'", "AprilTag with id=%d is defined multiple times in %s",
// "The AprilTag file %s is not a JSON array" / "An AprilTag in %s has a wrong
// type for field '%s'" for a root or a value of the wrong JSON type, and
// errors naming the file and the value for an id that is no whole number of
// the int range, a size that is not above 0 or is beyond 1000 (metres), and a
// "tagToWorld" that is no rigid transform (a rotation, a translation within
// 1e8 m, a bottom row 0 0 0 1). A "tagToWorld" that is not 4 rows of 4 is an
// internal consistency error. Definitions read before a failure stay in the
// list.
void loadAprilTagMap(std::vector<AprilTagDefinition> &definitions, const std::string &path);

// The member `key` of `object` as four rows of four numbers: "Json has no
// key: %s" when `object` is not an object holding the key, an internal
// consistency error for a wrong row count or row length, the wrong-type
// message above (naming `source`) for values of another type.
Eigen::Matrix4d readJsonMatrix4(const nlohmann::json &object, const std::string &key,
                                const std::string &source);

}  // namespace slam
