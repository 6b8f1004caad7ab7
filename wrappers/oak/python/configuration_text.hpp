// The configuration text that Replay builds from a Python dict: one line
// "key: value" per item, the value the text settingText made of it, written
// as the plug-in writes a setting's value (plugin/setting_yaml.hpp), so that
// the setting reads exactly that text.
// Keys must be parameter-like names and no key or value may hold a line
// break or another control character: a value could otherwise add lines of
// its own (settings such as output paths) to the text.
#pragma once

#include <string>

namespace quorvex_python {

// "<key>: <value>\n". A key not matching [A-Za-z][A-Za-z0-9_]* or a value
// holding a control character raises the binding error naming the key; a
// list text that is no YAML, the writer's error naming the setting.
std::string configurationLine(const std::string &key, const std::string &value);

}  // namespace quorvex_python
