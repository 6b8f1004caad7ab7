/*
 * Replaces a key frame and its two links by one combined link, computed from copies because the
 * originals are erased first.
 */
#include "slam/map/link_merging.hpp"

#include <utility>

#include "slam/map/map.hpp"

namespace slam {

void mergeKeyFrameLinks(int32_t a, int32_t b, int32_t c, Map &map) {
  const KeyFrameLink first = map.keyFrameLink(a, b);
  const KeyFrameLink second = map.keyFrameLink(b, c);
  // removeKeyFrame refuses a key frame linked on both sides, so both links go first.
  map.removeKeyFrameLink(a, b);
  map.removeKeyFrameLink(b, c);
  map.removeKeyFrame(b, false);

  KeyFrameLink merged;
  merged.kind = KeyFrameLink::ODOMETRY;
  merged.pose = second.pose * first.pose;
  for (std::size_t i = 0; i < merged.covariance.size(); ++i) {
    merged.covariance[i] = first.covariance[i] + second.covariance[i];
  }
  std::swap(map.addKeyFrameLink(a, c), merged);
}

}  // namespace slam
