// The Python class Replay: a recording folder replayed through a VIO built
// from a Python configuration dict, with Python callbacks for the outputs.
//
// The interpreter lock: the replay's threads call the Python callbacks and
// take the lock for each call, so every native wait for those threads (a
// replay step, close, the destruction) runs with the lock released, and so
// does every driving call: a second Python thread that drives the replay
// meets the replay's own refusal (a replay runs once, on one thread).
//
// A callback that raises stops the replay: runReplay, or close after
// startReplay, raises that exception, and no callback is called again.
//
// runReplay and close check for Python signals between their steps and every
// 50 ms of each wait: a signal whose handler raises (Ctrl-C) gives the run up
// (the files it would write at its end are not written, what was there
// stays; no callback is called again, the outputs still queued are dropped)
// and the call raises the handler's exception at once; the run then ends by
// itself, and the next close() or the replay's deletion waits for that.
// Building with preloadVideo checks while it decodes the videos.
//
// close() on a thread that delivers a replay's or a session's callbacks (of
// this replay or another) only asks for the stop: the owner's next close()
// ends the run.
//
// The callables are held in slots the garbage collector sees (see
// engine_callback.hpp): a callback that refers to its own replay (one that
// closes it) makes a cycle that is collected like any other.
//
// A started replay that Python lets go of (deleted, collected, or still held
// at interpreter exit) is closed with its outputs dropped: the outputs still
// queued are not delivered and no callback is called again, so its end waits
// at most for a callback in progress. Ctrl-C meanwhile stops the wait: the
// run is given up and ends on a thread of its own, and KeyboardInterrupt is
// raised by the Python code that runs next (at exit, by the exit function).
#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "argument_types.hpp"
#include "bindings.hpp"
#include "callable_argument.hpp"
#include "configuration_text.hpp"
#include "engine_callback.hpp"
#include "garbage_collection.hpp"
#include "interpreter_lock.hpp"
#include "python_text.hpp"
#include "quorvex/frame.hpp"
#include "quorvex/mapping.hpp"
#include "quorvex/replay.hpp"
#include "quorvex/vio.hpp"
#include "replay/internal_replay.hpp"
#include "setting_text.hpp"
#include "util/interruption.hpp"
#include "util/logging.hpp"

namespace quorvex_python {

namespace {

using quorvex::Replay;

// Python's side of the callbacks: the bound classes are held without const.
using OutputCallable = CallableArgument<void(std::shared_ptr<quorvex::VioOutput>)>;
using ExtendedOutputCallable = CallableArgument<void(std::shared_ptr<quorvex::VioOutput>,
                                                     std::vector<std::shared_ptr<quorvex::Frame>>)>;
using MapperCallable = CallableArgument<void(std::shared_ptr<quorvex::mapping::MapperOutput>)>;

// The replay's Python callables, one reference each, owned by its Python
// object (shown to the collector through it) and called through by the
// engine's callbacks.
struct ReplayCallables {
  std::shared_ptr<CallableSlot> output = std::make_shared<CallableSlot>();
  std::shared_ptr<CallableSlot> extendedOutput = std::make_shared<CallableSlot>();
  std::shared_ptr<CallableSlot> mapper = std::make_shared<CallableSlot>();

