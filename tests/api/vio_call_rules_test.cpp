// The call rules of quorvex::Vio: frame inputs from one thread at a time and
// not re-entered from the Vio's own callbacks, destruction racing other
// threads' calls or run from inside the Vio's own output and mapper
// callbacks, and callbacks replaced while they run. Every wait is bounded, so
// that a regression fails instead of hanging the run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/fake_control.hpp"
#include "api/output_processor.hpp"
#include "api/sequence_feed.hpp"
#include "odometry/output/output.hpp"
#include "synthetic/sequence.hpp"
#include "synthetic/sequence_writer.hpp"

#include "support/test_support.hpp"

namespace vio_call_rules_test {
namespace {

using api_test::ApiFixture;
using quorvex_test::errorOf;

const std::vector<std::uint8_t> &image() {
  static const std::vector<std::uint8_t> pixels = [] {
    std::vector<std::uint8_t> p(64 * 48);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i * 37 + i / 64) % 251);
    return p;
  }();
  return pixels;
}

void giveFrame(quorvex::Vio &vio, double time) {
  vio.addFrameMono(time, 64, 48, image().data(), quorvex::ColorFormat::GRAY, 0);
}

odometry::Output someOutput(double time) {
  odometry::Output output;
  output.time = time;
  output.setPosition({0, 0, 0});
  output.setOrientation({1, 0, 0, 0});
  return output;
}

// A flag one thread sets and another waits for, at most 60 s.
class Latch {
 public:
  void set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return set_; });
  }
  // A flag not set in time means a thread hangs, holding state of the test:
  // the process ends with that failure.
  void waitOrEnd(const char *what) {
    if (wait()) return;
    // Standard error may be captured by the test.
    std::printf("FAILED: %s did not happen within 60 s\n", what);
    std::fflush(stdout);
    std::_Exit(1);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// Runs the step on its own thread, at most 60 s (see Latch::waitOrEnd).
void finishesInTime(const char *what, const std::function<void()> &step) {
  auto done = std::make_shared<Latch>();
  std::thread([step, done] {
    step();
    done->set();
  }).detach();
  done->waitOrEnd(what);
}

class VioCallRules : public ApiFixture {
 public:
  // The cases of a table reach these through a reference to the fixture.
  using ApiFixture::build;
  using ApiFixture::log_;

  std::unique_ptr<quorvex::Vio> buildWith(const std::string &yaml,
                                          const quorvex::Vio::MapperCallback &mapper = {},
                                          const quorvex::Vio::AutoExposureCallback &exposure = {}) {
    auto builder = quorvex::Vio::builder().setConfigurationYAML(yaml).setCalibrationJSON(
        api_test::stereoCalibration());
    if (mapper) builder.setMapperCallback(mapper);
    if (exposure) builder.setAutoExposureCallback(exposure);
    return builder.build();
  }
};

// A frame input while another thread is inside one is refused; other inputs
// and, once that thread has left, frame inputs are taken.
TEST_F(VioCallRules, FrameInputsComeFromOneThreadAtATime) {
  auto vio = build("");
  Latch inside, release;
  bool first = true;
  log_.onFrameSet = [&] {
    if (!first) return;
    first = false;
    inside.set();
    release.wait();
  };
  std::thread feeder([&] { giveFrame(*vio, 1.0); });
  ASSERT_TRUE(inside.wait());
  const std::string rule =
      "another thread is inside a frame input of this Vio; frame inputs of one Vio must come "
      "from one thread at a time";
  quorvex::InputFrame frame{};
  frame.data = image().data();
  frame.width = 64;
  frame.height = 48;
  frame.colorFormat = quorvex::ColorFormat::GRAY;
  const quorvex::InputFrameSet set{&frame, 1, 1.1, 0};
  const quorvex::MonocularFeature feature{};
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"addFrameMono", [&] { giveFrame(*vio, 1.1); }},
      {"addFrameStereo",
       [&] {
         vio->addFrameStereo(1.1, 64, 48, image().data(), image().data(),
                             quorvex::ColorFormat::GRAY, 0);
       }},
      {"addMonoFeatures", [&] { vio->addMonoFeatures(1.1, 64, 48, &feature, 1, 0); }},
      {"addFrameSet", [&] { vio->addFrameSet(&set); }},
  };
  for (const auto &call : calls) {
    EXPECT_EQ(errorOf(call.second), "Quorvex error: " + call.first + ": " + rule);
  }
  EXPECT_EQ(errorOf([&] { vio->addAcc(1.0, {0, 0, 9.81}); }), "");
  release.set();
  feeder.join();
  EXPECT_EQ(errorOf([&] { giveFrame(*vio, 1.2); }), "");
  EXPECT_EQ(log_.frameSetCount, 2);
  EXPECT_EQ(log_.count("addAcc"), 1);
}

