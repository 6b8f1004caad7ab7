/*
 * Drives an OutputProcessor from its inputs to its outlets: the tests push pose outputs and mapper
 * tasks and check where each comes out, on a delivery thread, on the pushing thread or from the
 * polling queue. They cover what happens when a queue is full, when a callback is missing or
 * throws, and when the processor is destroyed. Callbacks record into Deliveries, on which the test
 * thread waits, and Latches hold a delivery thread inside a callback so that the queues fill in a
 * known way. The last test works on a BoundedOutputQueue directly.
 */
#include "api/output_processor.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <dirent.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/vio_output.hpp"
#include "parameters/parameter_reader.hpp"
#include "parameters/parameters.hpp"
#include "util/bounded_output_queue.hpp"

#include "support/test_support.hpp"

namespace output_processor_test {
namespace {

using api::MapperOutputTask;
using api::OutputProcessor;
using quorvex_test::errorOf;
using OutputPtr = std::shared_ptr<const quorvex::VioOutput>;
using MapperPtr = std::shared_ptr<const quorvex::mapping::MapperOutput>;

OutputPtr makeOutput(int tag) {
  auto output = std::make_shared<api::InternalAPI::Output>();
  output->tag = tag;
  return output;
}

// The mapper output is opaque here: a distinct non-null handle per id that is
// compared, never dereferenced.
int mapperAnchor[64];

// Aliasing constructor: the pointer shares ownership with an empty shared_ptr, so it is non-null
// but owns and deletes nothing. id must be 0 to 63, the size of mapperAnchor.
MapperPtr makeMapperOutput(int id) {
  return MapperPtr(std::shared_ptr<int>(),
                   reinterpret_cast<const quorvex::mapping::MapperOutput *>(&mapperAnchor[id]));
}

int mapperIdOf(const MapperPtr &output) {
  return static_cast<int>(reinterpret_cast<const int *>(output.get()) - mapperAnchor);
}

std::shared_ptr<MapperOutputTask> makeTask(int id, std::function<void()> onCompletion = {}) {
  return std::make_shared<MapperOutputTask>(makeMapperOutput(id), std::move(onCompletion));
}

std::string currentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Names of this process's threads that belong to output delivery.
std::multiset<std::string> outputThreadNames() {
  std::multiset<std::string> names;
  DIR *dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // A thread can end between readdir and this open; the read then fails, name stays empty and
    // the thread is not counted.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "allOutput" || name == "vioOutput" || name == "mapperOutput") names.insert(name);
  }
  closedir(dir);
  return names;
}

// A joined thread may linger in /proc for a moment after its join returned.
std::multiset<std::string> settledOutputThreadNames(const std::multiset<std::string> &expected) {
  std::multiset<std::string> names = outputThreadNames();
  // Gives up after 1000 tries with 1 ms sleeps and returns the last names seen, so a mismatch is
  // reported by the caller's comparison.
  for (int i = 0; i < 1000 && names != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    names = outputThreadNames();
  }
  return names;
}

// A one-shot gate.
class Latch {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns at once if the gate is already open, so it does not matter whether open() or wait()
  // comes first. The gate never closes again.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the callbacks saw, in delivery order ("v<tag>@thread", "m<id>@thread").
class Deliveries {
 public:
  void add(const std::string &item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(item);
    cv_.notify_all();
  }
  // Has no timeout, so count must be a number that will really arrive. More than count items also
  // end the wait.
  void waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return items_.size() >= count; });
  }
  std::vector<std::string> items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

// The table's column order is threaded, polling, separate, while create takes separate, threaded,
// polling; mixing them up still compiles, as all are bool.
struct ModeCase {
  bool threaded, polling, separate;
  std::multiset<std::string> threads;
  // Where a pushed pose output ends up: "queued", a thread name, or the
  // caller's own thread ("caller").
  std::string vioDelivery;
  // Where a mapper output is delivered.
  std::string mapperDelivery;
};

