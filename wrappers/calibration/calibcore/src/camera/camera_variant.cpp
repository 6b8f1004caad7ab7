/*
 * Gives callers one camera type whatever model it holds, by visiting the stored variant and
 * forwarding each call to the concrete model. Dynamic Eigen types at this boundary stand in for
 * the models' fixed-size ones, so sizes are checked or converted on the way. fromParameters builds
 * a camera from a model index and a parameter vector, and the other methods work on the model
 * already stored.
 */
#include "calibcore/camera/camera_variant.hpp"

#include <utility>

#include "calibcore/utils/error.hpp"

namespace calibcore {

namespace {

template <typename Model>
CameraVariant makeFromParameters(const Eigen::VectorXd &param) {
  using VecN = typename Model::VecN;
  // The size is checked first because converting a dynamic vector to a fixed-size one is guarded
  // only by an Eigen assertion.
  if (param.size() != Model::N) {
    raiseError("Camera model %s takes %d parameters, got %lld.", Model::getName().c_str(),
               Model::N, static_cast<long long>(param.size()));
  }
  return CameraVariant(Model(VecN(param)));
}

}  // namespace

// The indices follow the same order as kModels in the name lookup, so a new or moved model must be
// changed in both places.
CameraVariant CameraVariant::fromParameters(size_t index, const Eigen::VectorXd &param) {
  switch (index) {
    case 0:
      return makeFromParameters<ExtendedUnifiedCamera<double>>(param);
    case 1:
      return makeFromParameters<DoubleSphereCamera<double>>(param);
    case 2:
      return makeFromParameters<KannalaBrandtCamera4<double>>(param);
    case 3:
      return makeFromParameters<KannalaBrandtCamera18<double>>(param);
    case 4:
      return makeFromParameters<UnifiedCamera<double>>(param);
    case 5:
      return makeFromParameters<PinholeCamera<double>>(param);
    case 6:
      return makeFromParameters<PinholeRadtan8Camera<double>>(param);
    default:
      raiseError("Invalid camera model index %zu.", index);
  }
}

int CameraVariant::parameterCount() const {
  // decay_t strips the const reference, so the model's static N can be read.
  return visit([](const auto &camera) { return std::decay_t<decltype(camera)>::N; });
}

std::string CameraVariant::modelName() const {
  return visit([](const auto &camera) { return camera.getName(); });
}

Eigen::VectorXd CameraVariant::parameterVector() const {
  return visit([](const auto &camera) { return Eigen::VectorXd(camera.getParam()); });
}

void CameraVariant::initFromPinhole(double fx, double fy, double cx, double cy) {
  visit([&](auto &camera) { camera.initFromPinhole(fx, fy, cx, cy); });
}

void CameraVariant::applyIncrement(const Eigen::VectorXd &inc) {
  visit([&](auto &camera) { camera.applyIncrement(inc); });
}

bool CameraVariant::project(const Eigen::Vector4d &p, Eigen::Vector2d &proj,
                            Eigen::Matrix<double, 2, 4> *d_proj_d_p3d,
                            Eigen::Matrix<double, 2, Eigen::Dynamic> *d_proj_d_param) const {
  CALIBCORE_ASSERT(d_proj_d_p3d);
  CALIBCORE_ASSERT(d_proj_d_param);
  return visit([&](const auto &camera) {
    using Model = std::decay_t<decltype(camera)>;
    // Start from the caller's values: a "kb18" point outside the model's
    // domain leaves the outputs as they were.
    typename Model::Mat2N d_param = Model::Mat2N::Zero();
    // The old values are kept only if the matrix already has the model's shape; otherwise the
    // model starts from zeros. The assignment after the call resizes the caller's matrix to 2 x N.
    if (d_proj_d_param->rows() == 2 && d_proj_d_param->cols() == Model::N) d_param = *d_proj_d_param;
    const bool valid = camera.project(p, proj, d_proj_d_p3d, &d_param);
    *d_proj_d_param = d_param;
    return valid;
  });
}

bool CameraVariant::project(const Eigen::Vector4d &p, Eigen::Vector2d &proj) const {
  return visit([&](const auto &camera) { return camera.project(p, proj); });
}

void CameraVariant::projectPoints(const std::vector<Eigen::Vector4d> &points,
                                  const Eigen::Matrix4d &T,
                                  std::vector<Eigen::Vector2d> &positions,
                                  std::vector<bool> &valid) const {
  // Only elements added by resize become zero. With a reused vector, a point for which the model
  // writes nothing keeps its earlier position.
  positions.resize(points.size(), Eigen::Vector2d::Zero());
  valid.resize(points.size());
  // Visiting once around the loop selects the model once per batch instead of once per point.
  visit([&](const auto &camera) {
    for (size_t i = 0; i < points.size(); ++i) {
      Eigen::Vector4d q = Eigen::Vector4d::Zero();
      // The points are homogeneous: their fourth value must be 1 for the translation in T to apply
      // in full. The fourth value of q stays zero.
      q.head<3>() = T.topRows<3>() * points[i];
      valid[i] = camera.project(q, positions[i]);
    }
  });
}

bool CameraVariant::unproject(const Eigen::Vector2d &pixel, Eigen::Vector3d &bearing) const {
  // No scaling is added to the model's result; estimateInitialPose normalises the bearing itself.
  return visit([&](const auto &camera) { return camera.unproject(pixel, bearing); });
}

}  // namespace calibcore
