// Paths and setting values given from Python, as the text they stand for.
//
// A path is taken as open() takes it: a str (encoded as the file system
// encodes names, so one that os.fsdecode made gives its bytes back), bytes or
// bytearray (the raw bytes), or an os.PathLike (os.fspath of it). A setting's
// value, written as one line of a configuration text, is taken the same way,
// and also as a bool or a number (as str() writes it) or a list or tuple of
// such values ("[a, b]", text items quoted as Python quotes them, so a list
// reads as Python writes it). A dict stays its Python text, a YAML map the
// engine refuses naming the setting. What could only end as its repr is
// refused, naming the setting: None, and an object whose type has no str() of
// its own ("<Thing object at 0x...>"). Text holding a NUL character, or an
// object never initialised, is refused as the module's gate refuses it
// (argument_gate.hpp).
#pragma once

#include <string>

#include "bindings.hpp"

namespace quorvex_python {

// The bytes of a path; anything else raises argumentTypeError(where, what,
// `expected`, value).
std::string pathText(py::handle value, const std::string &where, const std::string &what,
                     const std::string &expected);

// What a setting's value is written as; `what` names the setting.
std::string settingText(py::handle value, const std::string &where, const std::string &what);

}  // namespace quorvex_python
