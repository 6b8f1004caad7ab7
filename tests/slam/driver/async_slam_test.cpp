/*
 * Runs the asynchronous SLAM front end against a fake driver and checks what reaches the caller,
 * both with a worker thread and with the work done inside push. A Fixture holds the parameters, a
 * Log and the front end; its factory notes how the driver was made and gives it the address of the
 * Log. Tests set their switches before create, push frames and read results or errors through the
 * returned handles. The Log has no lock, so its plain fields are read after a result has arrived
 * or the front end is gone. The last test uses a factory that throws instead.
 */
#include "slam/driver/async_slam.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/debug/debug_publisher.hpp"
#include "slam/driver/sync_slam.hpp"
#include "support/test_support.hpp"
#include "util/save_failure.hpp"

namespace async_slam_test {
namespace {

// What the fake drivers saw, shared with the test.
struct Log {
  std::atomic<int> created{0};
  std::thread::id creatorThread;
  slam::DebugPublisher *publisher = nullptr;
  std::vector<int> processed;
  // The tests push frame numbers from 0 upwards, so -1 matches none and leaves the switch off. The
  // same holds for blockOn.
  int failOn = -1;
  // The driver waits for this before processing frame `blockOn`.
  int blockOn = -1;
  // Has to be given a valid state before the blocking frame is pushed, as waiting on an empty
  // future is undefined.
  std::shared_future<void> release;
  // A promise can be fulfilled once, so the blocking frame may be processed a single time per Log.
  std::promise<void> blocked;
};

class FakeSyncSlam : public slam::SyncSlam {
 public:
  explicit FakeSyncSlam(Log *log) : log(log) {}
  bool process(const slam::Slam::Input &input, slam::Slam::Result &result) override {
    if (input.frameNumber == log->blockOn) {
      // Signals before waiting, so the test knows that the worker is inside process and has taken
      // the frame off the queue.
      log->blocked.set_value();
      log->release.wait();
    }
    // Throws before the frame is noted, so a failed frame does not appear in processed.
    if (input.frameNumber == log->failOn) throw std::runtime_error("Quorvex error: boom");
    log->processed.push_back(input.frameNumber);
    // Sets the list to exactly one fresh key frame whatever the result held before, which matters
    // when a result object is used again.
    result.keyFrames.assign(1, {});
    result.keyFrames[0].frameNumber = input.frameNumber;
    return true;
  }
  // Not owned; the Log has to outlive the driver.
  Log *log;
};

// Members are destroyed in reverse order, so the front end goes before the Log and the parameters.
// Moving slam above log would let a worker that is still running write to a destroyed Log.
struct Fixture {
  odometry::Parameters parameters;
  Log log;
  std::unique_ptr<slam::Slam> slam;

