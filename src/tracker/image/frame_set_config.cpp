/*
 * Grows one camera layout from a stream of frame sets and binds each frame to its entry in it. A
 * build first appends entries for positions beyond the known cameras, then updates image sizes and
 * hands out entry pointers, and finally derives overlaps, tracking lists, the colour/depth pair
 * and the descriptor mode. The order matters: appending can move the entries in memory, so
 * pointers are taken afterwards, and the overlap rectangles need the sizes. Mono, feature, pair
 * and descriptor choices stay once made, so a set with an already known layout writes nothing new.
 */
#include "tracker/image/frame_set_config.hpp"

#include <algorithm>

#include "parameters/parameters.hpp"
#include "tracker/camera/camera_overlap.hpp"
#include "tracker/image/frame.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

class FrameSetConfigImpl final : public FrameSetConfig {
 public:
  FrameSetConfigImpl() = default;
  // The implementation adds no fields of its own, so copying the base part copies the whole
  // configuration.
  explicit FrameSetConfigImpl(const FrameSetConfig &other) : FrameSetConfig(other) {}

  // Indices are stored unchecked. A pair with both indices non-negative, set before buildFrameSet,
  // stops it from choosing a pair itself; a negative index leaves the pair counting as unset.
  void setFirstFramePair(int colorIndex, int depthIndex) final {
    firstPair = {{colorIndex, depthIndex}};
  }
  void setSecondFramePair(int colorIndex, int depthIndex) final {
    secondPair = {{colorIndex, depthIndex}};
  }
  // A non-negative index set before a build likewise stops the search for a mono frame.
  void setMonoFrameIndex(int index) final { monoIndex = index; }

  void buildFrameSet(FrameSet &frameSet, const std::vector<std::uint64_t> &cameraList,
                     const std::vector<Eigen::Matrix4d> &imuToCameras,
                     const std::vector<std::optional<double>> &rollingShutterTimes,
                     const odometry::Parameters &parameters,
                     const std::vector<bool> &rollingShutterLeftToRight) final;

  bool equals(const FrameSetConfig &other) const final;

  void takePrevious(const FrameSetConfig &) final {}
};

// A depth frame is excluded even when it has a bitmap. The answer can change between sets, since a
// position may get its first bitmap later.
bool usableForTracking(const Frame &frame) { return frame.bitmap && !frame.hasDepth; }

// Appends `rect`, clipped to the image of its `second` camera, to the first
// camera's overlaps. The size-based layouts measure every rectangle with the
// first camera's size; a smaller second camera must not get pixels outside
// its image.
void appendClipped(std::vector<FrameSetConfig::CameraEntry> &entries, OverlapRect rect) {
  // Each edge is capped separately: x 0..480, laid out for a 640-pixel-wide camera, becomes 0..320
  // when the second camera is 320 wide. A rectangle wholly beyond the edge collapses to zero size
  // but is still appended.
  const FrameSetConfig::CameraEntry &second = entries.at(rect.second);
  const float w = static_cast<float>(second.width);
  const float h = static_cast<float>(second.height);
  rect.x0 = std::min(rect.x0, w);
  rect.x1 = std::min(rect.x1, w);
  rect.y0 = std::min(rect.y0, h);
  rect.y1 = std::min(rect.y1, h);
  entries.at(rect.first).overlaps.push_back(rect);
}

