// Running the replay: the builder, the driving calls and their rules, the run
// loop and its end, the jobs of the replay queue, closing, the output handler
// with its frames and latencies.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <utility>

#include "api/api_camera.hpp"
#include "api/builder_data.hpp"
#include "api/internal_api.hpp"
#include "api/internal_api_implementation.hpp"
#include "api/output_processor.hpp"
#include "parameters/command_line.hpp"
#include "recorder/input/video_input.hpp"
#include "replay/internal_replay_impl.hpp"
#include "replay/latency_tracker.hpp"
#include "replay/record_dispatch.hpp"
#include "replay/replay_builder_data.hpp"
#include "replay/unread_frames.hpp"
#include "tracker/camera/undistorter.hpp"
#include "tracker/image/frame.hpp"
#include "util/bitmap.hpp"
#include "util/bounded_processing_queue.hpp"
#include "util/delivery_thread.hpp"
#include "util/earlier_files.hpp"
#include "util/error_note.hpp"
#include "util/file_plan.hpp"
#include "util/logging.hpp"
#include "util/number_text.hpp"
#include "util/save_failure.hpp"
#include "util/statistics.hpp"

namespace replay {

namespace {

double steadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Frame sets kept for the extended output.
constexpr size_t FRAME_SET_QUEUE = 5;

// Marks the calling thread for the time it runs a callback or queue job of
// one replay; scopes of several replays nest. Such a thread is a delivery
// thread for every object (util::DeliveryThreadMark).
class CallbackScope {
 public:
  explicit CallbackScope(const InternalReplayImpl *replay) : replay_(replay), outer_(innermost) {
    innermost = this;
  }
  ~CallbackScope() { innermost = outer_; }
  CallbackScope(const CallbackScope &) = delete;
  CallbackScope &operator=(const CallbackScope &) = delete;

  static bool marks(const InternalReplayImpl *replay) {
    for (const CallbackScope *scope = innermost; scope; scope = scope->outer_) {
      if (scope->replay_ == replay) return true;
    }
    return false;
  }
  // The replay was destroyed inside the callbacks these scopes mark: what
  // runs after the callback returns must not touch it.
  static void markDestroyed(const InternalReplayImpl *replay) {
    for (const CallbackScope *scope = innermost; scope; scope = scope->outer_) {
      if (scope->replay_ == replay) scope->destroyed_ = true;
    }
  }
  bool destroyed() const { return destroyed_; }

 private:
  static thread_local const CallbackScope *innermost;
  const util::DeliveryThreadMark delivery_;
  const InternalReplayImpl *replay_;
  const CallbackScope *outer_;
  mutable bool destroyed_ = false;
};

thread_local const CallbackScope *CallbackScope::innermost = nullptr;

// A callback that destroyed its replay and then threw has no one to raise
// its error to.
void logDroppedFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception &e) {
    util::logError("a callback threw after destroying its replay: %s", e.what());
  } catch (...) {
    util::logError("a callback threw after destroying its replay");
  }
}

// The keepGoing of a runReplayWhile on this thread, for the pacing waits of
// jobs that run on the driving thread itself (a queue of length 0).
struct DrivingCheck {
  const InternalReplayImpl *replay = nullptr;
  const std::function<bool()> *keepGoing = nullptr;
};
thread_local DrivingCheck drivingCheck;

}  // namespace

void checkRecordingFolder(const std::string &folder) {
  util::FilePlan::checkPathText("The recording folder", folder);
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) return;
  if (std::filesystem::exists(folder, error)) {
    util::throwError("The recording folder %s is a file, not a folder.", folder.c_str());
  }
  util::throwError("The recording folder %s does not exist.", folder.c_str());
}

void checkTimeWindow(const ReplayBuilderData &data) {
  if (data.startTimeSet && !std::isfinite(data.startTime)) {
    util::throwError("startTime must be a finite number of seconds, not %s.",
                     util::numberText(data.startTime).c_str());
  }
  if (data.stopTimeSet && !(std::isfinite(data.stopTime) && data.stopTime > 0)) {
    util::throwError(
        "stopTime must be a number of seconds above 0 (counted from the first frame), not %s.",
        util::numberText(data.stopTime).c_str());
  }
  if (data.startTimeSet && data.stopTimeSet && !(data.startTime < data.stopTime)) {
    util::throwError(
        "startTime (%s s) must be before stopTime (%s s): this window replays nothing.",
        util::numberText(data.startTime).c_str(), util::numberText(data.stopTime).c_str());
  }
}

// Refused by the setter that completes the window, the builder unchanged.
static void checkWindowOrder(bool bothSet, double start, double stop) {
  // A value that is not a number is refused by build(), by its own name.
  if (!bothSet || std::isnan(start) || std::isnan(stop) || start < stop) return;
  util::throwError(
      "startTime (%s s, setStartTime) must be before stopTime (%s s, setStopTime): this window "
      "replays nothing.",
      util::numberText(start).c_str(), util::numberText(stop).c_str());
}

ReplayBuilderData &replayBuilderData(const quorvex::Replay::Builder &builder, const char *call) {
  auto *data = dynamic_cast<ReplayBuilderData *>(builder.data().get());
  if (!data) {
    // A default-made builder (or one over data of its own making) names no
    // recording: nothing can be set on it or built from it.
    util::throwError(
        "Replay::Builder::%s: this builder has no settings (it was made by Replay::Builder()); "
        "make one with quorvex::Replay::builder(dataFolder, vioBuilder).",
        call);
  }
  return *data;
}

InternalReplayImpl::InternalReplayImpl(const ReplayBuilderData &data)
    : folder_(data.dataFolder),
      pacer_(steadyNow, [this](double seconds) { pacingSleep(seconds); }) {
  if (data.startTimeSet) startTimeSource_ = "setStartTime";
  if (data.stopTimeSet) stopTimeSource_ = "setStopTime";
  construct(data);
  markMapperCallback();
}

