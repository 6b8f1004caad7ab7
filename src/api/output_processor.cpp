#include "api/output_processor.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "parameters/parameters.hpp"
#include "util/bounded_output_queue.hpp"
#include "util/delivery_thread.hpp"
#include "util/logging.hpp"
#include "util/thread_failure.hpp"
#include "util/util.hpp"

namespace api {

namespace {

// Set on a delivery thread that its owner released: once its callback has
// returned, the thread ends without touching the processor (gone by then).
thread_local bool deliveryThreadReleased = false;

// Runs the engine's own completion action: an exception is reported and
// delivery goes on.
template <typename Call>
void deliverGuarded(const char *kind, Call &&call) {
  try {
    call();
  } catch (const abi::__forced_unwind &) {
    throw;
  } catch (const std::exception &e) {
    util::logError("%s callback failed: %s", kind, e.what());
  } catch (...) {
    util::logError("%s callback failed with an unknown exception", kind);
  }
}

class OutputProcessorImpl final : public OutputProcessor {
 public:
  OutputProcessorImpl(int vioQueueSize, int mapperQueueSize, bool dropWhenFull,
                      bool separateThreads, bool threaded, bool polling)
      : vioQueue_(checkedSize("outputQueueSize", vioQueueSize), dropWhenFull),
        mapperQueue_(checkedSize("mapperOutputQueueSize", mapperQueueSize), dropWhenFull),
        separateThreads_(separateThreads),
        threaded_(threaded),
        polling_(polling) {
    if (!threaded_) return;
    // If starting a thread fails, the one already started must be stopped.
    try {
      if (polling_) {
        startThread(mapperThread_, "mapperOutput", [this] {
          runThread("mapperOutput", false, mapperEnd_, [this] { runMapperThread(); });
        });
      } else if (separateThreads_) {
        startThread(mapperThread_, "mapperOutput", [this] {
          runThread("mapperOutput", false, mapperEnd_, [this] { runMapperThread(); });
        });
        startThread(vioThread_, "vioOutput",
                    [this] { runThread("vioOutput", true, vioEnd_, [this] { runVioThread(); }); });
      } else {
        startThread(vioThread_, "allOutput",
                    [this] { runThread("allOutput", true, vioEnd_, [this] { runAllThread(); }); });
      }
    } catch (...) {
      shutDown();
      throw;
    }
    vioThreadId_ = vioThread_.get_id();
    mapperThreadId_ = mapperThread_.get_id();
  }

  ~OutputProcessorImpl() override {
    shutDown();
    // Callers woken by the close (pollers, blocked producers) leave first.
    {
      std::unique_lock<std::mutex> lock(callerMutex_);
      callersLeft_.wait(lock, [this] { return callers_ == 0; });
    }
    // Undelivered outputs and tasks go after the callbacks, as in the owner's
    // teardown (tasks run their completion actions here).
    mapperCallback_ = nullptr;
    outputCallback_ = nullptr;
    mapperQueue_.clear();
    vioQueue_.clear();
  }

  void pushVioOutput(std::shared_ptr<const quorvex::VioOutput> output) override {
    const CallerGuard guard(*this);
    markStarted();
    if (polling_) {
      if (vioQueue_.push(std::move(output)) && vioQueue_.capacity() >= 2) {
        util::logWarn("Discarding output! You are not reading outputs fast enough. (polling)");
      }
      return;
    }
    if (!outputCallback_ || failure_.failed()) return;
    if (vioReleased_.load()) {
      warnUndelivered();
      return;
    }
    if (threaded_) {
      if (vioQueue_.push(std::move(output)) && vioQueue_.capacity() >= 2) {
        util::logWarn("Discarding output! You are not reading outputs fast enough. (callback)");
      }
      if (!separateThreads_) notifyAllThread();
      return;
    }
    callCallback("output callback", [&] { outputCallback_(std::move(output)); });
  }

  void pushMapperOutput(std::shared_ptr<MapperOutputTask> task) override {
    const CallerGuard guard(*this);
    markStarted();
    if (!mapperCallback_ || failure_.failed()) return;
    if (mapperReleased_.load()) {
      warnUndelivered();
      return;
    }
    if (threaded_) {
      if (mapperQueue_.push(std::move(task))) {
        util::logWarn("Discarding mapper output! You are not reading outputs fast enough.");
      }
      if (!separateThreads_ && !polling_) notifyAllThread();
      return;
    }
    if (task) callCallback("mapper callback", [&] { mapperCallback_(task->output); });
  }

