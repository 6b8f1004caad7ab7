// The entry of the extension module quorvex_native: the interpreter check,
// the module object and the registration sequence that presents every class
// under the package name "quorvex".
#include <Python.h>

#include <exception>
#include <string>

#include "argument_gate.hpp"
#include "bindings.hpp"
#include "error_notes.hpp"
#include "error_translation.hpp"
#include "interpreter_lock.hpp"
#include "python_text.hpp"
#include "python_version.hpp"
#include "quorvex/bitmap.hpp"
#include "quorvex/output.hpp"

namespace quorvex_python {

void registerEnums(py::module_ &scope) {
  using quorvex::ColorFormat;
  using quorvex::GnssVioOutputStatus;
  using quorvex::TrackingStatus;
  // Members stay inside their enumeration (no export into the module).
  py::enum_<TrackingStatus>(scope, "TrackingStatus")
      .value("INIT", TrackingStatus::INIT)
      .value("TRACKING", TrackingStatus::TRACKING)
      .value("LOST_TRACKING", TrackingStatus::LOST_TRACKING);
  py::enum_<GnssVioOutputStatus>(scope, "GnssVioOutputStatus")
      .value("VIO", GnssVioOutputStatus::VIO)
      .value("GNSS", GnssVioOutputStatus::GNSS)
      .value("VPS", GnssVioOutputStatus::VPS);
  py::enum_<ColorFormat>(scope, "ColorFormat")
      .value("NONE", ColorFormat::NONE)
      .value("GRAY", ColorFormat::GRAY)
      .value("RGB", ColorFormat::RGB)
      .value("RGBA", ColorFormat::RGBA)
      .value("GRAY16", ColorFormat::GRAY16);
}

namespace {

// The module body. Classes and submodules take their names from the scope's
// __name__ when they are registered, so it reads "quorvex" meanwhile.
void initializeModule(py::module_ &module) {
  const py::object moduleName = module.attr("__name__");
  module.attr("__name__") = "quorvex";
  rememberMainThread();
  registerErrorNotes();
  registerErrorTranslation();
  registerEnums(module);
  registerCoreValues(module);
  registerGnssVioOutput(module);
  registerFeaturesAndCameras(module);
  registerVioOutput(module);
  registerImages(module);
  registerReplay(module);
  py::module_ mapping = module.def_submodule("mapping");
  registerMapping(mapping);
  py::module_ calibration = module.def_submodule("calibration");
  registerCalibration(calibration);
  py::module_ depthai = module.def_submodule("depthai");
  registerDepthai(depthai, module);
  // Last: it covers every function registered above.
  guardModule(module);
  module.attr("__name__") = moduleName;
}

PyModuleDef moduleDefinition;

}  // namespace

}  // namespace quorvex_python

extern "C" PYBIND11_EXPORT PyObject *PyInit_quorvex_native() {
  namespace py = pybind11;
  const std::string builtVersion =
      PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
  const char *interpreterVersion = Py_GetVersion();
  if (!quorvex_python::pythonVersionMatches(builtVersion, interpreterVersion)) {
    const std::string message =
        quorvex_python::pythonVersionMismatchMessage(builtVersion, interpreterVersion);
    PyErr_SetString(PyExc_ImportError, message.c_str());
    return nullptr;
  }
  py::detail::get_internals();
  auto module = py::module_::create_extension_module("quorvex_native", nullptr,
                                                     &quorvex_python::moduleDefinition);
  try {
    quorvex_python::initializeModule(module);
    // create_extension_module returned a borrowed handle over the new
    // reference, which this return hands to the interpreter.
    return module.ptr();
  } catch (py::error_already_set &error) {
    // Ctrl-C while the module starts is the interruption, not a failed import.
    if (error.matches(PyExc_KeyboardInterrupt)) {
      error.restore();
      return nullptr;
    }
    py::raise_from(error, PyExc_ImportError, "initialization failed");
    return nullptr;
  } catch (const std::exception &error) {
    quorvex_python::setPythonError(PyExc_ImportError, error.what());
    return nullptr;
  }
}
