#include "engine_callback.hpp"

#include <cxxabi.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "util/logging.hpp"

namespace quorvex_python {

namespace {

thread_local int engineCallbackDepth = 0;

struct EngineCallbackMark {
  EngineCallbackMark() { ++engineCallbackDepth; }
  ~EngineCallbackMark() { --engineCallbackDepth; }
  EngineCallbackMark(const EngineCallbackMark &) = delete;
  EngineCallbackMark &operator=(const EngineCallbackMark &) = delete;
};

std::mutex detachedJobsMutex;
std::condition_variable detachedJobsDone;
int detachedJobs = 0;

}  // namespace

void runDetached(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(detachedJobsMutex);
    ++detachedJobs;
  }
  std::thread([job = std::move(job)] {
    try {
      job();
    } catch (const std::exception &error) {
      util::logError("%s", error.what());
    }
    std::lock_guard<std::mutex> lock(detachedJobsMutex);
    if (--detachedJobs == 0) detachedJobsDone.notify_all();
  }).detach();
}

void waitForDetachedJobs() {
  const auto wait = [] {
    std::unique_lock<std::mutex> lock(detachedJobsMutex);
    detachedJobsDone.wait(lock, [] { return detachedJobs == 0; });
  };
  if (PyGILState_Check()) {
    py::gil_scoped_release release;
    wait();
  } else {
    wait();
  }
}

bool insideEngineCallback() { return engineCallbackDepth > 0; }

void runEngineCallback(const char *what, const std::function<void()> &call) {
  EngineCallbackMark mark;
  try {
    call();
  } catch (py::error_already_set &error) {
    py::gil_scoped_acquire gil;
    const std::string message = error.what();
    // The traceback through sys.unraisablehook; even SystemExit ends nothing.
    error.discard_as_unraisable(what);
    util::logError("Python exception in %s: %s", what, message.c_str());
  } catch (const std::exception &error) {
    util::logError("Exception in %s: %s", what, error.what());
  } catch (abi::__forced_unwind &) {
    // A thread being cancelled (the interpreter stops threads that ask for
    // the lock while it finalizes) must unwind.
    throw;
  } catch (...) {
    util::logError("Unknown exception in %s", what);
  }
}

quorvex::Vio::MapperCallback engineMapperCallback(const PythonMapperCallback &callback) {
  if (!callback) return {};
  return [shared = shareCallable(callback)](
             std::shared_ptr<const quorvex::mapping::MapperOutput> output) {
    runEngineCallback("mapper callback", [&] {
      (*shared)(std::const_pointer_cast<quorvex::mapping::MapperOutput>(output));
    });
  };
}

}  // namespace quorvex_python
