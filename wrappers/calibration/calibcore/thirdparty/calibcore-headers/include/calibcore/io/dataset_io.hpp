// The calibration tool's input: one dataset of time-ordered camera frames
// with their images, inertial samples, optional reference poses and an
// optional base calibration. Implementations: a recording folder and a single
// video file (quorvex/calibration/dataset_io_*.hpp).
//
// Every time is a signed nanosecond count on one axis. Images are 16-bit grey
// (the 8-bit value times 256). A dataset is used from one thread at a time;
// the images it hands out are shared read-only with detection workers. The
// list-valued operations return the dataset's own lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "calibcore/calibration.hpp"
#include "calibcore/image/managed_image.hpp"
#include "calibcore/lie/se3.hpp"

namespace calibcore {

template <typename T>
using AlignedVector = std::vector<T, Eigen::aligned_allocator<T>>;

// One inertial sample in the recording's units (no scaling).
struct AccelData {
  int64_t timestamp_ns = 0;
  Eigen::Vector3d data = Eigen::Vector3d::Zero();
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

struct GyroData {
  int64_t timestamp_ns = 0;
  Eigen::Vector3d data = Eigen::Vector3d::Zero();
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// One camera's image of a frame.
struct CameraImage {
  ManagedImage<uint16_t>::Ptr image;
};

// How a dataset is loaded; copied into the dataset.
struct LoadDatasetArgs {
  // Recording folder or video file.
  std::string dataset_path;
  // Decode every frame into the image cache while loading.
  bool preload_images = false;
  // Added to every frame time of a recording.
  double shift_frame_timestamps_seconds = 0.0;
  // Tolerance of the duplicate-frame test; negative switches it off.
  double duplicate_frame_threshold = -1.0;
  // Calibration document loaded as base calibration; empty: none.
  std::string base_calibration_path;
  // Name that recorded "pose" entries must carry; empty accepts all.
  std::string pose_name;
  // ffmpeg filter graph applied to every decoded video.
  std::string video_filter;
};

class VioDataset {
 public:
  using Ptr = std::shared_ptr<VioDataset>;

  virtual ~VioDataset();
  virtual size_t cameraCount() const = 0;
  virtual bool hasImu() const = 0;
  // Times of the frames in which this camera has an image.
  virtual const std::vector<int64_t> &cameraTimestamps(size_t cameraIndex) const = 0;
  // Frame times, strictly increasing.
  virtual const std::vector<int64_t> &imageTimestamps() const = 0;
  // Per entry of imageTimestamps, the frame's time as recorded.
  virtual const std::vector<int64_t> &recordedTimestamps() const = 0;
  // Accelerometer values at the gyroscope times.
  virtual const AlignedVector<AccelData> &accelData() const = 0;
  virtual const AlignedVector<GyroData> &gyroData() const = 0;
  // Reference-pose times, strictly increasing, and one pose per time.
  virtual const std::vector<int64_t> &poseTimestamps() const = 0;
  virtual const AlignedVector<SE3d> &poses() const = 0;
  virtual int64_t mocapTimeOffsetNs() const = 0;
  // One image per camera for an entry of imageTimestamps, or an empty list
  // when the frame cannot be read. Meant to be asked in increasing time
  // order, each time once, unless the images were preloaded.
  virtual std::vector<CameraImage> imageData(int64_t timestamp) = 0;
  // The common image size of all cameras.
  virtual void resolution(int32_t &width, int32_t &height) const = 0;
  // The loaded base calibration, or null when none was loaded.
  virtual const Calibration<double> *baseCalibration() const = 0;
};

}  // namespace calibcore
