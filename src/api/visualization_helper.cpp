/*
 * Composes camera frames, bitmaps and depth images into one picture and returns it with the
 * rectangle assigned to each input. The helper keeps canvas_ between calls: the pair, frame-set
 * and depth methods set it, visualizeBitmap fills it only when it is empty, and renderTarget
 * copies it out, so one of them has to run first. Bitmap pairs and image-with-depth pairs share
 * composePair, which takes the arrangement from the layout setting. Depth goes through depthTo8Bit
 * before it is expanded to grey colour channels. The other matrices are scratch space, apart from
 * a few whose content carries over to later calls.
 */
#include "api/visualization_helper.hpp"

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "tracker/image/frame.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"
#include "util/util.hpp"

namespace api {

namespace {

// Grid of n frames: (columns, rows), and the cell of frame i.
constexpr int kMaxGridFrames = 9;
// The two grid tables are indexed by n - 1: 5 frames give 3 columns and 2 rows, with one cell left
// black.
constexpr int kGridColumns[kMaxGridFrames] = {1, 2, 2, 2, 3, 3, 3, 3, 3};
constexpr int kGridRows[kMaxGridFrames] = {1, 1, 2, 2, 2, 2, 3, 3, 3};
// Cells do not run row by row: frames 0 to 3 fill the 2x2 block, 4 and 5 the third column, 6 to 8
// the third row. Frame i therefore keeps its cell whatever n is, and that cell lies inside the
// grid for every n above i.
constexpr int kCellColumn[kMaxGridFrames] = {0, 1, 0, 1, 2, 2, 0, 1, 2};
constexpr int kCellRow[kMaxGridFrames] = {0, 0, 1, 1, 0, 1, 2, 2, 2};

// Any 8-bit picture of 1, 3 or 4 channels as BGR.
void toBgr(const cv::Mat &in, cv::Mat &out) {
  cv::Mat eight = in;
  // Scales 16-bit values down: 25600 becomes 100, and 65535 saturates at 255. The result has
  // another depth, so convertTo allocates a new buffer and the input that eight shared until now
  // stays unchanged.
  if (in.depth() != CV_8U) in.convertTo(eight, CV_8U, 1.0 / 256.0);
  switch (eight.channels()) {
    case 1:
      cv::cvtColor(eight, out, cv::COLOR_GRAY2BGR);
      break;
    case 4:
      cv::cvtColor(eight, out, cv::COLOR_BGRA2BGR);
      break;
    case 3:
      eight.copyTo(out);
      break;
    default:
      util::throwError("Cannot visualize an image of %d channels.", eight.channels());
  }
}

class VisualizationHelperImplementation final : public VisualizationHelper {
 public:
  VisualizationHelperImplementation(int width, int height, const odometry::Parameters &parameters)
      : parameters_(parameters), width_(width), height_(height) {
    QUORVEX_ASSERT(width > 0 && height > 0);
  }

  std::unique_ptr<quorvex::Bitmap> renderTarget() override {
    if (canvas_.empty()) {
      util::throwError(
          "The VIDEO visualization render target must not be created before first output from "
          "VIO API.");
    }
    std::unique_ptr<util::Bitmap> bitmap =
        util::Bitmap::create(canvas_.cols, canvas_.rows, canvas_.channels(),
                             util::fromOpenCvDepth(canvas_.depth()));
    // The bitmap was created with the canvas's size, channels and depth, so copyTo can fill its
    // existing buffer; a mismatch would make OpenCV allocate a different one.
    canvas_.copyTo(bitmap->asOpenCvMat());
    return bitmap;
  }

  std::unique_ptr<ComposedVisualization> visualizeBitmap(const BitmapPtr &bitmap) override {
    QUORVEX_ASSERT(bitmap);
    // Gives a first call a black four-channel canvas so that renderTarget works afterwards. An
    // existing canvas is left as it is, and the bitmap's pixels are not drawn on it.
    if (canvas_.empty()) canvas_ = cv::Mat::zeros(bitmap->getHeight(), bitmap->getWidth(), CV_8UC4);
    auto result = std::make_unique<ComposedVisualization>();
    result->placements.push_back({0, 0, width_, height_});
    result->picture = bitmap->asOpenCvMat().clone();
    return result;
  }

