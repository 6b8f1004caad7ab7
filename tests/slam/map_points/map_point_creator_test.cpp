#include "slam/map_points/map_point_creator.hpp"

#include <gtest/gtest.h>

#include <random>

#include "map_points_fixture.hpp"
#include "slam/descriptors/descriptor_source.hpp"
#include "slam/map/map_search.hpp"
#include "slam/map_points/descriptor_tracker_map_point_creator.hpp"
#include "support/test_support.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/tracking_scene.hpp"

namespace map_point_creator_test {
namespace {

using map_points_test::Rig;

struct Tables {
  slam::TrackToMapPoint trackToMapPoint, mapPointToTrack;
};

// Key frames looking at a textured plane 4 m away through a pinhole pair
// with a 0.1 m baseline (camera 1 sees the plane 10 pixels further left);
// key frame k stands 0.2 m to the right of key frame k - 1, which shifts the
// images by 20 pixels.
struct PlaneSequence {
  odometry::Parameters parameters;
  Rig rig;
  tracker_test::SceneBuilder builder;
  cv::Mat texture = tracker_test::makeTexture(1200, 600, 9);
  std::uint32_t counter = 1;
  Tables tables;

  explicit PlaneSequence(bool stereo)
      : builder(stereo ? std::vector<std::shared_ptr<const tracker::Camera>>{rig.camera, rig.camera}
                       : std::vector<std::shared_ptr<const tracker::Camera>>{rig.camera},
                {Eigen::Matrix4d::Identity(),
                 tracker_test::makeTransform(Eigen::Matrix3d::Identity(), {-0.1, 0, 0})},
                parameters) {}

  // The images seen from 0.2·k m; camera 0's columns from `flatFrom` on
  // show a blank wall (no key points there).
  std::shared_ptr<tracker::FrameSet> frameSet(int k, bool stereo, int flatFrom = 640) {
    std::vector<cv::Mat> images = {tracker_test::window(texture, 100 + 20 * k, 50)};
    images[0].colRange(flatFrom, 640).setTo(128);
    if (stereo) images.push_back(tracker_test::window(texture, 110 + 20 * k, 50));
    return builder.make(images, k, k);
  }

  // Runs the creator on the stored key frame `id`, against its previous one.
  std::uint64_t run(slam::MapPointCreator &creator, int32_t id, const tracker::FrameSet &set,
                    bool merge = true, bool allCameras = false) {
    const slam::KeyFrame &kf = rig.map->keyFrame(id);
    const slam::KeyFrame *previous = kf.previous;
    const util::SE3d previousInCurrent =
        previous ? kf.pose.inverse() * previous->pose : util::SE3d();
    const std::uint64_t count = creator.createMapPoints(
        *rig.map, kf, previous, set, nullptr, rig.map->camera(0), 400.0f, 1, tables.trackToMapPoint,
        tables.mapPointToTrack, previousInCurrent, merge, allCameras);
    slam::createMapSearch()->fullConsistencyCheck(*rig.map);
    return count;
  }

  std::uint64_t createKeyFrame(slam::MapPointCreator &creator, int k, const tracker::FrameSet &set,
                               bool merge = true) {
    const int32_t id = k + 1;
    rig.addKeyFrame(id, {0.2 * k, 0, 0}, k > 0 ? id - 1 : -1);
    return run(creator, id, set, merge);
  }

  // Where camera 0's pixel of the images at 0.2·k m lies on the texture: the
  // scene point it shows.
  static Eigen::Vector2f onTexture(int k, const Eigen::Vector2f &pixel) {
    return pixel + Eigen::Vector2f(static_cast<float>(100 + 20 * k), 50.0f);
  }

