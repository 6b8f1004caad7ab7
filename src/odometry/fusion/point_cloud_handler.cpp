/*
 * Builds point clouds from lidar scans, stereo depth and tracked landmarks, colours them from the
 * camera images and hands them to a debug publisher if one is set. Lidar scans are consumed from a
 * buffer the caller owns, while depth clouds and track depths are read from the frame set, either
 * through its first image or through its frame pairs. Depth has to be computed before it can be
 * coloured; processFrames() does so through computeDepth(). The methods share one scratch cloud,
 * which each of them refills, so its content means nothing between calls.
 */
#include "odometry/fusion/point_cloud_handler.hpp"

#include <algorithm>
#include <stdexcept>

#include "odometry/debug_publisher.hpp"
#include "odometry/fusion/lidar_point_cloud.hpp"
#include "odometry/output/pose_helpers.hpp"
#include "odometry/state/ekf_state_index.hpp"
#include "odometry/tracking/ekf_vio_adapter.hpp"
#include "odometry/tracking/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/image.hpp"
#include "util/bitmap.hpp"
#include "util/lidar_sample.hpp"
#include "util/logging.hpp"
#include "util/point_cloud.hpp"

namespace odometry {
namespace {

// Appends the sampled colour, black where there is none, as RGB or grey.
void appendCloudPointColor(util::ColorArray &colors, const util::Bitmap &image,
                           const std::optional<Eigen::Vector2d> &pixel, bool swapRedBlue,
                           bool rgb) {
  // Black is the fallback both without a pixel and for a pixel outside the image, so each call
  // adds exactly one colour and the colours stay aligned with the points.
  std::array<uint8_t, 4> c = {0, 0, 0, 0};
  if (pixel) {
    if (const auto sampled = sampleImageColor(image, static_cast<float>(pixel->x()),
                                              static_cast<float>(pixel->y()), swapRedBlue)) {
      c = *sampled;
    }
  }
  if (rgb) {
    colors.addRgb(c[0], c[1], c[2]);
  } else {
    colors.addGray(c[0]);
  }
}

std::optional<Eigen::Vector2d> projectCloudPoint(const tracker::Camera &camera,
                                                 const Eigen::Vector3d &point) {
  Eigen::Vector2d pixel;
  if (!camera.rayToPixel(point, pixel)) return std::nullopt;
  return pixel;
}

// The depth source of a frame set: its image pair's first image.
const tracker::Image *cloudDepthSource(const tracker::FrameSet &frameSet) {
  // May be null when the frame set carries no image; callers then turn to the frame pairs.
  return frameSet.images[0].get();
}

class PointCloudHandlerImpl final : public PointCloudHandler {
 public:
  explicit PointCloudHandlerImpl(const Parameters &parameters) : parameters_(parameters) {}

  void processLidar(const VioAdapter &adapter,
                    std::vector<std::shared_ptr<util::LidarSample>> &buffer,
                    util::PointCloud &output, int32_t index, double time,
                    const Eigen::Matrix4d &worldToTarget) override {
    output.points.clear();
    output.normals.clear();
    output.colors.clear();
    size_t drop = 0;
    if (time < 0) {
      // The empty check matters because size() is unsigned and 0 - 1 would wrap round. In the
      // other branch at least one scan is kept: with scans at 1.0, 1.1 and 1.2, a time of 1.05
      // drops one and selects 1.1, while a time of 5 drops two and selects 1.2.
      drop = buffer.empty() ? 0 : buffer.size() - 1;
    } else {
      while (buffer.size() - drop >= 2 && buffer[drop]->time < time) ++drop;
    }
    // Older scans go here, before the checks below, so they are lost even when this call converts
    // nothing.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(drop));
    if (buffer.empty()) return;
    const util::LidarSample &scan = *buffer.front();
    if (scan.points.empty() || adapter.trailSize() == 0) return;
    const LidarMount *mount = nullptr;
    // The first mount with the scan's model wins; later duplicates are ignored.
    for (const LidarMount &m : parameters_.lidars) {
      if (m.model == scan.model) {
        mount = &m;
        break;
      }
    }
    if (!mount) {
      util::throwError("Missing `imuToLidar` matrix (kind %d). Include it in `calibration.json`.",
                       scan.model);
    }
    lidarScanToPointCloud(scan, worldToTarget, output, *mount, adapter, parameters_, workspace_);
    if (debugPublisher_) {
      debugPublisher_->publishPointCloud(index, output, &output.colors, 0);
      publishRawScan(adapter, scan, *mount, index, time, worldToTarget);
    }
    // The scan is removed last, because `scan` refers into the buffer's front element and because
    // an exception above must leave it in place.
    buffer.erase(buffer.begin());
  }

