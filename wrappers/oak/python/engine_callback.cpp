#include "engine_callback.hpp"

#include <cxxabi.h>

#include <exception>
#include <string>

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

}  // namespace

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

}  // namespace quorvex_python
