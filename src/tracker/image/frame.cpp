/*
 * Fills camera frames from caller records or from other frames, and selects the frames of a set
 * that tracking should use. Filling a set replaces its configuration, time and number, adjusts the
 * frame count and then overwrites each frame, dropping its camera, pyramid and camera entry. The
 * set must therefore be bound again before the overlap search or the getters that read the camera
 * entry can be used. The selection methods turn indices in the shared configuration into pointers
 * to frames that the set still owns. Selections made from index lists keep one output slot per
 * index, with null where a frame does not qualify.
 */
#include "tracker/image/frame.hpp"

#include <utility>

#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

// Everything assign reads through the record's pointers is checked here, so
// that a bad record raises an error before any frame changes.
void validateInputFrame(const quorvex::InputFrame &input, std::size_t position) {
  // The count becomes the end of a pointer range in assignValidated, so it must not be negative. A
  // count of 0 with a null pointer is accepted and gives an empty range.
  if (input.featureCount < 0) {
    util::throwError("Input frame %zu: negative feature count %d.", position, input.featureCount);
  }
  if (input.featureCount > 0 && input.features == nullptr) {
    util::throwError("Input frame %zu: %d features but no feature data.", position,
                     input.featureCount);
  }
  // The image size is checked only when there are pixels. A record without pixels may carry any
  // width and height, and assignValidated stores them as they are.
  if (input.data != nullptr) {
    if (input.width <= 0 || input.height <= 0) {
      util::throwError("Input frame %zu: invalid image size %dx%d.", position, input.width,
                       input.height);
    }
    int channels = 0;
    util::Bitmap::DataType dataType;
    util::colorFormatLayout(input.colorFormat, channels, dataType);
    // Widening to 64 bits first keeps the product from overflowing an int. With 640 pixels, 3
    // channels and 1 byte per channel a row needs 1920 bytes, so a stride of 1900 is refused while
    // 1920 and 2048 pass.
    const long long rowBytes = static_cast<long long>(input.width) * channels *
                               static_cast<long long>(util::dataTypeSize(dataType));
    // 0 or less: packed rows.
    if (input.stride > 0 && input.stride < rowBytes) {
      util::throwError("Input frame %zu: stride %d is shorter than a row of %lld bytes.", position,
                       input.stride, rowBytes);
    }
  }
  // The pointer is cast only when the type tag names this list type. Extra data with another tag
  // is not looked into here and is later skipped with a warning.
  if (input.extraData != nullptr && input.extraDataType == quorvex::EXTRA_DATA_FREAK_KEYPOINTS) {
    const auto &list = *static_cast<const quorvex::FreakKeypointList *>(input.extraData);
    if (list.count < 0) {
      util::throwError("Input frame %zu: negative key point count %d.", position, list.count);
    }
    if (list.count > 0 && list.keypoints == nullptr) {
      util::throwError("Input frame %zu: %d key points but no key point data.", position,
                       list.count);
    }
  }
}

// Setters write the public members of Frame directly. Getters fall into two groups: some return
// the frame's own members, the others go through entry() and so need a bound camera entry.
class FrameImpl final : public Frame {
 public:
  void setWidth(int value) final { width = value; }
  void setHeight(int value) final { height = value; }
  // This stores the override only. imuToCamera() reads the camera entry, so it does not reflect
  // the new value through this call; the same split holds for the tracking preference and the
  // camera index hint.
  void setImuToCamera(const Eigen::Matrix4d &value) final { imuToCameraOverride = value; }
  void setExtraValue(std::optional<double> value) final { extraValue = value; }
  void setPreferredForTracking(bool value) final { preferredForTracking = value; }
  void setCameraIndexHint(int value) final { cameraIndexHint = value; }
  void setHasDepth(bool value) final { hasDepth = value; }
  void setDepthScale(double value) final { depthScale = value; }
  void setLinkedIndices(const std::vector<std::uint64_t> &value) final { linkedIndices = value; }
  void setPresent(bool value) final { present = value; }
  // Any value is stored, even 0, whereas assignValidated treats 0 or less as not given.
  void setExposureTime(float seconds) final { exposureTime = seconds; }
  void setGain(float value) final { gain = value; }

