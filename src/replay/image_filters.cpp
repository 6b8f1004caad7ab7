#include "replay/image_filters.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/command_line.hpp"
#include "replay/unread_frames.hpp"
#include "tracker/image/image_helpers.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace odometry {
namespace {

class FilterReadImages : public InputFilter {
 public:
  FilterReadImages(std::shared_ptr<InputFilter> upstream, std::unique_ptr<ReplayVideoSetup> setup,
                   std::shared_ptr<std::vector<int>> cameras,
                   const CommandLineParameters &parameters, bool frameSetInput,
                   std::shared_ptr<replay::UnreadFrameLog> unread)
      : upstream_(std::move(upstream)),
        setup_(std::move(setup)),
        cameras_(std::move(cameras)),
        unread_(std::move(unread)),
        readImages_(!parameters.parameters.odometry.replayWithoutImages),
        rotations_(parameters.parameters.tracker.imageRotation),
        frameSetInput_(frameSetInput),
        repeats_(parameters.parameters.odometry.replayRepeatCount != 1),
        // The replay checks frame numbers downstream in just this case.
        orderCheckedDownstream_(!repeats_ && !frameSetInput) {
    QUORVEX_ASSERT(setup_ && cameras_);
  }

  bool next(InputRecord &record) override {
    sayUnreadFrames();
    if (!upstream_->next(record)) return false;
    if (!record.frames) return true;
    if (!record.images) record.images.emplace();
    if (readImages_) {
      countMissingVideos(record);
      if (cameras_->empty()) {
        for (size_t i = 0; i < record.frames->size(); ++i) {
          cameras_->push_back(static_cast<int>(i));
        }
        noVideo_ = true;
      }
      if (!noVideo_) {
        if (placeFrame(record.frameNumber)) {
          readFrame(record);
        } else {
          record.dropFrame();
        }
        return true;
      }
    }
    fillResolutions(record);
    return true;
  }

 private:
  recorder::VideoInput &videoInput(int camera) {
    const auto it = setup_->videoInputs.find(camera);
    if (it == setup_->videoInputs.end() || !it->second) {
      throw std::out_of_range(
          util::formatMessage("Quorvex error: camera #%d has no video input.", camera));
    }
    return *it->second;
  }

  std::string videoPath(int camera) const {
    const auto it = setup_->videoPaths.find(camera);
    return it == setup_->videoPaths.end() ? std::string() : it->second;
  }

  // A frame that could not be read is said as the next record is asked for
  // (or the input ends): a caller that stops between records on a signal
  // (Ctrl-C, which reaches the whole process group and so ends the decoders
  // too) asks for none, and says only that it was interrupted.
  void sayUnreadFrames() {
    for (const std::string &warning : unreadWarnings_) util::logWarn("%s", warning.c_str());
    unreadWarnings_.clear();
  }

  // Frames data.jsonl lists with an image for a camera that has no video
  // are unread, as those a video cut short does not hold.
  void countMissingVideos(const InputRecord &record) {
    if (!unread_) return;
    const std::vector<InputRecord::Frame> &frames = *record.frames;
    for (const auto &missing : setup_->missingVideos) {
      const int c = missing.first;
      if (c < 0 || static_cast<size_t>(c) >= frames.size()) continue;
      const InputRecord::Frame &frame = frames[static_cast<size_t>(c)];
      // Without an image of its own (features only, a frame recorded
      // without its bitmap) it lost nothing.
      if (frame.missingBitmap || frame.colorFormat == 0) continue;
      unread_->add(c, missing.second, record.frameNumber, true);
    }
  }