InternalReplayImpl::~InternalReplayImpl() {
  // Destroyed from an output or mapper callback on one of the engine's
  // delivery threads (the callback dropped the last owner): the run is
  // stopped and waited for as from any other thread. This thread's
  // deliveries are released first, so that neither the run nor the engine
  // waits for them, also when the engine is already ending on another
  // thread (the processor outlives every callback it runs). (On the
  // replay's own thread nothing could wait for it.) Destroyed on another
  // object's delivery thread, it waits as well: it cannot outlive this call.
  bool onTheRunsThread;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    onTheRunsThread = thread_.get_id() == std::this_thread::get_id() ||
                      (driving_ && driverThread_ == std::this_thread::get_id());
  }
  if (insideOwnCallback() && !onTheRunsThread) {
    if (outputs_) outputs_->releaseDeliveryThread();
    destroyedOnDeliveryThread_ = true;
  }
  CallbackScope::markDestroyed(this);
  try {
    closeRun(nullptr, true);
  } catch (const std::exception &e) {
    util::logError("%s", util::errorReason(e).c_str());
  } catch (...) {
    util::logError("The replay's run failed with an exception that is no std::exception.");
  }
  warnEndNote();
  joinEnder();
  // The engine goes first: outputs it delivers while stopping still find
  // every member of the output handler.
  vio_.reset();
  dispatch_.reset();
}

const char *InternalReplayImpl::driverCall(Driver driver) {
  switch (driver) {
    case Driver::THREAD:
      return "startReplay";
    case Driver::RUN:
      return "runReplay";
    case Driver::STEP:
      return "replayOneLine";
    default:
      return "";
  }
}

bool InternalReplayImpl::insideOwnCallback() const { return CallbackScope::marks(this); }

// The mapper callback runs marked like the replay's own callbacks, and its
// error stops the replay like theirs: raised to the caller, not called again.
void InternalReplayImpl::markMapperCallback() {
  auto *engine = dynamic_cast<api::InternalAPIImplementation *>(api_.load());
  if (engine) outputs_ = &engine->outputProcessor();
  if (!engine || !engine->debugParameters().mapperCallback) return;
  engine->outputProcessor().setMapperCallback(
      [this, shared = std::make_shared<const quorvex::Vio::MapperCallback>(
                 engine->debugParameters().mapperCallback)](
          std::shared_ptr<const quorvex::mapping::MapperOutput> output) {
        CallbackScope scope(this);
        if (mapperCallbackFailed_.load() || abandoned_.load() || outputsDropped_.load()) return;
        // Held for the call: a callback that destroys the replay destroys
        // this handler while it runs.
        const auto callback = shared;
        try {
          (*callback)(std::move(output));
        } catch (...) {
          if (scope.destroyed()) return logDroppedFailure(std::current_exception());
          mapperCallbackFailed_.exchange(true);
          recordError(std::current_exception());
        }
      });
}

InternalReplayImpl::Admission InternalReplayImpl::admitDriver(const char *call, Driver mode) {
  // A replay that answered a help request plays nothing, whoever asks.
  if (store_->helpRequested) return Admission::NOTHING_TO_PLAY;
  if (insideOwnCallback()) {
    util::throwError(
        "%s: called from inside one of the replay's own callbacks, while the replay steps; a "
        "replay runs once, on one thread (close() from a callback stops it)",
        call);
  }
  const bool sameThread = driverThread_ == std::this_thread::get_id();
  if (driver_ == Driver::NONE) {
    if (closed_) util::throwError("%s: the replay was closed; a replay runs once", call);
    driver_ = mode;
    driverThread_ = std::this_thread::get_id();
    return Admission::DRIVE;
  }
  // replayOneLine goes on stepping its own run, past its end too (false).
  if (mode == Driver::STEP && driver_ == Driver::STEP && sameThread) return Admission::DRIVE;
  const char *how = driverCall(driver_);
  if (finished_.load() || (closed_ && !driving_)) {
    if (closed_) util::throwError("%s: the replay was closed; a replay runs once", call);
    util::throwError("%s: the replay has already run to its end (%s); a replay runs once", call,
                     how);
  }
  switch (driver_) {
    case Driver::THREAD:
      util::throwError(
          "%s: the replay is already running on its own thread (startReplay); wait with close()",
          call);
    case Driver::RUN:
      if (!sameThread || driving_) {
        util::throwError(
            "%s: the replay is already running (runReplay%s); a replay runs once, on one thread",
            call, sameThread ? "" : " on another thread");
      }
      util::throwError("%s: the replay's runReplay was interrupted; a replay runs once: close() it",
                       call);
    default:
      if (!sameThread) {
        util::throwError(
            "%s: the replay is being stepped by replayOneLine on another thread; a replay runs on "
            "one thread",
            call);
      }
      util::throwError(
          "%s: the replay is being stepped by replayOneLine; a run has one driving mode: go on "
          "with replayOneLine",
          call);
  }
}

void InternalReplayImpl::endDriving() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    driving_ = false;
  }
  stateChanged_.notify_all();
}

std::unique_lock<std::mutex> InternalReplayImpl::lockBeforeRun(const char *call) {
  std::unique_lock<std::mutex> lock(stateMutex_);
  if (store_->helpRequested) return lock;
  if (closed_) util::throwError("%s: the replay was closed; set it up before it runs", call);
  if (driver_ != Driver::NONE) {
    util::throwError("%s: the replay has already started (%s); set it up before it runs", call,
                     driverCall(driver_));
  }
  return lock;
}

void InternalReplayImpl::startReplay() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (admitDriver("startReplay", Driver::THREAD) == Admission::NOTHING_TO_PLAY) return;
  driving_ = true;
  // An error stays with the replay for close() to raise.
  thread_ = std::thread([this] {
    runLoop(nullptr, true);
    endDriving();
  });
  driverThread_ = thread_.get_id();
}

void InternalReplayImpl::runReplay() { runReplayWhile(nullptr); }

bool InternalReplayImpl::runReplayWhile(const std::function<bool()> &keepGoing) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (admitDriver("runReplay", Driver::RUN) == Admission::NOTHING_TO_PLAY) return true;
    driving_ = true;
  }
  // Cleared after the error is raised: a close() waiting on another thread
  // leaves the error to this call.
  struct Driving {
    InternalReplayImpl &replay;
    DrivingCheck outer;
    ~Driving() {
      drivingCheck = outer;
      replay.endDriving();
    }
  } driving{*this, drivingCheck};
  if (keepGoing) drivingCheck = DrivingCheck{this, &keepGoing};
  interrupted_ = false;
  if (!runLoop(keepGoing)) return false;
  raiseError();
  return true;
}

bool InternalReplayImpl::runLoop(const std::function<bool()> &keepGoing, bool leaveEndToCloser) {
  const auto stop = [&] { return keepGoing && (interrupted_ || !keepGoing()); };
  while (true) {
    if (keepGoing && !waitForRoom(keepGoing)) return false;
    if (!guardedStep()) break;
    if (stop()) return false;
  }
  // A close() that stopped the replay thread ends the run itself, so that it
  // can ask its own keepGoing around the end of the engine.
  if (leaveEndToCloser && closerWaiting_.load()) return false;
  return endReplay(keepGoing);
}

