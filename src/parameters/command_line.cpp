/*
 * Fills a CommandLineParameters record from an optional JSON file of options and then from the
 * command line. The option table is included several times under different macro definitions,
 * producing the choice names and their digests, the rows of the help listing and the code that
 * reads each option, so these stay in step. The constructor reads the file first and the arguments
 * second, so an argument overrides the file. In both passes checkAllRead must come after every
 * read from that parser.
 */
#include "parameters/command_line.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include "parameters/parameter_digest_constants.hpp"
#include "parameters/parameter_parser.hpp"
#include "parameters/parameter_reader.hpp"
#include "util/logging.hpp"
#include "util/util.hpp"

namespace {

using parameters::digestOf;

// Options are looked up by digest, like the parameters of the block.
struct OptionKey {
  ParameterDigest name;
  // Zero when the option has no alias.
  ParameterDigest alias;
  // Readers test this flag, not the alias digest, to decide whether there is a second name to look
  // up.
  bool hasAlias;
};

// Being constexpr, it lets readCommandLineOptions compute its keys at compile time.
constexpr OptionKey keyOf(std::string_view name, std::string_view alias) {
  return {digestOf(name), alias.empty() ? ParameterDigest{} : digestOf(alias), !alias.empty()};
}

// The table gives the choices as one parenthesised list, so that their commas do not split the
// macro argument. Placed before that list, this macro strips the parentheses: ("A", "B") becomes
// "A", "B".
#define QUORVEX_EXPAND(...) __VA_ARGS__
#define QUORVEX_CHOICE_OPTION(field, alias, defaultText, values, help) \
  constexpr const char *kChoiceNames_##field[] = {QUORVEX_EXPAND values};
#include "parameters/replay_option_table.def"

// Keeps the order of the names, because readChoice stores the index of the matching entry as the
// option's value. Reordering choices in the table therefore changes the stored numbers.
template <size_t N>
constexpr std::array<ParameterDigest, N> digestsOf(const char *const (&names)[N]) {
  std::array<ParameterDigest, N> digests{};
  for (size_t i = 0; i < N; ++i) digests[i] = digestOf(names[i]);
  return digests;
}

#define QUORVEX_CHOICE_OPTION(field, alias, defaultText, values, help) \
  constexpr auto kChoiceValues_##field = digestsOf(kChoiceNames_##field);
#include "parameters/replay_option_table.def"

// An option that was not given leaves the field as it was, which is what lets file values survive
// the command-line pass. The name is dereferenced only after hasDigest has confirmed it.
template <class T>
void readOption(T &field, ParameterParser &parser, const ParameterDigest &digest) {
  if (!parser.hasDigest(digest)) return;
  field = parser.get<T>(*parser.nameForDigest(digest));
}

template <class T>
void readOption(T &field, ParameterParser &parser, const OptionKey &key) {
  readOption(field, parser, key.name);
  // Read second, so the alias wins when both names are given.
  if (key.hasAlias) readOption(field, parser, key.alias);
}

template <size_t N>
void readChoice(int32_t &field, ParameterParser &parser, const ParameterDigest &digest,
                const std::array<ParameterDigest, N> &values) {
  if (!parser.hasDigest(digest)) return;
  const std::string &name = *parser.nameForDigest(digest);
  // Upper-casing first lets the user write a choice in any case; the error below shows the
  // upper-cased text. With choices A and B, "b" matches index 1 and stores 1.
  const std::string value = util::toUpper(parser.get<std::string>(name));
  for (size_t i = 0; i < N; ++i) {
    if (parameterDigestMatches(values[i], value)) {
      field = static_cast<int32_t>(i);
      return;
    }
  }
  throw util::makeValueError("Unknown parameter for " + name + ": " + value);
}

template <size_t N>
void readChoice(int32_t &field, ParameterParser &parser, const OptionKey &key,
                const std::array<ParameterDigest, N> &values) {
  readChoice(field, parser, key.name, values);
  if (key.hasAlias) readChoice(field, parser, key.alias, values);
}

}  // namespace

