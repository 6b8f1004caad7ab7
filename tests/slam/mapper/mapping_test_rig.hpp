// Frame sets and public cameras for the mapping-output tests: a rig of
// pinhole cameras whose frame sets are bound to a configuration the way the
// API binds them, optionally with a depth frame on the first frame.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "quorvex/camera.hpp"
#include "slam/mapper/api_services.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/frame_set_config.hpp"
#include "tracker/test_frames.hpp"
#include "util/bitmap.hpp"

namespace mapping_test {

inline std::shared_ptr<const quorvex::Camera> publicPinhole(double focalLength, int width,
                                                            int height) {
  return slam::createPublicCamera(tracker_test::makePinhole(focalLength, width, height));
}

inline std::shared_ptr<util::Bitmap> grayBitmap(int width, int height, std::uint8_t value) {
  std::shared_ptr<util::Bitmap> bitmap =
      util::Bitmap::createZeroed(width, height, quorvex::ColorFormat::GRAY);
  bitmap->asOpenCvMat().setTo(value);
  return bitmap;
}

inline std::shared_ptr<util::Bitmap> depthBitmap(int width, int height) {
  return util::Bitmap::createZeroed(width, height, quorvex::ColorFormat::GRAY16);
}

struct Rig {
  // One 640 x 480 pinhole camera per transform (IMU to camera).
  explicit Rig(std::vector<Eigen::Matrix4d> imuToCameras) : imuToCameras(std::move(imuToCameras)) {
    for (std::size_t i = 0; i < this->imuToCameras.size(); ++i) {
      cameras.push_back(tracker_test::makePinhole(400.0, 640, 480));
      cameraList.push_back(i);
    }
  }

  // Every frame present with a grey bitmap of its own; withDepth attaches a
  // depth frame to the first frame (without its bitmap when asked).
  std::shared_ptr<tracker::FrameSet> frameSet(bool withDepth = false,
                                              bool depthWithoutBitmap = false) {
    auto set = std::make_shared<tracker::FrameSet>();
    set->resize(cameras.size());
    for (std::size_t i = 0; i < cameras.size(); ++i) {
      tracker::Frame &frame = *set->frames[i];
      frame.present = true;
      frame.bitmap = grayBitmap(640, 480, static_cast<std::uint8_t>(10 + i));
      frame.camera = cameras[i];
    }
    set->config = config;
    config->buildFrameSet(*set, cameraList, imuToCameras, {}, parameters);
    if (withDepth) {
      std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::create(parameters);
      depth->configure(640, 480, 0.001, true, cameras[0], cameras[0], imuToCameras[0], nullptr);
      if (!depthWithoutBitmap) depth->setDepthBitmap(depthBitmap(640, 480), nullptr);
      set->frames[0]->depthFrame = std::move(depth);
    }
    return set;
  }

  odometry::Parameters parameters;
  std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
  std::vector<Eigen::Matrix4d> imuToCameras;
  std::vector<std::shared_ptr<const tracker::Camera>> cameras;
  std::vector<std::uint64_t> cameraList;
};

}  // namespace mapping_test