  // With the interpreter lock held.
  void clear() const {
    output->clear();
    extendedOutput->clear();
    mapper->clear();
  }
};

// Asked between the steps of a long call, with the interpreter lock
// released: runs the Python signal handlers; false once one raised, its
// exception left set for the call to raise.
// Only the main thread runs them: other threads never ask for the lock here
// (see interpreter_lock.hpp).
struct SignalCheck {
  bool interrupted = false;
  bool operator()() {
    if (!onMainThread()) return true;
    py::gil_scoped_acquire gil;
    interrupted = interrupted || PyErr_CheckSignals() != 0;
    return !interrupted;
  }
};

// Raises the interruption a signal handler set (Ctrl-C's KeyboardInterrupt)
// with what became of the files of the run's end as its note, so that the
// call says what it left at their paths.
[[noreturn]] void raiseInterruption(replay::InternalReplay &internal) {
  std::string note;
  withoutInterpreterLock([&] { note = internal.interruptedEndNote(); });
  if (!note.empty()) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value) {
      const py::str shown = shownText(note);
      PyObject *added = PyObject_CallMethod(value, "add_note", "O", shown.ptr());
      // An exception without notes (or refusing this one) is raised as it is.
      if (added) {
        Py_DECREF(added);
      } else {
        PyErr_Clear();
      }
    }
    PyErr_Restore(type, value, traceback);
  }
  throw py::error_already_set();
}

// Ends a replay that Python lets go of (deleted, collected, or still held at
// interpreter exit), with the interpreter lock held: the outputs still queued
// are dropped and no callback is called again, so the end waits at most for
// a callback in progress; a signal whose handler raises (Ctrl-C) meanwhile
// gives the run up and stops the wait. False then, the handler's exception
// set. The run's own error, which no call is left to raise, is said.
bool endLetGo(replay::InternalReplay &internal) {
  internal.dropOutputs();
  SignalCheck check;
  withoutInterpreterLock([&] {
    try {
      internal.closeWhile([&check] { return check(); });
    } catch (const std::exception &error) {
      util::logError("%s", error.what());
    }
  });
  return !check.interrupted;
}

// Replays that Python still holds. At interpreter exit they are ended while
// the interpreter can still run their callbacks: once it is finalizing, an
// engine thread that asks for the lock is stopped where it stands.
std::mutex liveReplaysMutex;
std::vector<std::weak_ptr<Replay>> liveReplays;

// Drops the weak references to replays that are gone: each keeps the
// replay's deleter, and so its callables, alive. They go outside the lock
// (dropping a callable takes the interpreter lock).
void forgetEndedReplays() {
  std::vector<std::weak_ptr<Replay>> ended;
  {
    std::lock_guard<std::mutex> lock(liveReplaysMutex);
    const auto gone =
        std::partition(liveReplays.begin(), liveReplays.end(),
                       [](const std::weak_ptr<Replay> &entry) { return !entry.expired(); });
    ended.assign(std::make_move_iterator(gone), std::make_move_iterator(liveReplays.end()));
    liveReplays.erase(gone, liveReplays.end());
  }
}

void keepTrackOf(const std::shared_ptr<Replay> &replay) {
  std::lock_guard<std::mutex> lock(liveReplaysMutex);
  std::vector<std::weak_ptr<Replay>> live;
  for (const auto &entry : liveReplays) {
    if (!entry.expired()) live.push_back(entry);
  }
  live.push_back(replay);
  liveReplays.swap(live);
}

void endLiveReplays() {
  std::vector<std::shared_ptr<Replay>> replays;
  {
    std::lock_guard<std::mutex> lock(liveReplaysMutex);
    for (const auto &entry : liveReplays) {
      if (std::shared_ptr<Replay> replay = entry.lock()) replays.push_back(std::move(replay));
    }
    liveReplays.clear();
  }
  waitForDetachedJobs();
  // After a Ctrl-C the others are given up too; the exception is raised once
  // all have ended.
  bool interrupted = false;
  for (const std::shared_ptr<Replay> &replay : replays) {
    auto *internal = dynamic_cast<replay::InternalReplay *>(replay.get());
    if (!internal) continue;
    if (interrupted) {
      internal->dropOutputs();
      internal->abandon();
    }
    if (!endLetGo(*internal)) interrupted = true;
  }
  if (interrupted) throw py::error_already_set();
}

