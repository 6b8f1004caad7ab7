// A first-in-first-out worker pool behind a small job-processor interface.
#pragma once

#include <functional>
#include <memory>

namespace util {

// Completion handle of one job; copies share the job's state.
class Future {
 public:
  class State {
   public:
    virtual ~State();
    // Blocks until the job has completed.
    virtual void wait() = 0;
  };

  // A fresh state that completes when the pool has run the job.
  Future();

  // Blocks until the job has run; may be called from any thread, any number
  // of times. Rethrows an error that escaped the job, and fails (instead of
  // blocking forever) when the pool was destroyed before the job ran.
  void wait() const;

  std::shared_ptr<State> state;
};

class Processor {
 public:
  virtual ~Processor();
  // Queues a copy of the job and returns at once; callable from any thread,
  // also from inside a running job.
  virtual Future enqueue(const std::function<void()> &job) = 0;
};

// Starts threadCount workers (none for 0 or less). Destroying the pool lets a
// running job finish, discards the queued ones (their futures fail) and joins
// the workers. A job that destroys its own pool gets an error line and its
// worker is detached instead of joined.
std::unique_ptr<Processor> createThreadPool(int threadCount);

}  // namespace util
