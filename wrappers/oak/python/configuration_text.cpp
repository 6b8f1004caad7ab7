/*
 * Builds one `key: value` line of configuration text, newline included. The key is checked first,
 * then the value, and only a pair that passes both reaches yamlSettingValue; a refusal leaves
 * through throwBindingError, which does not return.
 */
#include "configuration_text.hpp"

#include "binding_error.hpp"
#include "plugin/setting_yaml.hpp"
#include "util/logging.hpp"

namespace quorvex_python {

namespace {

// Without the cast, bytes from 0x80 up, as in UTF-8 text, would be negative where char is signed
// and count as control characters.
bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isParameterName(const std::string &key) {
  if (key.empty() || !isLetter(key[0])) return false;
  for (char c : key) {
    if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// The key as it can be shown on one line.
std::string printableKey(const std::string &key) {
  std::string shown = key;
  for (char &c : shown) {
    if (isControl(c)) c = '?';
  }
  return shown;
}

}  // namespace

std::string configurationLine(const std::string &key, const std::string &value) {
  if (!isParameterName(key)) {
    throwBindingError(util::formatMessage("Configuration key `%s` is not a parameter name.",
                                          printableKey(key).c_str()));
  }
  for (char c : value) {
    if (isControl(c)) {
      // The key has passed the name check by now, so it is shown without printableKey.
      throwBindingError(util::formatMessage(
          "Configuration value of `%s` holds a line break or another control character.",
          key.c_str()));
    }
  }
  return key + ": " + quorvex::daiPlugin::yamlSettingValue(key, value) + "\n";
}

}  // namespace quorvex_python
