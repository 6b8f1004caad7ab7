/*
 * Keeps one interpreter for the whole test program: the first standinDepthai() call starts it,
 * both runPython() overloads go through that call, and a global test environment shuts it down.
 */
#include "embedded_python.hpp"

#include <gtest/gtest.h>

#include <pybind11/embed.h>

#include "support/test_support.hpp"

namespace py = pybind11;

namespace quorvex_test {
namespace {

class EmbeddedPython : public testing::Environment {
 public:
  void TearDown() override {
    // A run whose selected tests use no Python has nothing to finalize.
    if (Py_IsInitialized()) py::finalize_interpreter();
  }
};

const testing::Environment *const EMBEDDED_PYTHON =
    testing::AddGlobalTestEnvironment(new EmbeddedPython);

}  // namespace

py::module_ standinDepthai() {
  if (!Py_IsInitialized()) {
    py::initialize_interpreter();
    py::module_::import("sys").attr("path").attr("insert")(0, sourceDir() + "/tests/oak");
    py::module_::import("sys").attr("dont_write_bytecode") = true;
  }
  return py::module_::import("depthai");
}

py::dict runPython(const std::string &code) {
  // Making the empty dict already needs a running interpreter, so this call comes first.
  standinDepthai();
  return runPython(code, py::dict());
}

py::dict runPython(const std::string &code, py::dict scope) {
  scope["dai"] = standinDepthai();
  py::exec(code, scope);
  return scope;
}

}  // namespace quorvex_test
