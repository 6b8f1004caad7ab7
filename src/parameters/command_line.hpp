// The configuration record of one run and its sources: built-in defaults, the
// internal option file, configuration YAML and JSON, and argument items with
// the replay's own options and their help listing.
#pragma once

#include <Eigen/StdVector>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "parameters/calibration_reader.hpp"
#include "parameters/parameters.hpp"

class ParameterParser;

// One row of the replay's option table, all four as display texts.
struct ReplayOption {
  const char *name;
  // Empty for most rows; a second name of the same option.
  const char *alias;
  const char *defaultValue;
  const char *help;
};

// The 56 rows in listing order; immutable.
const std::vector<ReplayOption> &replayOptionTable();

#define QUORVEX_OPTION_TYPE_Text std::string
#define QUORVEX_OPTION_TYPE_Flag bool
#define QUORVEX_OPTION_TYPE_Integer int32_t
#define QUORVEX_OPTION_TYPE_Single float
#define QUORVEX_OPTION_TYPE_Double double
#define QUORVEX_OPTION_TYPE_IntegerList std::vector<int32_t>

// The replay's options, one field per row of the option table. A choice field
// holds the position of its value (0: the default).
struct CommandLineOptions {
#define QUORVEX_OPTION(field, alias, defaultText, kind, value, help) \
  QUORVEX_OPTION_TYPE_##kind field = value;
#define QUORVEX_CHOICE_OPTION(field, alias, defaultText, values, help) int32_t field = 0;
#include "parameters/replay_option_table.def"
};

#undef QUORVEX_OPTION_TYPE_Text
#undef QUORVEX_OPTION_TYPE_Flag
#undef QUORVEX_OPTION_TYPE_Integer
#undef QUORVEX_OPTION_TYPE_Single
#undef QUORVEX_OPTION_TYPE_Double
#undef QUORVEX_OPTION_TYPE_IntegerList

// Assigns every option the store holds, in table order; an option with an alias
// is read under its name, then under its alias (the alias wins). Conversion
// errors and unknown choice values ("Unknown parameter for <name>: <VALUE>")
// throw std::invalid_argument.
void readCommandLineOptions(CommandLineOptions &options, ParameterParser &parser);

// "Supported arguments", one line per option, and the footer.
void writeHelpListing(std::ostream &stream);

// The configuration of one run, shared by the replay and the API builder.
struct CommandLineParameters {
  odometry::Parameters parameters;
  CommandLineOptions options;
  std::vector<api::CameraCalibration, Eigen::aligned_allocator<api::CameraCalibration>> cameras;
  // Set when the constructor's argument items asked for the help listing.
  bool helpRequested = false;
  // What messages about the calibration document call it: the file it was
  // read from (the replay sets it); empty for text a caller handed in, which
  // they call "the calibration text".
  std::string calibrationSource;

  // Defaults, then the options of "../data/cmd.json" (relative to the working
  // directory; ignored when it does not open), then the argument items as
  // parseCommandLineParameters reads them.
  explicit CommandLineParameters(int argc = 0, const char *const *argv = nullptr,
                                 bool applyToParameters = true);
};

// Reads argv[1] .. argv[argc - 1] ("-name=value", "--name", ...): parameters of
// the block (into a scratch block that is discarded unless applyToParameters),
// then the options. When an item is named "h" or "help", writes the help
// listing to standard output and returns true without checking for unused
// names; only a program's main should end the process then. Otherwise every
// item must have been read ("invalid parameter(s): ...") and false is returned.
bool parseCommandLineParameters(CommandLineParameters &target, int argc, const char *const *argv,
                                bool applyToParameters);
