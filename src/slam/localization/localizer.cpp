/*
 * Puts the pending key frame at the pose found by matching it against the map's points. The pose
 * is written first, because the re-placed points are computed from it.
 */
#include "slam/localization/localizer.hpp"

#include "slam/map/map.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

// Marks a key frame whose pose came from relocalisation.
constexpr int32_t RELOCALIZED_VARIABLE = 3;

class SingleShotLocalizer : public Localizer {
 public:
  explicit SingleShotLocalizer(ReRecognition &reRecognition) : reRecognition_(reRecognition) {}

  bool localize(Map &map, const Camera &camera, ReRecognition::Result &result) override {
    KeyFrame *pending = map.pendingKeyFrame();
    QUORVEX_ASSERT(pending != nullptr);
    reRecognition_.matchAllMapPoints(map, *pending, camera, result);
    if (result.matches.empty()) return false;

    pending->pose = result.keyFramePose;
    // Later tilt checks compare with odometryPose, so it has to start from the recognised pose
    // too.
    pending->odometryPose = result.keyFramePose;
    // The key frame creator already adds a variable of type 3 unless the map is fixed; the lookup
    // prevents a second one.
    if (map.findKeyFrameVariable(pending->id, RELOCALIZED_VARIABLE) == nullptr) {
      map.addKeyFrameVariable(pending->id).type = RELOCALIZED_VARIABLE;
    }
    for (const MapPointObservation &observation : map.observations(pending->id)) {
      // Points that other key frames also observe keep their position.
      if (map.observerCount(observation.mapPointId) > 1) continue;
      Eigen::Vector3d &position = map.mapPoint(observation.mapPointId).position;
      observation.worldPointFromDepth(pending->pose, map, position);
    }
    return true;
  }

  cv::Mat visualize(const cv::Mat &image) override { return reRecognition_.visualize(image); }

 private:
  ReRecognition &reRecognition_;
};

}  // namespace

Localizer::~Localizer() = default;

std::unique_ptr<Localizer> createLocalizer(ReRecognition &reRecognition) {
  return std::make_unique<SingleShotLocalizer>(reRecognition);
}

}  // namespace slam
