/*
 * Records sensor samples, camera frames and outputs into a folder as a line log plus video files.
 * A record call takes mutex_, asks proceed whether recording still goes on, hands image data to
 * the video side on the caller's thread and posts a job that writes the log line on the
 * LineWorker. Jobs run after the call may have returned, so they capture copies, never the
 * caller's pointers. Images go first because the line states which of them were stored. A write
 * failure in one of the files ends the recording; finishFiles closes videos, queue and log in that
 * order.
 */
#include "recorder/recorder.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "parameters/parameters.hpp"
#include "recorder/cpu_recorder.hpp"
#include "recorder/data_log/frames_lines.hpp"
#include "recorder/data_log/line_sink.hpp"
#include "recorder/data_log/sample_lines.hpp"
#include "recorder/encoded_video_writer.hpp"
#include "recorder/line_worker.hpp"
#include "recorder/recorder_factory.hpp"
#include "recorder/recording_folder.hpp"
#include "recorder/write_failure.hpp"
#include "util/checked_file.hpp"
#include "util/logging.hpp"
#include "util/save_failure.hpp"
#include "util/util.hpp"

namespace recorder {
namespace {

using quorvex::ColorFormat;
using quorvex::MonocularFeature;
using quorvex::StereoFeature;

// A null pointer gives an empty vector whatever `count` says, so callers may pass absent features
// straight through.
template <typename T>
std::vector<T> copyOf(const T *data, size_t count) {
  if (data == nullptr) return {};
  return std::vector<T>(data, data + count);
}

std::optional<Intrinsics> copyOf(const Intrinsics *intrinsics) {
  if (intrinsics == nullptr) return std::nullopt;
  return *intrinsics;
}

// Packs the keypoints into fixed-size records for the writer thread. A frame without such extra
// data, a null list or a count of 0 or less gives an empty vector, which means no records.
std::vector<uint8_t> freakRecordsOf(const quorvex::InputFrame &frame) {
  if (frame.extraData == nullptr || frame.extraDataType != quorvex::EXTRA_DATA_FREAK_KEYPOINTS) {
    return {};
  }
  const auto &list = *static_cast<const quorvex::FreakKeypointList *>(frame.extraData);
  if (list.keypoints == nullptr || list.count <= 0) return {};
  std::vector<uint8_t> records(static_cast<size_t>(list.count) * FREAK_RECORD_BYTES);
  for (int32_t i = 0; i < list.count; ++i) {
    const quorvex::FreakKeypoint &key = list.keypoints[i];
    uint8_t *record = records.data() + static_cast<size_t>(i) * FREAK_RECORD_BYTES;
    // Layout of a record: descriptor in bytes 0 to 63, x at 64, y at 68, value at 72, then one
    // byte each at 76 and 77. The four-byte values keep the host's byte order.
    std::memcpy(record, key.descriptor, 64);
    std::memcpy(record + 64, &key.x, 4);
    std::memcpy(record + 68, &key.y, 4);
    std::memcpy(record + 72, &key.value, 4);
    record[76] = static_cast<uint8_t>(static_cast<uint32_t>(key.reserved));
    // Keeps the low eight bits: a size of 300 is stored as 44.
    record[77] = static_cast<uint8_t>(static_cast<uint32_t>(key.size));
  }
  return records;
}

// What a started recording that failed to record a frame or to write a file
// left in its folder, and how to record there again: the folder holds a
// recording from its first line on, and one is never overwritten.
std::string recordingLeftBehind(const std::string &folder) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error code, a folder that cannot be opened gives no entries instead of an exception,
  // and the message then says "nothing yet". This text is built while another failure is being
  // reported, so it should not replace that one.
  for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting makes the message repeatable.
  std::sort(names.begin(), names.end());
  constexpr size_t SHOWN = 8;
  std::string list;
  // With 11 files the list shows the first 8 names, followed by " and 3 more".
  for (size_t i = 0; i < names.size() && i < SHOWN; ++i) list += (i ? ", " : "") + names[i];
  if (names.size() > SHOWN) list += util::formatString(" and %zu more", names.size() - SHOWN);
  return util::formatString(
      "The recording in %s stays as far as it got (the folder holds %s): a later recording "
      "there is refused while it does; remove those files, or choose another recording folder, "
      "to record there again.",
      folder.c_str(), list.empty() ? "nothing yet" : list.c_str());
}

// The video-recorder calls of one record operation. An error stops the
// streams after it (they count as not stored); the operation still logs
// what was stored before it and then passes the error on, naming what the
// recording left, so the log and the videos keep the same frames.
class VideoCalls {
 public:
  // Both references must outlive the object, which holds for its use as a local variable of one
  // operation.
  VideoCalls(VideoRecorder &video, const std::string &folder) : video_(video), folder_(folder) {}

