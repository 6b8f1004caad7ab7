/*
 * Walks the text of one JSON object character by character to find its top-level keys, building no
 * values. One walker steps from key to value to comma and reports where each key lies; the two
 * public functions give it a callback that either compares keys or collects positions. The helpers
 * pass indices along, with NONE meaning that the text ended or broke off too early.
 */
#include "replay/jsonl_text.hpp"

#include <cstddef>
#include <functional>
#include <vector>

namespace odometry {
namespace {

constexpr std::size_t NONE = std::string::npos;

std::size_t skipSpace(const std::string &text, std::size_t i) {
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) {
    ++i;
  }
  return i;
}

// text[i] is the opening quote; the index after the closing one.
std::size_t endOfString(const std::string &text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Skips the escaped character, so that \" does not close the string.
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return NONE;
}

std::size_t endOfValue(const std::string &text, std::size_t i) {
  i = skipSpace(text, i);
  if (i >= text.size()) return NONE;
  const char c = text[i];
  if (c == '"') return endOfString(text, i);
  if (c == '{' || c == '[') {
    // Counts nesting instead of recursing, so deep input cannot exhaust the stack. The first
    // character is an opening bracket, so depth is at least 1 before anything is subtracted.
    std::size_t depth = 0;
    while (i < text.size()) {
      const char d = text[i];
      // Strings are jumped whole, because brackets inside them must not change the depth.
      if (d == '"') {
        i = endOfString(text, i);
        if (i == NONE) return NONE;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return NONE;
  }
  const std::size_t start = i;
  static const std::string ends = ",}] \t\r\n";
  while (i < text.size() && ends.find(text[i]) == NONE) ++i;
  // An empty value, as in {"a":,}, counts as broken.
  return i > start ? i : NONE;
}

// Calls onKey(start, length) for the raw text between the quotes of every
// top-level key; false when the text is not a complete object.
bool forEachTopLevelKey(const std::string &text,
                        const std::function<void(std::size_t, std::size_t)> &onKey) {
  std::size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return false;
  i = skipSpace(text, i + 1);
  if (i < text.size() && text[i] == '}') return true;
  while (true) {
    i = skipSpace(text, i);
    if (i >= text.size() || text[i] != '"') return false;
    const std::size_t end = endOfString(text, i);
    if (end == NONE) return false;
    // In {"time":1} the quote is at 1 and end is 7, giving start 2 and length 4. Keys are reported
    // before the rest is checked, so callers must wait for the result.
    onKey(i + 1, end - i - 2);
    i = skipSpace(text, end);
    if (i >= text.size() || text[i] != ':') return false;
    i = endOfValue(text, i + 1);
    if (i == NONE) return false;
    i = skipSpace(text, i);
    if (i >= text.size()) return false;
    if (text[i] == '}') return true;
    if (text[i] != ',') return false;
    ++i;
  }
}

}  // namespace

bool hasTopLevelKey(const std::string &text, const std::string &key) {
  bool found = false;
  const bool complete = forEachTopLevelKey(text, [&](std::size_t start, std::size_t length) {
    if (length == key.size() && text.compare(start, length, key) == 0) found = true;
  });
  return complete && found;
}

int renameTopLevelKey(std::string &text, const std::string &from, const std::string &to) {
  std::vector<std::size_t> starts;
  if (!forEachTopLevelKey(text, [&](std::size_t start, std::size_t length) {
        if (length == from.size() && text.compare(start, length, from) == 0) {
          starts.push_back(start);
        }
      })) {
    return 0;
  }
  // Replaces from the last key to the first, since a change of length would shift the later
  // positions.
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) text.replace(*it, from.size(), to);
  return static_cast<int>(starts.size());
}

}  // namespace odometry
