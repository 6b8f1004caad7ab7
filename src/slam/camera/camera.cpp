#include "slam/camera/camera.hpp"

#include <cmath>

#include "parameters/parameters.hpp"
#include "slam/camera/camera_models.hpp"
#include "util/logging.hpp"

namespace slam {

Camera::Camera() = default;
Camera::~Camera() = default;
Camera::Camera(Camera &&) noexcept = default;
Camera &Camera::operator=(Camera &&) noexcept = default;

Camera::Camera(const Camera &other) : id(other.id), pose(other.pose) {
  if (other.model) other.copyTo(*this);
}

Camera &Camera::operator=(const Camera &other) {
  if (this == &other) return *this;
  if (other.model) {
    other.copyTo(*this);
  } else {
    id = other.id;
    pose = other.pose;
    model.reset();
  }
  return *this;
}

void Camera::copyTo(Camera &destination) const {
  QUORVEX_ASSERT(model != nullptr);
  // Built before anything changes, so a failure leaves the destination whole.
  std::unique_ptr<Model> clone =
      Model::create(model->modelType(), model->parameters(), model->parameterCount());
  destination.id = id;
  destination.pose = pose;
  destination.model = std::move(clone);
}

Camera::Model::~Model() = default;

void Camera::Model::setParameters(const double *values, int count) {
  QUORVEX_ASSERT(count == parameterCount());
  double *own = parameters();
  for (int i = 0; i < count; ++i) own[i] = values[i];
}

bool Camera::Model::unprojectToBearing(const Eigen::Vector2f &modelPoint,
                                       Eigen::Vector3d &bearing) const {
  Eigen::Vector2d normalized;
  if (!unproject(modelPoint, normalized)) return false;
  bearing = Eigen::Vector3d(normalized.x(), normalized.y(), 1.0).normalized();
  return true;
}

bool Camera::Model::pixelToBearing(const Eigen::Vector2f &pixel, Eigen::Vector3d &bearing,
                                   Eigen::Vector2f *modelPoint) const {
  Eigen::Vector2f local;
  Eigen::Vector2f &point = modelPoint ? *modelPoint : local;
  if (!pixelToModel(pixel, point)) return false;
  return unprojectToBearing(point, bearing);
}

bool Camera::Model::bearingToModel(const Eigen::Vector3d &bearing,
                                   Eigen::Vector2f &modelPoint) const {
  if (bearing.z() < 1e-6) return false;
  Eigen::Vector2d projected;
  if (!project(Eigen::Vector2d(bearing.x() / bearing.z(), bearing.y() / bearing.z()), projected)) {
    return false;
  }
  modelPoint = projected.cast<float>();
  return true;
}

bool Camera::Model::bearingToPixel(const Eigen::Vector3d &bearing, Eigen::Vector2f &pixel) const {
  Eigen::Vector2f modelPoint;
  return bearingToModel(bearing, modelPoint) && modelToPixel(modelPoint, pixel);
}

Eigen::Vector2f Camera::Model::approximatePinhole(int width, int height) const {
  const Eigen::Vector2f topCentre(static_cast<float>(width / 2), 0.0f);
  Eigen::Vector2f q;
  if (!pixelToModel(topCentre, q)) return Eigen::Vector2f::Zero();
  Eigen::Vector2d r;
  if (!project(Eigen::Vector2d::Zero(), r)) return Eigen::Vector2f::Zero();
  return Eigen::Vector2f(static_cast<float>(r.y()),
                         static_cast<float>((height * 0.5) / (r.y() - q.y())));
}

std::unique_ptr<Camera::Model> Camera::Model::create(int type, const double *parameters,
                                                     int count) {
  std::unique_ptr<Model> model;
  switch (type) {
    case 0:
      model = std::make_unique<NormalizedModel>();
      break;
    case 1:
      model = std::make_unique<PinholeModel>();
      break;
    case 2:
      model = std::make_unique<BALModel>();
      break;
    default:
      util::throwError("not implemented");
  }
  model->setParameters(parameters, count);
  return model;
}

std::unique_ptr<Camera::Model> Camera::Model::createWrapped(
    int type, std::shared_ptr<const tracker::Camera> camera) {
  switch (type) {
    case 0:
      return std::make_unique<WrappedModel<NormalizedModel>>(std::move(camera));
    case 1: {
      auto model = std::make_unique<WrappedModel<NormalizedPinholeModel>>(std::move(camera));
      const double identity[4] = {1.0, 1.0, 0.0, 0.0};
      model->setParameters(identity, 4);
      return model;
    }
    case 2: {
      auto model = std::make_unique<WrappedModel<NormalizedBALModel>>(std::move(camera));
      const double identity[3] = {1.0, 0.0, 0.0};
      model->setParameters(identity, 3);
      return model;
    }
    default:
      util::throwError("not supported");
  }
}

std::unique_ptr<Camera::Model> Camera::Model::fromTrackerCamera(
    const odometry::ParametersSlam &parameters, std::shared_ptr<const tracker::Camera> camera) {
  return createWrapped(parameters.keyframeCameraModel, std::move(camera));
}

std::unique_ptr<Camera::Model> Camera::Model::createWrapped(
    const Model &values, std::shared_ptr<const tracker::Camera> camera) {
  std::unique_ptr<Model> model = createWrapped(values.modelType(), std::move(camera));
  if (values.parameterCount() > 0) {
    model->setParameters(values.parameters(), values.parameterCount());
  }
  return model;
}

bool Camera::Model::hasTrackerCamera() const {
  return dynamic_cast<const WrappedModel<NormalizedModel> *>(this) != nullptr ||
         dynamic_cast<const WrappedModel<NormalizedPinholeModel> *>(this) != nullptr ||
         dynamic_cast<const WrappedModel<NormalizedBALModel> *>(this) != nullptr;
}

}  // namespace slam
