// A VIO run as an application sees it: built once by Vio::Builder from
// configuration text, calibration text and callbacks, it delivers pose
// outputs by callback or by polling. Destroying it stops the run; outputs
// produced while it stops are still delivered.
//
// Destruction first waits for the calls in progress on other threads; calls
// that come meanwhile are refused ("Quorvex error: addAcc: the Vio is being
// destroyed"), and polling answers as for a closing run. An output or mapper
// callback on a delivery thread (the default `outputThreads: true`) may
// destroy the Vio; what that thread would still deliver is then dropped, with
// a warning. Inside the Vio's own processing (a callback that runs inside an
// input, such as the auto-exposure callback, or an output callback with
// `outputThreads: false`) the run cannot stop: destroying it there ends the
// process with an error.
//
// An output or mapper callback that throws stops the deliveries: its
// exception is raised by the application's next call (which is then not
// taken), later calls say that the run delivers nothing more. Such a run has
// failed: the files its settings name for its end (mapSavePath,
// meshSavePath, keyframeJsonPath, calibrationValidationPath) are not put in
// place when it is destroyed (failed before, none is saved), what was at
// those paths stays, and one "Quorvex WARN: " line names them. A relative
// path is taken from the working directory at Builder::build(), where it
// was checked: a later change of directory does not move the files. Outputs
// may be kept: the engine reuses an output once nobody holds it and
// allocates a new one (with one warning) while the application holds all it
// has.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <vector>

#include "quorvex/auto_exposure.hpp"
#include "quorvex/bitmap.hpp"
#include "quorvex/frontend.hpp"
#include "quorvex/input_frame.hpp"
#include "quorvex/input_samples.hpp"
#include "quorvex/mapping.hpp"
#include "quorvex/output.hpp"

namespace quorvex {

// A visualization made by Vio::createVisualization.
class Visualization {
 public:
  virtual ~Visualization() = default;
};

class Vio {
 public:
  using OutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
  using MapperCallback = std::function<void(std::shared_ptr<const mapping::MapperOutput>)>;
  using AutoExposureCallback = std::function<void(const AutoExposureOutput &)>;

  class Builder;

  virtual ~Vio();

  // Must be called before the first output; refused when outputs are polled.
  virtual void setOutputCallback(const OutputCallback &callback) = 0;

  // No visualization type is available: always refused.
  virtual std::unique_ptr<Visualization> createVisualization(const std::string &type) = 0;

  // Inputs. Times are seconds. Every input is checked first (finite values of
  // magnitude at most 1e20; covariances symmetric and positive definite;
  // orientations unit quaternions; variances 0 or more, or -1 where "not
  // given" is documented; latitudes -90 ... 90 and longitudes -360 ... 360
  // degrees; pressures above 0; speeds 0 or more; headings -360 ... 360
  // degrees): a rejected input raises "Quorvex error: ..." naming the
  // operation and the value, and is neither recorded nor processed. With a recording folder
  // each accepted input is recorded, also when its sensor is switched off.
  // Inputs run on the caller's thread and may come from several threads, but
  // frame inputs of one Vio must come from one thread at a time: a frame
  // input while another thread is inside one is refused. So is a frame input
  // from one of this Vio's callbacks while a frame input runs below it on the
  // same thread (the inner frame would overtake the outer one); other inputs
  // may be given there.

  // Accelerometer, m/s^2, and gyroscope, rad/s, in IMU coordinates.
  virtual void addAcc(double time, const Vector3d &acceleration) = 0;
  virtual void addGyro(double time, const Vector3d &angularVelocity) = 0;
  // Pressure in hPa; a temperature above 0 K is used unless the configuration
  // overrides it.
  virtual void addBarometer(double time, double pressureHectopascals,
                            double temperatureKelvins) = 0;
  virtual void addMagnetometer(double time, const Vector3d &field) = 0;
  virtual void addWorldMagneticField(double time, const Vector3d &field) = 0;
  // Metres.
  virtual void addAltitude(double time, float altitude) = 0;
  // Compass heading in degrees; needs "imuForward" in the calibration.
  virtual void addHeading(double time, float heading) = 0;
  virtual void addGlobalPose(const InputGlobalPose &pose) = 0;
  virtual void addGlobalPose(double time, const WgsCoordinates &coordinates,
                             const Quaternion &enuOrientation,
                             const Matrix3d &enuPositionCovariance, double orientationVariance) = 0;
  virtual void addGnss(double time, const WgsCoordinates &coordinates,
                       const Matrix3d &enuPositionCovariance) = 0;
  // A local pose (orientation local-to-world).
  virtual void addAbsolutePose(const Pose &pose, const Matrix3d &positionCovariance,
                               double orientationVariance) = 0;
  virtual void addVelocity(double time, const Vector3d &velocity, const Matrix3d &covariance) = 0;
  virtual void addSpeed(double time, double speed, double variance) = 0;
  // Produces an output at the trigger time carrying the tag.
  virtual void addTrigger(double time, int tag) = 0;
  virtual void addFrameCameraRaysTo3D(double time, const std::vector<CameraRayTo3DMatch> &matches,
                                      int cameraIndex) = 0;
  virtual void addFrameCameraRaysToWgs(double time, const std::vector<CameraRayToWgsMatch> &matches,
                                       int cameraIndex) = 0;
  // Written into the recording only.
  virtual void addRecordingJsonString(const std::string &json) = 0;

