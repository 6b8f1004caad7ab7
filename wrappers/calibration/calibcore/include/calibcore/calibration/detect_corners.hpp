// Runs a target's detection over every image of every camera of a dataset on
// a pool of worker threads. The dataset is read only on the calling thread
// (the producer); a bounded queue (as many jobs as workers) overlaps image
// decoding with detection while holding few decoded images. The call blocks
// until every image is processed and every worker has ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "calibcore/calibration/calibration_pattern.hpp"
#include "calibcore/calibration/corner_detections.hpp"
#include "calibcore/calibration/corner_key.hpp"
#include "calibcore/io/dataset_io.hpp"

namespace calibcore {

using CornerDetectionMap = std::unordered_map<CornerKey, CornerDetections, CornerKeyHash>;

// One image to process.
struct CornerDetectionJob {
  // Frame index / frame count, printed when the job is done; -1: nothing.
  float progress = -1.0f;
  uint64_t camera_index = 0;
  // The frame's time as recorded, handed to the detector.
  int64_t source_time = 0;
  CornerKey key;
  CameraImage image;
};

// Where all workers put their results (the maps belong to the caller).
struct CornerDetectionOutput {
  CornerDetectionMap &corners;
  CornerDetectionMap &rejected_corners;
  size_t failed_count = 0;
};

// Worker threads, each with its own target instance, fed through one queue.
// The destructor stops and joins every worker that still runs, so a producer
// left by an error never leaves threads behind.
class CornerDetectionPool {
 public:
  using DetectorFactory = std::function<std::unique_ptr<AbstractCalibrationPattern>()>;

  // One target instance per worker, made with pattern.instantiate().
  CornerDetectionPool(CornerDetectionOutput &output, CalibrationPattern &pattern,
                      size_t worker_count);
  // The same with instances made by `makeDetector`.
  CornerDetectionPool(CornerDetectionOutput &output, const DetectorFactory &makeDetector,
                      size_t worker_count);
  ~CornerDetectionPool();
  CornerDetectionPool(const CornerDetectionPool &) = delete;
  CornerDetectionPool &operator=(const CornerDetectionPool &) = delete;

  // Waits for room in the queue and appends the job. Raises the first
  // worker's error instead when a worker failed. Calls the stop check
  // (utils/stop_check.hpp) while it waits; what that raises passes through.
  void push(CornerDetectionJob job);
  // Waits until the queue has drained, stops and joins the workers, then
  // raises the first worker's error if there was one. Calls the stop check
  // while it waits, as push.
  void finish();

 private:
  void workerLoop(AbstractCalibrationPattern &detector);
  void stopAndJoin();

  CornerDetectionOutput &output;
  std::vector<std::shared_ptr<AbstractCalibrationPattern>> detectors;
  std::vector<std::thread> workers;
  std::deque<CornerDetectionJob> queue;
  std::mutex mutex;
  std::condition_variable condition;
  bool stop = false;
  std::exception_ptr error;
};

// Clears both maps and fills them per (frame time, camera) with the found and
// the rejected corners, on `worker_count` threads (the tool uses 10). Prints
// progress lines, a line end and "Failed detections n/total." when some
// images gave no corner. Errors of the dataset or a detector, and what the
// stop check (utils/stop_check.hpp, called before each frame is read and
// while waiting on the workers) raises, are raised after every worker has
// been joined.
void detectCornersParallel(const VioDataset::Ptr &dataset, CalibrationPattern &pattern,
                           CornerDetectionMap &corners, CornerDetectionMap &rejected_corners,
                           size_t worker_count = 10);
// The same with detector instances made by `makeDetector`.
void detectCornersParallel(const VioDataset::Ptr &dataset,
                           const CornerDetectionPool::DetectorFactory &makeDetector,
                           CornerDetectionMap &corners, CornerDetectionMap &rejected_corners,
                           size_t worker_count = 10);

}  // namespace calibcore
