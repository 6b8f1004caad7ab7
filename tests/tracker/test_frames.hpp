// Frames for the geometric checks: a camera model and a fixed IMU-to-camera
// transform.
#pragma once

#include <cstdint>
#include <memory>

#include <Eigen/Geometry>

#include "tracker/camera/camera.hpp"
#include "tracker/image/frame.hpp"
#include "util/bitmap.hpp"

namespace tracker_test {

// A frame bound to a camera entry of its own, as buildFrameSet would bind it:
// the entry's size comes from the camera model. Converts to the frame.
class TestFrame {
 public:
  TestFrame(std::shared_ptr<const tracker::Camera> cameraModel, const Eigen::Matrix4d &imuToCam,
            std::uint64_t index = 0)
      : entry_(std::make_unique<tracker::FrameSetConfig::CameraEntry>()),
        frame_(tracker::Frame::create()) {
    entry_->index = index;
    entry_->imuToCamera = imuToCam;
    if (cameraModel) cameraModel->imageSize(entry_->width, entry_->height);
    frame_->camera = std::move(cameraModel);
    frame_->present = true;
    frame_->cameraEntry = entry_.get();
  }
  operator const tracker::Frame &() const { return *frame_; }
  tracker::Frame &frame() { return *frame_; }
  const tracker::Frame &frame() const { return *frame_; }
  tracker::FrameSetConfig::CameraEntry &entry() { return *entry_; }

 private:
  std::unique_ptr<tracker::FrameSetConfig::CameraEntry> entry_;
  std::unique_ptr<tracker::Frame> frame_;
};

// Undistorted pinhole camera of 640 x 480 pixels, focal length 400.
inline std::shared_ptr<const tracker::Camera> makePinhole(double focalLength = 400.0,
                                                          int width = 640, int height = 480) {
  tracker::Camera::Definition d;
  d.focalLengthX = focalLength;
  d.focalLengthY = focalLength;
  d.principalPointX = 0.5 * width;
  d.principalPointY = 0.5 * height;
  d.model = tracker::CameraModel::PINHOLE;
  return tracker::Camera::create(d, width, height);
}

// [R t; 0 0 0 1].
inline Eigen::Matrix4d makeTransform(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = R;
  T.block<3, 1>(0, 3) = t;
  return T;
}

// Appends one present frame of `camera` with a zeroed grey bitmap of the
// entry's size for every camera entry of the set's configuration, bound to
// that entry, so that each counts as a tracking frame.
inline void addBlankFrames(tracker::FrameSet &frameSet,
                           const std::shared_ptr<const tracker::Camera> &camera) {
  for (tracker::FrameSetConfig::CameraEntry &entry : frameSet.config->cameras) {
    frameSet.frames.push_back(tracker::Frame::create());
    tracker::Frame &frame = *frameSet.frames.back();
    frame.camera = camera;
    frame.present = true;
    frame.bitmap = util::Bitmap::createZeroed(entry.width, entry.height, quorvex::ColorFormat::GRAY);
    frame.cameraEntry = &entry;
  }
}

// A non-null image handle for tests that only look at which slots hold an
// image; it owns nothing and must never be dereferenced.
inline std::shared_ptr<tracker::Image> placeholderImage() {
  static char token;
  return std::shared_ptr<tracker::Image>(std::shared_ptr<void>(),
                                         reinterpret_cast<tracker::Image *>(&token));
}

}  // namespace tracker_test
