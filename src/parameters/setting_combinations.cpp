#include "parameters/setting_combinations.hpp"

#include <string>

#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace {

// What a mesh needs, as the README's "Making a mesh" lists it.
constexpr const char *MESH_SETTINGS =
    "useSlam, pooledFrameInput, undistortImages (a rectified stereo pair) and parameterSets: "
    "[mesh-reconstruction]";

[[noreturn]] void refuse(const std::string &message) { throw util::makeError(message); }

// The factor-graph back end's drivers take none of these; they would fail
// with an internal error at the first frame.
void checkFactorGraphBackEnd(const odometry::ParametersSlam &s) {
  const std::string backEnd =
      " with the factor-graph back end (useFactorGraphBackEnd, which parameterSets: [graph-slam] "
      "sets)";
  if (!s.mapLoadPath.empty()) {
    refuse("mapLoadPath" + backEnd +
           ": it cannot load a map; localise in a saved map with the EKF back end instead "
           "(useSlam, fixedMap and mapLoadPath, without graph-slam)");
  }
  if (s.useLandmarks) {
    refuse("useLandmarks" + backEnd +
           ": it has no landmark localisation; use the EKF back end (useSlam without graph-slam)");
  }
  if (s.icpEnabled) {
    refuse("icpEnabled" + backEnd +
           ": it has no ICP registration; use the EKF back end (useSlam without graph-slam)");
  }
  if (!s.meshSavePath.empty()) {
    refuse("meshSavePath" + backEnd + ": it makes no mesh; make one with the EKF back end (" +
           MESH_SETTINGS + ", without graph-slam)");
  }
  if (!s.aprilTagPath.empty()) {
    refuse("aprilTagPath" + backEnd +
           ": it detects no markers, so the marker map is never read; use the EKF back end "
           "(useSlam and visualMarkers, without graph-slam)");
  }
  // The SLAM thread's channel has one slot per request in flight.
  if (s.useSlam && s.slamThreadEnabled && s.useSlamResultsWhenReady &&
      s.maxPendingSlamRequests == 0) {
    refuse("maxPendingSlamRequests 0" + backEnd +
           ", useSlam, slamThreadEnabled and useSlamResultsWhenReady leaves its SLAM channel no "
           "slot: set maxPendingSlamRequests to 1 or more (graph-slam sets 15)");
  }
}

// Files that only the SLAM side reads or writes.
void checkFilesNeedSlam(const odometry::ParametersSlam &s) {
  if (s.useSlam) return;
  const struct {
    const char *name;
    const std::string &path;
    const char *effect;
  } files[] = {
      {"mapLoadPath", s.mapLoadPath, "the map is never loaded; set useSlam: true (with fixedMap)"},
      {"mapSavePath", s.mapSavePath, "no map is made to save; set useSlam: true"},
      {"keyframeJsonPath", s.keyframeJsonPath,
       "no key frames are made to write; set useSlam: true"},
      {"aprilTagPath", s.aprilTagPath,
       "no markers are detected, so the marker map is never read; set useSlam: true and "
       "visualMarkers: true"},
  };
  for (const auto &file : files) {
    if (!file.path.empty()) refuse(std::string(file.name) + " without useSlam: " + file.effect);
  }
  if (!s.meshSavePath.empty()) {
    refuse(std::string("meshSavePath without useSlam: no mesh is made; a mesh needs ") +
           MESH_SETTINGS);
  }
}

// With the EKF back end outputs wait until SLAM has placed the odometry in a
// fixed map, and the only map there is to be placed in is a loaded one;
// markers (useLandmarks) and absolute poses (useAbsolutePosePrior) place it
// without one. The factor-graph back end does not wait for it.
void checkFixedMapHasAMap(const odometry::ParametersSlam &s) {
  if (!s.useSlam || !s.fixedMap || !s.mapLoadPath.empty()) return;
  if (s.useLandmarks || s.useAbsolutePosePrior || s.useFactorGraphBackEnd) return;
  refuse(
      "fixedMap without mapLoadPath: there is no map to localise in, so every output would be "
      "held back; set mapLoadPath to a saved map, or leave fixedMap out (also the fixed-map and "
      "relocalization parameter sets) to build a map");
}

