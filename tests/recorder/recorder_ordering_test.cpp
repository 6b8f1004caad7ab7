// How lines reach the data log: call order across threads, a bounded queue
// that makes callers wait instead of dropping, no lost tail on destruction,
// and a log that cannot be opened.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recorder/line_worker.hpp"
#include "recorder/recording_folder.hpp"
#include "recorder_test_support.hpp"
#include "util/save_failure.hpp"
#include "util/util.hpp"

using nlohmann::json;
using recorder::Recorder;
using recorder_test::Recording;

// Drives the recorder and its line queue, then checks the lines, errors and log text that come
// out. The recorder tests make a recorder on a fresh temporary folder, call it, destroy it and
// read the folder back, because destruction is the point by which queued lines must be on disk.
// The LineWorker tests post jobs straight to the queue and count them after the destructor or
// waitIdle() has returned. Inner blocks set the moment of destruction, so what is checked after a
// block includes what the destructor did.
TEST(RecorderOrdering, LinesFromFourThreadsAllArriveInCallOrder) {
  constexpr int PER_THREAD = 2500;
  // The small queue makes the callers wait for the writer most of the time.
  for (size_t capacity : {recorder::RECORDER_QUEUE_CAPACITY, size_t{8}}) {
    SCOPED_TRACE(capacity);
    Recording recording;
    recorder::RecorderDependencies dependencies;
    dependencies.queueCapacity = capacity;
    Recorder &r = recording.open(std::move(dependencies));
    // Each thread gets one kind of call, so the order within a kind is the call order of a single
    // thread. How the kinds interleave is left open, as nothing orders the threads among
    // themselves.
    const std::vector<std::function<void(int)>> kinds = {
        [&r](int i) {
          r.recordAcc(i, {1, 2, 3});
        },
        [&r](int i) {
          r.recordGyro(i, {1, 2, 3});
        },
        [&r](int i) {
          r.recordJson(json{{"i", i}, {"thread", 2}});
        },
        [&r](int i) { r.recordMonoFeatures(i, 4, 2, nullptr, 0); },
    };
    std::vector<std::thread> threads;
    for (const auto &kind : kinds) {
      // The reference is to the element in kinds, not to a copy in the loop, so kinds has to
      // outlive the threads; the joins below ensure that.
      threads.emplace_back([&kind] {
        for (int i = 0; i < PER_THREAD; ++i) kind(i);
      });
    }
    for (std::thread &thread : threads) thread.join();
    // Destroyed right after the last call.
    const std::vector<std::string> lines = recording.close();
    // 4 kinds of 2500 calls give 10000 lines; close() has already removed the header line. A line
    // dropped at a full queue would show up here.
    ASSERT_EQ(lines.size(), 4u * PER_THREAD);
    std::map<std::string, int> next;
    int frameNumber = 0;
    for (const std::string &line : lines) {
      const json value = json::parse(line);
      std::string kind;
      int i = 0;
      if (value.contains("sensor")) {
        kind = value["sensor"]["type"];
        // The call index was passed in as the timestamp. Small whole numbers are exact in a
        // double, so the cast gives the index back unchanged.
        i = static_cast<int>(value["time"].get<double>());
      } else if (value.contains("frames")) {
        kind = "frames";
        i = static_cast<int>(value["time"].get<double>());
        // One thread records the frames, so their numbers must run 0, 1, 2 in file order with no
        // gap.
        ASSERT_EQ(value["number"], frameNumber++);
      } else {
        kind = "json";
        i = value["i"];
      }
      ASSERT_EQ(i, next[kind]++) << kind;
    }
    EXPECT_EQ(next.size(), 4u);
  }
}

