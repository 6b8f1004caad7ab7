#include "parameters/parameter_parser.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <istream>
#include <stdexcept>
#include <unordered_map>

#include "util/logging.hpp"
#include "util/value_helpers.hpp"

struct ParameterParser::State {
  YAML::Node document;
  std::unordered_map<ParameterDigest, std::string, ParameterDigestHash> namesByDigest;
  std::map<std::string, std::string> values;
  std::set<std::string> readNames;
  bool allowDuplicates = false;
};

namespace {

// Text converters. They throw std::invalid_argument on failure; the store
// replaces the message with one that names the parameter.

int32_t textToInt(const std::string &text) {
  const char *begin = text.c_str();
  char *end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    throw std::invalid_argument(text);
  }
  return static_cast<int32_t>(value);
}

uint32_t textToUnsigned(const std::string &text) { return static_cast<uint32_t>(textToInt(text)); }

float textToFloat(const std::string &text) {
  const char *begin = text.c_str();
  char *end = nullptr;
  errno = 0;
  const float value = std::strtof(begin, &end);
  if (end == begin || errno == ERANGE) throw std::invalid_argument(text);
  return value;
}

double textToDouble(const std::string &text) {
  const char *begin = text.c_str();
  char *end = nullptr;
  errno = 0;
  const double value = std::strtod(begin, &end);
  if (end == begin || errno == ERANGE) throw std::invalid_argument(text);
  return value;
}

bool textToBool(const std::string &text) {
  if (text.empty() || text == "true") return true;
  if (text == "false") return false;
  throw std::invalid_argument(text);
}

std::string textToString(const std::string &text) { return text; }

template <class T>
struct TextConversion;

template <>
struct TextConversion<int> {
  static constexpr const char *word = "integer";
  static int convert(const std::string &text) { return textToInt(text); }
};
template <>
struct TextConversion<unsigned int> {
  static constexpr const char *word = "unsigned";
  static unsigned int convert(const std::string &text) { return textToUnsigned(text); }
};
template <>
struct TextConversion<float> {
  static constexpr const char *word = "float";
  static float convert(const std::string &text) { return textToFloat(text); }
};
template <>
struct TextConversion<double> {
  static constexpr const char *word = "double";
  static double convert(const std::string &text) { return textToDouble(text); }
};
template <>
struct TextConversion<bool> {
  static constexpr const char *word = "boolean";
  static bool convert(const std::string &text) { return textToBool(text); }
};
template <>
struct TextConversion<std::string> {
  static constexpr const char *word = "string";
  static std::string convert(const std::string &text) { return text; }
};
template <>
struct TextConversion<std::vector<int>> {
  static constexpr const char *word = "int";
  static std::vector<int> convert(const std::string &text) {
    std::vector<int> result;
    util::splitAndConvert(text, result, ',', textToInt);
    return result;
  }
};
template <>
struct TextConversion<std::vector<double>> {
  static constexpr const char *word = "double";
  static std::vector<double> convert(const std::string &text) {
    std::vector<double> result;
    util::splitAndConvert(text, result, ',', textToDouble);
    return result;
  }
};
template <>
struct TextConversion<std::vector<std::string>> {
  static constexpr const char *word = "string";
  static std::vector<std::string> convert(const std::string &text) {
    std::vector<std::string> result;
    util::splitAndConvert(text, result, ',', textToString);
    return result;
  }
};

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

}  // namespace

ParameterParser::ParameterParser() : state_(std::make_unique<State>()) {}

ParameterParser::~ParameterParser() = default;

void ParameterParser::parseArguments(int argc, const char *const *argv) {
  for (int i = 1; i < argc; ++i) {
    QUORVEX_ASSERT(argv[i] != nullptr);
    const std::string item = argv[i];
    const size_t dashes = item.find_first_not_of('-');
    if (dashes == 0 || dashes == std::string::npos) {
      throw util::makeError("invalid parameter " + item);
    }
    const std::string rest = item.substr(dashes);
    const size_t equals = rest.find('=');
    if (equals == std::string::npos) {
      addParameter(rest, "");
    } else {
      addParameter(rest.substr(0, equals), rest.substr(equals + 1));
    }
  }
}

void ParameterParser::parseJson(std::istream &stream) {
  nlohmann::json document;
  try {
    stream >> document;
  } catch (const nlohmann::json::exception &e) {
    util::throwError("Failed to parse configuration JSON: %s", e.what());
  }
  if (document.is_null() || (document.is_array() && document.empty())) return;
  if (!document.is_object()) util::throwError("Configuration JSON must be an object.");
  for (const auto &member : document.items()) {
    if (!member.value().is_string()) {
      util::throwError("Configuration JSON member `%s` must be a string, e.g. \"%s\": \"%s\".",
                       member.key().c_str(), member.key().c_str(), member.value().dump().c_str());
    }
    addParameter(member.key(), member.value().get<std::string>());
  }
}

