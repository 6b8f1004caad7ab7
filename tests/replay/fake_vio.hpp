// An engine double for the replay's dispatch: records the name and the key
// arguments of every call it receives.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/internal_api.hpp"
#include "tracker/image/frame.hpp"
#include "util/bitmap.hpp"

namespace replay_test {

// One flat record serves every kind of call, so a test can compare fields without knowing the
// argument types. Fields that a call does not supply keep their defaults, and -1 marks an unset
// tag, size or format.
struct VioCall {
  std::string name;
  double time = 0;
  int tag = -1;
  int width = -1, height = -1;
  int depthWidth = -1, depthHeight = -1;
  // Only the addresses of the images are kept, not their pixels. Tests can check that the right
  // buffer was passed on, but must not read through a pointer after its buffer is gone. Which
  // image is `first` depends on the call: colour for the RGBD calls, depth for the mono depth
  // calls with features.
  const std::uint8_t *first = nullptr;
  const std::uint8_t *second = nullptr;
  const std::uint8_t *third = nullptr;
  // The format of `first`, while `secondFormat` belongs to `second`. In the mono depth calls with
  // features this field therefore holds the depth format.
  int colorFormat = -1;
  int secondFormat = -1;
  // The meaning depends on the call: temperature for the barometer, variance for a global pose
  // given as fields, speed for `addSpeed`, and the depth scale for depth images.
  double value = 0;
  double secondValue = 0;
  int count = 0;
};

// Each `add...` call and `recordJson` append one entry to `calls`, by way of `add` and, for images
// and features, `frame`. The output side is inert: callbacks are dropped and no output is ever
// reported.
class FakeVio : public api::InternalAPI {
 public:
  // Holds the calls in the order they arrived. Nothing in the class clears it, so entries add up
  // over the life of the object.
  std::vector<VioCall> calls;

  // Gives just the names in call order, so a whole dispatch sequence can be compared in one
  // expectation.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const VioCall &c : calls) out.push_back(c.name);
    return out;
  }

  // The callback is not stored, so code that waits for it to run would wait in vain.
  void setOutputCallback(const OutputCallback &) override {}
  std::unique_ptr<quorvex::Visualization> createVisualization(const std::string &) override {
    return nullptr;
  }
  bool hasOutput() const override { return false; }
  std::shared_ptr<const quorvex::VioOutput> getOutput() override { return nullptr; }
  std::shared_ptr<const quorvex::VioOutput> waitForOutput() override { return nullptr; }
  void connectDebugAPI(odometry::DebugAPI &) override {}
  void setFrameCallback(const FrameCallback &) override {}
  void setVisualizationEnabled(bool) override {}
  // The return type is a reference, so there is no null to hand back; a call to this throws.
  api::VisualizationHelper &visualizationHelper() override { throw std::logic_error("unused"); }

  // For most sensor inputs only the name and time are kept; the measured values are dropped.
  void addAcc(double t, const quorvex::Vector3d &) override { add("addAcc", t); }
  void addGyro(double t, const quorvex::Vector3d &) override { add("addGyro", t); }
  // Of the two readings only the temperature is kept, in `value`.
  void addBarometer(double t, double, double temperature) override {
    add("addBarometer", t).value = temperature;
  }
  void addMagnetometer(double t, const quorvex::Vector3d &) override { add("addMagnetometer", t); }
  void addWorldMagneticField(double t, const quorvex::Vector3d &) override {
    add("addWorldMagneticField", t);
  }
  void addAltitude(double t, float) override { add("addAltitude", t); }
  void addHeading(double t, float) override { add("addHeading", t); }
  // The suffixes `(input)` and `(fields)` tell the two overloads apart, which share one method
  // name.
  void addGlobalPose(const quorvex::InputGlobalPose &pose) override {
    add("addGlobalPose(input)", pose.time);
  }
  void addGlobalPose(double t, const quorvex::WgsCoordinates &, const quorvex::Quaternion &,
                     const quorvex::Matrix3d &, double variance) override {
    add("addGlobalPose(fields)", t).value = variance;
  }
  void addGnss(double t, const quorvex::WgsCoordinates &, const quorvex::Matrix3d &) override {
    add("addGnss", t);
  }
  // The time is taken from inside the pose, as this call has no time argument of its own.
  void addAbsolutePose(const quorvex::Pose &pose, const quorvex::Matrix3d &, double) override {
    add("addAbsolutePose", pose.time);
  }
  void addVelocity(double t, const quorvex::Vector3d &, const quorvex::Matrix3d &) override {
    add("addVelocity", t);
  }
  void addSpeed(double t, double speed, double variance) override {
    // The reference points into `calls` and is valid only until the next entry is added, so the
    // fields are filled in at once.
    VioCall &c = add("addSpeed", t);
    c.value = speed;
    c.secondValue = variance;
  }
  void addTrigger(double t, int tag) override { add("addTrigger", t).tag = tag; }
  void addFrameCameraRaysTo3D(double t, const std::vector<quorvex::CameraRayTo3DMatch> &,
                              int) override {
    add("addFrameCameraRaysTo3D", t);
  }
  void addFrameCameraRaysToWgs(double t, const std::vector<quorvex::CameraRayToWgsMatch> &,
                               int) override {
    add("addFrameCameraRaysToWgs", t);
  }
  // There is no timestamp in this call, so the time is recorded as 0, as it is for the lidar
  // sample and `recordJson`. The text itself is not kept.
  void addRecordingJsonString(const std::string &) override { add("addRecordingJsonString", 0); }
  void addLidarSample(const util::LidarSample &) override { add("addLidarSample", 0); }
  void recordJson(const nlohmann::json &) override { add("recordJson", 0); }

