/*
 * Stores two intermediate results of calibration, corner detections and initial poses, as cereal
 * binary archives and reads them back. Each save function and its load counterpart must visit the
 * fields in the same order and with the same types, because the binary format records neither
 * names nor types. Every list is preceded by a 64-bit count, which the loaders compare with the
 * bytes left in the stream before they allocate. A load that fails partway throws and leaves the
 * destination map partly filled.
 */
#include "calibcore/calibration/calib_cache.hpp"

#include <istream>
#include <limits>
#include <ostream>
#include <string>

#include <cereal/archives/binary.hpp>

namespace calibcore {
namespace {

// Bytes left in a seekable stream, or the largest count when unknown.
uint64_t cacheBytesLeft(std::istream &stream) {
  // The read position is put back after the jump to the end, so the caller's next read goes on
  // where it was.
  const std::streampos here = stream.tellg();
  if (here == std::streampos(-1)) return std::numeric_limits<uint64_t>::max();
  stream.seekg(0, std::ios::end);
  const std::streampos end = stream.tellg();
  stream.seekg(here);
  if (end == std::streampos(-1) || end < here) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(end - here);
}

// Refuses a count of items of at least `itemBytes` each that the rest of the
// stream cannot hold, with the archive's own reading error.
void checkCacheCount(std::istream &stream, uint64_t count, uint64_t itemBytes) {
  const uint64_t left = cacheBytesLeft(stream);
  // An unknown stream length passes here, and the archive's own read error then catches a short
  // stream.
  if (count == 0 || left == std::numeric_limits<uint64_t>::max()) return;
  // The division comes first because the product could wrap: 2^61 items of 16 bytes make 2^65,
  // which is 0 in 64 bits and would pass.
  const uint64_t needed = count > std::numeric_limits<uint64_t>::max() / itemBytes
                              ? std::numeric_limits<uint64_t>::max()
                              : count * itemBytes;
  if (needed > left)
    throw cereal::Exception("Failed to read " + std::to_string(needed) +
                            " bytes from input stream! Read " + std::to_string(left));
}

void saveCornerMap(cereal::BinaryOutputArchive &ar, const CornerDetectionMap &map) {
  ar(static_cast<uint64_t>(map.size()));
  for (const auto &[key, detection] : map) {
    ar(key.frame_time_ns, key.camera_index);
    ar(static_cast<uint64_t>(detection.corners.size()));
    for (const auto &c : detection.corners) ar(c.x(), c.y());
    ar(static_cast<uint64_t>(detection.corner_ids.size()));
    for (int32_t id : detection.corner_ids) ar(id);
    ar(static_cast<uint64_t>(detection.radii.size()));
    for (double r : detection.radii) ar(r);
  }
}

void loadCornerMap(std::istream &stream, cereal::BinaryInputArchive &ar, CornerDetectionMap &map) {
  uint64_t count = 0;
  ar(count);
  map.clear();
  // Smallest entry: key and three empty lists.
  checkCacheCount(stream, count, 40);
  for (uint64_t e = 0; e < count; ++e) {
    CornerKey key;
    CornerDetections detection;
    ar(key.frame_time_ns, key.camera_index);
    uint64_t n = 0;
    ar(n);
    // Two doubles per corner. The check must precede the resize, or a corrupt count would ask for
    // a huge allocation.
    checkCacheCount(stream, n, 16);
    detection.corners.resize(n);
    for (auto &c : detection.corners) ar(c.x(), c.y());
    ar(n);
    checkCacheCount(stream, n, 4);
    detection.corner_ids.resize(n);
    for (auto &id : detection.corner_ids) ar(id);
    ar(n);
    checkCacheCount(stream, n, 8);
    detection.radii.resize(n);
    for (auto &r : detection.radii) ar(r);
    // With a repeated key, emplace keeps the entry read first.
    map.emplace(key, std::move(detection));
  }
}

}  // namespace

void saveDetectedCorners(std::ostream &stream, const CornerDetectionMap &corners,
                         const CornerDetectionMap &rejected_corners) {
  cereal::BinaryOutputArchive ar(stream);
  saveCornerMap(ar, corners);
  saveCornerMap(ar, rejected_corners);
}

void loadDetectedCorners(std::istream &stream, CornerDetectionMap &corners,
                         CornerDetectionMap &rejected_corners) {
  // One archive serves both maps, which follow each other without a separator, so the detected
  // corners must be read before the rejected ones.
  cereal::BinaryInputArchive ar(stream);
  loadCornerMap(stream, ar, corners);
  loadCornerMap(stream, ar, rejected_corners);
}

void saveInitialPoses(std::ostream &stream, const InitialPoseMap &poses) {
  cereal::BinaryOutputArchive ar(stream);
  ar(static_cast<uint64_t>(poses.size()));
  for (const auto &[key, pose] : poses) {
    ar(key.frame_time_ns, key.camera_index);
    const Eigen::Vector3d &t = pose.target_pose.translation();
    const Eigen::Quaterniond &q = pose.target_pose.unitQuaternion();
    ar(t.x(), t.y(), t.z(), q.x(), q.y(), q.z(), q.w());
    ar(pose.inlier_count);
    ar(static_cast<uint64_t>(pose.reprojections.size()));
    for (const auto &p : pose.reprojections) ar(p.x(), p.y());
  }
}

void loadInitialPoses(std::istream &stream, InitialPoseMap &poses) {
  cereal::BinaryInputArchive ar(stream);
  uint64_t count = 0;
  ar(count);
  poses.clear();
  // The smallest entry is 16 bytes of key, seven doubles (56), 8 of inlier count and 8 of list
  // length: 88.
  checkCacheCount(stream, count, 88);
  for (uint64_t e = 0; e < count; ++e) {
    CornerKey key;
    InitialPose pose;
    ar(key.frame_time_ns, key.camera_index);
    Eigen::Vector3d t;
    Eigen::Quaterniond q;
    ar(t.x(), t.y(), t.z(), q.x(), q.y(), q.z(), q.w());
    pose.target_pose.translation() = t;
    // As stored: the cache's quaternion is not normalised.
    pose.target_pose.so3().setQuaternionAsStored(q);
    ar(pose.inlier_count);
    uint64_t k = 0;
    ar(k);
    checkCacheCount(stream, k, 16);
    pose.reprojections.resize(k);
    for (auto &p : pose.reprojections) ar(p.x(), p.y());
    poses.emplace(key, std::move(pose));
  }
}

}  // namespace calibcore