  bool record(int width, int height, const uint8_t *data, ColorFormat format, bool isDepth,
              double fps, int cameraIndex, int stride = 0) {
    return attempt([&] {
      return video_.record(width, height, data, static_cast<int>(format), isDepth, fps, cameraIndex,
                           stride);
    });
  }

  // Runs one stream's call and turns an exception into a stored error plus false. Once an error is
  // held, later calls are not run at all, so the first error is the one that rethrow passes on.
  template <typename Call>
  bool attempt(Call &&call) {
    if (error_) return false;
    try {
      const bool stored = call();
      // Remembered across streams: if the first image was stored and the second raises, the
      // operation still has to log the first one.
      anyStored_ = anyStored_ || stored;
      return stored;
    } catch (...) {
      error_ = std::current_exception();
      return false;
    }
  }

  // Depth as camera base, the left and right images as base + 1 and 2.
  std::array<bool, 3> stereoDepth(int width, int height, int depthWidth, int depthHeight,
                                  const uint8_t *depth, ColorFormat depthFormat,
                                  const uint8_t *left, const uint8_t *right,
                                  ColorFormat imageFormat, double fps, int base) {
    // Starts as true, so a stream that was not given does not count as dropped: a null `depth`
    // leaves stored[0] true. A caller that logs depth therefore passes on separately whether there
    // was any.
    std::array<bool, 3> stored = {true, true, true};
    if (depth != nullptr) {
      stored[0] = record(depthWidth, depthHeight, depth, depthFormat, true, fps, base);
    }
    // NONE stands for a call without images, and then neither side is touched. With another format
    // the left image is recorded even if null, while a null right image is skipped.
    if (imageFormat != ColorFormat::NONE) {
      stored[1] = record(width, height, left, imageFormat, false, fps, base + 1);
      if (right != nullptr) {
        stored[2] = record(width, height, right, imageFormat, false, fps, base + 2);
      }
    }
    return stored;
  }

  // True when the operation posts its lines: no error, or something was
  // stored before it.
  bool shouldPost() const { return !error_ || anyStored_; }
  // Does nothing without an error, so operations can end with it unconditionally. Errors derived
  // from std::exception are reworded with the state of the folder; others pass through unchanged.
  void rethrow() const {
    if (!error_) return;
    try {
      std::rethrow_exception(error_);
    } catch (const std::exception &e) {
      std::string reason = util::errorReason(e);
      // The reason is followed by another sentence, so it gets a full stop unless it already ends
      // in one.
      if (reason.empty() || reason.back() != '.') reason += '.';
      throw util::makeError("Recording a frame failed: " + reason + " " +
                            recordingLeftBehind(folder_));
    }
  }

 private:
  VideoRecorder &video_;
  const std::string &folder_;
  std::exception_ptr error_;
  bool anyStored_ = false;
};

template <size_t N>
bool allTrue(const std::array<bool, N> &flags) {
  for (bool flag : flags) {
    if (!flag) return false;
  }
  return true;
}

// mutex_ is held for the whole of a record operation, including the wait for room when the line
// queue is full. A slow disk therefore holds up the callers of the other operations too, which is
// the price of keeping lines in call order.
class RecorderImpl : public Recorder {
 public:
  // Members are built in the order of their declaration, not of this list. claim_ comes before
  // dataLog_, so a claim that throws does so before the log is truncated, and dataLogOpenError_
  // directly follows dataLog_, so errno is still that of the open.
  RecorderImpl(const std::string &folder, const odometry::Parameters &parameters,
               const std::string &dataFileName, RecorderDependencies dependencies)
      : claim_(folder),
        settings_(videoRecordingSettings(parameters)),
        folder_(folder),
        dataLog_(folder + "/" + dataFileName, std::ios::out | std::ios::trunc),
        dataLogOpenError_(dataLog_.is_open() ? 0 : errno),
        cpuInterval_(parameters.odometry.cpuUsageRecordInterval),
        sink_(dataLog_, folder + "/" + dataFileName, dataLogOpenError_),
        samples_(sink_),
        frames_(sink_, folder),
        vpsCameraIndex_(parameters.odometry.vpsDefaultCameraIndex),
        ffmpegAvailable_(std::move(dependencies.ffmpegAvailable)),
        encodedPipeFactory_(std::move(dependencies.encodedPipeFactory)) {
    // With an interval of 0 or less cpuRecorder_ stays null, which recordGyro takes as the sign to
    // write no CPU records.
    if (cpuInterval_ > 0.0) {
      cpuRecorder_ =
          dependencies.cpuRecorderFactory ? dependencies.cpuRecorderFactory() : createCpuRecorder();
    }
    videoRecorder_ =
        dependencies.videoRecorder
            ? std::move(dependencies.videoRecorder)
            : createVideoRecorder(folder, settings_, parameters.odometry.recordRawFrames,
                                  parameters.odometry.recordOnlyDepthVideo);
    // Dependencies left empty get the real implementations; given ones are used as they are.
    if (!ffmpegAvailable_) ffmpegAvailable_ = [] { return util::commandExists("ffmpeg"); };
    if (!encodedPipeFactory_) encodedPipeFactory_ = createFfmpegRecordingPipe;
    worker_ = std::make_unique<LineWorker>(dependencies.queueCapacity, "RecJSONL");
    if (!dataLog_.is_open()) util::logError("Couldn't open file in %s", folder.c_str());
    // The header is line 1: it is written before any job can be posted.
    sink_.write(SampleLines::header());
  }

