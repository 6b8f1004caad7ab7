// Lidar scans recorded as binary data files beside data.jsonl: packed
// little-endian fixed-size point records, one layout per lidar model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/lidar_sample.hpp"

namespace odometry {

// Data files above this size are refused (a scan holds far fewer points).
constexpr std::uintmax_t MAX_LIDAR_FILE_BYTES = 256u * 1024u * 1024u;

// The record size of a model's data file; 0 for an unknown model.
std::size_t lidarRecordSize(int model);

// Decodes a data file's bytes (an incomplete last record is ignored) into a
// scan of the given model at scanTime, applying the model's point-time rules
// and, for the "RoboSense M1 XYZIRT" layout, timeOffset. Returns false when a
// record is malformed (a "Hesai PandarXT-32" ring index of 32 or more); the
// scan is then incomplete and must not be used.
bool decodeLidarData(const std::string &bytes, int model, double scanTime, double timeOffset,
                     util::LidarSample &scan);

}  // namespace odometry
