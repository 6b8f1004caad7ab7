/*
 * Writes a mesh as OBJ text, with a material file and a PNG atlas when it is textured, and saves
 * single images as PNG. A save first checks the index lists, because the face writer indexes them
 * without bounds checks. It then derives the companion paths from the OBJ path, writes every file
 * in full and only then commits them. Images are repacked into the channel and byte order of PNG
 * before encoding.
 */
#include "reconstruction/mesh/mesh_export.hpp"

#include <locale>
#include <memory>
#include <ostream>
#include <vector>

#include <lodepng.h>
#include <opencv2/imgproc.hpp>

#include "reconstruction/mesh/mesh.hpp"
#include "util/checked_file.hpp"
#include "util/logging.hpp"
#include "util/util.hpp"

namespace reconstruction {
namespace {

// Written after both `newmtl` and `usemtl`; the two must match for faces to find their material.
const char *const MATERIAL_NAME = "texture 1";

// Refuses a mesh whose face lists the OBJ writer would read past; a broken
// mesh must not turn into a file that silently names the wrong vertices.
void checkExportable(const Mesh &mesh) {
  const size_t faceCount = mesh.faces.size();
  auto checkList = [&](const std::vector<Mesh::Index3> &list, size_t targetSize,
                       const char *name, const char *target) {
    // An empty optional list means the attribute is absent, which is allowed.
    if (list.empty() && &list != &mesh.faces) return;
    if (list.size() != faceCount) {
      throw util::makeError(util::formatMessage("Cannot save mesh: %zu faces but %zu %s",
                                                faceCount, list.size(), name));
    }
    for (size_t i = 0; i < list.size(); ++i) {
      for (uint32_t index : list[i]) {
        // Indices count from 0 here, so with 3 vertices 0 to 2 pass and 3 is refused.
        if (index >= targetSize) {
          throw util::makeError(util::formatMessage(
              "Cannot save mesh: face %zu refers to %s %u of %zu", i, target, index, targetSize));
        }
      }
    }
  };
  // Face colours and qualities are left out, as the OBJ writer does not read them.
  checkList(mesh.faces, mesh.vertices.size(), "faces", "vertex");
  checkList(mesh.faceNormals, mesh.normals.size(), "face normals", "normal");
  checkList(mesh.faceTexCoords, mesh.texCoords.size(), "face texture coordinates",
            "texture coordinate");
  // The face loops of `saveObj` read one flag per face, so a shorter list would be read past its
  // end.
  if (mesh.textured() && mesh.faceTextured.size() != faceCount) {
    throw util::makeError(util::formatMessage("Cannot save mesh: %zu faces but %zu texture flags",
                                              faceCount, mesh.faceTextured.size()));
  }
}

// OBJ counts from 1, hence the + 1. A corner is written as v, v/vt, v//vn or v/vt/vn; the lone
// slash keeps the empty texture place, without which a normal would be read as a texture
// coordinate. Face 0, 1, 2 with equal normal indices gives "f 1//1 2//2 3//3".
void writeFace(std::ostream &out, const Mesh &mesh, size_t i) {
  out << 'f';
  for (int k = 0; k < 3; ++k) {
    out << ' ' << mesh.faces[i][k] + 1;
    if (!mesh.faceTexCoords.empty()) {
      out << '/' << mesh.faceTexCoords[i][k] + 1;
    } else if (!mesh.faceNormals.empty()) {
      out << '/';
    }
    if (!mesh.faceNormals.empty()) out << '/' << mesh.faceNormals[i][k] + 1;
  }
  out << '\n';
}

}  // namespace

// The directory keeps its slash, so that names can be appended directly. The dot is sought in the
// file name alone: "out/run.1/mesh" gives "out/run.1/" and "mesh", not a cut at ".1". Only the
// last extension goes, so "a.b.obj" gives "a.b".
SplitPath splitPath(const std::string &path) {
  SplitPath result;
  std::string fileName = path;
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    result.directory = path.substr(0, slash + 1);
    fileName = path.substr(slash + 1);
  }
  const size_t dot = fileName.rfind('.');
  result.baseName = dot == std::string::npos ? fileName : fileName.substr(0, dot);
  return result;
}

