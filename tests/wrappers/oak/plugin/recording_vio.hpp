// A VIO double for the plug-in session: records every frame and IMU input
// (name, time, sizes, formats, image addresses and first bytes) and hands out
// outputs that a test queues. Thread-safe; each input returns at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/internal_api.hpp"

namespace quorvex_test {

// Frame inputs become RecordedFrame values: the static frame() fills the common fields, each input
// adds what it alone has, and add() counts the value, stores it and then runs the test's callback.
// Outputs go the other way, from queueOutput() through a first-in, first-out queue to getOutput().
// One mutex guards the stored inputs and the output queue, while the two input counters are atomic
// and can be read without it. Readers get copies, so a test can inspect them while another thread
// keeps feeding.
struct RecordedFrame {
  std::string input;
  double time = 0;
  // Stays 0 x 0 for addFrameSet, whose sizes are in the entries of frames.
  int width = 0, height = 0;
  // Depth size where the input has one.
  int depthWidth = 0, depthHeight = 0;
  // The three pointers are the caller's addresses, not copies of the pixels. Once the input has
  // returned, the buffer may be gone, so compare them with null or with each other but don't read
  // through them; imageHead exists for checking content.
  const std::uint8_t *image = nullptr;
  const std::uint8_t *image2 = nullptr;
  const std::uint8_t *depth = nullptr;
  // The first three bytes of image (zeros when it is null).
  std::uint8_t imageHead[3] = {0, 0, 0};
  quorvex::ColorFormat format = quorvex::ColorFormat::NONE;
  quorvex::ColorFormat depthFormat = quorvex::ColorFormat::NONE;
  double depthScale = 0;
  // Copied out of the caller's array, so it stays valid after the input has returned.
  std::vector<quorvex::MonocularFeature> features;
  std::vector<quorvex::InputFrame> frames;
};

// onFrame and record are plain members read without the lock, so set them before another thread
// starts feeding. Inputs with an empty body below are accepted and leave no trace, not even in the
// counters.
class RecordingVio : public api::PollingAPI {
 public:
  // Called inside each frame input (after it was recorded), e.g. to throw.
  std::function<void()> onFrame;
  // Off: inputs are only counted (the benchmark measures the session alone).
  bool record = true;
  // Raised before the frame is stored, so a reader that sees 1 here may still find frames() empty.
  // Wait on frames().size() when the content matters.
  std::atomic<size_t> frameInputs{0};
  std::atomic<size_t> accInputs{0};

