#include "error_translation.hpp"

#include <exception>
#include <new>
#include <stdexcept>

#include "bindings.hpp"
#include "python_text.hpp"

namespace quorvex_python {

namespace {

// The Python type the binding layer raises for `error`; null for one of its
// own exceptions of a type not listed here, which the layer then raises.
PyObject *pythonTypeOf(const std::exception &error) {
  if (dynamic_cast<const py::builtin_exception *>(&error) != nullptr) {
    if (dynamic_cast<const py::value_error *>(&error)) return PyExc_ValueError;
    if (dynamic_cast<const py::type_error *>(&error)) return PyExc_TypeError;
    if (dynamic_cast<const py::index_error *>(&error)) return PyExc_IndexError;
    if (dynamic_cast<const py::key_error *>(&error)) return PyExc_KeyError;
    if (dynamic_cast<const py::stop_iteration *>(&error)) return PyExc_StopIteration;
    if (dynamic_cast<const py::attribute_error *>(&error)) return PyExc_AttributeError;
    if (dynamic_cast<const py::buffer_error *>(&error)) return PyExc_BufferError;
    if (dynamic_cast<const py::import_error *>(&error)) return PyExc_ImportError;
    if (dynamic_cast<const py::cast_error *>(&error)) return PyExc_RuntimeError;
    if (dynamic_cast<const py::reference_cast_error *>(&error)) return PyExc_RuntimeError;
    return nullptr;
  }
  if (dynamic_cast<const std::bad_alloc *>(&error)) return PyExc_MemoryError;
  if (dynamic_cast<const std::domain_error *>(&error) ||
      dynamic_cast<const std::invalid_argument *>(&error) ||
      dynamic_cast<const std::length_error *>(&error) ||
      dynamic_cast<const std::range_error *>(&error)) {
    return PyExc_ValueError;
  }
  if (dynamic_cast<const std::out_of_range *>(&error)) return PyExc_IndexError;
  if (dynamic_cast<const std::overflow_error *>(&error)) return PyExc_OverflowError;
  return PyExc_RuntimeError;
}

void translate(std::exception_ptr raised) {
  try {
    std::rethrow_exception(raised);
  } catch (const py::error_already_set &) {
    throw;  // a Python exception: the layer restores it
  } catch (const std::exception &error) {
    PyObject *type = pythonTypeOf(error);
    if (type == nullptr) throw;
    setPythonError(type, error.what());
  }
  // Anything else is the layer's ("Caught an unknown exception!").
}

}  // namespace

void registerErrorTranslation() { py::register_local_exception_translator(&translate); }

}  // namespace quorvex_python
