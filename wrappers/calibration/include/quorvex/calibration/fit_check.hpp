// The verdict on an optimisation phase, before its calibration is written or
// returned. A failed calibration is raised as the tool error naming the
// camera, the figure and the likely causes:
// - a camera with corners and a pose in fewer than two views (before the fit);
// - a mean reprojection error that is not a finite number (nothing was
//   measured, or the optimiser diverged) or, in the camera phase, above the
//   Huber threshold (the mean corner is an outlier: the target does not match
//   its definition);
// - a camera whose focal lengths are not positive, whose principal point lies
//   outside its image, or whose parameters or transform are not finite;
// - (camera-IMU phase) IMU biases that are not finite.
// The run calls these; the figures come from the calibration state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "calibcore/calibration.hpp"
#include "quorvex/calibration/args.hpp"

namespace quorvex {
namespace calibration {

// Before the camera phase's iterations: every camera needs corners in at
// least two views that entered the fit, as one view of a flat target cannot
// tell focal lengths from principal point. `views` holds the count per
// camera, `frames` the number of frames that entered the fit.
void checkCameraViews(const std::vector<size_t> &views, size_t frames, const Args &args);

// The camera phase: `views` is the number of frames that entered the fit.
void checkCameraFit(const calibcore::Calibration<double> &calibration, double meanReprojectionError,
                    size_t views, const Args &args);

// The tag size as the run's messages name it: "--tag_size 0.04" as given,
// or "the tag size 0.05 (the default, as no --tag_size was given)" when the
// pattern set-up chose it (Args::tag_size_defaulted).
std::string tagSizeText(const Args &args);

// The camera-IMU phase (intrinsics fixed, as the camera phase left them).
void checkCameraImuFit(const calibcore::Calibration<double> &calibration,
                       double meanReprojectionError);

}  // namespace calibration
}  // namespace quorvex
