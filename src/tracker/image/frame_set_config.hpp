// The camera layout of a stream of frame sets: one camera entry per frame
// position, the cameras usable for tracking, colour/depth pairs, mono and
// feature frames, and the descriptor-tracking mode.
//
// A configuration only grows. Frames point into its camera entries, so a
// configuration that frame sets still use must not gain cameras; the API
// appends a copy (createCopy) whenever buildFrameSet changed the layout.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

namespace odometry {
struct Parameters;
}

namespace tracker {

class FrameSet;

// Region of the `second` camera's image (pixels) that the `first` camera also
// sees.
struct OverlapRect {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

class FrameSetConfig {
 public:
  struct CameraEntry {
    // The frame position the entry was created for.
    std::uint64_t index = 0;
    // Image size; follows the latest frame set; -1 until known.
    std::int32_t width = -1;
    std::int32_t height = -1;
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
    std::optional<double> rollingShutterTime;
    // Rows are read out along the image x axis (columns) instead of y.
    bool rollingShutterLeftToRight = false;
    std::vector<std::uint64_t> linkedIndices;
    bool preferredForTracking = false;
    std::int32_t cameraIndexHint = -1;
    // Overlaps of this camera (as `first`) with the others.
    std::vector<OverlapRect> overlaps;
  };

  // Descriptor tracking modes (extraListMode).
  enum : std::int32_t { EXTRA_LIST_NONE = 0, EXTRA_LIST_ORB = 1, EXTRA_LIST_FREAK = 2 };

  virtual ~FrameSetConfig();

  virtual void setFirstFramePair(int colorIndex, int depthIndex) = 0;
  virtual void setSecondFramePair(int colorIndex, int depthIndex) = 0;
  virtual void setMonoFrameIndex(int index) = 0;

  // Extends the layout with cameras seen for the first time, binds every frame
  // of `frameSet` to its camera entry and fills the lists. `cameras` maps a
  // frame position (or a frame's camera index hint) to a calibration camera;
  // `imuToCameras`, `rollingShutterTimes` and `rollingShutterLeftToRight` are
  // indexed by calibration camera (the last two may be shorter: no readout
  // time, top-to-bottom readout).
  virtual void buildFrameSet(FrameSet &frameSet, const std::vector<std::uint64_t> &cameras,
                             const std::vector<Eigen::Matrix4d> &imuToCameras,
                             const std::vector<std::optional<double>> &rollingShutterTimes,
                             const odometry::Parameters &parameters,
                             const std::vector<bool> &rollingShutterLeftToRight = {}) = 0;

  // Same layout, member by member (NaN never equals).
  virtual bool equals(const FrameSetConfig &other) const = 0;

  // Hook for carrying state over from the previous configuration; nothing to carry.
  virtual void takePrevious(const FrameSetConfig &previous) = 0;

  static std::unique_ptr<FrameSetConfig> create();
  static std::unique_ptr<FrameSetConfig> createCopy(const FrameSetConfig &config);

  std::vector<CameraEntry> cameras;
  // Frame indices with a bitmap and no depth, preferred / not preferred for
  // tracking; ascending.
  std::vector<std::uint64_t> flaggedCameras;
  std::vector<std::uint64_t> unflaggedCameras;
  // flaggedCameras when non-empty, else unflaggedCameras.
  std::vector<std::uint64_t> trackingCameras;
  // (colour index, depth index) of cameras with different / equal image sizes.
  std::array<std::int32_t, 2> firstPair = {{-1, -1}};
  std::array<std::int32_t, 2> secondPair = {{-1, -1}};
  // First frame with depth, a bitmap and caller features.
  std::int32_t monoIndex = -1;
  // First frame with caller features.
  std::int32_t featureFrameIndex = -1;
  // The frames were made from tracker images.
  bool imageInput = false;
  std::vector<std::uint64_t> imageIndices;
  std::int32_t extraListMode = EXTRA_LIST_NONE;
  std::vector<std::uint64_t> extraList;

 protected:
  FrameSetConfig() = default;
  FrameSetConfig(const FrameSetConfig &) = default;
  FrameSetConfig &operator=(const FrameSetConfig &) = default;
};

}  // namespace tracker
