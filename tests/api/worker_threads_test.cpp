// Every kind of thread the engine starts, with a failure put into its work:
// an exception (where the owner raises what its work throws) and an exit of
// the thread (pthread_exit, which is how a Python interpreter that shuts down
// ends a thread calling into it). Either reaches the owner's next call, or the
// call that waits on that work; nothing ends the process or waits for good.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "aft/bridge/channel.hpp"
#include "aft/bridge/messages.hpp"
#include "aft/bridge/sync_slam.hpp"
#include "api/output_processor.hpp"
#include "api/vio_output.hpp"
#include "odometry/sync/sample_sync.hpp"
#include "parameters/parameters.hpp"
#include "quorvex/mapping.hpp"
#include "reconstruction/reconstruction.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "recorder/line_worker.hpp"
#include "slam/driver/async_slam.hpp"
#include "slam/driver/sync_slam.hpp"
#include "util/thread_pool.hpp"

#include "support/test_support.hpp"

namespace worker_threads_test {
namespace {

using quorvex_test::errorOf;
using testing::AllOf;
using testing::HasSubstr;

enum class Failure { THROWS, EXITS };

const char *const INJECTED = "Quorvex error: injected failure";

// Runs on the worker, inside its work.
void fail(Failure failure) {
  if (failure == Failure::EXITS) pthread_exit(nullptr);
  throw std::runtime_error(INJECTED);
}

// The error of the owner's call, repeated until it raises (the worker fails
// on its own time); "" after 20 s.
std::string eventualError(const std::function<void()> &call) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    const std::string error = errorOf(call);
    if (!error.empty()) return error;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return "";
}

// A call that waits on a failed worker must return; one that does not ends
// the test program with a message instead of hanging it.
void returnsInTime(const char *what, const std::function<void()> &call) {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread([call, done] {
    call();
    std::lock_guard<std::mutex> lock(done->mutex);
    done->done = true;
    done->changed.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(done->mutex);
  if (done->changed.wait_for(lock, std::chrono::seconds(20), [&] { return done->done; })) return;
  std::printf("FAILED: %s did not return within 20 s\n", what);
  std::fflush(stdout);
  std::_Exit(1);
}

// --- the workers' fakes ---

class FailingSlam : public slam::SyncSlam {
 public:
  explicit FailingSlam(Failure failure) : failure_(failure) {}
  bool process(const slam::Slam::Input &, slam::Slam::Result &) override {
    fail(failure_);
    return true;
  }

 private:
  Failure failure_;
};

class FailingChannelSide : public aft::SyncSlam {
 public:
  explicit FailingChannelSide(Failure failure) : failure_(failure) {}
  void process(aft::VioToSlamMessage &, aft::SlamToVioResponse &) override { fail(failure_); }

 private:
  Failure failure_;
};

class FailingMesher : public reconstruction::SyncReconstruction {
 public:
  explicit FailingMesher(Failure failure) : failure_(failure) {}
  void integrate(const std::vector<quorvex::mapping::KeyFrame> &, reconstruction::Mesh &) override {
    fail(failure_);
  }

 private:
  Failure failure_;
};

class NoPoints final : public quorvex::mapping::PointCloud {
 public:
  int size() const override { return 0; }
  bool empty() const override { return true; }
  bool hasNormals() const override { return false; }
  bool hasColors() const override { return false; }
  quorvex::Vector3f getPosition(int) const override { return {}; }
  quorvex::Vector3f getNormal(int) const override { return {}; }
  std::array<std::uint8_t, 3> getRGB24(int) const override { return {}; }
  const float *getPositionData() const override { return nullptr; }
  const float *getNormalData() const override { return nullptr; }
  const std::uint8_t *getRGB24Data() const override { return nullptr; }
};

std::shared_ptr<const quorvex::mapping::MapperOutput> oneKeyFrame() {
  auto keyFrame = std::make_shared<quorvex::mapping::KeyFrame>();
  keyFrame->id = 1;
  keyFrame->pointCloud = std::make_shared<NoPoints>();
  auto output = std::make_shared<quorvex::mapping::MapperOutput>();
  output->map = std::make_shared<quorvex::mapping::Map>();
  output->map->keyFrames[1] = keyFrame;
  return output;
}

// A callable whose copies fail once armed: the delivery threads copy the
// callback before they call it (a Python callback's copy takes the
// interpreter's lock).
struct FailingCopy {
  std::shared_ptr<std::atomic<bool>> armed = std::make_shared<std::atomic<bool>>(false);
  Failure failure = Failure::THROWS;
  FailingCopy() = default;
  FailingCopy(const FailingCopy &other) : armed(other.armed), failure(other.failure) {
    if (*armed) fail(failure);
  }
  void operator()(std::shared_ptr<const quorvex::VioOutput>) const {}
};

// --- the table ---

struct Row {
  const char *worker;
  // False where the owner reports what its work throws in another way (a
  // lost recording line or mesh job is logged, a failed SLAM side becomes a
  // failed response): only the thread's exit is put in.
  bool ownerRaisesThrown;
  // Starts the worker, has the failure put into its work and returns the
  // error of the owner's next call.
  std::function<std::string(Failure)> run;
};

std::string outputDelivery(bool separate, bool polling, bool mapper, bool failingCopy,
                           Failure failure) {
  auto processor = api::OutputProcessor::create(2, 2, false, separate, true, polling);
  FailingCopy copy;
  copy.failure = failure;
  if (mapper) {
    processor->setMapperCallback(
        [failure](std::shared_ptr<const quorvex::mapping::MapperOutput>) { fail(failure); });
  } else if (failingCopy) {
    processor->setOutputCallback(copy);
    *copy.armed = true;
  } else {
    processor->setOutputCallback(
        [failure](std::shared_ptr<const quorvex::VioOutput>) { fail(failure); });
  }
  // More than the queues hold, so that producers would wait for a dead thread.
  for (int i = 0; i < 5; ++i) {
    returnsInTime("a push to the failed delivery thread", [&] {
      if (mapper) {
        processor->pushMapperOutput(std::make_shared<api::MapperOutputTask>(
            std::make_shared<quorvex::mapping::MapperOutput>(), nullptr));
      } else {
        processor->pushVioOutput(std::make_shared<api::InternalAPI::Output>());
      }
    });
  }
  returnsInTime("flush after the delivery thread failed", [&] { processor->flush(); });
  *copy.armed = false;
  return eventualError([&] { processor->callbackFailure().raise("addGyro"); });
}

const std::vector<Row> &rows() {
  static const std::vector<Row> table = {
      {"thread pool worker", true,
       [](Failure failure) {
         auto pool = util::createThreadPool(1);
         const std::string error = errorOf([&] { pool->enqueue([=] { fail(failure); }).wait(); });
         // The only worker is gone: later jobs fail at once instead of waiting.
         if (failure == Failure::EXITS) {
           EXPECT_EQ(errorOf([&] { pool->enqueue([] {}).wait(); }), error) << "a later job";
         }
         return error;
       }},
      {"RecJSONL", false,
       [](Failure failure) {
         recorder::LineWorker worker(2, "RecJSONL");
         worker.post([=] { fail(failure); });
         std::string error, later;
         returnsInTime("waitIdle", [&] { error = errorOf([&] { worker.waitIdle(); }); });
         returnsInTime("post", [&] { later = errorOf([&] { worker.post([] {}); }); });
         EXPECT_EQ(later, error) << "a later post";
         return error;
       }},
      {"vio", true,
       [](Failure failure) {
         odometry::Parameters parameters;
         parameters.odometry.useVisualUpdates = false;
         auto sync = odometry::SampleSync::create(
             parameters, [=](odometry::SyncedSample &, const auto &, const auto &) -> bool {
               fail(failure);
               return true;
             });
         for (int i = 0; i < 2; ++i) {
           odometry::ImuSample sample;
           sample.time = 0.01 * i;
           sync->addImu(sample);
         }
         return eventualError([&] { sync->addHeading(0.02, 1.0f); });
       }},
      {"slam", true,
       [](Failure failure) {
         odometry::Parameters parameters;
         parameters.slam.slamThreadEnabled = true;
         auto slam = slam::createAsyncSlam(
             parameters, nullptr,
             [=](const odometry::Parameters &, const slam::Slam::Input &, api::OutputProcessor *,
                 slam::DebugPublisher *) { return std::make_unique<FailingSlam>(failure); });
         const auto push = [&] {
           return slam->push(std::make_shared<slam::Slam::Input>())->future.get();
         };
         std::string error, later;
         returnsInTime("the result of the input", [&] { error = errorOf(push); });
         // An ended worker answers later inputs at once.
         if (failure == Failure::EXITS) {
           returnsInTime("a later input", [&] { later = errorOf(push); });
           EXPECT_EQ(later, error) << "a later input";
         }
         return error;
       }},
      {"dense reconstruction", false,
       [](Failure failure) {
         odometry::ParametersSlam parameters;
         auto service = reconstruction::Reconstruction::create(
             parameters, std::make_unique<FailingMesher>(failure));
         service->update(oneKeyFrame());
         std::string error;
         returnsInTime("waitUntilDone",
                       [&] { error = errorOf([&] { service->waitUntilDone(); }); });
         EXPECT_EQ(errorOf([&] { service->update(oneKeyFrame()); }), error) << "a later update";
         return error;
       }},
      {"SLAM channel", false,
       [](Failure failure) {
         odometry::Parameters parameters;
         parameters.slam.slamThreadEnabled = true;
         parameters.slam.useSlamResultsWhenReady = false;
         auto channel =
             aft::createChannel(std::make_unique<FailingChannelSide>(failure), parameters);
         channel->send([](aft::VioToSlamMessage &) {});
         std::string error;
         returnsInTime("a waiting receive", [&] {
           error = errorOf([&] { channel->receive([](const aft::SlamToVioResponse &) {}, true); });
         });
         return error;
       }},
      {"allOutput", true,
       [](Failure failure) { return outputDelivery(false, false, false, false, failure); }},
      {"vioOutput", true,
       [](Failure failure) { return outputDelivery(true, false, false, false, failure); }},
      {"mapperOutput", true,
       [](Failure failure) { return outputDelivery(true, false, true, false, failure); }},
      {"mapperOutput (polling)", true,
       [](Failure failure) { return outputDelivery(false, true, true, false, failure); }},
      {"allOutput, copying the callback", true,
       [](Failure failure) { return outputDelivery(false, false, false, true, failure); }},
  };
  return table;
}

TEST(WorkerThreads, AFailureInAnyWorkerReachesItsOwnersNextCall) {
  for (const Row &row : rows()) {
    for (const Failure failure : {Failure::THROWS, Failure::EXITS}) {
      if (failure == Failure::THROWS && !row.ownerRaisesThrown) continue;
      const bool exits = failure == Failure::EXITS;
      SCOPED_TRACE(std::string(row.worker) + (exits ? ", thread exit" : ", exception"));
      testing::internal::CaptureStderr();
      std::string error;
      // A row that throws (a refused setting of the fixture) must not stop the table.
      const std::string rowError = errorOf([&] { error = row.run(failure); });
      const std::string log = testing::internal::GetCapturedStderr();
      EXPECT_EQ(rowError, "");
      if (exits) {
        EXPECT_THAT(error, AllOf(HasSubstr("Quorvex error: the \""),
                                 HasSubstr("\" thread was ended while it ran")))
            << log;
      } else {
        EXPECT_EQ(error, INJECTED) << log;
      }
    }
  }
}

}  // namespace
}  // namespace worker_threads_test
