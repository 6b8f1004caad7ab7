#include "util/json_document.hpp"

#include <istream>
#include <iterator>
#include <sstream>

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

}  // namespace

bool parseJsonDocument(const std::string &text, nlohmann::json &document, std::string &error,
                       bool wholeStream, int maxDepth) {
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
  return true;
}

bool parseJsonDocument(std::istream &stream, nlohmann::json &document, std::string &error,
                       bool wholeStream, int maxDepth) {
  const std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  return parseJsonDocument(text, document, error, wholeStream, maxDepth);
}

}  // namespace util
