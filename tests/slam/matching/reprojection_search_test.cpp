// Reprojection search and VIO map-point matching on small synthetic scenes.
#include <array>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/descriptors/descriptor_source.hpp"
#include "slam/map/map.hpp"
#include "slam/matching/reprojection_search.hpp"
#include "slam/matching/vio_map_point_matcher.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/test_frames.hpp"

namespace reprojection_search_test {

using slam::KeyPointWithDescriptorObservation;

// Entry i of `ids`, `descriptors` and `query` belongs to the same point. The unique_ptr makes a
// Scene movable but not copyable, and a move leaves the map where it is on the heap.
struct Scene {
  std::unique_ptr<slam::Map> map = slam::createMap();
  std::vector<int32_t> ids;
  // The query observations are built with pointers into this vector. Moving a Scene keeps the
  // vector's buffer and so those addresses, while adding elements could reallocate it.
  std::vector<std::array<uint8_t, 32>> descriptors;
  std::vector<KeyPointWithDescriptorObservation> query;
  // Points at the key frame returned by the map and does not own it, so it must not be used once
  // `map` is gone.
  slam::KeyFrame *keyFrame = nullptr;
};

// Keeps the low byte of each draw. Two independent descriptors of 256 bits differ in about 128
// bits on average, far above the limit of 51.2 used by the search, so a match between the wrong
// pair is very unlikely.
std::array<uint8_t, 32> randomDescriptor(std::mt19937 &rng) {
  std::array<uint8_t, 32> d;
  for (auto &b : d) b = static_cast<uint8_t>(rng());
  return d;
}

// Map points in front of an identity camera (pinhole 400, 640 x 480), each
// seen by one query key point at its noisy projection with the same
// descriptor.
Scene makeScene(int count) {
  Scene s;
  // Focal lengths first, then the principal point, in the order in which the projection further
  // down uses the same numbers.
  const double pinhole[4] = {400, 400, 320, 240};
  s.map->addCamera(0).model = slam::Camera::Model::create(1, pinhole, 4);
  s.keyFrame = &s.map->addKeyFrame(1);
  // The constant seed makes each run draw the same scene with a given standard library. The
  // distributions may give other values with another library, so tests should not depend on exact
  // coordinates.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.5);
  // Reserving room for all descriptors keeps the push_backs below from moving the arrays, whose
  // addresses are passed to `addDescriptor` during the loop.
  s.descriptors.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int32_t id = 100 + i;
    const double z = 3.0 + 5.0 * u(rng);
    // x/z stays within 0.7 and y/z within 0.5 of zero. The projections therefore fall in 320 ± 280
    // and 240 ± 200, at least 40 pixels inside the image before noise of 0.5 pixel is added.
    const Eigen::Vector3d p((u(rng) - 0.5) * 1.4 * z, (u(rng) - 0.5) * 1.0 * z, z);
    s.map->addMapPoint(id).position = p;
    s.descriptors.push_back(randomDescriptor(rng));
    slam::DescriptorObservationBase record;
    // The camera sits at the origin, so the normalized position is also the viewing direction from
    // the camera to the point.
    const Eigen::Vector3f d = p.normalized().cast<float>();
    record.directionX = d.x();
    record.directionY = d.y();
    record.directionZ = d.z();
    s.map->addDescriptor(id, record, s.descriptors.back().data(), 32);
    s.ids.push_back(id);
  }
  for (int i = 0; i < count; ++i) {
    const Eigen::Vector3d &p = s.map->mapPoint(s.ids[static_cast<size_t>(i)]).position;
    KeyPointWithDescriptorObservation e;
    e.x = static_cast<float>(400 * p.x() / p.z() + 320 + noise(rng));
    e.y = static_cast<float>(400 * p.y() / p.z() + 240 + noise(rng));
    // The index equals the position in `ids`, which lets a test turn a match's `queryIdx` back
    // into the expected map point.
    e.index = i;
    e.observation = slam::DescriptorObservationView(slam::DescriptorObservationBase(),
                                                    s.descriptors[static_cast<size_t>(i)].data());
    s.query.push_back(e);
  }
  return s;
}

