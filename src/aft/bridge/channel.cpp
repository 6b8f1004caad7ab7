#include "aft/bridge/channel.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/thread_failure.hpp"
#include "util/util.hpp"

namespace aft {

Channel::~Channel() = default;

namespace {

// Both waiting loops poll; the worker itself sleeps on the queue signal.
constexpr std::chrono::milliseconds CHANNEL_POLL_INTERVAL(2);

class ChannelBase : public Channel {
 protected:
  explicit ChannelBase(std::unique_ptr<SyncSlam> slam) : slam_(std::move(slam)) {
    QUORVEX_ASSERT(slam_ != nullptr);
  }

  // Destroyed after the derived channel's members, so the worker has ended
  // and the slots are gone when the SLAM side runs its teardown.
  std::unique_ptr<SyncSlam> slam_;
};

class ChannelSync final : public ChannelBase {
 public:
  explicit ChannelSync(std::unique_ptr<SyncSlam> slam) : ChannelBase(std::move(slam)) {}

  bool send(const FillCallback &fill) override {
    fill(message_);
    pending_ = true;
    slam_->process(message_, response_);
    return true;
  }

  bool receive(const ConsumeCallback &consume, bool wait) override {
    if (pending_) {
      consume(response_);
      pending_ = false;
      return true;
    }
    // Nothing can arrive while the caller waits on its own thread.
    if (wait) util::throwInternalError(__LINE__);
    return false;
  }

 private:
  VioToSlamMessage message_;
  bool pending_ = false;
  SlamToVioResponse response_;
};

// A slot is at any time in exactly one place: free, being filled, queued or
// being processed, so the filler and the worker never share one.
struct MessageSlotQueue {
  explicit MessageSlotQueue(std::size_t capacity) : slots(capacity) {
    for (std::size_t i = 0; i < capacity; ++i) free.insert(i);
  }

  // Stops handing out and queueing slots and wakes the worker.
  void close() {
    {
      std::lock_guard<std::mutex> lock(freeLock);
      stopped = true;
    }
    {
      std::lock_guard<std::mutex> lock(queueLock);
      queue.clear();
      closed = true;
    }
    queueSignal.notify_all();
  }

  std::vector<VioToSlamMessage> slots;
  std::deque<std::size_t> queue;
  std::mutex queueLock;
  std::condition_variable queueSignal;
  bool closed = false;
  std::mutex freeLock;
  bool stopped = false;
  // Ordered: the smallest free index is taken first.
  std::set<std::size_t> free;
};

std::size_t channelSlotCount(const odometry::Parameters &parameters) {
  const std::size_t count =
      parameters.slam.useSlamResultsWhenReady ? parameters.slam.maxPendingSlamRequests : 1;
  if (count == 0) util::throwInternalError(__LINE__);
  return count;
}

class ChannelAsync final : public ChannelBase {
 public:
  ChannelAsync(std::unique_ptr<SyncSlam> slam, const odometry::Parameters &parameters,
               PublishHook afterPublish)
      : ChannelBase(std::move(slam)),
        parameters_(parameters),
        slots_(channelSlotCount(parameters)),
        afterPublish_(std::move(afterPublish)) {
    // Pinning is not available: a non-empty list is refused here, on the
    // caller's thread, rather than on the worker.
    if (!parameters_.slam.slamThreadCpuAffinity.empty()) {
      util::setCpuAffinity(parameters_.slam.slamThreadCpuAffinity);
    }
    worker_ = std::thread([this] { work(); });
  }

  ~ChannelAsync() override {
    slots_.close();
    if (worker_.joinable()) worker_.join();
    workerFailure_.reportUnraised();
  }

