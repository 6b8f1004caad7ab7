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
    const size_t end = std::min(text.find('.', start), text.size());
    value = value.attr(text.substr(start, end - start).c_str());
    start = end + 1;
  }
  return value;
}

void link(const py::handle &output, const py::handle &input) { output.attr("link")(input); }

OptionalObject portOf(const py::handle &node, const char *name) {
  return py::object(node.attr(name));
}

}  // namespace daiPlugin
}  // namespace quorvex
