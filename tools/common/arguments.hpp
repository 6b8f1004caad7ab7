// Command-line arguments shared by the programs of tools/: "--name value",
// "--name=value" and bare "--flag" items, and the wrapper that turns a
// command's outcome into its exit code.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools {

// A malformed command line: the message is followed by the usage text.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Arguments {
 public:
  // `valued` names the options that take a value, `flags` those that take
  // none; anything else is a UsageError, and so are an option with a value
  // given twice (in either form, a flag too), an empty value, a flag given a
  // value and a value that is the next option ("--output --config x"; such a
  // value is given as --output=--x).
  // "-h" stands for --help where that is a flag.
  Arguments(const std::vector<std::string> &args, const std::set<std::string> &valued,
            const std::set<std::string> &flags);

  bool flag(const std::string &name) const { return flags_.count(name) > 0; }
  bool has(const std::string &name) const { return values_.count(name) > 0; }
  std::string text(const std::string &name, const std::string &fallback = "") const;
  // UsageError when the value is not a finite number (an integer).
  double number(const std::string &name, double fallback) const;
  long long integer(const std::string &name, long long fallback) const;
  // The comma-separated entries of the option's value, `fallback` when it is
  // not given. UsageError for an empty entry ("1,,2", "ekf,") and for an
  // entry given twice ("ekf,ekf"), as for an option given twice.
  std::vector<std::string> list(const std::string &name, const std::string &fallback = "") const;

 private:
  std::map<std::string, std::string> values_;
  std::set<std::string> flags_;
};

// Comma-separated items, empty ones kept ("a,,b" -> a, "", b; "" -> none).
std::vector<std::string> splitList(const std::string &text);

// "a, b, c": names for a message.
std::string joinList(const std::vector<std::string> &items);

using Command = std::function<int(const std::vector<std::string> &args, std::ostream &out)>;

// Runs a command and returns the process exit code: the command's own on
// success, 1 on an error (the message on `err`), 2 on a usage error (the
// message and `usage` on `err`).
int runCommand(const Command &command, const char *usage, const std::vector<std::string> &args,
               std::ostream &out, std::ostream &err);

}  // namespace tools
