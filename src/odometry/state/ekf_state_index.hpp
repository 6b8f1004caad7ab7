// The EKF odometry session's memory of recent frames and of the feature-track
// observations seen in them.
//
// Entry 0 is always the current frame (the one being processed, whose pose is
// the EKF's current pose); entry k >= 1 belongs to EKF trail pose k - 1. The
// store holds at most cameraTrailLength + 1 entries; when a frame enters a
// full trail, a drop policy picks the trail entry to forget (addFrame) so
// that the trail keeps the recent frames plus older frames at growing ages.
// Every observation of a track in a frame is held by value in that entry's
// hash map under the tracker's track id.
//
// The visual update writes each frame's observations into entry 0 and reads
// whole tracks back (collectTrackFrames, collectObservations, ...); the track
// sampler scores tracks here; SLAM protects frames it still needs
// (keepFrame, setSlamFrames); the landmark slot table mirrors the EKF's
// landmark block, one slot per EKF landmark.
//
// The store keeps a reference to the parameter block, which must outlive it,
// and reads its settings on every call. One session owns one store; no
// locking: every operation runs on the session's thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <Eigen/Core>

namespace odometry {

struct Parameters;
struct TrailCameraPose;
struct FrameVisualization;
struct TrackTrail;

class EKFStateIndex {
 public:
  // One view of a track observation, in one camera.
  struct View {
    Eigen::Vector2d pixel = Eigen::Vector2d(-1, -1);
    // Normalised image coordinates used by the updates; rawNormalized until
    // the rolling-shutter correction moves them.
    Eigen::Vector2d normalized = Eigen::Vector2d(-1, -1);
    // Normalised units per second.
    Eigen::Vector2d velocity = Eigen::Vector2d::Zero();
    // As unprojected from the pixel.
    Eigen::Vector2d rawNormalized = Eigen::Vector2d(-1, -1);
    // Position along the rolling-shutter readout, 0 (first line) to 1 (last).
    double rowFraction = 0;
  };

  // A track as seen in one frame: the primary view and, for a stereo track,
  // the second camera's view.
  struct TrackObservation {
    std::array<View, 2> views;
    // Camera of each view; -1 for an absent view.
    std::array<int32_t, 2> cameraIndex = {-1, -1};
    // Two-ray point of the two views in inverse-depth form
    // (x/z, y/z, 1/z) in view 0's camera frame.
    Eigen::Vector3d stereoPoint = Eigen::Vector3d::Zero();
    // d stereoPoint / d (x0, y0, x1, y1) of the normalised views.
    Eigen::Matrix<double, 3, 4> stereoJacobian = Eigen::Matrix<double, 3, 4>::Zero();
    Eigen::Matrix3d stereoCovariance = Eigen::Matrix3d::Zero();
    // The observation took part in a visual update.
    bool used = false;
    // The three stereo members are valid.
    bool stereoValid = false;
  };

  using ObservationMap = absl::flat_hash_map<int32_t, TrackObservation>;

  struct FrameEntry {
    // The frame set's running index (frames accepted by the synchroniser
    // before it).
    int32_t frameNumber = 0;
    // IMU-clock time of the sample that carried the frame: frame lookups by
    // time and image velocities.
    double time = 0;
    // The frame set's time as given: the time of its output trail pose.
    double trailTime = 0;
    ObservationMap observations;
  };

  // One listed observation of a track: a store entry and the camera of the
  // listed view (a camera index, compared with TrackObservation::cameraIndex).
  struct FramePair {
    int32_t frameIndex = 0;
    int64_t camera = 0;
  };

  // Throws std::invalid_argument ("Invalid value for <name>: <value>") for
  // trail settings whose drop positions lie outside the trail (the recent
  // window must keep at least one position: cameraTrailLength -
  // trailPoseReplacementB - trailPoseReplacementA >= 1, and
  // 0 <= trailPoseReplacementA <= cameraTrailLength - 1), for a trail
  // shorter than one pose, a negative landmark slot count, and a
  // trackFrameSampleFraction outside [0, 1].
  explicit EKFStateIndex(const Parameters &parameters);

  // --- Frames ---

  // Inserts a new current entry with no observations. When the store held
  // more than cameraTrailLength entries, one trail entry is first removed by
  // the drop policy and its index (before the insertion) is returned;
  // otherwise cameraTrailLength.
  int addFrame(int frameNumber, double time, double trailTime);
  // Entry 0, read and written in place; std::out_of_range in an empty store.
  FrameEntry &current();
  const FrameEntry &current() const;
  // Entry i; std::out_of_range outside the entries.
  FrameEntry &frame(size_t i);
  const FrameEntry &frame(size_t i) const;
  size_t size() const { return frames_.size(); }