  void reset() final {
    present = false;
    cameraEntry = nullptr;
    camera.reset();
    bitmap.reset();
    depthFrame.reset();
    pyramid.reset();
    stereoTransform.setZero();
    imuToCameraOverride.setZero();
    extraValue.reset();
    features.clear();
    orbFeatures.clear();
    freakFeatures.clear();
    linkedIndices.clear();
    preferredForTracking = false;
    cameraIndexHint = -1;
    hasDepth = false;
    depthScale = -1.0;
    width = -1;
    height = -1;
  }

  void assign(const quorvex::InputFrame &input) final {
    // Validation must come first, because assignValidated dereferences the record's pointers
    // without further checks. A single record has no place in a set, so messages report position
    // 0.
    validateInputFrame(input, 0);
    assignValidated(input);
  }

  // The record has passed validateInputFrame.
  void assignValidated(const quorvex::InputFrame &input) {
    present = true;
    // The old entry, camera and pyramid belong to the previous contents. If the pyramid were kept,
    // ensurePyramid would return early and tracking would go on using the old pixels.
    cameraEntry = nullptr;
    camera.reset();
    pyramid.reset();
    if (input.data != nullptr) {
      // Frame bitmaps are only read; the reference needs a mutable pointer.
      bitmap = util::Bitmap::createReference(input.width, input.height, input.colorFormat,
                                             const_cast<std::uint8_t *>(input.data), input.stride);
    } else {
      bitmap.reset();
    }
    width = input.width;
    height = input.height;
    depthFrame.reset();
    stereoTransform.setZero();
    // The features are copied, so unlike the pixels they need not outlive this call on the
    // caller's side.
    features.assign(input.features, input.features + input.featureCount);
    orbFeatures.clear();
    freakFeatures.clear();
    imuToCameraOverride.setZero();
    extraValue.reset();
    preferredForTracking = false;
    cameraIndexHint = -1;
    hasDepth = input.hasDepth;
    depthScale = static_cast<double>(input.depthScale);
    linkedIndices.clear();
    exposureTime.reset();
    // Only a positive value counts as given: 0.01 is stored, while 0 or a negative number leaves
    // the optional empty. Gain follows the same rule.
    if (input.exposureTimeSeconds > 0.0f) exposureTime = input.exposureTimeSeconds;
    gain.reset();
    if (input.gain > 0.0f) gain = input.gain;
    // Leaving early is fine here because every other member has been set and freakFeatures is
    // already empty.
    if (input.extraData == nullptr) return;
    if (input.extraDataType != quorvex::EXTRA_DATA_FREAK_KEYPOINTS) {
      util::logWarn(
          "inputFrame.extraData is not nullptr and inputFrame.extraDataType is unknown type (%d)! "
          "Ignoring it",
          static_cast<int>(input.extraDataType));
      return;
    }
    const auto &list = *static_cast<const quorvex::FreakKeypointList *>(input.extraData);
    // Sizing the vector once lets the loop write by index. A count of 0 leaves it empty, and the
    // loop does not touch the key point pointer.
    freakFeatures.resize(static_cast<std::size_t>(list.count));
    for (std::int32_t k = 0; k < list.count; ++k) {
      const quorvex::FreakKeypoint &source = list.keypoints[k];
      odometry::FreakDescriptorFeature &target = freakFeatures[static_cast<std::size_t>(k)];
      std::copy(std::begin(source.descriptor), std::end(source.descriptor),
                target.descriptor.begin());
      target.x = source.x;
      target.y = source.y;
      target.value = source.value;
      target.size = static_cast<float>(source.size);
      target.extra = -1.0f;
    }
  }

