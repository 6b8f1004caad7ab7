// Where over the image tracked features travel far: each finished track adds
// the square root of its straight-line travel (pixels) to the grid cell where
// it started and to the cell where it ended, in grids that accumulate since
// creation and in grids over the tracks that ended in the last 15 seconds.
// Diagnostic output for the visualisation.
#pragma once

#include <cstddef>
#include <memory>

#include <Eigen/Core>

#include "tracker/tracking/feature.hpp"

namespace tracker {

class TrackStatistics {
 public:
  // Ended tracks older than this many seconds leave the recent grids.
  static constexpr double RECENT_SECONDS = 15.0;
  // Cells along the longer image side.
  static constexpr int CELLS_ALONG_LONGER_SIDE = 15;

  // A copy of the grids; rows follow the image height, columns its width.
  struct DistanceMaps {
    double cellWidth = 0.0;
    double cellHeight = 0.0;
    Eigen::MatrixXd totalByStart;
    Eigen::MatrixXd totalByEnd;
    Eigen::MatrixXd recentByStart;
    Eigen::MatrixXd recentByEnd;
  };

  virtual ~TrackStatistics() = default;

  // Records where and when the track `feature.id` starts; a second call for
  // the same id changes nothing.
  virtual void trackStarted(double time, const Feature &feature) = 0;
  // Adds the track's travel to the grids; an id that never started raises
  // std::out_of_range and changes nothing.
  virtual void trackEnded(double time, const Feature &feature) = 0;
  // Forgets a track that leaves without an end (culled or dropped).
  virtual void forgetTrack(int id) = 0;
  // The grids, the recent ones over the tracks that ended after now - 15 s.
  virtual std::unique_ptr<DistanceMaps> snapshot(double now) = 0;

  // Records held: started tracks not yet ended, and tracks that ended within
  // 15 s of the latest end or snapshot.
  virtual std::size_t openTrackCount() const = 0;
  virtual std::size_t endedTrackCount() const = 0;

  // Grids for a width x height image (both positive).
  static std::unique_ptr<TrackStatistics> create(int width, int height);
};

}  // namespace tracker
