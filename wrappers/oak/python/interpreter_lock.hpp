// Long native calls without the interpreter lock, on threads that may outlive
// the interpreter. Once the interpreter is finalizing, Python ends a thread
// that asks for the lock where it stands, by unwinding its stack (a forced
// unwind). Through a destructor (pybind11's gil_scoped_release taking the
// lock back) or a catch (...) that does not rethrow it, that unwind aborts
// the process: so a daemon thread inside runReplay or calibration.run at
// interpreter exit did. Hence:
// - the signal checks of long calls take the lock on the main thread only,
//   the one thread whose signal handlers run (PyErr_CheckSignals does
//   nothing elsewhere): other threads never ask for it inside the library;
// - withoutInterpreterLock takes the lock back in plain code, where the
//   unwind passes (pybind11 lets it through to the thread's end).
#pragma once

#include <cxxabi.h>

#include <exception>
#include <utility>

#include "bindings.hpp"

namespace quorvex_python {

// Notes the interpreter's main thread; called once, at module import.
void rememberMainThread();
// True on the interpreter's main thread (no interpreter lock needed).
bool onMainThread();

// Takes the lock back; leaves `error` unreleased when Python ends the thread
// instead (its Python parts cannot be released without the lock).
void takeInterpreterLockBack(PyThreadState *state, std::exception_ptr &error);

// Runs `call` with the interpreter lock released (held by the caller) and
// raises what it threw once the lock is back.
template <typename Call>
void withoutInterpreterLock(Call &&call) {
  PyThreadState *state = PyEval_SaveThread();
  std::exception_ptr error;
  try {
    std::forward<Call>(call)();
  } catch (abi::__forced_unwind &) {
    // Ended inside (a callback run here asked for the lock): the thread
    // holds no lock to give back.
    throw;
  } catch (...) {
    error = std::current_exception();
  }
  takeInterpreterLockBack(state, error);
  if (error) std::rethrow_exception(error);
}

}  // namespace quorvex_python
