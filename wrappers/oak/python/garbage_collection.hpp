// Python's garbage collector and the module's classes whose objects hold
// Python objects of the user's (callbacks, hooks, device nodes, a failure
// with its traceback): such a class shows them to the collector (tp_traverse,
// tp_clear), so that a callable that refers back to its holder makes a cycle
// the collector frees, and the freed object ends what it runs as one let go
// of does.
//
// The rules the hooks keep:
// - traverse visits exactly the references the object owns, each once: one
//   visited by two owners would look unreachable while one of them still
//   uses it, and be cleared under it. So each owner holds references of its
//   own (see CallableSlot);
// - an object whose __init__ never ran, or a view into another object's
//   value (which owns nothing of it), shows only its type and the objects it
//   keeps alive; every object visits its type (the classes are heap types);
// - both run with the interpreter lock held, on whichever thread collects
//   (an engine callback's too), and touch no Python API but visits and
//   drops;
// - the object leaves the collector's lists before its value is destroyed:
//   the destruction may wait with the lock released, and the collector must
//   never see a half-destroyed object.
#pragma once

#include "bindings.hpp"

namespace quorvex_python {

namespace gc_detail {

// The holder of an object's own value, or null (never initialised, a view).
template <typename Holder>
Holder *ownedHolder(PyObject *self) {
  auto *instance = reinterpret_cast<py::detail::instance *>(self);
  // Before its layout is made the object is zeroed memory: no value yet.
  if (!instance->simple_layout && instance->nonsimple.values_and_holders == nullptr) {
    return nullptr;
  }
  // The module's classes have one bound base each (Python subclasses too):
  // the first value is the class's.
  py::detail::value_and_holder value(instance, nullptr, 0, 0);
  if (!value.holder_constructed()) return nullptr;
  return &value.template holder<Holder>();
}

// A view's share: its type and the objects it keeps alive (pybind11's
// keep_alive "patients").
int traverseView(PyObject *self, visitproc visit, void *arg);
int clearView(PyObject *self);

// Sets the hooks; tp_dealloc takes the object out of the collector's lists
// before the binding layer's own dealloc destroys its value.
void setUp(PyTypeObject &type, traverseproc traverse, inquiry clear);

}  // namespace gc_detail

// The class setup (a py::class_ extra) of a class whose objects own their
// value through `Holder` (the class's holder type): `Traverse` visits the
// Python references the value owns, `Clear` drops those through which a
// cycle can pass, after which the value calls none of them again.
template <typename Holder, int (*Traverse)(const Holder &, visitproc, void *),
          void (*Clear)(Holder &)>
py::custom_type_setup collectable() {
  return py::custom_type_setup([](PyHeapTypeObject *heapType) {
    gc_detail::setUp(
        heapType->ht_type,
        [](PyObject *self, visitproc visit, void *arg) -> int {
          if (const int result = gc_detail::traverseView(self, visit, arg)) return result;
          const Holder *holder = gc_detail::ownedHolder<Holder>(self);
          return holder != nullptr ? Traverse(*holder, visit, arg) : 0;
        },
        [](PyObject *self) -> int {
          if (Holder *holder = gc_detail::ownedHolder<Holder>(self)) Clear(*holder);
          return gc_detail::clearView(self);
        });
  });
}

// The same for a class whose objects are views only (they own no value).
inline py::custom_type_setup collectableView() {
  return py::custom_type_setup([](PyHeapTypeObject *heapType) {
    gc_detail::setUp(heapType->ht_type, gc_detail::traverseView, gc_detail::clearView);
  });
}

}  // namespace quorvex_python
