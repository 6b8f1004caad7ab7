// The frame-set views of the mapping output (FrameSet::bitmapAt and friends).
#include <memory>
#include <stdexcept>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tracker/image/depth_frame.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/image.hpp"
#include "util/bitmap.hpp"

namespace tracker {
namespace {

// Image i of the pair form; null when absent. Index above 1: out of range.
const Image *pairImage(const FrameSet &set, std::size_t i) {
  if (i > 1) throw std::out_of_range("frame set image index");
  return set.images[i].get();
}

// Leaves the tracking list in the caller's scratch vector and throws std::out_of_range for a
// position past its end. The callers also allow for a null element.
const Frame *trackingFrameAt(const FrameSet &set, std::size_t i, FrameSet::FrameList &scratch) {
  set.getTrackingFrames(scratch);
  return scratch.at(i);
}

}  // namespace

// The first image decides the form: with it set, the index selects one of the image pair,
// otherwise a tracking frame. The returned pointer does not own the bitmap, so the image or frame
// must outlive its use.
const util::Bitmap *FrameSet::bitmapAt(std::size_t i, FrameList &scratch) const {
  if (images[0]) {
    const Image *image = pairImage(*this, i);
    return image != nullptr && image->hasBitmap() ? &image->getBitmap() : nullptr;
  }
  const Frame *frame = trackingFrameAt(*this, i, scratch);
  return frame != nullptr ? frame->bitmap.get() : nullptr;
}

// An absent second image throws here, whereas bitmapAt answers null for it.
std::shared_ptr<const Camera> FrameSet::cameraAt(std::size_t i, FrameList &scratch) const {
  if (images[0]) {
    const Image *image = pairImage(*this, i);
    if (image == nullptr) throw std::out_of_range("frame set image index");
    return image->getCamera();
  }
  const Frame *frame = trackingFrameAt(*this, i, scratch);
  return frame != nullptr ? frame->camera : nullptr;
}

// Sources are tried in a fixed order: the first image, the equal-size pair, the different-size
// pair, then the first tracking frame. Element 1 of a pair is its depth side. Without images or a
// pair, an empty tracking list throws.
std::shared_ptr<DepthFrame> FrameSet::depthFrame(FrameList &scratch) const {
  if (images[0]) return images[0]->getDepthFrame();
  if (hasSecondFramePair()) return getSecondFramePair()[1]->depthFrame;
  if (hasFirstFramePair()) return getFirstFramePair()[1]->depthFrame;
  const Frame *frame = trackingFrameAt(*this, 0, scratch);
  return frame != nullptr ? frame->depthFrame : nullptr;
}

std::size_t FrameSet::frameCount(FrameList &scratch) const {
  if (images[0]) return images[1] ? 2 : 1;
  getTrackingFrames(scratch);
  return scratch.size();
}

// The limit of two applies to tracking frames as well, so index 2 throws even when a third one
// exists. In image form, null means either an absent image or one that is not a CpuImage.
const cv::Mat *FrameSet::imageMatAt(std::size_t i, FrameList &scratch) const {
  if (i > 1) throw std::out_of_range("frame set image index");
  if (images[0]) {
    const auto *image = dynamic_cast<const CpuImage *>(images[i].get());
    return image != nullptr ? &image->getMat() : nullptr;
  }
  const Frame *frame = trackingFrameAt(*this, i, scratch);
  return frame != nullptr && frame->bitmap ? &frame->bitmap->asOpenCvMat() : nullptr;
}

// In frame form an index past the end gives an empty pointer instead of throwing; in image form an
// index above 1 still throws. hasBitmap is asked first because the base getSharedBitmap fails for
// images without one.
std::shared_ptr<const util::Bitmap> FrameSet::sharedBitmapAt(std::size_t i,
                                                             FrameList &scratch) const {
  if (images[0]) {
    const Image *image = pairImage(*this, i);
    return image != nullptr && image->hasBitmap() ? image->getSharedBitmap() : nullptr;
  }
  getTrackingFrames(scratch);
  if (i >= scratch.size() || scratch[i] == nullptr) return nullptr;
  return scratch[i]->bitmap;
}

// In image form the attached colour copy is returned as it is, possibly empty, with no fallback to
// the grey bitmap. Frame form does fall back to the tracked bitmap.
std::shared_ptr<const util::Bitmap> FrameSet::colorBitmapAt(std::size_t i,
                                                            FrameList &scratch) const {
  if (images[0]) {
    const Image *image = pairImage(*this, i);
    return image != nullptr ? image->getColorBitmap() : nullptr;
  }
  const Frame *frame = trackingFrameAt(*this, i, scratch);
  if (frame == nullptr) return nullptr;
  // The API keeps the colour copy of a frame whose bitmap it turned grey here.
  return frame->rectifiedBitmap ? frame->rectifiedBitmap : frame->bitmap;
}

// A colour/depth pair counts as depth by itself, without looking at its depth frame; only the last
// case tests the pointer.
bool FrameSet::hasDepth(FrameList &scratch) const {
  if (images[0]) return images[0]->hasDepth();
  if (hasSecondFramePair() || hasFirstFramePair()) return true;
  const Frame *frame = trackingFrameAt(*this, 0, scratch);
  return frame != nullptr && frame->depthFrame != nullptr;
}

}  // namespace tracker