  void setOutputCallback(const OutputCallback &callback) override {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (started_.load(std::memory_order_relaxed)) {
      util::throwError("Output callback must be set before any processing.");
    }
    if (polling_) util::throwError("Output callback not supported with `outputPolling`");
    outputCallback_ = callback;
  }

  void setMapperCallback(const MapperCallback &callback) override {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (started_.load(std::memory_order_relaxed)) {
      util::throwError("Mapper callback must be set before any processing.");
    }
    mapperCallback_ = callback;
  }

  bool hasMapperCallback() const override {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    return static_cast<bool>(mapperCallback_);
  }

  void flush() override {
    if (!threaded_) return;
    if (!polling_) vioQueue_.waitUntilEmpty();
    mapperQueue_.waitUntilEmpty();
  }

  void close() override { shutDown(); }

  CallbackFailure &callbackFailure() override { return failure_; }

  bool onDeliveryThread() const override {
    const std::thread::id self = std::this_thread::get_id();
    return threaded_ && (self == vioThreadId_ || self == mapperThreadId_);
  }

  void releaseDeliveryThread() override {
    if (!onDeliveryThread()) return;
    deliveryThreadReleased = true;
    const bool allOutput = !separateThreads_ && !polling_;
    const bool onVioThread = std::this_thread::get_id() == vioThreadId_;
    // "allOutput" and "vioOutput" deliver pose outputs; "allOutput" and
    // "mapperOutput" mapper outputs.
    if (onVioThread) release(vioQueue_, vioReleased_);
    if (!onVioThread || allOutput) release(mapperQueue_, mapperReleased_);
    // Last: whoever ends the threads then leaves this one to end by itself
    // (also one already waiting for it to end) and may destroy the processor
    // at once.
    std::lock_guard<std::mutex> lock(endMutex_);
    (onVioThread ? vioEnd_ : mapperEnd_).released = true;
    endChanged_.notify_all();
  }

  bool hasOutput() const override { return vioQueue_.readyToPop(); }

  std::shared_ptr<const quorvex::VioOutput> getOutput() override { return vioQueue_.tryPop(); }

  std::shared_ptr<const quorvex::VioOutput> waitForOutput() override {
    const CallerGuard guard(*this);
    return vioQueue_.popWait();
  }

 private:
  // Counts the callers that may wait inside the processor.
  class CallerGuard {
   public:
    explicit CallerGuard(OutputProcessorImpl &owner) : owner_(owner) {
      std::lock_guard<std::mutex> lock(owner_.callerMutex_);
      ++owner_.callers_;
    }
    ~CallerGuard() {
      std::lock_guard<std::mutex> lock(owner_.callerMutex_);
      --owner_.callers_;
      owner_.callersLeft_.notify_all();
    }
    CallerGuard(const CallerGuard &) = delete;
    CallerGuard &operator=(const CallerGuard &) = delete;

   private:
    OutputProcessorImpl &owner_;
  };

  // Named from here too, so the name is in place when construction returns.
  template <typename Body>
  static void startThread(std::thread &thread, const char *name, Body body) {
    thread = std::thread(std::move(body));
    pthread_setname_np(thread.native_handle(), name);
  }

  static int checkedSize(const char *name, int size) {
    if (size < 1)
      throw util::makeValueError(util::formatMessage("Invalid value for %s: %d", name, size));
    return size;
  }

