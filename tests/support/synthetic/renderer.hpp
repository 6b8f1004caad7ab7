// Renders one camera's grey frames of a scene by casting the ray of every
// pixel: pixel -> ray through the camera's own model (computed once, at
// construction) -> first surface hit -> texture lookup, trilinear between the
// mip levels that match the pixel's footprint on the surface.
//
// Immutable after construction; render() may run on many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core/mat.hpp>

#include "synthetic/rig.hpp"
#include "synthetic/scene.hpp"

namespace synthetic {

class CameraRenderer {
 public:
  CameraRenderer(std::shared_ptr<const Scene> scene, const RigCamera &camera);
  ~CameraRenderer();

  // Fills `image` (8-bit grey, the camera's size; reallocated when needed)
  // with the view from the camera-to-world pose. Gaussian noise of the given
  // standard deviation (grey levels; 0 for none) is drawn from `seed`.
  // Pixels whose ray the model cannot give are black.
  void render(const Eigen::Isometry3d &cameraToWorld, cv::Mat &image, double noiseSigma,
              std::uint64_t seed) const;

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  struct Rays;
  std::shared_ptr<const Scene> scene_;
  int width_;
  int height_;
  // Shared by the renderers of equal cameras: computing them takes most of
  // the construction time.
  std::shared_ptr<const Rays> rays_;
};

}  // namespace synthetic