namespace {

// The PNG file's bytes; `path` names it in errors.
void encodePng(const cv::Mat &image, const std::string &path, std::vector<unsigned char> &bytes) {
  cv::Mat pixels;
  LodePNGColorType colorType;
  unsigned bitDepth = 8;
  switch (image.type()) {
    case CV_8UC1:
      // The encoder reads rows back to back from one pointer, so an image with gaps between its
      // rows, such as a region of a larger one, is first packed by cloning.
      pixels = image.isContinuous() ? image : image.clone();
      colorType = LCT_GREY;
      break;
    case CV_16UC1:
      // PNG stores 16-bit samples big-endian.
      pixels.create(image.rows, image.cols, CV_8UC2);
      for (int r = 0; r < image.rows; ++r) {
        const uint16_t *in = image.ptr<uint16_t>(r);
        uint8_t *out = pixels.ptr<uint8_t>(r);
        for (int c = 0; c < image.cols; ++c) {
          // High byte first: sample 0x1234 is stored as 0x12, 0x34, whatever the byte order of the
          // machine.
          out[2 * c] = static_cast<uint8_t>(in[c] >> 8);
          out[2 * c + 1] = static_cast<uint8_t>(in[c] & 0xFF);
        }
      }
      colorType = LCT_GREY;
      bitDepth = 16;
      break;
    case CV_8UC3:
      // OpenCV keeps blue first and PNG red first; without the swap the two would be exchanged in
      // the file.
      cv::cvtColor(image, pixels, cv::COLOR_BGR2RGB);
      colorType = LCT_RGB;
      break;
    case CV_8UC4:
      cv::cvtColor(image, pixels, cv::COLOR_BGRA2RGBA);
      colorType = LCT_RGBA;
      break;
    default:
      throw util::makeError("unsupported image type");
  }
  const unsigned error =
      lodepng::encode(bytes, pixels.ptr<unsigned char>(), static_cast<unsigned>(pixels.cols),
                      static_cast<unsigned>(pixels.rows), colorType, bitDepth);
  if (error != 0) throw util::makeError("Failed to save image " + path + ".");
}

}  // namespace

void savePng(const cv::Mat &image, const std::string &path) {
  std::vector<unsigned char> bytes;
  encodePng(image, path, bytes);
  // Building the string from a range keeps the zero bytes that PNG data contains.
  util::writeFile(path, std::string(bytes.begin(), bytes.end()));
}

void Mesh::saveObj(const std::string &path) const {
  checkExportable(*this);
  const SplitPath split = splitPath(path);
  const std::string materialPath = split.directory + split.baseName + ".mtl";
  const std::string texturePath = split.directory + split.baseName + ".png";

  // The directory part ends in '/', which directory creation does not expect.
  if (!split.directory.empty() && !util::isDirectory(split.directory) &&
      !util::createDirectories(util::stripTrailingSlash(split.directory))) {
    throw util::makeError("Could not create directory: " + split.directory);
  }

  // Each file is written whole before any is put in place, the OBJ that
  // names the others last: a failed write leaves the earlier files.
  util::CheckedFile obj(path);
  // Both stay null for an untextured mesh, which the commits at the end test for.
  std::unique_ptr<util::CheckedFile> material, png;
  std::ostream &out = obj.stream();
  // Fixes the decimal point and rules out digit grouping. Under a global locale with decimal
  // commas, 0.5 could otherwise come out as "0,5", which OBJ readers do not accept.
  out.imbue(std::locale::classic());
  if (textured()) {
    std::vector<unsigned char> bytes;
    encodePng(texture, texturePath, bytes);
    png = std::make_unique<util::CheckedFile>(texturePath);
    png->stream().write(reinterpret_cast<const char *>(bytes.data()),
                        static_cast<std::streamsize>(bytes.size()));
    material = std::make_unique<util::CheckedFile>(materialPath);
    material->stream().imbue(std::locale::classic());
    // Named without a directory, since the files lie side by side; the set can then be moved as a
    // whole.
    out << "mtllib " << split.baseName << ".mtl\n";
    material->stream() << "newmtl " << MATERIAL_NAME << '\n'
                       << "Ka 1.000 1.000 1.000\n"
                       << "Kd 1.000000 1.000000 1.000000\n"
                       << "Tr 1.000000\n"
                       << "illum 1\n"
                       << "Ns 0.000000\n"
                       << "map_Kd " << split.baseName << ".png\n";
    // Applies to the coordinates written below, and only for textured meshes; others keep the
    // precision the stream already has.
    out.precision(8);
    png->finish();
    material->finish();
  }

  for (const auto &v : vertices) out << "v " << v[0] << ' ' << v[1] << ' ' << v[2] << '\n';
  for (const auto &t : texCoords) out << "vt " << t[0] << ' ' << t[1] << '\n';
  for (const auto &n : normals) out << "vn " << n[0] << ' ' << n[1] << ' ' << n[2] << '\n';

  if (textured()) {
    // `usemtl` holds for all faces after it, so the untextured ones must come first. With flags 1,
    // 0, 1 the file lists face 1, then `usemtl`, then faces 0 and 2, so face order can differ from
    // the mesh. Testing `out` ends the loop early once the stream has failed.
    for (size_t i = 0; i < faces.size() && out; ++i) {
      if (!faceTextured[i]) writeFace(out, *this, i);
    }
    out << "usemtl " << MATERIAL_NAME << '\n';
  }
  for (size_t i = 0; i < faces.size() && out; ++i) {
    if (textured() && !faceTextured[i]) continue;
    writeFace(out, *this, i);
  }
  // Comes before the first commit, so an error raised while completing the OBJ leaves the material
  // and atlas in place untouched as well.
  obj.finish();
  if (png) png->commit();
  if (material) material->commit();
  obj.commit();
}

}  // namespace reconstruction
