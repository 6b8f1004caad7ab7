/*
 * Turns the map's clouds or map points into text for other tools, and its key-frame poses into
 * JSON lines. The dense writers walk the key frames, skip those without points and let a
 * CloudWalker bring each point into world coordinates. PCD and PLY state their point count in the
 * header, so they summarise the map before writing; CSV has no count and settles its columns at
 * the first cloud. When there is nothing dense to write, all three fall back to the map points.
 * The functions that take a path write through a checked file and commit it last.
 */
#include "slam/map/map_export.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>

#include <nlohmann/json.hpp>

#include "slam/map/map.hpp"
#include "util/checked_file.hpp"
#include "util/logging.hpp"
#include "util/se3.hpp"

namespace slam {
namespace {

// printf conversions that match the stream forms of the formats: "%g" is the
// stream's initial state (six significant digits, shorter of fixed and
// scientific). Independent of the caller's stream flags.
void put(std::ostream &out, const char *format, double value) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof(buffer), format, value);
  // snprintf returns the length the full text would need, so the clamp to 63 keeps the write
  // inside the buffer; a negative result, an encoding error, writes nothing.
  if (n > 0) out.write(buffer, std::min<int>(n, sizeof(buffer) - 1));
}

// Must hold before a CloudWalker is built, which dereferences the cloud. The summary and the
// writers share this test, so the count in a header matches the lines that follow.
bool hasPoints(const KeyFrame &keyFrame) {
  return keyFrame.pointCloud != nullptr && !keyFrame.pointCloud->points.empty();
}

// What a dense export holds: the point count and whether any exported cloud
// has colours or normals.
struct DenseSummary {
  std::size_t points = 0;
  bool colors = false;
  bool normals = false;
};

DenseSummary summarize(const Map &map) {
  DenseSummary summary;
  for (const auto &entry : map.keyFrames()) {
    const KeyFrame &keyFrame = entry.second;
    if (!hasPoints(keyFrame)) continue;
    summary.points += keyFrame.pointCloud->points.size();
    summary.colors = summary.colors || !keyFrame.pointCloud->colors.empty();
    summary.normals = summary.normals || !keyFrame.pointCloud->normals.empty();
  }
  return summary;
}

// One point of a key frame's cloud in world coordinates, with its attributes;
// a cloud lacking an attribute gives zeros there.
struct WorldPoint {
  Eigen::Vector3d position;
  std::array<std::uint8_t, 3> color{};
  Eigen::Vector3f normal = Eigen::Vector3f::Zero();
};

// Holds references to the key frame's pose and cloud, so it must not outlive the key frame. The
// rotation matrices are worked out once per cloud instead of once per point.
class CloudWalker {
 public:
  explicit CloudWalker(const KeyFrame &keyFrame)
      : pose_(keyFrame.pose),
        rotation_(keyFrame.pose.rotationMatrix()),
        rotationFloat_(rotation_.cast<float>()),
        cloud_(*keyFrame.pointCloud) {}

  std::size_t size() const { return cloud_.points.size(); }

  void point(std::size_t i, WorldPoint &out) const {
    // Rotated and translated in double, because world coordinates far from the origin would lose
    // precision in float.
    out.position = rotation_ * cloud_.points[i].cast<double>() + pose_.translation;
    if (i < cloud_.colors.size()) {
      out.color = cloud_.colors.getRgb(i);
    } else {
      // The writers reuse one WorldPoint for all points, so a missing attribute has to be cleared
      // here or the previous point's value would be written again.
      out.color = {0, 0, 0};
    }
    if (i < cloud_.normals.size()) {
      // A normal is a direction, so it is rotated but not translated.
      out.normal = rotationFloat_ * cloud_.normals[i];
    } else {
      out.normal.setZero();
    }
  }

 private:
  const util::SE3d &pose_;
  Eigen::Matrix3d rotation_;
  Eigen::Matrix3f rotationFloat_;
  const util::PointCloud &cloud_;
};

void writeSparseLines(const Map &map, std::ostream &out, char separator) {
  for (const auto &entry : map.mapPoints()) {
    const Eigen::Vector3d &p = entry.second.position;
    put(out, "%g", p.x());
    out.put(separator);
    put(out, "%g", p.y());
    out.put(separator);
    put(out, "%g", p.z());
    out.put('\n');
  }
}

}  // namespace

bool isSparseExportPath(const std::string &path) {
  const std::size_t at = path.rfind(".sparse.");
  // The marker is 8 characters long, so 11 leaves room for a three-letter extension:
  // map.sparse.ply has 14 characters and the marker at 3 = 14 - 11. The size test comes first
  // because the unsigned subtraction would wrap for a shorter path.
  return at != std::string::npos && path.size() >= 11 && at == path.size() - 11;
}

