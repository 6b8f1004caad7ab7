// The synchroniser across threads. Waits have generous timeouts; nothing
// asserts on timing.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/sync/sample_sync.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/image/frame.hpp"

namespace {

using odometry::SampleSync;
using odometry::SyncedSample;
using namespace std::chrono_literals;

// Bounds a failing wait; a passing test goes on as soon as its condition holds.
constexpr auto TIMEOUT = 20s;

// The value fields are left alone, as these tests depend on times and threads.
odometry::ImuSample imuAt(double t) {
  odometry::ImuSample sample;
  sample.time = t;
  return sample;
}

// Both times are equal, as for a frame on which no time shift has been applied.
std::shared_ptr<tracker::FrameSet> frameAt(double t) {
  auto frameSet = std::make_shared<tracker::FrameSet>();
  frameSet->time = t;
  frameSet->inputTime = t;
  return frameSet;
}

// Polls until the condition holds; false after the timeout.
template <typename Condition>
bool eventually(Condition condition) {
  // A steady clock, so that a change of the system time can neither cut the wait short nor stretch
  // it. The condition is tested before the deadline, so it is checked at least once.
  const auto end = std::chrono::steady_clock::now() + TIMEOUT;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// No samples are added, so the task has to run without a release to carry it: on "vio" when that
// thread exists, otherwise on the caller.
TEST(SampleSyncThreads, TaskRunsOnTheReleasingThreadWithNothingReady) {
  for (bool vioThread : {true, false}) {
    SCOPED_TRACE(vioThread);
    odometry::Parameters parameters;
    parameters.odometry.vioThread = vioThread;
    std::atomic<int> releases{0};
    auto sync = SampleSync::create(parameters, [&](SyncedSample &, const auto &, const auto &) {
      ++releases;
      return true;
    });
    std::thread::id ranOn;
    // The last argument makes the call wait for the task. Without that, `ranOn` would be read
    // while another thread might be writing it.
    sync->runOnWorker([&] { ranOn = std::this_thread::get_id(); }, true);
    EXPECT_EQ(ranOn != std::this_thread::get_id(), vioThread);
    EXPECT_EQ(releases, 0);
  }
}

// Two frames fill the queue, and with no IMU sample nothing can be released to make room. Blocking
// the third would last forever, so it is dropped with a warning.
TEST(SampleSyncThreads, BlockingFrameInputWithoutImuDropsInsteadOfHanging) {
  odometry::Parameters parameters;
  parameters.odometry.blockingFrameInput = true;
  parameters.odometry.frameQueueLength = 2;
  auto sync = SampleSync::create(parameters,
                                 [](SyncedSample &, const auto &, const auto &) { return true; });
  sync->addFrameSet(frameAt(1));
  sync->addFrameSet(frameAt(2));
  // Opened before the producer starts and read after it has finished, so the warning falls inside
  // the capture.
  testing::internal::CaptureStderr();
  auto producer = std::async(std::launch::async, [&] { sync->addFrameSet(frameAt(3)); });
  ASSERT_EQ(producer.wait_for(TIMEOUT), std::future_status::ready);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: dropping frame instead of blocking to avoid deadlock\n");
}

TEST(SampleSyncThreads, DestructorFreesABlockedProducerAndJoins) {
  odometry::Parameters parameters;
  parameters.odometry.blockingFrameInput = true;
  parameters.odometry.frameQueueLength = 1;
  // Lets IMU samples reach the callback without frames, which keeps the single frame slot
  // occupied.
  parameters.odometry.useVisualUpdates = false;
  std::atomic<bool> inCallback{false};
  std::atomic<bool> letGo{false};
  auto sync = std::unique_ptr<SampleSync>(
      SampleSync::create(parameters, [&](SyncedSample &, const auto &, const auto &) {
        // Tells the test that "vio" is now inside the callback, where it stays until `letGo` is
        // set or the timeout passes.
        inCallback = true;
        eventually([&] { return letGo.load(); });
        return true;
      }));
  // "vio" holds the first sample in the callback while two more wait: the
  // synchroniser is ready but makes no progress.
  sync->addImu(imuAt(0.00));
  sync->addImu(imuAt(0.01));
  // Without this wait, the samples below could be added before the first one is held in the
  // callback.
  ASSERT_TRUE(eventually([&] { return inCallback.load(); }));
  sync->addImu(imuAt(0.02));
  sync->addImu(imuAt(0.03));
  // Fills the queue of length 1, so the producer's frame at 2 s has to block.
  sync->addFrameSet(frameAt(1));
  testing::internal::CaptureStderr();
  std::atomic<bool> producerStarted{false};
  // The producer calls through its own pointer: the destroyer resets `sync`.
  SampleSync *const raw = sync.get();
  auto producer = std::async(std::launch::async, [&] {
    producerStarted = true;
    raw->addFrameSet(frameAt(2));
  });
  ASSERT_TRUE(eventually([&] { return producerStarted.load(); }));
  // Still blocked after 50 ms. A producer that is slow to start times out here too, so load on the
  // machine cannot fail this check.
  EXPECT_EQ(producer.wait_for(50ms), std::future_status::timeout);
  // Needs a thread of its own: destruction joins "vio", which cannot finish before `letGo` is set
  // below.
  auto destroyer = std::async(std::launch::async, [&] { sync.reset(); });
  // The stop flag frees the producer while "vio" is still busy.
  ASSERT_EQ(producer.wait_for(TIMEOUT), std::future_status::ready);
  // Set after the producer has returned, which shows that it was freed by the shutdown and not by
  // progress in the callback.
  letGo = true;
  ASSERT_EQ(destroyer.wait_for(TIMEOUT), std::future_status::ready);
  // Ends the capture and ignores its text, as warnings are not what is tested here.
  testing::internal::GetCapturedStderr();
}

TEST(SampleSyncThreads, CallbackErrorReachesTheNextInputCall) {
  odometry::Parameters parameters;
  parameters.odometry.useVisualUpdates = false;
  auto sync =
      SampleSync::create(parameters, [](SyncedSample &, const auto &, const auto &) -> bool {
        throw std::runtime_error("Quorvex error: back end failed");
      });
  sync->addImu(imuAt(0.00));
  sync->addImu(imuAt(0.01));
  std::string error;
  // The callback fails on "vio" at an unknown moment, so input is repeated until a call raises the
  // error. Calls made before that succeed and return an empty text.
  ASSERT_TRUE(eventually([&] {
    error = quorvex_test::errorOf([&] { sync->addHeading(0.02, 1.0f); });
    return !error.empty();
  }));
  EXPECT_EQ(error, "Quorvex error: back end failed");
  // Every later input call, from any thread, raises it again.
  auto other = std::async(std::launch::async, [&] {
    return quorvex_test::errorOf([&] { sync->addFrameSet(frameAt(1)); });
  });
  EXPECT_EQ(other.get(), "Quorvex error: back end failed");
  // A waiting task must raise the error too; the thread that would run it has stopped, so waiting
  // for it would hang.
  EXPECT_EQ(quorvex_test::errorOf([&] { sync->runOnWorker([] {}, true); }),
            "Quorvex error: back end failed");
  // Handed on: nothing more to report at destruction.
  testing::internal::CaptureStderr();
  sync.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SampleSyncThreads, CallbackErrorNeverHandedOnIsReportedAtDestruction) {
  odometry::Parameters parameters;
  parameters.odometry.useVisualUpdates = false;
  std::atomic<bool> threw{false};
  auto sync =
      SampleSync::create(parameters, [&](SyncedSample &, const auto &, const auto &) -> bool {
        threw = true;
        throw std::runtime_error("Quorvex error: back end failed");
      });
  sync->addImu(imuAt(0.00));
  sync->addImu(imuAt(0.01));
  // Shows that the callback was entered. No input call may come between this and the reset, as it
  // could take the error and leave nothing to report.
  ASSERT_TRUE(eventually([&] { return threw.load(); }));
  testing::internal::CaptureStderr();
  // Joins the thread before reporting, so the error is found even if it was still being thrown
  // when `threw` became true.
  sync.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex ERROR: The \"vio\" thread stopped on an error: Quorvex error: back end "
            "failed\n");
}

// Here the error does not stick as it does with the worker: the call that caused the release
// raises it, and later calls work again.
TEST(SampleSyncThreads, WithoutTheWorkerTheErrorReachesTheCallerOfAddImu) {
  odometry::Parameters parameters;
  parameters.odometry.vioThread = false;
  parameters.odometry.useVisualUpdates = false;
  bool fail = true;
  std::vector<double> released;
  auto sync = SampleSync::create(parameters, [&](SyncedSample &s, const auto &, const auto &) {
    if (fail) throw std::runtime_error("Quorvex error: back end failed");
    released.push_back(s.imu.time);
    return true;
  });
  // Does not throw: a lone sample is not released, so the callback has not run yet.
  sync->addImu(imuAt(0.00));
  EXPECT_EQ(quorvex_test::errorOf([&] { sync->addImu(imuAt(0.01)); }),
            "Quorvex error: back end failed");
  fail = false;
  sync->addImu(imuAt(0.02));
  // The sample at 0 s was used up by the failed release and is not offered again. The one at 0.01
  // s was queued before the error and leaves once a newer one comes.
  EXPECT_EQ(released, std::vector<double>{0.01});
}

// Without the worker, threads that add IMU samples at once take turns
// releasing: the callback never runs twice at the same time.
TEST(SampleSyncThreads, ConcurrentImuInputWithoutTheWorkerReleasesOneAtATime) {
  odometry::Parameters parameters;
  parameters.odometry.vioThread = false;
  parameters.odometry.useVisualUpdates = false;
  // More than the 4000 poses fed in total, so none is dropped for lack of room.
  parameters.odometry.poseQueueLength = 10000;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> releases{0};
  std::atomic<int> poses{0};
  auto sync =
      SampleSync::create(parameters, [&](SyncedSample &, const auto &released, const auto &) {
        // A count above 1 means that a second thread entered before the first had left. The yield
        // below widens the gap in which that could show.
        if (++inside > 1) overlapped = true;
        poses += static_cast<int>(released.size());
        std::this_thread::yield();
        --inside;
        ++releases;
        return true;
      });
  constexpr int PER_THREAD = 2000;
  auto feed = [&](int offset) {
    for (int i = 0; i < PER_THREAD; ++i) {
      // Offset 0 gives the even milliseconds and offset 1 the odd ones, so the two threads never
      // add the same time.
      const double t = (2 * i + offset) * 0.001;
      slam::PoseSampleMaybeWgs pose;
      pose.time = t;
      sync->addPose(pose);
      sync->addImu(imuAt(t));
    }
  };
  auto a = std::async(std::launch::async, feed, 0);
  auto b = std::async(std::launch::async, feed, 1);
  // `get` also rethrows an exception from the feeding thread, which would otherwise go unnoticed.
  a.get();
  b.get();
  EXPECT_FALSE(overlapped);
  // The last of the 4000 samples has no newer one behind it and stays queued, which leaves 3999
  // releases whatever the interleaving.
  EXPECT_EQ(releases, 2 * PER_THREAD - 1);
  // How many poses go out depends on how the threads interleave, so no exact number is expected.
  EXPECT_GT(poses, 0);
}

}  // namespace
