// The binary map file: a whole SLAM map (descriptors, map points, cameras
// with their models, key frames with links, observations, loop closures,
// point clouds and pose-sample variables) in raw little-endian fields, so a
// session can start from the map an earlier session saved.
//
// Layout: the version text ("1.53.2", one int32 per character), then the
// descriptor table (length L, entries of id + L bytes), map points, cameras
// and key frames, every list preceded by an int32 count; poses are 4 x 4
// double matrices in column-major order. Camera ids below 1000000 are moved up
// by 1000000 on load.
//
// Map files come from other sessions and are treated as outside input: every
// count and length is checked against the bytes left and a sane maximum before
// anything is allocated, and references between records (previous key frame,
// observed map points, loop-closure key frames, descriptor ids) must resolve.
// A refused file leaves the map holding what was read before the fault.
#pragma once

#include <iosfwd>
#include <string>

namespace slam {

class Map;

// Writes the map to `path`, the format chosen by the path's end: ".csv",
// ".ply", ".pcd" are point-cloud text exports (sparse when the path's last
// ".sparse." starts 11 characters before its end, as in map.sparse.ply);
// "._" writes base.pcd and base.bin (the binary map without point clouds);
// any other path is a binary map with point clouds. An empty path is an
// internal consistency error. Written through util::CheckedFile: a file that
// cannot be written raises util::FileWriteError naming it and the system's
// reason, and the earlier file stays (with "._", both earlier files).
// A map without key frames is written all the same and warned about (see
// emptyMapWarning), with why it holds none: `noKeyFrames`, said by the
// caller who knows, else that the run made none. While a MapSaveWatch is
// open on the thread, its owner says the warning instead.
void saveMap(const Map &map, const std::string &path,
             const std::string &noKeyFrames = "the run made none");

// Clears the map and reads the binary map file into it: "failed to open %s
// for reading", "failed to read map from %s" for a truncated, malformed or
// contradictory file (repeated ids, unknown camera models, lists of the wrong
// length), and unless ignoreVersion, for a map of another version, "map file
// <path>: the map was saved by version ..." naming mapLoadIgnoreVersion.
void loadMap(Map &map, const std::string &path, bool ignoreVersion);

// The five sections; true when the stream is still good. Inconsistent map
// records (camera without model, observation of an absent map point, cloud
// attribute counts, a descriptor store of another length) are internal
// consistency errors.
bool writeMapBinary(const Map &map, std::ostream &out, bool withPointClouds);

// Clears the map, then reads the five sections; true when the whole file was
// read and every reference resolved.
bool readMapBinary(Map &map, std::istream &in, bool ignoreVersion);

}  // namespace slam