// A data log that cannot be opened is the recording's write failure: raised
// once, by the first call; later calls record nothing and raise nothing.
TEST(RecorderOrdering, UnopenableLogIsRaisedOnceByTheFirstCall) {
  const std::string base = quorvex_test::makeTempDir("quorvex-recorder");
  // A regular file stands where a parent directory is needed, so the open fails with "Not a
  // directory" whatever rights the test runs with.
  std::ofstream(base + "/file") << "x";
  const std::string folder = base + "/file/recording";
  testing::internal::CaptureStderr();
  util::SaveFailureCollector failures;
  {
    // Stands outside errorOf, so a throw from create() would fail the test: the open error has to
    // wait for the first record call.
    std::unique_ptr<Recorder> r = recorder::Recorder::create(folder, odometry::Parameters{});
    const std::string error = quorvex_test::errorOf([&] { r->recordAcc(0, {}); });
    EXPECT_EQ(error,
              "Quorvex error: Recording failed: cannot write " + folder +
                  "/data.jsonl (Not a directory). The recording in " + folder +
                  " stays as far as it got (the folder holds nothing yet): a later recording "
                  "there is refused while it does; remove those files, or choose another "
                  "recording folder, to record there again.");
    // These calls are not wrapped either; an exception from one of them would end the test as a
    // failure.
    for (int i = 1; i < 10; ++i) {
      r->recordAcc(i, {});
      r->recordJsonString("{}");
    }
    r->recordPose("p", {});
    // The close does not succeed either.
    EXPECT_EQ(quorvex_test::errorOf([&] { r->close(); }), error);
  }
  // Taken after the recorder is gone, so the exact comparison also proves that neither the later
  // calls nor the destructor logged a second line.
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors, "Quorvex ERROR: Couldn't open file in " + folder + "\n");
  EXPECT_FALSE(util::fileExists(folder + "/data.jsonl"));
  // Raised already: not reported again.
  EXPECT_TRUE(failures.empty());
}

// One recorder writes into a folder at a time, also under another name of
// it; the folder is free again once the recorder is gone.
TEST(RecorderOrdering, AFolderHasOneRecorderAtATime) {
  const std::string base = quorvex_test::makeTempDir("quorvex-recorder");
  const std::string folder = base + "/recording";
  std::filesystem::create_directories(folder);
  // Gives the same directory a second path. The two strings differ, so comparing names alone would
  // not notice that the folder is in use.
  std::filesystem::create_directory_symlink(folder, base + "/alias");
  {
    std::unique_ptr<Recorder> first = recorder::Recorder::create(folder, odometry::Parameters{});
    EXPECT_EQ(quorvex_test::errorOf(
                  [&] { recorder::Recorder::create(base + "/alias", odometry::Parameters{}); }),
              "Quorvex error: The recording folder " + base +
                  "/alias is being recorded into by another engine of this process; record each "
                  "run into a folder of its own.");
    EXPECT_EQ(quorvex_test::errorOf(
                  [&] { recorder::checkRecordingFolder(base + "/alias", "the setting"); }),
              "Quorvex error: the setting " + base +
                  "/alias is being recorded into by another engine of this process; record each "
                  "run into a folder of its own: choose an empty or new folder.");
  }
  // The log left by the first recorder would be a reason of its own to refuse the folder. With it
  // removed, the check depends on the folder having been released.
  std::filesystem::remove(folder + "/data.jsonl");
  EXPECT_EQ(quorvex_test::errorOf([&] { recorder::checkRecordingFolder(folder, "x"); }), "");
  // The returned recorder is a temporary, destroyed at the end of the statement; a throw here
  // would fail the test.
  recorder::Recorder::create(base + "/alias", odometry::Parameters{});
}

