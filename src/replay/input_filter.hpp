// The replay's input chain: a pull pipeline from the recording reader through
// input filters to the replay driver.
//
// The driver asks the last element (the head) for the next record; every
// filter first asks the element upstream of it and, when that returned false
// (end of input), returns false at once with the record untouched. Otherwise
// it applies its own rule and returns true, also when the rule emptied the
// record, or false to end the input early. Only the repeat filter goes on
// after its upstream ended: it restarts the source, the one element whose
// restart does anything.
//
// Elements are held by shared pointers and each keeps its upstream alive;
// `next` runs on one thread at a time (the replay thread or the stepping
// caller). The toggled filters' on/off state may be flipped from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "replay/input_record.hpp"

namespace odometry {

class InputFilter {
 public:
  // Fills or amends the record; false at the end of the input.
  virtual bool next(InputRecord &record) = 0;
  // Starts the element's input again from the beginning; only the source
  // does anything.
  virtual void restart() {}
  virtual ~InputFilter();
};

// The chain's source, the recording reader.
class InputI : public InputFilter {
 public:
  // The camera's video file or PNG frame folder (isFrameFolder set), or ""
  // when the recording has neither.
  virtual std::string videoInputPath(int cameraIndex, bool &isFrameFolder) const = 0;
  // The data log's path.
  virtual std::string getPath() const = 0;
  // Cameras 0, 1, ... that have a video input, counted up to the first
  // camera without one.
  virtual int videoInputCount() const = 0;
  // Estimates the recording's frame rate; fps is -1 unless true is returned.
  virtual bool scanFrames(double &fps) const = 0;
  // What the source skipped of its input so far, each kind with its count
  // and first line ("" for none): for a run that gave no output to name.
  virtual std::string skippedLines() const { return ""; }
};

// While on, records lose their GNSS-type inputs. Built off.
class InputFilterGnssPause : public InputFilter {
 public:
  // Inverts the on/off state and returns the new one.
  virtual bool toggle() = 0;
};

// While on, every image is darkened. Built off.
class InputFilterSimulatedOcclusion : public InputFilter {
 public:
  virtual bool toggle() = 0;
};

std::unique_ptr<InputFilterGnssPause> createInputFilterGnssPause(
    std::shared_ptr<InputFilter> upstream);
// Scales the intensities of every image by occlusionFactor while on.
std::unique_ptr<InputFilterSimulatedOcclusion> createInputFilterSimulatedOcclusion(
    std::shared_ptr<InputFilter> upstream, float occlusionFactor);

// Multiplies every pixel of every non-null image by factor, in place, rounded
// and saturated to the image's own pixel type.
void scaleImageIntensities(std::map<int, std::shared_ptr<util::Bitmap>> &images, float factor);

// The kinds of run-time toggled filters.
enum class InputFilterToggle { GNSS_PAUSE, SIMULATED_OCCLUSION, OTHER };

// The source and the current head of one replay's chain. Appending makes
// the new element the head; replacing the head releases nothing upstream.
// Toggling creates the filter of that kind on top of the head on its first
// use (so the first toggle switches it on) and only flips it afterwards.
// Pulling and toggling may happen on different threads.
class InputChain {
 public:
  explicit InputChain(std::shared_ptr<InputI> source, float occlusionFactor = 0.05f);

  const std::shared_ptr<InputI> &source() const { return source_; }
  std::shared_ptr<InputFilter> head() const;
  // Makes the filter, built on top of head(), the new head.
  void append(std::shared_ptr<InputFilter> filter);
  bool next(InputRecord &record);
  // The kind's new state; false for kinds that have no toggled filter.
  bool toggle(InputFilterToggle kind);

 private:
  std::shared_ptr<InputI> source_;
  float occlusionFactor_;
  mutable std::mutex mutex_;
  std::shared_ptr<InputFilter> head_;
  std::shared_ptr<InputFilterGnssPause> gnssPause_;
  std::shared_ptr<InputFilterSimulatedOcclusion> occlusion_;
};

}  // namespace odometry
