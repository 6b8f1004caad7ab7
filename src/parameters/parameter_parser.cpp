/*
 * Collects settings by name and hands them out as typed values, keeping track of which names were
 * asked for. Arguments and JSON members arrive through addParameter as plain text and are
 * converted by the TextConversion specializations, while YAML entries stay library nodes and are
 * converted by the library. A typed read looks at the text values first and the YAML entries
 * second, and marks the name as read. Sources have to be parsed before the readers ask, and
 * checkAllRead belongs after the last read, since it refuses whatever is still unmarked.
 */
#include "parameters/parameter_parser.hpp"

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "util/json_document.hpp"
#include "util/logging.hpp"
#include "util/value_helpers.hpp"

// Two stores sit side by side: `values` for text and `document` for YAML. A name may stand in
// both, and get then returns the text value.
struct ParameterParser::State {
  // Null until parseYaml stores its first entry, which turns it into a map; the lookups therefore
  // test IsMap before they index it.
  YAML::Node document;
  std::unordered_map<ParameterDigest, std::string, ParameterDigestHash> namesByDigest;
  std::map<std::string, std::string> values;
  // A name enters before its value is converted, so a value that fails to convert still counts as
  // read.
  std::set<std::string> readNames;
  bool allowDuplicates = false;
};

namespace {

// Bounds visits, not distinct nodes: a node reached through two aliases counts twice.
constexpr size_t MAX_YAML_NODES = 1000000;

// Text converters. They throw std::invalid_argument on failure; the store
// replaces the message with one that names the parameter.

// Only white space may follow a whole number: "1e3" or "12abc" would
// otherwise read as 1 or 12.
bool onlySpaceLeft(const char *end) {
  while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  return *end == '\0';
}

// A base-10 whole number within [low, high]; leading white space is skipped.
long long textToWhole(const std::string &text, long long low, long long high) {
  const char *begin = text.c_str();
  char *end = nullptr;
  // strtoll reports overflow through errno and leaves errno alone on success, so a stale ERANGE
  // would make a good number fail.
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  // `end == begin` catches text without digits, such as the empty value of a bare `-name`. The
  // bounds do the narrowing check: 2147483648 fits a long long but exceeds INT32_MAX, so textToInt
  // refuses it.
  if (end == begin || errno == ERANGE || !onlySpaceLeft(end) || value < low || value > high) {
    throw std::invalid_argument(text);
  }
  return value;
}

int32_t textToInt(const std::string &text) {
  return static_cast<int32_t>(textToWhole(text, INT32_MIN, INT32_MAX));
}

// A negative text is refused, not wrapped around to a huge value.
uint32_t textToUnsigned(const std::string &text) {
  return static_cast<uint32_t>(textToWhole(text, 0, UINT32_MAX));
}

float textToFloat(const std::string &text) {
  const char *begin = text.c_str();
  char *end = nullptr;
  errno = 0;
  const float value = std::strtof(begin, &end);
  // The range is that of float: `1e39` is refused here, though textToDouble accepts it.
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

// Empty text is true so that a bare `-name` switches a flag on. The match is exact: `True` and `1`
// throw.
bool textToBool(const std::string &text) {
  if (text.empty() || text == "true") return true;
  if (text == "false") return false;
  throw std::invalid_argument(text);
}

std::string textToString(const std::string &text) { return text; }

// Has no general definition, so get does not compile for a type without a specialization. `word`
// is what the error messages call the type.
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
  static constexpr const char *word = "integers";
  static std::vector<int> convert(const std::string &text) {
    std::vector<int> result;
    util::splitAndConvert(text, result, ',', textToInt);
    return result;
  }
};
template <>
struct TextConversion<std::vector<double>> {
  static constexpr const char *word = "numbers";
  static std::vector<double> convert(const std::string &text) {
    std::vector<double> result;
    util::splitAndConvert(text, result, ',', textToDouble);
    return result;
  }
};
template <>
struct TextConversion<std::vector<std::string>> {
  static constexpr const char *word = "names";
  static std::vector<std::string> convert(const std::string &text) {
    std::vector<std::string> result;
    util::splitAndConvert(text, result, ',', textToString);
    return result;
  }
};

// Tells get at compile time whether T is a vector, which selects its messages and its YAML route.
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

}  // namespace

