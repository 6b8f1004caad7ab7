/*
 * Merges the sensor inputs into records, one per released IMU sample, and hands them to a
 * callback. Input calls check the sample's time and queue it under mutex_; IMU samples, triggers
 * and poses are kept in heaps sorted by time. step() takes the earliest IMU sample once isReady()
 * allows it, attaches the frame set, side samples, lidar scans, poses and triggers that belong to
 * it, and runs the callback with mutex_ released. The "vio" thread does this or, without it, the
 * thread that calls addImu or runOnWorker. Frame sets that are not released are counted by cause.
 */
#include "odometry/sync/sample_sync.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "odometry/sync/ring_queue.hpp"
#include "parameters/parameters.hpp"
#include "tracker/image/frame.hpp"
#include "util/lidar_sample.hpp"
#include "util/logging.hpp"
#include "util/thread_failure.hpp"
#include "util/util.hpp"

namespace odometry {
namespace {

// Lidar scans older than this at the frame they would join are discarded.
constexpr double LIDAR_MAX_AGE_SECONDS = 3.0;
// Gaps and jumps back in time that earn a warning.
constexpr double IMU_GAP_SECONDS = 0.1;
constexpr double TIME_REVERSAL_SECONDS = 100.0;
// Queued frames further ahead of the newest IMU sample than this are put down to that lead, not to
// slow processing.
constexpr double FRAME_LEAD_SECONDS = 0.05;

double steadyNowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The pause of the polling loops below. None of them holds mutex_ while it sleeps, as the other
// side needs it to make progress.
void sleepOneMillisecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// A warning written at counts 1, factor, factor^2, ...
struct ThinnedCounter {
  uint64_t count = 0;
  uint64_t threshold = 1;

  // With a factor of 50 it returns true at counts 1, 50 and 2500.
  bool countAndCheck(uint64_t factor) {
    ++count;
    if (count < threshold) return false;
    threshold *= factor;
    return true;
  }
};

// Rate of the last 15 event times.
class RateWindow {
 public:
  void push(double t) {
    times_[write_] = t;
    write_ = (write_ + 1) % SIZE;
    if (count_ < SIZE) ++count_;
  }

  // n times span n - 1 intervals: 15 times 0.05 s apart cover 0.7 s and give 14 / 0.7 = 20 per
  // second. The result is 0 with fewer than two times or a span that is not positive, which
  // limitFrameRate takes as "not known yet".
  float rate() const {
    if (count_ < 2) return 0.0f;
    const double newest = times_[(write_ + SIZE - 1) % SIZE];
    // Writing starts at slot 0, so that slot is the oldest until the window is full; from then on
    // the oldest is the slot to be overwritten next.
    const double oldest = count_ < SIZE ? times_[0] : times_[write_];
    const double span = newest - oldest;
    if (!(span > 0)) return 0.0f;
    return static_cast<float>(static_cast<double>(count_ - 1) / span);
  }

 private:
  static constexpr std::size_t SIZE = 15;
  std::array<double, SIZE> times_ = {};
  std::size_t write_ = 0;
  std::size_t count_ = 0;
};

// The standard heap functions put the largest element in front; the reversed comparison puts the
// earliest sample there.
template <typename T>
struct LaterSampleFirst {
  bool operator()(const T &a, const T &b) const { return a.time > b.time; }
};

// Min-heaps by time over a vector that keeps its storage.
template <typename T>
void heapPush(std::vector<T> &heap, const T &value) {
  heap.push_back(value);
  std::push_heap(heap.begin(), heap.end(), LaterSampleFirst<T>());
}

template <typename T>
T heapPop(std::vector<T> &heap) {
  std::pop_heap(heap.begin(), heap.end(), LaterSampleFirst<T>());
  T top = std::move(heap.back());
  heap.pop_back();
  return top;
}

// Marks the releasing thread for the duration of a drain.
class ReleasingScope {
 public:
  explicit ReleasingScope(std::atomic<std::thread::id> &owner) : owner_(owner) {
    owner_.store(std::this_thread::get_id());
  }
  // A default id matches no running thread. Clearing it here also covers a callback that throws.
  ~ReleasingScope() { owner_.store(std::thread::id()); }
  ReleasingScope(const ReleasingScope &) = delete;
  ReleasingScope &operator=(const ReleasingScope &) = delete;

 private:
  std::atomic<std::thread::id> &owner_;
};

// Counts a call for as long as it runs; used under the synchroniser's mutex.
class ProducerScope {
 public:
  explicit ProducerScope(int &count) : count_(count) { ++count_; }
  ~ProducerScope() { --count_; }
  ProducerScope(const ProducerScope &) = delete;
  ProducerScope &operator=(const ProducerScope &) = delete;

