#include "aft/bridge/slam_back_end.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "aft/bridge/channel.hpp"
#include "aft/bridge/messages.hpp"
#include "aft/bridge/shared_bound.hpp"
#include "aft/key_frames/key_frame_creator.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_transforms.hpp"
#include "util/logging.hpp"

namespace aft {

SlamBackEnd::~SlamBackEnd() = default;

namespace {

using slam::VariableId;

class BackEndImpl final : public SlamBackEnd {
 public:
  BackEndImpl(const odometry::Parameters &parameters, std::unique_ptr<SyncSlam> slam)
      : parameters_(parameters), channel_(createChannel(std::move(slam), parameters_)) {}

  bool fetchResponses(slam::Map &map, bool wait, bool &failed) override {
    failed = false;
    if (neverSent_) return false;
    const bool nonBlocking = parameters_.slam.useSlamResultsWhenReady;
    // A step that ended between its fetch and its send leaves nothing to
    // wait for: the synchronous channel would refuse the wait and the
    // threaded one would wait forever.
    if (!nonBlocking && (!wait || !awaitingResponse_)) return false;
    bool applied = false;
    const bool delivered = channel_->receive(
        [&](const SlamToVioResponse &response) {
          awaitingResponse_ = false;
          if (response.failed) {
            failed = true;
            return;
          }
          applyResponse(map, response);
          applied = true;
        },
        !nonBlocking);
    // A waiting receive comes back empty only when the SLAM worker has ended
    // (after a failure): no response will ever come.
    if (!delivered && !nonBlocking) failed = true;
    return applied;
  }

  bool sendUpdates(const slam::Map &map, const std::shared_ptr<tracker::FrameSet> &frameSet,
                   AbsolutePoseTable &samples) override {
    slice_.clear();
    for (const auto &camera : map.cameras()) {
      slice_.items.emplace_back(VariableId::CAMERA, camera.first);
    }
    seenMapPoints_.clear();
    int32_t newest = lastKeyFrame_;
    for (const auto &entry : map.keyFramesReversed()) {
      const int32_t id = entry.first;
      if (id >= lastKeyFrame_) slice_.items.emplace_back(VariableId::KEY_FRAME_POSE, id);
      if (id > lastKeyFrame_) {
        newest = std::max(newest, id);
        for (const int32_t m : map.keyFrameMapPoints(id)) {
          if (seenMapPoints_.insert(m).second) {
            slice_.items.emplace_back(VariableId::MAP_POINT, m);
          }
        }
      }
    }
    if (newest == -1) return !neverSent_;
    if (newest != lastKeyFrame_) previousKeyFrame_ = lastKeyFrame_;
    lastKeyFrame_ = newest;
    if (skippedUpdates_ < parameters_.slam.headingAlignmentStartKeyframes) {
      ++skippedUpdates_;
    } else if (channel_->send([&](VioToSlamMessage &message) {
                 fillMessage(map, frameSet, samples, message);
               })) {
      neverSent_ = false;
      awaitingResponse_ = true;
    }
    return !neverSent_;
  }

  const slam::VariableIdSet &sharedVariables() const override { return sharedVariables_; }
  const std::vector<VariableId> &fixedKeyFrames() const override { return fixedKeyFrames_; }

 private:
  void fillMessage(const slam::Map &map, const std::shared_ptr<tracker::FrameSet> &frameSet,
                   AbsolutePoseTable &samples, VioToSlamMessage &message) {
    if (!message.map) message.map = slam::createMap();
    slam::Map &sent = *message.map;
    slice_.extract(map, sent);
    const bool hasKeyFrames = sent.keyFrameCount() > 0;
    if (neverSent_ && hasKeyFrames && !parameters_.slam.simplifiedFactorHandling) {
      const int32_t oldest = sent.keyFrames().begin()->first;
      if (sent.findKeyFrameVariable(oldest, INITIAL_STATE_MARKER) == nullptr) {
        sent.addKeyFrameVariable(oldest).type = INITIAL_STATE_MARKER;
      }
    }
    const bool endsAtNewest = hasKeyFrames && map.keyFrameCount() > 0 &&
                              sent.keyFramesReversed().begin()->first ==
                                  map.keyFramesReversed().begin()->first;
    message.frameSet = endsAtNewest ? frameSet : nullptr;
    for (const auto &entry : samples) {
      if (sent.findKeyFrame(entry.first) != nullptr) {
        sent.addKeyFrameVariable(entry.first) = slam::KeyFrameVariable(entry.second);
      }
    }
    samples.clear();
    selectVariables(map, message);
    rememberSentPoses(map, message.variables);
  }