  // Removes the entry unless its frame is kept for SLAM or VPS; true when
  // removed.
  bool tryRemoveFrame(int index);
  // Removes the entry unconditionally and returns index.
  int removeFrameAt(int index);
  // removeFrameAt(1): the previous frame does not stay in the trail.
  void dropPreviousFrame();

  // --- Lookups (index arguments are checked: std::out_of_range) ---

  // First entry (from 0) with the frame number, else -1.
  int indexOfFrame(int frameNumber) const;
  // Entry whose time is nearest to t, the lower index on a tie; 0 when empty.
  int closestFrameIndex(double t) const;
  // closestFrameIndex, but nothing for an empty store or for a t before the
  // oldest entry when that entry is the nearest.
  std::optional<int> frameIndexCovering(double t) const;
  int frameNumberAt(int i) const;
  double frameTimeAt(int i) const;
  double trailTimeAt(int i) const;
  // out = (i, value) for every entry in index order.
  void listFrameIndices(std::vector<std::pair<int32_t, uint64_t>> &out, uint64_t value) const;
  // trailTime of entry 0 minus that of the oldest entry with observations; 0
  // with fewer than two entries or no observations at all.
  double observedTimeSpan() const;

  // --- Frames protected for SLAM and VPS ---

  // Appended without a duplicate check; callers append ascending numbers.
  void keepFrame(int frameNumber);
  // Forgets kept numbers from the front while they are below frameNumber.
  void releaseFramesBefore(int frameNumber);
  // Frames SLAM's map updates still refer to (protected only while the map
  // feeds back into the filter in a pose-referencing mode).
  void setSlamFrames(const std::vector<int32_t> &frameNumbers);
  const std::vector<int32_t> &keptFrames() const { return keptFrames_; }
  const std::vector<int32_t> &slamFrames() const { return slamFrames_; }

  // --- EKF landmark slots ---

  void clearTrackSlots();
  // The first free slot takes the track; its index, or -1 when none is free.
  int assignTrackSlot(int trackId);
  // Track id in each slot, -1 for a free one; one slot per EKF landmark.
  const std::vector<int32_t> &trackSlots() const { return trackSlots_; }

  // --- Track maintenance ---

  // Frees the landmark slots of tracks not in entry 0 (every slot when
  // keepPresent is false); unless partial frame sets are allowed, erases the
  // observations older entries hold of tracks not in entry 0 (all of them
  // when keepPresent is false), and once an entry is left empty, every
  // observation of the entries older than it.
  void pruneTracks(bool keepPresent);
  // Observations whose second view is in the camera lose that view (and
  // their stereo point); those whose first view is in it are erased.
  void removeCameraObservations(int cameraIndex);

  // --- Track queries ---

  // Index of the oldest entry holding the track; 0 when none does.
  unsigned lastFrameWithTrack(int trackId) const;
  // Index of the oldest entry holding the track; size() when none does.
  size_t oldestFrameOfTrack(int trackId) const;
  // 1 / inverse depth of the track's stereo point in entry 0; -1 when entry
  // 0 lacks the track or the inverse depth is not positive.
  float inverseValueOfTrack(int trackId) const;
  // Scans entries [start, end) with end = count, or size() when count is 0;
  // at the first entry holding the track with a positive inverse depth,
  // writes its stereo point as a Cartesian point in view 0's camera and that
  // camera, and returns true. An entry holding the track with a non-positive
  // inverse depth is passed over; an entry without it (other than entry 0)
  // ends the scan. index is left at the last scanned entry.
  bool stereoPointOfTrack(int trackId, size_t &index, int &camera, Eigen::Vector3d &out,
                          size_t start = 0, size_t count = 0) const;
  // The first of entries 0 and 1 holding the track with a first view: its
  // pixel, the entry and the camera. False otherwise.
  bool recentPixelOfTrack(int trackId, Eigen::Vector2f &pixel, size_t &index, int &camera) const;
  // The newest and oldest entries holding the track with a first view, with
  // the newest one's camera and both views' normalised coordinates; true when
  // they are two different entries.
  bool trackEndpoints(int trackId, size_t &first, size_t &last, int &camera,
                      Eigen::Vector2d &firstNormalized, Eigen::Vector2d &lastNormalized) const;