  void copyFrom(const Frame &other) final {
    present = true;
    // What was derived from or bound to the old contents is dropped, not taken from the source
    // frame. The copy needs its own binding and builds its own pyramid on demand.
    cameraEntry = nullptr;
    camera.reset();
    pyramid.reset();
    bitmap = other.bitmap;
    depthFrame.reset();
    stereoTransform.setZero();
    // In a self-copy the lists are already in place and need no work. The camera, pyramid and
    // entry have still been cleared above, so even then the frame has to be bound again.
    if (&other != this) {
      features = other.features;
      orbFeatures = other.orbFeatures;
      freakFeatures = other.freakFeatures;
      linkedIndices = other.linkedIndices;
    }
    width = other.width;
    height = other.height;
    imuToCameraOverride = other.imuToCameraOverride;
    extraValue = other.extraValue;
    preferredForTracking = other.preferredForTracking;
    cameraIndexHint = other.cameraIndexHint;
    hasDepth = other.hasDepth;
    depthScale = other.depthScale;
    exposureTime = other.getExposureTime();
    gain = other.getGain();
  }

  int cameraIndex() const final { return static_cast<int>(entry().index); }
  int cameraWidth() const final { return entry().width; }
  int cameraHeight() const final { return entry().height; }
  int frameWidth() const final { return width; }
  int frameHeight() const final { return height; }
  Eigen::Matrix4d imuToCamera() const final { return entry().imuToCamera; }
  std::optional<double> rollingShutterTime() const final { return entry().rollingShutterTime; }
  std::pair<double, bool> rollingShutterInfo() const final {
    const CameraEntry &e = entry();
    return {e.rollingShutterTime.value_or(0.0), e.rollingShutterLeftToRight};
  }
  bool isPreferredForTrackingCamera() const final { return entry().preferredForTracking; }
  int cameraEntryIndexHint() const final { return entry().cameraIndexHint; }
  bool getHasDepth() const final { return hasDepth; }
  double getDepthScale() const final { return depthScale; }
  std::optional<float> getExposureTime() const final { return exposureTime; }
  std::optional<float> getGain() const final { return gain; }

 private:
  // The camera-entry getters are meaningful only after buildFrameSet.
  const CameraEntry &entry() const {
    // reset, assign and copyFrom all clear this pointer, so a refilled frame does not pass until
    // it is bound again.
    QUORVEX_ASSERT(cameraEntry != nullptr);
    return *cameraEntry;
  }
};

}  // namespace

Frame::~Frame() = default;

// Works on a const frame because the pyramid member is mutable. Later calls return at once, so a
// changed bitmap takes effect only after the pyramid has been cleared, as the fill methods do. The
// test and the store take no lock, so calls for the same frame must not overlap.
void Frame::ensurePyramid(ImagePyramid::Factory &factory) const {
  if (pyramid) return;
  if (!bitmap) util::throwError("Cannot build an image pyramid of a frame without a bitmap.");
  pyramid = factory.buildSharing(bitmap);
}

std::unique_ptr<Frame> Frame::create() { return std::make_unique<FrameImpl>(); }

FrameSet::FrameSet() = default;
FrameSet::~FrameSet() = default;

// The index and the visualization are left as they were; a caller that reuses the set has to
// handle those itself.
void FrameSet::reset(double captureTime, int frameNumber, std::shared_ptr<FrameSetConfig> layout) {
  config = std::move(layout);
  time = captureTime;
  inputTime = captureTime;
  number = frameNumber;
  for (auto &frame : frames) frame->reset();
  auxiliary.clear();
  images = {};
}

