#include "argument_gate.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "python_text.hpp"

namespace quorvex_python {

namespace {

using py::detail::function_call;
using py::detail::function_record;
using Impl = py::handle (*)(function_call &);

// How much of a value's repr a refusal shows.
constexpr std::size_t REPR_LIMIT = 60;

constexpr const char *NOT_INITIALISED =
    "was never initialised: its __init__ has not run (it was made by __new__ or by copy's "
    "reconstruction, or by a subclass whose __init__ does not call super().__init__())";

// A function of the module with the gate in front: its own dispatch and the
// name its refusals give it.
struct Guarded {
  Impl impl;
  // "quorvex.Replay()", "quorvex.Replay.close()", "quorvex.Vector3d.x".
  std::string call;
  // A property's setter: its one argument is "the value".
  bool setter;
};

// Filled at import, under the interpreter lock, and only read afterwards
// (calls run under the lock too). Never freed: the module's functions live
// as long as the interpreter.
std::unordered_map<const function_record *, Guarded> &guardedFunctions() {
  static auto *functions = new std::unordered_map<const function_record *, Guarded>();
  return *functions;
}

std::string qualifiedName(py::handle type) {
  return py::str(type.attr("__module__")).cast<std::string>() + "." +
         py::str(type.attr("__qualname__")).cast<std::string>();
}

std::string shortRepr(py::handle value) {
  std::string shown = py::str(py::repr(value)).cast<std::string>();
  if (shown.size() > REPR_LIMIT) shown = shown.substr(0, REPR_LIMIT - 3) + "...";
  return shown;
}

bool isBoundType(py::handle type) {
  auto *metaclass = py::detail::get_internals().default_metaclass;
  return PyType_Check(type.ptr()) &&
         PyType_IsSubtype(Py_TYPE(type.ptr()), reinterpret_cast<PyTypeObject *>(metaclass));
}

// The bound class whose C++ value an object lacks, or null.
PyTypeObject *missingValue(py::handle value) {
  if (!value || !isBoundType(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))))) {
    return nullptr;
  }
  auto *instance = reinterpret_cast<py::detail::instance *>(value.ptr());
  for (const auto &entry : py::detail::values_and_holders(instance)) {
    if (entry.value_ptr() == nullptr) return entry.type->type;
  }
  return nullptr;
}

// "quorvex.Pose" or "Sub object (a subclass of quorvex.Pose)".
std::string objectOf(py::handle value, PyTypeObject *bound) {
  const py::handle type(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())));
  const std::string boundName = qualifiedName(py::handle(reinterpret_cast<PyObject *>(bound)));
  if (type.ptr() == reinterpret_cast<PyObject *>(bound)) return boundName;
  return qualifiedName(type) + " object (a subclass of " + boundName + ")";
}

// The index of the first NUL character of a str, bytes or bytearray value,
// -1 when it has none (or is no text).
Py_ssize_t nulIndex(py::handle value) {
  PyObject *object = value.ptr();
  if (PyUnicode_Check(object)) {
    const Py_ssize_t found = PyUnicode_FindChar(object, 0, 0, PyUnicode_GetLength(object), 1);
    if (found == -2) {
      PyErr_Clear();
      return -1;
    }
    return found;
  }
  const bool bytes = PyBytes_Check(object);
  if (bytes || PyByteArray_Check(object)) {
    const char *data = bytes ? PyBytes_AS_STRING(object) : PyByteArray_AS_STRING(object);
    const Py_ssize_t size = bytes ? PyBytes_GET_SIZE(object) : PyByteArray_GET_SIZE(object);
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (data[i] == '\0') return i;
    }
  }
  return -1;
}

// "Quorvex error: <where>", for a `where` that does not start so already.
std::string refusalOf(const std::string &where) {
  const std::string prefix = "Quorvex error: ";
  return where.compare(0, prefix.size(), prefix) == 0 ? where : prefix + where;
}