  // --- Visual-update support ---

  // Image velocities of the track's observation in entry 0 (backward
  // difference to entry 1) and entry 1 (central difference over entries 0
  // and 2 when entry 2 has the track), then, with rolling-shutter correction
  // on and a positive readout time, the normalised coordinates of entries 0
  // and 1 moved to the middle of the readout. Stops without further writes
  // when the entry times are out of order or a corrected time difference is
  // not positive. Appends entry 0's first view (raw, corrected, velocity) to
  // debug->rollingShutterPoints when given.
  void computeRollingShutterVelocities(int trackId, double readoutTime, FrameVisualization *debug);

  // Lists the entries of a track that take part in an update. mode (the
  // track frame selection): 0 the unused observations plus the oldest one,
  // 1 all, 2 a seeded sample of trackFrameSampleFraction of the unused ones
  // that always contains entry 0; any other mode is an internal error.
  // Returns 1 when stereo is set and every listed observation has both views
  // (pairs: every first view, then every second view, with the cameras of
  // the first listed observation), 2 otherwise (first views only); with
  // stereo and per-view listing (treatMonoTracksAsStereo) it returns 0 and
  // lists every present view, all first views, then all second views, each
  // pair carrying its own observation's camera of that view, with count =
  // the entries that have both views. Otherwise count = the listed entries,
  // and an empty listing is std::out_of_range.
  int collectTrackFrames(int trackId, std::vector<FramePair> &pairs, int mode, std::mt19937 &rng,
                         bool stereo, size_t &count);
  // The normalised coordinates and velocities of the listed views, and the
  // coordinates stacked (x, y per pair). The view is view 0 when the pair's
  // camera is the observation's first camera, else view 1.
  void collectObservations(int trackId, const std::vector<FramePair> &pairs,
                           std::vector<Eigen::Vector2d> &normalized,
                           std::vector<Eigen::Vector2d> &velocities,
                           Eigen::VectorXd &stacked) const;
  // Copies the stereo point, Jacobian and covariance of each listed
  // observation into records[k] (setting hasStereo); an observation without
  // a valid stereo point leaves its record alone and makes the result false.
  // std::out_of_range when records is shorter than pairs.
  bool fillTrackRecords(int trackId, const std::vector<FramePair> &pairs,
                        std::vector<TrailCameraPose> &records) const;
  // Mode 0 marks every observation of the track used; mode 2 those of the
  // listed entries; other modes nothing.
  void markTrackUsed(int trackId, const std::vector<FramePair> &pairs, int mode);
  // method 0 and 1: the track's pixel path length over the observations
  // collectTrackFrames would consider in that mode (single-view observations
  // weighted by `weight` with per-view listing); method 2: the number of
  // entries mode 2 would list. Other methods are an internal error.
  float trackScore(int trackId, float weight, int method) const;
  // Every track's pixels in view 0 over the entries, newest first, and
  // whether entry 0 holds it.
  void collectTrackTrails(std::map<int32_t, TrackTrail> &out) const;

  // Drop-policy counter, for diagnostics.
  int64_t dropCounter() const { return dropCounter_; }

 private:
  int dropByPolicy();
  bool isProtected(int32_t frameNumber) const;
  size_t checkedIndex(int64_t index) const;
  // The track's observation in entry index; std::out_of_range when the
  // entry does not exist or does not hold the track.
  const TrackObservation &observationAt(int64_t index, int trackId) const;
  const TrackObservation *find(size_t index, int trackId) const;
  TrackObservation *find(size_t index, int trackId);
  // Velocity of view v between entries a and b; false for a corrected time
  // difference that is not positive.
  bool imageVelocity(size_t a, size_t b, int v, int trackId, double readoutTime,
                     Eigen::Vector2d &velocity) const;

  const Parameters &parameters_;
  std::vector<FrameEntry> frames_;
  int64_t dropCounter_ = 0;
  std::vector<int32_t> trackSlots_;
  std::vector<int32_t> slamFrames_;
  std::vector<int32_t> keptFrames_;
  // Scratch lists of collectTrackFrames, kept for their capacity.
  std::vector<int32_t> selected_;
  std::vector<int32_t> candidates_;
  // pruneTracks: the ids of entry 0 as bits from presentLow_ on.
  std::vector<uint64_t> presentBits_;
  int64_t presentLow_ = 0;
};

// round(n * fraction), halves away from zero.
size_t scaledCount(size_t n, double fraction);

}  // namespace odometry
