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
// output or mapper callback that throws, a file of the run's end that could
// not be saved) stops it; the first such error is raised again from close(),
// runReplay() or the next replayOneLine(), and a callback that threw is not
// called again. Such a run has failed: none of the files it writes at its end
// (mapSavePath with its point clouds, meshSavePath, keyframeJsonPath,
// calibrationValidationPath) is put in place, what was at those paths stays,
// and the error raised says so (the text of the library's errors ends with
// that sentence; another kind carries it as the Python module's note, else a
// "Quorvex WARN: " line says it). A run that failed before its end saves
// none of them (and reports no save). A replay closed before its engine
// processed a frame (never run, or closed at once) has nothing to save: it
// closes quietly and leaves those paths as they were. A caller interrupted
// while the run ends (the Python module's Ctrl-C) finds them as they were
// when its call returns. A save through a link writes the file the link
// names. Destroying the replay closes it.
//
// A replay runs once, on one thread. The first of startReplay(), runReplay()
// and replayOneLine() starts the run and fixes how it is driven: a run of
// replayOneLine() goes on with replayOneLine() on the same thread; every
// other driving call is refused with an error naming the call and why, be it
// from another thread, from inside one of the replay's own callbacks (output,
// extended output, data, paced data, mapper), after the run has ended or
// after close(). close() is allowed at any time and from anywhere; from a
// callback, of this replay or of any other object of the library (another
// replay's, a Vio's), it only asks for the stop, so that two replays whose
// callbacks close each other never wait for each other. The setters
// (callbacks, dry run) are refused once the run has started or the replay
// was closed.
//
// A run that reaches the end of the recording having replayed nothing is a
// failure, raised by the call that ends it (after everything else of the run
// is done): no record of the recording reached the engine, no frame that
// reached it gave an output (the error names the engine's cause, such as
// missing IMU samples, and the lines of data.jsonl that were skipped), or,
// with an output callback set, no output came at all, whatever the run
// replayed (IMU data alone, a time window past the last frames, too few
// frames). Not failures: a run stopped by close() before the end, a dry run,
// a recording-only Vio, IMU data alone without an output callback, and a run
// that failed with another error (that error is raised).
//
// A frame that data.jsonl lists but whose image cannot be read from its
// camera's video (the video ends early, its decoder stops) is dropped with a
// warning (once per camera) and the run goes on: unreadFrames() tells the
// caller afterwards, so that one that judges the run can refuse it. So are
// the frames data.jsonl lists for a camera the run reads whose video is
// missing (a stereo recording without data2.*, which replays camera 0 alone
// with a warning).
#pragma once

#include <cstdint>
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

  // The frames of one camera whose image could not be read.
  struct UnreadFrames {
    int camera = 0;
    // The camera's video file (or PNG frame folder); for a missing video the
    // name it would have, such as FOLDER/data2.*.
    std::string video;
    // Frames data.jsonl lists that went without this camera's image.
    int64_t count = 0;
    // The data.jsonl frame number ("number") of the first of them.
    int firstFrame = -1;
    // The recording has no video for the camera at all.
    bool videoMissing = false;
  };

  // Closes the replay.
  virtual ~Replay();

  // Runs the replay on a thread of its own; the run's errors come out of
  // close().
  virtual void startReplay() = 0;
  // Runs the replay on the calling thread until the recording ends or close()
  // (from another thread or a callback); raises the run's first error.
  virtual void runReplay() = 0;
  // Queues one record; false (after ending the replay) once the recording is
  // exhausted or a stop was requested, and on every later call.
  virtual bool replayOneLine() = 0;
  // 1 is real time, 2 twice as fast; 0 or less never waits. The speed is
  // taken when the first frame is paced: refused from then on.
  virtual void setPlaybackSpeed(double speed) = 0;
  // In a dry run records are read, decoded, filtered and paced but not
  // handed to the Vio. Set before the replay runs.
  virtual void setDryRun(bool dryRun) = 0;
  // Set both callbacks before the replay runs.
  virtual void setOutputCallback(const OutputCallback &callback) = 0;
  // Also receives the camera frames behind each output.
  virtual void setExtendedOutputCallback(const ExtendedOutputCallback &callback) = 0;
  // Waits until every queued record was handed to the Vio (no longer
  // paced), stops the replay and ends it: joins the replay thread, or waits
  // for a runReplay() or replayOneLine() on another thread to return, and
  // destroys the Vio.
  // Raises the first error of the run unless runReplay() raises it. The run
  // is then over: its threads are joined, its decoders (ffmpeg) ended and
  // reaped, its files closed, and the callbacks let go of; the replay keeps
  // only unreadFrames(). From one of the replay's callbacks, or another
  // object's callback on a thread of the library, it only asks for the stop
  // and returns: the run then ends by itself (started with startReplay() or
  // driven by runReplay()), else at the next close() from elsewhere or the
  // destruction. Closing again after a close that ended the run does
  // nothing.
  virtual void close() = 0;
  // Per camera that lost frames, in camera order; empty when every frame the
  // run read had its images. Final once the run has ended (runReplay
  // returned, close()); any thread.
  virtual std::vector<UnreadFrames> unreadFrames() const = 0;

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

  // A builder without data: every operation fails, saying how to make one.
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