  explicit Fixture(bool thread) { parameters.slam.slamThreadEnabled = thread; }
  // The factory runs at the first push, not here. It captures this, so the Fixture must stay at
  // its address while the front end exists.
  void create() {
    slam = slam::createAsyncSlam(parameters, nullptr,
                                 [this](const odometry::Parameters &, const slam::Slam::Input &,
                                        api::OutputProcessor *, slam::DebugPublisher *publisher) {
                                   ++log.created;
                                   log.creatorThread = std::this_thread::get_id();
                                   log.publisher = publisher;
                                   return std::make_unique<FakeSyncSlam>(&log);
                                 });
  }
  std::shared_ptr<slam::Slam::AsyncResult> push(int frame) {
    auto input = std::make_shared<slam::Slam::Input>();
    input->frameNumber = frame;
    return slam->push(input);
  }
};

// Blocks until the frame is done. An error from processing is thrown again here, and a result
// without key frames throws through at.
int frameOf(const std::shared_ptr<slam::Slam::AsyncResult> &handle) {
  return handle->future.get()->keyFrames.at(0).frameNumber;
}

TEST(AsyncSlamTest, ResultsInPushOrderWithAndWithoutTheThread) {
  for (bool thread : {false, true}) {
    Fixture f(thread);
    slam::DebugPublisher first, second;
    f.create();
    // Has to come before the first push, since the driver made there takes the publisher that is
    // set at that moment.
    f.slam->setDebugPublisher(&first);
    std::vector<std::shared_ptr<slam::Slam::AsyncResult>> handles;
    for (int frame = 1; frame <= 4; ++frame) {
      handles.push_back(f.push(frame));
      if (!thread) {
        // A wait of zero seconds just polls: without the thread, the result has to be ready when
        // push returns.
        EXPECT_EQ(handles.back()->future.wait_for(std::chrono::seconds(0)),
                  std::future_status::ready);
      }
    }
    for (int frame = 1; frame <= 4; ++frame) EXPECT_EQ(frameOf(handles[frame - 1]), frame);
    // Taken by the driver made on the first input; later changes do not reach it.
    f.slam->setDebugPublisher(&second);
    EXPECT_EQ(frameOf(f.push(5)), 5);
    EXPECT_EQ(f.log.created, 1);
    EXPECT_EQ(f.log.publisher, &first);
    // The driver is made on the caller's thread exactly when there is no worker.
    EXPECT_EQ(f.log.creatorThread == std::this_thread::get_id(), !thread);
  }
}

TEST(AsyncSlamTest, ProcessingErrorsReachTheirInput) {
  // On the worker: through the handle, and the next input still runs.
  Fixture threaded(true);
  threaded.log.failOn = 2;
  threaded.create();
  auto one = threaded.push(1);
  auto two = threaded.push(2);
  auto three = threaded.push(3);
  EXPECT_EQ(frameOf(one), 1);
  EXPECT_EQ(quorvex_test::errorOf([&] { two->future.get(); }), "Quorvex error: boom");
  EXPECT_EQ(frameOf(three), 3);

  // On the caller's thread: out of push.
  Fixture direct(false);
  direct.log.failOn = 1;
  direct.create();
  EXPECT_EQ(quorvex_test::errorOf([&] { direct.push(1); }), "Quorvex error: boom");
  EXPECT_EQ(frameOf(direct.push(2)), 2);
}

TEST(AsyncSlamTest, HandleStoreCapacity) {
  for (bool thread : {false, true}) {
    Fixture f(thread);
    f.create();
    std::vector<std::shared_ptr<slam::Slam::AsyncResult>> held;
    // Holding the handles keeps their places in the store taken, so after frames 0 to 99 the next
    // push finds no room, even if all frames are done.
    for (int frame = 0; frame < 100; ++frame) held.push_back(f.push(frame));
    EXPECT_EQ(quorvex_test::errorOf([&] { f.push(100); }),
              "Quorvex error: Allocator `SLAM async result store` reached max capacity: 100.");
    for (int frame = 0; frame < 100; ++frame) EXPECT_EQ(frameOf(held[frame]), frame);
    // The refused input never reached the driver; a released handle is reused.
    held.erase(held.begin());
    EXPECT_EQ(frameOf(f.push(101)), 101);
    // Frames 0 to 99 and frame 101 make 101 entries; the refused frame 100 is not among them.
    EXPECT_EQ(f.log.processed.size(), 101u);
    EXPECT_EQ(f.log.processed.back(), 101);
  }
}

TEST(AsyncSlamTest, StopLeavesQueuedInputsUnprocessed) {
  Fixture f(true);
  std::promise<void> release;
  f.log.blockOn = 1;
  f.log.release = release.get_future().share();
  f.create();
  auto one = f.push(1);
  // Without this wait the stop could come before frame 1 is taken up, and frame 1 would then fail
  // like the queued ones.
  f.log.blocked.get_future().wait();
  auto two = f.push(2);
  auto three = f.push(3);
  // Destroying the front end waits for the frame in progress, so the release has to come from
  // another thread. The delay lets the stop begin while frame 1 is still held, so that frames 2
  // and 3 stay queued.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.set_value();
  });
  f.slam.reset();
  releaser.join();
  EXPECT_EQ(frameOf(one), 1);
  // The handles outlive the front end, and their futures end with an error instead of blocking for
  // ever.
  for (auto *queued : {&two, &three}) {
    EXPECT_EQ(quorvex_test::errorOf([&] { (*queued)->future.get(); }),
              "Quorvex error: SLAM stopped before processing the input");
  }
  EXPECT_EQ(f.log.processed, std::vector<int>({1}));
}

