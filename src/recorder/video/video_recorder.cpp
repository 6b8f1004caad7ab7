/*
 * Writes camera and depth images to video files, one per camera index, either through ffmpeg or as
 * raw binary. The public recordXxx calls give each image a camera index and a depth flag and end
 * in the virtual record. That opens a stream on the first frame of an index, holds later frames to
 * the same layout and passes them to the stream's pipe. Both recorders keep their open streams in
 * a map and the first failure of closed ones in `ended`, so failure() still answers after close().
 * Settings are built from the parameters once, then turned into pipe options for each new stream.
 */
#include "recorder/video/video_recorder.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>

#include "parameters/parameters.hpp"
#include "recorder/recording_folder.hpp"
#include "recorder/video/binary_recording_pipe.hpp"
#include "recorder/video/ffmpeg_recording_pipe.hpp"
#include "util/logging.hpp"

namespace recorder {
namespace {

// Colour format values of quorvex::ColorFormat.
enum Format : int {
  GRAY = 1,
  RGB = 2,
  RGBA = 3,
  BGR = 5,
  BGRA = 6,
  GRAY16 = 7,
  YUYV = 10,
};

// The layout of a stream's first frame, which every later frame must share.
struct StreamLayout {
  int width = 0;
  int height = 0;
  int format = 0;
  // Effective bytes from row to row, never the raw argument: a 640 pixel RGB frame given with
  // stride 0 and one given with stride 1920 both store 1920 and so match.
  size_t rowStride = 0;
  // Set at the first warning, so a camera that keeps sending a different size does not fill the
  // log.
  bool mismatchReported = false;
};

// A stride of 0 or less means packed rows. Widening before the multiplication keeps the product
// out of int range limits. Width 640 with 3 bytes gives 1920 for stride 0 and 2048 for stride
// 2048.
size_t rowStrideOf(int width, int bytesPerPixel, int stride) {
  const size_t packed = static_cast<size_t>(width) * static_cast<size_t>(bytesPerPixel);
  return stride > 0 ? static_cast<size_t>(stride) : packed;
}

// Refuses frames that the stream's pipe could not take safely: a stride
// shorter than a row would make the pipe read past the caller's image.
StreamLayout firstFrameLayout(int width, int height, int format, int bytesPerPixel, int stride) {
  // Must come before the casts below, which would turn a negative width into a huge unsigned
  // value.
  if (width <= 0 || height <= 0)
    util::throwError("Invalid recorder frame size %dx%d", width, height);
  const size_t packed = static_cast<size_t>(width) * static_cast<size_t>(bytesPerPixel);
  // For 640 RGB pixels a stride of 1919 is refused and 1920 passes. A format of unknown size
  // arrives with 0 bytes per pixel, which makes `packed` 0, so this check does not catch it.
  if (stride > 0 && static_cast<size_t>(stride) < packed) {
    util::throwError("Recording row stride %d is shorter than a row of %zu bytes", stride, packed);
  }
  return StreamLayout{width, height, format, rowStrideOf(width, bytesPerPixel, stride), false};
}

// True when the frame matches its stream's first frame; reports the first
// mismatch of the stream.
bool matchesStream(StreamLayout &layout, int cameraIndex, int width, int height, int format,
                   int bytesPerPixel, int stride) {
  // Strides are compared after normalising, so switching between an explicit packed stride and 0
  // is no mismatch. The format is compared as well because two formats can share a row size, such
  // as RGB and BGR.
  if (layout.width == width && layout.height == height && layout.format == format &&
      layout.rowStride == rowStrideOf(width, bytesPerPixel, stride)) {
    return true;
  }
  if (!layout.mismatchReported) {
    layout.mismatchReported = true;
    util::logWarn(
        "Camera %d frame %dx%d (format %d, stride %d) differs from the first frame of its video "
        "%dx%d (format %d, stride %zu) and is not recorded.",
        cameraIndex, width, height, format, stride, layout.width, layout.height, layout.format,
        layout.rowStride);
  }
  return false;
}

// Bytes per pixel of a format both recorder kinds know; 0 for others.
int bytesPerPixelOf(int format) {
  switch (format) {
    case GRAY:
      return 1;
    case RGB:
    case BGR:
      return 3;
    case RGBA:
    case BGRA:
      return 4;
    case GRAY16:
    // Two YUYV pixels share four bytes, so this is an average per pixel that still gives the right
    // row size for even widths.
    case YUYV:
      return 2;
    default:
      return 0;
  }
}

// Maps a file extension to ffmpeg's name for the container. An unknown extension only warns and
// gives an empty name, which the pipe's options read as "mpegts" when the write buffer is used.
// The warning repeats for each stream opened.
std::string containerOf(const std::string &extension) {
  if (extension == "ts") return "mpegts";
  if (extension == "mkv") return "matroska";
  if (extension == "h264") return "h264";
  if (extension == "mp4") return "mp4";
  util::logWarn("Unregonized video container '%s', video may not be recorded correctly",
                extension.c_str());
  return "";
}

// The first failure of a recorder's open streams and of those it closed.
template <typename Streams>
std::optional<WriteFailure> firstFailure(const Streams &streams,
                                         const std::optional<WriteFailure> &ended) {
  // Starting from `ended` keeps failures of streams that have already left the map. Entries are
  // added only once their pipe exists, so the pointer needs no check.
  std::optional<WriteFailure> first = ended;
  for (const auto &entry : streams) first = earlierFailure(first, entry.second.pipe->failure());
  return first;
}

// Closes the streams, newest first, keeping the first failure in `ended`.
template <typename Streams>
void closeStreams(Streams &streams, std::optional<WriteFailure> &ended) {
  while (!streams.empty()) {
    // The map is sorted by key, so the last entry is the one with the highest camera index,
    // whatever order the streams were opened in.
    const auto last = std::prev(streams.end());
    last->second.pipe->close();
    // Asked after close, since ending the encoder can itself reveal a failure, and before erase,
    // which destroys the pipe. Once the map is empty, another close does nothing.
    ended = earlierFailure(ended, last->second.pipe->failure());
    streams.erase(last);
  }
}

class FfmpegRecorderImpl : public VideoRecorder {
 public:
  FfmpegRecorderImpl(const std::string &folder, const VideoRecordingSettings &settings,
                     bool depthOnly, FfmpegPipeFactory factory)
      : folder(folder), settings(settings), depthOnly(depthOnly), factory(std::move(factory)) {}

