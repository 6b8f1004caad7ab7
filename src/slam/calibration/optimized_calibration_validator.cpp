#include "slam/calibration/optimized_calibration_validator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "util/checked_file.hpp"
#include "util/earlier_files.hpp"
#include "util/logging.hpp"
#include "util/matrix_json.hpp"
#include "util/save_failure.hpp"

namespace slam {
// A named namespace keeps these file-local names apart from other files of
// the same unity batch.
namespace optimized_calibration {
namespace {

using StereoCounts = absl::flat_hash_map<int32_t, uint64_t>;

constexpr double DEGREES_PER_RADIAN = 57.29577951308232;
constexpr int32_t ANCHOR_KEY_FRAME = 1;

// One snapshot of the map, or the combined result.
struct CalibrationSnapshot {
  // Per camera id 0, 1, ...: the camera's key-frame-to-camera transform.
  std::vector<Eigen::Matrix4d> cameraTransforms;
  // A camera whose transform could not be formed keeps its document entry.
  std::vector<bool> skipped;
  // Key points of each camera among observations with two or more.
  StereoCounts stereoCounts;
  // Shared by copies of the record.
  std::shared_ptr<Map> snapshotMap;
};

void countStereoKeyPoints(const Map &map, StereoCounts &counts) {
  counts.clear();
  for (const auto &entry : map.keyFrames()) {
    for (const MapPointObservation &observation : map.observations(entry.first)) {
      if (observation.keyPoints.size() < 2) continue;
      for (const ObservationKeyPoint &keyPoint : observation.keyPoints) ++counts[keyPoint.cameraId];
    }
  }
}

int32_t stereoCountSum(const StereoCounts &counts) {
  int32_t sum = 0;
  for (const auto &entry : counts) sum += static_cast<int32_t>(entry.second);
  return sum;
}

void recordSnapshot(const Map &map, CalibrationSnapshot &snapshot) {
  const int32_t cameras = static_cast<int32_t>(map.cameraCount());
  snapshot.cameraTransforms.clear();
  for (int32_t id = 0; id < cameras; ++id) {
    snapshot.cameraTransforms.push_back(map.camera(id).pose.matrix());
  }
  snapshot.skipped.assign(snapshot.cameraTransforms.size(), false);
  countStereoKeyPoints(map, snapshot.stereoCounts);
}

// Angle in radians of the rotation between two transforms' rotations.
double rotationDifference(const Eigen::Matrix4d &a, const Eigen::Matrix4d &b) {
  const Eigen::Matrix3d relative =
      b.topLeftCorner<3, 3>().transpose() * a.topLeftCorner<3, 3>();
  const Eigen::Quaterniond q(relative);
  return 2.0 * std::atan2(q.vec().norm(), std::abs(q.w()));
}

// Serialised compactly, keys in ascending order (nlohmann's default object).
// Never throws: a file that cannot be written is logged with the system's
// reason and reported as a failed save of the run; false then.
bool writeDocument(const std::string &path, const nlohmann::json &document, const char *what) {
  try {
    util::writeFile(path, document.dump());
    return true;
  } catch (const util::FileWriteError &e) {
    util::logError("Failed to save %s to %s: %s", what, path.c_str(), e.reason().c_str());
    util::reportSaveFailure("saving the calibration validation", path, e.reason());
  } catch (const std::exception &e) {
    util::logError("Failed to save %s to %s: %s", what, path.c_str(), util::errorReason(e).c_str());
  }
  return false;
}

class OptimizedCalibrationValidatorImpl : public OptimizedCalibrationValidator {
 public:
  explicit OptimizedCalibrationValidatorImpl(const odometry::Parameters &parameters)
      : parameters_(&parameters),
        ringCapacity_(std::max<uint64_t>(1, parameters.slam.validationBufferSize)),
        ring_(ringCapacity_) {}

  void update(Map &map) override;
  bool finish() override;
  std::size_t snapshotCount() const override { return static_cast<std::size_t>(ringCount_); }

 private:
  bool finishOrThrow();
  Eigen::Matrix4d averageCameraTransform(std::size_t camera, bool &skipped) const;
  bool combineSnapshots(CalibrationSnapshot &output) const;
  bool reestimate(CalibrationSnapshot &output) const;
  bool writeResult(const CalibrationSnapshot &result, int32_t stereoMatches, double rmse,
                   double mae) const;
  bool writeFailure(const std::string &message) const;
  const std::string &outputPath() const { return parameters_->slam.calibrationValidationPath; }

