// The plug-in's side of the depthai package: counted references to Python
// objects, optional ones for ports and messages that may be absent, and the
// lookups and calls every plug-in component makes. Everything here needs the
// interpreter lock; a Python exception raised by a call comes out as
// pybind11::error_already_set.
#pragma once

#include <array>
#include <optional>

#include <pybind11/pytypes.h>

// Records holding Python objects: pybind11's own types are hidden, so a
// record that holds them is hidden as well (GCC warns otherwise).
#define QUORVEX_DAI_HIDDEN __attribute__((visibility("hidden")))

namespace quorvex {
namespace daiPlugin {

namespace py = pybind11;

// An object reference that may be absent; absent is not the same as None.
using OptionalObject = std::optional<py::object>;

// A transform as a 4x4 row-major matrix (element of row r, column c at
// 4 * r + c) mapping homogeneous points of one frame into another;
// translations in metres.
using Matrix4x4 = std::array<double, 16>;

// The value at a dotted attribute path of a fresh import of the module
// depthai, as in valueOf("IMUSensor.ACCELEROMETER_RAW").
py::object depthaiValue(const char *path);

// output.link(input).
void link(const py::handle &output, const py::handle &input);

// Refuses, with a TypeError "Quorvex error: <call>: <what> must be <kind>,
// not <type> <repr>", an argument of the caller's that is None or lacks the
// attribute `needed`, before the first use of it would fail with an
// AttributeError that names neither the call nor what it takes.
void requireDepthaiObject(const py::handle &object, const char *call, const char *what,
                          const char *kind, const char *needed);

// The attribute `name` of an object as a present reference.
OptionalObject portOf(const py::handle &node, const char *name);

}  // namespace daiPlugin
}  // namespace quorvex
