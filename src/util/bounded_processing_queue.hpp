// Runs jobs in submission order on one worker thread while bounding the jobs
// in flight: a ring of `capacity` slots, each holding the future of the job
// that last used it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/thread_pool.hpp"

namespace util {

class BoundedProcessingQueue {
 public:
  // With a capacity above 0 one worker thread, named `name` by its first
  // job; with 0 every job runs at once on the submitting thread. A negative
  // capacity is an error.
  BoundedProcessingQueue(int capacity, const std::string &name);
  // Waits for the queued jobs, then joins the worker. Errors of jobs that no
  // submitter received are written as error lines.
  ~BoundedProcessingQueue();

  // Takes the next ring slot after waiting for the job that last used it.
  // With wait, blocks until this job has run. An error that escaped a job
  // reaches the submitter that waits for it: this job's own (with wait), or,
  // when nobody waited for it, the submitter that next reuses its slot (that
  // submission is then not queued).
  void enqueue(const std::function<void()> &job, bool wait);

 private:
  struct Slot {
    Future future;
    bool errorDelivered = false;  // the submitter waited for this job itself
    bool used = false;
  };

  std::mutex mutex;
  std::vector<Slot> slots;
  std::size_t writeIndex = 0;
  std::thread::id workerId;
  std::unique_ptr<Processor> pool;
};

}  // namespace util
