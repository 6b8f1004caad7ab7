// Python callables handed to the engine as callbacks. The engine calls them on
// its own threads, which hold no interpreter lock: each call takes the lock
// for its duration (pybind11's function conversion does). The callbacks of one
// owner (a replay) share a CallbackFailure: the first exception one of them
// raises is kept for the owner, which stops and raises it to its caller (the
// same Python exception object), and from then on none of them is called
// again. (A depthai session keeps its callbacks' failures itself.)
//
// While such a call runs, its thread is marked: an object whose destruction
// joins engine threads must not be destroyed on a marked thread (it would
// join the thread it runs on); see destroyOffEngineThread. The threads of the
// OAK plug-in's sessions (hooks, their VIO's callbacks) count as marked.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "argument_types.hpp"
#include "bindings.hpp"
#include "interpreter_lock.hpp"
#include "quorvex/vio.hpp"

namespace quorvex_python {

// True while this thread runs an engine callback or a session's hook or
// callback.
bool insideEngineCallback();

// The first exception of an owner's callbacks. Thread-safe.
class CallbackFailure {
 public:
  using StopAction = std::function<void(std::exception_ptr)>;

  // Runs `call` with the thread marked, unless a callback of the owner failed
  // before. What it throws is kept if it is the first, and handed to the stop
  // action on this thread.
  void run(const std::function<void()> &call);
  // Set by the owner once it exists; a failure before that is handed over
  // here at once.
  void setStopAction(StopAction stop);
  // The kept exception, handed out once (empty otherwise).
  std::exception_ptr take();
  // Calls the callbacks again and forgets a failure (a new session).
  void reset();

 private:
  std::mutex mutex_;
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;
  bool taken_ = false;
  StopAction stop_;
};

// Held by the engine's callbacks through a shared pointer: copies of a
// converted Python callable take the interpreter lock, copies of the pointer
// do not, and the engine copies its callbacks on its own threads.
template <typename Function>
std::shared_ptr<const Function> shareCallable(const Function &function) {
  return std::make_shared<const Function>(function);
}

// A callback given from Python: a callable, or None (no callback; a setter
// clears the one it had); anything else is refused naming `where` and `what`
// rather than with the binding's bare signature list.
template <typename Function>
Function callableOrNone(const py::object &value, const std::string &where,
                        const std::string &what) {
  if (value.is_none()) return Function();
  if (!PyCallable_Check(value.ptr())) {
    throw argumentTypeError(where, what, "a callable or None", value);
  }
  return value.cast<Function>();
}

// A Python mapper callback (bound classes are held without const) as the
// engine's, run through `failure`; empty stays empty.
using PythonMapperCallback = std::function<void(std::shared_ptr<quorvex::mapping::MapperOutput>)>;
struct MapperForwarder {
  std::shared_ptr<const PythonMapperCallback> callback;
  std::shared_ptr<CallbackFailure> failure;
  void operator()(std::shared_ptr<const quorvex::mapping::MapperOutput> output) const;
};
quorvex::Vio::MapperCallback engineMapperCallback(const PythonMapperCallback &callback,
                                                  std::shared_ptr<CallbackFailure> failure);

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
    withoutInterpreterLock([object] { delete object; });
  } else {
    delete object;
  }
}

}  // namespace quorvex_python