void refuseNul(py::handle value, const std::string &where, const std::string &what) {
  const Py_ssize_t at = nulIndex(value);
  if (at < 0) return;
  throw std::invalid_argument(refusalOf(where) + ": " + what + " holds a NUL character (at index " +
                              std::to_string(at) + " of " + shortRepr(value) +
                              "), which no path, option or name can hold; remove it.");
}

// The bytes a str made by os.fsdecode stands for (it holds surrogates of
// U+DC80..U+DCFF), or null: any other str, or one with another lone
// surrogate, which stays as it is.
py::object fsdecodedBytes(py::handle value) {
  PyObject *object = value.ptr();
  if (!PyUnicode_Check(object) || PyUnicode_KIND(object) == PyUnicode_1BYTE_KIND) return {};
  bool escaped = false;
  const void *data = PyUnicode_DATA(object);
  const int kind = PyUnicode_KIND(object);
  for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(object); i < n && !escaped; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    escaped = c >= 0xdc80 && c <= 0xdcff;
  }
  if (!escaped) return {};
  auto encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(object));
  if (!encoded) PyErr_Clear();
  return encoded;
}

std::string argumentName(const function_record &record, std::size_t index, bool setter) {
  if (setter) return "the value";
  if (index < record.args.size() && record.args[index].name != nullptr &&
      std::string(record.args[index].name) != "self") {
    return std::string("`") + record.args[index].name + "`";
  }
  // Positions as the caller counts them: self is not one.
  return "argument " + std::to_string(record.is_method ? index : index + 1);
}

// The gate: see the header.
py::handle guardedDispatch(function_call &call) {
  const Guarded &guarded = guardedFunctions().at(&call.func);
  const function_record &record = call.func;
  // A constructor's first argument is the value it makes, not an object.
  const std::size_t first = record.is_new_style_constructor || record.is_constructor ? 1 : 0;
  // The bytes handed on in place of a str, held for the call.
  std::vector<py::object> converted;
  for (std::size_t i = first; i < call.args.size(); ++i) {
    const py::handle argument = call.args[i];
    if (!argument) continue;
    if (PyTypeObject *bound = missingValue(argument)) {
      const bool self = i == 0 && record.is_method;
      const std::string what =
          self ? "this " + objectOf(argument, bound)
               : argumentName(record, i, guarded.setter) + ", a " + objectOf(argument, bound) + ",";
      throw py::type_error("Quorvex error: " + guarded.call + ": " + what + " " + NOT_INITIALISED);
    }
    refuseNul(argument, guarded.call, argumentName(record, i, guarded.setter));
    if (py::object bytes = fsdecodedBytes(argument)) {
      call.args[i] = bytes;
      converted.push_back(std::move(bytes));
    }
  }
  return guarded.impl(call);
}

// A second __init__ (or __setstate__) on an object already made: the
// binding layer returns None without a word, leaving the object as it was.
// Refused here, in front of its dispatch (the same for every function of the
// binding layer), naming the class.
PyCFunctionWithKeywords layerDispatch = nullptr;

PyObject *constructorDispatch(PyObject *capsule, PyObject *args, PyObject *kwargs) {
  try {
    const auto *record = static_cast<const function_record *>(
        PyCapsule_GetPointer(capsule, py::detail::get_function_record_capsule_name()));
    PyObject *self = record != nullptr && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0
                         ? PyTuple_GET_ITEM(args, 0)
                         : nullptr;
    auto *scope =
        reinterpret_cast<PyTypeObject *>(record != nullptr ? record->scope.ptr() : nullptr);
    if (self != nullptr && scope != nullptr && PyObject_TypeCheck(self, scope)) {
      const py::detail::type_info *info = py::detail::get_type_info(scope);
      const py::detail::value_and_holder value =
          info == nullptr
              ? py::detail::value_and_holder()
              : reinterpret_cast<py::detail::instance *>(self)->get_value_and_holder(info, false);
      if (value.inst != nullptr && value.instance_registered()) {
        const auto guarded = guardedFunctions().find(record);
        const std::string call = guarded != guardedFunctions().end()
                                     ? guarded->second.call
                                     : qualifiedName(py::handle(record->scope)) + "()";
        const std::string message =
            "Quorvex error: " + call + ": this " + objectOf(self, scope) +
            " is already initialised: __init__ runs once, when an object is made; make a new "
            "object instead";
        PyErr_SetString(PyExc_TypeError, message.c_str());
        return nullptr;
      }
    }
  } catch (const std::exception &error) {
    setPythonError(PyExc_RuntimeError, error.what());
    return nullptr;
  }
  return layerDispatch(capsule, args, kwargs);
}