  // A failure found by this close can no longer be asked for; a caller that needs it has to call
  // close() and then failure() before destroying the recorder.
  ~FfmpegRecorderImpl() override { close(); }

  std::optional<WriteFailure> failure() const override { return firstFailure(streams, ended); }

  void close() override { closeStreams(streams, ended); }

  bool record(int width, int height, const uint8_t *data, int format, bool isDepth, double fps,
              int cameraIndex, int stride) override {
    // Tested before the depth-only rule, so a null colour image gives false even where a valid one
    // would be skipped.
    if (data == nullptr) return false;
    // A colour frame left out on purpose counts as success, and no stream or file is created for
    // it.
    if (depthOnly && !isDepth) return true;
    auto found = streams.find(cameraIndex);
    if (found == streams.end()) {
      Stream stream;
      // The layout check and ffmpegStreamOptions both run before the factory, so a bad size,
      // stride or format raises its error before an encoder is started. An unknown format passes
      // here and is refused by ffmpegStreamOptions.
      stream.layout = firstFrameLayout(width, height, format, bytesPerPixelOf(format), stride);
      stream.pipe = factory(ffmpegStreamOptions(
          settings, width, height, stride, format, isDepth, fps,
          videoFileName(folder + "/data", cameraIndex, settings.recordingVideoExtension)));
      // Inserted only when complete: if any step above throws, the map stays unchanged and the
      // next frame of this camera tries again from the start.
      found = streams.emplace(cameraIndex, std::move(stream)).first;
    } else if (!matchesStream(found->second.layout, cameraIndex, width, height, format,
                              bytesPerPixelOf(format), stride)) {
      return false;
    }
    double fullest = 0.0;
    // The fullest buffer of all streams decides, not only this camera's. With a threshold of 0.9,
    // camera 0 is refused while camera 1 stands at 0.95. A level of exactly 0.9 still records, and
    // streams without a write buffer count as 0.
    for (const auto &entry : streams) fullest = std::max(fullest, entry.second.pipe->bufferUsage());
    if (fullest > settings.ffmpegWriteBufferFullThreshold) {
      util::logWarn(
          "ffmpegWriteBuffer is full, camera frame will not be recorded. For troubleshooting "
          "steps, refer to the user manual.");
      return false;
    }
    // A frame the encoder did not take is reported, so the log never claims
    // frames the video lacks.
    return found->second.pipe->writeFrame(data);
  }

