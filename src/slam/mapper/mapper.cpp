/*
 * Keeps a public copy of the SLAM map's key frames and points and builds output snapshots from it.
 * addKeyFrame builds a record with its frame set and fills poses and features; updateKeyFrames
 * compares stored poses with the map, refreshes moved records and drops vanished ones. Both
 * collect changed ids in sets that triggerCallback copies into the output and then empties.
 * triggerCallback also clones the records, lets the listener supply a mesh, and passes the output
 * on with a completion that releases the delivered images. That completion holds MapperSharedState
 * and the frame sets, not the mapper, so it can run on another thread.
 */
#include "slam/mapper/mapper.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <Eigen/LU>

#include "slam/map/map.hpp"
#include "slam/mapper/api_services.hpp"
#include "slam/mapper/data_wrappers.hpp"
#include "slam/mapper/frame_set_wrapper.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/frame.hpp"
#include "util/bitmap.hpp"
#include "util/camera_pose.hpp"
#include "util/logging.hpp"
#include "util/matrix_json.hpp"
#include "util/se3.hpp"

namespace slam {
namespace {

using quorvex::mapping::MapperOutput;

// What the SLAM thread and the delivery thread share: the lock over the
// records' frames (the delivery thread releases their images while the SLAM
// thread copies them) and the hand-over of the final output. Shared with
// every pending completion, so a completion never outlives it.
struct MapperSharedState {
  // Held while records are cloned and while a completion clears images. It is not recursive, so
  // triggerCallback must let go of it before a completion can run on the same thread.
  std::mutex mutex;
  std::condition_variable finalCondition;
  bool finalDelivered = false;
};

// Runs the completion when it goes out of scope unless it was taken.
class CompletionGuard {
 public:
  explicit CompletionGuard(std::function<void()> completion) : completion_(std::move(completion)) {}
  CompletionGuard(const CompletionGuard &) = delete;
  CompletionGuard &operator=(const CompletionGuard &) = delete;
  // Covers the paths on which the completion was not taken: a throwing listener, no output
  // processor, or one without a mapper callback. Exceptions are logged here because one leaving a
  // destructor would end the process.
  ~CompletionGuard() {
    if (!completion_) return;
    try {
      completion_();
    } catch (const std::exception &e) {
      util::logError("Mapper output completion failed: %s", e.what());
    }
  }
  // std::exchange leaves the member empty, which the destructor reads as nothing left to do;
  // running the completion is then up to the caller.
  std::function<void()> take() { return std::exchange(completion_, nullptr); }

