#include "util/thread_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/logging.hpp"
#include "util/thread_failure.hpp"

namespace util {
namespace {

// Waiters block on this; it outlives the state for an answerer that drops its
// hold on the state while holding the mutex (see answer()).
struct Completion {
  std::mutex mutex;
  std::condition_variable answered;
};

// Text of an error, for the line of an error nobody waited for.
std::string textOf(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

class StateImpl final : public Future::State {
 public:
  ~StateImpl() final {
    // Nobody will ever see this error through the future: report it.
    if (!unobservedError.empty() && !observed) {
      logError("a background job failed: %s", unobservedError.c_str());
    }
  }

  void wait() final {
    std::exception_ptr copy;
    {
      std::unique_lock<std::mutex> lock(completion->mutex);
      observed = true;
      completion->answered.wait(lock, [&] { return done; });
      copy = error;
    }
    if (copy) std::rethrow_exception(copy);
  }

  // Completes the job (with its error, if any) and empties `future`, the
  // answerer's hold on the state; a job answered already stays as it was.
  //
  // The answerer keeps no reference to the error past the hand-over: the
  // error is moved in and the hold is dropped under the mutex, before any
  // waiter can take a copy. The error is then freed by a thread that
  // received it, or, when nobody can wait any more, here. An exception's
  // reference count lives in the C++ runtime, whose atomics ThreadSanitizer
  // does not see: a worker that let go of the job after waking its waiters
  // could free an error a waiter had just read, with no ordering the checker
  // knows of.
  static void answer(Future &future, std::exception_ptr error) {
    std::string text;
    if (error) text = textOf(error);
    std::shared_ptr<Future::State> hold = std::move(future.state);
    StateImpl &state = static_cast<StateImpl &>(*hold);
    const std::shared_ptr<Completion> completion = state.completion;
    {
      std::lock_guard<std::mutex> lock(completion->mutex);
      if (!state.done) {
        state.done = true;
        state.error = std::move(error);
        state.unobservedError = std::move(text);
      }
      // The last hold goes after the lock: its destructor may write a line.
      if (hold.use_count() > 1) hold.reset();
    }
    completion->answered.notify_all();
  }

 private:
  const std::shared_ptr<Completion> completion = std::make_shared<Completion>();
  // Guarded by completion->mutex.
  bool done = false;
  bool observed = false;
  std::exception_ptr error;
  std::string unobservedError;
};

struct Task {
  Future future;
  std::function<void()> job;
};

// Shared by the pool and its workers, so that a worker whose job destroyed
// the pool can still finish its loop safely.
struct TaskQueue {
  std::deque<Task> tasks;
  std::mutex mutex;
  std::condition_variable taskAvailable;
  std::condition_variable workersChanged;
  bool stopping = false;
  int threadCount = 0;
  // Workers that reached their loop (or ended before it), and those in it.
  int startedWorkers = 0;
  int activeWorkers = 0;
  // Workers that ended on an error of their own (not of a job) or a thread
  // exit. Once all have, queued and later jobs fail with the last error.
  int failedWorkers = 0;
  std::exception_ptr workersLost;
};

void workerLoop(std::shared_ptr<TaskQueue> queue) {
  util::ThreadFailure failure("pool worker");
  // The job in hand; answered with the error when the worker ends under it.
  Task task;
  bool inHand = false;
  bool entered = false;
  failure.guard(
      [&] {
        std::unique_lock<std::mutex> lock(queue->mutex);
        ++queue->startedWorkers;
        ++queue->activeWorkers;
        entered = true;
        queue->workersChanged.notify_all();
        while (true) {
          queue->taskAvailable.wait(lock, [&] { return queue->stopping || !queue->tasks.empty(); });
          // Stopping is tested first: once set, no further task starts.
          if (queue->stopping || queue->tasks.empty()) break;
          task = std::move(queue->tasks.front());
          queue->tasks.pop_front();
          inHand = true;
          lock.unlock();
          std::exception_ptr error;
          try {
            task.job();
          } catch (const abi::__forced_unwind &) {
            throw;
          } catch (...) {
            error = std::current_exception();
          }
          // Past the catch, `error` is the worker's only reference to the
          // error, and the answer takes it over.
          StateImpl::answer(task.future, std::move(error));
          inHand = false;
          // Releasing the job's captures may run arbitrary destructors: not under the lock.
          task.job = nullptr;
          lock.lock();
        }
        --queue->activeWorkers;
        queue->workersChanged.notify_all();
      },
      [&] {
        const std::exception_ptr error = failure.error();
        if (inHand && task.future.state) StateImpl::answer(task.future, error);
        std::deque<Task> dropped;
        {
          std::lock_guard<std::mutex> lock(queue->mutex);
          if (entered) {
            --queue->activeWorkers;
          } else {
            ++queue->startedWorkers;
          }
          if (++queue->failedWorkers == queue->threadCount) {
            // Nobody is left to run what is queued or comes later.
            queue->workersLost = error;
            dropped.swap(queue->tasks);
          }
          queue->workersChanged.notify_all();
        }
        for (Task &lost : dropped) StateImpl::answer(lost.future, error);
      });
}

class ThreadPool final : public Processor {
 public:
  ThreadPool() : queue(std::make_shared<TaskQueue>()) {}

  void start(int threadCount) {
    threads.reserve(static_cast<size_t>(threadCount));
    {
      std::lock_guard<std::mutex> lock(queue->mutex);
      queue->threadCount = threadCount;
    }
    for (int i = 0; i < threadCount; ++i) {
      try {
        threads.emplace_back(workerLoop, queue);
      } catch (...) {
        // The destructor waits only for the workers that were started.
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->threadCount = i;
        throw;
      }
    }
  }

  Future enqueue(const std::function<void()> &job) final {
    Future future;
    Task task{future, job};
    std::unique_lock<std::mutex> lock(queue->mutex);
    if (queue->workersLost) {
      const std::exception_ptr error = queue->workersLost;
      lock.unlock();
      StateImpl::answer(task.future, error);
      return future;
    }
    queue->tasks.push_back(std::move(task));
    queue->taskAvailable.notify_one();
    return future;
  }

  ~ThreadPool() final {
    const std::thread::id self = std::this_thread::get_id();
    bool fromOwnJob = false;
    for (const std::thread &t : threads) fromOwnJob = fromOwnJob || t.get_id() == self;
    if (fromOwnJob) {
      logError("a thread pool was destroyed from one of its own jobs; that worker is detached");
    }
    std::deque<Task> dropped;
    {
      std::unique_lock<std::mutex> lock(queue->mutex);
      // Wait for late starters so that no worker is left behind.
      const int started = static_cast<int>(threads.size());
      queue->workersChanged.wait(lock, [&] { return queue->startedWorkers == started; });
      queue->stopping = true;
      queue->taskAvailable.notify_all();
      // A running job finishes first; the calling worker cannot leave its loop yet.
      const int remaining = fromOwnJob ? 1 : 0;
      queue->workersChanged.wait(lock, [&] { return queue->activeWorkers == remaining; });
      dropped.swap(queue->tasks);
    }
    for (Task &task : dropped) {
      StateImpl::answer(task.future,
                        std::make_exception_ptr(makeError(
                            "job discarded: its thread pool was destroyed before it ran")));
    }
    dropped.clear();
    for (std::thread &t : threads) {
      if (t.get_id() == self) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

 private:
  std::shared_ptr<TaskQueue> queue;
  std::vector<std::thread> threads;
};

}  // namespace

Future::State::~State() = default;

Future::Future() : state(std::make_shared<StateImpl>()) {}

void Future::wait() const { state->wait(); }

Processor::~Processor() = default;

std::unique_ptr<Processor> createThreadPool(int threadCount) {
  auto pool = std::make_unique<ThreadPool>();
  // A failed thread start destroys the pool built so far, then propagates.
  pool->start(threadCount);
  return pool;
}

}  // namespace util
