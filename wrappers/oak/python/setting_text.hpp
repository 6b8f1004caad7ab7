// Paths and setting values given from Python, as the text they stand for.
//
// A path is taken as open() takes it: a str (encoded as the file system
// encodes names, so one that os.fsdecode made gives its bytes back), bytes or
// bytearray (the raw bytes), or an os.PathLike (os.fspath of it). A setting's
// value is taken the same way, and also as a bool or a number (as str()
// writes it) or, for a setting that takes a list (or a key that names no
// setting, which the engine refuses), a list or tuple of such values, written
// as a YAML list whose items read as exactly their text ("[graph-slam, 0.5]").
// The text is written into the configuration as the plug-in's writer does
// (plugin/setting_yaml.hpp), so the setting reads exactly it. What could only
// end as its repr is refused, naming the setting: None, a dict, a list for a
// setting that takes one value, a bool for a setting that takes text (a
// path: "True" would name a file), and an object whose type has no str() of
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

// The text of the value of setting `key`; `what` names it in a refusal.
std::string settingText(py::handle value, const std::string &where, const std::string &what,
                        const std::string &key);

}  // namespace quorvex_python
