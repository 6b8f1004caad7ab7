/*
 * Sorts a command line into valued options and flags in one pass, then answers typed lookups from
 * those two stores. Faults surface as UsageError at two moments: while the constructor parses, and
 * later when a getter converts or splits a stored text. A command should therefore build its
 * Arguments and call the getters inside the function handed to runCommand, which turns the
 * exceptions into messages and exit codes.
 */
#include "tools/common/arguments.hpp"

#include <cstdint>
#include <exception>
#include <ostream>

#include "tools/common/text_table.hpp"

namespace tools {

Arguments::Arguments(const std::vector<std::string> &args, const std::set<std::string> &valued,
                     const std::set<std::string> &flags) {
  for (size_t i = 0; i < args.size(); ++i) {
    // "-h" is the one short form, of --help.
    const std::string item = args[i] == "-h" && flags.count("help") ? "--help" : args[i];
    if (item.rfind("--", 0) != 0) throw UsageError("unexpected argument `" + item + "`");
    std::string name = item.substr(2), value;
    // Only the first `=` separates, so `--a=b=c` gives the name `a` and the value `b=c`.
    const size_t equals = name.find('=');
    const bool inlineValue = equals != std::string::npos;
    if (inlineValue) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (flags.count(name)) {
      if (inlineValue) throw UsageError("--" + name + " takes no value");
      // Harmless, but each option is given once, as the usage texts say.
      if (!flags_.insert(name).second)
        throw UsageError("--" + name + " is given twice; give it once");
    } else if (valued.count(name)) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) throw UsageError("--" + name + " needs a value");
        // Mostly a value left out: the next option would be taken as it.
        const std::string &next = args[i + 1];
        // A single leading dash is let through, so that `--time-offset -0.5` works without the `=`
        // form.
        if (next.rfind("--", 0) == 0 || (next == "-h" && flags.count("help"))) {
          throw UsageError("--" + name + " needs a value, got the option `" + next +
                           "`; a value that starts with `-` is given as --" + name + "=VALUE");
        }
        // Advancing i here consumes the value; otherwise the next round would refuse it as an
        // unexpected argument.
        value = args[++i];
      }
      // An empty value would read as the option not given.
      if (value.empty()) throw UsageError("--" + name + " needs a value, got an empty one");
      // The first value would be dropped without a word.
      const auto given = values_.find(name);
      if (given != values_.end()) {
        throw UsageError("--" + name + " is given twice (`" + given->second + "` and `" + value +
                         "`); give it once");
      }
      values_[name] = value;
    } else {
      throw UsageError("unknown option `" + item + "`");
    }
  }
}

std::string Arguments::text(const std::string &name, const std::string &fallback) const {
  const auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

double Arguments::number(const std::string &name, double fallback) const {
  if (!has(name)) return fallback;
  double value = 0.0;
  // The whole conversion happens at lookup, so a bad number in an option that the command does not
  // ask for goes unreported.
  if (!parseDouble(text(name), value)) {
    throw UsageError("--" + name + " needs a number, got `" + text(name) + "`");
  }
  return value;
}

long long Arguments::integer(const std::string &name, long long fallback) const {
  if (!has(name)) return fallback;
  std::int64_t value = 0;
  if (!parseInt64(text(name), value)) {
    throw UsageError("--" + name + " needs an integer, got `" + text(name) + "`");
  }
  return value;
}

std::vector<std::string> Arguments::list(const std::string &name,
                                         const std::string &fallback) const {
  // The fallback skips the checks below, and an empty one gives an empty list. A given value is
  // not empty, as the constructor refuses that, so it yields at least one item.
  if (!has(name)) return splitList(fallback);
  const std::string &given = values_.at(name);
  const std::vector<std::string> items = splitList(given);
  for (size_t i = 0; i < items.size(); ++i) {
    // Dropped, it would leave the rest as if it were all that was given.
    if (items[i].empty()) {
      throw UsageError("--" + name + " has an empty entry in `" + given +
                       "`; separate the entries by single commas");
    }
    // A row, a replay or a result file twice.
    for (size_t j = 0; j < i; ++j) {
      if (items[j] == items[i]) {
        throw UsageError("--" + name + " gives `" + items[i] + "` twice; give each entry once");
      }
    }
  }
  return items;
}

std::vector<std::string> splitList(const std::string &text) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // With no comma left the count is npos, which takes the rest. After a trailing comma start
    // equals the size and substr gives an empty string, so "a," becomes "a" and "".
    items.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

std::string joinList(const std::vector<std::string> &items) {
  std::string text;
  for (const std::string &item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

int runCommand(const Command &command, const char *usage, const std::vector<std::string> &args,
               std::ostream &out, std::ostream &err) {
  // UsageError derives from std::exception, so its handler has to come first; in the other order a
  // usage error would return 1 and print no usage text.
  try {
    return command(args, out);
  } catch (const UsageError &e) {
    err << e.what() << "\n" << usage;
    return 2;
  } catch (const std::exception &e) {
    err << e.what() << "\n";
    return 1;
  }
}

}  // namespace tools