  void addFrameMono(double t, int w, int h, const std::uint8_t *data, quorvex::ColorFormat f,
                    int tag) override {
    frame("addFrameMono", t, w, h, tag, data, f);
  }
  // Recorded under its own name so that a test can see that camera parameters were passed; their
  // values are not kept.
  void addFrameMono(double t, const quorvex::CameraParameters &, int w, int h,
                    const std::uint8_t *data, quorvex::ColorFormat f, int tag) override {
    frame("addFrameMono(camera)", t, w, h, tag, data, f);
  }
  void addFrameStereo(double t, int w, int h, const std::uint8_t *left, const std::uint8_t *right,
                      quorvex::ColorFormat f, int tag) override {
    // Both images share one format, which goes to `colorFormat`; `secondFormat` stays at -1.
    frame("addFrameStereo", t, w, h, tag, left, f).second = right;
  }
  void addMonoFeatures(double t, int w, int h, const quorvex::MonocularFeature *, int count,
                       int tag) override {
    // No image comes with this call, so `first` is null and the format is `NONE`. The number of
    // features goes to `count`, but the features themselves are not stored.
    frame("addMonoFeatures", t, w, h, tag, nullptr, quorvex::ColorFormat::NONE).count = count;
  }
  void addFrameMonoWithFeatures(double t, int w, int h, const quorvex::MonocularFeature *,
                                int count, const std::uint8_t *image, quorvex::ColorFormat f,
                                int tag) override {
    frame("addFrameMonoWithFeatures", t, w, h, tag, image, f).count = count;
  }
  void addFrameMonoDepthWithFeatures(double t, int w, int h, const quorvex::MonocularFeature *,
                                     int, const std::uint8_t *depth,
                                     quorvex::ColorFormat depthFormat, const std::uint8_t *image,
                                     const std::uint8_t *secondImage, quorvex::ColorFormat f,
                                     double depthScale, int tag) override {
    // Depth goes in as the main image here, so `first` and `colorFormat` describe the depth map,
    // and the camera images follow in `second` and `third`. The feature count is not recorded and
    // `count` stays 0.
    VioCall &c = frame("addFrameMonoDepthWithFeatures", t, w, h, tag, depth, depthFormat);
    c.second = image;
    c.third = secondImage;
    c.secondFormat = static_cast<int>(f);
    c.value = depthScale;
  }
  void addFrameUnalignedDepthWithFeatures(double t, int w, int h,
                                          const quorvex::MonocularFeature *, int, int dw, int dh,
                                          const std::uint8_t *depth,
                                          quorvex::ColorFormat depthFormat, double depthScale,
                                          const std::uint8_t *image, quorvex::ColorFormat f,
                                          int tag) override {
    // `width` and `height` are the general frame size, and the depth map's own size is kept beside
    // them. As in the aligned variant, depth is `first` and the camera image is `second`.
    VioCall &c = frame("addFrameUnalignedDepthWithFeatures", t, w, h, tag, depth, depthFormat);
    c.depthWidth = dw;
    c.depthHeight = dh;
    c.second = image;
    c.secondFormat = static_cast<int>(f);
    c.value = depthScale;
  }
  void addFrameStereoWithFeatures(double t, int w, int h, const quorvex::StereoFeature *, int,
                                  const std::uint8_t *left, const std::uint8_t *,
                                  quorvex::ColorFormat f, int tag) override {
    // Only the left image is recorded; `second` stays null and `count` stays 0.
    frame("addFrameStereoWithFeatures", t, w, h, tag, left, f);
  }
  void addStereoFeatures(double t, int w, int h, const quorvex::StereoFeature *, int,
                         int tag) override {
    frame("addStereoFeatures", t, w, h, tag, nullptr, quorvex::ColorFormat::NONE);
  }
  void addFrameRGBD(double t, int w, int h, int dw, int dh, const std::uint8_t *color,
                    const std::uint8_t *depth, quorvex::ColorFormat f, quorvex::ColorFormat df,
                    double depthScale, int tag) override {
    colourAndDepth("addFrameRGBD", t, w, h, dw, dh, color, depth, f, df, depthScale, tag);
  }
  void addFrameRGBD(double t, int w, int h, const std::uint8_t *color, const std::uint8_t *depth,
                    quorvex::ColorFormat f, quorvex::ColorFormat df, double depthScale,
                    int tag) override {
    // Forwards to the longer overload with the colour size as the depth size, so the call leaves
    // one entry, not two. A 640 by 480 call is recorded with a depth size of 640 by 480 under the
    // same name.
    addFrameRGBD(t, w, h, w, h, color, depth, f, df, depthScale, tag);
  }
  void addFrameRGBDUnaligned(double t, int w, int h, int dw, int dh, const std::uint8_t *color,
                             const std::uint8_t *depth, quorvex::ColorFormat f,
                             quorvex::ColorFormat df, double depthScale, int tag) override {
    colourAndDepth("addFrameRGBDUnaligned", t, w, h, dw, dh, color, depth, f, df, depthScale,
                   tag);
  }
  void addFrameSet(const quorvex::InputFrameSet *set) override {
    // `set` must not be null. The set's number is stored as the tag.
    VioCall &c = add("addFrameSet", set->time);
    c.tag = set->number;
    c.count = set->frameCount;
    // Only the first frame of the set is described. An empty set has no `frames[0]` to read, so
    // its size stays at -1 and `first` stays null.
    if (set->frameCount > 0) {
      c.first = set->frames[0].data;
      c.width = set->frames[0].width;
      c.height = set->frames[0].height;
    }
  }
  void addFrameSetUnrecorded(const tracker::FrameSet &set) override {
    VioCall &c = add("addFrameSetUnrecorded", set.time);
    c.tag = set.number;
    c.count = static_cast<int>(set.frames.size());
    if (!set.frames.empty()) {
      c.width = set.frames[0]->width;
      c.height = set.frames[0]->height;
      // A frame may come without a bitmap; its size is still recorded and `first` is null. The
      // frame pointer itself must not be null.
      c.first = set.frames[0]->bitmap ? set.frames[0]->bitmap->getData() : nullptr;
    }
  }
  // Leaves no entry in either overload, so `names` does not show these calls, unlike `recordJson`.
  void recordFrames(double, double, const quorvex::CameraParameters &,
                    const quorvex::CameraParameters &, quorvex::ColorFormat, int,
                    const util::Bitmap *, const util::Bitmap *) override {}
  void recordFrames(double, double, double, double, quorvex::ColorFormat, int,
                    const util::Bitmap *, const util::Bitmap *) override {}