// A Vio that only records runs no engine: the files its settings name
// would never be read or written, nor its mapper callback called.
void checkFilesWhenOnlyRecording(const odometry::Parameters &p, bool mapperCallback) {
  const odometry::ParametersSlam &s = p.slam;
  if (mapperCallback) {
    refuse(
        "a mapper callback (setMapperCallback) with recordingOnly (setRecordingOnly): the inputs "
        "are only recorded and no engine runs, so the callback is never called; set the mapper "
        "callback when the recording is replayed, or leave recordingOnly off");
  }
  const struct {
    const char *name;
    const std::string &path;
    const char *use;
  } files[] = {
      {"mapLoadPath", s.mapLoadPath, "read"},
      {"aprilTagPath", s.aprilTagPath, "read"},
      {"vpsMapPath", p.odometry.vpsMapPath, "read"},
      {"mapSavePath", s.mapSavePath, "written"},
      {"keyframeJsonPath", s.keyframeJsonPath, "written"},
      {"meshSavePath", s.meshSavePath, "written"},
      {"calibrationValidationPath", s.calibrationValidationPath, "written"},
  };
  for (const auto &file : files) {
    if (file.path.empty()) continue;
    refuse(std::string(file.name) +
           " with recordingOnly (setRecordingOnly): the inputs are only recorded and no engine "
           "runs, so the file is never " +
           file.use + "; give " + file.name +
           " when the recording is replayed, or leave recordingOnly off");
  }
}

// Recorder settings that fail only when the frames come, on every frame: the
// recording would hold its header files and no video. The encoder writes a
// video made through the write buffer to its standard output, where it
// cannot write preview images as well (raw frame files make no previews
// and use no encoder).
void checkRecording(const odometry::ParametersOdometry &o) {
  if (o.videoPreviewInterval <= 0 || !o.useFfmpegWriteBuffer || o.recordRawFrames) return;
  refuse(util::formatString(
      "videoPreviewInterval %d with useFfmpegWriteBuffer (on by default) while recording (a "
      "recording folder is set): the video encoder hands its video to the write buffer and cannot "
      "write preview images then, so every frame would fail to record; set useFfmpegWriteBuffer: "
      "false to get the previews, or leave videoPreviewInterval out",
      o.videoPreviewInterval));
}

// The calibration result is written only by the factor-graph back end's
// teardown, and only when the map optimisation re-estimated the cameras.
void checkCalibrationValidation(const odometry::ParametersSlam &s) {
  if (s.calibrationValidationPath.empty()) return;
  if (!s.useFactorGraphBackEnd) {
    refuse(
        "calibrationValidationPath without the factor-graph back end: the EKF back end never "
        "writes a calibration result; set parameterSets: [graph-slam] (useFactorGraphBackEnd) "
        "with optimizeCameraPosition or optimizeCameraOrientation");
  }
  if (!s.optimizeCameraPosition && !s.optimizeCameraOrientation) {
    refuse(
        "calibrationValidationPath without optimizeCameraPosition or optimizeCameraOrientation: "
        "the cameras are not re-estimated, so no calibration result is written; set one of them "
        "to true");
  }
}

