// Frame-set assembly and camera bookkeeping: every camera input ends here.
// Frames get their camera models, the layout is built and versioned, sizes
// are checked against the calibration, depth is attached, the per-camera
// objects that outputs expose are kept current, and the set goes to the VIO
// control.
#include <utility>

#include <opencv2/imgproc.hpp>

#include "api/api_camera.hpp"
#include "api/input_validation.hpp"
#include "api/internal_api_implementation.hpp"
#include "api/visualization_helper.hpp"
#include "odometry/control.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/frame_rectifier.hpp"
#include "tracker/image/frame_set_config.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace api {

namespace {

// Copies element by element because Eigen stores a plain Matrix4d by columns while the API type is
// indexed as [row][column]; a raw memory copy between the two could transpose the matrix.
quorvex::Matrix4d rowsOf(const Eigen::Matrix4d &m) {
  quorvex::Matrix4d result{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) result[r][c] = m(r, c);
  }
  return result;
}

Eigen::Matrix4d eigenOf(const quorvex::Matrix4d &m) {
  Eigen::Matrix4d result;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) result(r, c) = m[r][c];
  }
  return result;
}

// The camera's rectifying rotation folded into its camera-to-output matrix.
quorvex::Matrix4d withRectification(const quorvex::Matrix4d &cameraToOutput,
                                    const tracker::Camera &camera) {
  // The transpose of a rotation is its inverse. Standing on the right of the product, it acts
  // first: a point in the rectified camera is turned back by it, and then the camera-to-output
  // matrix applies. The translation column of cameraToOutput is unchanged by this.
  Eigen::Matrix4d rotation = Eigen::Matrix4d::Identity();
  rotation.block<3, 3>(0, 0) = camera.rotation().transpose();
  return rowsOf(eigenOf(cameraToOutput) * rotation);
}

}  // namespace

const std::vector<Eigen::Matrix4d> &InternalAPIImplementation::calibrationExtrinsics() const {
  return extrinsicsCache_;
}

// Throws unless the frame index falls inside the calibration's frame-to-camera map. With a map of
// two slots, frames 0 and 1 pass, while frame 2 or a negative index goes on to one of the two
// errors.
void InternalAPIImplementation::checkFrameHasCamera(int frame) const {
  const size_t slots = calibration_->frameToCameraMap().size();
  if (frame >= 0 && static_cast<size_t>(frame) < slots) return;
  const size_t cameras = calibration_->extrinsics().size();
  const std::vector<int32_t> &map = parameters().odometry.frameToCameraInd;
  // A map of just {0} gets the message about the calibration's camera list, for example when frame
  // 1 of a stereo input arrives with one camera listed. With any other map the message points at
  // `frameToCameraInd` instead.
  if (map.size() == 1 && map[0] == 0) {
    util::throwUnboundedError(
        "%s has no camera %d: frames of camera %d arrive, and it lists %zu camera%s. Add camera "
        "%d to its \"cameras\" (a stereo input needs both cameras).",
        calibration_->documentName().c_str(), frame, frame, cameras, cameras == 1 ? "" : "s",
        frame);
  }
  util::throwUnboundedError(
      "`frameToCameraInd` gives no camera for frame %d: it maps %zu frames to the %zu cameras of "
      "%s.",
      frame, slots, cameras, calibration_->documentName().c_str());
}

