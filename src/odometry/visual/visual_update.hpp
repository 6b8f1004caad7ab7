// Vision applied to the EKF: the EKF odometry session hands each frame's
// feature tracks to processTracks, which stores their observations (with a
// two-ray stereo point where a track has two views) in the EKF state index
// and lists the usable tracks; visualUpdate then orders those tracks (track
// sampler), triangulates them from the pose trail or takes their known
// point (EKF landmark or SLAM map point), gates each track's reprojection
// residual with a chi-square test and corrects the filter, one track at a
// time or stacked into batches. vpsUpdate corrects the filter with matches
// of a visual-positioning result the same way.
//
// The session owns one VisualUpdate (create) for its run. The object keeps a
// reference to the parameter block, which must outlive it, and reads it on
// every call; it owns its triangulator, track sampler, optional dynamic
// threshold, random generator (seeded with randomSeed), the set of rejected
// track ids, statistics and every work buffer, so that a frame's update does
// not allocate once the buffers have grown. The caller's EKF, state index,
// frames and tracks are used only during a call. One call at a time: the
// updates share the generator and buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "odometry/slam/slam_input.hpp"

namespace tracker {
class Frame;
struct Feature;
}  // namespace tracker

namespace odometry {

class DebugPublisher;
class EKF;
class EKFStateIndex;
class Output;
struct FrameVisualization;
struct Parameters;
struct PointFeature;

// A SLAM map point as the SLAM side hands it to odometry (id, track id, -1
// when no odometry track belongs to the point, and position); the visual
// update reads only the position.
using MapPointRecord = slam::Slam::Result::MapPoint;

// The SLAM result a map update works from, and one of its key frames still in
// the state index: its store entry, its index in the result's key frames and
// its frame number.
using SlamResult = slam::Slam::Result;
struct KeyFrameReference {
  int32_t frameIndex = 0;
  size_t keyFrameIndex = 0;
  int32_t frameNumber = 0;
};

// A visual-positioning result: matches between camera rays of the frame at
// `time` and world points.
struct VpsMatch {
  // Direction in the camera frame; only rays with z > 0 are used.
  Eigen::Vector3d ray = Eigen::Vector3d::Zero();
  // World coordinates.
  Eigen::Vector3d point = Eigen::Vector3d::Zero();
  // Index into the frame set's frames.
  int32_t cameraIndex = 0;
  // Factor on the match's variance; below 0 means 1.
  double variance = -1;
};

struct VpsSample {
  double time = 0;
  std::vector<VpsMatch> matches;
};

// Per-frame counters of the visual update; the caller clears them.
struct TrackCounts {
  // Tracks that reached the measurement stage.
  int32_t candidateCount = 0;
  // Tracks applied to the EKF, including promotions to landmarks.
  int32_t usedCount = 0;
  // Indices into the tracks of applied tracks that had no known point.
  std::vector<size_t> usedTrackIndices;
  // Ids of tracks that failed and were added to the rejected set.
  std::vector<int32_t> rejectedTrackIds;
};

// Outcome counts of the visual update (visualUpdateTrackStatistics):
// 0 applied; 1 too few frames; 2 skipped as previously rejected;
// 3 triangulation failed; 4 point behind or on a camera plane; 5 failed the
// RMS gate; 6 failed the chi-square gate; 8 uncounted remainder (7 unused).
struct VisualUpdateStats {
  int32_t categoryCount = 9;
  bool enabled = false;
  // Tracks seen in the current call, and over the run.
  int32_t candidates = 0;
  int32_t totalCandidates = 0;
  std::map<int32_t, int32_t> frameCounts;
  std::map<int32_t, int32_t> totalCounts;
};

class VisualUpdate {
 public:
  static std::unique_ptr<VisualUpdate> create(const Parameters &parameters);
  virtual ~VisualUpdate();

  // Not owned; only the map update publishes.
  virtual void setDebugPublisher(DebugPublisher *publisher) = 0;

  // Applies the matches of a VPS sample to the trail pose of the stored frame
  // nearest its time. Returns 0 when a match was applied or the sample had
  // none (with a warning), 1 when no match was applied, 2 when the sample is
  // more than 0.2 s from every stored frame (with a warning), 3 when frames
  // holds no frame.
  virtual int32_t vpsUpdate(EKF &ekf, EKFStateIndex &store,
                            const std::vector<const tracker::Frame *> &frames,
                            const VpsSample &sample, FrameVisualization *visualization) = 0;

  // The visual EKF update of one frame set, after processTracks listed the
  // candidates (indices into tracks). Fills pointFeatures (cleared first)
  // and counts; with updateFrame false only tracks with a known point are
  // used. Throws "No frames to compute visual scaling factor." when frames
  // holds no frame.
  virtual void visualUpdate(EKF &ekf, EKFStateIndex &store,
                            const std::vector<const tracker::Frame *> &frames,
                            const std::vector<tracker::Feature> &tracks,
                            const std::vector<MapPointRecord> &mapPoints,
                            const std::unordered_map<int32_t, int32_t> &mapPointIds,
                            std::vector<PointFeature> &pointFeatures, bool updateFrame,
                            bool trackingGood, const std::optional<double> &aboveGroundLevel,
                            const std::vector<size_t> &candidates, TrackCounts &counts,
                            FrameVisualization *visualization) = 0;

  // Corrects the EKF with a SLAM result's map points or key-frame poses.
  virtual void mapUpdate(EKF &ekf, EKFStateIndex &store,
                         const std::vector<const tracker::Frame *> &frames,
                         const SlamResult &result,
                         const std::vector<KeyFrameReference> &keyFrames) = 0;

  // Outcome counts; meaningful with visualUpdateTrackStatistics.
  virtual const VisualUpdateStats &statistics() const = 0;

  // The per-frame step before the visual update: stores each track's
  // observation in the store's newest entry (an observation already there
  // under the id is kept and refined), with its two-ray stereo point when the
  // track has two views and fuseStereoPoints is set, computes image
  // velocities and rolling-shutter corrections, and lists in `candidates`
  // (cleared first) the index of every track stored, in tracker order. A
  // track whose pixel does not unproject or whose two-ray triangulation
  // fails is dropped for this frame. Writes output.focalLength when frames[0]
  // exists; with twoRayTrackMode a stereo point beyond twoRayTrackLimit
  // turns the track mono, also in `tracks` (second view and depth cleared);
  // a stereo track without a depth gets its two-ray distance.
  static void processTracks(EKFStateIndex &store, std::vector<tracker::Feature> &tracks,
                            Output &output, std::vector<size_t> &candidates,
                            const std::vector<const tracker::Frame *> &frames,
                            const Parameters &parameters, FrameVisualization *visualization);
};

}  // namespace odometry
