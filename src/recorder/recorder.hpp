// The recorder of a session: writes every input it is handed into a
// recording folder. The data log "data.jsonl" gets one JSON line per sample,
// pose or frame; camera images go to one video per camera (through the
// video recorder); the header files hold the calibration and configuration.
//
// Each record operation copies what its line needs, hands images to the
// video recorder before it returns (the caller's buffers need to live only
// during the call) and posts the line to the recorder's single writer thread.
// Lines reach the file in call order, also when several threads call; a
// caller waits only when a large backlog of lines is still unwritten.
// close() (or destroying the recorder) finishes the videos and writes every
// line whose call returned.
//
// Media problems never raise: a frame that is not stored becomes a
// dropped-frame line. A missing ffmpeg, an unsupported colour format or an
// encoder that cannot start raise on the call whose frame opens the stream.
//
// A file written as the inputs come (a camera's video, the data log, a
// descriptor file) that fails to be written (a full disk, a file size limit,
// an encoder that fails) ends the recording: the earliest such failure is
// raised as a RecordingFailure, naming the file, the system's reason, what
// the folder holds and how to record there again, by the next record call
// (once; recordVioOutput, made on the engine's threads, never raises it) and
// by close(); every record call after it records nothing. A recorder
// destroyed without a close that raised it reports the failure as a save
// failure (util/save_failure.hpp), and logs it when no call raised it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorvex/bitmap.hpp"
#include "quorvex/input_frame.hpp"
#include "quorvex/input_samples.hpp"
#include "quorvex/output.hpp"
#include "quorvex/types.hpp"
#include "recorder/intrinsics.hpp"

namespace odometry {
struct Parameters;
}

namespace recorder {

// A file of a started recording could not be written; the text also says
// what the recording left and how to record there again.
class RecordingFailure : public std::runtime_error {
 public:
  RecordingFailure(const std::string &message, std::string path, std::string reason);
  const std::string &path() const { return path_; }
  // The system's reason ("No space left on device"), or what the encoder
  // writing the file did.
  const std::string &reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

class Recorder {
 public:
  using ColorFormat = quorvex::ColorFormat;

  // Creates the folder with its parents and a recorder writing into it;
  // `dataFileName` is the data log's name ("data.jsonl"). The recorder holds
  // the folder for its life (see RecordingFolderClaim): a folder another
  // recorder holds is refused. A data log that cannot be opened is a write
  // failure of the recording (see above).
  static std::unique_ptr<Recorder> create(const std::string &folder,
                                          const odometry::Parameters &parameters,
                                          const std::string &dataFileName = "data.jsonl");

  virtual ~Recorder();

  // Ends the files as destruction would; raises the recording's write
  // failure (also when a record call raised it already). Record calls after
  // it record nothing.
  virtual void close() = 0;

  // Times are seconds.
  virtual void recordAcc(double t, const quorvex::Vector3d &acceleration) = 0;
  // Also makes the CPU-usage record when its interval has passed.
  virtual void recordGyro(double t, const quorvex::Vector3d &angularVelocity) = 0;
  virtual void recordMagnetometer(double t, const quorvex::Vector3d &field) = 0;
  virtual void recordWorldMagneticField(double t, const quorvex::Vector3d &field) = 0;
  virtual void recordGlobalPose(const quorvex::InputGlobalPose &pose) = 0;
  virtual void recordAltitude(double t, float altitude) = 0;
  virtual void recordHeading(double t, float heading) = 0;
  // A negative camera index records the default VPS camera.
  virtual void recordVps(double t, const std::vector<quorvex::CameraRayToWgsMatch> &matches,
                         int cameraIndex) = 0;
  virtual void recordVps(double t, const std::vector<quorvex::CameraRayTo3DMatch> &matches,
                         int cameraIndex) = 0;
  virtual void recordBarometer(double t, double pressureHectopascals,
                               std::optional<double> temperatureKelvins) = 0;

