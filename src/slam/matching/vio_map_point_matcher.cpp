/*
 * Pairs each usable VIO track with the nearest free level-0 key point within a pixel radius and
 * hands that key point's descriptors to the track's map point. Tracks are served in list order and
 * the first to take a key point uses it up, so their order can change the result. The descriptors
 * come either from the map point the stereo step made, which is then removed, or straight from the
 * source with a new record of viewing direction and scale.
 */
#include "slam/matching/vio_map_point_matcher.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "parameters/parameters.hpp"
#include "slam/descriptors/descriptor_source.hpp"
#include "slam/map/map.hpp"
#include "slam/map_points/triangulated_map_point.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/frame.hpp"

namespace slam {

VioMapPointMatcher::~VioMapPointMatcher() = default;

namespace {

class VioMapPointMatcherImpl : public VioMapPointMatcher {
 public:
  VioMapPointMatcherImpl(bool stereo, const odometry::ParametersSlam &parameters)
      : stereo_(stereo), parameters_(parameters) {}

  int matchVioMapPoints(Map &map, const tracker::FrameSet &frameSet,
                        const std::vector<VioTrack> &tracks,
                        const SingleCameraDescriptorSource &source,
                        const std::vector<int32_t> &stereoMapPoints, const KeyFrame &keyFrame,
                        const TrackToMapPoint &trackToMapPoint) override {
    const float radius = parameters_.vioMapPointMatchRadius;
    if (radius < 0.0f) return 0;
    taken_.assign(source.size(), 0);
    // The radius is exclusive: with 3, t2 is 9, so an offset of (2, 2) matches at 8 and (3, 0)
    // does not. A radius of 0 therefore matches nothing.
    const float t2 = radius * radius;
    const double focal = frameSet.frames.at(0)->camera->meanFocalLength();
    const size_t length = map.descriptorLength();
    int count = 0;
    for (const VioTrack &track : tracks) {
      // Written as a negation so that a NaN depth is refused too.
      if (!(track.depth > 0.0f) || track.slots[0].cameraIndex != 0) continue;
      const auto found = trackToMapPoint.find(track.id);
      if (found == trackToMapPoint.end()) continue;
      const int32_t m = found->second;
      MapPointObservation *observation = map.findObservation(keyFrame.id, m);
      if (!observation) continue;

      const float tx = track.slots[0].x, ty = track.slots[0].y;
      float best = std::numeric_limits<float>::infinity();
      size_t bestIndex = source.size();
      for (size_t i = 0; i < source.size(); ++i) {
        // The count test comes first because a key point without descriptors has no first
        // descriptor whose level could be read.
        if (taken_[i] || source.descriptorCount.at(i) == 0) continue;
        if (source.attributes.at(source.firstDescriptor.at(i)).level > 0) continue;
        const SourceKeyPoint &k = source.keyPoints[i];
        const float d2 = (k.x - tx) * (k.x - tx) + (k.y - ty) * (k.y - ty);
        if (d2 < best) {
          best = d2;
          bestIndex = i;
        }
      }
      if (bestIndex == source.size() || !(best < t2)) continue;
      // Taken and counted before the stereo checks, so a pair whose merge is skipped below still
      // uses up the key point.
      taken_[bestIndex] = 1;
      ++count;

      if (stereo_) {
        // Only the stereo point made for this very key point is merged, and
        // only while it is still in the map and not the track's own point.
        const int32_t n = bestIndex < stereoMapPoints.size() ? stereoMapPoints[bestIndex] : -1;
        if (n < 0 || n == m || !map.hasMapPoint(n)) continue;
        for (const DescriptorObservationView &view : map.descriptors(n)) {
          map.addDescriptor(m, static_cast<const DescriptorObservationBase &>(view),
                            view.descriptor(), length);
        }
        // Removed only after the loop, which reads the descriptors from this very map point.
        map.removeMapPoint(n);
      } else {
        const Eigen::Vector3f d =
            (map.mapPoint(m).position - keyFrame.pose.translation).cast<float>();
        const float L = d.norm();
        // The lower bound keeps the direction finite when the map point sits on the key frame's
        // position.
        const Eigen::Vector3f direction = d / std::max(1e-6f, L);
        observation->depth = L;
        for (const SourceDescriptor &descriptor : source.observation(bestIndex)) {
          map.addDescriptor(m,
                            levelDescriptorRecord(direction, descriptor.level,
                                                  static_cast<double>(L), focal,
                                                  parameters_.orbScaleFactor),
                            descriptor.bytes, descriptor.length);
        }
      }
    }
    return count;
  }

 private:
  bool stereo_;
  const odometry::ParametersSlam &parameters_;
  std::vector<int32_t> taken_;
};

}  // namespace

std::unique_ptr<VioMapPointMatcher> createVioMapPointMatcher(
    bool stereo, const odometry::ParametersSlam &parameters) {
  return std::make_unique<VioMapPointMatcherImpl>(stereo, parameters);
}

}  // namespace slam
