#include "util/thread_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/bounded_processing_queue.hpp"

#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;

using quorvex_test::errorOf;

// A gate that jobs wait on until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST(ThreadPool, OneWorkerKeepsOrder) {
  auto pool = util::createThreadPool(1);
  std::vector<int> order;
  std::vector<util::Future> futures;
  for (int i = 1; i <= 50; ++i)
    futures.push_back(pool->enqueue([&order, i] { order.push_back(i); }));
  futures.back().wait();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i + 1);
  // Waiting again, and on earlier futures, returns at once.
  futures.back().wait();
  futures.front().wait();
}

TEST(ThreadPool, ManyWorkersAndManyWaiters) {
  auto pool = util::createThreadPool(4);
  std::atomic<int> sum{0};
  std::vector<util::Future> futures;
  for (int i = 0; i < 200; ++i) futures.push_back(pool->enqueue([&sum, i] { sum += i; }));
  for (auto &f : futures) f.wait();
  EXPECT_EQ(sum.load(), 199 * 200 / 2);

  // Two threads wait on one future at once.
  Gate gate;
  util::Future future = pool->enqueue([&] { gate.wait(); });
  std::atomic<int> woken{0};
  std::thread a([&] {
    future.wait();
    ++woken;
  });
  std::thread b([&] {
    future.wait();
    ++woken;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken.load(), 0);
  gate.release();
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 2);
}

TEST(ThreadPool, JobThatEnqueuesAJob) {
  auto pool = util::createThreadPool(1);
  std::atomic<bool> innerRan{false};
  util::Future inner;
  pool->enqueue([&] { inner = pool->enqueue([&] { innerRan = true; }); }).wait();
  inner.wait();
  EXPECT_TRUE(innerRan.load());
}

TEST(ThreadPool, JobErrorsReachTheirFutures) {
  auto pool = util::createThreadPool(1);
  util::Future failing = pool->enqueue([] { throw std::runtime_error("Quorvex error: boom"); });
  util::Future empty = pool->enqueue(std::function<void()>());
  std::atomic<bool> laterRan{false};
  util::Future later = pool->enqueue([&] { laterRan = true; });
  EXPECT_EQ(errorOf([&] { failing.wait(); }), "Quorvex error: boom");
  // Every waiter sees the error.
  EXPECT_EQ(errorOf([&] { failing.wait(); }), "Quorvex error: boom");
  EXPECT_THROW(empty.wait(), std::bad_function_call);
  // The worker goes on with the next job.
  later.wait();
  EXPECT_TRUE(laterRan.load());
}

// The answer of a wait on the future from another thread ("" when the job
// completed, else its error); none when there was none within 10 s. A waiter
// never answered waits for good: it is left behind, detached, holding its
// own references.
std::optional<std::string> answerWithin10s(const util::Future &future) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable given;
    std::optional<std::string> error;
  };
  auto answer = std::make_shared<Answer>();
  std::thread waiter([future, answer] {
    std::string error = errorOf([&] { future.wait(); });
    std::lock_guard<std::mutex> lock(answer->mutex);
    answer->error = std::move(error);
    answer->given.notify_all();
  });
  std::unique_lock<std::mutex> lock(answer->mutex);
  if (!answer->given.wait_for(lock, 10s, [&] { return answer->error.has_value(); })) {
    waiter.detach();
    return std::nullopt;
  }
  lock.unlock();
  waiter.join();
  return answer->error;
}

// However a job ends (also by ending its worker's thread, as a call into a
// Python interpreter that shuts down does), its waiters are answered, and so
// are those of a job queued after it.
TEST(ThreadPool, EveryWaiterIsAnsweredHoweverTheJobEnds) {
  const std::string threadEnded =
      "Quorvex error: the \"pool worker\" thread was ended while it ran";
  struct Case {
    const char *name;
    std::function<void()> job;
    std::string error;
    // Of the job queued after it.
    std::string laterError;
  };
  const std::vector<Case> cases = {
      {"completes", [] {}, "", ""},
      {"throws", [] { throw std::runtime_error("Quorvex error: boom"); }, "Quorvex error: boom",
       ""},
      // The only worker is gone: the later job fails instead of waiting.
      {"ends its thread", [] { pthread_exit(nullptr); }, threadEnded, threadEnded},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<util::Processor> pool = util::createThreadPool(1);
    const util::Future future = pool->enqueue(c.job);
    const util::Future later = pool->enqueue([] {});
    std::optional<std::string> answer = answerWithin10s(future);
    std::optional<std::string> laterAnswer;
    if (answer) laterAnswer = answerWithin10s(later);
    if (!laterAnswer) {
      ADD_FAILURE() << "a waiter of " << (answer ? "the later job" : "the job")
                    << " got no answer within 10 s: a worker ended, or went on, holding a job "
                       "it never answered";
      // Left behind: destroying it could wait for good on the worker that was lost.
      pool.release();
      continue;
    }
    EXPECT_THAT(*answer, testing::StartsWith(c.error));
    EXPECT_EQ(answer->empty(), c.error.empty()) << *answer;
    EXPECT_THAT(*laterAnswer, testing::StartsWith(c.laterError));
    EXPECT_EQ(laterAnswer->empty(), c.laterError.empty()) << *laterAnswer;
  }
}