  // The poses the offered key frames had when sent: a response corrects
  // them relative to these. Key frames gone from the window are forgotten.
  void rememberSentPoses(const slam::Map &map, const slam::VariableIdSet &variables) {
    absl::erase_if(sentPoses_, [&](const auto &entry) {
      return map.findKeyFrame(entry.first) == nullptr;
    });
    for (const VariableId &variable : variables) {
      if (const slam::KeyFrame *keyFrame = map.findKeyFrame(variable.id)) {
        sentPoses_[variable.id] = keyFrame->pose;
      }
    }
  }

  void selectVariables(const slam::Map &map, VioToSlamMessage &message) {
    message.variables.clear();
    const VariableId newest(VariableId::KEY_FRAME_POSE, lastKeyFrame_);
    sharedVariables_.insert(newest);
    message.variables.insert(newest);
    if (!parameters_.slam.fullMarginalization) return;

    newestMapPoints_.clear();
    if (map.findKeyFrame(lastKeyFrame_) != nullptr) {
      for (const int32_t m : map.keyFrameMapPoints(lastKeyFrame_)) newestMapPoints_.insert(m);
    }
    candidates_.clear();
    for (const VariableId &variable : sharedVariables_) {
      if (variable.id < lastKeyFrame_ && map.findKeyFrame(variable.id) != nullptr) {
        candidates_.insert(variable.id);
      }
    }
    const uint32_t bound = sharedVariableBound(parameters_);
    for (auto it = candidates_.rbegin(); it != candidates_.rend(); ++it) {
      if (message.variables.size() >= bound) break;
      uint32_t shared = 0;
      for (const int32_t m : map.keyFrameMapPoints(*it)) {
        if (newestMapPoints_.contains(m)) ++shared;
      }
      if (shared > parameters_.slam.baMinMapPoints) {
        message.variables.insert(VariableId(VariableId::KEY_FRAME_POSE, *it));
      }
    }
  }

  void applyResponse(slam::Map &map, const SlamToVioResponse &response) {
    const bool nonBlocking = parameters_.slam.useSlamResultsWhenReady;
    if (response.aligned) {
      map.setGloballyAligned(true);
      transformMap(map, response.alignment);
      for (auto &entry : sentPoses_) entry.second = response.alignment * entry.second;
    }
    if (nonBlocking && isSuperseded(response)) {
      util::logDebug("SLAM response for key frame %d dropped: two updates were sent since",
                     response.sharedVariables.front().id);
      return;
    }
    for (const VariableId &variable : response.sharedVariables) {
      if (map.findKeyFrame(variable.id) == nullptr) {
        // In non-blocking mode the VIO may have culled it meanwhile.
        if (!nonBlocking) util::logWarn("unexpected missing variable");
        return;
      }
    }
    sharedVariables_.clear();
    sharedVariables_.insert(response.sharedVariables.begin(), response.sharedVariables.end());
    sharedVariables_.insert(VariableId(VariableId::KEY_FRAME_POSE, lastKeyFrame_));
    fixedKeyFrames_.clear();

    if (response.hasPrior) {
      if (map.hasPrior()) map.clearPrior();
      map.setPrior(response.prior, response.sharedVariables);
    } else if (!response.map) {
      throw util::makeError("unexpected");
    }
    if (!response.map) return;
    const slam::Map &source = *response.map;
    const bool insertFixed = parameters_.slam.vioCullingCustomCount;
    for (const auto &entry : source.keyFrames()) {
      const int32_t id = entry.first;
      const slam::KeyFrame &keyFrame = entry.second;
      const VariableId variable(VariableId::KEY_FRAME_POSE, id);
      if (!insertFixed) {
        pinToSlamPose(map, id, keyFrame.pose);
        fixedKeyFrames_.push_back(variable);
        continue;
      }
      if (map.findKeyFrame(id) == nullptr) {
        slam::KeyFrame &inserted = map.addKeyFrame(id);
        inserted = keyFrame;
        inserted.previous = nullptr;
        for (const slam::MapPointObservation &observation : source.observations(id)) {
          if (map.hasMapPoint(observation.mapPointId)) {
            map.addObservation(id, observation.mapPointId) = observation;
          }
        }
      } else {
        map.keyFrame(id).pose = keyFrame.pose;
        if (source.hasKeyFrameImuState(id) && map.hasKeyFrameImuState(id)) {
          map.keyFrameImuState(id) = source.keyFrameImuState(id);
        }
        map.clearKeyFrameVariables(id);
        for (const slam::KeyFrameVariable &copy : source.keyFrameVariables(id)) {
          map.addKeyFrameVariable(id) = copy;
        }
      }
      sharedVariables_.insert(variable);
      fixedKeyFrames_.push_back(variable);
    }
  }

