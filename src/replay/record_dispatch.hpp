// Hands each replayed record to the engine: every present part of the record
// goes to the operation of its kind in a fixed order (gyroscope before
// accelerometer, auxiliary sensors, GNSS, lidar, poses, triggers, frames),
// and the frames of a record become one of ten frame operations depending on
// the cameras the replay reads, the depth, features and images the frames
// carry and the two frame-set switches.
//
// Runs on the replay queue's worker, one record at a time. The images are
// handed to the engine without copies during the call. Errors of the engine's
// inputs pass through with the record's data.jsonl line; an image whose size
// differs from the size the frame operation is told raises "Quorvex error:
// ..." naming the camera and both sizes, and a stereo pair of two sizes
// names both cameras with their sizes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorvex/input_frame.hpp"
#include "replay/input_record.hpp"

namespace api {
class InternalAPI;
}

namespace odometry {
struct Parameters;
}

namespace tracker {
class FrameSet;
}

namespace util {
class Statistics;
}

namespace replay {

class LatencyTracker;

// Switches of the replay's frame paths and latency stamps.
struct DispatchSwitches {
  // Frames go as caller-built frame sets (InputFrameSet) that may lack images.
  bool inputFrameSets = false;
  // With timing on: frames are tagged 1, 2, 3, ... and stamped.
  bool frameLatency = true;
  // With timing on: gyroscope samples are stamped.
  bool gyroLatency = false;
};

class RecordDispatch {
 public:
  // `cameras` lists the cameras the replay reads (the image-reading filter
  // may fill it from the first frame record). The tracker and the statistics
  // may be absent; both, like the engine, outlive this object.
  RecordDispatch(api::InternalAPI &vio, const odometry::Parameters &parameters,
                 std::shared_ptr<const std::vector<int>> cameras, LatencyTracker *latency,
                 util::Statistics *statistics, bool auxiliaryVideo,
                 const DispatchSwitches &switches = DispatchSwitches());
  ~RecordDispatch();

  // Errors of a record read from data.jsonl start "Quorvex error: data.jsonl
  // line N: " and keep their type (std::invalid_argument, std::runtime_error).
  // A record that lacks what its frames need (an image of a camera, any
  // frame) is malformed: the library's error (std::runtime_error), whatever
  // kind the step that found it threw.
  void processRecord(const odometry::InputRecord &record);

  // The recording folder when it holds no video: a frame that needs an image
  // is then refused naming the folder and the files looked for.
  void setVideoFolder(const std::string &folder);

  // Sticky: a frame set went through a depth path of camera 0's own entry /
  // with depth aligned to the colour image. Read by the output thread.
  bool monoDepth() const { return monoDepth_.load(); }
  bool alignedDepth() const { return alignedDepth_.load(); }

 private:
  void dispatchRecord(const odometry::InputRecord &record);
  int32_t frameTag(const odometry::InputRecord &record);
  void dispatchFrames(const odometry::InputRecord &record, int32_t tag);
  void directFrameSet(const odometry::InputRecord &record, int32_t tag);
  void inputFrameSet(const odometry::InputRecord &record, int32_t tag);

  api::InternalAPI &vio_;
  const bool directFrameSet_;
  // replayWithoutImages: a frame that needs an image is refused naming it.
  const bool withoutImages_;
  const bool inputFrameSets_;
  const bool useStereo_;
  const bool gyroLatency_;
  const bool frameLatency_;
  const std::shared_ptr<const std::vector<int>> cameras_;
  LatencyTracker *latency_;
  util::Statistics *statistics_;
  const bool auxiliaryVideo_;
  std::atomic<bool> monoDepth_{false};
  std::atomic<bool> alignedDepth_{false};
  std::unique_ptr<tracker::FrameSet> frameSet_;
  std::vector<quorvex::InputFrame> inputFrames_;
  std::vector<std::vector<quorvex::FreakKeypoint>> freakKeypoints_;
  std::vector<quorvex::FreakKeypointList> descriptorViews_;
  std::string videoFolder_;
};

}  // namespace replay
