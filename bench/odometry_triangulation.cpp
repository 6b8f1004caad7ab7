// Track triangulation with derivatives, as the visual update runs it for up
// to 10 tracks per frame: the iterative method with 5, 10 and 20
// observations, stereo fusion with 5, 10 and 20 stereo frames (twice as many
// observations), and the linear method with 10 observations. The tracks are
// synthetic: cameras about 1 m apart around a point 3 m away, 0.3 px image
// noise. "allocs" is the number of heap allocations of one call after the
// timed loop, with the result's derivative lists already grown.
#include <benchmark/benchmark.h>

#include "support/allocation_counter.hpp"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "odometry/quaternion_kinematics.hpp"
#include "odometry/triangulation/track_triangulator.hpp"
#include "odometry/visual/trail_camera_pose.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::TrailCameraPose;

TrailCameraPose cameraPose(const Eigen::Vector3d &centre, const Eigen::Vector3d &forward,
                           const Eigen::Matrix3d &A, const Eigen::Vector3d &t) {
  const Eigen::Vector3d z = forward.normalized();
  const Eigen::Vector3d x = Eigen::Vector3d::UnitY().cross(z).normalized();
  Eigen::Matrix3d Rc;
  Rc.row(0) = x;
  Rc.row(1) = z.cross(x);
  Rc.row(2) = z;
  const Eigen::Quaterniond imu(Eigen::Matrix3d(A.transpose() * Rc));
  const Eigen::Vector4d q(imu.w(), imu.x(), imu.y(), imu.z());
  odometry::RotationDerivatives<double> D;
  TrailCameraPose pose;
  pose.rotation = A * odometry::rotationMatrixWithDerivatives(q, D);
  const Eigen::Vector3d p = centre + Rc.transpose() * t;
  pose.centre = p - pose.rotation.transpose() * t;
  for (int j = 0; j < 4; ++j) pose.rotationDerivatives[j] = A * D[j];
  pose.imuToCameraTranslation = t;
  return pose;
}

struct Track {
  std::vector<odometry::EKFStateIndex::FramePair> observations;
  std::vector<TrailCameraPose> poses;
  std::vector<Eigen::Vector2d> points;
  std::vector<Eigen::Vector2d> velocities;
};

// `frames` cameras; with `stereo`, each frame also in a second camera 10 cm
// beside the first, listed after all first views, and the first views carry
// their stereo points.
Track makeTrack(int frames, bool stereo) {
  std::mt19937 rng(frames);
  std::normal_distribution<double> normal;
  const Eigen::Vector3d X(0.2, -0.1, 3.0);
  const Eigen::Matrix3d A = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX()).toRotationMatrix();
  const Eigen::Vector3d t0(0.05, 0, 0), t1(-0.05, 0, 0);
  Track track;
  for (int view = 0; view < (stereo ? 2 : 1); ++view) {
    for (int k = 0; k < frames; ++k) {
      const double angle = 2 * M_PI * k / frames;
      const Eigen::Vector3d centre(std::cos(angle), 0.5 * std::sin(angle), 0.1 * std::sin(3 * angle));
      const Eigen::Vector3d forward = X - centre + Eigen::Vector3d(0.2 * std::sin(k), 0.1, 0);
      TrailCameraPose pose = cameraPose(centre, forward, A, view == 0 ? t0 : t1);
      const Eigen::Vector3d p = pose.rotation * (X - pose.centre);
      if (stereo && view == 0) {
        pose.hasStereo = true;
        pose.stereoPoint = Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1 / p.z()) +
                           0.0006 * Eigen::Vector3d(normal(rng), normal(rng), 0.01 * normal(rng));
        pose.stereoJacobian.setRandom();
        pose.stereoCovariance = Eigen::Vector3d(1e-6, 1e-6, 1e-4).asDiagonal();
      }
      track.poses.push_back(pose);
      track.points.emplace_back(p.x() / p.z() + 0.0006 * normal(rng),
                                p.y() / p.z() + 0.0006 * normal(rng));
      track.velocities.emplace_back(0.05, -0.02);
      track.observations.push_back({k + 1, view});
    }
  }
  return track;
}

void run(benchmark::State &state, bool stereo, bool linear, int frames) {
  odometry::Parameters parameters;
  parameters.odometry.useLinearTriangulation = linear;
  odometry::TrackTriangulator triangulator(parameters.odometry);
  const Track track = makeTrack(frames, stereo);
  const odometry::TriangulationInput input{track.observations, track.points, track.velocities,
                                           track.poses, 0, stereo, true, true};
  odometry::TriangulationResult result;
  const uint8_t status = triangulator.triangulate(input, result);
  if (status != 0) state.SkipWithError("triangulation failed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(triangulator.triangulate(input, result));
    benchmark::ClobberMemory();
  }
  const std::int64_t before = quorvex_bench::heapAllocationCount();
  triangulator.triangulate(input, result);
  state.counters["allocs"] = static_cast<double>(quorvex_bench::heapAllocationCount() - before);
  state.counters["observations"] = static_cast<double>(track.observations.size());
}

void iterative(benchmark::State &state) { run(state, false, false, static_cast<int>(state.range(0))); }
void stereoFusion(benchmark::State &state) { run(state, true, false, static_cast<int>(state.range(0))); }
void linear(benchmark::State &state) { run(state, false, true, static_cast<int>(state.range(0))); }

BENCHMARK(iterative)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(stereoFusion)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(linear)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace
