// Frame sets with real pixels for the trackers: grey images of given cameras
// bound to one shared configuration, as the API would build them, the camera
// pairs the tracker control would derive, and flow predictors of the tests'
// own (the odometry that normally predicts is not involved).
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "test_frames.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/frame_set_config.hpp"
#include "tracker/tracking/optical_flow.hpp"
#include "tracker/tracking/tracker.hpp"
#include "util/bitmap.hpp"

namespace tracker_test {

// Smoothed noise: plenty of corners, and smooth enough for optical flow.
inline cv::Mat makeTexture(int width, int height, std::uint32_t seed) {
  std::mt19937 engine(seed);
  cv::Mat noise(height / 4, width / 4, CV_8UC1);
  for (int y = 0; y < noise.rows; ++y) {
    for (int x = 0; x < noise.cols; ++x) noise.at<std::uint8_t>(y, x) = engine() & 0xff;
  }
  cv::Mat large;
  cv::resize(noise, large, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
  cv::GaussianBlur(large, large, cv::Size(0, 0), 1.5);
  return large;
}

// A width x height window of `texture` whose top-left corner is at (x, y).
inline cv::Mat window(const cv::Mat &texture, int x, int y, int width = 640, int height = 480) {
  return texture(cv::Rect(x, y, width, height)).clone();
}

// Builds frame sets of a fixed camera rig; every frame set shares one
// configuration, so the camera layout and overlaps come from the first.
class SceneBuilder {
 public:
  SceneBuilder(std::vector<std::shared_ptr<const tracker::Camera>> cameras,
               std::vector<Eigen::Matrix4d> imuToCameras, const odometry::Parameters &parameters)
      : cameras_(std::move(cameras)),
        imuToCameras_(std::move(imuToCameras)),
        parameters_(parameters),
        config_(tracker::FrameSetConfig::create()) {}

  // One frame per image; an empty image leaves its frame absent.
  std::shared_ptr<tracker::FrameSet> make(const std::vector<cv::Mat> &images, double time,
                                          int index) {
    auto set = std::make_shared<tracker::FrameSet>();
    set->resize(images.size());
    set->reset(time, index, config_);
    set->index = index;
    std::vector<std::uint64_t> cameraList;
    for (std::size_t i = 0; i < images.size(); ++i) {
      cameraList.push_back(i);
      tracker::Frame &frame = *set->frames[i];
      frame.camera = cameras_.at(i);
      if (images[i].empty()) {
        // Sized by its camera so that the configuration can still bind it.
        cameras_[i]->imageSize(frame.width, frame.height);
        continue;
      }
      frame.present = true;
      std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(images[i]);
      images[i].copyTo(bitmap->asOpenCvMat());
      frame.bitmap = std::move(bitmap);
    }
    config_->buildFrameSet(*set, cameraList, imuToCameras_, {}, parameters_);
    return set;
  }

  tracker::FrameSetConfig &config() { return *config_; }

 private:
  std::vector<std::shared_ptr<const tracker::Camera>> cameras_;
  std::vector<Eigen::Matrix4d> imuToCameras_;
  const odometry::Parameters &parameters_;
  std::shared_ptr<tracker::FrameSetConfig> config_;
};

// The camera pairs the tracker control derives from a frame set: one per
// overlap between tracking frames, indexed by tracking-frame position.
inline std::vector<tracker::OverlapRect> cameraPairsOf(const tracker::FrameSet &set) {
  std::vector<const tracker::Frame *> frames;
  set.getTrackingFrames(frames);
  std::vector<tracker::FrameOverlap> overlaps;
  tracker::FrameSet::getOverlappingFramePairs(frames, overlaps);
  std::vector<tracker::OverlapRect> pairs;
  for (const tracker::FrameOverlap &o : overlaps) {
    pairs.push_back({o.frameIndex, o.otherFrameIndex, o.x0, o.y0, o.x1, o.y1});
  }
  return pairs;
}

// Predicts every point moved by (dx, dy) between frame sets and by
// (stereoDx, 0) from a camera into a higher-index one.
inline tracker::FlowPredictor shiftPredictor(float dx, float dy, float stereoDx = 0.0f) {
  return [=](const std::vector<tracker::Feature::Point> &points, const std::vector<int> &,
             const tracker::Frame *source, const tracker::Frame *target, int sourceSelector, int,
             std::vector<tracker::Feature::Point> &out) {
    out.clear();
    float sx = dx;
    float sy = dy;
    if (sourceSelector == 0) {
      sx = source->cameraIndex() < target->cameraIndex() ? stereoDx : -stereoDx;
      sy = 0.0f;
    }
    for (const auto &p : points) out.push_back({p.x + sx, p.y + sy});
  };
}

inline tracker::FlowPredictor identityPredictor() { return shiftPredictor(0.0f, 0.0f); }

// A still rig: points stay put between frame sets, and are carried between
// cameras through a point `depth` metres in front of the source camera, the
// way the odometry predicts before it knows any depth.
inline tracker::FlowPredictor stillRigPredictor(double depth) {
  return [=](const std::vector<tracker::Feature::Point> &points, const std::vector<int> &,
             const tracker::Frame *source, const tracker::Frame *target, int sourceSelector, int,
             std::vector<tracker::Feature::Point> &out) {
    out.assign(points.begin(), points.end());
    if (sourceSelector != 0) return;
    const Eigen::Matrix4d sourceToTarget = target->imuToCamera() * source->imuToCamera().inverse();
    for (auto &p : out) {
      Eigen::Vector3d ray;
      if (!source->camera->pixelToRay(Eigen::Vector2d(p.x, p.y), ray) || !(ray.z() > 0.0)) {
        continue;
      }
      const Eigen::Vector4d point((ray * (depth / ray.z())).homogeneous());
      Eigen::Vector2d pixel;
      if (target->camera->rayToPixel((sourceToTarget * point).head<3>(), pixel)) {
        p = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
      }
    }
  };
}

inline bool isValidStatus(int status) { return status == 1 || status == 2; }

}  // namespace tracker_test
