// Debug pictures of camera frames, bitmaps and depth images: the helper lays
// images out on one picture, records where each landed, turns depth into an
// 8-bit picture (4 metres and farther are 255) and keeps the latest canvas
// as its render target.
//
// Not thread-safe: one caller at a time (the frame thread, or the application
// that asked the internal API object for it). The helper keeps a reference to
// the parameter block, which must outlive it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "odometry/visual/frame_visualization.hpp"
#include "quorvex/bitmap.hpp"

namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}
namespace util {
class Bitmap;
}

namespace api {

// x, y, width, height in pixels of the picture.
using Placement = std::array<std::int32_t, 4>;

// A frame visualization with its composed picture: one placement per input
// image, in input order.
struct ComposedVisualization : odometry::FrameVisualization {
  cv::Mat picture;
  std::vector<Placement> placements;
};

class FrameVisualizationVisualizer {
 public:
  virtual ~FrameVisualizationVisualizer() = default;
  // A copy of the canvas; refused before anything was composed.
  virtual std::unique_ptr<quorvex::Bitmap> renderTarget() = 0;
};

class VisualizationHelper : public FrameVisualizationVisualizer {
 public:
  using BitmapPtr = std::shared_ptr<const util::Bitmap>;

  // The picture is a copy of the bitmap, placed in one cell.
  virtual std::unique_ptr<ComposedVisualization> visualizeBitmap(const BitmapPtr &bitmap) = 0;
  // Two cells arranged by the layout setting (visualizationLayout, modulo 4):
  // 0 first left of second, 1 second above first, 2 second left of first,
  // 3 first above second. Both bitmaps need one pixel type and must line up.
  virtual std::unique_ptr<ComposedVisualization> visualizeBitmapPair(const BitmapPtr &first,
                                                                     const BitmapPtr &second) = 0;
  // Up to 9 frames on a grid (1x1, 2x1, 2x2, 3x2 or 3x3 cells of the largest
  // frame size), 8-bit BGR; an absent frame leaves its cell black. More than
  // 9 frames are refused.
  virtual std::unique_ptr<ComposedVisualization> visualizeFrameSet(
      const tracker::FrameSet &frameSet) = 0;
  // The image and its depth as a pair (depth in metres: depth units x scale).
  // Needs the tracker's stereo switch and two non-empty matrices.
  virtual std::unique_ptr<ComposedVisualization> visualizeImageAndDepth(const cv::Mat &image,
                                                                        const cv::Mat &depth,
                                                                        double depthScale,
                                                                        bool aligned) = 0;
  // The depth beside a blank cell; with SLAM a second row shows the two
  // bitmaps (each may be null: the row then keeps what it showed last).
  virtual std::unique_ptr<ComposedVisualization> visualizeDepth(const cv::Mat &depth,
                                                                double depthScale, bool aligned,
                                                                const BitmapPtr &first,
                                                                const BitmapPtr &second) = 0;

  // Cells of width x height pixels.
  static std::unique_ptr<VisualizationHelper> create(int width, int height,
                                                     const odometry::Parameters &parameters);
};

// Depth units to 8 bits: depth x scale x 63.75, saturating (4 m -> 255).
void depthTo8Bit(const cv::Mat &depth, double depthScale, cv::Mat &out);

}  // namespace api