  StereoCounts liveStereoCounts_;
  MapSlice slice_;
  MapSlice::Builder sliceBuilder_;
  std::vector<CalibrationSnapshot> selection_;
  const odometry::Parameters *parameters_;
  uint64_t ringStart_ = 0;
  uint64_t ringNext_ = 0;
  uint64_t ringCount_ = 0;
  const uint64_t ringCapacity_;
  std::vector<CalibrationSnapshot> ring_;
  double lastAttemptTime_ = -1.0;
  int32_t cameraCount_ = -1;
};

void OptimizedCalibrationValidatorImpl::update(Map &map) {
  const odometry::ParametersSlam &p = parameters_->slam;
  if (map.keyFrameCount() == 0) return;
  const double t = map.keyFramesReversed().begin()->second.time;
  if (t < 0.0) {
    lastAttemptTime_ = t;
    return;
  }
  if (p.validationMinInterval > t - lastAttemptTime_) return;
  lastAttemptTime_ = t;
  if (cameraCount_ < 0) cameraCount_ = static_cast<int32_t>(map.cameraCount());

  const KeyFrame &oldest = map.keyFrames().begin()->second;
  const double t0 = oldest.time;
  Eigen::Vector3d previous = oldest.pose.translation;
  uint64_t keyFrames = 0;
  double distance = 0.0;
  countStereoKeyPoints(map, liveStereoCounts_);
  for (const auto &entry : map.keyFrames()) {
    ++keyFrames;
    distance += (entry.second.pose.translation - previous).norm();
    previous = entry.second.pose.translation;
  }
  if (static_cast<int64_t>(liveStereoCounts_.size()) < cameraCount_) return;
  // A map spanning no time passes the speed test.
  if (t != t0 && p.validationMinSpeed > distance / (t - t0)) return;
  for (auto &entry : liveStereoCounts_) {
    entry.second /= keyFrames;
    if (entry.second < p.validationMinBinCount) return;
  }

  if (ringCount_ == ringCapacity_) {
    ringStart_ = (ringStart_ + 1) % ringCapacity_;
  } else {
    ++ringCount_;
  }
  CalibrationSnapshot &slot = ring_[ringNext_];
  ringNext_ = (ringNext_ + 1) % ringCapacity_;
  if (!slot.snapshotMap) slot.snapshotMap = createMap();
  slot.snapshotMap->clear();

  MapSlice::Builder::MapPointFilter takeAll;
  sliceBuilder_.reset(map)
      .addCameras(p.fixedCameraIds)
      .addAllKeyFrames(true)
      .addMapPoints(takeAll)
      .build(slice_);
  slice_.extract(map, *slot.snapshotMap);
  recordSnapshot(*slot.snapshotMap, slot);
}

bool OptimizedCalibrationValidatorImpl::finish() {
  // A run given up by its owner writes nothing, without a word.
  if (util::EarlierFiles::givenUp(outputPath())) return false;
  try {
    return finishOrThrow();
  } catch (const std::exception &error) {
    writeFailure(error.what());
  } catch (...) {
    writeFailure("unknown error");
  }
  return false;
}

bool OptimizedCalibrationValidatorImpl::finishOrThrow() {
  const odometry::ParametersSlam &p = parameters_->slam;
  const uint64_t n = ringCount_;
  if (n == 0 || cameraCount_ < 0) {
    writeFailure("No data for calibration");
    return false;
  }
  if (n < p.validationMinCount) {
    writeFailure("Not enough good data for calibration");
    return false;
  }
  auto snapshot = [this](uint64_t i) -> const CalibrationSnapshot & {
    return ring_[(ringStart_ + i) % ringCapacity_];
  };
  if (n == 1) {
    const CalibrationSnapshot &only = snapshot(0);
    return writeResult(only, stereoCountSum(only.stereoCounts) / 2, 0.0, 0.0);
  }

  // The newest snapshot has no later one to be compared with, so it is not
  // ranked.
  std::vector<std::pair<uint64_t, double>> ranking;
  for (uint64_t j = 0; j + 1 < n; ++j) {
    const CalibrationSnapshot &older = snapshot(j);
    double sum = 0.0;
    uint64_t pairs = 0;
    for (uint64_t i = j + 1; i < n; ++i) {
      const CalibrationSnapshot &later = snapshot(i);
      const std::size_t cameras =
          std::min(older.cameraTransforms.size(), later.cameraTransforms.size());
      for (std::size_t k = 0; k < cameras; ++k) {
        sum += rotationDifference(older.cameraTransforms[k], later.cameraTransforms[k]) *
               DEGREES_PER_RADIAN;
        ++pairs;
      }
    }
    ranking.emplace_back(j, pairs == 0 ? 0.0 : sum / static_cast<double>(pairs));
  }
  std::stable_sort(ranking.begin(), ranking.end(),
                   [](const auto &a, const auto &b) { return a.second < b.second; });

  double fraction = p.validationFraction;
  if (!(fraction >= 0.0)) fraction = 0.0;
  const double wanted = static_cast<double>(n) * fraction;
  std::size_t kept = wanted >= static_cast<double>(ranking.size())
                         ? ranking.size()
                         : static_cast<std::size_t>(wanted);
  kept = std::max<std::size_t>(1, kept);
  ranking.resize(kept);

  selection_.clear();
  int32_t stereoMatches = 0;
  double scoreSum = 0.0;
  double scoreSquares = 0.0;
  for (const auto &entry : ranking) {
    const CalibrationSnapshot &chosen = snapshot(entry.first);
    stereoMatches += stereoCountSum(chosen.stereoCounts);
    scoreSum += entry.second;
    scoreSquares += entry.second * entry.second;
    selection_.push_back(chosen);
  }
  const double mae = scoreSum / static_cast<double>(kept);
  const double rmse = std::sqrt(scoreSquares / static_cast<double>(kept));

  CalibrationSnapshot output;
  if (!combineSnapshots(output)) {
    writeFailure("Re-estimation of the calibration did not succeed");
    return false;
  }
  return writeResult(output, stereoMatches / 2, rmse, mae);
}

Eigen::Matrix4d OptimizedCalibrationValidatorImpl::averageCameraTransform(std::size_t camera,
                                                                          bool &skipped) const {
  Eigen::Vector4d quaternionSum = Eigen::Vector4d::Zero();
  Eigen::Vector3d translationSum = Eigen::Vector3d::Zero();
  double weightSum = 0.0;
  for (const CalibrationSnapshot &snapshot : selection_) {
    if (camera >= snapshot.cameraTransforms.size()) continue;
    // A camera without a count weighs 0.
    const auto count = snapshot.stereoCounts.find(static_cast<int32_t>(camera));
    const double c = count == snapshot.stereoCounts.end() ? 0.0 : static_cast<double>(count->second);
    const Eigen::Matrix4d &m = snapshot.cameraTransforms[camera];
    Eigen::Quaterniond q(Eigen::Matrix3d(m.topLeftCorner<3, 3>()));
    if (q.w() < 0.0) q.coeffs() = -q.coeffs();
    quaternionSum += c * c * q.coeffs();
    translationSum += c * m.topRightCorner<3, 1>();
    weightSum += c;
  }
  Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
  skipped = weightSum == 0.0;
  if (skipped) return result;
  Eigen::Quaterniond rotation(quaternionSum);
  if (rotation.squaredNorm() > 0.0) rotation.normalize();
  result.topLeftCorner<3, 3>() = rotation.toRotationMatrix();
  result.topRightCorner<3, 1>() = translationSum / weightSum;
  return result;
}

bool OptimizedCalibrationValidatorImpl::combineSnapshots(CalibrationSnapshot &output) const {
  const int32_t mode = parameters_->slam.validationMode;
  if (mode == 0) {
    output = selection_.front();
    return true;
  }
  if (mode == 1) {
    const std::size_t cameras = selection_.front().cameraTransforms.size();
    output.cameraTransforms.resize(cameras);
    output.skipped.assign(cameras, false);
    for (std::size_t k = 0; k < cameras; ++k) {
      bool skipped = false;
      output.cameraTransforms[k] = averageCameraTransform(k, skipped);
      output.skipped[k] = skipped;
    }
    return true;
  }
  return reestimate(output);
}

// Joint re-estimation of the cameras on one map combining the selection:
// mode 3 merges the whole snapshot maps, any other mode only their
// multi-camera observations, placed in an anchor key frame's coordinates.
bool OptimizedCalibrationValidatorImpl::reestimate(CalibrationSnapshot &output) const {
  const odometry::ParametersSlam &p = parameters_->slam;
  const bool mergeMaps = p.validationMode == 3;
  std::unique_ptr<Map> combined = createMap();
  MapSlice slice;
  MapSlice::Builder builder;
  builder.reset(*selection_.front().snapshotMap).addCameras(p.fixedCameraIds).build(slice);
  slice.extract(*selection_.front().snapshotMap, *combined);

  KeyFrame &anchor = combined->addKeyFrame(ANCHOR_KEY_FRAME);
  anchor.pose = util::SE3d();
  anchor.time = 0.0;
  anchor.frameTag = 0;
  int32_t nextKeyFrameId = ANCHOR_KEY_FRAME + 1;
  int32_t nextMapPointId = 1;

  absl::flat_hash_map<int32_t, int32_t> mapPointIds;
  for (const CalibrationSnapshot &snapshot : selection_) {
    const Map &source = *snapshot.snapshotMap;
    if (mergeMaps) {
      mapPointIds.clear();
      for (const auto &entry : source.mapPoints()) {
        mapPointIds[entry.first] = nextMapPointId;
        combined->addMapPoint(nextMapPointId).position = entry.second.position;
        ++nextMapPointId;
      }
      bool lowest = true;
      for (const auto &entry : source.keyFrames()) {
        int32_t keyFrameId = ANCHOR_KEY_FRAME;
        if (!lowest) {
          keyFrameId = nextKeyFrameId++;
          KeyFrame &copy = combined->addKeyFrame(keyFrameId);
          copy.pose = entry.second.pose;
          copy.time = 0.0;
          copy.frameTag = 0;
        }
        lowest = false;
        for (const MapPointObservation &observation : source.observations(entry.first)) {
          combined->addObservation(keyFrameId, mapPointIds.at(observation.mapPointId)).keyPoints =
              observation.keyPoints;
        }
      }
    } else {
      for (const auto &entry : source.keyFrames()) {
        const util::SE3d worldToKeyFrame = entry.second.pose.inverse();
        for (const MapPointObservation &observation : source.observations(entry.first)) {
          if (observation.keyPoints.size() < 2) continue;
          combined->addMapPoint(nextMapPointId).position =
              worldToKeyFrame.transformPoint(source.mapPoint(observation.mapPointId).position);
          combined->addObservation(ANCHOR_KEY_FRAME, nextMapPointId).keyPoints =
              observation.keyPoints;
          ++nextMapPointId;
        }
      }
    }
  }

  odometry::Parameters copy = *parameters_;
  copy.slam.simplifiedFactorHandling = true;
  copy.slam.useFactorGraphSolver = false;
  copy.slam.solverMaxIterations = 50;
  copy.slam.baMinObservers = 1;
  std::unique_ptr<MapOptimizer> optimizer = createMapOptimizer(copy, 0);

  MapSlice::Builder::MapPointFilter takeAll;
  builder.reset(*combined)
      .addCameras(p.fixedCameraIds)
      .addAllKeyFrames(true)
      .addMapPoints(takeAll)
      .build(slice);
  slice.fixed.insert(VariableId(VariableId::KEY_FRAME_POSE, ANCHOR_KEY_FRAME));
  if (optimizer->optimize(*combined, &slice) != MapOptimizer::IMPROVED) return false;
  recordSnapshot(*combined, output);
  return true;
}

bool OptimizedCalibrationValidatorImpl::writeResult(const CalibrationSnapshot &result,
                                                    int32_t stereoMatches, double rmse,
                                                    double mae) const {
  nlohmann::json document = nlohmann::json::parse(parameters_->calibrationJson);
  if (!document.is_object()) {
    writeFailure("The calibration document is not an object");
    return false;
  }
  nlohmann::json &cameras = document["cameras"];
  if (cameras.is_null()) cameras = nlohmann::json::array();
  if (!cameras.is_array()) {
    writeFailure("The calibration document's \"cameras\" is not an array");
    return false;
  }
  for (std::size_t k = 0; k < result.cameraTransforms.size(); ++k) {
    if (k < result.skipped.size() && result.skipped[k]) continue;
    while (cameras.size() <= k) cameras.push_back(nullptr);
    nlohmann::json &camera = cameras[k];
    if (!camera.is_null() && !camera.is_object()) {
      writeFailure("A camera of the calibration document is not an object");
      return false;
    }
    camera["imuToCamera"] = util::matrixToJson(result.cameraTransforms[k]);
  }
  document["calibrationResult"] = {
      {"status", "SUCCESS"}, {"stereoMatches", stereoMatches}, {"rmse", rmse}, {"mae", mae}};
  return writeDocument(outputPath(), document, "optimized calibration");
}

bool OptimizedCalibrationValidatorImpl::writeFailure(const std::string &message) const {
  const nlohmann::json document = {
      {"calibrationResult", {{"status", "FAILED"}, {"error", message}}}};
  // finish() says false for the failure document either way.
  writeDocument(outputPath(), document, "failed calibration result");
  return false;
}

}  // namespace
}  // namespace optimized_calibration

std::unique_ptr<OptimizedCalibrationValidator> createOptimizedCalibrationValidator(
    const odometry::Parameters &parameters) {
  return std::make_unique<optimized_calibration::OptimizedCalibrationValidatorImpl>(parameters);
}

}  // namespace slam
