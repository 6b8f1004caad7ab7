#include "plugin/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "api/builder_data.hpp"
#include "api/fake_control.hpp"
#include "api/internal_api_implementation.hpp"
#include "api/output_processor.hpp"
#include "embedded_python.hpp"
#include "plugin/device_calibration.hpp"
#include "recording_vio.hpp"
#include "support/null_control.hpp"
#include "support/test_support.hpp"
#include "util/checked_file.hpp"
#include "util/earlier_files.hpp"
#include "util/save_failure.hpp"

namespace session_test {
namespace {

namespace py = pybind11;
using quorvex::ColorFormat;
using quorvex::daiPlugin::Configuration;
using quorvex::daiPlugin::Pipeline;
using quorvex::daiPlugin::Session;
using quorvex_test::errorOf;
using quorvex_test::RecordedFrame;
using quorvex_test::RecordingVio;

// A session over a scripted stand-in device and a recording VIO. The script
// is Python code that fills `script` with (stream suffix, message) pairs,
// using the fixtures module as `fx`.
class Rig {
 public:
  explicit Rig(const Configuration &configuration = Configuration()) {
    scope = quorvex_test::runPython("import oak_fixtures as fx\npipeline = dai.Pipeline()\n");
    pipeline = std::make_unique<Pipeline>(scope["pipeline"], configuration);
  }

  ~Rig() {
    if (session) session.reset();
  }

  void start(const std::string &scriptCode = "", const std::string &usbSpeed = "SUPER") {
    py::exec("script = []\n" + scriptCode +
                 "\nscript = [('quorvex_' + name, message) for name, message in script]\n"
                 "device = fx.device(pipeline, script, dai.UsbSpeed." +
                 usbSpeed + ")\n",
             scope);
    session = quorvex::daiPlugin::internal::startSession(
        *pipeline, scope["device"], [this](quorvex::Vio::Builder &) {
          auto made = std::make_unique<RecordingVio>();
          vio = made.get();
          return made;
        });
  }

  // Delivers the whole script and waits until the VIO has `frames` frame
  // inputs and `accs` accelerometer samples (or 5 s have passed).
  void deliver(size_t frames, size_t accs = 0) {
    scope["device"].attr("advance")();
    waitUntil([&] { return vio->frames().size() >= frames && vio->accCount() >= accs; });
  }

