/*
 * Merges a module's given parameters over its defaults and converts the texts to numbers or flags
 * on request. Names are checked at construction, but a value's text is checked when its getter is
 * called, so a module has to read each parameter it accepts for bad text to be noticed.
 */
#include "slam/icp/module_parameters.hpp"

#include <cmath>
#include <locale>
#include <sstream>

#include "util/logging.hpp"

namespace slam {
namespace icp {

ParameterReader::ParameterReader(std::string module, const ModuleParameters &given,
                                 std::initializer_list<std::pair<const char *, const char *>> known)
    : module_(std::move(module)) {
  // Defaults go in first, so their names double as the list of allowed names for the loop below.
  for (const auto &entry : known) values_[entry.first] = entry.second;
  for (const auto &entry : given) {
    // A misspelt name raises here instead of silently leaving the default in force. The message
    // uses module_ because the argument has been moved from.
    if (values_.count(entry.first) == 0)
      util::throwError("unknown parameter `%s` of ICP module `%s`", entry.first.c_str(),
                       module_.c_str());
    values_[entry.first] = entry.second;
  }
}

const std::string &ParameterReader::text(const char *name) const {
  const auto found = values_.find(name);
  // Asking for a name the module did not declare is a programming error, not a configuration
  // error, so it asserts.
  QUORVEX_ASSERT(found != values_.end());
  return found->second;
}

namespace {

// Accepts the text only if the value and optional trailing blanks use it up: "0.5 " passes, "0.5m"
// does not.
template <typename T>
bool parse(const std::string &text, T &value) {
  std::istringstream stream(text);
  stream.imbue(std::locale::classic());
  stream >> value;
  if (stream.fail()) return false;
  stream >> std::ws;
  // Tests the end of the text rather than fail(), because skipping blanks at an already reached
  // end can set the fail bit.
  return stream.eof();
}

}  // namespace

float ParameterReader::getFloat(const char *name) const {
  float value = 0.0f;
  const std::string &t = text(name);
  // Text such as "inf" is not read by the stream; it is the one spelling of an
  // unbounded distance.
  if (t == "inf") return INFINITY;
  if (!parse(t, value) || !std::isfinite(value))
    throw util::makeValueError(util::formatMessage("Invalid value for %s of ICP module %s: %s",
                                                   name, module_.c_str(), t.c_str()));
  return value;
}

// Reads into a wider type so that "3000000000" reaches the range check and raises. "2.5" raises
// too, since ".5" is left over after the 2.
int ParameterReader::getInt(const char *name) const {
  long long value = 0;
  const std::string &t = text(name);
  if (!parse(t, value) || value < -2147483647LL || value > 2147483647LL)
    throw util::makeValueError(util::formatMessage("Invalid value for %s of ICP module %s: %s",
                                                   name, module_.c_str(), t.c_str()));
  return static_cast<int>(value);
}

// Takes exactly these two spellings; "true" or " 1" raises.
bool ParameterReader::getBool(const char *name) const {
  const std::string &t = text(name);
  if (t == "0") return false;
  if (t == "1") return true;
  throw util::makeValueError(util::formatMessage("Invalid value for %s of ICP module %s: %s", name,
                                                 module_.c_str(), t.c_str()));
}

}  // namespace icp
}  // namespace slam
