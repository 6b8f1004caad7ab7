// The submodule "calibration": the calibration tool's options record `Args`,
// `run`, and the two functions that tie the record to Python's argparse
// (`define_args` adds one option per visible field to a parser,
// `convert_args` builds a record from the parsed namespace). The path fields
// take what a path is given as (setting_text.hpp), there and in the record;
// a value a field cannot take is refused naming the field and what it takes.
// A tag size not given is None (any number given is a size the run checks).
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <pybind11/eval.h>

#include "argument_types.hpp"
#include "bindings.hpp"
#include "calibcore/utils/stop_check.hpp"
#include "interpreter_lock.hpp"
#include "python_text.hpp"
#include "quorvex/calibration/args.hpp"
#include "quorvex/calibration/run.hpp"
#include "setting_text.hpp"

namespace quorvex_python {

using quorvex::calibration::Args;

namespace calibration_binding {

// Help texts of the visible fields, also their docstrings.
constexpr const char *DATASET_PATH_HELP = "Path to dataset";
constexpr const char *CAM_MODEL_HELP =
    "Camera model, one of: kb2, kb3, kb4, kb18, pinhole, pinhole-radtan4, pinhole-radtan6, "
    "pinhole-radtan8 (default), eucm, ds.Can be a comma-separated list for multi-cam calibration "
    "with different models.";
constexpr const char *PATTERN_TYPE_HELP =
    "Calibration pattern type in the format: aprilgrid-NxM, checkerboard-NxM, circlegrid-NxM "
    "(default aprilgrid-6x6)";
constexpr const char *TAG_SIZE_HELP = "Calibration pattern 'tag' size (meters)";
constexpr const char *OUTPUT_HELP = "Path to output calibration.json (missing folders are made)";
constexpr const char *OPT_CAM_TIME_OFFSET_HELP = "Optimize time camera-IMU offset";
constexpr const char *VISUAL_ONLY_HELP = "Do not calibrate IMU-to-camera extrinsics";
constexpr const char *USE_BASE_CALIBRATION_HELP =
    "If set and calibration.json file exists in the dataset path, then that calibration will be "
    "used as base";
constexpr const char *SHIFT_FRAME_TIMESTAMPS_HELP =
    "Before calibration, add this value (seconds) to every camera frame timestamp (in order to "
    "match camera and IMU clocks)";
constexpr const char *REPORT_PATH_HELP =
    "Save report data to this JSON file (missing folders are made)";

std::string pythonTypeName(const std::string &typeName) {
  if (typeName == "std::string" || typeName == "std::vector<std::string>") return "str";
  if (typeName == "double") return "float";
  if (typeName == "size_t" || typeName == "unsigned") return "int";
  return typeName;
}

// The parser action of every option: it stores the value (a flag its
// constant) and refuses the option given a second time in one parse, naming
// both values, as the project's commands do; argparse keeps the last in
// silence. What was given is kept per namespace, so that a parser may parse
// again.
constexpr const char *GIVEN_ONCE_ACTION = R"(
import argparse
import weakref


class GivenOnce(argparse.Action):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._given = {}

    def __call__(self, parser, namespace, values, option_string=None):
        self._given = {key: entry for key, entry in self._given.items()
                       if entry[0]() is not None}
        earlier = self._given.get(id(namespace))
        if earlier is not None and earlier[0]() is namespace:
            if self.nargs == 0:
                raise argparse.ArgumentError(self, "given twice; give it once")
            raise argparse.ArgumentError(
                self, "given twice (`%s` and `%s`); give it once" % (earlier[1], values))
        try:
            reference = weakref.ref(namespace)
        except TypeError:
            reference = lambda: namespace
        self._given[id(namespace)] = (reference, values)
        setattr(namespace, self.dest, self.const if self.nargs == 0 else values)
)";

py::object givenOnceAction() {
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  scope["__name__"] = "quorvex.calibration";
  py::exec(GIVEN_ONCE_ACTION, scope);
  return scope["GivenOnce"];
}

// Raised by the stop check when a signal handler raised (KeyboardInterrupt
// for Ctrl-C): its exception waits in the interpreter for the call to end.
struct SignalRaised : std::exception {};

// Lets the interpreter run its signal handlers: true when one raised, its
// exception then set. Only the main thread runs them: other threads never
// ask for the lock here (see interpreter_lock.hpp).
bool signalHandlerRaised() {
  if (!onMainThread()) return false;
  py::gil_scoped_acquire gil;
  return PyErr_CheckSignals() != 0;
}

// The signal check between the run's steps, at most every 10 ms (each takes
// the interpreter lock, which a busy Python thread holds for up to its switch
// interval) unless the run asks for it (before it writes, after a tool
// failed).
class SignalCheck {
 public:
  void operator()(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && checked_ && now - lastCheck_ < std::chrono::milliseconds(10)) return;
    checked_ = true;
    lastCheck_ = now;
    if (signalHandlerRaised()) throw SignalRaised();
  }

