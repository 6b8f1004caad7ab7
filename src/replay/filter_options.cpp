/*
 * Splits in two passes, at ":" and then each group at ",": "a,b:c" gives a group with tokens a and
 * b, then one with c.
 */
#include "replay/filter_options.hpp"

#include <cstddef>

#include "util/util.hpp"

namespace odometry {

std::vector<OptionGroup> splitOptionGroups(const std::string &text) {
  std::vector<std::string> groups;
  util::splitLines(text, groups, ':');
  std::vector<OptionGroup> result(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    result[i].text = groups[i];
    util::splitLines(groups[i], result[i].tokens, ',');
  }
  return result;
}

}  // namespace odometry