 private:
  std::function<void()> completion_;
};

quorvex::Vector3d toPublic(const Eigen::Vector3d &v) { return {v.x(), v.y(), v.z()}; }

// Compares stored components, not rotations: q and -q turn a body the same way yet count as
// different, which costs only a repeated record update.
bool samePose(const util::SE3d &a, const util::SE3d &b) {
  // Exact comparison: a NaN counts as a change.
  for (int i = 0; i < 3; ++i) {
    if (!(a.translation[i] == b.translation[i])) return false;
  }
  for (int i = 0; i < 4; ++i) {
    if (!(a.rotation.coeffs()[i] == b.rotation.coeffs()[i])) return false;
  }
  return true;
}

// One SLAM key frame's public record and the frame set behind it.
struct Record {
  std::shared_ptr<quorvex::mapping::KeyFrame> keyFrame;
  // The same object as keyFrame->frameSet, kept by its concrete type for clone() and
  // keyFrameMotion().
  std::shared_ptr<FrameSetWrapper> frameSet;
};

class MapperImpl final : public Mapper {
 public:
  MapperImpl(api::OutputProcessor *outputProcessor, Listener listener,
             const tracker::FrameSet &frameSet)
      : outputProcessor_(outputProcessor),
        listener_(std::move(listener)),
        alignerCache_(std::make_shared<AlignerCache>()),
        undistorterCache_(std::make_shared<UndistorterCache>()),
        state_(std::make_shared<MapperSharedState>()) {
    // A set read through its images has frames (one per image) bound to the
    // camera entries but without pixels.
    std::vector<const tracker::Frame *> frames;
    if (frameSet.images[0]) {
      const std::size_t n = frameSet.images[1] ? 2 : 1;
      for (std::size_t i = 0; i < n && i < frameSet.frames.size(); ++i) {
        frames.push_back(frameSet.frames[i].get());
      }
    } else {
      frameSet.getTrackingFrames(frames);
    }
    auto imuToCamera = [](const tracker::Frame *frame) -> Eigen::Matrix4d {
      if (frame == nullptr || frame->cameraEntry == nullptr) return Eigen::Matrix4d::Identity();
      return frame->imuToCamera();
    };
    cameraExtrinsics_.push_back(util::toArray4(Eigen::Matrix4d::Identity()));
    if (!frames.empty()) {
      const Eigen::Matrix4d e0 = imuToCamera(frames[0]);
      for (std::size_t i = 1; i < frames.size(); ++i) {
        // Goes from camera i to the IMU by the inverse, then from the IMU to camera 0. With camera
        // 0 at the IMU and an unrotated camera 1 whose imuToCamera translation is (-0.1, 0, 0),
        // the result is a shift of (0.1, 0, 0), the place of camera 1 seen from camera 0.
        const Eigen::Matrix4d relative = e0 * imuToCamera(frames[i]).inverse();
        cameraExtrinsics_.push_back(util::toArray4(util::SE3d::fromMatrix(relative).matrix()));
      }
    }
  }

  void addKeyFrame(const Map &map, const KeyFrame &keyFrame,
                   const tracker::FrameSet &frameSet) override {
    // Fixed here for the record's whole life; later updates only turn it with the new pose.
    KeyFrameMotion motion;
    if (map.hasKeyFrameExtras(keyFrame.id)) {
      const KeyFrameExtras &extras = map.keyFrameExtras(keyFrame.id);
      motion.angularVelocity = toPublic(extras.angularVelocity);
      motion.velocity = toPublic(extras.velocity);
    }
    const int64_t id = keyFrame.id;
    // The record is completed as a local first, so if either call throws, the key-frame maps and
    // sets below stay as they were.
    Record record = createKeyFrameRecord(map, keyFrame, frameSet, motion);
    updateKeyFrameRecord(map, keyFrame, record);
    keyFrameRecords_[id] = std::move(record);
    keyFramePoses_.emplace(id, keyFrame.pose);
    newKeyFrames_.insert(id);
    updatedKeyFrames_.insert(id);
  }

  void updateKeyFrames(const Map &map) override {
    auto mapIt = map.keyFrames().begin();
    const auto mapEnd = map.keyFrames().end();
    auto poseIt = keyFramePoses_.begin();
    // Walks both id-ordered maps in step. With records 3, 5, 8 and map key frames 3, 8: 3 matches,
    // 5 finds the map already at 8 and is erased, and 8 then matches because mapIt did not move.
    while (poseIt != keyFramePoses_.end()) {
      const int64_t id = poseIt->first;
      // Key frames never added have no record; step over them.
      while (mapIt != mapEnd && mapIt->first < id) ++mapIt;
      auto recordIt = keyFrameRecords_.find(id);
      QUORVEX_ASSERT(recordIt != keyFrameRecords_.end());
      if (mapIt == mapEnd || mapIt->first != id) {
        // A removed id is reported as updated although the output map no longer holds it; that
        // absence is how a receiver can tell a removal.
        updatedKeyFrames_.insert(id);
        keyFrameRecords_.erase(recordIt);
        poseIt = keyFramePoses_.erase(poseIt);
        continue;
      }
      const KeyFrame &keyFrame = mapIt->second;
      if (!samePose(poseIt->second, keyFrame.pose)) {
        updatedKeyFrames_.insert(id);
        poseIt->second = keyFrame.pose;
        updateKeyFrameRecord(map, keyFrame, recordIt->second);
      }
      ++poseIt;
      ++mapIt;
    }
    for (auto it = mapPoints_.begin(); it != mapPoints_.end();) {
      if (map.hasMapPoint(static_cast<int32_t>(it->first))) {
        ++it;
        continue;
      }
      updatedMapPoints_.insert(it->first);
      it = mapPoints_.erase(it);
    }
  }

