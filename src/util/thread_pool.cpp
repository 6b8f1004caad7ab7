#include "util/thread_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/logging.hpp"

namespace util {
namespace {

class StateImpl final : public Future::State {
 public:
  StateImpl() : future(promise.get_future().share()) {}

  ~StateImpl() final {
    // Nobody will ever see this error through the future: report it.
    if (!unobservedError.empty() && !observed.load()) {
      logError("a background job failed: %s", unobservedError.c_str());
    }
  }

  void wait() final {
    observed.store(true);
    // Every waiter works on its own copy of the shared future.
    std::shared_future<void> copy = future;
    copy.get();
  }

  void complete() { promise.set_value(); }

  void fail(std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception &e) {
      unobservedError = e.what();
    } catch (...) {
      unobservedError = "unknown error";
    }
    promise.set_exception(error);
  }

  void discard() {
    promise.set_exception(std::make_exception_ptr(
        makeError("job discarded: its thread pool was destroyed before it ran")));
  }

 private:
  std::promise<void> promise;
  std::shared_future<void> future;
  std::atomic<bool> observed{false};
  std::string unobservedError;
};

StateImpl &stateOf(const Future &future) { return static_cast<StateImpl &>(*future.state); }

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
  int activeWorkers = 0;
};

void workerLoop(std::shared_ptr<TaskQueue> queue) {
  std::unique_lock<std::mutex> lock(queue->mutex);
  ++queue->activeWorkers;
  queue->workersChanged.notify_all();
  while (true) {
    queue->taskAvailable.wait(lock, [&] { return queue->stopping || !queue->tasks.empty(); });
    // Stopping is tested first: once set, no further task starts.
    if (queue->stopping || queue->tasks.empty()) break;
    Task task = std::move(queue->tasks.front());
    queue->tasks.pop_front();
    lock.unlock();
    try {
      task.job();
      stateOf(task.future).complete();
    } catch (...) {
      stateOf(task.future).fail(std::current_exception());
    }
    // Releasing the job's captures may run arbitrary destructors: not under the lock.
    task = Task{};
    lock.lock();
  }
  --queue->activeWorkers;
  queue->workersChanged.notify_all();
}

class ThreadPool final : public Processor {
 public:
  ThreadPool() : queue(std::make_shared<TaskQueue>()) {}

  void start(int threadCount) {
    threads.reserve(static_cast<size_t>(threadCount));
    for (int i = 0; i < threadCount; ++i) threads.emplace_back(workerLoop, queue);
  }

  Future enqueue(const std::function<void()> &job) final {
    Future future;
    Task task{future, job};
    std::lock_guard<std::mutex> lock(queue->mutex);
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
      queue->workersChanged.wait(lock, [&] { return queue->activeWorkers == started; });
      queue->stopping = true;
      queue->taskAvailable.notify_all();
      // A running job finishes first; the calling worker cannot leave its loop yet.
      const int remaining = fromOwnJob ? 1 : 0;
      queue->workersChanged.wait(lock, [&] { return queue->activeWorkers == remaining; });
      dropped.swap(queue->tasks);
    }
    for (Task &task : dropped) stateOf(task.future).discard();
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
