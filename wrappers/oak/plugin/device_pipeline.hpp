// The plug-in's device graph: given a depthai pipeline object of the caller,
// Pipeline adds the nodes that VIO needs (IMU, cameras, stereo depth, feature
// tracker, key-frame scripts, encoders, XLink streams) and keeps references
// to them, its own copy of the configuration, the generated VIO configuration
// text, the data hooks and the mapper callback. It does not keep the caller's
// pipeline object; the nodes live there. Built, copied and destroyed with the
// interpreter lock held. The session reads a Pipeline when it starts.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "plugin/configuration.hpp"
#include "plugin/python_objects.hpp"

namespace quorvex {
namespace mapping {
struct MapperOutput;
}

namespace daiPlugin {

class Session;

// Calls `each` with the object a member refers to, if any: the slots below
// and the pipeline list every reference they hold this way, once each, for
// Python's garbage collector (a copy of a slot holds references of its own).
template <typename Each>
void visitObject(const py::object &object, Each &each) {
  if (object) each(object);
}
template <typename Each>
void visitObject(const OptionalObject &object, Each &each) {
  if (object) visitObject(*object, each);
}
template <typename Slot, typename Each>
auto visitObject(const Slot &slot, Each &each) -> decltype(slot.forEachObject(each)) {
  slot.forEachObject(each);
}

// Node slots: a present flag, the node and the ports read from it right after
// it was created. Copies of a slot refer to the same device node.
struct QUORVEX_DAI_HIDDEN ImuSlot {
  bool present = false;
  py::object node;
  OptionalObject out;

  template <typename Each>
  void forEachObject(Each &&each) const {
    visitObject(node, each);
    visitObject(out, each);
  }
};

struct QUORVEX_DAI_HIDDEN MonoCameraSlot {
  bool present = false;
  py::object node;
  OptionalObject out, inputControl;

  template <typename Each>
  void forEachObject(Each &&each) const {
    visitObject(node, each);
    visitObject(out, each);
    visitObject(inputControl, each);
  }
};

struct QUORVEX_DAI_HIDDEN ColorCameraSlot {
  bool present = false;
  py::object node;
  py::object initialControl;
  OptionalObject isp, video, preview, inputControl;

  template <typename Each>
  void forEachObject(Each &&each) const {
    visitObject(node, each);
    visitObject(initialControl, each);
    visitObject(isp, each);
    visitObject(video, each);
    visitObject(preview, each);
    visitObject(inputControl, each);
  }
};

struct QUORVEX_DAI_HIDDEN ImageManipSlot {
  bool present = false;
  py::object node;
  py::object initialConfig;
  OptionalObject inputImage, out;

  template <typename Each>
  void forEachObject(Each &&each) const {
    visitObject(node, each);
    visitObject(initialConfig, each);
    visitObject(inputImage, each);
    visitObject(out, each);
  }
};

struct QUORVEX_DAI_HIDDEN StereoDepthSlot {
  bool present = false;
  py::object node;
  py::object initialConfig;
  OptionalObject left, right, syncedLeft, syncedRight, depth, rectifiedLeft, rectifiedRight;

  template <typename Each>
  void forEachObject(Each &&each) const {
    visitObject(node, each);
    visitObject(initialConfig, each);
    visitObject(left, each);
    visitObject(right, each);
    visitObject(syncedLeft, each);
    visitObject(syncedRight, each);
    visitObject(depth, each);
    visitObject(rectifiedLeft, each);
    visitObject(rectifiedRight, each);
  }
};

struct QUORVEX_DAI_HIDDEN FeatureTrackerSlot {
  bool present = false;
  py::object node;
  OptionalObject inputImage, passthroughInputImage, outputFeatures;

  template <typename Each>
  void forEachObject(Each &&each) const {
    visitObject(node, each);
    visitObject(inputImage, each);
    visitObject(passthroughInputImage, each);
    visitObject(outputFeatures, each);
  }
};

// The `inputs` or `outputs` of a script node. Each port name is looked up in
// Python at most once and cached.
struct QUORVEX_DAI_HIDDEN PortMap {
  OptionalObject mapping;
  std::map<std::string, OptionalObject> cache;