  // Pixel of key point i of an observation, through the map camera's model.
  Eigen::Vector2f pixelOf(const slam::MapPointObservation &o, std::size_t i = 0) const {
    const slam::ObservationKeyPoint &k = o.keyPoints.at(i);
    Eigen::Vector2f pixel;
    EXPECT_TRUE(rig.map->camera(k.cameraId).model->modelToPixel({k.x, k.y}, pixel));
    return pixel;
  }
};

// Camera 0's descriptor source of a first key frame made from the images at
// 0.2·k m with `parameters` alone: what detection (and, with stereo,
// triangulation) leaves before any search.
slam::SingleCameraDescriptorSource sourceAlone(const odometry::Parameters &parameters, int k,
                                               bool stereo) {
  PlaneSequence alone(stereo);
  alone.parameters = parameters;
  auto set = alone.frameSet(k, stereo);
  auto creator = slam::createMapPointCreator(&alone.counter, *set, alone.parameters, nullptr);
  alone.rig.addKeyFrame(1, {0.2 * k, 0, 0});
  alone.run(*creator, 1, *set);
  return alone.rig.map->keyFrameFeatures(1).descriptorSourceAt(0);
}

// `after` must be `before` without the key points at the `matched` pixels:
// the others in their order, each with all its descriptors.
void expectSourceKeepsUnmatched(const slam::SingleCameraDescriptorSource &before,
                                const slam::SingleCameraDescriptorSource &after,
                                const std::vector<Eigen::Vector2f> &matched) {
  auto pixel = [](const slam::SourceKeyPoint &k) { return Eigen::Vector2f(k.x, k.y); };
  std::vector<bool> gone(before.size(), false);
  for (const Eigen::Vector2f &p : matched) {
    std::size_t i = 0;
    while (i < before.size() && (gone[i] || (pixel(before.keyPoint(i)) - p).norm() > 1e-3f)) ++i;
    ASSERT_LT(i, before.size()) << "no key point at " << p.transpose();
    gone[i] = true;
  }
  ASSERT_EQ(after.size(), before.size() - matched.size());
  std::size_t j = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (gone[i]) continue;
    const slam::SourceKeyPoint &a = after.keyPoint(j), &b = before.keyPoint(i);
    EXPECT_EQ(a.x, b.x) << j;
    EXPECT_EQ(a.y, b.y) << j;
    std::vector<std::vector<std::uint8_t>> da, db;
    for (const slam::SourceDescriptor &d : after.observation(j)) {
      da.emplace_back(d.bytes, d.bytes + d.length);
    }
    for (const slam::SourceDescriptor &d : before.observation(i)) {
      db.emplace_back(d.bytes, d.bytes + d.length);
    }
    EXPECT_FALSE(db.empty());
    EXPECT_EQ(da, db) << j;
    ++j;
  }
}

// Key frames 1 and 2 made by stereo; key frame 2 also observes some of key
// frame 1's points, as its VIO tracks would, so that key frame 1's points
// are the neighbourhood of key frame 3.
std::unique_ptr<slam::MapPointCreator> twoKeyFrames(PlaneSequence &sequence) {
  auto first = sequence.frameSet(0, true);
  auto creator =
      slam::createMapPointCreator(&sequence.counter, *first, sequence.parameters, nullptr);
  const std::uint64_t made = sequence.createKeyFrame(*creator, 0, *first);
  EXPECT_GT(made, 100u);
  EXPECT_EQ(sequence.rig.map->mapPointCount(), made);
  auto second = sequence.frameSet(1, true);
  // The shared points are observed before the creator runs.
  sequence.rig.addKeyFrame(2, {0.2, 0, 0}, 1);
  int shared = 0;
  for (const auto &entry : sequence.rig.map->mapPoints()) {
    if (shared++ == 20) break;
    slam::MapPointObservation &o = sequence.rig.map->addObservation(2, entry.first);
    const Eigen::Vector2f p = sequence.rig.project(2, 0, entry.second.position);
    o.keyPoints.push_back({0, p.x(), p.y()});
  }
  const slam::KeyFrame &kf = sequence.rig.map->keyFrame(2);
  creator->createMapPoints(*sequence.rig.map, kf, kf.previous, *second, nullptr,
                           sequence.rig.map->camera(0), 400.0f, 1, sequence.tables.trackToMapPoint,
                           sequence.tables.mapPointToTrack, kf.pose.inverse() * kf.previous->pose,
                           true, false);
  slam::createMapSearch()->fullConsistencyCheck(*sequence.rig.map);
  return creator;
}

TEST(MapPointCreator, StereoSequenceMergesPointsSeenTwice) {
  for (const bool merge : {true, false}) {
    PlaneSequence sequence(true);
    auto creator = twoKeyFrames(sequence);
    // Every key point of key frame 1 became a map point: the source keeps none.
    EXPECT_EQ(sequence.rig.map->keyFrameFeatures(1).descriptorSourceAt(0).size(), 0u);
    const std::size_t before = sequence.rig.map->mapPointCount();
    const int32_t firstNew = static_cast<int32_t>(sequence.counter);
    auto third = sequence.frameSet(2, true);
    const std::uint64_t count = sequence.createKeyFrame(*creator, 2, *third, merge);
    const std::size_t created = sequence.counter - static_cast<std::uint32_t>(firstNew);
    const std::size_t merged = count - created;
    // Key frame 3 sees much of what key frame 1 saw.
    EXPECT_GT(merged, created / 4) << merge;
    EXPECT_EQ(sequence.rig.map->mapPointCount(), before + created - merged) << merge;
    std::size_t joined = 0;
    for (const auto &entry : sequence.rig.map->mapPoints()) {
      if (!sequence.rig.map->hasObservation(3, entry.first) ||
          !sequence.rig.map->hasObservation(1, entry.first)) {
        continue;
      }
      ++joined;
      // With merge the new point takes the old one's place; without, key
      // frame 3's observation moves to the old point.
      if (merge) {
        EXPECT_GE(entry.first, firstNew);
      } else {
        EXPECT_LT(entry.first, firstNew);
      }
      EXPECT_NEAR(entry.second.position.z(), 4.0, 0.2);
    }
    EXPECT_EQ(joined, merged) << merge;
  }
}

TEST(MapPointCreator, MonoFirstKeyFrameAndLocalMapSearch) {
  PlaneSequence sequence(false);
  auto first = sequence.frameSet(0, false);
  auto creator =
      slam::createMapPointCreator(&sequence.counter, *first, sequence.parameters, nullptr);
  // Nothing to search and nothing to triangulate against.
  EXPECT_EQ(sequence.createKeyFrame(*creator, 0, *first), 0u);
  const std::size_t detected = sequence.rig.map->keyFrameFeatures(1).descriptorSourceAt(0).size();
  EXPECT_GT(detected, 100u);
  EXPECT_EQ(sequence.rig.map->mapPointCount(), 0u);

  // The second key frame triangulates against the first.
  auto second = sequence.frameSet(1, false);
  const std::uint64_t made = sequence.createKeyFrame(*creator, 1, *second);
  EXPECT_GT(made, 30u);
  std::size_t onPlane = 0;
  for (const auto &entry : sequence.rig.map->mapPoints()) {
    if (std::abs(entry.second.position.z() - 4.0) < 0.2) ++onPlane;
  }
  EXPECT_GE(onPlane, made * 9 / 10);

  // The third finds those points by reprojection; matched key points leave
  // its source, the others stay.
  auto third = sequence.frameSet(2, false);
  const std::size_t points = sequence.rig.map->mapPointCount();
  const int32_t firstNew = static_cast<int32_t>(sequence.counter);
  sequence.createKeyFrame(*creator, 2, *third);
  std::vector<Eigen::Vector2f> matched;
  for (const slam::MapPointObservation &o : sequence.rig.map->observations(3)) {
    if (o.mapPointId >= firstNew) continue;  // made against key frame 2
    ASSERT_EQ(o.keyPoints.size(), 1u);
    EXPECT_EQ(o.keyPoints[0].cameraId, 0);
    EXPECT_EQ(o.depth, -1.0f);
    // The key point shows the scene point key frame 2 saw.
    const Eigen::Vector2f pixel = sequence.pixelOf(o);
    const Eigen::Vector2f seen = sequence.pixelOf(sequence.rig.map->observation(2, o.mapPointId));
    EXPECT_LT((PlaneSequence::onTexture(2, pixel) - PlaneSequence::onTexture(1, seen)).norm(), 3.0f)
        << o.mapPointId;
    matched.push_back(pixel);
  }
  EXPECT_GT(matched.size(), points / 3);
  expectSourceKeepsUnmatched(sourceAlone(sequence.parameters, 2, false),
                             sequence.rig.map->keyFrameFeatures(3).descriptorSourceAt(0), matched);
}

// With the stereo overlap split in two, camera 0's key points left of x = 320
// are no stereo candidates. With `stereoLocalMapSearch` those of a key frame
// are matched against the local map by reprojection.
TEST(MapPointCreator, StereoLocalMapSearchTakesKeyPointsOutsideTheOverlap) {
  PlaneSequence sequence(true);
  sequence.parameters.tracker.cameraOverlapSplit = 0.5f;
  sequence.parameters.slam.stereoLocalMapSearch = true;
  slam::Map &map = *sequence.rig.map;
  auto creator = twoKeyFrames(sequence);
  // Only the right half of key frame 1 became map points; the left half
  // stays in its source.
  for (const slam::MapPointObservation &o : map.observations(1)) {
    EXPECT_GE(sequence.pixelOf(o).x(), 320.0f);
  }
  const slam::SingleCameraDescriptorSource &source1 = map.keyFrameFeatures(1).descriptorSourceAt(0);
  EXPECT_GT(source1.size(), 100u);
  for (const slam::SourceKeyPoint &k : source1.keyPoints) EXPECT_LT(k.x, 320.0f);

  // Key frame 3 stands 1.6 m to the right of key frame 1: key frame 1's
  // points from x = 320 to 480 appear from 160 to 320, outside its overlap.
  const std::size_t before = map.mapPointCount();
  const int32_t firstNew = static_cast<int32_t>(sequence.counter);
  auto third = sequence.frameSet(8, true);
  sequence.rig.addKeyFrame(3, {1.6, 0, 0}, 2);
  const std::uint64_t count = sequence.run(*creator, 3, *third);
  std::vector<Eigen::Vector2f> matched;
  for (const slam::MapPointObservation &o : map.observations(3)) {
    // Merged points keep the new id: the old ids key frame 3 observes are
    // those the search found.
    if (o.mapPointId >= firstNew) continue;
    ASSERT_EQ(o.keyPoints.size(), 1u);
    EXPECT_EQ(o.keyPoints[0].cameraId, 0);
    EXPECT_EQ(o.depth, -1.0f);
    EXPECT_FALSE(o.flag);
    // Left of the overlap, and the scene point key frame 1 saw.
    const Eigen::Vector2f pixel = sequence.pixelOf(o);
    EXPECT_LT(pixel.x(), 320.0f);
    const Eigen::Vector2f seen = sequence.pixelOf(map.observation(1, o.mapPointId));
    EXPECT_LT((PlaneSequence::onTexture(8, pixel) - PlaneSequence::onTexture(0, seen)).norm(), 3.0f)
        << o.mapPointId;
    matched.push_back(pixel);
  }
  EXPECT_GT(matched.size(), 40u);
  // Created, found and merged points all count.
  const std::size_t created = sequence.counter - static_cast<std::uint32_t>(firstNew);
  const std::size_t merged = before + created - map.mapPointCount();
  EXPECT_GT(merged, 40u);
  EXPECT_EQ(count, created + matched.size() + merged);
  expectSourceKeepsUnmatched(sourceAlone(sequence.parameters, 8, true),
                             map.keyFrameFeatures(3).descriptorSourceAt(0), matched);
}

// With `matchPreviousKeyframeFeatures` the key points outside the overlap
// are triangulated against those the previous key frame kept.
TEST(MapPointCreator, StereoTriangulatesOutsideTheOverlapAgainstThePreviousKeyFrame) {
  PlaneSequence sequence(true);
  sequence.parameters.tracker.cameraOverlapSplit = 0.5f;
  sequence.parameters.slam.matchPreviousKeyframeFeatures = true;
  slam::Map &map = *sequence.rig.map;
  auto first = sequence.frameSet(0, true);
  auto creator =
      slam::createMapPointCreator(&sequence.counter, *first, sequence.parameters, nullptr);
  sequence.createKeyFrame(*creator, 0, *first);
  const std::size_t before = map.mapPointCount();
  const int32_t firstNew = static_cast<int32_t>(sequence.counter);
  auto second = sequence.frameSet(1, true);
  const std::uint64_t count = sequence.createKeyFrame(*creator, 1, *second);

  // The new points key frame 1 sees were made from the key points both key
  // frames kept, left of the overlap.
  std::size_t mono = 0;
  for (const auto &entry : map.mapPoints()) {
    if (entry.first < firstNew || !map.hasObservation(1, entry.first)) continue;
    ++mono;
    const Eigen::Vector2f p1 = sequence.pixelOf(map.observation(1, entry.first));
    const Eigen::Vector2f p2 = sequence.pixelOf(map.observation(2, entry.first));
    EXPECT_LT(p1.x(), 320.0f);
    EXPECT_LT(p2.x(), 320.0f);
    // Both key points show one scene point; a 0.2 m baseline at 4 m puts
    // it on the plane to within a few per cent.
    EXPECT_LT((PlaneSequence::onTexture(1, p2) - PlaneSequence::onTexture(0, p1)).norm(), 3.0f)
        << entry.first;
    EXPECT_NEAR(entry.second.position.z(), 4.0, 0.4) << entry.first;
  }
  EXPECT_GT(mono, 30u);
  // Key frame 1 shares no point with another key frame yet, so the
  // deduplication has no candidates: the count is what was made.
  EXPECT_EQ(count, sequence.counter - static_cast<std::uint32_t>(firstNew));
  EXPECT_EQ(map.mapPointCount(), before + count);
}

// The VIO map points of a key frame may come from camera 1. With all cameras
// the deduplication looks at them too: one seen by this key frame alone that
// matches an older point is merged with it; one seen by two key frames never
// is.
TEST(MapPointCreator, DeduplicationOverAllCameras) {
  for (const bool allCameras : {false, true}) {
    SCOPED_TRACE(allCameras);
    PlaneSequence sequence(true);
    slam::Map &map = *sequence.rig.map;
    auto creator = twoKeyFrames(sequence);

    // Key frame 3's camera 0 sees a blank wall right of x = 320, so key
    // frame 1's points there get no stereo twin from it.
    auto third = sequence.frameSet(2, true, 320);
    sequence.rig.addKeyFrame(3, {0.4, 0, 0}, 2);
    struct Duplicate {
      int32_t id, old;
      Eigen::Vector3d oldPosition;
      slam::MapPointObservation oldSeen;  // by key frame 1
      bool seenTwice;
    };
    std::vector<Duplicate> duplicates;
    std::vector<int32_t> olds;
    for (const int32_t old : map.keyFrameMapPoints(1)) olds.push_back(old);
    for (const int32_t old : olds) {
      const Eigen::Vector3d X = map.mapPoint(old).position;
      const Eigen::Vector2f p0 = sequence.rig.project(3, 0, X);
      const Eigen::Vector2f p1 = sequence.rig.project(3, 1, X);
      if (p0.x() < 400.0f || p1.x() > 600.0f || p1.y() < 40.0f || p1.y() > 440.0f) continue;
      if (map.observerCount(old) != 1) continue;
      // A point 5 cm off with the old point's descriptors that camera 1 of
      // key frame 3 alone sees (every fourth also key frame 1).
      const int32_t id = static_cast<int32_t>(sequence.counter++);
      map.addMapPoint(id).position = X + Eigen::Vector3d(0, 0, 0.05);
      std::vector<std::pair<slam::DescriptorObservationBase, std::vector<std::uint8_t>>> copies;
      for (const slam::DescriptorObservationView &d : map.descriptors(old)) {
        copies.push_back({d, std::vector<std::uint8_t>(d.descriptor(),
                                                       d.descriptor() + map.descriptorLength())});
      }
      for (const auto &c : copies) map.addDescriptor(id, c.first, c.second.data(), c.second.size());
      Eigen::Vector2f model;
      ASSERT_TRUE(map.camera(1).model->pixelToModel(p1, model));
      map.addObservation(3, id).keyPoints.push_back({1, model.x(), model.y()});
      const bool seenTwice = duplicates.size() % 4 == 3;
      if (seenTwice) map.addObservation(1, id).keyPoints = map.observation(1, old).keyPoints;
      duplicates.push_back({id, old, X, map.observation(1, old), seenTwice});
      if (duplicates.size() == 24) break;
    }
    ASSERT_EQ(duplicates.size(), 24u);
    sequence.run(*creator, 3, *third, true, allCameras);

    std::size_t merged = 0;
    for (const Duplicate &d : duplicates) {
      SCOPED_TRACE(d.id);
      ASSERT_TRUE(map.hasMapPoint(d.id));
      if (allCameras && !d.seenTwice) {
        // It took the old point's place: its position and its observation.
        ++merged;
        EXPECT_FALSE(map.hasMapPoint(d.old));
        EXPECT_EQ(map.mapPoint(d.id).position, d.oldPosition);
        EXPECT_EQ(map.observerCount(d.id), 2u);
        ASSERT_TRUE(map.hasObservation(1, d.id));
        const slam::MapPointObservation &o = map.observation(1, d.id);
        ASSERT_EQ(o.keyPoints.size(), d.oldSeen.keyPoints.size());
        EXPECT_EQ(o.keyPoints[0].x, d.oldSeen.keyPoints[0].x);
        EXPECT_EQ(o.keyPoints[0].y, d.oldSeen.keyPoints[0].y);
        EXPECT_EQ(o.depth, d.oldSeen.depth);
      } else {
        EXPECT_TRUE(map.hasMapPoint(d.old));
        EXPECT_EQ(map.mapPoint(d.id).position, d.oldPosition + Eigen::Vector3d(0, 0, 0.05));
        EXPECT_EQ(map.observerCount(d.id), d.seenTwice ? 2u : 1u);
      }
    }
    EXPECT_EQ(merged, allCameras ? 18u : 0u);
  }
}

TEST(MapPointCreator, NoFeaturesNoDetection) {
  PlaneSequence sequence(false);
  sequence.parameters.slam.descriptorFeatureCount = 0;
  auto first = sequence.frameSet(0, false);
  auto creator =
      slam::createMapPointCreator(&sequence.counter, *first, sequence.parameters, nullptr);
  EXPECT_EQ(sequence.createKeyFrame(*creator, 0, *first), 0u);
  EXPECT_FALSE(sequence.rig.map->hasKeyFrameFeatures(1));
}

// ---- Descriptor frames ----

TEST(TrackPrediction, MapPointRayAndFailedProjection) {
  Rig rig;
  rig.map->addMapPoint(20).position = Eigen::Vector3d(0.5, 0, 4);
  const slam::TrackToMapPoint table = {{5, 20}, {6, 21}};
  slam::TrackPrediction prediction;
  prediction.map = rig.map.get();
  prediction.trackToMapPoint = &table;
  prediction.previousBodyToWorld =
      tracker_test::makeTransform(Eigen::Matrix3d::Identity(), {-0.3, 0, 0});
  prediction.depth = 3.0;
  const std::vector<tracker::Feature::Point> points = {{320, 240}, {320, 240}, {320, 240}};
  std::vector<tracker::Feature::Point> out = {{1, 1}};
  // Track 5: its map point; track 6: its map point is gone, so the ray at
  // 3 m from the previous key frame; track 7: the ray.
  prediction.predict(points, {5, 6, 7}, rig.frame0, rig.frame0, 1, 0, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NEAR(out[0].x, 370.0f, 1e-3);
  EXPECT_NEAR(out[1].x, 280.0f, 1e-3);
  EXPECT_NEAR(out[2].x, 280.0f, 1e-3);
  EXPECT_NEAR(out[2].y, 240.0f, 1e-3);
  // Within one key frame's set: camera 0 to camera 1.
  prediction.predict({{320, 240}}, {7}, rig.frame0, rig.frame1, 0, 0, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out[0].x, 320.0f - 400.0f * 0.1f / 3.0f, 1e-3);
  // A point behind camera B keeps its pixel.
  prediction.bodyToWorld = tracker_test::makeTransform(Eigen::Matrix3d::Identity(), {0, 0, 10});
  prediction.predict({{100, 50}}, {7}, rig.frame0, rig.frame0, 1, 0, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].x, 100.0f);
  EXPECT_EQ(out[0].y, 50.0f);
}

// A one-camera frame set whose frame carries ORB key points.
struct DescriptorFrames {
  odometry::Parameters parameters;
  Rig rig;
  std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
  std::uint32_t counter = 1;
  Tables tables;
  std::vector<Eigen::Vector3d> points;
  std::vector<std::array<std::uint8_t, 32>> descriptors;