// The Python replay's deleter, which also holds what its callbacks share.
// With the interpreter lock held it ends the run as a replay let go of
// (endLetGo) before the destruction: a Ctrl-C then stops the wait, and as no
// exception can leave here, the interruption is made pending again, to be
// raised by the Python code that runs next (a handler's other exception is
// reported as unraisable).
struct ReplayDeleter {
  std::shared_ptr<CallbackFailure> failure;
  ReplayCallables callables;
  void operator()(Replay *replay) const {
    auto *internal = dynamic_cast<replay::InternalReplay *>(replay);
    if (internal) internal->dropOutputs();
    // This deleter, with the callables, goes once the replay is deleted, not
    // with the last weak reference to it.
    forgetEndedReplays();
    if (internal && !insideEngineCallback() && PyGILState_Check()) {
      // An exception being raised meanwhile is kept aside for the wait.
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      const bool ended = endLetGo(*internal);
      if (!ended) {
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
          PyErr_Clear();
          PyErr_SetInterrupt();
        } else {
          PyErr_WriteUnraisable(nullptr);
        }
      }
      PyErr_Restore(type, value, traceback);
      if (!ended) {
        // The end (a callback in progress) finishes on a thread of its own,
        // waited for at interpreter exit.
        runDetached([replay] { delete replay; });
        return;
      }
    }
    destroyOffEngineThread(replay);
  }
};

// Held by each callback too: a replay dropped inside its own callback is
// deleted on another thread, after its Python handle and deleter are gone.
ReplayDeleter &deleterOf(const std::shared_ptr<Replay> &replay) {
  return *std::get_deleter<ReplayDeleter>(replay);
}

// The collector's view of a replay: its callables (garbage_collection.hpp).
int traverseReplay(const std::shared_ptr<Replay> &replay, visitproc visit, void *arg) {
  const ReplayDeleter *deleter = std::get_deleter<ReplayDeleter>(replay);
  if (deleter == nullptr) return 0;
  for (const auto *slot : {&deleter->callables.output, &deleter->callables.extendedOutput,
                           &deleter->callables.mapper}) {
    if (const int result = (*slot)->traverse(visit, arg)) return result;
  }
  return 0;
}

void clearReplay(std::shared_ptr<Replay> &replay) {
  if (const ReplayDeleter *deleter = std::get_deleter<ReplayDeleter>(replay)) {
    deleter->callables.clear();
  }
}

std::string configurationText(const py::dict &configuration) {
  std::string text;
  for (const auto &item : configuration) {
    // str, bytes or bytearray.
    const auto key = convertArgument<std::string>(
        item.first, "quorvex.Replay()", "a key of `configuration`", "str (a parameter name)");
    const std::string value = settingText(item.second, "Quorvex error: quorvex.Replay()",
                                          "the value of `" + key + "` in `configuration`", key);
    text += configurationLine(key, value);
  }
  return text;
}

// startTime or stopTime: None, or a number of seconds (a float, an int or
// anything else float() takes, but not text).
void setSeconds(const py::object &value, const char *name,
                Replay::Builder (Replay::Builder::*set)(double), Replay::Builder &builder) {
  if (value.is_none()) return;
  (builder.*set)(convertArgument<double>(value, "quorvex.Replay()", std::string("`") + name + "`",
                                         "a number of seconds (float) or None"));
}

