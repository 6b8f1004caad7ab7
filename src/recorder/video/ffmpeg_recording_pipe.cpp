#include "recorder/video/ffmpeg_recording_pipe.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <locale>
#include <mutex>
#include <sstream>
#include <thread>

#include "util/child_process.hpp"
#include "util/logging.hpp"
#include "util/thread_failure.hpp"
#include "util/util.hpp"

namespace recorder {
namespace {

constexpr size_t CHUNK_BYTES = 1 << 20;
// How long the output reader waits for more output once the child is gone.
constexpr int DRAIN_POLL_MS = 200;

// How a child ended, from its wait status.
std::string endText(int status) {
  if (WIFEXITED(status)) return util::formatString("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return util::formatString("signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
  }
  return util::formatString("wait status %d", status);
}

void appendWords(std::vector<std::string> &arguments, const std::string &text) {
  std::istringstream words(text);
  std::string word;
  while (words >> word) arguments.push_back(word);
}

class FfmpegRecordingPipeImpl : public FfmpegRecordingPipe {
 public:
  // Runs `command` when given, else the ffmpeg command of the options.
  FfmpegRecordingPipeImpl(const FfmpegRecordingOptions &requested,
                          const std::vector<std::string> *command)
      : original(requested), options(effectiveRecordingOptions(requested)) {
    if (options.width < 0 || options.height < 0 || options.bytesPerPixel < 0) {
      util::throwError("Invalid video size %dx%d", options.width, options.height);
    }
    if (command == nullptr && !util::programAvailable("ffmpeg")) {
      util::throwError("Recording requires `ffmpeg` to be installed.");
    }
    const std::vector<std::string> arguments =
        command != nullptr ? *command : ffmpegRecordingArguments(options);
    program = arguments.empty() ? "ffmpeg" : arguments[0];
    if (!options.useWriteBuffer && options.previewInterval > 0) {
      util::createDirectories(previewFolder(options.outputPath));
    }
    alphaDropped = options.inputPixelFormat != original.inputPixelFormat;
    if (alphaDropped) {
      conversion.resize(static_cast<size_t>(options.width) * static_cast<size_t>(options.height) *
                        3);
    }
    frameBytes = static_cast<size_t>(options.width) * static_cast<size_t>(options.height) *
                 static_cast<size_t>(options.bytesPerPixel);

    util::ChildProcess::Options streams;
    streams.input = util::ChildProcess::Stream::PIPE;
    // Without the write buffer ffmpeg writes the file and nothing is read from
    // its standard output.
    streams.output = options.useWriteBuffer ? util::ChildProcess::Stream::PIPE
                                            : util::ChildProcess::Stream::DISCARD;
    child = std::make_unique<util::ChildProcess>(arguments, streams);

    if (options.useWriteBuffer) {
      capacity = options.writeBufferBytes;
      dropWhenFull = options.dropChunksWhenFull;
      try {
        storage.resize(capacity);
        writer = std::thread(
            [this] { writerFailure.guard([this] { writerLoop(); }, [this] { stopBuffer(); }); });
        reader = std::thread([this] {
          readerFailure.guard([this] { readOutputLoop(); },
                              [this] {
                                // Nobody drains the encoder's output any more:
                                // closing it ends the encoder, so that writes
                                // to it fail instead of waiting for good.
                                child->closeOutput();
                                stopBuffer();
                              });
        });
      } catch (...) {
        // Nothing may outlive a half-built pipe: end the child first, which
        // ends the reader, and stop the writer.
        child->kill();
        childGone = true;
        stopBuffer();
        if (reader.joinable()) reader.join();
        if (writer.joinable()) writer.join();
        throw;
      }
    }
    running = true;
  }

  ~FfmpegRecordingPipeImpl() override { close(); }