  DescriptorFrames() {
    parameters.tracker.useMonoRansac = false;
    parameters.tracker.useStereoPoseRansac = false;
    parameters.tracker.useUprightStereoRansac = false;
    config->extraListMode = tracker::FrameSetConfig::EXTRA_LIST_ORB;
    config->extraList = {0};
    config->cameras.resize(1);
    config->cameras[0].imuToCamera = Eigen::Matrix4d::Identity();
    config->cameras[0].width = 640;
    config->cameras[0].height = 480;
    std::mt19937 random(2);
    // At the prediction depth of 3 m, so that the ray predictions hit.
    for (int i = 0; i < 6; ++i) {
      points.emplace_back(-0.6 + 0.25 * i, 0.1 * (i % 3) - 0.1, 3.0);
      std::array<std::uint8_t, 32> d;
      for (auto &b : d) b = static_cast<std::uint8_t>(random() & 0xff);
      descriptors.push_back(d);
    }
  }

  std::shared_ptr<tracker::FrameSet> frameSet(int32_t keyFrame, int index) {
    auto set = std::make_shared<tracker::FrameSet>();
    set->resize(1);
    set->reset(index, index, config);
    set->index = index;
    tracker::Frame &frame = *set->frames[0];
    frame.camera = rig.camera;
    frame.present = true;
    frame.cameraEntry = &config->cameras[0];
    if (keyFrame >= 0) {
      for (std::size_t i = 0; i < points.size(); ++i) {
        tracker::OrbDescriptorFeature k;
        const Eigen::Vector2f p = rig.project(keyFrame, 0, points[i]);
        k.x = p.x();
        k.y = p.y();
        k.descriptor = descriptors[i];
        frame.orbFeatures.push_back(k);
      }
    }
    return set;
  }

