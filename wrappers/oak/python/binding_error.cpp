/*
 * Logs before it throws, so the line appears even when a caller catches the exception.
 */
#include "binding_error.hpp"

#include <stdexcept>

#include "util/logging.hpp"

namespace quorvex_python {

void throwBindingError(const std::string &message) {
  util::logError("%s", message.c_str());
  throw std::runtime_error("Quorvex " + message);
}

}  // namespace quorvex_python
