// Test-only module quorvex_test_calibration: writes the rendered target-view
// video of the end-to-end calibration and tells the camera it was made with,
// and writes a video without a target.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "rendered_views.hpp"
#include "video_fixture.hpp"

PYBIND11_MODULE(quorvex_test_calibration, module) {
  module.def(
      "write_views_video",
      [](const std::string &path, int count, uint32_t seed) {
        calibration_test::writeViewsVideo(path, count, seed);
      },
      "Writes `count` views of the 6x6 AprilGrid (4 cm tags), 640x480, to path.");
  module.def(
      "write_plain_video",
      [](const std::string &path, int count) {
        std::vector<cv::Mat> frames;
        for (int k = 0; k < count; ++k) frames.emplace_back(48, 64, CV_8UC1, cv::Scalar(40 * k));
        calibration_test::writeFramesVideo(path, frames);
      },
      "Writes `count` plain grey frames (64x48, no target) to path.");
  module.def("views_camera", [] {
    const Eigen::VectorXd p = calibration_test::viewsCamera().parameterVector();
    return std::vector<double>(p.data(), p.data() + p.size());
  });
}