  void close() override {
    {
      std::lock_guard<std::mutex> lock(writeMutex);
      if (closed) return;
      closed = true;
      running = false;
    }
    child->closeInput();
    if (!child->wait(util::ChildProcess::DEFAULT_TIME_LIMIT)) {
      child->kill();
      const int seconds = static_cast<int>(util::ChildProcess::DEFAULT_TIME_LIMIT.count());
      util::logError("ffmpeg did not finish `%s` within %d s and was stopped.",
                     options.outputPath.c_str(), seconds);
      fileFailure.keep(options.outputPath,
                       util::formatString("the encoder `%s` did not finish it within %d s",
                                          program.c_str(), seconds));
    } else if (!child->succeeded()) {
      // Without the write buffer the encoder writes the file itself: a
      // write it could not make ends it so.
      fileFailure.keep(options.outputPath,
                       util::formatString("the encoder `%s` ended with %s", program.c_str(),
                                          endText(child->status()).c_str()));
    }
    childGone = true;
    // The reader ends at the end of the child's output and stops the buffer;
    // the writer ends once it has drained it.
    if (reader.joinable()) reader.join();
    if (writer.joinable()) writer.join();
    child.reset();
    readerFailure.reportUnraised();
    writerFailure.reportUnraised();
  }

  std::optional<WriteFailure> failure() const override { return fileFailure.get(); }

  bool write(const void *bytes, int count) override {
    std::lock_guard<std::mutex> lock(writeMutex);
    raiseThreadFailure();
    if (!running || count < 0) return false;
    return send(bytes, static_cast<size_t>(count));
  }

  bool writeFrame(const uint8_t *frame) override {
    std::lock_guard<std::mutex> lock(writeMutex);
    raiseThreadFailure();
    if (!running || frame == nullptr) return false;
    const size_t rowBytes =
        static_cast<size_t>(options.width) * static_cast<size_t>(options.bytesPerPixel);
    if (alphaDropped) {
      const size_t pixels =
          static_cast<size_t>(options.width) * static_cast<size_t>(options.height);
      for (size_t i = 0; i < pixels; ++i) std::memcpy(&conversion[3 * i], frame + 4 * i, 3);
      return send(conversion.data(), conversion.size());
    }
    if (options.stride <= 0) return send(frame, frameBytes);
    for (int row = 0; row < options.height; ++row) {
      if (!send(frame + static_cast<size_t>(row) * static_cast<size_t>(options.stride), rowBytes)) {
        return false;
      }
    }
    return true;
  }

  double bufferUsage() const override {
    if (capacity == 0) return 0.0;
    return static_cast<double>(fill.load()) / static_cast<double>(capacity);
  }

 private:
  bool send(const void *bytes, size_t count) {
    if (child->write(bytes, count)) return true;
    // Kept, not said: the owner raises it naming the file, or drops it when
    // the run ends otherwise (a Ctrl-C that also ended the encoder).
    if (!inputRefused) {
      inputRefused = true;
      // The encoder has usually exited by now: its status says why.
      std::string reason =
          util::formatString("the encoder `%s` stopped taking frames", program.c_str());
      if (child->wait(std::chrono::milliseconds(200)) && !child->succeeded()) {
        reason += " (it ended with " + endText(child->status()) + ")";
      }
      fileFailure.keep(options.outputPath, reason);
    }
    return false;
  }

  // A thread of the write buffer that ended on an error (or an exit) has lost
  // the video: every later write raises that error.
  void raiseThreadFailure() {
    readerFailure.raise();
    writerFailure.raise();
  }

  void stopBuffer() {
    {
      std::lock_guard<std::mutex> lock(bufferMutex);
      stopped = true;
    }
    roomAvailable.notify_all();
    dataAvailable.notify_all();
  }

