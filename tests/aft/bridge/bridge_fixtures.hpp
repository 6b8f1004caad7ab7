// Fixtures of the VIO-SLAM bridge tests: small maps built by hand and a
// scripted SLAM side whose every step the test can watch and hold.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "aft/bridge/messages.hpp"
#include "aft/bridge/sync_slam.hpp"
#include "slam/map/map.hpp"
#include "util/logging.hpp"

namespace aft_bridge_test {

// A pinhole camera 0, as the map's copies need a model.
inline void addCamera(slam::Map &map, int32_t id = 0) {
  const double pinhole[4] = {400.0, 400.0, 320.0, 240.0};
  map.addCamera(id).model = slam::Camera::Model::create(1, pinhole, 4);
}

// Key frame `id` at (x, 0, 0), linked to the newest earlier key frame,
// observing the map points (made at (0, 0, 10) when new) with camera 0.
inline slam::KeyFrame &addKeyFrame(slam::Map &map, int32_t id, const std::vector<int32_t> &points,
                                   double x = 0.0) {
  int32_t previous = -1;
  for (const auto &entry : map.keyFrames()) {
    if (entry.first < id) previous = entry.first;
  }
  slam::KeyFrame &keyFrame = map.addKeyFrame(id);
  keyFrame.pose.translation = Eigen::Vector3d(x, 0.0, 0.0);
  keyFrame.odometryPose = keyFrame.pose;
  if (previous >= 0) map.setPreviousKeyFrame(id, previous);
  for (const int32_t m : points) {
    if (!map.hasMapPoint(m)) map.addMapPoint(m).position = Eigen::Vector3d(0.0, 0.0, 10.0);
    slam::MapPointObservation &observation = map.addObservation(id, m);
    observation.depth = 10.0f;
    observation.keyPoints.push_back({0, 320.0f, 240.0f});
  }
  return map.keyFrame(id);
}

inline std::vector<int32_t> range(int32_t first, int32_t last) {
  std::vector<int32_t> ids;
  for (int32_t i = first; i <= last; ++i) ids.push_back(i);
  return ids;
}

inline std::vector<int32_t> keyFrameIds(const slam::Map &map) {
  std::vector<int32_t> ids;
  for (const auto &entry : map.keyFrames()) ids.push_back(entry.first);
  return ids;
}

inline std::vector<int32_t> mapPointIds(const slam::Map &map) {
  std::vector<int32_t> ids;
  for (const auto &entry : map.mapPoints()) ids.push_back(entry.first);
  return ids;
}

inline std::vector<int32_t> idsOf(const std::vector<slam::VariableId> &variables) {
  std::vector<int32_t> ids;
  for (const slam::VariableId &variable : variables) ids.push_back(variable.id);
  return ids;
}

inline std::set<int32_t> idsOf(const slam::VariableIdSet &variables) {
  std::set<int32_t> ids;
  for (const slam::VariableId &variable : variables) ids.insert(variable.id);
  return ids;
}

// A call that must come back: one that hangs ends the program rather than
// the test run.
template <typename T>
T mustReturn(std::future<T> &&future, const char *what) {
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return\n", what);
    std::abort();
  }
  return future.get();
}

// What the test sees of a scripted SLAM side, shared with it: the side
// itself belongs to the channel.
struct SlamScript {
  using Respond = std::function<void(aft::VioToSlamMessage &, aft::SlamToVioResponse &)>;

  std::mutex mutex;
  std::condition_variable changed;
  // "process <tag>", "finish <tag>", "destroy", in order.
  std::vector<std::string> events;
  int started = 0;
  int finished = 0;
  std::set<int32_t> startedTags;
  std::set<int32_t> finishedTags;
  // Tags whose processing waits until released.
  std::set<int32_t> held;
  // Tags answered with `failed`, tags whose processing throws.
  std::set<int32_t> failing;
  std::set<int32_t> throwing;
  // Fills the response after the tag handling, when set.
  Respond respond;

  void hold(int32_t tag) {
    std::lock_guard<std::mutex> lock(mutex);
    held.insert(tag);
  }
  void release(int32_t tag) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      held.erase(tag);
    }
    changed.notify_all();
  }
  void releaseAll() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      held.clear();
    }
    changed.notify_all();
  }
  bool waitUntil(const std::function<bool()> &done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), done);
  }
  bool waitStarted(int32_t tag) {
    return waitUntil([&] { return startedTags.count(tag) > 0; });
  }
  bool waitFinished(int32_t tag) {
    return waitUntil([&] { return finishedTags.count(tag) > 0; });
  }
  std::vector<std::string> eventList() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

// The message's tag: the id of its one offered variable, 0 without one.
inline int32_t tagOf(const aft::VioToSlamMessage &message) {
  return message.variables.empty() ? 0 : message.variables.begin()->id;
}

inline void setTag(aft::VioToSlamMessage &message, int32_t tag) {
  message.variables.clear();
  message.variables.insert(slam::VariableId(slam::VariableId::KEY_FRAME_POSE, tag));
}

// Answers a message with sharedVariables = {tag} unless the script says
// otherwise.
class ScriptedSlam : public aft::SyncSlam {
 public:
  explicit ScriptedSlam(std::shared_ptr<SlamScript> script) : script_(std::move(script)) {}
  ~ScriptedSlam() override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->events.push_back("destroy");
  }

  void process(aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) override {
    response.failed = false;
    const int32_t tag = tagOf(message);
    bool raise = false;
    {
      std::unique_lock<std::mutex> lock(script_->mutex);
      script_->events.push_back("process " + std::to_string(tag));
      ++script_->started;
      script_->startedTags.insert(tag);
      script_->changed.notify_all();
      script_->changed.wait(lock, [&] { return script_->held.count(tag) == 0; });
      raise = script_->throwing.count(tag) > 0;
      response.failed = script_->failing.count(tag) > 0;
    }
    if (raise) throw util::makeError("scripted SLAM failure");
    response.sharedVariables.assign(1, slam::VariableId(slam::VariableId::KEY_FRAME_POSE, tag));
    if (script_->respond) script_->respond(message, response);
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->events.push_back("finish " + std::to_string(tag));
    ++script_->finished;
    script_->finishedTags.insert(tag);
    script_->changed.notify_all();
  }

 private:
  std::shared_ptr<SlamScript> script_;
};

}  // namespace aft_bridge_test
