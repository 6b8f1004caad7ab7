// depthai.Configuration, the Python face of the plug-in configuration, with
// the containers of its two container fields (StringVector, StringStringMap,
// both in the top level). update, the keyword constructor and asDict work
// through Python attribute access, so every value goes through the
// attribute's own conversion, whose refusal names the field, what it takes
// and the value given. Text fields (the paths among them) take what a path
// is given as, and internalParameters' values what a setting's value is
// (setting_text.hpp): bytes that are no UTF-8 are kept as they are and read
// back as os.fsdecode gives them (python_text.hpp), as the containers'
// items are (text_containers.hpp).
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl_bind.h>

#include "argument_types.hpp"
#include "bindings.hpp"
#include "parameters/parameter_reader.hpp"
#include "plugin/configuration.hpp"
#include "plugin/device_pipeline.hpp"
#include "python_text.hpp"
#include "setting_text.hpp"
#include "text_containers.hpp"
#include "util/logging.hpp"

namespace quorvex_python {

namespace {

using Configuration = quorvex::daiPlugin::Configuration;
using StringVector = std::vector<std::string>;
using StringStringMap = std::map<std::string, std::string>;

constexpr const char *CLASS_NAME = "quorvex.depthai.Configuration";

// What a field of each type takes, as its refusal says.
template <typename Value>
const char *expectedOf();
template <>
const char *expectedOf<bool>() {
  return "a bool";
}
template <>
const char *expectedOf<unsigned>() {
  return "an int of 0 ... 4294967295";
}
template <>
const char *expectedOf<int>() {
  return "an int of -2147483648 ... 2147483647";
}
template <>
const char *expectedOf<std::string>() {
  return "a str, bytes or os.PathLike";
}
template <>
const char *expectedOf<StringVector>() {
  return "an iterable of str";
}
template <>
const char *expectedOf<StringStringMap>() {
  return "a dict of str keys";
}

// The plug-in's rule for a field's values: why one cannot be used, or "".
template <typename Value>
struct ValueRule {
  using Problem = std::string (*)(const char *field, Value value);
};

// A field's value as Python reads it: text as a name.
template <typename Value>
Value fieldResult(const Value &value) {
  return value;
}
py::str fieldResult(const std::string &value) { return nameText(value); }

template <typename Value>
Value fieldValue(const py::object &value, const std::string &field) {
  return convertArgument<Value>(value, CLASS_NAME, field, expectedOf<Value>());
}
template <>
std::string fieldValue<std::string>(const py::object &value, const std::string &field) {
  return pathText(value, CLASS_NAME, field, expectedOf<std::string>());
}

// A plain field, in the order asDict reports it; a value of its type that
// the plug-in's `rule` refuses is a ValueError.
template <typename Value>
void plainField(py::class_<Configuration> &cls, std::vector<std::string> &names, const char *name,
                Value Configuration::*member, const char *doc = "",
                typename ValueRule<Value>::Problem rule = nullptr) {
  const std::string field = name;
  cls.def_property(
      name, [member](const Configuration &self) { return fieldResult(self.*member); },
      [member, field, rule](Configuration &self, const py::object &value) {
        const Value converted = fieldValue<Value>(value, field);
        const std::string problem = rule ? rule(field.c_str(), converted) : "";
        if (!problem.empty()) throw py::value_error(std::string(CLASS_NAME) + ": " + problem);
        self.*member = converted;
      },
      doc);
  names.emplace_back(name);
}

// The device keeps every Nth gray frame for SLAM: an N below 1 keeps none
// (its script divides by N).
std::string keyframeIntervalProblem(const char *field, int every) {
  if (every >= 1) return "";
  return util::formatString("%s must be 1 or more (every Nth frame), not %d", field, every);
}

// The sets the plug-in itself names; the engine knows its presets by digest
// only, so these are the names a refusal can list.
constexpr const char *PLUGIN_PARAMETER_SETS =
    "wrapper-base, oak-d, live, fast-vio, low-latency, relocalization, april-tags and none";

// A name the engine would refuse only when a session starts.
void checkParameterSets(const StringVector &names) {
  for (const std::string &name : names) {
    if (isParameterSetName(name)) continue;
    throw py::value_error(std::string(CLASS_NAME) + ": parameterSets entry `" + name +
                          "` is no parameter set of the engine; the plug-in's own are " +
                          PLUGIN_PARAMETER_SETS);
  }
}

// Text holding a NUL inside a dict, list or tuple given for a container
// field, and a dict value that is no setting's value, refused by name: the
// conversion would only say that the value is not of the field's type (its
// own refusal is swallowed).
void checkItemText(const py::object &value, const std::string &field) {
  const std::string where = std::string(CLASS_NAME) + "." + field;
  if (py::isinstance<py::dict>(value)) {
    for (const auto &[key, item] : py::reinterpret_borrow<py::dict>(value)) {
      const auto name = convertArgument<std::string>(key, where, "a key", "str");
      settingText(item, where, "the value of " + name, name);
    }
  } else if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    for (const py::handle item : value) checkArgumentValue(item, where, "an item");
  }
}

// A container field: read as a view into the record (which it keeps alive),
// assigned as a copy that `check` (when given) accepts.
template <typename Value>
void containerField(py::class_<Configuration> &cls, const char *name, Value Configuration::*member,
                    const char *doc, void (*check)(const Value &) = nullptr) {
  const std::string field = name;
  cls.def_property(
      name, [member](Configuration &self) -> Value & { return self.*member; },
      [member, field, check](Configuration &self, const py::object &value) {
        // A class's caster loads None as a null value, which it cannot hand out.
        if (value.is_none()) throw argumentTypeError(CLASS_NAME, field, expectedOf<Value>(), value);
        checkItemText(value, field);
        Value converted = convertArgument<Value>(value, CLASS_NAME, field, expectedOf<Value>());
        if (check) check(converted);
        self.*member = std::move(converted);
      },
      doc);
}

void updateConfigurationFromKwargs(const py::object &self, const py::kwargs &kwargs) {
  for (const auto &[key, value] : kwargs) {
    py::setattr(self, py::str(key), value);
  }
}

StringStringMap dictToStringMap(const py::dict &dict) {
  StringStringMap map;
  for (const auto &[key, value] : dict) {
    const auto text =
        convertArgument<std::string>(key, "quorvex.StringStringMap()", "a key", "str");
    map[text] = settingText(value, "quorvex.StringStringMap()", "the value of " + text, text);
  }
  return map;
}

const char *const kAprilTagPathDoc =
    "Path to .json file with AprilTag information. AprilTag detection is enabled when not empty. "
    "For the file format see: README.md#apriltag-description-file. Note: sets useSlam=true";

}  // namespace