void ParameterParser::parseYaml(std::istream &stream) {
  const YAML::Node root = YAML::Load(stream);
  if (!root.IsMap() && !root.IsSequence()) return;
  // A sequence has no keys: converting its first "key" raises YAML's invalid-node error.
  for (auto entry = root.begin(); entry != root.end(); ++entry) {
    const std::string key = entry->first.as<std::string>();
    state_->document[key] = entry->second;
    state_->namesByDigest[parameterDigest(key)] = key;
  }
}

void ParameterParser::addParameter(const std::string &name, const std::string &value) {
  if (name == "allowDuplicateParameters" && (value.empty() || value == "true")) {
    state_->allowDuplicates = true;
    return;
  }
  if (!state_->allowDuplicates && state_->values.count(name)) {
    throw util::makeValueError("Got parameter `-" + name + "` multiple times.");
  }
  state_->values[name] = value;
  state_->namesByDigest[parameterDigest(name)] = name;
}

bool ParameterParser::has(const std::string &name) const {
  if (state_->values.count(name)) return true;
  const YAML::Node &document = state_->document;
  return document.IsMap() && document[name].IsDefined();
}

const std::string *ParameterParser::nameForDigest(const ParameterDigest &digest) const {
  const auto found = state_->namesByDigest.find(digest);
  return found == state_->namesByDigest.end() ? nullptr : &found->second;
}

bool ParameterParser::hasDigest(const ParameterDigest &digest) const {
  const std::string *name = nameForDigest(digest);
  return name != nullptr && has(*name);
}

template <class T>
T ParameterParser::get(const std::string &name) {
  using Conversion = TextConversion<T>;
  const auto value = state_->values.find(name);
  if (value != state_->values.end()) {
    state_->readNames.insert(name);
    try {
      return Conversion::convert(value->second);
    } catch (const std::logic_error &) {
      const std::string what = IsList<T>::value ? "std::vector<" + name + ">" : name;
      throw util::makeValueError(std::string("invalid ") + Conversion::word + " value for " + what +
                                 ": " + value->second);
    }
  }
  const YAML::Node &document = state_->document;
  const YAML::Node node = document.IsMap() ? document[name] : YAML::Node(YAML::NodeType::Undefined);
  if (!node.IsDefined()) throw util::makeError("key " + name + " not found");
  state_->readNames.insert(name);
  if constexpr (IsList<T>::value) {
    try {
      return node.as<T>();
    } catch (const YAML::BadConversion &) {
      if (node.IsSequence()) {
        throw util::makeValueError(std::string("invalid ") + TextConversion<T>::word +
                                   " value for std::vector<" + name + ">: " + YAML::Dump(node));
      }
      const std::string text = node.IsScalar() ? node.Scalar() : YAML::Dump(node);
      throw util::makeValueError("Failed to parse node `" + text +
                                 "` as vector. Are square brackets missing?");
    }
  } else {
    // The library's own message names neither the parameter nor the value.
    try {
      return node.as<T>();
    } catch (const YAML::BadConversion &) {
      const std::string text = node.IsScalar() ? node.Scalar() : YAML::Dump(node);
      throw util::makeValueError(std::string("invalid ") + TextConversion<T>::word + " value for " +
                                 name + ": " + text);
    }
  }
}

template int ParameterParser::get<int>(const std::string &);
template unsigned int ParameterParser::get<unsigned int>(const std::string &);
template float ParameterParser::get<float>(const std::string &);
template double ParameterParser::get<double>(const std::string &);
template bool ParameterParser::get<bool>(const std::string &);
template std::string ParameterParser::get<std::string>(const std::string &);
template std::vector<int> ParameterParser::get<std::vector<int>>(const std::string &);
template std::vector<double> ParameterParser::get<std::vector<double>>(const std::string &);
template std::vector<std::string> ParameterParser::get<std::vector<std::string>>(
    const std::string &);

void ParameterParser::warnDeprecated(const std::string &name, const std::string &message) {
  if (!has(name)) return;
  util::logWarn("the '%s' parameter is deprecated%s%s", name.c_str(), message.empty() ? "" : ": ",
                message.c_str());
  state_->readNames.insert(name);
}

std::set<std::string> ParameterParser::unreadParameters() const {
  std::set<std::string> unread;
  for (const auto &value : state_->values) {
    if (!state_->readNames.count(value.first)) unread.insert(value.first);
  }
  if (state_->document.IsMap()) {
    for (const auto &entry : state_->document) {
      const std::string key = entry.first.as<std::string>();
      if (!state_->readNames.count(key)) unread.insert(key);
    }
  }
  return unread;
}

void ParameterParser::checkAllRead() {
  const std::set<std::string> unread = unreadParameters();
  if (unread.empty()) return;
  std::string message = "invalid parameter(s):";
  for (const std::string &name : unread) message += " " + name;
  throw util::makeError(message);
}
