/*
 * Prepares a whole odometry input stream in the constructor and afterwards only hands it out. IMU
 * samples are synthesized along a loop, numbered landmarks are scattered on a cylinder around it,
 * and at evenly spaced samples they are projected into two cameras, with track ages carried from
 * one frame set to the next. The accessors are indexed by IMU sample, so callers ask hasFrame()
 * before frameInput(). One seeded generator serves landmarks and pixel noise, so the order of
 * draws shapes the result.
 */
#include "synthetic/track_stream.hpp"

#include <cmath>
#include <random>
#include <stdexcept>
#include <unordered_set>

// The benchmarks see only this folder: the tracker tests' helpers by path.
#include "../../tracker/test_frames.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/tracking/feature.hpp"
#include "util/bitmap.hpp"

namespace synthetic {

namespace {

struct Projection {
  bool visible = false;
  float x = 0.0f;
  float y = 0.0f;
  double distance = 0.0;
};

// Pinhole projection with the principal point at the image centre: x = 1, z = 4 gives u = 400 * 1
// / 4 + 320 = 420 before noise. A rejected point returns with visible false and zero coordinates.
Projection project(const Eigen::Vector3d &cameraPoint, std::normal_distribution<double> &noise,
                   std::mt19937_64 &random) {
  Projection out;
  // Rejects points behind or almost in the camera plane before dividing by z.
  if (cameraPoint.z() < 0.2) return out;
  const double u = TrackStream::FOCAL_LENGTH * cameraPoint.x() / cameraPoint.z() +
                   0.5 * TrackStream::WIDTH + noise(random);
  const double v = TrackStream::FOCAL_LENGTH * cameraPoint.y() / cameraPoint.z() +
                   0.5 * TrackStream::HEIGHT + noise(random);
  if (u < 1.0 || v < 1.0 || u > TrackStream::WIDTH - 2.0 || v > TrackStream::HEIGHT - 2.0) {
    return out;
  }
  out.visible = true;
  out.x = static_cast<float>(u);
  out.y = static_cast<float>(v);
  out.distance = cameraPoint.norm();
  return out;
}

}  // namespace

Eigen::Matrix4d TrackStream::imuToCamera(int camera) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  // Camera x is body y, camera y is minus body x and z is shared, so a point higher along body x
  // gets a smaller image row.
  T.topLeftCorner<3, 3>() << 0, 1, 0, -1, 0, 0, 0, 0, 1;
  // Points shift left in camera 1: at 4 m depth by 400 * 0.11 / 4 = 11 pixels.
  if (camera == 1) T(0, 3) = -BASELINE;
  return T;
}

