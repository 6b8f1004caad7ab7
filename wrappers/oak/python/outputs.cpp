// Python classes of the two output records. Both share the engine's constant
// record; every attribute is read-only and hands out a copy.
#include <memory>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "quorvex/output.hpp"

namespace quorvex_python {

void registerGnssVioOutput(py::module_ &scope) {
  using quorvex::GnssVioOutput;
  py::class_<GnssVioOutput, std::shared_ptr<GnssVioOutput>>(scope, "GnssVioOutput",
                                                             "GNSS-VIO output")
      .def_property_readonly(
          "coordinates", [](const GnssVioOutput &self) { return self.coordinates; },
          "current :class:`.WgsCoordinates`")
      .def_property_readonly(
          "orientation", [](const GnssVioOutput &self) { return self.orientation; },
          "current :class:`.Quaternion`")
      .def_property_readonly(
          "velocity", [](const GnssVioOutput &self) { return self.velocity; },
          "current :class:`.Vector3d` instantaneous velocity in ENU coordinates")
      .def_property_readonly(
          "angularVelocity", [](const GnssVioOutput &self) { return self.angularVelocity; },
          "current :class:`.Vector3d` instantaneous angular velocity in ENU coordinates")
      // Nested lists, unlike the numpy covariances of VioOutput.
      .def_property_readonly(
          "enuPositionCovariance",
          [](const GnssVioOutput &self) { return self.enuPositionCovariance; },
          "enu position uncertainty, 3x3 covariance matrix")
      .def_property_readonly(
          "velocityCovariance", [](const GnssVioOutput &self) { return self.velocityCovariance; },
          "velocity uncertainty, 3x3 covariance matrix")
      .def_property_readonly(
          "status", [](const GnssVioOutput &self) { return self.status; },
          "current :class:`.GnssVioOutputStatus`")
      .def(
          "getEnuCameraPose",
          [](const GnssVioOutput &self, int cameraIndex, quorvex::WgsCoordinates origin) {
            return self.getEnuCameraPose(cameraIndex, origin);
          },
          "Get the global pose of a particular camera. The \"world\" coordinate system of the "
          "camera pose is an East-North-Up system, whose origin is at the given WGS84 "
          "coordinates.");
}

void registerVioOutput(py::module_ &scope) {
  using quorvex::VioOutput;
  py::class_<VioOutput, std::shared_ptr<VioOutput>>(scope, "VioOutput", "Main output structure")
      .def_property_readonly(
          "status", [](const VioOutput &self) { return self.status; },
          "current :class:`.TrackingStatus`")
      .def_property_readonly(
          "pose", [](const VioOutput &self) { return self.pose; }, "latest :class:`.Pose`")
      .def_property_readonly(
          "positionCovariance",
          [](const VioOutput &self) { return numpyMatrix(self.positionCovariance); },
          "position uncertainty, 3x3 covariance matrix")
      .def_property_readonly(
          "velocityCovariance",
          [](const VioOutput &self) { return numpyMatrix(self.velocityCovariance); },
          "velocity uncertainty, 3x3 covariance matrix")
      .def_property_readonly(
          "velocity", [](const VioOutput &self) { return self.velocity; },
          "current velocity (:class:`.Vector3d`)")
      .def_property_readonly(
          "angularVelocity", [](const VioOutput &self) { return self.angularVelocity; },
          "angular velocity vector in SI units (:class:`.Vector3d`)")
      // Copies: the record is shared with the engine's threads, so Python never
      // writes into it.
      .def_property_readonly(
          "poseTrail", [](const VioOutput &self) { return self.poseTrail; },
          "trail of smoothed historical poses (list of :class:`.Pose` objects)")
      .def_property_readonly(
          "tag", [](const VioOutput &self) { return self.tag; },
          "input tag from ``addTrigger``. Set to 0 for other outputs.")
      .def_property_readonly(
          "globalPose",
          // Shared, not copied; the holder type is non-constant, the bindings only read.
          [](const VioOutput &self) {
            return std::const_pointer_cast<quorvex::GnssVioOutput>(self.globalPose);
          },
          ":class:`.GnssVioOutput` Global pose, only returned if GNSS information is provided "
          "via :class:`.Session`.addGnss(...)")
      .def(
          "getCameraPose",
          [](const VioOutput &self, int cameraIndex) { return self.getCameraPose(cameraIndex); },
          ":class:`.CameraPose` corresponding to a camera whose index is given as the parameter. "
          "Index 0 corresponds to the *primary* camera and index 1 the *secondary* camera. ")
      .def(
          "asJson", [](const VioOutput &self) { return self.asJson(); },
          "a JSON representation of this object");
}

}  // namespace quorvex_python
