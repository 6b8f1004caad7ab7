/*
 * Turns camera model names into camera objects whose parameters are all zero. One lookup serves
 * the file: an alias is first replaced by its model's name, which is then compared with the name
 * each model reports. The list parser runs every entry through that lookup, so a bad name raises
 * an error before any list is returned.
 */
#include "calibcore/camera/camera_model_name.hpp"

#include <utility>

#include "calibcore/utils/error.hpp"

namespace calibcore {

namespace {

// Maps an alternative name to a model and a parameter count. For example, "kb2" selects "kb4" with
// a count of 6; -1 is also what a name outside the table gets.
struct Alias {
  const char *name;
  const char *model;
  int32_t optimizedParamCount;
};

constexpr Alias kAliases[] = {
    {"kb2", "kb4", 6},
    {"kannala-brandt2", "kb4", 6},
    {"kb3", "kb4", 7},
    {"kannala-brandt3", "kb4", 7},
    {"kannala-brandt4", "kb4", -1},
    {"opencv-fisheye", "kb4", -1},
    {"fisheye", "kb4", -1},
    {"kannala-brandt18", "kb18", -1},
    {"brown-conrady", "pinhole-radtan8", -1},
    {"opencv", "pinhole-radtan8", -1},
    {"pinhole-radtan6", "pinhole-radtan8", 10},
    {"pinhole-radtan4", "pinhole-radtan8", 8},
};

// The models with all parameters zero, in model-index order.
const CameraModel kModels[] = {
    ExtendedUnifiedCamera<double>(), DoubleSphereCamera<double>(),
    KannalaBrandtCamera4<double>(),  KannalaBrandtCamera18<double>(),
    UnifiedCamera<double>(),         PinholeCamera<double>(),
    PinholeRadtan8Camera<double>(),
};

// The camera of the named model; false for a name of none.
bool findModel(const std::string &name, CameraVariant &camera) {
  int32_t optimizedParamCount = -1;
  std::string shortName = name;
  for (const Alias &alias : kAliases) {
    // Matching is exact, including upper and lower case.
    if (name == alias.name) {
      shortName = alias.model;
      optimizedParamCount = alias.optimizedParamCount;
      break;
    }
  }
  for (const CameraModel &model : kModels) {
    const std::string modelName =
        std::visit([](const auto &camera) { return camera.getName(); }, model);
    if (modelName == shortName) {
      camera.model = model;
      camera.optimized_param_count = optimizedParamCount;
      return true;
    }
  }
  return false;
}

}  // namespace

CameraVariant cameraModelFromName(std::string name) {
  CameraVariant camera;
  if (!findModel(name, camera)) raiseError("invalid camera type %s", name.c_str());
  return camera;
}

bool isCameraModelName(const std::string &name) {
  CameraVariant camera;
  return findModel(name, camera);
}

// Pieces are not trimmed, so "kb4, kb3" looks up " kb3" with its space. Empty text is still looked
// up as one empty name.
std::vector<std::string> parseCameraModels(const std::string &text, size_t camera_count) {
  std::vector<std::string> names;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string piece =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Called only to raise an error for an unknown name. The list keeps the spelling given, so an
    // alias does not lose its parameter count.
    cameraModelFromName(piece);
    names.push_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (camera_count != 0) {
    // A single name serves all cameras: "kb4" with 3 cameras becomes three entries. A camera_count
    // of 0 skips both the expansion and the check.
    if (names.size() == 1) names.resize(camera_count, names.front());
    if (names.size() != camera_count) {
      raiseError("Number of cameras %zu does not match number of camera types %zu.", camera_count,
                 names.size());
    }
  }
  return names;
}

}  // namespace calibcore
