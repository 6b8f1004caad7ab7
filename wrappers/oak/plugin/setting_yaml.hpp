// How a setting's value is written after "<key>: " on one line of a VIO
// configuration text, so that the engine reads exactly the text given. Both
// writers of such lines use it: the plug-in's generated text (its paths and
// internalParameters) and the Python Replay's configuration dict. Written as
// it is, a value would be read as other text: "x #y" as "x" (the rest a
// comment), "~" or "" as null, quotes and edge blanks stripped, while "a: b",
// "*a", "%p" or "- l" would make the whole text unreadable.
#pragma once

#include <string>

namespace quorvex {
namespace daiPlugin {

// The text as a YAML scalar that reads back as exactly that text: as it is
// when it is plainly one (a letter, digit, `_`, `.` or `/`, then those and
// `+`, `-`, `=` and inner blanks; not null, Null or NULL), else
// double-quoted with `"`, `\` and control characters escaped. Also an item
// of a YAML list.
std::string yamlScalar(const std::string &text);

// Whether `key` is the name of an engine parameter that takes a list
// (parameterSets, maxImageWidth, ...).
bool takesList(const std::string &key);

// A setting's value: for a setting that takes a list, a text in square
// brackets is the list it writes ("[graph-slam, fast-vio]", as the YAML of a
// configuration file has it), refused ("Quorvex error: " naming the setting
// and the text) unless it reads as YAML on its own line; any other text is
// yamlScalar's.
std::string yamlSettingValue(const std::string &key, const std::string &text);

}  // namespace daiPlugin
}  // namespace quorvex
