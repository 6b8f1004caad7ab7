/*
 * Exercises a grid that buckets ids by image position and a matcher that thins out descriptor
 * matches. The grid is used in the order resize, add, build, query: a query snaps to the nearest
 * cell corner and gathers the ids of the up to four cells that meet there. The matcher collects
 * matches, and its filters go through them by rising distance, so that the closest match wins a
 * contested index. Both are also checked for leftovers when an instance is used again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "util/spatial_grid.hpp"
#include "util/unique_matcher.hpp"

namespace {

using testing::ElementsAre;

TEST(SpatialGrid, Geometry) {
  struct Case {
    int width, height;
    float fraction;
    int cellsX, cellsY;
  };
  // The first row fits a cell edge of 0.1 * 480 = 48 pixels: 640 / 48 gives 13 whole cells plus
  // one, 480 / 48 gives 10 plus one. Very small fractions stop at 20 cells per axis, and a large
  // one still leaves one cell.
  const Case cases[] = {
      {640, 480, 0.1f, 14, 11},   {640, 480, 0.01f, 20, 20}, {1, 1, 0.25f, 5, 5},
      {640, 480, 1e-12f, 20, 20}, {640, 480, 2.0f, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fraction);
    util::SpatialGrid grid;
    grid.resize(c.width, c.height, c.fraction);
    EXPECT_EQ(grid.getCellsX(), c.cellsX);
    EXPECT_EQ(grid.getCellsY(), c.cellsY);
    // Corners enclose the cells, so there is one more per axis: 15 * 12 = 180 for the first row.
    EXPECT_EQ(grid.cornerCount(), static_cast<size_t>((c.cellsX + 1) * (c.cellsY + 1)));
  }
  util::SpatialGrid grid;
  EXPECT_THROW(grid.resize(640, 480, 0.0f), std::runtime_error);
  EXPECT_THROW(grid.resize(0, 480, 0.1f), std::runtime_error);
}

TEST(SpatialGrid, AddAndQuery) {
  util::SpatialGrid grid;
  grid.resize(640, 480, 0.1f);
  // The return value is the cell index, row * 14 + column.
  EXPECT_EQ(grid.add(0, 0, 100), 0u);
  EXPECT_EQ(grid.add(10, 10, 1), 0u);
  EXPECT_EQ(grid.add(60, 10, 2), 1u);
  EXPECT_EQ(grid.add(20, 20, 3), 0u);
  EXPECT_EQ(grid.add(10, 60, 4), 14u);  // cell (1, 0)
  // The cells divide the image evenly, about 45.7 by 43.6 pixels, so this point falls in row 10,
  // column 13: 10 * 14 + 13 = 153.
  EXPECT_EQ(grid.add(639.9f, 479.9f, 5), 153u);
  grid.build();
  EXPECT_EQ(grid.itemCount(), 6u);

  // The stale 42 has to vanish, as a query replaces the content of the vector.
  std::vector<uint64_t> out = {42};
  grid.query(0, 0, out);  // corner (0, 0): only its down-right cell
  // Ids come back in the order they were added to the cell, not sorted by value.
  EXPECT_THAT(out, ElementsAre(100, 1, 3));
  // Corner (0, 1): down-left cell 0, then down-right cell 1.
  grid.query(47, 10, out);
  EXPECT_THAT(out, ElementsAre(100, 1, 3, 2));
  // 100 / 45.7 is 2.19, which rounds to corner column 2, between cells 1 and 2; only cell 1 holds
  // an id.
  grid.query(100, 10, out);  // corner (0, 2)
  EXPECT_THAT(out, ElementsAre(2));
  // Corner (1, 1): up-left 0, down-left 14, up-right 1, down-right 15.
  grid.query(47, 40, out);
  EXPECT_THAT(out, ElementsAre(100, 1, 3, 4, 2));
  grid.query(639.9f, 479.9f, out);
  EXPECT_THAT(out, ElementsAre(5));

  // Resizing with the same geometry only empties the cells.
  grid.resize(640, 480, 0.1f);
  grid.build();
  EXPECT_EQ(grid.itemCount(), 0u);
  grid.query(47, 40, out);
  EXPECT_TRUE(out.empty());
}

TEST(SpatialGrid, PositionsOutsideAreRejectedPerAxis) {
  util::SpatialGrid grid;
  grid.resize(640, 480, 0.1f);
  const float nan = std::nanf("");
  // (640, 10) would land in the first cell of the next row if only the final
  // index were checked; (-30, 10) would be truncated into column 0.
  const std::pair<float, float> outside[] = {{0, 480},    {640, 10}, {700, 0}, {-30, 10},
                                             {10, -0.5f}, {nan, 10}, {10, nan}};
  for (const auto &p : outside) {
    SCOPED_TRACE(testing::Message() << p.first << ", " << p.second);
    EXPECT_THROW(grid.add(p.first, p.second, 1), std::out_of_range);
  }
  // A rejected add must leave nothing behind for build to pick up.
  grid.build();
  EXPECT_EQ(grid.itemCount(), 0u);
  std::vector<uint64_t> out;
  // A query is judged by its nearest corner: 700 / 45.7 rounds to column 15, past the last corner
  // 14, while 650 / 45.7 rounds to 14 and passes.
  for (const auto &p :
       std::vector<std::pair<float, float>>{{700, 10}, {-30, 10}, {10, 520}, {nan, 0}}) {
    SCOPED_TRACE(testing::Message() << p.first << ", " << p.second);
    EXPECT_THROW(grid.query(p.first, p.second, out), std::out_of_range);
  }
  // Within half a cell of the border the nearest corner is still on the grid.
  EXPECT_NO_THROW(grid.query(650, 10, out));
  util::SpatialGrid unsized;
  EXPECT_THROW(unsized.query(0, 0, out), std::out_of_range);
}

struct M {
  int query, train;
  float distance;
};

std::vector<M> run(const std::vector<M> &in,
                   const std::function<const std::vector<cv::DMatch> &(util::UniqueMatcher &)> &f) {
  auto matcher = util::UniqueMatcher::create();
  for (const M &m : in) matcher->add(cv::DMatch(m.query, m.train, m.distance));
  std::vector<M> out;
  // The filter hands back a reference, so the matches are copied while the matcher is still alive.
  for (const cv::DMatch &d : f(*matcher)) out.push_back({d.queryIdx, d.trainIdx, d.distance});
  return out;
}

MATCHER_P3(Is, q, t, d, "") { return arg.query == q && arg.train == t && arg.distance == d; }

TEST(UniqueMatcher, Filters) {
  // The return type is spelled out because a lambda would otherwise return a copy, and the
  // std::function would then refer to a temporary that is already gone.
  auto unique = [](util::UniqueMatcher &m) -> const std::vector<cv::DMatch> & {
    return m.uniqueMatches();
  };
  // The match at 0.2 claims query 1 and train 2, and each of the other two needs one of these.
  EXPECT_THAT(run({{1, 1, 0.5f}, {1, 2, 0.2f}, {2, 2, 0.3f}}, unique), ElementsAre(Is(1, 2, 0.2f)));
  // A dropped match claims nothing.
  EXPECT_THAT(run({{1, 1, 0.5f}, {1, 2, 0.6f}, {2, 2, 0.7f}}, unique),
              ElementsAre(Is(1, 1, 0.5f), Is(2, 2, 0.7f)));
  // The second match loses train 1 to the first. Since it is dropped, query 2 stays free for the
  // third.
  EXPECT_THAT(run({{1, 1, 0.1f}, {2, 1, 0.2f}, {2, 2, 0.3f}}, unique),
              ElementsAre(Is(1, 1, 0.1f), Is(2, 2, 0.3f)));
  // Composed filters work on the previous result.
  EXPECT_THAT(run({{1, 1, 0.1f}, {2, 1, 0.2f}, {2, 2, 0.3f}},
                  [](util::UniqueMatcher &m) -> const std::vector<cv::DMatch> & {
                    // The query filter keeps (1, 1) and (2, 1), dropping (2, 2) as the worse match
                    // of query 2. The train filter then drops (2, 1), so one match is left where
                    // uniqueMatches keeps two.
                    m.uniqueQueryMatches();
                    return m.uniqueTrainMatches();
                  }),
              ElementsAre(Is(1, 1, 0.1f)));
  // Equal distances keep the order of addition.
  EXPECT_THAT(run({{5, 3, 0.4f}, {6, 3, 0.4f}},
                  [](util::UniqueMatcher &m) -> const std::vector<cv::DMatch> & {
                    return m.uniqueTrainMatches();
                  }),
              ElementsAre(Is(5, 3, 0.4f)));
  const std::vector<M> three = {{1, 7, 0.3f}, {2, 7, 0.1f}, {3, 7, 0.2f}, {4, 8, 0.9f}};
  EXPECT_THAT(run(three,
                  [](util::UniqueMatcher &m) -> const std::vector<cv::DMatch> & {
                    // Train 7 has three candidates and loses its farthest, 0.3; train 8 stays
                    // below the limit.
                    return m.limitMatchesPerTrain(2);
                  }),
              ElementsAre(Is(2, 7, 0.1f), Is(3, 7, 0.2f), Is(4, 8, 0.9f)));
  EXPECT_TRUE(run(three, [](util::UniqueMatcher &m) -> const std::vector<cv::DMatch> & {
                return m.limitMatchesPerTrain(0);
              }).empty());
  EXPECT_THAT(run(three,
                  [](util::UniqueMatcher &m) -> const std::vector<cv::DMatch> & {
                    return m.sortedMatches();
                  }),
              ElementsAre(Is(2, 7, 0.1f), Is(3, 7, 0.2f), Is(1, 7, 0.3f), Is(4, 8, 0.9f)));
}

TEST(UniqueMatcher, ReuseAcrossClear) {
  auto matcher = util::UniqueMatcher::create();
  EXPECT_TRUE(matcher->sortedMatches().empty());
  matcher->add(cv::DMatch(1, 1, 0.5f));
  EXPECT_EQ(matcher->uniqueMatches().size(), 1u);
  matcher->clear();
  EXPECT_TRUE(matcher->uniqueMatches().empty());
  EXPECT_TRUE(matcher->limitMatchesPerTrain(3).empty());
  // Claims of an earlier filter do not leak into the next round.
  matcher->add(cv::DMatch(1, 1, 0.5f));
  EXPECT_EQ(matcher->uniqueMatches().size(), 1u);
}

}  // namespace
