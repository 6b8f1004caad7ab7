// Registration steps whose classes are not bound yet. Each registers nothing
// until its native side is bound; the module body already calls them in their
// place, so binding a class means filling its step and nothing else.
#include "bindings.hpp"

namespace quorvex_python {

// Configuration (with StringVector and StringStringMap in the top level), then
// Hooks, Pipeline, Session.
void registerDepthai(py::module_ &depthai, py::module_ &topLevel) {
  registerDepthaiConfiguration(depthai, topLevel);
}

}  // namespace quorvex_python
