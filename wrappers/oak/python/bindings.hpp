// What the binding sources of the module quorvex_native share: pybind11 with
// its standard-container casters (the bound containers declared opaque first,
// in every source alike), the registration steps in the order the module body
// runs them, and the numpy results. numpy's own header stays in
// numpy_arrays.cpp: it is the most expensive header of the module.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "quorvex/bitmap.hpp"
#include "quorvex/output.hpp"
#include "quorvex/types.hpp"

PYBIND11_MAKE_OPAQUE(std::vector<quorvex::FeaturePoint>)
// StringVector and StringStringMap.
PYBIND11_MAKE_OPAQUE(std::vector<std::string>)
PYBIND11_MAKE_OPAQUE(std::map<std::string, std::string>)

#include <pybind11/stl.h>

namespace quorvex_python {

namespace py = pybind11;

// Registration steps: each registers its classes, with their members, into
// the scope it is given. The module body calls them in this order.
void registerEnums(py::module_ &scope);
// Vector3d, Vector3f, PixelCoordinates, Quaternion, Pose, WgsCoordinates.
void registerCoreValues(py::module_ &scope);
void registerGnssVioOutput(py::module_ &scope);
// FeaturePointVector, FeaturePoint, Camera, CameraPose.
void registerFeaturesAndCameras(py::module_ &scope);
void registerVioOutput(py::module_ &scope);
// Bitmap, Frame.
void registerImages(py::module_ &scope);
void registerReplay(py::module_ &scope);
// Into the submodule "mapping": MapperOutput, Map, KeyFrame, Mesh, FrameSet,
// Frame, PointCloud, VisualMarker.
void registerMapping(py::module_ &mapping);
// Into the submodule "calibration": run, Args, define_args, convert_args.
void registerCalibration(py::module_ &calibration);
// Into the submodule "depthai": Configuration, Hooks, Pipeline, Session; the
// containers StringVector and StringStringMap go to the top level, between
// Configuration's properties.
void registerDepthai(py::module_ &depthai, py::module_ &topLevel);
// Its first part: Configuration with StringVector and StringStringMap.
void registerDepthaiConfiguration(py::module_ &depthai, py::module_ &topLevel);

// New float64 numpy arrays (n, n) of a row-major matrix.
py::object numpyMatrix(const quorvex::Matrix3d &matrix);
py::object numpyMatrix(const quorvex::Matrix4d &matrix);
// Bitmap.toArray: a new array owning a packed copy of the pixels.
py::object bitmapToNumpy(quorvex::Bitmap &bitmap);
// Mesh and point-cloud data: a new C-ordered (rows, 3) array holding a copy
// of rows x 3 values; zeros when there is no data (a cloud without normals or
// colours still has a row per point).
py::object numpyRows(const float *data, int rows);
py::object numpyRows(const std::uint32_t *data, int rows);
py::object numpyRows(const std::uint8_t *data, int rows);

// A data member read as a new copy (a class-typed one is no view into its
// owner) and assigned as a whole.
template <typename PyClass, typename Class, typename Value>
void copyProperty(PyClass &cls, const char *name, Value Class::*member, const char *doc) {
  cls.def_property(
      name, [member](const Class &self) { return self.*member; },
      [member](Class &self, const Value &value) { self.*member = value; }, doc);
}

// copy.copy and copy.deepcopy of a plain value class: a new object of the
// bound class holding a copy of the value. A Python subclass's object is
// refused (the copy would lose its class and attributes): a subclass that
// wants copies defines __copy__ itself.
template <typename PyClass>
void valueCopies(PyClass cls) {
  using Class = typename PyClass::type;
  const auto copy = [](const py::object &self) -> Class {
    const py::handle bound = py::type::of<Class>();
    if (!py::type::handle_of(self).is(bound)) {
      throw py::type_error(
          "Quorvex error: a " +
          py::str(py::type::handle_of(self).attr("__qualname__")).cast<std::string>() +
          " object (a subclass of " + py::str(bound.attr("__module__")).cast<std::string>() + "." +
          py::str(bound.attr("__qualname__")).cast<std::string>() +
          ") is not copied by its base class; define __copy__ and __deepcopy__ "
          "in the subclass");
    }
    return self.cast<const Class &>();
  };
  cls.def("__copy__", copy, "A copy of the value");
  cls.def(
      "__deepcopy__", [copy](const py::object &self, const py::object &) { return copy(self); },
      py::arg("memo"), "A copy of the value");
}

template <typename PyClass, typename Class, typename Value>
void readOnlyCopyProperty(PyClass &cls, const char *name, Value Class::*member, const char *doc) {
  cls.def_property_readonly(
      name, [member](const Class &self) { return self.*member; }, doc);
}
}  // namespace quorvex_python
