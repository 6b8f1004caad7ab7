/*
 * Turns a recording folder, its camera videos plus the data.jsonl log, into a dataset that decodes
 * images on request. load() settles the cameras and image size, then the optional base
 * calibration, then reads the log, whose callbacks fill the frame, inertial and pose lists. Stored
 * times are nanoseconds from one shared origin, set by the first frame group, pose or emitted
 * gyroscope sample. imageData() moves forward through the videos in step with the list of frame
 * groups, so without preloading, images must be requested in increasing time order.
 */
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "calibcore/utils/error.hpp"
#include "calibcore/utils/stop_check.hpp"
#include "quorvex/calibration/base_calibration.hpp"
#include "quorvex/calibration/dataset_io_jsonl.hpp"
#include "quorvex/calibration/dataset_io_video.hpp"
#include "quorvex/calibration/util.hpp"
#include "quorvex/calibration/video_input_ffmpeg.hpp"

namespace quorvex {
namespace calibration {
namespace {

using FrameParameters = JsonlReader::FrameParameters;

// Bounds the search in recordingCameraInputs and so each camera index used as a bit shift; raising
// it needs a wider PresenceBits.
constexpr size_t MAX_CAMERAS = 8;
// Sentinel of the unset time origin.
constexpr double NO_ORIGIN = -1.0;

// Bit j set: camera j has an image in the group.
using PresenceBits = uint8_t;
static_assert(sizeof(PresenceBits) * 8 >= MAX_CAMERAS, "one bit per camera");

// A raw sensor reading waiting in a queue, its time in seconds as logged, before the origin is
// subtracted.
struct TimedSample {
  double time;
  Eigen::Vector3d value;
};

class JsonlVioDataset : public calibcore::VioDataset {
 public:
  explicit JsonlVioDataset(const calibcore::LoadDatasetArgs &loadArgs) : args(loadArgs) {}
  ~JsonlVioDataset() override = default;

  // Call once, before the getters: it appends to the lists without clearing them.
  void load();

  size_t cameraCount() const override { return cameraInputs.size(); }
  bool hasImu() const override { return true; }
  const std::vector<int64_t> &cameraTimestamps(size_t cameraIndex) const override {
    const auto found = perCameraTimestamps.find(static_cast<int32_t>(cameraIndex));
    // The size test also catches an index that the cast to int32_t would wrap onto an existing
    // key, such as 2^32 onto 0.
    if (cameraIndex >= cameraInputs.size() || found == perCameraTimestamps.end()) {
      throw std::out_of_range("Quorvex Camera index " + std::to_string(cameraIndex) +
                              " is out of range.");
    }
    return found->second;
  }
  const std::vector<int64_t> &imageTimestamps() const override { return imageTimes; }
  const std::vector<int64_t> &recordedTimestamps() const override { return recordedTimes; }
  const calibcore::AlignedVector<calibcore::AccelData> &accelData() const override { return accel; }
  const calibcore::AlignedVector<calibcore::GyroData> &gyroData() const override { return gyro; }
  const std::vector<int64_t> &poseTimestamps() const override { return poseTimes; }
  const calibcore::AlignedVector<calibcore::SE3d> &poses() const override { return poseList; }
  int64_t mocapTimeOffsetNs() const override { return 0; }
  void resolution(int32_t &w, int32_t &h) const override {
    // Both stay -1 until a video has been probed, so this raises when the inputs are image folders
    // alone.
    if (width < 0 || height < 0) {
      calibcore::raiseError("The image size of a dataset made of image folders is not known.");
    }
    w = width;
    h = height;
  }
  // The pointer refers to a member and is valid only while the dataset lives.
  const calibcore::Calibration<double> *baseCalibration() const override {
    return hasBaseCalibration ? &calibration : nullptr;
  }
  std::vector<calibcore::CameraImage> imageData(int64_t timestamp) override;

 private:
  void findCameraInputs();
  void readLog();
  int64_t nanoseconds(double seconds, double fileTime) const;
  // The first caller wins; a later call with a smaller time leaves the origin alone, and that time
  // becomes negative.
  void setOriginIfUnset(double time) {
    if (origin == NO_ORIGIN) origin = time;
  }
  void addGyroscope(double time, const Eigen::Vector3d &value);
  void addAccelerometer(double time, const Eigen::Vector3d &value);
  void combineInertial();
  void addFrames(const std::vector<FrameParameters> &group);
  void addPose(const JsonlReader::Pose &pose);