// Takes every map point, so the search's own gates alone decide what matches.
const slam::ReprojectionSearch::Filter acceptAll = [](const slam::MapPoint &) { return true; };

TEST(ReprojectionSearch, EachKeyPointFindsItsOwnPoint) {
  odometry::ParametersSlam parameters;
  Scene s = makeScene(150);
  auto search = slam::createReprojectionSearch(parameters);
  std::vector<cv::DMatch> matches;
  search->searchByReprojection(*s.map, *s.keyFrame, s.map->camera(0), s.ids, s.query, acceptAll,
                               true, matches);
  ASSERT_EQ(matches.size(), s.ids.size());
  for (const cv::DMatch &m : matches) {
    // `trainIdx` holds the map point's id and not its position in the list: key point 7 must give
    // 107.
    EXPECT_EQ(m.trainIdx, s.ids[static_cast<size_t>(m.queryIdx)]);
    EXPECT_EQ(m.distance, 0.0f);
    EXPECT_EQ(m.imgIdx, -1);
  }

  // A filter that refuses everything, and an empty filter.
  search->searchByReprojection(
      *s.map, *s.keyFrame, s.map->camera(0), s.ids, s.query,
      [](const slam::MapPoint &) { return false; }, true, matches);
  EXPECT_TRUE(matches.empty());
  // The filter is a std::function, and calling an empty one throws. The search does not treat an
  // empty filter as "accept everything", so callers must pass one.
  EXPECT_THROW(search->searchByReprojection(*s.map, *s.keyFrame, s.map->camera(0), s.ids, s.query,
                                            slam::ReprojectionSearch::Filter(), true, matches),
               std::bad_function_call);
  // The refusing search and the throwing one have both run since the first search, so no match of
  // that search may still be on record.
  EXPECT_FALSE(search->wasMapPointMatched(s.ids[0]));
}

TEST(ReprojectionSearch, AngleGateBehindTheCameraAndGroups) {
  odometry::ParametersSlam parameters;
  Scene s = makeScene(1);
  auto search = slam::createReprojectionSearch(parameters);
  std::vector<cv::DMatch> matches;
  // 2 degrees at focal length 400 are about 14 pixels.
  s.query[0].x += 10.0f;
  search->searchByReprojection(*s.map, *s.keyFrame, s.map->camera(0), s.ids, s.query, acceptAll,
                               true, matches);
  EXPECT_EQ(matches.size(), 1u);
  // The shifts add up to 20 pixels, about 2.9 degrees near the centre: too far for 2 degrees, but
  // accepted once the limit is 5, which is about 35 pixels.
  s.query[0].x += 10.0f;
  search->searchByReprojection(*s.map, *s.keyFrame, s.map->camera(0), s.ids, s.query, acceptAll,
                               true, matches);
  EXPECT_TRUE(matches.empty());
  search->setMaxViewAngle(5.0f);
  search->searchByReprojection(*s.map, *s.keyFrame, s.map->camera(0), s.ids, s.query, acceptAll,
                               true, matches);
  EXPECT_EQ(matches.size(), 1u);

  // A point straight behind the camera never becomes a candidate.
  float u = 0.0f, v = 0.0f;
  EXPECT_FALSE(slam::directionToUnitSquare(0.0f, 0.0f, -1.0f, u, v));
  EXPECT_TRUE(slam::directionToUnitSquare(0.0f, 0.0f, 1.0f, u, v));
  // The forward axis maps to the middle of the square, so 0.5 is the centre and not an edge.
  EXPECT_FLOAT_EQ(u, 0.5f);
  // Dividing by z without looking at its sign would project this point to (320, 240), exactly
  // where the key point below is placed. The descriptors are equal too, so the point's being
  // behind the camera is what must rule it out.
  s.map->mapPoint(s.ids[0]).position = Eigen::Vector3d(0, 0, -4);
  KeyPointWithDescriptorObservation centre = s.query[0];
  centre.x = 320.0f;
  centre.y = 240.0f;
  search->searchByReprojection(*s.map, *s.keyFrame, s.map->camera(0), s.ids, {centre}, acceptAll,
                               false, matches);
  EXPECT_TRUE(matches.empty());
}