// Built once, on the first call; the returned reference stays valid afterwards.
const std::vector<ReplayOption> &replayOptionTable() {
  static const std::vector<ReplayOption> table = {
#define QUORVEX_OPTION(field, alias, defaultText, kind, value, help) \
  {#field, alias, defaultText, help},
#define QUORVEX_CHOICE_OPTION(field, alias, defaultText, values, help) \
  {#field, alias, defaultText, help},
#include "parameters/replay_option_table.def"
  };
  return table;
}

void readCommandLineOptions(CommandLineOptions &options, ParameterParser &parser) {
// Each row expands into its own braces, so every option can have a constant called `key`.
#define QUORVEX_OPTION(field, alias, defaultText, kind, value, help) \
  {                                                                  \
    static constexpr OptionKey key = keyOf(#field, alias);           \
    readOption(options.field, parser, key);                          \
  }
#define QUORVEX_CHOICE_OPTION(field, alias, defaultText, values, help) \
  {                                                                    \
    static constexpr OptionKey key = keyOf(#field, alias);             \
    readChoice(options.field, parser, key, kChoiceValues_##field);     \
  }
#include "parameters/replay_option_table.def"
}

void writeHelpListing(std::ostream &stream) {
  stream << "Supported arguments\n";
  for (const ReplayOption &option : replayOptionTable()) {
    // Shows the alias when there is one, otherwise the field name. A flag of 4 characters gets 21
    // spaces; the size test below keeps the unsigned subtraction from wrapping for longer flags.
    const std::string flag = std::string("-") + (*option.alias ? option.alias : option.name);
    // Right-aligned in 25 characters; longer flags are written whole.
    const std::string padding(flag.size() < 25 ? 25 - flag.size() : 0, ' ');
    stream << padding << flag << "   " << option.help << " [" << option.defaultValue << "]\n";
  }
  stream << "\n ... or any of the values in codegen/parameter_definitions\n"
         << " without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10\n\n";
}

CommandLineParameters::CommandLineParameters(int argc, const char *const *argv,
                                             bool applyToParameters) {
  // The path is relative to the working directory, and a file that cannot be opened is simply
  // skipped.
  std::ifstream optionFile("../data/cmd.json");
  if (optionFile.is_open()) {
    ParameterParser parser;
    parser.parseJson(optionFile, "../data/cmd.json");
    readCommandLineOptions(options, parser);
    parser.checkAllRead();
    // Options from a file next to the working directory are easy to forget: name it.
    std::error_code error;
    // Both calls take an error code, so failing to resolve the path for this message does not
    // throw.
    std::filesystem::path path = std::filesystem::weakly_canonical("../data/cmd.json", error);
    if (error) path = std::filesystem::absolute("../data/cmd.json", error);
    util::logWarn("Applied options from %s", path.string().c_str());
  }
  helpRequested = parseCommandLineParameters(*this, argc, argv, applyToParameters);
}

bool parseCommandLineParameters(CommandLineParameters &target, int argc, const char *const *argv,
                                bool applyToParameters) {
  ParameterParser parser;
  parser.parseArguments(argc, argv);
  if (applyToParameters) {
    readParameters(target.parameters, parser);
  } else {
    // The parameters are still read, into a throwaway record, so the parser sees the same reads
    // and bad values are still met, while target.parameters stays untouched.
    odometry::Parameters scratch;
    readParameters(scratch, parser);
  }
  readCommandLineOptions(target.options, parser);
  // Tested after the options are read, so an invalid choice throws before any help is printed.
  // Returning here skips checkAllRead.
  if (parser.has("h") || parser.has("help")) {
    writeHelpListing(std::cout);
    std::cout.flush();
    return true;
  }
  parser.checkAllRead();
  return false;
}

#undef QUORVEX_CHOICE_OPTION
#undef QUORVEX_EXPAND
#undef QUORVEX_OPTION
