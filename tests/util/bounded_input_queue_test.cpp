/*
 * Drives the queue with a numbered stream, so a lost, repeated or reordered item shows as a wrong
 * number. The queue calls the producer callback to fill pooled items and hands them out as shared
 * pointers. With capacity 0 the producer runs on the consumer's thread; with a larger one it runs
 * on another.
 */
#include "util/bounded_input_queue.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

// A stream of the numbers 0 .. count - 1; items past the end read -1.
struct Counter {
  explicit Counter(int count) : count(count) {}
  int count;
  std::atomic<int> produced{0};
  std::atomic<bool> onOtherThread{false};
  // Taken at construction, so a Counter must be built on the thread that consumes the queue.
  std::thread::id caller = std::this_thread::get_id();

  // The callbacks keep `this`, so the Counter must outlive the queue; declaring it first in each
  // test ensures that.
  util::BoundedInputQueue<int> queue(int capacity) {
    return util::BoundedInputQueue<int>(
        capacity,
        [this](int &item) {
          if (std::this_thread::get_id() != caller) onOtherThread = true;
          // The item is left untouched at the end of the stream, so the -1 comes from the last
          // callback.
          if (produced >= count) return false;
          item = produced++;
          return true;
        },
        "counter", [] { return std::make_unique<int>(0); }, [](int &item) { item = -1; });
  }
};

}  // namespace

TEST(BoundedInputQueue, DeliversTheStreamInOrderThenEmptyItems) {
  for (const int capacity : {0, 1, 4}) {
    Counter counter(7);
    util::BoundedInputQueue<int> queue = counter.queue(capacity);
    std::vector<int> seen;
    for (int i = 0; i < 10; ++i) seen.push_back(*queue.next());
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, -1, -1, -1})) << capacity;
    EXPECT_EQ(counter.onOtherThread.load(), capacity > 0) << capacity;
  }
}

TEST(BoundedInputQueue, ProducesAheadOnlyUpToItsCapacity) {
  Counter counter(1000);
  util::BoundedInputQueue<int> queue = counter.queue(4);
  EXPECT_EQ(*queue.next(), 0);
  // Four slots filled, then the one refilled after handing out item 0.
  for (int i = 0; i < 200 && counter.produced < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Gives a producer that ignores the limit time to overshoot 5.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(counter.produced.load(), 5);

  Counter synchronous(1000);
  util::BoundedInputQueue<int> inline_ = synchronous.queue(0);
  inline_.next();
  EXPECT_EQ(synchronous.produced.load(), 2);  // one frame ahead
}

TEST(BoundedInputQueue, HeldItemsExhaustThePool) {
  Counter counter(1000);
  util::BoundedInputQueue<int> queue = counter.queue(0);
  std::vector<std::shared_ptr<int>> held;
  std::string error;
  // The bound of 200 ends the loop if the pool never runs out.
  while (error.empty() && held.size() < 200) {
    error = quorvex_test::errorOf([&] { held.push_back(queue.next()); });
  }
  EXPECT_EQ(error, "Quorvex error: Allocator `counter` reached max capacity: 100.");
  EXPECT_EQ(held.size(), 99u);  // the last pooled item sits in the queue's slot
  // Copied before `clear` gives the items back. Items 0 to 98 are held, so `last` is 98 and 99
  // comes next.
  const int last = *held.back();
  held.clear();
  // Nothing was lost: the stream goes on where it stopped.
  EXPECT_EQ(*queue.next(), last + 1);
}

TEST(BoundedInputQueue, AnErrorOfTheProducerReachesTheConsumer) {
  for (const int capacity : {0, 4}) {
    int calls = 0;
    util::BoundedInputQueue<int> queue(
        capacity,
        [&calls](int &item) {
          // The error takes the place of item 2, and the queue stays usable: the third call
          // delivers 3.
          if (++calls == 2) throw std::runtime_error("bad frame");
          item = calls;
          return true;
        },
        "failing", [] { return std::make_unique<int>(0); }, [](int &item) { item = -1; });
    EXPECT_EQ(*queue.next(), 1);
    EXPECT_EQ(quorvex_test::errorOf([&] { queue.next(); }), "bad frame");
    EXPECT_EQ(*queue.next(), 3);
  }
}