TEST(OutputProcessor, DeliveryModes) {
  // In these rows polling replaces the pose thread by a queue, leaving the mapper thread alone
  // even when separate is set. Without threads, callbacks run on the pushing thread, so no thread
  // is expected.
  const std::vector<ModeCase> cases = {
      {true, false, false, {"allOutput"}, "allOutput", "allOutput"},
      {true, false, true, {"mapperOutput", "vioOutput"}, "vioOutput", "mapperOutput"},
      {true, true, false, {"mapperOutput"}, "queued", "mapperOutput"},
      {true, true, true, {"mapperOutput"}, "queued", "mapperOutput"},
      {false, true, false, {}, "queued", "caller"},
      {false, false, true, {}, "caller", "caller"},
  };
  const std::string caller = currentThreadName();
  for (const ModeCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "threaded " << c.threaded << " polling " << c.polling
                                    << " separate " << c.separate);
    Deliveries deliveries;
    {
      auto processor = OutputProcessor::create(30, 4, true, c.separate, c.threaded, c.polling);
      EXPECT_EQ(settledOutputThreadNames(c.threads), c.threads);
      // With polling an output callback is refused with an error, so it is set in the other modes
      // alone.
      if (!c.polling) {
        processor->setOutputCallback([&](OutputPtr output) {
          deliveries.add("v" + std::to_string(output->tag) + "@" + currentThreadName());
        });
      }
      processor->setMapperCallback([&](MapperPtr output) {
        deliveries.add("m" + std::to_string(mapperIdOf(output)) + "@" + currentThreadName());
      });
      EXPECT_TRUE(processor->hasMapperCallback());
      processor->pushVioOutput(makeOutput(7));
      processor->pushMapperOutput(makeTask(3));
      const bool queued = c.vioDelivery == "queued";
      // A queued pose output does not reach Deliveries, so waiting for 2 would hang in the polling
      // modes.
      deliveries.waitFor(queued ? 1 : 2);
      std::vector<std::string> expected;
      auto where = [&](const std::string &w) { return w == "caller" ? caller : w; };
      if (!queued) expected.push_back("v7@" + where(c.vioDelivery));
      expected.push_back("m3@" + where(c.mapperDelivery));
      std::vector<std::string> seen = deliveries.items();
      // Two delivery threads finish in no fixed order, so both lists are sorted.
      std::sort(seen.begin(), seen.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(seen, expected);
      if (queued) {
        EXPECT_TRUE(processor->hasOutput());
        OutputPtr output = processor->getOutput();
        ASSERT_TRUE(output);
        EXPECT_EQ(output->tag, 7);
      }
      EXPECT_FALSE(processor->hasOutput());
      // getOutput does not wait: on an empty queue it returns null.
      EXPECT_FALSE(processor->getOutput());
    }
    EXPECT_TRUE(settledOutputThreadNames({}).empty());
  }
}

TEST(OutputProcessor, OutputsWithoutCallbackAreNotKept) {
  for (bool threaded : {true, false}) {
    auto processor = OutputProcessor::create(30, 4, true, false, threaded, false);
    bool completed = false;
    processor->pushVioOutput(makeOutput(1));
    // completed is a plain bool read right after the push, in threaded mode too: without a
    // callback the task is completed before pushMapperOutput returns.
    processor->pushMapperOutput(makeTask(1, [&] { completed = true; }));
    EXPECT_TRUE(completed);
    EXPECT_FALSE(processor->hasOutput());
    EXPECT_FALSE(processor->hasMapperCallback());
  }
}

TEST(OutputProcessor, CallbackRules) {
  {
    auto processor = OutputProcessor::create(30, 4, true, false, true, false);
    processor->setOutputCallback([](OutputPtr) {});
    // A single mapper output counts as processing even though no mapper callback is set, and it
    // locks both setters, not just the mapper one.
    processor->pushMapperOutput(makeTask(0));
    EXPECT_EQ(errorOf([&] { processor->setOutputCallback([](OutputPtr) {}); }),
              "Quorvex error: Output callback must be set before any processing.");
    EXPECT_EQ(errorOf([&] { processor->setMapperCallback([](MapperPtr) {}); }),
              "Quorvex error: Mapper callback must be set before any processing.");
  }
  {
    auto processor = OutputProcessor::create(30, 4, true, false, true, true);
    EXPECT_EQ(errorOf([&] { processor->setOutputCallback([](OutputPtr) {}); }),
              "Quorvex error: Output callback not supported with `outputPolling`");
    // errorOf gives an empty string when nothing is thrown: polling rules out the output callback
    // but not the mapper callback.
    EXPECT_EQ(errorOf([&] { processor->setMapperCallback([](MapperPtr) {}); }), "");
  }
}

