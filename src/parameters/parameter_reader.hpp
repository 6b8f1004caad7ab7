// Filling the parameter groups of a block from configuration text.
#pragma once

#include <iosfwd>
#include <string>

#include "parameters/parameter_parser.hpp"

namespace odometry {
struct Parameters;
}

// Applies the presets named by "parameterSets" and "extendParameterSets",
// then assigns every parameter the store holds, in parameter-number order.
// Parameters the store does not hold keep their values. Values that cannot be
// converted, unknown enumerated values and refused values throw
// std::invalid_argument; the block is then partly assigned. A YAML null (an
// empty value, `~`, `null`) is refused as no value, except by a setting that
// names a file (mapSavePath, mapLoadPath, ...), for which it means no file.
void readParameters(odometry::Parameters &parameters, ParameterParser &parser);

// Applies the presets named in the list parameter `listName` in list order.
void applyParameterSets(odometry::Parameters &parameters, ParameterParser &parser,
                        const std::string &listName);

// Whether applyParameterSets takes `name`: a preset's name, or "none".
bool isParameterSetName(const std::string &name);

// Front ends: one store filled from one source, read, then every given name
// that nobody read is refused ("invalid parameter(s): ..."). `source` names the
// text in the messages of its structure (a file's path; by default "the
// configuration text").
void readParametersYaml(odometry::Parameters &parameters, std::istream &stream,
                        const std::string &source = ParameterParser::CONFIGURATION_TEXT);
void readParametersJson(odometry::Parameters &parameters, std::istream &stream,
                        const std::string &source = ParameterParser::CONFIGURATION_TEXT);
// Items argv[1] .. argv[argc - 1] of the form -name=value.
void readParametersArguments(odometry::Parameters &parameters, int argc, const char *const *argv);
