// Synthetic scenes for the visual update tests: a camera (optionally a
// stereo pair) moving past known 3-D points, the true poses in the EKF trail,
// the store filled frame by frame through processTracks, and an EKF wrapper
// that records the visual gates and updates it forwards.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "odometry/ekf.hpp"
#include "odometry/output/output.hpp"
#include "odometry/state/ekf_state_index.hpp"
#include "odometry/visual/visual_update.hpp"
#include "parameters/parameters.hpp"
#include "synthetic/forwarding_ekf.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/tracking/feature.hpp"

namespace visual_test {

// Every call forwarded to a real filter; the visual gates and updates are
// also recorded.
class RecordingEkf final : public synthetic::ForwardingEkf {
 public:
  struct Gate {
    Eigen::Index rows;
    double noise;
    double rmsLimit;
    int result;
  };
  struct Update {
    Eigen::Index rows;
    Eigen::Index columns;
    double noise;
  };
  explicit RecordingEkf(std::unique_ptr<odometry::EKF> filter)
      : ForwardingEkf(std::move(filter)) {}

  int outlierTestIsotropic(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                           const Eigen::VectorXd &measured, double standardDeviation,
                           double rmsLimit) override {
    const int result =
        inner->outlierTestIsotropic(H, predicted, measured, standardDeviation, rmsLimit);
    gates.push_back({H.rows(), standardDeviation, rmsLimit, result});
    return result;
  }
  void updateIsotropic(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                       const Eigen::VectorXd &measured, double standardDeviation) override {
    updates.push_back({H.rows(), H.cols(), standardDeviation});
    inner->updateIsotropic(H, predicted, measured, standardDeviation);
  }

