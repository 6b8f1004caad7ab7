/*
 * Judges whether a frame set brings new images by comparing it, camera by camera, with remembered
 * earlier images. Sets with tracker images and sets with listed tracking-camera frames take
 * separate comparison paths, but both fill one change flag per camera. Those flags then drive
 * rejection, the keep-alive and the cutting of stale cameras. Empty flags mean that nothing was
 * compared, and the set passes.
 */
#include "odometry/fusion/duplicate_frame_check.hpp"

#include <algorithm>
#include <vector>

#include "odometry/state/ekf_state_index.hpp"
#include "odometry/tracking/tracker_control.hpp"
#include "parameters/parameters.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/image.hpp"
#include "tracker/image/image_helpers.hpp"
#include "tracker/image/image_pyramid.hpp"

namespace odometry {

namespace {

class DuplicateFrameCheckImplementation : public DuplicateFrameCheck {
 public:
  explicit DuplicateFrameCheckImplementation(const Parameters &parameters)
      : parameters_(parameters),
        pyramidFactory_(tracker::ImagePyramid::Factory::create(parameters.tracker)) {}

  bool acceptFrameSet(const std::shared_ptr<tracker::FrameSet> &frameSet, EKFStateIndex &store,
                      TrackerControl &trackerControl) override {
    tracker::FrameSet &current = *frameSet;
    changed_.clear();
    bool listed = false;
    if (!previousFrameSet_ || !current.images[0]) {
      // Pre-tracked and descriptor frame sets have no images to compare.
      if (current.hasFeatureFrame() || current.usesExtraList()) return true;
      if (previousFrameSet_ && current.hasTrackingCameraFrame()) {
        listed = true;
        if (!compareListedFrames(current)) return true;
      }
    } else {
      compareSharedImages(current);
    }
    // Stored before the verdict, so a rejected set also becomes the one whose images the next set
    // is compared with.
    previousFrameSet_ = frameSet;
    if (changed_.empty()) return true;

    const double t = current.time;
    // A camera that appears later starts as changed now.
    if (lastChangeTime_.size() < changed_.size()) lastChangeTime_.resize(changed_.size(), t);
    const bool any = std::find(changed_.begin(), changed_.end(), true) != changed_.end();
    if (!any) {
      const double keepAlive = parameters_.tracker.duplicateFrameMaxSkip;
      // With a limit of 1 s and the last acceptance at 10.0, an unchanged set at 10.5 is rejected
      // and one at 11.2 goes on.
      if (!(keepAlive > 0 && t - lastAcceptedTime_ > keepAlive)) return false;
      // A keep-alive set counts all cameras as changed. Otherwise the loop below could cut every
      // camera out of the very set that was let through.
      std::fill(changed_.begin(), changed_.end(), true);
    }

    const double staleInterval = parameters_.tracker.unchangedCameraTimeout;
    // A negative interval turns cutting off. With 0.5 s, a camera last changed at 10.0 stays in a
    // set at 10.4 and is cut at 10.6, then again in each later accepted set until it changes.
    if (staleInterval >= 0) {
      for (size_t i = 0; i < changed_.size(); ++i) {
        if (changed_[i]) {
          lastChangeTime_[i] = t;
        } else if (t - lastChangeTime_[i] > staleInterval) {
          cutCamera(current, i, listed, store, trackerControl);
        }
      }
    }
    listedFrames_.clear();
    lastAcceptedTime_ = t;
    return true;
  }

 private:
  // One entry per image slot the previous set had; a slot missing now counts
  // as changed.
  void compareSharedImages(const tracker::FrameSet &current) {
    const tracker::FrameSet &previous = *previousFrameSet_;
    changed_.assign(previous.images[1] ? 2 : 1, true);
    for (size_t slot = 0; slot < changed_.size(); ++slot) {
      if (previous.images[slot] && current.images[slot]) {
        changed_[slot] = current.images[slot]->differsFrom(*previous.images[slot]);
      }
    }
  }

  // False when the camera count changed: the stored pyramids are only
  // resized and nothing is compared.
  bool compareListedFrames(const tracker::FrameSet &current) {
    const ParametersTracker &p = parameters_.tracker;
    dropFrames_ = p.allowPartialFrameSets;
    current.getTrackingCameraFrames(listedFrames_);
    if (previousPyramids_.size() != listedFrames_.size()) {
      previousPyramids_.resize(listedFrames_.size());
      listedFrames_.clear();
      return false;
    }
    changed_.assign(listedFrames_.size(), true);
    for (size_t i = 0; i < listedFrames_.size(); ++i) {
      const tracker::Frame *frame = listedFrames_[i];
      // A missing frame or bitmap leaves the flag at true and keeps the stored pyramid for the
      // camera's next image.
      if (!frame || !frame->bitmap) continue;
      frame->ensurePyramid(*pyramidFactory_);
      if (previousPyramids_[i]) {
        changed_[i] = tracker::differsFromPrevious(
            previousPyramids_[i]->images(), frame->pyramid->images(), p.duplicateFrameDifference,
            p.flatFrameMinGradient, p.flatFramesAreDuplicates);
      }
      // The reference moves only on a change. Slow drift therefore adds up against the last
      // differing frame until it counts, where replacing the pyramid on each call would hide it.
      if (changed_[i]) previousPyramids_[i] = frame->pyramid;
    }
    return true;
  }

  // Drop mode empties the camera's frame when this call compared the listed
  // frames; otherwise the camera's observations go.
  void cutCamera(tracker::FrameSet &current, size_t i, bool listed, EKFStateIndex &store,
                 TrackerControl &trackerControl) {
    // dropFrames_ and listedFrames_ are filled only by compareListedFrames, hence the extra check
    // of `listed`.
    if (dropFrames_ && listed) {
      // The listed pointers are const, so the frame to empty is found among the set's own frames
      // by address.
      for (const std::unique_ptr<tracker::Frame> &frame : current.frames) {
        if (frame.get() == listedFrames_[i]) {
          frame->reset();
          break;
        }
      }
      return;
    }
    store.removeCameraObservations(static_cast<int>(i));
    trackerControl.resetStationarity();
  }

  const Parameters &parameters_;
  std::shared_ptr<tracker::FrameSet> previousFrameSet_;
  std::vector<std::shared_ptr<tracker::ImagePyramid>> previousPyramids_;
  std::unique_ptr<tracker::ImagePyramid::Factory> pyramidFactory_;
  double lastAcceptedTime_ = 0.0;
  bool dropFrames_ = false;
  std::vector<bool> changed_;
  std::vector<double> lastChangeTime_;
  std::vector<const tracker::Frame *> listedFrames_;
};

}  // namespace

DuplicateFrameCheck::~DuplicateFrameCheck() = default;

std::unique_ptr<DuplicateFrameCheck> DuplicateFrameCheck::create(const Parameters &parameters) {
  return std::make_unique<DuplicateFrameCheckImplementation>(parameters);
}

}  // namespace odometry
