// The replay's call sequences: a replay runs once, on one thread, driven one
// way. What is refused (the error names the call and why), what stays
// allowed (close() from anywhere, replayOneLine going on with its own run),
// and the failure of a run that replayed nothing. Every scenario runs under a
// time limit: a regression to a deadlock ends the program instead of hanging
// the test run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/internal_api_implementation.hpp"
#include "api/output_processor.hpp"
#include "quorvex/mapping.hpp"
#include "quorvex/replay.hpp"
#include "replay/internal_replay.hpp"
#include "replay/replay_folder.hpp"
#include "support/test_support.hpp"
#include "util/checked_file.hpp"
#include "util/util.hpp"

namespace replay_lifecycle_test {
namespace {

using quorvex_test::errorOf;
using replay_test::FolderSpec;

constexpr auto PATIENCE = std::chrono::seconds(30);

std::unique_ptr<replay::InternalReplay> build(const std::string &folder,
                                              quorvex::Vio::Builder vio = quorvex::Vio::builder()) {
  std::unique_ptr<quorvex::Replay> r = quorvex::Replay::builder(folder, vio).build();
  return std::unique_ptr<replay::InternalReplay>(
      dynamic_cast<replay::InternalReplay *>(r.release()));
}

// Runs `body` on a thread of its own (its failures traced with `name`) and
// rethrows what it threw; when it has not returned within the time limit the
// program ends (a deadlock).
void within(const std::string &name, const std::function<void()> &body) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread thread([name, body, done] {
    try {
      SCOPED_TRACE(name);
      body();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  if (finished.wait_for(PATIENCE) != std::future_status::ready) {
    std::fprintf(stderr, "%s, %s: no end within %lld s (deadlock?)\n",
                 testing::UnitTest::GetInstance()->current_test_info()->name(), name.c_str(),
                 static_cast<long long>(PATIENCE.count()));
    std::abort();
  }
  thread.join();
  finished.get();
}

// Holds the replay's queue jobs until opened, so that the run is surely in
// progress meanwhile.
class Gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, PATIENCE, [this] { return open_; });
  }
  void waitReached() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, PATIENCE, [this] { return reached_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

// The output tags seen, in order.
struct Tags {
  std::mutex mutex;
  std::vector<int> list;
  void add(int tag) {
    std::lock_guard<std::mutex> lock(mutex);
    list.push_back(tag);
  }
  std::vector<int> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }
};

void waitUntilEnded(replay::InternalReplay &replay) {
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while (replay.getVio() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

enum class Call { START, RUN, STEP };
const char *nameOf(Call call) {
  return call == Call::START ? "startReplay" : call == Call::RUN ? "runReplay" : "replayOneLine";
}
void make(replay::InternalReplay &replay, Call call) {
  if (call == Call::START) replay.startReplay();
  if (call == Call::RUN) replay.runReplay();
  if (call == Call::STEP) replay.replayOneLine();
}
// Drives the whole replay by `call`; the error of the call that ends it
// ("" when none).
std::string runToTheEnd(replay::InternalReplay &replay, Call call) {
  if (call == Call::START) {
    replay.startReplay();
    waitUntilEnded(replay);
    return errorOf([&] { replay.close(); });
  }
  if (call == Call::RUN) return errorOf([&] { replay.runReplay(); });
  return errorOf([&] {
    while (replay.replayOneLine()) {
    }
  });
}

// How the run was driven, or left, before the second driving call.
enum class First {
  STARTED,         // startReplay, running
  RUN_ELSEWHERE,   // runReplay on another thread, running
  STEP_ELSEWHERE,  // one replayOneLine on another thread
  STEP_HERE,       // one replayOneLine on this thread
  RAN_TO_END,      // runReplay, returned
  STARTED_TO_END,  // startReplay, ended by itself
  CLOSED,          // close() before any run
};
const char *const FIRST_NAMES[] = {"startReplay, running",
                                   "runReplay on another thread, running",
                                   "one replayOneLine on another thread",
                                   "one replayOneLine on this thread",
                                   "runReplay, returned",
                                   "startReplay, ended by itself",
                                   "close() before any run"};

class ReplayLifecycleTest : public replay_test::EchoFixture {};

// A second driving call is refused whatever drives the run, and leaves the
// run it meets alone: every frame gives its output once. Without the rule
// two threads stepped one input chain (a crash), or a closed or ended replay
// returned having replayed nothing.
TEST_F(ReplayLifecycleTest, ASecondDriverIsRefusedNamingTheCall) {
  struct Case {
    First first;
    // After "Quorvex error: <call>: "; empty: allowed.
    const char *refusal;
    bool allFrames;
  };
  const Case cases[] = {
      {First::STARTED,
       "the replay is already running on its own thread (startReplay); wait with close()", true},
      {First::RUN_ELSEWHERE,
       "the replay is already running (runReplay on another thread); a replay runs once, on one "
       "thread",
       true},
      {First::STEP_ELSEWHERE,
       "the replay is being stepped by replayOneLine on another thread; a replay runs on one "
       "thread",
       false},
      {First::STEP_HERE,
       "the replay is being stepped by replayOneLine; a run has one driving mode: go on with "
       "replayOneLine",
       false},
      {First::RAN_TO_END, "the replay has already run to its end (runReplay); a replay runs once",
       true},
      {First::STARTED_TO_END,
       "the replay has already run to its end (startReplay); a replay runs once", true},
      {First::CLOSED, "the replay was closed; a replay runs once", false},
  };
  const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
  for (const Case &c : cases) {
    for (const Call call : {Call::START, Call::RUN, Call::STEP}) {
      const std::string trace =
          std::string(nameOf(call)) + " after " + FIRST_NAMES[static_cast<int>(c.first)];
      within(trace, [&] {
        auto replay = build(folder);
        Gate gate;
        Tags tags;
        replay->setOutputCallback([&](auto output) { tags.add(output->tag); });
        replay->setDataCallback([&](const odometry::InputRecord &) { gate.pass(); });
        replay->setPlaybackSpeed(-1);
        std::thread other;
        switch (c.first) {
          case First::STARTED:
            replay->startReplay();
            gate.waitReached();
            break;
          case First::RUN_ELSEWHERE:
            other = std::thread([&] { EXPECT_EQ(errorOf([&] { replay->runReplay(); }), ""); });
            gate.waitReached();
            break;
          case First::STEP_ELSEWHERE:
            other = std::thread([&] { replay->replayOneLine(); });
            other.join();
            break;
          case First::STEP_HERE:
            replay->replayOneLine();
            break;
          case First::RAN_TO_END:
            gate.open();
            replay->runReplay();
            break;
          case First::STARTED_TO_END:
            gate.open();
            replay->startReplay();
            waitUntilEnded(*replay);
            break;
          case First::CLOSED:
            gate.open();
            replay->close();
            break;
        }
        const std::string error = errorOf([&] { make(*replay, call); });
        const bool allowed = c.first == First::STEP_HERE && call == Call::STEP;
        EXPECT_EQ(error, allowed
                             ? std::string()
                             : std::string("Quorvex error: ") + nameOf(call) + ": " + c.refusal);
        // The run met goes on to its end.
        gate.open();
        if (other.joinable()) other.join();
        if (c.first == First::STARTED) waitUntilEnded(*replay);
        EXPECT_EQ(errorOf([&] { replay->close(); }), "");
        EXPECT_EQ(replay->getVio(), nullptr);
        const std::vector<int> seen = tags.get();
        for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int>(i));
        if (c.allFrames) {
          EXPECT_EQ(seen.size(), 10u);
        }
      });
    }
  }
}

// A driving call from inside one of the replay's own callbacks is refused
// there (the callback sees the error); the run goes on to its end. Without
// the rule the run stepped itself from its own callback (a deadlock on the
// queue or a crash).
TEST_F(ReplayLifecycleTest, DrivingFromInsideACallbackIsRefused) {
  enum class Callback { OUTPUT, EXTENDED, DATA, PACED, MAPPER };
  const char *const callbackNames[] = {"output", "extended output", "data", "paced data", "mapper"};
  const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
  for (const Callback callback :
       {Callback::OUTPUT, Callback::EXTENDED, Callback::DATA, Callback::PACED, Callback::MAPPER}) {
    for (const Call call : {Call::START, Call::RUN, Call::STEP}) {
      const std::string trace = std::string(nameOf(call)) + " from the " +
                                callbackNames[static_cast<int>(callback)] + " callback";
      within(trace, [&] {
        std::mutex mutex;
        std::vector<std::string> errors;
        replay::InternalReplay *self = nullptr;
        const auto drive = [&] {
          std::lock_guard<std::mutex> lock(mutex);
          if (errors.empty()) errors.push_back(errorOf([&] { make(*self, call); }));
        };
        quorvex::Vio::Builder vio = quorvex::Vio::builder();
        if (callback == Callback::MAPPER) {
          vio.setMapperCallback(
              [&](std::shared_ptr<const quorvex::mapping::MapperOutput>) { drive(); });
        }
        auto replay = build(folder, vio);
        self = replay.get();
        Tags tags;
        if (callback == Callback::EXTENDED) {
          replay->setExtendedOutputCallback([&](auto output, const auto &) {
            tags.add(output->tag);
            drive();
          });
        } else {
          replay->setOutputCallback([&](auto output) {
            tags.add(output->tag);
            if (callback == Callback::OUTPUT) drive();
          });
        }
        if (callback == Callback::DATA) {
          replay->setDataCallback([&](const odometry::InputRecord &) { drive(); });
        }
        if (callback == Callback::PACED) {
          replay->setPacedDataCallback([&](const odometry::InputRecord &, double) { drive(); });
        }
        replay->setPlaybackSpeed(-1);
        if (callback == Callback::MAPPER) {
          // As the mapping side delivers, from a thread of its own.
          auto *engine = dynamic_cast<api::InternalAPIImplementation *>(replay->getVio());
          ASSERT_NE(engine, nullptr);
          std::thread([&] {
            engine->outputProcessor().pushMapperOutput(std::make_shared<api::MapperOutputTask>(
                std::make_shared<quorvex::mapping::MapperOutput>(), nullptr));
          }).join();
          engine->outputProcessor().flush();
        }
        replay->runReplay();
        replay->close();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], std::string("Quorvex error: ") + nameOf(call) +
                                 ": called from inside one of the replay's own callbacks, while "
                                 "the replay steps; a replay runs once, on one thread (close() "
                                 "from a callback stops it)");
        EXPECT_EQ(tags.get().size(), 10u);
      });
    }
  }
}

// close() from a callback only asks for the stop: the driver ends the run
// (early, without an error) and a later close() is fine. Without the rule the
// callback waited for its own queue or joined the thread that waited for it.
TEST_F(ReplayLifecycleTest, CloseFromACallbackStopsTheRun) {
  enum class Callback { OUTPUT, DATA, PACED };
  const char *const callbackNames[] = {"output", "data", "paced data"};
  FolderSpec spec;
  spec.frames = 30;
  spec.images = 30;
  const std::string folder = replay_test::writeRecordingFolder(spec);
  for (const Callback callback : {Callback::OUTPUT, Callback::DATA, Callback::PACED}) {
    for (const Call call : {Call::START, Call::RUN, Call::STEP}) {
      const std::string trace = std::string(nameOf(call)) + " closed by the " +
                                callbackNames[static_cast<int>(callback)] + " callback";
      within(trace, [&] {
        auto replay = build(folder);
        Tags tags;
        std::atomic<int> frames{0};
        std::atomic<bool> closed{false};
        const auto closeOnce = [&] {
          if (!closed.exchange(true)) replay->close();
        };
        replay->setOutputCallback([&](auto output) {
          tags.add(output->tag);
          if (callback == Callback::OUTPUT && output->tag == 2) closeOnce();
        });
        replay->setDataCallback([&](const odometry::InputRecord &record) {
          if (callback == Callback::DATA && record.frames && ++frames == 3) closeOnce();
        });
        replay->setPacedDataCallback([&](const odometry::InputRecord &record, double) {
          if (callback == Callback::PACED && record.frames && ++frames == 3) closeOnce();
        });
        // Paced at real time when the output thread closes it, so that the
        // stop comes well before the end.
        replay->setPlaybackSpeed(callback == Callback::OUTPUT ? 1 : -1);
        if (call == Call::START) {
          replay->startReplay();
          waitUntilEnded(*replay);
        } else if (call == Call::RUN) {
          replay->runReplay();
        } else {
          while (replay->replayOneLine()) {
          }
        }
        EXPECT_TRUE(closed.load());
        EXPECT_EQ(errorOf([&] { replay->close(); }), "");
        EXPECT_EQ(replay->getVio(), nullptr);
        // Stopped before the end; from the queue, with the record it was in.
        EXPECT_LE(tags.get().size(), callback == Callback::OUTPUT ? 29u : 3u);
        EXPECT_EQ(errorOf([&] { replay->runReplay(); }),
                  "Quorvex error: runReplay: the replay was closed; a replay runs once");
      });
    }
  }
}

// A replay destroyed from its own output or mapper callback on the engine's
// delivery thread (the callback dropped the last owner) stops and ends there:
// before, its replay thread was left joinable and the process was
// terminated. With queues of one output that wait for room, the run's jobs
// wait for that very thread while it destroys the replay: it must be
// released first. And when the run is already ending on the replay thread,
// which waits for the delivery thread's callback, the end must leave the
// released thread to end by itself.
TEST_F(ReplayLifecycleTest, DestroyedFromItsOwnOutputCallback) {
  enum class Callback { OUTPUT, MAPPER };
  struct Case {
    const char *name;
    Callback callback;
    // Queues of one output that wait for room, 60 frames, a callback that
    // waits 0.5 s before it destroys the replay.
    bool fullQueues;
    // The callback destroys the replay once the replay thread has begun to
    // end the run (at full speed).
    bool whileEnding;
  };
  const Case cases[] = {
      {"output callback", Callback::OUTPUT, false, false},
      {"output callback, full queues of one", Callback::OUTPUT, true, false},
      {"mapper callback, full queues of one", Callback::MAPPER, true, false},
      {"output callback, while the run ends", Callback::OUTPUT, false, true},
  };
  for (const Case &c : cases) {
    FolderSpec spec;
    spec.frames = spec.images = c.fullQueues ? 60 : 30;
    if (c.fullQueues) {
      spec.configuration =
          "outputQueueSize: 1\nmapperOutputQueueSize: 1\ndropOutputsWhenFull: false\n";
    }
    const std::string folder = replay_test::writeRecordingFolder(spec);
    within(c.name, [&] {
      std::unique_ptr<replay::InternalReplay> replay;
      std::atomic<bool> destroyed{false};
      std::atomic<int> calls{0};
      const auto dropOnTheSecond = [&] {
        if (++calls != 2) return;
        if (c.fullQueues) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (c.whileEnding) waitUntilEnded(*replay);
        replay.reset();
        destroyed = true;
      };
      quorvex::Vio::Builder vio = quorvex::Vio::builder();
      if (c.callback == Callback::MAPPER) {
        vio.setMapperCallback(
            [&](std::shared_ptr<const quorvex::mapping::MapperOutput>) { dropOnTheSecond(); });
      }
      replay = build(folder, vio);
      std::atomic<int> outputs{0};
      replay->setOutputCallback([&](auto) {
        ++outputs;
        if (c.callback == Callback::OUTPUT) dropOnTheSecond();
      });
      if (c.callback == Callback::MAPPER) {
        // Two mapper outputs as the mapping side delivers them, from a
        // thread of its own: the second destroys the replay while the pose
        // outputs fill their queue.
        auto *engine = dynamic_cast<api::InternalAPIImplementation *>(replay->getVio());
        ASSERT_NE(engine, nullptr);
        std::thread([&] {
          for (int i = 0; i < 2; ++i) {
            engine->outputProcessor().pushMapperOutput(std::make_shared<api::MapperOutputTask>(
                std::make_shared<quorvex::mapping::MapperOutput>(), nullptr));
          }
        }).join();
      }
      replay->setPlaybackSpeed(c.whileEnding ? -1 : 1);
      replay->startReplay();
      const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
      while (!destroyed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(destroyed.load()) << "the callback never destroyed the replay";
      EXPECT_EQ(calls.load(), 2);
      // Stopped long before the end of the recording.
      EXPECT_LT(outputs.load(), spec.frames);
    });
  }
}

// Waits until `count` threads have arrived, for at most the time limit.
class Meeting {
 public:
  explicit Meeting(int count) : left_(count) {}
  void arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--left_ <= 0) changed_.notify_all();
    changed_.wait_for(lock, PATIENCE, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int left_;
};

// close() on a delivery thread of another object only asks for the stop, so
// that no two objects wait for each other: before, two replays whose output
// callbacks closed each other at the same moment each waited in the end of
// its engine for the other's delivery thread (a deadlock, and a close() from
// the owner waited for good too), and so did a replay whose callback ran
// another's runReplay while that one's callback closed it.
TEST_F(ReplayLifecycleTest, CallbacksThatCloseAnotherReplayDoNotWaitForIt) {
  FolderSpec spec;
  spec.frames = spec.images = 15;
  const std::string folder = replay_test::writeRecordingFolder(spec);
  within("two replays closing each other", [&] {
    auto a = build(folder);
    auto b = build(folder);
    Meeting both(2);
    std::atomic<int> outputsA{0}, outputsB{0};
    a->setOutputCallback([&](auto) {
      if (++outputsA == 2) {
        both.arrive();
        b->close();
      }
    });
    b->setOutputCallback([&](auto) {
      if (++outputsB == 2) {
        both.arrive();
        a->close();
      }
    });
    a->setPlaybackSpeed(1);
    b->setPlaybackSpeed(1);
    a->startReplay();
    b->startReplay();
    // Each run ends by itself after the stop.
    waitUntilEnded(*a);
    waitUntilEnded(*b);
    EXPECT_EQ(errorOf([&] { a->close(); }), "");
    EXPECT_EQ(errorOf([&] { b->close(); }), "");
    EXPECT_EQ(a->getVio(), nullptr);
    EXPECT_EQ(b->getVio(), nullptr);
    EXPECT_LT(outputsA.load(), 15);
    EXPECT_LT(outputsB.load(), 15);
  });
  within("one runs the other, which closes it", [&] {
    auto a = build(folder);
    auto b = build(folder);
    std::atomic<int> outputsA{0}, outputsB{0};
    std::string runError = "not run";
    a->setOutputCallback([&](auto) {
      if (++outputsA == 2) runError = errorOf([&] { b->runReplay(); });
    });
    b->setOutputCallback([&](auto) {
      if (++outputsB == 2) a->close();
    });
    a->setPlaybackSpeed(1);
    b->setPlaybackSpeed(-1);
    a->startReplay();
    waitUntilEnded(*a);
    EXPECT_EQ(errorOf([&] { a->close(); }), "");
    EXPECT_EQ(errorOf([&] { b->close(); }), "");
    EXPECT_EQ(runError, "");
    // The run of the second replay went to its end; the first stopped.
    EXPECT_EQ(outputsB.load(), 15);
    EXPECT_LT(outputsA.load(), 15);
  });
}

// A close that may be interrupted (closeWhile, Python's close) asks its check
// in every wait: when it says stop while a slow output callback works
// through the queued outputs, the call returns at once, no output is
// delivered after the one in progress, and the next close() ends the run.
// Before, the end of the engine delivered every queued output first.
TEST_F(ReplayLifecycleTest, AnInterruptedCloseReturnsAtOnce) {
  FolderSpec spec;
  spec.frames = spec.images = 30;
  const std::string folder = replay_test::writeRecordingFolder(spec);
  within("a slow callback", [&] {
    using Clock = std::chrono::steady_clock;
    auto replay = build(folder);
    std::mutex mutex;
    std::vector<Clock::time_point> starts;
    replay->setOutputCallback([&](auto) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        starts.push_back(Clock::now());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    replay->setPlaybackSpeed(-1);
    replay->startReplay();
    // Every frame's output is queued by then, behind the slow callback.
    waitUntilEnded(*replay);
    const Clock::time_point stopAt = Clock::now() + std::chrono::milliseconds(300);
    const bool closed = replay->closeWhile([&] { return Clock::now() < stopAt; });
    const Clock::time_point returned = Clock::now();
    EXPECT_FALSE(closed);
    // Asked every 50 ms.
    EXPECT_LT(std::chrono::duration<double>(returned - stopAt).count(), 0.2);
    EXPECT_EQ(errorOf([&] { replay->close(); }), "");
    std::lock_guard<std::mutex> lock(mutex);
    size_t later = 0;
    for (const auto &start : starts) later += start > returned ? 1 : 0;
    EXPECT_EQ(later, 0u);
    EXPECT_LT(starts.size(), 10u);
  });
}

// The setters that must come before the run are refused once it has started,
// ended or been closed: each would race with the run or be ignored.
TEST_F(ReplayLifecycleTest, SettersComeBeforeTheRun) {
  enum class State { STARTED, RAN, CLOSED, PACED };
  const char *const stateNames[] = {"started", "ran to its end", "closed", "paced its first frame"};
  struct Setter {
    const char *name;
    std::function<void(replay::InternalReplay &)> set;
  };
  const std::vector<Setter> setters = {
      {"setOutputCallback", [](auto &r) { r.setOutputCallback([](auto) {}); }},
      {"setExtendedOutputCallback",
       [](auto &r) { r.setExtendedOutputCallback([](auto, const auto &) {}); }},
      {"setDataCallback", [](auto &r) { r.setDataCallback([](const auto &) {}); }},
      {"setPacedDataCallback",
       [](auto &r) { r.setPacedDataCallback([](const auto &, double) {}); }},
      {"setDryRun", [](auto &r) { r.setDryRun(true); }},
      {"setPlaybackSpeed", [](auto &r) { r.setPlaybackSpeed(2); }},
      {"toggleInputFilter", [](auto &r) { r.toggleInputFilter(1); }},
  };
  // (state, setter) -> the refusal after "Quorvex error: <setter>: "; empty:
  // allowed.
  const auto refusal = [](State state, const std::string &setter) -> std::string {
    if (setter == "toggleInputFilter") {
      if (state == State::RAN) return "the replay has ended; there is no input left to filter";
      if (state == State::CLOSED)
        return "the replay has been closed; there is no input left to filter";
      return "";
    }
    if (setter == "setPlaybackSpeed") {
      if (state == State::RAN) return "the replay has ended; set the speed before it runs";
      if (state == State::CLOSED) return "the replay has been closed; set the speed before it runs";
      if (state == State::PACED) {
        return "the replay has paced its first frame at speed -1, which stays; set the speed "
               "before it runs";
      }
      return "";
    }
    if (state == State::CLOSED) return "the replay was closed; set it up before it runs";
    return std::string("the replay has already started (") +
           (state == State::RAN ? "runReplay" : "startReplay") + "); set it up before it runs";
  };
  const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
  for (const State state : {State::STARTED, State::RAN, State::CLOSED, State::PACED}) {
    for (const Setter &setter : setters) {
      const std::string trace =
          std::string(setter.name) + " after the replay " + stateNames[static_cast<int>(state)];
      within(trace, [&] {
        auto replay = build(folder);
        Gate gate;
        replay->setOutputCallback([](auto) {});
        replay->setPlaybackSpeed(-1);
        if (state == State::STARTED) {
          // Held at the first record, before any frame is paced.
          replay->setDataCallback([&](const odometry::InputRecord &) { gate.pass(); });
          replay->startReplay();
          gate.waitReached();
        } else if (state == State::PACED) {
          replay->setPacedDataCallback([&](const odometry::InputRecord &record, double) {
            if (record.frames) gate.pass();
          });
          replay->startReplay();
          gate.waitReached();
        } else if (state == State::RAN) {
          replay->runReplay();
        } else {
          replay->close();
        }
        const std::string expected = refusal(state, setter.name);
        EXPECT_EQ(
            errorOf([&] { setter.set(*replay); }),
            expected.empty() ? "" : std::string("Quorvex error: ") + setter.name + ": " + expected);
        gate.open();
        EXPECT_EQ(errorOf([&] { replay->close(); }), "");
      });
    }
  }
}

// Recording folders that replay nothing, for the engine itself (no double).
struct Spoiled {
  const char *name;
  std::function<void(const std::string &folder)> spoil;
  std::string configuration;
};

void removeLines(const std::string &path, const std::string &containing) {
  std::ifstream in(path);
  std::string kept, line;
  while (std::getline(in, line)) {
    if (line.find(containing) == std::string::npos) kept += line + "\n";
  }
  in.close();
  std::ofstream(path) << kept;
}

// A run that reaches the end of the recording having replayed nothing fails
// with the cause, from the call that ends it, once; the cause comes from
// what the engine dropped and why. Without the rule the run returned
// normally with no output (and 47 identical drop warnings on the sample).
TEST(ReplayNothingReplayed, FailsWithTheCauseFromTheCallThatEndsTheRun) {
  struct Case {
    const char *name;
    std::function<void(const std::string &folder)> spoil;
    std::string configuration;
    std::string cause;  // after "the replay of <folder> gave no output: "
  };
  const auto noImu = [](const std::string &folder) {
    removeLines(folder + "/data.jsonl", "gyroscope");
    removeLines(folder + "/data.jsonl", "accelerometer");
  };
  const Case cases[] = {
      {"empty data.jsonl", [](const std::string &f) { std::ofstream(f + "/data.jsonl"); }, "",
       "no frame was replayed (nothing in the recording reached the engine)."},
      {"no IMU lines", noImu, "",
       "no IMU sample reached the engine, so no frame gave an output (10 frames)."},
      {"IMU subsampled away", [](const std::string &) {}, "imuSubsamplingFactor: 100000",
       "no IMU sample reached the engine, so no frame gave an output (10 frames)."},
      {"frames shifted away from the IMU", [](const std::string &) {},
       "replayShiftTime: \"frames,1e6\"",
       "none of the 10 frames that reached the engine gave an output (Likely cause: Frames are "
       "ahead of IMU by 999999.1100s)."},
  };
  for (const Case &c : cases) {
    for (const Call call : {Call::START, Call::RUN, Call::STEP}) {
      const std::string trace = std::string(c.name) + " by " + nameOf(call);
      within(trace, [&] {
        FolderSpec spec;
        spec.configuration = c.configuration;
        const std::string folder = replay_test::writeRecordingFolder(spec);
        c.spoil(folder);
        auto replay = build(folder);
        replay->setPlaybackSpeed(-1);
        testing::internal::CaptureStderr();
        const std::string error = runToTheEnd(*replay, call);
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, "Quorvex error: the replay of " + folder + " gave no output: " + c.cause)
            << warnings;
        EXPECT_EQ(replay->getVio(), nullptr);
        // Once.
        EXPECT_EQ(errorOf([&] { replay->close(); }), "");
      });
    }
  }
}

// A time window can empty a run the engine would answer: a start past the
// last frame, or a stop before the engine has had enough frames. The run
// fails naming the setting; before, it returned normally with no output.
TEST(ReplayNothingReplayed, ATimeWindowThatLetsNoOutputThroughIsNamed) {
  struct Case {
    std::optional<double> start, stop;
    std::string cause;  // after "the replay of <folder> gave no output: "; empty: none
  };
  const Case cases[] = {
      {std::nullopt, 1e-9,
       "no frame replayed before the stop time 1e-09 s (setStopTime) gave an output (1 frames "
       "reached the engine)."},
      {100.0, std::nullopt, "no frame was replayed from the start time 100 s (setStartTime) on."},
      {100.0, 200.0, "no frame was replayed from the start time 100 s (setStartTime) on."},
      // Windows that let outputs through.
      {std::nullopt, 100.0, ""},
      {0.2, 100.0, ""},
  };
  for (const Case &c : cases) {
    for (const Call call : {Call::START, Call::RUN, Call::STEP}) {
      const std::string trace = std::to_string(c.start.value_or(-1)) + " to " +
                                std::to_string(c.stop.value_or(-1)) + " by " + nameOf(call);
      within(trace, [&] {
        const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
        quorvex::Replay::Builder builder =
            quorvex::Replay::builder(folder, quorvex::Vio::builder());
        if (c.start) builder.setStartTime(*c.start);
        if (c.stop) builder.setStopTime(*c.stop);
        std::unique_ptr<replay::InternalReplay> replay(
            dynamic_cast<replay::InternalReplay *>(builder.build().release()));
        std::atomic<int> outputs{0};
        replay->setOutputCallback([&](auto) { ++outputs; });
        replay->setPlaybackSpeed(-1);
        testing::internal::CaptureStderr();
        const std::string error = runToTheEnd(*replay, call);
        const std::string warnings = testing::internal::GetCapturedStderr();
        if (c.cause.empty()) {
          EXPECT_EQ(error, "") << warnings;
          EXPECT_GT(outputs.load(), 0);
        } else {
          EXPECT_EQ(error, "Quorvex error: the replay of " + folder + " gave no output: " + c.cause)
              << warnings;
          EXPECT_EQ(outputs.load(), 0);
        }
        EXPECT_EQ(errorOf([&] { replay->close(); }), "");
      });
    }
  }
}

// What legitimately gives no output stays as it was.
TEST(ReplayNothingReplayed, RunsThatMayGiveNoOutputDoNotFail) {
  const auto noImu = [](const std::string &folder) {
    removeLines(folder + "/data.jsonl", "gyroscope");
    removeLines(folder + "/data.jsonl", "accelerometer");
  };
  struct Case {
    const char *name;
    std::function<void(const std::string &folder)> spoil;
    std::function<std::unique_ptr<replay::InternalReplay>(const std::string &folder)> make;
    std::function<std::string(replay::InternalReplay &)> run;
    std::string error;  // what the run raises
  };
  const auto plain = [](const std::string &folder) { return build(folder); };
  const auto runToEnd = [](replay::InternalReplay &r) {
    return errorOf([&] {
      r.runReplay();
      r.close();
    });
  };
  const std::string recordings = quorvex_test::makeTempDir("quorvex-replay-recordings");
  const Case cases[] = {
      {"the recording as it is", [](const std::string &) {}, plain, runToEnd, ""},
      {"a dry run of an empty recording",
       [](const std::string &f) { std::ofstream(f + "/data.jsonl"); },
       [](const std::string &folder) {
         auto r = build(folder);
         r->setDryRun(true);
         return r;
       },
       runToEnd, ""},
      {"a recording-only engine without IMU", noImu,
       [&](const std::string &folder) {
         static int count = 0;
         return build(folder, quorvex::Vio::builder()
                                  .setRecordingFolder(recordings + "/" + std::to_string(++count))
                                  .setRecordingOnly(true));
       },
       runToEnd, ""},
      {"stopped by close() before the end", noImu, plain,
       [](replay::InternalReplay &r) {
         return errorOf([&] {
           for (int i = 0; i < 3; ++i) r.replayOneLine();
           r.close();
         });
       },
       ""},
      {"another error wins",
       [&](const std::string &folder) {
         noImu(folder);
         std::filesystem::remove_all(folder + "/frames1");
       },
       plain, runToEnd, "has no video for it"},
  };
  for (const Case &c : cases) {
    const std::string trace = c.name;
    within(trace, [&] {
      const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
      c.spoil(folder);
      auto replay = c.make(folder);
      size_t outputs = 0;
      replay->setOutputCallback([&](auto) { ++outputs; });
      replay->setPlaybackSpeed(-1);
      testing::internal::CaptureStderr();
      const std::string error = c.run(*replay);
      testing::internal::GetCapturedStderr();
      if (c.error.empty()) {
        EXPECT_EQ(error, "");
      } else {
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
      }
      if (std::string(c.name) == "the recording as it is") {
        EXPECT_GT(outputs, 0u);
      }
    });
  }
}

// With an output callback set, a run that gave it no output fails whatever
// it replayed, from the call that ends it, naming the cause and what of
// data.jsonl was skipped. Before, these returned normally with no output and
// no word (IMU data alone was exempt; a recording cut to two frames, a start
// time near the end and a data.jsonl of only a header or only lines that are
// not JSON passed as a run).
TEST(ReplayNothingReplayed, AnOutputCallbackThatGotNoOutputFailsTheRun) {
  const auto replace = [](const std::string &path, const std::string &from, const std::string &to) {
    std::string text = util::readFile(path);
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
      text.replace(at, from.size(), to);
    }
    std::ofstream(path) << text;
  };
  struct Case {
    const char *name;
    int frames;
    std::function<void(const std::string &folder)> spoil;
    std::optional<double> start;
    std::vector<std::string> cause;  // in the cause, in order
  };
  const Case cases[] = {
      {"a header alone",
       10,
       [](const std::string &f) {
         std::ofstream(f + "/data.jsonl") << "{\"sdkVersion\":\"1\",\"version\":\"1.0.0\"}\n";
       },
       std::nullopt,
       {"no frame reached the engine (1 record of the recording did)."}},
      // A line that is not JSON before the last one is an error of its own.
      {"a line cut short alone",
       10,
       [](const std::string &f) { std::ofstream(f + "/data.jsonl") << "{\"time\":1,\"fra\n"; },
       std::nullopt,
       {"no frame reached the engine (1 record of the recording did); data.jsonl skipped 1 "
        "line that is not JSON (the first: line 1)."}},
      {"IMU samples alone",
       10,
       [](const std::string &f) { removeLines(f + "/data.jsonl", "frames"); },
       std::nullopt,
       {"no frame reached the engine (200 records of the recording did)."}},
      {"every gyroscope line of an unknown type",
       10,
       [&](const std::string &f) { replace(f + "/data.jsonl", "\"gyroscope\"", "\"gyrometer\""); },
       std::nullopt,
       {"no IMU sample reached the engine, so no frame gave an output (10 frames); data.jsonl "
        "skipped 100 lines of sensor type `gyrometer`, which the replay does not know (the "
        "first: line 1)."}},
      {"a recording of two frames",
       2,
       [](const std::string &) {},
       std::nullopt,
       {"of the 2 frames that reached "}},
      {"a start time at the last frame",
       10,
       [](const std::string &) {},
       0.85,
       {"replayed from the start time 0.85 s (setStartTime) on"}},
  };
  for (const Case &c : cases) {
    for (const Call call : {Call::START, Call::RUN, Call::STEP}) {
      const std::string trace = std::string(c.name) + " by " + nameOf(call);
      within(trace, [&] {
        FolderSpec spec;
        spec.frames = c.frames;
        spec.images = c.frames;
        const std::string folder = replay_test::writeRecordingFolder(spec);
        c.spoil(folder);
        quorvex::Replay::Builder builder =
            quorvex::Replay::builder(folder, quorvex::Vio::builder());
        if (c.start) builder.setStartTime(*c.start);
        std::unique_ptr<replay::InternalReplay> replay(
            dynamic_cast<replay::InternalReplay *>(builder.build().release()));
        std::atomic<int> outputs{0};
        replay->setOutputCallback([&](auto) { ++outputs; });
        replay->setPlaybackSpeed(-1);
        testing::internal::CaptureStderr();
        const std::string error = runToTheEnd(*replay, call);
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_THAT(error, testing::StartsWith("Quorvex error: the replay of " + folder +
                                               " gave no output: "))
            << warnings;
        for (const std::string &part : c.cause) EXPECT_THAT(error, testing::HasSubstr(part));
        EXPECT_EQ(outputs.load(), 0);
        EXPECT_EQ(errorOf([&] { replay->close(); }), "");
      });
    }
  }
  // Without an output callback, IMU data alone asks nothing of the engine.
  const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
  removeLines(folder + "/data.jsonl", "frames");
  auto replay = build(folder);
  replay->setPlaybackSpeed(-1);
  EXPECT_EQ(errorOf([&] {
              replay->runReplay();
              replay->close();
            }),
            "");
}

// An engine that writes its map at the end, as SLAM does while the engine is
// destroyed (through the library's writer); it counts the outputs it gives.
class MapWritingControl : public replay_test::EchoControl {
 public:
  MapWritingControl(std::function<void(const odometry::Output &)> output, std::string path,
                    std::atomic<bool> &gone)
      : EchoControl(std::move(output)), path_(std::move(path)), gone_(gone) {}
  ~MapWritingControl() override {
    util::writeFile(path_, "this run's map");
    gone_ = true;
  }

