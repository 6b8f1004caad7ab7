/*
 * Sets the record's kind when a caller asks to fill the sources or the key-point list, while the
 * checked lookups leave the kind alone and throw for an unknown camera.
 */
#include "slam/descriptors/key_frame_features.hpp"

namespace slam {

SingleCameraDescriptorSource &KeyFrameFeatures::descriptorSource(int32_t camera) {
  kind = DESCRIPTOR_SOURCES;
  return sources[camera];
}

SingleCameraDescriptorSource &KeyFrameFeatures::descriptorSourceAt(int32_t camera) {
  return sources.at(camera);
}

const SingleCameraDescriptorSource &KeyFrameFeatures::descriptorSourceAt(int32_t camera) const {
  return sources.at(camera);
}

std::vector<KeyPointMapPoint> &KeyFrameFeatures::setKindTwo() {
  kind = KEY_POINT_MAP_POINTS;
  return keyPointMapPoints;
}

}  // namespace slam
