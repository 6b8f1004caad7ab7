/*
 * Fills a parameter block from YAML, JSON or command-line text by walking a table of parameter
 * rows. Each front end loads a fresh parser, hands it to readParameters and finally has the parser
 * check for names that were not read. Presets are applied first, then each row is looked up in the
 * parser by digest, converted according to its type, checked and written to its field in the
 * block. Refused values leave by exception, so rows already handled stay assigned.
 */
#include "parameters/parameter_reader.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "parameters/parameter_parser.hpp"
#include "parameters/parameter_reflection.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/number_text.hpp"
#include "util/util.hpp"

using parameters::ParameterInfo;
using parameters::ParameterType;

namespace {

// One overload for each scalar type that checked is used with, so the template can print a refused
// value without knowing its type.
std::string numberText(int value) { return std::to_string(value); }
std::string numberText(unsigned int value) { return std::to_string(value); }
std::string numberText(double value) { return util::numberText(value); }
std::string numberText(float value) { return util::numberText(value); }

[[noreturn]] void refuse(const std::string &name, const std::string &value) {
  throw util::makeValueError("Invalid value for " + name + ": " + value);
}

// The row's check (divisors, strides and windows have no meaning at 0 or
// below; sizes, counts and fractions have ranges outside which their
// consumers cannot work). Floating-point values must also be finite.
template <class T>
T checked(const ParameterInfo &info, const std::string &name, T value) {
  // Finiteness is tested apart from the row's check, so NaN and infinity are refused even in a row
  // that restricts nothing else.
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(value)) refuse(name, numberText(static_cast<double>(value)));
  }
  // Widening to double is exact for 32-bit integers and for float, so the check sees the value
  // that was given.
  if (!info.check.accepts(static_cast<double>(value))) refuse(name, numberText(value));
  return value;
}

// Tests finiteness only; the row's check is not consulted for lists of doubles. An empty list
// passes.
std::vector<double> checkedList(const std::string &name, std::vector<double> values) {
  for (const double value : values) {
    if (!std::isfinite(value)) refuse(name, numberText(value));
  }
  return values;
}

// What a row's check lets through, for a message.
std::string allowedText(const parameters::ParameterCheck &check) {
  using Kind = parameters::ParameterCheck::Kind;
  // Only Interval leaves the switch; its text depends on which ends are bounded and which are
  // open. With both ends bounded, open at the low end and closed at the high end, it reads "above
  // low to high".
  switch (check.kind) {
    case Kind::None:
      return "any";
    case Kind::Positive:
      return "above 0";
    case Kind::PositiveWhole:
      return "1 or more";
    case Kind::Interval:
      break;
  }
  const std::string low = numberText(check.low), high = numberText(check.high);
  if (check.high >= parameters::checks::UNBOUNDED) {
    return (check.lowOpen ? "above " : "at least ") + low;
  }
  if (check.low <= -parameters::checks::UNBOUNDED) {
    return (check.highOpen ? "below " : "at most ") + high;
  }
  return (check.lowOpen ? "above " + low : "from " + low) +
         (check.highOpen ? " and below " : " to ") + high;
}

// Each element of a list of whole numbers passes the row's check; the
// message names the element and what each may be.
std::vector<int32_t> checkedList(const ParameterInfo &info, const std::string &name,
                                 std::vector<int32_t> values) {
  // The first bad element ends the read, and an empty list passes because there is nothing to
  // test.
  for (const int32_t value : values) {
    if (info.check.accepts(value)) continue;
    throw util::makeValueError("Invalid value for " + name + ": " + numberText(value) +
                               "; each value must be " + allowedText(info.check));
  }
  return values;
}

// The code is the position of the matching entry in the row's enumValues, so reordering those
// entries changes the stored numbers. Text is upper-cased before matching, which makes case
// irrelevant; the error message shows the upper-cased form.
int32_t enumCode(const ParameterInfo &info, const std::string &name, const std::string &text) {
  const std::string value = util::toUpper(text);
  for (size_t i = 0; i < info.enumValueCount; ++i) {
    if (parameterDigestMatches(info.enumValues[i], value)) return static_cast<int32_t>(i);
  }
  throw util::makeValueError("Unknown parameter for " + name + ": " + value);
}

