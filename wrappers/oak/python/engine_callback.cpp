#include "engine_callback.hpp"

#include <cxxabi.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "plugin/session.hpp"
#include "util/logging.hpp"

namespace quorvex_python {

namespace {

// A thread running an engine callback is a callback thread of the plug-in's
// sessions too: a session closed there only asks for the stop.
using EngineCallbackMark = quorvex::daiPlugin::CallbackThreadMark;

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
    } catch (...) {
      util::logError("a detached job failed with an unknown error");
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
    withoutInterpreterLock(wait);
  } else {
    wait();
  }
}

bool insideEngineCallback() { return quorvex::daiPlugin::CallbackThreadMark::active(); }

void CallbackFailure::run(const std::function<void()> &call) {
  if (failed_.load()) return;
  EngineCallbackMark mark;
  try {
    call();
  } catch (abi::__forced_unwind &) {
    // A thread being cancelled (the interpreter stops threads that ask for
    // the lock while it finalizes) must unwind.
    throw;
  } catch (...) {
    StopAction stop;
    std::exception_ptr error = std::current_exception();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Two callbacks may fail at once: the first one kept is the one raised.
      if (failed_.exchange(true)) return;
      stop = stop_;
      // Kept only for a stop action still to come: the owner holds it then,
      // and lets it go once raised (its traceback holds the callback).
      if (!stop) error_ = error;
    }
    if (!stop) return;
    try {
      stop(std::move(error));
    } catch (abi::__forced_unwind &) {
      throw;
    } catch (const std::exception &stopping) {
      // The callback's exception stays the one kept; the stop's is said.
      util::logError("%s", stopping.what());
    }
  }
}

void CallbackFailure::setStopAction(StopAction stop) {
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = stop;
    if (stop) std::swap(error, error_);
  }
  if (error) stop(std::move(error));
}

void CallbackFailure::reset() {
  std::exception_ptr forgotten;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Released outside the lock: dropping a Python exception takes the
    // interpreter lock.
    std::swap(forgotten, error_);
    failed_.store(false);
  }
}

CallableSlot::~CallableSlot() {
  if (!callable_) return;
  if (PyGILState_Check()) {
    callable_ = py::object();
  } else if (_Py_IsFinalizing()) {
    // Taking the lock would end this thread where it stands.
    callable_.release();
  } else {
    py::gil_scoped_acquire gil;
    callable_ = py::object();
  }
}

void CallableSlot::set(py::object callable) {
  // The earlier callable goes once the slot holds the new one: dropping it
  // may run Python code that reads the slot.
  std::swap(callable_, callable);
}

void CallableSlot::clear() { set(py::object()); }

py::object callableOrNone(const py::object &value, const std::string &where,
                          const std::string &what) {
  if (value.is_none()) return py::object();
  if (!PyCallable_Check(value.ptr())) {
    throw argumentTypeError(where, what, "a callable or None", value);
  }
  return value;
}

void MapperForwarder::operator()(
    std::shared_ptr<const quorvex::mapping::MapperOutput> output) const {
  const auto forward = [&] {
    callable->call(std::const_pointer_cast<quorvex::mapping::MapperOutput>(output));
  };
  if (failure) {
    failure->run(forward);
  } else {
    forward();
  }
}

}  // namespace quorvex_python
