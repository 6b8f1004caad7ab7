/*
 * Runs OpenCV's iterative corner refinement over the list and then checks the results one by one,
 * putting back the saved input position of a corner that ended outside the image. The saved copy
 * is a member, so its storage is reused from call to call.
 */
#include "tracker/tracking/subpixel_adjuster.hpp"

#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"

namespace tracker {
namespace {

class SubPixelAdjusterImplementation : public SubPixelAdjuster {
 public:
  explicit SubPixelAdjusterImplementation(const odometry::ParametersTracker &parameters)
      : parameters_(&parameters) {}

  void adjust(const cv::Mat &image, std::vector<cv::Point2f> &corners) override {
    if (corners.empty()) return;
    saved_.assign(corners.begin(), corners.end());
    const int window = parameters_->subPixelWindow;
    // The refinement overwrites the corners, so the copy has to be taken first. `window` is half
    // the search size: 5 gives 11 x 11 pixels. The size (-1, -1) means no dead zone in the middle.
    cv::cornerSubPix(
        image, corners, cv::Size(window, window), cv::Size(-1, -1),
        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS,
                         parameters_->subPixelIterations, parameters_->subPixelEpsilon));
    const float cols = static_cast<float>(image.cols);
    const float rows = static_cast<float>(image.rows);
    for (size_t i = 0; i < corners.size(); ++i) {
      const cv::Point2f &c = corners[i];
      // Written so that a NaN position also counts as outside.
      if (!(c.x >= 0.0f && c.x < cols && c.y >= 0.0f && c.y < rows)) corners[i] = saved_[i];
    }
  }

 private:
  const odometry::ParametersTracker *parameters_;
  std::vector<cv::Point2f> saved_;
};

}  // namespace

std::unique_ptr<SubPixelAdjuster> SubPixelAdjuster::create(
    const odometry::ParametersTracker &parameters) {
  return std::make_unique<SubPixelAdjusterImplementation>(parameters);
}

}  // namespace tracker
