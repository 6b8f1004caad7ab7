// A synthetic moving sequence: IMU samples and rendered stereo frame sets from
// a known trajectory through a textured room, in the order a caller pushes
// them into the engine, with the true pose of the body and of every camera.
//
//   synthetic::SequenceConfig config;               // EuRoC rig, 20 s of V1
//   auto sequence = synthetic::Sequence::create(config);
//   synthetic::Sequence::Cursor cursor = sequence->events();
//   synthetic::Event event;
//   while (cursor.next(event)) {
//     if (event.imu) pushImu(*event.imu);
//     else pushFrames(*event.frames);           // images + true poses
//   }
//
// A sequence is immutable after construction; renderFrameSet() may run on
// several threads at once, and each cursor serves one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core/mat.hpp>

#include "quorvex/input_frame.hpp"
#include "synthetic/imu.hpp"
#include "synthetic/rig.hpp"
#include "synthetic/scene.hpp"
#include "synthetic/trajectory.hpp"
#include "tools/common/evaluation.hpp"

namespace synthetic {

class CameraRenderer;

enum class TrajectoryKind {
  // The EuRoC V1 ground truth ("euroc-v1-01-motion"), or groundTruthPath.
  EUROC,
  FIGURE_EIGHT,
  LOOP,
};

// The most IMU samples and frame sets a sequence holds: longer ones are
// refused before anything is allocated.
constexpr double MAX_IMU_SAMPLES = 1e7;
constexpr double MAX_FRAME_SETS = 1e6;

struct SequenceConfig {
  // Folder of the data sets; empty: defaultDataDir().
  std::string dataDir;
  TrajectoryKind trajectory = TrajectoryKind::EUROC;
  // A EuRoC-form ground-truth file for TrajectoryKind::EUROC; empty: the
  // one of "euroc-v1-01-motion".
  std::string groundTruthPath;
  // Shape and timing of the parametric trajectories; by default two laps in
  // 20 s, starting and ending at rest.
  ShapeConfig shape;
  // Seconds after the trajectory's first valid time (EuRoC) or after its
  // start (parametric) where the sequence begins.
  double start = 0.0;
  // Seconds; the sequence ends start + duration later. Duration times each
  // rate may reach the bounds below.
  double duration = 20.0;
  std::uint64_t seed = 1;
  double imuRate = 200.0;
  double frameRate = 20.0;
  // IMU white noise and bias random walks; off gives exact samples (plus the
  // constant initial biases).
  bool imuNoise = true;
  Eigen::Vector3d initialGyroscopeBias = Eigen::Vector3d::Zero();
  Eigen::Vector3d initialAccelerometerBias = Eigen::Vector3d::Zero();
  double gravity = 9.819;
  // Gaussian pixel noise, grey levels.
  bool pixelNoise = true;
  double pixelNoiseSigma = 2.0;
  // Off: frame sets carry their poses and time stamps but no images.
  bool renderImages = true;
  // Seconds: a frame stamped t shows the scene at IMU time t - offset (written
  // to calibration.json as "imuToCameraShiftSeconds").
  double cameraTimeOffset = 0.0;
  // Closest the body may come to a wall or box (metres).
  double clearance = 0.2;
};

// Everything about one frame set.
struct FrameSet {
  int index = 0;
  // The time stamp a caller hands to the engine (camera clock).
  double time = 0.0;
  // IMU time at which the images were exposed: time - cameraTimeOffset.
  double exposureTime = 0.0;
  // 8-bit grey, one per camera; empty when rendering is off.
  std::vector<cv::Mat> images;
  Eigen::Isometry3d bodyToWorld = Eigen::Isometry3d::Identity();
  std::vector<Eigen::Isometry3d> cameraToWorld;
};

// The images of a frame set as the public API takes them: one grey frame per
// camera, pointing into the set's pixels (the set must outlive them). Empty
// when the set has no images.
std::vector<quorvex::InputFrame> inputFrames(const FrameSet &set);

struct Event {
  double time = 0.0;
  // Exactly one is set.
  const ImuSample *imu = nullptr;
  std::shared_ptr<const FrameSet> frames;
};

class Sequence {
 public:
  // From parts: for custom trajectories, rigs or scenes. Checks that the body
  // stays `clearance` away from every surface and that the trajectory covers
  // the sequence; errors are "Quorvex error: ..." runtime errors (bad config
  // values std::invalid_argument). The rig's time shift becomes
  // config.cameraTimeOffset.
  Sequence(const SequenceConfig &config, std::shared_ptr<const Trajectory> trajectory, Rig rig,
           ImuNoise noise, std::shared_ptr<const Scene> scene);
  ~Sequence();