  std::unique_ptr<ComposedVisualization> visualizeBitmapPair(const BitmapPtr &first,
                                                             const BitmapPtr &second) override {
    QUORVEX_ASSERT(first && second);
    return composePair(first->asOpenCvMat(), second->asOpenCvMat());
  }

  std::unique_ptr<ComposedVisualization> visualizeFrameSet(
      const tracker::FrameSet &frameSet) override {
    std::vector<const tracker::Frame *> frames;
    // With a configuration and a trackable frame, the frame set chooses what is shown; otherwise
    // all its frames are taken.
    if (frameSet.config && frameSet.hasTrackableFrame()) {
      frameSet.getTrackingFrames(frames);
    } else {
      for (const auto &frame : frameSet.frames) {
        // A null entry holds the slot of an absent frame, so the placements stay in input order.
        frames.push_back(frame && frame->present ? frame.get() : nullptr);
      }
    }
    if (frames.size() > static_cast<std::size_t>(kMaxGridFrames)) {
      util::throwError("Cannot visualize a frame set of %zu frames (at most %d).", frames.size(),
                       kMaxGridFrames);
    }
    auto result = std::make_unique<ComposedVisualization>();
    // Returns with no placements and leaves the canvas alone; going on would index the grid tables
    // at -1.
    if (frames.empty()) return result;

    struct Cell {
      const util::Bitmap *picture = nullptr;
      int width = 0;
      int height = 0;
    };
    std::vector<Cell> cells(frames.size());
    int cellWidth = 0;
    int cellHeight = 0;
    // The first pass only measures, because the cell offsets depend on the largest frame. Frames
    // of 640x480 and 320x240 give 640x480 cells, and the second is placed at x = 640 with its own
    // 320x240 size.
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const tracker::Frame *frame = frames[i];
      if (!frame) continue;
      const util::Bitmap *picture =
          frame->rectifiedBitmap ? frame->rectifiedBitmap.get() : frame->bitmap.get();
      Cell &cell = cells[i];
      if (picture && !picture->empty()) {
        cell.picture = picture;
        cell.width = picture->getWidth();
        cell.height = picture->getHeight();
      } else {
        // A frame without pixels still reserves its declared size; negative values count as 0.
        cell.width = std::max(frame->width, 0);
        cell.height = std::max(frame->height, 0);
      }
      cellWidth = std::max(cellWidth, cell.width);
      cellHeight = std::max(cellHeight, cell.height);
    }

    const int n = static_cast<int>(frames.size());
    cv::Mat picture = cv::Mat::zeros(kGridRows[n - 1] * cellHeight,
                                     kGridColumns[n - 1] * cellWidth, CV_8UC3);
    for (int i = 0; i < n; ++i) {
      const int x = kCellColumn[i] * cellWidth;
      const int y = kCellRow[i] * cellHeight;
      // An absent frame has no size of its own and is given the whole cell.
      if (!frames[i]) {
        result->placements.push_back({x, y, cellWidth, cellHeight});
        continue;
      }
      const Cell &cell = cells[i];
      result->placements.push_back({x, y, cell.width, cell.height});
      if (!cell.picture) continue;
      // This is a view into the picture, not a copy. The writes below land in the picture because
      // size and type already match; otherwise OpenCV would reallocate target and the cell would
      // stay black.
      cv::Mat target = picture(cv::Rect(x, y, cell.width, cell.height));
      const cv::Mat &source = cell.picture->asOpenCvMat();
      if (frames[i]->hasDepth) {
        depthTo8Bit(source, frames[i]->depthScale, depth8_);
        cv::cvtColor(depth8_, target, cv::COLOR_GRAY2BGR);
      } else {
        toBgr(source, colorImage_);
        colorImage_.copyTo(target);
      }
    }
    canvas_ = picture;
    result->picture = picture;
    return result;
  }

