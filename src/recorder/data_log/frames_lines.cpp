/*
 * Builds each frames line as JSON and hands it to the line sink. Each public recording method
 * follows the same path: begin resets the line, the camera or depth template is filled and copied
 * into it once per entry, and finish advances the counter and writes. Because the templates
 * outlive the line, code that fills them must overwrite or erase whatever should not carry over
 * from an earlier entry. Frame sets also write their descriptors to separate files, named after
 * the line's number, before the entry that refers to them is appended.
 */
#include "recorder/data_log/frames_lines.hpp"

#include <cstdio>
#include <utility>

#include "recorder/color_format_names.hpp"
#include "util/checked_file.hpp"
#include "util/logging.hpp"
#include "util/util.hpp"

namespace recorder {
namespace {

using nlohmann::json;
using quorvex::ColorFormat;

json featureJson(int32_t id, float x, float y) {
  return json{{"id", id}, {"point", json::array({static_cast<double>(x), static_cast<double>(y)})}};
}

// Writes the value when `set`, and otherwise only over a member the entry
// already has.
template <typename T>
void setOrKeep(json &entry, const char *key, bool set, const T &value) {
  // The second condition stops old values from carrying over: a gain of 0 adds no member at first,
  // but after an entry with gain 2 it is written as 0.
  if (set || entry.contains(key)) entry[key] = value;
}

void appendMonoFeatures(json &features, const std::vector<quorvex::MonocularFeature> &list) {
  for (const auto &f : list) features.push_back(featureJson(f.id, f.point.x, f.point.y));
}

}  // namespace

// The depth template starts with most of its members, so they appear in its first entry even if
// nothing sets them. The camera template starts with the index alone, so its other members appear
// only once a line has set them.
FramesLines::FramesLines(LineSink &sink, std::string folder)
    : sink_(sink),
      folder_(std::move(folder)),
      line_(json::parse(R"({"frames":[],"number":0,"time":0.0})")),
      cameraEntry_(json::parse(R"({"cameraInd":0})")),
      depthEntry_(json::parse(
          R"({"aligned":false,"cameraInd":0,"colorFormat":"","depthScale":0.0,"features":[],
              "height":0,"width":0})")),
      cameraParameters_(json::parse(
          R"({"focalLengthX":0.0,"focalLengthY":0.0,"principalPointX":0.0,
              "principalPointY":0.0})")) {}

// Clearing the entries here also drops those of a line that was abandoned by an exception before
// finish. The counter has not moved in that case, so the number is used again.
void FramesLines::begin(double t) {
  line_["time"] = t;
  line_["number"] = counter_;
  line_["frames"].clear();
}

// Stores a copy, which is what lets the caller refill the same template for the next entry of the
// line.
void FramesLines::append(const json &entry) { line_["frames"].push_back(entry); }

// The line already holds its number from begin, so advancing the counter first does not alter what
// is written.
void FramesLines::finish() {
  ++counter_;
  sink_.write(line_);
}

// Returns 0, 1, 2 and so on for each camera separately. These numbers advance only for entries
// that ask for one, so they can lag behind the line's own number.
int32_t FramesLines::takeNumber(int camera) {
  auto found = perCamera_.find(camera);
  if (found == perCamera_.end()) {
    perCamera_.emplace(camera, 0);
    return 0;
  }
  return ++found->second;
}

// Fills the shared camera template without appending it, so callers can still add a number. A size
// of zero or less, a null feature list or null intrinsics leave the corresponding members
// untouched.
void FramesLines::cameraEntry(int camera, int width, int height, const Intrinsics *intrinsics,
                              ColorFormat stored,
                              const std::vector<quorvex::MonocularFeature> *monoFeatures,
                              const std::vector<quorvex::StereoFeature> *stereoFeatures) {
  json &entry = cameraEntry_;
  entry["cameraInd"] = camera;
  if (width > 0) entry["width"] = width;
  if (height > 0) entry["height"] = height;
  if (stored != ColorFormat::NONE) {
    entry["colorFormat"] = recordedColorFormatName(stored);
    // The flag must be removed, not just left unset, or an entry with an image would inherit it
    // from an earlier one without. In the opposite case the colour format keeps its previous
    // value.
    entry.erase("missingBitmap");
  } else {
    entry["missingBitmap"] = true;
  }
  if (monoFeatures != nullptr || stereoFeatures != nullptr) {
    // A member made here stays null when no feature follows.
    json &features = entry["features"];
    // Clearing does nothing to a null value, and the first push_back turns null into an array, so
    // a newly made member needs no special case.
    features.clear();
    if (monoFeatures != nullptr) appendMonoFeatures(features, *monoFeatures);
    if (stereoFeatures != nullptr) {
      for (const auto &f : *stereoFeatures) {
        // Both cameras list the same feature ids, each with the point from its own image, so a
        // reader can match them by id.
        const quorvex::PixelCoordinates &p = camera == 0 ? f.firstImagePoint : f.secondImagePoint;
        features.push_back(featureJson(f.id, p.x, p.y));
      }
    }
  }
  // Intrinsics with neither a positive focal length nor a positive principal point in x count as
  // unset and do not overwrite the parameters the entry holds.
  if (intrinsics != nullptr &&
      (intrinsics->focalLengthX > 0.0 || intrinsics->principalPointX > 0.0)) {
    cameraParameters_["focalLengthX"] = intrinsics->focalLengthX;
    cameraParameters_["focalLengthY"] = intrinsics->focalLengthY;
    cameraParameters_["principalPointX"] = intrinsics->principalPointX;
    cameraParameters_["principalPointY"] = intrinsics->principalPointY;
    entry["cameraParameters"] = cameraParameters_;
  }
}

void FramesLines::mono(double t, int width, int height, const std::optional<Intrinsics> &intrinsics,
                       ColorFormat stored, const std::vector<quorvex::MonocularFeature> *features) {
  begin(t);
  cameraEntry(0, width, height, intrinsics ? &*intrinsics : nullptr, stored, features, nullptr);
  append(cameraEntry_);
  finish();
}

void FramesLines::stereoFeatures(double t, int width, int height,
                                 const std::vector<quorvex::StereoFeature> &features) {
  begin(t);
  for (int camera = 0; camera < 2; ++camera) {
    // Passing NONE marks both entries as having no image, while the features are still logged.
    cameraEntry(camera, width, height, nullptr, ColorFormat::NONE, nullptr, &features);
    append(cameraEntry_);
  }
  finish();
}

void FramesLines::stereo(double t, int width, int height, const std::optional<Intrinsics> &left,
                         const std::optional<Intrinsics> &right, ColorFormat leftStored,
                         ColorFormat rightStored) {
  begin(t);
  const Intrinsics *intrinsics[2] = {left ? &*left : nullptr, right ? &*right : nullptr};
  const ColorFormat stored[2] = {leftStored, rightStored};
  for (int camera = 0; camera < 2; ++camera) {
    // The number is taken whether or not the image was stored, so it counts the camera's logged
    // entries rather than its video frames.
    const int32_t number = takeNumber(camera);
    cameraEntry(camera, width, height, intrinsics[camera], stored[camera], nullptr, nullptr);
    cameraEntry_["number"] = number;
    append(cameraEntry_);
  }
  finish();
}

// The depth entry always comes first and carries the features; the two image entries follow only
// if there is an image format.
void FramesLines::stereoDepth(double t, int width, int height,
                              const std::vector<quorvex::MonocularFeature> &features, bool hasDepth,
                              ColorFormat depthFormat, ColorFormat imageFormat, double depthScale,
                              const std::array<int, 3> &cameras,
                              const std::array<bool, 3> &stored) {
  begin(t);
  json &depth = depthEntry_;
  depth["cameraInd"] = cameras[0];
  depth["type"] = "depth";
  depth["width"] = width;
  depth["height"] = height;
  depth["hasDepth"] = hasDepth;
  // Without depth the format is logged as "none", whatever depthFormat says.
  depth["colorFormat"] = recordedColorFormatName(hasDepth ? depthFormat : ColorFormat::NONE);
  if (stored[0]) {
    depth.erase("missingBitmap");
  } else {
    depth["missingBitmap"] = true;
  }
  depth["depthScale"] = depthScale;
  depth["aligned"] = true;
  json &depthFeatures = depth["features"];
  depthFeatures.clear();
  appendMonoFeatures(depthFeatures, features);
  // The depth entry repeats the number of its line, unlike the image entries below, which use
  // their per-camera numbers.
  depth["number"] = counter_;
  append(depth);
  // With no image format the per-camera numbers stay where they are, so lines with depth alone
  // leave no gaps in them.
  if (imageFormat != ColorFormat::NONE) {
    for (int side = 1; side <= 2; ++side) {
      const int32_t number = takeNumber(cameras[side]);
      // An image that was expected but not stored still gets its entry, flagged as missing.
      cameraEntry(cameras[side], width, height, nullptr,
                  stored[side] ? imageFormat : ColorFormat::NONE, nullptr, nullptr);
      cameraEntry_["number"] = number;
      append(cameraEntry_);
    }
  }
  finish();
}

// Differs from stereoDepth in that the depth map has its own resolution: width and height describe
// the image, and depthWidth and depthHeight the depth map. There is one image camera, with index
// 1.
void FramesLines::unalignedDepth(double t, int width, int height,
                                 const std::vector<quorvex::MonocularFeature> &features,
                                 int depthWidth, int depthHeight, bool hasDepth,
                                 ColorFormat depthFormat, double depthScale,
                                 ColorFormat imageFormat, const std::array<bool, 2> &stored) {
  begin(t);
  json &depth = depthEntry_;
  depth["cameraInd"] = 0;
  depth["type"] = "depth";
  depth["depthWidth"] = depthWidth;
  depth["depthHeight"] = depthHeight;
  depth["width"] = width;
  depth["height"] = height;
  depth["hasDepth"] = hasDepth;
  depth["colorFormat"] = recordedColorFormatName(hasDepth ? depthFormat : ColorFormat::NONE);
  if (stored[0]) {
    depth.erase("missingBitmap");
  } else {
    depth["missingBitmap"] = true;
  }
  depth["depthScale"] = depthScale;
  depth["aligned"] = false;
  json &depthFeatures = depth["features"];
  depthFeatures.clear();
  appendMonoFeatures(depthFeatures, features);
  depth["number"] = counter_;
  append(depth);
  if (imageFormat != ColorFormat::NONE) {
    // Camera 1 shares this counter with the stereo methods, so its numbers continue across the
    // different kinds of line.
    const int32_t number = takeNumber(1);
    cameraEntry(1, width, height, nullptr, stored[1] ? imageFormat : ColorFormat::NONE, nullptr,
                nullptr);
    cameraEntry_["number"] = number;
    append(cameraEntry_);
  }
  finish();
}

// Fills the colour entry directly instead of through cameraEntry, so the colour format and size
// are logged even when the image is missing.
void FramesLines::rgbd(double t, int width, int height, int depthWidth, int depthHeight,
                       ColorFormat colorFormat, ColorFormat depthFormat, double depthScale,
                       bool aligned, bool colorStored, bool depthStored) {
  begin(t);
  json &color = cameraEntry_;
  color["cameraInd"] = 0;
  color["width"] = width;
  color["height"] = height;
  color["colorFormat"] = recordedColorFormatName(colorFormat);
  if (colorStored) {
    color.erase("missingBitmap");
  } else {
    color["missingBitmap"] = true;
  }
  append(color);
  json &depth = depthEntry_;
  depth["cameraInd"] = 1;
  depth["type"] = "depth";
  // Here width and height of the depth entry are those of the depth map itself, not of the colour
  // image as in unalignedDepth.
  depth["width"] = depthWidth;
  depth["height"] = depthHeight;
  depth["hasDepth"] = true;
  depth["colorFormat"] = recordedColorFormatName(depthFormat);
  depth["depthScale"] = depthScale;
  depth["aligned"] = aligned;
  depth["number"] = counter_;
  if (depthStored) {
    depth.erase("missingBitmap");
  } else {
    depth["missingBitmap"] = true;
  }
  append(depth);
  finish();
}

void FramesLines::frameSet(double t, const std::vector<FrameSetFrame> &frames) {
  begin(t);
  bool anyMissing = false;
  // Found before any entry is built, so that one missing image makes every entry of the line state
  // its own case: a stored frame followed by a missing one gives false, then true.
  for (const FrameSetFrame &frame : frames) anyMissing = anyMissing || frame.missing;
  json &entry = cameraEntry_;
  for (size_t p = 0; p < frames.size(); ++p) {
    const FrameSetFrame &frame = frames[p];
    entry["cameraInd"] = p;
    entry["width"] = frame.width;
    entry["height"] = frame.height;
    setOrKeep(entry, "hasDepth", frame.hasDepth, frame.hasDepth);
    // A scale of 1 is the default and is left out until some entry has had another value; from
    // then on it is written each time.
    setOrKeep(entry, "depthScale", frame.depthScale != 1.0f, static_cast<double>(frame.depthScale));
    setOrKeep(entry, "missingBitmap", anyMissing, frame.missing);
    setOrKeep(entry, "exposureTimeSeconds", frame.exposureTimeSeconds > 0.0f,
              static_cast<double>(frame.exposureTimeSeconds));
    setOrKeep(entry, "gain", frame.gain > 0.0f, static_cast<double>(frame.gain));
    // Emptied even when this frame has no features, since the template may still hold those of the
    // previous frame. The member is created only once a frame has some.
    if (entry.contains("features")) entry["features"].clear();
    if (!frame.features.empty()) appendMonoFeatures(entry["features"], frame.features);
    if (!frame.freakRecords.empty()) {
      writeDescriptors(p, frame.freakRecords);
    } else if (entry.contains("descriptorPath")) {
      // An empty path replaces the previous frame's file name, which would otherwise be attributed
      // to this frame.
      entry["descriptorPath"] = "";
    }
    append(entry);
  }
  finish();
}

// Frame set position p's descriptors go to freak<p+1>/<number>.bin; the entry
// names the file relative to the recording folder, or "" when it could not
// be written.
void FramesLines::writeDescriptors(size_t position, const std::vector<uint8_t> &records) {
  const std::string name = util::formatString("%08zu.bin", static_cast<size_t>(counter_));
  const std::string folder = util::formatString("%s/freak%zu", folder_.c_str(), position + 1);
  const std::string path = util::formatString("%s/%s", folder.c_str(), name.c_str());
  if (!util::isDirectory(folder)) util::createDirectories(folder);
  std::string failure;
  try {
    // A new file each frame: not synced, which would hold up the writer thread.
    util::CheckedFile file(path, "", util::CheckedFile::Sync::NO);
    file.stream().write(reinterpret_cast<const char *>(records.data()),
                        static_cast<std::streamsize>(records.size()));
    file.commit();
  } catch (const util::FileWriteError &e) {
    // The failure is held back as text instead of being passed on, so a failed descriptor file
    // does not cost the frames line itself.
    failure = e.reason();
  }
  const bool written = failure.empty();
  if (written) {
    cameraEntry_["descriptorPath"] = util::formatString("freak%zu/%s", position + 1, name.c_str());
  } else {
    util::logWarn("Could not write the FREAK descriptor file %s (%s)", path.c_str(),
                  failure.c_str());
    // Recorded for descriptorFailure, through which the owner can learn of the failure later; the
    // line goes on with an empty path.
    descriptorFailure_.keep(path, failure);
    cameraEntry_["descriptorPath"] = "";
  }
}

}  // namespace recorder
