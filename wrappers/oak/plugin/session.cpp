#include "plugin/session.hpp"

#include <Python.h>
#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "api/internal_api.hpp"
#include "parameters/parameter_parser.hpp"
#include "plugin/device_calibration.hpp"
#include "plugin/queue_sync.hpp"
#include "plugin/setting_yaml.hpp"
#include "quorvex/camera.hpp"
#include "util/earlier_files.hpp"
#include "util/error_note.hpp"
#include "util/logging.hpp"
#include "util/save_failure.hpp"
#include "util/util.hpp"

namespace quorvex {
namespace daiPlugin {

namespace internal {

int bytesPerPixel(ColorFormat format) {
  switch (format) {
    case ColorFormat::GRAY: return 1;
    case ColorFormat::GRAY16: return 2;
    case ColorFormat::RGB:
    case ColorFormat::BGR: return 3;
    case ColorFormat::RGBA:
    case ColorFormat::BGRA:
    case ColorFormat::FLOAT: return 4;
    case ColorFormat::YUYV: return 2;
    default: return 0;
  }
}

namespace {

const std::string STREAM_PREFIX = "quorvex_";

// How often the waits of a close run the Python signal handlers.
constexpr std::chrono::milliseconds SIGNAL_INTERVAL(50);

// The VIO works on its inputs on threads of its own: outputs of the last
// inputs may come this long after the device was closed.
constexpr std::chrono::seconds OUTPUT_SETTLE_TIME(1);

// An image message's pixel buffer, held from the lookup until the VIO call
// has returned (released with the interpreter lock held).
class PixelBuffer {
 public:
  PixelBuffer() = default;
  PixelBuffer(const PixelBuffer &) = delete;
  PixelBuffer &operator=(const PixelBuffer &) = delete;
  ~PixelBuffer() { release(); }

  // getData() of the message as one contiguous byte range.
  void acquire(const py::handle &message) {
    release();
    const py::object data = message.attr("getData")();
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    held = true;
  }
  const uint8_t *data() const { return held ? static_cast<const uint8_t *>(view.buf) : nullptr; }
  size_t size() const { return held ? static_cast<size_t>(view.len) : 0; }
  void release() {
    if (held) PyBuffer_Release(&view);
    held = false;
  }

