// A calibration dataset held in plain lists that a test fills directly:
// frame times (per camera as well), inertial samples, reference poses, an
// optional base calibration and optional images per frame.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "calibcore/io/dataset_io.hpp"

namespace calibration_test {

// Answers the VioDataset queries straight from its public fields: a test fills the fields, then
// hands the object to the code under test. Nothing is sorted or checked here, so the test itself
// must keep sample times in order and poseTimes in step with poseList. The list getters return
// references to the members, and a later change to a field shows through them.
class FakeDataset : public calibcore::VioDataset {
 public:
  size_t cameras = 1;
  bool imu = true;
  int32_t width = 640, height = 480;
  std::vector<int64_t> times;
  // Per camera; a camera without an entry has every frame of `times`.
  std::map<size_t, std::vector<int64_t>> perCamera;
  calibcore::AlignedVector<calibcore::AccelData> accel;
  calibcore::AlignedVector<calibcore::GyroData> gyro;
  std::vector<int64_t> poseTimes;
  calibcore::AlignedVector<calibcore::SE3d> poseList;
  std::unique_ptr<calibcore::Calibration<double>> base;
  std::map<int64_t, std::vector<calibcore::CameraImage>> images;

  size_t cameraCount() const override { return cameras; }
  bool hasImu() const override { return imu; }
  // An entry replaces `times` completely, even when its list is empty, which gives a camera
  // without frames. The index is not compared with `cameras`.
  const std::vector<int64_t> &cameraTimestamps(size_t camera) const override {
    const auto found = perCamera.find(camera);
    return found == perCamera.end() ? times : found->second;
  }
  const std::vector<int64_t> &imageTimestamps() const override { return times; }
  const std::vector<int64_t> &recordedTimestamps() const override { return times; }
  const calibcore::AlignedVector<calibcore::AccelData> &accelData() const override { return accel; }
  const calibcore::AlignedVector<calibcore::GyroData> &gyroData() const override { return gyro; }
  const std::vector<int64_t> &poseTimestamps() const override { return poseTimes; }
  const calibcore::AlignedVector<calibcore::SE3d> &poses() const override { return poseList; }
  int64_t mocapTimeOffsetNs() const override { return 0; }
  // The time must match a key to the nanosecond; otherwise the result is an empty vector, not a
  // set of blank images.
  std::vector<calibcore::CameraImage> imageData(int64_t t) override {
    const auto found = images.find(t);
    return found == images.end() ? std::vector<calibcore::CameraImage>{} : found->second;
  }
  void resolution(int32_t &w, int32_t &h) const override {
    w = width;
    h = height;
  }
  // Null until a test sets `base`; the dataset keeps ownership of it.
  const calibcore::Calibration<double> *baseCalibration() const override { return base.get(); }

  void addGyro(int64_t t, const Eigen::Vector3d &value) {
    calibcore::GyroData g;
    g.timestamp_ns = t;
    g.data = value;
    gyro.push_back(g);
  }
  void addAccel(int64_t t, const Eigen::Vector3d &value) {
    calibcore::AccelData a;
    a.timestamp_ns = t;
    a.data = value;
    accel.push_back(a);
  }
};

}  // namespace calibration_test
