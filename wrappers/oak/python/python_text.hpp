// The module's one rule for text that is no UTF-8. A name (a path, a key, a
// setting's value) is bytes, as a Linux file name is: whatever bytes are
// given (bytes, or a str os.fsdecode made, see setting_text.hpp and the
// gate's argument_gate.hpp) are kept as exactly those bytes. Where such text
// comes back to Python it is never refused:
// - as a value (an attribute, an item of a container) it is a str as
//   os.fsdecode makes it: a byte that is no UTF-8 is a surrogate
//   U+DC80..U+DCFF, which os.fsencode (and the module itself) turns back
//   into the same byte;
// - inside a text shown to a person (an error, a note, a repr) such a byte
//   is written as the escape `\xff`, so that the text prints whole.
#pragma once

#include <string>

#include "bindings.hpp"

namespace quorvex_python {

// `name` as os.fsdecode gives it.
py::str nameText(const std::string &name);

// `text` with each byte that is no UTF-8 as `\xNN`.
py::str shownText(const std::string &text);

// The bytes of a str as os.fsencode makes them, for one holding only the
// surrogates os.fsdecode makes; a str that has any other lone surrogate is
// written with backslash escapes (no byte stands for it). For text going
// into a message.
std::string messageBytes(py::handle text);

// Sets the Python error `type` with `message` as shownText shows it (where
// PyErr_SetString would set an empty message for text that is no UTF-8).
void setPythonError(PyObject *type, const char *message);

}  // namespace quorvex_python
