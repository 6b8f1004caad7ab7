// Reading the numeric text tables of the EuRoC and TUM forms: one record per
// line, '#' comment lines, fields split by commas or by blanks.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace tools {

// Lines of one text file with their numbers, for error messages.
class TextTableReader {
 public:
  // Raises "Quorvex error: cannot open <path>" when the file cannot be read,
  // and an error naming the path when it is a folder.
  explicit TextTableReader(const std::string &path);

  // The next line that is neither empty nor a comment; false at the end.
  bool next(std::string &line);
  int lineNumber() const { return lineNumber_; }
  const std::string &path() const { return path_; }

  // Raises "Quorvex error: <path>:<line>: <message>".
  [[noreturn]] void fail(const std::string &message) const;

 private:
  std::string path_;
  std::ifstream stream_;
  int lineNumber_ = 0;
};

// Splits at commas, or at runs of blanks and tabs when the line has no comma;
// fields are trimmed. Empty fields are kept (and then fail to parse).
std::vector<std::string> splitFields(const std::string &line);

// Strict conversions: the whole field must be the number, and it must be
// finite. False otherwise.
bool parseDouble(const std::string &field, double &value);
bool parseInt64(const std::string &field, std::int64_t &value);

}  // namespace tools
