// Relocalises the map's newest key frame against an existing (for example
// loaded) map: re-recognition over all map points with descriptors and, on
// success, the key frame put at the recognised pose with its singly observed
// map points re-placed from their depths.
//
// Ownership: keeps a reference to the re-recognition object, which must
// outlive it; no state of its own. SLAM thread only.
#pragma once

#include <memory>

#include <opencv2/core/mat.hpp>

#include "slam/loop_closure/re_recognition.hpp"

namespace slam {

class Map;
struct Camera;

class Localizer {
 public:
  virtual ~Localizer();
  // Relocalises the pending key frame (which must exist) with the
  // measurements of `camera`. False, the key frame untouched, without
  // matches. On success the key frame is marked relocalised (a key-frame
  // variable of type 3, added once).
  virtual bool localize(Map &map, const Camera &camera, ReRecognition::Result &result) = 0;
  // Re-recognition's visualisation of its last search.
  virtual cv::Mat visualize(const cv::Mat &image) = 0;
};

std::unique_ptr<Localizer> createLocalizer(ReRecognition &reRecognition);

}  // namespace slam