 private:
  bool checked_ = false;
  std::chrono::steady_clock::time_point lastCheck_;
};

// The run without the interpreter lock, on a copy of the caller's record
// (another thread may read it meanwhile); the copy's updates reach the
// record when the run ends, also when it fails. A signal whose handler raised
// stops the run at its next step and its exception is raised here.
std::string runCalibration(Args &args) {
  Args running = args;
  std::string result;
  bool signalRaised = false;
  std::exception_ptr failure;
  withoutInterpreterLock([&] {
    calibcore::StopCheckScope scope(SignalCheck{});
    try {
      result = quorvex::calibration::runOrThrow(running);
    } catch (const SignalRaised &) {
      signalRaised = true;
    } catch (abi::__forced_unwind &) {
      throw;
    } catch (...) {
      // Ctrl-C in a terminal also ends the ffprobe or ffmpeg a step was
      // waiting for, whose failure may come before any check saw the
      // signal: the interruption is the error then. (Its handler, left to
      // run later, would raise while Python prints the failure, which then
      // loses its traceback.)
      if (signalHandlerRaised())
        signalRaised = true;
      else
        failure = std::current_exception();
    }
  });
  args = running;
  if (signalRaised) throw py::error_already_set();
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace calibration_binding

// One parser option for a record field of C++ type `typeName`.
template <typename T>
void addArgument(py::object parser, const py::object &action, const std::string &typeName,
                 const std::string &name, const std::string &help, bool positional,
                 const T &defaultValue) {
  const std::string option = positional ? name : "--" + name;
  const std::string pyType = calibration_binding::pythonTypeName(typeName);
  std::string text = help;
  if (typeName == "std::vector<std::string>") text += " (comma-separated list)";
  if (pyType == "str" || pyType == "int" || pyType == "float") {
    const py::object type = py::module_::import("builtins").attr(pyType.c_str());
    // A positional option is given once by argparse's own rule.
    if (positional) {
      parser.attr("add_argument")(option, py::arg("help") = text,
                                  py::arg("default") = py::cast(defaultValue),
                                  py::arg("type") = type);
      return;
    }
    parser.attr("add_argument")(option, py::arg("help") = text,
                                py::arg("default") = py::cast(defaultValue), py::arg("type") = type,
                                py::arg("action") = action);
  } else if (pyType == "bool") {
    // store_true's way, by the action.
    parser.attr("add_argument")(
        option, py::arg("help") = text, py::arg("default") = py::bool_(py::cast(defaultValue)),
        py::arg("action") = action, py::arg("nargs") = 0, py::arg("const") = true);
  } else {
    throw std::runtime_error("Unsupported Python type " + pyType);
  }
}

void defineCalibrationArgs(py::object parser) {
  using namespace calibration_binding;
  const Args defaults;
  const py::object action = givenOnceAction();
  addArgument(parser, action, "std::string", "dataset_path", DATASET_PATH_HELP, true,
              defaults.dataset_path);
  addArgument(parser, action, "std::string", "cam_model", CAM_MODEL_HELP, false,
              defaults.cam_model);
  addArgument(parser, action, "std::string", "pattern_type", PATTERN_TYPE_HELP, false,
              defaults.pattern_type);
  addArgument(parser, action, "float", "tag_size", TAG_SIZE_HELP, false, defaults.tag_size);
  addArgument(parser, action, "std::string", "output", OUTPUT_HELP, false, defaults.output);
  addArgument(parser, action, "bool", "opt_cam_time_offset", OPT_CAM_TIME_OFFSET_HELP, false,
              defaults.opt_cam_time_offset);
  addArgument(parser, action, "bool", "visual_only", VISUAL_ONLY_HELP, false, defaults.visual_only);
  addArgument(parser, action, "bool", "use_base_calibration", USE_BASE_CALIBRATION_HELP, false,
              defaults.use_base_calibration);
  addArgument(parser, action, "double", "shift_frame_timestamps_seconds",
              SHIFT_FRAME_TIMESTAMPS_HELP, false, defaults.shift_frame_timestamps_seconds);
  addArgument(parser, action, "std::string", "report_path", REPORT_PATH_HELP, false,
              defaults.report_path);
}

// A record field from a Python value; None for a field that may be left
// empty (a tag size not given).
template <typename T>
struct FieldValue {
  static T convert(py::handle value, const std::string &where, const std::string &what,
                   const std::string &expected) {
    return convertArgument<T>(value, where, what, expected);
  }
};

template <typename T>
struct FieldValue<std::optional<T>> {
  static std::optional<T> convert(py::handle value, const std::string &where,
                                  const std::string &what, const std::string &expected) {
    if (value.is_none()) return std::nullopt;
    return convertArgument<T>(value, where, what, expected);
  }
};

// One attribute of the parsed namespace as a record field.
template <typename T>
T namespaceField(const py::object &ns, const char *name, const char *expected) {
  return FieldValue<T>::convert(ns.attr(name), "quorvex.calibration.convert_args()",
                                std::string("the attribute `") + name + "`", expected);
}

constexpr const char *PATH_VALUE = "a str, bytes or os.PathLike (a path)";

// A path attribute: also bytes or an os.PathLike.
std::string namespacePath(const py::object &ns, const char *name) {
  return pathText(ns.attr(name), "quorvex.calibration.convert_args()",
                  std::string("the attribute `") + name + "`", PATH_VALUE);
}

Args convertCalibrationArgs(py::object ns) {
  Args args;
  args.dataset_path = namespacePath(ns, "dataset_path");
  args.cam_model = namespaceField<std::string>(ns, "cam_model", "str");
  args.pattern_type = namespaceField<std::string>(ns, "pattern_type", "str");
  args.tag_size = namespaceField<std::optional<float>>(ns, "tag_size", "float or None");
  args.output = namespacePath(ns, "output");
  args.opt_cam_time_offset = namespaceField<bool>(ns, "opt_cam_time_offset", "bool");
  args.visual_only = namespaceField<bool>(ns, "visual_only", "bool");
  args.use_base_calibration = namespaceField<bool>(ns, "use_base_calibration", "bool");
  args.shift_frame_timestamps_seconds =
      namespaceField<double>(ns, "shift_frame_timestamps_seconds", "float");
  args.report_path = namespacePath(ns, "report_path");
  return args;
}

std::string fieldWhere(const char *name) {
  return std::string("Quorvex error: quorvex.calibration.Args.") + name;
}

// A path field of the record: read as a str, set as a path is given.
template <typename Class>
void pathField(Class &cls, const char *name, std::string Args::*member, const char *doc) {
  const std::string where = fieldWhere(name);
  cls.def_property(
      name, [member](const Args &self) { return nameText(self.*member); },
      [member, where](Args &self, const py::object &value) {
        self.*member = pathText(value, where, "the value", PATH_VALUE);
      },
      doc);
}

// Any other field: a value that does not convert is refused naming the field
// and what it takes.
template <typename Class, typename Value>
void valueField(Class &cls, const char *name, Value Args::*member, const char *expected,
                const char *doc) {
  const std::string where = fieldWhere(name);
  cls.def_property(
      name,
      [member](const Args &self) -> py::object {
        // Text reads back as the one rule for names gives it.
        if constexpr (std::is_same_v<Value, std::string>) return nameText(self.*member);
        return py::cast(self.*member);
      },
      [member, where, expected](Args &self, const py::object &value) {
        self.*member = FieldValue<Value>::convert(value, where, "the value", expected);
      },
      doc);
}

void registerCalibration(py::module_ &calibration) {
  using namespace calibration_binding;
  // Registered before Args: its signature names the native type.
  // A calibration that stops early raises its reason (RuntimeError).
  calibration.def("run", &runCalibration, "Run calibration");

  py::class_<Args> cls(calibration, "Args", "Calibration arguments");
  valueCopies(cls);
  pathField(cls, "dataset_path", &Args::dataset_path, DATASET_PATH_HELP);
  valueField(cls, "cam_model", &Args::cam_model, "a str", CAM_MODEL_HELP);
  valueField(cls, "pattern_type", &Args::pattern_type, "a str", PATTERN_TYPE_HELP);
  valueField(cls, "tag_size", &Args::tag_size, "a number (float) or None", TAG_SIZE_HELP);
  pathField(cls, "output", &Args::output, OUTPUT_HELP);
  valueField(cls, "opt_cam_time_offset", &Args::opt_cam_time_offset, "a bool",
             OPT_CAM_TIME_OFFSET_HELP);
  valueField(cls, "visual_only", &Args::visual_only, "a bool", VISUAL_ONLY_HELP);
  valueField(cls, "use_base_calibration", &Args::use_base_calibration, "a bool",
             USE_BASE_CALIBRATION_HELP);
  valueField(cls, "shift_frame_timestamps_seconds", &Args::shift_frame_timestamps_seconds,
             "a number of seconds (float)", SHIFT_FRAME_TIMESTAMPS_HELP);
  pathField(cls, "report_path", &Args::report_path, REPORT_PATH_HELP);

  calibration.def("define_args", &defineCalibrationArgs);
  calibration.def("convert_args", &convertCalibrationArgs);
}

}  // namespace quorvex_python
