// Test-only module quorvex_test_calibration: writes the rendered target-view
// video of the end-to-end calibration and tells the camera it was made with,
// and writes a video without a target. Ctrl-C while a video is written
// raises KeyboardInterrupt.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <exception>
#include <string>
#include <vector>

#include "rendered_views.hpp"
#include "video_fixture.hpp"

namespace {

// Ctrl-C in a terminal also ends the ffmpeg that writes the video: its
// failure is then the interruption, raised as the signal's handler raised it.
template <typename Write>
void writeVideo(const Write &write) {
  try {
    write();
  } catch (const std::exception &) {
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    throw;
  }
}

}  // namespace

PYBIND11_MODULE(quorvex_test_calibration, module) {
  module.def(
      "write_views_video",
      [](const std::string &path, int count, uint32_t seed) {
        writeVideo([&] { calibration_test::writeViewsVideo(path, count, seed); });
      },
      "Writes `count` views of the 6x6 AprilGrid (4 cm tags), 640x480, to path.");
  module.def(
      "write_plain_video",
      [](const std::string &path, int count) {
        std::vector<cv::Mat> frames;
        for (int k = 0; k < count; ++k) frames.emplace_back(48, 64, CV_8UC1, cv::Scalar(40 * k));
        writeVideo([&] { calibration_test::writeFramesVideo(path, frames); });
      },
      "Writes `count` plain grey frames (64x48, no target) to path.");
  module.def("views_camera", [] {
    const Eigen::VectorXd p = calibration_test::viewsCamera().parameterVector();
    return std::vector<double>(p.data(), p.data() + p.size());
  });
}
