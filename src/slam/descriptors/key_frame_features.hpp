// The feature record of one key frame: per-camera descriptor sources (kind 1)
// or the list of which key point became which map point (kind 2). Owned by
// the map (one per key frame); the sources live in a hash map keyed by camera
// index whose iteration order nobody relies on.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "slam/descriptors/descriptor_source.hpp"

namespace slam {

struct KeyPointMapPoint {
  int64_t cameraIndex = 0;
  int64_t keyPointIndex = 0;
  int32_t mapPointId = 0;
};

struct KeyFrameFeatures {
  static constexpr int32_t NOTHING = 0;
  static constexpr int32_t DESCRIPTOR_SOURCES = 1;
  static constexpr int32_t KEY_POINT_MAP_POINTS = 2;

  int32_t kind = NOTHING;
  std::unordered_map<int32_t, SingleCameraDescriptorSource> sources;
  std::vector<KeyPointMapPoint> keyPointMapPoints;

  // The camera's source, inserted empty when absent; sets kind 1.
  SingleCameraDescriptorSource &descriptorSource(int32_t camera);
  // The existing source, kind unchanged; std::out_of_range when absent.
  SingleCameraDescriptorSource &descriptorSourceAt(int32_t camera);
  const SingleCameraDescriptorSource &descriptorSourceAt(int32_t camera) const;
  // The key-point map-point list for appending; sets kind 2.
  std::vector<KeyPointMapPoint> &setKindTwo();
  // The same list, kind unchanged.
  std::vector<KeyPointMapPoint> &keyPointMapPointList() { return keyPointMapPoints; }
  const std::vector<KeyPointMapPoint> &keyPointMapPointList() const { return keyPointMapPoints; }
};

}  // namespace slam
