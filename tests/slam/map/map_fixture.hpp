// A small map with every kind of record, an invariant checker and a text
// snapshot of the map's structure, shared by the map store tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/map.hpp"

namespace map_test {

// Each byte is seed * 7 + i cut to eight bits, so seed 10 gives 70, 71, ... 101 for the default 32
// bytes. Because 7 is odd, two different seeds never start with the same byte, which keeps the
// descriptors of different map points distinct.
inline std::vector<std::uint8_t> descriptorBytes(std::uint8_t seed, std::size_t length = 32) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return bytes;
}

// Fills the record through the reference that addObservation returns. The key point lies on camera
// 0 at (x, 2x), so the default gives pixel (1, 2). Depth is set to 2, which leaves no observation
// in the fixture with an unknown depth.
inline void observe(slam::Map &map, int32_t keyFrame, int32_t mapPoint, float x = 1.0f) {
  slam::MapPointObservation &o = map.addObservation(keyFrame, mapPoint);
  o.depth = 2.0f;
  o.keyPoints.push_back({0, x, 2.0f * x});
}

// Key frames 1, 2, 3 (2 follows 1, 3 follows 2; only 1 -> 2 is linked) and a
// pending key frame 4 that follows 3 with a link 3 -> 4. Map points:
// 10 seen by 1, 2, 3; 11 by 1; 12 by 2, 3; 13 by 4; 14 by 3, 4 (each with one
// descriptor). Landmark 100 seen by 1 and 2 (camera 0), landmark 101 by 3
// (cameras 0 and 1). A loop closure 3 -> 1 and side records on every key
// frame.
inline std::unique_ptr<slam::Map> makeFixtureMap() {
  auto map = slam::createMap();
  slam::Camera &camera = map->addCamera(0);
  const double pinhole[4] = {400, 400, 320, 240};
  camera.model = slam::Camera::Model::create(1, pinhole, 4);
  // The second camera is needed because landmark 101 is observed below through camera index 1 as
  // well as 0.
  map->addCamera(1).model = slam::Camera::Model::create(1, pinhole, 4);

  for (int32_t id = 1; id <= 3; ++id) {
    slam::KeyFrame &kf = map->addKeyFrame(id);
    kf.time = id;
    kf.pose.translation = Eigen::Vector3d(id, 0, 0);
    if (id > 1) map->setPreviousKeyFrame(id, id - 1);
  }
  map->addKeyFrameLink(1, 2).kind = slam::KeyFrameLink::ODOMETRY;

  // beginKeyFrame leaves 4 pending, and nothing in this function finishes it. Tests therefore get
  // a map whose pending frame already has a predecessor, a link, observations and side records.
  slam::KeyFrame *pending = map->beginKeyFrame(4);
  pending->time = 4;
  map->setPreviousKeyFrame(4, 3);
  map->addKeyFrameLink(3, 4).kind = slam::KeyFrameLink::IMU;

  for (int32_t m = 10; m <= 14; ++m) {
    map->addMapPoint(m).position = Eigen::Vector3d(m, 1, 5);
    // The id serves as the seed, so the bytes of a descriptor tell which map point it belongs to:
    // point 10 starts at 70, point 14 at 98.
    const auto bytes = descriptorBytes(static_cast<std::uint8_t>(m));
    map->addDescriptor(m, slam::DescriptorObservationBase(), bytes.data(), bytes.size());
  }
  const std::vector<std::pair<int32_t, int32_t>> seen = {
      {1, 10}, {2, 10}, {3, 10}, {1, 11}, {2, 12}, {3, 12}, {4, 13}, {3, 14}, {4, 14}};
  // Nine observations in all. Key frames 1 to 4 list 2, 2, 3 and 2 points, and points 10 to 14
  // have 3, 1, 2, 1 and 2 observers. Point 13 hangs on the pending frame alone.
  for (const auto &[k, m] : seen) observe(*map, k, m);

  map->addLandmark(100);
  map->addLandmark(101);
  map->addLandmarkObservation(1, 100, 0);
  map->addLandmarkObservation(2, 100, 0);
  map->addLandmarkObservation(3, 101, 0);
  // Same key frame and landmark as the line before, but another camera: the camera index is part
  // of the key, so this is a second observation.
  map->addLandmarkObservation(3, 101, 1);

  map->addLoopClosure(3, 1);
  for (int32_t id = 1; id <= 4; ++id) {
    map->addKeyFrameVariable(id).type = 2;
    map->addKeyFrameFeatures(id).descriptorSource(0);
    map->addKeyFrameExtras(id).rowTime = 0.001f;
    map->addKeyFrameImuState(id).velocity.x() = id;
  }
  return map;
}