  // A recorder not closed ends its files here. A failure the close did not
  // raise is reported to the call that ends the run, so that the run never
  // ends as a success over it (logged too when no call raised it).
  ~RecorderImpl() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is set before the files are ended, so that they are ended once, whether by close or
    // by the destructor.
    if (!closed_) {
      closed_ = true;
      finishFiles();
    }
    // Asked again after the files were ended, because closing them can bring out a failure that no
    // earlier call could see.
    if (!failure_) failure_ = firstFailure();
    // A failure raised by close has reached the caller. One raised by a record call alone is still
    // reported below, though without a second log line.
    if (!failure_ || closeRaised_) return;
    if (!raised_) util::logError("%s", util::errorReason(failureError(*failure_)).c_str());
    util::reportSaveFailure("recording", failure_->path,
                            failure_->reason + ". " + recordingLeftBehind(folder_));
  }

  // Never succeeds over a failed write, also when a record call raised it.
  void close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) {
      closed_ = true;
      finishFiles();
    }
    // Has to follow finishFiles, since the last lines and the end of the videos are written there.
    // As failure_ is kept, a second close raises the same failure again without touching the
    // files.
    if (!failure_) failure_ = firstFailure();
    if (failure_) {
      raised_ = true;
      closeRaised_ = true;
      throw failureError(*failure_);
    }
  }

  void recordAcc(double t, const quorvex::Vector3d &v) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    // The values are captured by copy, as the job may run after the caller has gone on. The other
    // sample methods follow the same pattern.
    post([this, t, v] { samples_.accelerometer(t, v); });
  }

  void recordGyro(double t, const quorvex::Vector3d &v) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    post([this, t, v] { samples_.gyroscope(t, v); });
    // The CPU throttle is driven by gyroscope time. With an interval of 1 and a record at t = 10,
    // samples at 10.5 and 11 make none and one at 11.25 does. The time is updated when the job is
    // posted, not when it runs.
    if (!cpuRecorder_) return;
    // In the gyroscope's clock; the first sample always makes a record.
    if (cpuRecorded_ && t <= lastCpuTime_ + cpuInterval_) return;
    cpuRecorded_ = true;
    lastCpuTime_ = t;
    // Runs on the writer thread, as this writes to the log's stream directly and would otherwise
    // mix with a line being written.
    post([this, t] { cpuRecorder_->record(t, sink_.stream()); });
  }

  void recordMagnetometer(double t, const quorvex::Vector3d &v) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    post([this, t, v] { samples_.magnetometer(t, v); });
  }

  void recordWorldMagneticField(double t, const quorvex::Vector3d &v) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    post([this, t, v] { samples_.worldMagneticField(t, v); });
  }

  void recordGlobalPose(const quorvex::InputGlobalPose &pose) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    post([this, pose] { samples_.globalPose(pose); });
  }

  void recordAltitude(double t, float altitude) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    post([this, t, altitude] { samples_.altitude(t, altitude); });
  }

  void recordHeading(double t, float heading) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    post([this, t, heading] { samples_.heading(t, heading); });
  }

  void recordVps(double t, const std::vector<quorvex::CameraRayToWgsMatch> &matches,
                 int cameraIndex) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    postVps(t, matches, cameraIndex, true);
  }

  void recordVps(double t, const std::vector<quorvex::CameraRayTo3DMatch> &matches,
                 int cameraIndex) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    postVps(t, matches, cameraIndex, false);
  }

  void recordBarometer(double t, double pressure, std::optional<double> temperature) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    post([this, t, pressure, temperature] { samples_.barometer(t, pressure, temperature); });
  }

  void recordMonoFrame(double t, int width, int height, const MonocularFeature *features,
                       size_t featureCount, const uint8_t *image, const Intrinsics *intrinsics,
                       ColorFormat fmt, double fps) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    // True marks the frame as one with features: the line gets a list even if it is empty. The
    // overload below passes false and the line gets no list at all.
    postMono(t, width, height, true, features, featureCount, image, intrinsics, fmt, fps);
  }

  void recordMonoFrame(double t, int width, int height, const uint8_t *image,
                       const Intrinsics *intrinsics, ColorFormat fmt, double fps) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    postMono(t, width, height, false, nullptr, 0, image, intrinsics, fmt, fps);
  }

  void recordMonoFeatures(double t, int width, int height, const MonocularFeature *features,
                          size_t featureCount) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    // No video is involved, so neither a drop line nor an image format can arise; the frame
    // consists of its features alone.
    post([this, t, width, height, list = copyOf(features, featureCount)] {
      frames_.mono(t, width, height, std::nullopt, ColorFormat::NONE, &list);
    });
  }

  void recordStereoFeatures(double t, int width, int height, const StereoFeature *features,
                            size_t featureCount) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    post([this, t, width, height, list = copyOf(features, featureCount)] {
      frames_.stereoFeatures(t, width, height, list);
    });
  }

  void recordStereoFrame(double t, int width, int height, const uint8_t *left, const uint8_t *right,
                         const Intrinsics *leftIntrinsics, const Intrinsics *rightIntrinsics,
                         ColorFormat fmt, double fps) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    VideoCalls video(*videoRecorder_, folder_);
    // Stays false for both sides when neither image was given. The line is then written with
    // format NONE twice, and no drop is counted.
    std::array<bool, 2> stored = {false, false};
    if (left != nullptr || right != nullptr) {
      std::array<bool, 2> flags;
      flags[0] = video.record(width, height, left, fmt, false, fps, 0);
      flags[1] = video.record(width, height, right, fmt, false, fps, 1);
      // An error with nothing stored leaves no line, so the log does not count a frame that no
      // video has. Otherwise the lines are posted first and the error follows at the end of the
      // operation.
      if (!video.shouldPost()) video.rethrow();
      // Posted before the frame's own line, and once even if both sides failed.
      if (!allTrue(flags)) postFrameDrop(t);
      stored = {left != nullptr && flags[0], right != nullptr && flags[1]};
    }
    // The formats tell the line which sides exist. If the left image was stored and the right one
    // raised, the line carries the left format and NONE, and the error is passed on afterwards.
    post([this, t, width, height, l = copyOf(leftIntrinsics), r = copyOf(rightIntrinsics),
          leftFormat = stored[0] ? fmt : ColorFormat::NONE,
          rightFormat = stored[1] ? fmt : ColorFormat::NONE] {
      frames_.stereo(t, width, height, l, r, leftFormat, rightFormat);
    });
    video.rethrow();
  }

  void recordStereoDepthFrame(double t, int width, int height, const MonocularFeature *features,
                              size_t featureCount, const uint8_t *depth, ColorFormat depthFmt,
                              const uint8_t *left, const uint8_t *right, ColorFormat imageFmt,
                              double depthScale, double fps) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    VideoCalls video(*videoRecorder_, folder_);
    const std::array<bool, 3> stored = video.stereoDepth(width, height, width, height, depth,
                                                         depthFmt, left, right, imageFmt, fps, 0);
    if (!video.shouldPost()) video.rethrow();
    if (!allTrue(stored)) postFrameDrop(t);
    // Features are copied here, on the caller's thread, and depth is reduced to whether it was
    // given; no pointer reaches the job.
    postStereoDepth(t, width, height, copyOf(features, featureCount), depth != nullptr, depthFmt,
                    imageFmt, depthScale, {0, 1, 2}, stored);
    video.rethrow();
  }

  void recordUnalignedStereoDepth(double t, int width, int height, const MonocularFeature *features,
                                  size_t featureCount, int depthWidth, int depthHeight,
                                  const uint8_t *depth, ColorFormat depthFmt, double depthScale,
                                  const uint8_t *image, ColorFormat imageFmt, double fps) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    VideoCalls video(*videoRecorder_, folder_);
    // The single image takes the place of the left one and the right one is null, so stored[2]
    // stays true and says nothing. This is why just the first two flags go into the job.
    const std::array<bool, 3> stored = video.stereoDepth(
        width, height, depthWidth, depthHeight, depth, depthFmt, image, nullptr, imageFmt, fps, 0);
    if (!video.shouldPost()) video.rethrow();
    if (!allTrue(stored)) postFrameDrop(t);
    post([this, t, width, height, list = copyOf(features, featureCount), depthWidth, depthHeight,
          hasDepth = depth != nullptr, depthFmt, depthScale, imageFmt,
          flags = std::array<bool, 2>{stored[0], stored[1]}] {
      frames_.unalignedDepth(t, width, height, list, depthWidth, depthHeight, hasDepth, depthFmt,
                             depthScale, imageFmt, flags);
    });
    video.rethrow();
  }

  void recordRGBDFrame(double t, int width, int height, int depthWidth, int depthHeight,
                       const uint8_t *color, const uint8_t *depth, ColorFormat colorFmt,
                       ColorFormat depthFmt, double depthScale, double fps, bool aligned) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    VideoCalls video(*videoRecorder_, folder_);
    // Depth first; a missing image counts as not stored, the other is still recorded.
    std::array<bool, 2> stored = {color != nullptr, depth != nullptr};
    // Depth belongs to camera 1 and colour to camera 0, although depth is recorded first. If depth
    // raises, the colour call is not run and counts as not stored.
    if (depth != nullptr) {
      stored[1] = video.record(depthWidth, depthHeight, depth, depthFmt, true, fps, 1);
    }
    if (color != nullptr) stored[0] = video.record(width, height, color, colorFmt, false, fps, 0);
    if (!video.shouldPost()) video.rethrow();
    if (!allTrue(stored)) postFrameDrop(t);
    post([this, t, width, height, depthWidth, depthHeight, colorFmt, depthFmt, depthScale, aligned,
          stored] {
      frames_.rgbd(t, width, height, depthWidth, depthHeight, colorFmt, depthFmt, depthScale,
                   aligned, stored[0], stored[1]);
    });
    video.rethrow();
  }

  void recordDualStereoDepthFrame(double t, int width, int height,
                                  const MonocularFeature *features1,
                                  const MonocularFeature *features2, size_t featureCount1,
                                  size_t featureCount2, const uint8_t *depth1,
                                  const uint8_t *depth2, ColorFormat depthFmt, const uint8_t *left1,
                                  const uint8_t *right1, const uint8_t *left2,
                                  const uint8_t *right2, ColorFormat imageFmt, double depthScale,
                                  double fps) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    VideoCalls video(*videoRecorder_, folder_);
    // The first device uses cameras 0 to 2 and the second 3 to 5. Both go through the same
    // VideoCalls, so an error on the first keeps the second from being recorded.
    const std::array<bool, 3> first = video.stereoDepth(width, height, width, height, depth1,
                                                        depthFmt, left1, right1, imageFmt, fps, 0);
    const std::array<bool, 3> second = video.stereoDepth(width, height, width, height, depth2,
                                                         depthFmt, left2, right2, imageFmt, fps, 3);
    if (!video.shouldPost()) video.rethrow();
    // One drop line covers both devices, however many of the six streams failed.
    if (!allTrue(first) || !allTrue(second)) postFrameDrop(t);
    postStereoDepth(t, width, height, copyOf(features1, featureCount1), depth1 != nullptr, depthFmt,
                    imageFmt, depthScale, {0, 1, 2}, first);
    postStereoDepth(t, width, height, copyOf(features2, featureCount2), depth2 != nullptr, depthFmt,
                    imageFmt, depthScale, {3, 4, 5}, second);
    video.rethrow();
  }

  void recordFrameSet(const quorvex::InputFrameSet &frameSet, double fps) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    // A null array or a count of 0 or less is treated as an empty set, which still gets its frames
    // line.
    const size_t count = frameSet.frames != nullptr && frameSet.frameCount > 0
                             ? static_cast<size_t>(frameSet.frameCount)
                             : 0;
    const double t = frameSet.time;
    std::vector<FrameSetFrame> frames(count);
    VideoCalls video(*videoRecorder_, folder_);
    // One dropped-frame line per frame not stored, all before the frames line.
    int dropped = 0;
    // The index in the set is the camera index and thus selects the video stream. A camera has to
    // keep its place from one set to the next, or its frames end up in another camera's video.
    for (size_t i = 0; i < count; ++i) {
      const quorvex::InputFrame &input = frameSet.frames[i];
      FrameSetFrame &frame = frames[i];
      frame.width = input.width;
      frame.height = input.height;
      frame.hasDepth = input.hasDepth;
      frame.depthScale = input.depthScale;
      frame.exposureTimeSeconds = input.exposureTimeSeconds;
      frame.gain = input.gain;
      // A frame without data is marked missing but is not counted as dropped; that count is for
      // frames that were given and not stored.
      frame.missing = input.data == nullptr;
      if (input.data == nullptr) continue;
      bool stored;
      if (input.colorFormat == ColorFormat::ENCODED_H264) {
        // Run through attempt as well, so an error of the encoded stream stops later streams and
        // is held back until the lines are posted.
        stored = video.attempt([&] { return recordEncoded(input, static_cast<int>(i), fps); });
      } else {
        stored = video.record(input.width, input.height, input.data, input.colorFormat,
                              input.hasDepth, fps, static_cast<int>(i), input.stride);
      }
      frame.missing = !stored;
      if (!stored) ++dropped;
    }
    if (!video.shouldPost()) video.rethrow();
    for (int i = 0; i < dropped; ++i) postFrameDrop(t);
    // A second pass, after the videos, so that nothing is copied when the operation ends in an
    // error without lines. Features are kept for frames marked missing too.
    for (size_t i = 0; i < count; ++i) {
      const quorvex::InputFrame &input = frameSet.frames[i];
      if (input.featureCount > 0) {
        frames[i].features = copyOf(input.features, static_cast<size_t>(input.featureCount));
      }
      frames[i].freakRecords = freakRecordsOf(input);
    }
    post([this, t, list = std::move(frames)] { frames_.frameSet(t, list); });
    video.rethrow();
  }

  void recordVioOutput(std::shared_ptr<const quorvex::VioOutput> output) override {
    if (!output) util::throwError("recordVioOutput: no output given");
    // Serialised before the lock is taken, so that this work does not hold up other record calls.
    std::string text = output->asJson();
    std::lock_guard<std::mutex> lock(mutex_);
    // Made on the engine's threads, where nobody could take the failure.
    if (!proceed(false)) return;
    // An output without a JSON form has no line: the log has no empty lines.
    if (text.empty()) return;
    post([this, text = std::move(text)] { samples_.vioOutput(text); });
  }

  void recordPose(std::string name, quorvex::Pose pose) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    post([this, name = std::move(name), pose] { samples_.pose(name, pose); });
  }

  void recordPoseWgs(std::string name, double t, quorvex::WgsCoordinates coordinates,
                     quorvex::Quaternion orientation) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    post([this, name = std::move(name), t, coordinates, orientation] {
      samples_.poseWgs(name, t, coordinates, orientation);
    });
  }

  void recordExternalPose(const quorvex::Pose &pose, const quorvex::Matrix3d &covariance,
                          double orientationVariance) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    post([this, pose, covariance, orientationVariance] {
      samples_.externalPose(pose, covariance, orientationVariance);
    });
  }

  void recordVelocity(double t, const quorvex::Vector3d &velocity,
                      const quorvex::Matrix3d &covariance) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    post([this, t, velocity, covariance] { samples_.velocity(t, velocity, covariance); });
  }

  void recordSpeed(double t, double speed, double variance) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    post([this, t, speed, variance] { samples_.speed(t, speed, variance); });
  }

  void recordJsonString(const std::string &text) override {
    // Checked here, so that the caller learns of text that cannot be a line.
    try {
      // Parsed just to check it: the arguments mean no callback, exceptions on error and comments
      // not accepted. Text with more after the first value, such as "{} {}", fails too. The
      // original text is what gets posted, so its number formatting is not altered by the parse.
      [[maybe_unused]] const nlohmann::json value =
          nlohmann::json::parse(text, nullptr, true, false);
    } catch (const nlohmann::json::exception &e) {
      util::throwError(
          "addRecordingJsonString: the text is not one JSON value, so it is not recorded (%s).",
          e.what());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    post([this, text] { samples_.jsonString(text); });
  }

  void recordJson(const nlohmann::json &value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proceed()) return;
    // Captures a copy of the whole value, so the caller may change its own afterwards.
    post([this, value] { samples_.jsonValue(value); });
  }

  void writeCalibration(const std::string &text) override {
    writeHeaderFile("calibration.json", text);
  }
  void writeCalibrationJson(const std::string &text) override {
    writeHeaderFile("calibration.json", text);
  }
  void writeConfigurationJson(const std::string &text) override {
    writeHeaderFile("configuration.json", text);
  }
  void writeConfigurationYaml(const std::string &text) override {
    writeHeaderFile("vio_config.yaml", text);
  }

 private:
  // A job becomes a std::function, which needs copyable captures: a lambda that owns a unique_ptr
  // would not compile here. Callers must have got true from proceed, since worker_ is null once
  // the files are ended.
  template <typename Job>
  void post(Job &&job) {
    worker_->post(std::forward<Job>(job));
  }

  // Whether an operation records (under mutex_): not once the recording has
  // ended, by close or by a write failure. The first failure found is raised
  // once, by the first operation that may raise it.
  bool proceed(bool mayRaise = true) {
    if (!failure_ && !closed_) failure_ = firstFailure();
    // With mayRaise false the failure is kept but raised_ stays unset, so the next operation that
    // may raise still does.
    if (failure_ && mayRaise && !raised_) {
      raised_ = true;
      throw failureError(*failure_);
    }
    return !failure_ && !closed_;
  }

  // The earliest first failure of any file written as inputs came.
  std::optional<WriteFailure> firstFailure() const {
    // Several files can fail independently, and the results are merged pairwise so that one
    // failure remains, or none if no file has one.
    std::optional<WriteFailure> first =
        earlierFailure(sink_.failure(), frames_.descriptorFailure());
    first = earlierFailure(first, dataLogEnd_.get());
    first = earlierFailure(first, videoRecorder_->failure());
    for (const auto &entry : encodedWriters_) {
      first = earlierFailure(first, entry.second->failure());
    }
    return first;
  }

  RecordingFailure failureError(const WriteFailure &failure) const {
    // The folder is listed when the error is built, so the message names the files present at that
    // moment.
    return RecordingFailure("Quorvex error: Recording failed: cannot write " + failure.path + " (" +
                                failure.reason + "). " + recordingLeftBehind(folder_),
                            failure.path, failure.reason);
  }

  // The videos are finished first, then every posted line is written and
  // the data log closed; the failures stay readable.
  void finishFiles() {
    for (auto &entry : encodedWriters_) entry.second->close();
    videoRecorder_->close();
    // Destroying the worker runs the jobs still queued and joins its thread. Only then may the log
    // be closed, since those jobs write to it.
    worker_.reset();
    // Each line was flushed as it went; the close is checked as well.
    if (!dataLog_.is_open()) return;
    // Cleared so that the reason below comes from this close and not from an earlier, unrelated
    // call.
    errno = 0;
    dataLog_.close();
    // If the sink has already failed, that failure stands and the close adds none.
    if (dataLog_.fail() && !sink_.failed()) {
      const std::string reason = systemReason(errno);
      util::logError("Closing the data log %s failed (%s)", sink_.path().c_str(), reason.c_str());
      dataLogEnd_.keep(sink_.path(), reason);
    }
  }

  void postFrameDrop(double t) {
    post([this, t] { samples_.droppedFrame(t); });
  }

  // Splits the matches into parallel arrays: entry i of rays, targets and variances belongs to
  // match i. The same code serves both match types, with the overloads of targetOf supplying the
  // three target numbers.
  template <typename Match>
  void postVps(double t, const std::vector<Match> &matches, int cameraIndex, bool wgs) {
    std::vector<std::array<double, 3>> rays;
    std::vector<std::array<double, 3>> targets;
    std::vector<double> variances;
    rays.reserve(matches.size());
    targets.reserve(matches.size());
    variances.reserve(matches.size());
    // Becomes true when at least one variance differs from -1: {-1, -1} gives false and {-1, 0.5}
    // gives true. The array is passed on in full either way.
    bool hasVariances = false;
    for (const Match &match : matches) {
      rays.push_back({match.cameraRay.x, match.cameraRay.y, match.cameraRay.z});
      targets.push_back(targetOf(match));
      variances.push_back(match.variance);
      // NaN counts as a variance.
      hasVariances = hasVariances || !(match.variance == -1.0);
    }
    // A negative index stands for the default camera from the parameters.
    const int camera = cameraIndex < 0 ? vpsCameraIndex_ : cameraIndex;
    post([this, t, camera, wgs, hasVariances, rays = std::move(rays), targets = std::move(targets),
          variances = std::move(variances)] {
      samples_.vps(t, camera, wgs, hasVariances, rays, targets, variances);
    });
  }

  static std::array<double, 3> targetOf(const quorvex::CameraRayTo3DMatch &match) {
    return {match.point.x, match.point.y, match.point.z};
  }
  static std::array<double, 3> targetOf(const quorvex::CameraRayToWgsMatch &match) {
    // Order is latitude, longitude, altitude; for a 3D match it is x, y, z. The `wgs` flag passed
    // along tells the writer which one it has.
    return {match.point.latitude, match.point.longitude, match.point.altitude};
  }

  void postMono(double t, int width, int height, bool withFeatures,
                const MonocularFeature *features, size_t featureCount, const uint8_t *image,
                const Intrinsics *intrinsics, ColorFormat fmt, double fps) {
    // Without an image this stays false, so the line has format NONE and no drop line is posted.
    // With an image that was not stored the format is NONE as well, but a drop line comes first.
    bool stored = false;
    if (image != nullptr) {
      VideoCalls video(*videoRecorder_, folder_);
      stored = video.record(width, height, image, fmt, false, fps, 0);
      // Nothing was stored before an error of the only stream.
      video.rethrow();
      if (!stored) postFrameDrop(t);
    }
    post([this, t, width, height, withFeatures, list = copyOf(features, featureCount),
          intr = copyOf(intrinsics), format = stored ? fmt : ColorFormat::NONE] {
      // The pointer refers to the list held by the job itself, so it is valid for as long as the
      // job runs.
      frames_.mono(t, width, height, intr, format, withFeatures ? &list : nullptr);
    });
  }

  // Entries of `cameras` and `stored` correspond: depth, left, right. The vector is taken by value
  // and moved into the job, so it is copied from the caller's features once.
  void postStereoDepth(double t, int width, int height, std::vector<MonocularFeature> features,
                       bool hasDepth, ColorFormat depthFmt, ColorFormat imageFmt, double depthScale,
                       std::array<int, 3> cameras, std::array<bool, 3> stored) {
    post([this, t, width, height, list = std::move(features), hasDepth, depthFmt, imageFmt,
          depthScale, cameras, stored] {
      frames_.stereoDepth(t, width, height, list, hasDepth, depthFmt, imageFmt, depthScale, cameras,
                          stored);
    });
  }

  // An H.264-encoded frame of camera i: appended to the camera's encoded
  // video, which its first frame opens.
  bool recordEncoded(const quorvex::InputFrame &frame, int cameraIndex, double fps) {
    // Tested before the lookup, so an empty first frame opens no video. The caller counts it as a
    // dropped frame.
    if (frame.dataSize == 0) {
      util::logWarn("Data is encoded video, yet dataSize is zero, cannot record video!");
      return false;
    }
    auto found = encodedWriters_.find(cameraIndex);
    if (found == encodedWriters_.end()) {
      // Size, rate and format come from the camera's first usable frame; those of later frames are
      // not looked at here. Whether ffmpeg exists is asked again for each new writer.
      auto writer = std::make_unique<EncodedVideoWriter>(
          settings_, folder_, cameraIndex, frame.colorFormat, static_cast<float>(fps), frame.width,
          frame.height, ffmpegAvailable_(), encodedPipeFactory_);
      // Entered after construction has succeeded, so a constructor that throws leaves the map as
      // it was and the next frame tries again.
      found = encodedWriters_.emplace(cameraIndex, std::move(writer)).first;
    }
    return found->second->append(frame.data, frame.dataSize);
  }

  // Writes at once on the caller's thread, without mutex_, the queue or proceed. A failure goes to
  // this caller and does not end the recording, and a second call for the same file writes it
  // again.
  void writeHeaderFile(const char *name, const std::string &text) {
    const std::string path = folder_ + "/" + name;
    try {
      util::writeFile(path, text + "\n");
    } catch (const util::FileWriteError &e) {
      util::throwUnboundedError("Couldn't write the recording file %s (%s).", path.c_str(),
                                e.reason().c_str());
    }
  }

  // First: no other recorder of this process writes into the folder.
  RecordingFolderClaim claim_;
  const VideoRecordingSettings settings_;
  const std::string folder_;
  std::ofstream dataLog_;
  // The errno of the open, or 0 when it worked; the sink gets it to explain a log that was not
  // opened.
  const int dataLogOpenError_;
  FirstWriteFailure dataLogEnd_;
  const double cpuInterval_;
  // Needed beside lastCpuTime_, whose starting value 0.0 could also be a real sample time.
  bool cpuRecorded_ = false;
  double lastCpuTime_ = 0.0;
  std::unique_ptr<CpuRecorder> cpuRecorder_;
  // Used by the writer thread only.
  LineSink sink_;
  SampleLines samples_;
  FramesLines frames_;
  const int vpsCameraIndex_;
  std::function<bool()> ffmpegAvailable_;
  FfmpegPipeFactory encodedPipeFactory_;
  // Destroyed after the videos (declared before them) and before the lines'
  // state (declared after it).
  std::unique_ptr<LineWorker> worker_;
  std::unique_ptr<VideoRecorder> videoRecorder_;
  // Keyed by camera index, with an entry made at the first encoded frame of that camera.
  std::map<int, std::unique_ptr<EncodedVideoWriter>> encodedWriters_;
  // Around each operation's caller-thread work and its posts: the video
  // streams and the CPU throttle are shared, and lines keep call order.
  std::mutex mutex_;
  // Under mutex_: the first write failure found, whether a call (the close)
  // raised it, and whether the files were ended.
  std::optional<WriteFailure> failure_;
  bool raised_ = false;
  bool closeRaised_ = false;
  bool closed_ = false;
};