  static void waitUntil(const std::function<bool()> &done, int milliseconds = 5000) {
    py::gil_scoped_release release;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // The error the session thread raised, as the owner's next call sees it.
  std::string threadError() {
    std::string error;
    for (int i = 0; i < 5000 && error.empty(); ++i) {
      error = errorOf([&] { session->hasOutput(); });
      waitUntil([] { return false; }, 1);
    }
    return error;
  }

  quorvex_test::PythonRunning python;
  py::dict scope;
  std::unique_ptr<Pipeline> pipeline;
  RecordingVio *vio = nullptr;
  std::unique_ptr<Session> session;
};

// A wait that timed out means a thread hangs with the session: going on would
// hang the teardown too, so the process ends with that failure.
void endUnless(bool happened, const char *what) {
  if (happened) return;
  std::fprintf(stderr, "FAILED: %s did not happen in time\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

Configuration config(const std::function<void(Configuration &)> &change) {
  Configuration c;
  change(c);
  return c;
}

struct InputCase {
  const char *name;
  std::function<void(Configuration &)> change;
  const char *script;
  const char *input;
  int width, height;
  ColorFormat format;
  size_t features;
  bool image;
};

TEST(SessionInputs, eachConfigurationFeedsItsFrameInput) {
  const std::vector<InputCase> cases = {
      {"defaults, no key frame", [](Configuration &) {},
       "script = [('depth', fx.image(10.0, type='RAW16', exposure=0.008)),"
       " ('trackedFeatures', fx.features(10.0, 3))]",
       "addFrameMonoDepthWithFeatures", 640, 400, ColorFormat::NONE, 3, false},
      {"defaults, key frame", [](Configuration &) {},
       "script = [('depth', fx.image(10.0, type='RAW16', exposure=0.008)),"
       " ('trackedFeatures', fx.features(10.0, 2)),"
       " ('primaryScript', fx.image(10.0, exposure=0.008, value=7)),"
       " ('secondaryScript', fx.image(10.0, exposure=0.008, value=8))]",
       "addFrameMonoDepthWithFeatures", 640, 400, ColorFormat::GRAY, 2, true},
      {"no feature tracker", [](Configuration &c) { c.useFeatureTracker = false; },
       "script = [('primary', fx.image(10.0, exposure=0.008, value=7)),"
       " ('secondary', fx.image(10.0, exposure=0.008, value=8))]",
       "addFrameStereo", 640, 400, ColorFormat::GRAY, 0, true},
      {"mono with features", [](Configuration &c) { c.useStereo = false; },
       "script = [('primary', fx.image(10.0, exposure=0.008, data=b'')),"
       " ('trackedFeatures', fx.features(10.0, 4))]",
       "addFrameMonoWithFeatures", 640, 400, ColorFormat::NONE, 4, false},
      {"gray depth",
       [](Configuration &c) {
         c.useFeatureTracker = false;
         c.useGrayDepth = true;
       },
       "script = [('primary', fx.image(10.0, exposure=0.008, value=7)),"
       " ('depth', fx.image(10.0, type='RAW16', exposure=0.008))]",
       "addFrameRGBD", 640, 400, ColorFormat::GRAY, 0, true},
      {"mono",
       [](Configuration &c) {
         c.useFeatureTracker = false;
         c.useStereo = false;
       },
       "script = [('primary', fx.image(10.0, type='NV12', exposure=0.008, value=7))]",
       "addFrameMono", 640, 400, ColorFormat::GRAY, 0, true},
  };
  for (const InputCase &c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(config(c.change));
    rig.start(c.script);
    rig.deliver(1);
    const std::vector<RecordedFrame> frames = rig.vio->frames();
    ASSERT_EQ(frames.size(), 1u);
    const RecordedFrame &f = frames[0];
    EXPECT_EQ(f.input, c.input);
    EXPECT_NEAR(f.time, 9.996, 1e-9);
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
    EXPECT_EQ(f.format, c.format);
    EXPECT_EQ(f.features.size(), c.features);
    EXPECT_EQ(f.image != nullptr, c.image);
    if (c.image) {
      EXPECT_EQ(f.imageHead[0], 7);
    }
    if (f.input == "addFrameStereo" || f.input == "addFrameMonoDepthWithFeatures") {
      EXPECT_EQ(f.image2 != nullptr, c.image);
    }
    if (f.depth) {
      EXPECT_EQ(f.depthFormat, ColorFormat::GRAY16);
      EXPECT_DOUBLE_EQ(f.depthScale, 0.001);
    }
    if (c.features > 0) {
      EXPECT_EQ(f.features[1].id, 1);
      EXPECT_FLOAT_EQ(static_cast<float>(f.features[1].point.x), 11.5f);
      EXPECT_FLOAT_EQ(static_cast<float>(f.features[1].point.y), 21.25f);
    }
    EXPECT_NO_THROW(rig.session->close());
  }
}

TEST(SessionInputs, keyFrameImagesNeedBothScriptImages) {
  Rig rig;
  rig.start(
      "script = [('depth', fx.image(10.0, type='RAW16')), ('trackedFeatures', fx.features(10.0, 1)),"
      " ('primaryScript', fx.image(10.0, value=7)),"
      " ('secondaryScript', fx.image(10.0, width=0, height=0, data=b''))]");
  rig.deliver(1);
  ASSERT_EQ(rig.vio->frames().size(), 1u);
  EXPECT_EQ(rig.vio->frames()[0].image, nullptr);
  EXPECT_EQ(rig.vio->frames()[0].image2, nullptr);
}

TEST(SessionInputs, encodedVideoSendsOneFrameSetPerGroupWithoutHooks) {
  Rig rig(config([](Configuration &c) { c.useEncodedVideo = true; }));
  py::exec("called = []\n", rig.scope);
  rig.pipeline->hooks.monoPrimary = rig.scope["called"].attr("append");
  rig.start(
      "script = [('primary', fx.image(10.0, type='BITSTREAM', width=640, height=400, data=b'abc')),"
      " ('secondary', fx.image(10.0, type='BITSTREAM', width=640, height=400, data=b'defg'))]");
  rig.deliver(1);
  const auto frames = rig.vio->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].input, "addFrameSet");
  ASSERT_EQ(frames[0].frames.size(), 2u);
  EXPECT_EQ(frames[0].frames[0].colorFormat, ColorFormat::ENCODED_H264);
  EXPECT_EQ(frames[0].frames[0].dataSize, 3u);
  EXPECT_EQ(frames[0].frames[1].dataSize, 4u);
  EXPECT_EQ(frames[0].frames[1].width, 640);
  EXPECT_EQ(py::len(rig.scope["called"]), 0u);
}

TEST(SessionInputs, depthTimeIsPreferredAndHooksSeeTheMessages) {
  Rig rig;
  py::exec("seen = []\n", rig.scope);
  auto record = [&](const char *name) {
    return py::eval("lambda m: seen.append(('" + std::string(name) + "', m))", rig.scope);
  };
  rig.pipeline->hooks.depth = record("depth");
  rig.pipeline->hooks.trackedFeatures = record("features");
  rig.pipeline->hooks.imu = record("imu");
  rig.start(
      "script = [('imu', fx.imu(9.9, packets=2)), ('depth', fx.image(10.004, type='RAW16')),"
      " ('trackedFeatures', fx.features(10.0, 1))]");
  rig.deliver(1, 2);
  ASSERT_EQ(rig.vio->frames().size(), 1u);
  EXPECT_NEAR(rig.vio->frames()[0].time, 10.004, 1e-9);
  const std::vector<double> acc = rig.vio->accelerometerTimes();
  ASSERT_EQ(acc.size(), 2u);
  EXPECT_NEAR(acc[1], 9.905, 1e-9);
  EXPECT_EQ(rig.vio->gyroCount(), 2u);
  std::vector<std::string> names;
  for (const auto item : rig.scope["seen"]) names.push_back(py::str(item[py::int_(0)]));
  EXPECT_EQ(names, (std::vector<std::string>{"imu", "depth", "features"}));
}

TEST(SessionImages, colourTypesAreInterleavedForTheVio) {
  struct Case {
    const char *type;
    ColorFormat format;
    std::vector<int> head;
  };
  // Planes of 4 pixels each: 1 2 3 4 | 5 6 7 8 | 9 10 11 12.
  for (const Case &c : std::vector<Case>{{"RGB888i", ColorFormat::RGB, {1, 2, 3}},
                                         {"BGR888i", ColorFormat::BGR, {1, 2, 3}},
                                         {"RGB888p", ColorFormat::RGB, {1, 5, 9}},
                                         {"BGR888p", ColorFormat::BGR, {1, 5, 9}}}) {
    SCOPED_TRACE(c.type);
    Rig rig(config([](Configuration &cf) {
      cf.useFeatureTracker = false;
      cf.useStereo = false;
    }));
    rig.start(std::string("data = bytes(range(1, 13)) + bytes(640 * 400 * 3 - 12)\n"
                          "planar = bytearray(640 * 400 * 3)\n"
                          "n = 640 * 400\n"
                          "for i in range(4):\n"
                          "    for p in range(3): planar[p * n + i] = 1 + p * 4 + i\n"
                          "if '") +
              c.type + "'.endswith('p'): data = bytes(planar)\n"
                       "script = [('primary', fx.image(10.0, type='" + c.type + "', data=data))]");
    rig.deliver(1);
    ASSERT_EQ(rig.vio->frames().size(), 1u);
    const RecordedFrame f = rig.vio->frames()[0];
    EXPECT_EQ(f.format, c.format);
    EXPECT_EQ(std::vector<int>(f.imageHead, f.imageHead + 3), c.head);
  }
}

TEST(SessionErrors, badMessagesStopTheThreadAndReachTheOwnerOnce) {
  struct Case {
    const char *name;
    std::function<void(Configuration &)> change;
    const char *script;
    const char *error;
  };
  const auto stereo = [](Configuration &c) { c.useFeatureTracker = false; };
  const std::vector<Case> cases = {
      {"secondary size", stereo,
       "script = [('primary', fx.image(10.0)), ('secondary', fx.image(10.0, width=320))]",
       "Quorvex unexpected dimensions in secondary stereo image"},
      {"short data", stereo,
       "script = [('primary', fx.image(10.0)), ('secondary', fx.image(10.0, data=b'x' * 100))]",
       "Quorvex unexpected dimensions in secondary stereo image"},
      {"short depth", [](Configuration &) {},
       "script = [('depth', fx.image(10.0, type='RAW16', data=bytes(640 * 400))),"
       " ('trackedFeatures', fx.features(10.0, 1))]",
       "Quorvex unexpected dimensions in depth image"},
      {"key-frame size", [](Configuration &) {},
       "script = [('depth', fx.image(10.0, type='RAW16')), ('trackedFeatures', fx.features(10.0, 1)),"
       " ('primaryScript', fx.image(10.0, height=200)), ('secondaryScript', fx.image(10.0))]",
       "Quorvex unexpected dimensions in primary key-frame image"},
      {"unknown type", stereo,
       "script = [('primary', fx.image(10.0, type='YUV420p')), ('secondary', fx.image(10.0))]",
       "Quorvex Cannot convert image to Quorvex format"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(config(c.change));
    rig.start(c.script);
    testing::internal::CaptureStderr();
    rig.scope["device"].attr("advance")();
    EXPECT_EQ(rig.threadError(), c.error);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("Quorvex ERROR: "), std::string::npos);
    if (std::string(c.name) == "unknown type") {
      EXPECT_NE(printed.find("Quorvex WARN: Unsupported image format YUV420p"), std::string::npos);
    }
    EXPECT_TRUE(rig.vio->frames().empty());
    // Raised once; close still closes.
    EXPECT_NO_THROW(rig.session->hasOutput());
    EXPECT_NO_THROW(rig.session->close());
  }
}

// The Python error a session call raised ("" when none came within 5 s).
std::string pythonErrorOf(const std::function<void()> &call) {
  for (int i = 0; i < 5000; ++i) {
    try {
      call();
    } catch (py::error_already_set &e) {
      return py::str(e.type().attr("__name__"));
    }
    Rig::waitUntil([] { return false; }, 1);
  }
  return "";
}

// A hook that raises stops the feeding, and the owner's next call raises the
// Python error. Also a hook the session cannot call (set from C++, past the
// Python setter's check) or a native callable, which raise without a
// traceback: the process goes on.
TEST(SessionErrors, aFailingHookIsRaisedByTheNextCallWithItsPythonType) {
  struct Case {
    const char *hook;
    const char *type;
    bool traceback;
  };
  const Case cases[] = {{"lambda m: 1 / 0", "ZeroDivisionError", true},
                        {"None", "TypeError", false},
                        {"5", "TypeError", false},
                        {"int", "TypeError", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hook);
    Rig rig;
    rig.pipeline->hooks.imu = py::eval(c.hook);
    rig.start("script = [('imu', fx.imu(1.0)), ('imu', fx.imu(1.1))]");
    testing::internal::CaptureStderr();
    rig.scope["device"].attr("advance")();
    const std::string raised = pythonErrorOf([&] { rig.session->getOutput(); });
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(raised, c.type);
    EXPECT_EQ(printed.find("Traceback") != std::string::npos, c.traceback) << printed;
    EXPECT_THAT(printed, testing::HasSubstr("Quorvex ERROR: session thread stopped: "));
    EXPECT_EQ(rig.vio->accCount(), 0u);
    // Raised once.
    EXPECT_EQ(errorOf([&] { rig.session->hasOutput(); }), "");
    EXPECT_EQ(errorOf([&] { rig.session->close(); }), "");
  }
}

// Once a failure stopped the feeding and was raised, a wait for outputs ends
// when no output came for a while, as for a closed device.
TEST(SessionErrors, aWaitAfterARaisedFailureEnds) {
  Rig rig;
  rig.pipeline->hooks.imu = py::eval("lambda m: 1 / 0");
  rig.start("script = [('imu', fx.imu(1.0))]");
  testing::internal::CaptureStderr();
  rig.scope["device"].attr("advance")();
  const std::string raised = pythonErrorOf([&] { rig.session->hasOutput(); });
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(raised, "ZeroDivisionError");
  std::atomic<bool> done{false};
  std::string error;
  std::thread waiter([&] {
    py::gil_scoped_acquire gil;
    error = errorOf([&] { rig.session->waitForOutput(); });
    done = true;
  });
  Rig::waitUntil([&] { return done.load(); }, 20000);
  endUnless(done, "the end of waitForOutput after a raised failure");
  {
    py::gil_scoped_release release;
    waiter.join();
  }
  EXPECT_EQ(error,
            "Quorvex error: waitForOutput: the session stopped feeding the VIO after a failure "
            "(raised by an earlier call) and every output has been read: no more will come; "
            "close the session");
  EXPECT_EQ(errorOf([&] { rig.session->close(); }), "");
}

struct StillOutput : quorvex::VioOutput {
  quorvex::CameraPose getCameraPose(int) const override {
    quorvex::CameraPose p;
    p.pose = pose;
    return p;
  }
};

TEST(SessionLifecycle, closedSessionsRefuseEverythingButClose) {
  Rig rig;
  rig.start();
  EXPECT_FALSE(rig.session->hasOutput());
  EXPECT_EQ(rig.session->getOutput(), nullptr);
  EXPECT_EQ(errorOf([&] { rig.session->work(); }), "Quorvex Session::work() is DEPRECATED");
  rig.session->addTrigger(1.5, 3);
  EXPECT_EQ(rig.vio->triggers(), (std::vector<std::pair<double, int>>{{1.5, 3}}));
  rig.session->close();
  rig.session->close();
  // Each refusal names the call.
  StillOutput output;
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"hasOutput", [&] { rig.session->hasOutput(); }},
      {"getOutput", [&] { rig.session->getOutput(); }},
      {"waitForOutput", [&] { rig.session->waitForOutput(); }},
      {"addTrigger", [&] { rig.session->addTrigger(1.0, 1); }},
      {"addAbsolutePose", [&] { rig.session->addAbsolutePose({}, {}, 1.0); }},
      {"addGnss", [&] { rig.session->addGnss(1.0, {}, {}); }},
      {"getRgbCameraPose", [&] { rig.session->getRgbCameraPose(output); }},
      {"work", [&] { rig.session->work(); }},
  };
  for (const auto &[name, call] : calls) {
    EXPECT_EQ(errorOf(call), "Quorvex error: " + name + ": the session is closed");
  }
}

// The engine saves its map while it is destroyed, by close: a file it failed
// to save is raised by that close (once), and not by a later one.
TEST(SessionLifecycle, closeRaisesTheFilesTheEngineFailedToSave) {
  struct SavingVio : RecordingVio {
    ~SavingVio() override {
      util::reportSaveFailure("saving the map", "/nowhere/m.bin", "the disk is full");
    }
  };
  Rig rig;
  py::exec("device = fx.device(pipeline, [])\n", rig.scope);
  rig.session = quorvex::daiPlugin::internal::startSession(
      *rig.pipeline, rig.scope["device"],
      [](quorvex::Vio::Builder &) { return std::make_unique<SavingVio>(); });
  EXPECT_EQ(errorOf([&] { rig.session->close(); }),
            "Quorvex error: saving the map to /nowhere/m.bin failed: the disk is full");
  EXPECT_EQ(errorOf([&] { rig.session->close(); }), "");
}

std::string readText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeText(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The engine writes its end files while it is destroyed, after its last
// mapper output: this double does so for mapSavePath and meshSavePath (or
// reports the mesh as not saved), taking `seconds` about it.
struct EndFilesVio : RecordingVio {
  std::string map, mesh;
  bool meshFails = false;
  double seconds = 0;
  // The map is saved before the pause, the mesh after it.
  bool mapFirst = false;
  quorvex::Vio::MapperCallback mapper;
  std::vector<util::EarlierFiles::File> endFiles() const override {
    return {{"mapSavePath", map}, {"meshSavePath", mesh}};
  }
  ~EndFilesVio() override {
    if (mapper) mapper(nullptr);
    // Through the library's writer, as the engine's savers write.
    if (mapFirst) util::writeFile(map, "the run's map");
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    if (!mapFirst) util::writeFile(map, "the run's map");
    if (meshFails) {
      util::reportSaveFailure("saving the mesh", mesh, "the disk is full");
    } else {
      util::writeFile(mesh, "the run's mesh");
    }
  }
};

// A run that fails or is given up puts none of its end files in place: the
// earlier ones stay byte for byte, and the error raised (or a WARN line, when
// none is left to raise) says so. A run that completes keeps its files.
TEST(SessionLifecycle, aFailedRunKeepsTheEarlierEndFiles) {
  struct Case {
    const char *name;
    // Sets the rig up before the session starts.
    std::function<void(Rig &, EndFilesVio &)> prepare;
    // Ends the session; returns what its close raised.
    std::function<std::string(Rig &)> end;
    bool restored;
    // The start of what the close raised, and whether a WARN line says what
    // was done with the files.
    const char *raised;
    bool warned;
  };
  const auto closeOf = [](Rig &rig) { return errorOf([&] { rig.session->close(); }); };
  const auto failingHook = [](Rig &rig, EndFilesVio &) {
    py::exec("ran = []\n", rig.scope);
    rig.pipeline->hooks.imu = py::eval("lambda m: ran.append(m) or 1 / 0", rig.scope);
  };
  // Delivers the IMU message and waits until the hook has run (the session
  // thread fails at once, before a close could stop it).
  const auto hookRan = [](Rig &rig) {
    rig.scope["device"].attr("advance")();
    for (int i = 0; i < 5000 && py::len(rig.scope["ran"]) == 0; ++i) {
      Rig::waitUntil([] { return false; }, 1);
    }
  };
  // What the files held when the interrupted close raised.
  std::string atInterruption;
  std::string folder;
  const auto interruptedClose = [&](Rig &rig) {
    std::thread interrupt([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      PyErr_SetInterrupt();
    });
    std::string raised;
    try {
      rig.session->close();
    } catch (py::error_already_set &e) {
      raised = py::str(e.type().attr("__name__"));
      atInterruption = readText(folder + "/room.map") + "|" + readText(folder + "/room.obj");
    }
    {
      py::gil_scoped_release release;
      interrupt.join();
    }
    return raised + errorOf([&] { rig.session->close(); });
  };
  const std::vector<Case> cases = {
      {"completed", [](Rig &, EndFilesVio &) {}, closeOf, false, "", false},
      // The Python error keeps its kind: without a noter for it (the Python
      // module registers one), the note is a WARN line.
      {"a hook raised", failingHook,
       [&](Rig &rig) {
         hookRan(rig);
         try {
           rig.session->close();
         } catch (py::error_already_set &e) {
           return std::string(py::str(e.type().attr("__name__")));
         }
         return std::string();
       },
       true, "ZeroDivisionError", true},
      {"the hook's failure was raised by an earlier call", failingHook,
       [&](Rig &rig) {
         hookRan(rig);
         std::string raised;
         for (int i = 0; i < 5000 && raised.empty(); ++i) {
           try {
             rig.session->hasOutput();
           } catch (py::error_already_set &) {
             raised = "raised";
           }
           Rig::waitUntil([] { return false; }, 1);
         }
         return raised + errorOf([&] { rig.session->close(); });
       },
       true, "raised", true},
      {"the mapper callback raised at the end",
       [](Rig &rig, EndFilesVio &) {
         rig.pipeline->mapperCallback = [](std::shared_ptr<const quorvex::mapping::MapperOutput>) {
           throw std::runtime_error("Quorvex error: the mapper callback failed");
         };
       },
       closeOf, true, "Quorvex error: the mapper callback failed. The session's run failed", false},
      {"another end file was not saved", [](Rig &, EndFilesVio &vio) { vio.meshFails = true; },
       closeOf, true,
       "Quorvex error: saving the mesh to MESH failed: the disk is full. The session's run failed",
       false},
      // The owner's code failed (a `with` body raised): nothing is raised,
      // what became of the files is handed back.
      {"the owner's run failed", [](Rig &, EndFilesVio &) {},
       [](Rig &rig) {
         std::string note;
         const std::exception_ptr error = rig.session->closeFailedRun(note);
         return (error ? "raised " : "") + note + errorOf([&] { rig.session->close(); });
       },
       true, "The session's run failed", false},
      {"the owner's run failed after a hook raised", failingHook,
       [&](Rig &rig) {
         hookRan(rig);
         std::string note;
         const std::exception_ptr error = rig.session->closeFailedRun(note);
         try {
           std::rethrow_exception(error);
         } catch (py::error_already_set &e) {
           return py::str(e.type().attr("__name__")).cast<std::string>() + " " + note;
         }
       },
       true, "ZeroDivisionError The session's run failed", false},
      {"destroyed without a close", [](Rig &, EndFilesVio &) {},
       [](Rig &rig) {
         rig.session.reset();
         return std::string();
       },
       true, "", true},
      // Ctrl-C while the VIO ends: the close raises at once; the next one
      // finds the run given up.
      {"Ctrl-C during close", [](Rig &, EndFilesVio &vio) { vio.seconds = 0.5; },
       interruptedClose, true, "KeyboardInterrupt", true},
      // The map was put in place before Ctrl-C, the mesh was not yet: the
      // close raises with both earlier files back.
      {"Ctrl-C during close, after the map was saved",
       [](Rig &, EndFilesVio &vio) {
         vio.seconds = 0.5;
         vio.mapFirst = true;
       },
       interruptedClose, true, "KeyboardInterrupt", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    folder = quorvex_test::makeTempDir("quorvex-session-end");
    atInterruption.clear();
    Rig rig;
    auto vio = std::make_unique<EndFilesVio>();
    vio->map = folder + "/room.map";
    vio->mesh = folder + "/room.obj";
    writeText(vio->map, "the earlier map\n\x01");
    writeText(vio->mesh, "the earlier mesh");
    c.prepare(rig, *vio);
    py::exec("device = fx.device(pipeline, [('quorvex_imu', fx.imu(1.0))])\n", rig.scope);
    rig.session = quorvex::daiPlugin::internal::startSession(
        *rig.pipeline, rig.scope["device"], [&](quorvex::Vio::Builder &builder) {
          vio->mapper = api::builderData(builder).mapperCallback;
          rig.vio = vio.get();
          return std::move(vio);
        });
    testing::internal::CaptureStderr();
    std::string raised = c.end(rig);
    const std::string printed = testing::internal::GetCapturedStderr();
    const std::string files = "mapSavePath " + folder + "/room.map keeps its earlier file; " +
                              "meshSavePath " + folder + "/room.obj keeps its earlier file";
    const std::string note =
        "The session's run failed or was given up, so its end files were not put in place (" +
        files + ").";
    std::string expected = c.raised;
    if (expected.find("MESH") != std::string::npos) {
      expected.replace(expected.find("MESH"), 4, folder + "/room.obj");
    }
    EXPECT_EQ(raised.substr(0, expected.size()), expected);
    if (c.restored && !expected.empty() && !c.warned) {
      EXPECT_THAT(raised, testing::EndsWith(note));
    }
    EXPECT_EQ(printed.find("Quorvex WARN: " + note) != std::string::npos, c.warned) << printed;
    EXPECT_EQ(readText(folder + "/room.map"),
              c.restored ? "the earlier map\n\x01" : "the run's map");
    EXPECT_EQ(readText(folder + "/room.obj"), c.restored ? "the earlier mesh" : "the run's mesh");
    if (std::string(c.raised) == "KeyboardInterrupt") {
      EXPECT_EQ(atInterruption, "the earlier map\n\x01|the earlier mesh");
    }
    // Nothing else is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              2);
  }
}

// The engine's saves through a link write the file the link names: the link
// stays, and a failed run leaves that file as it was.
TEST(SessionLifecycle, aSaveThroughALinkWritesTheFileItNames) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed" : "completed");
    const std::string folder = quorvex_test::makeTempDir("quorvex-session-end");
    std::filesystem::create_directories(folder + "/maps");
    writeText(folder + "/maps/room.map", "the earlier map");
    writeText(folder + "/maps/room.obj", "the earlier mesh");
    std::filesystem::create_symlink("maps/room.map", folder + "/link.map");
    std::filesystem::create_symlink(folder + "/maps/room.obj", folder + "/link.obj");
    Rig rig;
    auto vio = std::make_unique<EndFilesVio>();
    vio->map = folder + "/link.map";
    vio->mesh = folder + "/link.obj";
    py::exec("device = fx.device(pipeline, [('quorvex_imu', fx.imu(1.0))])\n", rig.scope);
    rig.session = quorvex::daiPlugin::internal::startSession(
        *rig.pipeline, rig.scope["device"], [&](quorvex::Vio::Builder &) {
          rig.vio = vio.get();
          return std::move(vio);
        });
    testing::internal::CaptureStderr();
    if (fails) {
      std::string note;
      rig.session->closeFailedRun(note);
      EXPECT_THAT(note, testing::HasSubstr("mapSavePath " + folder + "/link.map keeps its earlier file"));
    }
    EXPECT_EQ(errorOf([&] { rig.session->close(); }), "");
    testing::internal::GetCapturedStderr();
    for (const char *name : {"/link.map", "/link.obj"}) {
      EXPECT_TRUE(std::filesystem::is_symlink(folder + name)) << name;
    }
    EXPECT_EQ(readText(folder + "/maps/room.map"), fails ? "the earlier map" : "the run's map");
    EXPECT_EQ(readText(folder + "/maps/room.obj"), fails ? "the earlier mesh" : "the run's mesh");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder + "/maps"),
                            std::filesystem::directory_iterator()),
              2);
  }
}

