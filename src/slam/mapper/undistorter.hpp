// Undistortion for the mapping output: resamples the frames of one camera
// into a distortion-free pinhole camera of the same image size, whose focal
// length is chosen so that the undistorted image keeps nearly all of the
// distorted image's borders.
// Features and markers move to their undistorted pixels.
//
// Not the tracker's undistorter: this one works on public cameras and frames.
// Built once per camera and image format (the per-pixel table is the costly
// part) and then only read, so one undistorter may serve several threads.
#pragma once

#include <memory>
#include <vector>

#include "quorvex/mapping.hpp"
#include "util/image_remap.hpp"

namespace slam {

class Undistorter {
 public:
  // For images of width x height with one byte per channel (eightBit, then
  // interpolating bilinearly) or more (nearest pixel). A size below 1 fails
  // an internal check. A pinhole camera without coefficients, or a camera
  // that is no engine camera, needs no undistortion.
  Undistorter(std::shared_ptr<const quorvex::Camera> distortedCamera, int width, int height,
              bool eightBit);

  // The frame itself when no undistortion is needed; else a new frame of the
  // undistorted camera. An image of another size, or of more than one byte
  // per channel for an eight-bit undistorter, fails an internal check.
  std::shared_ptr<quorvex::mapping::Frame> undistort(
      std::shared_ptr<quorvex::mapping::Frame> frame) const;

  bool needsUndistortion() const { return needsUndistortion_; }
  // Null when no undistortion is needed.
  const std::shared_ptr<const quorvex::Camera> &undistortedCamera() const {
    return undistortedCamera_;
  }
  double scale() const { return scale_; }

 private:
  void createUndistortedCamera(double fx, double fy);
  // The focal-length factor that brings 95 % of each border of the distorted
  // image into the pinhole image, from where the borders land in the scale-1
  // pinhole image. 1 when a border converts nowhere.
  double computeScale();

  std::shared_ptr<const quorvex::Camera> undistortedCamera_;
  std::shared_ptr<const quorvex::Camera> distortedCamera_;
  std::unique_ptr<util::ImageRemap> remap_;
  bool needsUndistortion_ = false;
  double scale_ = 1.0;
  int width_, height_;
  bool eightBit_;
  std::vector<float> borderSamples_;
};

}  // namespace slam
