#include "setting_text.hpp"

#include "argument_gate.hpp"
#include "argument_types.hpp"
#include "parameters/parameter_reflection.hpp"
#include "plugin/setting_yaml.hpp"

namespace quorvex_python {

namespace {

constexpr const char *SETTING_VALUE =
    "text (a str, bytes or os.PathLike), a bool, a number, or a list of them";

bool isPathLike(py::handle value) {
  return !isText(value) && py::hasattr(py::type::handle_of(value), "__fspath__");
}

// Whether str() of the value is its own text, not object's fallback to the
// repr (int, float and bool fall back too, and are numbers).
bool hasOwnText(py::handle value) {
  PyObject *object = value.ptr();
  return PyBool_Check(object) || PyLong_Check(object) || PyFloat_Check(object) ||
         Py_TYPE(object)->tp_str != PyBaseObject_Type.tp_str;
}

// A bool, a number or an object with a str() of its own, as str() writes it.
std::string scalarText(py::handle value, const std::string &where, const std::string &what) {
  if (isText(value) || isPathLike(value)) return pathText(value, where, what, SETTING_VALUE);
  if (PyDict_Check(value.ptr()) || !hasOwnText(value)) {
    throw argumentTypeError(where, what, SETTING_VALUE, value);
  }
  return textBytes(py::str(value), where, what);
}

// A list as YAML writes it, each item read back as exactly its text.
std::string listText(py::handle list, const std::string &where, const std::string &what) {
  // A list that holds itself ends at Python's recursion limit, as its str().
  if (Py_EnterRecursiveCall(" while writing a list as a setting's value") != 0) {
    throw py::error_already_set();
  }
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  std::string text = "[";
  const std::string itemWhat = "an item of " + what;
  for (const py::handle item : py::reinterpret_borrow<py::iterable>(list)) {
    if (text.size() > 1) text += ", ";
    checkArgumentValue(item, where, itemWhat);
    if (PyList_Check(item.ptr()) || PyTuple_Check(item.ptr())) {
      text += listText(item, where, itemWhat);
    } else {
      text += quorvex::daiPlugin::yamlScalar(scalarText(item, where, itemWhat));
    }
  }
  return text + "]";
}

}  // namespace

std::string pathText(py::handle value, const std::string &where, const std::string &what,
                     const std::string &expected) {
  checkArgumentValue(value, where, what);
  if (isText(value)) return textBytes(value, where, what);
  if (!isPathLike(value)) throw argumentTypeError(where, what, expected, value);
  const auto path = py::reinterpret_steal<py::object>(PyOS_FSPath(value.ptr()));
  if (!path) throw py::error_already_set();
  checkArgumentValue(path, where, what);
  return textBytes(path, where, what);
}

std::string settingText(py::handle value, const std::string &where, const std::string &what,
                        const std::string &key) {
  checkArgumentValue(value, where, what);
  const parameters::ParameterInfo *parameter = parameters::findParameter(key);
  // A setting that takes text (a path, a name) never means True or False:
  // written as "True", it would name a file nobody asked for.
  if (isBool(value) && parameter && parameter->type == parameters::ParameterType::String) {
    throw argumentTypeError(
        where, what, "text (a str, bytes or os.PathLike), as `" + key + "` takes text", value);
  }
  if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) {
    return scalarText(value, where, what);
  }
  // Written as text, a list would be the value of a setting that takes one.
  if (parameter && !quorvex::daiPlugin::takesList(key)) {
    throw argumentTypeError(
        where, what, "one value (text, a bool or a number), as `" + key + "` takes no list", value);
  }
  return listText(value, where, what);
}

}  // namespace quorvex_python
