/*
 * Produces undistorted or stereo-rectified copies of a frame set's camera images and appends them
 * as extra frames behind the source frames. The constructor studies one sample set, picks at most
 * two images without depth and prepares an undistorter for each. rectify then repeats that fixed
 * plan on later sets, which must therefore have the same frame layout. Colour results are also
 * converted to grey for tracking, using bitmaps from a pool.
 */
#include "tracker/image/frame_rectifier.hpp"

#include <utility>

#include "parameters/parameters.hpp"
#include "tracker/camera/stereo_rectifier.hpp"
#include "tracker/camera/undistorter.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/image_helpers.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

// The caller passes the index of a frame known to have a bitmap; only the camera is checked here.
const Frame &frameWithCamera(const FrameSet &frameSet, int index) {
  const Frame &frame = *frameSet.frames.at(static_cast<std::size_t>(index));
  if (!frame.camera) util::throwError("Frame rectifier: frame %d has no camera.", index);
  return frame;
}

class FrameRectifierImpl final : public FrameRectifier {
 public:
  FrameRectifierImpl(const FrameSet &frameSet, const std::vector<std::uint64_t> &cameraList,
                     const std::vector<Eigen::Matrix4d> &imuToCameraList,
                     const odometry::Parameters &parameters)
      : parameters_(parameters), cameraList_(cameraList), imuToCameraList_(imuToCameraList) {
    for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
      const Frame &frame = *frameSet.frames[i];
      // Depth frames and frames without pixels are passed over, so candidates_ holds positions in
      // the set. With colour, depth, colour it becomes {0, 2}, which gives the pair {0, 2};
      // candidates after the second are not used.
      if (frame.bitmap && !frame.hasDepth) candidates_.push_back(static_cast<int>(i));
    }
    if (candidates_.size() == 1) {
      pairs_.push_back({candidates_[0], -1});
    } else if (candidates_.size() >= 2) {
      pairs_.push_back({candidates_[0], candidates_[1]});
    }
    // Both counts start at the sample's size, and addUndistorter then raises frameCount_ alone.
    // With 3 source frames and two undistorters the outputs take slots 3 and 4, and frameCount_
    // ends at 5.
    sourceFrameCount_ = frameCount_ = frameSet.frames.size();
    if (pairs_.empty()) return;

