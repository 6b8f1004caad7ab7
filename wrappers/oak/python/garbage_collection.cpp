/*
 * Installs the collector hooks on a bound type; pybind11's patients table supplies the references
 * that a view reports and drops.
 */
#include "garbage_collection.hpp"

namespace quorvex_python {
namespace gc_detail {

namespace {

void untrackedDealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  py::detail::pybind11_object_dealloc(self);
}

}  // namespace

int traverseView(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  if (!reinterpret_cast<py::detail::instance *>(self)->has_patients) return 0;
  auto &patients = py::detail::get_internals().patients;
  const auto found = patients.find(self);
  if (found == patients.end()) return 0;
  // Py_VISIT returns from this function at once when visit gives a nonzero result.
  for (PyObject *patient : found->second) Py_VISIT(patient);
  return 0;
}

int clearView(PyObject *self) {
  if (reinterpret_cast<py::detail::instance *>(self)->has_patients) {
    // The list leaves the table before its references are dropped, as a drop may run Python code
    // that changes the table.
    py::detail::clear_patients(self);
  }
  return 0;
}

void setUp(PyTypeObject &type, traverseproc traverse, inquiry clear) {
  type.tp_flags |= Py_TPFLAGS_HAVE_GC;
  type.tp_traverse = traverse;
  type.tp_clear = clear;
  type.tp_dealloc = untrackedDealloc;
}

}  // namespace gc_detail
}  // namespace quorvex_python
