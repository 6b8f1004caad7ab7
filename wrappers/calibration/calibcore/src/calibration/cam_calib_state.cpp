/*
 * Carries a camera calibration through its stages: corners, starting intrinsics, a pose per image,
 * camera extrinsics, and then optimisation steps. Each stage reads what earlier ones left in the
 * members, so the order is setDataset, loadOrDetectCorners, initCamIntrinsics,
 * computeInitialPoses, estimateInitialExtrinsics and prepareOptimization, followed by optimizeStep
 * until it returns true. Corners and initial poses are cached in the work folder, and a cache
 * found there replaces the computation. The calibration and the frame poses live in poses_opt, and
 * the projections are recomputed from them after each step.
 */
#include "calibcore/calibration/cam_calib_state.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <system_error>
#include <unordered_set>

#include "calibcore/calibration/calib_cache.hpp"
#include "calibcore/calibration/intrinsics_init.hpp"
#include "calibcore/camera/camera_model_name.hpp"
#include "calibcore/utils/error.hpp"
#include "util/checked_file.hpp"

namespace calibcore {

namespace cam_calib_state_impl {

// Counts single corners, not map entries: an image can have an entry with no corners in it.
uint64_t cornerCount(const CornerDetectionMap &detections) {
  uint64_t count = 0;
  for (const auto &entry : detections) count += entry.second.corners.size();
  return count;
}

}  // namespace cam_calib_state_impl

// Drops the poses that hold no estimate, recognised by a translation of at most 0.001. A NaN
// translation fails the comparison and is dropped too.
void removeInvalidPoses(InitialPoseMap &poses) {
  const size_t before = poses.size();
  size_t removed = 0;
  for (auto it = poses.begin(); it != poses.end();) {
    // An identity pose is what a detection without an estimate keeps.
    if (it->second.target_pose.translation().norm() > 0.001) {
      ++it;
    } else {
      // erase returns the next entry, so the iterator moves on only in the other branch.
      it = poses.erase(it);
      ++removed;
    }
  }
  if (removed > 0)
    std::cout << "Removed " << removed << "/" << before << " invalid poses." << std::endl;
}

void CamCalibState::printCameras(const Calibration<double> &calib) const {
  std::cout << "==================================" << std::endl;
  // Without a dataset, all cameras of the calibration are printed. With one, the loop stops at the
  // smaller of the two counts, so no index runs past the intrinsics.
  const size_t cameraCount = dataset ? dataset->cameraCount() : calib.intrinsics.size();
  for (size_t i = 0; i < cameraCount && i < calib.intrinsics.size(); ++i) {
    std::cout << "Intrinsics camera" << i << ": "
              << calib.intrinsics[i].parameterVector().transpose() << std::endl;
    std::cout << "IMU-to-camera" << i << ":\n" << calib.T_i_c[i].matrix() << std::endl;
  }
}

// Prints totals together with their means per point. The division is done in doubles, so zero
// points print a non-finite mean instead of stopping the program.
void CamCalibState::printIterationSummary(double error, int points, double reprojection,
                                          long long milliseconds, bool converged) {
  const double n = static_cast<double>(points);
  std::cout << "Current error: " << error << " num points " << points << " mean error " << error / n
            << " reprojection error " << reprojection << " mean reprojection " << reprojection / n
            << " opt time " << milliseconds << "ms." << std::endl;
  if (converged)
    std::cout << "\n==================================" << std::endl
              << "Optimization Converged !!" << std::endl;
  std::cout << "==================================" << std::endl << std::endl;
}

namespace {

// A cache written whole (util::CheckedFile): one that cannot be written is
// the error naming it and why, and an earlier file stays as it was.
void writeCache(const std::string &path, const std::function<void(std::ostream &)> &write) {
  try {
    util::CheckedFile file(path);
    try {
      write(file.stream());
    } catch (const std::exception &) {
      // The archive raises its own error at a failed write: the file's says why.
      file.finish();
      // Reached when finish raised no error of its own; the archive's exception then goes on to
      // the caller unchanged.
      throw;
    }
    // Runs only after everything was written. Until then the file at `path` is the earlier one, if
    // there was one.
    file.commit();
  } catch (const util::FileWriteError &e) {
    raiseError("Could not write %s: %s.", path.c_str(), e.reason().c_str());
  }
}

}  // namespace

// The pattern is parsed here, so a bad definition fails at construction, before a dataset is
// involved.
CamCalibState::CamCalibState(const std::string &pattern_json, const std::string &camModel,
                             const std::string &workFolder, int32_t minPoseInliers, bool isVerbose)
    : verbose(isVerbose),
      min_pose_inliers(minPoseInliers),
      work_folder(workFolder),
      pattern(std::make_shared<CalibrationPattern>(pattern_json)),
      cam_model(camModel) {}

CamCalibState::~CamCalibState() = default;

// Projections belong to the frames of the previous dataset and are dropped. An existing poses_opt,
// the detections and the initial poses are kept.
void CamCalibState::setDataset(VioDataset::Ptr newDataset) {
  dataset = std::move(newDataset);
  if (!poses_opt) poses_opt = std::make_shared<PosesOptimization>();
  corner_projections.clear();
  gap_point_projections.clear();
}

// Fills corner_detections and rejected_detections from the cache or by detection, and returns the
// number of accepted corners.
uint64_t CamCalibState::loadOrDetectCorners() {
  // The name is appended directly, so work_folder must end with a path separator. An empty folder
  // turns caching off.
  const std::string path = work_folder + "detected_corners.cereal";
  if (!work_folder.empty()) {
    std::ifstream in(path, std::ios::binary);
    if (in.is_open()) {
      // A cache that opens is used as it stands, without a comparison with the dataset or the
      // pattern. To detect again, the file has to be removed first.
      corner_detections.clear();
      rejected_detections.clear();
      loadDetectedCorners(in, corner_detections, rejected_detections);
      std::cout << "Loaded detected corners from: " << path << std::endl;
      return cam_calib_state_impl::cornerCount(corner_detections);
    }
  }

  CALIBCORE_ASSERT(dataset);
  // A detector factory, when set, takes precedence over the pattern's own detector.
  if (detector_factory)
    detectCornersParallel(dataset, detector_factory, corner_detections, rejected_detections);
  else
    detectCornersParallel(dataset, *pattern, corner_detections, rejected_detections);

  const uint64_t count = cam_calib_state_impl::cornerCount(corner_detections);
  // Returning before the save keeps an empty result out of the cache, so the next run detects
  // again.
  if (count == 0) {
    std::cout << "Failed to detect any corners.\n" << std::flush;
    return 0;
  }
  if (!work_folder.empty()) {
    writeCache(path, [&](std::ostream &out) {
      saveDetectedCorners(out, corner_detections, rejected_detections);
    });
    // Only files written by this object are listed, so removeWrittenCaches leaves alone a cache
    // that was merely loaded.
    written_caches.push_back(path);
    std::cout << "Saved detected corners to: " << path << std::endl;
  }
  return count;
}

void CamCalibState::removeWrittenCaches() {
  for (const std::string &path : written_caches) {
    // With an error code, remove does not throw, and a file that is already gone is no error. Any
    // other failure is only a warning, and the loop goes on to the next file.
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error)
      std::cerr << "Quorvex WARN: Could not remove the cache " << path << " (" << error.message()
                << ")." << std::endl;
  }
  written_caches.clear();
}

