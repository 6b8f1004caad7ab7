// How a C++ exception leaving a call of the module becomes a Python one: as
// the binding layer does it (std::invalid_argument a ValueError, the layer's
// own value_error and type_error theirs, any other std::exception a
// RuntimeError, ...), with the text shown as python_text.hpp shows it: a
// name that is no UTF-8 (a path in an engine error) appears escaped (`\xff`)
// in a whole message, where the layer would raise its type with an empty one.
#pragma once

namespace quorvex_python {

// Registers the translation for this module's calls; once, at import.
void registerErrorTranslation();

}  // namespace quorvex_python
