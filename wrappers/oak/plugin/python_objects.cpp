/*
 * Resolves dotted depthai names by walking attributes from the module, and checks, links and reads
 * Python objects purely by attribute name, with no C++ type of depthai involved. No state is kept
 * between calls.
 */
#include "python_objects.hpp"

#include <string>

#include <pybind11/pybind11.h>

namespace quorvex {
namespace daiPlugin {

py::object depthaiValue(const char *path) {
  py::object value = py::module_::import("depthai");
  const std::string text = path;
  size_t start = 0;
  while (start <= text.size()) {
    // Without a further dot, find gives npos, clamped to the text's end: for "A.B" start goes 0,
    // 2, 4 and the loop ends past size 3.
    const size_t end = std::min(text.find('.', start), text.size());
    value = value.attr(text.substr(start, end - start).c_str());
    start = end + 1;
  }
  return value;
}

void requireDepthaiObject(const py::handle &object, const char *call, const char *what,
                          const char *kind, const char *needed) {
  if (!object.is_none() && py::hasattr(object, needed)) return;
  constexpr std::size_t REPR_LIMIT = 60;
  std::string shown = py::str(py::repr(object));
  // A longer repr keeps 57 bytes plus the dots, 60 in all.
  if (shown.size() > REPR_LIMIT) shown = shown.substr(0, REPR_LIMIT - 3) + "...";
  const std::string type = py::str(py::type::handle_of(object).attr("__name__"));
  throw py::type_error(std::string("Quorvex error: ") + call + ": " + what + " must be " + kind +
                       ", not " + type + " " + shown);
}

void link(const py::handle &output, const py::handle &input) { output.attr("link")(input); }

OptionalObject portOf(const py::handle &node, const char *name) {
  return py::object(node.attr(name));
}

}  // namespace daiPlugin
}  // namespace quorvex