// Merges the intrinsics given with a frame, the calibration and the image size into one
// definition. A negative value means "not given": the caller's value wins, then the calibrated
// one, and the principal point alone can still fall back to the image centre.
tracker::Camera::Definition InternalAPIImplementation::buildCameraDefinition(
    const quorvex::CameraParameters &given, int width, int height, int cameraIndex) const {
  checkFrameHasCamera(cameraIndex);
  const CameraCalibration calibrated = calibration_->getCamera(static_cast<size_t>(cameraIndex));
  double fx = given.focalLengthX < 0 ? calibrated.focalLengthX : given.focalLengthX;
  double fy = given.focalLengthY < 0 ? calibrated.focalLengthY : given.focalLengthY;
  double cx = given.principalPointX < 0 ? calibrated.principalPointX : given.principalPointX;
  double cy = given.principalPointY < 0 ? calibrated.principalPointY : given.principalPointY;
  if (cx < 0) cx = width / 2.0;
  if (cy < 0) cy = height / 2.0;
  // Focal lengths have no fallback like the image centre, so a value still negative here ends in
  // an error.
  if (fx < 0 || fy < 0) {
    util::throwUnboundedError("No focal lengths found. Please provide values in %s.",
                              calibration_->documentName().c_str());
  }
  // A first entry of -1 switches rotation off for the whole list, and cameras beyond its end are
  // left as they are.
  const std::vector<int32_t> &rotations = parameters().tracker.imageRotation;
  if (!rotations.empty() && rotations[0] != -1 &&
      cameraIndex < static_cast<int>(rotations.size())) {
    // The principal point is saved first because each case writes cx before it has finished
    // reading the old pair.
    const double w = width;
    const double h = height;
    const double x = cx;
    const double y = cy;
    switch (rotations[static_cast<size_t>(cameraIndex)]) {
      // Quarter turns swap the axes, so the focal lengths swap too. The formulas take width and
      // height as those of the already rotated image: a calibrated point (320, 200) of a 640x400
      // image, now 400x640, becomes cx = 400 - 200 = 200 and cy = 320.
      case 1:
        cx = w - y;
        cy = x;
        std::swap(fx, fy);
        break;
      case 2:
        cx = w - x;
        cy = h - y;
        break;
      // The opposite quarter turn: the same point (320, 200) in a 400x640 result gives cx = 200
      // and cy = 640 - 320 = 320.
      case 3:
        cx = y;
        cy = h - x;
        std::swap(fx, fy);
        break;
      default:
        break;
    }
  }
  tracker::Camera::Definition definition;
  definition.focalLengthX = fx;
  definition.focalLengthY = fy;
  definition.principalPointX = cx;
  definition.principalPointY = cy;
  definition.model = calibrated.model;
  definition.distortionCoefficients = calibrated.distortionCoefficients;
  // The setting overrides the calibrated model for every camera, while the distortion coefficients
  // stay those of the calibration.
  if (parameters().tracker.fisheyeCameras) definition.model = tracker::CameraModel::KANNALA_BRANDT;
  definition.fieldOfView = 180.0f;
  return definition;
}

// Returns the camera model kept for this index, building it on the first call or when rebuild is
// set. Otherwise definition, width and height are ignored and the first model stays, so frames of
// one camera share a single object. The lock is held throughout, as finishFrameSet works on the
// same vectors.
std::shared_ptr<const tracker::Camera> InternalAPIImplementation::cachedCamera(
    int cameraIndex, const tracker::Camera::Definition &definition, int width, int height,
    bool rebuild) {
  QUORVEX_ASSERT(cameraIndex >= 0);
  const size_t index = static_cast<size_t>(cameraIndex);
  std::lock_guard<std::mutex> lock(cameraMutex_);
  // cameraEntries_ and cameraToOutput_ grow together, so an index valid in one is valid in the
  // other. Asking for camera 1 first leaves slot 0 empty until its own frame arrives.
  if (cameraEntries_.size() <= index) {
    cameraEntries_.resize(index + 1);
    cameraToOutput_.resize(index + 1, quorvex::Matrix4d{});
  }
  // Only the slot is made here; finishFrameSet fills it later, once the camera to expose is known,
  // and asserts that the slot exists.
  if (debugParameters_.perCameraOutput && frameCameras_.size() <= index) {
    frameCameras_.resize(index + 1);
  }
  if (!cameraEntries_[index] || rebuild) {
    std::shared_ptr<const tracker::Camera> model = tracker::Camera::create(definition, width, height);
    cameraEntries_[index] = std::make_shared<InternalAPI::CameraImpl>(std::move(model));
    // Inverting imuToCamera gives camera-to-IMU, and imuToOutput then carries the result on to the
    // output frame. Any rectifying rotation is multiplied in later by finishFrameSet.
    const Eigen::Matrix4d imuToCamera = calibration_->getCamera(index).imuToCamera;
    cameraToOutput_[index] = rowsOf(parameters().imuToOutput * imuToCamera.inverse());
  }
  return cameraEntries_[index]->model();
}

