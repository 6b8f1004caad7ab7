/*
 * Finds 36h11 tags with a two-cell black border in a 16-bit image and turns their corners into
 * numbered sub-pixel target corners. The image is reduced to 8 bits, the AprilTag library proposes
 * tags, and these are filtered, ordered by id and refined with OpenCV. A corner then lands in the
 * accepted or the rejected list, depending on how far refinement moved it. Too few usable tags or
 * a repeated id leaves both lists empty, so rejected corners appear only for images that passed
 * the tag checks.
 */
#include "calibcore/calibration/aprilgrid_detector.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <opencv2/imgproc.hpp>

extern "C" {
#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>
}

#include "calibcore/utils/error.hpp"

namespace calibcore {
namespace {

constexpr int32_t APRILGRID_MIN_TAGS = 4;
constexpr double APRILGRID_MIN_BORDER_DISTANCE = 4.0;
// Cells of black border around the 6 x 6 data cells of a grid tag.
constexpr int APRILGRID_BLACK_BORDER = 2;

}  // namespace

// The 36h11 codes of the packaged family, laid out for a two-cell black
// border, and a detector restricted to one corrected bit.
struct AprilGridDetector::Detector {
  // Holds raw pointers into `codes`, `bit_x`, `bit_y` and `name`, while the library's detector
  // keeps the address of `family` itself. The struct must therefore stay where it was built and
  // not be copied; make_shared constructs it in place.
  apriltag_family_t family{};
  std::vector<uint64_t> codes;
  std::vector<uint32_t> bit_x, bit_y;
  char name[16] = "tag36h11b2";
  apriltag_detector_t *detector = nullptr;

  Detector() {
    apriltag_family_t *packaged = tag36h11_create();
    if (!packaged) raiseError("Could not create the 36h11 tag family.");
    codes.assign(packaged->codes, packaged->codes + packaged->ncodes);
    // The packaged bit positions count from the outer edge of a one-cell
    // border; a second black cell shifts every data cell by one.
    const int shift = APRILGRID_BLACK_BORDER - (packaged->width_at_border - 6) / 2;
    // With a packaged border width of 8 the shift is 2 - (8 - 6) / 2 = 1, so a data cell at x = 1
    // moves to x = 2. Both vectors must be complete before their data() pointers are taken below,
    // since push_back may reallocate.
    for (uint32_t i = 0; i < packaged->nbits; ++i) {
      bit_x.push_back(packaged->bit_x[i] + shift);
      bit_y.push_back(packaged->bit_y[i] + shift);
    }
    family.ncodes = packaged->ncodes;
    family.codes = codes.data();
    // 6 + 2 * 2 = 10 cells across the black border, and 12 with one more cell on each side.
    family.width_at_border = 6 + 2 * APRILGRID_BLACK_BORDER;
    family.total_width = family.width_at_border + 2;
    family.reversed_border = false;
    family.nbits = packaged->nbits;
    family.bit_x = bit_x.data();
    family.bit_y = bit_y.data();
    family.h = packaged->h;
    family.name = name;
    family.impl = nullptr;
    tag36h11_destroy(packaged);

    detector = apriltag_detector_create();
    if (!detector) raiseError("Could not create the tag detector.");
    // The library builds its decoding table from the codes here and stores it in `family.impl`, so
    // the family must be fully filled in first.
    apriltag_detector_add_family_bits(detector, &family, 1);
    // Full resolution: decimation costs corner accuracy.
    detector->quad_decimate = 1.0f;
    detector->quad_sigma = 0.0f;
    detector->nthreads = 1;
    detector->refine_edges = true;
  }