  std::vector<Gate> gates;
  std::vector<Update> updates;
};

constexpr double kFocal = 500.0;
constexpr int kWidth = 640;
constexpr int kHeight = 480;

inline std::shared_ptr<const tracker::Camera> pinhole() {
  tracker::CameraDefinition d;
  d.focalLengthX = kFocal;
  d.focalLengthY = kFocal;
  d.principalPointX = kWidth / 2.0;
  d.principalPointY = kHeight / 2.0;
  return tracker::Camera::create(d, kWidth, kHeight);
}

// World-to-camera rotation of camera 0 (= the IMU frame) at heading `yaw`:
// the camera looks along world +y, rotated about world z.
inline Eigen::Matrix3d worldToCamera(double yaw) {
  Eigen::Matrix3d base;
  base << 1, 0, 0,  //
      0, 0, -1,     //
      0, 1, 0;
  return base * Eigen::AngleAxisd(-yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

inline Eigen::Vector4d quaternion(const Eigen::Matrix3d &R) {
  const Eigen::Quaterniond q(R);
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

struct Scene {
  // entries: the number of stored frames (current included); stereo adds a
  // second camera 0.12 m to the right of the first.
  explicit Scene(int entries = 6, bool stereo = true, int pointCount = 30, unsigned seed = 3,
                 double step = 0.08)
      : entryCount(entries) {
    parameters.odometry.cameraTrailLength = std::max(20, entries - 1);
    for (int c = 0; c < 2; ++c) {
      cameraEntries[c].index = static_cast<uint64_t>(c);
      cameraEntries[c].width = kWidth;
      cameraEntries[c].height = kHeight;
      cameraEntries[c].imuToCamera = Eigen::Matrix4d::Identity();
      frameStore[c] = tracker::Frame::create();
      frameStore[c]->cameraEntry = &cameraEntries[c];
      frameStore[c]->camera = pinhole();
      frameStore[c]->present = true;
    }
    // camera 1 = imu + t: its centre lies at +0.12 m along the camera x axis.
    cameraEntries[1].imuToCamera(0, 3) = -0.12;
    frames.push_back(frameStore[0].get());
    if (stereo) frames.push_back(frameStore[1].get());

    for (int f = 0; f < entries; ++f) {
      positions.emplace_back(-step * f, 0.01 * f, 0.03 * std::sin(1.3 * f));
      rotations.push_back(worldToCamera(0.01 * f));
      times.push_back(10.0 - 0.1 * f);
    }
    unsigned state = seed;
    auto uniform = [&state]() {
      state = state * 1664525u + 1013904223u;
      return (state >> 8) / double(1u << 24);
    };
    for (int i = 0; i < pointCount; ++i) {
      points.emplace_back(-2.0 + 4.0 * uniform(), 3.0 + 3.0 * uniform(), -1.0 + 2.0 * uniform());
    }
  }

  // Tracks of every point visible from entry f (ids = point indices).
  std::vector<tracker::Feature> tracksAt(int f, bool stereo = true) const {
    std::vector<tracker::Feature> tracks;
    for (size_t i = 0; i < points.size(); ++i) {
      tracker::Feature t;
      t.id = static_cast<int32_t>(i);
      Eigen::Vector2d pixel;
      if (!project(f, 0, points[i], pixel)) continue;
      t.cameraIndex[0] = 0;
      t.status[0] = 1;
      t.point[0] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
      if (stereo && frames.size() > 1 && project(f, 1, points[i], pixel)) {
        t.cameraIndex[1] = 1;
        t.status[1] = 1;
        t.point[1] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
      }
      tracks.push_back(t);
    }
    return tracks;
  }

  bool project(int f, int camera, const Eigen::Vector3d &X, Eigen::Vector2d &pixel) const {
    const Eigen::Matrix4d &M = cameraEntries[camera].imuToCamera;
    const Eigen::Vector3d p =
        M.topLeftCorner<3, 3>() * (rotations[f] * (X - positions[f])) + M.block<3, 1>(0, 3);
    if (p.z() <= 0.1) return false;
    if (!frameStore[camera]->camera->rayToPixel(p, pixel)) return false;
    return pixel.x() >= 0 && pixel.y() >= 0 && pixel.x() < kWidth && pixel.y() < kHeight;
  }

  // A filter with the true trail (entry f is trail pose f - 1) and the
  // current pose moved by `offset`; the current pose uncertain by
  // positionStd, the trail nearly exact.
  std::unique_ptr<RecordingEkf> makeEkf(const Eigen::Vector3d &offset = Eigen::Vector3d::Zero(),
                                        double positionStd = 0.1) const {
    auto ekf = std::make_unique<RecordingEkf>(odometry::EKF::create(parameters));
    const odometry::EkfStateLayout &layout = ekf->stateIndex();
    Eigen::VectorXd mean = ekf->mean();
    const int trail = ekf->camPoseCount();
    for (int k = -1; k < trail; ++k) {
      const int f = std::min(k + 1, entryCount - 1);
      mean.segment<3>(layout.posePositionIndex(k)) =
          positions[f] + (k == -1 ? offset : Eigen::Vector3d::Zero());
      mean.segment<4>(layout.poseOrientationIndex(k)) = quaternion(rotations[f]);
    }
    ekf->setMean(mean);
    const double s2 = parameters.odometry.ekfVarianceScale * parameters.odometry.ekfVarianceScale;
    Eigen::MatrixXd P = Eigen::MatrixXd::Identity(mean.size(), mean.size()) * 1e-10;
    for (int j = 0; j < 3; ++j) {
      P(layout.posePositionIndex(-1) + j, layout.posePositionIndex(-1) + j) =
          positionStd * positionStd;
    }
    for (int j = 0; j < 4; ++j) {
      P(layout.poseOrientationIndex(-1) + j, layout.poseOrientationIndex(-1) + j) = 1e-6;
    }
    ekf->setCovariance(P * s2);
    return ekf;
  }

  // Fills the store from the oldest entry to the current one.
  void fillStore(odometry::EKFStateIndex &store, bool stereo = true) {
    for (int f = entryCount - 1; f >= 0; --f) {
      store.addFrame(entryCount - 1 - f, times[f], times[f]);
      std::vector<tracker::Feature> tracks = tracksAt(f, stereo);
      odometry::VisualUpdate::processTracks(store, tracks, output, candidates, frames, parameters,
                                            nullptr);
      lastTracks = tracks;
    }
  }

  odometry::Parameters parameters;
  int entryCount;
  tracker::FrameSetConfig::CameraEntry cameraEntries[2];
  std::unique_ptr<tracker::Frame> frameStore[2];
  std::vector<const tracker::Frame *> frames;
  // True IMU (= camera 0) poses of entries 0 (current) to entryCount - 1.
  std::vector<Eigen::Vector3d> positions;
  std::vector<Eigen::Matrix3d> rotations;
  std::vector<double> times;
  std::vector<Eigen::Vector3d> points;
  odometry::Output output;
  std::vector<size_t> candidates;
  std::vector<tracker::Feature> lastTracks;
};

}  // namespace visual_test