  // Frames. Image and feature pointers may be null (a count goes with its
  // pointer); images are packed rows of `fmt`; `fps` is the rate stated to
  // the video encoder.
  virtual void recordMonoFrame(double t, int width, int height,
                               const quorvex::MonocularFeature *features, size_t featureCount,
                               const uint8_t *image, const Intrinsics *intrinsics, ColorFormat fmt,
                               double fps) = 0;
  virtual void recordMonoFrame(double t, int width, int height, const uint8_t *image,
                               const Intrinsics *intrinsics, ColorFormat fmt, double fps) = 0;
  virtual void recordMonoFeatures(double t, int width, int height,
                                  const quorvex::MonocularFeature *features,
                                  size_t featureCount) = 0;
  virtual void recordStereoFeatures(double t, int width, int height,
                                    const quorvex::StereoFeature *features,
                                    size_t featureCount) = 0;
  virtual void recordStereoFrame(double t, int width, int height, const uint8_t *left,
                                 const uint8_t *right, const Intrinsics *leftIntrinsics,
                                 const Intrinsics *rightIntrinsics, ColorFormat fmt,
                                 double fps) = 0;
  // Depth as camera 0, the left and right images as cameras 1 and 2.
  virtual void recordStereoDepthFrame(double t, int width, int height,
                                      const quorvex::MonocularFeature *features,
                                      size_t featureCount, const uint8_t *depth,
                                      ColorFormat depthFmt, const uint8_t *left,
                                      const uint8_t *right, ColorFormat imageFmt, double depthScale,
                                      double fps) = 0;
  // A depth image of its own size and one image (camera 1).
  virtual void recordUnalignedStereoDepth(double t, int width, int height,
                                          const quorvex::MonocularFeature *features,
                                          size_t featureCount, int depthWidth, int depthHeight,
                                          const uint8_t *depth, ColorFormat depthFmt,
                                          double depthScale, const uint8_t *image,
                                          ColorFormat imageFmt, double fps) = 0;
  // Colour as camera 0, depth as camera 1.
  virtual void recordRGBDFrame(double t, int width, int height, int depthWidth, int depthHeight,
                               const uint8_t *color, const uint8_t *depth, ColorFormat colorFmt,
                               ColorFormat depthFmt, double depthScale, double fps,
                               bool aligned) = 0;
  // Two stereo-depth rigs: cameras 0-2 and 3-5; two frames lines.
  virtual void recordDualStereoDepthFrame(
      double t, int width, int height, const quorvex::MonocularFeature *features1,
      const quorvex::MonocularFeature *features2, size_t featureCount1, size_t featureCount2,
      const uint8_t *depth1, const uint8_t *depth2, ColorFormat depthFmt, const uint8_t *left1,
      const uint8_t *right1, const uint8_t *left2, const uint8_t *right2, ColorFormat imageFmt,
      double depthScale, double fps) = 0;
  // Frame i of the set is camera i; H.264-encoded frames are kept as they are.
  virtual void recordFrameSet(const quorvex::InputFrameSet &frameSet, double fps) = 0;

  // The output's JSON text, produced on the calling thread.
  virtual void recordVioOutput(std::shared_ptr<const quorvex::VioOutput> output) = 0;
  virtual void recordPose(std::string name, quorvex::Pose pose) = 0;
  virtual void recordPoseWgs(std::string name, double t, quorvex::WgsCoordinates coordinates,
                             quorvex::Quaternion orientation) = 0;
  virtual void recordExternalPose(const quorvex::Pose &pose,
                                  const quorvex::Matrix3d &positionCovariance,
                                  double orientationVariance) = 0;
  virtual void recordVelocity(double t, const quorvex::Vector3d &velocity,
                              const quorvex::Matrix3d &covariance) = 0;
  virtual void recordSpeed(double t, double speed, double variance) = 0;
  // Any JSON text; a pretty-printed value becomes one compact line. Text
  // that is not one JSON value raises and is not written.
  virtual void recordJsonString(const std::string &text) = 0;
  virtual void recordJson(const nlohmann::json &value) = 0;

  // Header files of the folder: the text and a line end, written at once; a
  // file that cannot be written raises.
  virtual void writeCalibration(const std::string &text) = 0;
  virtual void writeCalibrationJson(const std::string &text) = 0;
  virtual void writeConfigurationJson(const std::string &text) = 0;
  virtual void writeConfigurationYaml(const std::string &text) = 0;
};

}  // namespace recorder