// Sets the starting intrinsics of every camera. A base calibration is copied if the dataset has
// one; otherwise each camera is estimated from its corners, first from a single frame and, if that
// fails, from many frames together.
void CamCalibState::initCamIntrinsics() {
  if (verbose) std::cout << "\nStarted camera intrinsics initialization" << std::endl;
  if (!poses_opt) poses_opt = std::make_shared<PosesOptimization>();
  CALIBCORE_ASSERT(dataset);

  int32_t width = 0, height = 0;
  dataset->resolution(width, height);
  CALIBCORE_ASSERT(width > 0 && height > 0);
  const size_t cameraCount = dataset->cameraCount();
  const std::vector<std::string> names = parseCameraModels(cam_model, cameraCount);

  if (const Calibration<double> *base = dataset->baseCalibration()) {
    // A copy, so that the optimisation does not change the dataset's own base calibration.
    poses_opt->calib = std::make_shared<Calibration<double>>(*base);
    Calibration<double> &calib = *poses_opt->calib;
    // Extrinsics and intrinsics are separate lists, so both are checked before they are indexed by
    // camera.
    if (calib.T_i_c.size() != names.size())
      raiseError("Base calibration camera count %zu does not match data camera count %zu.",
                 calib.T_i_c.size(), names.size());
    if (calib.intrinsics.size() != names.size())
      raiseError("Base calibration camera count %zu does not match data camera count %zu.",
                 calib.intrinsics.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      const CameraVariant created = cameraModelFromName(names[i]);
      CameraVariant &camera = calib.intrinsics[i];
      // Replaced when the model differs, or when the requested name limits the optimised
      // parameters to a positive number other than the base camera's parameter count.
      const bool replace = camera.modelName() != created.modelName() ||
                           (created.optimized_param_count > 0 &&
                            created.optimized_param_count != camera.parameterCount());
      if (replace) {
        std::printf(
            "Camera #%zu: Base camera calibration model `%s` does not match `--cam_model %s`, "
            "replacing intrinsics.\n",
            i, camera.modelName().c_str(), names[i].c_str());
        // Copied out before the assignment overwrites the camera. The first four parameters are
        // the pinhole ones, and they seed the new model.
        const Eigen::VectorXd p = camera.parameterVector();
        camera = created;
        camera.initFromPinhole(p[0], p[1], p[2], p[3]);
      } else {
        std::printf("Camera #%zu: Copied base camera calibration.\n", i);
      }
    }
  } else {
    poses_opt->resetCalib(cameraCount, names);
    Calibration<double> &calib = *poses_opt->calib;
    std::vector<bool> initialized(cameraCount, false);
    const std::vector<int64_t> &times = dataset->imageTimestamps();
    // Up to 100 frames are all tried; beyond that every third is, so 300 frames give 100
    // candidates.
    const size_t stride = times.size() <= 100 ? 1 : 3;

    for (size_t i = 0; i < cameraCount; ++i) {
      // Stops at the first frame that yields an estimate, so the earliest suitable frame in the
      // list decides.
      for (size_t k = 0; k < times.size() && !initialized[i]; k += stride) {
        const auto found = corner_detections.find(CornerKey{times[k], i});
        if (found == corner_detections.end()) continue;
        const Corners2d corners = found->second.corners;
        Eigen::Vector4d init;
        if (initializeIntrinsicsFromLines(corners, found->second.corner_ids, *pattern, width,
                                          height, init, min_init_corners)) {
          calib.intrinsics[i].initFromPinhole(init[0], init[1], init[2], init[3]);
          initialized[i] = true;
        }
      }
    }

    // Second attempt, for cameras whose frames all failed above. It gathers every sampled frame
    // with at least 9 corners and estimates from all of them at once.
    for (size_t i = 0; i < cameraCount; ++i) {
      if (initialized[i]) continue;
      std::vector<const CornerDetections *> detections;
      // The pointers refer into corner_detections, which must not change until the estimate is
      // done.
      for (size_t k = 0; k < times.size(); k += stride) {
        const auto found = corner_detections.find(CornerKey{times[k], i});
        if (found != corner_detections.end() && found->second.corners.size() >= 9)
          detections.push_back(&found->second);
      }
      if (detections.empty())
        raiseError("No corners detected in camera #%zu, cannot initialize.", i);
      Eigen::Vector4d init;
      if (!initializeIntrinsicsFromHomographies(detections, *pattern, width, height, init))
        raiseError("Failed to initialize pinhole model");
      initialized[i] = true;
      std::cout << "Initialized camera " << i
                << " with pinhole model. You should set pinhole model for this camera!"
                << std::endl;
      calib.intrinsics[i].initFromPinhole(init[0], init[1], init[2], init[3]);
    }
  }

  // A model name that restricts the optimised parameters starts the rest
  // from the model's starting values.
  for (CameraVariant &camera : poses_opt->calib->intrinsics) {
    // A negative count means no restriction. Otherwise the first four parameters are kept and
    // initFromPinhole sets the others anew, including those copied from a base calibration.
    if (camera.optimized_param_count >= 0 &&
        camera.optimized_param_count < camera.parameterCount()) {
      const Eigen::VectorXd p = camera.parameterVector();
      camera.initFromPinhole(p[0], p[1], p[2], p[3]);
    }
  }

  if (verbose) {
    std::cout << "Done camera intrinsics initialization:" << std::endl;
    for (size_t i = 0; i < cameraCount; ++i)
      std::cout << "Cam " << i << ": "
                << poses_opt->calib->intrinsics[i].parameterVector().transpose() << std::endl;
  }
  // The dataset reports one resolution, so every camera is given the same.
  poses_opt->calib->resolution.assign(cameraCount, Eigen::Vector2i(width, height));
}

