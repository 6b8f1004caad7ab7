// Visual markers: for every new key frame the SLAM pipeline hands the key
// frame's frame set to this component, which detects AprilTag fiducials in
// one or two camera images, estimates for each tag of the marker table the
// observing camera's pose in the tag frame, refines it against the tag's
// corner geometry, checks it by reprojection and writes the results into the
// map as landmarks and landmark observations of the pending key frame.
//
// The marker table comes from the marker map file or, without one, from one
// tag registered at the first detection. With `visualMarkers` off the object
// builds neither detector nor table and the pipeline does not call it.
//
// Ownership: keeps a private copy of the parameter block; owns the detector,
// the tag family, a private map and its optimiser. SLAM thread only.
#pragma once

#include <array>
#include <memory>

#include <Eigen/Core>

namespace odometry {
struct Parameters;
}

namespace tracker {
class FrameSet;
}

namespace slam {

class DebugPublisher;
class Map;

class AprilTag {
 public:
  virtual ~AprilTag();
  // Detects, refines and (with `useLandmarks`) records the markers of the
  // frame set for the map's pending key frame, which must exist.
  virtual void processKeyFrame(const tracker::FrameSet &frameSet, Map &map) = 0;
};

// Corner i (0 to 3, the detector's order) of a marker of the given size in
// its own frame: (-s/2, s/2), (s/2, s/2), (s/2, -s/2), (-s/2, -s/2). Another
// index raises "AprilTag: invalid corner id: %d".
Eigen::Vector3d markerCorner(float size, int corner);

// Raises the marker-file errors, "All AprilTags must have the same family!"
// and "Unrecognized tag family name: %s.". The debug publisher is not used.
std::unique_ptr<AprilTag> createAprilTag(const odometry::Parameters &parameters,
                                         DebugPublisher *debugPublisher);

}  // namespace slam
