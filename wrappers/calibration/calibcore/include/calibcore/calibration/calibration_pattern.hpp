// Calibration targets: the board the cameras film during a calibration
// recording. A CalibrationPattern is made from the target's JSON definition
// and holds the target's corner positions (the position in the list is the
// corner id); the calibration state shares one. Working instances of the
// target kind (AprilGrid, checkerboard, circle grid, custom and external
// checkerboard) find the corners in images; each is owned and used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "calibcore/calibration/corner_detections.hpp"
#include "calibcore/image/managed_image.hpp"

namespace calibcore {

// One kind of target. `detect` empties both records and fills `good` with the
// corners found (and `rejected` with candidates the refinement moved too far);
// timestamp (ns) and camera index select the listed observations of the
// custom kinds. `cornerLines` lists ids of corners on one straight line.
class AbstractCalibrationPattern {
 public:
  virtual ~AbstractCalibrationPattern();
  virtual void detect(const ManagedImage<uint16_t>::Ptr &image, CornerDetections &good,
                      CornerDetections &rejected, int64_t timestamp_ns, int32_t camera) = 0;
  virtual std::vector<std::vector<int32_t>> cornerLines() const = 0;
};

// How much of an image a target needs, read from its definition without
// building it: its grid in the units its detector reads, the fewest pixels
// each unit takes across an image, and whether the whole target must be in
// view at once.
struct PatternExtent {
  // "AprilGrid", "checkerboard" or "circle grid"; empty for the kinds whose
  // observations are listed in the definition (no image is read).
  std::string kind;
  // What cols and rows count: "tag", "square" or "point".
  std::string unit;
  int64_t cols = 0;
  int64_t rows = 0;
  int64_t pixelsPerUnit = 0;
  // The detector finds the target only when every unit is in the image.
  bool wholeInView = false;
  // The most units the detector tells apart; 0: no limit.
  int64_t mostUnits = 0;
};

// The fewest columns and rows each detector can search for: OpenCV's
// checkerboard finder raises an error below 3 x 3 inner corners, and its
// circle grid finder reads out of bounds on a 1 x 1 grid (a single row or
// column of circles lies on one line, which no homography starts from).
// AprilGrid tags carry four corners each: one tag will do.
constexpr int32_t CHECKERBOARD_MIN_CORNERS = 3;
constexpr int32_t CIRCLEGRID_MIN_POINTS = 2;

// Why a target of `kind` ("aprilgrid", "checkerboard" or "circlegrid", as
// the pattern type spells it) with these counts cannot be searched for, as
// words after its name ("needs at least 3 x 3 inner corners"); "" when it
// can. Counts of 0 or less are left to the caller.
std::string patternMinimumProblem(const std::string &kind, int64_t cols, int64_t rows);

class CalibrationPattern {
 public:
  using Ptr = std::shared_ptr<CalibrationPattern>;

  // The extent of a definition; counts of 0 or less are left for the
  // constructor to refuse. Errors of the definition's reading propagate.
  static PatternExtent extent(const std::string &definition);

  // Reads the definition (errors propagate) and fills corner_points_3d.
  explicit CalibrationPattern(const std::string &definition);

  // A new working instance of the kind. Rewrites corner_points_3d with the
  // same values, so call it only while no other thread reads the list.
  std::unique_ptr<AbstractCalibrationPattern> instantiate();

  const std::string &definition() const { return definition_; }

  // Target points (x, y, z, 1) in metres, indexed by corner id.
  std::vector<Eigen::Vector4d, Eigen::aligned_allocator<Eigen::Vector4d>> corner_points_3d;

 private:
  std::string definition_;
};

}  // namespace calibcore