  void colorDepthPointCloud(const tracker::FrameSet &frameSet, const Frames &frames) override {
    if (!parameters_.tracker.depthPointClouds) return;
    // Cloud points are projected straight through this camera with no pose applied, so they are
    // taken to be in its coordinates.
    const tracker::Camera &camera = *frames.at(0)->camera;
    std::shared_ptr<const util::Bitmap> image;
    std::shared_ptr<tracker::DepthFrame> depthFrame;
    // With an image the depth, cloud and bitmap all come from it; otherwise they come from the
    // second frame pair, then the first, then the first tracking frame. processFrames() looks for
    // its depth frame in the same order.
    if (const tracker::Image *source = cloudDepthSource(frameSet)) {
      if (!source->hasDepth()) {
        publishEmptyCloud(frameSet.index);
        return;
      }
      scratch_.points = source->getPointCloud().points;
      image = source->getColorBitmap();
      // The colour bitmap is preferred; the image's ordinary bitmap serves only when there is
      // none. With neither, the cloud is published without colours.
      if (!image && source->hasBitmap()) image = source->getSharedBitmap();
      depthFrame = source->getDepthFrame();
    } else {
      const tracker::Frame *frame = frames.at(0);
      if (frameSet.hasSecondFramePair()) {
        frame = frameSet.getSecondFramePair()[0];
      } else if (frameSet.hasFirstFramePair()) {
        frame = frameSet.getFirstFramePair()[0];
      }
      depthFrame = frame->depthFrame;
      image = frame->bitmap;
      if (!depthFrame || !depthFrame->hasDepth()) {
        publishEmptyCloud(frameSet.index);
        return;
      }
      scratch_.points = depthFrame->getPointCloud().points;
    }
    // The scratch cloud may still hold normals and colours from another method, which would not
    // match the new points.
    scratch_.normals.clear();
    scratch_.colors.clear();
    if (image) {
      // One choice for the whole cloud, so that its colours are all RGB or all grey.
      const bool rgb = image->getChannelCount() > 1;
      for (const Eigen::Vector3f &p : scratch_.points) {
        appendCloudPointColor(scratch_.colors, *image, projectCloudPoint(camera, p.cast<double>()),
                              false, rgb);
      }
    }
    if (depthFrame) {
      // The depth frame caches its cloud in a mutable member that it made
      // itself; the colours are part of that cloud.
      const_cast<util::PointCloud &>(depthFrame->getPointCloud()).colors = scratch_.colors;
    }
    if (debugPublisher_) {
      debugPublisher_->publishPointCloud(frameSet.index, scratch_, &scratch_.colors, 0);
    }
  }

  void computeDepth(const tracker::FrameSet &frameSet, const Frames &) override {
    // Both images are needed for the direct route; if either is absent, the tracking frames are
    // used instead.
    if (frameSet.images[0] && frameSet.images[1]) {
      frameSet.images[0]->computeStereoDepth(*frameSet.images[1]);
      return;
    }
    frameSet.getTrackingFrames(frameList_);
    // Created on first use and then kept, so a handler that gets image pairs never makes one.
    if (!depthFrameFactory_) depthFrameFactory_ = tracker::DepthFrameFactory::create(parameters_);
    depthFrameFactory_->computeStereoDepth(frameList_);
  }

