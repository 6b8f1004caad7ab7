/*
 * Turns the start and end positions of tracks into weight grids over the image. A start is held by
 * track id until the track ends or is forgotten. An end adds its weight to the total grids at once
 * and also joins a queue, from which snapshot rebuilds the recent grids. Times of ends must not
 * decrease, because trimming stops at the first queue entry that is still recent.
 */
#include "tracker/tracking/track_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>

#include "util/logging.hpp"

namespace tracker {
namespace {

class TrackStatisticsImplementation final : public TrackStatistics {
 public:
  // The longer side gets a fixed 15 cells; the other side gets the count that makes cells nearly
  // square, and its cell size is then refitted to cover the image exactly. For 640 x 480 the cell
  // width is 42.67, the rows are round(11.25) = 11 and the cell height is 43.64. If one side is
  // more than 30 times the other, the shorter side rounds to no cells at all, a case cellOf checks
  // for.
  TrackStatisticsImplementation(int width, int height) {
    if (width <= 0 || height <= 0) {
      util::throwError("Invalid image size for track statistics: %dx%d.", width, height);
    }
    const double w = width;
    const double h = height;
    int rows = 0;
    int columns = 0;
    if (w >= h) {
      columns = CELLS_ALONG_LONGER_SIDE;
      cellWidth_ = w / columns;
      rows = static_cast<int>(std::round(h / cellWidth_));
      cellHeight_ = h / rows;
    } else {
      rows = CELLS_ALONG_LONGER_SIDE;
      cellHeight_ = h / rows;
      columns = static_cast<int>(std::round(w / cellHeight_));
      cellWidth_ = w / columns;
    }
    totalByStart_.setZero(rows, columns);
    totalByEnd_.setZero(rows, columns);
    recentByStart_.setZero(rows, columns);
    recentByEnd_.setZero(rows, columns);
  }

  void trackStarted(double time, const Feature &feature) override {
    openTracks_.emplace(feature.id, Start{time, feature.point[0].x, feature.point[0].y});
  }

  void trackEnded(double time, const Feature &feature) override {
    // `at` throws here, before anything has changed. The reference points into the map, so the
    // entry may be erased only after the last use of `start`.
    const Start &start = openTracks_.at(feature.id);
    const double x = feature.point[0].x;
    const double y = feature.point[0].y;
    const double distance =
        std::sqrt((x - start.x) * (x - start.x) + (y - start.y) * (y - start.y));
    Ended ended;
    ended.time = time;
    // The root dampens long travels: a move of (60, 80) pixels is 100 long and weighs 10, four
    // times as much as a move of 6.25 pixels.
    ended.weight = std::sqrt(distance);
    // A travel that is not a number (a lost position) goes nowhere.
    const bool finite = std::isfinite(ended.weight);
    const bool startInGrid = finite && cellOf(start.x, start.y, ended.startColumn, ended.startRow);
    const bool endInGrid = finite && cellOf(x, y, ended.endColumn, ended.endRow);
    if (startInGrid) totalByStart_(ended.startRow, ended.startColumn) += ended.weight;
    if (endInGrid) totalByEnd_(ended.endRow, ended.endColumn) += ended.weight;
    // An end without cells is queued as well. Its columns stay at -1, which makes snapshot pass
    // over it, yet it counts in endedTrackCount until trimmed.
    endedTracks_.push_back(ended);
    openTracks_.erase(feature.id);
    // Trimmed here as well as in snapshot: without snapshots (no
    // visualisation) the list would otherwise grow with every lost track.
    trimEnded(time);
  }

  void forgetTrack(int id) override { openTracks_.erase(id); }

  std::unique_ptr<DistanceMaps> snapshot(double now) override {
    trimEnded(now);
    // Summing afresh from the queue means expired ends leave no rounding residue, as subtracting
    // their weights would.
    recentByStart_.setZero();
    recentByEnd_.setZero();
    for (const Ended &e : endedTracks_) {
      // Testing the column is enough, since cellOf sets column and row together.
      if (e.startColumn >= 0) recentByStart_(e.startRow, e.startColumn) += e.weight;
      if (e.endColumn >= 0) recentByEnd_(e.endRow, e.endColumn) += e.weight;
    }
    auto maps = std::make_unique<DistanceMaps>();
    maps->cellWidth = cellWidth_;
    maps->cellHeight = cellHeight_;
    maps->totalByStart = totalByStart_;
    maps->totalByEnd = totalByEnd_;
    maps->recentByStart = recentByStart_;
    maps->recentByEnd = recentByEnd_;
    return maps;
  }

  std::size_t openTrackCount() const override { return openTracks_.size(); }
  std::size_t endedTrackCount() const override { return endedTracks_.size(); }

 private:
  struct Start {
    double time;
    double x;
    double y;
  };

  // Cells of -1 lie in no grid.
  struct Ended {
    double time = 0.0;
    double weight = 0.0;
    int startColumn = -1;
    int startRow = -1;
    int endColumn = -1;
    int endRow = -1;
  };

  // Positions off the image count in the nearest border cell; a position
  // that is not a number, or a grid without cells, has no cell.
  bool cellOf(double x, double y, int &column, int &row) const {
    column = -1;
    row = -1;
    const int columns = static_cast<int>(totalByStart_.cols());
    const int rows = static_cast<int>(totalByStart_.rows());
    if (columns <= 0 || rows <= 0 || !std::isfinite(x) || !std::isfinite(y)) return false;
    // Clamped while still a double, because converting a huge value to int would be undefined. On
    // a 640-wide image, x = 700 gives cell 16, which is pulled back to 14.
    const double c = std::clamp(std::trunc(x / cellWidth_), 0.0, static_cast<double>(columns - 1));
    const double r = std::clamp(std::trunc(y / cellHeight_), 0.0, static_cast<double>(rows - 1));
    column = static_cast<int>(c);
    row = static_cast<int>(r);
    return true;
  }

  // Ends are appended in time order, so the old ones sit at the front.
  void trimEnded(double now) {
    // An end exactly 15 seconds old goes too: at now = 20, one from time 5 is removed.
    while (!endedTracks_.empty() && endedTracks_.front().time <= now - RECENT_SECONDS) {
      endedTracks_.pop_front();
    }
  }

  double cellWidth_ = 0.0;
  double cellHeight_ = 0.0;
  std::map<int, Start> openTracks_;
  std::deque<Ended> endedTracks_;
  Eigen::MatrixXd totalByStart_;
  Eigen::MatrixXd totalByEnd_;
  Eigen::MatrixXd recentByStart_;
  Eigen::MatrixXd recentByEnd_;
};

}  // namespace

std::unique_ptr<TrackStatistics> TrackStatistics::create(int width, int height) {
  return std::make_unique<TrackStatisticsImplementation>(width, height);
}

}  // namespace tracker
