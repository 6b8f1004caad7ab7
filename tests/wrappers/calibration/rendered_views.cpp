/*
 * Renders a video of a calibration target for tests. One fixed camera, which tests also read as
 * the truth, sees the target from poses drawn from a seeded generator; the frames are gathered in
 * memory and written by one call at the end.
 */
#include "rendered_views.hpp"

#include <random>
#include <vector>

#include "video_fixture.hpp"
#include "wrappers/calibration/calibcore/calibration/target_renderer.hpp"

namespace calibration_test {

calibcore::CameraVariant viewsCamera() {
  Eigen::VectorXd param(12);
  param << 452.0, 451.0, 322.5, 241.0, -0.28340811, 0.07395907, 0.00019359, 1.76187114e-05, 0.01,
      0.02, -0.01, 0.005;
  return calibcore::CameraVariant::fromParameters(6, param);
}

void writeViewsVideo(const std::string &path, int count, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const calibcore::CameraVariant camera = viewsCamera();
  std::vector<cv::Mat> frames;
  for (int k = 0; k < count; ++k) {
    // The first two values stay within 0.11 to 0.19, the third within 0.4 to 0.6.
    const Eigen::Matrix4d T_camera_target =
        viewOfTarget({0.15 + 0.04 * unit(random), 0.15 + 0.04 * unit(random)},
                     0.5 + 0.1 * unit(random), 0.45 * unit(random), 0.45 * unit(random));
    frames.push_back(renderTarget(aprilGridAlbedo({}), camera, T_camera_target, VIEWS_WIDTH,
                                  VIEWS_HEIGHT, 2));
  }
  writeFramesVideo(path, frames);
}

}  // namespace calibration_test
