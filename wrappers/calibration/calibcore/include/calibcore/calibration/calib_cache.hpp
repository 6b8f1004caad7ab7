// The calibration cache files: detected corners ("detected_corners.cereal":
// the accepted, then the rejected corner map) and initial poses
// ("init_poses.cereal"), as flat little-endian binary archives: counts are
// u64 before their items, keys are (i64 time, u64 camera), transforms are
// translation then quaternion x, y, z, w. Nothing identifies the data set a
// file belongs to.
//
// Reading and writing raise cereal::Exception ("Failed to read n bytes from
// input stream! Read m" / "Failed to write ..."). A count whose items cannot
// fit in the rest of a seekable stream raises the reading error at once
// instead of allocating for it. A repeated key keeps its first entry; the
// quaternion is read as stored.
#pragma once

#include <iosfwd>

#include "calibcore/calibration/detect_corners.hpp"
#include "calibcore/calibration/initial_pose.hpp"

namespace calibcore {

void saveDetectedCorners(std::ostream &stream, const CornerDetectionMap &corners,
                         const CornerDetectionMap &rejected_corners);
// Each map is cleared once its count is read; entries read before a failure
// stay in the map.
void loadDetectedCorners(std::istream &stream, CornerDetectionMap &corners,
                         CornerDetectionMap &rejected_corners);

void saveInitialPoses(std::ostream &stream, const InitialPoseMap &poses);
void loadInitialPoses(std::istream &stream, InitialPoseMap &poses);

}  // namespace calibcore
