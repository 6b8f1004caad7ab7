// Fatal errors of the binding glue itself: one "Quorvex ERROR: <message>" line
// on standard error, then a std::runtime_error "Quorvex <message>" (Python
// sees a RuntimeError). Engine errors passing through keep their own
// "Quorvex error: ..." text.
#pragma once

#include <string>

namespace quorvex_python {

// Callers format the message with util::formatMessage.
[[noreturn]] void throwBindingError(const std::string &message);

}  // namespace quorvex_python