  void processPointFeatures(VioAdapter &adapter, const EKFStateIndex &stateIndex,
                            const Frames &frames, const tracker::FrameSet &frameSet,
                            std::vector<PointFeature> &output) override {
    // Other adapters have no such step. It has to come first, since the poses read below are meant
    // to belong to these frames.
    if (auto *ekfAdapter = dynamic_cast<EKFVioAdapter *>(&adapter)) {
      ekfAdapter->updateTrailCameraPoses(frames);
    }
    output.clear();
    featureFrameIndices_.clear();
    // The ids are collected from this same map, so the at() lookups below cannot fail.
    const EKFStateIndex::ObservationMap &observations = stateIndex.current().observations;
    trackIds_.clear();
    for (const auto &entry : observations) trackIds_.push_back(entry.first);
    // The hash map's order is not meaningful; ids give a repeatable one.
    std::sort(trackIds_.begin(), trackIds_.end());
    for (size_t i = 0; i < frames.size(); ++i) {
      const tracker::Frame *frame = frames[i];
      if (!frame) continue;
      const Eigen::Matrix4d worldToCamera = adapter.latestWorldToCamera(frame->imuToCamera());
      for (const int32_t id : trackIds_) {
        const EKFStateIndex::TrackObservation &o = observations.at(id);
        // Index 0 of cameraIndex and of views belong together. A track is tied to a single frame
        // here, so it yields at most one feature, and the output is ordered by frame and then by
        // id.
        if (o.cameraIndex[0] != static_cast<int32_t>(i)) continue;
        const Eigen::Vector2d &pixel = o.views[0].pixel;
        Eigen::Vector3d ray, world;
        // The ray itself is not used; the call only rejects pixels the camera model cannot turn
        // into a ray.
        if (!frame->camera->pixelToRay(pixel, ray)) continue;
        if (!adapter.landmarkPosition(id, parameters_, true, world)) continue;
        // Drops a landmark that lies exactly at the camera centre, where it has no direction; the
        // tolerance of 0.0 lets even the smallest offset through.
        if ((worldToCamera * world.homogeneous()).head<3>().isZero(0.0)) continue;
        PointFeature feature;
        feature.id = id;
        feature.status = 1;
        feature.pixelX = static_cast<float>(pixel.x());
        feature.pixelY = static_cast<float>(pixel.y());
        feature.position = world;
        output.push_back(feature);
        // Runs parallel to `output`, entry for entry. It is filled only with a publisher, which is
        // also the only case in which publishFeatureCloud() reads it.
        if (debugPublisher_) featureFrameIndices_.push_back(static_cast<int32_t>(i));
      }
    }
    publishFeatureCloud(adapter, frames, frameSet, output);
  }

  void processFrames(const tracker::FrameSet &frameSet, const Frames &frames,
                     TrackerControl::Output &output) override {
    const auto &tracker = parameters_.tracker;
    // The cheap conditions are tested before the stereo computation, so with the option off or a
    // single frame no depth is computed and the tracks keep the depth they had.
    if (!tracker.featureDepthFromDepthMap || frames.size() < 2 ||
        !stereoDepthAvailable(parameters_)) {
      return;
    }
    computeDepth(frameSet, frames);
    std::shared_ptr<tracker::DepthFrame> depthFrame;
    if (const tracker::Image *source = cloudDepthSource(frameSet)) {
      depthFrame = source->getDepthFrame();
    } else if (frameSet.hasSecondFramePair()) {
      depthFrame = frameSet.getSecondFramePair()[0]->depthFrame;
    } else if (frameSet.hasFirstFramePair()) {
      depthFrame = frameSet.getFirstFramePair()[0]->depthFrame;
    } else {
      depthFrame = frames[0]->depthFrame;
    }
    if (!depthFrame) return;
    for (tracker::Feature &track : output.tracks) {
      // The depth map belongs to the first camera, so a pixel from another camera would read the
      // wrong place in it.
      if (track.cameraIndex[0] != 0) continue;
      track.depth = depthFrame->getDepth(Eigen::Vector2f(track.point[0].x, track.point[0].y));
    }
  }

  void setDebugPublisher(DebugPublisher *publisher) override { debugPublisher_ = publisher; }

