/*
 * Saves a map as an untagged binary stream and loads it back, and picks the output format from the
 * path's ending. Writer and reader go through the same sections in the same order: version,
 * descriptor table, map points, cameras, key frames. A field added, moved or resized on one side
 * has to change on the other too. The order also carries dependencies, since map points refer to
 * table entries and observations refer to map points already read. The reader checks counts
 * against the bytes left and returns false on inconsistent data, which loadMap turns into an
 * exception.
 */
#include "slam/map/map_file.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quorvex/types.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_export.hpp"
#include "slam/map/map_save_watch.hpp"
#include "util/checked_file.hpp"
#include "util/logging.hpp"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the map file is little-endian and written with plain copies");

namespace slam {
namespace {

// Camera ids of a loaded map live above this offset, so that cameras of the
// running session (small ids) never collide with the map's.
constexpr int32_t LOADED_CAMERA_ID_OFFSET = 1000000;
// Ids from here up to the loaded offset are still written; they only cause a warning in
// writeMapBinary.
constexpr int32_t LARGE_CAMERA_ID = 500000;

// Bounds on values that size a single allocation, far above anything a real
// map holds.
constexpr int32_t MAX_VERSION_LENGTH = 256;
constexpr int32_t MAX_DESCRIPTOR_LENGTH = 1 << 16;
// Sizes the fixed buffer in readCameras. The counts accepted there are 0, 4 and 3, so a new model
// kind with more parameters than this would need a larger buffer.
constexpr int32_t MAX_CAMERA_PARAMETERS = 99;
// Parameters of the camera model kinds 0, 1 and 2 (Camera::Model::create);
// a camera record with another count is corrupt.
constexpr std::array<int32_t, 3> MODEL_PARAMETER_COUNTS = {0, 4, 3};

constexpr std::size_t POSE_BYTES = 16 * sizeof(double);
// Right only while PoseCovariance holds its elements inline; with heap storage, sizeof would
// measure the handle and not the data.
constexpr std::size_t COVARIANCE_BYTES = sizeof(PoseCovariance);
constexpr std::size_t SAMPLE_BYTES = (1 + 3 + 9 + 4 + 9) * sizeof(double) + 1;

// Id 3 becomes 1000003, and 1000003 stays as it is, so a map that is loaded, saved and loaded
// again does not drift upwards. Camera records and key points must both go through this, or key
// points would refer to cameras that are not there.
int32_t loadedCameraId(int32_t id) {
  return id < LOADED_CAMERA_ID_OFFSET ? id + LOADED_CAMERA_ID_OFFSET : id;
}

// ---- Writing ----

class Output {
 public:
  // Borrows the stream, which must outlive this object. Single writes report nothing; a failure
  // stays in the stream's state until good() is asked.
  explicit Output(std::ostream &out) : out_(out) {}

