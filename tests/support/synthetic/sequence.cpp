/*
 * Builds a synthetic IMU and camera sequence from a trajectory, a rig and a textured room, and
 * hands it out in time order. Sequence::create reads the data folder and passes the parts to the
 * constructor, which checks the settings, fixes the time span, synthesizes the IMU samples and
 * lists the frame stamps. Images are not made then: renderFrameSet renders one set per call from
 * the stored stamps, and both Cursor and play merge the two time lists around it. Stamps run on
 * the camera clock, while poses are looked up at the stamp minus cameraTimeOffset.
 */
#include "synthetic/sequence.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>

#include "synthetic/renderer.hpp"
#include "synthetic_paths.hpp"
#include "util/logging.hpp"
#include "util/number_text.hpp"

namespace synthetic {

namespace {

// Independent streams of one seed: IMU noise, pixel noise.
std::uint64_t mixSeed(std::uint64_t seed, std::uint64_t stream, std::uint64_t index = 0) {
  // Unsigned arithmetic wraps, so large seeds are fine. The xor-shift and odd-multiplier steps
  // below are each reversible: two different values of x cannot end in the same result, and
  // neighbouring seeds or indices come out unrelated.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + stream * 0xD1B54A32D192ED03ull + index;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The standard room of a data folder, built once per process (a few of them
// at most): cutting its tiles and building its textures is the larger part
// of creating a sequence, and tests create many.
std::shared_ptr<const Scene> standardRoom(const std::string &dataDir) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const Scene>> cache;
  // Held while the room is built too, so a second thread asking for the same folder waits and then
  // finds it cached instead of building it again.
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = cache.find(dataDir); it != cache.end()) return it->second;
  auto scene = makeRoomScene(RoomConfig(), loadEurocTiles(dataDir));
  // Dropping the cached rooms is harmless to sequences that use them, as each holds its own
  // shared_ptr; a later request for such a folder builds the room anew.
  if (cache.size() >= 4) cache.clear();
  cache[dataDir] = scene;
  return scene;
}

// A figure for a message: `decimals` places while that stays short, else
// the shortest text that reads back (a 1e308 from a file is no 309 digits),
// and never "inf" or "nan".
std::string figure(double value, int decimals) {
  if (!std::isfinite(value)) return "(not a finite number)";
  if (std::abs(value) < 1e9) return util::formatString("%.*f", decimals, value);
  return util::numberText(value);
}

// The rows of a ground-truth file that shape the sequence's stretch of the
// spline through them must lie in the room's free space: a row outside it is
// refused by its file and line, before the spline is made (a far-off value
// would otherwise be refused as the trajectory's, by a time and no line).
void checkGroundTruthRows(const std::vector<GroundTruthSample> &samples, const std::string &path,
                          const SequenceConfig &config, const Scene &scene) {
  if (samples.size() < 2) return;
  std::vector<double> gaps;
  // One gap fewer than there are rows, so with the two rows required above the median below has an
  // element to pick.
  for (size_t i = 1; i < samples.size(); ++i) gaps.push_back(samples[i].time - samples[i - 1].time);
  // The median keeps a few missing rows from stretching the spacing: gaps of 0.005, 0.005 and 0.5
  // s give 0.005 s, where the mean would give 0.17 s.
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  const double spacing = gaps[gaps.size() / 2];
  if (!(spacing > 0.0)) return;
  // The spline starts a spacing after the first row (Trajectory::startTime);
  // a row moves the curve within three spacings of it, and the frames are
  // exposed cameraTimeOffset earlier.
  const double start = samples.front().time + spacing + config.start;
  // The absolute value widens the window on both sides, since a negative offset moves exposures
  // later. With rows 0.005 s apart and an offset of -0.01 s the margin is 0.025 s.
  const double margin = 3.0 * spacing + std::abs(config.cameraTimeOffset);
  const double first = start - margin, last = start + config.duration + margin;
  for (const GroundTruthSample &sample : samples) {
    // A margin of zero asks just for free space at the row itself; config.clearance is applied
    // later, by the constructor, to the curve through the rows.
    if (sample.time < first || sample.time > last || scene.isFree(sample.position, 0.0)) continue;
    util::throwUnboundedError(
        "%s line %d: the position (%s, %s, %s) m lies outside the room the sequence is made in",
        path.c_str(), sample.line, util::numberText(sample.position.x()).c_str(),
        util::numberText(sample.position.y()).c_str(),
        util::numberText(sample.position.z()).c_str());
  }
}

// The EuRoC ground truth a sequence of `config` follows.
std::string groundTruthPath(const SequenceConfig &config, const std::string &dataDir) {
  return config.groundTruthPath.empty() ? dataDir + "/euroc-v1-01-motion/mav0/gt0/data.csv"
                                        : config.groundTruthPath;
}

// Written as !(value > 0.0) so that NaN, which fails every comparison, is refused together with
// zero and negatives; the second test catches infinity.
void checkPositive(double value, const char *name) {
  if (!(value > 0.0) || !std::isfinite(value)) {
    throw util::makeValueError(util::formatString("Invalid value for %s: %g", name, value));
  }
}

}  // namespace