  void updateMesh(std::shared_ptr<const reconstruction::Mesh> mesh) override {
    // Handing in the current mesh again keeps its wrapper, so successive outputs share one public
    // object.
    if (!mesh || (mesh_ && mesh_->mesh() == mesh)) return;
    mesh_ = std::make_shared<MeshWrapper>(std::move(mesh));
  }

  void triggerCallback(bool final) override {
    auto output = std::make_shared<MapperOutput>();
    output->finalMap = final;
    auto outputMap = std::make_shared<quorvex::mapping::Map>();
    // Holds the records' own frame sets, not the clones: clearing their images leaves the output
    // built here intact, while later clones start without images.
    std::vector<std::shared_ptr<FrameSetWrapper>> delivered;
    {
      // The delivery thread may be releasing images of these frames.
      std::lock_guard<std::mutex> lock(state_->mutex);
      for (const auto &entry : keyFrameRecords_) {
        const quorvex::mapping::KeyFrame &record = *entry.second.keyFrame;
        // A new object for each output, because updateKeyFrameRecord overwrites the record's
        // angularVelocity; the point cloud is set once at creation and can be shared.
        auto keyFrame = std::make_shared<quorvex::mapping::KeyFrame>();
        keyFrame->id = record.id;
        keyFrame->pointCloud = record.pointCloud;
        keyFrame->angularVelocity = record.angularVelocity;
        keyFrame->frameSet = entry.second.frameSet->clone();
        outputMap->keyFrames.emplace(entry.first, std::move(keyFrame));
      }
    }
    outputMap->mapPoints = mapPoints_;
    output->mesh = mesh_;
    output->map = std::move(outputMap);
    // Reversed, so the highest key-frame id comes first: 4, 7 and 9 go out as 9, 7, 4. Map point
    // ids stay ascending.
    output->updatedKeyFrames.assign(updatedKeyFrames_.rbegin(), updatedKeyFrames_.rend());
    output->updatedMapPoints.assign(updatedMapPoints_.begin(), updatedMapPoints_.end());
    for (const int64_t id : newKeyFrames_) {
      // A key frame added and removed within one step has no record left.
      auto it = keyFrameRecords_.find(id);
      if (it != keyFrameRecords_.end()) delivered.push_back(it->second.frameSet);
    }
    // Emptied before the listener or the delivery can fail, so the next output does not repeat
    // these ids.
    newKeyFrames_.clear();
    updatedKeyFrames_.clear();
    updatedMapPoints_.clear();

    // Exists before anyone sees the output, so that the images are released
    // and a final output is reported whatever happens next.
    CompletionGuard completion(
        [state = state_, final, delivered = std::move(delivered)]() {
          std::lock_guard<std::mutex> lock(state->mutex);
          // The shared pointers keep these frame sets alive even if updateKeyFrames erases their
          // records before the delivery.
          for (const std::shared_ptr<FrameSetWrapper> &frameSet : delivered) {
            for (const auto *frame : {&frameSet->primaryFrame, &frameSet->secondaryFrame,
                                      &frameSet->rgbFrame, &frameSet->depthFrame}) {
              // The reconstruction may swap a colour frame in at any time.
              if (const auto loaded = std::atomic_load(frame)) loaded->image = nullptr;
            }
          }
          if (final) {
            state->finalDelivered = true;
            state->finalCondition.notify_all();
          }
        });
    // The listener sees the output with the previous mesh still in it; a mesh it returns replaces
    // that one here and, through mesh_, in later outputs.
    if (listener_) {
      if (std::shared_ptr<const reconstruction::Mesh> mesh = listener_(output)) {
        updateMesh(std::move(mesh));
        output->mesh = mesh_;
      }
    }
    // After take() the guard is empty and the completion is in the hands of pushMapperOutput.
    // Without a mapper callback the guard runs it when triggerCallback returns, on the calling
    // thread.
    if (outputProcessor_ != nullptr && hasMapperCallback(*outputProcessor_)) {
      pushMapperOutput(*outputProcessor_, std::move(output), completion.take());
    }
  }

