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
// (a map to load, landmarks, ICP, a SLAM channel without a slot) or cannot
// make (a mesh); a map, key-frame or mesh file without SLAM; a mesh file
// without the reconstruction. A mesh file whose stereo key frames would get
// no depth (depth and lidar input still give it) is warned about once. The
// block is the one the engine will run with (a mapper callback has already
// switched SLAM on).
void checkSettingCombinations(const odometry::Parameters &parameters);
