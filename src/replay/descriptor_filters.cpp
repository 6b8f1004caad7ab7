/*
 * Attaches descriptors to the camera entries of records pulled through a chain of input filters.
 * Each `next` first asks its upstream filter for a record, passes on the end of input, and then
 * rewrites the entries in place. The ORB filter computes features from the pixels, while the two
 * FREAK filters load files into a reused buffer and share one decoder that takes the record layout
 * as an argument. Their file counters advance once per record with frames and images, so these
 * filters have to see the recording from its start and in order.
 */
#include "replay/descriptor_filters.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "replay/recording_file.hpp"
#include "slam/descriptors/descriptors.hpp"
#include "slam/descriptors/key_frame_features.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"
#include "util/number_text.hpp"
#include "util/util.hpp"

namespace odometry {
namespace {

constexpr size_t FREAK_DESCRIPTOR_BYTES = 64;
constexpr size_t ORB_DESCRIPTOR_BYTES = 32;

// Field readers of the little-endian descriptor files, independent of the
// host's byte order and of any struct packing.
uint32_t readUint32Le(const unsigned char *p) {
  // Each byte is widened before its shift, since a byte promoted to a signed int could shift into
  // the sign bit. The bytes 00 00 80 3F give 0x3F800000, which readFloatLe returns as 1.0.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

float readFloatLe(const unsigned char *p) {
  const uint32_t bits = readUint32Le(p);
  float value;
  // Copies the bits, because reading them through a cast pointer would break the aliasing rules.
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// The FREAK record layouts by the names a recording's info.json gives them.
enum class FreakLayout { FLOATS_96 = 0, BYTES_78 = 1, DETECTOR_84 = 2 };

// A layout added to the enum needs its size here: with 0 the loop in decodeFreakRecords would not
// advance.
size_t freakRecordSize(FreakLayout layout) {
  switch (layout) {
    case FreakLayout::FLOATS_96:
      return 96;
    case FreakLayout::BYTES_78:
      return 78;
    case FreakLayout::DETECTOR_84:
      return 84;
  }
  return 0;
}

FreakLayout freakLayoutByName(const std::string &name) {
  // DETECTOR_84 has no name here, so an info.json cannot select it; FilterFreakDetector passes it
  // directly.
  static const std::map<std::string, FreakLayout> layouts = {{"64Bfffffii", FreakLayout::FLOATS_96},
                                                             {"64BfffBB", FreakLayout::BYTES_78}};
  const auto it = layouts.find(name);
  if (it == layouts.end()) {
    throw std::out_of_range(
        util::formatMessage("Quorvex error: Unknown FREAK binary layout `%s`.", name.c_str()));
  }
  return it->second;
}

// Decodes the records of one file (an incomplete last record is ignored).
// Records of the recorded layouts whose point is not finite warn and are
// skipped.
void decodeFreakRecords(const std::string &bytes, FreakLayout layout,
                        std::vector<FreakDescriptorFeature> &features) {
  const size_t size = freakRecordSize(layout);
  const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
  // With 96-byte records, a file of 200 bytes gives records at 0 and 96; the next would end at
  // 288, so the last 8 bytes are left.
  for (size_t offset = 0; offset + size <= bytes.size(); offset += size) {
    const unsigned char *record = data + offset;
    FreakDescriptorFeature feature;
    std::memcpy(feature.descriptor.data(), record, FREAK_DESCRIPTOR_BYTES);
    // The point and the value sit at the same offsets in all three layouts; the fields after them
    // differ.
    feature.x = readFloatLe(record + 64);
    feature.y = readFloatLe(record + 68);
    feature.value = readFloatLe(record + 72);
    switch (layout) {
      case FreakLayout::FLOATS_96:
        feature.size = readFloatLe(record + 76);
        break;
      case FreakLayout::BYTES_78:
        // The size is the record's last byte, read as unsigned, so it lies between 0 and 255.
        feature.size = static_cast<float>(record[77]);
        break;
      case FreakLayout::DETECTOR_84:
        feature.size = -1.0f;
        feature.extra = readFloatLe(record + 80);
        features.push_back(feature);
        // Continues the record loop, not the switch: detector records skip the finite check below
        // and keep the `extra` just read, which the code after the switch would set to -1.
        continue;
    }
    if (!std::isfinite(feature.x) || !std::isfinite(feature.y)) {
      util::logWarn("Non-finite point coordinates: [%s, %s].", util::numberText(feature.x).c_str(),
                    util::numberText(feature.y).c_str());
      continue;
    }
    feature.extra = -1.0f;
    features.push_back(feature);
  }
}

class FilterOrbDetector : public InputFilter {
 public:
  FilterOrbDetector(std::shared_ptr<InputFilter> upstream,
                    std::shared_ptr<const Parameters> parameters)
      : upstream_(std::move(upstream)),
        parameters_(std::move(parameters)),
        descriptors_(slam::createDescriptors(*parameters_)) {
    // Checked before any record is pulled, because `next` copies exactly 32 bytes from each
    // descriptor and a shorter one would be read past its end.
    const size_t length = descriptors_->properties().descriptorLength();
    if (length != ORB_DESCRIPTOR_BYTES) {
      util::throwError(
          "The ORB descriptor filter needs 32-byte descriptors; `descriptorType` gives %zu-byte "
          "ones.",
          length);
    }
  }

  bool next(InputRecord &r) override {
    if (!upstream_->next(r)) return false;
    if (!r.frames || !r.images) return true;
    for (size_t i = 0; i < r.frames->size(); ++i) {
      const std::shared_ptr<util::Bitmap> &image = r.images->at(static_cast<int>(i));
      if (!image) continue;
      const cv::Mat &pixels = image->asOpenCvMat();
      if (pixels.channels() == 3) {
        cv::cvtColor(pixels, gray_, cv::COLOR_BGR2GRAY);
      } else if (pixels.channels() == 4) {
        cv::cvtColor(pixels, gray_, cv::COLOR_BGRA2GRAY);
      } else {
        // A deep copy, not an assignment: a shared buffer would let the conversion of a later
        // camera's image write into this image's pixels.
        pixels.copyTo(gray_);
      }
      // cvtColor keeps the pixel depth, so 16-bit colour images are refused here as well as 16-bit
      // gray ones.
      if (gray_.type() != CV_8UC1) {
        // The detector works on 8-bit gray only; a clear error instead of
        // one from deep inside the image library.
        util::throwError(
            "The ORB descriptor filter needs 8-bit images; camera %zu has %d-byte "
            "pixel values.",
            i, static_cast<int>(gray_.elemSize1()));
      }
      // Slot 0 serves every camera in turn, so the results are copied into the entry before the
      // next image is detected.
      slam::SingleCameraDescriptorSource &source = features_.descriptorSource(0);
      detector(gray_.cols, gray_.rows).detect(gray_, source, nullptr);
      std::vector<tracker::OrbDescriptorFeature> &out = (*r.frames)[i].orbFeatures;
      out.clear();
      for (size_t k = 0; k < source.size(); ++k) {
        const slam::SourceKeyPoint &keyPoint = source.keyPoint(k);
        // A key point observed with two descriptors gives two features at the same x and y.
        for (const slam::SourceDescriptor &descriptor : source.observation(k)) {
          tracker::OrbDescriptorFeature feature;
          feature.x = keyPoint.x;
          feature.y = keyPoint.y;
          std::memcpy(feature.descriptor.data(), descriptor.bytes, ORB_DESCRIPTOR_BYTES);
          feature.keypointId[0] = descriptor.level;
          // The angle is stored bit for bit, so a reader has to copy it back into a float; a
          // numeric conversion would give another value.
          std::memcpy(&feature.keypointId[1], &descriptor.angle, sizeof(float));
          out.push_back(feature);
        }
      }
    }
    return true;
  }

 private:
  // A detector is made for one image size; a camera of another size gets its
  // own.
  slam::Descriptors::Detector &detector(int width, int height) {
    // A reference to the map's slot, which is null on first use, so the assignment below stores
    // the new detector. Two 640x480 cameras share one detector, and a 1280x720 camera adds a
    // second.
    std::unique_ptr<slam::Descriptors::Detector> &detector = detectors_[{width, height}];
    if (!detector) {
      detector = descriptors_->createDetector(
          width, height, static_cast<int>(parameters_->slam.descriptorFeatureCount), 0.0f,
          *parameters_);
    }
    return *detector;
  }

  std::shared_ptr<InputFilter> upstream_;
  // Has to stay declared before `descriptors_`, whose initialiser dereferences it; the
  // constructor's argument has been moved from by then.
  std::shared_ptr<const Parameters> parameters_;
  std::unique_ptr<slam::Descriptors> descriptors_;
  std::map<std::pair<int, int>, std::unique_ptr<slam::Descriptors::Detector>> detectors_;
  cv::Mat gray_;
  slam::KeyFrameFeatures features_;
};

class FilterFreakParser : public InputFilter {
 public:
  FilterFreakParser(std::shared_ptr<InputFilter> upstream, const std::string &folder)
      : upstream_(std::move(upstream)), folder_(folder) {
    // Settles the layout and the naming before the first record, so a bad info.json fails when the
    // filter is created.
    readInfo();
  }

  bool next(InputRecord &r) override {
    if (!upstream_->next(r)) return false;
    if (!r.frames || !r.images) return true;
    for (size_t i = 0; i < r.frames->size(); ++i) {
      InputRecord::Frame &entry = (*r.frames)[i];
      // Cleared before the file is looked for, so an entry without a readable file ends up with no
      // features.
      entry.freakFeatures.clear();
      std::string relative;
      if (legacyNaming_) {
        // Camera index 0 at counter 7 reads freak1/00000007.bin. The number is this filter's own
        // count, not the record's frame number.
        relative = util::formatString("freak%zu/%08zu.bin", i + 1, static_cast<size_t>(counter_));
      } else if (entry.descriptorPath.empty()) {
        continue;
      } else {
        relative = entry.descriptorPath;
      }
      std::string reason;
      if (!readRecordingFile(folder_, relative, MAX_DESCRIPTOR_FILE_BYTES, bytes_, reason)) {
        // An empty reason means the file is missing, which passes silently. The warning flag is
        // shared by all cameras, so just the first refused file is named.
        if (!reason.empty() && !refusalWarned_) {
          util::logWarn("FREAK descriptor file `%s` %s; such files are not read.",
                        util::joinPath(folder_, relative).c_str(), reason.c_str());
          refusalWarned_ = true;
        }
        continue;
      }
      decodeFreakRecords(bytes_, layout_, entry.freakFeatures);
    }
    // Advances even when files were missing, which keeps later names in step. Records that
    // returned early above do not count: if the second of three records has no frames, the third
    // one reads number 1.
    ++counter_;
    return true;
  }

 private:
  // Returning without a named layout leaves the defaults in force: 96-byte records and
  // counter-based file names.
  void readInfo() {
    std::string text, reason;
    if (!readRecordingFile(folder_, "info.json", MAX_DESCRIPTOR_FILE_BYTES, text, reason)) {
      if (!reason.empty()) {
        util::throwError("The recording's `info.json` %s.", reason.c_str());
      }
      return;
    }
    // Parsing with exceptions off turns malformed text into a discarded value, which gets the
    // error below.
    const nlohmann::json info = nlohmann::json::parse(text, nullptr, false);
    if (info.is_discarded()) util::throwError("The recording's `info.json` is not valid JSON.");
    if (!info.is_object() || !info.contains("data") || !info["data"].is_array()) return;
    for (const nlohmann::json &element : info["data"]) {
      if (!element.is_object() || !element.contains("name") || element["name"] != "freak1/") {
        continue;
      }
      // The first "freak1/" element decides for all cameras; when it names no layout, later
      // elements are not looked at.
      if (!element.contains("binary layout")) return;
      const nlohmann::json &layout = element["binary layout"];
      if (!layout.is_string()) {
        util::throwError("The recording's `info.json`: `binary layout` must be a string.");
      }
      layout_ = freakLayoutByName(layout.get<std::string>());
      // Naming a layout also switches the file names to `descriptorPath`, even when it is the
      // 96-byte layout that is the default anyway.
      legacyNaming_ = false;
      return;
    }
  }

  std::shared_ptr<InputFilter> upstream_;
  std::string folder_;
  uint64_t counter_ = 0;
  FreakLayout layout_ = FreakLayout::FLOATS_96;
  bool legacyNaming_ = true;
  bool refusalWarned_ = false;
  std::string bytes_;
};

class FilterFreakDetector : public InputFilter {
 public:
  FilterFreakDetector(std::shared_ptr<InputFilter> upstream, const std::string &folder)
      : upstream_(std::move(upstream)), folder_(folder) {}

  bool next(InputRecord &r) override {
    if (!upstream_->next(r)) return false;
    if (!r.frames || !r.images) return true;
    for (size_t i = 0; i < r.frames->size(); ++i) {
      // Tests for the key alone: a null image still requires its file, while a camera without a
      // key keeps the features it came with.
      if (!r.images->count(static_cast<int>(i))) continue;
      InputRecord::Frame &entry = (*r.frames)[i];
      entry.freakFeatures.clear();
      const std::string relative =
          util::formatString("freak-bin%zu/%08zu.bin", i + 1, static_cast<size_t>(counter_));
      std::string reason;
      // Unlike in the parser, a missing file ends the replay with an error here, as does a refused
      // one.
      if (!readRecordingFile(folder_, relative, MAX_DESCRIPTOR_FILE_BYTES, bytes_, reason)) {
        if (!reason.empty()) {
          util::throwError("FREAK detector output `%s` %s.",
                           util::joinPath(folder_, relative).c_str(), reason.c_str());
        }
        util::throwError("Built without FREAK detector support.");
      }
      decodeFreakRecords(bytes_, FreakLayout::DETECTOR_84, entry.freakFeatures);
    }
    // Counts like the parser's counter, once per record and not per camera, so the files of all
    // cameras for one record share a number.
    ++counter_;
    return true;
  }

 private:
  std::shared_ptr<InputFilter> upstream_;
  std::string folder_;
  uint64_t counter_ = 0;
  std::string bytes_;
};

}  // namespace

std::unique_ptr<InputFilter> createFilterOrbDetector(std::shared_ptr<InputFilter> upstream,
                                                     std::shared_ptr<const Parameters> parameters) {
  // An unsuitable descriptor length is raised from this call.
  return std::make_unique<FilterOrbDetector>(std::move(upstream), std::move(parameters));
}

std::unique_ptr<InputFilter> createFilterFreakParser(std::shared_ptr<InputFilter> upstream,
                                                     const std::string &folder) {
  // The filter keeps its own copy of `folder`, so the caller's string may go away.
  return std::make_unique<FilterFreakParser>(std::move(upstream), folder);
}

std::unique_ptr<InputFilter> createFilterFreakDetector(std::shared_ptr<InputFilter> upstream,
                                                       const std::string &folder) {
  return std::make_unique<FilterFreakDetector>(std::move(upstream), folder);
}

}  // namespace odometry