// Fills initial_poses from the cache or by estimation. With a cache, `calib` is not used at all,
// so changed intrinsics have no effect on poses that were loaded.
void CamCalibState::computeInitialPoses(Calibration<double>::Ptr &calib) {
  const std::string path = work_folder + "init_poses.cereal";
  if (!work_folder.empty()) {
    std::ifstream in(path, std::ios::binary);
    if (in.is_open()) {
      initial_poses.clear();
      loadInitialPoses(in, initial_poses);
      // Filtered on loading as well as before saving, so both routes leave a map without empty
      // poses.
      removeInvalidPoses(initial_poses);
      std::cout << "Loaded initial poses from:    " << path << std::endl;
      return;
    }
  }

  if (verbose) std::cout << "\nStarted initial camera pose computation " << std::endl;
  // The call below names its namespace because this member function hides the free function of the
  // same name.
  CALIBCORE_ASSERT(calib);
  ::calibcore::computeInitialPoses(*calib, *pattern, corner_detections, initial_poses,
                                   min_init_corners);
  removeInvalidPoses(initial_poses);

  if (!work_folder.empty()) {
    writeCache(path, [&](std::ostream &out) { saveInitialPoses(out, initial_poses); });
    written_caches.push_back(path);
    std::cout << "Saved initial camera poses to: " << path << std::endl;
  }
}