bool writePointCloudCsv(const Map &map, bool sparse, std::ostream &out) {
  bool written = false;
  if (!sparse) {
    bool colors = false;
    bool normals = false;
    WorldPoint p;
    for (const auto &entry : map.keyFrames()) {
      const KeyFrame &keyFrame = entry.second;
      if (!hasPoints(keyFrame)) continue;
      if (!written) {
        // The first exported cloud fixes the columns of the whole file.
        colors = !keyFrame.pointCloud->colors.empty();
        normals = !keyFrame.pointCloud->normals.empty();
        out << "x,y,z" << (colors ? ",r,g,b" : "") << (normals ? ",nx,ny,nz" : "") << "\n";
        written = true;
      }
      const CloudWalker walker(keyFrame);
      for (std::size_t i = 0; i < walker.size(); ++i) {
        walker.point(i, p);
        put(out, "%g", p.position.x());
        out.put(',');
        put(out, "%g", p.position.y());
        out.put(',');
        put(out, "%g", p.position.z());
        if (colors) {
          // Without the cast the stream would print the byte as a character, not as a number.
          for (const std::uint8_t c : p.color) out << ',' << static_cast<int>(c);
        }
        if (normals) {
          for (int k = 0; k < 3; ++k) {
            out.put(',');
            put(out, "%g", p.normal[k]);
          }
        }
        out.put('\n');
      }
      // Writes to a failed stream do nothing, so one check per key frame is enough to stop early.
      if (!out) return false;
    }
  }
  // Reached without a header both when sparse was asked for and when no key frame had points; the
  // map points are written in either case.
  if (written) return true;
  out << "x,y,z\n";
  writeSparseLines(map, out, ',');
  return static_cast<bool>(out);
}

bool writePointCloudPcd(const Map &map, bool sparse, std::ostream &out) {
  DenseSummary summary;
  if (!sparse) summary = summarize(map);
  // Decided before the header is written, so that a dense request without dense points announces
  // the number of map points and then writes exactly those.
  sparse = sparse || summary.points == 0;
  const std::size_t count = sparse ? map.mapPointCount() : summary.points;
  // Only colours are taken from the summary here; the PCD lines carry no normals.
  const bool colors = !sparse && summary.colors;

  out << "# .PCD v.7 - Point Cloud Data file format\n"
      << "VERSION .7\n";
  if (colors) {
    out << "FIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\n";
  } else {
    out << "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n";
  }
  out << "WIDTH " << count << "\n"
      << "HEIGHT 1\n"
      << "VIEWPOINT 0 0 0 1 0 0 0\n"
      << "POINTS " << count << "\n"
      << "DATA ascii\n";

  if (sparse) {
    writeSparseLines(map, out, ' ');
    return static_cast<bool>(out);
  }
  WorldPoint p;
  for (const auto &entry : map.keyFrames()) {
    const KeyFrame &keyFrame = entry.second;
    if (!hasPoints(keyFrame)) continue;
    const CloudWalker walker(keyFrame);
    for (std::size_t i = 0; i < walker.size(); ++i) {
      walker.point(i, p);
      put(out, "%.4f", p.position.x());
      out.put(' ');
      put(out, "%.4f", p.position.y());
      out.put(' ');
      put(out, "%.4f", p.position.z());
      if (colors) {
        // The packed 0x00RRGGBB value read as a float, as PCD viewers expect.
        const std::uint32_t packed = (static_cast<std::uint32_t>(p.color[0]) << 16) |
                                     (static_cast<std::uint32_t>(p.color[1]) << 8) |
                                     static_cast<std::uint32_t>(p.color[2]);
        // Copying the bytes keeps the bit pattern, where a cast would convert the number.
        float asFloat;
        std::memcpy(&asFloat, &packed, sizeof(asFloat));
        out.put(' ');
        // Packed colours are tiny as floats: pure red, 0x00ff0000, is about 2.3e-38, and four
        // decimals would print it as zero. The scientific form keeps enough digits to get the same
        // bits back.
        put(out, "%.18e", static_cast<double>(asFloat));
      }
      out.put('\n');
    }
    if (!out) return false;
  }
  return static_cast<bool>(out);
}