std::string defaultDataDir() {
  if (const char *env = std::getenv("QUORVEX_DATA_DIR")) {
    // A variable that is set but empty counts as unset.
    if (*env) return env;
  }
  return QUORVEX_SYNTHETIC_DATA_DIR;
}

// The order of reading fixes the camera indices used everywhere else: cam0 becomes camera 0 and
// cam1 camera 1.
Rig readEurocRig(const std::string &dataDir) {
  Rig rig;
  for (int camera = 0; camera < 2; ++camera) {
    rig.cameras.push_back(readEurocCamera(dataDir + "/euroc-v1-01-start/mav0/cam" +
                                          std::to_string(camera) + "/sensor.yaml"));
  }
  return rig;
}

SequenceConfig eurocSlice(double start, double duration, std::uint64_t seed) {
  SequenceConfig config;
  config.start = start;
  config.duration = duration;
  config.seed = seed;
  return config;
}

// Parses the ground-truth file and builds its spline on each call, so the result is worth keeping.
// The constructor's caps on sample and frame counts are not considered here.
double longestDuration(const SequenceConfig &config) {
  if (config.trajectory != TrajectoryKind::EUROC) return std::numeric_limits<double>::infinity();
  const std::string dataDir = config.dataDir.empty() ? defaultDataDir() : config.dataDir;
  const std::shared_ptr<const Trajectory> trajectory =
      createSplineTrajectory(readEurocGroundTruth(groundTruthPath(config, dataDir)).samples);
  // Measured from the same origin as the constructor's start_, so a sequence given this duration
  // ends at the trajectory's end, up to rounding that the constructor's tolerance absorbs.
  return trajectory->endTime() - (trajectory->referenceTime() + config.start);
}

void fitLaps(SequenceConfig &config) {
  // Rounds to the nearest count, halves upwards: 14 s gives one lap, 15 s gives two, and 4 s would
  // round to zero but is raised to one. Reads config.duration, so it has to be set before the
  // call.
  config.shape.laps = std::max(1, static_cast<int>(std::lround(config.duration / 10.0)));
  config.shape.duration = 10.0 * config.shape.laps;
}

SequenceConfig parametricSequence(TrajectoryKind kind, double duration) {
  SequenceConfig config;
  config.trajectory = kind;
  config.duration = duration;
  fitLaps(config);
  return config;
}

