/*
 * Presents one key frame's images as public mapping frames and derives aligned depth and
 * undistorted images from them on request. The constructor wraps the tracker's bitmaps without
 * setting any pose; poses must be filled in before getAlignedDepthFrame derives a transform from
 * them. Both getters take their aligner or undistorter from a cache that clones share, so the
 * per-camera preparation can be reused across wrappers.
 */
#include "slam/mapper/frame_set_wrapper.hpp"

#include <memory>
#include <utility>

#include <Eigen/LU>

#include "tracker/image/depth_frame.hpp"
#include "tracker/image/frame.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"
#include "util/matrix_json.hpp"

namespace slam {
namespace {

// The pose keeps its default value. Callers pass a depth scale of -1 for images that hold no
// depth.
std::shared_ptr<quorvex::mapping::Frame> newMappingFrame(
    std::shared_ptr<const quorvex::Camera> camera, std::shared_ptr<const quorvex::Bitmap> image,
    double depthScale) {
  auto frame = std::make_shared<quorvex::mapping::Frame>();
  frame->cameraPose.camera = std::move(camera);
  frame->image = std::move(image);
  frame->depthScale = depthScale;
  return frame;
}

// Duplicates the frame record but shares its image and camera, so a new pose set on the copy
// leaves the source frame as it was. Null stays null.
std::shared_ptr<quorvex::mapping::Frame> copyOf(
    const std::shared_ptr<quorvex::mapping::Frame> &frame) {
  return frame ? std::make_shared<quorvex::mapping::Frame>(*frame) : nullptr;
}

}  // namespace

FrameSetWrapper::FrameSetWrapper(const tracker::FrameSet &frameSet,
                                 std::shared_ptr<const quorvex::Camera> primaryCamera,
                                 std::shared_ptr<const quorvex::Camera> secondaryCamera,
                                 std::shared_ptr<const quorvex::Camera> depthCamera,
                                 bool depthOnPrimary, std::shared_ptr<AlignerCache> alignerCache,
                                 std::shared_ptr<UndistorterCache> undistorterCache,
                                 const KeyFrameMotion &keyFrameMotion)
    : depthOnPrimary_(depthOnPrimary),
      alignerCache_(std::move(alignerCache)),
      undistorterCache_(std::move(undistorterCache)),
      keyFrameMotion_(keyFrameMotion) {
  tracker::FrameSet::FrameList scratch;
  const std::shared_ptr<const util::Bitmap> b0 = frameSet.sharedBitmapAt(0, scratch);
  // The camera is copied here, not moved, because the colour frame below uses the same one.
  if (b0) primaryFrame = newMappingFrame(primaryCamera, b0, -1.0);
  if (std::shared_ptr<const util::Bitmap> c0 = frameSet.colorBitmapAt(0, scratch)) {
    rgbFrame = newMappingFrame(primaryCamera, std::move(c0), -1.0);
  }
  if (const std::shared_ptr<tracker::DepthFrame> depth = frameSet.depthFrame(scratch)) {
    depthFrame =
        newMappingFrame(std::move(depthCamera), depth->getSharedDepthBitmap(), depth->getDepthScale());
  }
  std::shared_ptr<const util::Bitmap> b1 = frameSet.sharedBitmapAt(1, scratch);
  // When index 1 yields the very bitmap of index 0, there is no separate second image and
  // secondaryFrame stays null.
  if (b1 && b1 != b0) secondaryFrame = newMappingFrame(std::move(secondaryCamera), std::move(b1), -1.0);
}

std::shared_ptr<FrameSetWrapper> FrameSetWrapper::clone() const {
  std::shared_ptr<FrameSetWrapper> copy(new FrameSetWrapper());
  copy->depthOnPrimary_ = depthOnPrimary_;
  copy->alignerCache_ = alignerCache_;
  copy->undistorterCache_ = undistorterCache_;
  copy->keyFrameMotion_ = keyFrameMotion_;
  copy->primaryFrame = copyOf(primaryFrame);
  copy->secondaryFrame = copyOf(secondaryFrame);
  // This frame alone is loaded atomically, so another thread may publish it with an atomic store
  // during the clone. The other frames are read plainly and must not be reassigned meanwhile.
  copy->rgbFrame = copyOf(std::atomic_load(&rgbFrame));
  copy->depthFrame = copyOf(depthFrame);
  return copy;
}

std::shared_ptr<quorvex::mapping::Frame> FrameSetWrapper::getAlignedDepthFrame(
    std::shared_ptr<quorvex::mapping::Frame> target) {
  if (!target || !target->image) util::throwError("getAlignedDepthFrame called with null target");
  if (!depthFrame || !depthFrame->image) {
    util::throwError("getAlignedDepthFrame called with null depth frame");
  }
  const quorvex::Bitmap &targetImage = *target->image;
  const quorvex::Bitmap &depthImage = *depthFrame->image;
  // Same camera object and same size mean the depth pixels already line up with the target. The
  // stored frame itself is returned, not a copy, so a caller's change to it shows in this wrapper.
  if (depthOnPrimary_ && target->cameraPose.camera == depthFrame->cameraPose.camera &&
      targetImage.getWidth() == depthImage.getWidth() &&
      targetImage.getHeight() == depthImage.getHeight()) {
    return depthFrame;
  }
  QUORVEX_ASSERT(alignerCache_ != nullptr);
  // The target camera alone is the key, while the transform and sizes are fixed in the aligner.
  // Frames sharing this cache and camera must therefore agree on relative pose and image sizes.
  const std::shared_ptr<const Aligner> aligner =
      alignerCache_->get(target->cameraPose.camera, [&]() {
        Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
        if (!depthOnPrimary_) {
          // Goes from depth camera to the common frame, then into the target camera. With
          // unrotated cameras, depth at x = 0.1 and target at x = 0, the depth point (0, 0, 2)
          // becomes (0.1, 0, 2).
          transform = util::toEigen4(target->cameraPose.pose.asMatrix()).inverse() *
                      util::toEigen4(depthFrame->cameraPose.pose.asMatrix());
        }
        return std::make_shared<const Aligner>(depthFrame->cameraPose.camera, transform,
                                               targetImage.getWidth(), targetImage.getHeight(),
                                               depthImage.getWidth(), depthImage.getHeight());
      });
  return aligner->align(*target, *depthFrame);
}

std::shared_ptr<quorvex::mapping::Frame> FrameSetWrapper::getUndistortedFrame(
    std::shared_ptr<quorvex::mapping::Frame> frame) {
  if (!frame || !frame->image) {
    util::throwError("getUndistortedFrame called with null distortedFrame");
  }
  QUORVEX_ASSERT(undistorterCache_ != nullptr && frame->cameraPose.camera != nullptr);
  const quorvex::Bitmap &image = *frame->image;
  int channels = 0;
  util::Bitmap::DataType dataType = util::Bitmap::DataType::UINT8;
  util::colorFormatLayout(image.getColorFormat(), channels, dataType);
  const int bytesPerChannel = util::dataTypeSize(dataType);
  // The channel width is part of the key because it decides the undistorter's last argument: 8-bit
  // and 16-bit images of one camera and size need separate entries. The channel count is left out,
  // so 8-bit grey and colour images can share one.
  const UndistorterKey key{frame->cameraPose.camera, image.getWidth(), image.getHeight(),
                           bytesPerChannel};
  const std::shared_ptr<const Undistorter> undistorter = undistorterCache_->get(key, [&]() {
    return std::make_shared<const Undistorter>(frame->cameraPose.camera, image.getWidth(),
                                               image.getHeight(), bytesPerChannel == 1);
  });
  // Moved only in this last step, since the key, the builder and the image reference all read
  // through frame before.
  return undistorter->undistort(std::move(frame));
}

}  // namespace slam