// The engine itself (its control object standing in for SLAM, which writes
// the map while it is destroyed) saves through a link the file the link
// names while the session holds the end files too: the link stays.
class MapWritingControl : public quorvex_test::NullControl {
 public:
  explicit MapWritingControl(std::string path) : path_(std::move(path)) {}
  ~MapWritingControl() override { util::writeFile(path_, "the run's map"); }
  // A frame reached the engine: the run has a map to save.
  odometry::FrameDrops frameDrops() const override {
    odometry::FrameDrops drops;
    drops.received = drops.released = 1;
    return drops;
  }

 private:
  std::string path_;
};

TEST(SessionLifecycle, theEngineSavesThroughALinkTheFileItNames) {
  const auto previous = api::InternalAPIImplementation::setControlFactory(
      [](const odometry::Parameters &p, const std::function<void(const odometry::Output &)> &,
         api::OutputProcessor *) { return std::make_unique<MapWritingControl>(p.slam.mapSavePath); });
  const std::string folder = quorvex_test::makeTempDir("quorvex-session-end");
  std::filesystem::create_directories(folder + "/maps");
  writeText(folder + "/maps/room.map", "the earlier map");
  std::filesystem::create_symlink("maps/room.map", folder + "/link.map");
  {
    Rig rig(config([&](Configuration &c) { c.mapSavePath = folder + "/link.map"; }));
    py::exec("device = fx.device(pipeline, [('quorvex_imu', fx.imu(1.0))])\n", rig.scope);
    rig.session = quorvex::daiPlugin::internal::startSession(
        *rig.pipeline, rig.scope["device"],
        [](quorvex::Vio::Builder &builder) { return builder.build(); });
    EXPECT_EQ(errorOf([&] { rig.session->close(); }), "");
  }
  api::InternalAPIImplementation::setControlFactory(previous);
  EXPECT_TRUE(std::filesystem::is_symlink(folder + "/link.map"));
  EXPECT_EQ(readText(folder + "/maps/room.map"), "the run's map");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder + "/maps"),
                          std::filesystem::directory_iterator()),
            1);
}

