// Python callables handed to the engine as callbacks. The engine calls them on
// its own threads, which hold no interpreter lock: each call takes the lock
// for its duration (pybind11's function conversion does), and a Python
// exception is reported on standard error (traceback, then one "Quorvex
// ERROR: " line) instead of unwinding through the engine, so that neither the
// process nor the run ends because of it.
//
// While such a call runs, its thread is marked: an object whose destruction
// joins engine threads must not be destroyed on a marked thread (it would
// join the thread it runs on); see destroyOffEngineThread.
#pragma once

#include <functional>
#include <memory>

#include "bindings.hpp"
#include "quorvex/vio.hpp"

namespace quorvex_python {

// True while this thread runs inside runEngineCallback.
bool insideEngineCallback();

// Runs `call` with the thread marked, reporting whatever it throws under the
// name `what` ("output callback", ...).
void runEngineCallback(const char *what, const std::function<void()> &call);

// Held by the engine's callbacks through a shared pointer: copies of a
// converted Python callable take the interpreter lock, copies of the pointer
// do not, and the engine copies its callbacks on its own threads.
template <typename Function>
std::shared_ptr<const Function> shareCallable(const Function &function) {
  return std::make_shared<const Function>(function);
}

// A Python mapper callback (bound classes are held without const) as the
// engine's: each call is a reported engine callback; empty stays empty.
using PythonMapperCallback = std::function<void(std::shared_ptr<quorvex::mapping::MapperOutput>)>;
quorvex::Vio::MapperCallback engineMapperCallback(const PythonMapperCallback &callback);

// Runs `job` on a detached thread of its own; waitForDetachedJobs waits for
// every such job (with the interpreter lock released when it is held), so
// that none is left running when the interpreter ends.
void runDetached(std::function<void()> job);
void waitForDetachedJobs();

// Deletes `object` with the interpreter lock released, or, on a thread that
// runs an engine callback, on a thread of its own (the destruction may join
// the calling thread). Python's last reference to a native object that owns
// engine threads is dropped through this.
template <typename T>
void destroyOffEngineThread(T *object) {
  if (insideEngineCallback()) {
    runDetached([object] { delete object; });
  } else if (PyGILState_Check()) {
    py::gil_scoped_release release;
    delete object;
  } else {
    delete object;
  }
}

}  // namespace quorvex_python
