// Input filters that bias recorded absolute measurements by known amounts:
// global poses (position, orientation and a rotation of the whole frame
// about the up axis, which turns velocities too), headings and velocities.
//
// Option problems warn ("Quorvex WARN: ..." naming the option, the group and
// the form to write) and disable the affected offset; only a value that is
// not a number (or out of range) raises std::stof's exception type, with a
// "Quorvex error: ..." naming the option, at construction. Relative offsets
// ("%") are fixed by the first matching sample of the replay.
#pragma once

#include <memory>
#include <string>

#include "replay/input_filter.hpp"

namespace odometry {

// `poseOffset`: groups "gnss-pos,east,north,up" (metres, or "%" of the first
// pose's altitude), "gnss-ori,w,x,y,z" (a world-to-world rotation applied on
// the left of every orientation) and "gnss-heading,degrees" (rotates global
// positions about the first pose, their covariances, orientations and the
// `velocity` part counter-clockwise seen from above). Poses of every kind
// are changed alike; a pose without orientation never gets one.
std::unique_ptr<InputFilter> createFilterPoseOffset(std::shared_ptr<InputFilter> upstream,
                                                    const std::string &text);

// Adds `degrees` to every heading, with no wrap into a range.
std::unique_ptr<InputFilter> createFilterHeadingOffset(std::shared_ptr<InputFilter> upstream,
                                                       float degrees);

// `velocityOffset`: one value for x, y and z alike, or three values, each in
// metres per second or "%" of the same component of the first velocity;
// covariances are kept.
std::unique_ptr<InputFilter> createFilterVelocityOffset(std::shared_ptr<InputFilter> upstream,
                                                        const std::string &text);

}  // namespace odometry