// The session polls the VIO's outputs: a setting that turns polling off would
// drop them all, and is refused before a device queue is opened.
TEST(SessionConstruction, outputPollingOffIsRefused) {
  struct Case {
    const char *value;
    const char *error;
  };
  const Case cases[] = {
      {"false",
       "Quorvex error: startSession: internalParameters outputPolling: false cannot work: the "
       "session polls the VIO's outputs, and without polling every output would be dropped; "
       "remove the setting"},
      {"False",
       "Quorvex error: startSession: internalParameters outputPolling: False cannot work: the "
       "session polls the VIO's outputs, and without polling every output would be dropped; "
       "remove the setting"},
      // Read as the engine reads it: text, never YAML's null.
      {"null", "Quorvex error: invalid boolean value for outputPolling: null"},
      {"true", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    Rig rig(config([&](Configuration &x) { x.internalParameters["outputPolling"] = c.value; }));
    EXPECT_EQ(errorOf([&] { rig.start(); }), c.error);
    EXPECT_EQ(rig.session != nullptr, *c.error == '\0');
    if (!rig.session) {
      EXPECT_EQ(py::len(rig.scope["device"].attr("outputQueues")), 0u);
    }
  }
}

// Hooks run on the session thread: one may close the session (nothing is fed
// after it, the owner's close finishes the teardown), and a wait for outputs
// there, which nothing could ever end but close, is refused at once.
TEST(SessionLifecycle, hooksMayCloseTheSessionButNotWaitForOutputs) {
  {
    Rig rig;
    std::vector<std::string> errors;
    std::atomic<bool> called{false};
    rig.pipeline->hooks.imu = py::cpp_function([&](py::object) {
      errors.push_back(errorOf([&] { rig.session->close(); }));
      called = true;
    });
    rig.start("script = [('imu', fx.imu(1.0, packets=2)), ('imu', fx.imu(1.1))]");
    rig.scope["device"].attr("advance")();
    Rig::waitUntil([&] { return called.load(); });
    endUnless(called, "the hook's close");
    EXPECT_EQ(errorOf([&] { rig.session->hasOutput(); }),
              "Quorvex error: hasOutput: the session is closed");
    EXPECT_EQ(rig.vio->accCount(), 0u);
    EXPECT_EQ(errorOf([&] { rig.session->close(); }), "");
    EXPECT_EQ(errors, std::vector<std::string>{""});
  }
  {
    Rig rig;
    std::string error;
    std::atomic<bool> called{false};
    rig.pipeline->hooks.imu = py::cpp_function([&](py::object) {
      error = errorOf([&] { rig.session->waitForOutput(); });
      called = true;
    });
    rig.start("script = [('imu', fx.imu(1.0))]");
    rig.scope["device"].attr("advance")();
    Rig::waitUntil([&] { return called.load(); });
    const bool refusedAtOnce = called;
    // Ends a wait that was not refused.
    rig.session->close();
    EXPECT_TRUE(refusedAtOnce);
    EXPECT_EQ(error,
              "Quorvex error: waitForOutput: called from a session hook, on the session thread "
              "that feeds the VIO: no output could arrive while it waits. Wait on another thread.");
  }
}

// The engine's own VIOs are built over this control object, which does
// nothing, while it lives.
struct FakeControls {
  FakeControls() {
    previous = api::InternalAPIImplementation::setControlFactory(
        [this](const odometry::Parameters &, const std::function<void(const odometry::Output &)> &,
               api::OutputProcessor *) { return std::make_unique<api_test::FakeControl>(log); });
  }
  ~FakeControls() { api::InternalAPIImplementation::setControlFactory(previous); }
  api_test::ControlLog log;
  api::InternalAPIImplementation::ControlFactory previous;
};

// The engine's own VIO whose mapper callback closes the session. That close
// only asks for the stop: destroying the VIO there would leave its delivery
// thread running past the session (and the interpreter). The owner's close
// destroys the VIO, joining that thread.
TEST(SessionLifecycle, theMapperCallbackMayCloseTheSession) {
  FakeControls controls;
  std::atomic<bool> vioDestroyed{false};
  std::thread::id destroyedOn;
  controls.log.onDestroy = [&] {
    destroyedOn = std::this_thread::get_id();
    vioDestroyed = true;
  };
  {
    Rig rig;
    std::atomic<bool> closed{false};
    std::thread::id callbackThread;
    std::string error = "not called";
    rig.pipeline->mapperCallback = [&](std::shared_ptr<const quorvex::mapping::MapperOutput>) {
      py::gil_scoped_acquire gil;
      callbackThread = std::this_thread::get_id();
      error = errorOf([&] { rig.session->close(); });
      closed = true;
    };
    api::InternalAPIImplementation *vio = nullptr;
    py::exec("device = fx.device(pipeline, [])\n", rig.scope);
    rig.session = quorvex::daiPlugin::internal::startSession(
        *rig.pipeline, rig.scope["device"], [&](quorvex::Vio::Builder &builder) {
          auto built = builder.build();
          vio = dynamic_cast<api::InternalAPIImplementation *>(built.get());
          return built;
        });
    ASSERT_NE(vio, nullptr);
    ASSERT_TRUE(vio->outputProcessor().hasMapperCallback())
        << "the session gave its VIO no mapper callback";
    vio->outputProcessor().pushMapperOutput(
        std::make_shared<api::MapperOutputTask>(nullptr, nullptr));
    Rig::waitUntil([&] { return closed.load(); }, 10000);
    endUnless(closed, "the mapper callback's close");
    EXPECT_EQ(error, "");
    EXPECT_FALSE(vioDestroyed) << "the close on the mapper thread destroyed the VIO there";
    EXPECT_EQ(errorOf([&] { rig.session->getOutput(); }),
              "Quorvex error: getOutput: the session is closed");
    EXPECT_EQ(errorOf([&] { rig.session->close(); }), "");
    EXPECT_TRUE(vioDestroyed) << "the owner's close left the VIO";
    // On a thread of the owner's close (which waits for it there, so that
    // Ctrl-C can end that wait), never on the callback's.
    EXPECT_NE(destroyedOn, callbackThread);
  }
}

// Two sessions whose hooks close each other while both run: a full close
// there would join the other session thread, which waits to join this one.
// Each only asks for the stop; the owners' closes finish.
TEST(SessionLifecycle, hooksOfTwoSessionsMayCloseEachOther) {
  Rig first, second;
  std::atomic<int> inHook{0};
  std::atomic<int> done{0};
  std::vector<std::string> errors;
  const auto closing = [&](Rig &other) {
    return py::cpp_function([&](py::object) {
      // The first call of each: both hooks run before either closes.
      if (++inHook > 2) return;
      Rig::waitUntil([&] { return inHook.load() >= 2; });
      errors.push_back(errorOf([&] { other.session->close(); }));
      ++done;
    });
  };
  first.pipeline->hooks.imu = closing(second);
  second.pipeline->hooks.imu = closing(first);
  first.start("script = [('imu', fx.imu(1.0)), ('imu', fx.imu(1.1))]");
  second.start("script = [('imu', fx.imu(1.0)), ('imu', fx.imu(1.1))]");
  first.scope["device"].attr("advance")();
  second.scope["device"].attr("advance")();
  Rig::waitUntil([&] { return done.load() == 2; }, 10000);
  endUnless(done == 2, "the return of both hooks' closes");
  EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
  for (Rig *rig : {&first, &second}) {
    EXPECT_EQ(errorOf([&] { rig->session->hasOutput(); }),
              "Quorvex error: hasOutput: the session is closed");
    EXPECT_EQ(errorOf([&] { rig->session->close(); }), "");
  }
}

// A close while calls wait for outputs ends each wait with the reason, and
// prints nothing.
TEST(SessionLifecycle, waitForOutputReturnsOutputsAndEndsOnClose) {
  Rig rig;
  rig.start();
  auto output = std::make_shared<StillOutput>();
  rig.vio->queueOutput(output);
  EXPECT_EQ(rig.session->waitForOutput(), output);

  constexpr int WAITERS = 3;
  std::vector<std::string> errors(WAITERS, "not ended");
  std::atomic<int> waiting{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < WAITERS; ++i) {
    waiters.emplace_back([&, i] {
      py::gil_scoped_acquire gil;
      // The lock is held until the call waits: counted means waiting.
      ++waiting;
      errors[i] = errorOf([&] { rig.session->waitForOutput(); });
    });
  }
  Rig::waitUntil([&] { return waiting.load() == WAITERS; });
  endUnless(waiting == WAITERS, "the start of the waits");
  testing::internal::CaptureStderr();
  rig.session->close();
  {
    py::gil_scoped_release release;
    for (std::thread &waiter : waiters) waiter.join();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (const std::string &error : errors) {
    EXPECT_EQ(error,
              "Quorvex error: waitForOutput: the session was closed while this call waited; no "
              "more outputs will come");
  }
}

// A closed device sends nothing more: the queued outputs are still returned,
// then the wait ends with an error instead of lasting for ever.
TEST(SessionLifecycle, waitForOutputEndsOnceTheDeviceIsClosed) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "device collected" : "device closed");
    Rig rig;
    rig.start("script = [('imu', fx.imu(1.0))]");
    rig.deliver(0, 1);
    auto output = std::make_shared<StillOutput>();
    rig.vio->queueOutput(output);
    if (drop) {
      rig.scope.attr("pop")("device");
    } else {
      rig.scope["device"].attr("close")();
    }
    std::atomic<bool> done{false};
    std::shared_ptr<const quorvex::VioOutput> first;
    std::string error;
    std::thread waiter([&] {
      py::gil_scoped_acquire gil;
      first = rig.session->waitForOutput();
      error = errorOf([&] { rig.session->waitForOutput(); });
      done = true;
    });
    Rig::waitUntil([&] { return done.load(); }, 20000);
    endUnless(done, "the end of waitForOutput on a closed device");
    {
      py::gil_scoped_release release;
      waiter.join();
    }
    EXPECT_EQ(first, output);
    EXPECT_EQ(error,
              "Quorvex error: waitForOutput: the device is closed and every output has been read: "
              "no more will come; close the session");
    EXPECT_EQ(rig.session->getOutput(), nullptr);
    EXPECT_EQ(errorOf([&] { rig.session->close(); }), "");
  }
}