std::shared_ptr<Replay> makeReplay(const std::string &folder, const py::object &mapperCallback,
                                   const py::dict &configuration, bool ignoreFolderConfiguration,
                                   const py::object &startTime, const py::object &stopTime) {
  ReplayDeleter deleter{std::make_shared<CallbackFailure>(), ReplayCallables()};
  quorvex::Vio::Builder vioBuilder = quorvex::Vio::builder();
  if (mapperCallback) {
    deleter.callables.mapper->set(mapperCallback);
    vioBuilder.setMapperCallback(MapperForwarder{deleter.callables.mapper, deleter.failure});
  }
  if (!configuration.empty()) vioBuilder.setConfigurationYAML(configurationText(configuration));
  Replay::Builder builder = Replay::builder(folder, vioBuilder);
  builder.setIgnoreFolderConfiguration(ignoreFolderConfiguration);
  setSeconds(startTime, "startTime", &Replay::Builder::setStartTime, builder);
  setSeconds(stopTime, "stopTime", &Replay::Builder::setStopTime, builder);
  // Building reads the recording (and a map to load) and starts engine
  // threads: other Python threads run meanwhile. No callback is called yet,
  // and the callables are held through shared slots. Its long steps
  // (preloadVideo decoding the videos) check for signals: one whose handler
  // raises ends the build with that exception.
  std::unique_ptr<Replay> built;
  SignalCheck check;
  withoutInterpreterLock([&] {
    const util::InterruptionCheck interruptible([&check] { return check(); });
    try {
      built = builder.build();
    } catch (abi::__forced_unwind &) {
      throw;
    } catch (...) {
      // Ctrl-C in a terminal also ends the ffprobe or ffmpeg a step was
      // waiting for, whose failure may come before any check saw the
      // signal: the interruption is the error then.
      if (check()) throw;
    }
    // Without the lock: the engine's threads may want it while they stop.
    if (check.interrupted) built.reset();
  });
  if (check.interrupted) throw py::error_already_set();
  auto *internal = dynamic_cast<replay::InternalReplay *>(built.get());
  if (!internal) throw std::logic_error("quorvex.Replay: not the engine's replay");
  const std::shared_ptr<CallbackFailure> failure = deleter.failure;
  std::shared_ptr<Replay> replay(built.release(), std::move(deleter));
  // The callbacks live inside the replay: it outlives every call of them.
  failure->setStopAction(
      [internal](std::exception_ptr error) { internal->stopWithError(std::move(error)); });
  keepTrackOf(replay);
  return replay;
}

replay::InternalReplay &internalOf(Replay &replay) {
  auto *internal = dynamic_cast<replay::InternalReplay *>(&replay);
  if (!internal) throw std::logic_error("quorvex.Replay: not the engine's replay");
  return *internal;
}

// Runs until the recording ends, close() or a raising signal handler, which
// gives the run up at the next step.
void runReplay(Replay &replay) {
  replay::InternalReplay &internal = internalOf(replay);
  SignalCheck check;
  withoutInterpreterLock([&] {
    const std::function<bool()> keepGoing = [&check] { return check(); };
    // The run stops at once; close() (or the end of the replay) ends it.
    if (!internal.runReplayWhile(keepGoing) && check.interrupted) internal.abandon();
  });
  if (check.interrupted) raiseInterruption(internal);
}

// Once the run has ended (also with its error), its callables go with the
// engine's callbacks; a close on a delivery thread only asks for the stop,
// and one given up leaves the end to go on, so they stay.
void closeReplay(const std::shared_ptr<Replay> &replay) {
  replay::InternalReplay &internal = internalOf(*replay);
  SignalCheck check;
  bool ended = false;
  try {
    withoutInterpreterLock([&] { ended = internal.closeWhile([&check] { return check(); }); });
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (...) {
    if (!insideEngineCallback()) deleterOf(replay).callables.clear();
    throw;
  }
  if (check.interrupted) raiseInterruption(internal);
  if (ended && !insideEngineCallback()) deleterOf(replay).callables.clear();
}

// An empty callback (None) clears the one set. The slot takes the callable
// once the replay has taken the callback.
void setOutputCallback(const std::shared_ptr<Replay> &replay, const py::object &callable) {
  ReplayDeleter &deleter = deleterOf(replay);
  if (!callable) {
    replay->setOutputCallback(nullptr);
    deleter.callables.output->clear();
    return;
  }
  replay->setOutputCallback(
      [slot = std::shared_ptr<const CallableSlot>(deleter.callables.output),
       failure = deleter.failure](std::shared_ptr<const quorvex::VioOutput> output) {
        failure->run([&] { slot->call(std::const_pointer_cast<quorvex::VioOutput>(output)); });
      });
  deleter.callables.output->set(callable);
}

void setExtendedOutputCallback(const std::shared_ptr<Replay> &replay, const py::object &callable) {
  ReplayDeleter &deleter = deleterOf(replay);
  if (!callable) {
    replay->setExtendedOutputCallback(nullptr);
    deleter.callables.extendedOutput->clear();
    return;
  }
  replay->setExtendedOutputCallback(
      [slot = std::shared_ptr<const CallableSlot>(deleter.callables.extendedOutput),
       failure = deleter.failure](
          std::shared_ptr<const quorvex::VioOutput> output,
          const std::vector<std::shared_ptr<const quorvex::Frame>> &frames) {
        failure->run([&] {
          std::vector<std::shared_ptr<quorvex::Frame>> pythonFrames;
          pythonFrames.reserve(frames.size());
          for (const auto &frame : frames) {
            pythonFrames.push_back(std::const_pointer_cast<quorvex::Frame>(frame));
          }
          slot->call(std::const_pointer_cast<quorvex::VioOutput>(output), std::move(pythonFrames));
        });
      });
  deleter.callables.extendedOutput->set(callable);
}

}  // namespace

