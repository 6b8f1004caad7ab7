// Python callables handed to the engine as callbacks. The engine calls them on
// its own threads, which hold no interpreter lock: each call takes the lock
// for its duration. The owner (a replay, a depthai pipeline or session) holds
// each callable in a CallableSlot, one strong reference that the engine's
// copies of the callback call through and that the owner shows to Python's
// garbage collector (garbage_collection.hpp): a callable that refers back to
// its owner makes a cycle the collector frees. The callbacks of one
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
#include <string>
#include <utility>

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
  // before. What it throws, if it is the first, is handed to the stop action
  // on this thread, which keeps it from then on.
  void run(const std::function<void()> &call);
  // Set by the owner once it exists; a failure before that is handed over
  // here at once.
  void setStopAction(StopAction stop);
  // Calls the callbacks again and forgets a failure (a new session).
  void reset();

 private:
  std::mutex mutex_;
  std::atomic<bool> failed_{false};
  // A failure no stop action took yet.
  std::exception_ptr error_;
  StopAction stop_;
};

// One Python callable held for a callback: a strong reference, set, read and
// cleared with the interpreter lock held. The engine's copies of a callback
// share the slot (copying a pointer takes no lock, and the engine copies its
// callbacks on its own threads). A call holds a reference of its own while
// it runs, so the collector may clear the slot (on any thread that holds the
// lock, the calling one too) meanwhile; once cleared, nothing is called.
class CallableSlot {
 public:
  CallableSlot() = default;
  explicit CallableSlot(py::object callable) : callable_(std::move(callable)) {}
  CallableSlot(const CallableSlot &) = delete;
  CallableSlot &operator=(const CallableSlot &) = delete;
  // The last copy of a callback may go on an engine thread: the reference is
  // dropped with the lock taken there (left behind once the interpreter ends).
  ~CallableSlot();

  py::object get() const { return callable_; }
  void set(py::object callable);
  void clear();
  int traverse(visitproc visit, void *arg) const {
    Py_VISIT(callable_.ptr());
    return 0;
  }

  // With the lock taken for the call; what the callable raises passes out.
  template <typename... Args>
  void call(Args &&...args) const {
    py::gil_scoped_acquire gil;
    const py::object callable = callable_;
    if (callable) callable(std::forward<Args>(args)...);
  }

 private:
  py::object callable_;
};

// A callback given from Python: a callable, or None (empty: no callback; a
// setter clears the one it had); anything else is refused naming `where` and
// `what` rather than with the binding's bare signature list.
py::object callableOrNone(const py::object &value, const std::string &where,
                          const std::string &what);

// The engine's mapper callback calling a slot's callable (the bound classes
// are held without const), through `failure` when there is one; without, what
// the callable raises passes to the engine's caller (a depthai session, which
// keeps it).
struct MapperForwarder {
  std::shared_ptr<CallableSlot> callable;
  std::shared_ptr<CallbackFailure> failure;
  void operator()(std::shared_ptr<const quorvex::mapping::MapperOutput> output) const;
};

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