  // True once one input is an image folder, which turns preloading off and makes imageData raise.
  bool imageInput = false;
  bool preload = false;
  std::vector<std::string> cameraInputs;
  int32_t width = -1;
  int32_t height = -1;
  // Strictly increasing, with the frame shift applied; a group that is not newer than the last
  // entry is left out here but kept in allGroups.
  std::vector<int64_t> imageTimes;
  // One entry per frame a camera has in its video, including frames of groups left out of
  // imageTimes, so times may repeat.
  std::unordered_map<int32_t, std::vector<int64_t>> perCameraTimestamps;
  // Parallel to imageTimes: the same frames at their logged time, without origin or shift.
  std::vector<int64_t> recordedTimes;
  // Every frame group of the file in file order, with its presence bits:
  // each entry stands for one frame in the video of every camera it marks.
  // The bits belong to the entry, not to its time: groups may share a time
  // and still differ in their cameras.
  std::vector<int64_t> allGroups;
  std::vector<PresenceBits> groupPresence;
  std::unordered_map<int64_t, std::vector<calibcore::CameraImage>> cache;
  std::vector<cv::Mat> previousKept;
  // accel and gyro are parallel: entry i of both has the same timestamp.
  calibcore::AlignedVector<calibcore::AccelData> accel;
  calibcore::AlignedVector<calibcore::GyroData> gyro;
  std::vector<int64_t> poseTimes;
  calibcore::AlignedVector<calibcore::SE3d> poseList;
  bool hasBaseCalibration = false;
  calibcore::Calibration<double> calibration;
  // Index in allGroups of the next group whose frames are still unread in the videos; it only
  // grows.
  size_t readPosition = 0;
  std::vector<std::unique_ptr<VideoInputFfmpeg>> readers;
  calibcore::LoadDatasetArgs args;

