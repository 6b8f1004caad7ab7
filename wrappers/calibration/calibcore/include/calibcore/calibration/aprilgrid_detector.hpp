// Finds the corners of an AprilGrid (tags of the 36h11 family with a black
// border two cells wide) in one image: tag extraction by the apriltag
// library, then sub-pixel refinement of every tag corner with a window scaled
// to the tag's size. A detector is built per image and used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "calibcore/calibration/corner_detections.hpp"
#include "calibcore/image/managed_image.hpp"

namespace calibcore {

// One tag as the tag extraction reports it. Corners are the outer corners of
// the tag's black square, in the order bottom-left, bottom-right, top-right,
// top-left of the tag as printed.
struct TagDetection {
  bool good = true;
  int32_t id = 0;
  int32_t hamming = 0;
  float corners[4][2] = {};
  float observed_perimeter = 0.0f;
};

class AprilGridDetector {
 public:
  explicit AprilGridDetector(int32_t tagCount);
  ~AprilGridDetector();
  AprilGridDetector(const AprilGridDetector &) = delete;
  AprilGridDetector &operator=(const AprilGridDetector &) = delete;

  // Fills `accepted` with the refined corners (id 4 * tag + corner) and
  // `rejected` with those the refinement moved further than the tag's radius.
  void detectCorners(const ManagedImage<uint16_t> &image, CornerDetections &accepted,
                     CornerDetections &rejected);

  // The tags the extraction finds in an 8-bit image.
  std::vector<TagDetection> extractTags(const cv::Mat &gray) const;

 private:
  struct Detector;
  int32_t tag_count_;
  std::shared_ptr<Detector> detector_;
};

// The ids of the grid's tag family (36h11): a grid tag beyond them is never
// found.
int32_t aprilGridTagIdCount();

// The high byte of every sample, as one 8-bit matrix of the image's size.
cv::Mat toGray8(const ManagedImage<uint16_t> &image);

// Search radius of a tag's corners from its outline length in pixels.
double aprilTagCornerRadius(double perimeter);

// Keeps the usable tags (inside the 4-pixel margin, good, id below tagCount),
// refines their corners on `gray` and sorts them into the two records. Fewer
// than 4 tags or one id twice (a stray tag in view) leave both records empty.
void aprilGridCornersFromTags(const cv::Mat &gray, std::vector<TagDetection> tags, int32_t tagCount,
                              CornerDetections &accepted, CornerDetections &rejected);

}  // namespace calibcore
