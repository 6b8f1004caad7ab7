// Finding the parameters of the block by configuration name or number, and
// reading, writing and comparing their fields without naming them in code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "parameters/parameter_digest.hpp"

namespace odometry {
struct Parameters;
}

namespace parameters {

enum class ParameterType : uint8_t {
  Bool,
  Int32,
  UInt32,
  Float32,
  Float64,
  String,
  Enum,  // int32 code: the position of the value in the accepted values
  ListInt32,
  ListFloat64,
  ListString,
};

enum class ParameterGroup : uint8_t { Odometry, Tracker, Slam };

// Values that the reader refuses, with "Invalid value for <name>: <value>".
// Besides the row's check, every floating-point value (also list elements)
// must be finite, and integers must fit the field's type.
struct ParameterCheck {
  enum class Kind : uint8_t {
    None,
    Positive,       // refuses 0 or less
    PositiveWhole,  // refuses an integer part of 0 or less
    Interval,       // refuses values outside [low, high], or (low, ... with lowOpen
  };
  Kind kind = Kind::None;
  double low = 0.0;
  double high = 0.0;
  bool lowOpen = false;
  bool highOpen = false;

  // Whether the reader accepts the value.
  bool accepts(double value) const;
};

// The names the table's check column uses.
namespace checks {
constexpr double UNBOUNDED = 1e300;
constexpr ParameterCheck None{};
constexpr ParameterCheck Positive{ParameterCheck::Kind::Positive};
constexpr ParameterCheck PositiveWhole{ParameterCheck::Kind::PositiveWhole};
// low <= value <= high.
constexpr ParameterCheck Range(double low, double high) {
  return {ParameterCheck::Kind::Interval, low, high, false, false};
}
// low < value < high.
constexpr ParameterCheck Between(double low, double high) {
  return {ParameterCheck::Kind::Interval, low, high, true, true};
}
// low < value <= high.
constexpr ParameterCheck AboveUpTo(double low, double high) {
  return {ParameterCheck::Kind::Interval, low, high, true, false};
}
constexpr ParameterCheck AtLeast(double low) { return Range(low, UNBOUNDED); }
constexpr ParameterCheck AtMost(double high) { return Range(-UNBOUNDED, high); }
constexpr ParameterCheck Above(double low) { return AboveUpTo(low, UNBOUNDED); }
}  // namespace checks

struct ParameterInfo {
  int number;
  ParameterGroup group;
  ParameterType type;
  ParameterCheck check;
  // Digest of the configuration name.
  ParameterDigest digest;
  // Digests of the accepted values of an enumerated parameter, in code order.
  const ParameterDigest *enumValues;
  size_t enumValueCount;
  // Address of the field in a block.
  void *(*field)(odometry::Parameters &);
};

// A name that is accepted and ignored with a warning, after parameter `after`.
struct DeprecatedParameter {
  int after;
  const char *name;
};

template <class T>
class TableView {
 public:
  constexpr TableView(const T *data, size_t size) : data_(data), size_(size) {}
  const T *begin() const { return data_; }
  const T *end() const { return data_ + size_; }
  size_t size() const { return size_; }
  const T &operator[](size_t i) const { return data_[i]; }

 private:
  const T *data_;
  size_t size_;
};

// Every parameter, in ascending number (the reader's order).
TableView<ParameterInfo> parameterTable();
TableView<DeprecatedParameter> deprecatedParameters();

// Null when no parameter has that configuration name or number.
const ParameterInfo *findParameter(const std::string &name);
const ParameterInfo *findParameter(int number);

// The field of a parameter; T must be its field type (int32_t for enumerations),
// else an internal consistency error is raised.
template <class T>
T &field(odometry::Parameters &parameters, const ParameterInfo &info);
template <class T>
const T &field(const odometry::Parameters &parameters, const ParameterInfo &info);

bool sameValue(const odometry::Parameters &a, const odometry::Parameters &b,
               const ParameterInfo &info);
// Numbers of the parameters whose values differ, ascending.
std::vector<int> differingParameters(const odometry::Parameters &a, const odometry::Parameters &b);
// The value as text: lists comma-separated, enumerations as their code,
// floating-point values with enough digits to read back the same value.
std::string valueText(const odometry::Parameters &parameters, const ParameterInfo &info);

}  // namespace parameters
