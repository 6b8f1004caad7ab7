#include "setting_yaml.hpp"

#include <sstream>

#include "parameters/parameter_parser.hpp"
#include "parameters/parameter_reflection.hpp"
#include "util/logging.hpp"

namespace quorvex {
namespace daiPlugin {

namespace {

bool isAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters that mean nothing to YAML anywhere in a plain scalar, also in
// a list (no `,`, brackets, `#` or `:`; blanks only inside, where they are
// kept); the first may not be one that starts another kind of node (`-`,
// ...).
bool isPlainScalar(const std::string &text) {
  if (text.empty() || text == "null" || text == "Null" || text == "NULL") return false;
  const char first = text.front();
  if (!isAlphanumeric(first) && first != '_' && first != '.' && first != '/') return false;
  if (text.back() == ' ') return false;
  for (const char c : text) {
    if (!isAlphanumeric(c) && std::string("_./+-= ").find(c) == std::string::npos) return false;
  }
  return true;
}

bool holdsControlCharacter(const std::string &text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

std::string withoutEdgeBlanks(const std::string &text) {
  const size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

}  // namespace

std::string yamlScalar(const std::string &text) {
  if (isPlainScalar(text)) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      quoted += util::formatString("\\x%02x", byte);
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

bool takesList(const std::string &key) {
  const parameters::ParameterInfo *info = parameters::findParameter(key);
  if (info == nullptr) return false;
  using Type = parameters::ParameterType;
  return info->type == Type::ListInt32 || info->type == Type::ListFloat64 ||
         info->type == Type::ListString;
}

std::string yamlSettingValue(const std::string &key, const std::string &text) {
  const std::string list = withoutEdgeBlanks(text);
  const bool bracketed = list.size() >= 2 && list.front() == '[' && list.back() == ']';
  if (!bracketed || holdsControlCharacter(list) || !takesList(key)) return yamlScalar(text);
  // Read alone, so that a list that is no YAML is refused naming its setting
  // rather than by a line of a text its writer never saw.
  const std::string line = key + ": " + list;
  std::istringstream stream(line);
  ParameterParser parser;
  parser.parseYaml(stream, "the setting `" + line + "`");
  return list;
}

}  // namespace daiPlugin
}  // namespace quorvex