// One open session per device (two would split its messages between their
// VIOs), none on a closed device; checked before a queue is opened.
TEST(SessionConstruction, aClosedDeviceOrOneWithAnOpenSessionIsRefused) {
  Rig rig;
  rig.start();
  std::unique_ptr<Session> second;
  const auto startSecond = [&] {
    second = quorvex::daiPlugin::internal::startSession(
        *rig.pipeline, rig.scope["device"],
        [](quorvex::Vio::Builder &) { return std::make_unique<RecordingVio>(); });
  };
  EXPECT_EQ(errorOf(startSecond),
            "Quorvex error: startSession: the device already has an open session; close that "
            "session before starting another");
  EXPECT_EQ(second, nullptr);
  // Another device is not concerned, and a closed session frees its device.
  Rig other;
  other.start();
  rig.session->close();
  EXPECT_EQ(errorOf(startSecond), "");
  ASSERT_NE(second, nullptr);
  second->close();

  Rig closed;
  py::exec("device = fx.device(pipeline, [])\ndevice.close()\n", closed.scope);
  EXPECT_EQ(errorOf([&] {
              closed.session = quorvex::daiPlugin::internal::startSession(
                  *closed.pipeline, closed.scope["device"],
                  [](quorvex::Vio::Builder &) { return std::make_unique<RecordingVio>(); });
            }),
            "Quorvex error: startSession: the device is closed; open a new depthai.Device");
  EXPECT_EQ(py::len(closed.scope["device"].attr("outputQueues")), 0u);
}

