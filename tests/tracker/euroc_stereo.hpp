// The real EuRoC stereo pair of the "euroc-v1-01-start" data set: each
// camera's radial-tangential calibration (the Brown-Conrady model with the
// higher terms zero), its IMU-to-camera transform and its images.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Dense>
#include <opencv2/core.hpp>

#include "support/test_support.hpp"
#include "tracker/camera/camera.hpp"

namespace euroc_test {

struct EurocCamera {
  tracker::Camera::Definition definition;
  int width = 0;
  int height = 0;
  // Inverse of the file's T_BS (camera to body, the body being the IMU).
  Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
};

// sensor.yaml of camera 0 or 1, in OpenCV's YAML dialect ("%YAML:1.0").
inline EurocCamera readCamera(const std::string &dataDir, int camera) {
  const std::string path = dataDir + "/mav0/cam" + std::to_string(camera) + "/sensor.yaml";
  cv::FileStorage fs(path, cv::FileStorage::READ);
  EXPECT_TRUE(fs.isOpened()) << path;
  std::vector<double> intrinsics, distortion, bodyFromSensor;
  std::vector<int> resolution;
  fs["intrinsics"] >> intrinsics;
  fs["distortion_coefficients"] >> distortion;
  fs["resolution"] >> resolution;
  fs["T_BS"]["data"] >> bodyFromSensor;
  EurocCamera out;
  if (intrinsics.size() != 4 || distortion.size() != 4 || resolution.size() != 2 ||
      bodyFromSensor.size() != 16) {
    ADD_FAILURE() << "incomplete calibration " << path;
    return out;
  }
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
  Eigen::Matrix4d t;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) t(r, c) = bodyFromSensor[4 * r + c];
  }
  out.imuToCamera = t.inverse();
  return out;
}

// The index-th image of camera 0 or 1, 8-bit grey.
inline cv::Mat readImage(const std::string &dataDir, int camera, int index) {
  const std::string folder = dataDir + "/mav0/cam" + std::to_string(camera);
  std::ifstream list(folder + "/data.csv");
  std::string line;
  std::getline(list, line);  // header
  for (int i = 0; i <= index; ++i) std::getline(list, line);
  const std::string file = line.substr(line.find(',') + 1);
  const cv::Mat image = quorvex_test::readGrayPng(folder + "/data/" + file);
  EXPECT_FALSE(image.empty()) << folder << "/data/" << file;
  return image;
}

// OpenCV's camera matrix and distortion vector of a definition.
inline cv::Matx33d cameraMatrix(const tracker::Camera::Definition &d) {
  return cv::Matx33d(d.focalLengthX, 0, d.principalPointX, 0, d.focalLengthY, d.principalPointY, 0,
                     0, 1);
}
inline std::vector<double> distortionVector(const tracker::Camera::Definition &d) {
  return std::vector<double>(d.distortionCoefficients.begin(),
                             d.distortionCoefficients.begin() + 4);
}

}  // namespace euroc_test
