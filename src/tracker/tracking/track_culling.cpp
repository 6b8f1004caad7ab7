/*
 * Filters feature lists by position and by competition between tracks. Failures are first written
 * as statuses; finalizeTracks then turns them into removals, compacting the list in place and
 * passing the departures to the statistics, if there are any. Statuses set before that call
 * therefore decide which tracks compete and which are dropped, so the area check must run first to
 * count there. The scratch lists in CullWork are cleared before use and carry no results between
 * calls.
 */
#include "tracker/tracking/track_culling.hpp"

#include <algorithm>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/tracking/track_statistics.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

// Gives 0 to 2, so that a track seen validly by both cameras outranks one seen by a single camera.
int validCount(const Feature &feature) {
  return (isValidStatus(feature.status[0]) ? 1 : 0) + (isValidStatus(feature.status[1]) ? 1 : 0);
}

}  // namespace

void checkTrackArea(const std::vector<const Frame *> &frames, std::vector<Feature> &list,
                    const odometry::ParametersTracker &parameters) {
  const bool checkCamera = parameters.fisheyeCameras;
  const double fraction = parameters.trackingCropFraction;
  // Written so that a NaN fraction turns the crop off, just as 1 or more does.
  if (!checkCamera && !(fraction < 1.0)) return;
  for (Feature &feature : list) {
    for (int i = 0; i < 2; ++i) {
      const int32_t camera = feature.cameraIndex[i];
      if (camera == -1 || !isValidStatus(feature.status[i])) continue;
      const Frame *frame = frames.at(static_cast<std::size_t>(camera));
      // An observation is only ever made in a present frame.
      QUORVEX_ASSERT(frame != nullptr);
      const double x = feature.point[i].x;
      const double y = feature.point[i].y;
      bool outside = false;
      if (checkCamera) {
        QUORVEX_ASSERT(frame->camera != nullptr);
        Eigen::Vector3d ray;
        outside = !frame->camera->pixelToRay(Eigen::Vector2d(x, y), ray);
      }
      if (!outside && fraction < 1.0) {
        const double w = frame->cameraWidth();
        const double h = frame->cameraHeight();
        // The margin is split evenly between opposite sides: a fraction of 0.75 on a width of 640
        // gives mx = 80, so x is accepted from 80 up to but not including 560. A NaN coordinate
        // fails the comparisons below and counts as outside.
        const double mx = (1.0 - fraction) * w * 0.5;
        const double my = (1.0 - fraction) * h * 0.5;
        outside = !(mx <= x && x < w - mx && my <= y && y < h - my);
      }
      if (outside) {
        // One failing observation ends the whole feature, so the second one need not be looked at.
        feature.status = {{STATUS_RANGE, STATUS_RANGE}};
        break;
      }
    }
  }
}

void finalizeTracks(std::vector<Feature> &tracks, double time, bool skipDeduplication,
                    int minDistance, TrackStatistics *statistics, std::size_t cameraCount,
                    const odometry::ParametersTracker &parameters, CullWork &work) {
  if (!skipDeduplication) {
    // In squared pixels, a limit of a quarter of the minimum distance: 20 gives 400 / 16 = 25, so
    // pairs up to 5 pixels apart compete. The floor of 2 takes effect for distances of 5 and
    // below.
    const double threshold =
        std::max(2.0, static_cast<double>(minDistance) * static_cast<double>(minDistance) / 16.0);
    work.closePairs.clear();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      const Feature &a = tracks[i];
      if (!isValidStatus(a.status[0])) continue;
      for (std::size_t j = i + 1; j < tracks.size(); ++j) {
        const Feature &b = tracks[j];
        if (!isValidStatus(b.status[0]) || a.cameraIndex[0] != b.cameraIndex[0]) continue;
        // Second cameras must agree only if both tracks have one. A track without a second camera
        // can thus compete with a stereo track of the same first camera.
        if (a.cameraIndex[1] >= 0 && b.cameraIndex[1] >= 0 &&
            a.cameraIndex[1] != b.cameraIndex[1]) {
          continue;
        }
        const double dx = static_cast<double>(a.point[0].x) - b.point[0].x;
        const double dy = static_cast<double>(a.point[0].y) - b.point[0].y;
        const double squared = dx * dx + dy * dy;
        // Pairs beyond the threshold are never culled; leaving them out keeps
        // the sort short.
        if (squared <= threshold) work.closePairs.emplace_back(squared, i, j);
      }
    }
    // Pairs went in by (i, j): ordering on the whole tuple keeps equal
    // distances in that order, as a stable sort would, without its buffer.
    std::sort(work.closePairs.begin(), work.closePairs.end());
    for (const auto &[squared, i, j] : work.closePairs) {
      Feature &a = tracks[i];
      Feature &b = tracks[j];
      // A track culled by a closer pair takes no further part. With A-B at squared distance 1 and
      // B-C at 4, culling B in the first pair lets C survive the second.
      if (a.status[0] == STATUS_CULLED || b.status[0] == STATUS_CULLED) continue;
      const int validA = validCount(a);
      const int validB = validCount(b);
      Feature *culled = &b;
      if (validA != validB) {
        culled = validA < validB ? &a : &b;
      } else if (a.age != b.age) {
        culled = a.age < b.age ? &a : &b;
      }
      culled->status[0] = STATUS_CULLED;
      // A second status of 0 (none) stays, so a culled mono track does not appear to have had a
      // second observation.
      if (culled->status[1] != 0) culled->status[1] = STATUS_CULLED;
    }
  }

  if (parameters.keepMonoTracks && cameraCount > 1) {
    work.monoTracks.clear();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      const Feature &track = tracks[i];
      // A track whose second observation has just failed counts as mono here too. Tracks culled as
      // duplicates are already out, as their first status is no longer valid.
      if (isValidStatus(track.status[0]) && !isValidStatus(track.status[1])) {
        work.monoTracks.emplace_back(static_cast<std::int64_t>(track.age), i);
      }
    }
    // Equal ages stay in list order (the index), without a merge buffer.
    std::sort(work.monoTracks.begin(), work.monoTracks.end());
    // With maxTracks 200 and a fraction of 0.25, 50 are allowed; 60 mono tracks leave an excess of
    // 10, taken from the front of the list, where the youngest were sorted. The excess is signed:
    // below the limit it is negative and the loop does nothing.
    const int allowed = static_cast<int>(static_cast<float>(parameters.maxTracks) *
                                         parameters.maxMonoTrackFraction);
    const long excess = static_cast<long>(work.monoTracks.size()) - allowed;
    for (long k = 0; k < excess; ++k) {
      tracks[work.monoTracks[static_cast<std::size_t>(k)].second].status = {
          {STATUS_CULLED, STATUS_CULLED}};
    }
  }

  std::size_t kept = 0;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    Feature &track = tracks[i];
    if (isValidStatus(track.status[0])) {
      // `kept` is never ahead of `i`, so an entry is overwritten only after it has been examined.
      if (kept != i) tracks[kept] = track;
      ++kept;
      continue;
    }
    if (!statistics) continue;
    // Culled tracks give no travel to the statistics, but they leave them.
    if (track.status[0] == STATUS_CULLED) {
      statistics->forgetTrack(track.id);
    } else {
      // The id must have been started in these statistics, as trackEnded throws for an unknown
      // one.
      statistics->trackEnded(time, track);
    }
  }
  tracks.resize(kept);
}

}  // namespace tracker
