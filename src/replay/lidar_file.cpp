/*
 * Decodes packed binary point records into a lidar scan with a time for each point. The model
 * number selects the record size and the field layout; one loop reads, filters and appends the
 * points while tracking the earliest and latest times. Models 3 and 4 then have their times
 * adjusted, which has to wait until the points are collected.
 */
#include "replay/lidar_file.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace odometry {
namespace {

// The files are little-endian, as is every platform this builds for.
template <typename T>
T read(const char *record, std::size_t offset) {
  T value;
  // Copies the bytes because fields may be unaligned, such as the double at offset 15 of a 23-byte
  // record. The caller must keep the field inside the data.
  std::memcpy(&value, record + offset, sizeof(T));
  return value;
}

constexpr int HESAI_RINGS = 32;

}  // namespace

// Returns the distance in bytes between records, or 0 for an unknown model, which makes decoding
// fail.
std::size_t lidarRecordSize(int model) {
  switch (model) {
    case 0:
      return 19;
    case 1:
      return 48;
    case 2:
      return 48;
    case 3:
      return 32;
    case 4:
      return 23;
    default:
      return 0;
  }
}

bool decodeLidarData(const std::string &bytes, int model, double scanTime, double timeOffset,
                     util::LidarSample &scan) {
  scan.model = model;
  scan.time = scanTime;
  scan.endTime = 0;
  scan.points.clear();
  const std::size_t size = lidarRecordSize(model);
  if (size == 0) return false;
  // Rounds down, so an incomplete last record is ignored: 100 bytes of model 3 give 3 points.
  const std::size_t count = bytes.size() / size;
  scan.points.reserve(count);

  double earliest = std::numeric_limits<double>::infinity();
  auto append = [&](const util::LidarSample::Point &point) {
    scan.points.push_back(point);
    if (point.time > scan.endTime) scan.endTime = point.time;
    if (point.time < earliest) earliest = point.time;
  };

  int expectedRing = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char *record = bytes.data() + i * size;
    util::LidarSample::Point point;
    point.x = read<float>(record, 0);
    point.y = read<float>(record, 4);
    point.z = read<float>(record, 8);
    point.valid = true;
    switch (model) {
      case 0:
        // The stored offset is in nanoseconds from the scan time: 50000000 adds 0.05 s.
        point.time = scanTime + read<uint32_t>(record, 12) / 1e9;
        point.reflectivity = read<uint8_t>(record, 16);
        break;
      case 1:
        if (point.x == 0 && point.y == 0 && point.z == 0) continue;
        point.intensity = read<float>(record, 16);
        point.time = scanTime + read<uint32_t>(record, 20) / 1e9;
        point.reflectivity = read<uint16_t>(record, 24);
        break;
      case 2: {
        point.intensity = read<float>(record, 16);
        point.time = read<double>(record, 24);
        const int ring = read<uint16_t>(record, 32);
        // Placeholders can only reach rings below 32.
        if (ring >= HESAI_RINGS) return false;
        // Fills skipped rings so that a point's index modulo 32 equals its ring. If ring 30 is
        // expected and ring 1 arrives, placeholders stand in for 30, 31 and 0.
        while (expectedRing != ring) {
          util::LidarSample::Point placeholder;
          placeholder.time = scan.points.empty() ? scanTime : scan.points.back().time;
          placeholder.valid = false;
          append(placeholder);
          expectedRing = (expectedRing + 1) % HESAI_RINGS;
        }
        expectedRing = (ring + 1) % HESAI_RINGS;
        break;
      }
      case 3:
        point.intensity = read<float>(record, 16);
        if (point.intensity == 0) continue;
        point.time = read<double>(record, 24);
        break;
      case 4:
        point.intensity = read<uint8_t>(record, 12);
        if (point.intensity == 0) continue;
        point.time = read<double>(record, 15);
        break;
    }
    append(point);
  }

  if (model == 3 && !scan.points.empty()) {
    // Moves the first kept point onto the scan time and keeps the spacing. With scan time 100.0
    // and points at 7.5 and 7.6, the shift is 92.5 and the scan ends at 100.1.
    const double shift = scan.time - scan.points.front().time;
    for (util::LidarSample::Point &point : scan.points) point.time += shift;
    scan.endTime += shift;
  }
  if (model == 4 && !scan.points.empty()) {
    // The smallest time is used, not the first point's, so the points need not be in time order.
    // The scanTime argument remains only when no point was kept.
    scan.time = earliest;
    if (timeOffset != 0) {
      scan.time += timeOffset;
      scan.endTime += timeOffset;
      for (util::LidarSample::Point &point : scan.points) point.time += timeOffset;
    }
  }
  return true;
}

}  // namespace odometry
