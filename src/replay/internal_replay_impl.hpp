// The replay object: constructed from a ReplayBuilderData in one pass
// (parameters, queue and statistics, calibration, recording and videos, the
// engine, the input chain; replay_construction.cpp), then run on a thread of
// its own, on the caller's thread or a record at a time (replay_driver.cpp).
//
// Records travel from the chain's head into jobs on the single-worker
// "replayQueue", which pace them and hand them to the engine; the engine's
// outputs come back on its output thread through onOutput. The first error
// of a job, of the chain, of the replay thread or of an output callback stops
// the replay and is raised again to the caller (close, runReplay, the next
// replayOneLine).
//
// One run, one driver: the first driving call (startReplay, runReplay or
// replayOneLine) fixes how the run is driven and on which thread; the state
// below (under stateMutex_) refuses every other driving call, and the setters
// that must come before the run. The replay's own callbacks and queue jobs
// run marked (CallbackScope in replay_driver.cpp): from there a driving call
// is refused and close() only asks for the stop, since waiting would wait for
// the callback's own thread. So does a close() on a delivery thread of any
// other object (util::DeliveryThreadMark), whose owner may wait for this
// replay meanwhile.
//
// A caller that may be interrupted (closeWhile, runReplayWhile) waits in
// slices: the end of the engine runs on a thread of its own ("ender") while
// it asks keepGoing, and when it says stop the run is given up and the end
// goes on by itself (dropping what is left to deliver); the next close() or
// the destruction waits for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Core>

#include "odometry/sync/frame_drops.hpp"
#include "replay/input_filter.hpp"
#include "replay/internal_replay.hpp"
#include "replay/replay_pacer.hpp"
#include "util/allocator.hpp"
#include "util/earlier_files.hpp"

namespace api {
class OutputProcessor;
}

namespace recorder {
class VideoInput;
}

namespace tracker {
class FrameSet;
class Undistorter;
}  // namespace tracker

namespace util {
class Bitmap;
class BoundedProcessingQueue;
class Statistics;
}  // namespace util

namespace replay {

class LatencyTracker;
class RecordDispatch;
class UnreadFrameLog;
struct ReplayBuilderData;

// Checks of Replay::Builder::build, before anything is read: the folder
// exists and is a folder; the start and stop times are finite, the stop time
// is above 0 and the start time before it.
void checkRecordingFolder(const std::string &folder);
void checkTimeWindow(const ReplayBuilderData &data);

class InternalReplayImpl : public InternalReplay {
 public:
  explicit InternalReplayImpl(const ReplayBuilderData &data);
  ~InternalReplayImpl() override;

  void startReplay() override;
  void runReplay() override;
  bool runReplayWhile(const std::function<bool()> &keepGoing) override;
  bool closeWhile(const std::function<bool()> &keepGoing) override;
  void abandon() override;
  void dropOutputs() override;
  std::string interruptedEndNote() override;
  std::vector<UnreadFrames> unreadFrames() const override;
  bool replayOneLine() override;
  void setPlaybackSpeed(double speed) override;
  void setDryRun(bool dryRun) override;
  void setOutputCallback(const OutputCallback &callback) override;
  void setExtendedOutputCallback(const ExtendedOutputCallback &callback) override;
  void close() override;
  void stopWithError(std::exception_ptr error) override;

  void setDataCallback(const DataCallback &callback) override;
  void setPacedDataCallback(const PacedDataCallback &callback) override;
  void setVisualizationEnabled(bool enabled) override;
  void connectDebugAPI(odometry::DebugAPI &debugApi) override;
  void toggleInputFilter(int kind) override;
  CommandLineParameters &getParameters() override;
  api::InternalAPI *getVio() override;

  // A pooled copy of an image for the extended output (output thread only).
  std::shared_ptr<util::Bitmap> copyBitmap(const util::Bitmap &source);