 private:
  struct Stream {
    StreamLayout layout;
    std::unique_ptr<FfmpegRecordingPipe> pipe;
  };

  const std::string folder;
  const VideoRecordingSettings settings;
  const bool depthOnly;
  const FfmpegPipeFactory factory;
  // Keyed by camera index; each entry owns its pipe, so erasing it destroys the pipe.
  std::map<int, Stream> streams;
  // Of the streams closed.
  std::optional<WriteFailure> ended;
};

// Follows the same path as the ffmpeg recorder but has no fill level to check, accepts fewer
// formats and works out the pixel size itself when a stream opens.
class BinaryRecorderImpl : public VideoRecorder {
 public:
  BinaryRecorderImpl(const std::string &folder, bool depthOnly)
      : depthOnly(depthOnly), folder(folder) {}

  ~BinaryRecorderImpl() override { close(); }

  std::optional<WriteFailure> failure() const override { return firstFailure(streams, ended); }

  void close() override { closeStreams(streams, ended); }

  bool record(int width, int height, const uint8_t *data, int format, bool isDepth, double fps,
              int cameraIndex, int stride) override {
    if (data == nullptr) return false;
    if (depthOnly && !isDepth) return true;
    auto found = streams.find(cameraIndex);
    if (found == streams.end()) {
      const char *pixelFormat = nullptr;
      int bytesPerPixel = 0;
      // Goes first so that an unsupported format throws before any file is created. The depth flag
      // matters here: GRAY16 is accepted only for depth, RGB and RGBA only for colour.
      pixelFormatOf(format, isDepth, pixelFormat, bytesPerPixel);
      Stream stream;
      stream.layout = firstFrameLayout(width, height, format, bytesPerPixel, stride);
      // Kept for the stride comparison of later frames. If a later frame has another format,
      // matchesStream already fails on the format, so the stale size is never used for it.
      stream.bytesPerPixel = bytesPerPixel;
      stream.pipe = createBinaryRecordingPipe(
          videoFileName(folder + "/data", cameraIndex, "bin"), pixelFormat,
          static_cast<uint64_t>(width), static_cast<uint64_t>(height),
          static_cast<uint64_t>(bytesPerPixel), truncatedFps(fps), stride);
      found = streams.emplace(cameraIndex, std::move(stream)).first;
    } else if (!matchesStream(found->second.layout, cameraIndex, width, height, format,
                              found->second.bytesPerPixel, stride)) {
      return false;
    }
    return found->second.pipe->writeFrame(data);
  }

 private:
  struct Stream {
    StreamLayout layout;
    int bytesPerPixel = 0;
    std::unique_ptr<BinaryRecordingPipe> pipe;
  };