// The steps build on each other: settings are checked before they size anything, the time span
// before the trajectory is sampled, and the renderers come last. The pointer and rig arguments are
// moved from in the initialiser list, so the body has to use the members trajectory_, rig_ and
// scene_.
Sequence::Sequence(const SequenceConfig &config, std::shared_ptr<const Trajectory> trajectory,
                   Rig rig, ImuNoise noise, std::shared_ptr<const Scene> scene)
    : config_(config),
      trajectory_(std::move(trajectory)),
      rig_(std::move(rig)),
      noise_(noise),
      scene_(std::move(scene)) {
  checkPositive(config.duration, "duration");
  checkPositive(config.imuRate, "imuRate");
  checkPositive(config.frameRate, "frameRate");
  if (!(config.pixelNoiseSigma >= 0.0) || !std::isfinite(config.pixelNoiseSigma)) {
    throw util::makeValueError(
        util::formatString("Invalid value for pixelNoiseSigma: %g", config.pixelNoiseSigma));
  }
  if (!std::isfinite(config.start) || !std::isfinite(config.cameraTimeOffset) ||
      !(config.clearance >= 0.0)) {
    throw util::makeValueError("start, cameraTimeOffset and clearance must be finite");
  }
  if (!trajectory_ || !scene_) util::throwError("a sequence needs a trajectory and a scene");
  if (rig_.cameras.empty()) util::throwError("a sequence needs at least one camera");
  // Replaces whatever shift the given rig carried, so that rig() agrees with the offset used for
  // the exposures.
  rig_.imuToCameraShiftSeconds = config.cameraTimeOffset;

  // Sample counts are bounded before anything is allocated.
  if (config.duration * config.imuRate > MAX_IMU_SAMPLES ||
      config.duration * config.frameRate > MAX_FRAME_SETS) {
    util::throwError(
        "a sequence of %g s at %g Hz IMU and %g Hz frames is too long: at most %g IMU samples "
        "and %g frame sets",
        config.duration, config.imuRate, config.frameRate, MAX_IMU_SAMPLES, MAX_FRAME_SETS);
  }
  start_ = trajectory_->referenceTime() + config.start;
  end_ = start_ + config.duration;
  // The nanosecond of tolerance accepts spans that exceed the trajectory through rounding alone.
  if (start_ < trajectory_->startTime() - 1e-9 || end_ > trajectory_->endTime() + 1e-9) {
    util::throwUnboundedError("the sequence [%s, %s] s does not fit the trajectory [%s, %s] s",
                              figure(start_, 3).c_str(), figure(end_, 3).c_str(),
                              figure(trajectory_->startTime(), 3).c_str(),
                              figure(trajectory_->endTime(), 3).c_str());
  }

  ImuConfig imu;
  imu.rate = config.imuRate;
  imu.noise = config.imuNoise;
  imu.densities = noise_;
  imu.initialGyroscopeBias = config.initialGyroscopeBias;
  imu.initialAccelerometerBias = config.initialAccelerometerBias;
  imu.gravity = config.gravity;
  // Stream 1 belongs to the IMU and stream 2 to the pixel noise in renderFrameSet; sharing a
  // number would tie the two noises together.
  imu.seed = mixSeed(config.seed, 1);
  imu_ = synthesizeImu(*trajectory_, start_, end_, imu);
  // Clearance is tested at the IMU sample times and not between them, so the check is as fine as
  // imuRate: every 5 ms at 200 Hz.
  for (const ImuSample &sample : imu_) {
    const Eigen::Vector3d p = trajectory_->state(sample.time).position;
    if (!scene_->isFree(p, config.clearance)) {
      util::throwUnboundedError(
          "the trajectory comes closer than %s m to a surface at %s s (%s, %s, %s)",
          figure(config.clearance, 2).c_str(), figure(sample.time, 3).c_str(),
          figure(p.x(), 2).c_str(), figure(p.y(), 2).c_str(), figure(p.z(), 2).c_str());
    }
  }

  // Frames whose exposure falls outside the trajectory are left out.
  const long frames = static_cast<long>(std::floor(config.duration * config.frameRate + 1e-9));
  // The upper bound is inclusive, so 20 s at 20 Hz gives 401 candidate stamps. The 1e-9 above
  // rescues products that land just below a whole number: 0.29 s at 100 Hz computes as
  // 28.999999999999996 and still counts as 29.
  for (long j = 0; j <= frames; ++j) {
    // Computed from j rather than by adding up periods, so rounding errors do not accumulate.
    const double stamp = start_ + static_cast<double>(j) / config.frameRate;
    const double exposure = stamp - config.cameraTimeOffset;
    if (exposure < trajectory_->startTime() || exposure > trajectory_->endTime()) continue;
    for (size_t c = 0; c < rig_.cameras.size(); ++c) {
      const Eigen::Vector3d centre = cameraToWorld(static_cast<int>(c), exposure).translation();
      // A camera sits away from the body's origin, so the clearance test above does not cover it.
      // It has its own fixed margin of 2 cm, independent of config.clearance.
      if (!scene_->isFree(centre, 0.02)) {
        util::throwError("camera %zu leaves the free space at %s s", c,
                         figure(exposure, 3).c_str());
      }
    }
    // Skipped frames leave no gap: a frame set's index is its position in this list, which differs
    // from j once an early frame has been dropped.
    frameTimes_.push_back(stamp);
  }
  if (frameTimes_.empty()) {
    util::throwUnboundedError(
        "no frame of the sequence [%s, %s] s is exposed within the trajectory [%s, %s] s "
        "(cameraTimeOffset %s s): a sequence needs frames",
        figure(start_, 3).c_str(), figure(end_, 3).c_str(),
        figure(trajectory_->startTime(), 3).c_str(), figure(trajectory_->endTime(), 3).c_str(),
        util::numberText(config.cameraTimeOffset).c_str());
  }

  // One renderer per camera, in the rig's order, so both share an index. With rendering off the
  // list stays empty, which renderView tests for.
  if (config.renderImages) {
    for (const RigCamera &camera : rig_.cameras) {
      renderers_.push_back(std::make_unique<CameraRenderer>(scene_, camera));
    }
  }
}