 private:
  void construct(const ReplayBuilderData &data);
  void readAuxiliaryCamera(const std::string &calibrationJson);
  enum class Driver { NONE, THREAD, RUN, STEP };
  enum class Admission { DRIVE, NOTHING_TO_PLAY };
  // The call that starts a run driven so.
  static const char *driverCall(Driver driver);
  // Admits a driving call or refuses it with an error naming `call`. Caller
  // holds stateMutex_.
  Admission admitDriver(const char *call, Driver mode);
  // Refuses a setter once the run has started or the replay was closed;
  // returns the held state lock for the setter to finish under.
  std::unique_lock<std::mutex> lockBeforeRun(const char *call);
  // Clears driving_ when a driving call returns.
  void endDriving();
  // True on a thread that runs one of this replay's callbacks or queue jobs.
  bool insideOwnCallback() const;
  void markMapperCallback();
  // After the input ran out: an error when nothing reached the engine or no
  // frame that did gave an output, or an output callback got no output,
  // unless the run is exempt.
  void checkReplayedSomething(const std::optional<odometry::FrameDrops> &drops);
  // Why no output came: what the engine did with the frames it received and
  // what of the recording never reached it. "" when nothing is amiss (IMU
  // data alone, without an output callback).
  std::string noOutputCause(const std::optional<odometry::FrameDrops> &drops);
  // The run loop up to the end of the replay (true), or until keepGoing
  // returns false (false); errors stay recorded. leaveEndToCloser: the
  // replay thread leaves the end to a close() that waits for it.
  bool runLoop(const std::function<bool()> &keepGoing, bool leaveEndToCloser = false);
  // With keepGoing: until the queue has room for another job, asking
  // keepGoing every 50 ms; false when it said stop.
  bool waitForRoom(const std::function<bool()> &keepGoing);
  // Until the jobs queued by now have run, asking keepGoing every 50 ms;
  // false when it said stop.
  bool waitForJobs(const std::function<bool()> &keepGoing);
  // close(), closeWhile() and the destructor (`destroying`: it waits, on
  // any thread but the run's own).
  bool closeRun(const std::function<bool()> &keepGoing, bool destroying);
  // Until the driver has stopped (the replay thread joined); with keepGoing,
  // asking it every 50 ms: false when it said stop.
  bool waitForDriver(Driver driver, const std::function<bool()> &keepGoing);
  void requestStop();
  // Gives the run up (abandon), also while its end runs.
  void giveUp();
  // The pacer's sleep: ends early when the replay stops or closes; on the
  // driving thread (a queue of length 0) it asks runReplayWhile's keepGoing
  // every 50 ms.
  void pacingSleep(double seconds);
  // Pulls one record and queues its job; false at the end of the input.
  bool step();
  // step() with its errors recorded (then false).
  bool guardedStep();
  void runJob(std::size_t slot, bool feed);
  // Drains the queue, then destroys the engine; once, and every caller waits
  // for it. With keepGoing (a caller that may be interrupted) the end runs
  // on the ender thread and keepGoing is asked every 50 ms, and once more
  // when the engine is gone; false gives the run up and returns at once.
  // The files the engine writes at its end are held apart meanwhile
  // (util::EarlierFiles) and stay only when the run completes: a run given
  // up or with an error (one file not saved included) keeps the earlier
  // ones; one failed, given up or closed before the engine processed a
  // frame by then has the engine save none (giveUpEndFiles). A caller that
  // gives the run up while it ends finds them as they were when this
  // returns. False when the run was given up.
  bool endReplay(const std::function<bool()> &keepGoing = nullptr);
  // The end's steps (callerAsked: started for a caller with keepGoing, whose
  // word it waits for once the engine is gone), then endDone_.
  void finishEnd(bool callerAsked);
  void finishEndSteps(bool callerAsked);
  // For a caller that gave the run up while its end runs: the files of the
  // end are put as they were before it returns (util::EarlierFiles::restore,
  // after which the engine puts none of them in place).
  void settleGivenUp();
  // Takes what a settled set did with the files (caller holds heldMutex_).
  void noteEndOutcome(const util::EarlierFiles &held);
  // Until the end is done (then the ender is joined); see endReplay.
  bool waitForEnd(const std::function<bool()> &keepGoing);
  void joinEnder();
  // The end has run and its thread is joined.
  bool endFinished();
  // For a closer once the end has finished (once): ends what the run still
  // holds (the queue's worker, the video inputs with their threads and
  // decoders, data.jsonl) and lets go of the callbacks, so that a closed
  // replay keeps only its results (unreadFrames, the error).
  void releaseRun();
  // The engine for a call forwarded to it; once the replay has ended, been
  // closed or answered a help request, an error naming `call`.
  api::InternalAPI &engineFor(const char *call);
  void recordError(std::exception_ptr error);
  // An error was recorded (raised or not).
  bool failed();
  // Raises the first error once, carrying what the end did with the files of
  // a failed run (util::noteError); without a caller to tell (toCaller
  // false: the replay is destroyed or let go of) that goes to a WARN line.
  void raiseError(bool toCaller = true);
  // The note of a failed run's files no error carried, as a WARN line.
  void warnEndNote();
  void onOutput(const std::shared_ptr<const quorvex::VioOutput> &output);
  void onFrameSet(std::shared_ptr<const tracker::FrameSet> frameSet);
  void installOutputHandler();
  std::vector<std::shared_ptr<const quorvex::Frame>> framesOf(const quorvex::VioOutput &output);

