// Helpers of the mesh export (Mesh::saveObj): the texture writer and the
// splitting of the OBJ path into the directory and base name that name the
// material and texture files.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace reconstruction {

// Writes an 8-bit grey, 16-bit grey, 8-bit BGR or 8-bit BGRA image as a PNG
// of grey, grey 16-bit, RGB or RGBA pixels. Other types raise "Quorvex error:
// unsupported image type"; an encoder failure "Failed to save image <path>.";
// the file is written through util::CheckedFile (util::FileWriteError when
// it cannot be, the earlier file left as it was).
void savePng(const cv::Mat &image, const std::string &path);

struct SplitPath {
  // Up to and including the last '/', or empty.
  std::string directory;
  // The file name without its last extension.
  std::string baseName;
};

// Only '/' separates components; a '.' in a directory name is not an extension.
SplitPath splitPath(const std::string &path);

}  // namespace reconstruction