  void readOutputLoop() {
    std::vector<uint8_t> chunk(CHUNK_BYTES);
    while (true) {
      // Once the child has exited everything it wrote is in the pipe; a
      // quiet pipe then means the end even if something else still holds
      // its write end.
      if (!child->waitReadable(DRAIN_POLL_MS)) {
        if (childGone) break;
        continue;
      }
      const size_t n = child->read(chunk.data(), chunk.size());
      if (n == 0) break;
      if (capacity < n) {
        util::logError(
            "ffmpegWriteBuffer is too small (%zu bytes). For troubleshooting steps, refer to the "
            "user manual.",
            static_cast<size_t>(capacity));
        continue;
      }
      std::unique_lock<std::mutex> lock(bufferMutex);
      if (capacity - fill.load() < n) {
        if (dropWhenFull) {
          lock.unlock();
          util::logWarn(
              "ffmpegWriteBuffer exceeded. Video file will be corrupted. For troubleshooting "
              "steps, refer to the user manual.");
          continue;
        }
        roomAvailable.wait(lock, [&] { return stopped || capacity - fill.load() >= n; });
      }
      if (stopped) continue;  // keep taking the child's output so it can finish
      const size_t first = std::min<size_t>(n, capacity - writePosition);
      std::memcpy(storage.data() + writePosition, chunk.data(), first);
      std::memcpy(storage.data(), chunk.data() + first, n - first);
      writePosition = (writePosition + n) % capacity;
      fill += n;
      lock.unlock();
      dataAvailable.notify_one();
    }
    stopBuffer();
  }

  void writerLoop() {
    std::FILE *file = std::fopen(options.outputPath.c_str(), "wb");
    if (file == nullptr) {
      fileFailed(systemReason(errno, "it could not be opened"), "Failed to open output file");
      stopBuffer();
      return;
    }
    bool writeFailed = false;
    while (true) {
      std::unique_lock<std::mutex> lock(bufferMutex);
      dataAvailable.wait(lock, [&] { return stopped || fill.load() > 0; });
      const uint64_t buffered = fill.load();
      if (buffered == 0) break;
      const size_t block = static_cast<size_t>(
          std::min<uint64_t>(std::min<uint64_t>(capacity - readPosition, buffered), CHUNK_BYTES));
      const size_t start = readPosition;
      lock.unlock();
      if (!writeFailed && std::fwrite(storage.data() + start, 1, block, file) != block) {
        // Keep draining, so that the encoder is never held up by a full disk.
        writeFailed = true;
        fileFailed(systemReason(errno), "Failed to write output file");
      }
      lock.lock();
      readPosition = (readPosition + block) % capacity;
      fill -= block;
      lock.unlock();
      roomAvailable.notify_one();
    }
    if (std::fclose(file) != 0 && !writeFailed) {
      fileFailed(systemReason(errno), "Failed to write output file");
    }
  }

  // Said at once (this runs on the writer thread) and kept for the owner.
  void fileFailed(const std::string &reason, const char *what) {
    util::logError("%s: %s (%s)", what, options.outputPath.c_str(), reason.c_str());
    fileFailure.keep(options.outputPath, reason);
  }

  const FfmpegRecordingOptions original;
  const FfmpegRecordingOptions options;
  // The encoder's name in failures (a stand-in's own).
  std::string program;
  FirstWriteFailure fileFailure;
  // Owner thread only.
  bool inputRefused = false;
  bool closed = false;
  bool alphaDropped = false;
  std::vector<uint8_t> conversion;
  size_t frameBytes = 0;

  std::mutex writeMutex;
  std::unique_ptr<util::ChildProcess> child;
  std::atomic<bool> running{false};
  std::atomic<bool> childGone{false};

  // The write buffer.
  uint64_t capacity = 0;
  bool dropWhenFull = true;
  std::vector<uint8_t> storage;
  size_t writePosition = 0;
  size_t readPosition = 0;
  std::mutex bufferMutex;
  bool stopped = false;
  std::condition_variable roomAvailable;
  std::condition_variable dataAvailable;
  std::atomic<uint64_t> fill{0};
  util::ThreadFailure readerFailure{"ffmpeg output reader"};
  util::ThreadFailure writerFailure{"ffmpeg file writer"};
  std::thread reader;
  std::thread writer;
};

}  // namespace

FfmpegRecordingPipe::~FfmpegRecordingPipe() = default;

std::string formatDecimal(double value) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << value;
  return text.str();
}