TrackStream::TrackStream(const TrackStreamConfig &config) : config_(config) {
  const double ratio = config.imuRate / config.frameRate;
  // The negated comparison also rejects NaN. 200 / 20 = 10 passes, while 200 / 30 = 6.67 is not
  // whole and throws.
  if (!(ratio >= 1.0) || std::abs(ratio - std::round(ratio)) > 1e-9) {
    throw std::invalid_argument("Quorvex error: the frame rate must divide the IMU rate");
  }
  frameStride_ = static_cast<std::size_t>(std::round(ratio));
  trajectory_ = createLoop(config.shape);

  ImuConfig imuConfig;
  imuConfig.rate = config.imuRate;
  imuConfig.noise = config.imuNoise;
  imuConfig.gravity = config.gravity;
  imuConfig.seed = config.seed;
  imu_ = synthesizeImu(*trajectory_, 0.0, config.shape.duration, imuConfig);

  std::mt19937_64 random(config.seed);
  std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI);
  std::uniform_real_distribution<double> height(-1.0, 1.5);
  std::vector<Eigen::Vector3d> landmarks;
  // A landmark's index in this vector becomes its track id below.
  for (int i = 0; i < config.landmarks; ++i) {
    const double a = angle(random);
    landmarks.push_back(config.shape.center + Eigen::Vector3d(config.wallRadius * std::cos(a),
                                                              config.wallRadius * std::sin(a),
                                                              height(random)));
  }
  // normal_distribution needs a positive deviation, so zero noise becomes a negligible 1e-12
  // pixels.
  std::normal_distribution<double> noise(0.0, config.pixelNoise > 0.0 ? config.pixelNoise : 1e-12);

  const std::shared_ptr<const tracker::Camera> camera =
      tracker_test::makePinhole(FOCAL_LENGTH, WIDTH, HEIGHT);
  const std::shared_ptr<tracker::FrameSetConfig> frameConfig = tracker::FrameSetConfig::create();
  frameConfig->cameras.resize(2);
  for (std::size_t c = 0; c < 2; ++c) {
    frameConfig->cameras[c].index = c;
    frameConfig->cameras[c].width = WIDTH;
    frameConfig->cameras[c].height = HEIGHT;
    frameConfig->cameras[c].imuToCamera = imuToCamera(static_cast<int>(c));
  }
  frameConfig->trackingCameras = {0, 1};
  // One blank picture shared by every frame: the odometry only needs frames
  // that count as tracking frames.
  const std::shared_ptr<util::Bitmap> blank(
      util::Bitmap::createZeroed(WIDTH, HEIGHT, quorvex::ColorFormat::GRAY));

  std::unordered_set<int32_t> tracked;
  std::vector<uint64_t> ages(landmarks.size(), 0);
  for (std::size_t i = 0; i < imu_.size(); i += frameStride_) {
    const int32_t index = static_cast<int32_t>(frames_.size());
    const double time = imu_[i].time;
    const Eigen::Isometry3d worldToBody = trajectory_->state(time).pose().inverse();

    slam::SlamAft::Input input;
    input.frameSet = std::make_shared<tracker::FrameSet>();
    tracker::FrameSet &frameSet = *input.frameSet;
    frameSet.config = frameConfig;
    frameSet.time = time;
    frameSet.inputTime = time;
    frameSet.number = index;
    frameSet.index = index;
    // Frames keep pointers into this camera list, so it must not be resized once the first frame
    // exists.
    for (tracker::FrameSetConfig::CameraEntry &entry : frameConfig->cameras) {
      frameSet.frames.push_back(tracker::Frame::create());
      tracker::Frame &frame = *frameSet.frames.back();
      frame.camera = camera;
      frame.present = true;
      frame.bitmap = blank;
      frame.cameraEntry = &entry;
    }
    input.frameIndex = index;

    // Tracks still in view first, then new ones, up to the budget.
    std::unordered_set<int32_t> now;
    // Pass 0 takes only landmarks tracked in the previous frame set, pass 1 only the others. The
    // previous set held at most maxTracks, so the budget cannot cut off a surviving track; it only
    // limits new ones, which are admitted in index order.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t l = 0; l < landmarks.size(); ++l) {
        const int32_t id = static_cast<int32_t>(l);
        if ((pass == 0) != (tracked.count(id) > 0)) continue;
        if (static_cast<int>(input.tracks.size()) >= config.maxTracks) break;
        const Eigen::Vector3d body = worldToBody * landmarks[l];
        const Eigen::Vector3d c0 = imuToCamera(0).topLeftCorner<3, 3>() * body;
        const Projection first = project(c0, noise, random);
        if (!first.visible) continue;
        const Eigen::Vector3d c1 = c0 + imuToCamera(1).block<3, 1>(0, 3);
        const Projection second = project(c1, noise, random);
        tracker::Feature track;
        track.id = id;
        track.cameraIndex = {0, 1};
        // Camera 0 decides whether a track exists; leaving the view of camera 1 only marks the
        // second observation as absent.
        track.status = {tracker::STATUS_TRACKED,
                        second.visible ? tracker::STATUS_TRACKED : tracker::STATUS_NONE};
        track.point[0] = {first.x, first.y};
        if (second.visible) track.point[1] = {second.x, second.y};
        // Straight-line distance from camera 0, not the z coordinate.
        track.depth = static_cast<float>(first.distance);
        track.age = ++ages[l];
        track.frameIndex = index;
        input.tracks.push_back(track);
        now.insert(id);
      }
    }
    // A landmark without a track this time starts over: seen in frames 0 and 1, missed in 2 and
    // back in 3, it has ages 1, 2 and then 1 again.
    for (std::size_t l = 0; l < landmarks.size(); ++l) {
      if (!now.count(static_cast<int32_t>(l))) ages[l] = 0;
    }
    tracked.swap(now);
    frames_.push_back(std::move(input));
  }
}

TrackStream::~TrackStream() = default;

slam::SlamAft::ImuInput TrackStream::imuInput(std::size_t i) const {
  slam::SlamAft::ImuInput input;
  const ImuSample &sample = imu_.at(i);
  input.time = sample.time;
  input.hasFrame = hasFrame(i);
  for (int k = 0; k < 3; ++k) {
    input.gyroscope[k] = static_cast<float>(sample.gyroscope[k]);
    input.accelerometer[k] = static_cast<float>(sample.accelerometer[k]);
  }
  return input;
}

// With a stride of 10 and 21 frame sets, sample 200 maps to frame 20, 205 falls between frames and
// 210 is beyond the last.
bool TrackStream::hasFrame(std::size_t i) const {
  return i % frameStride_ == 0 && i / frameStride_ < frames_.size();
}

const slam::SlamAft::Input &TrackStream::frameInput(std::size_t i) const {
  if (!hasFrame(i)) throw std::out_of_range("Quorvex error: the sample carries no frame set");
  return frames_[i / frameStride_];
}

// Evaluates the trajectory at the same times the constructor projected from, so pose k belongs to
// frame set k and carries no noise.
tools::PoseList TrackStream::truePoses() const {
  tools::PoseList poses;
  for (const slam::SlamAft::Input &frame : frames_) {
    const BodyState state = trajectory_->state(frame.frameSet->time);
    tools::TimedPose pose;
    pose.time = frame.frameSet->time;
    pose.position = state.position;
    pose.orientation = state.orientation;
    poses.push_back(pose);
  }
  return poses;
}

}  // namespace synthetic