 private:
  // Gives the publisher an entry for this index even when the frame set has no depth. Overwrites
  // the shared scratch cloud.
  void publishEmptyCloud(int32_t index) {
    if (!debugPublisher_) return;
    scratch_.points.clear();
    scratch_.normals.clear();
    scratch_.colors.clear();
    debugPublisher_->publishPointCloud(index, scratch_, &scratch_.colors, 0);
  }

  void publishRawScan(const VioAdapter &adapter, const util::LidarSample &scan,
                      const LidarMount &mount, int32_t index, double time,
                      const Eigen::Matrix4d &worldToTarget) {
    // Index 0 is used when no positive time was asked for. Otherwise the nearest trail pose is
    // looked up, and if there is none the raw scan is left out although the converted cloud has
    // already been published.
    int trailIndex = 0;
    if (time > 0) {
      const TrailLookup lookup = adapter.nearestTrailPose(time, 0);
      if (!lookup.found) return;
      trailIndex = lookup.index;
    }
    const Eigen::Matrix4d imuToWorld =
        poseMatrix(adapter.trailPosition(trailIndex), adapter.trailOrientation(trailIndex));
    // Read from right to left: lidar to IMU, IMU to world, world to the target frame, so the raw
    // scan lands in the same frame as the converted cloud.
    const Eigen::Matrix4d M = worldToTarget * imuToWorld * mount.imuToLidar.inverse();
    scratch_.points.clear();
    scratch_.normals.clear();
    scratch_.colors.clear();
    const bool gray = parameters_.odometry.colorLidarByIntensity;
    for (const util::LidarSample::Point &p : scan.points) {
      scratch_.points.push_back((M * Eigen::Vector4d(p.x, p.y, p.z, 1)).head<3>().cast<float>());
      if (gray) scratch_.colors.addGray(static_cast<int>(p.intensity));
    }
    // The final argument is 1 only here and 0 for the other clouds of this class, which keeps the
    // raw scan apart from the converted one under the same index.
    debugPublisher_->publishPointCloud(index, scratch_, gray ? &scratch_.colors : nullptr, 1);
  }

  void publishFeatureCloud(const VioAdapter &adapter, const Frames &frames,
                           const tracker::FrameSet &frameSet,
                           const std::vector<PointFeature> &features) {
    if (!debugPublisher_ || !frameSet.visualization || frames.empty() || !frames[0]) return;
    scratch_.points.clear();
    scratch_.normals.clear();
    scratch_.colors.clear();
    // All points are expressed in the first camera's coordinates, whichever frame observed them;
    // only the colour lookup uses the observing camera's own pose.
    const Eigen::Matrix4d worldToFirst = adapter.latestWorldToCamera(frames[0]->imuToCamera());
    // The colour image of each frame, where there is one: then its red and
    // blue are exchanged.
    images_.assign(frames.size(), nullptr);
    swaps_.assign(frames.size(), false);
    // Needs a full pass over the images before the first colour is added, because a grey first
    // image followed by a colour one must already be written as RGB.
    bool rgb = false;
    for (size_t i = 0; i < frames.size(); ++i) {
      if (!frames[i]) continue;
      images_[i] = frames[i]->bitmap;
      if (i < frameSet.images.size() && frameSet.images[i] &&
          frameSet.images[i]->getColorBitmap()) {
        images_[i] = frameSet.images[i]->getColorBitmap();
        swaps_[i] = true;
      }
      if (!images_[i]) throw std::out_of_range("Quorvex error: a tracking frame has no image");
      // One cloud holds one kind of colour: grey images go in as RGB beside
      // colour ones.
      rgb = rgb || images_[i]->getChannelCount() > 1;
    }
    for (size_t i = 0; i < frames.size(); ++i) {
      const tracker::Frame *frame = frames[i];
      if (!frame) continue;
      const Eigen::Matrix4d worldToCamera = adapter.latestWorldToCamera(frame->imuToCamera());
      const util::Bitmap &image = *images_[i];
      for (size_t k = 0; k < features.size(); ++k) {
        // Picks out this frame's features. As the features were produced frame by frame, the cloud
        // keeps their order.
        if (featureFrameIndices_[k] != static_cast<int32_t>(i)) continue;
        const Eigen::Vector4d world = features[k].position.homogeneous();
        scratch_.points.push_back((worldToFirst * world).head<3>().cast<float>());
        appendCloudPointColor(scratch_.colors, image,
                              projectCloudPoint(*frame->camera, (worldToCamera * world).head<3>()),
                              swaps_[i], rgb);
      }
    }
    debugPublisher_->publishPointCloud(frameSet.index, scratch_, &scratch_.colors, 0);
  }

