/*
 * Identifies the main thread by its stored ident and restores a thread state released earlier.
 */
#include "interpreter_lock.hpp"

#include <atomic>

namespace quorvex_python {

namespace {
std::atomic<unsigned long> mainThread{0};
}  // namespace

void rememberMainThread() {
  mainThread.store(
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>());
}

bool onMainThread() { return PyThread_get_thread_ident() == mainThread.load(); }

void takeInterpreterLockBack(PyThreadState *state, std::exception_ptr &error) {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind &) {
    // Never freed: this copy keeps the exception's count above zero while the unwind destroys the
    // caller's emptied pointer.
    if (error) new std::exception_ptr(std::move(error));
    throw;
  }
}

}  // namespace quorvex_python