  // Blocks until the completion of a triggerCallback(true) has run, so that call must come first.
  // The flag is never reset, so a wait that starts after the delivery returns at once.
  void waitForFinalOutput() override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->finalCondition.wait(lock, [this] { return state_->finalDelivered; });
  }

 private:
  Record createKeyFrameRecord(const Map &map, const KeyFrame &keyFrame,
                              const tracker::FrameSet &frameSet, const KeyFrameMotion &motion) {
    Record record;
    record.keyFrame = std::make_shared<quorvex::mapping::KeyFrame>();
    record.keyFrame->id = keyFrame.id;
    // Each public camera is made once and reused for later key frames, because the aligner and
    // undistorter caches are keyed by camera object; a new object per key frame would add a new
    // entry each time.
    if (!primaryCamera_) primaryCamera_ = createPublicCamera(frameSet.cameraAt(0, frameScratch_));

    const std::shared_ptr<tracker::DepthFrame> depth = frameSet.depthFrame(frameScratch_);
    std::shared_ptr<const util::Bitmap> depthBitmap;
    if (depth) {
      depthBitmap = depth->getSharedDepthBitmap();
      if (!depthBitmap) util::throwError("no depth frame available");
    }
    if (depth && !depthCamera_) {
      std::shared_ptr<const tracker::Camera> camera = depth->getCamera();
      depthOnPrimary_ = frameSet.hasSecondFramePair();
      if (depthOnPrimary_) {
        int width = 0, height = 0;
        frameSet.cameraAt(0, frameScratch_)->imageSize(width, height);
        // At equal size the depth image takes the primary camera object itself. A 320x240 depth
        // bitmap over a 640x480 primary image gets a camera scaled to 320x240 instead.
        if (depthBitmap->getWidth() == width && depthBitmap->getHeight() == height) {
          depthCamera_ = primaryCamera_;
        } else {
          depthCamera_ = createScaledPublicCamera(std::move(camera), depthBitmap->getWidth(),
                                                  depthBitmap->getHeight());
        }
      } else {
        depthCamera_ = createPublicCamera(std::move(camera));
      }
    }
    if (!secondaryCamera_) {
      const std::shared_ptr<const util::Bitmap> b1 = frameSet.sharedBitmapAt(1, frameScratch_);
      // Both slots can give the same bitmap; only a distinct second image gets a second camera.
      if (b1 && b1 != frameSet.sharedBitmapAt(0, frameScratch_)) {
        secondaryCamera_ = createPublicCamera(frameSet.cameraAt(1, frameScratch_));
      }
    }
    record.frameSet = std::make_shared<FrameSetWrapper>(
        frameSet, primaryCamera_, secondaryCamera_, depthCamera_, depthOnPrimary_, alignerCache_,
        undistorterCache_, motion);
    record.keyFrame->frameSet = record.frameSet;
    if (keyFrame.pointCloud) {
      record.keyFrame->pointCloud = std::make_shared<PointCloudWrapper>(keyFrame.pointCloud);
    }
    addVisualMarkers(map, keyFrame, *record.frameSet);
    return record;
  }