void registerReplay(py::module_ &scope) {
  py::class_<Replay, std::shared_ptr<Replay>> cls(
      scope, "Replay", "Replay previously recorded data",
      collectable<std::shared_ptr<Replay>, traverseReplay, clearReplay>());
  py::class_<Replay::UnreadFrames>(cls, "UnreadFrames",
                                   "The frames of one camera whose image could not be read")
      .def_readonly("camera", &Replay::UnreadFrames::camera)
      .def_property_readonly(
          "video", [](const Replay::UnreadFrames &unread) { return nameText(unread.video); },
          "The camera's video file (or PNG frame folder)")
      .def_readonly("count", &Replay::UnreadFrames::count,
                    "Frames data.jsonl lists that went without this camera's image")
      .def_readonly("firstFrame", &Replay::UnreadFrames::firstFrame,
                    "The data.jsonl frame number of the first of them")
      .def_readonly("videoMissing", &Replay::UnreadFrames::videoMissing,
                    "The recording has no video for the camera; `video` is the name it would have")
      .def("__repr__", [](const Replay::UnreadFrames &unread) {
        return "UnreadFrames(camera=" + std::to_string(unread.camera) +
               ", video=" + py::repr(nameText(unread.video)).cast<std::string>() +
               ", count=" + std::to_string(unread.count) +
               ", firstFrame=" + std::to_string(unread.firstFrame) + ")";
      });
  valueCopies(py::reinterpret_borrow<py::class_<Replay::UnreadFrames>>(cls.attr("UnreadFrames")));
  cls.def(py::init([](const std::string &folder, const MapperCallable &mapperCallback,
                      const py::dict &configuration, bool ignoreFolderConfiguration,
                      const py::object &startTime, const py::object &stopTime) {
            return makeReplay(folder, mapperCallback.callable, configuration,
                              ignoreFolderConfiguration, startTime, stopTime);
          }),
          "Build a replay from a given folder containing the dataset", py::arg("folder"),
          py::arg("mapperCallback") = py::none(), py::arg("configuration") = py::dict(),
          py::arg("ignoreFolderConfiguration") = false, py::arg("startTime") = py::none(),
          py::arg("stopTime") = py::none());
  cls.def(py::init([](const std::string &folder, const MapperCallable &mapperCallback,
                      const py::dict &configuration, bool ignoreFolderConfiguration,
                      const py::object &startTime, const py::object &stopTime) {
            return makeReplay(folder, mapperCallback.callable, configuration,
                              ignoreFolderConfiguration, startTime, stopTime);
          }),
          "Build a replay from a given folder containing the dataset with a mapping callback",
          py::arg("folder"), py::arg("mapperCallback"), py::arg("configuration") = py::dict(),
          py::arg("ignoreFolderConfiguration") = false, py::arg("startTime") = py::none(),
          py::arg("stopTime") = py::none());
  // Any other mapperCallback: None, or refused naming it; any other folder: an
  // os.PathLike, or refused naming it (None, a number), where the binding
  // layer would only list the forms of the call.
  cls.def(py::init([](const py::object &folder, const py::object &mapperCallback,
                      const py::dict &configuration, bool ignoreFolderConfiguration,
                      const py::object &startTime, const py::object &stopTime) {
            return makeReplay(pathText(folder, "Quorvex error: quorvex.Replay()", "`folder`",
                                       "a str, bytes or os.PathLike (the recording folder)"),
                              callableOrNone(mapperCallback, "Quorvex error: quorvex.Replay()",
                                             "`mapperCallback`"),
                              configuration, ignoreFolderConfiguration, startTime, stopTime);
          }),
          py::arg("folder"), py::arg("mapperCallback") = py::none(),
          py::arg("configuration") = py::dict(), py::arg("ignoreFolderConfiguration") = false,
          py::arg("startTime") = py::none(), py::arg("stopTime") = py::none());
  cls.def(
      "setPlaybackSpeed",
      [](Replay &replay, const py::object &speed) {
        // Any number float() takes, but not text; the replay refuses a
        // value that is no number.
        replay.setPlaybackSpeed(convertArgument<double>(speed, "Replay.setPlaybackSpeed()",
                                                        "the speed", "a number (float)"));
      },
      py::arg("speed"),
      "Sets playbacks speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 == at half speed, "
      "-1.0 == unlimited. Defaults to 1.0.");
  cls.def(
      "startReplay", [](Replay &replay) { withoutInterpreterLock([&] { replay.startReplay(); }); },
      "Starts replaying the data in the background until close() is called or entire "
      "session has been played.");
  cls.def("runReplay", &runReplay,
          "Starts replaying the data and blocks until close() is called or the entire session "
          "has played out");
  cls.def("close", &closeReplay, "Closes replay.");
  cls.def(
      "unreadFrames",
      [](const Replay &replay) {
        std::vector<Replay::UnreadFrames> unread;
        withoutInterpreterLock([&] { unread = replay.unreadFrames(); });
        return unread;
      },
      "Per camera that lost frames, the frames data.jsonl lists whose image could not be "
      "read from the camera's video (the video ended early, its decoder stopped): a list of "
      "UnreadFrames, empty for a whole run. Final once the run has ended.");
  // The typed overloads document the callbacks; the ones after them take
  // None (which clears the callback) and refuse what is not callable.
  cls.def(
      "setOutputCallback",
      [](const std::shared_ptr<Replay> &replay, const OutputCallable &callback) {
        setOutputCallback(replay, callback.callable);
      },
      "Set a callback that's called for new output");
  cls.def(
      "setOutputCallback",
      [](const std::shared_ptr<Replay> &replay, const py::object &callback) {
        setOutputCallback(
            replay, callableOrNone(callback, "Quorvex error: quorvex.Replay.setOutputCallback()",
                                   "the callback"));
      },
      "None clears the callback");
  cls.def(
      "setExtendedOutputCallback",
      [](const std::shared_ptr<Replay> &replay, const ExtendedOutputCallable &callback) {
        setExtendedOutputCallback(replay, callback.callable);
      },
      "Set a callback that's called for new output");
  cls.def(
      "setExtendedOutputCallback",
      [](const std::shared_ptr<Replay> &replay, const py::object &callback) {
        setExtendedOutputCallback(
            replay,
            callableOrNone(callback, "Quorvex error: quorvex.Replay.setExtendedOutputCallback()",
                           "the callback"));
      },
      "None clears the callback");
  py::module_::import("atexit").attr("register")(py::cpp_function(&endLiveReplays));
}

}  // namespace quorvex_python