// Adds overlaps for the cameras from position m on; those before it got theirs in earlier builds.
// With m equal to n no rectangle is added, which keeps a repeated layout from collecting
// duplicates. Entry sizes must already be set.
void addOverlaps(std::vector<FrameSetConfig::CameraEntry> &entries, const FrameSet &frameSet,
                 std::size_t m, const odometry::ParametersTracker &parameters) {
  const std::size_t n = frameSet.frames.size();
  const int mode = parameters.cameraOverlapLayout;
  float c = parameters.cameraOverlapSplit;
  auto width = [&](std::size_t i) { return static_cast<float>(entries.at(i).width); };
  auto height = [&](std::size_t i) { return static_cast<float>(entries.at(i).height); };
  auto append = [&](std::size_t first, std::size_t second, float x0, float y0, float x1, float y1) {
    appendClipped(entries, {first, second, x0, y0, x1, y1});
  };

  // A split of exactly 0 turns overlaps off whatever the layout mode is.
  if (mode == 1 || c == 0.0f) return;
  // Full-image overlap for each ordered pair that involves a new camera. With m = 1 and n = 2 this
  // adds 0-1 and 1-0.
  if (mode == 2 || c == 1.0f) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        if (i != j && (i >= m || j >= m)) append(i, j, 0, 0, width(i), height(i));
      }
    }
    return;
  }
  if (mode == 3 || mode == 4) {
    // Splits of 0 and 1 have already returned, so this turns a negative split or one above 1 into
    // full overlap.
    if (c <= 0.0f || c >= 1.0f) c = 1.0f;
  }
  if (mode == 3) {
    // An odd camera count has no partner for the last camera (out of range).
    for (std::size_t i = m; i < n; i += 2) {
      // Cameras pair up side by side as 0-1, 2-3 and so on. With a split of 0.25 and a width of
      // 640, camera i sees x 0..160 of its partner, and the partner sees x 480..640 of camera i.
      append(i, i + 1, 0, 0, c * width(i), height(i));
      append(i + 1, i, (1.0f - c) * width(i), 0, width(i), height(i));
    }
    return;
  }
  if (mode == 4) {
    const std::size_t half = n / 2;
    // Pairs the first half of the cameras with the second half, stacked vertically: four cameras
    // give 0-2 and 1-3. Camera i sees the top strip of its partner, the partner the bottom strip
    // of camera i.
    for (std::size_t i = m; i < half && half + i < n; ++i) {
      append(i, half + i, 0, 0, width(i), c * height(i));
      append(half + i, i, 0, (1.0f - c) * height(i), width(i), height(i));
    }
    return;
  }
  if (c > 0.0f) {
    for (std::size_t i = m; i + 1 < n; ++i) {
      const FrameSetConfig::CameraEntry &entry = entries.at(i);
      // A pair starts only at position 0 or at a camera whose index hint is 0; other neighbours
      // get no overlap.
      if (entry.index != 0 && entry.cameraIndexHint != 0) continue;
      append(i, i + 1, 0, 0, c * width(i), height(i));
      append(i + 1, i, (1.0f - c) * width(i), 0, width(i), height(i));
    }
    return;
  }
  const float depth = parameters.cameraOverlapDistance;
  // A negative split lands here and derives overlaps from the camera geometry at the configured
  // distance. Each new camera is tested against all earlier ones in both directions: with m = 2
  // and n = 3 that is 2-0 and 2-1, not 0-1 again. A failed test adds nothing.
  for (std::size_t i = m; i < n; ++i) {
    const Frame &frameI = *frameSet.frames[i];
    for (std::size_t j = 0; j < i; ++j) {
      const Frame &frameJ = *frameSet.frames[j];
      OverlapRect rect;
      if (computeOverlapRect(i, j, frameI, frameJ, rect, depth)) {
        entries.at(i).overlaps.push_back(rect);
      }
      if (computeOverlapRect(j, i, frameJ, frameI, rect, depth)) {
        entries.at(j).overlaps.push_back(rect);
      }
    }
  }
}