// A folder holding an earlier recording's files without its data.jsonl is
// refused too: its header files and videos would be overwritten in silence.
TEST(RecorderOrdering, AFolderWithAnEarlierRecordingsFilesIsRefused) {
  const std::string folder = quorvex_test::makeTempDir("quorvex-recorder") + "/recording";
  const struct {
    const char *name;
    std::string role;  // empty: not the recorder's
  } cases[] = {
      {"calibration.json", "header file calibration.json"},
      {"vio_config.yaml", "header file vio_config.yaml"},
      {"data.mkv", "video of camera #0"},
      {"data2.mkv", "video of camera #1"},
      {"notes.txt", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each round empty, so the single file written below is all that the check can object
    // to.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/" + c.name) << "earlier";
    const std::string error = quorvex_test::errorOf(
        [&] { recorder::checkRecordingFolder(folder, "the setting", odometry::Parameters{}); });
    EXPECT_EQ(error, c.role.empty()
                         ? ""
                         : "Quorvex error: the setting " + folder + " already holds the " + c.role +
                               " (" + folder + "/" + c.name +
                               "), which recording into it would overwrite: choose "
                               "an empty or new folder.");
  }
}

TEST(RecorderOrdering, CreateMakesTheFolderAndItsParents) {
  const std::string folder = quorvex_test::makeTempDir("quorvex-recorder") + "/a/b";
  // The temporary recorder is destroyed at the semicolon, which completes the log before it is
  // read. Two lines are then expected: the header and this sample.
  recorder::Recorder::create(folder, odometry::Parameters{})->recordAcc(1.0, {});
  const std::vector<std::string> lines = recorder_test::fileLines(folder + "/data.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"sdkVersion":"1.53.2","version":"1.0.0"})");
}

TEST(LineWorker, FullQueueMakesTheCallerWait) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> started{false};
  std::atomic<bool> thirdPosted{false};
  std::atomic<int> done{0};
  {
    recorder::LineWorker worker(1, "test");
    // Holds the writer thread until the gate opens. The spin below waits until this job is running
    // and so has left the queue; otherwise the next post could itself block on the single slot.
    worker.post([opened, &started, &done] {
      started = true;
      opened.wait();
      ++done;
    });
    while (!started) std::this_thread::yield();
    // The second job fills the queue of one; the third has to wait for room.
    worker.post([&done] { ++done; });
    // Posted from a thread of its own: blocking here in the test thread would leave nobody to open
    // the gate.
    std::thread poster([&] {
      worker.post([&done] { ++done; });
      thirdPosted = true;
    });
    // Gives the poster time to reach its post. If it is scheduled late, thirdPosted is still
    // false, so a slow machine cannot make the check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(thirdPosted);
    gate.set_value();
    poster.join();
    EXPECT_TRUE(thirdPosted);
  }
  EXPECT_EQ(done, 3);
}

TEST(LineWorker, DestructionRunsEveryQueuedJobAndSurvivesErrors) {
  // A plain vector without a lock: the writer thread alone appends, and the test reads it after
  // the worker's destructor has returned.
  std::vector<int> order;
  testing::internal::CaptureStderr();
  {
    // Room for far more than the 1002 jobs posted, so no post waits and the destructor meets a
    // long queue.
    recorder::LineWorker worker(100000, "test");
    // Keeps the writer busy while the loop posts, so that jobs pile up behind it.
    worker.post([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    for (int i = 0; i < 1000; ++i) {
      // The throwing job sits between 499 and 500. Both the order check and the count of 1000 fail
      // if the exception stops the writer.
      if (i == 500) worker.post([] { throw std::runtime_error("Quorvex error: broken line"); });
      worker.post([&order, i] { order.push_back(i); });
    }
  }
  const std::string errors = testing::internal::GetCapturedStderr();
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[i], i);
  EXPECT_EQ(errors, "Quorvex ERROR: Recording line not written: Quorvex error: broken line\n");
}

TEST(LineWorker, WaitIdle) {
  std::atomic<int> done{0};
  recorder::LineWorker worker(4, "test");
  for (int i = 0; i < 20; ++i) worker.post([&done] { ++done; });
  // The worker is still alive here, so the count of 20 rests on waitIdle() alone: it must wait for
  // the job in progress as well as for an empty queue.
  worker.waitIdle();
  EXPECT_EQ(done, 20);
}