TEST(SessionLifecycle, rgbCameraPoseCarriesThePrimaryPoseToTheColourCamera) {
  Rig rig;
  rig.start();
  StillOutput output;
  output.pose.time = 2.0;
  output.pose.position = {1, 2, 3};
  output.pose.orientation = {0, 0, std::sqrt(0.5), std::sqrt(0.5)};
  const quorvex::CameraPose pose = rig.session->getRgbCameraPose(output);
  const auto calibration = quorvex::daiPlugin::readDeviceCalibration(
      rig.pipeline->configuration, rig.pipeline->imuToCameraLeft, rig.scope["device"]);
  quorvex::daiPlugin::Matrix4x4 m{};
  const quorvex::Matrix4d a = output.pose.asMatrix();
  for (int i = 0; i < 16; ++i) m[i] = a[i / 4][i % 4];
  const auto expected = quorvex::daiPlugin::multiply4x4(m, calibration.rgbToPrimary);
  const quorvex::Matrix4d got = pose.pose.asMatrix();
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(got[i / 4][i % 4], expected[i], 1e-9) << i;
  EXPECT_EQ(pose.pose.time, 2.0);
  ASSERT_TRUE(pose.camera);
  // The colour camera sits beside the primary one.
  EXPECT_GT(std::abs(expected[3] - m[3]) + std::abs(expected[7] - m[7]), 0.01);
}

