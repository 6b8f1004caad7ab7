/*
 * Runs corner detection over a dataset with one producer thread and several workers, each with a
 * detector of its own. detectCornersParallel pushes one job per non-empty image into a bounded
 * queue; a worker takes a job, detects without holding the mutex and stores the result under it.
 * That mutex and a single condition variable cover the queue, the stop flag, the first error and
 * the output. Call finish() before the pool is destroyed, because the destructor stops the workers
 * without draining the queue.
 */
#include "calibcore/calibration/detect_corners.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

#include "calibcore/utils/error.hpp"
#include "calibcore/utils/stop_check.hpp"

namespace calibcore {

namespace {

// How long the producer waits on the workers between two stop checks.
constexpr std::chrono::milliseconds STOP_CHECK_INTERVAL(50);

// Waits until `ready` holds, calling the stop check (without the lock)
// whenever a slice of waiting passes: the workers may take long over large
// images, and a stop must not wait for them to drain the queue.
template <class Ready>
void waitOrStop(std::unique_lock<std::mutex> &lock, std::condition_variable &condition,
                Ready ready) {
  // wait_for returns the value of ready(), so the loop ends only when the condition holds, and
  // then with the lock held.
  while (!condition.wait_for(lock, STOP_CHECK_INTERVAL, ready)) {
    lock.unlock();
    checkStop();
    lock.lock();
  }
}

}  // namespace

CornerDetectionPool::CornerDetectionPool(CornerDetectionOutput &output_,
                                         CalibrationPattern &pattern, size_t worker_count)
    : CornerDetectionPool(
          output_, [&pattern] { return pattern.instantiate(); }, worker_count) {}

CornerDetectionPool::CornerDetectionPool(CornerDetectionOutput &output_,
                                         const DetectorFactory &makeDetector, size_t worker_count)
    : output(output_) {
  // The detector list is complete before the first thread starts and does not change afterwards,
  // so push() can use its size as the queue limit.
  for (size_t i = 0; i < worker_count; ++i) detectors.push_back(makeDetector());
  try {
    for (auto &detector : detectors)
      workers.emplace_back([this, d = detector.get()] { workerLoop(*d); });
  } catch (...) {
    // A constructor that throws gets no destructor call, so threads already started are joined
    // here; destroying a running std::thread would terminate the process.
    stopAndJoin();
    throw;
  }
}

CornerDetectionPool::~CornerDetectionPool() { stopAndJoin(); }

void CornerDetectionPool::stopAndJoin() {
  {
    // Setting the flag under the mutex keeps a worker from missing it between testing its wait
    // condition and going to sleep.
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  condition.notify_all();
  // The joinable() test allows repeated calls: push() or finish() may have joined the workers
  // before the destructor comes here again.
  for (auto &worker : workers)
    if (worker.joinable()) worker.join();
}

void CornerDetectionPool::push(CornerDetectionJob job) {
  std::unique_lock<std::mutex> lock(mutex);
  // This bounds the images held in memory: with 4 workers the producer waits while 4 jobs are
  // queued.
  waitOrStop(lock, condition, [&] { return error || queue.size() < detectors.size(); });
  if (error) {
    // stopAndJoin() takes the same mutex, and workers need it to leave their loop, so holding it
    // here would deadlock.
    lock.unlock();
    stopAndJoin();
    std::rethrow_exception(error);
  }
  queue.push_back(std::move(job));
  lock.unlock();
  condition.notify_one();
}

void CornerDetectionPool::finish() {
  {
    std::unique_lock<std::mutex> lock(mutex);
    // An empty queue means that the jobs were taken, not that they are done. A worker still
    // detecting stores its result before it sees the stop flag, and the join waits for that.
    waitOrStop(lock, condition, [&] { return error || queue.empty(); });
  }
  stopAndJoin();
  if (error) std::rethrow_exception(error);
}

void CornerDetectionPool::workerLoop(AbstractCalibrationPattern &detector) {
  CornerDetections good, rejected;
  std::unique_lock<std::mutex> lock(mutex);
  while (true) {
    condition.wait(lock, [&] { return stop || !queue.empty(); });
    // Stop wins over queued work, so jobs still in the queue are dropped.
    if (stop) return;
    CornerDetectionJob job = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    // The producer shares this condition with idle workers, and notify_one could wake a worker
    // instead of it.
    condition.notify_all();

    try {
      good.clear();
      rejected.clear();
      detector.detect(job.image.image, good, rejected, job.source_time,
                      static_cast<int32_t>(job.camera_index));
    } catch (...) {
      // The first error stops every worker; the producer raises it once all
      // threads have been joined.
      lock.lock();
      if (!error) error = std::current_exception();
      stop = true;
      lock.unlock();
      condition.notify_all();
      return;
    }

    lock.lock();
    output.corners.emplace(job.key, good);
    output.rejected_corners.emplace(job.key, rejected);
    // An image without corners still offers an empty entry to both maps, and it counts as failed.
    if (good.empty()) ++output.failed_count;
    if (job.progress > 0) {
      std::printf("\rCorner detection progress %.0f%%", static_cast<double>(job.progress) * 100.0);
      std::fflush(stdout);
    }
  }
}

void detectCornersParallel(const VioDataset::Ptr &dataset, CalibrationPattern &pattern,
                           CornerDetectionMap &corners, CornerDetectionMap &rejected_corners,
                           size_t worker_count) {
  // Every instance is made here, before any worker runs: instantiate()
  // rewrites the pattern's corner list.
  detectCornersParallel(
      dataset, [&pattern] { return pattern.instantiate(); }, corners, rejected_corners,
      worker_count);
}

void detectCornersParallel(const VioDataset::Ptr &dataset,
                           const CornerDetectionPool::DetectorFactory &makeDetector,
                           CornerDetectionMap &corners, CornerDetectionMap &rejected_corners,
                           size_t worker_count) {
  corners.clear();
  rejected_corners.clear();
  CornerDetectionOutput output{corners, rejected_corners, 0};
  size_t total = 0;
  {
    CornerDetectionPool pool(output, makeDetector, worker_count);
    const std::vector<int64_t> &timestamps = dataset->imageTimestamps();
    const std::vector<int64_t> &recorded = dataset->recordedTimestamps();
    const size_t n = timestamps.size();
    CALIBCORE_ASSERT(recorded.size() == n);
    // The total covers every camera of every frame, including images skipped below as empty.
    total = n * dataset->cameraCount();
    for (size_t i = 0; i < n; ++i) {
      const int64_t t = timestamps[i];
      const int64_t o = recorded[i];
      // Between frames the run may be stopped: the pool's destructor then
      // joins the workers.
      checkStop();
      std::vector<CameraImage> images = dataset->imageData(t);
      for (size_t j = 0; j < images.size(); ++j) {
        if (!images[j].image || images[j].image->empty()) continue;
        CornerDetectionJob job;
        // Only camera 0 of frames 1, 101, 201 and so on reports progress: frame 101 of 400 carries
        // 0.2525 and prints 25%. Other jobs carry -1, which the worker does not print.
        job.progress =
            (j == 0 && i % 100 == 1) ? static_cast<float>(i) / static_cast<float>(n) : -1.0f;
        job.camera_index = j;
        job.source_time = o;
        job.key = CornerKey{t, j};
        job.image = images[j];
        pool.push(std::move(job));
      }
    }
    pool.finish();
  }
  std::printf("\n");
  if (output.failed_count > 0)
    std::printf("Failed detections %zu/%zu.\n", output.failed_count, total);
  std::fflush(stdout);
}

}  // namespace calibcore