 private:
  Py_buffer view{};
  bool held = false;
};

struct ImageFormat {
  ColorFormat format = ColorFormat::NONE;
  // Separate colour planes (converted to interleaved pixels for the VIO).
  bool planar = false;
};

ImageFormat convertImage(const py::handle &message) {
  const std::string name = py::str(message.attr("getType")().attr("name"));
  if (name == "RAW8" || name == "GRAY8" || name == "NV12") return {ColorFormat::GRAY, false};
  if (name == "RAW16") return {ColorFormat::GRAY16, false};
  if (name == "RGB888i") return {ColorFormat::RGB, false};
  if (name == "BGR888i") return {ColorFormat::BGR, false};
  if (name == "RGB888p") return {ColorFormat::RGB, true};
  if (name == "BGR888p") return {ColorFormat::BGR, true};
  if (name == "NONE") return {ColorFormat::NONE, false};
  std::fprintf(stderr, "Quorvex WARN: Unsupported image format %s\n", name.c_str());
  throwPluginError("Cannot convert image to Quorvex format");
}

double seconds(const py::handle &duration) {
  return duration.attr("total_seconds")().cast<double>();
}

// The middle of the exposure, in seconds of the device clock.
double frameTime(const py::handle &message) {
  return seconds(message.attr("getTimestampDevice")()) -
         0.5 * seconds(message.attr("getExposureTime")());
}

int widthOf(const py::handle &message) { return message.attr("getWidth")().cast<int>(); }
int heightOf(const py::handle &message) { return message.attr("getHeight")().cast<int>(); }

void checkImageDimensions(const py::handle &message, const char *name,
                          const std::array<int32_t, 2> &expected) {
  if (widthOf(message) != expected[0] || heightOf(message) != expected[1]) {
    throwPluginError(std::string("unexpected dimensions in ") + name + " image");
  }
}

// An internal error: a frame group that the configuration cannot produce.
[[noreturn]] void assertFailed(int line) {
  throwPluginError(std::string("assert failed: ") + __FILE__ + ":" + std::to_string(line));
}

const std::string B(76, '#');

std::string unknownSpeedText() {
  return "UNKNOWN USB SPEED!\n\n" + B +
         "\n"
         "If you are using Power over Ethernet (PoE) device, this warning is likely\n"
         "unnecessary. However, if you are seeing this while using USB cable, make\n"
         "sure it and the port is USB 3 or better to ensure sufficient bandwidth.\n"
         "Disable this warning by setting config.silenceUsbWarnings to true.\n" +
         B + "\n";
}

std::string lowSpeedText(const std::string &name) {
  return "LOW USB SPEED!\n\n" + B + "\nYour USB connection speed '" + name +
         "' is lower than required.\n"
         "Please check that you have connected the device to an USB 3 port with an\n"
         "undamaged USB 3 cable (blue interior). Speed SUPER or better is recommended.\n"
         "Disable this check by setting config.ensureSufficientUsbSpeed to false.\n" +
         B + "\n";
}

void checkUsbSpeed(const py::handle &device, const Configuration &configuration) {
  const py::object speed = device.attr("getUsbSpeed")();
  const py::object speeds = depthaiValue("UsbSpeed");
  if (speed.is(speeds.attr("UNKNOWN"))) {
    if (!configuration.silenceUsbWarnings) {
      std::fprintf(stderr, "Quorvex WARN: %s\n", unknownSpeedText().c_str());
    }
    return;
  }
  if (speed.attr("value").cast<long long>() <
      speeds.attr("SUPER").attr("value").cast<long long>()) {
    const std::string text = lowSpeedText(py::str(speed.attr("name")));
    if (configuration.ensureSufficientUsbSpeed) throwPluginError(text);
    if (!configuration.silenceUsbWarnings) std::fprintf(stderr, "Quorvex WARN: %s\n", text.c_str());
  }
}

// The owner polls the outputs: a VIO without polling would hand them to a
// callback the session does not have, and drop every one.
void checkOutputPolling(const Configuration &configuration) {
  const auto given = configuration.internalParameters.find("outputPolling");
  if (given == configuration.internalParameters.end()) return;
  // Read as the engine reads the session's text (an invalid value is refused
  // there too).
  ParameterParser parser;
  std::istringstream line(given->first + ": " + yamlSettingValue(given->first, given->second) +
                          "\n");
  parser.parseYaml(line);
  if (parser.get<bool>(given->first)) return;
  util::throwError(
      "startSession: internalParameters outputPolling: %s cannot work: the session polls the "
      "VIO's outputs, and without polling every output would be dropped; remove the setting",
      given->second.c_str());
}

Matrix4x4 flatten(const Matrix4d &m) {
  Matrix4x4 out{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out[4 * r + c] = m[r][c];
  }
  return out;
}

Matrix4d unflatten(const Matrix4x4 &m) {
  Matrix4d out{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out[r][c] = m[4 * r + c];
  }
  return out;
}

// One accelerometer and gyroscope sample pair of an IMU packet.
struct ImuPair {
  double accTime, gyroTime;
  Vector3d acc, gyro;
};

Vector3d reportVector(const py::handle &report) {
  auto component = [&](const char *name) {
    return static_cast<double>(report.attr(name).cast<float>());
  };
  return {component("x"), component("y"), component("z")};
}

// Buffer roles of the images of one frame group.
enum Slot { PRIMARY, SECONDARY, PRIMARY_SCRIPT, SECONDARY_SCRIPT, DEPTH, SLOT_COUNT };

class QUORVEX_DAI_HIDDEN SessionImpl : public Session {
 public:
  SessionImpl(const Pipeline &pipeline, const py::object &device, const VioFactory &factory,
              const MapperCallback &mapperCallback)
      : hooks(pipeline.hooks), configuration(pipeline.configuration) {
    requireDepthaiObject(device, "quorvex.depthai.Pipeline.startSession()", "the argument",
                         "a depthai.Device opened with the pipeline's depthai.Pipeline",
                         "isClosed");
    // Two sessions would share the device's queues, each feeding its VIO
    // part of the messages.
    if (device.attr("isClosed")().cast<bool>()) {
      util::throwError("startSession: the device is closed; open a new depthai.Device");
    }
    if (openSessionOn(device)) {
      util::throwError(
          "startSession: the device already has an open session; close that session before "
          "starting another");
    }
    checkOutputPolling(configuration);
    deviceRef = py::weakref(device);
    cameraControl = py::module_::import("depthai").attr("CameraControl")();
    calibration = readDeviceCalibration(configuration, pipeline.imuToCameraLeft, device);
    rgbToPrimary = calibration.rgbToPrimary;
    Matrix3d k{};
    for (int i = 0; i < 9; ++i) k[i / 3][i % 3] = calibration.colorIntrinsics[i];
    rgbCamera = Camera::buildPinhole(k, calibration.colorSize[0], calibration.colorSize[1]);
    depthSize = calibration.monoSize;
    imageSize = configuration.useColor ? calibration.colorSize : calibration.monoSize;

    queueSync = createQueueSync(device, 0.01);
    const int monoQueueSize = static_cast<int>(configuration.monoQueueSize);
    const int depthQueueSize = static_cast<int>(configuration.depthQueueSize);
    if (pipeline.xoutPrimary.present) queueSync->addQueue("primary", monoQueueSize, false);
    if (pipeline.xoutSecondary.present) queueSync->addQueue("secondary", monoQueueSize, false);
    if (pipeline.xoutPrimaryScript.present) queueSync->addQueue("primaryScript", monoQueueSize, true);
    if (pipeline.xoutSecondaryScript.present) {
      queueSync->addQueue("secondaryScript", monoQueueSize, true);
    }
    if (pipeline.xoutDepth.present) queueSync->addQueue("depth", depthQueueSize, false);
    if (pipeline.xoutFeatures.present) queueSync->addOptionalQueue("trackedFeatures", depthQueueSize);
    imuQueue = py::object(device.attr("getOutputQueue")(
        STREAM_PREFIX + "imu", static_cast<int>(configuration.imuQueueSize), false));
    if (pipeline.xinControl.present) {
      controlQueue = py::object(device.attr("getInputQueue")(STREAM_PREFIX + "control"));
    }

    checkUsbSpeed(device, configuration);

    // The owner polls the outputs: without polling the VIO would drop every
    // output (no callback takes them).
    std::string yaml = pipeline.quorvexConfigurationYAML;
    if (yaml.find("outputPolling:") == std::string::npos) {
      if (!yaml.empty() && yaml.back() != '\n') yaml += '\n';
      yaml += "outputPolling: true\n";
    }
    Vio::Builder builder = Vio::builder();
    builder.setConfigurationYAML(yaml)
        .setCalibrationJSONScaled(calibration.calibrationJson, imageSize[0], imageSize[1])
        .setRecordingFolder(configuration.recordingFolder)
        .setRecordingOnly(configuration.recordingOnly || configuration.disableCameras ||
                          configuration.useEncodedVideo);
    if (mapperCallback) {
      // Runs on the VIO's delivery thread: a failure is the session's (the
      // VIO never sees it), and a close there only asks for the stop.
      builder.setMapperCallback(
          [this, callback = mapperCallback](std::shared_ptr<const mapping::MapperOutput> output) {
            runCallback("the mapper callback", [&] { callback(std::move(output)); });
          });
    }
    if (configuration.useVioAutoExposure) {
      // Without a control input (encoded video, cameras off) there is nothing
      // to send the exposure to.
      if (controlQueue) {
        builder.setAutoExposureCallback([this](const AutoExposureOutput &output) {
          runCallback("the auto-exposure callback", [&] { sendExposureControl(output); });
        });
      } else {
        std::fprintf(stderr,
                     "Quorvex WARN: useVioAutoExposure has no effect without a camera control "
                     "input\n");
      }
    }
    {
      // The build may start engine threads that call back into Python.
      py::gil_scoped_release release;
      vioOwner = factory(builder);
    }
    vio = dynamic_cast<api::PollingAPI *>(vioOwner.get());
    if (!vio) assertFailed(__LINE__);

    checkUsbSpeed(device, configuration);

    shouldQuit = false;
    openSessions().push_back(this);
    thread = std::make_unique<std::thread>([this] { sessionThreadMain(); });
    // Until it is closed, the pipeline's hooks are this session's.
    startedWithHooks = pipeline.hooks.openSessions;
    ++*startedWithHooks;
  }

