// One camera of the real EuRoC stereo pair ("euroc-v1-01-start"): its
// radial-tangential calibration as a tracker camera, its IMU-to-camera
// transform and its images. A benchmark without the data ends the program
// (see data_sets.hpp).
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/data_sets.hpp"
#include "tracker/camera/camera.hpp"

namespace quorvex_bench {

struct EurocCamera {
  tracker::Camera::Definition definition;
  std::shared_ptr<const tracker::Camera> camera;
  int width = 0;
  int height = 0;
  // Inverse of the file's T_BS (camera to body, the body being the IMU).
  Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
};

inline EurocCamera readEurocCamera(int index) {
  const std::string path = requireDataSet("euroc-v1-01-start") + "/mav0/cam" +
                           std::to_string(index) + "/sensor.yaml";
  cv::FileStorage fs;
  try {
    fs.open(path, cv::FileStorage::READ);
  } catch (const cv::Exception &) {
  }
  if (!fs.isOpened()) dataMissing(path);
  std::vector<double> k, c, t;
  std::vector<int> size;
  fs["intrinsics"] >> k;
  fs["distortion_coefficients"] >> c;
  fs["resolution"] >> size;
  fs["T_BS"]["data"] >> t;
  if (k.size() != 4 || c.size() != 4 || size.size() != 2 || t.size() != 16) dataMissing(path);
  EurocCamera out;
  tracker::Camera::Definition &d = out.definition;
  d.focalLengthX = k[0];
  d.focalLengthY = k[1];
  d.principalPointX = k[2];
  d.principalPointY = k[3];
  d.model = tracker::CameraModel::BROWN_CONRADY;
  d.distortionCoefficients = {c[0], c[1], c[2], c[3], 0, 0, 0, 0};
  out.width = size[0];
  out.height = size[1];
  out.camera = tracker::Camera::create(d, out.width, out.height);
  Eigen::Matrix4d bodyFromCamera;
  for (int r = 0; r < 4; ++r) {
    for (int col = 0; col < 4; ++col) bodyFromCamera(r, col) = t[4 * r + col];
  }
  out.imuToCamera = bodyFromCamera.inverse();
  return out;
}

// The index-th image of camera 0 or 1, 8-bit grey.
inline cv::Mat readEurocImage(int camera, int index) {
  const std::string folder =
      requireDataSet("euroc-v1-01-start") + "/mav0/cam" + std::to_string(camera);
  std::ifstream list(folder + "/data.csv");
  std::string line;
  int seen = -1;
  while (seen < index && std::getline(list, line)) {
    if (line.empty() || line[0] == '#') continue;
    ++seen;
  }
  if (seen != index) dataMissing(folder + "/data.csv");
  std::string file = line.substr(line.find(',') + 1);
  while (!file.empty() && (file.back() == '\r' || file.back() == ' ')) file.pop_back();
  cv::Mat image = cv::imread(folder + "/data/" + file, cv::IMREAD_GRAYSCALE);
  if (image.empty()) dataMissing(folder + "/data/" + file);
  return image;
}

}  // namespace quorvex_bench