// A frame input from one of the Vio's own callbacks inside a frame input
// would hand the inner frame over before the outer one: refused. Other
// inputs are taken there.
TEST_F(VioCallRules, FrameInputsAreNotReenteredFromCallbacks) {
  struct Case {
    const char *name;
    std::function<void(VioCallRules &, std::unique_ptr<quorvex::Vio> &,
                       const std::function<void()> &)>
        setUp;
  };
  const std::vector<Case> cases = {
      {"frame callback",
       [](VioCallRules &, std::unique_ptr<quorvex::Vio> &vio,
          const std::function<void()> &reenter) {
         vio = quorvex::Vio::builder()
                   .setConfigurationYAML("")
                   .setCalibrationJSON(api_test::stereoCalibration())
                   .build();
         dynamic_cast<api::InternalAPI &>(*vio).setFrameCallback(
             [reenter](std::shared_ptr<const tracker::FrameSet>) { reenter(); });
       }},
      {"auto-exposure callback",
       [](VioCallRules &test, std::unique_ptr<quorvex::Vio> &vio,
          const std::function<void()> &reenter) {
         vio = test.buildWith("aeEnabled: true\naeWaitUntilInitialized: false\n", {},
                              [&vio, reenter](const quorvex::AutoExposureOutput &) {
                                // Also called once while the Vio is built.
                                if (vio) reenter();
                              });
       }},
      {"output callback inside the frame input",
       [](VioCallRules &test, std::unique_ptr<quorvex::Vio> &vio,
          const std::function<void()> &reenter) {
         vio = test.build("outputThreads: false\n");
         vio->setOutputCallback(
             [reenter](std::shared_ptr<const quorvex::VioOutput>) { reenter(); });
         test.log_.onFrameSet = [&test] { test.log_.outputCallback(someOutput(1.0)); };
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_ = api_test::ControlLog();
    std::unique_ptr<quorvex::Vio> vio;
    std::vector<std::string> errors;
    bool reentered = false;
    c.setUp(*this, vio, [&] {
      if (reentered) return;
      reentered = true;
      errors.push_back(errorOf([&] { giveFrame(*vio, 2.0); }));
      errors.push_back(errorOf([&] { vio->addGyro(1.0, {0, 0, 0}); }));
    });
    finishesInTime("the frame input", [&] { giveFrame(*vio, 1.0); });
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0],
              "Quorvex error: addFrameMono: called from a callback inside another frame input of "
              "the same Vio; frame inputs do not nest (give the frame after that input has "
              "returned)");
    EXPECT_EQ(errors[1], "");
    EXPECT_EQ(log_.frameSetCount, 1);
    log_.onFrameSet = nullptr;
    vio.reset();
  }
}

// Destruction waits for a call in progress on another thread, and refuses
// calls that come meanwhile.
TEST_F(VioCallRules, DestructionWaitsForCallsInProgressAndRefusesNewOnes) {
  auto vio = build("");
  quorvex::Vio *raw = vio.get();
  Latch inside, release;
  log_.onFrameSet = [&] {
    inside.set();
    release.wait();
  };
  // The frame input's last step with the control object came before.
  std::vector<std::string> callsAtDestruction;
  log_.onDestroy = [&] {
    for (const std::string &call : log_.calls) {
      if (call != "addBarometer") callsAtDestruction.push_back(call);
    }
  };
  std::string feederError = "not run";
  std::thread feeder([&] { feederError = errorOf([&] { giveFrame(*raw, 1.0); }); });
  ASSERT_TRUE(inside.wait());
  std::thread destroyer([&] { vio.reset(); });
  // The object stays while the feeder is inside it: new calls are refused
  // once its destruction has begun.
  std::string refused;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (refused.empty() && std::chrono::steady_clock::now() < end) {
    refused = errorOf([&] { raw->addBarometer(1.0, 1000.0, 290.0); });
    std::this_thread::yield();
  }
  EXPECT_EQ(refused, "Quorvex error: addBarometer: the Vio is being destroyed");
  EXPECT_EQ(errorOf([&] { giveFrame(*raw, 1.1); }),
            "Quorvex error: addFrameMono: the Vio is being destroyed");
  release.set();
  feeder.join();
  destroyer.join();
  EXPECT_EQ(feederError, "");
  EXPECT_EQ(callsAtDestruction, (std::vector<std::string>{"addFrameSet", "pumpFrontEnd"}));
}

