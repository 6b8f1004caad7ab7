/*
 * Appends the raw frames of one stream to a file and describes their layout in a JSON sidecar. The
 * first non-null frame opens both; later frames go straight to the open file, whole or row by row
 * depending on the stride. A failed frame write ends the stream for good, whereas a failed sidecar
 * is only recorded and frames continue. There is no locking, so calls must not overlap.
 */
#include "recorder/video/binary_recording_pipe.hpp"

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "util/checked_file.hpp"
#include "util/logging.hpp"

namespace recorder {
namespace {

class BinaryRecordingPipeImpl : public BinaryRecordingPipe {
 public:
  BinaryRecordingPipeImpl(const std::string &path, const std::string &pixelFormat, uint64_t width,
                          uint64_t height, uint64_t bytesPerPixel, int fps, int stride)
      : path(path),
        pixelFormat(pixelFormat),
        width(width),
        height(height),
        rowBytes(width * bytesPerPixel),
        fps(fps),
        stride(stride > 0 ? static_cast<uint64_t>(stride) : width * bytesPerPixel) {}

  ~BinaryRecordingPipeImpl() override { close(); }

  // fclose writes out what stdio still buffers, so a full disk may show up only here. Clearing
  // `file` makes a second call, such as the destructor's, do nothing.
  void close() override {
    if (file == nullptr) return;
    const bool closedWell = std::fclose(file) == 0;
    file = nullptr;
    if (!closedWell) fail(path, systemReason(errno), "Failed to write output file");
  }

  std::optional<WriteFailure> failure() const override { return firstFailure.get(); }

  bool writeFrame(const uint8_t *frame) override {
    // Tested before opening, so a null frame creates no files.
    if (frame == nullptr) return false;
    if (!opened) open();
    if (file == nullptr || failed) return false;
    // Packed frames go out in one write: 640x480 at one byte per pixel is 307200 bytes.
    if (stride == rowBytes) {
      if (std::fwrite(frame, 1, rowBytes * height, file) != rowBytes * height) return writeFailed();
      return true;
    }
    for (uint64_t row = 0; row < height; ++row) {
      // Row padding is skipped: with 640 row bytes and a stride of 704, row 2 starts at byte 1408
      // and its last 64 bytes are left out.
      if (std::fwrite(frame + row * stride, 1, rowBytes, file) != rowBytes) return writeFailed();
    }
    return true;
  }

 private:
  void open() {
    // Set before the attempt, so a failed open is not retried for each frame and a closed stream
    // is not reopened, which would truncate its file.
    opened = true;
    file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
      fail(path, systemReason(errno, "it could not be opened"), "Failed to open output file");
      return;
    }
    const std::string sidecarPath = path + ".json";
    const std::string text = rawVideoSidecarText(pixelFormat, width, height, fps);
    try {
      util::writeFile(sidecarPath, text);
    } catch (const util::FileWriteError &e) {
      // `failed` stays false here, so the frames are still stored without their description.
      fail(sidecarPath, e.reason(), "Failed to write output file");
    }
  }

  bool writeFailed() {
    // A frame half written would shift every later frame: stop the stream.
    failed = true;
    // errno must be read before any other library call can change it.
    fail(path, systemReason(errno), "Failed to write output file");
    return false;
  }

  // The first failure of the stream is said and kept, later ones silently.
  void fail(const std::string &file, const std::string &reason, const char *what) {
    if (firstFailure.keep(file, reason)) {
      util::logError("%s: %s (%s)", what, file.c_str(), reason.c_str());
    }
  }

  const std::string path;
  const std::string pixelFormat;
  const uint64_t width;
  const uint64_t height;
  const uint64_t rowBytes;
  const int fps;
  // Distance between row starts in the caller's memory; the constructor replaces 0 or less with
  // rowBytes, which selects the single-write path.
  const uint64_t stride;
  std::FILE *file = nullptr;
  bool opened = false;
  // Set only by a failed frame write; the file stays open until close().
  bool failed = false;
  FirstWriteFailure firstFailure;
};

}  // namespace

BinaryRecordingPipe::~BinaryRecordingPipe() = default;

std::string rawVideoSidecarText(const std::string &pixelFormat, uint64_t width, uint64_t height,
                                int fps) {
  // nlohmann::json objects keep their keys sorted.
  nlohmann::json sidecar;
  sidecar["width"] = width;
  sidecar["pixelFormat"] = pixelFormat;
  sidecar["height"] = height;
  sidecar["fps"] = fps;
  // dump() without an indent gives one line, for example
  // {"fps":30,"height":480,"pixelFormat":"gray","width":640}.
  return sidecar.dump() + "\n";
}

std::unique_ptr<BinaryRecordingPipe> createBinaryRecordingPipe(const std::string &path,
                                                               const std::string &pixelFormat,
                                                               uint64_t width, uint64_t height,
                                                               uint64_t bytesPerPixel, int fps,
                                                               int stride) {
  return std::make_unique<BinaryRecordingPipeImpl>(path, pixelFormat, width, height, bytesPerPixel,
                                                   fps, stride);
}

}  // namespace recorder