// Checks the store's invariants through the public interface.
inline void checkInvariants(slam::Map &map) {
  // The pending key frame is kept outside keyFrames(), so it is added by hand. Without it the
  // observations of key frame 4 would be missing from the listed total and the final comparison
  // would fail.
  std::vector<const slam::KeyFrame *> keyFrames;
  for (const auto &entry : map.keyFrames()) {
    EXPECT_EQ(entry.first, entry.second.id);
    keyFrames.push_back(&entry.second);
  }
  if (map.pendingKeyFrame() != nullptr) keyFrames.push_back(map.pendingKeyFrame());

  std::size_t listed = 0;
  for (const slam::KeyFrame *kf : keyFrames) {
    const int32_t k = kf->id;
    if (kf->previous != nullptr) {
      // Compares addresses, not ids: a previous pointer to some other object with the same id
      // fails here.
      EXPECT_EQ(map.findKeyFrame(kf->previous->id), kf->previous) << "previous of " << k;
      // Ids must fall strictly along the previous chain, which also rules out a cycle.
      EXPECT_LT(kf->previous->id, k);
    }
    const std::vector<int32_t> &points = map.keyFrameMapPoints(k);
    // Sorts a copy, since adjacent_find sees equal values only when they are neighbours and the
    // map's own list must keep its order. A list {10, 14, 10} becomes {10, 10, 14} and is caught.
    std::vector<int32_t> sorted = points;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
        << "key frame " << k << " lists a map point twice";
    for (const int32_t m : points) {
      EXPECT_TRUE(map.hasMapPoint(m)) << k << " lists absent map point " << m;
      EXPECT_TRUE(map.hasObservation(k, m));
      // EXPECT failures do not stop the function, so the lookups that need the record are guarded
      // by the same condition just checked.
      if (map.hasMapPoint(m)) {
        EXPECT_TRUE(map.observingKeyFrameSet(m).contains(k));
      }
      if (map.hasObservation(k, m)) {
        EXPECT_EQ(map.observation(k, m).mapPointId, m);
      }
    }
    listed += points.size();
    for (const slam::LandmarkKey &key : map.keyFrameLandmarks(k)) {
      EXPECT_TRUE(map.hasLandmark(key.first)) << k << " lists absent landmark " << key.first;
      EXPECT_TRUE(map.hasLandmarkObservation(k, key.first, key.second));
      if (map.hasLandmark(key.first)) {
        EXPECT_GE(map.landmarkObserverCount(key.first), 1u);
      }
    }
    for (const auto &entry : map.loopClosures(k)) {
      // Passing true lets the pending key frame count as present; the same goes for the observers
      // and link ends below.
      EXPECT_NE(map.findKeyFrame(entry.first, true), nullptr) << "closure to " << entry.first;
      EXPECT_EQ(entry.second.fromKeyFrame, k);
      EXPECT_EQ(entry.second.toKeyFrame, entry.first);
    }
  }

  std::size_t observed = 0;
  for (const auto &entry : map.mapPoints()) {
    const int32_t m = entry.first;
    // A map point may not outlive its last observer, so a test that adds a point without an
    // observation fails here.
    EXPECT_GE(map.observerCount(m), 1u) << "map point " << m << " has no observer";
    for (const int32_t k : map.observingKeyFrameSet(m)) {
      EXPECT_NE(map.findKeyFrame(k, true), nullptr) << m << " observed by absent " << k;
      EXPECT_TRUE(map.hasObservation(k, m));
    }
    observed += map.observerCount(m);
    EXPECT_NO_THROW(map.descriptorStore(m));
  }
  // The loops above show that every listed pair is known to the map point and that no list holds a
  // pair twice. Equal totals then leave no room for an observer whose key frame does not list the
  // point. In the fixture both sums are 9.
  EXPECT_EQ(listed, observed);

  for (const auto &entry : map.keyFrameLinks()) {
    EXPECT_NE(map.findKeyFrame(entry.first.first, true), nullptr);
    EXPECT_NE(map.findKeyFrame(entry.first.second, true), nullptr);
  }
  for (const auto &entry : map.landmarks()) EXPECT_EQ(entry.first, entry.second.id);
}

// The map's structure as text, to compare a map before and after an
// operation that must not change it.
inline std::string snapshot(slam::Map &map) {
  // Only ids, relations and the presence of side records are written. A changed pose, depth,
  // position or descriptor leaves the text the same, so a test that cares about values must
  // compare them itself.
  std::ostringstream out;
  std::vector<const slam::KeyFrame *> keyFrames;
  for (const auto &entry : map.keyFrames()) keyFrames.push_back(&entry.second);
  if (map.pendingKeyFrame() != nullptr) keyFrames.push_back(map.pendingKeyFrame());
  for (const slam::KeyFrame *kf : keyFrames) {
    // 0 stands for no previous key frame, which is unambiguous while ids start at 1, as they do in
    // the fixture.
    out << "kf " << kf->id << " prev " << (kf->previous ? kf->previous->id : 0) << " points";
    for (const int32_t m : map.keyFrameMapPoints(kf->id)) out << ' ' << m;
    out << " landmarks";
    for (const auto &key : map.keyFrameLandmarks(kf->id))
      out << ' ' << key.first << '/' << key.second;
    out << " closures";
    for (const auto &entry : map.loopClosures(kf->id)) out << ' ' << entry.first;
    // Three flags printed as 0 or 1 and then the number of variables, with no spaces: a frame with
    // all three records and one variable reads 1111.
    out << " side " << map.hasKeyFrameFeatures(kf->id) << map.hasKeyFrameExtras(kf->id)
        << map.hasKeyFrameImuState(kf->id) << map.keyFrameVariables(kf->id).size() << '\n';
  }
  for (const auto &entry : map.mapPoints()) {
    out << "mp " << entry.first << " seen by";
    for (const int32_t k : map.observingKeyFrames(entry.first)) out << ' ' << k;
    out << '\n';
  }
  for (const auto &entry : map.keyFrameLinks()) {
    out << "link " << entry.first.first << '-' << entry.first.second << '\n';
  }
  for (const auto &entry : map.landmarks()) {
    out << "lm " << entry.first << " observers " << map.landmarkObserverCount(entry.first) << '\n';
  }
  return out.str();
}

}  // namespace map_test
