// A camera of the SLAM map's rig and its projection model.
//
// A Camera record owns its Model exclusively (models are never shared between
// cameras); copying a record clones the model. A model maps normalised image
// points (x/z, y/z of a camera-frame ray) to its own model coordinates and
// back, exposes its intrinsics as a plain array of doubles for optimisers
// (changed in place by whoever owns the map), and gives analytic Jacobians.
//
// Model kinds, by type code (also the code of the map file):
//   0 normalized: no parameters, model coordinates are normalised coordinates;
//   1 pinhole:    fx, fy, cx, cy;
//   2 BAL:        f, k1, k2 (focal length and two radial terms, no centre).
// Plain models (create) work on image pixels directly; wrapped models
// (createWrapped) keep a shared tracker camera for the real, possibly
// distorting, pixel conversion and start at the identity parameters.
//
// Models take no locks; a pixel-coordinate model captures its focal length on
// its first pixelScale call, so that first call must not race another.
#pragma once

#include <cstdint>
#include <memory>

#include <Eigen/Core>

#include "util/se3.hpp"

namespace odometry {
struct ParametersSlam;
}
namespace tracker {
class Camera;
}

namespace slam {

struct Camera {
  class Model;

  int32_t id = 0;
  // Key-frame (rig) to camera coordinates.
  util::SE3d pose;
  // Null while the record is incomplete (the map file refuses such a camera).
  std::unique_ptr<Model> model;

  Camera();
  ~Camera();
  Camera(Camera &&) noexcept;
  Camera &operator=(Camera &&) noexcept;
  // Copies id and pose and clones the model (as copyTo; null stays null).
  Camera(const Camera &other);
  Camera &operator=(const Camera &other);

  // Copies id and pose into `destination` and replaces its model by the plain
  // model of this model's type and parameter values (a wrapped model loses
  // its tracker camera). This camera must have a model.
  void copyTo(Camera &destination) const;
};

class Camera::Model {
 public:
  // Point Jacobian 2 x 2 and parameter Jacobian 2 x N, column-major.
  static constexpr int MAX_PARAMETERS = 4;

  virtual ~Model();

  // 0, 1 or 2.
  virtual int modelType() const = 0;
  // 0, 4 or 3.
  virtual int parameterCount() const = 0;
  // The model's own parameter array; null for the normalized kind.
  virtual double *parameters() = 0;
  const double *parameters() const { return const_cast<Model *>(this)->parameters(); }

  // Model coordinates to image pixels and back. False when the conversion
  // fails; the plain normalized model raises "not implemented".
  virtual bool modelToPixel(const Eigen::Vector2f &modelPoint, Eigen::Vector2f &pixel) const = 0;
  virtual bool pixelToModel(const Eigen::Vector2f &pixel, Eigen::Vector2f &modelPoint) const = 0;

  // Normalised point to model coordinates with `parameters` (the model's own
  // when null). Jacobians are written only when their pointers are given:
  // d model / d point (du/dx, dv/dx, du/dy, dv/dy) and one (du, dv) column per
  // parameter. Allocates nothing.
  virtual bool project(const Eigen::Vector2d &point, Eigen::Vector2d &modelPoint,
                       const double *parameters = nullptr, double *pointJacobian = nullptr,
                       double *parameterJacobian = nullptr) const = 0;
  // Model coordinates to a normalised point; false for degenerate parameters
  // or a radius iteration that does not converge.
  virtual bool unproject(const Eigen::Vector2f &modelPoint, Eigen::Vector2d &point) const = 0;

  // What the optimisers divide the pixel noise by to weight a reprojection
  // residual at this key point.
  virtual Eigen::Matrix2f pixelScale(const Eigen::Vector2f &keyPoint) const = 0;

  // Copies `count` values into the parameter array; a count other than the
  // kind's is an internal consistency error.
  void setParameters(const double *values, int count);

  // unproject, then (x, y, 1) scaled to unit length.
  bool unprojectToBearing(const Eigen::Vector2f &modelPoint, Eigen::Vector3d &bearing) const;
  // pixelToModel (into `modelPoint` when given), then unprojectToBearing.
  bool pixelToBearing(const Eigen::Vector2f &pixel, Eigen::Vector3d &bearing,
                      Eigen::Vector2f *modelPoint = nullptr) const;
  // False when z < 1e-6; else project (x/z, y/z) with the own parameters.
  bool bearingToModel(const Eigen::Vector3d &bearing, Eigen::Vector2f &modelPoint) const;
  // bearingToModel, then modelToPixel.
  bool bearingToPixel(const Eigen::Vector3d &bearing, Eigen::Vector2f &pixel) const;
  // (vertical principal coordinate in model units, image pixels per model unit
  // along the vertical half-height), from the top-centre pixel and the optical
  // axis. (0, 0) when the top-centre pixel cannot be converted.
  Eigen::Vector2f approximatePinhole(int width, int height) const;

  // A plain model of the type with the parameters. An unknown type raises
  // "not implemented"; a wrong count is an internal consistency error.
  static std::unique_ptr<Model> create(int type, const double *parameters, int count);
  // A wrapped model over the tracker camera (shared), with identity
  // parameters. An unknown type raises "not supported".
  static std::unique_ptr<Model> createWrapped(int type,
                                              std::shared_ptr<const tracker::Camera> camera);
  // createWrapped with the type of the keyframeCameraModel setting.
  static std::unique_ptr<Model> fromTrackerCamera(const odometry::ParametersSlam &parameters,
                                                  std::shared_ptr<const tracker::Camera> camera);
  // A wrapped model of `values`' type and parameter values over the tracker
  // camera: gives a plain copy (copyTo) its pixel conversion back without
  // losing intrinsics optimised meanwhile.
  static std::unique_ptr<Model> createWrapped(const Model &values,
                                              std::shared_ptr<const tracker::Camera> camera);

  // True for the wrapped forms, which convert pixels through a tracker camera.
  bool hasTrackerCamera() const;
};

}  // namespace slam