  // Called once per record, at creation. Markers are appended and updateKeyFrameRecord leaves them
  // alone, so a second call would list them twice.
  void addVisualMarkers(const Map &map, const KeyFrame &keyFrame, FrameSetWrapper &frameSet) {
    for (const LandmarkObservation &observation : map.landmarkObservations(keyFrame.id)) {
      if (!map.hasCamera(observation.cameraIndex)) continue;
      const Camera &camera = map.camera(observation.cameraIndex);
      if (!camera.model || observation.cornerPixels.size() < 4) continue;
      quorvex::mapping::VisualMarker marker;
      Eigen::Vector2f pixel;
      if (!camera.model->modelToPixel(observation.centre, pixel)) continue;
      marker.center = {pixel.x(), pixel.y()};
      // A marker goes out whole or not at all: one corner that does not convert ends the loop and
      // drops it.
      bool mapped = true;
      for (std::size_t i = 0; mapped && i < 4; ++i) {
        mapped = camera.model->modelToPixel(observation.cornerPixels[i], pixel);
        marker.corners[i] = {pixel.x(), pixel.y()};
      }
      if (!mapped) continue;
      marker.id = observation.landmarkId;
      marker.size = observation.markerSize;
      marker.hasPose = observation.poseEstimated;
      marker.pose = quorvex::Pose::fromMatrix(keyFrame.time, util::toArray4(observation.pose.matrix()));
      if (observation.cameraIndex == 0) {
        if (frameSet.primaryFrame) frameSet.primaryFrame->visualMarkers.push_back(marker);
        if (const auto rgb = std::atomic_load(&frameSet.rgbFrame))
          rgb->visualMarkers.push_back(marker);
      } else if (observation.cameraIndex == 1) {
        if (frameSet.secondaryFrame) frameSet.secondaryFrame->visualMarkers.push_back(marker);
      }
    }
  }

  // Turns the body-frame velocities into map coordinates with the key frame's rotation and has the
  // camera placed by its extrinsic. The camera already held by the frame is passed back in so that
  // it survives the assignment. An index without an entry in cameraExtrinsics_ throws
  // std::out_of_range.
  void setFramePose(quorvex::mapping::Frame &frame, const KeyFrame &keyFrame,
                    const KeyFrameMotion &motion, std::size_t extrinsic) {
    const Eigen::Matrix3d r = keyFrame.pose.rotationMatrix();
    const Eigen::Vector3d w(motion.angularVelocity.x, motion.angularVelocity.y,
                            motion.angularVelocity.z);
    const Eigen::Vector3d v(motion.velocity.x, motion.velocity.y, motion.velocity.z);
    quorvex::Pose body;
    body.time = keyFrame.time;
    body.position = toPublic(keyFrame.pose.translation);
    body.orientation = {keyFrame.pose.rotation.x(), keyFrame.pose.rotation.y(),
                        keyFrame.pose.rotation.z(), keyFrame.pose.rotation.w()};
    frame.cameraPose = api::makeCameraPose(body, toPublic(r * v), toPublic(r * w),
                                           frame.cameraPose.camera,
                                           cameraExtrinsics_.at(extrinsic));
  }

  // Recomputes poses, velocities and sparse features from the key frame's current pose. It runs
  // without the shared lock, so it must leave frame images alone: the delivery thread may be
  // clearing them.
  void updateKeyFrameRecord(const Map &map, const KeyFrame &keyFrame, Record &record) {
    FrameSetWrapper &frameSet = *record.frameSet;
    const KeyFrameMotion &motion = frameSet.keyFrameMotion();
    const Eigen::Vector3d w(motion.angularVelocity.x, motion.angularVelocity.y,
                            motion.angularVelocity.z);
    record.keyFrame->angularVelocity = toPublic(keyFrame.pose.rotationMatrix() * w);
    if (frameSet.primaryFrame) {
      setFramePose(*frameSet.primaryFrame, keyFrame, motion, 0);
      fillSparseFeatures(map, keyFrame, *frameSet.primaryFrame, 0, true);
      // The colour frame copies the primary frame's results but keeps its own camera, so this has
      // to follow the primary update.
      if (const auto rgb = std::atomic_load(&frameSet.rgbFrame)) {
        rgb->cameraPose.pose = frameSet.primaryFrame->cameraPose.pose;
        rgb->cameraPose.velocity = frameSet.primaryFrame->cameraPose.velocity;
        rgb->sparseFeatures = frameSet.primaryFrame->sparseFeatures;
      }
    }
    if (frameSet.depthFrame) {
      // Without a second camera the depth hangs on the only tracking frame.
      const std::size_t extrinsic =
          frameSet.depthOnPrimary() || cameraExtrinsics_.size() < 2 ? 0 : 1;
      setFramePose(*frameSet.depthFrame, keyFrame, motion, extrinsic);
    }
    if (frameSet.secondaryFrame) {
      setFramePose(*frameSet.secondaryFrame, keyFrame, motion, 1);
      fillSparseFeatures(map, keyFrame, *frameSet.secondaryFrame, 1, false);
    }
  }

