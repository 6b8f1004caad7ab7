/*
 * Empties a mesh for reuse and resolves one face's index triples into plain corner values.
 * Positions are looked up for every face, the other attributes only where the mesh has the
 * matching per-face list; otherwise the defaults of `Triangle` remain.
 */
#include "reconstruction/mesh/mesh.hpp"

#include <cmath>
#include <stdexcept>

#include "util/logging.hpp"

namespace reconstruction {

void Mesh::clear() {
  vertices.clear();
  normals.clear();
  texCoords.clear();
  colors.clear();
  faces.clear();
  faceNormals.clear();
  faceColors.clear();
  faceTexCoords.clear();
  faceQuality.clear();
  faceTextured.clear();
  // Drops this mesh's reference; pixels shared with another cv::Mat live on until that one goes
  // too.
  texture = cv::Mat();
}

bool Mesh::empty() const { return vertices.empty(); }

Mesh::Triangle Mesh::getTriangle(std::size_t faceIndex, bool flatNormals) const {
  Triangle triangle;
  const Index3 &face = faces.at(faceIndex);
  for (int k = 0; k < 3; ++k) {
    triangle.positions[k] = vertices.at(face[k]);
    // Looked up even when flat normals replace the result below, so a bad normal index throws in
    // both modes.
    if (!faceNormals.empty()) triangle.normals[k] = normals.at(faceNormals.at(faceIndex)[k]);
    if (!faceColors.empty()) {
      const uint32_t c = faceColors.at(faceIndex)[k];
      // An unset colour array would answer zeros for any index.
      if (c >= colors.size()) {
        throw std::out_of_range(util::formatMessage("Quorvex error: colour %u of %zu", c,
                                                    colors.size()));
      }
      triangle.colors[k] = colors.getRgbFloat(c);
    }
    if (!faceTexCoords.empty()) triangle.texCoords[k] = texCoords.at(faceTexCoords.at(faceIndex)[k]);
  }

  if (!faceNormals.empty() && flatNormals) {
    const auto &p = triangle.positions;
    const float e1[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
    const float e2[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
    // The cross product follows the winding: corners (0,0,0), (1,0,0), (0,1,0) give (0,0,1).
    std::array<float, 3> n = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                              e1[0] * e2[1] - e1[1] * e2[0]};
    const float squared = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    // Coincident or collinear corners give a zero vector, and dividing by its length would produce
    // NaN.
    if (squared > 0.0f) {
      const float length = std::sqrt(squared);
      for (float &x : n) x /= length;
    }
    triangle.normals = {n, n, n};
  }

  triangle.quality = faceQuality.empty() ? 1.0f : faceQuality.at(faceIndex);
  triangle.textured = faceTextured.empty() ? -1 : (faceTextured.at(faceIndex) ? 1 : 0);
  return triangle;
}

}  // namespace reconstruction