TEST(ReprojectionSearch, UniqueScaleAndViewGates) {
  odometry::ParametersSlam parameters;
  Scene s = makeScene(1);
  // A second map point right next to the first with the descriptor at 3 bits.
  std::array<uint8_t, 32> near = s.descriptors[0];
  // Flips the three lowest bits of the first byte, which gives the distance of 3.
  near[0] ^= 0x07;
  const Eigen::Vector3d p = s.map->mapPoint(100).position;
  // Scaling the position moves the point along the same ray, so both points project to the same
  // pixel and only the descriptors tell them apart.
  s.map->addMapPoint(200).position = p * 1.01;
  s.map->addDescriptor(200, slam::DescriptorObservationBase(), near.data(), 32);
  s.ids.push_back(200);
  // A second key point at the same pixel with a descriptor 48 bits from the
  // first point and 51 from the second (the limit 0.2 x 256 = 51.2 still
  // accepts it).
  std::array<uint8_t, 32> far = s.descriptors[0];
  // Inverts bytes 10 to 15, 6 x 8 = 48 bits. They do not overlap the three bits changed in byte 0,
  // so the distance to the second point is 48 + 3 = 51.
  for (int i = 0; i < 6; ++i) far[static_cast<size_t>(i + 10)] ^= 0xff;
  KeyPointWithDescriptorObservation second = s.query[0];
  second.index = 1;
  second.observation =
      slam::DescriptorObservationView(slam::DescriptorObservationBase(), far.data());
  s.query.push_back(second);

  auto search = slam::createReprojectionSearch(parameters);
  std::vector<cv::DMatch> matches;
  search->searchByReprojection(*s.map, *s.keyFrame, s.map->camera(0), s.ids, s.query, acceptAll,
                               false, matches);
  // Without uniqueness, both key points pair with both map points. The distances identify the
  // pairs: 0 and 3 are key point 0 with points 100 and 200, 48 and 51 are key point 1 with the
  // same two.
  ASSERT_EQ(matches.size(), 4u);
  EXPECT_EQ(matches[0].distance, 0.0f);
  EXPECT_EQ(matches[1].distance, 3.0f);
  EXPECT_EQ(matches[2].distance, 48.0f);
  EXPECT_EQ(matches[3].distance, 51.0f);
  search->searchByReprojection(*s.map, *s.keyFrame, s.map->camera(0), s.ids, s.query, acceptAll,
                               true, matches);
  // With uniqueness, each key point and each map point is used once. Key point 0 takes point 100
  // at distance 0, so key point 1 gets point 200 at 51, although point 100 would be closer at 48.
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].queryIdx, 0);
  EXPECT_EQ(matches[0].trainIdx, 100);
  EXPECT_EQ(matches[1].queryIdx, 1);
  EXPECT_EQ(matches[1].trainIdx, 200);
  EXPECT_EQ(matches[1].distance, 51.0f);

  // Log-scales too far apart (tolerance ln 2.4) exclude the pair unless one
  // of them is unknown (-1); so do viewing directions whose dot product lies
  // strictly between 0 and cos 60 degrees.
  const Eigen::Vector3f d0 = p.normalized().cast<float>();
  // A unit vector at right angles to `d0`, so sums of the two give known angles: `d0 + side` lies
  // at 45 degrees, and `0.3 * d0 + side` has the cosine 0.3 / sqrt(1.09), about 0.29, below cos 60
  // = 0.5.
  const Eigen::Vector3f side = d0.cross(Eigen::Vector3f::UnitY()).normalized();
  slam::DescriptorObservationBase scaled;
  scaled.logScale = 2.0f;
  scaled.directionX = d0.x();
  scaled.directionY = d0.y();
  scaled.directionZ = d0.z();
  s.query.resize(1);
  s.query[0].observation = slam::DescriptorObservationView(scaled, s.descriptors[0].data());
  // Point 200 is still in the map and in `ids`. Leaving it out makes the number of matches depend
  // on point 100 alone.
  auto onlyFirst = [](const slam::MapPoint &m) { return m.id == 100; };
  search->searchByReprojection(*s.map, *s.keyFrame, s.map->camera(0), s.ids, s.query, onlyFirst,
                               true, matches);
  EXPECT_EQ(matches.size(), 1u);  // the map point's log-scale is -1
  struct Case {
    Eigen::Vector3f direction;
    float logScale;
    bool match;
  };
  const std::vector<Case> cases = {
      {d0, 2.0f + 0.87f, true},                         // within ln 2.4 = 0.875
      {d0, 2.0f + 0.88f, false},                        // beyond
      {(d0 + side).normalized(), -1.0f, true},          // 45 degrees
      {(0.3f * d0 + side).normalized(), -1.0f, false},  // 73 degrees
      {-d0, -1.0f, true},                               // opposite: dot < 0 passes
      {Eigen::Vector3f::Zero(), -1.0f, true},           // unknown direction
  };
  for (const Case &c : cases) {
    slam::DescriptorObservationBase stored;
    stored.directionX = c.direction.x();
    stored.directionY = c.direction.y();
    stored.directionZ = c.direction.z();
    stored.logScale = c.logScale;
    // Without the reset, the descriptor of the previous case would stay on the point, and a pair
    // that should be refused could still match through it.
    s.map->resetDescriptors(100);
    s.map->addDescriptor(100, stored, s.descriptors[0].data(), 32);
    search->searchByReprojection(*s.map, *s.keyFrame, s.map->camera(0), s.ids, s.query, onlyFirst,
                                 true, matches);
    EXPECT_EQ(matches.size(), c.match ? 1u : 0u) << c.direction.transpose() << " " << c.logScale;
  }
}

