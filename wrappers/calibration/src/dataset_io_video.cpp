/*
 * Presents a video as a calibration dataset with one camera, no IMU data and no reference poses.
 * The constructor probes the size and frame count, then lays out evenly spaced timestamps;
 * imageData opens the ffmpeg reader at the first uncached request and takes the next frame from
 * it, which finishFrame turns into a 16-bit grey image. The reader moves forward whatever
 * timestamp is asked for, so uncached requests must come in timestamp order, once each, or images
 * and times drift apart.
 */
#include "quorvex/calibration/dataset_io_video.hpp"

#include <cstdio>
#include <unordered_map>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "calibcore/utils/error.hpp"
#include "calibcore/utils/stop_check.hpp"
#include "quorvex/calibration/video_input_ffmpeg.hpp"
#include "tracker/image/image_helpers.hpp"

namespace quorvex {
namespace calibration {
namespace {

// Frame times are made from the frame's index, not read from the video: frame 0 gets 0, frame 25
// gets 25 * 100000000 = 2500000000.
constexpr int64_t FRAME_INTERVAL_NS = 100000000;

class VideoVioDataset : public calibcore::VioDataset {
 public:
  explicit VideoVioDataset(const calibcore::LoadDatasetArgs &loadArgs) : args(loadArgs) {
    if (!probeResolution(args.dataset_path, width, height) || width <= 0 || height <= 0) {
      calibcore::raiseError("Failed to determine input video resolution.");
    }
    if (!probeFrameCount(args.dataset_path, frameCount) || frameCount == 0) {
      calibcore::raiseError("Failed to count frames in input video.");
    }
    timestamps.reserve(frameCount);
    for (size_t k = 0; k < frameCount; ++k) {
      timestamps.push_back(static_cast<int64_t>(k) * FRAME_INTERVAL_NS);
    }
    // Must come after timestamps is filled, since the loop walks it in order. The returned images
    // are dropped here because imageData has already stored them in cache.
    if (args.preload_images) {
      std::printf("Loading videos/images into RAM. This may take a while.\n");
      std::fflush(stdout);
      for (int64_t t : timestamps) {
        calibcore::checkStop();
        imageData(t);
      }
    }
  }

  size_t cameraCount() const override { return 1; }
  bool hasImu() const override { return false; }
  const std::vector<int64_t> &cameraTimestamps(size_t) const override { return timestamps; }
  const std::vector<int64_t> &imageTimestamps() const override { return timestamps; }
  const std::vector<int64_t> &recordedTimestamps() const override { return timestamps; }
  const calibcore::AlignedVector<calibcore::AccelData> &accelData() const override { return accel; }
  const calibcore::AlignedVector<calibcore::GyroData> &gyroData() const override { return gyro; }
  const std::vector<int64_t> &poseTimestamps() const override { return poseTimes; }
  const calibcore::AlignedVector<calibcore::SE3d> &poses() const override { return poseList; }
  int64_t mocapTimeOffsetNs() const override { return 0; }
  void resolution(int32_t &w, int32_t &h) const override {
    w = width;
    h = height;
  }
  const calibcore::Calibration<double> *baseCalibration() const override { return nullptr; }

  std::vector<calibcore::CameraImage> imageData(int64_t timestamp) override {
    const auto cached = cache.find(timestamp);
    if (cached != cache.end()) return cached->second;
    if (!reader) reader = openFfmpegPipe(args.dataset_path, args.video_filter, frameCount);
    std::vector<calibcore::CameraImage> images;
    cv::Mat frame;
    // When no further frame can be read, images stays empty, so the caller gets an empty vector
    // and not an error; with preloading that empty result is cached too.
    if (reader->readFrame(frame) && frame.rows > 0 && frame.cols > 0) {
      calibcore::CameraImage image;
      image.image = finishFrame(frame, previousKept, args.duplicate_frame_threshold);
      images.push_back(image);
    }
    if (args.preload_images) cache[timestamp] = images;
    return images;
  }

 private:
  std::unique_ptr<VideoInputFfmpeg> reader;
  std::vector<int64_t> timestamps;
  std::unordered_map<int64_t, std::vector<calibcore::CameraImage>> cache;
  cv::Mat previousKept;
  int32_t width = -1;
  int32_t height = -1;
  size_t frameCount = 0;
  calibcore::AlignedVector<calibcore::AccelData> accel;
  calibcore::AlignedVector<calibcore::GyroData> gyro;
  std::vector<int64_t> poseTimes;
  calibcore::AlignedVector<calibcore::SE3d> poseList;
  calibcore::LoadDatasetArgs args;
};

}  // namespace

calibcore::ManagedImage<uint16_t>::Ptr finishFrame(cv::Mat &frame, cv::Mat &previousKept,
                                                   double threshold) {
  // The reader delivers R, G, B; converting as B, G, R is how the tool has
  // always weighted the channels, and calibrations depend on it.
  if (frame.type() == CV_8UC3) cv::cvtColor(frame, frame, cv::COLOR_BGR2GRAY);
  CALIBCORE_ASSERT(frame.type() == CV_8UC1);
  if (threshold >= 0.0) {
    if (tracker::imagesNearlyEqual(frame, previousKept, threshold)) {
      // A duplicate is blacked out but still returned, so the number of images keeps matching the
      // timestamps. previousKept stays as it was: a slow drift is measured against the last
      // distinct frame, not the immediate neighbour.
      frame.setTo(0);
    } else {
      // cv::Mat assignment shares pixels, so without the clone a later write into frame's buffer
      // would change the picture that the next frames are compared with.
      previousKept = frame.clone();
    }
  }
  auto image = std::make_shared<calibcore::ManagedImage<uint16_t>>(static_cast<size_t>(frame.cols),
                                                                   static_cast<size_t>(frame.rows));
  for (int y = 0; y < frame.rows; ++y) {
    const uint8_t *source = frame.ptr<uint8_t>(y);
    uint16_t *target = image->row(static_cast<size_t>(y));
    // The 8-bit value goes into the high byte: 1 becomes 256 and 255 becomes 65280.
    for (int x = 0; x < frame.cols; ++x) target[x] = static_cast<uint16_t>(source[x] << 8);
  }
  return image;
}

std::shared_ptr<calibcore::VioDataset> loadVideoDataset(const calibcore::LoadDatasetArgs &args) {
  return std::make_shared<VideoVioDataset>(args);
}

}  // namespace calibration
}  // namespace quorvex
