// Point samples of analytic shapes seen from a few camera positions, and the
// whole signed-distance pipeline over them, for the sample octree tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "reconstruction/isosurface/iso_surface_octree.hpp"
#include "reconstruction/samples/point_index.hpp"
#include "reconstruction/samples/point_sample.hpp"
#include "reconstruction/samples/sample_octree.hpp"

namespace sample_scenes {

using Eigen::Vector3f;
using reconstruction::PointSample;

struct Hit {
  float distance;
  // Outward unit normal of the shape at the hit.
  Vector3f normal;
};

// Ray (origin, unit direction) against a shape; nothing when it misses.
using Shape = std::function<std::optional<Hit>(const Vector3f &, const Vector3f &)>;
// Signed distance, positive outside.
using Distance = std::function<float(const Vector3f &)>;

inline Shape sphere(const Vector3f &centre, float radius) {
  return [=](const Vector3f &o, const Vector3f &d) -> std::optional<Hit> {
    const Vector3f oc = o - centre;
    const float b = oc.dot(d), c = oc.squaredNorm() - radius * radius;
    const float disc = b * b - c;
    if (disc < 0) return std::nullopt;
    const float t = -b - std::sqrt(disc);
    if (t <= 0) return std::nullopt;
    return Hit{t, (o + t * d - centre).normalized()};
  };
}

inline Distance sphereDistance(const Vector3f &centre, float radius) {
  return [=](const Vector3f &p) { return (p - centre).norm() - radius; };
}

inline Shape box(const Vector3f &centre, const Vector3f &half) {
  return [=](const Vector3f &o, const Vector3f &d) -> std::optional<Hit> {
    float near = -1e30f, far = 1e30f;
    int axis = 0;
    for (int a = 0; a < 3; ++a) {
      if (std::fabs(d[a]) < 1e-9f) {
        if (std::fabs(o[a] - centre[a]) > half[a]) return std::nullopt;
        continue;
      }
      float t1 = (centre[a] - half[a] - o[a]) / d[a], t2 = (centre[a] + half[a] - o[a]) / d[a];
      if (t1 > t2) std::swap(t1, t2);
      if (t1 > near) {
        near = t1;
        axis = a;
      }
      far = std::min(far, t2);
    }
    if (near > far || near <= 0) return std::nullopt;
    Vector3f n = Vector3f::Zero();
    n[axis] = d[axis] > 0 ? -1.0f : 1.0f;
    return Hit{near, n};
  };
}

// The inside of an axis-aligned room: rays from inside hit its walls.
inline Shape room(const Vector3f &centre, const Vector3f &half) {
  return [=](const Vector3f &o, const Vector3f &d) -> std::optional<Hit> {
    float far = 1e30f;
    int axis = 0;
    for (int a = 0; a < 3; ++a) {
      if (std::fabs(d[a]) < 1e-9f) continue;
      const float t = ((d[a] > 0 ? half[a] : -half[a]) + centre[a] - o[a]) / d[a];
      if (t < far) {
        far = t;
        axis = a;
      }
    }
    if (far <= 0 || far > 1e29f) return std::nullopt;
    Vector3f n = Vector3f::Zero();
    n[axis] = d[axis] > 0 ? -1.0f : 1.0f;
    return Hit{far, n};
  };
}

// The nearest hit of several shapes.
inline Shape scene(std::vector<Shape> shapes) {
  return [=](const Vector3f &o, const Vector3f &d) -> std::optional<Hit> {
    std::optional<Hit> best;
    for (const Shape &s : shapes) {
      const auto hit = s(o, d);
      if (hit && (!best || hit->distance < best->distance)) best = hit;
    }
    return best;
  };
}

inline Distance boxDistance(const Vector3f &centre, const Vector3f &half) {
  return [=](const Vector3f &p) {
    const Vector3f q = (p - centre).cwiseAbs() - half;
    return q.cwiseMax(0.0f).norm() + std::min(q.maxCoeff(), 0.0f);
  };
}

// Cameras looking at `target` cast a grid of rays over a cone; hits between
// 0.5 and 4 m become samples. Without normals a sample's normal is its view
// direction, as for point clouds without normals.
inline std::vector<PointSample> scan(const Shape &shape, const std::vector<Vector3f> &cameras,
                                     const Vector3f &target, bool withNormals, int grid = 80,
                                     float halfAngle = 0.7f) {
  std::vector<PointSample> samples;
  for (const Vector3f &camera : cameras) {
    const Vector3f forward = (target - camera).normalized();
    const Vector3f helper = std::fabs(forward.z()) < 0.9f ? Vector3f(0, 0, 1) : Vector3f(1, 0, 0);
    const Vector3f right = forward.cross(helper).normalized();
    const Vector3f up = right.cross(forward);
    for (int i = 0; i < grid; ++i) {
      for (int j = 0; j < grid; ++j) {
        const float a = halfAngle * (2.0f * (i + 0.5f) / grid - 1.0f);
        const float b = halfAngle * (2.0f * (j + 0.5f) / grid - 1.0f);
        const Vector3f d = (forward + std::tan(a) * right + std::tan(b) * up).normalized();
        const auto hit = shape(camera, d);
        if (!hit || hit->distance < 0.5f || hit->distance > 4.0f) continue;
        PointSample s;
        s.position = camera + hit->distance * d;
        s.viewDirection = d;
        s.normal = withNormals ? Vector3f(-hit->normal) : d;
        s.distance = hit->distance;
        samples.push_back(s);
      }
    }
  }
  return samples;
}

// The signed-distance pipeline over the samples, as the reconstruction runs it.
struct Pipeline {
  odometry::ParametersSlam parameters;
  std::vector<PointSample> samples;
  reconstruction::PointIndex index;
  reconstruction::SampleOctree octree{parameters, index};
  std::mt19937 random{0};
  reconstruction::isoSurfaceOctree::Surface surface;

  void run() {
    index.build(samples, true);
    octree.buildTree();
    for (const PointSample &s : samples) octree.integrateSample(s, random);
    reconstruction::isoSurfaceOctree::Octree<float>::build(octree, surface);
  }
};

}  // namespace sample_scenes
