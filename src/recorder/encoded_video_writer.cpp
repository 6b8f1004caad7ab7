/*
 * Stores H.264 frames in one of two ways, chosen once in the constructor: through an ffmpeg pipe,
 * or straight into a raw file. append() and close() follow that choice by testing pipe_. The raw
 * way keeps its own first failure, and failure() joins it with the pipe's.
 */
#include "recorder/encoded_video_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "util/logging.hpp"

namespace recorder {

EncodedVideoWriter::EncodedVideoWriter(const VideoRecordingSettings &settings,
                                       const std::string &folder, int cameraIndex,
                                       quorvex::ColorFormat format, float fps, int width,
                                       int height, bool ffmpegAvailable,
                                       const FfmpegPipeFactory &pipeFactory) {
  if (format != quorvex::ColorFormat::ENCODED_H264) {
    util::throwError("Unsupported ColorFormat, cannot record video");
  }
  transportStreamPath_ = videoFileName(folder + "/data", cameraIndex, "ts");
  if (ffmpegAvailable) {
    FfmpegRecordingOptions options;
    options.fps = static_cast<double>(fps);
    options.width = width;
    options.height = height;
    options.stride = 0;
    options.bytesPerPixel = 0;
    options.inputFormat = "h264";
    options.outputFormat = "mpegts";
    // No encoder: the stream is copied, not re-encoded.
    options.outputPath = transportStreamPath_;
    options.previewInterval = settings.videoPreviewInterval;
    options.previewScale = settings.videoPreviewScale;
    options.verbose = settings.verboseFfmpeg;
    options.useWriteBuffer = settings.useFfmpegWriteBuffer;
    options.writeBufferBytes = settings.writeBufferBytes;
    options.dropChunksWhenFull = settings.ffmpegWriteBufferDropChunks;
    pipe_ = pipeFactory(options);
    return;
  }
  rawPath_ = videoFileName(folder + "/data", cameraIndex, "h264");
  errno = 0;
  // Opened for appending, so a file that already exists at this path is extended, not emptied.
  file_.open(rawPath_, std::ios::binary | std::ios::app);
  if (!file_) {
    fileFailure_.keep(rawPath_, systemReason(errno, "it could not be opened"));
    util::logWarn("Error opening file, cannot record video: %s", rawPath_.c_str());
  }
}

EncodedVideoWriter::~EncodedVideoWriter() { close(); }

// The destructor calls this again after an explicit close. The file part then returns early
// because the file is no longer open; the pipe gets a second close().
void EncodedVideoWriter::close() {
  if (pipe_) pipe_->close();
  if (!file_.is_open()) return;
  // What the last appends left buffered is written by the close: checked too.
  errno = 0;
  file_.close();
  // A failed write leaves fail() set through the close, so writeFailed_ keeps the same trouble
  // from being reported twice.
  if (file_.fail() && !writeFailed_) {
    const std::string reason = systemReason(errno);
    util::logError("Failed to write output file: %s (%s)", rawPath_.c_str(), reason.c_str());
    fileFailure_.keep(rawPath_, reason);
  }
}

std::optional<WriteFailure> EncodedVideoWriter::failure() const {
  return earlierFailure(fileFailure_.get(), pipe_ ? pipe_->failure() : std::nullopt);
}

bool EncodedVideoWriter::append(const uint8_t *data, uint64_t size) {
  if (pipe_) {
    // The pipe takes int counts.
    bool written = true;
    // A size of 3,000,000,000 goes out as 2,147,483,647 and then 852,516,353 bytes. The loop stops
    // at the first refused chunk, though earlier chunks have been passed on by then. A size of 0
    // writes nothing and returns true.
    for (uint64_t offset = 0; offset < size && written;) {
      const int chunk = static_cast<int>(std::min<uint64_t>(size - offset, INT_MAX));
      written = pipe_->write(data + offset, chunk);
      offset += static_cast<uint64_t>(chunk);
    }
    return written;
  }
  if (!file_.is_open()) {
    // rawPath_ is set only when ffmpeg was not available, so the warning falls back to the other
    // path when it is empty.
    const std::string &path = rawPath_.empty() ? transportStreamPath_ : rawPath_;
    util::logWarn("File is not open for writing: %s", path.c_str());
    return false;
  }
  errno = 0;
  file_.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  if (file_) return true;
  // The frame is counted as dropped by the caller; the file is said once.
  if (!writeFailed_) {
    const std::string reason = systemReason(errno);
    util::logError("Failed to write output file: %s (%s)", rawPath_.c_str(), reason.c_str());
    fileFailure_.keep(rawPath_, reason);
  }
  // The stream's error state is not cleared, so each later frame is refused too, without another
  // error line.
  writeFailed_ = true;
  return false;
}

}  // namespace recorder
