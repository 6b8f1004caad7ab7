// Python values that the module converts itself (dict items, attributes of a
// namespace, arguments taken as any object): one that does not convert is a
// TypeError that names the argument and the type expected, in place of the
// binding layer's bare cast-failure text.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "argument_gate.hpp"
#include "bindings.hpp"

namespace quorvex_python {

// "<where>: <what> must be <expected>, not <type> <repr>" (the repr cut short).
py::type_error argumentTypeError(const std::string &where, const std::string &what,
                                 const std::string &expected, py::handle value);

// Whether `value` is a bool (Python's or numpy's), which the binding layer
// takes as the number 0 or 1.
bool isBool(py::handle value);

// Whether `value` is a str, bytes or bytearray.
bool isText(py::handle value);

// The bytes of a str (as os.fsencode writes it, so one os.fsdecode made
// gives its bytes back), bytes or bytearray (the raw bytes). A str holding
// another lone surrogate, which no bytes stand for, raises ValueError naming
// `where` and `what`.
std::string textBytes(py::handle text, const std::string &where, const std::string &what);

// `value` as T by the binding layer's conversions, else argumentTypeError;
// an object never initialised or text holding a NUL is refused as the
// module's gate refuses it (argument_gate.hpp). For a number, a bool is
// refused too: True for seconds, a speed or a size is no number a user means.
// Text (std::string) is textBytes' (the layer's would refuse a str that
// os.fsdecode made).
template <typename T>
T convertArgument(py::handle value, const std::string &where, const std::string &what,
                  const std::string &expected) {
  checkArgumentValue(value, where, what);
  if constexpr (std::is_same_v<T, std::string>) {
    if (!isText(value)) throw argumentTypeError(where, what, expected, value);
    return textBytes(value, where, what);
  } else {
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
      if (isBool(value)) throw argumentTypeError(where, what, expected, value);
    }
    py::detail::make_caster<T> caster;
    if (!caster.load(value, true)) throw argumentTypeError(where, what, expected, value);
    return py::detail::cast_op<T>(std::move(caster));
  }
}

// The items of an iterable as a bound list class's vector (see
// checkedListItems).
template <typename Vector>
Vector convertItems(const py::iterable &items, const std::string &where,
                    const std::string &itemType) {
  Vector vector;
  for (const py::handle item : items) {
    vector.push_back(
        convertArgument<typename Vector::value_type>(item, where, "an item", itemType));
  }
  return vector;
}

// A list class of py::bind_vector whose constructor from an iterable and
// whose extend() refuse an item of another type with argumentTypeError (the
// layer's own ones give its bare cast text). The constructors and extend()
// are registered again as the layer does, in its order and with its
// docstrings; extend() changes nothing when an item is refused.
template <typename Class>
void checkedListItems(Class &cls, const std::string &className, const std::string &itemType) {
  using Vector = typename Class::type;
  py::delattr(cls, "__init__");
  cls.def(py::init<>());
  cls.def(py::init<const Vector &>(), "Copy constructor");
  cls.def(py::init([className, itemType](const py::iterable &items) {
    return convertItems<Vector>(items, className + "()", itemType);
  }));
  py::delattr(cls, "extend");
  constexpr const char *EXTEND_DOC = "Extend the list by appending all the items in the given list";
  cls.def(
      "extend",
      [](Vector &vector, const Vector &source) {
        vector.insert(vector.end(), source.begin(), source.end());
      },
      py::arg("L"), EXTEND_DOC);
  cls.def(
      "extend",
      [className, itemType](Vector &vector, const py::iterable &items) {
        const Vector added = convertItems<Vector>(items, className + ".extend()", itemType);
        vector.insert(vector.end(), added.begin(), added.end());
      },
      py::arg("L"), EXTEND_DOC);
}

}  // namespace quorvex_python
