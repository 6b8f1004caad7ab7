/*
 * Delivers the camera frames of a recording by position, either decoded on demand or held in
 * memory. The queued input wraps a Reader in a bounded queue whose fill callback reads one frame
 * and scales it if an output size is set. The preloaded input drives a queued one from frame 0 on,
 * copies each frame into a map and then lets the queued one go. The queue's callback uses the
 * reader and the scratch image, so the queue has to be destroyed before them.
 */
#include "recorder/input/video_input.hpp"

#include <algorithm>
#include <atomic>
#include <map>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "recorder/input/frame_reader.hpp"
#include "util/bitmap.hpp"
#include "util/bounded_input_queue.hpp"
#include "util/interruption.hpp"
#include "util/logging.hpp"
#include "util/util.hpp"

namespace recorder {
namespace {

constexpr int DECODE_AHEAD_FRAMES = 4;
const char *const QUEUE_NAME = "videoInput";

class QueuedVideoInput : public VideoInput {
 public:
  // The colour format is asked once, before a queue exists, so that colorFormat need not touch the
  // reader while a worker decodes.
  explicit QueuedVideoInput(const VideoInputOptions &options) : options(options) {
    reader = createReader(options);
    int format = 0;
    if (!reader->colorFormat(format) || format == 0) {
      util::logWarn("Failed to probe color format.");
      format = 0;
    }
    probedColorFormat = format;
    resetQueue();
  }

  ~QueuedVideoInput() override {
    // No fill job may outlive what it uses.
    queue.reset();
  }

  void resolution(int &width, int &height) override { reader->resolution(width, height); }

  bool fps(double &value) override { return reader->fps(value); }

  bool colorFormat(int &value) override {
    value = probedColorFormat;
    return probedColorFormat != 0;
  }

  std::shared_ptr<util::Bitmap> getFrame(int position) override {
    // Callers test the frame's size, not the pointer: a passed position is
    // an empty frame, like one past the end.
    if (position < nextPosition) return std::shared_ptr<util::Bitmap>(util::Bitmap::createEmpty());
    // With nextPosition 3, asking for 5 drops frames 3 and 4, returns 5 and leaves 6; asking for 4
    // afterwards gives an empty frame.
    for (; nextPosition < position; ++nextPosition) {
      std::shared_ptr<util::Bitmap> skipped = queue->next();
      if (isEmpty(skipped)) return skipped;
    }
    ++nextPosition;
    return queue->next();
  }

  void setOutputSize(int width, int height) override {
    targetWidth = width;
    targetHeight = height;
  }

  void preload() override {}

  void restart() override {
    // The queue goes first because its fill job uses the reader. A Reader cannot rewind, so a new
    // one opens the source again; the output size stays set.
    queue.reset();
    reader.reset();
    reader = createReader(options);
    resetQueue();
    nextPosition = 0;
  }

 private:
  static bool isEmpty(const std::shared_ptr<util::Bitmap> &frame) {
    return !frame || (frame->getWidth() == 0 && frame->getHeight() == 0);
  }

  void resetQueue() {
    queue = std::make_unique<util::BoundedInputQueue<util::Bitmap>>(
        options.decodeAhead ? DECODE_AHEAD_FRAMES : 0,
        [this](util::Bitmap &bitmap) { return fill(bitmap); }, QUEUE_NAME,
        [] { return util::Bitmap::createEmpty(); }, [](util::Bitmap &bitmap) { bitmap.clear(); });
  }

  // Runs on the queue's worker (or the caller without decode-ahead).
  bool fill(util::Bitmap &bitmap) {
    const int width = targetWidth;
    const int height = targetHeight;
    // Without an output size the reader decodes straight into the bitmap, else by way of
    // `scratch`.
    if (width < 1) return reader->read(bitmap.asOpenCvMat());
    if (!reader->read(scratch)) return false;
    // Cubic interpolation blends neighbours: between 16-bit samples of 1000 and 3000 it would
    // produce values that no pixel had. Nearest neighbour keeps source values.
    const int interpolation = scratch.depth() == CV_16U ? cv::INTER_NEAREST : cv::INTER_CUBIC;
    cv::resize(scratch, bitmap.asOpenCvMat(), cv::Size(width, std::max(1, height)), 0, 0,
               interpolation);
    return true;
  }