  // Sets both outputs on each accepted format and throws otherwise, so the caller never goes on
  // with the null name it passed in.
  static void pixelFormatOf(int format, bool isDepth, const char *&name, int &bytesPerPixel) {
    if (isDepth) {
      if (format == GRAY) {
        name = "gray";
        bytesPerPixel = 1;
      } else if (format == GRAY16) {
        name = "gray16le";
        bytesPerPixel = 2;
      } else {
        util::throwError("Unsupported recorder depth format %d", format);
      }
      return;
    }
    if (format == GRAY) {
      name = "gray";
      bytesPerPixel = 1;
    } else if (format == RGB) {
      name = "rgb24";
      bytesPerPixel = 3;
    } else if (format == RGBA) {
      name = "rgba";
      bytesPerPixel = 4;
    } else {
      util::throwError("Unsupported recorder color format %d", format);
    }
  }

  // The sidecar states a whole rate; a rate that is no number states 0.
  static int truncatedFps(double fps) {
    // Converting NaN, an infinity or a value beyond int to int is undefined behaviour, so these
    // are caught before the cast. Otherwise the fraction is cut off: 29.97 becomes 29 and 0.5
    // becomes 0.
    if (!std::isfinite(fps) ||
        std::fabs(fps) >= static_cast<double>(std::numeric_limits<int>::max())) {
      return 0;
    }
    return static_cast<int>(fps);
  }

