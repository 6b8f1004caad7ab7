/*
 * Marks observations as failed for two reasons: they lie in a forbidden rectangle, or they do not
 * fit the geometry between two cameras. Mask fractions are turned into pixel rectangles once and
 * kept in the caller's cache, then compared with each feature's observations by camera index. The
 * epipolar check works on parallel point and status lists instead and needs no cache. Both only
 * change statuses; removing the features is left to the caller.
 */
#include "tracker/tracking/tracker_masks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <Eigen/LU>

#include "parameters/parameters.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/tracking/epipolar.hpp"
#include "tracker/tracking/tracker_visualization.hpp"
#include "util/logging.hpp"
#include "util/util.hpp"

namespace tracker {
namespace {

// Leading blanks are skipped and trailing characters ignored, as strtod does.
double parseMaskValue(const std::string &field) {
  double value;
  try {
    // An empty or blank field holds no number, so it throws here and is reported as invalid.
    value = std::stod(field);
  } catch (const std::invalid_argument &) {
    throw util::makeValueError(
        util::formatMessage("Invalid number in trackerMasks: \"%s\"", field.c_str()));
  } catch (const std::out_of_range &) {
    throw std::out_of_range(
        "Quorvex error: " +
        util::formatMessage("Number out of range in trackerMasks: \"%s\"", field.c_str()));
  }
  // A pixel bound must come out as a number.
  if (!std::isfinite(value)) {
    throw util::makeValueError(
        util::formatMessage("Invalid number in trackerMasks: \"%s\"", field.c_str()));
  }
  return value;
}

// (int)(size * fraction), truncated toward zero and held to the int range.
int toPixel(int size, double fraction) {
  // The comparisons are negated so that NaN fails the first one and gives the smallest int, since
  // casting NaN or an out-of-range value is undefined. For example, 640 * 0.3339 = 213.696 becomes
  // 213.
  const double value = static_cast<double>(size) * fraction;
  if (!(value > static_cast<double>(std::numeric_limits<int>::min()))) {
    return std::numeric_limits<int>::min();
  }
  if (!(value < static_cast<double>(std::numeric_limits<int>::max()))) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(value);
}

// One rectangle per complete group of four values.
void appendRectangles(const std::vector<double> &values, const Frame &frame, std::size_t camera,
                      std::vector<MaskRect> &out) {
  const int w = frame.cameraWidth();
  const int h = frame.cameraHeight();
  // Adding to k rather than subtracting from the size avoids unsigned wrap-around for lists
  // shorter than four. Ten values give two rectangles, and the last two values are ignored.
  for (std::size_t k = 0; k + 4 <= values.size(); k += 4) {
    out.push_back({toPixel(w, values[k]), toPixel(h, values[k + 1]), toPixel(w, values[k + 2]),
                   toPixel(h, values[k + 3]), camera});
  }
}

void warnMissing(std::size_t camera) {
  util::logWarn("Failed to set tracker masks for camera %zu.", camera);
}

// (int)v lies in [lo, hi]; a coordinate outside the int range (or NaN) does not.
bool truncatesInto(float v, int lo, int hi) {
  // The limits are powers of two that a float holds exactly, which the largest int is not.
  // Truncation widens the match: 320.9 counts as 320 and still lies in a rectangle ending there,
  // and -0.5 counts as 0.
  if (!(v > -2147483648.0f && v < 2147483648.0f)) return false;
  const int t = static_cast<int>(v);
  return lo <= t && t <= hi;
}

}  // namespace

std::vector<MaskRect> buildTrackerMasks(const std::vector<const Frame *> &frames,
                                        const odometry::Parameters &parameters) {
  const auto &tracker = parameters.tracker;
  std::vector<MaskRect> rectangles;
  if (!tracker.trackerMasks.empty()) {
    const std::string &text = tracker.trackerMasks;
    const bool perCamera = text.find('_') != std::string::npos;
    std::vector<std::string> groups;
    util::splitLines(text, groups, '_');
    std::vector<std::string> fields;
    std::vector<double> values;
    // Groups beyond the number of frames are ignored, and cameras beyond the number of groups get
    // no mask.
    for (std::size_t i = 0; i < std::min(frames.size(), groups.size()); ++i) {
      fields.clear();
      util::splitLines(groups[i], fields, ',');
      values.clear();
      // Parsing comes before the null test below, so a malformed number throws even if its camera
      // has no frame.
      for (const std::string &field : fields) values.push_back(parseMaskValue(field));
      // Without "_" the one group covers all cameras; with it, group 1 gives the range 1 to 2,
      // which is camera 1 alone.
      const std::size_t first = perCamera ? i : 0;
      const std::size_t last = perCamera ? i + 1 : frames.size();
      for (std::size_t j = first; j < last; ++j) {
        if (frames[j] == nullptr) {
          warnMissing(j);
        } else {
          appendRectangles(values, *frames[j], j, rectangles);
        }
      }
    }
  } else if (tracker.trackerMaskRectangles.size() >= 2) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i] == nullptr) {
        warnMissing(i);
      } else {
        appendRectangles(tracker.trackerMaskRectangles, *frames[i], i, rectangles);
      }
    }
  }
  return rectangles;
}