TEST(AsyncSlamTest, CpuListIsRefusedAtConstruction) {
  Fixture f(true);
  f.parameters.slam.slamThreadCpuAffinity = "0";
  // The refusal comes from create itself, before any input is pushed.
  EXPECT_THAT(quorvex_test::errorOf([&] { f.create(); }), testing::StartsWith("Quorvex error: x:"));
  // Without the thread the list is not used.
  Fixture direct(false);
  direct.parameters.slam.slamThreadCpuAffinity = "0";
  direct.create();
  EXPECT_EQ(frameOf(direct.push(1)), 1);
}

// A run whose SLAM got no input made no map: the map and key-frame export
// the settings name are reported as not saved, never skipped in silence.
TEST(AsyncSlamTest, NamedFilesAreReportedNotSavedWhenNoInputCame) {
  for (const bool input : {false, true}) {
    SCOPED_TRACE(input ? "with an input" : "without input");
    Fixture f(true);
    f.parameters.slam.mapSavePath = "/tmp/m.bin";
    f.parameters.slam.keyframeJsonPath = "/tmp/k.json";
    // Has to exist before the front end is destroyed, as the failed saves are reported during the
    // reset below.
    util::SaveFailureCollector collector;
    f.create();
    // Waiting for the result makes sure that the driver was made before the stop. The fake saves
    // nothing and reports nothing, so an empty collector shows that the front end adds no report
    // of its own.
    if (input) frameOf(f.push(1));
    f.slam.reset();
    if (input) {
      EXPECT_TRUE(collector.empty());
    } else {
      // Both failures arrive in one message, the map first, joined by a semicolon.
      EXPECT_EQ(std::string(collector.error().what()),
                "Quorvex error: saving the map to /tmp/m.bin failed: SLAM got no input, so no "
                "map was made; exporting the key frames to /tmp/k.json failed: SLAM got no "
                "input, so no map was made");
    }
  }
}

// SLAM that could not be made for the first input (a map load refused)
// fails that input; no save was due, so none is reported as failed.
TEST(AsyncSlamTest, SlamThatCouldNotBeMadeReportsNoFailedSave) {
  for (const bool thread : {false, true}) {
    SCOPED_TRACE(thread ? "on the worker" : "on the caller's thread");
    odometry::Parameters parameters;
    parameters.slam.slamThreadEnabled = thread;
    parameters.slam.mapSavePath = "/tmp/m.bin";
    util::SaveFailureCollector collector;
    std::unique_ptr<slam::Slam> slam = slam::createAsyncSlam(
        parameters, nullptr,
        [](const odometry::Parameters &, const slam::Slam::Input &, api::OutputProcessor *,
           slam::DebugPublisher *) -> std::unique_ptr<slam::SyncSlam> {
          throw std::runtime_error("Quorvex error: the map m.bin is not a map");
        });
    // Push and get share one lambda because the error leaves from push without the worker and from
    // the future with it.
    const std::string error = quorvex_test::errorOf(
        [&] { slam->push(std::make_shared<slam::Slam::Input>())->future.get(); });
    EXPECT_EQ(error, "Quorvex error: the map m.bin is not a map");
    // The capture covers the destruction alone, where a report about an unsaved map would be
    // written.
    testing::internal::CaptureStderr();
    slam.reset();
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged, "");
    EXPECT_TRUE(collector.empty()) << collector.error().what();
  }
}

}  // namespace
}  // namespace async_slam_test