TEST(OutputProcessor, QueueSizesBelowOneAreRefused) {
  try {
    OutputProcessor::create(0, 4, true, false, true, false);
    FAIL();
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(), "Quorvex error: Invalid value for outputQueueSize: 0");
  }
  EXPECT_EQ(errorOf([] { OutputProcessor::create(30, -1, true, false, true, false); }),
            "Quorvex error: Invalid value for mapperOutputQueueSize: -1");
  // The same limit holds when the sizes are read from YAML. The message is searched for as a part,
  // so text around it does not matter.
  for (const char *name : {"outputQueueSize", "mapperOutputQueueSize"}) {
    odometry::Parameters parameters;
    std::istringstream yaml(std::string(name) + ": 0\n");
    EXPECT_NE(errorOf([&] {
                readParametersYaml(parameters, yaml);
              }).find(std::string("Invalid value for ") + name + ": 0"),
              std::string::npos);
  }
}

TEST(OutputProcessor, PollingDropWarnings) {
  {
    // Capacity 1 keeps only the newest output, silently.
    auto processor = OutputProcessor::create(1, 4, true, false, false, true);
    testing::internal::CaptureStderr();
    for (int tag = 1; tag <= 3; ++tag) processor->pushVioOutput(makeOutput(tag));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(processor->getOutput()->tag, 3);
  }
  {
    auto processor = OutputProcessor::create(2, 4, true, false, false, true);
    testing::internal::CaptureStderr();
    // Capacity 2: pushing 3 discards 1, the oldest, and leaves 2 and 3. That one loss gives one
    // warning.
    for (int tag = 1; tag <= 3; ++tag) processor->pushVioOutput(makeOutput(tag));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quorvex WARN: Discarding output! You are not reading outputs fast enough. "
              "(polling)\n");
    EXPECT_EQ(processor->getOutput()->tag, 2);
    EXPECT_EQ(processor->getOutput()->tag, 3);
  }
}

// The delivery thread is held inside the first callback while more outputs
// arrive; the queue overflows behind it.
TEST(OutputProcessor, CallbackAndMapperDropWarnings) {
  Latch entered, release;
  Deliveries deliveries;
  std::vector<int> completed;
  std::mutex completedMutex;
  // id is copied, as the parameter is gone once onDone returns; completed and its mutex are
  // captured by reference and belong to the test.
  auto onDone = [&](int id) {
    return [&, id] {
      std::lock_guard<std::mutex> lock(completedMutex);
      completed.push_back(id);
    };
  };
  testing::internal::CaptureStderr();
  {
    auto processor = OutputProcessor::create(2, 1, true, true, true, false);
    processor->setOutputCallback([&](OutputPtr output) {
      if (output->tag == 1) {
        entered.open();
        release.wait();
      }
      deliveries.add("v" + std::to_string(output->tag));
    });
    Latch mapperEntered, mapperRelease;
    processor->setMapperCallback([&](MapperPtr output) {
      if (mapperIdOf(output) == 1) {
        mapperEntered.open();
        mapperRelease.wait();
      }
      deliveries.add("m" + std::to_string(mapperIdOf(output)));
    });
    processor->pushVioOutput(makeOutput(1));
    // Output 1 must have left the queue before more are pushed. Then 2 and 3 fill it and 4
    // discards 2, so that 1, 3 and 4 are delivered.
    entered.wait();
    for (int tag = 2; tag <= 4; ++tag) processor->pushVioOutput(makeOutput(tag));
    processor->pushMapperOutput(makeTask(1, onDone(1)));
    mapperEntered.wait();
    processor->pushMapperOutput(makeTask(2, onDone(2)));
    // Task 2 sits alone in the queue of 1 and gives way to task 3. Unlike a polled pose queue of
    // capacity 1, this loss is reported.
    processor->pushMapperOutput(makeTask(3, onDone(3)));
    release.open();
    mapperRelease.open();
    // The five are v1, v3, v4, m1 and m3. Waiting before the scope ends matters, since outputs
    // still queued at destruction need not be delivered.
    deliveries.waitFor(5);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "Quorvex WARN: Discarding output! You are not reading outputs fast enough. "
            "(callback)\n"
            "Quorvex WARN: Discarding mapper output! You are not reading outputs fast enough.\n");
  std::vector<std::string> items = deliveries.items();
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::string>{"m1", "m3", "v1", "v3", "v4"}));
  // No lock is needed: the processor is gone and its threads with it. Task 2 was discarded yet
  // completed, so a producer that waits for completion is not left hanging.
  std::sort(completed.begin(), completed.end());
  EXPECT_EQ(completed, (std::vector<int>{1, 2, 3}));
}

