/*
 * Checks the grids that record where tracks start and end, each ended track weighted by the square
 * root of its travel in pixels. A track is opened by trackStarted and closed by trackEnded, which
 * needs the earlier start, or dropped by forgetTrack. Snapshots return totals over all time next
 * to grids limited to the last 15 seconds. Times are passed in by the caller, so the tests move
 * the clock freely.
 */
#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tracker/tracking/track_statistics.hpp"

namespace {

using tracker::Feature;
using tracker::TrackStatistics;

// Only the id and the first observation are set; the rest of the feature keeps its defaults.
Feature at(int id, float x, float y) {
  Feature f;
  f.id = id;
  f.point[0] = {x, y};
  return f;
}

TEST(TrackStatistics, GridHasFifteenCellsAlongTheLongerSide) {
  struct Case {
    int width, height;
    long rows, columns;
    double cellWidth, cellHeight;
  };
  // The shorter side gets the nearest whole number of cells, which are then stretched to fit. For
  // 640 x 480 a cell is 42.67 wide and 480 / 42.67 = 11.25 gives 11 rows; for 752 x 480, 480 /
  // 50.13 = 9.57 gives 10 rows of 48 pixels.
  const Case cases[] = {
      {640, 480, 11, 15, 640.0 / 15, 480.0 / 11},
      {480, 640, 15, 11, 480.0 / 11, 640.0 / 15},
      {752, 480, 10, 15, 752.0 / 15, 48.0},
      {300, 300, 15, 15, 20.0, 20.0},
  };
  for (const Case &c : cases) {
    const auto statistics = TrackStatistics::create(c.width, c.height);
    const auto maps = statistics->snapshot(0.0);
    EXPECT_NEAR(maps->cellWidth, c.cellWidth, 1e-9) << c.width << "x" << c.height;
    EXPECT_NEAR(maps->cellHeight, c.cellHeight, 1e-9) << c.width << "x" << c.height;
    for (const Eigen::MatrixXd *grid :
         {&maps->totalByStart, &maps->totalByEnd, &maps->recentByStart, &maps->recentByEnd}) {
      EXPECT_EQ(grid->rows(), c.rows);
      EXPECT_EQ(grid->cols(), c.columns);
      EXPECT_EQ(grid->sum(), 0.0);
    }
  }
  EXPECT_NE(quorvex_test::errorOf([] { TrackStatistics::create(0, 480); }).find("Quorvex error: "),
            std::string::npos);
}

TEST(TrackStatistics, EndedTrackAddsTheRootOfItsTravelAtStartAndEnd) {
  const auto statistics = TrackStatistics::create(640, 480);
  // Cells are 42.667 x 43.636 pixels.
  statistics->trackStarted(1.0, at(7, 10.0f, 50.0f));
  // A second start neither moves the start nor its time.
  statistics->trackStarted(2.0, at(7, 600.0f, 400.0f));
  // The travel is 100 pixels from the first start, so the weight is 10. The start falls in row 50
  // / 43.636 = 1, column 10 / 42.667 = 0, and the end in column 110 / 42.667 = 2. Grids are
  // indexed (row, column), that is y before x.
  statistics->trackEnded(3.0, at(7, 110.0f, 50.0f));
  // Lost where it started: adds nothing, but is still an ended track.
  statistics->trackStarted(3.0, at(8, 300.0f, 300.0f));
  statistics->trackEnded(4.0, at(8, 300.0f, 300.0f));
  EXPECT_EQ(statistics->endedTrackCount(), 2u);
  EXPECT_EQ(statistics->openTrackCount(), 0u);

  // The second pass shows that taking a snapshot neither uses up the recent tracks nor counts them
  // twice.
  for (int repeat = 0; repeat < 2; ++repeat) {
    const auto maps = statistics->snapshot(5.0);
    EXPECT_DOUBLE_EQ(maps->totalByStart(1, 0), 10.0);
    EXPECT_DOUBLE_EQ(maps->totalByEnd(1, 2), 10.0);
    EXPECT_DOUBLE_EQ(maps->totalByStart.sum(), 10.0);
    EXPECT_DOUBLE_EQ(maps->totalByEnd.sum(), 10.0);
    EXPECT_DOUBLE_EQ(maps->recentByStart(1, 0), 10.0);
    EXPECT_DOUBLE_EQ(maps->recentByEnd(1, 2), 10.0);
  }
}

TEST(TrackStatistics, RecentGridsCoverFifteenSeconds) {
  const auto statistics = TrackStatistics::create(640, 480);
  statistics->trackStarted(80.0, at(1, 0.0f, 0.0f));
  statistics->trackStarted(80.0, at(2, 0.0f, 0.0f));
  // This end lies exactly 15 seconds before the snapshot at 100 and already counts as too old. The
  // end time decides, as both tracks started before the window.
  statistics->trackEnded(85.0, at(1, 16.0f, 0.0f));  // weight 4
  statistics->trackEnded(85.5, at(2, 0.0f, 9.0f));   // weight 3
  const auto maps = statistics->snapshot(100.0);
  EXPECT_DOUBLE_EQ(maps->recentByStart(0, 0), 3.0);
  EXPECT_DOUBLE_EQ(maps->recentByEnd.sum(), 3.0);
  // The totals keep everything.
  EXPECT_DOUBLE_EQ(maps->totalByStart(0, 0), 7.0);
  // The expired track has also been dropped from the held list, leaving only the one that ended at
  // 85.5.
  EXPECT_EQ(statistics->endedTrackCount(), 1u);
}

TEST(TrackStatistics, EndedTracksAreTrimmedWithoutSnapshots) {
  const auto statistics = TrackStatistics::create(640, 480);
  // Eight lost tracks per second for over ten minutes, and never a snapshot.
  int id = 0;
  // Steps of 0.125 are exact in binary, so the edge of the window is hit without rounding. The
  // last end is at 749.875 and the window holds 15 / 0.125 = 120 ends.
  for (int step = 0; step < 6000; ++step) {
    const double time = step * 0.125;
    statistics->trackStarted(time, at(id, 100.0f, 100.0f));
    statistics->trackEnded(time, at(id, 104.0f, 100.0f));
    ++id;
  }
  // Only the last 15 seconds are held.
  EXPECT_EQ(statistics->endedTrackCount(), 120u);
  EXPECT_EQ(statistics->openTrackCount(), 0u);
  // Taken at the time of the last end, so no further track expires. Each track travels 4 pixels
  // and weighs 2.
  const auto maps = statistics->snapshot(5999 * 0.125);
  EXPECT_NEAR(maps->recentByStart.sum(), 120 * 2.0, 1e-9);
  EXPECT_NEAR(maps->totalByStart.sum(), 6000 * 2.0, 1e-6);

  // Tracks that leave without an end are forgotten on request.
  statistics->trackStarted(750.0, at(id, 1.0f, 1.0f));
  EXPECT_EQ(statistics->openTrackCount(), 1u);
  statistics->forgetTrack(id);
  EXPECT_EQ(statistics->openTrackCount(), 0u);
}

TEST(TrackStatistics, PositionsOffTheImageStayInsideTheGrid) {
  const auto statistics = TrackStatistics::create(640, 480);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  statistics->trackStarted(0.0, at(1, 5.0f, 5.0f));
  statistics->trackEnded(1.0, at(1, -95.0f, 5.0f));  // weight 10, left of the image
  statistics->trackStarted(0.0, at(2, 630.0f, 470.0f));
  statistics->trackEnded(1.0, at(2, 630.0f, 870.0f));  // weight 20, below the image
  statistics->trackStarted(0.0, at(3, 5.0f, 5.0f));
  statistics->trackEnded(1.0, at(3, nan, 5.0f));  // no cell, no weight anywhere
  // At 1e30 the cell number lies far outside the range of an integer index, and converting it
  // unclamped would be undefined in C++.
  statistics->trackStarted(0.0, at(4, 1e30f, -1e30f));
  statistics->trackEnded(1.0, at(4, 1e30f, -1e30f));  // clamped to the top right cell, weight 0
  const auto maps = statistics->snapshot(1.0);
  // Track 3 also started in this cell but adds nothing here, because its NaN end leaves it without
  // a weight.
  EXPECT_DOUBLE_EQ(maps->totalByStart(0, 0), 10.0);
  EXPECT_DOUBLE_EQ(maps->totalByEnd(0, 0), 10.0);
  EXPECT_DOUBLE_EQ(maps->totalByStart(10, 14), 20.0);
  // Row 870 / 43.636 = 19 does not exist, so the end is moved to the last row, 10. Column 630 /
  // 42.667 = 14 is already the last one.
  EXPECT_DOUBLE_EQ(maps->totalByEnd(10, 14), 20.0);
  EXPECT_DOUBLE_EQ(maps->totalByEnd.sum(), 30.0);
  EXPECT_DOUBLE_EQ(maps->recentByEnd.sum(), 30.0);

  // A strip too thin for a single row has no cells: nothing is written.
  const auto thin = TrackStatistics::create(900, 20);
  thin->trackStarted(0.0, at(1, 5.0f, 5.0f));
  thin->trackEnded(1.0, at(1, 500.0f, 5.0f));
  EXPECT_EQ(thin->snapshot(1.0)->totalByEnd.size(), 0);
}

TEST(TrackStatistics, EndWithoutStartIsRefusedAndChangesNothing) {
  const auto statistics = TrackStatistics::create(640, 480);
  // The exception has to leave before the end is recorded, so the count and the grid checked below
  // are still those of a fresh object.
  EXPECT_THROW(statistics->trackEnded(1.0, at(3, 10.0f, 10.0f)), std::out_of_range);
  EXPECT_EQ(statistics->endedTrackCount(), 0u);
  EXPECT_EQ(statistics->snapshot(1.0)->totalByEnd.sum(), 0.0);
}

}  // namespace
