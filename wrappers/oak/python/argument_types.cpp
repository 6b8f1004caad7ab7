#include "argument_types.hpp"

#include <cstring>

namespace quorvex_python {

namespace {

constexpr std::size_t REPR_LIMIT = 60;

}  // namespace

py::type_error argumentTypeError(const std::string &where, const std::string &what,
                                 const std::string &expected, py::handle value) {
  std::string shown = py::str(py::repr(value)).cast<std::string>();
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

}  // namespace quorvex_python