void FrameSet::assignFrames(const quorvex::InputFrameSet &input,
                            std::shared_ptr<FrameSetConfig> layout, int count) {
  if (input.frameCount < 0) util::throwError("Negative frame count %d.", input.frameCount);
  if (input.frameCount > 0 && input.frames == nullptr) {
    util::throwError("%d input frames but no frame data.", input.frameCount);
  }
  // Any negative count means the whole record. This must be resolved before the upper bound is
  // tested and before the loops use it.
  if (count < 0) count = input.frameCount;
  if (count > input.frameCount) {
    util::throwError("Asked for %d frames of an input frame set of %d.", count, input.frameCount);
  }
  // All frames to be taken are checked before the first member changes, so a bad third record
  // cannot leave two frames already overwritten. Records from count onwards are neither checked
  // nor read: with count 2 of 3, the last one is ignored.
  for (int i = 0; i < count; ++i) validateInputFrame(input.frames[i], static_cast<std::size_t>(i));
  config = std::move(layout);
  time = input.time;
  inputTime = input.time;
  number = input.number;
  resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // The cast relies on each slot holding a frame made by Frame::create, which is how resize
    // fills them. It gives access to assignValidated, so the records are not checked a second
    // time.
    static_cast<FrameImpl &>(*frames[static_cast<std::size_t>(i)]).assignValidated(input.frames[i]);
  }
  images = {};
}

void FrameSet::copyFrom(const FrameSet &other, std::shared_ptr<FrameSetConfig> layout, int count) {
  // After the check below, n is at most the source's size. In a self-copy resize can therefore
  // only drop surplus frames, and other.frames[i] still exists for each i below n.
  const std::size_t n = count < 0 ? other.frames.size() : static_cast<std::size_t>(count);
  // Checked before anything changes; also catches a shrinking self-copy.
  if (n > other.frames.size()) {
    util::throwError("Asked for %zu frames of a frame set of %zu.", n, other.frames.size());
  }
  config = std::move(layout);
  time = other.time;
  inputTime = other.time;
  number = other.number;
  resize(n);
  for (std::size_t i = 0; i < n; ++i) frames[i]->copyFrom(*other.frames[i]);
  // The auxiliary records are duplicated, while the images are shared pointers, so both sets then
  // refer to the same image objects.
  if (&other != this) {
    auxiliary = other.auxiliary;
    images = other.images;
  }
}

// Frames that stay keep their contents and their addresses, since the vector holds pointers to
// them. Pointers to removed frames dangle.
void FrameSet::resize(std::size_t count) {
  while (frames.size() > count) frames.pop_back();
  while (frames.size() < count) frames.push_back(Frame::create());
}

namespace {

bool usable(const Frame &frame) { return frame.present && frame.bitmap && !frame.hasDepth; }

// Frame `index` of the set, or null when the index is beyond it.
const Frame *frameAt(const std::vector<std::unique_ptr<Frame>> &frames, std::uint64_t index) {
  // Comparing before indexing makes an index past the end a null result instead of an
  // out-of-bounds read.
  return index < frames.size() ? frames[index].get() : nullptr;
}

// Looks at the indices alone, not at whether the frames are present or have pixels. In a set of 2
// frames {0, 1} is valid, while {0, -1} and {0, 2} are not.
bool validPair(const std::array<std::int32_t, 2> &pair, std::size_t frameCount) {
  for (const std::int32_t i : pair) {
    if (i < 0 || static_cast<std::size_t>(i) >= frameCount) return false;
  }
  return true;
}

}  // namespace

// Picks exactly one source, in falling priority: the extra list, the mono frame, the feature
// frame, the second pair, the first pair, the tracking cameras, and last the image list. The order
// matters when a configuration fills several of them. The result may contain null entries when it
// comes from a list, so callers must test each pointer.
void FrameSet::getTrackingFrames(std::vector<const Frame *> &out) const {
  QUORVEX_ASSERT(config);
  if (config->extraListMode != 0) {
    getExtraFrames(out);
  } else if (hasMonoFrame()) {
    out.assign(1, &getMonoFrame());
  } else if (!hasFeatureFrame()) {
    if (hasSecondFramePair()) {
      const auto pair = getSecondFramePair();
      out.assign(pair.begin(), pair.end());
    } else if (hasFirstFramePair()) {
      const auto pair = getFirstFramePair();
      out.assign(pair.begin(), pair.end());
    } else if (hasTrackingCameraFrame()) {
      // hasTrackingCameraFrame has just found a usable frame, so at least one entry of the result
      // is not null.
      getTrackingCameraFrames(out);
    } else {
      // Unlike the branch above, this one raises std::out_of_range if the configuration lists an
      // index beyond the set.
      getImageFrames(out);
    }
  } else {
    out.assign(1, &getFeatureFrame());
  }
}