// The function record behind a native function of the binding layer, or
// null for anything else.
function_record *recordOf(py::handle function) {
  function = py::detail::get_function(function);
  if (!function || !PyCFunction_Check(function.ptr())) return nullptr;
  PyObject *self = PyCFunction_GET_SELF(function.ptr());
  if (self == nullptr || !PyCapsule_CheckExact(self)) return nullptr;
  const auto capsule = py::reinterpret_borrow<py::capsule>(self);
  if (!py::detail::is_function_record_capsule(capsule)) return nullptr;
  return capsule.get_pointer<function_record>();
}

void guardFunction(py::handle function, const std::string &call, bool setter) {
  function_record *head = recordOf(function);
  for (function_record *record = head; record != nullptr; record = record->next) {
    if (record->impl == &guardedDispatch) continue;
    guardedFunctions().emplace(record, Guarded{record->impl, call, setter});
    record->impl = &guardedDispatch;
  }
  // The function object calls its head record's dispatch, read at each call
  // (METH_VARARGS | METH_KEYWORDS: a PyCFunctionWithKeywords).
  const auto dispatch =
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&constructorDispatch));
  if (head != nullptr && head->is_constructor && head->def != nullptr &&
      head->def->ml_meth != dispatch) {
    layerDispatch =
        reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(head->def->ml_meth));
    head->def->ml_meth = dispatch;
  }
}

// Whether the class, or a base below object, defines `name` itself.
bool definesOwn(py::handle type, const char *name) {
  for (const py::handle base : type.attr("__mro__")) {
    if (base.ptr() == reinterpret_cast<PyObject *>(&PyBaseObject_Type)) continue;
    if (PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(base.ptr())->tp_dict, name)) {
      return true;
    }
  }
  return false;
}

// The binding layer makes up a value for an object whose __init__ never ran
// when it converts one (it allocates memory it never constructs). The gate
// refuses such objects as arguments; one nested deeper (an item of a list
// converted by the binding layer) is refused here, without a name.
void *refuseMadeUpValue(std::size_t) {
  throw py::type_error("Quorvex error: an object of the module inside an argument " +
                       std::string(NOT_INITIALISED));
}

// copy.copy and copy.deepcopy of a class without a copy of its own would
// make an object whose __init__ never ran; pickling one would save nothing
// (and at protocols 0 and 1 asks the binding layer's base class for an
// object, which ends the process). The classes present themselves as the package "quorvex", which
// pickle cannot import, so an enumeration refuses pickling too and says what
// to keep instead; its members are immutable values, so a copy is the member.
void refuseCopies(py::handle type) {
  const std::string name = qualifiedName(type);
  const bool enumeration = definesOwn(type, "__entries");
  const std::string instead =
      enumeration ? "; pickle int(member) and make the member again with " + name + "(value)"
                  : "; use the object itself";
  const auto refuse = [name, instead](const char *what) {
    return [name, instead, what](const py::handle &, const py::args &, const py::kwargs &) {
      throw py::type_error("Quorvex error: " + name + " cannot be " + what + instead);
    };
  };
  const py::object scope = py::reinterpret_borrow<py::object>(type);
  if (enumeration) {
    py::setattr(type, "__copy__",
                py::cpp_function([](const py::object &self) { return self; }, py::name("__copy__"),
                                 py::is_method(scope)));
    py::setattr(type, "__deepcopy__",
                py::cpp_function([](const py::object &self, const py::object &) { return self; },
                                 py::name("__deepcopy__"), py::is_method(scope)));
  } else if (!definesOwn(type, "__copy__")) {
    py::setattr(
        type, "__copy__",
        py::cpp_function(refuse("copied (copy.copy)"), py::name("__copy__"), py::is_method(scope)));
    py::setattr(type, "__deepcopy__",
                py::cpp_function(refuse("copied (copy.deepcopy)"), py::name("__deepcopy__"),
                                 py::is_method(scope)));
  }
  for (const char *reduce : {"__reduce_ex__", "__reduce__"}) {
    py::setattr(type, reduce,
                py::cpp_function(refuse("pickled"), py::name(reduce), py::is_method(scope)));
  }
}