// Options that only a mode reads, set while it is off: harmless, so warned
// about. No preset sets these with its mode off, so a value other than the
// default is the user's own (loopClosureEnabled is on by default, so it
// cannot tell).
void warnAboutOptionsWithoutTheirMode(const odometry::ParametersSlam &s) {
  const odometry::ParametersSlam defaults;
  if (s.mapLoadIgnoreVersion && s.mapLoadPath.empty()) {
    util::logWarn(
        "mapLoadIgnoreVersion without mapLoadPath: there is no map to load; it is ignored");
  }
  const auto note = [](std::string &names, bool given, const char *name) {
    if (!given) return;
    names += names.empty() ? "" : ", ";
    names += name;
  };
  if (!s.useSlam) {
    std::string slam;
    note(slam, s.mapBasedVioUpdates != defaults.mapBasedVioUpdates, "mapBasedVioUpdates");
    note(slam, s.finalBundleAdjustment != defaults.finalBundleAdjustment, "finalBundleAdjustment");
    note(slam, s.globalBaAfterLoopClosure != defaults.globalBaAfterLoopClosure,
         "globalBaAfterLoopClosure");
    if (!slam.empty()) {
      const bool one = slam.find(',') == std::string::npos;
      util::logWarn(
          "%s without useSlam: there is no map, so %s ignored; set useSlam: true to use %s",
          slam.c_str(), one ? "it is" : "they are", one ? "it" : "them");
    }
  }
  if (s.visualMarkers) return;
  std::string markers;
  note(markers, s.aprilTagSize != defaults.aprilTagSize, "aprilTagSize");
  note(markers, s.aprilTagFamily != defaults.aprilTagFamily, "aprilTagFamily");
  note(markers, s.markerOriginId != defaults.markerOriginId, "markerOriginId");
  note(markers, s.markerMaxCornerError != defaults.markerMaxCornerError, "markerMaxCornerError");
  note(markers, s.aprilTagRequireStereo != defaults.aprilTagRequireStereo, "aprilTagRequireStereo");
  if (markers.empty()) return;
  util::logWarn(
      "%s without visualMarkers: no markers are detected, so they are ignored; set visualMarkers: "
      "true (with useSlam) to detect them",
      markers.c_str());
}

// A stereo pair gives key frames depth only with these; depth and lidar
// input do not need them, so a mesh may still come: warned, not refused.
void warnAboutStereoDepthForTheMesh(const odometry::Parameters &p) {
  const odometry::ParametersTracker &t = p.tracker;
  std::string missing;
  const auto note = [&missing](bool given, const char *name) {
    if (given) return;
    missing += missing.empty() ? "" : ", ";
    missing += name;
  };
  note(t.pooledFrameInput, "pooledFrameInput");
  note(t.undistortImages || t.stereoInputRectified, "undistortImages (or stereoInputRectified)");
  note(t.slamKeyFrameStereoDepth || t.depthPointClouds, "slamKeyFrameStereoDepth");
  if (missing.empty()) return;
  util::logWarn(
      "meshSavePath: stereo key frames get no depth for the mesh without %s; only depth or lidar "
      "input gives it one",
      missing.c_str());
}

}  // namespace

void checkSettingCombinations(const odometry::Parameters &parameters, bool recordingOnly,
                              bool mapperCallback, bool recording) {
  const odometry::ParametersSlam &s = parameters.slam;
  if (recordingOnly) checkFilesWhenOnlyRecording(parameters, mapperCallback);
  if (recording) checkRecording(parameters.odometry);
  // This build has no VPS support; the engine would refuse the map only when
  // it is made, after the recording folder's first files were written.
  if (!parameters.odometry.vpsMapPath.empty()) {
    refuse("`vpsMapPath` requires build with VPS support.");
  }
  // SLAM would load the map only with its first key frame, seconds into the run.
  if (!s.mapLoadPath.empty() && !s.fixedMap) refuse(MAP_LOAD_NEEDS_FIXED_MAP);
  if (s.useFactorGraphBackEnd) checkFactorGraphBackEnd(s);
  checkFilesNeedSlam(s);
  checkFixedMapHasAMap(s);
  if (!s.aprilTagPath.empty() && !s.visualMarkers) {
    refuse(
        "aprilTagPath without visualMarkers: no markers are detected, so the marker map is never "
        "read; set visualMarkers: true (or parameterSets: [april-tags])");
  }
  checkCalibrationValidation(s);
  warnAboutOptionsWithoutTheirMode(s);
  if (!s.meshSavePath.empty() && !s.reconstructionEnabled) {
    refuse(std::string("meshSavePath without reconstructionEnabled: no mesh is made; add "
                       "parameterSets: [mesh-reconstruction] (a mesh needs ") +
           MESH_SETTINGS + ")");
  }
  if (!s.meshSavePath.empty()) warnAboutStereoDepthForTheMesh(parameters);
}
