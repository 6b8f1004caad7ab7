// The detectors behind Descriptors::createDetector (internal to the
// descriptor code).
#pragma once

#include <memory>
#include <vector>

#include "slam/descriptors/descriptors.hpp"

namespace slam {

class ImagePyramid;

// Geometry of the own ORB detector, shared with its tests.
// Corner budget per level: levels 1 and up in proportion to their area
// (coarsest first, single precision), level 0 the remainder.
std::vector<int> orbLevelBudgets(const ImagePyramid &pyramid, int maxKeyPoints);
// Minimum corner distance on a level of `rows` rows.
int orbMinDistance(int rows, float ratio);
// Whether a level corner (level pixels) lies far enough from the border for
// the 31-pixel patch and the blur.
bool insideOrbBorder(float x, float y, int columns, int rows);

// Own multi-scale ORB for images of width x height, at most maxKeyPoints.
std::unique_ptr<Descriptors::Detector> createOrbDetector(int width, int height, int maxKeyPoints,
                                                         const odometry::Parameters &parameters);
// OpenCV ORB (kind 1) or SIFT (kind 2) by `descriptorType`.
std::unique_ptr<Descriptors::Detector> createOpenCVDetector(int maxKeyPoints, float minResponse,
                                                            const odometry::Parameters &parameters);

}  // namespace slam
