/*
 * Supplies the camera tests with one parameter set per model and with repeatable random points in
 * front of a camera. A test takes a case, builds its camera with makeCamera and draws points up to
 * the case's angle with pointsWithin.
 */
#include "camera_fixtures.hpp"

#include <cmath>
#include <random>

#include "calibcore/camera/camera_model_name.hpp"

namespace calibcore_test {

namespace {

Eigen::VectorXd vec(std::initializer_list<double> values) {
  Eigen::VectorXd v(values.size());
  int i = 0;
  for (double value : values) v[i++] = value;
  return v;
}

}  // namespace

std::vector<ModelCase> modelCases() {
  // Tests also pick entries by position, such as 2 for kb4, 3 for kb18 and 5 for pinhole, so the
  // order must stay.
  return {
      {"eucm", vec({460, 459, 370, 250, 0.6, 1.1}), 1.4},
      {"ds", vec({350, 349, 370, 250, -0.2, 0.6}), 1.4},
      {"kb4", vec({458.654, 457.296, 367.215, 248.375, 0.02, -0.01, 0.003, -0.0005}), 1.4},
      {"kb18", vec({380, 381, 320, 240, 0.02, -0.01, 0.003, -0.0005, 0.004, -0.002, 0.001, 0.003,
                    -0.001, 0.0005, 0.2, -0.3, 0.1, 0.15, -0.2, 0.25, 0.05, -0.1}),
       1.3},
      {"ucm", vec({500, 501, 320, 240, 0.6}), 1.4},
      {"pinhole", vec({458.654, 457.296, 367.215, 248.375}), 0.9},
      {"pinhole-radtan8", vec({458.654, 457.296, 367.215, 248.375, -0.28340811, 0.07395907,
                               0.00019359, 1.76187114e-05, 0.01, 0.02, -0.01, 0.005}),
       0.6},
  };
}

std::vector<Eigen::Vector4d> pointsWithin(double maxAngle, int count) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Eigen::Vector4d> points;
  for (int i = 0; i < count; ++i) {
    // The square root spreads the points evenly over a disc of radius maxAngle instead of crowding
    // them near the axis.
    const double angle = maxAngle * std::sqrt(unit(random));
    const double azimuth = 2 * M_PI * unit(random);
    // This is the distance from the camera centre, not z.
    const double depth = 0.5 + 4.5 * unit(random);
    points.emplace_back(depth * std::sin(angle) * std::cos(azimuth),
                        depth * std::sin(angle) * std::sin(azimuth), depth * std::cos(angle), 1);
  }
  return points;
}

calibcore::CameraVariant makeCamera(const ModelCase &c) {
  // The named camera serves only to look up the model index.
  const calibcore::CameraVariant named = calibcore::cameraModelFromName(c.name);
  return calibcore::CameraVariant::fromParameters(named.modelIndex(), c.param);
}

}  // namespace calibcore_test
