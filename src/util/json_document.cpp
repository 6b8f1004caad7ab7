#include "util/json_document.hpp"

#include <istream>
#include <iterator>
#include <map>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/logging.hpp"

namespace util {
namespace {

// True when no array or object in the text is nested deeper than maxDepth.
// Brackets inside strings do not count. A scan of the text itself, so that a
// hostile document is refused before the library builds its tree.
bool nestingWithin(const std::string &text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// The first key that an object gives twice, in the order of the text; false
// when there is none. `text` is JSON the library parsed: the scan ends with
// the first value, as the library's does when text may follow it.
bool findRepeatedKey(const std::string &text, RepeatedJsonKey &repeated) {
  struct Level {
    bool object = false;
    std::string path;
    // Objects: the keys given so far with their lines, and whether the next
    // string is a key. Arrays: the index of the current element.
    std::map<std::string, int> keys;
    bool expectKey = false;
    std::string lastKey;
    size_t index = 0;
  };
  std::vector<Level> levels;
  int line = 1;
  const auto childPath = [&levels]() -> std::string {
    if (levels.empty()) return std::string();
    const Level &parent = levels.back();
    if (!parent.object) return parent.path + "[" + std::to_string(parent.index) + "]";
    return parent.path.empty() ? parent.lastKey : parent.path + "." + parent.lastKey;
  };
  // The library skips a byte order mark.
  const size_t first = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  for (size_t i = first; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
    } else if (c == '"') {
      // JSON strings hold no raw line breaks.
      const size_t start = i;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      if (levels.empty()) return false;
      Level &level = levels.back();
      if (!level.object || !level.expectKey) continue;
      // Escapes decoded: a key written with an escape is the same key.
      const nlohmann::json key =
          nlohmann::json::parse(text.substr(start, i + 1 - start), nullptr, false);
      if (!key.is_string()) continue;
      level.lastKey = key.get<std::string>();
      level.expectKey = false;
      const auto given = level.keys.emplace(level.lastKey, line);
      if (!given.second) {
        repeated.path = childPath();
        repeated.firstLine = given.first->second;
        repeated.secondLine = line;
        return true;
      }
    } else if (c == '{' || c == '[') {
      Level level;
      level.object = c == '{';
      level.expectKey = level.object;
      level.path = childPath();
      levels.push_back(std::move(level));
    } else if (c == '}' || c == ']') {
      if (levels.empty()) return false;
      levels.pop_back();
      if (levels.empty()) return false;
    } else if (c == ',' && !levels.empty()) {
      Level &level = levels.back();
      if (level.object) {
        level.expectKey = true;
      } else {
        ++level.index;
      }
    } else if (levels.empty() && c != ' ' && c != '\t' && c != '\r') {
      // A document that is a single number or literal holds no object.
      return false;
    }
  }
  return false;
}

}  // namespace

bool parseJsonDocument(const std::string &text, nlohmann::json &document, std::string &error,
                       bool wholeStream, int maxDepth, RepeatedJsonKey *repeated) {
  if (!nestingWithin(text, maxDepth)) {
    error = formatString("arrays or objects nested deeper than %d levels", maxDepth);
    return false;
  }
  try {
    if (wholeStream) {
      document = nlohmann::json::parse(text);
    } else {
      std::istringstream stream(text);
      stream >> document;
    }
  } catch (const nlohmann::json::exception &e) {
    error = e.what();
    return false;
  }
  RepeatedJsonKey key;
  if (findRepeatedKey(text, key)) {
    error = formatString("`%s` is given twice, on lines %d and %d: keep one", key.path.c_str(),
                         key.firstLine, key.secondLine);
    if (repeated) *repeated = key;
    return false;
  }
  return true;
}

bool parseJsonDocument(std::istream &stream, nlohmann::json &document, std::string &error,
                       bool wholeStream, int maxDepth, RepeatedJsonKey *repeated) {
  const std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  return parseJsonDocument(text, document, error, wholeStream, maxDepth, repeated);
}

}  // namespace util