  // The number of bytes written is the size of T, so callers cast flags and counts to a
  // fixed-width type first, and the reader must ask for that same type.
  template <typename T>
  void put(const T &value) {
    static_assert(std::is_arithmetic<T>::value, "plain numbers only");
    out_.write(reinterpret_cast<const char *>(&value), sizeof(T));
  }
  void bytes(const void *data, std::size_t size) {
    out_.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  void count(std::size_t n) {
    // List lengths are stored as signed 32-bit numbers; a larger one is stopped here, because the
    // cast would change its value.
    QUORVEX_ASSERT(n <= static_cast<std::size_t>(std::numeric_limits<int32_t>::max()));
    put(static_cast<int32_t>(n));
  }
  void pose(const util::SE3d &pose) {
    // Stored as the 16 doubles of the matrix in Eigen's own storage order, 128 bytes, which
    // Input::pose copies back into the same matrix type.
    const Eigen::Matrix4d m = pose.matrix();
    bytes(m.data(), POSE_BYTES);
  }
  void covariance(const PoseCovariance &covariance) { bytes(covariance.data(), COVARIANCE_BYTES); }
  bool good() const { return static_cast<bool>(out_); }

 private:
  std::ostream &out_;
};

// The orientation fields are written even when the sample has none, so the record has a fixed size
// of 209 bytes. readSample depends on this exact order.
void writeSample(Output &out, const AbsolutePoseSample &sample) {
  out.put(sample.time);
  out.bytes(sample.position.data(), 3 * sizeof(double));
  out.bytes(sample.positionCovariance.data(), 9 * sizeof(double));
  out.put(static_cast<std::uint8_t>(sample.hasOrientation ? 1 : 0));
  out.bytes(sample.orientation.coeffs().data(), 4 * sizeof(double));
  out.bytes(sample.orientationCovariance.data(), 9 * sizeof(double));
}

void writeKeyFrame(const Map &map, const KeyFrame &keyFrame, bool withPointClouds, Output &out) {
  const int32_t id = keyFrame.id;
  out.put(id);
  out.put(keyFrame.time);
  out.pose(keyFrame.pose);
  out.pose(keyFrame.odometryPose);
  // 0 stands for "no previous key frame"; the reader refuses a key frame with id 0, so the value
  // cannot be mistaken for a real one.
  const int32_t previous = keyFrame.previous != nullptr ? keyFrame.previous->id : 0;
  out.put(previous);
  // Only odometry links carry what the file stores; the payloads of the other
  // kinds would reload as false odometry constraints.
  const KeyFrameLink *link =
      keyFrame.previous != nullptr ? map.findKeyFrameLink(previous, id) : nullptr;
  const bool storeLink = link != nullptr && link->kind == KeyFrameLink::ODOMETRY;
  out.put(static_cast<int32_t>(storeLink ? 1 : 0));
  if (storeLink) {
    out.pose(link->pose);
    out.covariance(link->covariance);
  }

  const std::vector<int32_t> &mapPoints = map.keyFrameMapPoints(id);
  out.count(mapPoints.size());
  for (const int32_t m : mapPoints) {
    // The reader rejects the whole file when an observation names a map point it does not hold, so
    // a dangling reference is caught at save time.
    QUORVEX_ASSERT(map.hasMapPoint(m));
    const MapPointObservation &observation = map.observation(id, m);
    out.put(observation.depth);
    out.put(static_cast<std::uint8_t>(observation.flag ? 1 : 0));
    out.put(observation.mapPointId);
    out.count(observation.keyPoints.size());
    for (const ObservationKeyPoint &keyPoint : observation.keyPoints) {
      out.put(keyPoint.cameraId);
      out.put(keyPoint.x);
      out.put(keyPoint.y);
    }
  }

  const auto closures = map.loopClosures(id);
  out.count(closures.size());
  // The weight is not stored; readKeyFrames gives the closures it loads a weight of 1.
  for (const auto &entry : closures) {
    const LoopClosure &closure = entry.second;
    out.put(closure.fromKeyFrame);
    out.put(closure.toKeyFrame);
    out.pose(closure.pose);
    out.covariance(closure.covariance);
  }

  // Leaving the clouds out still writes three zero counts, so the layout is the same and the
  // reader needs no flag for it.
  const util::PointCloud *cloud = withPointClouds ? keyFrame.pointCloud.get() : nullptr;
  const std::size_t positions = cloud != nullptr ? cloud->points.size() : 0;
  out.count(positions);
  for (std::size_t i = 0; i < positions; ++i) out.bytes(cloud->points[i].data(), 3 * sizeof(float));
  const bool normals = cloud != nullptr && !cloud->normals.empty();
  // Normals and colours belong to positions by index, and the reader accepts only a count of zero
  // or one equal to the positions.
  if (normals) QUORVEX_ASSERT(cloud->normals.size() == positions);
  out.count(normals ? positions : 0);
  for (std::size_t i = 0; normals && i < positions; ++i) {
    out.bytes(cloud->normals[i].data(), 3 * sizeof(float));
  }
  const bool colors = cloud != nullptr && !cloud->colors.empty();
  if (colors) QUORVEX_ASSERT(cloud->colors.size() == positions);
  out.count(colors ? positions : 0);
  for (std::size_t i = 0; colors && i < positions; ++i) {
    const std::array<std::uint8_t, 3> rgb = cloud->colors.getRgb(i);
    out.bytes(rgb.data(), 3);
  }

  const KeyFrameVariable *sample = map.findKeyFrameVariable(id, KeyFrameVariable::ABSOLUTE_POSE);
  out.put(static_cast<std::uint8_t>(sample != nullptr ? 1 : 0));
  if (sample != nullptr) writeSample(out, sample->sample);
  // For these kinds only the presence is saved, one byte each and without content. The reader runs
  // through the same sequence 3, 2, 4, so the order is part of the format.
  for (const int32_t type : {3, 2, 4}) {
    out.put(static_cast<std::uint8_t>(map.findKeyFrameVariable(id, type) != nullptr ? 1 : 0));
  }
}

// ---- Reading ----

// Reads raw fields and keeps track of the bytes left, so that a count can be
// refused before anything is sized by it. A stream whose length is unknown
// only gets the fixed maxima; lists are then still filled as they are read,
// never reserved from a count.
class Input {
 public:
  explicit Input(std::istream &in) : in_(in) {
    const std::istream::pos_type start = in_.tellg();
    // Finds the length by seeking to the end and back. What is left counts from the current
    // position, not from the start of the stream, so a map may follow other data.
    if (start != std::istream::pos_type(-1) && in_.seekg(0, std::ios::end)) {
      const std::istream::pos_type end = in_.tellg();
      in_.seekg(start);
      if (end != std::istream::pos_type(-1) && in_) {
        remaining_ = static_cast<std::uint64_t>(end - start);
        return;
      }
    }
    // The first clear lets the seek run at all; the second drops the failure that this seek may
    // itself cause on a stream that cannot seek, which is not a read error.
    in_.clear();
    in_.seekg(start);
    in_.clear();
    remaining_ = std::numeric_limits<std::uint64_t>::max();
  }

