/*
 * Sorts Python values by type, turns text into bytes and builds the TypeError for a value that
 * does not fit. The error is returned, not thrown, so the caller writes the throw. textBytes
 * expects a value that isText accepts, since it treats whatever is neither bytes nor bytearray as
 * a str.
 */
#include "argument_types.hpp"

#include <cstring>

namespace quorvex_python {

namespace {

constexpr std::size_t REPR_LIMIT = 60;

}  // namespace

py::type_error argumentTypeError(const std::string &where, const std::string &what,
                                 const std::string &expected, py::handle value) {
  std::string shown = py::str(py::repr(value)).cast<std::string>();
  // A repr of 75 bytes becomes its first 57 and three dots, 60 in all; one of exactly 60 stays
  // whole.
  if (shown.size() > REPR_LIMIT) shown = shown.substr(0, REPR_LIMIT - 3) + "...";
  const std::string type = py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
  return py::type_error(where + ": " + what + " must be " + expected + ", not " + type + " " +
                        shown);
}

bool isBool(py::handle value) {
  if (PyBool_Check(value.ptr())) return true;
  // numpy's bool type, named as the binding layer's own bool check names it.
  const char *name = Py_TYPE(value.ptr())->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

bool isText(py::handle value) {
  PyObject *object = value.ptr();
  return PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object);
}

std::string textBytes(py::handle text, const std::string &where, const std::string &what) {
  PyObject *object = text.ptr();
  if (PyBytes_Check(object)) {
    return std::string(PyBytes_AS_STRING(object), PyBytes_GET_SIZE(object));
  }
  if (PyByteArray_Check(object)) {
    return std::string(PyByteArray_AS_STRING(object), PyByteArray_GET_SIZE(object));
  }
  // The encoder returns a new reference, or null with a Python error set; stealing it releases it
  // on each way out.
  const auto encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(object));
  if (!encoded) {
    // A lone surrogate that os.fsdecode never makes.
    PyErr_Clear();
    throw py::value_error(where + ": " + what + " holds characters that no file name can hold");
  }
  // The encoded object is a bytes, so this second call ends in the first branch.
  return textBytes(encoded, where, what);
}

}  // namespace quorvex_python
