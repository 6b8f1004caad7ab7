// The records the odometry hands to SLAM: one key-frame candidate
// (Slam::Input) with its odometry pose trail (TrailPose).
//
// They sit on the odometry floor because the EKF session pools the inputs
// ("SLAM input store") while the SLAM side, one layer up, reads them. An
// input is pooled and reused: whoever fills it overwrites every member it
// uses. The frame set is shared with the odometry; everything else is owned.
//
// Pose matrices are 4x4 world-to-camera transforms of the input's first
// camera, in the odometry world.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/fusion/external_pose_state.hpp"
#include "tracker/tracking/descriptor_store.hpp"
#include "tracker/tracking/feature.hpp"
#include "util/point_cloud.hpp"

namespace tracker {
class FrameSet;
}

namespace slam {

// One pose of the odometry trail.
struct TrailPose {
  // World to camera.
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  // Relative uncertainty towards the next older trail pose: rows 0-2 the
  // orientation block, rows 3-5 the position block (camera frame); zero for
  // the oldest pose.
  Eigen::Matrix<double, 6, 3> uncertainty = Eigen::Matrix<double, 6, 3>::Zero();
  // Seconds.
  double time = 0.0;
  // Frame number of the pose; identifies it across inputs.
  int32_t frameNumber = -1;
};

class Slam {
 public:
  struct Input {
    std::shared_ptr<tracker::FrameSet> frameSet;
    // The tracks of the candidate frame as the tracker reported them; `depth`
    // holds the distance from the camera centre to the track's 3-D point
    // (-1 when unknown).
    std::vector<tracker::Feature> pointFeatures;
    // Descriptor tracking: entry k holds the descriptors of pointFeatures[k];
    // empty otherwise.
    DescriptorStore descriptors;
    int32_t frameNumber = -1;
    // Lidar points for the key frame; may be empty.
    util::PointCloud pointCloud;
    // From the candidate frame (entry 0, the newest) back to the oldest pose.
    std::vector<TrailPose> poseTrail;
    // External pose prior; present when `valid`.
    odometry::ExternalPoseSlamSample externalPose;
    // The frame's odometry pose is anchored by an external pose source.
    bool externalPoseActive = false;
    // Angular velocity (rad/s) then linear velocity (m/s) of the first camera,
    // in its coordinates, at the candidate frame.
    std::array<double, 6> cameraMotion{};
  };
};

}  // namespace slam