  const bool depthOnly;
  const std::string folder;
  std::map<int, Stream> streams;
  // Of the streams closed.
  std::optional<WriteFailure> ended;
};

}  // namespace

VideoRecorder::~VideoRecorder() = default;

// Camera index 0 and stride 0, so the rows must be packed. The other recordXxx helpers pass stride
// 0 too; only record itself takes padded rows.
bool VideoRecorder::recordMono(int width, int height, const uint8_t *data, int format, double fps) {
  return record(width, height, data, format, false, fps, 0, 0);
}

// Left is camera 0 and right is camera 1. The right image is tried even when the left one returned
// false, so the two files can end up with different frame counts.
std::array<bool, 2> VideoRecorder::recordStereo(int width, int height, const uint8_t *left,
                                                const uint8_t *right, int format, double fps) {
  const bool leftRecorded = record(width, height, left, format, false, fps, 0, 0);
  const bool rightRecorded = record(width, height, right, format, false, fps, 1, 0);
  return {leftRecorded, rightRecorded};
}

// Depth is camera 0, left 1 and right 2, matching the positions in the result. An absent depth or
// right image, or image format 0, leaves its entry true, because nothing was asked for. A null
// left image with a nonzero format reports false.
std::array<bool, 3> VideoRecorder::recordStereoDepth(int width, int height, int depthWidth,
                                                     int depthHeight, const uint8_t *depth,
                                                     int depthFormat, const uint8_t *left,
                                                     const uint8_t *right, int imageFormat,
                                                     double fps) {
  std::array<bool, 3> result = {true, true, true};
  if (depth != nullptr)
    result[0] = record(depthWidth, depthHeight, depth, depthFormat, true, fps, 0, 0);
  if (imageFormat != 0) {
    result[1] = record(width, height, left, imageFormat, false, fps, 1, 0);
    if (right != nullptr) result[2] = record(width, height, right, imageFormat, false, fps, 2, 0);
  }
  return result;
}

std::array<bool, 2> VideoRecorder::recordRGBD(int width, int height, int depthWidth,
                                              int depthHeight, const uint8_t *color,
                                              const uint8_t *depth, int colorFormat,
                                              int depthFormat, double fps) {
  // Unlike recordStereoDepth, an absent image reports false here. Colour is camera 0 and depth
  // camera 1, although depth is recorded first.
  std::array<bool, 2> result = {color != nullptr, depth != nullptr};
  if (depth != nullptr)
    result[1] = record(depthWidth, depthHeight, depth, depthFormat, true, fps, 1, 0);
  if (color != nullptr) result[0] = record(width, height, color, colorFormat, false, fps, 0, 0);
  return result;
}

// Passes the depth flag, so these frames are kept in depth-only mode. The caller picks the index
// and must not share it with an image of another layout, which would be refused as a mismatch.
bool VideoRecorder::recordDepth(int width, int height, const uint8_t *data, int format,
                                int cameraIndex, double fps) {
  return record(width, height, data, format, true, fps, cameraIndex, 0);
}

std::array<bool, 6> VideoRecorder::recordDualStereoDepth(
    int width, int height, int depthWidth, int depthHeight, const uint8_t *depth1,
    const uint8_t *depth2, int depthFormat, const uint8_t *left1, const uint8_t *right1,
    const uint8_t *left2, const uint8_t *right2, int imageFormat, double fps) {
  // The first device takes cameras 0 to 2 through recordStereoDepth, the second takes 3 to 5 below
  // in the same order: depth, left, right. The result position equals the camera index.
  const std::array<bool, 3> first = recordStereoDepth(
      width, height, depthWidth, depthHeight, depth1, depthFormat, left1, right1, imageFormat, fps);
  std::array<bool, 6> result = {first[0], first[1], first[2], true, true, true};
  if (depth2 != nullptr)
    result[3] = record(depthWidth, depthHeight, depth2, depthFormat, true, fps, 3, 0);
  if (imageFormat != 0) {
    result[4] = record(width, height, left2, imageFormat, false, fps, 4, 0);
    if (right2 != nullptr) result[5] = record(width, height, right2, imageFormat, false, fps, 5, 0);
  }
  return result;
}

// Chooses pixel formats and encoder from the frame format, then copies the remaining settings. It
// starts nothing, and it throws on an unknown format before any options are returned.
FfmpegRecordingOptions ffmpegStreamOptions(const VideoRecordingSettings &settings, int width,
                                           int height, int stride, int format, bool isDepth,
                                           double fps, const std::string &path) {
  FfmpegRecordingOptions options;
  const std::string &colorCodec = settings.ffmpegVideoCodec;
  const std::string &depthCodec = settings.ffmpegDepthVideoCodec;
  // ffmpeg's "rgb32"/"bgr32" are native-endian words and would swap red
  // and blue here; the byte-order names say what the bytes are.
  switch (format) {
    case GRAY:
      options.inputPixelFormat = "gray";
      // The only format where the depth flag matters: 8-bit depth uses the depth encoder and stays
      // gray, while a gray camera image is encoded as yuv420p like colour.
      options.encoder = isDepth ? depthCodec : colorCodec;
      options.outputPixelFormat = isDepth ? "gray" : "yuv420p";
      break;
    case RGB:
      options.inputPixelFormat = "rgb24";
      options.encoder = colorCodec;
      options.outputPixelFormat = "yuv420p";
      break;
    case RGBA:
      options.inputPixelFormat = "rgba";
      options.encoder = colorCodec;
      options.outputPixelFormat = "yuv420p";
      break;
    case BGR:
      options.inputPixelFormat = "bgr24";
      options.encoder = colorCodec;
      options.outputPixelFormat = "yuv420p";
      break;
    case BGRA:
      options.inputPixelFormat = "bgra";
      options.encoder = colorCodec;
      options.outputPixelFormat = "yuv420p";
      break;
    case GRAY16:
      options.inputPixelFormat = "gray16le";
      // Sixteen-bit gray takes the depth encoder whatever the flag says, and keeps its 16 bits in
      // the output.
      options.encoder = depthCodec;
      options.outputPixelFormat = "gray16le";
      break;
    case YUYV:
      options.inputPixelFormat = "yuyv422";
      options.encoder = colorCodec;
      options.outputPixelFormat = "yuv420p";
      break;
    default:
      util::throwError("Unsupported recorder color format %d", format);
  }
  // Cannot be 0 here: the switch above accepts the same seven formats as bytesPerPixelOf and
  // throws on others.
  options.bytesPerPixel = bytesPerPixelOf(format);
  // A configured output format replaces the choice above for every stream, depth included.
  if (!settings.ffmpegOutputPixelFormat.empty()) {
    options.outputPixelFormat = settings.ffmpegOutputPixelFormat;
  }
  options.outputFormat = containerOf(settings.recordingVideoExtension);
  options.fps = fps;
  options.width = width;
  options.height = height;
  options.stride = stride;
  options.inputFormat = "rawvideo";
  options.outputPath = path;
  options.previewInterval = settings.videoPreviewInterval;
  options.previewScale = settings.videoPreviewScale;
  options.verbose = settings.verboseFfmpeg;
  options.useWriteBuffer = settings.useFfmpegWriteBuffer;
  options.writeBufferBytes = settings.writeBufferBytes;
  options.dropChunksWhenFull = settings.ffmpegWriteBufferDropChunks;
  return options;
}

VideoRecordingSettings videoRecordingSettings(const odometry::Parameters &parameters) {
  checkVideoExtension(parameters);
  const odometry::ParametersOdometry &p = parameters.odometry;
  VideoRecordingSettings settings;
  settings.ffmpegVideoCodec = p.videoEncoderArgs;
  settings.ffmpegDepthVideoCodec = p.losslessVideoEncoderArgs;
  // This one extension names the files and selects the container for colour and depth streams
  // alike.
  settings.recordingVideoExtension = p.losslessVideoExtension;
  settings.ffmpegOutputPixelFormat = p.videoPixelFormat;
  settings.videoPreviewInterval = p.videoPreviewInterval;
  settings.videoPreviewScale = p.videoPreviewScale;
  settings.verboseFfmpeg = p.ffmpegVerbose;
  settings.useFfmpegWriteBuffer = p.useFfmpegWriteBuffer;
  // The parameter counts units of 2^20 bytes: 64 becomes 67108864. The cast comes first so the
  // product is computed in 64 bits.
  settings.writeBufferBytes = static_cast<uint64_t>(p.ffmpegWriteBuffer) * (1ull << 20);
  settings.ffmpegWriteBufferDropChunks = p.dropWhenWriteBufferFull;
  // Compared with bufferUsage(), so it is a fraction of the capacity, not a byte count.
  settings.ffmpegWriteBufferFullThreshold = p.maxWriteBufferFill;
  return settings;
}

std::unique_ptr<VideoRecorder> createFfmpegRecorder(const std::string &folder,
                                                    const VideoRecordingSettings &settings,
                                                    bool depthOnly, FfmpegPipeFactory factory) {
  return std::make_unique<FfmpegRecorderImpl>(folder, settings, depthOnly, std::move(factory));
}

std::unique_ptr<VideoRecorder> createBinaryRecorder(const std::string &folder, bool depthOnly) {
  return std::make_unique<BinaryRecorderImpl>(folder, depthOnly);
}

std::unique_ptr<VideoRecorder> createVideoRecorder(const std::string &folder,
                                                   const VideoRecordingSettings &settings, bool raw,
                                                   bool depthOnly) {
  // The raw recorder takes none of the settings, so encoder, extension and buffer options have no
  // effect on it.
  if (raw) return createBinaryRecorder(folder, depthOnly);
  return createFfmpegRecorder(folder, settings, depthOnly);
}

// The first camera gets no number and the others count from 2: with base "rec/data" and extension
// "mkv", index 0 gives "rec/data.mkv" and index 2 gives "rec/data3.mkv". The extension is passed
// without its dot.
std::string videoFileName(const std::string &base, int cameraIndex, const std::string &extension) {
  return base + (cameraIndex == 0 ? "" : std::to_string(cameraIndex + 1)) + "." + extension;
}

}  // namespace recorder