// Makes a pooled copy with its channels in RGB order, so later readers need not know the input's
// colour format. The pool is created on the first call, with the size of that first bitmap.
std::shared_ptr<util::Bitmap> InternalAPIImplementation::copyAsColorFrame(
    const util::Bitmap &bitmap, quorvex::ColorFormat colorFormat) {
  if (!colorPool_) {
    const int width = bitmap.getWidth();
    const int height = bitmap.getHeight();
    colorPool_ = std::make_unique<util::Allocator<util::Bitmap>>(
        [width, height] {
          return util::Bitmap::create(width, height, 3, util::Bitmap::DataType::UINT8);
        },
        "API copy as color frame", 0);
  }
  std::shared_ptr<util::Bitmap> copy = colorPool_->next();
  const cv::Mat &source = bitmap.asOpenCvMat();
  cv::Mat &target = copy->asOpenCvMat();
  switch (bitmap.getChannelCount()) {
    case 1:
      cv::cvtColor(source, target, cv::COLOR_GRAY2RGB);
      break;
    case 3:
      if (colorFormat == quorvex::ColorFormat::BGR) {
        cv::cvtColor(source, target, cv::COLOR_BGR2RGB);
      } else {
        source.copyTo(target);
      }
      break;
    case 4:
      if (colorFormat == quorvex::ColorFormat::BGRA) {
        cv::cvtColor(source, target, cv::COLOR_BGRA2RGBA);
      } else {
        source.copyTo(target);
      }
      break;
    default:
      util::throwError("unsuppored number of channels %d", bitmap.getChannelCount());
  }
  return copy;
}

// Gives the single-channel image that replaces the frame's bitmap in addFrameSetInternal. It keeps
// its own pool, made on first use, because its bitmaps have one channel rather than three.
std::shared_ptr<util::Bitmap> InternalAPIImplementation::copyAsGrayFrame(
    const util::Bitmap &bitmap) {
  if (!grayPool_) {
    const int width = bitmap.getWidth();
    const int height = bitmap.getHeight();
    grayPool_ = std::make_unique<util::Allocator<util::Bitmap>>(
        [width, height] {
          return util::Bitmap::create(width, height, 1, util::Bitmap::DataType::UINT8);
        },
        "API copy as gray frame", 0);
  }
  std::shared_ptr<util::Bitmap> copy = grayPool_->next();
  const cv::Mat &source = bitmap.asOpenCvMat();
  cv::Mat &target = copy->asOpenCvMat();
  switch (bitmap.getChannelCount()) {
    case 1:
      source.copyTo(target);
      break;
    // With two channels only the first is kept, and the second is dropped without any blending.
    case 2:
      cv::extractChannel(source, target, 0);
      break;
    case 3:
      cv::cvtColor(source, target, cv::COLOR_RGB2GRAY);
      break;
    case 4:
      cv::cvtColor(source, target, cv::COLOR_RGBA2GRAY);
      break;
    default:
      util::throwError("unsuppored number of channels %d", bitmap.getChannelCount());
  }
  return copy;
}