  std::vector<RecordedFrame> frames() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
  }
  // Counts stored samples, so it stays 0 while record is off; accInputs still rises then.
  size_t accCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return accTimes.size();
  }
  std::vector<double> accelerometerTimes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return accTimes;
  }
  size_t gyroCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return gyros;
  }
  std::vector<std::pair<double, int>> triggers() const {
    std::lock_guard<std::mutex> lock(mutex);
    return triggerInputs;
  }
  // A null output is queued like any other: hasOutput() would then be true although getOutput()
  // returns null.
  void queueOutput(std::shared_ptr<const quorvex::VioOutput> output) {
    std::lock_guard<std::mutex> lock(mutex);
    outputs.push_back(std::move(output));
  }

  // The lock is released on return, so with several readers a true result does not promise that
  // the next getOutput() finds something.
  bool hasOutput() const override {
    std::lock_guard<std::mutex> lock(mutex);
    return !outputs.empty();
  }
  std::shared_ptr<const quorvex::VioOutput> getOutput() override {
    std::lock_guard<std::mutex> lock(mutex);
    // front() on an empty deque is undefined, so the empty case has to leave first.
    if (outputs.empty()) return nullptr;
    auto output = outputs.front();
    outputs.pop_front();
    return output;
  }
  // Does not block: with nothing queued it returns null at once, so a caller that needs an output
  // has to poll.
  std::shared_ptr<const quorvex::VioOutput> waitForOutput() override { return getOutput(); }

  void addAcc(double time, const quorvex::Vector3d &) override {
    // Counted before the record check, so the counter works with recording off, and that path
    // never takes the lock.
    ++accInputs;
    if (!record) return;
    std::lock_guard<std::mutex> lock(mutex);
    accTimes.push_back(time);
  }
  void addGyro(double, const quorvex::Vector3d &) override {
    if (!record) return;
    std::lock_guard<std::mutex> lock(mutex);
    ++gyros;
  }
  // Stored whatever record says, unlike the IMU and frame inputs.
  void addTrigger(double time, int tag) override {
    std::lock_guard<std::mutex> lock(mutex);
    triggerInputs.emplace_back(time, tag);
  }

  void addFrameMono(double time, int width, int height, const std::uint8_t *data,
                    quorvex::ColorFormat format, int) override {
    RecordedFrame f = frame("addFrameMono", time, width, height, data, format);
    add(std::move(f));
  }
  void addFrameStereo(double time, int width, int height, const std::uint8_t *left,
                      const std::uint8_t *right, quorvex::ColorFormat format, int) override {
    RecordedFrame f = frame("addFrameStereo", time, width, height, left, format);
    // Only the address of the right image is kept; imageHead comes from the left one.
    f.image2 = right;
    add(std::move(f));
  }
  void addFrameMonoWithFeatures(double time, int width, int height,
                                const quorvex::MonocularFeature *features, int count,
                                const std::uint8_t *image, quorvex::ColorFormat format,
                                int) override {
    RecordedFrame f = frame("addFrameMonoWithFeatures", time, width, height, image, format);
    // features must point to at least count elements; a count of 0 gives an empty list.
    f.features.assign(features, features + count);
    add(std::move(f));
  }
  void addFrameMonoDepthWithFeatures(double time, int width, int height,
                                     const quorvex::MonocularFeature *features, int count,
                                     const std::uint8_t *depth, quorvex::ColorFormat depthFormat,
                                     const std::uint8_t *image, const std::uint8_t *secondImage,
                                     quorvex::ColorFormat format, double depthScale,
                                     int) override {
    // depthWidth and depthHeight stay 0 here even when depth is set, because this input passes no
    // separate depth size.
    RecordedFrame f = frame("addFrameMonoDepthWithFeatures", time, width, height, image, format);
    f.features.assign(features, features + count);
    f.image2 = secondImage;
    f.depth = depth;
    f.depthFormat = depthFormat;
    f.depthScale = depthScale;
    add(std::move(f));
  }
  void addFrameUnalignedDepthWithFeatures(double time, int width, int height,
                                          const quorvex::MonocularFeature *features, int count,
                                          int depthWidth, int depthHeight,
                                          const std::uint8_t *depth,
                                          quorvex::ColorFormat depthFormat, double depthScale,
                                          const std::uint8_t *image, quorvex::ColorFormat format,
                                          int) override {
    RecordedFrame f =
        frame("addFrameUnalignedDepthWithFeatures", time, width, height, image, format);
    f.features.assign(features, features + count);
    f.depthWidth = depthWidth;
    f.depthHeight = depthHeight;
    f.depth = depth;
    f.depthFormat = depthFormat;
    f.depthScale = depthScale;
    add(std::move(f));
  }
  void addFrameRGBD(double time, int width, int height, const std::uint8_t *color,
                    const std::uint8_t *depth, quorvex::ColorFormat format,
                    quorvex::ColorFormat depthFormat, double depthScale, int) override {
    RecordedFrame f = frame("addFrameRGBD", time, width, height, color, format);
    f.depth = depth;
    f.depthFormat = depthFormat;
    f.depthScale = depthScale;
    add(std::move(f));
  }
  void addFrameSet(const quorvex::InputFrameSet *set) override {
    // A set has no single image, so size, address and format stay empty and only the time is taken
    // from it. set is dereferenced and must not be null.
    RecordedFrame f = frame("addFrameSet", set->time, 0, 0, nullptr, quorvex::ColorFormat::NONE);
    // Copies the half-open range: a frameCount of 2 stores entries 0 and 1.
    f.frames.assign(set->frames, set->frames + set->frameCount);
    add(std::move(f));
  }

  // Not used by the session.
  void setOutputCallback(const OutputCallback &) override {}
  std::unique_ptr<quorvex::Visualization> createVisualization(const std::string &) override {
    return nullptr;
  }
  void addBarometer(double, double, double) override {}
  void addMagnetometer(double, const quorvex::Vector3d &) override {}
  void addWorldMagneticField(double, const quorvex::Vector3d &) override {}
  void addAltitude(double, float) override {}
  void addHeading(double, float) override {}
  void addGlobalPose(const quorvex::InputGlobalPose &) override {}
  void addGlobalPose(double, const quorvex::WgsCoordinates &, const quorvex::Quaternion &,
                     const quorvex::Matrix3d &, double) override {}
  void addGnss(double, const quorvex::WgsCoordinates &, const quorvex::Matrix3d &) override {}
  void addAbsolutePose(const quorvex::Pose &, const quorvex::Matrix3d &, double) override {}
  void addVelocity(double, const quorvex::Vector3d &, const quorvex::Matrix3d &) override {}
  void addSpeed(double, double, double) override {}
  void addFrameCameraRaysTo3D(double, const std::vector<quorvex::CameraRayTo3DMatch> &,
                              int) override {}
  void addFrameCameraRaysToWgs(double, const std::vector<quorvex::CameraRayToWgsMatch> &,
                               int) override {}
  void addRecordingJsonString(const std::string &) override {}
  // A different overload from the recorded addFrameMono: a call that resolves to this one is
  // dropped without being counted.
  void addFrameMono(double, const quorvex::CameraParameters &, int, int, const std::uint8_t *,
                    quorvex::ColorFormat, int) override {}
  void addMonoFeatures(double, int, int, const quorvex::MonocularFeature *, int, int) override {}
  void addFrameStereoWithFeatures(double, int, int, const quorvex::StereoFeature *, int,
                                  const std::uint8_t *, const std::uint8_t *,
                                  quorvex::ColorFormat, int) override {}
  void addStereoFeatures(double, int, int, const quorvex::StereoFeature *, int, int) override {}
  void addFrameRGBD(double, int, int, int, int, const std::uint8_t *, const std::uint8_t *,
                    quorvex::ColorFormat, quorvex::ColorFormat, double, int) override {}
  void addFrameRGBDUnaligned(double, int, int, int, int, const std::uint8_t *,
                             const std::uint8_t *, quorvex::ColorFormat, quorvex::ColorFormat,
                             double, int) override {}

 private:
  // Static and free of shared state, so it runs before the lock is taken.
  static RecordedFrame frame(const char *input, double time, int width, int height,
                             const std::uint8_t *image, quorvex::ColorFormat format) {
    RecordedFrame f;
    f.input = input;
    f.time = time;
    f.width = width;
    f.height = height;
    f.image = image;
    f.format = format;
    // A non-null pointer with a zero size may have no bytes behind it, hence the size checks.
    // Otherwise three bytes are read whatever the format, so the buffer must hold at least that
    // many; data starting 1 2 3 4 gives {1, 2, 3}.
    if (image && width > 0 && height > 0) std::copy(image, image + 3, f.imageHead);
    return f;
  }
  void add(RecordedFrame f) {
    ++frameInputs;
    if (record) {
      // The inner block ends the lock before onFrame runs. std::mutex is not recursive, so a
      // callback that called frames() under the lock would deadlock.
      std::lock_guard<std::mutex> lock(mutex);
      recorded.push_back(std::move(f));
    }
    // Last on purpose: if the callback throws, the exception reaches whoever fed the frame, and
    // the frame is already counted and stored.
    if (onFrame) onFrame();
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex;
  std::vector<RecordedFrame> recorded;
  std::vector<double> accTimes;
  size_t gyros = 0;
  std::vector<std::pair<double, int>> triggerInputs;
  std::deque<std::shared_ptr<const quorvex::VioOutput>> outputs;
};

}  // namespace quorvex_test
