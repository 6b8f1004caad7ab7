// One camera stream stored without an encoder: frames appended to a ".bin"
// file (no header, rows packed, frames back to back) and a JSON sidecar next
// to it (path + ".json") that gives the frame size, pixel format and rate.
//
// Nothing is created until the first frame; the sidecar is written right
// after the frame file is opened, so an interrupted recording stays readable.
// The caller owns the pipe and writes from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "recorder/write_failure.hpp"

namespace recorder {

class BinaryRecordingPipe {
 public:
  virtual ~BinaryRecordingPipe();
  // Appends one frame. False when the frame could not be stored; the first
  // failure to open or write either file is reported as an error line, later
  // ones of the same stream silently.
  virtual bool writeFrame(const uint8_t *frame) = 0;
  // The first failure to open, write or close the frame file or to write
  // its sidecar, with the system's reason.
  virtual std::optional<WriteFailure> failure() const = 0;
  // Closes the frame file now, as the destructor would. Once.
  virtual void close() = 0;
};

// `pixelFormat` is "gray", "gray16le", "rgb24" or "rgba"; `fps` is stored as
// given (the caller truncates). `stride` is the bytes from one row to the
// next of the caller's frames, 0 or less for packed rows; the file always
// holds packed rows.
std::unique_ptr<BinaryRecordingPipe> createBinaryRecordingPipe(const std::string &path,
                                                               const std::string &pixelFormat,
                                                               uint64_t width, uint64_t height,
                                                               uint64_t bytesPerPixel, int fps,
                                                               int stride = 0);

// The sidecar's single line: the compact JSON object {"fps", "height",
// "pixelFormat", "width"} (keys in this order) and a newline.
std::string rawVideoSidecarText(const std::string &pixelFormat, uint64_t width, uint64_t height,
                                int fps);

}  // namespace recorder
