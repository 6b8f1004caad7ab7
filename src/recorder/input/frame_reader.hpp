// The frame readers under the video inputs: FFMpegReader reads raw frames
// from an `ffmpeg` child decoding a video (or a raw ".bin" file with its
// sidecar); ImageReader decodes the numbered PNG files of a frame folder.
// A reader is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "recorder/input/video_input.hpp"

namespace cv {
class Mat;
}

namespace recorder {

class Reader {
 public:
  virtual ~Reader();
  // The next frame; false at the end of the source (or when it failed).
  virtual bool read(cv::Mat &frame) = 0;
  virtual bool isOpen() const = 0;
  virtual void resolution(int &width, int &height) const = 0;
  virtual bool fps(double &fps) const = 0;
  virtual bool colorFormat(int &colorFormat) const = 0;
};

// An ImageReader for a frame folder, else an FFMpegReader; a reader that did
// not open is refused with "Could not open video: PATH".
std::unique_ptr<Reader> createReader(const VideoInputOptions &options);

// What a raw frame file's sidecar (PATH.json) says.
struct RawVideoSidecar {
  int width = 0;
  int height = 0;
  // 0.0 when the sidecar gives none above 0.
  double fps = 0.0;
  std::string pixelFormat;
};

// Reads and checks a sidecar: false when the file cannot be opened; an error
// for invalid JSON, a missing field ("PATH: Missing field `NAME`."), a field
// of the wrong type or a size outside 1..16384.
bool readRawVideoSidecar(const std::string &sidecarPath, RawVideoSidecar &sidecar);

// The pixel format ffmpeg delivers for a source format: four-channel RGBA
// ("rgba", also spelled "rgb32"), "gray16le" and "gray" stay as they are;
// everything else becomes "rgb24" with colorVideo, else "gray".
std::string decodedPixelFormat(const std::string &sourcePixelFormat, bool colorVideo);

// The decoder's argument vector: `inputArguments` describe a raw input.
std::vector<std::string> ffmpegDecoderArguments(const std::string &path,
                                                const std::vector<std::string> &inputArguments,
                                                const std::string &outputPixelFormat,
                                                const std::string &videoFilter, bool verbose);

}  // namespace recorder