 private:
  int &count_;
};

}  // namespace

// With a worker thread, input calls only queue samples and the worker polls for them. Without one,
// worker_ is never joinable, and that is what the methods test to decide whether they must release
// samples themselves. The parameters are held by reference and must outlive the object.
class SampleSyncImplementation final : public SampleSync {
 public:
  SampleSyncImplementation(const Parameters &parameters, Callback callback)
      : parameters_(parameters.odometry), callback_(std::move(callback)) {
    QUORVEX_ASSERT(callback_);
    if (parameters_.frameQueueLength == 0) {
      throw util::makeValueError("Invalid value for frameQueueLength: 0");
    }
    // Fails here, on the caller's thread, rather than inside "vio".
    if (parameters_.vioThread && !parameters_.vioThreadCpuAffinity.empty()) {
      util::setCpuAffinity(parameters_.vioThreadCpuAffinity);
    }
    frames_.reserve(parameters_.frameQueueLength + 1);
    imuHeap_.reserve(64);
    // Started last, because the new thread locks mutex_ and reads the queues straight away.
    if (parameters_.vioThread) worker_ = std::thread([this] { vioThread(); });
  }

  ~SampleSyncImplementation() override {
    if (worker_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // stop_ ends both the worker's loop and the wait of a blocked addFrameSet. Samples still
        // queued at this point are not released.
        stop_ = true;
      }
      worker_.join();
      // A producer freed from the blocking wait finishes its call first.
      while (true) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (waitingProducers_ == 0) break;
        }
        sleepOneMillisecond();
      }
    }
    // Runs of drops are summed up only when they end, so those still open are written out here.
    summarizeDropRun();
    endAllQueueDrops();
    failure_.reportUnraised();
  }

  void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) override {
    QUORVEX_ASSERT(frameSet);
    std::unique_lock<std::mutex> lock(mutex_);
    throwIfFailed();
    // Counted before any check, so that rejected frame sets also show in the account.
    ++framesReceived_;
    const double t = frameSet->inputTime;
    if (!checkFinite(t, "frame set")) {
      countDrop(FrameDropCause::NON_FINITE_TIME, 1, "Cause: the frame time is not a finite number");
      return;
    }
    const std::size_t capacity = parameters_.frameQueueLength;
    // Counts this call while it may still be waiting, so that the destructor
    // can wait for it to leave.
    ProducerScope producer(waitingProducers_);
    // Waiting makes sense only with a worker that empties the queue meanwhile. Without one, frames
    // leave during IMU calls, which may have to come from this very thread.
    if (parameters_.blockingFrameInput && worker_.joinable()) {
      while (!stop_ && frames_.size() >= capacity) {
        if (!isReady()) {
          // The worker cannot take frames without IMU data: waiting would never end.
          util::logWarn("dropping frame instead of blocking to avoid deadlock");
          // Taken before popFront, since dropCause() reads the oldest queued frame.
          const DropCause cause = dropCause();
          countDrop(cause.kind, 1, cause.text);
          frames_.popFront();
        }
        lock.unlock();
        sleepOneMillisecond();
        lock.lock();
        throwIfFailed();
      }
    }

    // Only a warning, given once for frames and IMU samples together. The test below rejects the
    // frame in any case.
    if (t < lastFrameTime_ - TIME_REVERSAL_SECONDS && !orderWarned_) {
      util::logWarn("Frame timestamps should increase monotonically, but %fs was followed by %fs.",
                    lastFrameTime_, t);
      orderWarned_ = true;
    }
    // A rejected frame leaves lastFrameTime_ as it was. After a jump back from 50 s to 20 s,
    // frames are therefore dropped until their time passes 50 s.
    if (t <= lastFrameTime_) {
      countDrop(FrameDropCause::UNORDERED_TIME, 1,
                "Cause: the frame time is not after the previous frame's");
      if (duplicateFrames_.countAndCheck(10)) {
        util::logWarn("Duplicate or unordered frame timestamps, discarded frame count %zu",
                      static_cast<std::size_t>(duplicateFrames_.count));
      }
      return;
    }
    lastFrameTime_ = t;

    // A full queue is thinned to every second frame instead of losing its oldest ones, so what
    // remains still covers the whole time span. A queue of 8 keeps 4 and holds 5 with the new
    // frame.
    if (frames_.size() >= capacity) {
      const DropCause cause = dropCause();
      const std::size_t removed = thinFrameQueue();
      warnQueueDrop(cause, removed);
      countDrop(cause.kind, removed, cause.text);
      ++dropEvents_;
    }
    // Frame time and steady clock are noted together, as checkInputTooFast compares how far each
    // has moved on since.
    if (framesAccepted_ == 0) {
      firstFrameTime_ = t;
      firstFrameWallTime_ = steadyNowSeconds();
    }
    checkInputTooFast(t);
    // Numbers accepted frames only: a rejected frame leaves no gap in the indices, while one
    // dropped from the queue later does.
    frameSet->index = static_cast<int32_t>(framesAccepted_);
    ++framesAccepted_;
    // Runs before the push, so the limiter can drop only a frame queued earlier, never this one.
    if (parameters_.frameRateLimiter) limitFrameRate(t, frameSet->index);
    frames_.pushBack(std::move(frameSet));
  }

  void addImu(const ImuSample &sample) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      throwIfFailed();
      const double t = sample.time;
      if (!checkFinite(t, "IMU sample")) return;
      if (imuReceived_) {
        // Set back to 0 by the next sample that is not behind the newest, so dropCause() blames a
        // time reversal only while it lasts.
        imuBehindBy_ = t < latestImuTime_ ? latestImuTime_ - t : 0.0;
        if (t == latestImuTime_ && duplicateImu_.countAndCheck(50)) {
          util::logWarn("Duplicate IMU timestamps, count %zu",
                        static_cast<std::size_t>(duplicateImu_.count));
        }
        if (t < latestImuTime_ - TIME_REVERSAL_SECONDS && !orderWarned_) {
          util::logWarn(
              "IMU timestamps should increase monotonically, but %fs was followed by %fs.",
              latestImuTime_, t);
          orderWarned_ = true;
        }
      }
      // A release needs two queued samples and takes one, so the heap is empty only for the very
      // first sample. That sample sets the newest time without a gap test.
      if (imuHeap_.empty()) {
        imuReceived_ = true;
        latestImuTime_ = t;
      } else {
        // Gaps before the first accepted frame are not reported.
        if (t > latestImuTime_ + IMU_GAP_SECONDS && framesAccepted_ > 0) {
          util::logWarn("Large time gap between IMU samples: %.4fs", t - latestImuTime_);
          util::logWarn("  Gaps in IMU data may cause frame drops and degrade VIO accuracy.");
        }
        latestImuTime_ = std::max(latestImuTime_, t);
      }
      heapPush(imuHeap_, sample);
    }
    // Must stay outside the block above: draining locks mutex_ again, and a std::mutex cannot be
    // locked twice by one thread.
    if (!worker_.joinable()) drainSynchronously();
  }

  void addBarometer(double time, double pressureHectopascals,
                    std::optional<double> temperatureKelvins) override {
    std::lock_guard<std::mutex> lock(mutex_);
    throwIfFailed();
    if (!checkFinite(time, "barometer sample")) return;
    BarometerSample sample;
    sample.time = time;
    sample.pressureHectopascals = pressureHectopascals;
    sample.temperatureKelvins = temperatureKelvins;
    pushBounded(barometers_, std::move(sample), parameters_.maxBufferedImuSamples, barometerDrops_);
  }

  void addMagnetometer(double time, const Eigen::Vector3d &values) override {
    std::lock_guard<std::mutex> lock(mutex_);
    throwIfFailed();
    if (!checkFinite(time, "magnetometer sample")) return;
    MagnetometerSample sample;
    sample.time = time;
    sample.values = values;
    // The field known on arrival is stored with the sample, so a later addWorldMagneticField does
    // not change samples already queued.
    sample.worldMagneticField = worldMagneticField_;
    pushBounded(magnetometers_, std::move(sample), parameters_.maxBufferedImuSamples,
                magnetometerDrops_);
  }

  void addWorldMagneticField(const Eigen::Vector3d &field) override {
    std::lock_guard<std::mutex> lock(mutex_);
    throwIfFailed();
    worldMagneticField_ = field;
  }

  void addLidar(std::shared_ptr<util::LidarSample> sample) override {
    QUORVEX_ASSERT(sample);
    std::lock_guard<std::mutex> lock(mutex_);
    throwIfFailed();
    if (!checkFinite(sample->time, "lidar sample")) return;
    pushBounded(lidars_, std::move(sample), parameters_.lidarQueueLength, lidarDrops_);
  }

  void addAltitude(double time, float altitude) override {
    std::lock_guard<std::mutex> lock(mutex_);
    throwIfFailed();
    if (!checkFinite(time, "altitude sample")) return;
    AltitudeSample sample;
    sample.time = time;
    sample.altitude = altitude;
    pushBounded(altitudes_, std::move(sample), parameters_.maxBufferedImuSamples, altitudeDrops_);
  }

  void addHeading(double time, float heading) override {
    std::lock_guard<std::mutex> lock(mutex_);
    throwIfFailed();
    if (!checkFinite(time, "heading sample")) return;
    HeadingSample sample;
    sample.time = time;
    sample.heading = heading;
    pushBounded(headings_, std::move(sample), parameters_.maxBufferedImuSamples, headingDrops_);
  }

  void addTrigger(double time, int tag) override {
    std::lock_guard<std::mutex> lock(mutex_);
    throwIfFailed();
    if (!checkFinite(time, "trigger")) return;
    Trigger trigger;
    trigger.time = time;
    trigger.requestedTime = time;
    trigger.tag = tag;
    // Triggers may be added out of order, as the heap sorts them. They stay queued until a
    // callback has returned true.
    pushBoundedHeap(triggerHeap_, trigger, parameters_.triggerQueueLength, triggerDrops_);
  }

  void addPose(const slam::PoseSampleMaybeWgs &pose) override {
    std::lock_guard<std::mutex> lock(mutex_);
    throwIfFailed();
    if (!checkFinite(pose.time, "pose sample")) return;
    pushBoundedHeap(poseHeap_, pose, parameters_.poseQueueLength, poseDrops_);
  }

  void addVelocity(const VelocitySample &sample) override {
    std::lock_guard<std::mutex> lock(mutex_);
    throwIfFailed();
    if (!checkFinite(sample.time, "velocity sample")) return;
    pushBounded(velocities_, sample, parameters_.poseQueueLength, velocityDrops_);
  }

  void addSpeed(const SpeedSample &sample) override {
    std::lock_guard<std::mutex> lock(mutex_);
    throwIfFailed();
    if (!checkFinite(sample.time, "speed sample")) return;
    pushBounded(speeds_, sample, parameters_.poseQueueLength, speedDrops_);
  }

  // The shift is subtracted from frame times: with 0.02, a frame at 10.00 is matched to IMU time
  // 9.98. It is applied on release, so it also affects frames already queued.
  void setTimeShift(double shift) override {
    std::lock_guard<std::mutex> lock(mutex_);
    timeShift_ = shift;
  }

  // Hands a task to the releasing thread through a single slot, waiting first while another task
  // occupies it. The task runs with mutex_ held, so it must not call this object's locking
  // methods. With wait set, the call must not come from inside the callback: the releasing thread
  // would be waiting for itself to empty the slot.
  void runOnWorker(const std::function<void()> &task, bool wait) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      throwIfFailed();
      while (pendingTask_) {
        lock.unlock();
        sleepOneMillisecond();
        lock.lock();
        throwIfFailed();
      }
      pendingTask_ = task;
    }
    if (!worker_.joinable()) drainSynchronously();
    if (!wait) return;
    while (true) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The slot is cleared and the task run under one hold of mutex_, so whoever sees the slot
        // empty here knows the task is no longer running.
        if (!pendingTask_) return;
        throwIfFailed();
      }
      sleepOneMillisecond();
    }
  }

  FrameDrops frameDrops() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    FrameDrops account = drops_;
    account.received = framesReceived_;
    account.released = framesReleased_;
    // Waiting frames are added to the copy only, under the cause that holds them up now. drops_
    // itself keeps just the frames already dropped.
    if (!frames_.empty()) {
      const DropCause cause = dropCause();
      FrameDrops::Cause &entry = account.causes[cause.kind];
      entry.waiting += frames_.size();
      entry.text = cause.text;
    }
    return account;
  }

 private:
  struct DropCause {
    FrameDropCause kind;
    std::string text;
  };
  // Rethrows an error that ended the "vio" thread. Caller holds the mutex.
  void throwIfFailed() { failure_.raise(); }

  // A non-finite time would break the heaps' order and the duplicate tests.
  // Caller holds the mutex.
  bool checkFinite(double time, const char *what) {
    if (std::isfinite(time)) return true;
    // One counter serves all inputs, so the count in the warning is the total and not that of the
    // kind named.
    if (nonFiniteTimes_.countAndCheck(10)) {
      util::logWarn("Dropping %s with a non-finite time, count %zu", what,
                    static_cast<std::size_t>(nonFiniteTimes_.count));
    }
    return false;
  }

  // A run of drops from one bounded queue: the oldest sample goes when the
  // queue is full. Said once, when the run ends (a sample is kept again, or
  // the synchroniser stops), with the inputs, the count and why.
  struct QueueDrops {
    QueueDrops(const char *call, const char *what, const char *setting)
        : call(call), what(what), setting(setting) {}
    const char *call;     // the input that gives the queue its samples
    const char *what;     // "pose samples"
    const char *setting;  // the queue's length
    uint64_t capacity = 0;
    uint64_t count = 0;
    std::string calls;  // the inputs whose samples were dropped
    std::string why;    // as it was at the run's first drop
  };

  // Lidar scans are queued as pointers, so they need their own overload for pushBounded.
  static double timeOf(const std::shared_ptr<util::LidarSample> &scan) { return scan->time; }
  template <typename T>
  static double timeOf(const T &sample) {
    return sample.time;
  }
  // Two kinds of input share the pose queue, so the name comes from the dropped pose itself;
  // poseDrops_ has an empty call name for that reason.
  static const char *callOf(const slam::PoseSampleMaybeWgs &pose, const QueueDrops &) {
    return pose.hasWgs ? "addGnss/addGlobalPose" : "addAbsolutePose";
  }
  template <typename T>
  static const char *callOf(const T &, const QueueDrops &drops) {
    return drops.call;
  }

  // Why a queue is full when it drops: what releases its samples has not
  // come. Caller holds the mutex.
  std::string dropReason(double droppedTime) const {
    if (!imuReceived_) {
      return "no IMU sample has arrived, and samples are released with the IMU samples";
    }
    if (parameters_.useVisualUpdates && framesReceived_ == 0) {
      return "no frame has arrived, and the IMU samples that release them wait for frames (up to "
             "maxBufferedImuSamples of them)";
    }
    return util::formatMessage(
        "they come faster than the IMU samples release them (the newest IMU sample is at %.3f s, "
        "the dropped sample at %.3f s)",
        latestImuTime_, droppedTime);
  }

  // Caller holds the mutex.
  void countQueueDrop(QueueDrops &drops, uint64_t capacity, const char *call, double time) {
    // Capacity and reason are fixed at the run's first drop, while the count and the input names
    // grow until the run ends.
    if (drops.count == 0) {
      drops.capacity = capacity;
      drops.why = dropReason(time);
    }
    ++drops.count;
    // Lists each input once, as in "addAbsolutePose, addGnss/addGlobalPose".
    if (drops.calls.find(call) == std::string::npos) {
      drops.calls += drops.calls.empty() ? "" : ", ";
      drops.calls += call;
    }
  }

  static void endQueueDrops(QueueDrops &drops) {
    if (drops.count == 0) return;
    util::logWarn("%s: dropped %llu %s, the oldest first, as their queue of %llu (%s) was full: %s",
                  drops.calls.c_str(), static_cast<unsigned long long>(drops.count), drops.what,
                  static_cast<unsigned long long>(drops.capacity), drops.setting,
                  drops.why.c_str());
    drops.count = 0;
    drops.calls.clear();
  }

  void endAllQueueDrops() {
    for (QueueDrops *drops :
         {&barometerDrops_, &magnetometerDrops_, &lidarDrops_, &altitudeDrops_, &headingDrops_,
          &triggerDrops_, &poseDrops_, &velocityDrops_, &speedDrops_}) {
      endQueueDrops(*drops);
    }
  }

  // Pushes first and then removes the front, so the newest arrival is kept. With a capacity of 3,
  // the fourth sample pushes out the first. A capacity of 0 means no limit, and a sample that fits
  // ends the current run of drops.
  template <typename T>
  void pushBounded(RingQueue<T> &queue, T sample, uint64_t capacity, QueueDrops &drops) {
    queue.pushBack(std::move(sample));
    if (capacity == 0 || queue.size() <= capacity) {
      endQueueDrops(drops);
      return;
    }
    countQueueDrop(drops, capacity, drops.call, timeOf(queue.front()));
    queue.popFront();
  }

  // Like pushBounded, but the sample with the earliest time goes, which may be the one just added.
  template <typename T>
  void pushBoundedHeap(std::vector<T> &heap, const T &sample, uint64_t capacity,
                       QueueDrops &drops) {
    heapPush(heap, sample);
    if (capacity == 0 || heap.size() <= capacity) {
      endQueueDrops(drops);
      return;
    }
    const T dropped = heapPop(heap);
    countQueueDrop(drops, capacity, callOf(dropped, drops), dropped.time);
  }

  // Caller holds the mutex.
  bool isReady() const {
    // One sample is released and one must stay behind: matching a frame set or a magnetometer
    // sample looks at the next IMU time.
    if (imuHeap_.size() < 2) return false;
    if (parameters_.processImuBeforeFirstFrame && framesAccepted_ == 0) return true;
    // Holds samples back until the newest is frameReleaseDelay ahead. With a delay of 0.1 and the
    // newest at 5.00, samples up to 4.90 may go, which leaves time for late input to be sorted in.
    if (imuHeap_.front().time > latestImuTime_ - parameters_.frameReleaseDelay) return false;
    if (!parameters_.useVisualUpdates) return true;
    const uint64_t bufferLimit = parameters_.maxBufferedImuSamples;
    // A full buffer stops the wait for frames, so the IMU heap does not keep growing when no frame
    // comes.
    if (bufferLimit != 0 && imuHeap_.size() >= bufferLimit) return true;
    // IMU time must have reached the oldest queued frame. With no frame queued, IMU samples wait,
    // since a frame still on its way may belong to one of them.
    return !frames_.empty() && latestImuTime_ >= frames_[0]->inputTime - timeShift_;
  }

  // Why the queued frame sets are not released. Caller holds the mutex and
  // the queue is not empty.
  DropCause dropCause() const {
    if (!imuReceived_) return {FrameDropCause::NO_IMU, "Cause: No IMU input"};
    // Frames wait for IMU time to reach them again.
    if (imuBehindBy_ > 0) {
      return {FrameDropCause::IMU_TIME_WENT_BACK,
              util::formatMessage("Likely cause: IMU time went back by %.4fs", imuBehindBy_)};
    }
    // With the newest IMU sample at 12.00 and an unshifted oldest frame at 12.10, the lead is 0.10
    // and the frames count as ahead. A lead of 0.03 is within the limit and falls through to slow
    // processing.
    const double lead = (frames_[0]->inputTime - timeShift_) - latestImuTime_;
    if (lead > FRAME_LEAD_SECONDS) {
      return {FrameDropCause::FRAMES_AHEAD_OF_IMU,
              util::formatMessage("Likely cause: Frames are ahead of IMU by %.4fs", lead)};
    }
    return {FrameDropCause::TOO_SLOW,
            "Likely cause: VIO is running too slow (To check CPU use, set parameter "
            "systemMetricsRecordIntervalSeconds: 10)"};
  }

  // Caller holds the mutex.
  void countDrop(FrameDropCause kind, std::size_t frames, const std::string &text) {
    FrameDrops::Cause &entry = drops_.causes[kind];
    entry.dropped += frames;
    entry.text = text;
  }

  // The first batch of a run of drops with one cause is warned about; the
  // run's count follows when the cause changes and at the end. Caller holds
  // the mutex (or is the destructor).
  void warnQueueDrop(const DropCause &cause, std::size_t removed) {
    if (dropRun_.batches == 0 || dropRun_.kind != cause.kind) {
      // The old run must be summed up before dropRun_ is overwritten.
      summarizeDropRun();
      dropRun_ = DropRun{cause.kind, cause.text, 0, 0};
      util::logWarn("Dropping %d frames! %s", static_cast<int>(removed), cause.text.c_str());
    }
    ++dropRun_.batches;
    dropRun_.frames += removed;
    dropRun_.text = cause.text;
  }

  void summarizeDropRun() {
    // A run of one batch was fully reported by its first warning. Batches of 4 and 3 frames give
    // "Dropped 7 frames in 2 batches".
    if (dropRun_.batches > 1) {
      util::logWarn("Dropped %llu frames in %llu batches! %s",
                    static_cast<unsigned long long>(dropRun_.frames),
                    static_cast<unsigned long long>(dropRun_.batches), dropRun_.text.c_str());
    }
    dropRun_ = DropRun();
  }

  // Keeps the frame sets at even positions from the oldest.
  std::size_t thinFrameQueue() {
    // Relies on retain() asking once per element, oldest first. Frames a b c d e become a c e, and
    // the result is 2.
    std::size_t position = 0;
    return frames_.retain(
        [&position](const std::shared_ptr<tracker::FrameSet> &) { return position++ % 2 == 0; });
  }

  // Warns once, and only if the queue has overflowed, when frame time runs more than twice as fast
  // as the steady clock. 30 s of frames within 10 s give a ratio of 3. It tests every fifth frame
  // and waits for 10 s of frame time, so that a short burst at the start does not count.
  void checkInputTooFast(double t) {
    if (dropEvents_ == 0 || tooFastWarned_ || framesAccepted_ % 5 != 0) return;
    if (t - firstFrameTime_ < 10.0) return;
    const double wall = steadyNowSeconds() - firstFrameWallTime_;
    if (!(wall > 0)) return;
    const double ratio = (t - firstFrameTime_) / wall;
    if (!(ratio > 2)) return;
    util::logWarn(
        "Data is likely being input too fast to VIO (ratio %.2f), causing frames to be "
        "dropped.",
        ratio);
    util::logWarn(
        "  If you are playing back data from the disk, please add delay between inputs, "
        "or set the parameter `blockingReplay: True` or `vioThread: False` to make VIO "
        "API calls blocking.");
    tooFastWarned_ = true;
  }

  // Drops the oldest queued frame at regular intervals when frames are released at a lower rate
  // than they come in. It acts only while more than two frames are queued and both rates are
  // known.
  void limitFrameRate(double t, int32_t sequenceIndex) {
    inputRate_.push(t);
    if (frames_.size() <= 2) return;
    const float input = inputRate_.rate();
    const float processed = processedRate_.rate();
    if (!(input > 0) || !(processed > 0)) return;
    // With 30 frames per second coming in and 20 released, the excess is (1 - 20/30) * 1.1 =
    // 0.367, 1 / 0.367 is 2.73, and one frame is dropped at every third index. The excess stays
    // below 1.1, so every is at least 1 and the modulo cannot divide by zero.
    const float excess = static_cast<float>((1.0f - processed / input) * 1.1);
    if (!(excess > 0)) return;
    const int every = static_cast<int>(std::ceil(1.0f / excess));
    if (sequenceIndex % every != 0) return;
    frames_.popFront();
    countDrop(FrameDropCause::RATE_LIMITER, 1, "Cause: the frame rate limiter");
    util::logWarn(
        "Dropping frames! VIO is running too slow or data is being input too fast. "
        "(warning from frame rate limiter)");
  }

  // Side-sample rule: the newest sample whose tolerance window holds t wins,
  // and a match empties the queue.
  template <typename T>
  void takeSideSample(RingQueue<T> &queue, std::optional<T> &out, double t) {
    const double maxAge = parameters_.maxSideSampleDelay;
    bool matched = false;
    for (std::size_t i = 0; i < queue.size(); ++i) {
      const T &sample = queue[i];
      // With a maximum age of 0.1 and t = 5.00, samples at 4.95 and 4.98 both fit and the later
      // one in the queue overwrites the earlier. A sample at 5.02 does not fit, but the clear
      // below removes it as well.
      if (sample.time <= t && t <= sample.time + maxAge) {
        out = sample;
        matched = true;
      }
    }
    if (matched) queue.clear();
  }

  void takeMagnetometerSample(std::optional<MagnetometerSample> &out, double t) {
    const double maxAge = parameters_.maxSideSampleDelay;
    // Moves on while the second sample is at least as near to t as the first. For t = 1.03, a
    // sample at 1.00 gives way to one at 1.02.
    while (magnetometers_.size() >= 2 && magnetometers_[0].time < t &&
           std::abs(magnetometers_[1].time - t) <= std::abs(magnetometers_[0].time - t)) {
      // The age test comes first, so samples passed over while still recent are not counted as
      // discarded.
      if (t - magnetometers_[0].time > maxAge && discardedMagnetometer_.countAndCheck(10)) {
        util::logWarn(
            "Discarded magnetometer sample count is %zu. Magnetometer is lagging over "
            "%.2fs behind IMU.",
            static_cast<std::size_t>(discardedMagnetometer_.count), maxAge);
      }
      magnetometers_.popFront();
    }
    if (magnetometers_.empty()) return;
    const MagnetometerSample &sample = magnetometers_.front();
    const double distance = std::abs(sample.time - t);
    if (!(distance < maxAge)) return;
    // The next IMU sample is nearer, so this one is left for it. A sample at 1.038 is 0.008 from t
    // = 1.030 but only 0.002 from a next sample at 1.040.
    if (!imuHeap_.empty() && std::abs(imuHeap_.front().time - sample.time) < distance) return;
    out = sample;
    magnetometers_.popFront();
  }

  // Under the mutex: fills the record and the two output lists when a sample
  // is ready. A pending task runs first, ready or not.
  bool assembleSyncedSample(SyncedSample &record, bool &triggersReleased) {
    poseOutput_.clear();
    triggerOutput_.clear();
    triggersReleased = triggersReleased_;
    if (pendingTask_) {
      const std::function<void()> task = std::move(pendingTask_);
      // A moved-from std::function has an unspecified state, so the slot is emptied explicitly.
      // Doing so before the call also leaves it free if the task throws.
      pendingTask_ = nullptr;
      task();
    }
    if (!isReady()) return false;

    const uint64_t bufferLimit = parameters_.maxBufferedImuSamples;
    // The counter rises with each sample released from a full buffer, so the warning comes at the
    // first and then once per bufferLimit such samples.
    if (bufferLimit != 0 && imuHeap_.size() >= bufferLimit &&
        imuBufferWarnings_++ % bufferLimit == 0) {
      util::logWarn("IMU buffer max size exceeded, not waiting for more frames");
    }
    record.imu = heapPop(imuHeap_);
    const double t = record.imu.time;

    takeSideSample(altitudes_, record.altitude, t);
    takeSideSample(headings_, record.heading, t);
    takeSideSample(speeds_, record.speed, t);
    takeSideSample(barometers_, record.barometer, t);
    takeMagnetometerSample(record.magnetometer, t);

    if (!frames_.empty()) {
      // The heap still holds the newest sample: readiness needs two.
      const double f = frames_[0]->time - timeShift_;
      const double next = imuHeap_.front().time;
      // The frame set goes with this IMU sample only if the next one is not as near or nearer. For
      // f = 2.004, t = 2.000 and next = 2.005, it waits for the sample at 2.005. A frame that came
      // late and lies before t is attached at once.
      if (std::abs(f - next) > std::abs(f - t)) {
        record.frameSet = std::move(frames_.front());
        frames_.popFront();
        // From here on the frame set carries the shifted time, in line with the IMU samples.
        record.frameSet->time = f;
        ++framesReleased_;
      }
    }

    // Lidar scans leave the queue only with a frame set. At t = 10, scans from 7 to 10 join it,
    // older ones are discarded, and later ones stay for a following frame.
    if (record.frameSet) {
      lidars_.retain([&](std::shared_ptr<util::LidarSample> &scan) {
        if (scan->time > t) return true;
        if (t <= scan->time + LIDAR_MAX_AGE_SECONDS) {
          record.lidar.push_back(std::move(scan));
        } else {
          util::logWarn("discarding lidar sample at %f", scan->time);
        }
        return false;
      });
    }

    takeSideSample(velocities_, record.velocity, t);

    // Poses up to t leave the heap in time order, but those older than maxSideSampleDelay are
    // discarded on the way.
    const double oldest = t - parameters_.maxSideSampleDelay;
    while (!poseHeap_.empty() && poseHeap_.front().time <= t) {
      slam::PoseSampleMaybeWgs pose = heapPop(poseHeap_);
      if (pose.time >= oldest) poseOutput_.push_back(std::move(pose));
    }
    // Triggers held back until the first permission meet the same age limit, so the older ones are
    // discarded once releasing starts.
    while (triggersReleased_ && !triggerHeap_.empty() && triggerHeap_.front().time <= t) {
      const Trigger trigger = heapPop(triggerHeap_);
      if (trigger.time >= oldest) triggerOutput_.push_back(trigger);
    }

    // Records the IMU time of the release, not the clock, so this rate is comparable with
    // inputRate_, which is fed with frame times.
    if (parameters_.frameRateLimiter && record.frameSet) processedRate_.push(t);
    return true;
  }

  // Releases one record; false when nothing was ready. Only the releasing
  // thread runs this, so the output lists are its own while the callback runs.
  bool step() {
    SyncedSample record;
    bool triggersReleased = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!assembleSyncedSample(record, triggersReleased)) return false;
    }
    // Called without mutex_, so other threads can add input during processing and the callback
    // itself may call input methods.
    const bool outputsAllowed = callback_(record, poseOutput_, triggerOutput_);
    // Permission is given once and stays: a later false from the callback does not take it back.
    // The local copy saves locking again after that, and triggers begin with the next record.
    if (outputsAllowed && !triggersReleased) {
      std::lock_guard<std::mutex> lock(mutex_);
      triggersReleased_ = true;
    }
    return true;
  }

  // Without the "vio" thread: releases everything ready on the calling
  // thread. Threads that add IMU samples at once take turns; a call from
  // inside the callback returns at once, the running loop picks its sample up.
  void drainSynchronously() {
    // Must come before the lock below: a call from inside the callback already holds releaseMutex_
    // through the running drain and would block on itself.
    if (releasingThread_.load() == std::this_thread::get_id()) return;
    std::lock_guard<std::mutex> release(releaseMutex_);
    // Declared after the lock, so the mark is cleared before another thread can take releaseMutex_
    // and set its own.
    ReleasingScope scope(releasingThread_);
    while (step()) {
    }
  }

  // An error (or an exit of the thread) is kept for the next input call;
  // producers waiting for room see it there.
  void vioThread() {
    failure_.guard([this] {
      util::setThreadName("vio");
      if (!parameters_.vioThreadCpuAffinity.empty()) {
        util::setCpuAffinity(parameters_.vioThreadCpuAffinity);
      }
      while (true) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (stop_) return;
        }
        // Sleeps only when nothing was ready, so a backlog is worked off without pauses.
        if (!step()) sleepOneMillisecond();
      }
    });
  }

  const ParametersOdometry &parameters_;
  const Callback callback_;

  bool stop_ = false;
  bool triggersReleased_ = false;
  std::function<void()> pendingTask_;
  double timeShift_ = 0;
  bool imuReceived_ = false;
  // How far the last IMU sample lies before the newest one (0 when in order).
  double imuBehindBy_ = 0.0;
  double latestImuTime_ = 0;
  // Also the index given to the next accepted frame set.
  uint64_t framesAccepted_ = 0;
  uint64_t framesReceived_ = 0;
  uint64_t framesReleased_ = 0;
  FrameDrops drops_;
  // The current run of queue drops with one cause.
  struct DropRun {
    FrameDropCause kind = FrameDropCause::NO_IMU;
    std::string text;
    uint64_t batches = 0;
    uint64_t frames = 0;
  } dropRun_;
  // Counts overflows of the frame queue, not frames; checkInputTooFast stays silent while it is 0.
  uint64_t dropEvents_ = 0;
  bool tooFastWarned_ = false;
  bool orderWarned_ = false;
  double firstFrameTime_ = -1.0;
  double firstFrameWallTime_ = -1.0;
  // Minus infinity lets a first frame with any finite time pass the order test, negative ones
  // included.
  double lastFrameTime_ = -std::numeric_limits<double>::infinity();

  QueueDrops lidarDrops_{"lidar input", "lidar scans", "lidarQueueLength"};
  QueueDrops poseDrops_{"", "pose samples", "poseQueueLength"};
  QueueDrops barometerDrops_{"addBarometer", "barometer samples", "maxBufferedImuSamples"};
  QueueDrops magnetometerDrops_{"addMagnetometer", "magnetometer samples", "maxBufferedImuSamples"};
  QueueDrops altitudeDrops_{"addAltitude", "altitude samples", "maxBufferedImuSamples"};
  QueueDrops headingDrops_{"addHeading", "heading samples", "maxBufferedImuSamples"};
  QueueDrops speedDrops_{"addSpeed", "speed samples", "poseQueueLength"};
  QueueDrops triggerDrops_{"addTrigger", "triggers", "triggerQueueLength"};
  QueueDrops velocityDrops_{"addVelocity", "velocity samples", "poseQueueLength"};
  uint64_t imuBufferWarnings_ = 0;
  ThinnedCounter duplicateFrames_;
  ThinnedCounter duplicateImu_;
  ThinnedCounter discardedMagnetometer_;
  ThinnedCounter nonFiniteTimes_;

  // The ring queues keep samples in the order of arrival, unlike the heaps below, which sort them
  // by time.
  RingQueue<BarometerSample> barometers_;
  RingQueue<MagnetometerSample> magnetometers_;
  RingQueue<std::shared_ptr<util::LidarSample>> lidars_;
  RingQueue<AltitudeSample> altitudes_;
  RingQueue<HeadingSample> headings_;
  RingQueue<SpeedSample> speeds_;
  RingQueue<VelocitySample> velocities_;
  RingQueue<std::shared_ptr<tracker::FrameSet>> frames_;
  std::vector<ImuSample> imuHeap_;
  std::vector<Trigger> triggerHeap_;
  std::vector<slam::PoseSampleMaybeWgs> poseHeap_;
  Eigen::Vector3d worldMagneticField_ = Eigen::Vector3d::Zero();

  RateWindow inputRate_;
  RateWindow processedRate_;
  // Members rather than locals so that their storage is reused from record to record. The callback
  // gets them after mutex_ is released, which works because only one thread releases at a time.
  std::vector<slam::PoseSampleMaybeWgs> poseOutput_;
  std::vector<Trigger> triggerOutput_;

  // Guards the queues, counters and flags. A thread that needs both locks takes releaseMutex_
  // first.
  mutable std::mutex mutex_;
  // Serialises releasing when there is no worker.
  std::mutex releaseMutex_;
  std::atomic<std::thread::id> releasingThread_{};
  // An error that ended the worker; raised by every later input call.
  util::ThreadFailure failure_{"vio"};
  // addFrameSet calls in progress (they hold the mutex except while waiting).
  int waitingProducers_ = 0;

  std::thread worker_;
};

SampleSync::~SampleSync() = default;

std::unique_ptr<SampleSync> SampleSync::create(const Parameters &parameters, Callback callback) {
  return std::make_unique<SampleSyncImplementation>(parameters, std::move(callback));
}

}  // namespace odometry
