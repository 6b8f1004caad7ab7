// Python classes of the public value types. Class-typed properties hand out
// copies (assigning one replaces the whole value); matrices leave as numpy
// arrays and come in as nested sequences of the exact size.
#include <optional>
#include <tuple>
#include <utility>

#include <pybind11/stl_bind.h>

#include "argument_types.hpp"
#include "bindings.hpp"
#include "quorvex/camera.hpp"
#include "quorvex/output.hpp"
#include "quorvex/types.hpp"

namespace quorvex_python {

// Binds the plain value types. The vectors and the quaternion come before Pose, which exposes
// them, and the whole function belongs before registerFeaturesAndCameras, whose signatures name
// these types: pybind11 writes a signature when a method is defined, and a type not yet registered
// would show up under its C++ name.
void registerCoreValues(py::module_ &scope) {
  using quorvex::Pose;
  using quorvex::Vector3d;

  py::class_<Vector3d>(
      scope, "Vector3d",
      "Vector in R^3. Can represent, e.g., velocity, position or angular velocity. "
      "Each property is a ``float``.")
      .def(py::init<>())
      .def(py::init([](double x, double y, double z) {
        // The values go in by position, in the order x, y, z. Braces allow no narrowing, so the
        // lambda's parameter types must fit the members or this stops compiling.
        return Vector3d{x, y, z};
      }))
      .def_readwrite("x", &Vector3d::x)
      .def_readwrite("y", &Vector3d::y)
      .def_readwrite("z", &Vector3d::z);
  // The chain above leaves no variable for the class, so it is fetched from the module by name.
  // The string must match the registered name, and the borrow does not check that the object
  // really is the class of the template argument.
  valueCopies(py::reinterpret_borrow<py::class_<Vector3d>>(scope.attr("Vector3d")));

  using quorvex::Vector3f;
  py::class_<Vector3f>(scope, "Vector3f", "Vector in R^3. Single precision.")
      .def(py::init<>())
      .def(py::init([](float x, float y, float z) {
        // Python floats are doubles and are rounded to single precision here: 0.1 reads back as
        // 0.10000000149011612, so Python code should not compare these fields for exact equality.
        return Vector3f{x, y, z};
      }))
      .def_readwrite("x", &Vector3f::x)
      .def_readwrite("y", &Vector3f::y)
      .def_readwrite("z", &Vector3f::z);
  valueCopies(py::reinterpret_borrow<py::class_<Vector3f>>(scope.attr("Vector3f")));

  using quorvex::PixelCoordinates;
  py::class_<PixelCoordinates>(
      scope, "PixelCoordinates",
      "Coordinates of an image pixel (x, y), subpixel accuracy (``float``).")
      .def(py::init<>())
      .def(py::init([](float x, float y) {
        return PixelCoordinates{x, y};
      }))
      .def_readwrite("x", &PixelCoordinates::x)
      .def_readwrite("y", &PixelCoordinates::y);
  valueCopies(py::reinterpret_borrow<py::class_<PixelCoordinates>>(scope.attr("PixelCoordinates")));

  using quorvex::Quaternion;
  // No constructor is defined in this chain, unlike for the vectors; Python meets quaternions
  // through Pose.orientation.
  py::class_<Quaternion>(
      scope, "Quaternion",
      "Quaternion representation of a rotation. Hamilton convention. Each property is a "
      "``float``.")
      .def_readwrite("w", &Quaternion::w)
      .def_readwrite("x", &Quaternion::x)
      .def_readwrite("y", &Quaternion::y)
      .def_readwrite("z", &Quaternion::z);
  valueCopies(py::reinterpret_borrow<py::class_<Quaternion>>(scope.attr("Quaternion")));

  py::class_<Pose> pose(
      scope, "Pose",
      "Represents the pose (position & orientation) of a device at a given time. This typically "
      "corresponds to the pose of the IMU (configurable). See :class:`.CameraPose` for exact "
      "poses of the cameras. ");
  pose.def_readwrite(
      "time", &Pose::time,
      "``float`` timestamp in seconds, synchronized with device monotonic time (not host)");
  // A plain def_readwrite would return a reference into the pose. With a copy, pose.position.x = 1
  // changes only the temporary; to move the pose, take p = pose.position, set p.x = 1, then assign
  // pose.position = p.
  copyProperty(pose, "position", &Pose::position,
               ":class:`.Vector3d` position of the IMU / camera");
  copyProperty(pose, "orientation", &Pose::orientation,
               ":class:`.Quaternion` orientation of the IMU / camera, local-to-world");
  valueCopies(pose);
  pose.def(
      "asMatrix", [](const Pose &self) { return numpyMatrix(self.asMatrix()); },
      "4x4 matrix that converts homogeneous local coordinates to homogeneous world coordinates");
  // The matrix carries no timestamp, so time is a separate argument, and a round trip through
  // asMatrix has to pass pose.time along.
  pose.def_static(
      "fromMatrix",
      [](double time, const quorvex::Matrix4d &matrix) { return Pose::fromMatrix(time, matrix); },
      "Create a pose from a timestamp and 4x4 local-to-world matrix");

  using quorvex::WgsCoordinates;
  // The chain binds just the default constructor, so the fields are set by name afterwards and
  // latitude and longitude cannot be swapped by position.
  py::class_<WgsCoordinates>(scope, "WgsCoordinates")
      .def(py::init<>())
      .def_readwrite("latitude", &WgsCoordinates::latitude)
      .def_readwrite("longitude", &WgsCoordinates::longitude)
      .def_readwrite("altitude", &WgsCoordinates::altitude);
  valueCopies(py::reinterpret_borrow<py::class_<WgsCoordinates>>(scope.attr("WgsCoordinates")));
}

// Binds feature points, cameras and camera poses. The conversions follow one pattern: the engine's
// bool result and output arguments become an optional, so failure reaches Python as None instead
// of an exception.
void registerFeaturesAndCameras(py::module_ &scope) {
  using quorvex::Camera;
  using quorvex::CameraPose;
  using quorvex::FeaturePoint;
  using quorvex::PixelCoordinates;
  using quorvex::Vector3d;

  // FeaturePoint is not registered yet at this point, and pybind11 makes a vector of an
  // unregistered type local to this module. Moving this line below the class would change that.
  auto featurePoints = py::bind_vector<std::vector<FeaturePoint>>(scope, "FeaturePointVector");
  checkedListItems(featurePoints, "quorvex.FeaturePointVector", "quorvex.FeaturePoint");
  valueCopies(featurePoints);

  py::class_<FeaturePoint> featurePoint(
      scope, "FeaturePoint", "Sparse 3D feature point observed from a certain camera frame.");
  featurePoint.def(py::init<>());
  valueCopies(featurePoint);
  featurePoint.def_readonly("id", &FeaturePoint::id,
                            "An ``int`` ID to identify same points in different frames.");
  // There is no setter, and the value handed out is a copy, so editing it leaves the feature point
  // as it was.
  readOnlyCopyProperty(featurePoint, "pixelCoordinates", &FeaturePoint::pixelCoordinates,
                       ":class:`.PixelCoordinates` of the observation in the camera frame.");
  readOnlyCopyProperty(featurePoint, "position", &FeaturePoint::position,
                       ":class:`.Vector3d` global position of the feature point.");

  // Python holds the engine's constant cameras; no binding writes through it.
  py::class_<Camera, std::shared_ptr<Camera>>(
      scope, "Camera",
      "Represents the intrinsic parameters of a particular camera. If the input image is "
      "distorted, the camera and projection matrices correspond to the undistorted / rectified "
      "image. ")
      .def(py::init([](const quorvex::Matrix3d &intrinsicMatrix, int width, int height) {
             // release() gives up the builder's ownership and the shared_ptr takes it over,
             // leaving one owner. The const_cast is needed because the class is bound with a
             // holder of non-const Camera. If the builder returns null, pybind11 raises TypeError
             // instead of creating an empty object.
             return std::shared_ptr<Camera>(const_cast<Camera *>(
                 Camera::buildPinhole(intrinsicMatrix, width, height).release()));
           }),
           "Build a pinhole camera")
      .def(
          "getIntrinsicMatrix",
          [](const Camera &self) { return numpyMatrix(self.getIntrinsicMatrix()); },
          "3x3 intrinsic camera matrix (OpenCV convention, undistorted).")
      .def(
          "getProjectionMatrixOpenGL",
          [](const Camera &self, float nearClip, float farClip) {
            return numpyMatrix(self.getProjectionMatrixOpenGL(nearClip, farClip));
          },
          "4x4 projection matrix for OpenGL (undistorted)")
      .def(
          "pixelToRay",
          [](const Camera &self, const PixelCoordinates &pixel) -> std::optional<Vector3d> {
            // The output argument is passed on only after success; on failure its content is
            // dropped.
            Vector3d ray;
            if (!self.pixelToRay(pixel, ray)) return std::nullopt;
            return ray;
          },
          "Convert pixel coordinates to camera coordinates\n\nParameters:\n    arg0 "
          ":class:`.PixelCoordinates`: pixel coordinates.\nReturns:\n   :class:`.Vector3d` ray "
          "in camera coordinates on successful conversion. None otherwise. ")
      .def(
          "rayToPixel",
          [](const Camera &self, const Vector3d &ray) -> std::optional<PixelCoordinates> {
            // Success does not mean that the pixel is visible: for an image 640 wide, x = 700 can
            // still be returned, so the caller does the bounds test.
            PixelCoordinates pixel;
            if (!self.rayToPixel(ray, pixel)) return std::nullopt;
            return pixel;
          },
          "Convert camera coordinates to pixel coordinates\n\nParameters:\n    arg0 "
          ":class:`.Vector3d`: ray in camera coordinates.\nReturns:\n   "
          ":class:`.PixelCoordinates` pixel coordinates on successful conversion (note that the "
          "pixel can be outside image boundaries). None otherwise. ");

  py::class_<CameraPose> cameraPose(
      scope, "CameraPose",
      "Represents the pose (position & orientation) and other parameters of a particular "
      "camera.");
  valueCopies(cameraPose);
  // Copies nest: cameraPose.pose.time = 5 changes a temporary Pose, so a changed pose must be
  // assigned back as a whole.
  copyProperty(cameraPose, "pose", &CameraPose::pose, "latest :class:`.Pose`");
  copyProperty(cameraPose, "velocity", &CameraPose::velocity,
               ":class:`.Vector3d` instantaneous velocity vector (xyz) of the camera center in "
               "m/s");
  // The cast shares ownership with the pose, so a camera kept in Python stays alive after the pose
  // is gone. This relies on Camera being bound with a shared_ptr holder. A null camera arrives as
  // None.
  cameraPose.def_property_readonly(
      "camera", [](const CameraPose &self) { return std::const_pointer_cast<Camera>(self.camera); },
      ":class:`.Camera`: camera parameters");
  cameraPose.def(
      "getWorldToCameraMatrix",
      [](const CameraPose &self) { return numpyMatrix(self.getWorldToCameraMatrix()); },
      "4x4 homogeneous world-to-camera matrix");
  // The inverse of getWorldToCameraMatrix: multiplying the two gives the identity, up to rounding.
  cameraPose.def(
      "getCameraToWorldMatrix",
      [](const CameraPose &self) { return numpyMatrix(self.getCameraToWorldMatrix()); },
      "4x4 homogeneous camera-to-world matrix");
  // The lambda's deduced return type drops any reference, so Python gets a Vector3d of its own,
  // and editing it does not move the camera.
  cameraPose.def(
      "getPosition", [](const CameraPose &self) { return self.getPosition(); },
      ":class:`.Vector3d` position of the camera");
  // A pose without a camera (an ENU pose whose output is gone) converts
  // nothing: the engine reports failure there.
  cameraPose.def(
      "pixelToWorld",
      [](const CameraPose &self,
         const PixelCoordinates &pixel) -> std::optional<std::tuple<Vector3d, Vector3d>> {
        // One pixel fixes a ray, not a point, so two vectors come back, origin first. A point at
        // parameter t is origin + t * direction: from (1, 0, 0) along (0, 0, 1), t = 2 gives (1,
        // 0, 2).
        Vector3d origin, direction;
        if (!self.pixelToWorld(pixel, origin, direction)) return std::nullopt;
        return std::make_tuple(origin, direction);
      },
      "Convert pixel coordinates to rays in world coordinates\n\nParameters:\n    arg0 "
      ":class:`.PixelCoordinates`: pixel coordinates to convert.\nReturns:\n   A tuple with "
      ":class:`.Vector3d` origin of the ray in world coordinates, :class:`.Vector3d` direction "
      "of ray from the origin on successful conversion. None otherwise.");
  cameraPose.def(
      "worldToPixel",
      [](const CameraPose &self, const Vector3d &point) -> std::optional<PixelCoordinates> {
        // Depth is lost in this direction: points along one viewing ray share a pixel, so
        // pixelToWorld cannot give the original point back.
        PixelCoordinates pixel;
        if (!self.worldToPixel(point, pixel)) return std::nullopt;
        return pixel;
      },
      "Convert world coordinates to pixel coordinates\n\nParameters:\n    arg0 "
      ":class:`.Vector3d`: point in world coordinates.\nReturns:\n   "
      ":class:`.PixelCoordinates` pixel coordinates on successful conversion (note that the "
      "pixel can be outside image boundaries). None otherwise. ");
}

}  // namespace quorvex_python
