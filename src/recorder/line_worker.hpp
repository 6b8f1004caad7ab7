// The recorder's writer thread: runs posted jobs one at a time in the order
// they were posted. The queue holds at most `capacity` jobs; a caller that
// finds it full waits for room, so nothing is dropped and a slow disk cannot
// make memory grow without limit.
//
// A job that raises is reported as one "Quorvex ERROR: " line and the
// worker goes on with the next. An error of the worker itself (or an exit of
// its thread) ends it: post and waitIdle then raise that error instead of
// waiting, and destruction reports it when no call did. Destruction runs
// every job posted before it began, then joins the thread. Jobs must not
// post to their own worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/thread_failure.hpp"

namespace recorder {

class LineWorker {
 public:
  using Job = std::function<void()>;

  // The thread is named `threadName`; `capacity` is at least 1.
  LineWorker(size_t capacity, const std::string &threadName);
  ~LineWorker();

  LineWorker(const LineWorker &) = delete;
  LineWorker &operator=(const LineWorker &) = delete;

  // Queues the job; waits while the queue is full.
  void post(Job job);
  // Returns once every job posted before the call has run.
  void waitIdle();

 private:
  void run(const std::string &threadName);
  void loop(const std::string &threadName);

  std::mutex mutex_;
  std::condition_variable hasJob_;
  std::condition_variable hasRoom_;
  std::condition_variable jobDone_;
  std::vector<Job> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  uint64_t posted_ = 0;
  uint64_t finished_ = 0;
  bool stopping_ = false;
  // Set when the worker has ended on an error (kept in failure_).
  bool ended_ = false;
  util::ThreadFailure failure_;
  std::thread thread_;
};

}  // namespace recorder