  // Frames. Pixels are packed rows of the colour format and are read during
  // the call only. Camera parameters of -1 are taken from the calibration.
  // Before anything is recorded, a time that is not finite, a null image the
  // call needs, a width or height outside 1 ... 16384, a colour format that
  // is none (a depth image: GRAY or GRAY16), a depth scale of 0 or less, a
  // focal length of 0, a negative feature count or frame number, and (unless
  // only recording) a size other than the calibration's are refused naming
  // the call and argument.
  virtual void addFrameMono(double time, int width, int height, const std::uint8_t *data,
                            ColorFormat colorFormat, int frameNumber) = 0;
  virtual void addFrameMono(double time, const CameraParameters &camera, int width, int height,
                            const std::uint8_t *data, ColorFormat colorFormat, int frameNumber) = 0;
  // Needs `useStereo`.
  virtual void addFrameStereo(double time, int width, int height, const std::uint8_t *left,
                              const std::uint8_t *right, ColorFormat colorFormat,
                              int frameNumber) = 0;
  virtual void addMonoFeatures(double time, int width, int height, const MonocularFeature *features,
                               int count, int frameNumber) = 0;
  // The image is recorded; only the features are tracked.
  virtual void addFrameMonoWithFeatures(double time, int width, int height,
                                        const MonocularFeature *features, int count,
                                        const std::uint8_t *image, ColorFormat colorFormat,
                                        int frameNumber) = 0;
  virtual void addFrameMonoDepthWithFeatures(double time, int width, int height,
                                             const MonocularFeature *features, int count,
                                             const std::uint8_t *depth, ColorFormat depthFormat,
                                             const std::uint8_t *image,
                                             const std::uint8_t *secondImage,
                                             ColorFormat colorFormat, double depthScale,
                                             int frameNumber) = 0;
  virtual void addFrameUnalignedDepthWithFeatures(
      double time, int width, int height, const MonocularFeature *features, int count,
      int depthWidth, int depthHeight, const std::uint8_t *depth, ColorFormat depthFormat,
      double depthScale, const std::uint8_t *image, ColorFormat colorFormat, int frameNumber) = 0;
  virtual void addFrameStereoWithFeatures(double time, int width, int height,
                                          const StereoFeature *features, int count,
                                          const std::uint8_t *left, const std::uint8_t *right,
                                          ColorFormat colorFormat, int frameNumber) = 0;
  virtual void addStereoFeatures(double time, int width, int height, const StereoFeature *features,
                                 int count, int frameNumber) = 0;
  // Colour plus depth (GRAY or GRAY16, depthScale metres per unit).
  virtual void addFrameRGBD(double time, int width, int height, int depthWidth, int depthHeight,
                            const std::uint8_t *color, const std::uint8_t *depth,
                            ColorFormat colorFormat, ColorFormat depthFormat, double depthScale,
                            int frameNumber) = 0;
  virtual void addFrameRGBD(double time, int width, int height, const std::uint8_t *color,
                            const std::uint8_t *depth, ColorFormat colorFormat,
                            ColorFormat depthFormat, double depthScale, int frameNumber) = 0;
  virtual void addFrameRGBDUnaligned(double time, int width, int height, int depthWidth,
                                     int depthHeight, const std::uint8_t *color,
                                     const std::uint8_t *depth, ColorFormat colorFormat,
                                     ColorFormat depthFormat, double depthScale,
                                     int frameNumber) = 0;
  // One record per camera; must hold at least one frame.
  virtual void addFrameSet(const InputFrameSet *frameSet) = 0;

  // An empty builder; setters accumulate on data shared by all its copies.
  static Builder builder();
};

// A small value type: copies share one data object, and every setter returns
// a copy, so a chain of setters configures one build.
class Vio::Builder {
 public:
  // Opaque to applications.
  class Data {
   public:
    virtual ~Data();
  };

  // A builder without data: every operation fails, saying so. Use
  // Vio::builder().
  Builder() = default;
  explicit Builder(std::shared_ptr<Data> data) : data_(std::move(data)) {}

  Builder setConfigurationYAML(const std::string &yaml);
  Builder setConfigurationJSON(const std::string &json);
  Builder setCalibrationJSON(const std::string &json);
  // Scales every camera from the first camera's calibrated width to
  // imageWidth; the height is not used. A width or height below 1 is refused.
  Builder setCalibrationJSONScaled(const std::string &json, int imageWidth, int imageHeight);
  Builder setRecordingFolder(const std::string &folder);
  // Inputs are recorded and not processed.
  Builder setRecordingOnly(bool recordingOnly);
  // Also switches mapping on for the run.
  Builder setMapperCallback(const MapperCallback &callback);
  Builder setAutoExposureCallback(const AutoExposureCallback &callback);
  // The first build() takes it; later builds run without a front end. It is
  // given the grey images of addFrameMono and addFrameStereo; the other image
  // inputs (addFrameSet, addFrameRGBD...) are refused while it is set.
  Builder setFrontend(std::unique_ptr<Frontend> frontend);

  // The builder keeps its settings (except the front end) and may build again.
  std::unique_ptr<Vio> build();

  const std::shared_ptr<Data> &data() const { return data_; }

 private:
  std::shared_ptr<Data> data_;
};

}  // namespace quorvex