// Call hasFirstFramePair first. An unset index of -1 turns into a huge unsigned value in the cast,
// so at() raises std::out_of_range.
std::array<const Frame *, 2> FrameSet::getFirstFramePair() const {
  QUORVEX_ASSERT(config);
  const auto &pair = config->firstPair;
  return {{frames.at(static_cast<std::size_t>(pair[0])).get(),
           frames.at(static_cast<std::size_t>(pair[1])).get()}};
}

std::array<const Frame *, 2> FrameSet::getSecondFramePair() const {
  QUORVEX_ASSERT(config);
  const auto &pair = config->secondPair;
  return {{frames.at(static_cast<std::size_t>(pair[0])).get(),
           frames.at(static_cast<std::size_t>(pair[1])).get()}};
}

bool FrameSet::hasFirstFramePair() const {
  QUORVEX_ASSERT(config);
  return validPair(config->firstPair, frames.size());
}

bool FrameSet::hasSecondFramePair() const {
  QUORVEX_ASSERT(config);
  return validPair(config->secondPair, frames.size());
}

const Frame &FrameSet::getMonoFrame() const {
  QUORVEX_ASSERT(config);
  return *frames.at(static_cast<std::size_t>(config->monoIndex));
}

bool FrameSet::hasMonoFrame() const {
  QUORVEX_ASSERT(config);
  // Only the sign is tested, not the size of the set. With index 3 and 2 frames this is true, and
  // getMonoFrame raises std::out_of_range.
  return config->monoIndex >= 0;
}

const Frame &FrameSet::getFeatureFrame() const {
  QUORVEX_ASSERT(config);
  return *frames.at(static_cast<std::size_t>(config->featureFrameIndex));
}

bool FrameSet::hasFeatureFrame() const {
  QUORVEX_ASSERT(config);
  // As with the mono frame, only the sign is tested; the range check happens in getFeatureFrame.
  return config->featureFrameIndex >= 0;
}

namespace {

enum class Flag { ANY, FLAGGED, UNFLAGGED };

// Combines the usable test with the frame's own preferredForTracking member, not with the copy in
// its camera entry. A null frame fails for each flag value.
bool meets(const Frame *frame, Flag flag) {
  if (frame == nullptr || !usable(*frame)) return false;
  if (flag == Flag::FLAGGED) return frame->preferredForTracking;
  if (flag == Flag::UNFLAGGED) return !frame->preferredForTracking;
  return true;
}

void collect(const std::vector<std::unique_ptr<Frame>> &frames,
             const std::vector<std::uint64_t> &indices, Flag flag,
             std::vector<const Frame *> &out) {
  out.clear();
  for (const std::uint64_t i : indices) {
    const Frame *frame = frameAt(frames, i);
    // A frame that fails is replaced by null instead of being left out, so out[k] always belongs
    // to indices[k]. For indices {0, 2} in a set of 2 the second entry is null.
    out.push_back(meets(frame, flag) ? frame : nullptr);
  }
}

// Scans until the first index beyond the set.
bool any(const std::vector<std::unique_ptr<Frame>> &frames,
         const std::vector<std::uint64_t> &indices, Flag flag) {
  for (const std::uint64_t i : indices) {
    if (i >= frames.size()) return false;
    if (meets(frames[i].get(), flag)) return true;
  }
  return false;
}

// Present frames; an index beyond the set is std::out_of_range.
void collectPresent(const std::vector<std::unique_ptr<Frame>> &frames,
                    const std::vector<std::uint64_t> &indices, std::vector<const Frame *> &out) {
  out.clear();
  for (const std::uint64_t i : indices) {
    const Frame *frame = frames.at(i).get();
    // Presence is the only condition here, so a returned frame may lack a bitmap or carry depth.
    out.push_back(frame->present ? frame : nullptr);
  }
}

}  // namespace