 private:
  std::string path_;
  std::atomic<bool> &gone_;
};

// A run given up for an interrupted caller (Python's Ctrl-C) writes nothing
// of its end when it is closed: what was at the map's path stays (or nothing
// stays where nothing was), and no error is raised. Asked again after the
// engine is gone, the caller's stop still undoes the end; a run that goes on
// saves as before.
TEST(ReplayAbandoned, ARunGivenUpLeavesTheFilesOfItsEndAsTheyWere) {
  std::atomic<bool> engineGone{false};
  const auto previous = api::InternalAPIImplementation::setControlFactory(
      [&](const odometry::Parameters &p, const std::function<void(const odometry::Output &)> &cb,
          api::OutputProcessor *) {
        return std::make_unique<MapWritingControl>(cb, p.slam.mapSavePath, engineGone);
      });
  enum class Stop { DURING_RUN, DURING_CLOSE, AFTER_THE_ENGINE, ABANDON_STARTED, NEVER };
  struct Case {
    const char *name;
    Stop stop;
    bool earlierFile;
    std::string left;  // at the map's path afterwards; empty: nothing
  };
  const Case cases[] = {
      {"stopped between records", Stop::DURING_RUN, true, "the earlier map"},
      {"stopped between records, no earlier map", Stop::DURING_RUN, false, ""},
      {"stopped while close() waits", Stop::DURING_CLOSE, true, "the earlier map"},
      {"stopped after the engine saved", Stop::AFTER_THE_ENGINE, true, "the earlier map"},
      {"a started run given up", Stop::ABANDON_STARTED, true, "the earlier map"},
      {"not stopped", Stop::NEVER, true, "this run's map"},
  };
  for (const Case &c : cases) {
    within(c.name, [&] {
      const std::string folder = replay_test::writeRecordingFolder(FolderSpec());
      const std::string mapPath = quorvex_test::makeTempDir("quorvex-replay-map") + "/room.map";
      if (c.earlierFile) std::ofstream(mapPath) << "the earlier map";
      engineGone = false;
      auto replay = build(folder, quorvex::Vio::builder().setConfigurationYAML(
                                      "useSlam: true\nmapSavePath: " + mapPath + "\n"));
      std::atomic<int> outputs{0};
      replay->setOutputCallback([&](auto) { ++outputs; });
      replay->setPlaybackSpeed(-1);
      std::string error;
      if (c.stop == Stop::DURING_RUN) {
        int asked = 0;
        error = errorOf([&] {
          if (!replay->runReplayWhile([&] { return ++asked < 30; })) replay->abandon();
          replay->close();
        });
      } else if (c.stop == Stop::ABANDON_STARTED) {
        // Held at its third frame until given up: the run cannot end first.
        Gate gate;
        int frames = 0;
        replay->setDataCallback([&](const odometry::InputRecord &record) {
          if (record.frames && ++frames >= 3) gate.pass();
        });
        replay->startReplay();
        gate.waitReached();
        error = errorOf([&] {
          replay->abandon();
          gate.open();
          replay->close();
        });
      } else {
        for (int i = 0; i < 40; ++i) replay->replayOneLine();
        const bool closed = replay->closeWhile([&] {
          return c.stop == Stop::NEVER || (c.stop == Stop::AFTER_THE_ENGINE && !engineGone.load());
        });
        EXPECT_EQ(closed, c.stop == Stop::NEVER);
        // A close given up returns at once: the end goes on by itself, and
        // the next close() waits for it.
        EXPECT_EQ(errorOf([&] { replay->close(); }), "");
      }
      EXPECT_EQ(error, "");
      EXPECT_TRUE(engineGone.load());
      EXPECT_EQ(replay->getVio(), nullptr);
      if (c.left.empty()) {
        EXPECT_FALSE(std::filesystem::exists(mapPath));
      } else {
        EXPECT_EQ(util::readFile(mapPath), c.left);
      }
      // Nothing but the map: no hidden earlier file is left beside it.
      size_t entries = 0;
      for (const auto &entry :
           std::filesystem::directory_iterator(std::filesystem::path(mapPath).parent_path())) {
        (void)entry;
        ++entries;
      }
      EXPECT_EQ(entries, c.left.empty() ? 0u : 1u);
      // The run is over: closing again raises nothing, driving is refused.
      EXPECT_EQ(errorOf([&] { replay->close(); }), "");
      EXPECT_THAT(errorOf([&] { replay->runReplay(); }),
                  testing::HasSubstr("runReplay: the replay "));
    });
  }
  api::InternalAPIImplementation::setControlFactory(previous);
}

}  // namespace
}  // namespace replay_lifecycle_test