TEST(ThreadPool, UnobservedJobErrorIsReported) {
  testing::internal::CaptureStderr();
  {
    auto pool = util::createThreadPool(1);
    pool->enqueue([] { throw std::runtime_error("Quorvex error: lost line"); });
    // Once the next job has run, the failed one's state is gone.
    pool->enqueue([] {}).wait();
  }
  EXPECT_THAT(
      testing::internal::GetCapturedStderr(),
      testing::HasSubstr("Quorvex ERROR: a background job failed: Quorvex error: lost line"));
}

TEST(ThreadPool, DestructionFinishesTheRunningJobAndFailsTheQueuedOnes) {
  Gate gate;
  std::atomic<bool> started{false}, finished{false}, queuedRan{false};
  util::Future running, queued;
  std::thread destroyer;
  {
    auto pool = util::createThreadPool(1);
    running = pool->enqueue([&] {
      started = true;
      gate.wait();
      std::this_thread::sleep_for(10ms);
      finished = true;
    });
    queued = pool->enqueue([&] { queuedRan = true; });
    while (!started) std::this_thread::yield();
    destroyer = std::thread([&] {
      std::this_thread::sleep_for(20ms);
      gate.release();
    });
  }
  destroyer.join();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(queuedRan.load());
  running.wait();
  EXPECT_THAT(errorOf([&] { queued.wait(); }), testing::StartsWith("Quorvex error: job discarded"));
}

TEST(ThreadPool, ZeroThreadsAndImmediateDestruction) {
  util::Future never;
  {
    auto pool = util::createThreadPool(0);
    never = pool->enqueue([] {});
  }
  EXPECT_THROW(never.wait(), std::runtime_error);
  for (int i = 0; i < 20; ++i) util::createThreadPool(3);
}

TEST(ThreadPool, JobThatDestroysItsOwnPool) {
  testing::internal::CaptureStderr();
  std::unique_ptr<util::Processor> pool = util::createThreadPool(1);
  util::Processor *raw = pool.get();
  std::atomic<bool> after{false};
  util::Future future = raw->enqueue([&] {
    pool.reset();
    after = true;
  });
  future.wait();
  EXPECT_TRUE(after.load());
  EXPECT_EQ(pool, nullptr);
  // Give the detached worker time to leave its loop.
  std::this_thread::sleep_for(20ms);
  EXPECT_THAT(
      testing::internal::GetCapturedStderr(),
      testing::HasSubstr("Quorvex ERROR: a thread pool was destroyed from one of its own jobs"));
}

TEST(BoundedProcessingQueue, RunsInOrderAndBoundsTheJobsInFlight) {
  util::BoundedProcessingQueue queue(2, "testQueue");
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inFlight{0}, maxInFlight{0};
  for (int i = 0; i < 20; ++i) {
    ++inFlight;
    maxInFlight = std::max(maxInFlight.load(), inFlight.load());
    queue.enqueue(
        [&, i] {
          std::this_thread::sleep_for(1ms);
          std::lock_guard<std::mutex> lock(mutex);
          order.push_back(i);
          --inFlight;
        },
        false);
  }
  // A barrier: every earlier job has run.
  queue.enqueue([] {}, true);
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
  EXPECT_LE(maxInFlight.load(), 3);  // two slots plus the one being submitted
}

TEST(BoundedProcessingQueue, NamesItsWorkerAndHandsErrorsToTheSubmitter) {
  util::BoundedProcessingQueue queue(1, "a-very-long-queue-name");
  std::string name;
  queue.enqueue(
      [&] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
        name = buffer;
      },
      true);
  EXPECT_EQ(name, "a-very-long-que");

  EXPECT_EQ(
      errorOf([&] { queue.enqueue([] { throw std::runtime_error("Quorvex error: a"); }, true); }),
      "Quorvex error: a");
  // An error nobody waited for reaches the submitter that reuses its slot.
  queue.enqueue([] { throw std::runtime_error("Quorvex error: b"); }, false);
  EXPECT_EQ(errorOf([&] { queue.enqueue([] {}, false); }), "Quorvex error: b");
  queue.enqueue([] {}, true);
}

TEST(BoundedProcessingQueue, CapacityZeroRunsOnTheCaller) {
  util::BoundedProcessingQueue queue(0, "inline");
  std::thread::id ran;
  queue.enqueue([&] { ran = std::this_thread::get_id(); }, false);
  EXPECT_EQ(ran, std::this_thread::get_id());
  EXPECT_THROW(util::BoundedProcessingQueue(-1, "bad"), std::runtime_error);
}

TEST(BoundedProcessingQueue, DestructionWaitsForQueuedJobs) {
  std::atomic<int> done{0};
  {
    util::BoundedProcessingQueue queue(4, "drain");
    for (int i = 0; i < 4; ++i) {
      queue.enqueue(
          [&] {
            std::this_thread::sleep_for(5ms);
            ++done;
          },
          false);
    }
  }
  EXPECT_EQ(done.load(), 4);
}

}  // namespace