  // The body runs before the members are destroyed, so the family and its arrays still exist while
  // the library lets go of them.
  ~Detector() {
    if (detector) apriltag_detector_destroy(detector);
  }
};

AprilGridDetector::AprilGridDetector(int32_t tagCount)
    : tag_count_(tagCount), detector_(std::make_shared<Detector>()) {}

AprilGridDetector::~AprilGridDetector() = default;

// Keeps the high byte of each pixel: 65535 becomes 255, and values below 256 become 0. One running
// index covers both buffers, which relies on rows without padding; a newly created cv::Mat is
// continuous.
cv::Mat toGray8(const ManagedImage<uint16_t> &image) {
  cv::Mat gray(static_cast<int>(image.height()), static_cast<int>(image.width()), CV_8UC1);
  const uint16_t *src = image.data();
  uint8_t *dst = gray.ptr<uint8_t>();
  const size_t n = image.width() * image.height();
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(src[i] >> 8);
  return gray;
}

int32_t aprilGridTagIdCount() {
  apriltag_family_t *family = tag36h11_create();
  if (!family) raiseError("Could not create the 36h11 tag family.");
  const int32_t count = static_cast<int32_t>(family->ncodes);
  tag36h11_destroy(family);
  return count;
}

// A quarter of the perimeter is the mean side length; the radius is 7.5 % of it less one pixel,
// but at least 2. A perimeter of 400 gives 7.5 - 1 = 6.5, and at 160 or below the lower limit
// applies.
double aprilTagCornerRadius(double perimeter) {
  return std::max(2.0, perimeter * 0.25 * 0.075 - 1.0);
}

std::vector<TagDetection> AprilGridDetector::extractTags(const cv::Mat &gray) const {
  CALIBCORE_ASSERT(gray.type() == CV_8UC1 && gray.isContinuous());
  // Wraps the pixels without a copy. The stride is given as `cols`, which is right only for a
  // continuous image, hence the assertion.
  image_u8_t im{gray.cols, gray.rows, gray.cols, const_cast<uint8_t *>(gray.ptr<uint8_t>())};
  zarray_t *found = apriltag_detector_detect(detector_->detector, &im);
  std::vector<TagDetection> tags;
  if (!found) return tags;
  for (int i = 0; i < zarray_size(found); ++i) {
    apriltag_detection_t *det = nullptr;
    // Copies only the pointer; the detection still belongs to `found`, so its values are taken
    // over before the list is destroyed.
    zarray_get(found, i, &det);
    TagDetection tag;
    tag.good = true;
    tag.id = det->id;
    tag.hamming = det->hamming;
    // The library's corners already run bottom-left, bottom-right, top-right,
    // top-left in the tag's printed frame.
    for (int j = 0; j < 4; ++j) {
      tag.corners[j][0] = static_cast<float>(det->p[j][0]);
      tag.corners[j][1] = static_cast<float>(det->p[j][1]);
    }
    double perimeter = 0.0;
    for (int j = 0; j < 4; ++j) {
      const int k = (j + 1) % 4;
      perimeter += std::hypot(det->p[k][0] - det->p[j][0], det->p[k][1] - det->p[j][1]);
    }
    tag.observed_perimeter = static_cast<float>(perimeter);
    tags.push_back(tag);
  }
  apriltag_detections_destroy(found);
  return tags;
}

void aprilGridCornersFromTags(const cv::Mat &gray, std::vector<TagDetection> tags, int32_t tagCount,
                              CornerDetections &accepted, CornerDetections &rejected) {
  accepted.clear();
  rejected.clear();
  const double w = static_cast<float>(gray.cols);
  const double h = static_cast<float>(gray.rows);
  // One corner too near the edge discards the whole tag. At a width of 640, x must lie in 4 to
  // 636, limits included.
  auto unusable = [&](const TagDetection &tag) {
    for (const auto &c : tag.corners) {
      const double x = c[0], y = c[1];
      if (x < APRILGRID_MIN_BORDER_DISTANCE || x > w - APRILGRID_MIN_BORDER_DISTANCE ||
          y < APRILGRID_MIN_BORDER_DISTANCE || y > h - APRILGRID_MIN_BORDER_DISTANCE)
        return true;
    }
    return !tag.good || tag.id < 0 || tag.id >= tagCount;
  };
  tags.erase(std::remove_if(tags.begin(), tags.end(), unusable), tags.end());
  if (static_cast<int32_t>(tags.size()) < APRILGRID_MIN_TAGS) return;
  // Sorting puts equal ids side by side for the duplicate check and makes the output run in
  // ascending corner id. Tags already filtered out cannot count as duplicates.
  std::stable_sort(tags.begin(), tags.end(),
                   [](const TagDetection &a, const TagDetection &b) { return a.id < b.id; });
  for (size_t i = 1; i < tags.size(); ++i) {
    if (tags[i].id == tags[i - 1].id) {
      std::cerr << "Wild Apriltag detected. Hide them!" << std::endl;
      return;
    }
  }

  const int n = static_cast<int>(tags.size());
  std::vector<double> radius(n);
  cv::Mat corners(4 * n, 2, CV_32F);
  for (int i = 0; i < n; ++i) {
    radius[i] = aprilTagCornerRadius(static_cast<double>(tags[i].observed_perimeter));
    for (int j = 0; j < 4; ++j) {
      corners.at<float>(4 * i + j, 0) = tags[i].corners[j][0];
      corners.at<float>(4 * i + j, 1) = tags[i].corners[j][1];
    }
  }
  // A deep copy, because `corners` is overwritten below and the distance test needs the starting
  // positions.
  const cv::Mat unrefined = corners.clone();
  for (int i = 0; i < n; ++i) {
    // OpenCV takes half the window size, so a radius of 2 gives s = 3 and a 7 x 7 window. The
    // radius differs between tags, which is why each tag is refined in its own call.
    const int s = static_cast<int>(std::ceil(radius[i] + 1.0));
    cv::Mat tagCorners = corners.rowRange(4 * i, 4 * i + 4).clone();
    cv::cornerSubPix(gray, tagCorners, cv::Size(s, s), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 0.01));
    tagCorners.copyTo(corners.rowRange(4 * i, 4 * i + 4));
  }
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < 4; ++j) {
      const int row = 4 * i + j;
      const double x = corners.at<float>(row, 0), y = corners.at<float>(row, 1);
      const double x0 = unrefined.at<float>(row, 0), y0 = unrefined.at<float>(row, 1);
      // Squared distances avoid a root. With a radius of 2, a shift of (1.5, 1) gives 3.25 <= 4
      // and is accepted, while (2, 1) gives 5 and is rejected. The test is per corner, so one tag
      // can feed both lists.
      const double d2 = (x - x0) * (x - x0) + (y - y0) * (y - y0);
      CornerDetections &out = d2 <= radius[i] * radius[i] ? accepted : rejected;
      // Each tag owns four consecutive ids: corner 2 of tag 5 is 22. Rejected corners also carry
      // their refined position.
      out.add(Eigen::Vector2d(x, y), 4 * tags[i].id + j, radius[i]);
    }
  }
}

void AprilGridDetector::detectCorners(const ManagedImage<uint16_t> &image,
                                      CornerDetections &accepted, CornerDetections &rejected) {
  // Cleared before the empty-image return, so results of an earlier call never remain in the
  // lists.
  accepted.clear();
  rejected.clear();
  if (image.empty()) return;
  const cv::Mat gray = toGray8(image);
  aprilGridCornersFromTags(gray, extractTags(gray), tag_count_, accepted, rejected);
}

}  // namespace calibcore
