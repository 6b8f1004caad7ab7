// Relative pose from an essential matrix.
//
// Poses here are (R, c): c is the second camera's centre in the first camera's
// frame, and a first-camera point X has second-camera coordinates R (X - c).
#pragma once

#include <vector>

#include <Eigen/Core>

#include "tracker/geom/correspondence.hpp"

namespace geom {

// The two rotation candidates of E (proper rotations even for a degenerate E) and
// its unit translation direction, from E = U S V^T with det U, det V made +1:
// U D V^T, U D^T V^T and the third column of U.
void decomposeEssential(const Eigen::Matrix3d &essential, Eigen::Matrix3d *rotation1,
                        Eigen::Matrix3d *rotation2, Eigen::Vector3d *translation);

// Of the four candidates (R1, -R1^T t), (R1, R1^T t), (R2, -R2^T t), (R2, R2^T t)
// writes the first that places most correspondences in front of both cameras and
// returns that count.
int choosePoseFromEssential(const Eigen::Matrix3d &essential,
                            const std::vector<FeatureCorrespondence> &correspondences,
                            Eigen::Matrix3d *rotation, Eigen::Vector3d *position);

// The same for a caller that drops the pose when the count is below
// `neededCount`: the count is the same, and so is the pose whenever the count
// reaches `neededCount`; below it the pose is one of those with that count.
int choosePoseFromEssential(const Eigen::Matrix3d &essential,
                            const std::vector<FeatureCorrespondence> &correspondences,
                            Eigen::Matrix3d *rotation, Eigen::Vector3d *position,
                            int neededCount);

// True when the least-squares intersection of the two rays has positive depth
// along both; parallel rays (up to rounding) fail.
bool inFrontOfBothCameras(const FeatureCorrespondence &correspondence,
                          const Eigen::Matrix3d &rotation, const Eigen::Vector3d &position);

}  // namespace geom