ParameterParser::ParameterParser() : state_(std::make_unique<State>()) {}

// Defined here, where State is complete: unique_ptr needs the full type to delete it.
ParameterParser::~ParameterParser() = default;

// Starts at 1 to skip the program's name. The number of leading dashes makes no difference: `-a=1`
// and `---a=1` store the same. Repeats and NULs are left to addParameter.
void ParameterParser::parseArguments(int argc, const char *const *argv) {
  for (int i = 1; i < argc; ++i) {
    QUORVEX_ASSERT(argv[i] != nullptr);
    const std::string item = argv[i];
    const size_t dashes = item.find_first_not_of('-');
    // An item without a leading dash (`a=1`) gives 0; one that is empty or only dashes gives npos.
    if (dashes == 0 || dashes == std::string::npos) {
      throw util::makeError("invalid parameter " + item);
    }
    const std::string rest = item.substr(dashes);
    // The first `=` splits, so a value may hold more of them: `-filter=a=b` stores `a=b` under
    // `filter`.
    const size_t equals = rest.find('=');
    if (equals == std::string::npos) {
      addParameter(rest, "");
    } else {
      addParameter(rest.substr(0, equals), rest.substr(equals + 1));
    }
  }
}

namespace {

// What a document that should be a map of settings holds instead.
std::string describeJson(const nlohmann::json &document) {
  if (document.is_array()) return "a list";
  std::string text = document.dump();
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return "the single value `" + text + "`";
}

// A name as it can be shown on one line: NUL and other control characters
// as `?`.
std::string printable(const std::string &text) {
  std::string shown = text;
  for (char &c : shown) {
    // Where char is signed, the bytes of a non-ASCII UTF-8 name are negative and would count as
    // control characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return shown;
}

// A NUL inside a setting's name or value: every reader would see the text
// cut there (a number read from its start, a path or name shortened).
void refuseNul(const std::string &name, const std::string &value) {
  // The name is checked before the value, so the message about the value can print the name
  // unchanged.
  if (name.find('\0') != std::string::npos) {
    throw util::makeValueError("Parameter name `" + printable(name) +
                               "` holds a NUL character; remove it.");
  }
  const size_t at = value.find('\0');
  if (at != std::string::npos) {
    throw util::makeValueError("The value of parameter `" + name +
                               "` holds a NUL character (at byte " + std::to_string(at) +
                               "); remove it.");
  }
}

// The same for every scalar of a YAML value (a list's items too).
void refuseNul(const std::string &name, const YAML::Node &node) {
  // Has no bound of its own: parseYaml runs yamlWithinBounds first, which limits the depth and the
  // number of visits through aliases.
  if (node.IsScalar()) {
    refuseNul(name, node.Scalar());
  } else if (node.IsSequence()) {
    for (const YAML::Node &item : node) refuseNul(name, item);
  } else if (node.IsMap()) {
    for (const auto &entry : node) {
      refuseNul(name, entry.first);
      refuseNul(name, entry.second);
    }
  }
}

// A setting given twice would keep the later value without a word.
void refuseRepeatedKey(const std::string &source, const std::string &key, int firstLine,
                       int secondLine) {
  util::throwUnboundedError("%s gives `%s` twice, on lines %d and %d: keep one.", source.c_str(),
                            key.c_str(), firstLine, secondLine);
}

}  // namespace

// Members go through addParameter, so they meet the same converters and the same repeat rule as
// arguments. A member repeated within the text is caught earlier, by parseJsonDocument, because
// the parsed object holds each name just once.
void ParameterParser::parseJson(std::istream &stream, const std::string &source) {
  const std::string text((std::istreambuf_iterator<char>(stream)),
                         std::istreambuf_iterator<char>());
  nlohmann::json document;
  std::string error;
  util::RepeatedJsonKey repeated;
  if (!util::parseJsonDocument(text, document, error, false, util::MAX_JSON_DEPTH, &repeated)) {
    // A line above 0 means the failure was a repeated key, which gets a message with both lines;
    // otherwise `error` describes it.
    if (repeated.firstLine > 0) {
      refuseRepeatedKey(source, repeated.path, repeated.firstLine, repeated.secondLine);
    }
    throw util::makeError("Failed to parse configuration JSON (" + source + "): " + error);
  }
  if (document.is_null() || (document.is_array() && document.empty())) return;
  if (!document.is_object()) {
    util::throwUnboundedError(
        "Configuration JSON (%s) must be an object of settings, e.g. "
        "{\"useSlam\": \"true\"}, but holds %s.",
        source.c_str(), describeJson(document).c_str());
  }
  for (const auto &member : document.items()) {
    // Numbers and booleans are refused too, and the message shows the quoted form: a member
    // "maxTracks" with the value 90 is answered with "maxTracks": "90".
    if (!member.value().is_string()) {
      util::throwUnboundedError(
          "Configuration JSON member `%s` must be a string, e.g. \"%s\": \"%s\".",
          member.key().c_str(), member.key().c_str(), member.value().dump().c_str());
    }
    addParameter(member.key(), member.value().get<std::string>());
  }
}

namespace {

// Values nested deeper than the JSON bound, or so many nodes that walking the
// document (aliases make it a graph that can unfold exponentially) would hang,
// are refused. Recursion stops at the depth bound.
bool yamlWithinBounds(const YAML::Node &node, int depth, size_t &visits) {
  // `visits` is shared by the whole recursion. Nineteen lists, each naming the one before it
  // twice, above a single scalar unfold to 2^20 - 1 = 1048575 visits and are refused although the
  // text is tiny, unless the depth bound stops them earlier.
  if (depth > util::MAX_JSON_DEPTH || ++visits > MAX_YAML_NODES) return false;
  if (node.IsSequence()) {
    for (const YAML::Node &child : node) {
      if (!yamlWithinBounds(child, depth + 1, visits)) return false;
    }
  } else if (node.IsMap()) {
    for (const auto &entry : node) {
      if (!yamlWithinBounds(entry.first, depth + 1, visits) ||
          !yamlWithinBounds(entry.second, depth + 1, visits)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

namespace {

// The 1-based line where a second YAML document's content starts, or 0. The
// library's reader of all documents loops forever on some malformed texts, so
// the documents after the first are found by their `---` lines.
int secondDocumentLine(const std::string &text) {
  std::istringstream lines(text);
  std::string line;
  bool content = false, marker = false;
  for (int number = 1; std::getline(lines, line); ++number) {
    const size_t first = line.find_first_not_of(" \t\r");
    const bool blank = first == std::string::npos || line[first] == '#';
    // Only a `---` at the very start of a line, followed by white space or nothing, separates
    // documents; `----` and `---x` do not. The `\r` covers Windows line ends, which getline leaves
    // in place.
    const bool isMarker = line.compare(0, 3, "---") == 0 && (line.size() == 3 || line[3] == ' ' ||
                                                             line[3] == '\t' || line[3] == '\r');
    if (isMarker) {
      // A `---` before any content merely opens the first document. A closing `---` with only
      // comments after it sets marker, but no line is returned.
      if (marker || content) marker = true;
      // Content on the marker's own line starts the document there.
      const size_t rest = line.find_first_not_of(" \t\r", 3);
      if (marker && rest != std::string::npos && line[rest] != '#') return number;
      continue;
    }
    if (blank) continue;
    if (marker) return number;
    content = true;
  }
  return 0;
}

}  // namespace

void refuseNulInText(const std::string &source, const std::string &text) {
  const size_t at = text.find('\0');
  if (at == std::string::npos) return;
  const size_t lineStart = text.rfind('\n', at);
  const size_t column = lineStart == std::string::npos ? at + 1 : at - lineStart;
  const long line = 1 + std::count(text.begin(), text.begin() + at, '\n');
  util::throwUnboundedError("%s line %ld, column %zu holds a NUL character; remove it.",
                            source.c_str(), line, column);
}

// The order of the checks matters: raw NULs before the library reads the text, the bounds before
// anything walks the nodes, and the shape of the root before its entries are stored.
void ParameterParser::parseYaml(std::istream &stream, const std::string &source) {
  const std::string text((std::istreambuf_iterator<char>(stream)),
                         std::istreambuf_iterator<char>());
  refuseNulInText(source, text);
  YAML::Node first;
  try {
    first = YAML::Load(text);
  } catch (const YAML::Exception &e) {
    // The library's message starts with its own name; its mark counts from 0.
    if (e.mark.is_null())
      util::throwUnboundedError("%s is not valid YAML: %s", source.c_str(), e.msg.c_str());
    util::throwUnboundedError("%s is not valid YAML: line %d, column %d: %s", source.c_str(),
                              e.mark.line + 1, e.mark.column + 1, e.msg.c_str());
  }
  // A reader of one document would keep the first and drop the others.
  if (const int line = secondDocumentLine(text)) {
    util::throwUnboundedError(
        "%s holds more than one YAML document: a `---` line starts another, whose settings "
        "(from line %d) would be dropped; write all settings as one map, without `---` lines.",
        source.c_str(), line);
  }
  const YAML::Node root = first;
  size_t visits = 0;
  if (!yamlWithinBounds(root, 0, visits)) {
    util::throwUnboundedError("%s is nested deeper than %d levels or has more than %zu values.",
                              source.c_str(), util::MAX_JSON_DEPTH, MAX_YAML_NODES);
  }
  // Empty, or only comments: no settings.
  if (root.IsNull()) return;
  if (!root.IsMap()) {
    std::string holds = "a list";
    if (root.IsScalar()) {
      std::string text = root.Scalar();
      if (text.size() > 40) text = text.substr(0, 37) + "...";
      holds = "the single value `" + text + "`";
    }
    util::throwUnboundedError(
        "%s holds %s, not a map of settings (name: value lines, e.g. useSlam: true).",
        source.c_str(), holds.c_str());
  }
  // The library keeps both entries of a repeated key; a lookup finds only one.
  std::map<std::string, int> lines;
  for (const auto &entry : root) {
    if (!entry.first.IsScalar()) {
      util::throwUnboundedError("%s line %d: a setting's name must be a single word.",
                                source.c_str(), entry.first.Mark().line + 1);
    }
    const std::string key = entry.first.Scalar();
    const int line = entry.first.Mark().line + 1;
    // The raw text held no NUL, but a `\0` escape in a double-quoted value becomes one during
    // parsing, so the values are checked again.
    refuseNul(key, entry.second);
    // emplace keeps an entry that is already there, so on a repeat it still gives the earlier
    // line. `lines` lives for one call: a key that a later parseYaml gives again replaces the
    // stored node.
    const auto first = lines.emplace(key, line);
    if (!first.second) refuseRepeatedKey(source, key, first.first->second, line);
    state_->document[key] = entry.second;
    state_->namesByDigest[parameterDigest(key)] = key;
  }
}

void ParameterParser::addParameter(const std::string &name, const std::string &value) {
  refuseNul(name, value);
  // Takes effect from here on: `-a=1 -allowDuplicateParameters -a=2` ends with 2, but with the
  // switch last the second `a` throws. The switch is not stored, so checkAllRead does not see it.
  // With another value, such as `false`, it is an ordinary parameter that a reader must ask for.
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
  // The const reference matters: indexing a non-const YAML node can add the key, and a lookup must
  // not change the document. A key with a null value is defined and counts as given.
  const YAML::Node &document = state_->document;
  return document.IsMap() && document[name].IsDefined();
}

const std::string *ParameterParser::nameForDigest(const ParameterDigest &digest) const {
  const auto found = state_->namesByDigest.find(digest);
  // unordered_map does not move its elements when it grows, so the pointer survives later
  // additions.
  return found == state_->namesByDigest.end() ? nullptr : &found->second;
}

bool ParameterParser::hasDigest(const ParameterDigest &digest) const {
  const std::string *name = nameForDigest(digest);
  return name != nullptr && has(*name);
}

namespace {

// YAML reads an empty value, `~` and `null` (also `Null`, `NULL`) as null, not
// as that text: read as text they would name a file `null` or a value nobody
// wrote.
std::invalid_argument noValue(const std::string &name) {
  return util::makeValueError("no value for " + name +
                              ": YAML reads an empty value, ~ and null as none; write one");
}

void refuseNullItems(const std::string &name, const YAML::Node &list) {
  // Counts from 1 for the message: `[4, ~, 6]` is refused naming item 2.
  size_t number = 0;
  for (const YAML::Node &item : list) {
    ++number;
    if (!item.IsNull()) continue;
    throw util::makeValueError("no value for item " + std::to_string(number) + " of " + name +
                               ": YAML reads an empty item, ~ and null as none; write one or "
                               "remove the item");
  }
}

}  // namespace

// A name in neither store throws, so a caller with an optional setting asks has first, as
// applyParameterSets does. The two routes convert differently: `yes` is true for the YAML library,
// while textToBool refuses it.
template <class T>
T ParameterParser::get(const std::string &name) {
  using Conversion = TextConversion<T>;
  const auto value = state_->values.find(name);
  if (value != state_->values.end()) {
    state_->readNames.insert(name);
    try {
      return Conversion::convert(value->second);
    } catch (const std::logic_error &) {
      if (IsList<T>::value) {
        throw util::makeValueError("invalid value for " + name + ": " + value->second +
                                   " is not a list of " + Conversion::word);
      }
      throw util::makeValueError(std::string("invalid ") + Conversion::word + " value for " + name +
                                 ": " + value->second);
    }
  }
  const YAML::Node &document = state_->document;
  // The Undefined node stands in when no YAML was stored, so one IsDefined test covers a missing
  // document and a missing key.
  const YAML::Node node = document.IsMap() ? document[name] : YAML::Node(YAML::NodeType::Undefined);
  if (!node.IsDefined()) throw util::makeError("key " + name + " not found");
  state_->readNames.insert(name);
  if (node.IsNull()) throw noValue(name);
  if constexpr (IsList<T>::value) {
    if (node.IsSequence()) refuseNullItems(name, node);
    // A list of names given as one scalar is read as its text form: a
    // single name is a list of one.
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (node.IsScalar()) return Conversion::convert(node.Scalar());
    }
    try {
      return node.as<T>();
    } catch (const YAML::BadConversion &) {
      // A sequence that fails has a wrong item; anything else has the wrong shape, and the message
      // shows it in brackets: `name: 5` is answered with `name: [5]`.
      if (node.IsSequence()) {
        throw util::makeValueError("invalid value for " + name + ": " + YAML::Dump(node) +
                                   " is not a list of " + TextConversion<T>::word);
      }
      const std::string text = node.IsScalar() ? node.Scalar() : YAML::Dump(node);
      throw util::makeValueError("invalid value for " + name + ": `" + text +
                                 "` is not a list; write it in square brackets, e.g. " + name +
                                 ": [" + text + "]");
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

std::string ParameterParser::getOptionalText(const std::string &name) {
  const YAML::Node &document = state_->document;
  // A text value still goes to get when the YAML entry is null, in keeping with get's order. The
  // null is marked as read here because get, which would refuse it, is not reached.
  if (!state_->values.count(name) && document.IsMap() && document[name].IsNull()) {
    state_->readNames.insert(name);
    return std::string();
  }
  return get<std::string>(name);
}

// The body of get is in this file, so other files can link only to the types listed here. A new
// type needs a TextConversion specialization and a line in this list.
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
  // Without this mark checkAllRead would refuse the name that was just warned about.
  state_->readNames.insert(name);
}

// The set merges a name held by both stores into one entry and sorts the names, so the message of
// checkAllRead has a stable order.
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

// Given `-b=1 -a=2 -c=3` with just `c` read, this throws "invalid parameter(s): a b".
void ParameterParser::checkAllRead() {
  const std::set<std::string> unread = unreadParameters();
  if (unread.empty()) return;
  std::string message = "invalid parameter(s):";
  for (const std::string &name : unread) message += " " + name;
  throw util::makeError(message);
}