  // The video's own frames against the size data.jsonl gives the camera's
  // frame: a video re-encoded at another size, or another recording's, is
  // named before its images reach the engine as another camera's mismatch.
  // Depth frames give the size of their colour image: not compared.
  void checkVideoSize(const InputRecord &record, const InputRecord::Frame &frame, int camera) {
    if (frame.hasDepth || frame.width <= 0 || frame.height <= 0) return;
    if (!sizeChecked_.insert(camera).second) return;
    const CameraVideoSize &s = size(camera);
    if (s.videoWidth <= 0 || s.videoHeight <= 0) return;
    if (s.videoWidth == frame.width && s.videoHeight == frame.height) return;
    util::throwUnboundedError(
        "The video of camera #%d (%s) is %dx%d, but data.jsonl line %zu gives %dx%d for the "
        "camera's frame: the video does not match the recording (re-encoded at another size?).",
        camera, videoPath(camera).c_str(), s.videoWidth, s.videoHeight, record.line, frame.width,
        frame.height);
  }

  const CameraVideoSize &size(int camera) const {
    const auto it = setup_->sizes.find(camera);
    if (it == setup_->sizes.end()) {
      throw std::out_of_range(
          util::formatMessage("Quorvex error: camera #%d has no video size.", camera));
    }
    return it->second;
  }

  // Frames pair with video frames by number: frame n of the recording is the
  // video frame n - (first frame number) - (frames of earlier numbers that
  // stored no image for that camera). A number above the last one goes ahead
  // (the videos skip the frames of numbers missing from the recording); a
  // repeated or lower number was passed already and loses only its own
  // frame. When the input repeats, a number at or below the first one starts
  // the next pass and the videos start over. False when the frame is not
  // read.
  bool placeFrame(int32_t number) {
    if (!placed_) {
      placed_ = true;
      firstNumber_ = lastNumber_ = number;
      return true;
    }
    if (number > lastNumber_) {
      lastNumber_ = number;
      return true;
    }
    if (repeats_ && number <= firstNumber_) {
      for (int camera : *cameras_) videoInput(camera).restart();
      withoutImage_.clear();
      firstNumber_ = lastNumber_ = number;
      return true;
    }
    if (!orderCheckedDownstream_) {
      util::logWarn("Frame number %d after %d repeats or goes back; the frame is skipped.", number,
                    lastNumber_);
    }
    return false;
  }

  int videoPosition(int32_t number, int camera) {
    const int64_t position =
        static_cast<int64_t>(number) - firstNumber_ - withoutImage_[camera];
    return static_cast<int>(std::min<int64_t>(position, INT32_MAX));
  }

  void readFrame(InputRecord &record) {
    std::vector<InputRecord::Frame> &frames = *record.frames;
    std::map<int, std::shared_ptr<util::Bitmap>> &images = *record.images;
    bool somethingRead = false, readFailure = false, featuresPresent = false;
    // A camera without an entry in this frame stored no image for it.
    for (int c : *cameras_) {
      if (c >= 0 && static_cast<size_t>(c) >= frames.size()) ++withoutImage_[c];
    }
    for (int c : *cameras_) {
      if (c < 0 || static_cast<size_t>(c) >= frames.size()) break;
      InputRecord::Frame &frame = frames[static_cast<size_t>(c)];
      recorder::VideoInput &input = videoInput(c);
      if (frame.missingBitmap) {
        ++withoutImage_[c];
        if (frameSetInput_) {
          images[c] = nullptr;
        } else {
          int format = 0;
          if (input.colorFormat(format)) {
            frame.colorFormat = format;
            const CameraVideoSize &s = size(c);
            images[c] = util::Bitmap::createZeroed(s.width, s.height,
                                                   static_cast<quorvex::ColorFormat>(format));
          }
        }
      } else {
        std::shared_ptr<util::Bitmap> image = input.getFrame(videoPosition(record.frameNumber, c));
        if (image && (image->getWidth() != 0 || image->getHeight() != 0)) {
          checkVideoSize(record, frame, c);
          somethingRead = true;
          int format = 0;
          if (input.colorFormat(format)) {
            frame.colorFormat = format;
          } else {
            util::logWarn("Failed to probe color format.");
          }
          images[c] = std::move(image);
        } else {
          if (warned_.insert(c).second) {
            unreadWarnings_.push_back(util::formatString(
                "Failed to read frame #%d of camera #%d. Likely video file ended before expected.",
                record.frameNumber, c));
          }
          if (unread_) unread_->add(c, videoPath(c), record.frameNumber);
          images[c] = nullptr;
          readFailure = true;
        }
      }
      const double scale = size(c).scale;
      if (scale != 1.0) {
        frame.focalLengthX *= scale;
        frame.focalLengthY *= scale;
        frame.principalPointX *= scale;
        frame.principalPointY *= scale;
      }
      const int turns =
          static_cast<size_t>(c) < rotations_.size() ? rotations_[static_cast<size_t>(c)] : 0;
      const auto image = images.find(c);
      if (turns > 0 && image != images.end() && image->second) {
        cv::Mat &mat = image->second->asOpenCvMat();
        tracker::rotateImageQuarterTurns(mat, mat, turns);
        if (turns % 2 == 1) std::swap(frame.width, frame.height);
      }
      if (!frame.features.empty() || !frame.orbFeatures.empty() || !frame.freakFeatures.empty()) {
        featuresPresent = true;
      }
    }
    if (record.shouldSkip || !(somethingRead || featuresPresent) ||
        (readFailure && !frameSetInput_)) {
      record.dropFrame();
    }
  }

