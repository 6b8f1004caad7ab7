// The configuration text that Replay builds from a Python dict: one line
// "key: value" per item, the value as settingText writes it (Python's text
// of it; a path as the text it stands for), unquoted.
// Keys must be parameter-like names and no key or value may hold a line
// break or another control character: a value could otherwise add lines of
// its own (settings such as output paths) to the text.
#pragma once

#include <string>

namespace quorvex_python {

// "<key>: <value>\n". A key not matching [A-Za-z][A-Za-z0-9_]* or a value
// holding a control character raises the binding error naming the key.
std::string configurationLine(const std::string &key, const std::string &value);

}  // namespace quorvex_python