  py::object port(const std::string &name);

  template <typename Each>
  void forEachObject(Each &&each) const {
    visitObject(mapping, each);
    for (const auto &entry : cache) visitObject(entry.second, each);
  }
};

struct QUORVEX_DAI_HIDDEN ScriptSlot {
  bool present = false;
  py::object node;
  PortMap inputs, outputs;

  template <typename Each>
  void forEachObject(Each &&each) const {
    visitObject(node, each);
    visitObject(inputs, each);
    visitObject(outputs, each);
  }
};

struct QUORVEX_DAI_HIDDEN VideoEncoderSlot {
  bool present = false;
  py::object node;
  OptionalObject input, bitstream;

  template <typename Each>
  void forEachObject(Each &&each) const {
    visitObject(node, each);
    visitObject(input, each);
    visitObject(bitstream, each);
  }
};

struct QUORVEX_DAI_HIDDEN XLinkInSlot {
  bool present = false;
  py::object node;
  OptionalObject out;

  template <typename Each>
  void forEachObject(Each &&each) const {
    visitObject(node, each);
    visitObject(out, each);
  }
};

struct QUORVEX_DAI_HIDDEN XLinkOutSlot {
  bool present = false;
  py::object node;
  OptionalObject input;

  template <typename Each>
  void forEachObject(Each &&each) const {
    visitObject(node, each);
    visitObject(input, each);
  }
};

// The data hooks the session calls with each message it reads. A member is
// either empty (not set; not the same as holding None) or holds one callable.
struct QUORVEX_DAI_HIDDEN Hooks {
  py::object imu;
  py::object monoPrimary;
  py::object monoSecondary;
  py::object depth;
  // Primary camera images, in place of monoPrimary, when the colour camera
  // is the tracking camera.
  py::object color;
  py::object trackedFeatures;

  // Sessions started with these hooks and not yet closed (shared by the
  // copies): each calls the copy it took when it started, so a hook set or
  // cleared meanwhile would never reach it.
  std::shared_ptr<std::atomic<int>> openSessions = std::make_shared<std::atomic<int>>(0);

  // Refuses a change of the hook `name` while a session started with these
  // hooks is open ("Quorvex error: ..." naming the hook); once the sessions
  // are closed, the next startSession takes the hooks as they are then.
  void checkChangeable(const char *name) const;

  template <typename Each>
  void forEachObject(Each &&each) const {
    for (const py::object *hook : members()) visitObject(*hook, each);
  }
  // Drops every hook (Python's garbage collector breaking a cycle through
  // one): the holder calls none of them again.
  void clear();

 private:
  std::array<const py::object *, 6> members() const {
    return {&imu, &monoPrimary, &monoSecondary, &depth, &color, &trackedFeatures};
  }
};

using MapperCallback = std::function<void(std::shared_ptr<const mapping::MapperOutput>)>;

struct QUORVEX_DAI_HIDDEN Pipeline {
  // Throw std::runtime_error ("Quorvex <message>") for a configuration the
  // graph cannot be built for; Python errors of the depthai calls pass
  // through. Nodes added before a failure stay in the caller's pipeline.
  explicit Pipeline(py::object depthaiPipeline);
  Pipeline(py::object depthaiPipeline, const Configuration &configuration);
  Pipeline(py::object depthaiPipeline, const Configuration &configuration,
           MapperCallback mapperCallback);