void FrameSet::getTrackingCameraFrames(std::vector<const Frame *> &out) const {
  QUORVEX_ASSERT(config);
  collect(frames, config->trackingCameras, Flag::ANY, out);
}

void FrameSet::getFlaggedCameraFrames(std::vector<const Frame *> &out) const {
  QUORVEX_ASSERT(config);
  // A frame must be in the configured list and also carry the flag at the time of the call.
  // Changing the flag later turns its entry into null without changing the list.
  collect(frames, config->flaggedCameras, Flag::FLAGGED, out);
}

void FrameSet::getUnflaggedCameraFrames(std::vector<const Frame *> &out) const {
  QUORVEX_ASSERT(config);
  collect(frames, config->unflaggedCameras, Flag::UNFLAGGED, out);
}

bool FrameSet::hasTrackingCameraFrame() const {
  QUORVEX_ASSERT(config);
  return any(frames, config->trackingCameras, Flag::ANY);
}

bool FrameSet::hasFlaggedCameraFrame() const {
  QUORVEX_ASSERT(config);
  return any(frames, config->flaggedCameras, Flag::FLAGGED);
}

bool FrameSet::hasUnflaggedCameraFrame() const {
  QUORVEX_ASSERT(config);
  return any(frames, config->unflaggedCameras, Flag::UNFLAGGED);
}

void FrameSet::getImageFrames(std::vector<const Frame *> &out) const {
  QUORVEX_ASSERT(config);
  collectPresent(frames, config->imageIndices, out);
}

void FrameSet::getExtraFrames(std::vector<const Frame *> &out) const {
  QUORVEX_ASSERT(config);
  collectPresent(frames, config->extraList, out);
}

bool FrameSet::hasImageInput() const {
  QUORVEX_ASSERT(config);
  return config->imageInput;
}

int FrameSet::extraListMode() const {
  QUORVEX_ASSERT(config);
  return config->extraListMode;
}

bool FrameSet::usesExtraList() const { return extraListMode() != 0; }

// Several of these conditions look at the configuration alone, so true does not promise that
// getTrackingFrames yields a usable frame. An active extra list, for instance, is enough even if
// all its frames are absent.
bool FrameSet::hasTrackableFrame() const {
  QUORVEX_ASSERT(config);
  return config->extraListMode != 0 || hasTrackingCameraFrame() || hasSecondFramePair() ||
         hasFirstFramePair() || config->monoIndex >= 0 || config->featureFrameIndex >= 0 ||
         config->imageInput;
}

// Needs bound frames, since cameras are matched through their entries. For each overlap rectangle
// the list is searched for the camera it names. A pair is reported in both directions only if each
// camera has a rectangle naming the other.
void FrameSet::getOverlappingFramePairs(const std::vector<const Frame *> &list,
                                        std::vector<FrameOverlap> &out) {
  out.clear();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Frame *frame = list[i];
    if (frame == nullptr) continue;
    QUORVEX_ASSERT(frame->cameraEntry != nullptr);
    for (const OverlapRect &rect : frame->cameraEntry->overlaps) {
      for (std::size_t j = 0; j < list.size(); ++j) {
        const Frame *other = list[j];
        if (j == i || other == nullptr) continue;
        QUORVEX_ASSERT(other->cameraEntry != nullptr);
        if (other->cameraEntry->index != rect.second) continue;
        // i and j are positions in the given list, with null entries counted. For {A, null, B} and
        // a rectangle of A that names B's camera, the element holds 0 and 2.
        out.push_back({frame, other, rect.x0, rect.y0, rect.x1, rect.y1, i, j});
        // The first match ends the search, so a rectangle yields at most one element even if the
        // list repeats a camera.
        break;
      }
    }
  }
}

}  // namespace tracker
