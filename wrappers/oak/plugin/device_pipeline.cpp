/*
 * Turns a configuration into nodes and links of the caller's depthai pipeline, and keeps what it
 * made in slots whose presence steers the later steps. The Pipeline constructor does this in one
 * pass: it settles the configuration, makes the IMU, stereo and camera nodes, then the host
 * streams, and last joins cameras, stereo node, tracker and scripts. Left and right stand for
 * board sockets, primary and secondary for roles, and the pass translates between the two several
 * times. Configurations without cameras or with encoded video leave it early. The resolution
 * tables serve the name checks as well as the sizes.
 */
#include "plugin/device_pipeline.hpp"

#include <initializer_list>
#include <utility>

#include <pybind11/pybind11.h>

#include "util/logging.hpp"

namespace quorvex {
namespace daiPlugin {

namespace {

// Put before the suffix of each XLink stream made here, so the suffix "imu" gives the stream
// "quorvex_imu". A reader on the host has to open the full name.
const char *const STREAM_PREFIX = "quorvex_";

struct NamedResolution {
  const char *name;
  SensorResolution resolution;
};

// "800p" and "1200p" stand in both tables with different depthai enum values, so the kind of
// camera must be known before a name is looked up.
const NamedResolution COLOR_RESOLUTIONS[] = {
    {"720p", {1280, 720, "ColorCameraProperties.SensorResolution.THE_720_P"}},
    {"800p", {1280, 800, "ColorCameraProperties.SensorResolution.THE_800_P"}},
    {"1080p", {1920, 1080, "ColorCameraProperties.SensorResolution.THE_1080_P"}},
    {"1200p", {1920, 1200, "ColorCameraProperties.SensorResolution.THE_1200_P"}},
    {"4K", {3840, 2160, "ColorCameraProperties.SensorResolution.THE_4_K"}},
};

const NamedResolution MONO_RESOLUTIONS[] = {
    {"400p", {640, 400, "MonoCameraProperties.SensorResolution.THE_400_P"}},
    {"800p", {1280, 800, "MonoCameraProperties.SensorResolution.THE_800_P"}},
    {"1200p", {1920, 1200, "MonoCameraProperties.SensorResolution.THE_1200_P"}},
};

template <size_t N>
std::string namesOf(const NamedResolution (&table)[N]) {
  std::string names;
  for (size_t i = 0; i < N; ++i) {
    // The separator goes before each name but the first, and the last one gets " or ": the mono
    // table gives "400p, 800p or 1200p".
    names += i == 0 ? "" : (i + 1 == N ? " or " : ", ");
    names += table[i].name;
  }
  return names;
}

// Both texts are built during static initialisation from the tables above and must stay below
// them, as objects in one source file are initialised in the order of their definitions.
const std::string MONO_TAKES = "the mono cameras take " + namesOf(MONO_RESOLUTIONS);
const std::string COLOR_TAKES =
    "the colour stereo cameras (useColorStereoCameras) take " + namesOf(COLOR_RESOLUTIONS);

// Exact, case-sensitive search: "4K" is found, "4k" throws. The color flag does not choose the
// table, only the wording of the error, so callers must pass the flag that fits the table.
template <size_t N>
SensorResolution lookUp(const NamedResolution (&table)[N], const std::string &name, bool color) {
  for (const NamedResolution &entry : table) {
    if (name == entry.name) return entry.resolution;
  }
  throwPluginError("inputResolution " + name + " is not a " + (color ? "colour" : "mono") +
                   " camera resolution: " + (color ? COLOR_TAKES : MONO_TAKES) + " (" +
                   (color ? MONO_TAKES : COLOR_TAKES) + ")");
}

py::object socket(const char *name) {
  return depthaiValue((std::string("CameraBoardSocket.") + name).c_str());
}

// A filled slot for a node just made, with its ports read by name.
template <typename Slot>
Slot makeSlot(py::object node,
              std::initializer_list<std::pair<OptionalObject Slot::*, const char *>> ports) {
  // The node is stored before its ports are read, because portOf works on slot.node. Each pair
  // names a member of the slot and the node attribute that fills it; members not listed keep their
  // defaults.
  Slot slot;
  slot.present = true;
  slot.node = std::move(node);
  for (const auto &[member, name] : ports) slot.*member = portOf(slot.node, name);
  return slot;
}

ImuSlot createImu(const py::handle &pipeline) {
  return makeSlot<ImuSlot>(pipeline.attr("createIMU")(), {{&ImuSlot::out, "out"}});
}

MonoCameraSlot createMonoCamera(const py::handle &pipeline) {
  using S = MonoCameraSlot;
  return makeSlot<S>(pipeline.attr("createMonoCamera")(),
                     {{&S::out, "out"}, {&S::inputControl, "inputControl"}});
}

ColorCameraSlot createColorCamera(const py::handle &pipeline) {
  using S = ColorCameraSlot;
  const py::object node = pipeline.attr("createColorCamera")();
  const py::object initialControl = node.attr("initialControl");
  // The node is passed as a copy of the Python reference, so the slot and the local variable refer
  // to the same device node.
  S slot = makeSlot<S>(node, {{&S::isp, "isp"},
                              {&S::video, "video"},
                              {&S::preview, "preview"},
                              {&S::inputControl, "inputControl"}});
  slot.initialControl = initialControl;
  return slot;
}

ImageManipSlot createImageManip(const py::handle &pipeline) {
  using S = ImageManipSlot;
  const py::object node = pipeline.attr("createImageManip")();
  const py::object initialConfig = node.attr("initialConfig");
  S slot = makeSlot<S>(node, {{&S::inputImage, "inputImage"}, {&S::out, "out"}});
  slot.initialConfig = initialConfig;
  return slot;
}

StereoDepthSlot createStereoDepth(const py::handle &pipeline) {
  using S = StereoDepthSlot;
  const py::object node = pipeline.attr("createStereoDepth")();
  const py::object initialConfig = node.attr("initialConfig");
  S slot = makeSlot<S>(node, {{&S::left, "left"},
                              {&S::right, "right"},
                              {&S::syncedLeft, "syncedLeft"},
                              {&S::syncedRight, "syncedRight"},
                              {&S::depth, "depth"},
                              {&S::rectifiedLeft, "rectifiedLeft"},
                              {&S::rectifiedRight, "rectifiedRight"}});
  slot.initialConfig = initialConfig;
  return slot;
}

FeatureTrackerSlot createFeatureTracker(const py::handle &pipeline) {
  using S = FeatureTrackerSlot;
  return makeSlot<S>(pipeline.attr("createFeatureTracker")(),
                     {{&S::inputImage, "inputImage"},
                      {&S::passthroughInputImage, "passthroughInputImage"},
                      {&S::outputFeatures, "outputFeatures"}});
}

ScriptSlot createScript(const py::handle &pipeline) {
  // A script node has no fixed ports to list here. Its inputs and outputs are kept as mappings,
  // and PortMap::port fetches a port when it is asked for by name.
  ScriptSlot slot = makeSlot<ScriptSlot>(pipeline.attr("create")(depthaiValue("node.Script")), {});
  slot.inputs.mapping = portOf(slot.node, "inputs");
  slot.outputs.mapping = portOf(slot.node, "outputs");
  return slot;
}

VideoEncoderSlot createVideoEncoder(const py::handle &pipeline) {
  using S = VideoEncoderSlot;
  return makeSlot<S>(pipeline.attr("create")(depthaiValue("node.VideoEncoder")),
                     {{&S::input, "input"}, {&S::bitstream, "bitstream"}});
}

XLinkInSlot createXLinkIn(const py::handle &pipeline, const std::string &suffix) {
  XLinkInSlot slot = makeSlot<XLinkInSlot>(pipeline.attr("createXLinkIn")(), {{&XLinkInSlot::out, "out"}});
  slot.node.attr("setStreamName")(STREAM_PREFIX + suffix);
  return slot;
}

XLinkOutSlot createXLinkOut(const py::handle &pipeline, const std::string &suffix) {
  XLinkOutSlot slot =
      makeSlot<XLinkOutSlot>(pipeline.attr("createXLinkOut")(), {{&XLinkOutSlot::input, "input"}});
  slot.node.attr("setStreamName")(STREAM_PREFIX + suffix);
  return slot;
}

// The input port of an XLinkOut slot, absent when the slot is.
OptionalObject inputOf(const XLinkOutSlot &slot) {
  // Lets the constructor ask for the target of a stream that the configuration may have left out;
  // the empty result then makes linkIfPresent skip the link.
  return slot.present ? slot.input : std::nullopt;
}

// Does nothing when either end is absent. The constructor relies on this to write down all
// possible routes and have just those with two existing ends made.
void linkIfPresent(const OptionalObject &output, const OptionalObject &input) {
  if (output && input) link(*output, *input);
}

// A key-frame script forwarding every N-th image into its own XLinkOut.
void createKeyFrameScript(const py::handle &pipeline, const Configuration &configuration,
                          const char *suffix, ScriptSlot &script, XLinkOutSlot &xout) {
  // The script's output is linked here but its input is not: which image feeds it depends on the
  // stereo and colour choices, so the constructor links "in" later.
  script = createScript(pipeline);
  script.node.attr("setScript")(frameDropScript(configuration.keyframeCandidateEveryNthFrame));
  xout = createXLinkOut(pipeline, suffix);
  link(script.outputs.port("out"), *xout.input);
}

}  // namespace

// Looks a port up in the Python mapping once and then returns the cached object. The cache is
// written after the lookup succeeds, so a name that raises a Python error leaves no entry. The
// mapping must have been set, as createScript does.
py::object PortMap::port(const std::string &name) {
  const auto cached = cache.find(name);
  if (cached != cache.end() && cached->second) return *cached->second;
  py::object found = mapping.value().attr("__getitem__")(name);
  cache[name] = found;
  return found;
}

SensorResolution colorInputResolution(const std::string &name) {
  return lookUp(COLOR_RESOLUTIONS, name, true);
}

SensorResolution monoInputResolution(const std::string &name) {
  return lookUp(MONO_RESOLUTIONS, name, false);
}

// Accepts a name found in either table, whatever cameras are configured, and returns an empty
// string for it. "720p" therefore passes here, but monoInputResolution throws for it when the mono
// cameras are used.
std::string inputResolutionProblem(const char *field, std::string name) {
  for (const NamedResolution &entry : MONO_RESOLUTIONS) {
    if (name == entry.name) return "";
  }
  for (const NamedResolution &entry : COLOR_RESOLUTIONS) {
    if (name == entry.name) return "";
  }
  return std::string(field) + " must be a camera resolution: " + MONO_TAKES + "; " + COLOR_TAKES +
         "; not '" + name + "'";
}

// Size of the images that tracking works on, which can be smaller than the sensor mode. Mono
// cameras deliver their sensor size; colour stereo cameras may be scaled down.
ImageSize trackingInputSize(const Configuration &c) {
  if (!c.useColorStereoCameras) {
    const SensorResolution mono = monoInputResolution(c.inputResolution);
    return {mono.width, mono.height};
  }
  const SensorResolution color = colorInputResolution(c.inputResolution);
  // The rectified and depth conditions without their encoded-video term.
  const bool rectified = (c.useStereo || c.forceRectified) && !c.forceUnrectified;
  const bool depth = c.useStereo && (c.useFeatureTracker || c.useColor || c.useGrayDepth);
  // With stereo on and unrectified images not forced, "1080p" gives 1280x800, while "720p" stays
  // 1280x720 because its height is not above 800. Without rectification and depth, "1080p" stays
  // 1920x1080.
  if (color.height > 800 && (rectified || depth)) return {1280, 800};
  return {color.width, color.height};
}

// The sensor mode comes from the name and the preview size from the tracking height, independently
// of each other. Heights 400, 800 and 1200 are accepted; another one, such as 720 from a colour
// stereo camera, logs a warning and throws.
ColorCameraResolution rgbCameraResolution(int trackingHeight, const std::string &name) {
  ColorCameraResolution result;
  result.sensor = colorInputResolution(name);
  switch (trackingHeight) {
    case 400:
      result.preview = {640, 360};
      break;
    case 800:
      result.preview = {1280, 720};
      break;
    case 1200:
      result.preview = {1920, 1200};
      break;
    default:
      util::logWarn("unsuitable mono height %d", trackingHeight);
      throwPluginError("cannot find suitable color resolution");
  }
  return result;
}

// Python source that runs on the device. The counter starts at 0, so the first frame is forwarded:
// with n = 5, frames 0, 5 and 10 pass and the others are dropped. n must not be 0, because the
// script computes counter % n. The names 'in' and 'out' must match the ports the constructor
// links.
std::string frameDropScript(int n) {
  return "counter = 0\n"
         "while True:\n"
         "    frame = node.io['in'].get()\n"
         "    if counter % " +
         std::to_string(n) +
         " == 0: node.io['out'].send(frame)\n"
         "    counter = counter + 1\n";
}

// Throws while the shared count of open sessions is not zero; name is the hook's name as it
// appears in the message.
void Hooks::checkChangeable(const char *name) const {
  if (openSessions->load() == 0) return;
  util::throwError(
      "quorvex.depthai.Hooks.%s: a session started from this pipeline is open, and it calls the "
      "hooks it was started with: a hook set or cleared now would never reach it. Set the hooks "
      "before startSession, or close the session first (the next startSession takes the hooks as "
      "they are then).",
      name);
}

// Does not look at the session count itself; that test is left to checkChangeable.
void Hooks::clear() {
  // Each emptied before its callable goes: dropping one may run Python code.
  for (py::object *hook : {&imu, &monoPrimary, &monoSecondary, &depth, &color, &trackedFeatures}) {
    // The moved-out object lives until the end of this loop pass, so each callable is released
    // before the next hook is touched.
    const py::object dropped = std::move(*hook);
  }
}

Pipeline::Pipeline(py::object depthaiPipeline)
    : Pipeline(std::move(depthaiPipeline), Configuration(), MapperCallback()) {}

Pipeline::Pipeline(py::object depthaiPipeline, const Configuration &configuration)
    : Pipeline(std::move(depthaiPipeline), configuration, MapperCallback()) {}

Pipeline::Pipeline(py::object depthaiPipeline, const Configuration &configurationIn,
                   MapperCallback mapperCallbackIn)
    : configuration(configurationIn), mapperCallback(std::move(mapperCallbackIn)) {
  // The two shorter constructors delegate here, so all checks and wiring happen in this body.
  const py::object p = std::move(depthaiPipeline);
  requireDepthaiObject(p, "quorvex.depthai.Pipeline()", "the first argument",
                       "a depthai.Pipeline (the device graph the VIO's nodes are added to)",
                       "createIMU");
  // A mapper callback or an AprilTag file needs SLAM, so it is switched on in the member copy.
  // This must come before the YAML is built and before the key-frame scripts are decided, since
  // both read that copy through c.
  if (mapperCallback || !configuration.aprilTagPath.empty()) configuration.useSlam = true;
  const Configuration &c = configuration;
  const bool rectified = c.rectified();
  const bool depth = c.depth();
  // Stereo tracks on the left camera (CAM_B). Without stereo the primary camera is the right one
  // (CAM_C), unless colour takes over the tracking.
  const bool leftPrimary = c.useStereo;

  // Tested before the first node is made, so this error leaves the caller's pipeline as it was.
  // After it, depth implies rectified images.
  if (depth && !rectified) {
    throwPluginError(
        "this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified is not "
        "supported");
  }
  quorvexConfigurationYAML = buildVioConfigYaml(c);

  imu = createImu(p);
  xoutImu = createXLinkOut(p, "imu");
  if (c.imuFrequencyHz != 0) {
    util::logWarn(
        "ignored deprecated configuration.imuFrequencyHz. Use accFrequencyHz and gyroFrequencyHz "
        "instead");
  }
  imu.node.attr("enableIMUSensor")(depthaiValue("IMUSensor.ACCELEROMETER_RAW"), c.accFrequencyHz);
  imu.node.attr("enableIMUSensor")(depthaiValue("IMUSensor.GYROSCOPE_RAW"), c.gyroFrequencyHz);
  // Either flag sets both batch limits to 0, so that IMU reports are not held back to fill a
  // batch; otherwise 8 and 15 trade delay for fewer transfers.
  const bool unbatched = c.fastImu || c.lowLatency;
  imu.node.attr("setBatchReportThreshold")(unbatched ? 0 : 8);
  imu.node.attr("setMaxBatchReports")(unbatched ? 0 : 15);
  link(*imu.out, *xoutImu.input);

  // An IMU-only pipeline ends here. The camera, stereo and stream slots that follow stay absent,
  // which code reading them has to expect.
  if (c.disableCameras) return;

  // The stereo node also serves for rectification alone. In that case the left-right check,
  // subpixel mode and median filter are turned off, because the depth image is not sent to the
  // host.
  if (rectified || depth) {
    stereo = createStereoDepth(p);
    const py::object &node = stereo.node;
    if (depth) {
      node.attr("setLeftRightCheck")(true);
      // Subpixel mode and extended disparity are treated as alternatives: turning on the second
      // turns off the first.
      node.attr("setSubpixel")(!c.extendedDisparity);
      node.attr("setRectifyEdgeFillColor")(0);
      // Aligns depth with the rectified image of the primary camera, so that a depth pixel and a
      // tracked feature share coordinates.
      node.attr("setDepthAlign")(depthaiValue(
          leftPrimary ? "RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT"
                      : "RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_RIGHT"));
    } else {
      stereo.initialConfig.attr("setConfidenceThreshold")(200);
      stereo.initialConfig.attr("setMedianFilter")(
          depthaiValue("StereoDepthProperties.MedianFilter.MEDIAN_OFF"));
      node.attr("setRectifyEdgeFillColor")(0);
      node.attr("setLeftRightCheck")(false);
      node.attr("setSubpixel")(false);
    }
    node.attr("setExtendedDisparity")(c.extendedDisparity);
    node.attr("setRectification")(true);
  }

  const SensorResolution sensor = c.useColorStereoCameras
                                      ? colorInputResolution(c.inputResolution)
                                      : monoInputResolution(c.inputResolution);
  // sensor is the mode the cameras are set to, tracking the size of the images they hand on. For a
  // rectified "1080p" these are 1920x1080 and 1280x800, and the colour stereo cameras scale
  // through setVideoSize.
  const ImageSize tracking = trackingInputSize(c);

  if (c.useColor) {
    // Together with the next check this leaves two uses of colour: beside stereo depth with the
    // feature tracker, or without useStereo.
    if (depth && !c.useFeatureTracker) {
      throwPluginError("RGBD is currently not supported without feature tracker");
    }
    if (!depth && c.useStereo) throwPluginError("useColor requires useDepth or !useStereo");
    const ColorCameraResolution rgb = rgbCameraResolution(tracking.height, "1080p");
    color = createColorCamera(p);
    color.node.attr("setBoardSocket")(socket("CAM_A"));
    color.node.attr("setResolution")(depthaiValue(rgb.sensor.depthaiValue));
    color.node.attr("setColorOrder")(depthaiValue("ColorCameraProperties.ColorOrder.RGB"));
    color.node.attr("setPreviewSize")(rgb.preview.width, rgb.preview.height);
  }

  // A stereo node needs both images even when one camera tracks, so forceRectified without
  // useStereo still creates both cameras. With neither stereo nor colour just the right one is
  // made, and colour without stereo needs neither.
  const bool makeLeft = (!color.present && leftPrimary) || stereo.present || c.useStereo;
  const bool makeRight = (!color.present && !leftPrimary) || stereo.present || c.useStereo;
  OptionalObject leftSource, rightSource;
  if (c.useColorStereoCameras) {
    const auto makeCamera = [&](const char *socketName) {
      ColorCameraSlot camera = createColorCamera(p);
      camera.node.attr("setBoardSocket")(socket(socketName));
      camera.node.attr("setResolution")(depthaiValue(sensor.depthaiValue));
      camera.node.attr("setVideoSize")(tracking.width, tracking.height);
      return camera;
    };
    if (makeLeft) colorLeft = makeCamera("CAM_B");
    if (makeRight) colorRight = makeCamera("CAM_C");
    // The role slots are copies that hold references to the same Python nodes as the left and
    // right slots; no further cameras are created.
    colorPrimary = leftPrimary ? colorLeft : colorRight;
    colorSecondary = leftPrimary ? colorRight : colorLeft;
    if (colorLeft.present) leftSource = colorLeft.video;
    if (colorRight.present) rightSource = colorRight.video;
  } else {
    const auto makeCamera = [&](const char *socketName) {
      MonoCameraSlot camera = createMonoCamera(p);
      camera.node.attr("setBoardSocket")(socket(socketName));
      camera.node.attr("setResolution")(depthaiValue(sensor.depthaiValue));
      return camera;
    };
    if (makeLeft) monoLeft = makeCamera("CAM_B");
    if (makeRight) monoRight = makeCamera("CAM_C");
    monoPrimary = leftPrimary ? monoLeft : monoRight;
    monoSecondary = leftPrimary ? monoRight : monoLeft;
    if (monoLeft.present) leftSource = monoLeft.out;
    if (monoRight.present) rightSource = monoRight.out;
  }
  const OptionalObject primarySource = leftPrimary ? leftSource : rightSource;

  // With tracker and depth together the host gets features and depth instead of the camera images,
  // so neither image stream is made. Otherwise the secondary stream is added for stereo, unless
  // useGrayDepth replaces it.
  if (!(c.useFeatureTracker && depth)) {
    xoutPrimary = createXLinkOut(p, "primary");
    if (c.useStereo && !c.useGrayDepth) xoutSecondary = createXLinkOut(p, "secondary");
  }

  // When a colour camera exists, the left and right streams stay absent, so that no side camera's
  // image is routed into the primary stream.
  if (!color.present) {
    xoutLeft = leftPrimary ? xoutPrimary : xoutSecondary;
    xoutRight = leftPrimary ? xoutSecondary : xoutPrimary;
  }
  OptionalObject leftTarget = inputOf(xoutLeft);
  OptionalObject rightTarget = inputOf(xoutRight);

  // Encoded video goes straight from the camera through an H.264 encoder, set for 30 frames per
  // second, to its stream. The return skips the tracker, the scripts, the stereo links and the
  // exposure control, whose slots stay absent.
  if (c.useEncodedVideo) {
    const auto encode = [&](const XLinkOutSlot &xout, const OptionalObject &source) {
      VideoEncoderSlot encoder = createVideoEncoder(p);
      encoder.node.attr("setDefaultProfilePreset")(
          30.0, depthaiValue("VideoEncoderProperties.Profile.H264_MAIN"));
      link(*encoder.bitstream, *xout.input);
      linkIfPresent(source, encoder.input);
      return encoder;
    };
    if (xoutLeft.present) encoderLeft = encode(xoutLeft, leftSource);
    if (xoutRight.present) encoderRight = encode(xoutRight, rightSource);
    return;
  }

  OptionalObject primaryTarget;
  if (c.useFeatureTracker) {
    featureTracker = createFeatureTracker(p);
    featureTracker.node.attr("setHardwareResources")(2, 2);
    xoutFeatures = createXLinkOut(p, "trackedFeatures");
    primaryTarget = featureTracker.inputImage;
    if (color.present) {
      imageManip = createImageManip(p);
      // The colour preview is converted to GRAY8 before it enters the tracker. primaryTarget is
      // then cleared, or the single-camera branch at the end would also link the unconverted
      // preview to the tracker.
      link(*color.preview, *imageManip.inputImage);
      imageManip.initialConfig.attr("setFrameType")(depthaiValue("ImgFrame.Type.GRAY8"));
      link(*imageManip.out, *featureTracker.inputImage);
      primaryTarget.reset();
    } else if (leftPrimary) {
      // The primary side now feeds the tracker instead of its stream, and the other side keeps the
      // secondary stream if there is one.
      leftTarget = featureTracker.inputImage;
      rightTarget = inputOf(xoutSecondary);
    } else {
      rightTarget = featureTracker.inputImage;
      leftTarget = inputOf(xoutSecondary);
    }
    if (xoutPrimary.present) {
      // The primary stream takes the tracker's passthrough and carries frame metadata without
      // pixels, which saves bandwidth while still telling the host which frame was tracked.
      link(*featureTracker.passthroughInputImage, *xoutPrimary.input);
      xoutPrimary.node.attr("setMetadataOnly")(true);
    }
    link(*featureTracker.outputFeatures, *xoutFeatures.input);
  } else {
    primaryTarget = inputOf(xoutPrimary);
  }

  // With the tracker on, the primary stream is absent or carries metadata alone, so SLAM receives
  // its images through these scripts, one in every keyframeCandidateEveryNthFrame. The second
  // script needs a second camera image and is left out when colour is present.
  if (c.useSlam && c.useFeatureTracker) {
    createKeyFrameScript(p, c, "primaryScript", primaryScript, xoutPrimaryScript);
    if ((c.useStereo || stereo.present) && !color.present) {
      createKeyFrameScript(p, c, "secondaryScript", secondaryScript, xoutSecondaryScript);
    }
  }
  OptionalObject primaryScriptInput, secondaryScriptInput, leftScriptInput, rightScriptInput;
  if (primaryScript.present) primaryScriptInput = primaryScript.inputs.port("in");
  if (secondaryScript.present) secondaryScriptInput = secondaryScript.inputs.port("in");
  if (!color.present) {
    // The scripts are made by role, but the stereo outputs are linked by side, hence the swap.
    // With a colour camera both stay empty, and its preview is linked to the primary script
    // directly.
    leftScriptInput = leftPrimary ? primaryScriptInput : secondaryScriptInput;
    rightScriptInput = leftPrimary ? secondaryScriptInput : primaryScriptInput;
  }

  if (stereo.present) {
    linkIfPresent(leftSource, stereo.left);
    linkIfPresent(rightSource, stereo.right);
    if (color.present) linkIfPresent(color.preview, primaryScriptInput);
    // For forceRectified without useStereo and without colour, the right camera is primary: its
    // rectified image goes to rightTarget, while leftTarget is empty and the left image serves the
    // stereo node alone.
    if (leftTarget || rightTarget || leftScriptInput || rightScriptInput) {
      const OptionalObject &left = rectified ? stereo.rectifiedLeft : stereo.syncedLeft;
      const OptionalObject &right = rectified ? stereo.rectifiedRight : stereo.syncedRight;
      linkIfPresent(left, leftTarget);
      linkIfPresent(left, leftScriptInput);
      linkIfPresent(right, rightTarget);
      linkIfPresent(right, rightScriptInput);
    }
    if (depth) {
      xoutDepth = createXLinkOut(p, "depth");
      link(*stereo.depth, *xoutDepth.input);
    }
  } else if (c.useStereo) {
    // Stereo without a stereo node: the unrectified camera images go directly to the tracker or
    // streams, and to the scripts where these exist.
    linkIfPresent(leftSource, leftTarget);
    linkIfPresent(rightSource, rightTarget);
    linkIfPresent(leftSource, leftScriptInput);
    linkIfPresent(rightSource, rightScriptInput);
  } else {
    // One camera tracks here, so the route is by role: the colour preview if there is one, else
    // the primary camera.
    const OptionalObject source = color.present ? color.preview : primarySource;
    linkIfPresent(source, primaryTarget);
    linkIfPresent(source, primaryScriptInput);
  }

  if (c.useVioAutoExposure) {
    if (c.useFeatureTracker && !c.useSlam) {
      util::logWarn("useVioAutoExposure doesn't work with useFeatureTracker && useSlam=False");
    }
    // One control stream from the host fans out to all cameras present, so an exposure command
    // reaches them alike. The role slots are not visited, since they repeat the left and right
    // nodes and would link them twice.
    xinControl = createXLinkIn(p, "control");
    if (monoRight.present) link(*xinControl.out, *monoRight.inputControl);
    if (monoLeft.present) link(*xinControl.out, *monoLeft.inputControl);
    for (const ColorCameraSlot *camera : {&colorRight, &colorLeft, &color}) {
      if (camera->present) link(*xinControl.out, *camera->inputControl);
    }
  }
}

}  // namespace daiPlugin
}  // namespace quorvex