  ~SessionImpl() override {
    py::gil_scoped_acquire gil;
    // Let go of: no callback is called again and the mapper outputs still
    // queued are dropped, so the end waits at most for a callback in
    // progress. Ctrl-C stops that wait where it can (the rest is waited for
    // without callbacks) and is raised by the Python code that runs next, as
    // no exception leaves here; an exception being raised meanwhile is kept
    // aside.
    abandoned = true;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!shutDown(true)) {
      if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        PyErr_Clear();
        PyErr_SetInterrupt();
      } else {
        PyErr_WriteUnraisable(nullptr);
      }
      shutDown(false);
    }
    PyErr_Restore(type, value, traceback);
    threadError = nullptr;
    if (!endFilesNote.empty()) util::logWarn("%s", endFilesNote.c_str());
    releasePythonObjects();
  }

  bool hasOutput() override {
    api::PollingAPI &engine = usableEngine("hasOutput");
    return engine.hasOutput();
  }

  std::shared_ptr<const VioOutput> getOutput() override {
    api::PollingAPI &engine = usableEngine("getOutput");
    return engine.getOutput();
  }

  std::shared_ptr<const VioOutput> waitForOutput() override {
    api::PollingAPI &engine = usableEngine("waitForOutput");
    if (onSessionThread()) {
      util::throwError(
          "waitForOutput: called from a session hook, on the session thread that feeds the VIO: "
          "no output could arrive while it waits. Wait on another thread.");
    }
    // Counted from here on: close destroys the VIO only once no call waits.
    Waiter waiter(*this);
    while (true) {
      if (shouldQuit) {
        util::throwError(
            "waitForOutput: the session was closed while this call waited; no more outputs "
            "will come");
      }
      if (auto output = engine.getOutput()) return output;
      rethrowThreadError();
      throwIfFeedingEndedLongAgo();
      {
        py::gil_scoped_release release;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }

  bool work() override {
    ensureOpen("work");
    throwPluginError("Session::work() is DEPRECATED");
  }

  void addTrigger(double t, int tag) override { engine("addTrigger").addTrigger(t, tag); }

  void addAbsolutePose(const Pose &pose, const Covariance3 &positionCovariance,
                       double orientationVariance) override {
    engine("addAbsolutePose").addAbsolutePose(pose, positionCovariance, orientationVariance);
  }

  void addGnss(double t, const WgsCoordinates &coordinates,
               const Covariance3 &enuPositionCovariance) override {
    engine("addGnss").addGnss(t, coordinates, enuPositionCovariance);
  }

  CameraPose getRgbCameraPose(const VioOutput &output) override {
    ensureOpen("getRgbCameraPose");
    const CameraPose primary = output.getCameraPose(0);
    const Matrix4x4 n = multiply4x4(flatten(primary.pose.asMatrix()), rgbToPrimary);
    CameraPose result;
    result.pose = Pose::fromMatrix(output.pose.time, unflatten(n));
    result.camera = rgbCamera;
    return result;
  }

  void close() override {
    std::string note;
    std::exception_ptr error = end(note);
    if (error) std::rethrow_exception(util::noteError(std::move(error), note));
    if (!note.empty()) util::logWarn("%s", note.c_str());
  }

  std::exception_ptr closeFailedRun(std::string &filesNote) override {
    ownerFailed = true;
    return end(filesNote);
  }

  int traversePythonObjects(visitproc visit, void *arg) const override {
    int result = 0;
    hooks.forEachObject([&](const py::object &hook) {
      if (result == 0) result = visit(hook.ptr(), arg);
    });
    if (result != 0) return result;
    // The session's threads only set it, without the interpreter lock.
    std::lock_guard<std::mutex> lock(errorMutex);
    if (!threadError) return 0;
    try {
      std::rethrow_exception(threadError);
    } catch (const py::error_already_set &error) {
      Py_VISIT(error.type().ptr());
      Py_VISIT(error.value().ptr());
      Py_VISIT(error.trace().ptr());
    } catch (...) {
    }
    return 0;
  }

  void clearPythonObjects() override {
    hooks.clear();
    // Released with the lock held, outside the mutex.
    const std::exception_ptr dropped = takeThreadError();
  }

 private:
  // Thrown after a hook once the session is closing (by the hook itself, or
  // by the owner meanwhile): the thread stops without feeding the VIO.
  struct Stopped {};

  // Why the session thread stopped feeding the VIO.
  enum FeedEnd { FEEDING, DEVICE_CLOSED, FAILED };

  // Counts a waitForOutput call while it may touch the VIO.
  struct Waiter {
    explicit Waiter(SessionImpl &s) : session(s) {
      std::lock_guard<std::mutex> lock(session.waitMutex);
      ++session.waiters;
    }
    ~Waiter() {
      std::lock_guard<std::mutex> lock(session.waitMutex);
      if (--session.waiters == 0) session.waitersGone.notify_all();
    }
    SessionImpl &session;
  };

  void ensureOpen(const char *call) const {
    if (closed) util::throwError("%s: the session is closed", call);
  }

  // The VIO for an operation of the owner's; refused once the session is
  // closed (the VIO may be gone).
  api::PollingAPI &engine(const char *call) const {
    ensureOpen(call);
    if (!vio) assertFailed(__LINE__);
    return *vio;
  }

  // The same, after a failure of the session's threads was raised.
  api::PollingAPI &usableEngine(const char *call) {
    api::PollingAPI &e = engine(call);
    rethrowThreadError();
    return e;
  }

  // Raises an error of the session thread once.
  void rethrowThreadError() {
    if (std::exception_ptr error = takeThreadError()) std::rethrow_exception(error);
  }

  std::exception_ptr takeThreadError() {
    std::exception_ptr error;
    std::lock_guard<std::mutex> lock(errorMutex);
    std::swap(error, threadError);
    return error;
  }

  bool onSessionThread() const { return std::this_thread::get_id() == sessionThreadId.load(); }

  // Sessions not yet closed, to refuse a second one on a device. With the
  // interpreter lock held.
  static std::vector<SessionImpl *> &openSessions() {
    static std::vector<SessionImpl *> sessions;
    return sessions;
  }

  static bool openSessionOn(const py::handle &device) {
    for (const SessionImpl *session : openSessions()) {
      if (session->deviceRef().is(device)) return true;
    }
    return false;
  }

  // With the interpreter lock held. A device that is gone (a depthai device
  // closes when collected) sends nothing more either.
  bool deviceClosed() {
    const py::object device = deviceRef();
    if (!device.is_none() && !device.attr("isClosed")().cast<bool>()) return false;
    endFeeding(DEVICE_CLOSED);
    return true;
  }

  // The first reason the feeding ended, with its time: waitForOutput ends
  // once the VIO's last outputs had time to come.
  void endFeeding(FeedEnd why) {
    std::lock_guard<std::mutex> lock(feedMutex);
    if (feedEnd != FEEDING) return;
    feedEnd = why;
    feedEndTime = std::chrono::steady_clock::now();
  }

  void throwIfFeedingEndedLongAgo() {
    FeedEnd why;
    {
      std::lock_guard<std::mutex> lock(feedMutex);
      why = feedEnd;
      if (why == FEEDING || std::chrono::steady_clock::now() - feedEndTime <= OUTPUT_SETTLE_TIME) {
        return;
      }
    }
    if (why == DEVICE_CLOSED) {
      util::throwError(
          "waitForOutput: the device is closed and every output has been read: no more will "
          "come; close the session");
    }
    util::throwError(
        "waitForOutput: the session stopped feeding the VIO after a failure (raised by an "
        "earlier call) and every output has been read: no more will come; close the session");
  }

  // A hook may close the session: nothing is fed after it. Called through a
  // reference of its own: the collector may drop the session's hooks while
  // one runs (clearPythonObjects).
  void callHook(const py::object &hook, const py::handle &message) {
    if (const py::object call = hook) call(message);
    if (shouldQuit) throw Stopped();
  }

  // A callback the VIO calls on its own thread (with the interpreter lock
  // released): the thread counts as a callback thread, and a failure is kept
  // for the owner and ends the feeding; after one (or the owner's), no
  // callback is called.
  template <typename Call>
  void runCallback(const char *name, const Call &call) {
    if (failed || abandoned || ownerFailed) return;
    CallbackThreadMark mark;
    std::exception_ptr failure;
    try {
      call();
    } catch (abi::__forced_unwind &) {
      // A thread that the finalizing interpreter stops must unwind.
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    // As the session thread's: handed on after the handler let go of it.
    if (failure) fail(std::move(failure), name);
  }

  // A close but for what it raises: returns the failure of the session's
  // threads not raised before, else the files the engine failed to save, and
  // sets `note` to what became of the end files. Ctrl-C meanwhile is raised
  // at once; the stop goes on by itself, without calling the session's
  // callbacks again, and the next close (or the destruction) waits for it and
  // returns what it left.
  std::exception_ptr end(std::string &note) {
    note.clear();
    if (CallbackThreadMark::active()) {
      requestStop();
      return nullptr;
    }
    if (!shutDown(true)) throw py::error_already_set();
    // The run has ended: what it held of Python's goes (hooks, queues, the
    // last messages' buffers), not when the session object does.
    releasePythonObjects();
    std::swap(note, endFilesNote);
    std::exception_ptr error = takeThreadError();
    if (!error && saveFailure) {
      error = std::make_exception_ptr(*saveFailure);
      saveFailure.reset();
    }
    return error;
  }

  // The part of a close that needs no waiting: every operation but close is
  // refused from now on, waits end, the feeding stops after the current step
  // and the device is free for another session. With the interpreter lock
  // held.
  void requestStop() {
    closed = true;
    shouldQuit = true;
    if (startedWithHooks) --*startedWithHooks;
    startedWithHooks.reset();
    auto &open = openSessions();
    open.erase(std::remove(open.begin(), open.end(), this), open.end());
  }

  // With the interpreter lock held; released while it waits, since the
  // session thread, a waiting call and the VIO's threads take it. Never on a
  // callback thread (close only asks for the stop there). `interruptible`:
  // every 50 ms of each wait runs the Python signal handlers; false once one
  // raised (its exception is set), the session then given up: no callback is
  // called again, the VIO ends on a thread of its own.
  bool shutDown(bool interruptible) {
    requestStop();
    const auto signalled = [interruptible] {
      if (!interruptible) return false;
      py::gil_scoped_acquire gil;
      return PyErr_CheckSignals() != 0;
    };
    // The end files are as they were before the caller hears of the
    // interruption; an end still going on puts nothing more at their paths.
    const auto giveUp = [this] {
      abandoned = true;
      std::lock_guard<std::mutex> lock(endFilesMutex);
      if (earlierFiles) earlierFiles->restore();
      return false;
    };
    py::gil_scoped_release release;
    // A close on another thread may be at work: one at a time.
    std::unique_lock<std::mutex> closing(closeMutex, std::defer_lock);
    for (auto asked = std::chrono::steady_clock::now(); !closing.try_lock();) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (std::chrono::steady_clock::now() - asked < SIGNAL_INTERVAL) continue;
      if (signalled()) return giveUp();
      asked = std::chrono::steady_clock::now();
    }
    if (thread && thread->joinable()) {
      std::unique_lock<std::mutex> lock(endMutex);
      while (!endChanged.wait_for(lock, SIGNAL_INTERVAL, [this] { return threadEnded; })) {
        lock.unlock();
        if (signalled()) return giveUp();
        lock.lock();
      }
      lock.unlock();
      thread->join();
    }
    thread.reset();
    // An end on vioEnder owns vioOwner until it is joined: asked first.
    if (!vioEnder.joinable() && vioOwner) {
      {
        // No new waiter comes: the session is closed.
        std::unique_lock<std::mutex> lock(waitMutex);
        waitersGone.wait(lock, [this] { return waiters == 0; });
      }
      // The files the engine writes while it is destroyed are held apart
      // until the run's end is known (settleEndFiles). A run failed or given
      // up by now has the engine save none of them; so has one closed before
      // a frame reached the engine, quietly: there is nothing to save.
      const auto *engine = dynamic_cast<const api::InternalAPI *>(vio);
      const std::optional<odometry::FrameDrops> drops =
          engine ? engine->frameDrops() : std::nullopt;
      const bool givenUp = failed || abandoned || ownerFailed || (drops && drops->received == 0);
      if (givenUp) vio->giveUpEndFiles();
      std::unique_lock<std::mutex> endFilesLock(endFilesMutex);
      earlierFiles.emplace(vio->endFiles(), givenUp ? util::EarlierFiles::Start::GIVEN_UP
                                                    : util::EarlierFiles::Start::HOLD);
      endFilesLock.unlock();
      vio = nullptr;
      // The engine saves its files while it is destroyed; close raises what
      // it failed to save. A slow mapper callback may deliver meanwhile.
      const auto endVio = [this] {
        util::SaveFailureCollector saveFailures;
        vioOwner.reset();
        std::lock_guard<std::mutex> lock(endMutex);
        if (!saveFailures.empty()) saveFailure = saveFailures.error();
        vioEnded = true;
        endChanged.notify_all();
      };
      if (interruptible) {
        vioEnder = std::thread(endVio);
      } else {
        endVio();
      }
    }
    if (vioEnder.joinable()) {
      std::unique_lock<std::mutex> lock(endMutex);
      while (!endChanged.wait_for(lock, SIGNAL_INTERVAL, [this] { return vioEnded; })) {
        lock.unlock();
        if (signalled()) return giveUp();
        lock.lock();
      }
      lock.unlock();
      vioEnder.join();
    }
    settleEndFiles();
    return true;
  }

  // Once the VIO is gone: its end files stay where it wrote them, unless the
  // run failed (the feeding, a callback, a save, the owner) or was given up;
  // then what was at those paths before is put back, and endFilesNote says so
  // for the close to raise or say. On the thread of the close that ended the
  // run.
  void settleEndFiles() {
    std::lock_guard<std::mutex> lock(endFilesMutex);
    if (!earlierFiles) return;
    if (failed || abandoned || ownerFailed || saveFailure) {
      earlierFiles->restore();
      const std::string restored = earlierFiles->restoredText();
      if (!restored.empty()) {
        endFilesNote = util::formatString(
            "The session's run failed or was given up, so its end files were not put in place "
            "(%s).",
            restored.c_str());
      }
    } else {
      earlierFiles->keep();
    }
    earlierFiles.reset();
  }

  void sessionThreadMain() {
    util::setThreadName("quorvex-oak");
    // Also at a thread exit: a close waits for this before it joins.
    struct EndMark {
      SessionImpl &session;
      ~EndMark() {
        std::lock_guard<std::mutex> lock(session.endMutex);
        session.threadEnded = true;
        session.endChanged.notify_all();
      }
    } endMark{*this};
    const CallbackThreadMark mark;
    sessionThreadId = std::this_thread::get_id();
    std::exception_ptr failure;
    try {
      while (!shouldQuit && !failed) {
        bool imuRead = false;
        bool framesRead = false;
        {
          py::gil_scoped_acquire gil;
          if (deviceClosed()) break;
          imuRead = readImu();
          // A close while the VIO took the IMU samples: the device may
          // already serve another session.
          if (shouldQuit) break;
          if (!configuration.disableCameras) framesRead = processFrames();
        }
        if (!imuRead && !framesRead) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } catch (const Stopped &) {
    } catch (abi::__forced_unwind &) {
      sessionThreadId = std::thread::id();
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    // Handed on once the handler has let go of it: the owner, who may raise
    // it at once, then holds the only reference.
    if (failure) fail(std::move(failure), "session thread");
    // Thread ids are reused.
    sessionThreadId = std::thread::id();
  }

  // A failure of one of the session's threads: the first is kept for the
  // owner's next call and ends the feeding; each is reported on standard
  // error (with the Python traceback) at once.
  void fail(std::exception_ptr error, const char *where) {
    report(error, where);
    {
      std::lock_guard<std::mutex> lock(errorMutex);
      if (!failed.exchange(true)) threadError = std::move(error);
    }
    endFeeding(FAILED);
  }

  static void report(const std::exception_ptr &error, const char *where) {
    try {
      std::rethrow_exception(error);
    } catch (py::error_already_set &e) {
      py::gil_scoped_acquire gil;
      try {
        // A native callable raises without a traceback.
        const py::object trace = e.trace() ? py::object(e.trace()) : py::object(py::none());
        py::module_::import("traceback").attr("print_exception")(e.type(), e.value(), trace);
      } catch (abi::__forced_unwind &) {
        throw;
      } catch (...) {
      }
      std::fprintf(stderr, "Quorvex ERROR: %s stopped: %s\n", where, e.what());
    } catch (abi::__forced_unwind &) {
      throw;
    } catch (const std::exception &e) {
      std::fprintf(stderr, "Quorvex ERROR: %s stopped: %s\n", where, e.what());
    } catch (...) {
      std::fprintf(stderr, "Quorvex ERROR: %s stopped by an unknown error\n", where);
    }
  }

  // With the interpreter lock held, once the thread is joined and the VIO
  // gone (its callbacks send exposures to the control queue): the Python
  // references go now, not in the member destructors, which run without it.
  void releasePythonObjects() {
    hooks = Hooks();
    cameraControl = py::object();
    controlQueue.reset();
    queueSync.reset();
    imuQueue.reset();
    deviceRef = py::weakref();
    calibration.colorSensorResolution = py::object();
    for (PixelBuffer &buffer : buffers) buffer.release();
  }

  bool readImu() {
    if (!imuQueue->attr("has")().cast<bool>()) return false;
    const py::object message = imuQueue->attr("get")();
    const py::object packets = message.attr("packets");
    callHook(hooks.imu, message);
    imuSamples.clear();
    for (const py::handle packet : packets) {
      const py::object acc = packet.attr("acceleroMeter");
      const py::object gyro = packet.attr("gyroscope");
      imuSamples.push_back({seconds(acc.attr("getTimestampDevice")()),
                            seconds(gyro.attr("getTimestampDevice")()), reportVector(acc),
                            reportVector(gyro)});
    }
    // Without the lock: the VIO may wait for its delivery threads, which take it.
    py::gil_scoped_release release;
    for (const ImuPair &s : imuSamples) {
      vio->addAcc(s.accTime, s.acc);
      vio->addGyro(s.gyroTime, s.gyro);
    }
    return true;
  }

  void sendExposureControl(const AutoExposureOutput &output) {
    if (shouldQuit) return;
    py::gil_scoped_acquire gil;
    cameraControl.attr("setManualExposure")(output.exposureTimes[0], output.gains[0]);
    controlQueue->attr("send")(cameraControl);
  }

  // The pixels of an image message for the VIO: its size checked against
  // `expected` (unless null), its data against the size and format, planar
  // colour converted into the slot's reused buffer.
  const uint8_t *pixels(Slot slot, const py::handle &message, const ImageFormat &format,
                        const char *name) {
    PixelBuffer &buffer = buffers[slot];
    buffer.acquire(message);
    const size_t width = static_cast<size_t>(std::max(widthOf(message), 0));
    const size_t height = static_cast<size_t>(std::max(heightOf(message), 0));
    const size_t plane = width * height;
    if (buffer.size() < plane * static_cast<size_t>(bytesPerPixel(format.format))) {
      throwPluginError(std::string("unexpected dimensions in ") + name + " image");
    }
    if (!format.planar) return buffer.data();
    std::vector<uint8_t> &out = interleaved[slot];
    out.resize(3 * plane);
    const uint8_t *in = buffer.data();
    for (size_t i = 0; i < plane; ++i) {
      out[3 * i] = in[i];
      out[3 * i + 1] = in[plane + i];
      out[3 * i + 2] = in[2 * plane + i];
    }
    return out.data();
  }

  static py::object find(const FrameGroup &group, const char *name) {
    auto it = group.messages.find(name);
    if (it == group.messages.end() || !it->second) return py::object();
    return *it->second;
  }

  bool processFrames();

  Hooks hooks;
  // The open-session count of the pipeline's hooks, while this session
  // counts in it (with the interpreter lock held).
  std::shared_ptr<std::atomic<int>> startedWithHooks;
  Configuration configuration;
  DeviceCalibration calibration;
  std::array<int32_t, 2> imageSize{0, 0};
  std::array<int32_t, 2> depthSize{0, 0};
  std::unique_ptr<Vio> vioOwner;
  api::PollingAPI *vio = nullptr;
  py::object cameraControl;
  OptionalObject controlQueue;
  std::unique_ptr<QueueSync> queueSync;
  OptionalObject imuQueue;
  std::vector<MonocularFeature> features;
  std::shared_ptr<const Camera> rgbCamera;
  Matrix4x4 rgbToPrimary{};
  std::unique_ptr<std::thread> thread;
  std::atomic<std::thread::id> sessionThreadId{};
  std::atomic<bool> shouldQuit{false};
  // Set by close: every operation but close is refused.
  std::atomic<bool> closed{false};
  // Set by the first failure of the session's threads: the feeding ends and
  // no callback is called again.
  std::atomic<bool> failed{false};
  // The device, not kept alive by the session.
  py::weakref deviceRef;
  std::mutex feedMutex;
  FeedEnd feedEnd = FEEDING;
  std::chrono::steady_clock::time_point feedEndTime;

  std::vector<ImuPair> imuSamples;
  PixelBuffer buffers[SLOT_COUNT];
  std::vector<uint8_t> interleaved[SLOT_COUNT];
  std::vector<InputFrame> encodedFrames;

  std::mutex closeMutex;
  // Set by a close that Ctrl-C interrupted: no callback is called again.
  std::atomic<bool> abandoned{false};
  // Set by closeFailedRun: the run failed on the owner's side.
  std::atomic<bool> ownerFailed{false};
  // The session thread and the VIO's end (on vioEnder, for a close that may
  // be interrupted) have ended.
  std::mutex endMutex;
  std::condition_variable endChanged;
  bool threadEnded = false;
  bool vioEnded = false;
  std::thread vioEnder;
  // Set by the close that destroyed the VIO, raised by it.
  std::optional<util::SaveFailure> saveFailure;
  // The engine's end files while the VIO ends, and what the close says of
  // those a failed run did not put in place.
  // Taken by a close that settles them and by one interrupted meanwhile.
  std::mutex endFilesMutex;
  std::optional<util::EarlierFiles> earlierFiles;
  std::string endFilesNote;
  mutable std::mutex errorMutex;
  std::exception_ptr threadError;
  std::mutex waitMutex;
  std::condition_variable waitersGone;
  int waiters = 0;
};

bool SessionImpl::processFrames() {
  if (!queueSync->poll() || !queueSync->ready()) return false;
  const FrameGroup group = queueSync->pop();
  const py::object primary = find(group, "primary");
  const py::object secondary = find(group, "secondary");
  const py::object depth = find(group, "depth");
  const py::object primaryScript = find(group, "primaryScript");
  const py::object secondaryScript = find(group, "secondaryScript");
  py::object tracked, trackedList;
  if (auto it = group.featureMessages.find("trackedFeatures");
      it != group.featureMessages.end() && it->second.first) {
    tracked = *it->second.first;
    trackedList = it->second.second;
  }
  const Configuration &c = configuration;
  double t0 = primary ? frameTime(primary) : -1.0;

  if (c.useEncodedVideo) {
    if (!primary) assertFailed(__LINE__);
    const int w = widthOf(primary), h = heightOf(primary);
    encodedFrames.clear();
    const py::object messages[2] = {primary, secondary};
    for (int i = 0; i < 2; ++i) {
      if (!messages[i]) continue;
      buffers[i].acquire(messages[i]);
      InputFrame frame;
      frame.data = buffers[i].data();
      frame.width = w;
      frame.height = h;
      frame.colorFormat = ColorFormat::ENCODED_H264;
      frame.dataSize = buffers[i].size();
      encodedFrames.push_back(frame);
    }
    InputFrameSet set;
    set.frames = encodedFrames.data();
    set.frameCount = static_cast<int32_t>(encodedFrames.size());
    set.time = t0;
    set.number = 0;
    py::gil_scoped_release release;
    vio->addFrameSet(&set);
    return true;
  }

  double t = t0;
  if (depth) {
    t = frameTime(depth);
    callHook(hooks.depth, depth);
  }
  if (primaryScript) callHook(c.useColor ? hooks.color : hooks.monoPrimary, primaryScript);
  if (secondaryScript) callHook(hooks.monoSecondary, secondaryScript);
  const double depthScale = calibration.depthScale;

  if (!c.useStereo || c.useFeatureTracker) {
    if (tracked) {
      callHook(hooks.trackedFeatures, tracked);
      features.clear();
      for (const py::handle element : trackedList) {
        const py::object position = element.attr("position");
        MonocularFeature feature;
        feature.id = element.attr("id").cast<int32_t>();
        feature.point = {position.attr("x").cast<float>(), position.attr("y").cast<float>()};
        features.push_back(feature);
      }
      const int count = static_cast<int>(features.size());
      const uint8_t *image = nullptr;
      ImageFormat format;
      if (primaryScript && widthOf(primaryScript) > 0) {
        checkImageDimensions(primaryScript, "primary key-frame", imageSize);
        format = convertImage(primaryScript);
        image = pixels(PRIMARY_SCRIPT, primaryScript, format, "primary key-frame");
      }
      if (c.useStereo) {
        if (!depth) assertFailed(__LINE__);
        checkImageDimensions(depth, "depth", depthSize);
        const uint8_t *depthData = pixels(DEPTH, depth, {ColorFormat::GRAY16, false}, "depth");
        if (c.useColor) {
          py::gil_scoped_release release;
          vio->addFrameUnalignedDepthWithFeatures(t, imageSize[0], imageSize[1], features.data(),
                                                  count, depthSize[0], depthSize[1], depthData,
                                                  ColorFormat::GRAY16, depthScale, image,
                                                  format.format, 0);
          return true;
        }
        const uint8_t *image2 = nullptr;
        if (image && secondaryScript && widthOf(secondaryScript) > 0) {
          checkImageDimensions(secondaryScript, "secondary key-frame", imageSize);
          image2 = pixels(SECONDARY_SCRIPT, secondaryScript, format, "secondary key-frame");
        }
        if (!image2) image = nullptr;
        py::gil_scoped_release release;
        vio->addFrameMonoDepthWithFeatures(t, depthSize[0], depthSize[1], features.data(), count,
                                           depthData, ColorFormat::GRAY16, image, image2,
                                           format.format, depthScale, 0);
        return true;
      }
      if (!primary) assertFailed(__LINE__);
      checkImageDimensions(primary, "primary mono (meta)", imageSize);
      py::gil_scoped_release release;
      vio->addFrameMonoWithFeatures(t, imageSize[0], imageSize[1], features.data(), count, image,
                                    format.format, 0);
      return true;
    }
    if (!primary) assertFailed(__LINE__);
    checkImageDimensions(primary, "primary mono", imageSize);
    callHook(c.useColor ? hooks.color : hooks.monoPrimary, primary);
    const ImageFormat format = convertImage(primary);
    const uint8_t *data = pixels(PRIMARY, primary, format, "primary mono");
    py::gil_scoped_release release;
    vio->addFrameMono(t, imageSize[0], imageSize[1], data, format.format, 0);
    return true;
  }

  if (!primary) assertFailed(__LINE__);
  const ImageFormat format = convertImage(primary);
  if (c.useGrayDepth) {
    if (!depth) assertFailed(__LINE__);
    checkImageDimensions(depth, "depth", depthSize);
    const uint8_t *depthData = pixels(DEPTH, depth, {ColorFormat::GRAY16, false}, "depth");
    checkImageDimensions(primary, "primary stereo", imageSize);
    callHook(hooks.monoPrimary, primary);
    const uint8_t *data = pixels(PRIMARY, primary, format, "primary stereo");
    const int w = widthOf(primary), h = heightOf(primary);
    py::gil_scoped_release release;
    vio->addFrameRGBD(t, w, h, data, depthData, format.format, ColorFormat::GRAY16, depthScale, 0);
    return true;
  }
  if (!secondary) assertFailed(__LINE__);
  checkImageDimensions(primary, "primary stereo", imageSize);
  checkImageDimensions(secondary, "secondary stereo", imageSize);
  callHook(hooks.monoPrimary, primary);
  callHook(hooks.monoSecondary, secondary);
  const uint8_t *left = pixels(PRIMARY, primary, format, "primary stereo");
  const uint8_t *right = pixels(SECONDARY, secondary, format, "secondary stereo");
  const int w = widthOf(primary), h = heightOf(primary);
  py::gil_scoped_release release;
  vio->addFrameStereo(t, w, h, left, right, format.format, 0);
  return true;
}

}  // namespace

std::unique_ptr<Session> startSession(const Pipeline &pipeline, py::object device,
                                      const VioFactory &factory) {
  return startSession(pipeline, std::move(device), factory, pipeline.mapperCallback);
}

std::unique_ptr<Session> startSession(const Pipeline &pipeline, py::object device,
                                      const VioFactory &factory, MapperCallback mapperCallback) {
  return std::make_unique<SessionImpl>(pipeline, device, factory, mapperCallback);
}

}  // namespace internal

std::unique_ptr<Session> Pipeline::startSession(py::object device) const {
  return startSession(std::move(device), mapperCallback);
}

std::unique_ptr<Session> Pipeline::startSession(py::object device,
                                                MapperCallback sessionMapperCallback) const {
  return internal::startSession(
      *this, std::move(device), [](Vio::Builder &builder) { return builder.build(); },
      std::move(sessionMapperCallback));
}

}  // namespace daiPlugin
}  // namespace quorvex
