// Exports of a SLAM map for other tools: the point cloud as CSV, ASCII PCD
// (v.7) or ASCII PLY, and the key-frame trajectory as one JSON object a line.
//
// A point-cloud export is dense (every key frame's cloud in world coordinates,
// key frames in id order) unless sparse is asked for or no key frame has a
// non-empty cloud; sparse exports the map points' positions. Column choice:
// CSV takes colours and normals from the first exported cloud, PCD and PLY
// from any cloud; a cloud lacking a chosen attribute is written with zeros
// there so that every line has the same columns.
#pragma once

#include <iosfwd>
#include <string>

#include <Eigen/Core>

namespace slam {

class Map;

enum class PointCloudFormat { PCD = 0, CSV = 1, PLY = 2 };

// Writes the cloud in `format` (0 PCD, 1 CSV, 2 PLY) to `path` through
// util::CheckedFile: "Unkown text format!" for another code, before anything
// is written; a file that cannot be written raises util::FileWriteError
// naming it and the system's reason, and an earlier file stays.
void writePointCloudText(const Map &map, const std::string &path, int format, bool sparse);

// Each returns true when the stream is good after writing.
bool writePointCloudCsv(const Map &map, bool sparse, std::ostream &out);
bool writePointCloudPcd(const Map &map, bool sparse, std::ostream &out);
bool writePointCloudPly(const Map &map, bool sparse, std::ostream &out);

// One JSON object per key frame and line, ascending id: "id", "time",
// "position" and "orientation" of pose * secondTransform * firstTransform^-1,
// and, for key frames with loop closures, "loopClosureIds" and
// "loopClosureLinkColors" (green for weight 1 to red for weight 0). Written
// through util::CheckedFile: one that cannot be written raises
// util::FileWriteError (the teardown that calls it at shutdown reports it as
// a failed save), and an earlier file stays.
void saveKeyFrameJson(const Map &map, const Eigen::Matrix4d &firstTransform,
                      const Eigen::Matrix4d &secondTransform, const std::string &path);

// True when the path asks for a sparse export: its last ".sparse." starts
// exactly 11 characters before its end (map.sparse.ply).
bool isSparseExportPath(const std::string &path);

}  // namespace slam
