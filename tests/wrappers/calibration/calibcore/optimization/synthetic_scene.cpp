/*
 * Makes multi-camera views of a target with exact corners and known poses, for optimisers that
 * work on separate frames without a spline. makeScene builds a camera rig, draws random rig poses
 * and projects the target into each camera. sceneDetections and loadScene then offer the same
 * entries in two forms, as a detection map and as a ready PosesOptimization.
 */
#include "synthetic_scene.hpp"

#include <cmath>
#include <random>

#include <Eigen/Geometry>

#include "calibcore/calibration/calibration_pattern.hpp"
#include "calibcore/camera/camera_model_name.hpp"
#include "wrappers/calibration/calibcore/calibration/target_renderer.hpp"
#include "wrappers/calibration/calibcore/camera/camera_fixtures.hpp"

namespace calibcore_test {

// Shared with the spline scene. With the spacing taken as a fraction of the tag size, the grid
// measures 6 * 0.04 + 5 * 0.012 = 0.3, and both scenes aim near (0.15, 0.15), its middle. A change
// of size has to move those aims too.
const char *const kSceneGrid =
    R"({"kind": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.04, "tagSpacing": 0.3})";

SyntheticScene makeScene(const std::vector<std::string> &models, int frames, uint32_t seed) {
  SyntheticScene scene;
  calibcore::CalibrationPattern pattern(kSceneGrid);
  scene.corners3d = pattern.corner_points_3d;

  const std::vector<ModelCase> cases = modelCases();
  calibcore::SE3d T_i_c;
  const calibcore::SE3d step(
      Eigen::Quaterniond(Eigen::AngleAxisd(3.0 * M_PI / 180.0, Eigen::Vector3d::UnitY()) *
                         Eigen::AngleAxisd(1.0 * M_PI / 180.0, Eigen::Vector3d::UnitX())),
      Eigen::Vector3d(0.08, 0.004, -0.003));
  // Camera 0 sits at the IMU frame, and each next one is a further step of about 8 cm and 3
  // degrees from the last, so neighbours share most of their view.
  for (size_t i = 0; i < models.size(); ++i) {
    calibcore::CameraVariant named = calibcore::cameraModelFromName(models[i]);
    calibcore::CameraVariant camera = calibcore::CameraVariant::fromParameters(
        named.modelIndex(), cases[named.modelIndex()].param);
    // fromParameters receives only the index and the values, so the count of optimised parameters
    // is carried over from the named model.
    camera.optimized_param_count = named.optimized_param_count;
    scene.truth.intrinsics.push_back(camera);
    scene.truth.T_i_c.push_back(T_i_c);
    scene.truth.resolution.emplace_back(scene.width, scene.height);
    T_i_c = T_i_c * step;
  }

  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double margin = 4.0;
  for (int k = 0; k < frames; ++k) {
    // Times start at 100 ms, not 0, and frames are 100 ms apart.
    const int64_t t = static_cast<int64_t>(k + 1) * 100000000;
    const Eigen::Vector2d center(0.15 + 0.03 * unit(random), 0.15 + 0.03 * unit(random));
    const double distance = 0.575 + 0.125 * unit(random);
    const Eigen::Matrix4d T_c0_w =
        calibration_test::viewOfTarget(center, distance, 0.35 * unit(random), 0.35 * unit(random));
    // Camera 0's extrinsic is the identity, so the inverse of its view is also the IMU pose. A
    // different first extrinsic would need to be applied here.
    const calibcore::SE3d T_w_i = calibcore::SE3d(T_c0_w).inverse();
    scene.frame_times.push_back(t);
    scene.frame_poses[t] = T_w_i;
    for (size_t c = 0; c < models.size(); ++c) {
      const Eigen::Matrix4d T_c_w = (T_w_i * scene.truth.T_i_c[c]).inverse().matrix();
      calibcore::CornerEntry entry;
      entry.key = {t, static_cast<int32_t>(c)};
      for (size_t id = 0; id < scene.corners3d.size(); ++id) {
        const Eigen::Vector4d p = T_c_w * scene.corners3d[id];
        Eigen::Vector2d proj;
        if (p.z() < 0.05 || !scene.truth.intrinsics[c].project(p, proj)) continue;
        if (proj.x() < margin || proj.y() < margin || proj.x() > scene.width - 1 - margin ||
            proj.y() > scene.height - 1 - margin)
          continue;
        entry.corners.push_back(proj);
        entry.corner_ids.push_back(static_cast<int32_t>(id));
      }
      // A camera that sees nothing in a frame gets no entry, though the frame keeps its time and
      // pose. There can thus be fewer entries than frames times cameras.
      if (!entry.corners.empty()) scene.entries.push_back(std::move(entry));
    }
  }
  return scene;
}

calibcore::CornerDetectionMap sceneDetections(const SyntheticScene &scene) {
  calibcore::CornerDetectionMap map;
  for (const calibcore::CornerEntry &entry : scene.entries) {
    // Indexing creates the element on first use, so views without an entry have no key in the map.
    calibcore::CornerDetections &d =
        map[{entry.key.frame_time_ns, static_cast<uint64_t>(entry.key.camera_index)}];
    for (size_t j = 0; j < entry.corners.size(); ++j)
      d.add(entry.corners[j], entry.corner_ids[j], 2.0);
  }
  return map;
}

void loadScene(calibcore::PosesOptimization &opt, const SyntheticScene &scene) {
  opt.calib = std::make_shared<calibcore::Calibration<double>>(scene.truth);
  opt.frame_poses = scene.frame_poses;
  opt.corner_data = scene.entries;
  opt.calib_corner_pos_3d = scene.corners3d;
  // Runs after the poses, corners and calibration are set, since it prepares the optimiser from
  // them.
  opt.init();
  // These are plain pointers into opt, so opt must stay where it is while they are used. Assigning
  // a new opt.calib later would leave this one pointing at the old record.
  opt.common_data.calib = opt.calib.get();
  opt.common_data.calib_corner_pos_3d = &opt.calib_corner_pos_3d;
  opt.common_data.pose_offsets = &opt.pose_offsets;
  opt.common_data.extrinsics_offsets = &opt.extrinsics_offsets;
  opt.common_data.intrinsics_offsets = &opt.intrinsics_offsets;
}

}  // namespace calibcore_test