void FrameSetConfigImpl::buildFrameSet(
    FrameSet &frameSet, const std::vector<std::uint64_t> &cameraList,
    const std::vector<Eigen::Matrix4d> &imuToCameras,
    const std::vector<std::optional<double>> &rollingShutterTimes,
    const odometry::Parameters &parameters, const std::vector<bool> &rollingShutterLeftToRight) {
  const auto &frames = frameSet.frames;
  const std::size_t n = frames.size();
  // Number of cameras known before this build; positions from here on are new and get an entry.
  const std::size_t m = cameras.size();

  for (std::size_t i = m; i < n; ++i) {
    const Frame &frame = *frames[i];
    // The list must cover each new position, even for a frame whose hint selects the camera.
    if (i >= cameraList.size())
      util::throwError("Could not determine camera for frame at index %zu.", i);
    // A non-negative hint replaces the frame's position as the index into cameraList. With
    // cameraList {4, 7}, a frame at position 0 with hint 1 uses calibration camera 7. A hint past
    // the end throws std::out_of_range.
    const std::uint64_t h = frame.cameraIndexHint >= 0
                                ? cameraList.at(static_cast<std::size_t>(frame.cameraIndexHint))
                                : cameraList[i];
    CameraEntry entry;
    entry.index = i;
    entry.preferredForTracking = frame.preferredForTracking;
    entry.cameraIndexHint = frame.cameraIndexHint;
    entry.linkedIndices = frame.linkedIndices;
    // One non-zero element is enough for the override to win; an all-zero matrix means none was
    // given. The calibration list is read only in that case, and throws if it has no such camera.
    entry.imuToCamera = (frame.imuToCameraOverride.array() != 0.0).any() ? frame.imuToCameraOverride
                                                                         : imuToCameras.at(h);
    if (h < rollingShutterTimes.size()) entry.rollingShutterTime = rollingShutterTimes[h];
    if (h < rollingShutterLeftToRight.size()) {
      entry.rollingShutterLeftToRight = rollingShutterLeftToRight[h];
    }
    cameras.push_back(std::move(entry));
  }

  // Frames of earlier sets read this configuration on other threads while
  // the next set is built on it: a set of the same layout must leave it
  // untouched, so values are written only where they change.
  for (std::size_t i = 0; i < n; ++i) {
    Frame &frame = *frames[i];
    CameraEntry &entry = cameras[i];
    // The size is taken in rising priority: the entry's previous size, the bitmap's, then explicit
    // frame dimensions when both are positive. A frame with neither is accepted once its camera
    // has a size, but fails while the entry is still at -1.
    std::int32_t width = entry.width;
    std::int32_t height = entry.height;
    if (frame.bitmap) {
      width = frame.bitmap->getWidth();
      height = frame.bitmap->getHeight();
    }
    if (frame.width > 0 && frame.height > 0) {
      width = frame.width;
      height = frame.height;
    }
    if (width < 0 || height < 0) {
      util::throwError("Missing bitmaps and frame dimensions in Frame.");
    }
    if (entry.width != width) entry.width = width;
    if (entry.height != height) entry.height = height;
    frame.cameraEntry = &entry;
  }

  addOverlaps(cameras, frameSet, m, parameters.tracker);

  bool appended = false;
  for (std::size_t j = 0; j < n; ++j) {
    const Frame &frame = *frames[j];
    if (!usableForTracking(frame)) continue;
    auto &list = frame.preferredForTracking ? flaggedCameras : unflaggedCameras;
    // Positions listed by an earlier build are skipped. A known camera can still join here when it
    // delivers its first bitmap.
    if (std::find(list.begin(), list.end(), j) != list.end()) continue;
    list.push_back(j);
    appended = true;
  }
  // Sorting writes even a sorted list: only after an append.
  if (appended) {
    std::sort(flaggedCameras.begin(), flaggedCameras.end());
    std::sort(unflaggedCameras.begin(), unflaggedCameras.end());
    trackingCameras = flaggedCameras.empty() ? unflaggedCameras : flaggedCameras;
  }

  std::vector<std::uint64_t> images;
  for (std::size_t k = m; k < n && k < 2; ++k) {
    if (frameSet.images[k]) images.push_back(k);
  }
  // Only new positions among the first two are examined, so a set that adds no camera leaves the
  // image list as it was.
  if (!images.empty()) {
    imageInput = true;
    imageIndices = std::move(images);
  }

  for (std::size_t o = 0; o < n; ++o) {
    const Frame &frame = *frames[o];
    // Both searches keep the first match, also across later sets, because they run only while the
    // index is negative.
    if (monoIndex < 0 && frame.hasDepth && frame.bitmap && !frame.features.empty()) {
      setMonoFrameIndex(static_cast<int>(o));
    }
    if (featureFrameIndex < 0 && !frame.features.empty()) featureFrameIndex = static_cast<int>(o);
  }

  auto isSet = [](const std::array<std::int32_t, 2> &pair) { return pair[0] >= 0 && pair[1] >= 0; };
  auto depthImage = [](const Frame &frame) { return frame.hasDepth && frame.bitmap != nullptr; };
  const bool anyDepth =
      std::any_of(frames.begin(), frames.end(),
                  [&](const std::unique_ptr<Frame> &f) { return depthImage(*f); });
  const bool anyOther =
      std::any_of(frames.begin(), frames.end(),
                  [&](const std::unique_ptr<Frame> &f) { return !depthImage(*f); });
  // A pair is chosen automatically only when depth images are mixed with other frames, no pair is
  // set yet and no frame has brought features.
  if (n >= 2 && anyDepth && anyOther && !isSet(firstPair) && !isSet(secondPair) &&
      featureFrameIndex < 0) {
    int colour = -1;
    int depth = -1;
    if (!flaggedCameras.empty()) {
      QUORVEX_ASSERT(flaggedCameras.size() == 1);
      colour = static_cast<int>(flaggedCameras[0]);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const Frame &frame = *frames[i];
      if (colour < 0 && !frame.hasDepth && frame.bitmap) colour = static_cast<int>(i);
      if (depth < 0 && depthImage(frame)) depth = static_cast<int>(i);
      // Waits until both sides are found, then decides once and leaves the loop. A 640x480 colour
      // frame at 0 and a 320x240 depth frame at 1 give firstPair {0, 1}; equal sizes would give
      // secondPair. If no colour bitmap turns up, no pair is set.
      if (colour < 0 || depth < 0) continue;
      const Frame &c = *frames.at(static_cast<std::size_t>(colour));
      const Frame &d = *frames.at(static_cast<std::size_t>(depth));
      if (c.cameraWidth() == d.cameraWidth() && c.cameraHeight() == d.cameraHeight()) {
        setSecondFramePair(colour, depth);
      } else {
        setFirstFramePair(colour, depth);
      }
      break;
    }
  }

  // The mode is chosen once, and ORB wins when both kinds are enabled. The list then holds the
  // positions present at that moment, {0, 1, 2} for three frames.
  if (extraListMode == EXTRA_LIST_NONE) {
    const auto &tracker = parameters.tracker;
    if (tracker.useOrbTracking) {
      extraListMode = EXTRA_LIST_ORB;
    } else if (tracker.useFreakTracking || tracker.useFreakDescriptors) {
      extraListMode = EXTRA_LIST_FREAK;
    }
    if (extraListMode != EXTRA_LIST_NONE) {
      extraList.resize(n);
      for (std::size_t i = 0; i < n; ++i) extraList[i] = i;
    }
  }

  // Positions that once came from tracker images are expected to hold an image in later sets too.
  for (const std::uint64_t k : imageIndices) QUORVEX_ASSERT(frameSet.images.at(k) != nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    const Frame &frame = *frames[i];
    const CameraEntry &entry = cameras[i];
    // A camera keeps these for the life of the configuration.
    QUORVEX_ASSERT(frame.preferredForTracking == entry.preferredForTracking);
    QUORVEX_ASSERT(frame.cameraIndexHint == entry.cameraIndexHint);
    QUORVEX_ASSERT(frame.linkedIndices == entry.linkedIndices);
  }
}