// Places all cameras relative to camera 0, using frames in which two cameras both have a good pose
// of the target. Needs the calibration from initCamIntrinsics and the poses from
// computeInitialPoses.
void CamCalibState::estimateInitialExtrinsics() {
  std::cout << std::endl;
  CALIBCORE_ASSERT(dataset && poses_opt && poses_opt->calib);
  if (dataset->baseCalibration()) {
    std::cout << "Using initial extrinsics from base calibration." << std::endl;
    return;
  }
  std::cout << "Estimating initial extrinsics." << std::endl;

  std::vector<SE3d> &T_i_c = poses_opt->calib->T_i_c;
  const size_t cameraCount = T_i_c.size();
  // Returns null both for a missing pose and for one with too few inliers. The comparison is
  // signed, so a negative minimum lets every pose through.
  const auto usablePose = [&](int64_t t, size_t c) -> const InitialPose * {
    const auto found = initial_poses.find(CornerKey{t, c});
    if (found == initial_poses.end()) return nullptr;
    if (static_cast<int64_t>(found->second.inlier_count) < static_cast<int64_t>(min_pose_inliers))
      return nullptr;
    return &found->second;
  };

  // The best frame of every camera pair (j < k): the most inliers of the
  // weaker camera, the earliest frame on ties.
  struct PairFrame {
    // Zero means that the pair shares no usable frame.
    int32_t count = 0;
    int64_t time = 0;
  };
  // Only entries with the smaller camera index first are filled, which is why the look-ups below
  // order their indices with min and max.
  std::vector<std::vector<PairFrame>> best(cameraCount, std::vector<PairFrame>(cameraCount));
  for (int64_t t : dataset->imageTimestamps()) {
    for (size_t j = 0; j < cameraCount; ++j) {
      const InitialPose *a = usablePose(t, j);
      if (!a) continue;
      for (size_t k = j + 1; k < cameraCount; ++k) {
        const InitialPose *b = usablePose(t, k);
        if (!b) continue;
        // A frame where the two cameras have 40 and 25 inliers counts as 25, so one strong view
        // cannot hide a weak one.
        const int32_t m = static_cast<int32_t>(std::min(a->inlier_count, b->inlier_count));
        if (best[j][k].count < m) best[j][k] = {m, t};
      }
    }
  }

  // A chain: each camera is placed from the camera placed just before it.
  std::vector<bool> placed(cameraCount, false);
  if (cameraCount > 0) {
    // Camera 0 is the reference, and its transform is the identity.
    T_i_c[0] = SE3d();
    placed[0] = true;
  }
  size_t last = 0;
  for (size_t repetition = 1; repetition < cameraCount; ++repetition) {
    // cameraCount is no valid index and stands for "none found".
    size_t chosen = cameraCount;
    int32_t chosenCount = 0;
    for (size_t j = 0; j < cameraCount; ++j) {
      if (placed[j]) continue;
      // Only the link to the camera placed last is considered; a stronger link to an earlier
      // camera is not used.
      const PairFrame &pair = best[std::min(j, last)][std::max(j, last)];
      if (pair.count > chosenCount) {
        chosen = j;
        chosenCount = pair.count;
      }
    }
    // `last` is unchanged here, so further rounds find nothing either, and the cameras left over
    // are reported below.
    if (chosen == cameraCount) continue;
    const int64_t t = best[std::min(chosen, last)][std::max(chosen, last)].time;
    // target_pose leads from camera to target. The product goes from the chosen camera to the
    // target, back into the last camera and from there into the common frame, which holds because
    // both poses come from the same frame t.
    T_i_c[chosen] = T_i_c[last] * initial_poses.at(CornerKey{t, last}).target_pose.inverse() *
                    initial_poses.at(CornerKey{t, chosen}).target_pose;
    placed[chosen] = true;
    last = chosen;
  }
  for (size_t j = 0; j < cameraCount; ++j)
    if (!placed[j])
      std::cerr << "Quorvex WARN: Camera #" << j
                << " could not be chained to the other cameras (no shared frame with enough "
                   "inliers); its transform to camera 0 stays the identity."
                << std::endl;

  if (verbose) {
    std::cout << "Done camera extrinsics initialization:" << std::endl;
    for (size_t i = 0; i < dataset->cameraCount() && i < cameraCount; ++i)
      std::cout << "T_c0_c" << i << ":\n" << T_i_c[i].matrix() << std::endl;
  }
}