  std::uint64_t create(slam::MapPointCreator &creator, int32_t id, const tracker::FrameSet &set) {
    const slam::KeyFrame &kf = rig.map->keyFrame(id);
    const slam::KeyFrame *previous = kf.previous;
    const util::SE3d previousInCurrent =
        previous ? kf.pose.inverse() * previous->pose : util::SE3d();
    const std::uint64_t result = creator.createMapPoints(
        *rig.map, kf, previous, set, nullptr, rig.map->camera(0), 400.0f, 1, tables.trackToMapPoint,
        tables.mapPointToTrack, previousInCurrent, true, true);
    slam::createMapSearch()->fullConsistencyCheck(*rig.map);
    return result;
  }
};

TEST(DescriptorTrackerMapPoints, TracksBecomeMapPointsAndStoredLinksWin) {
  DescriptorFrames d;
  d.parameters.slam.linkMapPointsToTracks = true;
  d.rig.addKeyFrame(1, {0, 0, 0});
  auto first = d.frameSet(1, 1);
  auto creator = slam::createMapPointCreator(&d.counter, *first, d.parameters, nullptr);

  // The first key frame makes nothing.
  EXPECT_EQ(d.create(*creator, 1, *first), 1u);
  EXPECT_EQ(d.rig.map->mapPointCount(), 0u);
  EXPECT_TRUE(d.tables.trackToMapPoint.empty());

  // The second starts the tracks, which wait for a second view.
  d.rig.addKeyFrame(2, {0.2, 0, 0}, 1);
  auto second = d.frameSet(2, 2);
  EXPECT_EQ(d.create(*creator, 2, *second), 1u);
  EXPECT_EQ(d.rig.map->mapPointCount(), 0u);

  // The third sees them again from 0.25 m further: map points. Its own
  // key-point list already ties key point 1 to map point 500.
  d.rig.addKeyFrame(3, {0.45, 0.05, 0}, 2);
  d.rig.map->addMapPoint(500).position = d.points[1];
  d.rig.map->addKeyFrameFeatures(3).setKindTwo().push_back({0, 1, 500});
  auto third = d.frameSet(3, 3);
  EXPECT_EQ(d.create(*creator, 3, *third), 1u);
  EXPECT_EQ(d.rig.map->mapPointCount(), d.points.size());
  ASSERT_TRUE(d.rig.map->hasMapPoint(500));
  // The tracked point of key point 1 joined map point 500: it observes it
  // from key frames 2 and 3, and its track lost its association.
  EXPECT_EQ(d.rig.map->observerCount(500), 2u);
  EXPECT_FALSE(d.tables.mapPointToTrack.contains(500));
  EXPECT_EQ(d.tables.trackToMapPoint.size(), d.points.size() - 1);
  for (const auto &entry : d.tables.trackToMapPoint) {
    const Eigen::Vector3d &p = d.rig.map->mapPoint(entry.second).position;
    double best = 1e9;
    for (const Eigen::Vector3d &X : d.points) best = std::min(best, (p - X).norm());
    EXPECT_LT(best, 1e-2);
  }
}

TEST(DescriptorTrackerMapPoints, UnknownDescriptorKindIsRefused) {
  DescriptorFrames d;
  d.config->extraListMode = 3;
  auto set = d.frameSet(-1, 0);
  d.rig.addKeyFrame(1, {0, 0, 0});
  EXPECT_EQ(quorvex_test::errorOf([&] {
              auto creator = slam::createMapPointCreator(&d.counter, *set, d.parameters, nullptr);
              d.create(*creator, 1, *set);
            }),
            "Quorvex error: Unknown FrameDescriptorKind.");
}

}  // namespace
}  // namespace map_point_creator_test
