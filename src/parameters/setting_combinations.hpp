// Settings that cannot do what they ask together: refused when the engine is
// built, before a file is written or a thread started, rather than failing
// minutes into a run or ending it without the file the settings named. Each
// message names the settings and what to set instead.
#pragma once

namespace odometry {
struct Parameters;
}

// Throws "Quorvex error: ..." for the first combination that cannot work:
// a map to load without `fixedMap`; what the factor-graph back end refuses
// (a map to load, landmarks, ICP, a SLAM channel without a slot, a marker
// map) or cannot make (a mesh); a map, key-frame, marker-map or mesh file
// without SLAM; a fixed map (EKF back end) without a map to load; a mesh
// file without the reconstruction; a marker map without marker detection; a
// calibration-result file that nothing would write; with `recordingOnly` (a
// Vio that records its inputs and runs no engine) any file for the engine to
// read or write, or a mapper callback (`mapperCallback`: one is set); a VPS
// map (`vpsMapPath`), which this build cannot use; with `recording` (a
// recording folder is set) recorder settings whose every frame would fail
// (video previews through the ffmpeg write buffer). A mesh file whose stereo
// key frames would get no depth (depth and lidar input still give it) and
// options that only an absent mode reads (SLAM's without useSlam, the
// markers' without visualMarkers) are warned about once. The block is the
// one the engine will run with (a mapper callback has already switched SLAM
// on).
void checkSettingCombinations(const odometry::Parameters &parameters, bool recordingOnly = false,
                              bool mapperCallback = false, bool recording = false);

// The refusal of a map to load without `fixedMap`, shared with the SLAM
// driver that checks it again.
constexpr const char *MAP_LOAD_NEEDS_FIXED_MAP =
    "mapLoadPath needs fixedMap: true: a loaded map is only localised in, never extended; add "
    "fixedMap: true";
