// Frame sets: the simultaneous camera frames of one capture, and the frames
// themselves (pixels, optional depth, caller features and descriptors, and
// per-frame metadata).
//
// Frame sets are pooled and reused: every fill operation first returns each
// frame to a defined state, and frames are created only when a set grows.
// After a set is bound to its configuration (FrameSetConfig::buildFrameSet) it
// is only read, apart from the lazily built pyramids.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "quorvex/input_frame.hpp"
#include "quorvex/types.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/descriptor_features.hpp"
#include "tracker/image/frame_set_config.hpp"
#include "tracker/image/image_pyramid.hpp"
#include "tracker/tracking/tracker_visualization.hpp"

namespace cv {
class Mat;
}

namespace util {
class Bitmap;
}

namespace tracker {

class DepthFrame;
class Image;

// One camera's frame. Data members are read and written directly by the
// tracker, the API, the rectifier and the depth code; Frame::create makes the
// one implementation.
class Frame {
 public:
  using CameraEntry = FrameSetConfig::CameraEntry;

  virtual ~Frame();

  virtual void setWidth(int width) = 0;
  virtual void setHeight(int height) = 0;
  virtual void setImuToCamera(const Eigen::Matrix4d &imuToCamera) = 0;
  virtual void setExtraValue(std::optional<double> value) = 0;
  virtual void setPreferredForTracking(bool preferred) = 0;
  virtual void setCameraIndexHint(int hint) = 0;
  virtual void setHasDepth(bool hasDepth) = 0;
  virtual void setDepthScale(double depthScale) = 0;
  virtual void setLinkedIndices(const std::vector<std::uint64_t> &indices) = 0;
  virtual void setPresent(bool present) = 0;
  virtual void setExposureTime(float seconds) = 0;
  virtual void setGain(float gain) = 0;

  // Back to the constructed state, except rectifiedBitmap, exposureTime and gain.
  virtual void reset() = 0;
  // Fills the frame from a caller record; the bitmap refers to the caller's
  // pixels, which must outlive it. Bad sizes, strides and counts raise
  // "Quorvex error: ..." before the frame changes.
  virtual void assign(const quorvex::InputFrame &input) = 0;
  // Shares the other frame's bitmap and copies its metadata and features.
  virtual void copyFrom(const Frame &other) = 0;

  // Read from the camera entry; valid only once buildFrameSet bound the frame.
  virtual int cameraIndex() const = 0;
  virtual int cameraWidth() const = 0;
  virtual int cameraHeight() const = 0;
  virtual int frameWidth() const = 0;
  virtual int frameHeight() const = 0;
  // Transform taking IMU coordinates into this frame's camera coordinates; the
  // transform from camera-A into camera-B coordinates is
  // B.imuToCamera() * A.imuToCamera().inverse(). Read from the camera entry.
  virtual Eigen::Matrix4d imuToCamera() const = 0;
  virtual std::optional<double> rollingShutterTime() const = 0;
  // (readout time, rows read out left to right): the readout time is 0
  // without one; the direction says whether the readout runs along x.
  virtual std::pair<double, bool> rollingShutterInfo() const = 0;
  virtual bool isPreferredForTrackingCamera() const = 0;
  virtual int cameraEntryIndexHint() const = 0;
  virtual bool getHasDepth() const = 0;
  virtual double getDepthScale() const = 0;
  virtual std::optional<float> getExposureTime() const = 0;
  virtual std::optional<float> getGain() const = 0;

  // Builds the pyramid of `bitmap` unless the frame has one; level 0 shares
  // the bitmap's pixels when it alone holds them (ImagePyramid::Factory::
  // buildSharing), so they stay as they are while the pyramid lives. A frame
  // without a bitmap is an error.
  void ensurePyramid(ImagePyramid::Factory &factory) const;

  // A frame in its constructed state.
  static std::unique_ptr<Frame> create();

  // Camera model that projects the frame's pixels.
  std::shared_ptr<const Camera> camera;
  // The frame's pixels; null when the frame has none.
  std::shared_ptr<util::Bitmap> bitmap;
  // Attached by the depth-frame factory, also to frames it only reads.
  mutable std::shared_ptr<DepthFrame> depthFrame;
  // Transform of a rectified stereo pair (first frame of the pair); all zero = none.
  Eigen::Matrix4d stereoTransform = Eigen::Matrix4d::Zero();
  // Colour copy of a rectified frame; the source of rectification when set.
  std::shared_ptr<util::Bitmap> rectifiedBitmap;
  // Built lazily from bitmap by the tracker, also on frames it only reads.
  mutable std::shared_ptr<ImagePyramid> pyramid;
  // Pre-tracked features given with the frame.
  std::vector<quorvex::MonocularFeature> features;
  std::vector<OrbDescriptorFeature> orbFeatures;
  std::vector<odometry::FreakDescriptorFeature> freakFeatures;
  // Entry in the frame set's configuration; not owned.
  const CameraEntry *cameraEntry = nullptr;
  // The slot holds a frame in this set.
  bool present = false;
  // Image size given with the frame; -1 = not given.
  std::int32_t width = -1;
  std::int32_t height = -1;
  // All zero = not given: the calibration's transform applies.
  Eigen::Matrix4d imuToCameraOverride = Eigen::Matrix4d::Zero();
  // A value that can travel with the frame; nothing reads it.
  std::optional<double> extraValue;
  bool preferredForTracking = false;
  // Index into the calibration's camera list; -1 = the frame's position decides.
  std::int32_t cameraIndexHint = -1;
  bool hasDepth = false;
  // Metres per unit of a depth bitmap.
  double depthScale = -1.0;
  std::optional<float> exposureTime;
  std::optional<float> gain;
  // Fixed per camera for the life of a configuration.
  std::vector<std::uint64_t> linkedIndices;