// Defined here, where renderer.hpp is included, because destroying the unique_ptr members needs
// the complete CameraRenderer type that the header merely declares.
Sequence::~Sequence() = default;

std::unique_ptr<Sequence> Sequence::create(const SequenceConfig &input) {
  SequenceConfig config = input;
  const std::string dataDir = config.dataDir.empty() ? defaultDataDir() : config.dataDir;
  // Checked before any reader opens a file there, so that the user sees this
  // message first and no library's own log line about a missing file.
  std::vector<std::string> dataSets = {"euroc-v1-01-start"};
  // The motion data set is required just when its ground truth will be read; parametric paths and
  // a custom groundTruthPath do without it.
  if (config.trajectory == TrajectoryKind::EUROC && config.groundTruthPath.empty()) {
    dataSets.push_back("euroc-v1-01-motion");
  }
  for (const std::string &name : dataSets) {
    if (!std::filesystem::is_directory(dataDir + "/" + name)) {
      util::throwError(
          "the data set %s is not in the data folder %s (set QUORVEX_DATA_DIR to "
          "the folder that holds it)",
          name.c_str(), dataDir.c_str());
    }
  }
  Rig rig = readEurocRig(dataDir);
  const ImuNoise noise = readImuSensorYaml(dataDir + "/euroc-v1-01-start/mav0/imu0/sensor.yaml");
  std::shared_ptr<const Scene> scene = standardRoom(dataDir);
  std::shared_ptr<const Trajectory> trajectory;
  switch (config.trajectory) {
    case TrajectoryKind::EUROC: {
      const std::string path = groundTruthPath(config, dataDir);
      const GroundTruth truth = readEurocGroundTruth(path);
      // Has to precede the spline, so that a bad row is reported by its file and line. The room
      // must therefore exist before the trajectory is read.
      checkGroundTruthRows(truth.samples, path, config, *scene);
      trajectory = createSplineTrajectory(truth.samples);
      break;
    }
    case TrajectoryKind::FIGURE_EIGHT:
      trajectory = createFigureEight(config.shape);
      break;
    case TrajectoryKind::LOOP:
      trajectory = createLoop(config.shape);
      break;
  }
  return std::make_unique<Sequence>(config, std::move(trajectory), std::move(rig), noise,
                                    std::move(scene));
}

Eigen::Isometry3d Sequence::cameraToWorld(int camera, double t) const {
  if (camera < 0 || camera >= static_cast<int>(rig_.cameras.size())) {
    util::throwError("no camera %d", camera);
  }
  // Applied right to left: camera to IMU, then body to world. The time is on the IMU clock, so for
  // a frame it is the exposure time, not the stamp.
  return bodyToWorld(t) * rig_.cameras[static_cast<size_t>(camera)].cameraToImu();
}

tools::PoseList Sequence::truePoses() const {
  tools::PoseList poses;
  poses.reserve(imu_.size());
  for (const ImuSample &sample : imu_) {
    // Taken from the trajectory and not from the measured values, so IMU noise and biases do not
    // reach these poses. They match imuSamples() one to one.
    const BodyState state = trajectory_->state(sample.time);
    tools::TimedPose pose;
    pose.time = sample.time;
    pose.position = state.position;
    pose.orientation = state.orientation;
    poses.push_back(pose);
  }
  return poses;
}