// Hands the optimiser its input: one pose per frame, the corners of the frames that have one, and
// pointers to the shared data. Must run after the extrinsics are set, because they convert a
// camera's pose into the frame's pose.
void CamCalibState::prepareOptimization() {
  CALIBCORE_ASSERT(dataset && poses_opt && poses_opt->calib);
  PosesOptimization &opt = *poses_opt;
  opt.calib_corner_pos_3d.assign(pattern->corner_points_3d.begin(),
                                 pattern->corner_points_3d.end());

  std::unordered_set<CornerKey, CornerKeyHash> invalid;
  const std::vector<SE3d> &T_i_c = opt.calib->T_i_c;
  const size_t cameraCount = T_i_c.size();
  for (int64_t t : dataset->imageTimestamps()) {
    // Starts below zero so that a pose with no inliers can still be picked; min_pose_inliers then
    // decides whether it is good enough. On a tie the lower camera index stays.
    int32_t bestCount = -1;
    size_t bestCamera = cameraCount;
    for (size_t c = 0; c < cameraCount; ++c) {
      const auto found = initial_poses.find(CornerKey{t, c});
      if (found == initial_poses.end()) continue;
      const int32_t count = static_cast<int32_t>(found->second.inlier_count);
      if (count > bestCount) {
        bestCount = count;
        bestCamera = c;
      }
    }
    if (bestCamera < cameraCount && bestCount >= min_pose_inliers) {
      // The best camera alone sets the frame's pose: camera to target, after the common frame is
      // taken into that camera.
      opt.frame_poses[t] =
          initial_poses.at(CornerKey{t, bestCamera}).target_pose * T_i_c[bestCamera].inverse();
    } else {
      // Without a frame pose none of the cameras can be used at this time, so all of them are
      // marked.
      for (size_t c = 0; c < cameraCount; ++c) invalid.insert(CornerKey{t, c});
    }
  }
  if (invalid.size() >= corner_detections.size())
    raiseError("Initializing optimization failed: Only invalid frames.");

  for (const auto &[key, detection] : corner_detections) {
    if (invalid.count(key)) continue;
    // Cached detections are not tied to the dataset: refuse those of frames
    // or cameras it does not have instead of failing inside the optimiser.
    if (!opt.frame_poses.count(key.frame_time_ns) || key.camera_index >= cameraCount)
      raiseError("Corner detections of frame %lld camera %llu do not belong to the dataset.",
                 static_cast<long long>(key.frame_time_ns),
                 static_cast<unsigned long long>(key.camera_index));
    CornerEntry entry;
    entry.key = {key.frame_time_ns, static_cast<int32_t>(key.camera_index)};
    entry.corners = detection.corners;
    entry.corner_ids = detection.corner_ids;
    opt.corner_data.push_back(std::move(entry));
  }

  // Clears the step history, so the first step is not judged against the error of an earlier run.
  opt.prev_mean_reprojection_error = 0.0;
  opt.consecutive_rejections = 0;
  opt.init();
  // These are raw pointers into poses_opt. Its calibration must not be replaced by another object
  // afterwards without setting them again.
  opt.common_data.calib = opt.calib.get();
  opt.common_data.calib_corner_pos_3d = &opt.calib_corner_pos_3d;
  opt.common_data.pose_offsets = &opt.pose_offsets;
  opt.common_data.extrinsics_offsets = &opt.extrinsics_offsets;
  opt.common_data.intrinsics_offsets = &opt.intrinsics_offsets;

  // Makes the projections of the starting state available before the first step.
  computeProjections();
  std::cout << "\nInitialized optimization." << std::endl;
}

