// Visualisation output that the trackers fill for a frame set.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include "tracker/image/frame_set_config.hpp"
#include "tracker/tracking/feature.hpp"
#include "tracker/tracking/track_statistics.hpp"
#include "tracker/tracking/tracker_masks.hpp"

namespace util {
class Bitmap;
}

namespace tracker {

struct TrackerVisualization {
  // Per camera index: the flow prediction of each track id.
  std::vector<std::map<int, Feature::Point>> flowPredictions;
  // Per camera index: the effective mask of the last corner detection
  // (non-zero = corners allowed).
  std::vector<cv::Mat> detectionMasks;
  // Epipolar curves, three parallel lists: points in frame A, their matches in
  // frame B and the curve of each frame-A point in frame B.
  std::vector<Feature::Point> epipolarPointsA;
  std::vector<Feature::Point> epipolarPointsB;
  std::vector<std::vector<Feature::Point>> epipolarCurves;
  // Tracks before and after tracking this frame set, when the trackers are
  // debugged.
  std::vector<Feature> previousTracks;
  std::vector<Feature> currentTracks;
  // The tracker masks in use.
  std::vector<MaskRect> maskRectangles;
  // Track statistics as of this frame set, when they are collected.
  std::unique_ptr<TrackStatistics::DistanceMaps> trackStatistics;
  // The camera overlaps of the tracking frames, shared with tracker control.
  std::shared_ptr<const std::vector<OverlapRect>> cameraOverlaps;
  // The tracks that tracker control handed out for this frame set.
  std::vector<Feature> tracks;
  // Filled by the odometry after its update, with SLAM: per entry of
  // `tracks`, the index of the SLAM map point of its track (-1 without one).
  std::vector<int32_t> mapPointIds;
  // Per tracking frame: the pixel of every SLAM map point at the latest
  // pose, (-1, -1) where it does not project.
  std::vector<std::vector<Eigen::Vector2f>> mapPointPixels;
  // Per tracking frame, with a debug publisher: its image (empty for a
  // missing frame).
  std::vector<std::shared_ptr<const util::Bitmap>> images;
};

}  // namespace tracker