// Works on a pooled copy, so the conversions and camera assignments that follow are made on that
// set and not on the caller's const one.
void InternalAPIImplementation::addFrameSetUnrecorded(const tracker::FrameSet &frameSet) {
  const ApiCall call(*this, "addFrameSetUnrecorded", true);
  std::shared_ptr<tracker::FrameSet> copy = frameSets_->next();
  // A count of -1 is passed for stereo; otherwise the count is at most one, and zero when the set
  // has no frames.
  copy->copyFrom(frameSet, frameSetConfigs_.back(),
                 parameters().tracker.useStereo ? -1 : std::min<int>(1, static_cast<int>(frameSet.frames.size())));
  addFrameSetInternal(copy, false);
}

// Prepares the frames of a set in a fixed order: bitmaps, camera models, optional rectification,
// then finishFrameSet and the hand-over. With copy set, even gray bitmaps are duplicated, so the
// set stops referring to the bitmap it came with; multi-channel ones are converted in either case.
void InternalAPIImplementation::addFrameSetInternal(
    const std::shared_ptr<tracker::FrameSet> &frameSet, bool copy) {
  const odometry::Parameters &params = parameters();
  for (const auto &frame : frameSet->frames) {
    if (!frame || !frame->bitmap) continue;
    if (copy || frame->bitmap->getChannelCount() > 1) {
      // The colour copy has to come before the gray conversion, since the next step replaces the
      // bitmap it reads from.
      if (keepColorCopies_) {
        frame->rectifiedBitmap = copyAsColorFrame(*frame->bitmap, frame->bitmap->getColorFormat());
      }
      frame->bitmap = copyAsGrayFrame(*frame->bitmap);
    }
  }
  for (size_t j = 0; j < frameSet->frames.size(); ++j) {
    tracker::Frame *frame = frameSet->frames[j].get();
    if (!frame) continue;
    if (debugParameters_.markFrames) frame->setPreferredForTracking(true);
    if (frame->bitmap) {
      frame->setWidth(frame->bitmap->getWidth());
      frame->setHeight(frame->bitmap->getHeight());
    }
    // A frame with neither a bitmap nor a size of its own cannot get a camera model, so it is
    // passed over.
    if (frame->width < 1 || frame->height < 1) continue;
    const int index = static_cast<int>(j);
    // The definition is built for each frame even when the camera is already cached, so a frame
    // index without a calibrated camera is reported every time.
    const tracker::Camera::Definition definition =
        buildCameraDefinition(quorvex::CameraParameters{}, frame->width, frame->height, index);
    frame->camera = cachedCamera(index, definition, frame->width, frame->height, false);
  }
  if (debugParameters_.perCameraOutput || debugParameters_.markFrames) {
    // The rectifier is created once, from the first set that needs it, and then reused. It comes
    // after the loop above so that the frames already have their cameras, and before
    // finishFrameSet, which takes over the cameras of rectified frames.
    if (!frameRectifier_) {
      std::vector<std::uint64_t> cameraList(calibration_->frameToCameraMap().begin(),
                                            calibration_->frameToCameraMap().end());
      frameRectifier_ =
          tracker::FrameRectifier::create(*frameSet, cameraList, calibrationExtrinsics(), params);
    }
    frameRectifier_->rectify(*frameSet);
  }
  finishFrameSet(frameSet);
  if (visualizationEnabled_ && !frameSet->frames.empty() && frameSet->frames[0]->bitmap) {
    visualizationHelperForFrame(frameSet->frames[0]->bitmap->getWidth(),
                                frameSet->frames[0]->bitmap->getHeight());
  }
  // The returns from here on skip only the hand-over: finishFrameSet has already run, so the frame
  // callback has seen the set even if the control never does.
  if (frameSet->frames.empty()) return;
  if (frameSet->extraListMode() == tracker::FrameSetConfig::EXTRA_LIST_FREAK) {
    // In this mode a set in which no frame has features is not passed to the control.
    bool hasKeypoints = false;
    for (const auto &frame : frameSet->frames) {
      hasKeypoints = hasKeypoints || (frame && !frame->freakFeatures.empty());
    }
    if (!hasKeypoints) return;
  }
  handOver(frameSet);
}