TEST(OutputProcessor, BlockingPushIsReleasedByPop) {
  // The third argument false makes a push to a full queue wait instead of discarding.
  auto processor = OutputProcessor::create(1, 4, false, false, false, true);
  processor->pushVioOutput(makeOutput(1));
  std::promise<void> pushed;
  std::thread producer([&] {
    processor->pushVioOutput(makeOutput(2));
    pushed.set_value();
  });
  EXPECT_EQ(processor->waitForOutput()->tag, 1);
  // getOutput below does not wait, so output 2 has to be in the queue first.
  pushed.get_future().wait();
  producer.join();
  EXPECT_EQ(processor->getOutput()->tag, 2);
}

TEST(OutputProcessor, AllOutputAlternatesKinds) {
  Latch entered, release;
  Deliveries deliveries;
  {
    auto processor = OutputProcessor::create(30, 4, true, false, true, false);
    processor->setOutputCallback([&](OutputPtr output) {
      if (output->tag == 1) {
        entered.open();
        release.wait();
      }
      deliveries.add("v" + std::to_string(output->tag));
    });
    processor->setMapperCallback(
        [&](MapperPtr output) { deliveries.add("m" + std::to_string(mapperIdOf(output))); });
    processor->pushVioOutput(makeOutput(1));
    // While the one thread is held in v1, both queues fill; they are then served in turn, starting
    // with the mapper since a pose output came last. Each kind keeps its own order.
    entered.wait();
    for (int i = 2; i <= 4; ++i) processor->pushVioOutput(makeOutput(i));
    for (int i = 1; i <= 3; ++i) processor->pushMapperOutput(makeTask(i));
    release.open();
    deliveries.waitFor(7);
  }
  EXPECT_EQ(deliveries.items(),
            (std::vector<std::string>{"v1", "m1", "v2", "m2", "v3", "m3", "v4"}));
}

// Waits (at most 60 s) until a callback failure has been kept; a failure
// that never comes ends the process, since threads of the test still run.
void waitForFailure(OutputProcessor &processor) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!processor.callbackFailure().failed()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::printf("FAILED: no callback failure was kept within 60 s\n");
      // _Exit need not flush stdio buffers, so the message could otherwise be lost.
      std::fflush(stdout);
      std::_Exit(1);
    }
    std::this_thread::yield();
  }
}

