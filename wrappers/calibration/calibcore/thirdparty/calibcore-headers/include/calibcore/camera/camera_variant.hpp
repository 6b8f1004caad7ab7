// One camera of the calibration tool: one of seven projection models with its
// parameters, selected by model index, plus how many leading parameters the
// optimisers may change.
//
// Model indices and short names: 0 "eucm", 1 "ds", 2 "kb4", 3 "kb18",
// 4 "ucm", 5 "pinhole", 6 "pinhole-radtan8". The optimisers' parameter
// layouts and the printed parameter rows follow these indices. Operations
// dispatch on the index (std::visit), never through virtual calls; code that
// needs a model's fixed-size interface visits `model` directly.
//
// A plain value: copies are deep and independent.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "calibcore/camera/double_sphere_camera.hpp"
#include "calibcore/camera/extended_camera.hpp"
#include "calibcore/camera/kannala_brandt_camera18.hpp"
#include "calibcore/camera/kannala_brandt_camera4.hpp"
#include "calibcore/camera/pinhole_camera.hpp"
#include "calibcore/camera/pinhole_radtan8_camera.hpp"
#include "calibcore/camera/unified_camera.hpp"

namespace calibcore {

using CameraModel =
    std::variant<ExtendedUnifiedCamera<double>, DoubleSphereCamera<double>,
                 KannalaBrandtCamera4<double>, KannalaBrandtCamera18<double>,
                 UnifiedCamera<double>, PinholeCamera<double>, PinholeRadtan8Camera<double>>;

struct CameraVariant {
  CameraModel model;
  // Leading parameters the optimisers may change; -1 means all.
  int32_t optimized_param_count = -1;

  CameraVariant() = default;
  template <typename Model>
  explicit CameraVariant(const Model &m, int32_t optimizedParamCount = -1)
      : model(m), optimized_param_count(optimizedParamCount) {}

  // The camera of model index `index` made from its parameter vector (a
  // "pinhole-radtan8" camera computes its rpmax). An unknown index or a
  // vector of the wrong length is a tool error.
  static CameraVariant fromParameters(size_t index, const Eigen::VectorXd &param);

  size_t modelIndex() const { return model.index(); }
  // N of the model: 6, 6, 8, 22, 5, 4, 12 by model index.
  int parameterCount() const;
  std::string modelName() const;
  // The N parameters (never rpmax).
  Eigen::VectorXd parameterVector() const;

  // fx, fy, cx, cy and the model's starting values for the rest.
  void initFromPinhole(double fx, double fy, double cx, double cy);
  // Adds the N values of inc and applies the model's clamps; a vector of
  // another length is a tool error.
  void applyIncrement(const Eigen::VectorXd &inc);

  // Projects the first three components of p (camera coordinates) to pixels.
  // Both Jacobians are required; d_proj_d_param is resized to 2 x N. Invalid
  // points still get an image point (except "kb18", see its model).
  bool project(const Eigen::Vector4d &p, Eigen::Vector2d &proj,
               Eigen::Matrix<double, 2, 4> *d_proj_d_p3d,
               Eigen::Matrix<double, 2, Eigen::Dynamic> *d_proj_d_param) const;
  bool project(const Eigen::Vector4d &p, Eigen::Vector2d &proj) const;

  // positions[i] and valid[i] for T * points[i] (target to camera). Both
  // lists are resized to points; a "kb18" point outside its domain leaves
  // positions[i] as it was (zero when the list grew) and valid[i] false.
  void projectPoints(const std::vector<Eigen::Vector4d> &points, const Eigen::Matrix4d &T,
                     std::vector<Eigen::Vector2d> &positions, std::vector<bool> &valid) const;

  // The viewing direction of a pixel and whether it is valid.
  bool unproject(const Eigen::Vector2d &pixel, Eigen::Vector3d &bearing) const;

  template <typename Visitor>
  decltype(auto) visit(Visitor &&visitor) {
    return std::visit(std::forward<Visitor>(visitor), model);
  }
  template <typename Visitor>
  decltype(auto) visit(Visitor &&visitor) const {
    return std::visit(std::forward<Visitor>(visitor), model);
  }
};

}  // namespace calibcore