  void fillResolutions(InputRecord &record) {
    std::vector<InputRecord::Frame> &frames = *record.frames;
    if (resolutions_.size() < cameras_->size()) {
      resolutions_.clear();
      for (int c : *cameras_) {
        const InputRecord::Frame *frame =
            c >= 0 && static_cast<size_t>(c) < frames.size() ? &frames[static_cast<size_t>(c)]
                                                              : nullptr;
        if (frame && frame->width > 0 && frame->height > 0) {
          resolutions_.emplace_back(frame->width, frame->height);
        } else if (setup_->videoInputs.count(c) && setup_->videoInputs.at(c)) {
          int width = 0, height = 0;
          setup_->videoInputs.at(c)->resolution(width, height);
          resolutions_.emplace_back(width, height);
        } else {
          util::throwError(
              "Could not determine video resolution for camera #%d. Is the video file missing?",
              c);
        }
      }
    }
    for (size_t i = 0; i < cameras_->size(); ++i) {
      const int c = (*cameras_)[i];
      if (c < 0 || static_cast<size_t>(c) >= frames.size()) continue;
      InputRecord::Frame &frame = frames[static_cast<size_t>(c)];
      frame.width = resolutions_[i].first;
      frame.height = resolutions_[i].second;
      if (noVideo_) frame.useFeatures = true;
    }
  }

  std::shared_ptr<InputFilter> upstream_;
  std::unique_ptr<ReplayVideoSetup> setup_;
  std::shared_ptr<std::vector<int>> cameras_;
  const std::shared_ptr<replay::UnreadFrameLog> unread_;
  std::set<int> sizeChecked_;
  std::vector<std::pair<int32_t, int32_t>> resolutions_;
  bool noVideo_ = false;
  const bool readImages_;
  const std::vector<int32_t> rotations_;
  const bool frameSetInput_;
  const bool repeats_;
  const bool orderCheckedDownstream_;
  bool placed_ = false;
  int32_t firstNumber_ = 0;
  int32_t lastNumber_ = 0;
  // Per camera: frames of the current pass that stored no image for it.
  std::map<int, int64_t> withoutImage_;
  std::set<int> warned_;
  // Said by the next call (see sayUnreadFrames).
  std::vector<std::string> unreadWarnings_;
};

// 8-bit single-channel in place; colour images are taken as blue-green-red.
void makeGray(util::Bitmap &bitmap) {
  cv::Mat &mat = bitmap.asOpenCvMat();
  if (mat.type() == CV_8UC1) return;
  cv::Mat gray;
  if (!tracker::convertToGray(mat, gray, quorvex::ColorFormat::BGR)) {
    util::throwError("Intensity matching: unsupported image type.");
  }
  mat = gray;
}

class FilterMatchIntensities : public InputFilter {
 public:
  FilterMatchIntensities(std::shared_ptr<InputFilter> upstream, IntensityMatching mode,
                         double strength)
      : upstream_(std::move(upstream)), mode_(mode), strength_(strength) {}