void applyTrackerMasks(const std::vector<const Frame *> &frames, std::vector<Feature> &features,
                       TrackerMaskCache &cache, const odometry::Parameters &parameters) {
  // Later calls ignore the frames, so a changed image size has no effect until the cache is reset.
  // If building throws, `built` stays false and the next call tries again.
  if (!cache.built) {
    cache.rectangles = buildTrackerMasks(frames, parameters);
    cache.built = true;
  }
  const bool keepMono = parameters.tracker.keepMonoTracks;
  for (const MaskRect &rect : cache.rectangles) {
    for (Feature &feature : features) {
      for (int i = 0; i < 2; ++i) {
        const int32_t camera = feature.cameraIndex[i];
        // The sign is tested first because -1, meaning no observation, would turn into a huge
        // index when cast.
        if (camera < 0 || static_cast<std::size_t>(camera) != rect.camera) continue;
        const Feature::Point &p = feature.point[i];
        if (!truncatesInto(p.x, rect.x0, rect.x1) || !truncatesInto(p.y, rect.y0, rect.y1)) {
          continue;
        }
        // A hit on the first observation always takes the second with it, since a track cannot go
        // on without its first point.
        if (i == 1 && keepMono) {
          feature.status[1] = STATUS_MASKED;
        } else {
          feature.status[0] = STATUS_MASKED;
          feature.status[1] = STATUS_MASKED;
        }
        break;
      }
    }
  }
}

void applyEpipolarCheck(const std::vector<Feature::Point> &pointsA,
                        const std::vector<Feature::Point> &pointsB, const Frame *frameA,
                        const Frame *frameB, std::vector<int> &statusesA,
                        std::vector<int> &statusesB, std::vector<Feature::Point> &curve,
                        const odometry::Parameters &parameters, bool onlyB,
                        TrackerVisualization *visualization) {
  const float threshold = parameters.tracker.epipolarThreshold;
  if (!(threshold > 0.0f)) return;
  QUORVEX_ASSERT(frameA != nullptr && frameB != nullptr && frameA->camera && frameB->camera);
  const std::size_t n = pointsB.size();
  QUORVEX_ASSERT(pointsA.size() >= n && statusesA.size() >= n && statusesB.size() >= n);
  const float scaled =
      static_cast<float>(std::min(frameA->cameraWidth(), frameA->cameraHeight())) * threshold;
  // Scales the threshold from 720 lines to the shorter side of frame A. With a threshold of 2, a
  // 1280x720 image gives 2 pixels and a 640x480 image 480 * 2 / 720 = 1.33.
  const float tolerance = static_cast<float>(static_cast<double>(scaled) / 720.0);
  // Goes from camera A back to the IMU and from there into camera B.
  const Eigen::Matrix4d aToB = frameB->imuToCamera() * frameA->imuToCamera().inverse();
  const float minDepth = static_cast<float>(parameters.odometry.minTriangulationDistance);
  const bool record = visualization != nullptr && parameters.tracker.debugEpipolarCurves == 3;
  for (std::size_t i = 0; i < n; ++i) {
    // Pairs that already failed keep their earlier reason.
    if (!isValidStatus(statusesA[i]) || !isValidStatus(statusesB[i])) continue;
    computeEpipolarCurve(pointsA[i], *frameA->camera, *frameB->camera, aToB, curve, minDepth);
    // An empty curve leaves nothing to compare with and counts as a mismatch.
    if (!curve.empty() && isNearEpipolarCurve(pointsB[i], curve, tolerance)) continue;
    if (record) {
      visualization->epipolarPointsA.push_back(pointsA[i]);
      visualization->epipolarPointsB.push_back(pointsB[i]);
      // Stored as a copy, because the work curve is refilled for the next match.
      visualization->epipolarCurves.push_back(curve);
    }
    statusesB[i] = STATUS_EPIPOLAR;
    if (!onlyB) statusesA[i] = STATUS_EPIPOLAR;
  }
}

}  // namespace tracker