bool InternalReplayImpl::waitForRoom(const std::function<bool()> &keepGoing) {
  const int capacity = store_->parameters.odometry.replayQueueLength;
  if (capacity <= 0) return true;
  std::unique_lock<std::mutex> lock(wakeMutex_);
  while (jobsQueued_ - jobsDone_ >= static_cast<uint64_t>(capacity) && !stopRequested_.load()) {
    if (wake_.wait_for(lock, std::chrono::milliseconds(50)) != std::cv_status::timeout) continue;
    lock.unlock();
    const bool goOn = keepGoing();
    lock.lock();
    if (!goOn) {
      interrupted_ = true;
      return false;
    }
  }
  return true;
}

void InternalReplayImpl::pacingSleep(double seconds) {
  const double until = steadyNow() + seconds;
  // With a queue of length 0 the jobs run on the driving thread: the wait
  // is the driver's, and the driver's keepGoing is asked meanwhile.
  const std::function<bool()> *keepGoing =
      drivingCheck.replay == this ? drivingCheck.keepGoing : nullptr;
  std::unique_lock<std::mutex> lock(wakeMutex_);
  while (!stopRequested_.load() && !closing_.load()) {
    const double left = until - steadyNow();
    if (!(left > 0)) return;
    // In slices a clock's duration holds, however slow the speed.
    const double slice = std::min(left, keepGoing ? 0.05 : 3600.0);
    wake_.wait_for(lock, std::chrono::duration<double>(slice));
    if (keepGoing && !interrupted_ && !stopRequested_.load()) {
      lock.unlock();
      if (!(*keepGoing)()) interrupted_ = true;
      lock.lock();
      if (interrupted_) return;
    }
  }
}

bool InternalReplayImpl::waitForJobs(const std::function<bool()> &keepGoing) {
  std::unique_lock<std::mutex> lock(wakeMutex_);
  // Those queued by now: the driver may go on queueing meanwhile.
  const uint64_t queued = jobsQueued_;
  while (jobsDone_ < queued) {
    if (wake_.wait_for(lock, std::chrono::milliseconds(50)) != std::cv_status::timeout) continue;
    lock.unlock();
    const bool goOn = keepGoing();
    lock.lock();
    if (!goOn) return false;
  }
  return true;
}

void InternalReplayImpl::requestStop() {
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    stopRequested_.exchange(true);
  }
  wake_.notify_all();
}

bool InternalReplayImpl::replayOneLine() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (admitDriver("replayOneLine", Driver::STEP) == Admission::NOTHING_TO_PLAY) return false;
    driving_ = true;
  }
  struct Driving {
    InternalReplayImpl &replay;
    ~Driving() { replay.endDriving(); }
  } driving{*this};
  if (guardedStep()) return true;
  endReplay();
  raiseError();
  return false;
}

bool InternalReplayImpl::guardedStep() {
  try {
    return step();
  } catch (...) {
    // An error of the input chain ends the replay like the end of the input.
    recordError(std::current_exception());
    return false;
  }
}

bool InternalReplayImpl::step() {
  {
    std::lock_guard<std::mutex> lock(endMutex_);
    if (ended_) return false;
  }
  if (stopRequested_.load()) return false;
  const size_t slot = nextRecord_;
  odometry::InputRecord &record = records_[slot];
  if (!chain_->next(record)) {
    inputEnded_.exchange(true);
    return false;
  }
  ++recordsRead_;
  nextRecord_ = (nextRecord_ + 1) % records_.size();
  recordFeeds_[slot] = feedVio_.load() ? 1 : 0;
  if (!recordFeeds_[slot]) dryRecords_.exchange(true);
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    ++jobsQueued_;
  }
  queue_->enqueue([this, slot] { runJob(slot, recordFeeds_[slot] != 0); }, false);
  return true;
}

void InternalReplayImpl::runJob(size_t slot, bool feed) {
  CallbackScope scope(this);
  odometry::InputRecord &record = records_[slot];
  try {
    // After an error the remaining records are only drained.
    if (!stopRequested_.load()) {
      if (dataCallback_) dataCallback_(record);
      double speed;
      {
        std::lock_guard<std::mutex> lock(speedMutex_);
        // The pacer takes the speed with the first frame.
        if (record.frames) speedTaken_ = true;
        speed = speed_;
      }
      const double wait = pacer_.pace(record, speed);
      if (feed && dispatch_) {
        dispatch_->processRecord(record);
        if (record.hasFrame()) ++framesFed_;
      }
      if (pacedDataCallback_) pacedDataCallback_(record, wait);
    }
  } catch (...) {
    recordError(std::current_exception());
  }
  record.clear();
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    ++jobsDone_;
  }
  wake_.notify_all();
}

bool InternalReplayImpl::endReplay(const std::function<bool()> &keepGoing) {
  bool endHere = false;
  {
    std::lock_guard<std::mutex> lock(endMutex_);
    if (!ended_) {
      ended_ = true;
      endHere = true;
      if (keepGoing) {
        // On a thread of its own, so that this caller can be interrupted
        // while the engine ends (its Ctrl-C handler runs on this thread).
        try {
          ender_ = std::thread([this] { finishEnd(true); });
          endHere = false;
        } catch (...) {
          // No thread to be had: the end runs here, uninterrupted.
        }
      }
    }
  }
  if (endHere) finishEnd(false);
  return waitForEnd(keepGoing);
}

void InternalReplayImpl::finishEnd(bool callerAsked) {
  try {
    finishEndSteps(callerAsked);
  } catch (...) {
    recordError(std::current_exception());
  }
  {
    std::lock_guard<std::mutex> lock(endMutex_);
    endDone_ = true;
  }
  endChanged_.notify_all();
}