TEST(SessionConstruction, queuesFollowThePipelineSlots) {
  struct Case {
    const char *name;
    std::function<void(Configuration &)> change;
    std::vector<std::string> queues;
    bool control;
  };
  const std::vector<Case> cases = {
      {"defaults", [](Configuration &) {},
       {"depth", "imu", "primaryScript", "secondaryScript", "trackedFeatures"}, false},
      {"stereo images", [](Configuration &c) { c.useFeatureTracker = false; },
       {"imu", "primary", "secondary"}, false},
      {"auto exposure", [](Configuration &c) { c.useVioAutoExposure = true; },
       {"depth", "imu", "primaryScript", "secondaryScript", "trackedFeatures"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(config(c.change));
    rig.start();
    std::vector<std::string> opened;
    for (const auto name : rig.scope["device"].attr("outputQueues")) {
      opened.push_back(std::string(py::str(name)).substr(8));
    }
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, c.queues);
    EXPECT_EQ(py::len(rig.scope["device"].attr("inputQueues")), c.control ? 1u : 0u);
  }
}

TEST(SessionConstruction, autoExposureWithoutControlInputWarnsOnce) {
  Rig rig(config([](Configuration &c) {
    c.useVioAutoExposure = true;
    c.useEncodedVideo = true;
  }));
  testing::internal::CaptureStderr();
  rig.start();
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Quorvex WARN: useVioAutoExposure has no effect"), std::string::npos);
}

TEST(SessionConstruction, usbSpeedTexts) {
  const std::string bar(76, '#');
  {
    Rig rig;
    testing::internal::CaptureStderr();
    rig.start("", "UNKNOWN");
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.find("Quorvex WARN: UNKNOWN USB SPEED!\n\n" + bar + "\nIf you are using"), 0u);
  }
  {
    Rig rig;
    testing::internal::CaptureStderr();
    const std::string error = errorOf([&] { rig.start("", "HIGH"); });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error.find("Quorvex LOW USB SPEED!\n\n" + bar +
                         "\nYour USB connection speed 'HIGH' is lower than required.\n"),
              0u);
    EXPECT_EQ(rig.vio, nullptr);  // failed before the VIO was built
  }
  for (const bool silence : {false, true}) {
    Rig rig(config([&](Configuration &c) {
      c.ensureSufficientUsbSpeed = false;
      c.silenceUsbWarnings = silence;
    }));
    testing::internal::CaptureStderr();
    rig.start("", "HIGH");
    const std::string printed = testing::internal::GetCapturedStderr();
    size_t count = 0;
    for (size_t at = printed.find("LOW USB SPEED!"); at != std::string::npos;
         at = printed.find("LOW USB SPEED!", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, silence ? 0u : 2u);
  }
}

}  // namespace
}  // namespace session_test