std::string previewFolder(const std::string &outputPath) {
  // Only a dot of the file name starts an extension, not one of a folder.
  const size_t slash = outputPath.rfind('/');
  const size_t dot = outputPath.rfind('.');
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (hasExtension ? outputPath.substr(0, dot) : outputPath) + "_preview";
}

FfmpegRecordingOptions effectiveRecordingOptions(const FfmpegRecordingOptions &options) {
  FfmpegRecordingOptions effective = options;
  const bool rgba = options.inputPixelFormat == "rgba";
  const bool bgra = options.inputPixelFormat == "bgra";
  if (!rgba && !bgra) return effective;
  if (options.stride < 1) {
    effective.inputPixelFormat = rgba ? "rgb24" : "bgr24";
    effective.bytesPerPixel = 3;
  } else {
    util::logWarn("Recording row stride not supported with alpha channel.");
  }
  return effective;
}

std::vector<std::string> ffmpegRecordingArguments(const FfmpegRecordingOptions &o) {
  if (o.useWriteBuffer && o.previewInterval > 0) {
    util::throwError("Preview generation is not supported in when using write buffer with ffmpeg.");
  }
  std::vector<std::string> a = {"ffmpeg", "-y", "-hide_banner"};
  if (o.verbose) {
    a.insert(a.end(), {"-stats", "-loglevel", "warning"});
  } else {
    a.insert(a.end(), {"-nostats", "-loglevel", "quiet"});
  }
  if (!o.inputFormat.empty()) a.insert(a.end(), {"-f", o.inputFormat});
  if (!o.inputPixelFormat.empty()) a.insert(a.end(), {"-pix_fmt", o.inputPixelFormat});
  if (o.width != 0 && o.height != 0 && o.inputFormat != "h264") {
    a.insert(a.end(), {"-s", std::to_string(o.width) + "x" + std::to_string(o.height)});
  }
  if (o.fps > 0) a.insert(a.end(), {"-r", formatDecimal(o.fps)});
  a.insert(a.end(), {"-i", "-", "-an"});
  if (!o.outputPixelFormat.empty()) a.insert(a.end(), {"-pix_fmt", o.outputPixelFormat});
  if (!o.encoder.empty()) {
    a.push_back("-c:v");
    appendWords(a, o.encoder);
  } else {
    a.insert(a.end(), {"-c", "copy", "-vsync", "passthrough", "-copyts"});
  }
  if (o.useWriteBuffer) {
    a.insert(a.end(), {"-f", o.outputFormat.empty() ? "mpegts" : o.outputFormat, "-"});
    return a;
  }
  if (!o.outputPath.empty()) {
    // A relative path that begins with a dash would read as an option.
    a.push_back(o.outputPath[0] == '-' ? "./" + o.outputPath : o.outputPath);
  }
  if (o.previewInterval > 0) {
    std::string filter =
        "select=not(mod(n\\," + std::to_string(o.previewInterval) + ")),setpts=N/(FRAME_RATE*TB)";
    if (o.previewScale != 1.0) filter += ",scale=iw*" + formatDecimal(o.previewScale) + ":-1";
    std::string pattern = previewFolder(o.outputPath) + "/%08d.png";
    if (pattern[0] == '-') pattern = "./" + pattern;
    a.insert(a.end(), {"-vf", filter, pattern});
  }
  return a;
}

std::unique_ptr<FfmpegRecordingPipe> createFfmpegRecordingPipe(
    const FfmpegRecordingOptions &options) {
  return std::make_unique<FfmpegRecordingPipeImpl>(options, nullptr);
}

std::unique_ptr<FfmpegRecordingPipe> createRecordingPipeWithCommand(
    const FfmpegRecordingOptions &options, const std::vector<std::string> &command) {
  return std::make_unique<FfmpegRecordingPipeImpl>(options, &command);
}

}  // namespace recorder
