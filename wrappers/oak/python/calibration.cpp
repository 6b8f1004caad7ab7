// The submodule "calibration": the calibration tool's options record `Args`,
// `run`, and the two functions that tie the record to Python's argparse
// (`define_args` adds one option per visible field to a parser,
// `convert_args` builds a record from the parsed namespace).
#include <stdexcept>
#include <string>

#include "argument_types.hpp"
#include "bindings.hpp"
#include "quorvex/calibration/args.hpp"
#include "quorvex/calibration/run.hpp"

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
constexpr const char *OUTPUT_HELP = "Path to output calibration.json (parent folder must exist)";
constexpr const char *OPT_CAM_TIME_OFFSET_HELP = "Optimize time camera-IMU offset";
constexpr const char *VISUAL_ONLY_HELP = "Do not calibrate IMU-to-camera extrinsics";
constexpr const char *USE_BASE_CALIBRATION_HELP =
    "If set and calibration.json file exists in the dataset path, then that calibration will be "
    "used as base";
constexpr const char *SHIFT_FRAME_TIMESTAMPS_HELP =
    "Before calibration, add this value (seconds) to every camera frame timestamp (in order to "
    "match camera and IMU clocks)";
constexpr const char *REPORT_PATH_HELP =
    "Save report data to this JSON file (parent folder must exist)";

std::string pythonTypeName(const std::string &typeName) {
  if (typeName == "std::string" || typeName == "std::vector<std::string>") return "str";
  if (typeName == "double") return "float";
  if (typeName == "size_t" || typeName == "unsigned") return "int";
  return typeName;
}

}  // namespace calibration_binding

// One parser option for a record field of C++ type `typeName`.
template <typename T>
void addArgument(py::object parser, const std::string &typeName, const std::string &name,
                 const std::string &help, bool positional, const T &defaultValue) {
  const std::string option = positional ? name : "--" + name;
  const std::string pyType = calibration_binding::pythonTypeName(typeName);
  std::string text = help;
  if (typeName == "std::vector<std::string>") text += " (comma-separated list)";
  if (pyType == "str" || pyType == "int" || pyType == "float") {
    parser.attr("add_argument")(option, py::arg("help") = text,
                                py::arg("default") = py::cast(defaultValue),
                                py::arg("type") = py::module_::import("builtins").attr(pyType.c_str()));
  } else if (pyType == "bool") {
    parser.attr("add_argument")(option, py::arg("help") = text,
                                py::arg("default") = py::bool_(py::cast(defaultValue)),
                                py::arg("action") = "store_true");
  } else {
    throw std::runtime_error("Unsupported Python type " + pyType);
  }
}

void defineCalibrationArgs(py::object parser) {
  using namespace calibration_binding;
  const Args defaults;
  addArgument(parser, "std::string", "dataset_path", DATASET_PATH_HELP, true,
              defaults.dataset_path);
  addArgument(parser, "std::string", "cam_model", CAM_MODEL_HELP, false, defaults.cam_model);
  addArgument(parser, "std::string", "pattern_type", PATTERN_TYPE_HELP, false,
              defaults.pattern_type);
  addArgument(parser, "float", "tag_size", TAG_SIZE_HELP, false, defaults.tag_size);
  addArgument(parser, "std::string", "output", OUTPUT_HELP, false, defaults.output);
  addArgument(parser, "bool", "opt_cam_time_offset", OPT_CAM_TIME_OFFSET_HELP, false,
              defaults.opt_cam_time_offset);
  addArgument(parser, "bool", "visual_only", VISUAL_ONLY_HELP, false, defaults.visual_only);
  addArgument(parser, "bool", "use_base_calibration", USE_BASE_CALIBRATION_HELP, false,
              defaults.use_base_calibration);
  addArgument(parser, "double", "shift_frame_timestamps_seconds", SHIFT_FRAME_TIMESTAMPS_HELP,
              false, defaults.shift_frame_timestamps_seconds);
  addArgument(parser, "std::string", "report_path", REPORT_PATH_HELP, false, defaults.report_path);
}

// One attribute of the parsed namespace as a record field.
template <typename T>
T namespaceField(const py::object &ns, const char *name, const char *expected) {
  return convertArgument<T>(ns.attr(name), "quorvex.calibration.convert_args()",
                            std::string("the attribute `") + name + "`", expected);
}

Args convertCalibrationArgs(py::object ns) {
  Args args;
  args.dataset_path = namespaceField<std::string>(ns, "dataset_path", "str");
  args.cam_model = namespaceField<std::string>(ns, "cam_model", "str");
  args.pattern_type = namespaceField<std::string>(ns, "pattern_type", "str");
  args.tag_size = namespaceField<float>(ns, "tag_size", "float");
  args.output = namespaceField<std::string>(ns, "output", "str");
  args.opt_cam_time_offset = namespaceField<bool>(ns, "opt_cam_time_offset", "bool");
  args.visual_only = namespaceField<bool>(ns, "visual_only", "bool");
  args.use_base_calibration = namespaceField<bool>(ns, "use_base_calibration", "bool");
  args.shift_frame_timestamps_seconds =
      namespaceField<double>(ns, "shift_frame_timestamps_seconds", "float");
  args.report_path = namespaceField<std::string>(ns, "report_path", "str");
  return args;
}

void registerCalibration(py::module_ &calibration) {
  using namespace calibration_binding;
  // Registered before Args: its signature names the native type.
  // A calibration that stops early raises its reason (RuntimeError).
  calibration.def(
      "run", [](Args &args) { return quorvex::calibration::runOrThrow(args); }, "Run calibration");

  py::class_<Args> cls(calibration, "Args", "Calibration arguments");
  cls.def_readwrite("dataset_path", &Args::dataset_path, DATASET_PATH_HELP)
      .def_readwrite("cam_model", &Args::cam_model, CAM_MODEL_HELP)
      .def_readwrite("pattern_type", &Args::pattern_type, PATTERN_TYPE_HELP)
      .def_readwrite("tag_size", &Args::tag_size, TAG_SIZE_HELP)
      .def_readwrite("output", &Args::output, OUTPUT_HELP)
      .def_readwrite("opt_cam_time_offset", &Args::opt_cam_time_offset, OPT_CAM_TIME_OFFSET_HELP)
      .def_readwrite("visual_only", &Args::visual_only, VISUAL_ONLY_HELP)
      .def_readwrite("use_base_calibration", &Args::use_base_calibration,
                     USE_BASE_CALIBRATION_HELP)
      .def_readwrite("shift_frame_timestamps_seconds", &Args::shift_frame_timestamps_seconds,
                     SHIFT_FRAME_TIMESTAMPS_HELP)
      .def_readwrite("report_path", &Args::report_path, REPORT_PATH_HELP);

  calibration.def("define_args", &defineCalibrationArgs);
  calibration.def("convert_args", &convertCalibrationArgs);
}

}  // namespace quorvex_python
