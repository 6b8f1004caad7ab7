// A Python callable taken as the argument of a callback setter or
// constructor, kept as the object itself: the binding layer's function
// conversion would hide it inside a native function, which its owner could
// neither show to the garbage collector nor drop (engine_callback.hpp). The
// argument reads in signatures as that conversion's does
// ("Callable[[quorvex.VioOutput], None]") and, as it does, takes None (an
// empty callable) in the converting pass only, so an overload taking any
// object can still refuse other values by name.
#pragma once

#include <functional>

#include <pybind11/functional.h>

#include "bindings.hpp"

namespace quorvex_python {

template <typename Signature>
struct CallableArgument {
  // Empty for None.
  py::object callable;
};

}  // namespace quorvex_python

namespace pybind11 {
namespace detail {

template <typename Signature>
struct type_caster<quorvex_python::CallableArgument<Signature>> {
  PYBIND11_TYPE_CASTER(quorvex_python::CallableArgument<Signature>,
                       make_caster<std::function<Signature>>::name);

  bool load(handle source, bool convert) {
    if (source.is_none()) {
      if (!convert) return false;
      value.callable = object();
      return true;
    }
    if (!PyCallable_Check(source.ptr())) return false;
    value.callable = reinterpret_borrow<object>(source);
    return true;
  }

  static handle cast(const quorvex_python::CallableArgument<Signature> &source, return_value_policy,
                     handle) {
    return source.callable ? source.callable.inc_ref() : none().release();
  }
};

}  // namespace detail
}  // namespace pybind11
