// The camera-frame inputs of quorvex::Vio: check, record, feed the auto
// exposure, apply the frame-skip count, then build a frame set either
// directly through the image factories or from pooled copies of the caller's
// pixels, and hand it to the VIO control. Frames for the image factories are
// held to the calibration's sizes here, as the caller gave them: the images
// made of them need not have those sizes (the colour-plus-depth pair has the
// colour image's size twice). Depth aligned to the colour camera has that
// camera's geometry, not a calibrated camera of its own.
#include <algorithm>
#include <string>
#include <utility>

#include "api/auto_exposure.hpp"
#include "api/input_validation.hpp"
#include "api/internal_api_implementation.hpp"
#include "api/visualization_helper.hpp"
#include "odometry/control.hpp"
#include "recorder/recorder.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/frame_set_config.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"
#include "util/number_text.hpp"

namespace api {

namespace {

// Stands in where a call brings no intrinsics of its own, as with stereo, feature and RGBD input.
const quorvex::CameraParameters kUnknownCamera{};

// Values of -1 (any negative) come from the calibration; a focal length of 0
// or a value that is not finite describes no camera.
void checkCameraParameters(const char *call, const quorvex::CameraParameters &camera) {
  // The two focal lengths come first because the zero test below covers only indices 0 and 1; a
  // principal point of 0 is accepted.
  const double values[] = {camera.focalLengthX, camera.focalLengthY, camera.principalPointX,
                           camera.principalPointY};
  const char *names[] = {"focalLengthX", "focalLengthY", "principalPointX", "principalPointY"};
  for (int i = 0; i < 4; ++i) {
    const std::string which = util::formatString("%s camera.%s", call, names[i]);
    checkInput(which.c_str(), values[i], INPUT_BOUND);
  }
  for (int i = 0; i < 2; ++i) {
    if (values[i] != 0) continue;
    util::throwError(
        "%s: `camera.%s` is 0; a focal length is above 0 (or -1: from the calibration).", call,
        names[i]);
  }
}

// The fields are filled by position, so the order must stay focal lengths, then principal point, x
// before y.
recorder::Intrinsics intrinsicsOf(const quorvex::CameraParameters &camera) {
  return recorder::Intrinsics{camera.focalLengthX, camera.focalLengthY, camera.principalPointX,
                              camera.principalPointY};
}

// A bitmap over the caller's pixels (packed rows).
std::unique_ptr<util::Bitmap> referenceOf(int width, int height, quorvex::ColorFormat format,
                                          const std::uint8_t *data) {
  // The const_cast is there because the reference bitmap takes a mutable pointer. The bitmap owns
  // no pixels and is valid only as long as the caller's buffer, so what outlives the call needs a
  // copy.
  return util::Bitmap::createReference(width, height, format, const_cast<std::uint8_t *>(data), 0);
}

// Only one-channel grey of the two listed formats can be wrapped as depth; anything else raises
// here, before a factory or a pool sees the bitmap.
std::unique_ptr<util::Bitmap> depthBitmapOf(int width, int height, quorvex::ColorFormat format,
                                            const std::uint8_t *data) {
  if (format != quorvex::ColorFormat::GRAY && format != quorvex::ColorFormat::GRAY16) {
    util::throwError("Unsupported depth format %d", static_cast<int>(format));
  }
  return referenceOf(width, height, format, data);
}

}  // namespace

// Copies the source into a bitmap drawn from the pool, so that a frame set can keep the pixels
// after the application reuses its buffer. The pool is made on the first call, and that call's
// name and bitmap shape stay with it.
std::shared_ptr<util::Bitmap> InternalAPIImplementation::pooledCopy(
    std::unique_ptr<util::Allocator<util::Bitmap>> &pool, const char *name,
    const util::Bitmap &source) {
  if (!pool) {
    // The shape is read into locals because the lambda below runs later, when the pool needs
    // another bitmap and the source of this call may be gone. It captures them by value for that
    // reason.
    const int width = source.getWidth();
    const int height = source.getHeight();
    const int channels = source.getChannelCount();
    const util::Bitmap::DataType type = source.getDataType();
    pool = std::make_unique<util::Allocator<util::Bitmap>>(
        [=] { return util::Bitmap::createZeroed(width, height, channels, type); }, name, 0);
  }
  std::shared_ptr<util::Bitmap> copy = pool->next();
  source.asOpenCvMat().copyTo(copy->asOpenCvMat());
  return copy;
}

// The entry points call this before they record, so a frame of the wrong size raises before it
// reaches the recording. The index is a frame slot, and a slot without a camera passes unchecked.
void InternalAPIImplementation::checkCalibratedSize(int frame, int width, int height) const {
  // A run that only records takes frames of any size, as before.
  if (control_) calibration_->checkResolution(static_cast<std::size_t>(frame), width, height);
}

// The checks that all inputs with a feature list share. Only slot 0 is tested against the
// calibration here; callers with a second image or a depth image of its own size test slot 1
// themselves.
void InternalAPIImplementation::checkFeatureFrame(double time, int width, int height,
                                                  const void *features, int count,
                                                  int frameNumber) const {
  const char *name = callName();
  checkInput(name, time, INPUT_BOUND);
  checkFeatures(name, features, count);
  checkFrameSize(name, "frame", width, height);
  checkFrameNumber(name, frameNumber);
  checkCalibratedSize(0, width, height);
}

// Before anything is recorded; named after the call the application made.
void InternalAPIImplementation::checkDepthScale(double depthScale, bool withDepth) const {
  // The bound is tested even when there is no depth image, while the sign matters only with one. A
  // scale of 0 therefore passes without depth and raises with it.
  checkInput((std::string(callName()) + " depthScale").c_str(), depthScale, INPUT_BOUND);
  if (withDepth && !(depthScale > 0)) {
    util::throwError("%s: `depthScale` is %s; a depth image's metres per unit are above 0.",
                     callName(), util::numberText(depthScale).c_str());
  }
}

// Called by the RGBD and frame set inputs. Raising makes the mismatch visible to the application,
// where going on would leave its front end without these images.
void InternalAPIImplementation::checkNoFrontend() const {
  if (!hasFrontend_) return;
  util::throwError(
      "%s: this input does not reach the front end of setFrontend, which takes the grey images of "
      "addFrameMono and addFrameStereo; give the frames through those, or build without a front "
      "end.",
      callName());
}

// Decides whether a frame goes on to processing, in a fixed order: feed the auto exposure, hold
// the frame back while that is not ready, count it, then apply the skip count. On false the caller
// returns without building images. Recording has happened before this at the entry points, so
// skipped frames are in the recording too.
bool InternalAPIImplementation::countFrame(double time, int width, int height,
                                           const std::uint8_t *data,
                                           quorvex::ColorFormat colorFormat, int frameNumber,
                                           bool gate) {
  // Data is null when the call has no usable image, and also from addFrameSet, which feeds the
  // auto exposure itself and must not do so twice.
  if (autoExposure_ && data) {
    // The zeros are the stride, the exposure time and the gain, in the order addFrameSet passes
    // them; these inputs carry none of the three.
    autoExposure_->process(time, width, height, data, static_cast<int32_t>(colorFormat), 0,
                           frameNumber, 0, 0);
  }
  // The frame has already been fed above, which lets the auto exposure make progress while frames
  // are held back. Held frames are not counted, so the skip count starts only after the wait.
  if (gate && autoExposure_ && parameters().odometry.aeWaitUntilInitialized &&
      !autoExposure_->isInitialized()) {
    return false;
  }
  // Counting comes before the comparison. With firstFrameToProcess 3, a counter going from 1 to 2
  // gives false and the next frame, going from 2 to 3, is the first to pass.
  ++frameCounter_;
  // Without a control there is nothing to hand frames to, as in a run that only records; the frame
  // still counts.
  if (!control_) return false;
  return frameCounter_ >= static_cast<std::int64_t>(parameters().odometry.firstFrameToProcess);
}

// Takes a set from the shared supply and resets it, so that time, number and configuration belong
// to this frame and not to an earlier use. The latest configuration is the one applied.
std::shared_ptr<tracker::FrameSet> InternalAPIImplementation::nextFrameSet(double time,
                                                                           int frameNumber) {
  std::shared_ptr<tracker::FrameSet> frameSet = frameSets_->next();
  frameSet->reset(time, frameNumber, frameSetConfigs_.back());
  return frameSet;
}

// Writes one or two images with their intrinsics and processes nothing. A null second image
// selects the mono record. The recorder must exist; the frame inputs test recording() before they
// come here.
void InternalAPIImplementation::recordFramesOnly(double time,
                                                 const quorvex::CameraParameters &leftCamera,
                                                 const quorvex::CameraParameters *rightCamera,
                                                 const util::Bitmap *first,
                                                 const util::Bitmap *second,
                                                 quorvex::ColorFormat colorFormat) {
  QUORVEX_ASSERT(recorder_);
  const double fps = parameters().odometry.recordingFps;
  const recorder::Intrinsics left = intrinsicsOf(leftCamera);
  if (!second) {
    // A mono record may come without an image: it is then written with size 0x0 and null data,
    // which keeps its time and intrinsics.
    recorder_->recordMonoFrame(time, first ? first->getWidth() : 0, first ? first->getHeight() : 0,
                               first ? first->getData() : nullptr, &left, colorFormat, fps);
    return;
  }
  QUORVEX_ASSERT(first && rightCamera);
  const recorder::Intrinsics right = intrinsicsOf(*rightCamera);
  // One width and height serve both images, taken from the first, so the two must have the same
  // size.
  recorder_->recordStereoFrame(time, first->getWidth(), first->getHeight(), first->getData(),
                               second->getData(), &left, &right, colorFormat, fps);
}

// The two unnamed arguments, a second time and an integer, take no part: the record carries the
// first time only.
void InternalAPIImplementation::recordFrames(double time, double,
                                             const quorvex::CameraParameters &leftCamera,
                                             const quorvex::CameraParameters &rightCamera,
                                             quorvex::ColorFormat colorFormat, int,
                                             const util::Bitmap *first,
                                             const util::Bitmap *second) {
  const ApiCall call(*this, "recordFrames");
  recordFramesOnly(time, leftCamera, &rightCamera, first, second, colorFormat);
}

void InternalAPIImplementation::recordFrames(double time, double, double leftFocalLength,
                                             double rightFocalLength,
                                             quorvex::ColorFormat colorFormat, int,
                                             const util::Bitmap *first,
                                             const util::Bitmap *second) {
  const ApiCall call(*this, "recordFrames");
  // One focal length serves both axes, and the -1 values leave the principal point to the
  // calibration. A left focal length of 450 becomes {450, 450, -1, -1}.
  const quorvex::CameraParameters left{leftFocalLength, leftFocalLength, -1, -1};
  const quorvex::CameraParameters right{rightFocalLength, rightFocalLength, -1, -1};
  recordFramesOnly(time, left, &right, first, second, colorFormat);
}

void InternalAPIImplementation::addFrameMono(double time, int width, int height,
                                             const std::uint8_t *data,
                                             quorvex::ColorFormat colorFormat, int frameNumber) {
  // Opened here as well as in the overload below, so that the work is already inside an API call
  // when it forwards.
  const ApiCall call(*this, "addFrameMono", true);
  addFrameMono(time, kUnknownCamera, width, height, data, colorFormat, frameNumber);
}

// Checks everything first, then records, then processes. A refused argument therefore leaves
// neither a recorded frame nor a changed frame count behind.
void InternalAPIImplementation::addFrameMono(double time, const quorvex::CameraParameters &camera,
                                             int width, int height, const std::uint8_t *data,
                                             quorvex::ColorFormat colorFormat, int frameNumber) {
  const ApiCall call(*this, "addFrameMono", true);
  const char *name = callName();
  checkInput(name, time, INPUT_BOUND);
  checkNotNull(name, "data", data);
  checkFrameSize(name, "frame", width, height);
  checkColorFormat(name, "colorFormat", colorFormat);
  checkFrameNumber(name, frameNumber);
  checkCameraParameters(name, camera);
  checkCalibratedSize(0, width, height);
  std::unique_ptr<util::Bitmap> bitmap = referenceOf(width, height, colorFormat, data);
  // Recorded from the caller's own pixels before addFrame, whose skip count or auto exposure wait
  // may drop the frame.
  if (recording()) recordFramesOnly(time, camera, nullptr, bitmap.get(), nullptr, colorFormat);
  // The intrinsics come with each call here, unlike in the stereo input, so the last argument asks
  // cachedCamera to take the rebuild into account.
  addFrame(time, *bitmap, colorFormat, camera, frameNumber, true);
}

// Takes one checked and recorded image along one of two routes. Without pooled input and without a
// front end, a copy goes into the scratch set and on through the unrecorded frame set path.
// Otherwise a camera model and an image are built here and the finished set is handed over
// directly.
void InternalAPIImplementation::addFrame(double time, const util::Bitmap &bitmap,
                                         quorvex::ColorFormat colorFormat,
                                         const quorvex::CameraParameters &camera, int frameNumber,
                                         bool rebuildCamera) {
  QUORVEX_ASSERT(frameNumber >= 0);
  const int width = bitmap.getWidth();
  const int height = bitmap.getHeight();
  if (!countFrame(time, width, height, bitmap.getData(), colorFormat, frameNumber, true)) return;
  const odometry::Parameters &params = parameters();
  // The front end is given its images on the pooled route.
  if (!params.tracker.pooledFrameInput && !hasFrontend_) {
    // The scratch set is one object used again for each frame, so its reset, its size and the
    // presence marks must be set anew every time before it is passed on.
    tracker::FrameSet &scratch = *scratchFrameSet_;
    scratch.reset(time, frameNumber, frameSetConfigs_.back());
    scratch.resize(1);
    scratch.frames[0]->setPresent(true);
    // The bitmap wraps the caller's memory, so the set is given a pooled copy in its place.
    scratch.frames[0]->bitmap = pooledCopy(inputCopyPool_, "API copy addFrame()", bitmap);
    // The variant that does not record is used because the entry point has already written this
    // frame.
    addFrameSetUnrecorded(scratch);
    return;
  }
  // Repeats the size test of addFrameMono for frames that reach addFrame in another way. It stands
  // before the set is taken, so a mismatch uses up no set.
  calibration_->checkResolution(0, width, height);
  std::shared_ptr<tracker::FrameSet> frameSet = nextFrameSet(time, frameNumber);
  // The definition combines the intrinsics of this call with the frame size for slot 0; the cache
  // can then avoid building the model again for each frame.
  std::shared_ptr<const tracker::Camera> model = cachedCamera(
      0, buildCameraDefinition(camera, width, height, 0), width, height, rebuildCamera);
  if (visualizationEnabled_) visualizationHelperForFrame(width, height);
  std::shared_ptr<tracker::Image> image;
  if (hasFrontend_) {
    // The front end takes grey images only, and no conversion is made here: a colour frame raises.
    if (bitmap.getChannelCount() != 1) {
      util::throwError("Frontend tracker requires single-channel images");
    }
    // Made on the first frame, and only once, because the front end is moved into the factory and
    // frontend_ is empty afterwards. That is why hasFrontend_, and not the pointer, selects this
    // route.
    if (!frontendFactory_) {
      frontendFactory_ = tracker::Image::FrontendFactory::create(std::move(frontend_), params);
    }
    image = frontendFactory_->createImage(bitmap, model, 0, calibrationExtrinsics());
  } else {
    image = imageFactory_->createImage(bitmap, model, 0, calibrationExtrinsics(), colorFormat);
  }
  if (keepColorCopies_) {
    // With per-camera output the colour copy must match the image's own camera model, so it is
    // made from the image's bitmap; otherwise it shows the frame as the application gave it.
    const util::Bitmap &source = debugParameters_.perCameraOutput ? image->getBitmap() : bitmap;
    // Has to be set while the image is still held here; the next step moves it into the set.
    image->setColorBitmap(copyAsColorFrame(source, colorFormat));
  }
  frameSet->images[0] = std::move(image);
  // The set is completed before the hand-over and is not changed here after it.
  finishFrameSet(frameSet);
  handOver(frameSet);
}

// Both images share one size and one colour format. The stereo setting is tested before the
// arguments, so a run without stereo gets that error first, whatever else is wrong.
void InternalAPIImplementation::addFrameStereo(double time, int width, int height,
                                               const std::uint8_t *left, const std::uint8_t *right,
                                               quorvex::ColorFormat colorFormat, int frameNumber) {
  const ApiCall call(*this, "addFrameStereo", true);
  if (!parameters().tracker.useStereo) {
    util::throwError("Must set parameter `useStereo: True` if using stereo input.");
  }
  const char *name = callName();
  checkInput(name, time, INPUT_BOUND);
  checkNotNull(name, "left", left);
  checkNotNull(name, "right", right);
  checkFrameSize(name, "frame", width, height);
  checkColorFormat(name, "colorFormat", colorFormat);
  checkFrameNumber(name, frameNumber);
  // The same size is held against both slots, since each camera may have its own calibrated size
  // and scale.
  checkCalibratedSize(0, width, height);
  checkCalibratedSize(1, width, height);
  std::unique_ptr<util::Bitmap> leftBitmap = referenceOf(width, height, colorFormat, left);
  std::unique_ptr<util::Bitmap> rightBitmap = referenceOf(width, height, colorFormat, right);
  if (recording()) {
    recordFramesOnly(time, kUnknownCamera, &kUnknownCamera, leftBitmap.get(), rightBitmap.get(),
                     colorFormat);
  }
  // The pair has a single time, given twice to fill the signature; addStereoFrames leaves its
  // second time unused.
  addStereoFrames(time, time, *leftBitmap, *rightBitmap, colorFormat, kUnknownCamera,
                  kUnknownCamera, frameNumber);
}

// The stereo counterpart of addFrame, with the same two routes. The pair gets the left time, and
// the second time argument is ignored.
void InternalAPIImplementation::addStereoFrames(double leftTime, double, const util::Bitmap &left,
                                                const util::Bitmap &right,
                                                quorvex::ColorFormat colorFormat,
                                                const quorvex::CameraParameters &leftCamera,
                                                const quorvex::CameraParameters &rightCamera,
                                                int frameNumber) {
  // Tested again for callers that do not come through addFrameStereo; the code below fills two
  // slots and needs stereo to be on.
  if (!parameters().tracker.useStereo) {
    util::throwError("Must set parameter `useStereo: True` if using stereo input.");
  }
  // Only the left image feeds the auto exposure, and the pair counts as one frame.
  if (!countFrame(leftTime, left.getWidth(), left.getHeight(), left.getData(), colorFormat,
                  frameNumber, true)) {
    return;
  }
  const odometry::Parameters &params = parameters();
  if (!params.tracker.pooledFrameInput && !hasFrontend_) {
    tracker::FrameSet &scratch = *scratchFrameSet_;
    scratch.reset(leftTime, frameNumber, frameSetConfigs_.back());
    // Two entries, left at index 0 and right at index 1, matching the calibration slots used on
    // the other route.
    scratch.resize(2);
    scratch.frames[0]->setPresent(true);
    // Left and right copies come from the same pool, so the first image ever copied sets the shape
    // for both.
    scratch.frames[0]->bitmap = pooledCopy(inputCopyPool_, "API copy addStereoFrames()", left);
    scratch.frames[1]->setPresent(true);
    scratch.frames[1]->bitmap = pooledCopy(inputCopyPool_, "API copy addStereoFrames()", right);
    addFrameSetUnrecorded(scratch);
    return;
  }
  // Each image is held to its own slot with its own size, before a set is taken or a camera model
  // is made.
  calibration_->checkResolution(0, left.getWidth(), left.getHeight());
  calibration_->checkResolution(1, right.getWidth(), right.getHeight());
  std::shared_ptr<tracker::FrameSet> frameSet = nextFrameSet(leftTime, frameNumber);
  // The cache is keyed by the slot given first, so the left model must use 0 and the right one 1;
  // swapping them would pair images with the wrong calibration.
  auto camera0 =
      cachedCamera(0, buildCameraDefinition(leftCamera, left.getWidth(), left.getHeight(), 0),
                   left.getWidth(), left.getHeight(), false);
  auto camera1 =
      cachedCamera(1, buildCameraDefinition(rightCamera, right.getWidth(), right.getHeight(), 1),
                   right.getWidth(), right.getHeight(), false);
  if (visualizationEnabled_) visualizationHelperForFrame(left.getWidth(), left.getHeight());
  std::shared_ptr<tracker::Image> first;
  std::shared_ptr<tracker::Image> second;
  if (hasFrontend_) {
    if (left.getChannelCount() != 1) {
      util::throwError("Frontend tracker requires single-channel images");
    }
    if (!frontendFactory_) {
      // The same single factory as in addFrame: whichever input comes first creates it and takes
      // the front end, and later frames of both kinds share it.
      frontendFactory_ = tracker::Image::FrontendFactory::create(std::move(frontend_), params);
    }
    // The front end handles the two images one at a time, told apart by the index 0 or 1, where
    // the other factory builds the pair in one call.
    first = frontendFactory_->createImage(left, camera0, 0, calibrationExtrinsics());
    second = frontendFactory_->createImage(right, camera1, 1, calibrationExtrinsics());
  } else {
    auto images = imageFactory_->createStereoImages(left, right, camera0, camera1,
                                                    calibrationExtrinsics(), colorFormat);
    first = std::move(images.first);
    second = std::move(images.second);
  }
  if (keepColorCopies_) {
    // Chosen once for both sides, so a pair never mixes a copy in the caller's geometry with one
    // in the image's own.
    const bool own = debugParameters_.perCameraOutput;
    first->setColorBitmap(copyAsColorFrame(own ? first->getBitmap() : left, colorFormat));
    second->setColorBitmap(copyAsColorFrame(own ? second->getBitmap() : right, colorFormat));
  }
  frameSet->images[0] = std::move(first);
  frameSet->images[1] = std::move(second);
  finishFrameSet(frameSet);
  handOver(frameSet);
}

// Feature tracks without pixels. The recorder has a combined record for features, depth and
// images, so the absent parts are written as null with format NONE.
void InternalAPIImplementation::addMonoFeatures(double time, int width, int height,
                                                const quorvex::MonocularFeature *features,
                                                int count, int frameNumber) {
  const ApiCall call(*this, "addMonoFeatures", true);
  checkFeatureFrame(time, width, height, features, count, frameNumber);
  if (recording()) {
    // The clamp guards the conversion to an unsigned size: a count of -1 would otherwise turn into
    // a huge number, and becomes 0 instead.
    recorder_->recordStereoDepthFrame(
        time, width, height, features, static_cast<size_t>(std::max(count, 0)), nullptr,
        quorvex::ColorFormat::NONE, nullptr, nullptr, quorvex::ColorFormat::NONE, 1.0,
        parameters().odometry.recordingFps);
  }
  // Depth is null, so its size 0x0, the scale and the aligned flag have no effect in
  // addFrameGeneric.
  addFrameGeneric(time, width, height, features, count, 0, 0, nullptr, quorvex::ColorFormat::NONE,
                  1.0, nullptr, nullptr, quorvex::ColorFormat::NONE, true, frameNumber);
}

// The image is optional. It is recorded whenever it is given, but processing uses it only when
// SLAM is on.
void InternalAPIImplementation::addFrameMonoWithFeatures(double time, int width, int height,
                                                         const quorvex::MonocularFeature *features,
                                                         int count, const std::uint8_t *image,
                                                         quorvex::ColorFormat colorFormat,
                                                         int frameNumber) {
  const ApiCall call(*this, "addFrameMonoWithFeatures", true);
  checkFeatureFrame(time, width, height, features, count, frameNumber);
  // The format says something only with an image, so a call with a null image may pass any value.
  if (image) checkColorFormat(callName(), "colorFormat", colorFormat);
  if (recording()) {
    recorder_->recordMonoFrame(time, width, height, features,
                               static_cast<size_t>(std::max(count, 0)), image, nullptr, colorFormat,
                               parameters().odometry.recordingFps);
  }
  // The scale of -1.0 is never read, since there is no depth image here.
  addFrameGeneric(time, width, height, features, count, 0, 0, nullptr, quorvex::ColorFormat::NONE,
                  -1.0, nullptr, nullptr, colorFormat, true, frameNumber);
}

// The depth image is taken to be aligned with the feature image and to have its size, so there is
// no separate depth size and no calibration test for slot 1.
void InternalAPIImplementation::addFrameMonoDepthWithFeatures(
    double time, int width, int height, const quorvex::MonocularFeature *features, int count,
    const std::uint8_t *depth, quorvex::ColorFormat depthFormat, const std::uint8_t *image,
    const std::uint8_t *secondImage, quorvex::ColorFormat colorFormat, double depthScale,
    int frameNumber) {
  const ApiCall call(*this, "addFrameMonoDepthWithFeatures", true);
  checkFeatureFrame(time, width, height, features, count, frameNumber);
  // Tested before the recording, so that a depth image with an unusable scale is not written.
  checkDepthScale(depthScale, depth != nullptr);
  if (depth) checkDepthFormat(callName(), "depthFormat", depthFormat);
  if (image || secondImage) checkColorFormat(callName(), "colorFormat", colorFormat);
  if (recording()) {
    recorder_->recordStereoDepthFrame(
        time, width, height, features, static_cast<size_t>(std::max(count, 0)), depth, depthFormat,
        image, secondImage, colorFormat, depthScale, parameters().odometry.recordingFps);
  }
  // The frame size is given again as the depth size, and the aligned flag makes both images use
  // the camera of slot 0.
  addFrameGeneric(time, width, height, features, count, width, height, depth, depthFormat,
                  depthScale, image, secondImage, colorFormat, true, frameNumber);
}

// The depth image has a size and a camera of its own here, which are those of slot 1 when stereo
// is on.
void InternalAPIImplementation::addFrameUnalignedDepthWithFeatures(
    double time, int width, int height, const quorvex::MonocularFeature *features, int count,
    int depthWidth, int depthHeight, const std::uint8_t *depth, quorvex::ColorFormat depthFormat,
    double depthScale, const std::uint8_t *image, quorvex::ColorFormat colorFormat,
    int frameNumber) {
  const ApiCall call(*this, "addFrameUnalignedDepthWithFeatures", true);
  checkFeatureFrame(time, width, height, features, count, frameNumber);
  checkDepthScale(depthScale, depth != nullptr);
  if (image) checkColorFormat(callName(), "colorFormat", colorFormat);
  // Depth size and format are tested only when depth is given; without it they may hold anything.
  if (depth) {
    checkFrameSize(callName(), "depth image", depthWidth, depthHeight);
    checkDepthFormat(callName(), "depthFormat", depthFormat);
    // Depth reaches the images only with stereo on, so only then must its size fit the second
    // camera.
    if (parameters().tracker.useStereo) checkCalibratedSize(1, depthWidth, depthHeight);
  }
  if (recording()) {
    recorder_->recordUnalignedStereoDepth(time, width, height, features,
                                          static_cast<size_t>(std::max(count, 0)), depthWidth,
                                          depthHeight, depth, depthFormat, depthScale, image,
                                          colorFormat, parameters().odometry.recordingFps);
  }
  addFrameGeneric(time, width, height, features, count, depthWidth, depthHeight, depth, depthFormat,
                  depthScale, image, nullptr, colorFormat, false, frameNumber);
}

// The common end of the inputs with single-image features. It counts the frame, converts the
// features, and builds one image, or two when there is depth and stereo is on. The entry points do
// the argument checks and the recording beforehand.
void InternalAPIImplementation::addFrameGeneric(
    double time, int width, int height, const quorvex::MonocularFeature *features, int count,
    int depthWidth, int depthHeight, const std::uint8_t *depth, quorvex::ColorFormat depthFormat,
    double depthScale, const std::uint8_t *image, const std::uint8_t *secondImage,
    quorvex::ColorFormat colorFormat, bool aligned, int frameNumber) {
  QUORVEX_ASSERT(frameNumber >= 0);
  const odometry::Parameters &params = parameters();
  // Without SLAM the pixels are left out altogether: no bitmap is made, no colour copy is kept,
  // and the auto exposure is not fed from this call.
  const bool withImage = params.slam.useSlam && image;
  if (!countFrame(time, width, height, withImage ? image : nullptr, colorFormat, frameNumber,
                  true)) {
    return;
  }
  // The member keeps its storage between frames, so it must be emptied first or the features of
  // the last frame would come along. The conversion runs only after countFrame, which spares the
  // work for skipped frames.
  scratchFeatures_.clear();
  for (int i = 0; i < count; ++i) {
    tracker::Feature feature;
    feature.id = features[i].id;
    // Only point[0] is filled, because these features were seen in one image; the stereo input
    // fills point[1] as well.
    feature.point[0] = {features[i].point.x, features[i].point.y};
    scratchFeatures_.push_back(feature);
  }
  calibration_->checkResolution(0, width, height);
  // Aligned depth has the geometry of slot 0, which the line above has tested already.
  if (depth && params.tracker.useStereo && !aligned) {
    calibration_->checkResolution(1, depthWidth, depthHeight);
  }
  // Made on first use, so runs that never send features do not create it. The stereo feature input
  // shares it.
  if (!preTrackedFactory_) preTrackedFactory_ = tracker::Image::PreTrackedFactory::create(params);
  std::shared_ptr<tracker::FrameSet> frameSet = nextFrameSet(time, frameNumber);
  auto camera0 = cachedCamera(0, buildCameraDefinition(kUnknownCamera, width, height, 0), width,
                              height, false);
  if (visualizationEnabled_) visualizationHelperForFrame(width, height);
  // When stereo is off, a given depth image is not used for processing and the frame goes on with
  // its features alone.
  if (depth && params.tracker.useStereo) {
    // Aligned depth shares the very same model object as the first image; unaligned depth gets the
    // model of slot 1 at the depth image's own size.
    std::shared_ptr<const tracker::Camera> camera1 =
        aligned ? camera0
                : cachedCamera(1, buildCameraDefinition(kUnknownCamera, depthWidth, depthHeight, 1),
                               depthWidth, depthHeight, false);
    // Refers to the caller's depth pixels without copying, and raises for a format other than the
    // two grey ones.
    std::unique_ptr<util::Bitmap> depthBitmap =
        depthBitmapOf(depthWidth, depthHeight, depthFormat, depth);
    std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>> images;
    if (withImage) {
      std::unique_ptr<util::Bitmap> bitmap = referenceOf(width, height, colorFormat, image);
      // Null when there is no second image, and passed on as null through get() below; the colour
      // copy is skipped with the same test.
      std::unique_ptr<util::Bitmap> second =
          secondImage ? referenceOf(width, height, colorFormat, secondImage) : nullptr;
      images = preTrackedFactory_->createDepthImagesWithBitmaps(
          width, height, scratchFeatures_, camera0, camera1, depthBitmap.get(), bitmap.get(),
          second.get(), depthScale, aligned, calibrationExtrinsics());
      if (keepColorCopies_) {
        // Colour copies are made while the caller's pixels are still valid, that is, before this
        // call returns.
        images.first->setColorBitmap(copyAsColorFrame(*bitmap, colorFormat));
        if (second) images.second->setColorBitmap(copyAsColorFrame(*second, colorFormat));
      }
    } else {
      images = preTrackedFactory_->createDepthImages(width, height, scratchFeatures_, camera0,
                                                     camera1, depthBitmap.get(), depthScale,
                                                     aligned, calibrationExtrinsics());
    }
    frameSet->images[0] = std::move(images.first);
    frameSet->images[1] = std::move(images.second);
  } else {
    // The set keeps a single image in this case.
    frameSet->images[0] = preTrackedFactory_->createImage(width, height, scratchFeatures_, camera0,
                                                          calibrationExtrinsics());
  }
  finishFrameSet(frameSet);
  handOver(frameSet);
}

// Validates and records, then leaves the converted features in scratchFeatures_ for
// addStereoFeaturesCommon, which takes them from that member and not from an argument.
void InternalAPIImplementation::addFrameStereoWithFeatures(double time, int width, int height,
                                                           const quorvex::StereoFeature *features,
                                                           int count, const std::uint8_t *left,
                                                           const std::uint8_t *right,
                                                           quorvex::ColorFormat colorFormat,
                                                           int frameNumber) {
  const ApiCall call(*this, "addFrameStereoWithFeatures", true);
  checkFeatureFrame(time, width, height, features, count, frameNumber);
  if (left || right) checkColorFormat(callName(), "colorFormat", colorFormat);
  // One size covers both images; slot 0 was tested in checkFeatureFrame, which leaves slot 1 to
  // this call.
  checkCalibratedSize(1, width, height);
  if (!parameters().tracker.useStereo) {
    util::throwError("Must set parameter `useStereo: True` if using stereo input.");
  }
  if (recording()) {
    recorder_->recordStereoFeatures(time, width, height, features,
                                    static_cast<size_t>(std::max(count, 0)));
  }
  scratchFeatures_.clear();
  for (int i = 0; i < count; ++i) {
    tracker::Feature feature;
    feature.id = features[i].id;
    // Index 0 is the point in the first image and index 1 the point in the second, in line with
    // the order of images and cameras in the set.
    feature.point[0] = {features[i].firstImagePoint.x, features[i].firstImagePoint.y};
    feature.point[1] = {features[i].secondImagePoint.x, features[i].secondImagePoint.y};
    scratchFeatures_.push_back(feature);
  }
  addStereoFeaturesCommon(time, width, height, left, right, colorFormat, frameNumber);
}

// The same input without pixels. With both images null the format is not tested, so NONE can be
// given.
void InternalAPIImplementation::addStereoFeatures(double time, int width, int height,
                                                  const quorvex::StereoFeature *features, int count,
                                                  int frameNumber) {
  const ApiCall call(*this, "addStereoFeatures", true);
  addFrameStereoWithFeatures(time, width, height, features, count, nullptr, nullptr,
                             quorvex::ColorFormat::NONE, frameNumber);
}

// Builds the stereo pair from scratchFeatures_, which the caller must have filled for this same
// frame. Nothing here clears or checks it.
void InternalAPIImplementation::addStereoFeaturesCommon(double time, int width, int height,
                                                        const std::uint8_t *left,
                                                        const std::uint8_t *right,
                                                        quorvex::ColorFormat colorFormat,
                                                        int frameNumber) {
  QUORVEX_ASSERT(frameNumber >= 0);
  const odometry::Parameters &params = parameters();
  // The left image feeds the auto exposure only with SLAM on, the same rule as in addFrameGeneric.
  if (!countFrame(time, width, height, params.slam.useSlam ? left : nullptr, colorFormat,
                  frameNumber, true)) {
    return;
  }
  // Both slots are tested against the one size the two images share, before a set is taken.
  calibration_->checkResolution(0, width, height);
  calibration_->checkResolution(1, width, height);
  if (!preTrackedFactory_) preTrackedFactory_ = tracker::Image::PreTrackedFactory::create(params);
  std::shared_ptr<tracker::FrameSet> frameSet = nextFrameSet(time, frameNumber);
  auto camera0 = cachedCamera(0, buildCameraDefinition(kUnknownCamera, width, height, 0), width,
                              height, false);
  if (visualizationEnabled_) visualizationHelperForFrame(width, height);
  // Either image may be missing; a null bitmap pointer then stands for it in the factory call.
  std::unique_ptr<util::Bitmap> leftBitmap =
      left ? referenceOf(width, height, colorFormat, left) : nullptr;
  std::unique_ptr<util::Bitmap> rightBitmap =
      right ? referenceOf(width, height, colorFormat, right) : nullptr;
  auto camera1 = cachedCamera(1, buildCameraDefinition(kUnknownCamera, width, height, 1), width,
                              height, false);
  auto images = preTrackedFactory_->createStereoImages(width, height, scratchFeatures_, camera0,
                                                       camera1, leftBitmap.get(), rightBitmap.get(),
                                                       calibrationExtrinsics());
  // Copies are kept for the pair or not at all: with only one image given, neither side gets a
  // colour bitmap.
  if (keepColorCopies_ && leftBitmap && rightBitmap) {
    images.first->setColorBitmap(copyAsColorFrame(*leftBitmap, colorFormat));
    images.second->setColorBitmap(copyAsColorFrame(*rightBitmap, colorFormat));
  }
  frameSet->images[0] = std::move(images.first);
  frameSet->images[1] = std::move(images.second);
  finishFrameSet(frameSet);
  handOver(frameSet);
}

// Aligned depth that may have another resolution than the colour image; its size is still tested
// as a frame size, but not against a calibrated camera.
void InternalAPIImplementation::addFrameRGBD(double time, int width, int height, int depthWidth,
                                             int depthHeight, const std::uint8_t *color,
                                             const std::uint8_t *depth,
                                             quorvex::ColorFormat colorFormat,
                                             quorvex::ColorFormat depthFormat, double depthScale,
                                             int frameNumber) {
  const ApiCall call(*this, "addFrameRGBD", true);
  addFrameRGBDMaybeAligned(time, width, height, depthWidth, depthHeight, color, depth, colorFormat,
                           depthFormat, depthScale, frameNumber, true);
}

// The short form, in which depth has the colour image's size.
void InternalAPIImplementation::addFrameRGBD(double time, int width, int height,
                                             const std::uint8_t *color, const std::uint8_t *depth,
                                             quorvex::ColorFormat colorFormat,
                                             quorvex::ColorFormat depthFormat, double depthScale,
                                             int frameNumber) {
  const ApiCall call(*this, "addFrameRGBD", true);
  addFrameRGBDMaybeAligned(time, width, height, width, height, color, depth, colorFormat,
                           depthFormat, depthScale, frameNumber, true);
}

// Passes aligned as false, which brings in the camera of slot 1 for the depth image when stereo is
// on.
void InternalAPIImplementation::addFrameRGBDUnaligned(
    double time, int width, int height, int depthWidth, int depthHeight, const std::uint8_t *color,
    const std::uint8_t *depth, quorvex::ColorFormat colorFormat, quorvex::ColorFormat depthFormat,
    double depthScale, int frameNumber) {
  const ApiCall call(*this, "addFrameRGBDUnaligned", true);
  addFrameRGBDMaybeAligned(time, width, height, depthWidth, depthHeight, color, depth, colorFormat,
                           depthFormat, depthScale, frameNumber, false);
}

// The common path of the RGBD inputs. After the checks, the recording and the frame count, it
// builds images directly for pooled input or a run without stereo, and otherwise copies colour and
// depth into the scratch set as frames 0 and 1.
void InternalAPIImplementation::addFrameRGBDMaybeAligned(
    double time, int width, int height, int depthWidth, int depthHeight, const std::uint8_t *color,
    const std::uint8_t *depth, quorvex::ColorFormat colorFormat, quorvex::ColorFormat depthFormat,
    double depthScale, int frameNumber, bool aligned) {
  const ApiCall call(*this, "addFrameRGBDMaybeAligned", true);
  const char *name = callName();
  checkInput(name, time, INPUT_BOUND);
  checkNotNull(name, "color", color);
  checkNotNull(name, "depth", depth);
  checkFrameSize(name, "frame", width, height);
  checkFrameSize(name, "depth image", depthWidth, depthHeight);
  checkColorFormat(name, "colorFormat", colorFormat);
  checkDepthFormat(name, "depthFormat", depthFormat);
  checkFrameNumber(name, frameNumber);
  // Depth is required in this input, so its scale must be positive in every case.
  checkDepthScale(depthScale, true);
  checkNoFrontend();
  const odometry::Parameters &params = parameters();
  checkCalibratedSize(0, width, height);
  // Aligned depth is left out, because it follows the colour camera and has no calibrated size of
  // its own to fit.
  if (params.tracker.useStereo && !aligned) checkCalibratedSize(1, depthWidth, depthHeight);
  // Both images are written before the count below, so the recording also holds frames that
  // processing skips.
  if (recording()) {
    recorder_->recordRGBDFrame(time, width, height, depthWidth, depthHeight, color, depth,
                               colorFormat, depthFormat, depthScale, params.odometry.recordingFps,
                               aligned);
  }
  // The auto exposure is fed the colour image, never the depth.
  if (!countFrame(time, width, height, color, colorFormat, frameNumber, true)) return;
  std::unique_ptr<util::Bitmap> colorBitmap = referenceOf(width, height, colorFormat, color);
  std::unique_ptr<util::Bitmap> depthBitmap =
      depthBitmapOf(depthWidth, depthHeight, depthFormat, depth);
  const bool stereo = params.tracker.useStereo;
  // Without stereo the set has one image, so the scratch route with its two entries does not
  // apply, whatever the pooled setting is.
  if (params.tracker.pooledFrameInput || !stereo) {
    calibration_->checkResolution(0, width, height);
    if (stereo && !aligned) calibration_->checkResolution(1, depthWidth, depthHeight);
    std::shared_ptr<tracker::FrameSet> frameSet = nextFrameSet(time, frameNumber);
    auto camera0 = cachedCamera(0, buildCameraDefinition(kUnknownCamera, width, height, 0), width,
                                height, false);
    if (visualizationEnabled_) visualizationHelperForFrame(width, height);
    if (stereo) {
      // Stays null for aligned depth, as that has no camera of its own; the factory is given the
      // null pointer in its place.
      std::shared_ptr<const tracker::Camera> camera1;
      if (!aligned) {
        camera1 = cachedCamera(1, buildCameraDefinition(kUnknownCamera, depthWidth, depthHeight, 1),
                               depthWidth, depthHeight, false);
      }
      // Created with the extrinsics of the first frame that gets here and then kept, while
      // createImages is given the current ones each time.
      if (!rgbdFactory_) {
        rgbdFactory_ = tracker::Image::RGBDFactory::create(params, calibrationExtrinsics());
      }
      auto images = rgbdFactory_->createImages(camera0, *colorBitmap, camera1, *depthBitmap,
                                               depthScale, calibrationExtrinsics());
      if (keepColorCopies_) {
        // Only the first image gets a colour copy, as the second is made from depth. The choice of
        // source follows the same rule as in addFrame.
        const util::Bitmap &source =
            debugParameters_.perCameraOutput ? images.first->getBitmap() : *colorBitmap;
        images.first->setColorBitmap(copyAsColorFrame(source, colorFormat));
      }
      frameSet->images[0] = std::move(images.first);
      frameSet->images[1] = std::move(images.second);
    } else {
      // With stereo off only the colour image is used; the depth has been checked and recorded but
      // takes no part in processing.
      frameSet->images[0] = imageFactory_->createImage(*colorBitmap, camera0, 0,
                                                       calibrationExtrinsics(), colorFormat);
    }
    finishFrameSet(frameSet);
    handOver(frameSet);
    return;
  }
  // The colour pool also marks the first use of this route. The frame pair is registered in the
  // configuration within the same block, so it happens once and with the alignment of that first
  // call.
  if (!colorPool_) {
    // Size and format are captured by value, since the pool calls the lambda later, after these
    // arguments are gone.
    colorPool_ = std::make_unique<util::Allocator<util::Bitmap>>(
        [=] { return util::Bitmap::createZeroed(width, height, colorFormat); },
        "API copy color addFrameRGBDMaybeAligned()", 0);
    if (aligned) {
      frameSetConfigs_.back()->setSecondFramePair(0, 1);
    } else {
      frameSetConfigs_.back()->setFirstFramePair(0, 1);
    }
  }
  tracker::FrameSet &scratch = *scratchFrameSet_;
  // The reset follows the pair setup above, so the first set already carries a configuration that
  // knows the pair.
  scratch.reset(time, frameNumber, frameSetConfigs_.back());
  scratch.resize(2);
  scratch.frames[0]->setPresent(true);
  // Colour has a pool of its own because depth usually differs from it in size, channels or data
  // type, and a pool hands out bitmaps of one shape.
  std::shared_ptr<util::Bitmap> colorCopy = colorPool_->next();
  colorBitmap->asOpenCvMat().copyTo(colorCopy->asOpenCvMat());
  scratch.frames[0]->bitmap = std::move(colorCopy);
  scratch.frames[1]->setPresent(true);
  scratch.frames[1]->bitmap =
      pooledCopy(inputCopyPool_, "API copy depth addFrameRGBDMaybeAligned()", *depthBitmap);
  // Marks frame 1 as depth and gives its metres per unit. With a scale of 0.001, a stored value of
  // 1500 means 1.5 metres.
  scratch.frames[1]->setHasDepth(true);
  scratch.frames[1]->setDepthScale(depthScale);
  addFrameSetUnrecorded(scratch);
}

// Takes a whole set of frames in one call. All of it is validated first, then recorded, then fed
// to the auto exposure, and only then counted and turned into a frame set.
void InternalAPIImplementation::addFrameSet(const quorvex::InputFrameSet *input) {
  const ApiCall call(*this, "addFrameSet", true);
  checkNotNull("addFrameSet", "frameSet", input);
  checkNoFrontend();
  // The count is tested before the frame pointer, so an empty set raises about its count and not
  // about a missing array.
  if (input->frameCount < 1) {
    util::throwError(
        "addFrameSet: the frame set holds %d frames (`frameCount`); it needs 1 or more.",
        input->frameCount);
  }
  checkNotNull("addFrameSet", "frameSet->frames", input->frames);
  checkInput("addFrameSet", input->time, INPUT_BOUND);
  if (input->number < 0) {
    util::throwError("addFrameSet: `frameSet->number` is %d; frame numbers are 0 or more.",
                     input->number);
  }
  // A separate pass over the set, finished before anything is recorded: a bad last frame leaves no
  // half-handled set behind.
  for (int i = 0; i < input->frameCount; ++i) {
    const quorvex::InputFrame &frame = input->frames[i];
    // A frame without data has no pixels to describe, and an encoded one is not a plain pixel
    // buffer, so size and colour format are not tested for these.
    if (frame.data && frame.colorFormat != quorvex::ColorFormat::ENCODED_H264) {
      checkFrameSize("addFrameSet", "frame", frame.width, frame.height);
      const std::string which = util::formatString("frames[%d].colorFormat", i);
      checkColorFormat("addFrameSet", which.c_str(), frame.colorFormat);
    }
    // Tested for frames without data as well, so these fields must hold finite values in every
    // entry.
    const double values[] = {frame.depthScale, frame.exposureTimeSeconds, frame.gain};
    const char *names[] = {"depthScale", "exposureTimeSeconds", "gain"};
    for (int v = 0; v < 3; ++v) {
      const std::string which = util::formatString("addFrameSet frames[%d].%s", i, names[v]);
      checkInput(which.c_str(), values[v], INPUT_BOUND);
    }
    // Written as a negated comparison, so that zero and negative scales are both refused. Frames
    // that are not depth may carry any bounded scale.
    if (frame.hasDepth && !(frame.depthScale > 0)) {
      util::throwError(
          "addFrameSet: frame %d has `depthScale` %s; a depth image's metres per unit are above "
          "0.",
          i, util::numberText(frame.depthScale).c_str());
    }
    // A null feature list is fine with a count of 0. A count of 5 with a null list raises here,
    // before the list could be read.
    if (frame.featureCount < 0 || (frame.featureCount > 0 && !frame.features)) {
      util::throwError(
          "addFrameSet: frame %d has `featureCount` %d and `features` %s; a feature count is 0 or "
          "more, with a feature list when it is above 0.",
          i, frame.featureCount, frame.features ? "given" : "null");
    }
  }
  const odometry::Parameters &params = parameters();
  // The set is recorded as given, including encoded frames, which go no further than this method.
  if (recording()) recorder_->recordFrameSet(*input, params.odometry.recordingFps);
  bool encoded = false;
  // Limits the auto exposure to one image per set, since all frames share one time and number.
  bool fed = false;
  for (int i = 0; i < input->frameCount; ++i) {
    const quorvex::InputFrame &frame = input->frames[i];
    if (frame.colorFormat == quorvex::ColorFormat::ENCODED_H264) {
      encoded = true;
      continue;
    }
    // The first frame that has pixels and is neither depth nor encoded is used. Unlike the other
    // inputs, it brings its own stride, exposure time and gain.
    if (autoExposure_ && !fed && !frame.hasDepth && frame.data) {
      autoExposure_->process(input->time, frame.width, frame.height, frame.data,
                             static_cast<int32_t>(frame.colorFormat), frame.stride, input->number,
                             frame.exposureTimeSeconds, frame.gain);
      fed = true;
    }
  }
  // One encoded frame keeps the whole set from processing, the plain frames in it included. The
  // set is not counted either, so it does not use up the skip count.
  if (encoded) return;
  // Null data and false for the gate: the auto exposure was fed above, and frame sets are not held
  // back while it initializes. Only the skip count and the presence of a control decide here.
  if (!countFrame(input->time, 0, 0, nullptr, quorvex::ColorFormat::NONE, input->number, false)) {
    return;
  }
  std::shared_ptr<tracker::FrameSet> frameSet = frameSets_->next();
  frameSet->assignFrames(*input, frameSetConfigs_.back(), params.tracker.useStereo ? -1 : 1);
  // This path does not go through nextFrameSet, whose reset would set the time, so it is set here
  // before the set is passed on.
  frameSet->time = input->time;
  addFrameSetInternal(frameSet, true);
}

}  // namespace api