void registerDepthaiConfiguration(py::module_ &depthai, py::module_ &topLevel) {
  // Its text (paths, names) is bytes: bytes that are no UTF-8 are kept and
  // read back as os.fsdecode gives them.
  py::class_<Configuration> cls(depthai, "Configuration",
                                "Plugin and Quorvex VIO SDK configuration variables.");
  cls.def(py::init<>());
  valueCopies(cls);

  std::vector<std::string> names;
  plainField(cls, names, "useStereo", &Configuration::useStereo,
             "Use stereo vision. Set to false for monocular mode (i.e., using one camera only).");
  plainField(cls, names, "useSlam", &Configuration::useSlam, "Enable the SLAM module");
  plainField(cls, names, "lowLatency", &Configuration::lowLatency,
             "When enabled, outputs pose at very low latency on every IMU sample instead of "
             "camera frame");
  plainField(cls, names, "useGrayDepth", &Configuration::useGrayDepth,
             "Use one gray frame and depth for tracking");
  plainField(cls, names, "mapSavePath", &Configuration::mapSavePath,
             "SLAM map is serialized to this path. Supported outputs types: .ply, .csv and .pcd "
             "(point cloud), and .bin (Quorvex SLAM map). NOTE: requires useSlam=true.",
             quorvex::daiPlugin::singleLineProblem);
  plainField(cls, names, "mapLoadPath", &Configuration::mapLoadPath,
             "Load existing SLAM map (.bin format required), enables relocalizatin mode. NOTE: "
             "requires useSlam=true.",
             quorvex::daiPlugin::singleLineProblem);
  plainField(cls, names, "useVioAutoExposure", &Configuration::useVioAutoExposure,
             "Enable Quorvex auto exposure which optimizes exposure parameters for VIO "
             "performance (BETA)");
  plainField(cls, names, "aprilTagPath", &Configuration::aprilTagPath, kAprilTagPathDoc,
             quorvex::daiPlugin::singleLineProblem);
  plainField(cls, names, "useFeatureTracker", &Configuration::useFeatureTracker,
             "Use Movidius VPU-accelelerated feature tracking");
  plainField(cls, names, "fastVio", &Configuration::fastVio, "Use more light-weight VIO settings");
  plainField(cls, names, "forceRectified", &Configuration::forceRectified);
  plainField(cls, names, "forceUnrectified", &Configuration::forceUnrectified);
  plainField(cls, names, "useColor", &Configuration::useColor,
             "Use DepthAI color camera for tracking. Only supported for OAK-D series 2.");
  plainField(cls, names, "useColorStereoCameras", &Configuration::useColorStereoCameras,
             "When device has stereo color cameras");
  plainField(cls, names, "useEncodedVideo", &Configuration::useEncodedVideo,
             "Encode stereo camera video on the OAK-D device, cannot be used for live tracking");
  plainField(cls, names, "meshRectification", &Configuration::meshRectification, "DEPRECATED");
  plainField(cls, names, "depthScaleCorrection", &Configuration::depthScaleCorrection,
             "DEPRECATED");
  plainField(cls, names, "extendedDisparity", &Configuration::extendedDisparity,
             "Use DepthAI extended disparity mode");
  plainField(cls, names, "fastImu", &Configuration::fastImu);
  plainField(cls, names, "useReaderThread", &Configuration::useReaderThread, "DEPRECATED");
  plainField(cls, names, "imuFrequencyHz", &Configuration::imuFrequencyHz,
             "DEPRECATED, use accFrequencyHz and gyroFrequencyHz instead");
  plainField(cls, names, "accFrequencyHz", &Configuration::accFrequencyHz);
  plainField(cls, names, "gyroFrequencyHz", &Configuration::gyroFrequencyHz);
  plainField(cls, names, "keyframeCandidateEveryNthFrame",
             &Configuration::keyframeCandidateEveryNthFrame,
             "When ``useSlam = True``, ``useFeatureTracker = True`` and "
             "``keyframeCandidateEveryNthFrame > 0``, a mono gray image is captured every N "
             "frames for SLAM.",
             keyframeIntervalProblem);
  plainField(cls, names, "ensureSufficientUsbSpeed", &Configuration::ensureSufficientUsbSpeed);
  plainField(cls, names, "silenceUsbWarnings", &Configuration::silenceUsbWarnings);
  plainField(cls, names, "monoQueueSize", &Configuration::monoQueueSize, "",
             quorvex::daiPlugin::queueSizeProblem);
  plainField(cls, names, "depthQueueSize", &Configuration::depthQueueSize, "",
             quorvex::daiPlugin::queueSizeProblem);
  plainField(cls, names, "imuQueueSize", &Configuration::imuQueueSize, "",
             quorvex::daiPlugin::queueSizeProblem);
  plainField(cls, names, "inputResolution", &Configuration::inputResolution, "",
             quorvex::daiPlugin::inputResolutionProblem);
  plainField(cls, names, "recordingFolder", &Configuration::recordingFolder);
  plainField(cls, names, "recordingOnly", &Configuration::recordingOnly,
             "Disables VIO and only records session when recordingFolder is set.");
  plainField(cls, names, "disableCameras", &Configuration::disableCameras,
             "Disables cameras + VIO, only useful for recording.");

  cls.def_property(
      "imuToGnss",
      [](const Configuration &self) -> py::object {
        if (!self.imuToGnss) return py::none();
        return py::cast(*self.imuToGnss);
      },
      [](Configuration &self, const py::object &value) {
        // The field is optional: None clears it.
        if (value.is_none()) {
          self.imuToGnss.reset();
          return;
        }
        const auto offset = convertArgument<quorvex::Vector3d>(value, CLASS_NAME, "imuToGnss",
                                                               "a quorvex.Vector3d or None");
        const std::string problem = quorvex::daiPlugin::imuToGnssProblem(offset);
        if (!problem.empty()) throw py::value_error(std::string(CLASS_NAME) + ": " + problem);
        // A new vector: records copied earlier keep the offset they had.
        self.imuToGnss = std::make_shared<quorvex::Vector3d>(offset);
      },
      ":class:`.Vector3d`: (Optional) When using GNSS, translation offset from IMU to GNSS "
      "position/antenna");

  containerField(cls, "parameterSets", &Configuration::parameterSets,
                 "Parameter sets used, use append unless you really know what you are doing",
                 checkParameterSets);
  auto stringVector =
      py::bind_vector<StringVector>(topLevel, "StringVector", py::module_local(true));
  checkedListItems(stringVector, "quorvex.StringVector", "str");
  textItemAccess(stringVector);
  valueCopies(stringVector);
  py::implicitly_convertible<py::iterable, StringVector>();

  containerField(cls, "internalParameters", &Configuration::internalParameters,
                 "Internal SDK parameters (key-value pairs converted to string-string). A key "
                 "given here replaces the value the plugin would set. Not safe for unsanitized "
                 "user input");
  auto stringMap =
      py::bind_map<StringStringMap>(topLevel, "StringStringMap", py::module_local(true));
  stringMap.def(py::init(&dictToStringMap));
  // After the layer's own (str values): any other setting's value.
  stringMap.def(
      "__setitem__", [](StringStringMap &map, const std::string &key, const py::object &value) {
        map[key] =
            settingText(value, "quorvex.StringStringMap.__setitem__()", "the value of " + key, key);
      });
  textItemAccess(stringMap);
  valueCopies(stringMap);
  py::implicitly_convertible<py::dict, StringStringMap>();

  cls.def("update", &updateConfigurationFromKwargs,
          "Update the contents of this object with kwargs corresponding to a subset of the "
          "member names");
  cls.def(py::init([](const py::kwargs &kwargs) {
    Configuration record;
    // A view of the record that does not own it: the class's own update
    // fills it through the attribute setters, and nothing keeps the view.
    py::object view = py::cast(&record, py::return_value_policy::reference);
    view.attr("update")(**py::dict(kwargs));
    return record;
  }));
  cls.def(
      "asDict",
      [names](const py::object &self) {
        py::dict dict;
        for (const std::string &name : names) dict[py::str(name)] = self.attr(name.c_str());
        return dict;
      },
      "Dictionary representation of this configuration.");
}

}  // namespace quorvex_python
