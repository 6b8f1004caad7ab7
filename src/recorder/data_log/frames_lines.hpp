// The frames lines of the data log: one line per recorded frame, frame set
// or depth group, {"frames": [entries], "number", "time"}, with one entry per
// camera image, and the FREAK descriptor files of frame sets.
//
// Entries are built in two templates that live as long as the log, the
// camera entry and the depth entry: a member that a line does not set keeps
// the value the previous entry of the same template had. "number" counts the
// frames lines from 0; some entries also carry a per-camera number.
// Used by the recorder's writer thread only. A colour format without a name
// raises before the line is written and uses no number.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvex/bitmap.hpp"
#include "quorvex/types.hpp"
#include "recorder/data_log/line_sink.hpp"
#include "recorder/intrinsics.hpp"
#include "recorder/write_failure.hpp"

namespace recorder {

// Size of one FREAK record of a descriptor file: 64 descriptor bytes, x and
// y (float), the key point's value (float), then one byte each of its two
// further fields.
constexpr size_t FREAK_RECORD_BYTES = 78;

// What a frames line needs of one frame of a frame set.
struct FrameSetFrame {
  int width = 0;
  int height = 0;
  bool hasDepth = false;
  float depthScale = 1.0f;
  float exposureTimeSeconds = 0;
  float gain = 0;
  // No image in the video: absent, or refused by the video recorder.
  bool missing = false;
  std::vector<quorvex::MonocularFeature> features;
  // FREAK_RECORD_BYTES per key point; empty when the frame has none.
  std::vector<uint8_t> freakRecords;
};

class FramesLines {
 public:
  // Descriptor files go below `folder`, the recording folder.
  FramesLines(LineSink &sink, std::string folder);

  // Camera 0. `stored` is the image's format, NONE when the image is not in
  // the video. Without `features` the entry's features are left as they are.
  void mono(double t, int width, int height, const std::optional<Intrinsics> &intrinsics,
            quorvex::ColorFormat stored, const std::vector<quorvex::MonocularFeature> *features);
  // Cameras 0 and 1 without images.
  void stereoFeatures(double t, int width, int height,
                      const std::vector<quorvex::StereoFeature> &features);
  // Cameras 0 and 1 with per-camera numbers.
  void stereo(double t, int width, int height, const std::optional<Intrinsics> &left,
              const std::optional<Intrinsics> &right, quorvex::ColorFormat leftStored,
              quorvex::ColorFormat rightStored);
  // A depth entry (cameras[0]) and, when the image format is not NONE, the
  // left and right camera entries. `stored` in camera order.
  void stereoDepth(double t, int width, int height,
                   const std::vector<quorvex::MonocularFeature> &features, bool hasDepth,
                   quorvex::ColorFormat depthFormat, quorvex::ColorFormat imageFormat,
                   double depthScale, const std::array<int, 3> &cameras,
                   const std::array<bool, 3> &stored);
  // A depth entry of its own size (camera 0) and the image as camera 1.
  // `stored`: depth, image.
  void unalignedDepth(double t, int width, int height,
                      const std::vector<quorvex::MonocularFeature> &features, int depthWidth,
                      int depthHeight, bool hasDepth, quorvex::ColorFormat depthFormat,
                      double depthScale, quorvex::ColorFormat imageFormat,
                      const std::array<bool, 2> &stored);
  // Colour as camera 0, depth as camera 1.
  void rgbd(double t, int width, int height, int depthWidth, int depthHeight,
            quorvex::ColorFormat colorFormat, quorvex::ColorFormat depthFormat, double depthScale,
            bool aligned, bool colorStored, bool depthStored);
  // One camera entry per frame, frame i as camera i.
  void frameSet(double t, const std::vector<FrameSetFrame> &frames);

  // The "number" of the next frames line.
  int32_t nextNumber() const { return counter_; }
  // The first descriptor file that could not be written, with the system's
  // reason; may be asked from any thread.
  std::optional<WriteFailure> descriptorFailure() const { return descriptorFailure_.get(); }

 private:
  void begin(double t);
  void finish();
  int takeNumber(int camera);
  void cameraEntry(int camera, int width, int height, const Intrinsics *intrinsics,
                   quorvex::ColorFormat stored,
                   const std::vector<quorvex::MonocularFeature> *monoFeatures,
                   const std::vector<quorvex::StereoFeature> *stereoFeatures);
  void append(const nlohmann::json &entry);
  void writeDescriptors(size_t position, const std::vector<uint8_t> &records);

  LineSink &sink_;
  const std::string folder_;
  nlohmann::json line_;
  nlohmann::json cameraEntry_;
  nlohmann::json depthEntry_;
  nlohmann::json cameraParameters_;
  int32_t counter_ = 0;
  std::map<int, int32_t> perCamera_;
  FirstWriteFailure descriptorFailure_;
};

}  // namespace recorder