void InternalReplayImpl::finishEndSteps(bool callerAsked) {
  try {
    queue_->enqueue([] {}, true);
  } catch (...) {
    recordError(std::current_exception());
  }
  // The run has ended: from here on getVio() answers null and driving calls
  // are refused as after the end, before the engine goes.
  api::InternalAPI *engine = api_.exchange(nullptr);
  finished_.exchange(true);
  const std::optional<odometry::FrameDrops> drops =
      engine ? engine->frameDrops() : std::optional<odometry::FrameDrops>();
  // The engine writes its files while it is destroyed (a final adjustment
  // may come first): they stand only if the run completes, so an error
  // meanwhile or a caller interrupted still gives them up (a caller
  // interrupted meanwhile settles them itself, see settleGivenUp). A run
  // failed or given up by now, or closed before the engine processed a
  // frame (nothing to save), saves none of them, and says nothing of saves
  // that were not due.
  std::shared_ptr<util::EarlierFiles> earlier;
  struct Unheld {
    InternalReplayImpl &replay;
    ~Unheld() {
      std::lock_guard<std::mutex> lock(replay.heldMutex_);
      if (replay.held_) replay.noteEndOutcome(*replay.held_);
      replay.held_.reset();
    }
  } unheld{*this};
  if (vio_) {
    std::lock_guard<std::mutex> lock(heldMutex_);
    // What the engine did by now, not what its delivery threads passed on.
    const bool processedNothing = (drops ? drops->released == 0 : framesFed_.load() == 0) &&
                                  (!engine || engine->outputsMade() == 0) &&
                                  outputsSeen_.load() == 0;
    const bool givenUp = abandoned_.load() || failed() || (!inputEnded_.load() && processedNothing);
    if (givenUp && engine) engine->giveUpEndFiles();
    earlier = std::make_shared<util::EarlierFiles>(
        endFiles_, givenUp ? util::EarlierFiles::Start::GIVEN_UP : util::EarlierFiles::Start::HOLD);
    held_ = earlier;
  }
  // Destroying the engine delivers the outputs it still holds (at once, and
  // to no callback, once the run is given up); the output handler reads the
  // dispatch's depth flags meanwhile. Files it fails to save then are raised
  // by the call that ends the run.
  util::SaveFailureCollector saveFailures;
  try {
    vio_.reset();
  } catch (...) {
    recordError(std::current_exception());
  }
  dispatch_.reset();
  if (callerAsked) {
    // The caller's word once the engine is gone: it may give the run up
    // still (or has, when it stopped waiting).
    std::unique_lock<std::mutex> lock(endMutex_);
    engineGone_ = true;
    endChanged_.notify_all();
    endChanged_.wait(lock, [this] { return verdictGiven_ || abandoned_.load(); });
  }
  if (abandoned_.load()) {
    if (!earlier) return;
    earlier->restore();
    // Nobody is left to raise to: a caller interrupted raises its own.
    const std::string restored = earlier->restoredText();
    if (letGo_.load() && !restored.empty()) {
      util::logWarn(
          "The replay was let go of before its recording ended, so the files its run writes at "
          "its end were not put in place: %s.",
          restored.c_str());
    }
    return;
  }
  if (!saveFailures.empty()) recordError(std::make_exception_ptr(saveFailures.error()));
  checkReplayedSomething(drops);
  if (!earlier) return;
  if (!failed()) return earlier->keep();
  // A run that failed (one file not saved included) keeps none of the set.
  earlier->restore();
  const std::string restored = earlier->restoredText();
  if (restored.empty()) return;
  std::lock_guard<std::mutex> lock(errorMutex_);
  endNote_ = util::formatString(
      "The run failed, so the files it writes at its end were not put in place: %s.",
      restored.c_str());
}

bool InternalReplayImpl::waitForEnd(const std::function<bool()> &keepGoing) {
  {
    std::unique_lock<std::mutex> lock(endMutex_);
    while (!endDone_) {
      if (!keepGoing) {
        endChanged_.wait(lock, [this] { return endDone_; });
        break;
      }
      const auto verdictDue = [this] { return engineGone_ && !verdictGiven_; };
      endChanged_.wait_for(lock, std::chrono::milliseconds(50),
                           [&] { return endDone_ || verdictDue(); });
      if (endDone_) break;
      const bool verdict = verdictDue();
      lock.unlock();
      if (!keepGoing()) {
        // The end goes on by itself, dropping what is left to deliver; the
        // next close() or the destruction waits for it. The files are as
        // they were before the caller hears of it.
        giveUp();
        return false;
      }
      lock.lock();
      if (verdict) {
        verdictGiven_ = true;
        endChanged_.notify_all();
      }
    }
  }
  joinEnder();
  return !abandoned_.load();
}

bool InternalReplayImpl::endFinished() {
  {
    std::lock_guard<std::mutex> lock(endMutex_);
    if (!endDone_) return false;
  }
  std::lock_guard<std::mutex> lock(enderMutex_);
  return !ender_.joinable();
}

void InternalReplayImpl::releaseRun() {
  std::unique_ptr<util::BoundedProcessingQueue> queue;
  std::unique_ptr<odometry::InputChain> chain;
  std::shared_ptr<odometry::InputI> source;
  std::unique_ptr<recorder::VideoInput> auxiliaryVideo;
  std::shared_ptr<const OutputCallback> outputCallback;
  std::shared_ptr<const ExtendedOutputCallback> extendedOutputCallback;
  DataCallback dataCallback;
  PacedDataCallback pacedDataCallback;
  std::deque<std::shared_ptr<const tracker::FrameSet>> frameSets;
  {
    std::lock_guard<std::mutex> lock(releaseMutex_);
    if (released_) return;
    released_ = true;
    // The engine and the driver are gone and the queue has run its last job:
    // nothing else uses these any more. The records let go of their images
    // before the videos go.
    for (odometry::InputRecord &record : records_) record.clear();
    queue = std::move(queue_);
    chain = std::move(chain_);
    source = std::move(source_);
    auxiliaryVideo = std::move(auxiliaryVideo_);
    outputCallback = std::move(outputCallback_);
    extendedOutputCallback = std::move(extendedOutputCallback_);
    dataCallback = std::move(dataCallback_);
    pacedDataCallback = std::move(pacedDataCallback_);
    std::lock_guard<std::mutex> frames(frameSetMutex_);
    frameSets.swap(frameSets_);
  }
  // Outside the lock: the queue joins its worker, the video inputs theirs
  // and end their decoders, and the callbacks may hold Python objects.
  queue.reset();
  chain.reset();
  source.reset();
  auxiliaryVideo.reset();
}

void InternalReplayImpl::settleGivenUp() {
  std::lock_guard<std::mutex> lock(heldMutex_);
  if (held_) held_->restore();
}

void InternalReplayImpl::noteEndOutcome(const util::EarlierFiles &held) {
  const util::EarlierFiles::Outcome outcome = held.outcome();
  if (outcome == util::EarlierFiles::Outcome::OPEN) return;
  endOutcome_ = outcome;
  endRestoredText_ = held.restoredText();
}