  const Parameters &parameters_;
  std::unique_ptr<tracker::DepthFrameFactory> depthFrameFactory_;
  DebugPublisher *debugPublisher_ = nullptr;
  LidarScanWorkspace workspace_;
  // Shared by several methods to avoid fresh allocations. Clear points, normals and colours before
  // filling it.
  util::PointCloud scratch_;
  Frames frameList_;
  std::vector<int32_t> featureFrameIndices_;
  std::vector<int32_t> trackIds_;
  std::vector<std::shared_ptr<const util::Bitmap>> images_;
  std::vector<bool> swaps_;
};

}  // namespace

PointCloudHandler::~PointCloudHandler() = default;

std::unique_ptr<PointCloudHandler> PointCloudHandler::create(const Parameters &parameters) {
  return std::make_unique<PointCloudHandlerImpl>(parameters);
}

void PointCloudHandler::writeVisualizationPoints(
    const VioAdapter &adapter, const Frames &frames,
    const std::vector<Eigen::Vector3d> &worldPoints,
    std::vector<std::vector<Eigen::Vector2f>> &output) {
  output.resize(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    output[i].clear();
    const tracker::Frame *frame = frames[i];
    if (!frame) continue;
    const Eigen::Matrix4d worldToCamera = adapter.latestWorldToCamera(frame->imuToCamera());
    for (const Eigen::Vector3d &p : worldPoints) {
      const auto pixel =
          projectCloudPoint(*frame->camera, (worldToCamera * p.homogeneous()).head<3>());
      // A point that does not project still takes a slot, so entry k of each present frame's list
      // belongs to worldPoints[k].
      output[i].push_back(pixel ? Eigen::Vector2f(pixel->cast<float>()) : Eigen::Vector2f(-1, -1));
    }
  }
}

bool stereoDepthAvailable(const Parameters &parameters) {
  return parameters.tracker.undistortImages || parameters.tracker.stereoInputRectified;
}

std::optional<std::array<uint8_t, 4>> sampleImageColor(const util::Bitmap &image, float x, float y,
                                                       bool swapRedBlue) {
  // Format errors are raised before the bounds test, so an unsupported image fails even for a
  // pixel outside it.
  const int channels = image.getChannelCount();
  if (channels != 1 && channels != 3 && channels != 4) {
    util::throwError("invalid number of channels");
  }
  if (image.getDataType() != util::Bitmap::DataType::UINT8) {
    util::throwError("colours are sampled from 8-bit images only");
  }
  // Written so that NaN coordinates fall outside.
  if (!(x >= 0 && y >= 0 && x < image.getWidth() && y < image.getHeight())) return std::nullopt;
  const cv::Mat &mat = image.asOpenCvMat();
  // Truncation, not rounding: (10.7, 2.3) in a three-channel image reads row 2, bytes 30 to 32.
  // The byte offset is valid only for one byte per channel, hence the type check above.
  const uint8_t *pixel = mat.ptr<uint8_t>(static_cast<int>(y)) + static_cast<int>(x) * channels;
  std::array<uint8_t, 4> c = {0, 0, 0, 0};
  if (channels == 1) {
    c = {pixel[0], pixel[0], pixel[0], 0};
  } else {
    // With three channels the fourth entry stays 0.
    for (int k = 0; k < channels; ++k) c[k] = pixel[k];
  }
  if (swapRedBlue) std::swap(c[0], c[2]);
  return c;
}

}  // namespace odometry
