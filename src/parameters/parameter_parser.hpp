// The parameter store: holds the configuration given by one source (an
// argument list, a JSON text or a YAML text) until the readers have pulled
// their values out of it, then refuses whatever nobody read.
#pragma once

#include <iosfwd>
#include <memory>
#include <set>
#include <string>

#include "parameters/parameter_digest.hpp"

class ParameterParser {
 public:
  ParameterParser();
  virtual ~ParameterParser();
  ParameterParser(const ParameterParser &) = delete;
  ParameterParser &operator=(const ParameterParser &) = delete;

  // Adds the items argv[1] .. argv[argc - 1], each "-name=value", "--name=value"
  // or "-name" (empty value).
  void parseArguments(int argc, const char *const *argv);
  // `source` names the text in messages: a file's path, or by default
  // "the configuration text" for text a caller handed in.
  //
  // Adds the members of the JSON object read from the stream; every value must
  // be a JSON string, and no member may be given twice.
  void parseJson(std::istream &stream, const std::string &source = CONFIGURATION_TEXT);
  // Keeps the top-level entries of the YAML mapping read from the stream. A
  // document that is empty or only comments holds no settings; one that is not
  // a mapping (a list, a single value), is not YAML, gives a key twice or is
  // followed by another document that is not empty (after a `---` line) is
  // refused ("Quorvex error: ..." naming the source, and the key and both lines).
  void parseYaml(std::istream &stream, const std::string &source = CONFIGURATION_TEXT);
  static constexpr const char *CONFIGURATION_TEXT = "the configuration text";

  // Stores one text value. A repeated name is an error unless the special
  // parameter "allowDuplicateParameters" was given before.
  void addParameter(const std::string &name, const std::string &value);

  bool has(const std::string &name) const;
  // The name as the source spelled it, or null; valid while the store lives.
  const std::string *nameForDigest(const ParameterDigest &digest) const;
  bool hasDigest(const ParameterDigest &digest) const;

  // Typed read, marks the name as read. T is one of int, unsigned int, float,
  // double, bool, std::string, std::vector<int>, std::vector<double> and
  // std::vector<std::string>.
  // A YAML null (an empty value, `~`, `null`) is no value: refused naming the
  // name, as is a null item of a list.
  template <class T>
  T get(const std::string &name);
  // As get<std::string>, for a setting where no value means none, as for one
  // that names a file: a YAML null reads as the empty text.
  std::string getOptionalText(const std::string &name);

  // When the name is given: one warning line, and the name counts as read.
  void warnDeprecated(const std::string &name, const std::string &message);

  // Raises "invalid parameter(s): a b ..." naming every parameter that was
  // given and never read.
  virtual void checkAllRead();
  std::set<std::string> unreadParameters() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A NUL byte in configuration text: the YAML reader reads what follows it as
// something else (an escape, another name), so the text is refused before it
// is read, naming `source` and where the NUL is.
void refuseNulInText(const std::string &source, const std::string &text);