std::string InternalReplayImpl::interruptedEndNote() {
  std::lock_guard<std::mutex> lock(heldMutex_);
  if (endFiles_.empty()) return "";
  if (held_) noteEndOutcome(*held_);
  if (endOutcome_ == util::EarlierFiles::Outcome::KEPT) {
    return "The run had completed before the interruption: the files of its end are in place.";
  }
  std::string text = endRestoredText_;
  if (endOutcome_ == util::EarlierFiles::Outcome::OPEN) {
    // The end has not begun: nothing was put at the paths.
    for (const util::EarlierFiles::File &file : endFiles_) {
      struct stat status;
      const bool exists = ::lstat(file.path.c_str(), &status) == 0;
      text += util::formatString("%s%s %s %s", text.empty() ? "" : "; ", file.setting.c_str(),
                                 file.path.c_str(),
                                 exists ? "keeps its earlier file" : "was not saved");
    }
  }
  if (text.empty()) return "";
  return "The run was given up, so the files it writes at its end were not put in place: " +
         text + ".";
}

void InternalReplayImpl::joinEnder() {
  std::lock_guard<std::mutex> lock(enderMutex_);
  if (ender_.joinable() && ender_.get_id() != std::this_thread::get_id()) ender_.join();
}

void InternalReplayImpl::giveUp() {
  abandoned_.exchange(true);
  requestStop();
  {
    // An end that waits for its caller's word goes on.
    std::lock_guard<std::mutex> lock(endMutex_);
    endChanged_.notify_all();
  }
  // Whoever gave the run up finds the files of its end as they were, while
  // the end goes on by itself.
  settleGivenUp();
}

bool InternalReplayImpl::waitForDriver(Driver driver, const std::function<bool()> &keepGoing) {
  {
    std::unique_lock<std::mutex> lock(stateMutex_);
    while (driving_) {
      if (!keepGoing) {
        stateChanged_.wait(lock, [this] { return !driving_; });
        break;
      }
      if (stateChanged_.wait_for(lock, std::chrono::milliseconds(50),
                                 [this] { return !driving_; })) {
        break;
      }
      lock.unlock();
      const bool goOn = keepGoing();
      if (!goOn) return false;
      lock.lock();
    }
  }
  // The replay thread has left its run: the join is short.
  if (driver == Driver::THREAD) {
    std::lock_guard<std::mutex> lock(joinMutex_);
    if (thread_.joinable()) thread_.join();
  }
  return true;
}

void InternalReplayImpl::checkReplayedSomething(const std::optional<odometry::FrameDrops> &drops) {
  // Not a failure: a run stopped before the input ran out (close(), an
  // interrupted run, an error, which wins), a dry run (nothing is handed to
  // the engine) and an engine that only records (none is processed).
  if (!inputEnded_.load() || !feedVio_.load() || dryRecords_.load() || !drops) return;
  if (failed()) return;
  const bool outputAwaited = outputsWatched_.load() && outputsSeen_.load() == 0;
  std::string cause = noOutputCause(drops);
  if (cause.empty() && !outputAwaited) return;
  if (cause.empty()) {
    // No frame (IMU data alone, a header), and an output callback waits for
    // outputs.
    const auto records = static_cast<unsigned long long>(recordsRead_.load());
    cause = util::formatString("no frame reached the engine (%llu record%s of the recording did)",
                               records, records == 1 ? "" : "s");
  }
  const std::string unread = describeUnreadFrames(unreadFrames());
  if (!unread.empty()) {
    cause += "; " + unread;
    // The decoder reads every frame through the filter: one it refuses
    // leaves none, and the reader can only tell that the video ended.
    const std::string &filter = store_->parameters.tracker.videoFilter;
    if (!filter.empty()) {
      cause += " (the settings give videoFilter `" + filter +
               "`: when ffmpeg refuses it as a -vf filter graph, such as `scale=640:-1`, no frame "
               "is decoded; check it, or leave it out)";
    }
  }
  const std::string skipped = source_ ? source_->skippedLines() : std::string();
  if (!skipped.empty()) cause += "; " + skipped;
  recordError(std::make_exception_ptr(util::makeError(
      util::formatString("the replay of %s gave no output: %s.", folder_.c_str(), cause.c_str()))));
}

std::string InternalReplayImpl::noOutputCause(const std::optional<odometry::FrameDrops> &drops) {
  const double start = store_->parameters.odometry.replaySkipUntil;
  const double stop = store_->options.runUntilSeconds;
  const auto frames = static_cast<unsigned long long>(drops->received);
  const auto released = static_cast<unsigned long long>(drops->released);
  const auto fed = static_cast<unsigned long long>(framesFed_.load());
  const bool noOutput = outputsWatched_.load() && outputsSeen_.load() == 0;
  if (recordsRead_.load() == 0) {
    return "no frame was replayed (nothing in the recording reached the engine)";
  }
  if (start > 0 && frames == 0 && fed == 0) {
    // The start skips everything before it, IMU samples too.
    return util::formatString("no frame was replayed from the start time %s s (%s) on",
                              util::numberText(start).c_str(), startTimeSource_);
  }
  // Frames reached the engine: a start time narrowed what they were.
  std::string window;
  if (start > 0) {
    window = util::formatString(", replayed from the start time %s s (%s) on",
                                util::numberText(start).c_str(), startTimeSource_);
  }
  if (frames > 0 && released == 0) {
    const auto main = drops->mainCause();
    if (main != drops->causes.end() && main->first == odometry::FrameDropCause::NO_IMU) {
      return util::formatString(
          "no IMU sample reached the engine, so no frame gave an output (%llu frames%s)", frames,
          window.c_str());
    }
    if (main != drops->causes.end()) {
      return util::formatString(
          "none of the %llu frames that reached the engine%s gave an output (%s)", frames,
          window.c_str(), main->second.text.c_str());
    }
    // Every frame still waited for the samples that would release it.
    return util::formatString(
        "none of the %llu frames that reached the engine%s was processed (they waited for IMU "
        "samples the recording did not give)",
        frames, window.c_str());
  }
  if (frames > 0 && stop > 0 && noOutput) {
    // The frames got through, but the stop time ended the input before the
    // engine had enough of them for an output.
    return util::formatString(
        "no frame replayed before the stop time %s s (%s) gave an output (%llu frames reached "
        "the engine)",
        util::numberText(stop).c_str(), stopTimeSource_, frames);
  }
  const odometry::ParametersSlam &slam = store_->parameters.slam;
  if (frames > 0 && noOutput && slam.useSlam && slam.fixedMap && !slam.mapLoadPath.empty()) {
    // Outputs wait until the odometry is placed in the loaded map.
    return util::formatString(
        "the engine processed %llu of the %llu frames that reached it%s, but the run never "
        "localised in the map %s (fixedMap), and outputs wait for that",
        released, frames, window.c_str(), slam.mapLoadPath.c_str());
  }
  if (frames > 0 && noOutput) {
    // Processed, but too few or too poor for the engine to start: a start
    // time late in the recording, a recording cut short.
    return util::formatString(
        "the engine processed %llu of the %llu frames that reached it%s, but gave no output: it "
        "did not start tracking on them (too few frames, or too little to track)",
        released, frames, window.c_str());
  }
  if (fed > 0 && noOutput) {
    // The frames went in, but not through the engine's account of them.
    return util::formatString("none of the %llu frames handed to the engine gave an output%s", fed,
                              window.c_str());
  }
  // IMU data alone: nothing asked of the engine went unanswered.
  return "";
}