  // The SLAM side's pose replaces the VIO's; the velocity turns with the
  // orientation. The SLAM side's velocity and biases are not taken: for the
  // newest key frame of a message they are the VIO's own estimates from when
  // it was sent, while the VIO has refined them with every frame since (and
  // keeps them variable in its window).
  //
  // The SLAM pose answers the pose the key frame had when it was sent. When
  // the VIO has moved the key frame since, the SLAM side's change is applied
  // to the current pose instead: pinning the stale pose would throw away what
  // the window's adjustments learned meanwhile and hold the newer key frames
  // to it. A response taken when ready can come many updates late (metres
  // off over a lap); even a waited-for one comes an update late, after the
  // window's adjustments in between.
  void pinToSlamPose(slam::Map &map, int32_t id, const util::SE3d &slamPose) const {
    slam::KeyFrame &keyFrame = map.keyFrame(id);
    util::SE3d pinned = slamPose;
    const auto sent = sentPoses_.find(id);
    if (sent != sentPoses_.end() && !samePose(sent->second, keyFrame.pose)) {
      pinned = slamPose * (sent->second.inverse() * keyFrame.pose);
    }
    if (map.hasKeyFrameImuState(id)) {
      slam::KeyFrameImuState &state = map.keyFrameImuState(id);
      state.velocity = pinned.rotation * (keyFrame.pose.rotation.inverse() * state.velocity);
    }
    keyFrame.pose = pinned;
  }

  // A response from the SLAM thread answers a message sent some steps ago:
  // its first shared key frame is the SLAM map's newest, that message's
  // newest key frame or, when the SLAM side culled that one, an older one.
  // Responses to the last two messages are applied; an older one is dropped,
  // since the answer to a newer message brings the SLAM side's view up to
  // date, while pinning a key frame many steps back holds the window to a
  // correction the VIO has long moved past (responses six updates late,
  // applied, left the loop test 0.19 m off instead of 0.02 m).
  bool isSuperseded(const SlamToVioResponse &response) const {
    if (response.sharedVariables.empty()) return false;
    const int32_t answered = response.sharedVariables.front().id;
    return answered < previousKeyFrame_;
  }

  static bool samePose(const util::SE3d &a, const util::SE3d &b) {
    return a.translation == b.translation && a.rotation.coeffs() == b.rotation.coeffs();
  }

  odometry::Parameters parameters_;
  std::unique_ptr<Channel> channel_;
  slam::VariableIdSet sharedVariables_;
  std::vector<VariableId> fixedKeyFrames_;
  bool neverSent_ = true;
  // Blocking mode: a message was sent whose response has not been taken.
  bool awaitingResponse_ = false;
  int32_t lastKeyFrame_ = -1;
  // The newest key frame of the update before, -1 before the second one.
  int32_t previousKeyFrame_ = -1;
  uint32_t skippedUpdates_ = 0;
  slam::MapSlice slice_;
  absl::flat_hash_map<int32_t, util::SE3d> sentPoses_;
  absl::flat_hash_set<int32_t> seenMapPoints_;
  absl::flat_hash_set<int32_t> newestMapPoints_;
  std::set<int32_t> candidates_;
};

}  // namespace

std::unique_ptr<SlamBackEnd> createSlamBackEnd(const odometry::Parameters &parameters,
                                               slam::DebugPublisher *debugPublisher) {
  return createSlamBackEnd(parameters, createSyncSlam(parameters, debugPublisher));
}

std::unique_ptr<SlamBackEnd> createSlamBackEnd(const odometry::Parameters &parameters,
                                               std::unique_ptr<SyncSlam> slam) {
  return std::make_unique<BackEndImpl>(parameters, std::move(slam));
}

}  // namespace aft