 protected:
  Frame() = default;
  Frame(const Frame &) = delete;
  Frame &operator=(const Frame &) = delete;
};

// Result element of FrameSet::getOverlappingFramePairs.
struct FrameOverlap {
  const Frame *frame = nullptr;
  const Frame *otherFrame = nullptr;
  // Overlap rectangle (min x, min y, max x, max y) in the other frame's pixels.
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::uint64_t frameIndex = 0;
  std::uint64_t otherFrameIndex = 0;
};

class FrameSet {
 public:
  // An opaque record that only travels with the set.
  struct AuxiliaryRecord {
    std::array<std::uint8_t, 16> data = {};
    std::vector<std::array<std::uint8_t, 20>> items;
  };

  FrameSet();
  ~FrameSet();
  FrameSet(const FrameSet &) = delete;
  FrameSet &operator=(const FrameSet &) = delete;

  // Resets every frame (the frame count is kept) and empties the auxiliary
  // list and the images.
  void reset(double time, int number, std::shared_ptr<FrameSetConfig> config);
  // Fills the set from a caller record; count < 0 takes the record's frame
  // count. A bad record raises "Quorvex error: ...".
  void assignFrames(const quorvex::InputFrameSet &input, std::shared_ptr<FrameSetConfig> config,
                    int count = -1);
  // Shares the other set's bitmaps and images and copies its metadata; count
  // < 0 takes the other set's frame count.
  void copyFrom(const FrameSet &other, std::shared_ptr<FrameSetConfig> config, int count = -1);
  // Destroys surplus frames from the end or appends constructed ones.
  void resize(std::size_t count);

  // Accessors over the configuration's lists. A usable frame is present, has
  // a bitmap and has no depth. Every output vector is emptied first.
  void getTrackingFrames(std::vector<const Frame *> &out) const;
  // (colour frame, depth frame).
  std::array<const Frame *, 2> getFirstFramePair() const;
  std::array<const Frame *, 2> getSecondFramePair() const;
  bool hasFirstFramePair() const;
  bool hasSecondFramePair() const;
  const Frame &getMonoFrame() const;
  bool hasMonoFrame() const;
  const Frame &getFeatureFrame() const;
  bool hasFeatureFrame() const;
  void getTrackingCameraFrames(std::vector<const Frame *> &out) const;
  void getFlaggedCameraFrames(std::vector<const Frame *> &out) const;
  void getUnflaggedCameraFrames(std::vector<const Frame *> &out) const;
  bool hasTrackingCameraFrame() const;
  bool hasFlaggedCameraFrame() const;
  bool hasUnflaggedCameraFrame() const;
  void getImageFrames(std::vector<const Frame *> &out) const;
  void getExtraFrames(std::vector<const Frame *> &out) const;
  bool hasImageInput() const;
  int extraListMode() const;
  bool usesExtraList() const;
  bool hasTrackableFrame() const;
  // One element per overlap rectangle of each listed frame's camera whose
  // other camera is also among the listed frames.
  static void getOverlappingFramePairs(const std::vector<const Frame *> &frames,
                                       std::vector<FrameOverlap> &out);

  // Views of the set's pictures for the mapping output. A set with a first
  // image (images[0]) is read through its images (index 0 or 1), any other
  // through its tracking frames, which are selected into `scratch`. An index
  // outside raises std::out_of_range, as does asking a set without tracking
  // frames for its depth.
  using FrameList = std::vector<const Frame *>;
  const util::Bitmap *bitmapAt(std::size_t i, FrameList &scratch) const;
  std::shared_ptr<const Camera> cameraAt(std::size_t i, FrameList &scratch) const;
  // The depth frame of the depth camera (the second frame of the second, else
  // of the first camera pair), else of the first tracking frame; may be null.
  std::shared_ptr<DepthFrame> depthFrame(FrameList &scratch) const;
  std::size_t frameCount(FrameList &scratch) const;
  // Null when the image or frame has no pixels.
  const cv::Mat *imageMatAt(std::size_t i, FrameList &scratch) const;
  // Null when the image is absent, or i is past the tracking frames.
  std::shared_ptr<const util::Bitmap> sharedBitmapAt(std::size_t i, FrameList &scratch) const;
  // A frame without a colour copy gives its own bitmap.
  std::shared_ptr<const util::Bitmap> colorBitmapAt(std::size_t i, FrameList &scratch) const;
  bool hasDepth(FrameList &scratch) const;

  std::shared_ptr<FrameSetConfig> config;
  // Capture time in seconds.
  double time = 0;
  // Copy of the capture time that the VIO session reads.
  double inputTime = 0;
  // Frame number from the input.
  std::int32_t number = -1;
  // Running index, written by the sample synchroniser.
  std::int32_t index = 0;
  // Attached when visualisation is requested; the trackers fill it.
  std::unique_ptr<TrackerVisualization> visualization;
  std::vector<std::unique_ptr<Frame>> frames;
  std::vector<AuxiliaryRecord> auxiliary;
  // Tracker images the API built for this set (first, second).
  std::array<std::shared_ptr<Image>, 2> images;
};

}  // namespace tracker