  bool send(const FillCallback &fill) override {
    std::size_t index = 0;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(slots_.freeLock);
        // The worker has ended: the message is dropped unfilled, or, when
        // the worker itself failed, its error is raised.
        if (slots_.stopped) {
          workerFailure_.raise();
          return true;
        }
        if (!slots_.free.empty()) {
          index = *slots_.free.begin();
          slots_.free.erase(slots_.free.begin());
          break;
        }
      }
      std::this_thread::sleep_for(CHANNEL_POLL_INTERVAL);
    }
    try {
      fill(slots_.slots[index]);
    } catch (...) {
      // A slot lost here would make every later send wait forever.
      std::lock_guard<std::mutex> lock(slots_.freeLock);
      slots_.free.insert(index);
      throw;
    }
    {
      std::lock_guard<std::mutex> lock(slots_.queueLock);
      if (slots_.closed) return true;
      slots_.queue.push_back(index);
    }
    slots_.queueSignal.notify_one();
    return true;
  }

  bool receive(const ConsumeCallback &consume, bool wait) override {
    std::unique_lock<std::mutex> lock(responseLock_);
    while (!ready_) {
      // Once the worker has ended and its last response was read, nothing
      // can arrive any more.
      if (workerEnded_) workerFailure_.raise();
      if (!wait || workerEnded_) return false;
      lock.unlock();
      std::this_thread::sleep_for(CHANNEL_POLL_INTERVAL);
      lock.lock();
    }
    // Held for the callback: the worker publishes only between two reads.
    consume(published_);
    ready_ = false;
    return true;
  }

 private:
  // An error of the worker itself (or an exit of its thread) stops it; the
  // VIO side's next receive or send raises it.
  void work() {
    const auto end = [this] {
      slots_.close();
      std::lock_guard<std::mutex> lock(responseLock_);
      workerEnded_ = true;
    };
    if (workerFailure_.guard(
            [this] {
              while (processNext()) {
              }
            },
            end)) {
      end();
    }
  }

  // One message; false when the worker is to end.
  bool processNext() {
    std::size_t index = 0;
    {
      std::unique_lock<std::mutex> lock(slots_.queueLock);
      slots_.queueSignal.wait(lock, [this] { return slots_.closed || !slots_.queue.empty(); });
      if (slots_.closed) return false;
      index = slots_.queue.front();
      slots_.queue.pop_front();
    }
    try {
      slam_->process(slots_.slots[index], work_);
    } catch (const abi::__forced_unwind &) {
      throw;
    } catch (const std::exception &error) {
      util::logError("the SLAM side failed: %s", error.what());
      work_.failed = true;
    } catch (...) {
      util::logError("the SLAM side failed");
      work_.failed = true;
    }
    const bool failed = work_.failed;
    if (failed) {
      // Closed before the failure is published: a VIO thread that reads it
      // and sends at once finds the channel stopped, instead of having its
      // message filled and then dropped by a later close.
      slots_.close();
    } else {
      // From here the VIO side may refill the slot, before the response is
      // published.
      std::lock_guard<std::mutex> lock(slots_.freeLock);
      slots_.free.insert(index);
    }
    {
      std::lock_guard<std::mutex> lock(responseLock_);
      swap(published_, work_);
      ready_ = true;
    }
    if (afterPublish_) afterPublish_();
    return !failed;
  }

  const odometry::Parameters &parameters_;
  MessageSlotQueue slots_;
  const PublishHook afterPublish_;
  SlamToVioResponse work_;
  std::mutex responseLock_;
  bool ready_ = false;
  // Set by the worker as its last act, under the response lock.
  bool workerEnded_ = false;
  util::ThreadFailure workerFailure_{"SLAM channel"};
  SlamToVioResponse published_;
  std::thread worker_;
};

}  // namespace

std::unique_ptr<Channel> createChannel(std::unique_ptr<SyncSlam> slam,
                                       const odometry::Parameters &parameters,
                                       PublishHook afterPublish) {
  if (parameters.slam.slamThreadEnabled) {
    return std::make_unique<ChannelAsync>(std::move(slam), parameters, std::move(afterPublish));
  }
  return std::make_unique<ChannelSync>(std::move(slam));
}

}  // namespace aft
