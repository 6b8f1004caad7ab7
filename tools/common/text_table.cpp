/*
 * Reads a text table one meaningful line at a time and turns its fields into numbers. The reader
 * hands out lines with blank and '#' lines skipped, splitFields cuts a line up, and the parse
 * functions accept a field only as a whole. They report a bad field by returning false, so a
 * caller can pass the reason to fail, which names the line last read.
 */
#include "tools/common/text_table.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "util/logging.hpp"

namespace tools {

TextTableReader::TextTableReader(const std::string &path) : path_(path) {
  // A folder opens as a stream that reads nothing: it would pass for an empty file.
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    throw util::makeError("cannot read " + path + ": it is a folder, not a file");
  }
  stream_.open(path);
  if (!stream_) throw util::makeError("cannot open " + path);
}

bool TextTableReader::next(std::string &line) {
  while (std::getline(stream_, line)) {
    // Skipped lines count too, so the number matches the one an editor shows.
    ++lineNumber_;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    return true;
  }
  return false;
}

void TextTableReader::fail(const std::string &message) const {
  throw util::makeError(path_ + ":" + std::to_string(lineNumber_) + ": " + message);
}

std::vector<std::string> splitFields(const std::string &line) {
  std::vector<std::string> fields;
  const auto trim = [](const std::string &s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return std::string();
    const size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
  };
  // One comma anywhere makes commas the only separators, and empty fields then count: "1, 2 3,,"
  // gives "1", "2 3", "" and "".
  if (line.find(',') != std::string::npos) {
    size_t start = 0;
    while (true) {
      const size_t comma = line.find(',', start);
      // For the last field comma is npos, and substr cuts the oversized count at the line's end.
      fields.push_back(trim(line.substr(start, comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return fields;
  }
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// On failure `value` may already be overwritten, unlike in parseInt64. "1.5x", "1e999" and "nan"
// are refused.
bool parseDouble(const std::string &field, double &value) {
  if (field.empty()) return false;
  char *end = nullptr;
  errno = 0;
  value = std::strtod(field.c_str(), &end);
  return end == field.c_str() + field.size() && errno != ERANGE && std::isfinite(value);
}

bool parseInt64(const std::string &field, std::int64_t &value) {
  if (field.empty()) return false;
  char *end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(field.c_str(), &end, 10);
  if (end != field.c_str() + field.size() || errno == ERANGE) return false;
  value = parsed;
  return true;
}

}  // namespace tools