  // The caller's configuration; useSlam is switched on when there is a
  // mapper callback or an AprilTag path.
  Configuration configuration;
  ImuSlot imu;
  // Sockets B (left) and C (right); primary and secondary are aliases.
  MonoCameraSlot monoLeft, monoRight, monoPrimary, monoSecondary;
  // A colour stereo pair on sockets B and C with its aliases, and the colour
  // camera on socket A.
  ColorCameraSlot colorLeft, colorRight, colorPrimary, colorSecondary, color;
  // Gray conversion of the socket-A camera for the feature tracker.
  ImageManipSlot imageManip;
  StereoDepthSlot stereo;
  FeatureTrackerSlot featureTracker;
  // Forward every N-th image as key-frame candidate.
  ScriptSlot primaryScript, secondaryScript;
  VideoEncoderSlot encoderLeft, encoderRight;
  XLinkInSlot xinControl;
  // xoutLeft and xoutRight are aliases of xoutPrimary and xoutSecondary.
  XLinkOutSlot xoutImu, xoutLeft, xoutRight, xoutPrimaryScript, xoutSecondaryScript, xoutPrimary,
      xoutSecondary, xoutFeatures, xoutDepth;
  // IMU to left camera; all zeros means "take it from the board table".
  Matrix4x4 imuToCameraLeft{};
  std::string quorvexConfigurationYAML;
  Hooks hooks;
  MapperCallback mapperCallback;

  // Runs VIO on the opened device (plugin/session.hpp); the session copies
  // what it needs, so later changes here do not reach it. It calls
  // `mapperCallback` in place of a copy of the pipeline's: the Python module
  // gives each session a callback holding its own reference to the callable.
  std::unique_ptr<Session> startSession(py::object device) const;
  std::unique_ptr<Session> startSession(py::object device, MapperCallback mapperCallback) const;

  // Every Python object the pipeline holds (nodes, ports, hooks), once per
  // reference; the mapper callback is the caller's to show.
  template <typename Each>
  void forEachObject(Each &&each) const {
    visitObject(imu, each);
    for (const MonoCameraSlot *slot : {&monoLeft, &monoRight, &monoPrimary, &monoSecondary}) {
      visitObject(*slot, each);
    }
    for (const ColorCameraSlot *slot :
         {&colorLeft, &colorRight, &colorPrimary, &colorSecondary, &color}) {
      visitObject(*slot, each);
    }
    visitObject(imageManip, each);
    visitObject(stereo, each);
    visitObject(featureTracker, each);
    visitObject(primaryScript, each);
    visitObject(secondaryScript, each);
    visitObject(encoderLeft, each);
    visitObject(encoderRight, each);
    visitObject(xinControl, each);
    for (const XLinkOutSlot *slot :
         {&xoutImu, &xoutLeft, &xoutRight, &xoutPrimaryScript, &xoutSecondaryScript, &xoutPrimary,
          &xoutSecondary, &xoutFeatures, &xoutDepth}) {
      visitObject(*slot, each);
    }
    visitObject(hooks, each);
  }
};

// A camera sensor setting: its size and the depthai value that selects it
// (an attribute path below the module depthai).
struct SensorResolution {
  int width = 0;
  int height = 0;
  const char *depthaiValue = "";
};

struct ImageSize {
  int width = 0;
  int height = 0;
};

// Sensor settings of an inputResolution name ("400p", "720p", "800p",
// "1080p", "1200p", "4K") for colour or mono cameras; a name the camera kind
// does not support is a fatal configuration error.
SensorResolution colorInputResolution(const std::string &name);
SensorResolution monoInputResolution(const std::string &name);

// Why `name` cannot be an inputResolution ("inputResolution must be a
// camera resolution: ...; not '999p'"), or "" for a name that one kind of
// camera takes (which kind the configuration uses is checked when the
// pipeline is built).
std::string inputResolutionProblem(const char *field, std::string name);

// Size of the images that tracking receives.
ImageSize trackingInputSize(const Configuration &configuration);

// The socket-A colour camera for a tracking image height: the sensor of the
// resolution name and the preview size matching the height (400, 800, 1200;
// any other height is a fatal configuration error).
struct ColorCameraResolution {
  SensorResolution sensor;
  ImageSize preview;
};
ColorCameraResolution rgbCameraResolution(int trackingHeight, const std::string &name);

// Source of the device script that forwards every n-th message of its input
// "in" to its output "out".
std::string frameDropScript(int n);

}  // namespace daiPlugin
}  // namespace quorvex