void InternalReplayImpl::recordError(std::exception_ptr error) {
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    if (!failed_) {
      failed_ = true;
      error_ = std::move(error);
    }
  }
  requestStop();
}

bool InternalReplayImpl::failed() {
  std::lock_guard<std::mutex> lock(errorMutex_);
  return failed_;
}

void InternalReplayImpl::raiseError(bool toCaller) {
  // A run given up raises nothing: its caller raises its interruption.
  if (abandoned_.load()) return;
  std::exception_ptr error;
  std::string note;
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    if (!error_ || errorRaised_) return;
    errorRaised_ = true;
    // Raised once: a Python exception's traceback refers back to this
    // replay, which must not keep it.
    error.swap(error_);
    note.swap(endNote_);
  }
  if (toCaller) std::rethrow_exception(util::noteError(std::move(error), note));
  // Nobody is left to raise to (the replay goes): the error is only logged.
  if (!note.empty()) util::logWarn("%s", note.c_str());
  std::rethrow_exception(error);
}

void InternalReplayImpl::warnEndNote() {
  std::string note;
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    note.swap(endNote_);
  }
  if (!note.empty()) util::logWarn("%s", note.c_str());
}

void InternalReplayImpl::close() { closeRun(nullptr, false); }

bool InternalReplayImpl::closeWhile(const std::function<bool()> &keepGoing) {
  return closeRun(keepGoing, false);
}

void InternalReplayImpl::abandon() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // A run that has ended is not given up afterwards.
    if (store_->helpRequested || finished_.load()) return;
  }
  giveUp();
}

void InternalReplayImpl::dropOutputs() {
  const bool failedRun = failed();
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // A replay that never ran has no run whose outputs could be behind.
    if (driver_ == Driver::NONE) return;
    outputsDropped_.exchange(true);
    // A run let go of before its recording ended (nobody closed it, nothing
    // failed) did not complete: it is given up, and the files of its end
    // keep what was there, as after Ctrl-C (the owner's code may have
    // failed around it). One that played its recording keeps its files.
    if (store_->helpRequested || finished_.load() || inputEnded_.load() || closed_ || failedRun) {
      return;
    }
    letGo_.exchange(true);
  }
  giveUp();
}

bool InternalReplayImpl::closeRun(const std::function<bool()> &keepGoing, bool destroying) {
  // Nothing was opened after a help request.
  if (store_->helpRequested) return true;
  Driver driver;
  bool onlyAsk;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    closed_ = true;
    driver = driver_;
    // From a callback, a queue job or the driver's own thread while it
    // drives (runReplayWhile's check): waiting would wait for this very
    // thread or its queue. From a delivery thread of any other object: its
    // owner may be waiting for this replay meanwhile (two replays whose
    // callbacks close each other). The driver, the owner's next close() or
    // the destruction ends the run.
    onlyAsk = (insideOwnCallback() && !destroyedOnDeliveryThread_) ||
              (driving_ && driverThread_ == std::this_thread::get_id()) ||
              (!destroying && util::DeliveryThreadMark::active());
  }
  if (onlyAsk) {
    requestStop();
    return true;
  }
  const auto interrupted = [&] {
    if (abandoned_.load()) return true;
    if (!keepGoing || keepGoing()) return false;
    giveUp();
    return true;
  };
  // The records already queued are handed to the engine first, unless the
  // run is given up; unpaced, however slow the speed.
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    closing_.exchange(true);
  }
  wake_.notify_all();
  if (!interrupted()) {
    if (keepGoing) {
      if (!waitForJobs(keepGoing)) giveUp();
    } else {
      try {
        // Another closer may have released the run meanwhile.
        std::lock_guard<std::mutex> lock(releaseMutex_);
        if (queue_) queue_->enqueue([] {}, true);
      } catch (...) {
        recordError(std::current_exception());
      }
    }
  }
  closerWaiting_.exchange(true);
  requestStop();
  // A runReplay on another thread ends the run and raises its error; a
  // replayOneLine step on another thread finishes first. Every wait of a
  // caller that may be interrupted asks keepGoing: one that says stop gives
  // the run up and leaves its end to the next close() or the destruction.
  if (!waitForDriver(driver, keepGoing)) {
    giveUp();
    return false;
  }
  // A run stopped before its end (never run, stepped, interrupted) ends here.
  interrupted();
  const bool kept = endReplay(keepGoing);
  // An end given up meanwhile goes on by itself; the next close() or the
  // destruction releases the run.
  if (endFinished()) releaseRun();
  if (!kept) return false;
  // An owner that lets the replay go, like the destruction, only logs it.
  raiseError(!destroying && !outputsDropped_.load());
  return true;
}

void InternalReplayImpl::setPlaybackSpeed(double speed) {
  // NaN compares false with everything: the pacer would play unpaced.
  if (!std::isfinite(speed)) {
    throw util::makeValueError(util::formatMessage(
        "setPlaybackSpeed: the speed must be a finite number (1 is real time, 2 twice as fast, 0 "
        "or less never waits), not %s.",
        util::numberText(speed).c_str()));
  }
  if (!store_->helpRequested) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (closed_ || finished_.load()) {
      util::throwError("setPlaybackSpeed: the replay has %s; set the speed before it runs",
                       closed_ ? "been closed" : "ended");
    }
  }
  std::lock_guard<std::mutex> lock(speedMutex_);
  if (speedTaken_) {
    util::throwError(
        "setPlaybackSpeed: the replay has paced its first frame at speed %s, which stays; set the "
        "speed before it runs",
        util::numberText(speed_).c_str());
  }
  if (store_->parameters.odometry.replayThreads && speed < 0) {
    util::logWarn("Should use positive playback speed with liveReplay.");
  }
  speed_ = speed;
}

