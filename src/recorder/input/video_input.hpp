// Camera frames read back from a recording folder for the replay: a video
// file decoded by an `ffmpeg` child, a raw ".bin" frame file described by its
// sidecar, or a folder of numbered PNG files, delivered as util::Bitmap
// frames. Two kinds: a queued input that decodes on demand (optionally up to
// four frames ahead on its own "videoInput" thread), and a preloaded input
// that decodes the whole video into memory before the replay starts.
//
// The replay creates and owns one input per camera and calls it from one
// thread: resolution, optionally setOutputSize, preload, fps, then getFrame
// per frame record with the frame's position in the video (an empty bitmap
// means no such frame) and colorFormat, and restart when the data starts
// over. Frames handed out are shared; the input reuses a frame's buffer only
// once nobody holds it.
#pragma once

#include <memory>
#include <string>

namespace util {
class Bitmap;
}

namespace recorder {

struct VideoInputOptions {
  // The video file, or the PNG frame folder.
  std::string path;
  // Decode colour video to RGB ("rgb24"), else to 8-bit gray.
  bool colorVideo = false;
  // Decode up to four frames ahead on a worker thread.
  bool decodeAhead = false;
  // Video files may be decoded with ffmpeg.
  bool useFfmpeg = true;
  // ffmpeg filter graph applied while decoding; it must keep the frame size.
  std::string videoFilter;
  bool verboseFfmpeg = false;
  bool isFrameFolder = false;
  bool preload = false;
  // Last frame index to preload; below 1 means the whole video.
  int preloadFrameLimit = -1;
  // The camera's size from calibration.json (-1 when absent); used only for
  // raw frame files without a sidecar.
  int imageWidth = -1;
  int imageHeight = -1;
};

class VideoInput {
 public:
  virtual ~VideoInput();
  // The size of the source's frames (not the output size).
  virtual void resolution(int &width, int &height) = 0;
  // False when the frame rate is not known.
  virtual bool fps(double &fps) = 0;
  // A quorvex::ColorFormat value; false when it is not known.
  virtual bool colorFormat(int &colorFormat) = 0;
  // The frame at position `frameIndex` (0 is the first frame of the video).
  // The queued input decodes in order: it skips the frames before a later
  // position and returns an empty bitmap for a position it has already
  // passed and once the video has ended. The preloaded one looks the position
  // up ("Frame %d missing from preloaded video input" when it has none).
  virtual std::shared_ptr<util::Bitmap> getFrame(int frameIndex) = 0;
  // Frames are scaled to this size (nearest neighbour for 16-bit frames,
  // bicubic otherwise). Call before the first frame.
  virtual void setOutputSize(int width, int height) = 0;
  // The preloaded input decodes everything here; the queued one does nothing.
  virtual void preload() = 0;
  // Starts again at position 0 (the preloaded input does nothing).
  virtual void restart() = 0;
};

// A preloaded input when options.preload, else a queued one. Errors: "Only
// ImageReader is supported in this build." (a video file without ffmpeg),
// "Could not open video: PATH", the sidecar's and the probes' errors.
std::unique_ptr<VideoInput> createVideoInput(const VideoInputOptions &options);

// The source of camera `cameraIndex` in a recording folder: data.EXT for
// camera 0 and dataN.EXT (N = index + 1) otherwise, with the first of the
// extensions ts, mov, avi, mp4, mkv, bin that exists; else the PNG folder
// framesN (N = index + 1) when it holds 00000000.png, with isFrameFolder set;
// else an empty string.
std::string openFrameFolderInput(const std::string &folder, int cameraIndex, bool &isFrameFolder);

}  // namespace recorder
