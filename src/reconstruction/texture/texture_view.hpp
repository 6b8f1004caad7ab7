// One way of texturing one face, passed from the view selection through the
// UV mapper to the texture renderer.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace reconstruction {

struct TextureView {
  // The key frame whose image is used; 0 for a flat-colour view.
  int32_t keyFrameId = 0;
  // The face's corners in that image: (pixel x / width, 1 - pixel y / height),
  // so v = 0 is the image's bottom row.
  std::array<std::array<float, 2>, 3> uv{};
  // Red, green, blue of the face's three vertices for a flat-colour view.
  std::array<std::array<uint8_t, 3>, 3> vertexColors{};
  // 1: paint the face in its vertex colours instead of an image.
  uint8_t flatColor = 0;
  // The view's score; after selection its share among the face's views.
  float weight = 0.0f;
};

struct FaceView {
  uint64_t face = 0;
  TextureView view;
};

// Grouped by face, in ascending face order.
using FaceViewList = std::vector<FaceView>;

}  // namespace reconstruction