    const int c0 = pairs_[0].first;
    const int c1 = pairs_[0].second;
    const Frame &first = frameWithCamera(frameSet, c0);
    const int width = first.bitmap->getWidth();
    const int height = first.bitmap->getHeight();
    if (c1 >= 0) {
      const Frame &second = frameWithCamera(frameSet, c1);
      const std::vector<Eigen::Matrix4d> pair = {imuToCamera(c0), imuToCamera(c1)};
      const auto rectifier =
          StereoRectifier::create(width, height, first.camera->definition(),
                                  second.camera->definition(), pair, parameters_);
      stereoTransform_ = rectifier->disparityToDepth();
      // The undistorters are stored in the order of the rectified cameras, and rectify pairs them
      // with the first and second source frame in that same order. Both use the first image's
      // size.
      for (const auto &camera : rectifier->rectifiedCameras()) {
        addUndistorter(Undistorter::createForCamera(width, height, camera, parameters_.tracker));
      }
    } else {
      addUndistorter(Undistorter::create(width, height,
                                         static_cast<float>(first.camera->meanFocalLength()),
                                         parameters_.tracker, false));
    }
  }

  void rectify(FrameSet &frameSet) final {
    // Growing happens before any frame reference is taken. It also guarantees that the unchecked
    // access to frames[output] below stays in range.
    if (frameSet.frames.size() < frameCount_) frameSet.resize(frameCount_);
    std::size_t output = sourceFrameCount_;
    std::size_t u = 0;
    for (const auto &pair : pairs_) {
      const bool stereo = pair.second >= 0;
      for (int k = 0; k < 2; ++k) {
        const int d = k == 0 ? pair.first : pair.second;
        if (d < 0) continue;
        Frame &source = *frameSet.frames.at(static_cast<std::size_t>(d));
        Undistorter *undistorter = undistorters_[u].get();
        // The counter moves on even for a null undistorter, because addUndistorter stores a slot
        // for that case too. A missing second frame has no slot and is skipped before this point.
        ++u;
        if (!undistorter) {
          // Without an undistorter the source frame itself serves as the result, so it receives
          // the stereo transform and no output slot is used up.
          if (stereo && k == 0) source.stereoTransform = stereoTransform_;
          continue;
        }
        // The colour copy is preferred when there is one, so that colour is carried through to the
        // result.
        const std::shared_ptr<util::Bitmap> &input =
            source.rectifiedBitmap ? source.rectifiedBitmap : source.bitmap;
        // A later set whose frame lacks what the first one had cannot fill
        // the appended frame that the configuration expects.
        if (!input) util::throwError("Frame rectifier: frame %d has no image.", d);
        if (!source.camera) util::throwError("Frame rectifier: frame %d has no camera.", d);
        const Undistorter::Result result = undistorter->undistort(*input, source.camera);

        Frame &out = *frameSet.frames[output];
        // Must come before the setters, whose values it would wipe. It leaves rectifiedBitmap
        // alone, so both branches below set that member explicitly.
        out.reset();
        out.setPresent(true);
        out.setPreferredForTracking(true);
        out.setCameraIndexHint(d);
        // A single-channel result can be tracked as it is. Otherwise the grey copy becomes the
        // tracked bitmap and the colour result is kept beside it.
        if (result.image->getChannelCount() < 2) {
          out.bitmap = result.image;
          out.rectifiedBitmap.reset();
        } else {
          out.bitmap = copyAsGrayFrame(*result.image);
          out.rectifiedBitmap = result.image;
        }
        out.camera = result.camera;
        out.setImuToCamera(imuToCamera(d));
        if (stereo && k == 0) out.stereoTransform = stereoTransform_;
        ++output;
      }
    }
  }

  std::shared_ptr<util::Bitmap> copyAsGrayFrame(const util::Bitmap &bitmap) final {
    const cv::Mat &source = bitmap.asOpenCvMat();
    const int channels = source.channels();
    // Two-channel images end up here from rectify as well, and they raise an error.
    if (channels != 1 && channels != 3 && channels != 4) {
      util::throwError("unsuppored number of channels %d", channels);
    }
    if (source.depth() != CV_8U) {
      util::throwError("Frame rectifier: grey copies need 8-bit images, got depth %d.",
                       source.depth());
    }
    // The pool is created on the first call, since the image size is not known earlier. The size
    // is captured by value, so the factory function does not depend on this object.
    if (!grayPool_) {
      grayWidth_ = source.cols;
      grayHeight_ = source.rows;
      const int w = grayWidth_, h = grayHeight_;
      grayPool_ = std::make_unique<util::Allocator<util::Bitmap>>(
          [w, h] { return util::Bitmap::create(w, h, 1, util::Bitmap::DataType::UINT8); },
          "Frame Rectifier copy as gray frame", 0);
    }
    // The pooled bitmaps have the first image's size.
    if (source.cols != grayWidth_ || source.rows != grayHeight_) {
      util::throwError("Frame rectifier: grey copies are %dx%d, got a %dx%d image.", grayWidth_,
                       grayHeight_, source.cols, source.rows);
    }
    std::shared_ptr<util::Bitmap> gray = grayPool_->next();
    // The colour format is passed along because the channel count alone does not tell the channel
    // order.
    convertToGray(source, gray->asOpenCvMat(), bitmap.getColorFormat());
    return gray;
  }

 private:
  // IMU-to-camera transform of the calibration camera at a frame position.
  const Eigen::Matrix4d &imuToCamera(int frameIndex) const {
    // Two lookups: frame position to calibration camera, then camera to transform. With
    // cameraList_ {2, 0}, frame 0 uses transform 2. An index outside either list raises
    // std::out_of_range.
    return imuToCameraList_.at(cameraList_.at(static_cast<std::size_t>(frameIndex)));
  }

  void addUndistorter(std::unique_ptr<Undistorter> undistorter) {
    // Only a real undistorter needs an output frame, but a null one is stored too, so that slots
    // stay aligned with the source frames.
    if (undistorter) ++frameCount_;
    undistorters_.push_back(std::move(undistorter));
  }

  // Held by reference, so the parameters must outlive the rectifier; the two lists below are
  // copies.
  const odometry::Parameters &parameters_;
  std::vector<std::pair<int, int>> pairs_;
  std::vector<std::uint64_t> cameraList_;
  std::vector<Eigen::Matrix4d> imuToCameraList_;
  Eigen::Matrix4d stereoTransform_ = Eigen::Matrix4d::Zero();
  std::vector<std::unique_ptr<Undistorter>> undistorters_;
  std::vector<int> candidates_;
  std::size_t sourceFrameCount_ = 0;
  std::size_t frameCount_ = 0;
  std::unique_ptr<util::Allocator<util::Bitmap>> grayPool_;
  int grayWidth_ = 0;
  int grayHeight_ = 0;
};

}  // namespace

FrameRectifier::~FrameRectifier() = default;

// The frame set serves only as the sample for the plan and is not kept.
std::unique_ptr<FrameRectifier> FrameRectifier::create(
    const FrameSet &frameSet, const std::vector<std::uint64_t> &cameraList,
    const std::vector<Eigen::Matrix4d> &imuToCameraList, const odometry::Parameters &parameters) {
  return std::make_unique<FrameRectifierImpl>(frameSet, cameraList, imuToCameraList, parameters);
}

}  // namespace tracker
