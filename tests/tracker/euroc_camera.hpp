// The real EuRoC camera calibration of a sensor.yaml (pinhole with
// radial-tangential distortion, which is the Brown-Conrady model with k3..k6
// zero).
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/persistence.hpp>

#include "tracker/camera/camera.hpp"

namespace tracker_test {

struct EurocCamera {
  tracker::Camera::Definition definition;
  int width = 0;
  int height = 0;
};

// sensor.yaml is OpenCV's own YAML dialect ("%YAML:1.0").
inline EurocCamera readSensorYaml(const std::string &path) {
  cv::FileStorage fs(path, cv::FileStorage::READ);
  EXPECT_TRUE(fs.isOpened()) << path;
  std::vector<double> intrinsics, distortion;
  std::vector<int> resolution;
  fs["intrinsics"] >> intrinsics;
  fs["distortion_coefficients"] >> distortion;
  fs["resolution"] >> resolution;
  EXPECT_EQ(intrinsics.size(), 4u);
  EXPECT_EQ(distortion.size(), 4u);
  EXPECT_EQ(resolution.size(), 2u);
  EurocCamera out;
  if (intrinsics.size() != 4 || distortion.size() != 4 || resolution.size() != 2) return out;
  tracker::Camera::Definition &d = out.definition;
  d.focalLengthX = intrinsics[0];
  d.focalLengthY = intrinsics[1];
  d.principalPointX = intrinsics[2];
  d.principalPointY = intrinsics[3];
  d.model = tracker::CameraModel::BROWN_CONRADY;
  // k1, k2, p1, p2, then k3 and the rational terms.
  d.distortionCoefficients = {
      distortion[0], distortion[1], distortion[2], distortion[3], 0, 0, 0, 0};
  out.width = resolution[0];
  out.height = resolution[1];
  return out;
}

}  // namespace tracker_test