  // Callbacks are frozen from the first push on: setters check the flag
  // under the same lock, so a producer that saw it set reads settled callbacks.
  void markStarted() {
    if (started_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(callbackMutex_);
    started_.store(true, std::memory_order_release);
  }

  // Later pushes are dropped; what is queued is released here; a producer
  // waiting for room wakes (closing).
  template <typename Queue>
  void release(Queue &queue, std::atomic<bool> &released) {
    released = true;
    bool dropped = false;
    while (queue.tryPop()) dropped = true;
    queue.close();
    if (dropped) warnUndelivered();
  }

  void warnUndelivered() {
    if (warnedUndelivered_.exchange(true)) return;
    util::logWarn(
        "Outputs are not delivered: the owner was destroyed from inside its own callback on the "
        "delivery thread.");
  }

  void notifyAllThread() {
    std::lock_guard<std::mutex> lock(sharedMutex_);
    shared_.notify_one();
  }

  void shutDown() {
    {
      std::lock_guard<std::mutex> lock(sharedMutex_);
      vioQueue_.close();
      mapperQueue_.close();
      shared_.notify_all();
    }
    endThread(vioThread_, vioEnd_);
    endThread(mapperThread_, mapperEnd_);
  }

  // How a delivery thread ended, under endMutex_.
  struct ThreadEnd {
    // Its top returned, or its thread exit passed it.
    bool ended = false;
    // Released by its own callback: it ends by itself and touches nothing of
    // the processor once the callback returns.
    bool released = false;
  };

  // Joins the thread once it has ended; a released one (which may be the
  // caller, or still inside the callback that tears its owner down on
  // another thread) is left to end by itself.
  void endThread(std::thread &thread, ThreadEnd &end) {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
      return;
    }
    bool released;
    {
      std::unique_lock<std::mutex> lock(endMutex_);
      endChanged_.wait(lock, [&end] { return end.ended || end.released; });
      released = !end.ended;
    }
    if (released) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  // Calls an application callback on whichever thread delivers: what it
  // throws is kept for the owner's next call (see the header). A thread exit
  // passes to the thread's top.
  template <typename Call>
  void callCallback(const char *callback, Call &&call) {
    if (failure_.failed()) return;
    try {
      call();
    } catch (const abi::__forced_unwind &) {
      throw;
    } catch (...) {
      // A callback that destroyed the owner and then threw has nobody left
      // to raise to.
      const std::exception_ptr error = std::current_exception();
      if (deliveryThreadReleased) {
        reportWithoutOwner(callback, error);
        return;
      }
      failure_.run(callback, [&] { std::rethrow_exception(error); });
    }
  }

  // Callbacks are called through copies: one may destroy the owner, and with
  // it this processor and the callbacks it holds. A copy is made inside the
  // guard, since copying a callable may throw too.
  void deliverVio(std::shared_ptr<const quorvex::VioOutput> output) {
    callCallback("output callback", [&] {
      const OutputCallback callback = outputCallback_;
      if (callback) callback(std::move(output));
    });
  }

  void deliverMapper(std::shared_ptr<MapperOutputTask> task) {
    if (task) {
      callCallback("mapper callback", [&] {
        const MapperCallback callback = mapperCallback_;
        if (callback) callback(task->output);
      });
    }
    // Releasing the task may run its completion action.
    deliverGuarded("Mapper output completion", [&] { task.reset(); });
  }

  // The top of a delivery thread. An error of the thread itself, or an exit
  // of the thread (a callback calling into a Python interpreter that is
  // shutting down), is kept for the owner's next call like a callback's; the
  // queues the thread served are released, so that neither producers nor
  // flush wait for it.
  template <typename Body>
  void runThread(const char *name, bool deliversPoses, ThreadEnd &end, Body body) {
    // Also when the thread exits: the owner waits for this before it joins.
    struct EndMark {
      OutputProcessorImpl &owner;
      ThreadEnd &end;
      ~EndMark() {
        if (deliveryThreadReleased) return;
        std::lock_guard<std::mutex> lock(owner.endMutex_);
        end.ended = true;
        owner.endChanged_.notify_all();
      }
    } endMark{*this, end};
    // Application code runs here: a close() called from it only asks.
    const util::DeliveryThreadMark mark;
    util::ThreadFailure top(name);
    top.guard(body, [&] {
      const std::exception_ptr error = top.error();
      if (deliveryThreadReleased) {
        reportWithoutOwner(name, error);
        return;
      }
      const std::string label = std::string("\"") + name + "\" delivery thread";
      failure_.run(label.c_str(), [&] { std::rethrow_exception(error); });
      const bool deliversMapper = !deliversPoses || (!separateThreads_ && !polling_);
      if (deliversPoses) abandon(vioQueue_);
      if (deliversMapper) abandon(mapperQueue_);
    });
  }

  // Nothing takes from the queue any more: it is closed and emptied.
  template <typename Queue>
  static void abandon(Queue &queue) {
    queue.close();
    queue.clear();
  }

  static void reportWithoutOwner(const char *what, const std::exception_ptr &error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception &e) {
      util::logError("%s failed after its owner was destroyed: %s", what, e.what());
    } catch (...) {
      util::logError("%s failed after its owner was destroyed", what);
    }
  }

