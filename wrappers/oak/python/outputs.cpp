// Python classes of the two output records. Both share the engine's constant
// record; every attribute is read-only and hands out a copy.
#include <memory>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "quorvex/output.hpp"

namespace quorvex_python {

// The holder is a shared_ptr to the non-constant type, and the `globalPose` property of VioOutput
// returns exactly that pointer type, so the two must change together. This class also has to be
// registered before Python first reads a `globalPose` that is set, or pybind11 cannot convert it.
void registerGnssVioOutput(py::module_ &scope) {
  using quorvex::GnssVioOutput;
  py::class_<GnssVioOutput, std::shared_ptr<GnssVioOutput>> cls(scope, "GnssVioOutput",
                                                                "GNSS-VIO output");
  readOnlyCopyProperty(cls, "coordinates", &GnssVioOutput::coordinates,
                       "current :class:`.WgsCoordinates`");
  readOnlyCopyProperty(cls, "orientation", &GnssVioOutput::orientation,
                       "current :class:`.Quaternion`");
  readOnlyCopyProperty(cls, "velocity", &GnssVioOutput::velocity,
                       "current :class:`.Vector3d` instantaneous velocity in ENU coordinates");
  readOnlyCopyProperty(
      cls, "angularVelocity", &GnssVioOutput::angularVelocity,
      "current :class:`.Vector3d` instantaneous angular velocity in ENU coordinates");
  // Nested lists, unlike the numpy covariances of VioOutput.
  readOnlyCopyProperty(cls, "enuPositionCovariance", &GnssVioOutput::enuPositionCovariance,
                       "enu position uncertainty, 3x3 covariance matrix");
  readOnlyCopyProperty(cls, "velocityCovariance", &GnssVioOutput::velocityCovariance,
                       "velocity uncertainty, 3x3 covariance matrix");
  readOnlyCopyProperty(cls, "status", &GnssVioOutput::status,
                       "current :class:`.GnssVioOutputStatus`");
  // `origin` is taken by value, so the call works on its own copy of the Python object's
  // coordinates. The camera index is handed on as given, with no range check at this level.
  cls.def(
      "getEnuCameraPose",
      [](const GnssVioOutput &self, int cameraIndex, quorvex::WgsCoordinates origin) {
        return self.getEnuCameraPose(cameraIndex, origin);
      },
      "Get the global pose of a particular camera. The \"world\" coordinate system of the camera "
      "pose is an East-North-Up system, whose origin is at the given WGS84 coordinates.");
}

// Python objects share ownership of the record through the shared_ptr holder, so an output kept by
// a callback outlives the callback. The replay's callbacks pass their outputs as this same pointer
// type.
void registerVioOutput(py::module_ &scope) {
  using quorvex::VioOutput;
  py::class_<VioOutput, std::shared_ptr<VioOutput>> cls(scope, "VioOutput",
                                                        "Main output structure");
  readOnlyCopyProperty(cls, "status", &VioOutput::status, "current :class:`.TrackingStatus`");
  readOnlyCopyProperty(cls, "pose", &VioOutput::pose, "latest :class:`.Pose`");
  // Each read builds a new 3x3 float64 array, so writing into the result leaves the record as it
  // was, and `output.positionCovariance[0, 0] = 1` has no lasting effect. Code that reads many
  // elements does better to keep the array in a variable.
  cls.def_property_readonly(
      "positionCovariance",
      [](const VioOutput &self) { return numpyMatrix(self.positionCovariance); },
      "position uncertainty, 3x3 covariance matrix");
  cls.def_property_readonly(
      "velocityCovariance",
      [](const VioOutput &self) { return numpyMatrix(self.velocityCovariance); },
      "velocity uncertainty, 3x3 covariance matrix");
  readOnlyCopyProperty(cls, "velocity", &VioOutput::velocity,
                       "current velocity (:class:`.Vector3d`)");
  readOnlyCopyProperty(cls, "angularVelocity", &VioOutput::angularVelocity,
                       "angular velocity vector in SI units (:class:`.Vector3d`)");
  // Copies: the record is shared with the engine's threads, so Python never
  // writes into it.
  readOnlyCopyProperty(cls, "poseTrail", &VioOutput::poseTrail,
                       "trail of smoothed historical poses (list of :class:`.Pose` objects)");
  readOnlyCopyProperty(cls, "tag", &VioOutput::tag,
                       "input tag from ``addTrigger``. Set to 0 for other outputs.");
  cls.def_property_readonly(
      "globalPose",
      // Shared, not copied; the holder type is non-constant, the bindings only read.
      [](const VioOutput &self) {
        // The cast pointer shares the reference count, so the pose stays alive after the VioOutput
        // is gone. A null pointer reaches Python as None. Dropping the const holds only while the
        // GnssVioOutput binding has no writable attribute: one would let Python change a record
        // the engine holds as constant.
        return std::const_pointer_cast<quorvex::GnssVioOutput>(self.globalPose);
      },
      ":class:`.GnssVioOutput` Global pose, only returned if GNSS information is provided via "
      ":class:`.Session`.addGnss(...)");
  // The lambda returns by value, so Python owns the pose it gets, independent of the record's
  // lifetime. The index goes to the record unchecked here.
  cls.def(
      "getCameraPose",
      [](const VioOutput &self, int cameraIndex) { return self.getCameraPose(cameraIndex); },
      ":class:`.CameraPose` corresponding to a camera whose index is given as the parameter. "
      "Index 0 corresponds to the *primary* camera and index 1 the *secondary* camera. ");
  cls.def(
      "asJson", [](const VioOutput &self) { return self.asJson(); },
      "a JSON representation of this object");
}

}  // namespace quorvex_python
