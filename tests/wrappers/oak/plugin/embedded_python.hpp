// The interpreter of the plug-in tests: embedded in the test program, started
// on first use with the stand-in depthai package (tests/oak) first on
// sys.path, and finalized after the last test.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace quorvex_test {

// The stand-in depthai module; starts the interpreter when needed.
pybind11::module_ standinDepthai();

// The first member of a fixture that holds Python objects: starts the
// interpreter before the other members are made.
struct PythonRunning {
  PythonRunning() { standinDepthai(); }
};

// Runs Python statements with `dai` bound to the stand-in and returns their
// namespace; `scope` may bind further names (the interpreter runs already
// when a caller can make one).
pybind11::dict runPython(const std::string &code);
pybind11::dict runPython(const std::string &code, pybind11::dict scope);

}  // namespace quorvex_test