  void runMapperThread() {
    util::setThreadName("mapperOutput");
    while (std::shared_ptr<MapperOutputTask> task = mapperQueue_.popWait()) {
      deliverMapper(std::move(task));
      if (deliveryThreadReleased) return;
    }
  }

  void runVioThread() {
    util::setThreadName("vioOutput");
    while (std::shared_ptr<const quorvex::VioOutput> output = vioQueue_.popWait()) {
      deliverVio(std::move(output));
      if (deliveryThreadReleased) return;
    }
  }

  // One pose output and one mapper output per pass, so neither kind starves.
  void runAllThread() {
    util::setThreadName("allOutput");
    bool vioAlive = true;
    bool mapperAlive = true;
    while (vioAlive || mapperAlive) {
      {
        std::unique_lock<std::mutex> lock(sharedMutex_);
        shared_.wait(lock, [this] { return vioQueue_.readyToPop() || mapperQueue_.readyToPop(); });
      }
      if (vioAlive && vioQueue_.readyToPop()) {
        std::shared_ptr<const quorvex::VioOutput> output = vioQueue_.popWait();
        if (output) {
          deliverVio(std::move(output));
          if (deliveryThreadReleased) return;
        } else {
          vioAlive = false;
        }
      }
      if (mapperAlive && mapperQueue_.readyToPop()) {
        std::shared_ptr<MapperOutputTask> task = mapperQueue_.popWait();
        if (task) {
          deliverMapper(std::move(task));
          if (deliveryThreadReleased) return;
        } else {
          mapperAlive = false;
        }
      }
    }
  }

  CallbackFailure failure_;
  util::BoundedOutputQueue<const quorvex::VioOutput> vioQueue_;
  util::BoundedOutputQueue<MapperOutputTask> mapperQueue_;
  const bool separateThreads_;
  const bool threaded_;
  const bool polling_;
  std::atomic<bool> started_{false};
  mutable std::mutex callbackMutex_;
  OutputCallback outputCallback_;
  MapperCallback mapperCallback_;
  // The "allOutput" thread waits here for either queue.
  std::mutex sharedMutex_;
  std::condition_variable shared_;
  std::mutex callerMutex_;
  std::condition_variable callersLeft_;
  int callers_ = 0;
  // "vioOutput" or "allOutput".
  std::thread vioThread_;
  std::thread mapperThread_;
  // Fixed at construction: readable while another thread joins the threads.
  std::thread::id vioThreadId_;
  std::thread::id mapperThreadId_;
  std::mutex endMutex_;
  std::condition_variable endChanged_;
  ThreadEnd vioEnd_;
  ThreadEnd mapperEnd_;
  // Set by releaseDeliveryThread for the kinds the released thread delivers.
  std::atomic<bool> vioReleased_{false};
  std::atomic<bool> mapperReleased_{false};
  std::atomic<bool> warnedUndelivered_{false};
};

}  // namespace

MapperOutputTask::~MapperOutputTask() {
  if (!onCompletion) return;
  try {
    onCompletion();
  } catch (const std::exception &e) {
    util::logError("Mapper output completion failed: %s", e.what());
  } catch (...) {
    util::logError("Mapper output completion failed with an unknown exception");
  }
}

std::unique_ptr<OutputProcessor> OutputProcessor::create(int vioQueueSize, int mapperQueueSize,
                                                         bool dropWhenFull, bool separateThreads,
                                                         bool threaded, bool polling) {
  return std::make_unique<OutputProcessorImpl>(vioQueueSize, mapperQueueSize, dropWhenFull,
                                               separateThreads, threaded, polling);
}

std::unique_ptr<OutputProcessor> OutputProcessor::create(const odometry::Parameters &parameters) {
  const odometry::ParametersOdometry &p = parameters.odometry;
  return create(static_cast<int>(p.outputQueueSize), static_cast<int>(p.mapperOutputQueueSize),
                p.dropOutputsWhenFull, p.separateOutputThreads, p.outputThreads, p.outputPolling);
}

}  // namespace api
