// Registration steps whose classes are not bound yet. Each registers nothing
// until its native side is bound; the module body already calls them in their
// place, so binding a class means filling its step and nothing else.
#include "bindings.hpp"

namespace quorvex_python {

// Replay.
void registerReplay(py::module_ &) {}

// MapperOutput, Map, KeyFrame, Mesh, FrameSet, Frame, PointCloud, VisualMarker.
void registerMapping(py::module_ &) {}

// Configuration (with StringVector and StringStringMap in the top level),
// Hooks, Pipeline, Session.
void registerDepthai(py::module_ &, py::module_ &) {}

}  // namespace quorvex_python