  bool bytes(void *data, std::size_t size) {
    // Compared before reading, so a size beyond the end is refused without touching the stream or
    // the target.
    if (size > remaining_) return fail();
    if (size == 0) return true;
    in_.read(static_cast<char *>(data), static_cast<std::streamsize>(size));
    if (!in_ || static_cast<std::size_t>(in_.gcount()) != size) return fail();
    remaining_ -= size;
    return true;
  }

  template <typename T>
  bool get(T &value) {
    static_assert(std::is_arithmetic<T>::value, "plain numbers only");
    return bytes(&value, sizeof(T));
  }

  // A list length: not negative, and its records of at least `recordBytes`
  // each fit in what is left of the file.
  bool count(int32_t &n, std::uint64_t recordBytes) {
    if (!get(n)) return false;
    return fits(n, recordBytes);
  }

  // Whether n records of at least `recordBytes` each can still follow.
  bool fits(int32_t n, std::uint64_t recordBytes) {
    if (n < 0) return fail();
    // Dividing avoids the overflow that multiplying the count by the record size could cause. With
    // 100 bytes left and records of 36, the quotient is 2, so a count of 3 is refused.
    if (recordBytes > 0 && static_cast<std::uint64_t>(n) > remaining_ / recordBytes) return fail();
    return true;
  }

  bool pose(util::SE3d &pose) {
    Eigen::Matrix4d m;
    if (!bytes(m.data(), POSE_BYTES)) return false;
    pose = util::SE3d::fromMatrix(m);
    return true;
  }

  bool covariance(PoseCovariance &covariance) { return bytes(covariance.data(), COVARIANCE_BYTES); }

  bool good() const { return ok_ && static_cast<bool>(in_); }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }

  std::istream &in_;
  std::uint64_t remaining_ = 0;
  // Kept apart from the stream's state, because refusing a count or a size leaves the stream
  // itself good. Once false it stays false.
  bool ok_ = true;
};

bool readSample(Input &in, AbsolutePoseSample &sample) {
  std::uint8_t hasOrientation = 0;
  // The && chain runs from left to right, so it reads the fields in file order and stops at the
  // first that fails.
  const bool ok = in.get(sample.time) && in.bytes(sample.position.data(), 3 * sizeof(double)) &&
                  in.bytes(sample.positionCovariance.data(), 9 * sizeof(double)) &&
                  in.get(hasOrientation) &&
                  in.bytes(sample.orientation.coeffs().data(), 4 * sizeof(double)) &&
                  in.bytes(sample.orientationCovariance.data(), 9 * sizeof(double));
  sample.hasOrientation = hasOrientation != 0;
  return ok;
}

// The descriptor table: bytes of every entry in one block, looked up by id.
struct DescriptorTable {
  int32_t length = 0;
  std::vector<std::uint8_t> bytes;
  // Offsets and not pointers, because the block may move in memory while entries are appended.
  absl::flat_hash_map<int32_t, std::size_t> offsets;