class Walk {
 public:
  void module(const py::module_ &module) {
    const std::string prefix = py::str(module.attr("__name__")).cast<std::string>();
    for (const auto &[key, value] : py::reinterpret_borrow<py::dict>(module.attr("__dict__"))) {
      const std::string name = py::str(key).cast<std::string>();
      if (PyModule_Check(value.ptr())) {
        const std::string inner = py::str(value.attr("__name__")).cast<std::string>();
        if (inner.rfind(prefix + ".", 0) == 0)
          this->module(py::reinterpret_borrow<py::module_>(value));
      } else if (isBoundType(value)) {
        type(value);
      } else {
        guardFunction(value, prefix + "." + name + "()", false);
      }
    }
  }

  void type(py::handle type) {
    if (!seen_.insert(type.ptr()).second) return;
    refuseCopies(type);
    auto *typeInfo = py::detail::get_type_info(reinterpret_cast<PyTypeObject *>(type.ptr()));
    if (typeInfo != nullptr) typeInfo->operator_new = &refuseMadeUpValue;
    const std::string prefix = qualifiedName(type);
    const py::dict members =
        py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject *>(type.ptr())->tp_dict);
    for (const auto &[key, value] : members) {
      const std::string name = py::str(key).cast<std::string>();
      if (isBoundType(value)) {
        this->type(value);
      } else if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
        guardFunction(value.attr("fget"), prefix + "." + name, false);
        guardFunction(value.attr("fset"), prefix + "." + name, true);
      } else if (PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type)) {
        guardFunction(value.attr("__func__"), prefix + "." + name + "()", false);
      } else {
        guardFunction(value, name == "__init__" ? prefix + "()" : prefix + "." + name + "()",
                      false);
      }
    }
    iteratorTypes(type);
  }

 private:
  // The classes of a container's views and iterators are made when the
  // first one is handed out: one is handed out here.
  void iteratorTypes(py::handle type) {
    if (!py::hasattr(type, "__iter__")) return;
    py::object container;
    try {
      container = type();
    } catch (py::error_already_set &) {
      return;  // not made without arguments (no container)
    }
    std::vector<py::object> iterables{container};
    for (const char *view : {"keys", "values", "items"}) {
      if (py::hasattr(container, view)) iterables.push_back(container.attr(view)());
    }
    for (const py::object &iterable : iterables) {
      const py::object iterator =
          py::reinterpret_steal<py::object>(PyObject_GetIter(iterable.ptr()));
      if (!iterator) throw py::error_already_set();
      for (const py::handle made : {py::handle(iterable), py::handle(iterator)}) {
        const py::handle madeType(reinterpret_cast<PyObject *>(Py_TYPE(made.ptr())));
        if (isBoundType(madeType)) this->type(madeType);
      }
    }
  }

  std::unordered_set<PyObject *> seen_;
};

}  // namespace

bool uninitialised(py::handle value) { return missingValue(value) != nullptr; }

void checkArgumentValue(py::handle value, const std::string &where, const std::string &what) {
  if (PyTypeObject *bound = missingValue(value)) {
    throw py::type_error(refusalOf(where) + ": " + what + ", a " + objectOf(value, bound) + ", " +
                         NOT_INITIALISED);
  }
  refuseNul(value, where, what);
}

void guardModule(py::module_ &module) { Walk().module(module); }

}  // namespace quorvex_python
