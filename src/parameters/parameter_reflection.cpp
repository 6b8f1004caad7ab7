/*
 * Turns the rows of parameter_table.def into compile-time tables by including the file repeatedly,
 * each time with other row macros. The build itself checks the order of the rows, the case of
 * enumerated values and the range of numeric defaults. At run time a row is found by name digest
 * or number, and field() combines it with a block to give a typed reference. Comparison and text
 * output pick that type from the row's type tag, so a new field type has to be added to holds(),
 * the instantiations and both switches.
 */
#include "parameters/parameter_reflection.hpp"

#include <iterator>
#include <unordered_map>

#include "parameters/parameter_digest_constants.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace parameters {
namespace {

// Keeps the order of the names, so the index of a digest is also the code of that enumerated
// value.
template <size_t N>
constexpr std::array<ParameterDigest, N> digestsOf(const char *const (&names)[N]) {
  std::array<ParameterDigest, N> digests{};
  for (size_t i = 0; i < N; ++i) digests[i] = digestOf(names[i]);
  return digests;
}

// Enumerated values are matched after upper-casing, so lower case could never match.
template <size_t N>
constexpr bool allUpperCase(const char *const (&names)[N]) {
  for (size_t i = 0; i < N; ++i) {
    for (const char *c = names[i]; *c; ++c) {
      if (*c >= 'a' && *c <= 'z') return false;
    }
  }
  return true;
}

// Strips the parentheses around a row's value list, which keep its commas from splitting the macro
// arguments: ("A", "B") becomes "A", "B".
#define QUORVEX_EXPAND(...) __VA_ARGS__
// The row number is pasted into the array names to keep them distinct. The arrays need static
// storage and must precede kParameterTable, whose rows point into them.
#define QUORVEX_ENUM_PARAMETER(number, group, field, name, value, values)              \
  constexpr const char *kEnumNames##number[] = {QUORVEX_EXPAND values};                \
  static_assert(allUpperCase(kEnumNames##number), "enumerated values are upper case"); \
  constexpr auto kEnumValues##number = digestsOf(kEnumNames##number);
#include "parameters/parameter_table.def"

#define QUORVEX_GROUP_odometry ParameterGroup::Odometry
#define QUORVEX_GROUP_tracker ParameterGroup::Tracker
#define QUORVEX_GROUP_slam ParameterGroup::Slam
// The initialisers follow the member order of ParameterInfo. The lambda captures nothing, so it
// converts to the plain function pointer stored in the row; it erases the field's type, which
// `type` has to record correctly.
#define QUORVEX_PARAMETER(number, group, field, name, type, value, check) \
  {number,                                                                \
   QUORVEX_GROUP_##group,                                                 \
   ParameterType::type,                                                   \
   checks::check,                                                         \
   digestOf(name),                                                        \
   nullptr,                                                               \
   0,                                                                     \
   [](odometry::Parameters &parameters) -> void * { return &parameters.group.field; }},
// An enumerated row has no numeric check; its list of accepted digests limits the values instead.
#define QUORVEX_ENUM_PARAMETER(number, group, field, name, value, values) \
  {number,                                                                \
   QUORVEX_GROUP_##group,                                                 \
   ParameterType::Enum,                                                   \
   checks::None,                                                          \
   digestOf(name),                                                        \
   kEnumValues##number.data(),                                            \
   kEnumValues##number.size(),                                            \
   [](odometry::Parameters &parameters) -> void * { return &parameters.group.field; }},
constexpr ParameterInfo kParameterTable[] = {
#include "parameters/parameter_table.def"
};

#define QUORVEX_DEPRECATED(after, name) {after, name},
constexpr DeprecatedParameter kDeprecatedParameters[] = {
#include "parameters/parameter_table.def"
};

// Parameter numbers must strictly rise, so 3, 3 fails and duplicates are excluded, while gaps are
// fine. Deprecated names may share a position, so 5, 5 passes there. Both loops start at 1 because
// each entry is compared with the one before.
constexpr bool ascending() {
  for (size_t i = 1; i < std::size(kParameterTable); ++i) {
    if (kParameterTable[i].number <= kParameterTable[i - 1].number) return false;
  }
  for (size_t i = 1; i < std::size(kDeprecatedParameters); ++i) {
    if (kDeprecatedParameters[i].after < kDeprecatedParameters[i - 1].after) return false;
  }
  return true;
}
static_assert(ascending(), "the table lists parameters in reader order");

// Every default passes its own row's check.
constexpr bool checkedDefault(const ParameterCheck &check, double value) {
  switch (check.kind) {
    case ParameterCheck::Kind::None:
      return true;
    case ParameterCheck::Kind::Positive:
      return value > 0;
    case ParameterCheck::Kind::PositiveWhole:
      // Equivalent to testing the integer part: 0.9 is refused because it truncates to 0, while
      // 1.5 passes.
      return value >= 1;
    case ParameterCheck::Kind::Interval:
      // Each end is open or closed on its own: AboveUpTo(0, 1) refuses 0 but accepts 1. NaN fails
      // every comparison, so it is refused here as well as by the two positive kinds.
      return (check.lowOpen ? value > check.low : value >= check.low) &&
             (check.highOpen ? value < check.high : value <= check.high);
  }
  return false;
}
// Types without a single numeric value expand to nothing, so their defaults are not checked here.
#define QUORVEX_CHECK_DEFAULT_Bool(value, check)
#define QUORVEX_CHECK_DEFAULT_String(value, check)
#define QUORVEX_CHECK_DEFAULT_ListInt32(value, check)
#define QUORVEX_CHECK_DEFAULT_ListFloat64(value, check)
#define QUORVEX_CHECK_DEFAULT_ListString(value, check)
// The conversion to double is exact for 32-bit integers and for float, so it cannot move a default
// across a limit.
#define QUORVEX_CHECK_DEFAULT_NUMBER(value, check)                         \
  static_assert(checkedDefault(checks::check, static_cast<double>(value)), \
                "default outside its check");
#define QUORVEX_CHECK_DEFAULT_Int32 QUORVEX_CHECK_DEFAULT_NUMBER
#define QUORVEX_CHECK_DEFAULT_UInt32 QUORVEX_CHECK_DEFAULT_NUMBER
#define QUORVEX_CHECK_DEFAULT_Float32 QUORVEX_CHECK_DEFAULT_NUMBER
#define QUORVEX_CHECK_DEFAULT_Float64 QUORVEX_CHECK_DEFAULT_NUMBER
// The row's type selects the macro by name; a type with no such macro breaks the build instead of
// going unchecked.
#define QUORVEX_PARAMETER(number, group, field, name, type, value, check) \
  QUORVEX_CHECK_DEFAULT_##type(value, check)
#include "parameters/parameter_table.def"

}  // namespace

// Uses the same rule as the compile-time check, so defaults and values given at run time cannot be
// judged differently.
bool ParameterCheck::accepts(double value) const { return checkedDefault(*this, value); }

namespace {

// Ties a C++ type to its type tags. int32_t matches two, since enumerations are stored as their
// code; an unlisted type matches none and makes field() fail its assertion.
template <class T>
constexpr bool holds(ParameterType type) {
  if constexpr (std::is_same_v<T, bool>) return type == ParameterType::Bool;
  if constexpr (std::is_same_v<T, int32_t>) {
    return type == ParameterType::Int32 || type == ParameterType::Enum;
  }
  if constexpr (std::is_same_v<T, uint32_t>) return type == ParameterType::UInt32;
  if constexpr (std::is_same_v<T, float>) return type == ParameterType::Float32;
  if constexpr (std::is_same_v<T, double>) return type == ParameterType::Float64;
  if constexpr (std::is_same_v<T, std::string>) return type == ParameterType::String;
  if constexpr (std::is_same_v<T, std::vector<int32_t>>) return type == ParameterType::ListInt32;
  if constexpr (std::is_same_v<T, std::vector<double>>) return type == ParameterType::ListFloat64;
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return type == ParameterType::ListString;
  }
  return false;
}

// An empty list gives empty text, and {1, 2, 3} gives "1,2,3". Commas inside string elements are
// not escaped.
template <class T>
std::string listText(const std::vector<T> &values, std::string (*text)(const T &)) {
  std::string result;
  for (size_t i = 0; i < values.size(); ++i) result += (i ? "," : "") + text(values[i]);
  return result;
}

std::string intText(const int32_t &value) { return std::to_string(value); }
// 17 significant digits identify every finite double, so 0.1 is written as 0.10000000000000001.
std::string doubleText(const double &value) { return util::formatString("%.17g", value); }
std::string stringText(const std::string &value) { return value; }

}  // namespace

TableView<ParameterInfo> parameterTable() { return {kParameterTable, std::size(kParameterTable)}; }

TableView<DeprecatedParameter> deprecatedParameters() {
  return {kDeprecatedParameters, std::size(kDeprecatedParameters)};
}

// The map is built once, on the first call, and its initialisation is thread-safe. It holds
// pointers into the static table, so results stay valid for the whole run.
const ParameterInfo *findParameter(const std::string &name) {
  static const auto byDigest = [] {
    std::unordered_map<ParameterDigest, const ParameterInfo *, ParameterDigestHash> table;
    for (const ParameterInfo &info : kParameterTable) table[info.digest] = &info;
    return table;
  }();
  const auto found = byDigest.find(parameterDigest(name));
  return found == byDigest.end() ? nullptr : found->second;
}

// Searches row by row because numbers may have gaps and cannot serve as an index.
const ParameterInfo *findParameter(int number) {
  for (const ParameterInfo &info : kParameterTable) {
    if (info.number == number) return &info;
  }
  return nullptr;
}

template <class T>
T &field(odometry::Parameters &parameters, const ParameterInfo &info) {
  // Must come before the cast: static_cast from void * checks nothing, and a wrong T would
  // reinterpret the field's memory.
  QUORVEX_ASSERT(holds<T>(info.type));
  return *static_cast<T *>(info.field(parameters));
}

template <class T>
const T &field(const odometry::Parameters &parameters, const ParameterInfo &info) {
  // Constness is dropped only to share the lookup; the row's function merely takes an address, and
  // the result is const again.
  return field<T>(const_cast<odometry::Parameters &>(parameters), info);
}

// The header only declares the templates, so other source files can link only against the types
// instantiated here.
#define QUORVEX_INSTANTIATE_FIELD(T)                                   \
  template T &field<T>(odometry::Parameters &, const ParameterInfo &); \
  template const T &field<T>(const odometry::Parameters &, const ParameterInfo &);
QUORVEX_INSTANTIATE_FIELD(bool)
QUORVEX_INSTANTIATE_FIELD(int32_t)
QUORVEX_INSTANTIATE_FIELD(uint32_t)
QUORVEX_INSTANTIATE_FIELD(float)
QUORVEX_INSTANTIATE_FIELD(double)
QUORVEX_INSTANTIATE_FIELD(std::string)
QUORVEX_INSTANTIATE_FIELD(std::vector<int32_t>)
QUORVEX_INSTANTIATE_FIELD(std::vector<double>)
QUORVEX_INSTANTIATE_FIELD(std::vector<std::string>)
#undef QUORVEX_INSTANTIATE_FIELD

bool sameValue(const odometry::Parameters &a, const odometry::Parameters &b,
               const ParameterInfo &info) {
  switch (info.type) {
    case ParameterType::Bool:
      return field<bool>(a, info) == field<bool>(b, info);
    case ParameterType::Int32:
    case ParameterType::Enum:
      return field<int32_t>(a, info) == field<int32_t>(b, info);
    case ParameterType::UInt32:
      return field<uint32_t>(a, info) == field<uint32_t>(b, info);
    case ParameterType::Float32:
      // Floating-point values are compared exactly, without tolerance: 0.0 equals -0.0, but NaN
      // differs even from itself.
      return field<float>(a, info) == field<float>(b, info);
    case ParameterType::Float64:
      return field<double>(a, info) == field<double>(b, info);
    case ParameterType::String:
      return field<std::string>(a, info) == field<std::string>(b, info);
    case ParameterType::ListInt32:
      return field<std::vector<int32_t>>(a, info) == field<std::vector<int32_t>>(b, info);
    case ParameterType::ListFloat64:
      return field<std::vector<double>>(a, info) == field<std::vector<double>>(b, info);
    case ParameterType::ListString:
      return field<std::vector<std::string>>(a, info) == field<std::vector<std::string>>(b, info);
  }
  // Reached only if the tag is none of the enumerators, since every case above returns.
  QUORVEX_ASSERT(false);
  return false;
}

// Compares table rows only; calibration-derived members of the block, such as the lidars, are not
// covered. The table's order makes the result ascending without a sort.
std::vector<int> differingParameters(const odometry::Parameters &a, const odometry::Parameters &b) {
  std::vector<int> numbers;
  for (const ParameterInfo &info : kParameterTable) {
    if (!sameValue(a, b, info)) numbers.push_back(info.number);
  }
  return numbers;
}

std::string valueText(const odometry::Parameters &parameters, const ParameterInfo &info) {
  switch (info.type) {
    case ParameterType::Bool:
      return field<bool>(parameters, info) ? "true" : "false";
    case ParameterType::Int32:
    case ParameterType::Enum:
      return std::to_string(field<int32_t>(parameters, info));
    case ParameterType::UInt32:
      return std::to_string(field<uint32_t>(parameters, info));
    case ParameterType::Float32:
      // Nine significant digits are enough for a float: 0.1f becomes 0.100000001.
      return util::formatString("%.9g", field<float>(parameters, info));
    case ParameterType::Float64:
      return doubleText(field<double>(parameters, info));
    case ParameterType::String:
      // Returned as it is, without quotes or escapes.
      return field<std::string>(parameters, info);
    case ParameterType::ListInt32:
      return listText(field<std::vector<int32_t>>(parameters, info), intText);
    case ParameterType::ListFloat64:
      return listText(field<std::vector<double>>(parameters, info), doubleText);
    case ParameterType::ListString:
      return listText(field<std::vector<std::string>>(parameters, info), stringText);
  }
  QUORVEX_ASSERT(false);
  return {};
}

}  // namespace parameters

#undef QUORVEX_CHECK_DEFAULT_Bool
#undef QUORVEX_CHECK_DEFAULT_Float32
#undef QUORVEX_CHECK_DEFAULT_Float64
#undef QUORVEX_CHECK_DEFAULT_Int32
#undef QUORVEX_CHECK_DEFAULT_ListFloat64
#undef QUORVEX_CHECK_DEFAULT_ListInt32
#undef QUORVEX_CHECK_DEFAULT_ListString
#undef QUORVEX_CHECK_DEFAULT_NUMBER
#undef QUORVEX_CHECK_DEFAULT_String
#undef QUORVEX_CHECK_DEFAULT_UInt32
#undef QUORVEX_EXPAND
#undef QUORVEX_GROUP_odometry
#undef QUORVEX_GROUP_slam
#undef QUORVEX_GROUP_tracker