  const std::uint8_t *find(int32_t id) const {
    // With a descriptor length of 0 there are no bytes to point to, yet a known id must still
    // differ from a missing one, which gives null. The address of this byte serves for that and is
    // not meant to be read.
    static const std::uint8_t none = 0;
    const auto it = offsets.find(id);
    if (it == offsets.end()) return nullptr;
    return length > 0 ? bytes.data() + it->second : &none;
  }
};

bool readDescriptorTable(Input &in, DescriptorTable &table) {
  int32_t entries = 0;
  if (!in.get(table.length) || table.length < 0 || table.length > MAX_DESCRIPTOR_LENGTH) {
    return false;
  }
  const std::size_t length = static_cast<std::size_t>(table.length);
  // An entry takes its id and the descriptor bytes. The id alone keeps the record size above zero,
  // so the count stays bounded even when the length is 0.
  if (!in.count(entries, sizeof(int32_t) + length)) return false;
  // Entries are read here first and appended only when complete, so the table grows with data that
  // really arrived and not with the announced count.
  std::vector<std::uint8_t> entry(length);
  for (int32_t i = 0; i < entries; ++i) {
    int32_t id = 0;
    if (!in.get(id) || !in.bytes(entry.data(), length)) return false;
    // Entries have equal length and no gaps: with length 32, the third one starts at 64.
    const std::size_t offset = table.bytes.size();
    // Two entries with one id: the file is corrupt.
    if (!table.offsets.emplace(id, offset).second) return false;
    table.bytes.insert(table.bytes.end(), entry.begin(), entry.end());
  }
  return true;
}

bool readMapPoints(Input &in, Map &map, const DescriptorTable &table) {
  // Smallest possible records: 32 bytes for a map point without descriptors and 20 for a
  // descriptor reference. They only bound the counts; the lists that follow are checked on their
  // own.
  constexpr std::uint64_t MAP_POINT_BYTES = sizeof(int32_t) + 3 * sizeof(double) + sizeof(int32_t);
  constexpr std::uint64_t DESCRIPTOR_BYTES = sizeof(int32_t) + 4 * sizeof(float);
  int32_t count = 0;
  if (!in.count(count, MAP_POINT_BYTES)) return false;
  for (int32_t i = 0; i < count; ++i) {
    int32_t id = 0;
    // A second record with the same id is refused before it can change the point already loaded.
    if (!in.get(id) || map.hasMapPoint(id)) return false;
    MapPoint &point = map.addMapPoint(id);
    if (!in.bytes(point.position.data(), 3 * sizeof(double))) return false;
    map.resetDescriptors(id);
    int32_t descriptors = 0;
    if (!in.count(descriptors, DESCRIPTOR_BYTES)) return false;
    for (int32_t d = 0; d < descriptors; ++d) {
      int32_t descriptorId = 0;
      DescriptorObservationBase keyPoint;
      if (!in.get(descriptorId) || !in.get(keyPoint.directionX) || !in.get(keyPoint.directionY) ||
          !in.get(keyPoint.directionZ) || !in.get(keyPoint.logScale)) {
        return false;
      }
      // The file does not store the size of the key point, so a loaded descriptor has 0 here.
      keyPoint.size = 0.0f;
      // The writer numbers its entries from 1, so a reference to 0 is treated like one to a
      // missing entry.
      const std::uint8_t *bytes = descriptorId != 0 ? table.find(descriptorId) : nullptr;
      // A reference to an entry the table does not have: the file is corrupt.
      if (bytes == nullptr) return false;
      map.addDescriptor(id, keyPoint, bytes, static_cast<std::size_t>(table.length));
    }
  }
  return in.good();
}

bool readCameras(Input &in, Map &map) {
  constexpr std::uint64_t CAMERA_BYTES = 3 * sizeof(int32_t) + POSE_BYTES;
  int32_t count = 0;
  if (!in.count(count, CAMERA_BYTES)) return false;
  std::array<double, MAX_CAMERA_PARAMETERS> parameters{};
  for (int32_t i = 0; i < count; ++i) {
    int32_t id = 0;
    if (!in.get(id)) return false;
    Camera &camera = map.addCamera(loadedCameraId(id));
    int32_t type = 0;
    int32_t parameterCount = 0;
    if (!in.pose(camera.pose) || !in.get(type) || !in.get(parameterCount)) return false;
    // The type is range-checked before it is used as an index. Requiring the exact count, for
    // instance 4 for type 1, also keeps the read below within the buffer.
    if (type < 0 || type >= static_cast<int32_t>(MODEL_PARAMETER_COUNTS.size()) ||
        parameterCount != MODEL_PARAMETER_COUNTS[static_cast<std::size_t>(type)]) {
      return false;
    }
    if (!in.bytes(parameters.data(), static_cast<std::size_t>(parameterCount) * sizeof(double))) {
      return false;
    }
    camera.model = Camera::Model::create(type, parameters.data(), parameterCount);
  }
  return in.good();
}

bool readObservations(Input &in, Map &map, int32_t keyFrameId,
                      std::vector<ObservationKeyPoint> &keyPoints) {
  constexpr std::uint64_t KEY_POINT_BYTES = sizeof(int32_t) + 2 * sizeof(float);
  // The smallest observation has one key point, 25 bytes in all, which matches the refusal of
  // counts below 1 further down.
  constexpr std::uint64_t OBSERVATION_BYTES =
      sizeof(float) + 1 + 2 * sizeof(int32_t) + KEY_POINT_BYTES;
  int32_t count = 0;
  if (!in.count(count, OBSERVATION_BYTES)) return false;
  for (int32_t i = 0; i < count; ++i) {
    float depth = 0.0f;
    std::uint8_t flag = 0;
    int32_t mapPointId = 0;
    int32_t keyPointCount = 0;
    if (!in.get(depth) || !in.get(flag) || !in.get(mapPointId) || !in.get(keyPointCount)) {
      return false;
    }
    if (keyPointCount < 1 || !in.fits(keyPointCount, KEY_POINT_BYTES)) return false;
    // The caller lends this vector so that its storage is reused from one observation to the next;
    // what it held before does not matter.
    keyPoints.clear();
    for (int32_t k = 0; k < keyPointCount; ++k) {
      ObservationKeyPoint keyPoint;
      if (!in.get(keyPoint.cameraId) || !in.get(keyPoint.x) || !in.get(keyPoint.y)) return false;
      keyPoint.cameraId = loadedCameraId(keyPoint.cameraId);
      keyPoints.push_back(keyPoint);
    }
    // Id 0 means that the observation has no map point. Its record is still read in full first,
    // because the next one starts right behind it.
    if (mapPointId == 0) continue;
    // An observation of a map point the file does not hold would break the
    // observation graph.
    if (!map.hasMapPoint(mapPointId)) return false;
    MapPointObservation &observation = map.addObservation(keyFrameId, mapPointId);
    observation.depth = depth;
    observation.flag = flag != 0;
    observation.keyPoints = keyPoints;
  }
  return true;
}

bool readPointCloud(Input &in, KeyFrame &keyFrame) {
  int32_t positions = 0;
  if (!in.count(positions, 3 * sizeof(float))) return false;
  std::shared_ptr<util::PointCloud> cloud;
  if (positions >= 1) cloud = std::make_shared<util::PointCloud>();
  Eigen::Vector3f value;
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (int32_t i = 0; i < positions; ++i) {
    if (!in.bytes(value.data(), 3 * sizeof(float))) return false;
    cloud->points.push_back(value);
    // Summed in double so that small coordinates are not rounded away once the sum of a large
    // cloud has grown.
    sum += value.cast<double>();
  }
  int32_t normals = 0;
  // With no positions this allows only 0 normals, and the colour check below does the same, so the
  // null cloud is not dereferenced in either loop.
  if (!in.count(normals, 3 * sizeof(float)) || (normals != 0 && normals != positions)) {
    return false;
  }
  for (int32_t i = 0; i < normals; ++i) {
    if (!in.bytes(value.data(), 3 * sizeof(float))) return false;
    cloud->normals.push_back(value);
  }
  int32_t colors = 0;
  if (!in.count(colors, 3) || (colors != 0 && colors != positions)) return false;
  for (int32_t i = 0; i < colors; ++i) {
    std::array<std::uint8_t, 3> rgb{};
    if (!in.bytes(rgb.data(), 3)) return false;
    cloud->colors.addRgb(rgb[0], rgb[1], rgb[2]);
  }
  if (cloud != nullptr) {
    // The file has no centre; the cloud's consumers expect the centroid.
    cloud->centroid = (sum / static_cast<double>(positions)).cast<float>();
    keyFrame.pointCloud = std::move(cloud);
  }
  return true;
}

bool readKeyFrames(Input &in, Map &map) {
  // id, time, two poses, previous, link flag, four list counts, four
  // presence bytes.
  constexpr std::uint64_t KEY_FRAME_BYTES = sizeof(int32_t) + sizeof(double) + 2 * POSE_BYTES +
                                            2 * sizeof(int32_t) + 5 * sizeof(int32_t) + 4;
  constexpr std::uint64_t LOOP_CLOSURE_BYTES = 2 * sizeof(int32_t) + POSE_BYTES + COVARIANCE_BYTES;
  int32_t count = 0;
  if (!in.count(count, KEY_FRAME_BYTES)) return false;
  std::vector<ObservationKeyPoint> keyPoints;
  std::vector<LinkKey> closures;
  for (int32_t i = 0; i < count; ++i) {
    int32_t id = 0;
    if (!in.get(id) || id == 0 || map.findKeyFrame(id) != nullptr) return false;
    // This reference is used up to readPointCloud below, so no step in between may add or remove
    // key frames.
    KeyFrame &keyFrame = map.addKeyFrame(id);
    int32_t previous = 0;
    int32_t linkFlag = 0;
    if (!in.get(keyFrame.time) || !in.pose(keyFrame.pose) || !in.pose(keyFrame.odometryPose) ||
        !in.get(previous) || !in.get(linkFlag)) {
      return false;
    }
    if (previous != 0) {
      // The chain runs forward through key frames already read.
      if (previous >= id || map.findKeyFrame(previous) == nullptr) return false;
      map.setPreviousKeyFrame(id, previous);
    }
    if (linkFlag != 0 && linkFlag != 1) return false;
    if (linkFlag == 1) {
      // A link needs a key frame to start from, so the flag is refused where there is no previous
      // one.
      if (previous == 0) return false;
      KeyFrameLink &link = map.addKeyFrameLink(previous, id);
      link.kind = KeyFrameLink::ODOMETRY;
      if (!in.pose(link.pose) || !in.covariance(link.covariance)) return false;
    }
    if (!readObservations(in, map, id, keyPoints)) return false;

    int32_t loopClosures = 0;
    if (!in.count(loopClosures, LOOP_CLOSURE_BYTES)) return false;
    for (int32_t c = 0; c < loopClosures; ++c) {
      int32_t from = 0;
      int32_t to = 0;
      if (!in.get(from) || !in.get(to)) return false;
      // The target may not be loaded yet, so the closure is added unchecked and its two ids are
      // remembered for the check after the loop.
      LoopClosure &closure = map.addLoopClosure(from, to);
      closure.weight = 1.0;
      if (!in.pose(closure.pose) || !in.covariance(closure.covariance)) return false;
      closures.emplace_back(from, to);
    }

    if (!readPointCloud(in, keyFrame)) return false;

    std::uint8_t present = 0;
    if (!in.get(present)) return false;
    if (present != 0) {
      AbsolutePoseSample sample;
      if (!readSample(in, sample)) return false;
      map.addKeyFrameVariable(id) = KeyFrameVariable(sample);
    }
    for (const int32_t type : {3, 2, 4}) {
      if (!in.get(present)) return false;
      // Only the type is restored; the rest of the variable stays as addKeyFrameVariable made it.
      if (present != 0) map.addKeyFrameVariable(id).type = type;
    }
    if (!in.good()) return false;
  }
  // Closures may point forward, so they are resolved once every key frame is
  // in.
  for (const LinkKey &closure : closures) {
    // Looked up only now: a closure from key frame 3 to key frame 8 is read while 8 is still
    // missing.
    if (map.findKeyFrame(closure.first) == nullptr || map.findKeyFrame(closure.second) == nullptr) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool writeMapBinary(const Map &map, std::ostream &stream, bool withPointClouds) {
  Output out(stream);
  const std::string version = quorvex::getSdkVersion();
  out.count(version.size());
  // Each character takes four bytes. Going through unsigned char keeps bytes above 127 positive,
  // and the reader takes the low byte back.
  for (const char c : version) out.put(static_cast<int32_t>(static_cast<unsigned char>(c)));

  // Descriptors are numbered by where their bytes live, so one stored
  // descriptor reached twice is one entry and equal bytes stored twice are two.
  const std::size_t length = map.descriptorLength();
  absl::flat_hash_map<const std::uint8_t *, int32_t> ids;
  std::vector<const std::uint8_t *> table;
  for (const auto &entry : map.mapPoints()) {
    const int32_t m = entry.first;
    if (!map.hasDescriptors(m)) continue;
    // A store of another length would make the table's entries unreadable.
    QUORVEX_ASSERT(map.descriptorStore(m).descriptorLength == length);
    for (const DescriptorObservationView &view : map.descriptors(m)) {
      // emplace reports whether the pointer is new, and only then is it appended. The first gets
      // number 1 and the second 2, while meeting the first again changes nothing, so number n sits
      // at index n - 1.
      if (ids.emplace(view.descriptor(), static_cast<int32_t>(table.size() + 1)).second) {
        table.push_back(view.descriptor());
      }
    }
  }
  out.count(length);
  out.count(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    out.put(static_cast<int32_t>(i + 1));
    out.bytes(table[i], length);
    if (!out.good()) return false;
  }

  out.count(map.mapPointCount());
  for (const auto &entry : map.mapPoints()) {
    const MapPoint &point = entry.second;
    out.put(point.id);
    out.bytes(point.position.data(), 3 * sizeof(double));
    const auto descriptors = map.descriptors(point.id);
    out.count(descriptors.size());
    for (const DescriptorObservationView &view : descriptors) {
      // The pass above must have numbered this descriptor, otherwise at throws; the map must
      // therefore not change between the two passes.
      out.put(ids.at(view.descriptor()));
      out.put(view.directionX);
      out.put(view.directionY);
      out.put(view.directionZ);
      out.put(view.logScale);
    }
  }

  out.count(map.cameraCount());
  for (const auto &entry : map.cameras()) {
    const Camera &camera = entry.second;
    QUORVEX_ASSERT(camera.model != nullptr);
    if (camera.id >= LARGE_CAMERA_ID && camera.id < LOADED_CAMERA_ID_OFFSET) {
      util::logWarn("Large camera ID detected. This is likely break in map load");
    }
    out.put(camera.id);
    out.pose(camera.pose);
    out.put(static_cast<int32_t>(camera.model->modelType()));
    const int parameters = camera.model->parameterCount();
    out.put(static_cast<int32_t>(parameters));
    if (parameters > 0) out.bytes(camera.model->parameters(), parameters * sizeof(double));
  }

  out.count(map.keyFrameCount());
  for (const auto &entry : map.keyFrames()) {
    writeKeyFrame(map, entry.second, withPointClouds, out);
    // Checked per key frame so that a full disk ends a long save early.
    if (!out.good()) return false;
  }
  return out.good();
}

bool readMapBinary(Map &map, std::istream &stream, bool ignoreVersion) {
  // Cleared before anything is read, so the earlier content is gone even when the version is
  // refused. After a false result the map may hold part of the file and should not be used.
  map.clear();
  Input in(stream);

  int32_t versionLength = 0;
  if (!in.count(versionLength, sizeof(int32_t)) || versionLength > MAX_VERSION_LENGTH) return false;
  std::string version;
  for (int32_t i = 0; i < versionLength; ++i) {
    int32_t c = 0;
    if (!in.get(c)) return false;
    version.push_back(static_cast<char>(c & 0xff));
  }
  const std::string expected = quorvex::getSdkVersion();
  // Compared before any map data is read, since the layout carries no other sign of a format
  // change.
  if (!ignoreVersion && version != expected) {
    util::throwError(
        "the map was saved by version %s and this is version %s, which may read it wrongly; set "
        "mapLoadIgnoreVersion: true to load it anyway",
        version.c_str(), expected.c_str());
  }

  DescriptorTable table;
  // The && chain fixes the order of the sections and skips the rest after the first failure. The
  // table is needed only while the map points are read.
  return readDescriptorTable(in, table) && readMapPoints(in, map, table) && readCameras(in, map) &&
         readKeyFrames(in, map) && in.good();
}

void loadMap(Map &map, const std::string &path, bool ignoreVersion) {
  std::ifstream in(path, std::ios::binary);
  if (!in) util::throwError("failed to open %s for reading", path.c_str());
  bool read = false;
  // Only runtime errors get the path added; others, such as std::bad_alloc, pass through
  // unchanged.
  try {
    read = readMapBinary(map, in, ignoreVersion);
  } catch (const std::runtime_error &e) {
    // The stream reader knows no file name.
    throw util::makeError("map file " + path + ": " + util::errorReason(e));
  }
  // The reader returns false without a reason, so callers of this function learn of a damaged file
  // through an exception.
  if (!read) util::throwError("failed to read map from %s", path.c_str());
}

namespace {

void writeBinaryFile(const Map &map, const std::string &path, bool withPointClouds) {
  util::CheckedFile file(path);
  // A stream that went bad failed a write, which commit raises with its reason.
  writeMapBinary(map, file.stream(), withPointClouds);
  file.commit();
}

bool endsWith(const std::string &text, const char *suffix) {
  const std::size_t n = std::strlen(suffix);
  // The length test comes first, because the subtraction would wrap for a text shorter than the
  // suffix.
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The files of `path`: a point cloud, a map and its cloud, or a map.
void writeMapFiles(const Map &map, const std::string &path) {
  const bool sparse = isSparseExportPath(path);
  if (endsWith(path, ".csv")) {
    writePointCloudText(map, path, static_cast<int>(PointCloudFormat::CSV), sparse);
  } else if (endsWith(path, ".ply")) {
    writePointCloudText(map, path, static_cast<int>(PointCloudFormat::PLY), sparse);
  } else if (endsWith(path, ".pcd")) {
    writePointCloudText(map, path, static_cast<int>(PointCloudFormat::PCD), sparse);
  } else if (endsWith(path, "._")) {
    // Both halves are written before either is put in place.
    const std::string base = path.substr(0, path.size() - 2);
    util::CheckedFile cloud(base + ".pcd");
    util::CheckedFile binary(base + ".bin");
    writePointCloudPcd(map, sparse, cloud.stream());
    // The clouds are left out because the .pcd file beside it is there for the points; key frames
    // loaded from this .bin have no cloud.
    writeMapBinary(map, binary.stream(), false);
    cloud.finish();
    binary.finish();
    cloud.commit();
    binary.commit();
  } else {
    // Any other ending, or none, gives the binary map with its clouds.
    writeBinaryFile(map, path, true);
  }
}

}  // namespace

void saveMap(const Map &map, const std::string &path, const std::string &noKeyFrames) {
  QUORVEX_ASSERT(!path.empty());
  // Any exception is caught, so that the failed save is noted before the same exception goes on to
  // the caller.
  try {
    writeMapFiles(map, path);
  } catch (...) {
    // What the map held is known all the same.
    noteSavedMap(map, path, noKeyFrames, false);
    throw;
  }
  // noteSavedMap stands first because it has to run after each successful save; behind the
  // key-frame test it would be skipped for maps that have key frames.
  if (!noteSavedMap(map, path, noKeyFrames) && map.keyFrameCount() == 0) {
    util::logWarn("%s", emptyMapWarning(path, noKeyFrames).c_str());
  }
}

}  // namespace slam
