#include "python_version.hpp"

#include <cctype>

#include "util/logging.hpp"

namespace quorvex_python {

bool pythonVersionMatches(const std::string &builtVersion, const std::string &interpreterVersion) {
  if (builtVersion.empty() ||
      interpreterVersion.compare(0, builtVersion.size(), builtVersion) != 0) {
    return false;
  }
  if (interpreterVersion.size() == builtVersion.size()) return true;
  return !std::isdigit(static_cast<unsigned char>(interpreterVersion[builtVersion.size()]));
}

std::string pythonVersionMismatchMessage(const std::string &builtVersion,
                                         const std::string &interpreterVersion) {
  // The interpreter's full version string can be long (build date, compiler):
  // formatted without the engine's message limit.
  return util::formatString(
      "Python version mismatch: module was compiled for Python %s, but the interpreter version is "
      "incompatible: %s.",
      builtVersion.c_str(), interpreterVersion.c_str());
}

}  // namespace quorvex_python