  // Only while loading.
  const JsonlReader *reader = nullptr;
  double origin = NO_ORIGIN;
  std::deque<TimedSample> gyroQueue;
  std::deque<TimedSample> accelQueue;
  std::optional<double> lastGyroTime;
  std::optional<double> lastAccelTime;
};

bool pathExists(const std::string &path) { return std::filesystem::exists(path); }

// Index 0 has no number and index 1 gives "2", so the second camera is video2 or data2.
std::string cameraSuffix(size_t index) { return index == 0 ? "" : std::to_string(index + 1); }

void JsonlVioDataset::load() {
  if (!pathExists(args.dataset_path)) {
    calibcore::raiseError("No dataset found in: %s", args.dataset_path.c_str());
  }
  if (!std::filesystem::is_directory(args.dataset_path)) {
    // Said as it is: a named pipe, a socket or a device is no recording
    // either, and is not opened to find out.
    calibcore::raiseError(
        "Failed to find any input video data. %s is %s, neither a recording folder nor a video "
        "(.ts, .mov, .avi, .mp4 or .mkv).",
        args.dataset_path.c_str(), whatIs(args.dataset_path).c_str());
  }
  if (!args.base_calibration_path.empty() && !pathExists(args.base_calibration_path)) {
    calibcore::raiseError("Base calibration not found at: %s", args.base_calibration_path.c_str());
  }
  // The videos first: the base calibration is judged at their size.
  findCameraInputs();
  if (!args.base_calibration_path.empty()) {
    std::printf("Loading base calibration from %s\n", args.base_calibration_path.c_str());
    std::fflush(stdout);
    hasBaseCalibration = true;
    readBaseCalibration(args.base_calibration_path, calibration, width, height);
  }
  previousKept.resize(cameraInputs.size());
  // Preloading an image folder would make imageData raise at the first frame group.
  preload = args.preload_images && !imageInput;
  // Comes last because addFrames relies on cameraInputs, previousKept and preload, and may decode
  // images at once.
  readLog();
}

// The position in cameraInputs becomes the camera index, so the order of recordingCameraInputs
// must be kept.
void JsonlVioDataset::findCameraInputs() {
  for (const CameraInput &input : recordingCameraInputs(args.dataset_path)) {
    cameraInputs.push_back(input.path);
    if (input.imageFolder) {
      imageInput = true;
      continue;
    }
    int32_t w = -1;
    int32_t h = -1;
    if (!probeResolution(input.path, w, h) || w < 1 || h < 1) {
      calibcore::raiseError("Failed to determine input video resolution.");
    }
    // A width of 0 or more means an earlier video has set the size: 1280x720 after 1920x1080 is
    // refused.
    if (width >= 0 && (w != width || h != height)) {
      calibcore::raiseError(
          "Multiple cameras with different resolutions are not supported. Found %dx%d and "
          "%dx%d",
          width, height, w, h);
    }
    width = w;
    height = h;
  }
  if (cameraInputs.empty()) {
    calibcore::raiseError(
        "Failed to find any input video data. Looked in %s for a video data.ts, data.mov, "
        "data.avi, data.mp4 or data.mkv, or an image folder named video.",
        args.dataset_path.c_str());
  }
  // Gives a camera without a single frame an empty list, where cameraTimestamps would otherwise
  // throw.
  for (size_t i = 0; i < cameraInputs.size(); ++i) {
    perCameraTimestamps[static_cast<int32_t>(i)] = {};
  }
}

void JsonlVioDataset::readLog() {
  JsonlReader jsonl;
  // Lets the callbacks name the current log line in their messages; it points to a local object,
  // hence the reset after reading.
  reader = &jsonl;
  jsonl.gyroscopeCallback = [this](double t, double x, double y, double z) {
    addGyroscope(t, Eigen::Vector3d(x, y, z));
  };
  jsonl.accelerometerCallback = [this](double t, double x, double y, double z) {
    addAccelerometer(t, Eigen::Vector3d(x, y, z));
  };
  jsonl.framesCallback = [this](std::vector<FrameParameters> group) { addFrames(group); };
  jsonl.poseCallback = [this](JsonlReader::Pose pose) { addPose(pose); };
  origin = NO_ORIGIN;
  if (preload) {
    std::printf("Loading videos/images into RAM. This may take a while.\n");
    std::fflush(stdout);
  }
  jsonl.read(joinPath(args.dataset_path, "data.jsonl"), args.pose_name);
  reader = nullptr;
  // What is left are gyroscope samples that no accelerometer pair brackets; they are discarded.
  gyroQueue.clear();
  accelQueue.clear();
}

// trunc(seconds * 1e9), refused when it does not fit 64 bits; fileTime is
// the time as the file gives it, for the message.
int64_t JsonlVioDataset::nanoseconds(double seconds, double fileTime) const {
  const double ns = std::trunc(seconds * 1e9);
  // 2^63 is exactly representable; every double below it converts.
  if (!(ns >= -9223372036854775808.0 && ns < 9223372036854775808.0)) {
    // NaN ends up here too: its comparisons are false and the test is negated.
    calibcore::raiseError("data.jsonl line %zu: the time %.17g s is out of range",
                          reader ? reader->lineNumber() : size_t{0}, fileTime);
  }
  return static_cast<int64_t>(ns);
}

// A sample not newer than the previous one of its sensor is dropped, also
// when that one has already been emitted and left the queue: the inertial
// lists keep strictly increasing times.
void JsonlVioDataset::addGyroscope(double time, const Eigen::Vector3d &value) {
  if (lastGyroTime && !(time > *lastGyroTime)) return;
  lastGyroTime = time;
  gyroQueue.push_back({time, value});
  combineInertial();
}

void JsonlVioDataset::addAccelerometer(double time, const Eigen::Vector3d &value) {
  if (lastAccelTime && !(time > *lastAccelTime)) return;
  lastAccelTime = time;
  accelQueue.push_back({time, value});
  combineInertial();
}

// Emits every queued gyroscope sample that the accelerometer samples
// bracket, with the acceleration interpolated linearly at its time.
void JsonlVioDataset::combineInertial() {
  // Interpolation needs two accelerometer samples; until then gyroscope samples wait in their
  // queue.
  if (gyroQueue.empty() || accelQueue.size() < 2) return;
  // Accelerometer times only grow, so a gyroscope sample older than the oldest queued one can no
  // longer be bracketed.
  while (!gyroQueue.empty() && accelQueue.front().time > gyroQueue.front().time) {
    gyroQueue.pop_front();
  }
  // The newest accelerometer time is at least h, so the inner loop stops with two samples left at
  // the latest and index 1 stays valid.
  while (!gyroQueue.empty() && accelQueue.back().time >= gyroQueue.front().time) {
    const double h = gyroQueue.front().time;
    while (accelQueue[1].time < h) accelQueue.pop_front();
    const TimedSample &prev = accelQueue[0];
    const TimedSample &next = accelQueue[1];
    // With prev at 1.0 s, next at 2.0 s and h at 1.25 s, w is 0.75, so the nearer prev counts
    // three times as much as next. Strictly increasing times keep the divisor above zero.
    const double w = (next.time - h) / (next.time - prev.time);
    const Eigen::Vector3d acceleration = (1.0 - w) * next.value + w * prev.value;
    // Copied, because the pop below destroys the queued sample.
    const Eigen::Vector3d rate = gyroQueue.front().value;
    gyroQueue.pop_front();
    // Set here and not on arrival, so that a dropped gyroscope sample cannot become the origin.
    setOriginIfUnset(h);
    const int64_t t = nanoseconds(h - origin, h);
    calibcore::AccelData a;
    a.timestamp_ns = t;
    a.data = acceleration;
    accel.push_back(a);
    calibcore::GyroData g;
    g.timestamp_ns = t;
    g.data = rate;
    gyro.push_back(g);
  }
}

void JsonlVioDataset::addFrames(const std::vector<FrameParameters> &group) {
  // A long log, or one whose frames are decoded as they are read, is a long
  // step: the run may be stopped at each frame group.
  calibcore::checkStop();
  // Guarantees that group[j] exists and belongs to camera j, which the lines below rely on.
  checkFrameGroup(group, cameraInputs.size(), reader ? reader->lineNumber() : 0);
  // The time of the first frame stands for the whole group.
  const double time = group.front().time;
  setOriginIfUnset(time);
  // With origin 10.0, time 10.5 and a shift of 0.25, t is 750000000 while recorded is 10500000000.
  const int64_t t = nanoseconds(time - origin + args.shift_frame_timestamps_seconds, time);
  const int64_t recorded = nanoseconds(time, time);
  PresenceBits bits = 0;
  for (size_t j = 0; j < cameraInputs.size(); ++j) {
    if (!group[j].hasBitmap) continue;
    // Images from cameras 0 and 2 give binary 101, that is 5.
    bits = static_cast<PresenceBits>(bits | (1u << j));
    perCameraTimestamps[static_cast<int32_t>(j)].push_back(t);
  }
  allGroups.push_back(t);
  groupPresence.push_back(bits);
  // An equal or older time gets no entry of its own, but the group was recorded above because its
  // frames still take up room in the videos.
  if (imageTimes.empty() || t > imageTimes.back()) {
    imageTimes.push_back(t);
    recordedTimes.push_back(recorded);
    // Called for its effect on the cache; the group just appended is the one it reads.
    if (preload) imageData(t);
  }
}

void JsonlVioDataset::addPose(const JsonlReader::Pose &pose) {
  // Eigen's constructor takes w first, so orientation[0] is the scalar part.
  const Eigen::Quaterniond q(pose.orientation[0], pose.orientation[1], pose.orientation[2],
                             pose.orientation[3]);
  // The negated test also rejects a NaN length.
  if (!(q.norm() >= 1e-10)) {
    std::fprintf(stderr,
                 "Quorvex WARN: data.jsonl line %zu: a pose orientation of length %g cannot be "
                 "normalised; the pose is skipped.\n",
                 reader ? reader->lineNumber() : size_t{0}, q.norm());
    std::fflush(stderr);
    return;
  }
  // Placed after the length check so that a skipped pose does not set the origin.
  setOriginIfUnset(pose.time);
  const int64_t t = nanoseconds(pose.time - origin, pose.time);
  // Drops older poses as well as equal ones, which keeps poseTimes strictly increasing.
  if (!poseTimes.empty() && !(t > poseTimes.back())) {
    std::fprintf(stderr, "Warning: duplicate timestamp in pose data\n");
    std::fflush(stderr);
    return;
  }
  poseTimes.push_back(t);
  poseList.emplace_back(q.normalized(),
                        Eigen::Vector3d(pose.position[0], pose.position[1], pose.position[2]));
}

// Gives one image per camera, in camera order, or an empty list when a video yields no frame.
// Without preloading, a group can be read only once, because the videos are not rewound.
std::vector<calibcore::CameraImage> JsonlVioDataset::imageData(int64_t timestamp) {
  const auto cached = cache.find(timestamp);
  if (cached != cache.end()) return cached->second;
  if (imageInput) calibcore::raiseError("Built without image inputs support.");
  // Opened at the first request that needs decoding; without preloading the frame counts are final
  // by then.
  if (readers.empty()) {
    for (size_t j = 0; j < cameraInputs.size(); ++j) {
      // While preloading the frame list is still growing.
      const size_t expected = preload ? 0 : perCameraTimestamps[static_cast<int32_t>(j)].size();
      readers.push_back(openFfmpegPipe(cameraInputs[j], args.video_filter, expected));
    }
  }
  cv::Mat skipped;
  // Groups before the requested one still hold frames in the videos.
  while (readPosition < allGroups.size() && allGroups[readPosition] < timestamp) {
    for (size_t j = 0; j < readers.size(); ++j) {
      // A camera without its bit has no frame for this group; reading one would put its video a
      // frame ahead. For groups at 100, 100 and 200, asking for 100 and then 200 skips the second
      // 100 here.
      if (groupPresence[readPosition] & (1u << j)) readers[j]->readFrame(skipped);
    }
    ++readPosition;
  }
  // Reached when the time is not in the list or its group has already been read.
  if (readPosition >= allGroups.size() || allGroups[readPosition] != timestamp) {
    calibcore::raiseError("Unexpected timestamp after skipping frames.");
  }
  const PresenceBits bits = groupPresence[readPosition];
  ++readPosition;
  std::vector<calibcore::CameraImage> images;
  for (size_t j = 0; j < readers.size(); ++j) {
    cv::Mat frame;
    if (bits & (1u << j)) {
      if (!readers[j]->readFrame(frame)) frame.release();
    } else {
      // A black image stands in for the absent camera, so that the position in the result stays
      // the camera index.
      frame = cv::Mat::zeros(height, width, CV_8UC1);
    }
    if (frame.rows == 0 || frame.cols == 0) {
      images.clear();
      break;
    }
    calibcore::CameraImage image;
    image.image = finishFrame(frame, previousKept[j], args.duplicate_frame_threshold);
    images.push_back(image);
  }
  // An empty result is stored as well, so a repeated request does not touch the videos again.
  if (preload) cache[timestamp] = images;
  return images;
}

}  // namespace

// Requires frame j to belong to camera j. For two cameras, the order 0, 1, 2 passes with the
// surplus frame ignored, while 1, 0 raises.
void checkFrameGroup(const std::vector<JsonlReader::FrameParameters> &group, size_t cameraCount,
                     size_t line) {
  // Tested separately because the size check would let an empty group pass when the camera count
  // is zero.
  if (group.empty())
    calibcore::raiseError("data.jsonl line %zu: a frame group has no frames", line);
  if (group.size() < cameraCount) {
    calibcore::raiseError("data.jsonl line %zu: a frame group has %zu frames for %zu cameras", line,
                          group.size(), cameraCount);
  }
  for (size_t j = 0; j < cameraCount; ++j) {
    if (group[j].cameraInd != static_cast<int32_t>(j)) {
      calibcore::raiseError("data.jsonl line %zu: frame %zu of a frame group is for camera %d",
                            line, j, static_cast<int>(group[j].cameraInd));
    }
  }
}

// Stops at the first number without an input: data.mp4 and data3.mp4 without a second camera give
// one input.
std::vector<CameraInput> recordingCameraInputs(const std::string &folder) {
  std::vector<CameraInput> inputs;
  for (size_t i = 0; i < MAX_CAMERAS; ++i) {
    const std::string images = joinPath(folder, "video" + cameraSuffix(i));
    const std::string video = findVideoFile(joinPath(folder, "data" + cameraSuffix(i)));
    // An existing video path wins over a data video of the same number.
    if (pathExists(images)) {
      inputs.push_back({images, true});
    } else if (!video.empty()) {
      inputs.push_back({video, false});
    } else {
      break;
    }
  }
  return inputs;
}

// The dataset is handed out only after load() succeeds; an error leaves as an exception.
std::shared_ptr<calibcore::VioDataset> load_jsonl(const calibcore::LoadDatasetArgs &args) {
  auto dataset = std::make_shared<JsonlVioDataset>(args);
  dataset->load();
  return dataset;
}

}  // namespace calibration
}  // namespace quorvex