// The first exception of a callback is kept for the owner's caller, in every
// delivery mode; from then on no callback is called (the outputs are dropped,
// mapper tasks still complete) and nothing is printed.
TEST(OutputProcessor, FirstCallbackFailureIsKeptAndStopsDelivery) {
  struct Mode {
    const char *name;
    bool threaded, separate, mapperFails;
  };
  for (const Mode &mode :
       {Mode{"direct", false, false, false}, Mode{"one thread", true, false, false},
        Mode{"separate threads", true, true, false},
        Mode{"mapper callback, direct", false, false, true},
        Mode{"mapper callback, one thread", true, false, true}}) {
    SCOPED_TRACE(mode.name);
    Deliveries deliveries;
    bool completed = false;
    testing::internal::CaptureStderr();
    {
      auto processor = OutputProcessor::create(30, 4, true, mode.separate, mode.threaded, false);
      processor->setOutputCallback([&](OutputPtr output) {
        if (!mode.mapperFails) throw std::runtime_error("callback exploded");
        deliveries.add("v" + std::to_string(output->tag));
      });
      processor->setMapperCallback([&](MapperPtr) {
        if (mode.mapperFails) throw 42;
        deliveries.add("m");
      });
      // The failing kind is pushed first, so it is known which callback fails. In the direct modes
      // the callback runs inside the push, and the exception must not come out of it.
      if (mode.mapperFails) {
        processor->pushMapperOutput(makeTask(1));
      } else {
        processor->pushVioOutput(makeOutput(1));
      }
      waitForFailure(*processor);
      processor->pushVioOutput(makeOutput(2));
      processor->pushMapperOutput(makeTask(2, [&] { completed = true; }));
      // flush has to return even though delivery has stopped.
      processor->flush();
      api::CallbackFailure &failure = processor->callbackFailure();
      if (mode.mapperFails) {
        // The first raise throws the original exception with its type, here an int. The next one
        // throws an error that names the calling function and the earlier failure.
        EXPECT_THROW(failure.raise("addAcc"), int);
        EXPECT_EQ(
            errorOf([&] { failure.raise("addGyro"); }),
            "Quorvex error: addGyro: the mapper callback failed earlier (an exception that is "
            "not a std::exception); no callback is called after that, so the run delivers "
            "nothing more. Destroy it.");
      } else {
        EXPECT_EQ(errorOf([&] { failure.raise("addAcc"); }), "callback exploded");
        EXPECT_EQ(
            errorOf([&] { failure.raise("addGyro"); }),
            "Quorvex error: addGyro: the output callback failed earlier (callback exploded); "
            "no callback is called after that, so the run delivers nothing more. Destroy it.");
      }
      failure.reportUnraised();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Output 2 of the kind whose callback works is missing as well: one failure stops both kinds.
    EXPECT_TRUE(deliveries.items().empty());
    EXPECT_TRUE(completed);
  }
}

TEST(OutputProcessor, DestructionReleasesUndeliveredOutputs) {
  std::weak_ptr<const quorvex::VioOutput> queued;
  bool completed = false;
  {
    auto processor = OutputProcessor::create(30, 4, true, false, false, true);
    processor->setMapperCallback([](MapperPtr) {});
    OutputPtr output = makeOutput(1);
    queued = output;
    // Moved, so the test keeps no owner of its own and the weak pointer tells whether the
    // processor still holds the output.
    processor->pushVioOutput(std::move(output));
    processor->pushMapperOutput(makeTask(1, [&] { completed = true; }));
    EXPECT_TRUE(completed);  // direct delivery releases the task at once
    EXPECT_FALSE(queued.expired());
  }
  EXPECT_TRUE(queued.expired());
}

// Closing wakes every waiter: a second popper and a producer blocked on a
// full queue both return, and the producer's element is released.
TEST(BoundedOutputQueue, CloseWakesEveryWaiter) {
  // Declared before the futures, whose destructors wait for the poppers, so the queue outlives the
  // threads that use it.
  util::BoundedOutputQueue<int> empty(1, false);
  std::vector<std::future<std::shared_ptr<int>>> poppers;
  for (int i = 0; i < 2; ++i) {
    poppers.push_back(std::async(std::launch::async, [&] { return empty.popWait(); }));
  }
  EXPECT_FALSE(empty.push(std::make_shared<int>(5)));
  // Exactly one popper gets the element; the other waits until the close.
  empty.close();
  int got = 0;
  for (auto &popper : poppers) {
    std::shared_ptr<int> value = popper.get();
    if (value) got += *value;
  }
  EXPECT_TRUE(got == 5 || got == 0);  // the close may overtake the first popper
  // A closed queue reports ready even when empty, so a waiting reader wakes; the null from tryPop
  // tells it there is nothing.
  EXPECT_TRUE(empty.readyToPop());
  EXPECT_FALSE(empty.tryPop());

  util::BoundedOutputQueue<int> full(1, false);
  full.push(std::make_shared<int>(1));
  auto element = std::make_shared<int>(2);
  std::weak_ptr<int> watch = element;
  // The element is moved from hop to hop with no copy kept, so when the queue turns it away the
  // last owner is gone and watch expires.
  auto producer = std::async(std::launch::async, [&, e = std::move(element)]() mutable {
    return full.push(std::move(e));
  });
  full.close();
  EXPECT_FALSE(producer.get());
  producer = {};
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(full.push(std::make_shared<int>(3)));
}

}  // namespace
}  // namespace output_processor_test