  // Rebuilds the list from nothing, so repeated calls leave no old features; a camera unknown to
  // the map leaves it empty.
  void fillSparseFeatures(const Map &map, const KeyFrame &keyFrame,
                          quorvex::mapping::Frame &frame, int32_t cameraId, bool collect) {
    frame.sparseFeatures.clear();
    if (!map.hasCamera(cameraId)) return;
    const Camera &camera = map.camera(cameraId);
    for (const MapPointObservation &observation : map.observations(keyFrame.id)) {
      // Done before the camera filter, so the primary pass also reports points seen only by camera
      // 1 and the second pass need not collect. An id can therefore be listed even when no pixel
      // below converts.
      if (collect) updatedMapPoints_.insert(observation.mapPointId);
      for (const ObservationKeyPoint &keyPoint : observation.keyPoints) {
        Eigen::Vector2f pixel;
        if (keyPoint.cameraId != cameraId || !camera.model ||
            !camera.model->modelToPixel(Eigen::Vector2f(keyPoint.x, keyPoint.y), pixel)) {
          continue;
        }
        const quorvex::Vector3d position = toPublic(map.mapPoint(observation.mapPointId).position);
        // The only place positions are written: a point's entry is refreshed when a key frame
        // observing it is recomputed.
        mapPoints_[observation.mapPointId] = position;
        quorvex::FeaturePoint feature;
        feature.id = observation.mapPointId;
        feature.pixelCoordinates = {pixel.x(), pixel.y()};
        feature.position = position;
        frame.sparseFeatures.push_back(feature);
      }
    }
  }

  api::OutputProcessor *const outputProcessor_;
  const Listener listener_;
  // Has the same keys as keyFramePoses_, which updateKeyFrames asserts; insert and erase in both
  // together.
  std::map<int64_t, Record> keyFrameRecords_;
  std::map<int64_t, quorvex::Vector3d> mapPoints_;
  std::shared_ptr<MeshWrapper> mesh_;
  std::map<int64_t, util::SE3d> keyFramePoses_;
  std::set<int64_t> updatedMapPoints_;
  std::set<int64_t> updatedKeyFrames_;
  // Key frames added since the last output, whose images go out with the next one and are then
  // released.
  std::set<int64_t> newKeyFrames_;
  std::shared_ptr<const quorvex::Camera> primaryCamera_;
  std::shared_ptr<const quorvex::Camera> secondaryCamera_;
  std::shared_ptr<const quorvex::Camera> depthCamera_;
  std::shared_ptr<AlignerCache> alignerCache_;
  std::shared_ptr<UndistorterCache> undistorterCache_;
  // Camera i to primary-camera coordinates; entry 0 the identity.
  std::vector<quorvex::Matrix4d> cameraExtrinsics_;
  bool depthOnPrimary_ = false;
  std::shared_ptr<MapperSharedState> state_;
  tracker::FrameSet::FrameList frameScratch_;
};

}  // namespace

std::unique_ptr<Mapper> createMapper(api::OutputProcessor *outputProcessor,
                                     Mapper::Listener listener,
                                     const tracker::FrameSet &frameSet) {
  return std::make_unique<MapperImpl>(outputProcessor, std::move(listener), frameSet);
}

}  // namespace slam
