// The option texts of the replay filters: groups separated by ":", tokens
// within a group by ","; an empty token between two separators is kept, a
// separator at the very end adds none. No blanks are trimmed.
#pragma once

#include <string>
#include <vector>

namespace odometry {

struct OptionGroup {
  // The group as written, for messages.
  std::string text;
  std::vector<std::string> tokens;
};

std::vector<OptionGroup> splitOptionGroups(const std::string &text);

}  // namespace odometry