void InternalReplayImpl::setDryRun(bool dryRun) {
  const auto lock = lockBeforeRun("setDryRun");
  feedVio_.exchange(!dryRun);
}

void InternalReplayImpl::installOutputHandler() {
  // A replay that only answered a help request has no engine to give it to.
  api::InternalAPI *engine = api_.load();
  if (!engine && store_->helpRequested) return;
  QUORVEX_ASSERT(engine);
  engine->setOutputCallback(
      [this](std::shared_ptr<const quorvex::VioOutput> output) { onOutput(output); });
  outputsWatched_.exchange(true);
}

// The engine refuses the handler once it has produced an output; the refusal
// must leave the callback in use untouched (the output thread may be in it).
void InternalReplayImpl::setOutputCallback(const OutputCallback &callback) {
  const auto lock = lockBeforeRun("setOutputCallback");
  installOutputHandler();
  outputCallback_ = callback ? std::make_shared<const OutputCallback>(callback) : nullptr;
}

void InternalReplayImpl::setExtendedOutputCallback(const ExtendedOutputCallback &callback) {
  const auto lock = lockBeforeRun("setExtendedOutputCallback");
  installOutputHandler();
  extendedOutputCallback_ =
      callback ? std::make_shared<const ExtendedOutputCallback>(callback) : nullptr;
  api::InternalAPI *engine = api_.load();
  if (!engine) return;
  engine->setFrameCallback([this](std::shared_ptr<const tracker::FrameSet> frameSet) {
    onFrameSet(std::move(frameSet));
  });
}

void InternalReplayImpl::setDataCallback(const DataCallback &callback) {
  const auto lock = lockBeforeRun("setDataCallback");
  dataCallback_ = callback;
}

void InternalReplayImpl::setPacedDataCallback(const PacedDataCallback &callback) {
  const auto lock = lockBeforeRun("setPacedDataCallback");
  pacedDataCallback_ = callback;
}

api::InternalAPI &InternalReplayImpl::engineFor(const char *call) {
  if (store_->helpRequested) {
    util::throwError("%s: the replay answered a help request and built no engine", call);
  }
  api::InternalAPI *engine = api_.load();
  if (!engine) {
    bool closed;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      closed = closed_;
    }
    util::throwError(
        "%s: the replay has %s and its engine is gone; a replay runs once: call it before the "
        "replay ends",
        call, closed ? "been closed" : "ended");
  }
  return *engine;
}

void InternalReplayImpl::setVisualizationEnabled(bool enabled) {
  engineFor("setVisualizationEnabled").setVisualizationEnabled(enabled);
}

void InternalReplayImpl::connectDebugAPI(odometry::DebugAPI &debugApi) {
  engineFor("connectDebugAPI").connectDebugAPI(debugApi);
}

void InternalReplayImpl::toggleInputFilter(int kind) {
  if (store_->helpRequested) return;
  // Held while toggling: a close() releases the chain once it has closed.
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (closed_ || finished_.load()) {
    util::throwError("toggleInputFilter: the replay has %s; there is no input left to filter",
                     closed_ ? "been closed" : "ended");
  }
  if (kind == 0) chain_->toggle(odometry::InputFilterToggle::GNSS_PAUSE);
  if (kind == 1) chain_->toggle(odometry::InputFilterToggle::SIMULATED_OCCLUSION);
}

CommandLineParameters &InternalReplayImpl::getParameters() { return *store_; }

api::InternalAPI *InternalReplayImpl::getVio() { return api_.load(); }

void InternalReplayImpl::onFrameSet(std::shared_ptr<const tracker::FrameSet> frameSet) {
  std::lock_guard<std::mutex> lock(frameSetMutex_);
  while (frameSets_.size() >= FRAME_SET_QUEUE) frameSets_.pop_front();
  frameSets_.push_back(std::move(frameSet));
}

void InternalReplayImpl::onOutput(const std::shared_ptr<const quorvex::VioOutput> &output) {
  CallbackScope scope(this);
  ++outputsSeen_;
  if (abandoned_.load() || outputsDropped_.load()) return;
  if (latency_) latency_->recordOutput(output->tag, output->pose.time, steadyNow());
  // A callback that failed once is not called again: its error stops the
  // replay and reaches the caller.
  if (callbackFailed_.load()) return;
  try {
    if (const auto callback = outputCallback_) (*callback)(output);
    if (scope.destroyed()) return;
    if (const auto callback = extendedOutputCallback_) (*callback)(output, framesOf(*output));
  } catch (...) {
    if (scope.destroyed()) return logDroppedFailure(std::current_exception());
    callbackFailed_.exchange(true);
    recordError(std::current_exception());
  }
}

void InternalReplayImpl::stopWithError(std::exception_ptr error) { recordError(std::move(error)); }

std::vector<quorvex::Replay::UnreadFrames> InternalReplayImpl::unreadFrames() const {
  return unread_ ? unread_->list() : std::vector<UnreadFrames>();
}

std::shared_ptr<util::Bitmap> InternalReplayImpl::copyBitmap(const util::Bitmap &source) {
  const int key = static_cast<int>(source.getColorFormat());
  std::unique_ptr<util::Allocator<util::Bitmap>> &pool = bitmapPools_[key];
  if (!pool) {
    const int width = source.getWidth(), height = source.getHeight();
    const quorvex::ColorFormat format = source.getColorFormat();
    pool = std::make_unique<util::Allocator<util::Bitmap>>(
        [width, height, format] { return util::Bitmap::createZeroed(width, height, format); },
        "Replay API copyBitmap()", 0);
  }
  std::shared_ptr<util::Bitmap> copy = pool->tryNext();
  if (!copy) {
    // The application holds every pooled image: this one is made for it, so
    // that no output loses its frames.
    if (!warnedBitmapsHeld_) {
      warnedBitmapsHeld_ = true;
      util::logWarn(
          "The application holds %zu frame images of extended outputs: each further one is "
          "allocated, which costs time and memory. Copy the images you need and let the frames "
          "go.",
          util::Allocator<util::Bitmap>::CAPACITY);
    }
    copy =
        util::Bitmap::createZeroed(source.getWidth(), source.getHeight(), source.getColorFormat());
  }
  source.asOpenCvMat().copyTo(copy->asOpenCvMat());
  return copy;
}