bool writePointCloudPly(const Map &map, bool sparse, std::ostream &out) {
  DenseSummary summary;
  if (!sparse) summary = summarize(map);
  sparse = sparse || summary.points == 0;
  const std::size_t count = sparse ? map.mapPointCount() : summary.points;
  const bool colors = !sparse && summary.colors;
  const bool normals = !sparse && summary.normals;

  out << "ply\n"
      << "format ascii 1.0\n"
      << "element vertex " << count << "\n"
      << "property float x\nproperty float y\nproperty float z\n";
  if (colors) out << "property uint8 red\nproperty uint8 green\nproperty uint8 blue\n";
  if (normals) out << "property float nx\nproperty float ny\nproperty float nz\n";
  out << "end_header\n";

  if (sparse) {
    writeSparseLines(map, out, ' ');
    return static_cast<bool>(out);
  }
  WorldPoint p;
  for (const auto &entry : map.keyFrames()) {
    const KeyFrame &keyFrame = entry.second;
    if (!hasPoints(keyFrame)) continue;
    const CloudWalker walker(keyFrame);
    for (std::size_t i = 0; i < walker.size(); ++i) {
      walker.point(i, p);
      for (int k = 0; k < 3; ++k) {
        // Values in this format are followed by a space instead of separated by one, so each dense
        // line ends in a space.
        put(out, "%.4f", p.position[k]);
        out.put(' ');
      }
      if (colors) {
        for (const std::uint8_t c : p.color) out << static_cast<int>(c) << ' ';
      }
      if (normals) {
        for (int k = 0; k < 3; ++k) {
          put(out, "%.4f", p.normal[k]);
          out.put(' ');
        }
      }
      out.put('\n');
    }
    if (!out) return false;
  }
  return static_cast<bool>(out);
}

void writePointCloudText(const Map &map, const std::string &path, int format, bool sparse) {
  using Writer = bool (*)(const Map &, bool, std::ostream &);
  // The format is resolved before the file is opened. The default branch relies on throwError not
  // returning, since the pointer would still be null at the call below.
  Writer write = nullptr;
  switch (format) {
    case static_cast<int>(PointCloudFormat::PCD):
      write = writePointCloudPcd;
      break;
    case static_cast<int>(PointCloudFormat::CSV):
      write = writePointCloudCsv;
      break;
    case static_cast<int>(PointCloudFormat::PLY):
      write = writePointCloudPly;
      break;
    default:
      util::throwError("Unkown text format!");
  }
  util::CheckedFile file(path);
  // A stream that went bad failed a write, which finish raises with its reason.
  write(map, sparse, file.stream());
  file.commit();
}

void saveKeyFrameJson(const Map &map, const Eigen::Matrix4d &firstTransform,
                      const Eigen::Matrix4d &secondTransform, const std::string &path) {
  util::CheckedFile file(path);
  std::ostream &out = file.stream();
  const util::SE3d first = util::SE3d::fromMatrix(firstTransform);
  const util::SE3d second = util::SE3d::fromMatrix(secondTransform);
  // The same for all key frames, so it is computed once. With equal transforms it is the identity
  // and the poses keep their values up to rounding.
  const util::SE3d tail = second * first.inverse();

  for (const auto &entry : map.keyFrames()) {
    const KeyFrame &keyFrame = entry.second;
    const util::SE3d exported = (keyFrame.pose * tail).normalized();
    nlohmann::json object;
    object["time"] = keyFrame.time;
    object["id"] = keyFrame.id;
    object["position"] = {{"x", exported.translation.x()},
                          {"y", exported.translation.y()},
                          {"z", exported.translation.z()}};
    object["orientation"] = {{"x", exported.rotation.x()},
                             {"y", exported.rotation.y()},
                             {"z", exported.rotation.z()},
                             {"w", exported.rotation.w()}};
    // Both arrays are filled in the same loop, so entry i of the colours belongs to entry i of the
    // ids. Key frames without closures get neither key.
    const auto closures = map.loopClosures(keyFrame.id);
    if (!closures.empty()) {
      nlohmann::json ids = nlohmann::json::array();
      nlohmann::json colors = nlohmann::json::array();
      for (const auto &closure : closures) {
        ids.push_back(closure.second.toKeyFrame);
        // Clamped so that a weight outside [0, 1] still gives six hex digits;
        // NaN counts as 0.
        const double w =
            std::clamp(closure.second.weight >= 0.0 ? closure.second.weight : 0.0, 0.0, 1.0);
        // Red falls as green rises, both truncated to whole numbers: weight 0.25 gives 191 and 63,
        // so "#bf3f00".
        colors.push_back(util::formatMessage("#%02x%02x%02x", static_cast<int>((1.0 - w) * 255.0),
                                             static_cast<int>(w * 255.0), 0));
      }
      object["loopClosureIds"] = std::move(ids);
      object["loopClosureLinkColors"] = std::move(colors);
    }
    // dump without an indent puts the whole object on one line, which keeps the one-object-a-line
    // format. After a failed write the loop ends and commit below raises the error.
    out << object.dump() << '\n';
    if (!out) break;
  }
  file.commit();
}

}  // namespace slam
