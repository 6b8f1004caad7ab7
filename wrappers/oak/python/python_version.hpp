// The interpreter check of the module's import: the module only loads into
// the Python minor version it was compiled for.
#pragma once

#include <string>

namespace quorvex_python {

// True when the interpreter's version string starts with the built version
// ("3.11") and the next character is not a digit: "3.11.2" and "3.11rc1"
// pass, "3.110.0" and "3.1.5" do not.
bool pythonVersionMatches(const std::string &builtVersion, const std::string &interpreterVersion);

// The ImportError text of a mismatch.
std::string pythonVersionMismatchMessage(const std::string &builtVersion,
                                         const std::string &interpreterVersion);

}  // namespace quorvex_python