// Floating-point values are compared exactly, without tolerance, so even a tiny calibration change
// makes two entries differ. Overlaps must also match in order.
bool sameEntry(const FrameSetConfig::CameraEntry &a, const FrameSetConfig::CameraEntry &b) {
  if (a.index != b.index || a.linkedIndices != b.linkedIndices ||
      a.preferredForTracking != b.preferredForTracking || a.cameraIndexHint != b.cameraIndexHint ||
      a.width != b.width || a.height != b.height) {
    return false;
  }
  if (!(a.imuToCamera.array() == b.imuToCamera.array()).all()) return false;
  if (a.rollingShutterTime.has_value() != b.rollingShutterTime.has_value()) return false;
  // Presence was found equal just above, so when one time exists the other can be dereferenced.
  if (a.rollingShutterTime && !(*a.rollingShutterTime == *b.rollingShutterTime)) return false;
  if (a.rollingShutterLeftToRight != b.rollingShutterLeftToRight) return false;
  if (a.overlaps.size() != b.overlaps.size()) return false;
  for (std::size_t k = 0; k < a.overlaps.size(); ++k) {
    const OverlapRect &p = a.overlaps[k];
    const OverlapRect &q = b.overlaps[k];
    if (p.first != q.first || p.second != q.second || !(p.x0 == q.x0) || !(p.y0 == q.y0) ||
        !(p.x1 == q.x1) || !(p.y1 == q.y1)) {
      return false;
    }
  }
  return true;
}

bool FrameSetConfigImpl::equals(const FrameSetConfig &other) const {
  // Checking the counts first keeps the index into the other configuration's cameras in range.
  if (cameras.size() != other.cameras.size()) return false;
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    if (!sameEntry(cameras[i], other.cameras[i])) return false;
  }
  return trackingCameras == other.trackingCameras && flaggedCameras == other.flaggedCameras &&
         unflaggedCameras == other.unflaggedCameras && firstPair == other.firstPair &&
         secondPair == other.secondPair && monoIndex == other.monoIndex &&
         featureFrameIndex == other.featureFrameIndex && imageInput == other.imageInput &&
         imageIndices == other.imageIndices && extraListMode == other.extraListMode &&
         extraList == other.extraList;
}

}  // namespace

FrameSetConfig::~FrameSetConfig() = default;

std::unique_ptr<FrameSetConfig> FrameSetConfig::create() {
  return std::make_unique<FrameSetConfigImpl>();
}

// The copy has its own camera entries. Frames bound to the original keep pointing into the
// original, so it must stay alive for them, while the copy is free to grow.
std::unique_ptr<FrameSetConfig> FrameSetConfig::createCopy(const FrameSetConfig &config) {
  return std::make_unique<FrameSetConfigImpl>(config);
}

}  // namespace tracker