  std::shared_ptr<CommandLineParameters> store_;
  std::string folder_;
  // Where the time window came from, for the cause of a run it emptied: the
  // builder's setters, else the replay's options.
  const char *startTimeSource_ = "replaySkipUntil";
  const char *stopTimeSource_ = "runUntilSeconds";
  std::atomic<bool> feedVio_{true};
  std::unique_ptr<util::BoundedProcessingQueue> queue_;
  // The run's driver and closing.
  std::mutex stateMutex_;
  std::condition_variable stateChanged_;
  Driver driver_ = Driver::NONE;
  std::thread::id driverThread_;
  // A runReplay in progress, a replayOneLine step in progress, or the replay
  // thread running.
  bool driving_ = false;
  bool closed_ = false;
  // Set by the destructor that runs on an engine delivery thread.
  bool destroyedOnDeliveryThread_ = false;
  std::mutex joinMutex_;
  std::thread thread_;
  // The speed is taken with the first frame paced; later settings are refused.
  std::mutex speedMutex_;
  double speed_ = 1.0;
  bool speedTaken_ = false;
  // What the run read: the input ran out (not stopped), records read, some
  // read in a dry run.
  std::atomic<bool> inputEnded_{false};
  std::atomic<uint64_t> recordsRead_{0};
  // Frame records handed to the engine.
  std::atomic<uint64_t> framesFed_{0};
  std::atomic<bool> dryRecords_{false};
  // Outputs that reached the output handler, once one is installed.
  std::atomic<bool> outputsWatched_{false};
  std::atomic<uint64_t> outputsSeen_{0};
  std::atomic<bool> stopRequested_{false};
  // Given up (abandon, an interrupted end): no callback is called again and
  // nothing of the run's end is kept.
  std::atomic<bool> abandoned_{false};
  // dropOutputs: the output and mapper callbacks are no longer called.
  std::atomic<bool> outputsDropped_{false};
  // Let go of before its recording ended (dropOutputs): given up.
  std::atomic<bool> letGo_{false};
  // A close() from outside the run waits for the driver to stop.
  std::atomic<bool> closerWaiting_{false};
  // close() hands the queued records over without pacing them.
  std::atomic<bool> closing_{false};
  // Wakes a pacing sleep at the stop and a driver waiting for room.
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  // Jobs of records queued and finished.
  uint64_t jobsQueued_ = 0;
  uint64_t jobsDone_ = 0;
  // The keepGoing of runReplayWhile said stop (driver thread).
  bool interrupted_ = false;
  std::atomic<bool> finished_{false};
  std::atomic<bool> callbackFailed_{false};
  std::atomic<bool> mapperCallbackFailed_{false};
  DataCallback dataCallback_;
  PacedDataCallback pacedDataCallback_;
  // Shared with each call of them: a callback that destroys the replay
  // destroys these members while it still runs.
  std::shared_ptr<const OutputCallback> outputCallback_;
  std::shared_ptr<const ExtendedOutputCallback> extendedOutputCallback_;
  std::unique_ptr<recorder::VideoInput> auxiliaryVideo_;
  std::shared_ptr<const quorvex::Camera> auxiliaryCamera_;
  Eigen::Matrix4d auxiliaryToPrimary_ = Eigen::Matrix4d::Identity();
  std::unique_ptr<tracker::Undistorter> undistorter_;
  std::shared_ptr<const quorvex::Camera> undistortedCamera_;
  std::mutex frameSetMutex_;
  std::deque<std::shared_ptr<const tracker::FrameSet>> frameSets_;
  std::map<int, std::unique_ptr<util::Allocator<util::Bitmap>>> bitmapPools_;
  bool warnedBitmapsHeld_ = false;
  // Frames whose image could not be read, per camera.
  std::shared_ptr<UnreadFrameLog> unread_;
  // The files the engine writes at its end (the settings' writes), as the
  // engine names them.
  std::vector<util::EarlierFiles::File> endFiles_;
  // Those files held apart while the engine ends; shared with a caller that
  // gives the run up meanwhile (settleGivenUp).
  std::mutex heldMutex_;
  std::shared_ptr<util::EarlierFiles> held_;
  // What the set did with them, once settled (see interruptedEndNote).
  util::EarlierFiles::Outcome endOutcome_ = util::EarlierFiles::Outcome::OPEN;
  std::string endRestoredText_;
  std::unique_ptr<LatencyTracker> latency_;
  std::unique_ptr<quorvex::Vio> vio_;
  // The engine's internal face while it exists: cleared before the engine is
  // destroyed, read by getVio() from any thread.
  std::atomic<api::InternalAPI *> api_{nullptr};
  std::unique_ptr<RecordDispatch> dispatch_;
  std::shared_ptr<odometry::InputI> source_;
  int auxiliaryFrameCounter_ = 1;
  std::unique_ptr<odometry::InputChain> chain_;
  std::shared_ptr<std::vector<int>> cameras_;
  std::unique_ptr<util::Statistics> statistics_;
  ReplayPacer pacer_;
  // Records in flight: one more than the queue holds jobs, so the record
  // being read never belongs to an unfinished job.
  std::vector<odometry::InputRecord> records_;
  std::vector<char> recordFeeds_;
  std::size_t nextRecord_ = 0;
  // The engine's output processor while the engine exists (it outlives every
  // callback it runs): a replay destroyed in its own callback releases that
  // delivery thread.
  api::OutputProcessor *outputs_ = nullptr;
  std::mutex endMutex_;
  std::condition_variable endChanged_;
  bool ended_ = false;
  // The end has run its steps; the engine is gone and the ender's caller
  // has given its word on the files (see finishEnd).
  bool endDone_ = false;
  bool engineGone_ = false;
  bool verdictGiven_ = false;
  std::mutex enderMutex_;
  std::thread ender_;
  std::mutex errorMutex_;
  // The first error, until it is raised.
  std::exception_ptr error_;
  bool failed_ = false;
  bool errorRaised_ = false;
  // What the end of a failed run did with its files, for the error raised.
  std::string endNote_;
  // Held by releaseRun and by a closer that uses the queue.
  std::mutex releaseMutex_;
  bool released_ = false;
};

}  // namespace replay
