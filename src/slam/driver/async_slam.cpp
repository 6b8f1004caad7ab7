#include "slam/driver/async_slam.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "parameters/parameters.hpp"
#include "slam/driver/sync_slam.hpp"
#include "util/allocator.hpp"
#include "util/earlier_files.hpp"
#include "util/save_failure.hpp"
#include "util/thread_failure.hpp"
#include "util/util.hpp"

namespace slam {
namespace {

std::unique_ptr<SyncSlam> defaultSyncSlam(const odometry::Parameters &parameters,
                                          const Slam::Input &firstInput,
                                          api::OutputProcessor *outputProcessor,
                                          DebugPublisher *debugPublisher) {
  return createSyncSlam(parameters, firstInput, outputProcessor, debugPublisher);
}

class AsyncSlam : public Slam {
 public:
  AsyncSlam(const odometry::Parameters &parameters, api::OutputProcessor *outputProcessor,
            SyncSlamFactory makeSyncSlam)
      : parameters(parameters),
        outputProcessor(outputProcessor),
        makeSyncSlam(makeSyncSlam ? std::move(makeSyncSlam) : SyncSlamFactory(defaultSyncSlam)),
        asyncResultPool("SLAM async result store"),
        resultPool("SLAM result store") {
    if (parameters.slam.slamThreadEnabled) {
      // Pinning is not available: a non-empty list is refused here, on the
      // caller's thread, instead of failing later on the worker.
      if (!parameters.slam.slamThreadCpuAffinity.empty()) {
        util::setCpuAffinity(parameters.slam.slamThreadCpuAffinity);
      }
      worker = std::thread([this] { work(); });
    }
  }

  ~AsyncSlam() override {
    if (worker.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        stopRequested = true;
      }
      wakeUp.notify_one();
      worker.join();
    }
    // The caller holds the handles, and with them the promises: answer them
    // so that nobody waits for an input that will never be processed.
    for (Pending &pending : queue) {
      answer(*pending.handle, std::make_exception_ptr(std::runtime_error(
                                  "Quorvex error: SLAM stopped before processing the input")));
    }
    queue.clear();
    // An error of the worker that no handle carried is reported here.
    if (!failureAnswered) workerFailure.reportUnraised();
    // Nothing reached SLAM, so no map was made: a map or key-frame export the
    // settings ask for is then a failure of the run, not a silent skip. When
    // an input came but SLAM could not be made for it (a map load refused),
    // that error, raised for the input, is the run's: no save was due.
    if (!syncSlam && !inputCame) {
      const std::string reason = "SLAM got no input, so no map was made";
      const auto report = [&](const char *what, const std::string &path) {
        // A run given up by its owner was to save nothing.
        if (path.empty() || util::EarlierFiles::givenUp(path)) return;
        util::logError("%s to %s failed: %s.", what, path.c_str(), reason.c_str());
        util::reportSaveFailure(what, path, reason);
      };
      report("saving the map", parameters.slam.mapSavePath);
      report("exporting the key frames", parameters.slam.keyframeJsonPath);
    }
  }

  std::shared_ptr<AsyncResult> push(std::shared_ptr<Input> input) override {
    // The handle comes first: a full store leaves nothing queued.
    return enqueue(std::move(input), asyncResultPool.next());
  }

  std::shared_ptr<AsyncResult> tryPush(std::shared_ptr<Input> input) override {
    std::shared_ptr<AsyncResult> handle = asyncResultPool.tryNext();
    if (!handle) return nullptr;
    return enqueue(std::move(input), std::move(handle));
  }

  void setDebugPublisher(DebugPublisher *publisher) override {
    std::lock_guard<std::mutex> lock(mutex);
    debugPublisher = publisher;
  }

 private:
  struct Pending {
    std::shared_ptr<Input> input;
    std::shared_ptr<AsyncResult> handle;
  };

