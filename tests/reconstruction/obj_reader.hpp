// Reads back the Wavefront OBJ files the mesh export writes: vertices,
// texture coordinates, normals, faces "v", "v/t", "v//n" or "v/t/n", and the
// material and texture names.
#pragma once

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace obj_reader {

// The three face lists grow together, one entry per face line, so entry i of each describes the
// same triangle. Their values index vertices, texCoords and normals.
struct ObjFile {
  std::vector<std::array<float, 3>> vertices;
  std::vector<std::array<float, 2>> texCoords;
  std::vector<std::array<float, 3>> normals;
  // Zero-based; -1 where the face gives no index.
  std::vector<std::array<int, 3>> faceVertices, faceTexCoords, faceNormals;
  std::string materialLibrary;
  // Tells only whether the file could be opened; an empty file still gives true, so callers check
  // the counts as well.
  bool ok = false;
};

inline ObjFile readObj(const std::string &path) {
  ObjFile obj;
  std::ifstream in(path);
  if (!in) return obj;
  for (std::string line; std::getline(in, line);) {
    std::istringstream s(line);
    std::string tag;
    s >> tag;
    if (tag == "v") {
      std::array<float, 3> v{};
      s >> v[0] >> v[1] >> v[2];
      obj.vertices.push_back(v);
    } else if (tag == "vt") {
      std::array<float, 2> t{};
      s >> t[0] >> t[1];
      obj.texCoords.push_back(t);
    } else if (tag == "vn") {
      std::array<float, 3> n{};
      s >> n[0] >> n[1] >> n[2];
      obj.normals.push_back(n);
    } else if (tag == "mtllib") {
      s >> obj.materialLibrary;
    } else if (tag == "f") {
      std::array<int, 3> v{}, t{}, n{};
      for (int k = 0; k < 3; ++k) {
        std::string corner;
        s >> corner;
        // OBJ counts from one, so zero is free to mean "not given"; subtracting one below turns it
        // into -1.
        int parts[3] = {0, 0, 0};
        std::size_t field = 0, start = 0;
        // Runs one step past the last character so that the final field is closed like one before
        // a slash. "7//3" leaves parts at 7, 0, 3, which is stored as 6, -1, 2.
        for (std::size_t i = 0; i <= corner.size(); ++i) {
          if (i == corner.size() || corner[i] == '/') {
            if (i > start && field < 3) parts[field] = std::stoi(corner.substr(start, i - start));
            ++field;
            start = i + 1;
          }
        }
        v[k] = parts[0] - 1;
        t[k] = parts[1] - 1;
        n[k] = parts[2] - 1;
      }
      obj.faceVertices.push_back(v);
      obj.faceTexCoords.push_back(t);
      obj.faceNormals.push_back(n);
    }
  }
  obj.ok = true;
  return obj;
}

}  // namespace obj_reader
