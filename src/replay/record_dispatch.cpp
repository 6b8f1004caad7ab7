/*
 * Takes one replayed record apart and passes its parts to the engine, sensor samples first and
 * frames last. The frames then take one path, picked from the switches, the number of cameras read
 * and what the first entries carry; the image checks run before the engine is called, so a
 * mismatched image never reaches it. Errors travel outwards in two stages: a missing image is
 * first explained in terms of the recording, then the record's line is put in front. Buffers for
 * frame sets are members reused from record to record, so calls must not overlap.
 */
#include "replay/record_dispatch.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <utility>

#include "api/internal_api.hpp"
#include "parameters/parameters.hpp"
#include "replay/latency_tracker.hpp"
#include "tracker/image/frame.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"
#include "util/statistics.hpp"

namespace replay {
namespace {

using odometry::InputRecord;

// Seconds on the monotonic clock, which wall-clock changes do not disturb. Its zero point is
// arbitrary, so only differences between two such values mean anything.
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

quorvex::ColorFormat format(int32_t code) { return static_cast<quorvex::ColorFormat>(code); }

// A frame needs an image that its record lacks.
struct MissingImage : std::out_of_range {
  // Being an std::out_of_range, it is turned into std::runtime_error by processRecord like other
  // malformed records. The separate type lets dispatchRecord catch just this case and use the
  // camera number for a fuller message.
  explicit MissingImage(int camera)
      : std::out_of_range(util::formatMessage(
            "Quorvex error: the frame record has no image of camera #%d.", camera)),
        camera(camera) {}
  int camera;
};

// The image of a camera; a camera missing from the record is an error.
const std::shared_ptr<util::Bitmap> &imageEntry(const InputRecord &record, int camera) {
  if (record.images) {
    const auto it = record.images->find(camera);
    // The entry may still hold a null pointer; image() rejects that. The returned reference points
    // into the record's map and is valid only as long as the record.
    if (it != record.images->end()) return it->second;
  }
  throw MissingImage(camera);
}

const util::Bitmap &image(const InputRecord &record, int camera) {
  const std::shared_ptr<util::Bitmap> &bitmap = imageEntry(record, camera);
  // An entry that exists but has no pixels is reported as an ordinary error, not as MissingImage,
  // so the hints about video files are not added to it.
  if (!bitmap || bitmap->empty()) {
    util::throwError("The frame record's image of camera #%d is empty.", camera);
  }
  return *bitmap;
}

// The pixels of an image that the operation reads at width x height.
const std::uint8_t *pixelsOfSize(const InputRecord &record, int camera, int width, int height) {
  const util::Bitmap &bitmap = image(record, camera);
  // The engine gets a bare pointer plus the frame's size, so a smaller bitmap would be read past
  // its end. For example, a 640x480 image under a frame entry of 1280x720 is refused here.
  if (bitmap.getWidth() != width || bitmap.getHeight() != height) {
    util::throwError("The image of camera #%d is %dx%d, but its frame gives %dx%d.", camera,
                     bitmap.getWidth(), bitmap.getHeight(), width, height);
  }
  return bitmap.getData();
}

const quorvex::MonocularFeature *featureData(const InputRecord::Frame &frame) {
  // An empty list is passed as a null pointer with a count of 0.
  return frame.features.empty() ? nullptr : frame.features.data();
}

int featureCount(const InputRecord::Frame &frame) { return static_cast<int>(frame.features.size()); }

}  // namespace

// The parameters and switches are copied here, so changing them later has no effect on this
// object. The camera list is shared instead, because it may be filled after construction; its size
// is read anew for each frame record.
RecordDispatch::RecordDispatch(api::InternalAPI &vio, const odometry::Parameters &parameters,
                               std::shared_ptr<const std::vector<int>> cameras,
                               LatencyTracker *latency,
                               util::Statistics *statistics, bool auxiliaryVideo,
                               const DispatchSwitches &switches)
    : vio_(vio),
      directFrameSet_(parameters.odometry.replayAsFrameSets),
      withoutImages_(parameters.odometry.replayWithoutImages),
      inputFrameSets_(switches.inputFrameSets),
      useStereo_(parameters.tracker.useStereo),
      gyroLatency_(switches.gyroLatency),
      frameLatency_(switches.frameLatency),
      cameras_(std::move(cameras)),
      latency_(latency),
      statistics_(statistics),
      auxiliaryVideo_(auxiliaryVideo),
      frameSet_(std::make_unique<tracker::FrameSet>()) {}

// Defined here, where tracker::FrameSet is a complete type; the header only declares it, and
// std::unique_ptr needs the full type to delete it.
RecordDispatch::~RecordDispatch() = default;

void RecordDispatch::processRecord(const InputRecord &r) {
  // The engine's inputs know nothing of the recording: the record's line
  // goes in front of their messages, keeping each error's type.
  const auto atLine = [&r](const std::exception &e) {
    if (r.line == 0) return std::string(e.what());
    return util::formatString("Quorvex error: data.jsonl line %zu: %s", r.line,
                              util::errorReason(e).c_str());
  };
  try {
    dispatchRecord(r);
  } catch (const std::invalid_argument &e) {
    // A plain rethrow keeps the original exception object. With a line number a new
    // std::invalid_argument is built, so a more derived type is reduced to this one.
    if (r.line == 0) throw;
    throw std::invalid_argument(atLine(e));
  } catch (const std::out_of_range &e) {
    // A frame without the image or entry it needs: the record is malformed
    // (Python would see an IndexError of this kind).
    throw std::runtime_error(atLine(e));
  } catch (const std::runtime_error &e) {
    if (r.line == 0) throw;
    throw std::runtime_error(atLine(e));
  }
}

void RecordDispatch::dispatchRecord(const InputRecord &r) {
  if (r.gyroscope) {
    // The stamp is taken before the sample is handed over, so the time the engine spends on it
    // counts towards the latency.
    if (latency_ && gyroLatency_) latency_->stampGyroscope(r.time, steadySeconds());
    vio_.addGyro(r.time, *r.gyroscope);
  }
  if (r.accelerometer) vio_.addAcc(r.time, *r.accelerometer);
  if (r.barometer) {
    // A missing temperature is passed as -1.0, which no real temperature in kelvins can be.
    vio_.addBarometer(r.time, r.barometer->pressureHectopascals,
                      r.barometer->temperatureKelvins.value_or(-1.0));
  }
  if (r.magnetometer) vio_.addMagnetometer(r.time, *r.magnetometer);
  if (r.worldMagneticField) vio_.addWorldMagneticField(r.time, *r.worldMagneticField);
  if (r.altitude) vio_.addAltitude(r.time, *r.altitude);
  if (r.heading) vio_.addHeading(r.time, *r.heading);
  if (r.speed) vio_.addSpeed(r.time, r.speed->speed, r.speed->variance);
  if (r.vpsPoints) vio_.addFrameCameraRaysTo3D(r.time, *r.vpsPoints, r.vpsCameraIndex);
  if (r.vpsCoordinates) vio_.addFrameCameraRaysToWgs(r.time, *r.vpsCoordinates, r.vpsCameraIndex);
  if (r.globalPoseInput) vio_.addGlobalPose(*r.globalPoseInput);
  if (r.gnss) {
    const InputRecord::GlobalPose &g = *r.gnss;
    // The parts of a GNSS entry use the entry's own time, not the record's. Its velocity goes in
    // before the position, and an orientation decides whether the position is sent as a global
    // pose or as a plain GNSS fix.
    if (g.velocity) vio_.addVelocity(g.time, *g.velocity, g.velocityCovariance);
    if (g.orientation) {
      vio_.addGlobalPose(g.time, g.coordinates, *g.orientation, g.enuPositionCovariance, -1.0);
    } else {
      vio_.addGnss(g.time, g.coordinates, g.enuPositionCovariance);
    }
  }
  if (r.lidar) vio_.addLidarSample(*r.lidar);
  if (r.absolutePose) {
    vio_.addAbsolutePose(r.absolutePose->pose, r.absolutePose->positionCovariance,
                         r.absolutePose->orientationVariance);
  }
  if (r.velocity) vio_.addVelocity(r.time, r.velocity->velocity, r.velocity->velocityCovariance);
  if (r.triggerTag > 0) {
    // Only positive tags trigger. With a latency tracker, the recorded tag is replaced by the one
    // the tracker returns, so outputs can be matched to its stamp.
    const int32_t tag = latency_ ? latency_->stampTrigger(steadySeconds()) : r.triggerTag;
    vio_.addTrigger(r.time, tag);
  }
  // Frames come last, so the record's other samples have already reached the engine when a frame
  // is refused below.
  if (!r.frames) return;
  try {
    // The tag is made before the frames are examined, so a frame that is then refused has still
    // been stamped and counted.
    dispatchFrames(r, frameTag(r));
  } catch (const MissingImage &e) {
    // Checked before the video folder: when images were switched off on purpose, advice about
    // absent video files would mislead.
    if (withoutImages_) {
      throw std::out_of_range(util::formatString(
          "Quorvex error: replayWithoutImages is set, so no video is read, but frame %d goes to "
          "the engine with the image of camera #%d. Without images only frames that carry their "
          "features go (a recording of features, colorFormat none) or frame sets "
          "(replayAsFrameSets: true); remove replayWithoutImages to replay the video.",
          r.frameNumber, e.camera));
    }
    // No folder was set, so the short message naming only the camera goes out.
    if (videoFolder_.empty()) throw;
    // File names count from 1 and leave out the first number: camera 0 is "data", camera 1 is
    // "data2". The image folders always carry it, so camera 0 is "frames1".
    const std::string base =
        "data" + (e.camera == 0 ? std::string() : std::to_string(e.camera + 1));
    throw std::out_of_range(util::formatString(
        "Quorvex error: the frame record needs an image of camera #%d, but the recording %s has "
        "no video for it (%s.ts, .mov, .avi, .mp4, .mkv or .bin, or frames%d/00000000.png).",
        e.camera, videoFolder_.c_str(), base.c_str(), e.camera + 1));
  }
}

void RecordDispatch::setVideoFolder(const std::string &folder) { videoFolder_ = folder; }

int32_t RecordDispatch::frameTag(const InputRecord &record) {
  int32_t tag = record.frameNumber;
  // Auxiliary video comes first: its frames all get tag 0 and take no stamp from the latency
  // tracker. Otherwise the tracker's tag is used when frame latency is on, and the recorded frame
  // number when it is not.
  if (auxiliaryVideo_) {
    tag = 0;
  } else if (latency_ && frameLatency_) {
    tag = latency_->stampFrame(steadySeconds());
  }
  // Advances for each frames record, auxiliary video included.
  if (statistics_) statistics_->nextFrame();
  return tag;
}

// The order of the tests matters, as several can hold at once: frame-set switches, then features
// alone, then one camera, colour plus depth, depth from camera 0, and finally stereo. Here n is
// the number of cameras the replay reads and m the number of frame entries in the record; the two
// may differ.
void RecordDispatch::dispatchFrames(const InputRecord &r, int32_t tag) {
  const std::vector<InputRecord::Frame> &frames = *r.frames;
  // Both frame-set functions read the first entry without a check of their own and depend on this
  // one.
  if (frames.empty()) throw std::out_of_range("Quorvex error: a frames record without frames.");
  const InputRecord::Frame &f0 = frames[0];
  const size_t m = frames.size();
  const int n = static_cast<int>(cameras_->size());
  // When both switches are on, the direct frame set wins.
  if (directFrameSet_) return directFrameSet(r, tag);
  if (inputFrameSets_) return inputFrameSet(r, tag);
  // Only features are sent here and no image is looked up, so this path also works when no video
  // is read. It takes frames with colour format 0, and frames with depth while stereo is off.
  if ((!useStereo_ && f0.hasDepth) || f0.colorFormat == 0) {
    vio_.addMonoFeatures(f0.time, f0.width, f0.height, featureData(f0), featureCount(f0), tag);
    return;
  }
  bool depthOfCamera0 = false;
  if (n == 1) {
    // Tested before depth, so a single camera with both features and depth goes this way. The
    // image must match the entry's size here, whereas the plain mono call below passes the image's
    // own size.
    if (f0.useFeatures) {
      vio_.addFrameMonoWithFeatures(f0.time, f0.width, f0.height, featureData(f0),
                                    featureCount(f0), pixelsOfSize(r, 0, f0.width, f0.height),
                                    format(f0.colorFormat), tag);
      return;
    }
    if (!f0.hasDepth) {
      const util::Bitmap &bitmap = image(r, 0);
      vio_.addFrameMono(f0.time, bitmap.getWidth(), bitmap.getHeight(), bitmap.getData(),
                        format(f0.colorFormat), tag);
      return;
    }
    // The only camera delivers depth, so its image is handled as a depth map further down.
    depthOfCamera0 = true;
  } else if (n == 2 && m >= 2 && frames[1].hasDepth) {
    // Colour from camera 0, depth from camera 1.
    const util::Bitmap &color = image(r, 0);
    const util::Bitmap &depth = image(r, 1);
    // A colour image in the depth slot, say with 3 channels, is stopped here, before its bytes are
    // taken for depth values.
    if (depth.getChannelCount() != 1) {
      util::throwError("Frame %d: the depth image of camera 1 has %d channels, depth needs one.",
                       r.frameNumber, depth.getChannelCount());
    }
    const InputRecord::Frame &f1 = frames[1];
    if (f1.unalignedDepth) {
      vio_.addFrameRGBDUnaligned(f0.time, color.getWidth(), color.getHeight(), depth.getWidth(),
                                 depth.getHeight(), color.getData(), depth.getData(),
                                 format(f0.colorFormat), format(f1.colorFormat), f1.depthScale,
                                 tag);
    } else {
      // Set before the engine call, so the output thread can already see it when results of this
      // frame arrive. It is never cleared again.
      alignedDepth_ = true;
      vio_.addFrameRGBD(f0.time, color.getWidth(), color.getHeight(), depth.getWidth(),
                        depth.getHeight(), color.getData(), depth.getData(),
                        format(f0.colorFormat), format(f1.colorFormat), f1.depthScale, tag);
    }
    return;
  } else {
    // Reached with two cameras whose second entry has no depth, with three or more, or with none.
    // Depth of the first entry then takes precedence over stereo.
    depthOfCamera0 = f0.hasDepth;
  }
  if (depthOfCamera0) {
    monoDepth_ = true;
    if (f0.unalignedDepth) {
      // In this branch image 0 is the depth map and is checked against the depth size, while the
      // colour image comes from camera 1 and is checked against the frame size. With a single
      // entry there is no colour image and null is passed.
      const std::uint8_t *depth = pixelsOfSize(r, 0, f0.depthWidth, f0.depthHeight);
      const std::uint8_t *colour = m >= 2 ? pixelsOfSize(r, 1, f0.width, f0.height) : nullptr;
      vio_.addFrameUnalignedDepthWithFeatures(
          f0.time, f0.width, f0.height, featureData(f0), featureCount(f0), f0.depthWidth,
          f0.depthHeight, depth, format(f0.colorFormat), f0.depthScale, colour,
          m >= 2 ? format(frames[1].colorFormat) : quorvex::ColorFormat::NONE, tag);
    } else {
      alignedDepth_ = true;
      // Aligned depth shares the frame's size, so the depth map and up to two further images are
      // all checked against it. Each further entry in the record makes its image required.
      const std::uint8_t *depth = pixelsOfSize(r, 0, f0.width, f0.height);
      const std::uint8_t *first = m >= 2 ? pixelsOfSize(r, 1, f0.width, f0.height) : nullptr;
      const std::uint8_t *second = m >= 3 ? pixelsOfSize(r, 2, f0.width, f0.height) : nullptr;
      vio_.addFrameMonoDepthWithFeatures(
          f0.time, f0.width, f0.height, featureData(f0), featureCount(f0), depth,
          format(f0.colorFormat), first, second,
          m >= 3 ? format(frames[1].colorFormat) : quorvex::ColorFormat::NONE, f0.depthScale,
          tag);
    }
    return;
  }
  // Only the images of cameras 0 and 1 are used, even when more are read. The stereo call takes
  // one width and height for both, hence the size check.
  if (n >= 2) {
    const util::Bitmap &left = image(r, 0);
    const util::Bitmap &right = image(r, 1);
    // Neither image is the other's frame size: both are named.
    if (right.getWidth() != left.getWidth() || right.getHeight() != left.getHeight()) {
      util::throwError(
          "The images of camera #0 (%dx%d) and camera #1 (%dx%d) differ in size; a stereo frame "
          "needs both of one size.",
          left.getWidth(), left.getHeight(), right.getWidth(), right.getHeight());
    }
    vio_.addFrameStereo(f0.time, left.getWidth(), left.getHeight(), left.getData(),
                        right.getData(), format(f0.colorFormat), tag);
    return;
  }
  // One camera and two or more have all returned by now, so this is left for an empty camera list
  // without depth in the first entry.
  util::throwError("Unknown data/video combination");
}

// Fills the engine's own frame type directly. Images are optional here: an entry without one still
// goes out with its features and the size from the record.
void RecordDispatch::directFrameSet(const InputRecord &r, int32_t tag) {
  const std::vector<InputRecord::Frame> &frames = *r.frames;
  tracker::FrameSet &set = *frameSet_;
  set.resize(frames.size());
  set.reset(frames[0].time, tag, nullptr);
  for (size_t i = 0; i < frames.size(); ++i) {
    tracker::Frame &frame = *set.frames[i];
    const InputRecord::Frame &entry = frames[i];
    frame.features = entry.features;
    frame.orbFeatures = entry.orbFeatures;
    frame.freakFeatures = entry.freakFeatures;
    frame.setPresent(true);
    // The recorded size is set first and replaced by the bitmap's size when there is an image, so
    // the frame describes the pixels it really holds.
    frame.setWidth(entry.width);
    frame.setHeight(entry.height);
    frame.setHasDepth(entry.hasDepth);
    frame.setDepthScale(entry.depthScale);
    if (r.images) {
      // Images are looked up by the entry's position in the record, so entry 0 belongs to camera
      // 0.
      const auto it = r.images->find(static_cast<int>(i));
      if (it != r.images->end() && it->second) {
        // This shares ownership of the bitmap with the record; no pixels are copied.
        frame.bitmap = it->second;
        frame.setWidth(it->second->getWidth());
        frame.setHeight(it->second->getHeight());
      }
    }
    if (entry.exposureTimeSeconds) frame.setExposureTime(*entry.exposureTimeSeconds);
    if (entry.gain) frame.setGain(*entry.gain);
  }
  vio_.addFrameSetUnrecorded(set);
  // The engine copied what it keeps; the bitmaps go back to the record.
  for (auto &frame : set.frames) frame->bitmap.reset();
}

// Builds the set in the form a caller of the public interface would, as plain structures holding
// pointers. What they point to lies in the record and in three member buffers, so none of these
// may change before the call at the end returns.
void RecordDispatch::inputFrameSet(const InputRecord &r, int32_t tag) {
  const std::vector<InputRecord::Frame> &frames = *r.frames;
  const size_t m = frames.size();
  inputFrames_.assign(m, quorvex::InputFrame());
  freakKeypoints_.resize(m);
  // Clearing the inner lists, rather than replacing them, keeps their memory for the next record.
  for (auto &list : freakKeypoints_) list.clear();
  // Sized in full before the loop, because each input frame stores the address of its element;
  // growing the vector later would leave those addresses dangling.
  descriptorViews_.assign(m, quorvex::FreakKeypointList());
  for (size_t i = 0; i < m; ++i) {
    const InputRecord::Frame &entry = frames[i];
    quorvex::InputFrame &input = inputFrames_[i];
    input.features = featureData(entry);
    input.featureCount = featureCount(entry);
    if (!entry.freakFeatures.empty()) {
      std::vector<quorvex::FreakKeypoint> &keypoints = freakKeypoints_[i];
      for (const odometry::FreakDescriptorFeature &f : entry.freakFeatures) {
        quorvex::FreakKeypoint k;
        std::copy(f.descriptor.begin(), f.descriptor.end(), k.descriptor);
        k.x = f.x;
        k.y = f.y;
        k.value = f.value;
        k.reserved = -1;
        k.size = static_cast<int32_t>(f.size);
        keypoints.push_back(k);
      }
      // The view is taken only after the last keypoint was added, since push_back may move the
      // array.
      descriptorViews_[i] = {keypoints.data(), static_cast<int32_t>(keypoints.size())};
      input.extraData = &descriptorViews_[i];
      input.extraDataType = quorvex::EXTRA_DATA_FREAK_KEYPOINTS;
    }
    input.width = entry.width;
    input.height = entry.height;
    input.hasDepth = entry.hasDepth;
    input.depthScale = static_cast<float>(entry.depthScale);
    if (r.images) {
      const auto it = r.images->find(static_cast<int>(i));
      // Without a usable image the data pointer keeps its default and the recorded size stands.
      // With one, size and colour format both come from the bitmap, not from the entry.
      if (it != r.images->end() && it->second && !it->second->empty()) {
        input.data = it->second->getData();
        input.width = it->second->getWidth();
        input.height = it->second->getHeight();
        input.colorFormat = it->second->getColorFormat();
      }
    }
  }
  quorvex::InputFrameSet set;
  set.frames = inputFrames_.data();
  set.frameCount = static_cast<int32_t>(m);
  set.time = frames[0].time;
  set.number = tag;
  // The set itself is a local variable and the buffers are overwritten by the next record, so
  // these pointers are good only during this call.
  vio_.addFrameSet(&set);
}

}  // namespace replay