// Settings that name a file to read or write: for them no value means no
// file, as the empty text does.
bool namesFile(const odometry::Parameters &block, const std::string &field) {
  // Fields are recognised by address, not by content, so the caller must pass a reference into
  // this same block; a copy of the string would never match.
  const odometry::ParametersSlam &s = block.slam;
  for (const std::string *file :
       {&s.mapSavePath, &s.meshSavePath, &s.keyframeJsonPath, &s.calibrationValidationPath,
        &s.mapLoadPath, &s.aprilTagPath, &block.odometry.vpsMapPath}) {
    if (file == &field) return true;
  }
  return false;
}

// Conversion and checks run before the assignment, so a refused value leaves its field as the
// presets or the caller set it.
void readParameter(odometry::Parameters &block, ParameterParser &parser,
                   const ParameterInfo &info) {
  using parameters::field;
  // An absent parameter must return here, before the name pointer below is dereferenced.
  if (!parser.hasDigest(info.digest)) return;
  const std::string &name = *parser.nameForDigest(info.digest);
  switch (info.type) {
    case ParameterType::Bool:
      field<bool>(block, info) = parser.get<bool>(name);
      return;
    case ParameterType::Int32:
      field<int32_t>(block, info) = checked(info, name, parser.get<int>(name));
      return;
    case ParameterType::UInt32:
      field<uint32_t>(block, info) = checked(info, name, parser.get<unsigned int>(name));
      return;
    case ParameterType::Float32:
      field<float>(block, info) = checked(info, name, parser.get<float>(name));
      return;
    case ParameterType::Float64:
      field<double>(block, info) = checked(info, name, parser.get<double>(name));
      return;
    case ParameterType::String: {
      // Bound as a reference because namesFile needs the field's own address.
      std::string &text = field<std::string>(block, info);
      text = namesFile(block, text) ? parser.getOptionalText(name) : parser.get<std::string>(name);
      return;
    }
    case ParameterType::Enum:
      field<int32_t>(block, info) = enumCode(info, name, parser.get<std::string>(name));
      return;
    case ParameterType::ListInt32:
      field<std::vector<int32_t>>(block, info) =
          checkedList(info, name, parser.get<std::vector<int>>(name));
      return;
    case ParameterType::ListFloat64:
      field<std::vector<double>>(block, info) =
          checkedList(name, parser.get<std::vector<double>>(name));
      return;
    case ParameterType::ListString:
      field<std::vector<std::string>>(block, info) = parser.get<std::vector<std::string>>(name);
      return;
  }
  // Every case above returns, so this is reached only by a type value that has no case.
  QUORVEX_ASSERT(false);
}

}  // namespace

// Presets go first so that a parameter given individually overrides what a preset assigned to the
// same field.
void readParameters(odometry::Parameters &parameters, ParameterParser &parser) {
  applyParameterSets(parameters, parser, "parameterSets");
  applyParameterSets(parameters, parser, "extendParameterSets");
  const auto deprecated = parameters::deprecatedParameters();
  size_t nextDeprecated = 0;
  for (const ParameterInfo &info : parameters::parameterTable()) {
    readParameter(parameters, parser, info);
    // Walks the deprecated list alongside the table, so warnings come out in step with the rows.
    // An entry whose after is 5, with rows numbered 4 and 7, is handled once row 7 has been read.
    // This relies on the list ascending by after: a larger value placed early would hold back the
    // entries behind it.
    for (; nextDeprecated < deprecated.size() && deprecated[nextDeprecated].after <= info.number;
         ++nextDeprecated) {
      parser.warnDeprecated(deprecated[nextDeprecated].name, "");
    }
  }
  // Handles entries whose after exceeds every row number, which the loop above never reaches.
  for (; nextDeprecated < deprecated.size(); ++nextDeprecated) {
    parser.warnDeprecated(deprecated[nextDeprecated].name, "");
  }
}

void readParametersYaml(odometry::Parameters &parameters, std::istream &stream,
                        const std::string &source) {
  ParameterParser parser;
  parser.parseYaml(stream, source);
  readParameters(parameters, parser);
  // Has to follow readParameters, since until then no name has been read. The block is already
  // filled when this check runs, so a failure here does not undo the assignments.
  parser.checkAllRead();
}

void readParametersJson(odometry::Parameters &parameters, std::istream &stream,
                        const std::string &source) {
  ParameterParser parser;
  parser.parseJson(stream, source);
  readParameters(parameters, parser);
  parser.checkAllRead();
}

// Same sequence as the stream readers, but without a source name, as there is no text whose
// structure a message would have to locate.
void readParametersArguments(odometry::Parameters &parameters, int argc, const char *const *argv) {
  ParameterParser parser;
  parser.parseArguments(argc, argv);
  readParameters(parameters, parser);
  parser.checkAllRead();
}