  bool next(InputRecord &record) override {
    if (!upstream_->next(record)) return false;
    if (!record.frames || !record.images) return true;
    std::map<int, std::shared_ptr<util::Bitmap>> &images = *record.images;
    if (mode_ == IntensityMatching::TEMPORAL) {
      const auto it = images.find(0);
      if (it == images.end()) {
        throw std::out_of_range("Quorvex error: intensity matching needs the image of camera 0.");
      }
      if (!it->second) return true;
      makeGray(*it->second);
      cv::Mat &image = it->second->asOpenCvMat();
      if (reference_.empty()) image.copyTo(reference_);
      tracker::matchImageIntensities(reference_, image, strength_);
      if (!record.frames->empty()) (*record.frames)[0].colorFormat = 1;
      image.copyTo(reference_);
    } else {
      if (images.size() != 2 || !images.count(0) || !images.count(1) || !images[0] ||
          !images[1]) {
        return true;
      }
      makeGray(*images[0]);
      makeGray(*images[1]);
      tracker::matchImageIntensities(images[0]->asOpenCvMat(), images[1]->asOpenCvMat(), 1.0);
      for (size_t i = 0; i < 2 && i < record.frames->size(); ++i) {
        (*record.frames)[i].colorFormat = 1;
      }
    }
    return true;
  }

 private:
  std::shared_ptr<InputFilter> upstream_;
  const IntensityMatching mode_;
  const double strength_;
  cv::Mat reference_;
};

class FilterKeyframeBitmaps : public InputFilter {
 public:
  FilterKeyframeBitmaps(std::shared_ptr<InputFilter> upstream, int32_t interval)
      : upstream_(std::move(upstream)), interval_(interval) {
    QUORVEX_ASSERT(interval_ > 1);
  }

  bool next(InputRecord &record) override {
    if (!upstream_->next(record)) return false;
    if (!record.frames || !record.images) return true;
    if (counter_ % interval_ != 0) {
      for (auto &image : *record.images) image.second = nullptr;
      for (InputRecord::Frame &frame : *record.frames) {
        frame.colorFormat = 0;
        frame.missingBitmap = true;
      }
    }
    counter_ = (counter_ + 1) % interval_;
    return true;
  }

 private:
  std::shared_ptr<InputFilter> upstream_;
  const int32_t interval_;
  int32_t counter_ = 0;
};

}  // namespace

std::unique_ptr<InputFilter> createFilterReadImages(
    std::shared_ptr<InputFilter> upstream, std::unique_ptr<ReplayVideoSetup> videoSetup,
    std::shared_ptr<std::vector<int>> cameras, const CommandLineParameters &parameters,
    bool frameSetInput, std::shared_ptr<replay::UnreadFrameLog> unread) {
  return std::make_unique<FilterReadImages>(std::move(upstream), std::move(videoSetup),
                                            std::move(cameras), parameters, frameSetInput,
                                            std::move(unread));
}

std::unique_ptr<InputFilter> createFilterMatchIntensities(std::shared_ptr<InputFilter> upstream,
                                                          IntensityMatching mode,
                                                          double strength) {
  return std::make_unique<FilterMatchIntensities>(std::move(upstream), mode, strength);
}

std::unique_ptr<InputFilter> createFilterKeyframeBitmaps(std::shared_ptr<InputFilter> upstream,
                                                         int32_t interval) {
  return std::make_unique<FilterKeyframeBitmaps>(std::move(upstream), interval);
}

}  // namespace odometry
