// Replaying a recording folder (data.jsonl with its videos or PNG frame
// folders, calibration.json and optionally vio_config.yaml) into a freshly
// built Vio, as if the samples came from a live device.
//
//   auto replay = quorvex::Replay::builder("recording", quorvex::Vio::builder()).build();
//   replay->setOutputCallback([](std::shared_ptr<const quorvex::VioOutput> output) { ... });
//   replay->runReplay();  // blocks until the recording ends
//
// The replay builds its Vio from a copy of the given Vio builder holding the
// combined configuration: the caller's builder is left as it was. Settings
// that name files or command text (map, mesh and key-frame paths, video
// encoder arguments, ...) are taken only from the caller's configuration: a
// recording's own vio_config.yaml cannot set them. The replay writes files
// only where its caller's configuration says.
//
// An error inside the replay (a malformed recording, a refused input, an
// output callback that throws) stops it; the first such error is raised again
// from close(), runReplay() or the next replayOneLine(), and a callback that
// threw is not called again. Destroying the replay closes it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorvex/frame.hpp"
#include "quorvex/output.hpp"
#include "quorvex/types.hpp"
#include "quorvex/vio.hpp"

namespace quorvex {

class Replay {
 public:
  using OutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
  using ExtendedOutputCallback = std::function<void(
      std::shared_ptr<const VioOutput>, const std::vector<std::shared_ptr<const Frame>> &)>;

  class Builder;

  // Closes the replay.
  virtual ~Replay();

  // Runs the replay on a thread of its own; a second call only warns.
  virtual void startReplay() = 0;
  // Runs the replay on the calling thread until the recording ends or close().
  virtual void runReplay() = 0;
  // Queues one record; false (after ending the replay) once the recording is
  // exhausted or a stop was requested.
  virtual bool replayOneLine() = 0;
  // 1 is real time, 2 twice as fast; 0 or less never waits. Takes effect only
  // when set before the first frame is paced.
  virtual void setPlaybackSpeed(double speed) = 0;
  // In a dry run records are read, decoded, filtered and paced but not
  // handed to the Vio.
  virtual void setDryRun(bool dryRun) = 0;
  // Set both callbacks before the replay runs.
  virtual void setOutputCallback(const OutputCallback &callback) = 0;
  // Also receives the camera frames behind each output.
  virtual void setExtendedOutputCallback(const ExtendedOutputCallback &callback) = 0;
  // Waits until every queued record was handed to the Vio and stops the
  // replay; joins the replay thread. Raises the first error of the replay.
  virtual void close() = 0;

  // A builder for the recording in `dataFolder`, feeding a Vio built by
  // `vioBuilder` (configuration, calibration, callbacks, recording folder).
  static Builder builder(const std::string &dataFolder, Vio::Builder vioBuilder);
};

// A small value type: copies share one data object, and every setter returns
// a copy. build() only reads the data, so one builder can build again.
class Replay::Builder {
 public:
  class Data {
   public:
    virtual ~Data();
  };

  // A builder without data: every operation fails.
  Builder() = default;
  explicit Builder(std::shared_ptr<Data> data) : data_(std::move(data)) {}

  // Video files are decoded through ffmpeg (default on).
  Builder setFfmpeg(bool useFfmpeg);
  // Do not read the recording's vio_config.yaml.
  Builder setIgnoreFolderConfiguration(bool ignore);
  // Seconds after the first frame from which to replay.
  Builder setStartTime(double seconds);
  // Seconds after the first frame at which to stop.
  Builder setStopTime(double seconds);

  // Refuses a folder that does not exist and a time window that replays
  // nothing (a stop time of 0 or less, a start time not before the stop
  // time, a time that is not a finite number).
  std::unique_ptr<Replay> build();

  const std::shared_ptr<Data> &data() const { return data_; }

 private:
  std::shared_ptr<Data> data_;
};

}  // namespace quorvex