// The set is queued with the control before the front end is pumped, so that the pump can already
// find it.
void InternalAPIImplementation::handOver(const std::shared_ptr<tracker::FrameSet> &frameSet) {
  QUORVEX_ASSERT(control_);
  control_->addFrameSet(frameSet);
  control_->pumpFrontEnd();
}

// Completes a set whose frames or tracker images are in place: checks the time, builds the layout,
// updates the exposed cameras, attaches depth and calls the frame callback. The layout comes first
// because the later steps read the cameraEntry of the frames.
void InternalAPIImplementation::finishFrameSet(const std::shared_ptr<tracker::FrameSet> &frameSet) {
  checkInput("addFrame* timestamp", frameSet->time, INPUT_BOUND);
  frameSet->inputTime = frameSet->time;
  const odometry::Parameters &params = parameters();
  tracker::FrameSet &set = *frameSet;
  // Images count from the first slot, so a second image without a first gives zero and the set is
  // treated as one of plain frames.
  const size_t imageCount = set.images[0] ? (set.images[1] ? 2 : 1) : 0;
  if (imageCount > 0) {
    set.resize(imageCount);
    for (size_t i = 0; i < imageCount; ++i) {
      tracker::Frame &frame = *set.frames[i];
      frame.setPresent(true);
      frame.camera = set.images[i]->getCamera();
      frame.setWidth(static_cast<int>(set.images[i]->width));
      frame.setHeight(static_cast<int>(set.images[i]->height));
    }
  }

  // Layout, versioned: a configuration in use never changes again.
  std::vector<std::uint64_t> cameraList(calibration_->frameToCameraMap().begin(),
                                        calibration_->frameToCameraMap().end());
  std::vector<std::optional<double>> shutterTimes;
  std::vector<bool> leftToRight;
  for (const RollingShutter &shutter : calibration_->rollingShutters()) {
    // A roll time of zero or less is passed on as "no value". Both vectors get one element per
    // shutter, which keeps their indices matched.
    shutterTimes.push_back(shutter.shutterRollTimeSeconds > 0
                               ? std::optional<double>(shutter.shutterRollTimeSeconds)
                               : std::nullopt);
    leftToRight.push_back(shutter.rollingShutterLeftToRight);
  }
  // The last configuration is a working copy that is rebuilt in place for each set; the one before
  // it is the latest distinct layout.
  const std::shared_ptr<tracker::FrameSetConfig> newest = frameSetConfigs_.back();
  newest->buildFrameSet(set, cameraList, calibrationExtrinsics(), shutterTimes, params,
                        leftToRight);
  // If the layout changed, the built configuration is kept and a fresh copy becomes the next
  // working one: A, A rebuilt as B turns into A, B, B. If it did not, the list stays as it is, so
  // it grows only with layout changes. The list needs at least two entries here, as the unsigned
  // index would wrap with one.
  if (!newest->equals(*frameSetConfigs_[frameSetConfigs_.size() - 2])) {
    frameSetConfigs_.push_back(tracker::FrameSetConfig::createCopy(*newest));
  }

  // Sets of tracker images had their input sizes checked where they came in.
  for (size_t i = 0; imageCount == 0 && i < set.frames.size(); ++i) {
    const tracker::Frame &frame = *set.frames[i];
    // Frames preferred for tracking are left out, since a rectified image need not have the size
    // of the calibrated input.
    if (!frame.cameraEntry || frame.cameraEntry->preferredForTracking) continue;
    calibration_->checkResolution(i, frame.cameraEntry->width, frame.cameraEntry->height);
  }

  if (debugParameters_.perCameraOutput) {
    std::lock_guard<std::mutex> lock(cameraMutex_);
    if (imageCount > 0) {
      QUORVEX_ASSERT(frameCameras_.size() >= cameraEntries_.size());
      for (size_t i = 0; i < cameraEntries_.size(); ++i) {
        // An already filled slot marks that the rotation has been folded in. Without this skip,
        // each further set would multiply it into cameraToOutput_ again.
        if (frameCameras_[i]) continue;
        // Every known camera needs an image to take its model from: with two camera entries and
        // one image, i = 1 ends here.
        if (i >= imageCount) throw std::out_of_range("Quorvex error: no input image for camera");
        std::shared_ptr<const tracker::Camera> camera = set.images[i]->getCamera();
        frameCameras_[i] = std::make_shared<InternalAPI::CameraImpl>(camera);
        cameraToOutput_[i] = withRectification(cameraToOutput_[i], *camera);
      }
    } else {
      for (const auto &frame : set.frames) {
        if (!frame || !frame->cameraEntry) continue;
        const tracker::FrameSetConfig::CameraEntry &entry = *frame->cameraEntry;
        // A rectified frame stands for the camera it was made from.
        const int outputIndex = entry.preferredForTracking ? entry.cameraIndexHint : -1;
        if (outputIndex >= 0) {
          const size_t k = static_cast<size_t>(outputIndex);
          QUORVEX_ASSERT(k < frameCameras_.size() && k < cameraToOutput_.size());
          if (!frameCameras_[k] && frame->camera) {
            frameCameras_[k] = std::make_shared<InternalAPI::CameraImpl>(frame->camera);
            cameraToOutput_[k] = withRectification(cameraToOutput_[k], *frame->camera);
          }
        } else if (frame->hasDepth) {
          const size_t k = entry.index;
          QUORVEX_ASSERT(k < frameCameras_.size() && k < cameraEntries_.size());
          if (!frameCameras_[k]) frameCameras_[k] = cameraEntries_[k];
        }
      }
    }
  }

  // Depth: a single camera, else the second pair (aligned), else the first.
  const tracker::Frame *reference = nullptr;
  const tracker::Frame *depth = nullptr;
  bool aligned = true;
  if (set.hasMonoFrame()) {
    reference = depth = &set.getMonoFrame();
  } else if (set.hasSecondFramePair()) {
    const auto pair = set.getSecondFramePair();
    reference = pair[0];
    depth = pair[1];
  } else if (set.hasFirstFramePair()) {
    const auto pair = set.getFirstFramePair();
    reference = pair[0];
    depth = pair[1];
    aligned = false;
  }
  // Without depth, a bitmap or a layout entry the set simply goes on with no depth frame. The
  // entry is needed because the output size is taken from the reference camera.
  if (reference && depth && depth->hasDepth && depth->bitmap && reference->cameraEntry) {
    std::shared_ptr<tracker::DepthFrame> depthFrame = depthFrames_.next();
    const Eigen::Matrix4d referenceImuToCamera = reference->imuToCamera();
    const Eigen::Matrix4d depthImuToCamera = depth->imuToCamera();
    // The null pointer tells configure that no separate depth pose exists, as both roles belong to
    // one camera.
    depthFrame->configure(reference->cameraEntry->width, reference->cameraEntry->height,
                          depth->depthScale, aligned, reference->camera, depth->camera,
                          referenceImuToCamera, reference == depth ? nullptr : &depthImuToCamera);
    depthFrame->setDepthBitmap(depth->bitmap, nullptr);
    depth->depthFrame = std::move(depthFrame);
  }

  FrameCallback callback;
  {
    // The callback is copied under the lock but called after its release, so a callback that ends
    // up locking setterMutex_ does not deadlock, and replacing it meanwhile does not disturb the
    // running call. It runs on the calling thread, so in addFrameSetInternal a slow callback
    // delays the hand-over.
    std::lock_guard<std::mutex> lock(setterMutex_);
    callback = frameCallback_;
  }
  if (callback) callback(frameSet);
}

}  // namespace api