  // Everything from the data folder: the EuRoC stereo rig (cam0, cam1
  // sensor.yaml of "euroc-v1-01-start"), its IMU noise densities, the room
  // textured with tiles of its frames, and the chosen trajectory.
  static std::unique_ptr<Sequence> create(const SequenceConfig &config);

  const SequenceConfig &config() const { return config_; }
  const Trajectory &trajectory() const { return *trajectory_; }
  std::shared_ptr<const Trajectory> sharedTrajectory() const { return trajectory_; }
  const Rig &rig() const { return rig_; }
  const ImuNoise &imuNoise() const { return noise_; }
  const std::shared_ptr<const Scene> &scene() const { return scene_; }

  // IMU time of the first and last IMU sample.
  double startTime() const { return start_; }
  double endTime() const { return end_; }

  const std::vector<ImuSample> &imuSamples() const { return imu_; }
  // Time stamps of the frame sets.
  const std::vector<double> &frameTimes() const { return frameTimes_; }
  int frameCount() const { return static_cast<int>(frameTimes_.size()); }

  // The index-th frame set, rendered now (deterministic: the pixel noise
  // depends on the seed and the index only).
  std::shared_ptr<const FrameSet> renderFrameSet(int index) const;
  // One camera's view from any camera-to-world pose, without noise.
  void renderView(int camera, const Eigen::Isometry3d &cameraToWorld, cv::Mat &image) const;

  // Truth at IMU time t.
  BodyState bodyState(double t) const { return trajectory_->state(t); }
  Eigen::Isometry3d bodyToWorld(double t) const { return trajectory_->state(t).pose(); }
  Eigen::Isometry3d cameraToWorld(int camera, double t) const;
  // The body's true poses at every IMU sample (IMU clock): the truth to
  // evaluate an engine run against (what mav0/gt0/data.csv holds).
  tools::PoseList truePoses() const;

  // Walks the events in time order (an IMU sample before a frame set of the
  // same time), rendering each frame set when it is reached.
  class Cursor {
   public:
    explicit Cursor(const Sequence &sequence) : sequence_(&sequence) {}
    bool next(Event &event);

   private:
    const Sequence *sequence_;
    size_t imu_ = 0;
    size_t frame_ = 0;
  };
  Cursor events() const { return Cursor(*this); }
  // The same as callbacks.
  void play(const std::function<void(const ImuSample &)> &onImu,
            const std::function<void(const FrameSet &)> &onFrames) const;

 private:
  SequenceConfig config_;
  std::shared_ptr<const Trajectory> trajectory_;
  Rig rig_;
  ImuNoise noise_;
  std::shared_ptr<const Scene> scene_;
  std::vector<std::unique_ptr<CameraRenderer>> renderers_;
  double start_ = 0.0;
  double end_ = 0.0;
  std::vector<ImuSample> imu_;
  std::vector<double> frameTimes_;
};

// $QUORVEX_DATA_DIR when set, else the data folder beside the source tree.
std::string defaultDataDir();

// The EuRoC stereo rig of "euroc-v1-01-start" in the data folder.
Rig readEurocRig(const std::string &dataDir);

// `duration` seconds of the EuRoC V1 flight from `start`, noise seeded by
// `seed`.
SequenceConfig eurocSlice(double start, double duration, std::uint64_t seed);

// The longest `duration` a sequence of `config` can have from its `start`:
// to the end of its EuRoC ground truth (negative when the start is past
// it); infinite on the parametric paths. Raises when the ground truth cannot
// be read (Sequence::create says why).
double longestDuration(const SequenceConfig &config);

// Parametric paths run laps of 10 s from rest to rest, as many as fit the
// sequence's duration best (at least one; a shorter sequence shows its
// beginning).
void fitLaps(SequenceConfig &config);

// A parametric path of `duration` seconds, its laps fitted.
SequenceConfig parametricSequence(TrajectoryKind kind, double duration);

}  // namespace synthetic