  std::shared_ptr<AsyncResult> enqueue(std::shared_ptr<Input> input,
                                       std::shared_ptr<AsyncResult> handle) {
    handle->promise = std::promise<std::shared_ptr<Result>>();
    handle->future = handle->promise.get_future();
    if (!worker.joinable()) {
      processNow(*input, *handle);
      return handle;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      // A worker that ended on an error processes nothing more: the input is
      // answered with that error at once.
      if (workerEnded) {
        answer(*handle, workerFailure.error());
        failureAnswered = true;
        return handle;
      }
      queue.push_back({std::move(input), handle});
    }
    wakeUp.notify_one();
    return handle;
  }

  // Whoever takes the result rethrows the error. A handle answered already
  // (the error came after its result) stays as it was.
  static void answer(AsyncResult &handle, std::exception_ptr error) noexcept {
    try {
      handle.promise.set_exception(error);
    } catch (const std::future_error &) {
    }
  }

  // Processes one input and fulfils its handle; errors propagate.
  void processNow(const Input &input, AsyncResult &handle) {
    std::shared_ptr<Result> result = resultPool.next();
    inputCame = true;
    if (!syncSlam) {
      DebugPublisher *publisher;
      {
        std::lock_guard<std::mutex> lock(mutex);
        publisher = debugPublisher;
      }
      syncSlam = makeSyncSlam(parameters, input, outputProcessor, publisher);
    }
    syncSlam->process(input, *result);
    handle.promise.set_value(std::move(result));
  }

  // An error of the loop itself, or an exit of the thread, ends the worker:
  // the input in hand, the queued ones and every later push are answered
  // with it, so nobody waits for the worker.
  void work() {
    Pending pending;
    workerFailure.guard(
        [&] {
          util::setThreadName("slam");
          std::unique_lock<std::mutex> lock(mutex);
          while (true) {
            wakeUp.wait(lock, [this] { return stopRequested || !queue.empty(); });
            if (stopRequested) return;
            pending = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            try {
              processNow(*pending.input, *pending.handle);
            } catch (const abi::__forced_unwind &) {
              throw;
            } catch (...) {
              answer(*pending.handle, std::current_exception());
            }
            pending = Pending();
            lock.lock();
          }
        },
        [&] {
          const std::exception_ptr error = workerFailure.error();
          std::deque<Pending> dropped;
          {
            std::lock_guard<std::mutex> lock(mutex);
            workerEnded = true;
            dropped.swap(queue);
            failureAnswered = pending.handle || !dropped.empty();
          }
          if (pending.handle) answer(*pending.handle, error);
          for (Pending &lost : dropped) answer(*lost.handle, error);
        });
  }

  const odometry::Parameters parameters;
  api::OutputProcessor *const outputProcessor;
  const SyncSlamFactory makeSyncSlam;
  // Destroyed last: its teardown runs after the worker has stopped.
  std::unique_ptr<SyncSlam> syncSlam;
  util::Allocator<AsyncResult> asyncResultPool;
  util::Allocator<Result> resultPool;
  DebugPublisher *debugPublisher = nullptr;
  // Set by the thread that processes inputs; read once it has stopped.
  bool inputCame = false;
  bool stopRequested = false;
  // Set under the mutex once the worker has ended on workerFailure's error.
  bool workerEnded = false;
  // Whether a handle was answered with that error.
  bool failureAnswered = false;
  util::ThreadFailure workerFailure{"slam"};
  std::mutex mutex;
  std::condition_variable wakeUp;
  std::deque<Pending> queue;
  std::thread worker;
};

}  // namespace

std::unique_ptr<Slam> createAsyncSlam(const odometry::Parameters &parameters,
                                      api::OutputProcessor *outputProcessor,
                                      SyncSlamFactory makeSyncSlam) {
  return std::make_unique<AsyncSlam>(parameters, outputProcessor, std::move(makeSyncSlam));
}

}  // namespace slam
