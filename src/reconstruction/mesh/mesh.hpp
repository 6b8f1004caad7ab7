// The triangle mesh of the dense reconstruction.
//
// A plain record: vertex positions with optional normals, colours and texture
// coordinates; faces indexing into those lists with per-face quality and
// texture flags; an optional texture atlas. The reconstruction fills a pooled
// mesh between `clear` and publication; afterwards it is only read, possibly
// by several threads at once (every const operation only reads). The mesh
// owns all its data.
//
// Invariants kept by the producer: each per-face list is empty or holds one
// entry per face, every stored index is valid for its list, and a textured
// mesh (non-empty `texture`) has one `faceTextured` bit per face.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "util/color_array.hpp"

namespace reconstruction {

struct Mesh {
  using Index3 = std::array<uint32_t, 3>;

  // One face with its corner attributes resolved.
  struct Triangle {
    std::array<std::array<float, 3>, 3> positions{};
    // Zero when the mesh has no normals.
    std::array<std::array<float, 3>, 3> normals{};
    // Channels in 0..1; zero when the mesh has no face colours.
    std::array<std::array<float, 3>, 3> colors{};
    std::array<std::array<float, 2>, 3> texCoords{};
    // 1 when the mesh has no face qualities.
    float quality = 1.0f;
    // -1 when the mesh has no texture flags, else 0 or 1.
    int32_t textured = -1;
  };

  std::vector<std::array<float, 3>> vertices;
  std::vector<std::array<float, 3>> normals;
  // (u, v) in the texture's own convention; written out unchanged.
  std::vector<std::array<float, 2>> texCoords;
  util::ColorArray colors;
  // Indices into `vertices`, one triple per triangle.
  std::vector<Index3> faces;
  // Indices into `normals`, `colors` and `texCoords`; each empty or one per face.
  std::vector<Index3> faceNormals;
  std::vector<Index3> faceColors;
  std::vector<Index3> faceTexCoords;
  std::vector<float> faceQuality;
  std::vector<bool> faceTextured;
  // The atlas: empty, or 8-bit grey, 16-bit grey, 8-bit BGR or 8-bit BGRA.
  cv::Mat texture;

  // Empties every list keeping its storage (pooled meshes are rebuilt in
  // place) and releases the texture pixels.
  void clear();
  // Looks at `vertices` alone.
  bool empty() const;
  bool textured() const { return !texture.empty(); }

  // Face `faceIndex` with its attributes. With `flatNormals`, a mesh with
  // normals reports the face's unit normal (zero for a degenerate face) at all
  // three corners. An index outside any list raises std::out_of_range.
  Triangle getTriangle(std::size_t faceIndex, bool flatNormals) const;

  // Writes the mesh as Wavefront OBJ at `path`; a textured mesh also gets
  // <base>.mtl and <base>.png beside it. Missing directories are created. The
  // lists are checked first: a mesh that breaks the invariants above is
  // refused before any file is touched. Failures raise "Quorvex error: ...";
  // each file is written whole (util::CheckedFile) before any is put in
  // place, so a failed write leaves the earlier files as they were.
  void saveObj(const std::string &path) const;
};

}  // namespace reconstruction