// Recording settings that would need what no input of this system carries
// are refused before anything is written.
void refuseUnsupportedSettings(const odometry::Parameters &parameters) {
  // Only frames that carry a recording mark would be recorded, and no frame
  // input has such a mark: every video would stay empty while the data log
  // counts its frames as recorded.
  if (parameters.odometry.recordMarkedFramesOnly) {
    util::throwError(
        "`recordMarkedFramesOnly` needs frames that carry a recording mark, which "
        "no frame input of this system has.");
  }
}

}  // namespace

Recorder::~Recorder() = default;

// Path and reason are kept apart from the message so that a handler can use them without taking
// the text to pieces.
RecordingFailure::RecordingFailure(const std::string &message, std::string path, std::string reason)
    : std::runtime_error(message), path_(std::move(path)), reason_(std::move(reason)) {}

std::unique_ptr<Recorder> createRecorder(const std::string &folder,
                                         const odometry::Parameters &parameters,
                                         const std::string &dataFileName,
                                         RecorderDependencies dependencies) {
  // Comes before the RecorderImpl is built, as its constructor already truncates the data log.
  refuseUnsupportedSettings(parameters);
  return std::make_unique<RecorderImpl>(folder, parameters, dataFileName, std::move(dependencies));
}

std::unique_ptr<Recorder> Recorder::create(const std::string &folder,
                                           const odometry::Parameters &parameters,
                                           const std::string &dataFileName) {
  // Checked here too, although createRecorder repeats it, since otherwise refused settings would
  // leave a newly made folder behind.
  refuseUnsupportedSettings(parameters);
  // A folder that cannot be made is reported when the data log fails to open.
  util::createDirectories(folder);
  return createRecorder(folder, parameters, dataFileName, RecorderDependencies{});
}

}  // namespace recorder
