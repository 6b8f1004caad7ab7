#include "synthetic/recording_writer.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "parameters/parameters.hpp"
#include "recorder/recorder.hpp"
#include "util/logging.hpp"

namespace synthetic {

namespace {

nlohmann::json vectorJson(const Eigen::Vector3d &v) {
  return {{"x", v.x()}, {"y", v.y()}, {"z", v.z()}};
}

nlohmann::json groundTruthLine(const Sequence &sequence, double t) {
  const BodyState state = sequence.bodyState(t);
  const Eigen::Quaterniond &q = state.orientation;
  return {{"groundTruth",
           {{"orientation", {{"w", q.w()}, {"x", q.x()}, {"y", q.y()}, {"z", q.z()}}},
            {"position", vectorJson(state.position)},
            {"velocity", vectorJson(state.velocity)}}},
          {"time", t}};
}

std::string configurationYaml(const Sequence &sequence) {
  const SequenceConfig &c = sequence.config();
  std::ostringstream s;
  s << "# Synthetic sequence: " << sequence.frameCount() << " frame sets at " << c.frameRate
    << " Hz, " << sequence.imuSamples().size() << " IMU samples at " << c.imuRate << " Hz, seed "
    << c.seed << ".\n"
    << "# The engine's default settings apply.\n";
  return s.str();
}

void recordFrameSet(recorder::Recorder &recorder, const Sequence &sequence, const FrameSet &set) {
  std::vector<quorvex::InputFrame> frames = inputFrames(set);
  if (frames.empty()) {
    // No images: the frames line still tells the replay the size of each camera.
    for (const RigCamera &camera : sequence.rig().cameras) {
      quorvex::InputFrame frame;
      frame.width = camera.width;
      frame.height = camera.height;
      frame.colorFormat = quorvex::ColorFormat::GRAY;
      frames.push_back(frame);
    }
  }
  quorvex::InputFrameSet input;
  input.frames = frames.data();
  input.frameCount = static_cast<std::int32_t>(frames.size());
  input.time = set.time;
  input.number = set.index;
  recorder.recordFrameSet(input, sequence.config().frameRate);
}

}  // namespace

void writeRecordingFolder(const Sequence &sequence, const std::string &folder,
                          const odometry::Parameters &parameters, int threads,
                          const std::function<void()> &interruption) {
  if (folder.empty()) throw util::makeValueError("the output folder must be named");
  if (threads < 1) {
    throw util::makeValueError("Invalid value for threads: " + std::to_string(threads));
  }
  // The callers make the recording in a staging folder and remove it when
  // it fails, so the recorder's word on what the folder keeps does not hold:
  // the file and the reason do.
  std::unique_ptr<recorder::Recorder> recorder;
  try {
    recorder = recorder::Recorder::create(folder, parameters);
    {
      std::ostringstream calibration;
      writeCalibrationJson(sequence.rig(), calibration);
      recorder->writeCalibration(calibration.str());
    }
    recorder->writeConfigurationYaml(configurationYaml(sequence));

    // Frame sets are rendered `threads` at a time ahead of their turn; the
    // lines are recorded in time order on this thread (an IMU sample before a
    // frame set of the same time, as the cursor orders them).
    const std::vector<ImuSample> &imu = sequence.imuSamples();
    const std::vector<double> &frameTimes = sequence.frameTimes();
    std::vector<std::future<std::shared_ptr<const FrameSet>>> rendered;
    size_t nextRender = 0;
    size_t nextImu = 0;
    for (size_t frame = 0; frame <= frameTimes.size(); ++frame) {
      const bool last = frame == frameTimes.size();
      while (nextImu < imu.size() && (last || imu[nextImu].time <= frameTimes[frame])) {
        const ImuSample &sample = imu[nextImu++];
        const Eigen::Vector3d &w = sample.gyroscope, &a = sample.accelerometer;
        recorder->recordGyro(sample.time, {w.x(), w.y(), w.z()});
        recorder->recordAcc(sample.time, {a.x(), a.y(), a.z()});
        recorder->recordJson(groundTruthLine(sequence, sample.time));
      }
      if (last) break;
      if (interruption) interruption();
      while (nextRender < frameTimes.size() && nextRender < frame + static_cast<size_t>(threads)) {
        const int index = static_cast<int>(nextRender++);
        rendered.push_back(std::async(
            std::launch::async, [&sequence, index] { return sequence.renderFrameSet(index); }));
      }
      const std::shared_ptr<const FrameSet> set = rendered[frame].get();
      rendered[frame] = {};
      recordFrameSet(*recorder, sequence, *set);
    }
    // Finishes the videos and writes every line; a file that could not be
    // written raises here at the latest.
    recorder->close();
  } catch (const recorder::RecordingFailure &failure) {
    throw std::runtime_error("Quorvex error: Cannot write " + failure.path() + " (" +
                             failure.reason() + ").");
  } catch (...) {
    // Ended by another error, a signal's say: that is the run's end, and the
    // folder goes. A file it left unfinished (an encoder the same Ctrl-C
    // ended) is no failure to report, so the recorder is closed here rather
    // than left to report it as it is destroyed.
    if (recorder) {
      try {
        recorder->close();
      } catch (const recorder::RecordingFailure &) {
      }
    }
    throw;
  }
}

void writeRecordingFolder(const Sequence &sequence, const std::string &folder, int threads,
                          const std::function<void()> &interruption) {
  // One encoder thread: x264's output depends on its thread count, so the
  // videos, and every figure measured on them, would depend on the machine's
  // core count.
  odometry::Parameters parameters;
  parameters.odometry.videoEncoderArgs += " -threads 1";
  writeRecordingFolder(sequence, folder, parameters, threads, interruption);
}

}  // namespace synthetic