// An input from an output callback while the Vio is being destroyed (an
// output the control object delivers while it stops) is refused, not
// silently dropped.
TEST_F(VioCallRules, InputsFromCallbacksDuringDestructionAreRefused) {
  auto vio = build("");
  quorvex::Vio *raw = vio.get();
  std::string error = "not called";
  vio->setOutputCallback([&](std::shared_ptr<const quorvex::VioOutput>) {
    error = errorOf([&] { raw->addAcc(3.0, {0, 0, 9.81}); });
  });
  log_.onDestroy = [this] { log_.outputCallback(someOutput(3.0)); };
  finishesInTime("the destruction", [&] { vio.reset(); });
  EXPECT_EQ(error, "Quorvex error: addAcc: the Vio is being destroyed");
}

// The default delivery runs callbacks on delivery threads: an output or
// mapper callback may destroy the Vio. Outputs that thread would still
// deliver are dropped with a warning; another delivery thread is joined.
TEST_F(VioCallRules, OutputAndMapperCallbacksMayDestroyTheVio) {
  struct Case {
    const char *name;
    const char *yaml;
    bool mapper;
  };
  const std::vector<Case> cases = {
      {"output callback, one delivery thread", "", false},
      {"output callback, separate threads", "separateOutputThreads: true\n", false},
      {"mapper callback, one delivery thread", "", true},
      {"mapper callback, separate threads", "separateOutputThreads: true\n", true},
      {"mapper callback, polling", "outputPolling: true\n", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_ = api_test::ControlLog();
    std::unique_ptr<quorvex::Vio> vio;
    auto destroyed = std::make_shared<Latch>();
    auto destroy = [&vio, destroyed] {
      vio.reset();
      destroyed->set();
    };
    int calls = 0;
    if (c.mapper) {
      vio = buildWith(c.yaml,
                      [destroy, &calls](std::shared_ptr<const quorvex::mapping::MapperOutput>) {
                        if (++calls == 1) destroy();
                      });
    } else {
      vio = build(c.yaml);
      vio->setOutputCallback([destroy, &calls](std::shared_ptr<const quorvex::VioOutput>) {
        if (++calls == 1) destroy();
      });
    }
    api::InternalAPIImplementation &implementation = impl(vio);
    // What the control object delivers while it stops goes nowhere.
    log_.onDestroy = [&] {
      log_.outputCallback(someOutput(2.0));
      implementation.outputProcessor().pushMapperOutput(
          std::make_shared<api::MapperOutputTask>(nullptr, nullptr));
    };
    testing::internal::CaptureStderr();
    if (c.mapper) {
      implementation.outputProcessor().pushMapperOutput(
          std::make_shared<api::MapperOutputTask>(nullptr, nullptr));
    } else {
      log_.outputCallback(someOutput(1.0));
    }
    destroyed->waitOrEnd("the destruction");
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vio, nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_NE(printed.find("Quorvex WARN: Outputs are not delivered: the owner was destroyed "
                           "from inside its own callback on the delivery thread."),
              std::string::npos)
        << printed;
  }
}

// An output callback that throws stops the deliveries; the application's next
// call raises its exception and is not taken, later calls say why the run
// delivers nothing; a failure no call raised is reported at destruction.
TEST_F(VioCallRules, OutputCallbackFailureReachesTheNextCall) {
  for (const char *yaml : {"outputThreads: false\n", ""}) {
    SCOPED_TRACE(yaml);
    for (bool callAfter : {true, false}) {
      log_ = api_test::ControlLog();
      auto vio = build(yaml);
      std::atomic<int> calls{0};
      vio->setOutputCallback([&calls](std::shared_ptr<const quorvex::VioOutput>) {
        ++calls;
        throw std::runtime_error("boom");
      });
      api::OutputProcessor &processor = impl(vio).outputProcessor();
      log_.outputCallback(someOutput(1.0));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!processor.callbackFailure().failed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      ASSERT_TRUE(processor.callbackFailure().failed());
      log_.outputCallback(someOutput(2.0));
      processor.flush();
      EXPECT_EQ(calls.load(), 1);
      testing::internal::CaptureStderr();
      if (callAfter) {
        // The callback's own exception first.
        EXPECT_EQ(errorOf([&] { vio->addAcc(1.0, {0, 0, 9.8}); }), "boom");
        EXPECT_EQ(errorOf([&] {
                    vio->addGyro(1.0, {0, 0, 0});
                  }),
                  "Quorvex error: addGyro: the output callback failed earlier (boom); no callback "
                  "is called after that, so the run delivers nothing more. Destroy it.");
        EXPECT_EQ(errorOf([&] { giveFrame(*vio, 1.1); }),
                  "Quorvex error: addFrameMono: the output callback failed earlier (boom); no "
                  "callback is called after that, so the run delivers nothing more. Destroy it.");
        EXPECT_EQ(log_.count("addAcc") + log_.count("addGyro") + log_.frameSetCount, 0);
      }
      vio.reset();
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                callAfter ? ""
                          : "Quorvex ERROR: The output callback failed (boom); no call came after "
                            "it to raise the error.\n");
    }
  }
}

