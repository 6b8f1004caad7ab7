/*
 * Turns a frame set into a single line of text. One pass settles the size to show, then each frame
 * and each image contributes an entry whose details are collected in a list and joined with
 * commas, and the entries are joined in the same way. The set is only read, and null frames or
 * images in it are tolerated.
 */
#include "odometry/control/frame_set_description.hpp"

#include <memory>
#include <vector>

#include "tracker/image/frame.hpp"
#include "tracker/image/image.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace odometry {
namespace {

// Width and height of a frame: its bitmap's, else the size it was given.
bool frameSize(const tracker::Frame &frame, int &width, int &height) {
  if (frame.bitmap) {
    width = frame.bitmap->getWidth();
    height = frame.bitmap->getHeight();
    return true;
  }
  if (frame.width > 0 && frame.height > 0) {
    width = frame.width;
    height = frame.height;
    return true;
  }
  return false;
}

// Adds nothing for a count of zero, so empty feature lists go unmentioned.
void appendCount(std::vector<std::string> &parts, std::size_t count, const char *what) {
  if (count > 0) parts.push_back(util::formatString("%zu %s", count, what));
}

std::string joined(const std::vector<std::string> &parts) {
  std::string text;
  for (const std::string &part : parts) {
    if (!text.empty()) text += ", ";
    text += part;
  }
  return text;
}

}  // namespace

std::string describeFrameSet(std::size_t count, const tracker::FrameSet &frameSet) {
  int width = -1, height = -1;
  bool sized = false;
  // Stops at the first frame with a known size. frameSize leaves both values untouched when it
  // fails, so the -1 defaults survive a search without a hit.
  for (const std::unique_ptr<tracker::Frame> &frame : frameSet.frames) {
    if (frame && frameSize(*frame, width, height)) {
      sized = true;
      break;
    }
  }
  for (const std::shared_ptr<tracker::Image> &image : frameSet.images) {
    if (sized) break;
    if (!image) continue;
    width = static_cast<int>(image->width);
    height = static_cast<int>(image->height);
    sized = true;
  }

  std::vector<std::string> entries;
  for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
    const tracker::Frame *frame = frameSet.frames[i].get();
    // A frame object that exists but is not marked present is also listed as missing; the size
    // search above does not look at that mark.
    if (!frame || !frame->present) {
      entries.push_back(util::formatString("frame %zu missing", i));
      continue;
    }
    std::vector<std::string> parts;
    if (frame->camera) parts.emplace_back("camera");
    if (frame->bitmap) {
      parts.push_back(util::formatString("bitmap %dx%d", frame->bitmap->getWidth(),
                                         frame->bitmap->getHeight()));
    }
    if (frame->hasDepth || frame->depthFrame) parts.emplace_back("depth");
    if (frame->rectifiedBitmap) parts.emplace_back("rectified");
    appendCount(parts, frame->features.size(), "features");
    appendCount(parts, frame->orbFeatures.size(), "ORB features");
    appendCount(parts, frame->freakFeatures.size(), "FREAK features");
    // A frame with a camera, a bitmap and 200 features reads "frame 0 [camera, bitmap 640x480, 200
    // features]"; one without details is just "frame 0", without brackets.
    entries.push_back(parts.empty()
                          ? util::formatString("frame %zu", i)
                          : util::formatString("frame %zu [%s]", i, joined(parts).c_str()));
  }
  for (std::size_t k = 0; k < frameSet.images.size(); ++k) {
    const tracker::Image *image = frameSet.images[k].get();
    // Null images leave no entry, but k still counts them, so the printed numbers match positions
    // in the set.
    if (!image) continue;
    std::vector<std::string> parts;
    parts.push_back(util::formatString("%ux%u", image->width, image->height));
    if (image->hasBitmap()) parts.emplace_back("bitmap");
    if (image->hasDepth()) parts.emplace_back("depth");
    if (image->isPreTracked()) parts.emplace_back("pre-tracked");
    entries.push_back(util::formatString("undistorted image %zu [%s]", k, joined(parts).c_str()));
  }
  std::string text = util::formatString("Frame %zu (%dx%d): ", count, width, height);
  text += entries.empty() ? std::string("no frames") : joined(entries);
  text += "\n";
  return text;
}

}  // namespace odometry