  std::unique_ptr<ComposedVisualization> visualizeImageAndDepth(const cv::Mat &image,
                                                                const cv::Mat &depth,
                                                                double depthScale,
                                                                bool aligned) override {
    QUORVEX_ASSERT(parameters_.tracker.useStereo);
    QUORVEX_ASSERT(!image.empty() && !depth.empty());
    cv::Mat colorImage;
    // Equal sizes need no padding. Otherwise both are padded with black to the larger rows and
    // columns, anchored top left, because composePair demands matching edges: a 320x240 depth
    // beside a 640x480 image fills the top left quarter of its cell.
    if (aligned && image.size() == depth.size()) {
      depthTo8Bit(depth, depthScale, depth8_);
      toBgr(image, colorImage);
    } else {
      const int rows = std::max(image.rows, depth.rows);
      const int cols = std::max(image.cols, depth.cols);
      cv::Mat converted;
      depthTo8Bit(depth, depthScale, converted);
      depth8_ = cv::Mat::zeros(rows, cols, CV_8UC1);
      converted.copyTo(depth8_(cv::Rect(0, 0, converted.cols, converted.rows)));
      cv::Mat bgr;
      toBgr(image, bgr);
      colorImage = cv::Mat::zeros(rows, cols, CV_8UC3);
      bgr.copyTo(colorImage(cv::Rect(0, 0, bgr.cols, bgr.rows)));
    }
    // Both halves become four-channel so that their types agree, as composePair requires.
    cv::cvtColor(colorImage, colorImage_, cv::COLOR_BGR2BGRA);
    cv::cvtColor(depth8_, colorDepth_, cv::COLOR_GRAY2BGRA);
    std::unique_ptr<ComposedVisualization> result = composePair(colorImage_, colorDepth_);
    result->placements.resize(2);
    // Aligned depth gets an empty rectangle, though it is still drawn in the picture.
    if (aligned) result->placements[1] = {0, 0, 0, 0};
    return result;
  }

  std::unique_ptr<ComposedVisualization> visualizeDepth(const cv::Mat &depth, double depthScale,
                                                        bool aligned, const BitmapPtr &first,
                                                        const BitmapPtr &second) override {
    const int w = width_;
    const int h = height_;
    // Created once and never painted on; the cell size is fixed for the helper's lifetime.
    if (blank_.empty()) blank_ = cv::Mat::zeros(h, w, CV_8UC3);
    const bool hasDepth = !depth.empty();
    if (hasDepth) {
      if (aligned && depth.cols == w && depth.rows == h) {
        depthTo8Bit(depth, depthScale, depth8_);
      } else {
        if (!croppedDepthCreated_) {
          // Set on the first pass through this branch, cropped or not, so the note is logged at
          // most once per helper.
          croppedDepthCreated_ = true;
          if (depth.cols > w || depth.rows > h) {
            util::logWarn("NOTE: depth image is cropped in visualization");
          }
        }
        // Depth is cropped or padded, never scaled: with 640x480 cells, a 1280x720 depth shows its
        // top left 640x480 part, and a smaller one is surrounded by zeros.
        cv::Mat cropped = cv::Mat::zeros(h, w, depth.type());
        const cv::Rect part(0, 0, std::min(w, depth.cols), std::min(h, depth.rows));
        depth(part).copyTo(cropped(part));
        depthTo8Bit(cropped, depthScale, depth8_);
      }
    }

    auto result = std::make_unique<ComposedVisualization>();
    // The stereo picture has depth on the left and a blank cell on the right. With 640x480 cells
    // it is 1280x480, or 1280x960 when SLAM adds the second row.
    if (hasDepth && parameters_.tracker.useStereo) {
      cv::cvtColor(depth8_, colorDepth_, cv::COLOR_GRAY2BGR);
      result->placements.push_back({0, 0, w, h});
      result->placements.push_back({w, 0, w, h});
      cv::hconcat(colorDepth_, blank_, topRow_);
      if (parameters_.slam.useSlam) {
        if (bottomRow_.empty()) bottomRow_ = cv::Mat::zeros(h, 2 * w, CV_8UC3);
        // Both bitmaps are needed to refresh the row; if either is null, the previous row, black
        // at first, is shown again.
        if (first && second) {
          cellOf(first->asOpenCvMat(), w, h, leftCell_);
          cellOf(second->asOpenCvMat(), w, h, rightCell_);
          cv::hconcat(leftCell_, rightCell_, bottomRow_);
        }
        cv::vconcat(topRow_, bottomRow_, fourPanels_);
        result->placements.push_back({0, h, w, h});
        result->placements.push_back({w, h, w, h});
        canvas_ = fourPanels_.clone();
      } else {
        canvas_ = topRow_.clone();
      }
      // The caller gets its own copy, since later calls may write into the canvas buffer.
      result->picture = canvas_.clone();
      return result;
    }
    if (hasDepth) {
      cv::cvtColor(depth8_, result->picture, cv::COLOR_GRAY2BGR);
    } else {
      result->picture = blank_.clone();
    }
    result->placements.push_back({0, 0, w, h});
    canvas_ = blank_.clone();
    return result;
  }

