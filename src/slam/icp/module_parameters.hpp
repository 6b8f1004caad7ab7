// Reading a module's string parameters (internal to the ICP layer): the known
// names with their defaults, values parsed in the classic locale.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "slam/icp/modules.hpp"

namespace slam {
namespace icp {

class ParameterReader {
 public:
  // Raises for a given name that is not among `known` (name, default text).
  ParameterReader(std::string module, const ModuleParameters &given,
                  std::initializer_list<std::pair<const char *, const char *>> known);

  // Finite numbers; raise std::invalid_argument for other text.
  float getFloat(const char *name) const;
  int getInt(const char *name) const;
  // "0" or "1".
  bool getBool(const char *name) const;

 private:
  const std::string &text(const char *name) const;

  std::string module_;
  ModuleParameters values_;
};

}  // namespace icp
}  // namespace slam