std::shared_ptr<const FrameSet> Sequence::renderFrameSet(int index) const {
  if (index < 0 || index >= frameCount()) util::throwError("no frame set %d", index);
  auto set = std::make_shared<FrameSet>();
  set->index = index;
  set->time = frameTimes_[static_cast<size_t>(index)];
  set->exposureTime = set->time - config_.cameraTimeOffset;
  // The body pose is evaluated once at the exposure time and shared, so all cameras of a set see
  // the same instant.
  set->bodyToWorld = bodyToWorld(set->exposureTime);
  for (size_t c = 0; c < rig_.cameras.size(); ++c) {
    set->cameraToWorld.push_back(set->bodyToWorld * rig_.cameras[c].cameraToImu());
  }
  if (config_.renderImages) {
    const double sigma = config_.pixelNoise ? config_.pixelNoiseSigma : 0.0;
    set->images.resize(rig_.cameras.size());
    for (size_t c = 0; c < rig_.cameras.size(); ++c) {
      // Seeding by frame and camera makes the noise independent of the order or thread in which
      // sets are rendered. Frame 3, camera 1 uses index 49; the indices stay distinct for up to 16
      // cameras.
      renderers_[c]->render(set->cameraToWorld[c], set->images[c], sigma,
                            mixSeed(config_.seed, 2, static_cast<std::uint64_t>(index) * 16 + c));
    }
  }
  return set;
}

void Sequence::renderView(int camera, const Eigen::Isometry3d &cameraToWorld,
                          cv::Mat &image) const {
  if (camera < 0 || camera >= static_cast<int>(rig_.cameras.size())) {
    util::throwError("no camera %d", camera);
  }
  if (renderers_.empty()) util::throwError("the sequence renders no images");
  renderers_[static_cast<size_t>(camera)]->render(cameraToWorld, image, 0.0, 0);
}

std::vector<quorvex::InputFrame> inputFrames(const FrameSet &set) {
  std::vector<quorvex::InputFrame> frames;
  for (const cv::Mat &image : set.images) {
    quorvex::InputFrame frame;
    // The pixels are borrowed, not copied. The stride below is OpenCV's row step in bytes, which
    // may exceed the width when rows are padded.
    frame.data = image.data;
    frame.width = image.cols;
    frame.height = image.rows;
    frame.stride = static_cast<std::int32_t>(image.step[0]);
    frame.colorFormat = quorvex::ColorFormat::GRAY;
    frames.push_back(frame);
  }
  return frames;
}

bool Sequence::Cursor::next(Event &event) {
  const Sequence &s = *sequence_;
  const bool imuLeft = imu_ < s.imu_.size();
  const bool framesLeft = frame_ < s.frameTimes_.size();
  if (!imuLeft && !framesLeft) return false;
  // Clears what the caller's event held before, so exactly one of imu and frames is set afterwards
  // and the previous frame set is released. At the end of the sequence the event is left
  // untouched.
  event = Event();
  if (imuLeft && (!framesLeft || s.imu_[imu_].time <= s.frameTimes_[frame_])) {
    // Points into the sequence's own sample list, so the sequence has to outlive the event; a
    // frame set, by contrast, is held by shared_ptr.
    event.imu = &s.imu_[imu_++];
    event.time = event.imu->time;
  } else {
    event.frames = s.renderFrameSet(static_cast<int>(frame_++));
    event.time = event.frames->time;
  }
  return true;
}

void Sequence::play(const std::function<void(const ImuSample &)> &onImu,
                    const std::function<void(const FrameSet &)> &onFrames) const {
  // The cursor's order, without rendering frame sets nobody receives.
  size_t frame = 0;
  for (const ImuSample &sample : imu_) {
    // The strict comparison lets an IMU sample go before a frame of equal time, as in
    // Cursor::next: a frame stamped 0.050 s waits until the sample at 0.050 s is delivered and
    // goes out ahead of the one at 0.055 s.
    while (frame < frameTimes_.size() && frameTimes_[frame] < sample.time) {
      if (onFrames) onFrames(*renderFrameSet(static_cast<int>(frame)));
      ++frame;
    }
    if (onImu) onImu(sample);
  }
  // Delivers the frames stamped at or after the last IMU sample, which the loop above leaves over.
  for (; frame < frameTimes_.size(); ++frame) {
    if (onFrames) onFrames(*renderFrameSet(static_cast<int>(frame)));
  }
}

}  // namespace synthetic