// Copies of the frame callback alive; read through globals, since the
// callback's own captures are what is checked.
int liveCopies = 0;
api::InternalAPI *replacingApi = nullptr;
int liveAfterReplacing = -1;

struct Counted {
  Counted() { ++liveCopies; }
  Counted(const Counted &) { ++liveCopies; }
  ~Counted() { --liveCopies; }
};

// A frame callback may replace itself: the running one stays alive until it
// returns.
TEST_F(VioCallRules, FrameCallbackReplacedFromInsideItself) {
  auto vio = build("");
  replacingApi = &dynamic_cast<api::InternalAPI &>(*vio);
  replacingApi->setFrameCallback([counted = Counted()](std::shared_ptr<const tracker::FrameSet>) {
    replacingApi->setFrameCallback([](std::shared_ptr<const tracker::FrameSet>) {});
    liveAfterReplacing = liveCopies;
  });
  giveFrame(*vio, 1.0);
  EXPECT_GE(liveAfterReplacing, 1);
  EXPECT_EQ(liveCopies, 0);
}

// The same with the engine itself and mapping on: the teardown on the
// delivery thread does not wait for that thread to deliver the final map.
TEST(VioCallRulesEndToEnd, CallbacksMayDestroyARunningEngine) {
  QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
  (void)dataDir;
  synthetic::SequenceConfig config;
  config.duration = 4.0;
  const auto sequence = synthetic::Sequence::create(config);
  const std::string folder = quorvex_test::makeTempDir("vio-call-rules");
  synthetic::writeSequenceFolder(*sequence, folder);
  std::ifstream calibrationFile(folder + "/calibration.json");
  const std::string calibration((std::istreambuf_iterator<char>(calibrationFile)),
                                std::istreambuf_iterator<char>());
  for (const bool fromMapper : {false, true}) {
    SCOPED_TRACE(fromMapper ? "mapper callback" : "output callback");
    std::unique_ptr<quorvex::Vio> vio;
    // Held by the feeder around each input: once the callback has set `stop`
    // under it, no input comes any more.
    std::mutex feeding;
    auto destroyed = std::make_shared<Latch>();
    bool stop = false;
    int outputs = 0, mapperOutputs = 0;
    auto destroy = [&] {
      {
        std::lock_guard<std::mutex> lock(feeding);
        stop = true;
      }
      vio.reset();
      destroyed->set();
    };
    vio = quorvex::Vio::builder()
              .setCalibrationJSON(calibration)
              .setConfigurationYAML("useSlam: true\n")
              .setMapperCallback([&](std::shared_ptr<const quorvex::mapping::MapperOutput>) {
                if (++mapperOutputs == 1 && fromMapper) destroy();
              })
              .build();
    vio->setOutputCallback([&](std::shared_ptr<const quorvex::VioOutput>) {
      if (++outputs == 30 && !fromMapper) destroy();
    });
    testing::internal::CaptureStderr();
    api_test::feedSequence(*vio, *sequence, [&](const api_test::GiveInput &give) {
      std::lock_guard<std::mutex> lock(feeding);
      if (stop) return false;
      give();
      return true;
    });
    destroyed->waitOrEnd("the destruction");
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vio, nullptr);
    EXPECT_NE(printed.find("Quorvex WARN: Outputs are not delivered"), std::string::npos)
        << printed;
  }
}

// Inside its own processing (a callback run inside an input, an output
// callback run on the producing thread) the Vio cannot stop: destroying it
// there ends the process with an error saying where, rather than pulling the
// running code away from under itself.
TEST_F(VioCallRules, DestroyedInsideItsOwnProcessingEndsTheProcessWithAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        alarm(60);
        auto vio = build("");
        dynamic_cast<api::InternalAPI &>(*vio).setFrameCallback(
            [&vio](std::shared_ptr<const tracker::FrameSet>) { vio.reset(); });
        giveFrame(*vio, 1.0);
      },
      "Quorvex ERROR: ~Vio: the Vio is destroyed inside its own frame callback, which runs "
      "inside its processing on this thread; it cannot stop there");
  EXPECT_DEATH(
      {
        alarm(60);
        auto vio = build("outputThreads: false\n");
        vio->setOutputCallback([&vio](std::shared_ptr<const quorvex::VioOutput>) { vio.reset(); });
        log_.outputCallback(someOutput(1.0));
      },
      "Quorvex ERROR: ~Vio: the Vio is destroyed inside its own output callback");
}

}  // namespace
}  // namespace vio_call_rules_test