// Runs one optimiser step, reports it and refreshes the projections. The result is true once
// converged, and also when there is nothing to optimise, so a caller's loop ends.
bool CamCalibState::optimizeStep(const OptimizeOptions &options, bool printVerbose,
                                 const std::string &prefix) {
  if (!poses_opt) return true;

  const auto t0 = std::chrono::steady_clock::now();
  double error = 0.0, reprojection = 0.0;
  int points = 0;
  const bool converged = poses_opt->optimize(
      options.optimize_intrinsics, options.optimize_extrinsic_translation, options.huber_threshold,
      options.stop_threshold, error, points, reprojection, printVerbose);
  const auto t1 = std::chrono::steady_clock::now();
  // Whole milliseconds, with the fraction cut off: 1.9 ms prints as 1.
  const long long milliseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() / 1000000;

  const double n = static_cast<double>(points);
  // Without any measured point this is a division by zero in doubles and gives a non-finite value,
  // which the printing below tests for.
  mean_reprojection_error = reprojection / n;
  if (printVerbose) {
    printCameras(*poses_opt->calib);
    printIterationSummary(error, points, reprojection, milliseconds, converged);
  } else {
    // No corner measured: no figure to print (the run then stops).
    if (std::isfinite(mean_reprojection_error))
      std::printf("\r%sMean reprojection error: %.8f", prefix.c_str(), mean_reprojection_error);
    else
      std::printf("\r%sMean reprojection error: none (no corner reprojected)", prefix.c_str());
    // The progress line starts with a carriage return and has no newline, so it would stay in the
    // buffer without the flush.
    std::fflush(stdout);
  }

  // The step may have moved poses and camera parameters, so earlier projections no longer fit.
  computeProjections();
  return converged;
}

// Projects every pattern corner into every camera at every frame time, using the current poses and
// calibration.
void CamCalibState::computeProjections() {
  // Cleared before the early return, so a missing dataset or calibration leaves empty maps and not
  // old values.
  corner_projections.clear();
  gap_point_projections.clear();
  corner_angles.clear();
  if (!poses_opt || !poses_opt->calib || !dataset) return;

  const PosesOptimization &opt = *poses_opt;
  const Calibration<double> &calib = *opt.calib;
  for (int64_t t : dataset->imageTimestamps()) {
    const auto pose = opt.frame_poses.find(t);
    for (size_t c = 0; c < calib.intrinsics.size(); ++c) {
      const CornerKey key{t, c};
      ProjectedPoints corners;
      // The targets have no second point list: its records stay empty.
      ProjectedPoints gapPoints;
      // A frame without a pose still gets its two records, left empty, but no entry in
      // corner_angles.
      if (pose != opt.frame_poses.end()) {
        // The frame pose times the camera's extrinsics leads from camera to target; the inverse
        // brings target points into the camera.
        const Eigen::Matrix4d T_c_w = (pose->second * calib.T_i_c.at(c)).inverse().matrix();
        auto &angles = corner_angles[key];
        angles.clear();
        for (const Eigen::Vector4d &point : pattern->corner_points_3d) {
          const Eigen::Vector4d x = T_c_w * point;
          Eigen::Vector2d projected = Eigen::Vector2d::Zero();
          const bool valid = calib.intrinsics[c].project(x, projected);
          // Points that do not project are stored as well, with their flag false, so the position
          // in the list remains the corner id.
          corners.points.push_back(projected);
          corners.valid.push_back(valid);
          // The first angle is measured from the optical axis, the second lies in the image plane
          // and counts from the y axis. The point (1, 0, 1) gives pi/4 and pi/2.
          angles.emplace_back(std::atan2(std::sqrt(x[0] * x[0] + x[1] * x[1]), x[2]),
                              std::atan2(x[0], x[1]));
        }
      }
      corner_projections[key] = std::move(corners);
      gap_point_projections[key] = std::move(gapPoints);
    }
  }
}

}  // namespace calibcore