// Each triple is x, y and the pyramid level. The first descriptor byte is x cut to a whole number,
// so a test can tell which key point a descriptor came from; x must therefore stay from 0 to 255.
slam::SingleCameraDescriptorSource keyPointsAt(const std::vector<std::array<float, 3>> &points) {
  slam::SingleCameraDescriptorSource source;
  std::array<uint8_t, 32> bytes{};
  for (const auto &p : points) {
    slam::SourceKeyPoint k;
    k.x = p[0];
    k.y = p[1];
    source.addKeyPoint(k);
    bytes[0] = static_cast<uint8_t>(p[0]);
    source.addDescriptor(bytes.data(), 32, static_cast<int32_t>(p[2]), 0.0f);
  }
  return source;
}

TEST(VioMapPointMatcher, TiesKeyPointsToTrackPoints) {
  odometry::ParametersSlam parameters;
  auto map = slam::createMap();
  const double pinhole[4] = {400, 400, 320, 240};
  map->addCamera(0).model = slam::Camera::Model::create(1, pinhole, 4);
  slam::KeyFrame &kf = map->addKeyFrame(1);
  // The translation is the camera's position in the world. Map point 10 at (1, 0, 4) is therefore
  // straight ahead at a distance of 4, which is why a direction with z = 1 is expected below.
  kf.pose.translation = Eigen::Vector3d(1, 0, 0);
  map->addMapPoint(10).position = Eigen::Vector3d(1, 0, 4);
  map->addMapPoint(11).position = Eigen::Vector3d(2, 0, 5);
  map->addObservation(1, 10);
  map->addObservation(1, 11);

  tracker::FrameSet frameSet;
  frameSet.resize(1);
  frameSet.frames[0]->camera = tracker_test::makePinhole(400.0);

  auto track = [](int32_t id, float x, float y, float depth) {
    slam::VioTrack t;
    t.id = id;
    t.slots[0].cameraIndex = 0;
    t.slots[0].status = 1;
    t.slots[0].x = x;
    t.slots[0].y = y;
    t.depth = depth;
    return t;
  };
  const std::vector<slam::VioTrack> tracks = {track(1, 100, 100, 4.0f), track(2, 200, 200, 5.0f),
                                              track(3, 300, 300, -1.0f)};
  // Tracks 2 and 3 share map point 11. Track 3 has a negative depth and no key point near it, so
  // it adds nothing to the counts below.
  slam::TrackToMapPoint table = {{1, 10}, {2, 11}, {3, 11}};
  // Key points: one 1 px from track 1, a closer one on level 1 (skipped),
  // one 3 px from track 2.
  const auto source = keyPointsAt({{101, 100, 0}, {100, 100.5f, 1}, {203, 200, 0}});

  auto off = slam::createVioMapPointMatcher(false, parameters);
  // With the parameters as they come, the matcher ties nothing. The radius has to be set before a
  // matcher is created for the matches that follow.
  EXPECT_EQ(off->matchVioMapPoints(*map, frameSet, tracks, source, {}, kf, table), 0);
  EXPECT_FALSE(map->hasDescriptors(10));

  parameters.vioMapPointMatchRadius = 2.0f;
  auto mono = slam::createVioMapPointMatcher(false, parameters);
  // Within 2 pixels, track 1 gets key point 0. Track 2 is 3 pixels from its nearest key point and
  // gets none, so the count is 1.
  EXPECT_EQ(mono->matchVioMapPoints(*map, frameSet, tracks, source, {}, kf, table), 1);
  ASSERT_TRUE(map->hasDescriptors(10));
  EXPECT_FALSE(map->hasDescriptors(11));
  // The depth of the track is written into the key frame's observation of the map point.
  EXPECT_FLOAT_EQ(map->observation(1, 10).depth, 4.0f);
  const slam::DescriptorObservationView d = *map->descriptors(10).begin();
  EXPECT_FLOAT_EQ(d.directionZ, 1.0f);
  // The log-scale is the logarithm of depth over focal length, here ln(0.01), about -4.6.
  EXPECT_FLOAT_EQ(d.logScale, std::log(4.0f / 400.0f));
  // The byte 101 identifies key point 0. The closer key point on level 1 would have left 100.
  EXPECT_EQ(d.descriptor()[0], 101);

  // Stereo: each key point names its own stereo point (or -1); the matched
  // key point's point is merged into the track's map point and removed.
  parameters.vioMapPointMatchRadius = 4.0f;
  // Removes the descriptor stored by the run without stereo, so that the first one found
  // afterwards must come from the merge.
  map->resetDescriptors(10);
  map->addMapPoint(20).position = Eigen::Vector3d(1, 0, 4.1);
  const std::array<uint8_t, 32> stereoBytes{{7}};
  map->addDescriptor(20, slam::DescriptorObservationBase(), stereoBytes.data(), 32);
  // Belongs to the key point on level 1, which is skipped, so this point must survive while point
  // 20 is merged away.
  map->addMapPoint(21).position = Eigen::Vector3d(0, 0, 3);
  auto stereo = slam::createVioMapPointMatcher(true, parameters);
  EXPECT_EQ(stereo->matchVioMapPoints(*map, frameSet, tracks, source, {20, 21, -1}, kf, table), 2);
  EXPECT_FALSE(map->hasMapPoint(20));
  EXPECT_TRUE(map->hasMapPoint(21));
  ASSERT_TRUE(map->hasDescriptors(10));
  // The byte 7 comes from stereo point 20 and not from the key point, whose descriptor starts with
  // 101: in stereo, the map point takes over the descriptors of the merged point.
  EXPECT_EQ((*map->descriptors(10).begin()).descriptor()[0], 7);
  // Track 2 matched and was counted, but its key point has the stereo entry -1. There is nothing
  // to merge, so point 11 gains no descriptor.
  EXPECT_FALSE(map->hasDescriptors(11));
}

}  // namespace reprojection_search_test
