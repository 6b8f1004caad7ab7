/*
 * Converts between the module's byte strings and Python text without refusing bytes that are not
 * UTF-8, and raises Python errors whose messages may hold such bytes. All of it calls the C API
 * directly, so the interpreter lock must be held throughout.
 */
#include "python_text.hpp"

#include <cstring>

namespace quorvex_python {

py::str nameText(const std::string &name) {
  PyObject *text =
      PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (text == nullptr) throw py::error_already_set();
  // The decoder returned a new reference; stealing it hands that one over, where borrowing would
  // leak it.
  return py::reinterpret_steal<py::str>(text);
}

py::str shownText(const std::string &text) {
  PyObject *shown =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
  if (shown == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(shown);
}

std::string messageBytes(py::handle text) {
  for (const char *errors : {"surrogateescape", "backslashreplace"}) {
    const auto encoded =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", errors));
    if (encoded) {
      return std::string(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()));
    }
    PyErr_Clear();
  }
  throw py::error_already_set();
}

void setPythonError(PyObject *type, const char *message) {
  // An error already set becomes the new one's cause, as pybind11 chains it.
  PyObject *causeType = nullptr, *cause = nullptr, *causeTraceback = nullptr;
  // Fetching also clears the error indicator, so the decoding below runs with no error pending.
  PyErr_Fetch(&causeType, &cause, &causeTraceback);
  PyObject *text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)),
                                        "backslashreplace");
  if (text == nullptr) {
    // Out of memory: that error is the one raised.
    Py_XDECREF(causeType);
    Py_XDECREF(cause);
    Py_XDECREF(causeTraceback);
    return;
  }
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  if (causeType == nullptr) return;
  PyErr_NormalizeException(&causeType, &cause, &causeTraceback);
  if (causeTraceback != nullptr) PyException_SetTraceback(cause, causeTraceback);
  PyObject *errorType = nullptr, *error = nullptr, *errorTraceback = nullptr;
  PyErr_Fetch(&errorType, &error, &errorTraceback);
  PyErr_NormalizeException(&errorType, &error, &errorTraceback);
  // Setting the cause and setting the context each steal a reference, and the fetch supplied only
  // one.
  Py_INCREF(cause);
  PyException_SetCause(error, cause);
  PyException_SetContext(error, cause);
  PyErr_Restore(errorType, error, errorTraceback);
  Py_DECREF(causeType);
  Py_XDECREF(causeTraceback);
}

}  // namespace quorvex_python