std::vector<std::shared_ptr<const quorvex::Frame>> InternalReplayImpl::framesOf(
    const quorvex::VioOutput &output) {
  std::vector<std::shared_ptr<const quorvex::Frame>> frames;
  if (output.tag <= 0) return frames;
  if (auxiliaryVideo_) {
    std::shared_ptr<util::Bitmap> image;
    if (output.tag >= auxiliaryFrameCounter_) {
      while (auxiliaryFrameCounter_ <= output.tag) {
        image = auxiliaryVideo_->getFrame(auxiliaryFrameCounter_ - 1);
        ++auxiliaryFrameCounter_;
      }
      if (image && image->empty()) image.reset();
    }
    auto frame = std::make_shared<quorvex::Frame>();
    frame->index = 2;
    if (auxiliaryCamera_) {
      const quorvex::CameraPose primary = output.getCameraPose(0);
      const quorvex::Matrix4d m = primary.getCameraToWorldMatrix();
      Eigen::Matrix4d cameraToWorld;
      for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) cameraToWorld(r, c) = m[r][c];
      }
      const Eigen::Matrix4d auxiliaryToWorld = cameraToWorld * auxiliaryToPrimary_;
      quorvex::Matrix4d a;
      for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) a[r][c] = auxiliaryToWorld(r, c);
      }
      frame->cameraPose.pose = quorvex::Pose::fromMatrix(output.pose.time, a);
      frame->cameraPose.camera = auxiliaryCamera_;
      const auto *model =
          dynamic_cast<const api::InternalAPI::CameraImpl *>(auxiliaryCamera_.get());
      if (image && model && model->model() &&
          model->model()->definition().model != tracker::CameraModel::PINHOLE) {
        if (!undistorter_) {
          undistorter_ =
              tracker::Undistorter::create(image->getWidth(), image->getHeight(),
                                           static_cast<float>(model->model()->meanFocalLength()),
                                           store_->parameters.tracker, true);
          if (undistorter_) {
            const tracker::Camera::Definition d = undistorter_->outputCamera()->definition();
            quorvex::Matrix3d intrinsics{};
            intrinsics[0][0] = d.focalLengthX;
            intrinsics[1][1] = d.focalLengthY;
            intrinsics[0][2] = d.principalPointX;
            intrinsics[1][2] = d.principalPointY;
            intrinsics[2][2] = 1;
            undistortedCamera_ =
                quorvex::Camera::buildPinhole(intrinsics, image->getWidth(), image->getHeight());
          }
        }
        if (undistorter_) {
          image = undistorter_->undistort(*image, model->model()).image;
          frame->cameraPose.camera = undistortedCamera_;
        }
      }
    }
    frame->image = image;
    frames.push_back(std::move(frame));
  }
  std::shared_ptr<const tracker::FrameSet> set;
  {
    std::lock_guard<std::mutex> lock(frameSetMutex_);
    while (!frameSets_.empty() && frameSets_.front()->number < output.tag) frameSets_.pop_front();
    if (!frameSets_.empty() && frameSets_.front()->number == output.tag) {
      set = frameSets_.front();
      frameSets_.pop_front();
    }
  }
  if (!set) return frames;
  auto add = [&](int index, int poseIndex, const std::shared_ptr<util::Bitmap> &bitmap) {
    auto frame = std::make_shared<quorvex::Frame>();
    frame->index = index;
    frame->cameraPose = output.getCameraPose(poseIndex);
    if (bitmap && !bitmap->empty()) frame->image = copyBitmap(*bitmap);
    frames.push_back(std::move(frame));
  };
  const tracker::Frame *first = set->frames.empty() ? nullptr : set->frames[0].get();
  const bool rgbd =
      first && first->bitmap && first->bitmap->getColorFormat() == quorvex::ColorFormat::GRAY16;
  if (rgbd) {
    const bool mono = dispatch_ ? dispatch_->monoDepth() : false;
    const bool aligned = dispatch_ ? dispatch_->alignedDepth() : false;
    if (!mono) add(0, 0, first->rectifiedBitmap ? first->rectifiedBitmap : first->bitmap);
    add(1, aligned ? 0 : 1, first->bitmap);
  } else {
    for (size_t i = 0; i < set->frames.size(); ++i) {
      const tracker::Frame *frame = set->frames[i].get();
      if (!frame || !frame->bitmap) continue;
      add(static_cast<int>(i), static_cast<int>(i), frame->bitmap);
    }
  }
  return frames;
}

}  // namespace replay

namespace quorvex {

Replay::~Replay() = default;
Replay::Builder::Data::~Data() = default;

Replay::Builder Replay::builder(const std::string &dataFolder, Vio::Builder vioBuilder) {
  auto data = std::make_shared<replay::ReplayBuilderData>();
  data->dataFolder = dataFolder;
  data->vioBuilder = std::move(vioBuilder);
  return Builder(data);
}

Replay::Builder Replay::Builder::setFfmpeg(bool useFfmpeg) {
  replay::replayBuilderData(*this, "setFfmpeg").useFfmpeg = useFfmpeg;
  return *this;
}

Replay::Builder Replay::Builder::setIgnoreFolderConfiguration(bool ignore) {
  replay::replayBuilderData(*this, "setIgnoreFolderConfiguration").ignoreFolderConfiguration =
      ignore;
  return *this;
}

Replay::Builder Replay::Builder::setStartTime(double seconds) {
  replay::ReplayBuilderData &data = replay::replayBuilderData(*this, "setStartTime");
  replay::checkWindowOrder(data.stopTimeSet, seconds, data.stopTime);
  data.startTime = seconds;
  data.startTimeSet = true;
  return *this;
}

Replay::Builder Replay::Builder::setStopTime(double seconds) {
  replay::ReplayBuilderData &data = replay::replayBuilderData(*this, "setStopTime");
  replay::checkWindowOrder(data.startTimeSet, data.startTime, seconds);
  data.stopTime = seconds;
  data.stopTimeSet = true;
  return *this;
}

std::unique_ptr<Replay> Replay::Builder::build() {
  const replay::ReplayBuilderData &data = replay::replayBuilderData(*this, "build");
  if (data.dataFolder.empty()) {
    util::throwError("Replay::Builder::build: no recording folder was given (dataFolder is \"\").");
  }
  if (!dynamic_cast<const api::BuilderData *>(data.vioBuilder.data().get())) {
    util::throwError(
        "Replay::Builder::build: the Vio builder given to Replay::builder has no settings (it was "
        "made by Vio::Builder()); give one made by quorvex::Vio::builder().");
  }
  replay::checkRecordingFolder(data.dataFolder);
  replay::checkTimeWindow(data);
  return std::make_unique<replay::InternalReplayImpl>(data);
}

}  // namespace quorvex