 private:
  // A bitmap as one BGR cell of w x h (resized when it has another size).
  static void cellOf(const cv::Mat &in, int w, int h, cv::Mat &out) {
    cv::Mat bgr;
    toBgr(in, bgr);
    if (bgr.cols != w || bgr.rows != h) {
      // Stretched to fill the cell without keeping the aspect ratio.
      cv::resize(bgr, out, cv::Size(w, h));
    } else {
      // Sharing the buffer is enough, because toBgr wrote into a fresh local matrix and not into
      // the bitmap.
      out = bgr;
    }
  }

  std::unique_ptr<ComposedVisualization> composePair(const cv::Mat &first, const cv::Mat &second) {
    const int w = width_;
    const int h = height_;
    // Reduces the setting to 0 ... 3, so a layout of 6 acts as 2. The default case below is 3.
    const int mode = util::positiveModulo(parameters_.odometry.visualizationLayout, 4);
    const bool sideBySide = mode == 0 || mode == 2;
    // Joining side by side needs equal rows, stacking needs equal columns, and both need one type.
    // Thus 640x480 and 320x480 fit side by side but not stacked.
    if (first.type() != second.type() ||
        (sideBySide ? first.rows != second.rows : first.cols != second.cols)) {
      util::throwError("Cannot lay out two images of %dx%d and %dx%d pixels (types %d and %d).",
                       first.cols, first.rows, second.cols, second.rows, first.type(),
                       second.type());
    }
    auto result = std::make_unique<ComposedVisualization>();
    // The canvas's buffer is reused when the size fits.
    switch (mode) {
      case 0:
        cv::hconcat(first, second, canvas_);
        result->placements = {{0, 0, w, h}, {w, 0, w, h}};
        break;
      case 1:
        cv::vconcat(second, first, canvas_);
        // The first placement belongs to the first image even where the second is drawn before it.
        // Offsets count in the helper's cells, not in the sizes of the inputs.
        result->placements = {{0, h, w, h}, {0, 0, w, h}};
        break;
      case 2:
        cv::hconcat(second, first, canvas_);
        result->placements = {{w, 0, w, h}, {0, 0, w, h}};
        break;
      default:
        cv::vconcat(first, second, canvas_);
        result->placements = {{0, 0, w, h}, {0, h, w, h}};
        break;
    }
    result->picture = canvas_.clone();
    return result;
  }

  // Held by reference, so the stereo, SLAM and layout settings are read anew in each call that
  // uses them.
  const odometry::Parameters &parameters_;
  const int width_;
  const int height_;
  cv::Mat canvas_;
  // Working matrices, reused between calls.
  cv::Mat depth8_;
  cv::Mat colorImage_;
  cv::Mat colorDepth_;
  cv::Mat blank_;
  cv::Mat topRow_;
  // Keeps its content between calls, unlike the scratch matrices around it.
  cv::Mat bottomRow_;
  cv::Mat leftCell_;
  cv::Mat rightCell_;
  cv::Mat fourPanels_;
  bool croppedDepthCreated_ = false;
};

}  // namespace

void depthTo8Bit(const cv::Mat &depth, double depthScale, cv::Mat &out) {
  // 63.75 is 255 / 4, which spreads 0 to 4 metres over the 8-bit range. With a scale of 0.001,
  // 1600 units are 1.6 m and give 102; 5000 units would give 318.75 and saturate at 255. Zero
  // stays black.
  depth.convertTo(out, CV_8U, depthScale * 63.75);
}

// The implementation class is local to this file, so callers obtain it here. Width and height must
// be positive, as its constructor asserts.
std::unique_ptr<VisualizationHelper> VisualizationHelper::create(
    int width, int height, const odometry::Parameters &parameters) {
  return std::make_unique<VisualizationHelperImplementation>(width, height, parameters);
}

}  // namespace api