 private:
  // Shared by the aligned and unaligned RGBD calls, which differ only in the recorded name. Colour
  // is `first` and depth is `second`, the reverse of the mono depth calls with features.
  void colourAndDepth(const char *name, double t, int w, int h, int dw, int dh,
                      const std::uint8_t *color, const std::uint8_t *depth, quorvex::ColorFormat f,
                      quorvex::ColorFormat df, double depthScale, int tag) {
    VioCall &c = frame(name, t, w, h, tag, color, f);
    c.depthWidth = dw;
    c.depthHeight = dh;
    c.second = depth;
    c.secondFormat = static_cast<int>(df);
    c.value = depthScale;
  }
  // Every entry is created here. The returned reference lets the caller add fields, but the next
  // call may move the vector's storage and leave it dangling, so it must not be held on to.
  VioCall &add(const char *name, double time) {
    calls.emplace_back();
    calls.back().name = name;
    calls.back().time = time;
    return calls.back();
  }
  // Fills in what image and feature calls have in common and returns the entry, so that callers
  // can add a second image, a count or depth fields.
  VioCall &frame(const char *name, double t, int w, int h, int tag, const std::uint8_t *data,
                 quorvex::ColorFormat f) {
    VioCall &c = add(name, t);
    c.width = w;
    c.height = h;
    c.tag = tag;
    c.first = data;
    c.colorFormat = static_cast<int>(f);
    return c;
  }
};

}  // namespace replay_test