  const VideoInputOptions options;
  std::unique_ptr<Reader> reader;
  cv::Mat scratch;
  // Atomic, since setOutputSize runs on the caller's thread while fill may run on the worker.
  std::atomic<int> targetWidth{-1};
  std::atomic<int> targetHeight{-1};
  int probedColorFormat = 0;
  std::unique_ptr<util::BoundedInputQueue<util::Bitmap>> queue;
  // Position of the frame the queue delivers next.
  int nextPosition = 0;
};

// Size, rate and format are copied in the constructor because preload drops the inner input, after
// which the map is the sole source. getFrame throws for an index that is not in the map, so
// preload must come first.
class PreloadedVideoInput : public VideoInput {
 public:
  explicit PreloadedVideoInput(const VideoInputOptions &options)
      : frameLimit(options.preloadFrameLimit) {
    VideoInputOptions innerOptions = options;
    innerOptions.decodeAhead = false;
    inner = std::make_unique<QueuedVideoInput>(innerOptions);
    inner->resolution(width, height);
    fpsKnown = inner->fps(framesPerSecond);
    formatKnown = inner->colorFormat(format);
  }

  void resolution(int &w, int &h) override {
    w = width;
    h = height;
  }

  bool fps(double &value) override {
    value = framesPerSecond;
    return fpsKnown;
  }

  bool colorFormat(int &value) override {
    value = format;
    return formatKnown;
  }

  std::shared_ptr<util::Bitmap> getFrame(int frameIndex) override {
    const auto found = frames.find(frameIndex);
    if (found == frames.end()) {
      util::throwError("Frame %d missing from preloaded video input", frameIndex);
    }
    return found->second;
  }

  void setOutputSize(int w, int h) override {
    if (inner) inner->setOutputSize(w, h);
  }

  // Frames 0 to the limit (limit + 1 frames), or all below a limit of 1.
  void preload() override {
    if (!inner) return;
    for (int i = 0; frameLimit < 1 || i <= frameLimit; ++i) {
      // A long step of the build: the caller may be interrupted meanwhile.
      util::checkInterruption();
      const std::shared_ptr<util::Bitmap> frame = inner->getFrame(i);
      if (!frame || frame->getWidth() == 0 || frame->getHeight() == 0) break;
      // The inner input reuses its buffers: keep a copy of its own.
      cv::Mat copy = frame->asOpenCvMat().clone();
      frames[i] = std::shared_ptr<util::Bitmap>(util::Bitmap::createReference(copy));
    }
    // Lets go of the decoder; later calls to preload or setOutputSize then do nothing.
    inner.reset();
  }

  void restart() override {}

 private:
  std::unique_ptr<QueuedVideoInput> inner;
  std::map<int, std::shared_ptr<util::Bitmap>> frames;
  int width = 0;
  int height = 0;
  double framesPerSecond = 0.0;
  bool fpsKnown = false;
  int format = 0;
  bool formatKnown = false;
  const int frameLimit;
};

}  // namespace

VideoInput::~VideoInput() = default;

std::unique_ptr<VideoInput> createVideoInput(const VideoInputOptions &options) {
  if (options.preload) return std::make_unique<PreloadedVideoInput>(options);
  return std::make_unique<QueuedVideoInput>(options);
}

std::string openFrameFolderInput(const std::string &folder, int cameraIndex, bool &isFrameFolder) {
  isFrameFolder = false;
  if (cameraIndex < 0) return "";
  const std::string base =
      folder + "/data" + (cameraIndex == 0 ? std::string() : std::to_string(cameraIndex + 1));
  // The order decides when several exist. For cameraIndex 1 the candidates are data2.ts to
  // data2.bin, then frames2; for 0 they are data.ts to data.bin, then frames1.
  for (const char *extension : {"ts", "mov", "avi", "mp4", "mkv", "bin"}) {
    const std::string path = base + "." + extension;
    if (util::fileExists(path)) return path;
  }
  const std::string frames = util::formatString("%s/frames%d", folder.c_str(), cameraIndex + 1);
  if (util::fileExists(util::formatString("%s/%08d.png", frames.c_str(), 0))) {
    isFrameFolder = true;
    return frames;
  }
  return "";
}

}  // namespace recorder
