/*
 * Turns a JSON target definition into a pattern object that supplies corner observations, and into
 * the 3-D positions of those corners. The kind is chosen by words in the text; the constructor of
 * the matching class then reads its fields, checks them and fills the points vector passed in. A
 * corner's id is its index in that vector, so the layout, the detection and the corner lines of
 * one kind must number corners alike. Some kinds search the image, while others look up
 * observations listed in the definition. The extent of a grid can be read without building its
 * pattern.
 */
#include "calibcore/calibration/calibration_pattern.hpp"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <utility>

#include <cereal/archives/json.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "calibcore/calibration/aprilgrid_detector.hpp"
#include "calibcore/utils/error.hpp"
#include "util/number_text.hpp"

namespace calibcore {

AbstractCalibrationPattern::~AbstractCalibrationPattern() = default;

namespace {

using PatternPoints = std::vector<Eigen::Vector4d, Eigen::aligned_allocator<Eigen::Vector4d>>;
using PatternLines = std::vector<std::vector<int32_t>>;

// One listed 2-D observation of a custom target.
struct ImagePoint {
  // Held as a list because the JSON may give any number of values. readObservations refuses fewer
  // than two, and detect uses the first two.
  std::vector<double> pixel;
  int32_t id = 0;

  template <class Archive>
  void serialize(Archive &ar) {
    ar(cereal::make_nvp("pixel", pixel), cereal::make_nvp("id", id));
  }
};

// The points listed for one camera at one time. The time is in seconds and becomes nanoseconds for
// the lookup; the id serves the error messages only.
struct ImageObservation {
  int32_t id = 0;
  int32_t camera_id = 0;
  double time = 0.0;
  std::vector<ImagePoint> points2d;

  template <class Archive>
  void serialize(Archive &ar) {
    ar(cereal::make_nvp("id", id), cereal::make_nvp("time", time),
       cereal::make_nvp("cameraId", camera_id), cereal::make_nvp("points2d", points2d));
  }
};

// Gives the OpenCV finders the 8-bit image they work on. A missing image raises an error before it
// is dereferenced.
cv::Mat highBytes(const ManagedImage<uint16_t>::Ptr &image) {
  if (!image) raiseError("Corner detection was given no image.");
  return toGray8(*image);
}

// A length of the target (metres): a positive number, else the whole target
// would shrink to a point or turn inside out.
void checkLength(double value, const char *what) {
  // Written as a negated comparison so that NaN fails too: every comparison with NaN is false.
  if (!(value > 0) || !std::isfinite(value))
    raiseError("Invalid %s: %g (a positive number of metres)", what, value);
}

// Corner ids are 32-bit: a target of more corners than they hold cannot be
// built (its sizes and ids would overflow). The product is formed in 64
// bits, where two 32-bit counts and a factor of 4 fit.
void checkCornerCount(const char *kind, int32_t cols, int32_t rows, int64_t cornersPerCell) {
  // For example, an AprilGrid of 30000 x 30000 tags has 3,600,000,000 corners, above the limit of
  // 2,147,483,647, and is refused.
  const int64_t corners = int64_t{cols} * int64_t{rows} * cornersPerCell;
  if (corners > std::numeric_limits<int32_t>::max())
    raiseError("Invalid %s size: %d x %d, %lld corners; corner ids hold at most %d.", kind, cols,
               rows, static_cast<long long>(corners), std::numeric_limits<int32_t>::max());
}

// Lays the corners out row by row in the plane z = 0, in homogeneous coordinates. With 7 columns,
// id 9 is row 1, column 2, and lies at x = 2 * colSpacing, y = rowSpacing.
void checkerboardLayout(int32_t cols, int32_t rows, double rowSpacing, double colSpacing,
                        PatternPoints &points) {
  // The signs are tested before the product, since two negative counts would multiply to a
  // positive one.
  if (cols <= 0 || rows <= 0) raiseError("Invalid checkerboard size: %d x %d", cols, rows);
  checkCornerCount("checkerboard", cols, rows, 1);
  checkLength(rowSpacing, "checkerboard row spacing");
  checkLength(colSpacing, "checkerboard column spacing");
  points.resize(static_cast<size_t>(cols) * static_cast<size_t>(rows));
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < cols; ++c)
      points[static_cast<size_t>(r * cols + c)] =
          Eigen::Vector4d(c * colSpacing, r * rowSpacing, 0.0, 1.0);
}

// One line per row, with the ids of checkerboardLayout: 3 columns and 2 rows give {0, 1, 2} and
// {3, 4, 5}.
PatternLines checkerboardLines(int32_t cols, int32_t rows) {
  PatternLines lines(static_cast<size_t>(rows));
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < cols; ++c) lines[static_cast<size_t>(r)].push_back(r * cols + c);
  return lines;
}

// A grid of square tags with four corners each. Tags are numbered row by row, and tag t owns the
// ids 4t to 4t + 3.
class AprilGrid : public AbstractCalibrationPattern {
 public:
  AprilGrid(cereal::JSONInputArchive &ar, PatternPoints &points) {
    ar(cereal::make_nvp("tagCols", tagCols), cereal::make_nvp("tagRows", tagRows),
       cereal::make_nvp("tagSize", tagSize), cereal::make_nvp("tagSpacing", tagSpacing));
    if (tagCols <= 0 || tagRows <= 0)
      raiseError("Invalid AprilGrid size: %d x %d", tagCols, tagRows);
    // Once this has passed, the 32-bit products 4 * tagCols * tagRows and 4 * t + 3 below cannot
    // overflow.
    checkCornerCount("AprilGrid", tagCols, tagRows, 4);
    checkLength(tagSize, "AprilGrid tag size");
    // The gap between tags as a fraction of the tag size.
    if (!(tagSpacing >= 0) || !std::isfinite(tagSpacing))
      raiseError("Invalid AprilGrid tag spacing: %g (a fraction of the tag size, 0 or more)",
                 tagSpacing);
    // The distance from one tag's origin to the next: a tag size of 0.1 with a spacing of 0.3
    // gives 0.13.
    const double pitch = tagSize * (1.0 + tagSpacing);
    points.resize(static_cast<size_t>(4 * tagCols * tagRows));
    for (int32_t t = 0; t < tagCols * tagRows; ++t) {
      // The remainder gives the column and the quotient the row: with 6 columns, tag 8 sits in
      // column 2, row 1. Its four corners then run round the square from (x0, y0), first along x.
      const double x0 = (t % tagCols) * pitch, y0 = (t / tagCols) * pitch;
      points[4 * t] = Eigen::Vector4d(x0, y0, 0.0, 1.0);
      points[4 * t + 1] = Eigen::Vector4d(x0 + tagSize, y0, 0.0, 1.0);
      points[4 * t + 2] = Eigen::Vector4d(x0 + tagSize, y0 + tagSize, 0.0, 1.0);
      points[4 * t + 3] = Eigen::Vector4d(x0, y0 + tagSize, 0.0, 1.0);
    }
  }

  // Works from the image alone, so the time and camera arguments are unnamed. The detector is
  // built per call with the number of tags on the grid.
  void detect(const ManagedImage<uint16_t>::Ptr &image, CornerDetections &good,
              CornerDetections &rejected, int64_t, int32_t) override {
    good.clear();
    rejected.clear();
    if (!image) raiseError("Corner detection was given no image.");
    AprilGridDetector detector(tagCols * tagRows);
    detector.detectCorners(*image, good, rejected);
  }

  // Gives two straight lines per tag row, first the y0 edges of all rows and then the opposite
  // edges. For one row of 2 tags these are {0, 1, 4, 5} and {2, 3, 6, 7}. In the second kind, each
  // tag's corner with the larger x comes first, so the ids are collinear but not sorted by x.
  PatternLines cornerLines() const override {
    PatternLines lines;
    for (int edge = 0; edge < 2; ++edge) {
      for (int32_t r = 0; r < tagRows; ++r) {
        std::vector<int32_t> line;
        for (int32_t c = 0; c < tagCols; ++c) {
          const int32_t t = r * tagCols + c;
          line.push_back(4 * t + 2 * edge);
          line.push_back(4 * t + 2 * edge + 1);
        }
        lines.push_back(line);
      }
    }
    return lines;
  }

 private:
  int32_t tagCols = 0, tagRows = 0;
  double tagSize = 0.0, tagSpacing = 0.0;
};

// A board described by its inner corners, which OpenCV finds in the image and which are then
// refined to subpixel positions.
class Checkerboard : public AbstractCalibrationPattern {
 public:
  Checkerboard(cereal::JSONInputArchive &ar, PatternPoints &points) {
    ar(cereal::make_nvp("targetCols", targetCols), cereal::make_nvp("targetRows", targetRows),
       cereal::make_nvp("rowSpacingMeters", rowSpacingMeters),
       cereal::make_nvp("colSpacingMeters", colSpacingMeters));
    checkerboardLayout(targetCols, targetRows, rowSpacingMeters, colSpacingMeters, points);
  }

  void detect(const ManagedImage<uint16_t>::Ptr &image, CornerDetections &good,
              CornerDetections &rejected, int64_t, int32_t) override {
    good.clear();
    rejected.clear();
    // Converted after the lists are cleared, so an error or a failed search leaves no corners of
    // an earlier image behind.
    const cv::Mat gray = highBytes(image);
    std::vector<cv::Point2f> corners;
    // The finder reports success only when the whole board is found, so a partly visible board
    // yields no corners at all.
    if (!cv::findChessboardCorners(gray, cv::Size(targetCols, targetRows), corners,
                                   cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE))
      return;
    // Half the smallest spacing of horizontal neighbours, at most 15^2 / 4.
    float minDist2 = 225.0f;
    for (int32_t r = 0; r < targetRows; ++r) {
      for (int32_t c = 1; c < targetCols; ++c) {
        // Relies on the finder returning corners row by row, targetCols to a row. Starting at c =
        // 1 avoids comparing the end of one row with the start of the next.
        const cv::Point2f d = corners[r * targetCols + c] - corners[r * targetCols + c - 1];
        minDist2 = std::min(minDist2, d.x * d.x + d.y * d.y);
      }
    }
    // This is half the side of the search window, kept small so that it does not reach the
    // neighbouring corner. A spacing of 10 pixels gives 5; spacings of 15 and more all give 8,
    // because minDist2 starts at 225.
    const int window = std::min(15, static_cast<int>(std::sqrt(minDist2) * 0.5f + 0.5f));
    // Neighbours less than 3 pixels apart give a window of 1 or 0. Such corners keep the finder's
    // positions.
    if (window > 1) {
      cv::cornerSubPix(gray, corners, cv::Size(window, window), cv::Size(-1, -1),
                       cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.1));
    }
    // The finder's order matches the order of checkerboardLayout, so the position in the list
    // serves as the corner id.
    for (size_t k = 0; k < corners.size(); ++k)
      good.add(Eigen::Vector2d(corners[k].x, corners[k].y), static_cast<int32_t>(k), 2.0);
  }

  PatternLines cornerLines() const override { return checkerboardLines(targetCols, targetRows); }

 private:
  int32_t targetCols = 0, targetRows = 0;
  double rowSpacingMeters = 0.0, colSpacingMeters = 0.0;
};

// An asymmetric circle grid: `cols` lines of `rows` circles each, where every second line is
// shifted by half a spacing.
class CircleGrid : public AbstractCalibrationPattern {
 public:
  CircleGrid(cereal::JSONInputArchive &ar, PatternPoints &points) {
    int32_t rows = 0, cols = 0;
    ar(cereal::make_nvp("rows", rows), cereal::make_nvp("cols", cols),
       cereal::make_nvp("pointDistanceMeters", pointDistanceMeters));
    if (rows <= 0 || cols <= 0) raiseError("Invalid circle grid size: %d x %d", rows, cols);
    checkCornerCount("circle grid", rows, cols, 1);
    checkLength(pointDistanceMeters, "circle grid point distance");
    // The width is the number of circles along one line, which is `rows` here, and the height is
    // the number of lines. detect and cornerLines depend on this: circle b of line a has the id a
    // * width + b.
    size = cv::Size(rows, cols);
    const double d = pointDistanceMeters;
    points.resize(static_cast<size_t>(rows) * static_cast<size_t>(cols));
    for (int32_t a = 0; a < cols; ++a) {
      // Odd lines move by half a spacing along y, and lines lie half a spacing apart in x. With
      // rows = 4 and d = 0.04, id 5 is a = 1, b = 1 and lies at x = 0.02, y = 0.06.
      const double shift = (a % 2 == 1) ? d / 2 : 0.0;
      for (int32_t b = 0; b < rows; ++b)
        points[static_cast<size_t>(a * rows + b)] =
            Eigen::Vector4d(a * d / 2, b * d + shift, 0.0, 1.0);
    }
    // The minimum area of 10 pixels is also what the pixel need per circle, further down, is
    // reasoned from. Change the two together.
    cv::SimpleBlobDetector::Params params;
    params.thresholdStep = 5;
    params.minArea = 10;
    params.minConvexity = 0.9f;
    params.maxConvexity = 1.0f;
    blobDetector = cv::SimpleBlobDetector::create(params);
  }

  void detect(const ManagedImage<uint16_t>::Ptr &image, CornerDetections &good,
              CornerDetections &rejected, int64_t, int32_t) override {
    good.clear();
    rejected.clear();
    const cv::Mat gray = highBytes(image);
    std::vector<cv::Point2f> centers;
    // As with the checkerboard, an incomplete grid yields nothing.
    if (!cv::findCirclesGrid(gray, size, centers, cv::CALIB_CB_ASYMMETRIC_GRID, blobDetector,
                             finderParameters))
      return;
    const int W = size.width, H = size.height;
    // a runs along the first line of circles and b from the first line to the last. The sign of
    // their cross product tells in which sense the found order turns in the image.
    const cv::Point2f a = centers[W - 1] - centers[0];
    const cv::Point2f b = centers[W * (H - 1)] - centers[0];
    if (a.x * b.y - a.y * b.x < 0.0f) {
      // Mirrored view: the finder's rows come in reverse order.
      std::vector<cv::Point2f> reordered(centers.size());
      for (int k = 0; k < W * H; ++k) reordered[k] = centers[(H - 1 - k / W) * W + k % W];
      centers.swap(reordered);
    }
    for (size_t k = 0; k < centers.size(); ++k)
      good.add(Eigen::Vector2d(centers[k].x, centers[k].y), static_cast<int32_t>(k), 2.0);
  }

  PatternLines cornerLines() const override {
    const int W = size.width, H = size.height;
    PatternLines lines(static_cast<size_t>(W));
    for (int i = 0; i < W; ++i)
      for (int j = 0; j < (H + 1) / 2; ++j) lines[static_cast<size_t>(i)].push_back(i + 2 * W * j);
    return lines;
  }

 private:
  double pointDistanceMeters = 0.0;
  cv::Size size;
  cv::Ptr<cv::FeatureDetector> blobDetector;
  cv::CirclesGridFinderParameters finderParameters;
};

// Targets whose 2-D observations are listed in the definition, per frame
// time and camera. The image is never looked at.
class ListedObservations : public AbstractCalibrationPattern {
 public:
  void detect(const ManagedImage<uint16_t>::Ptr &, CornerDetections &good,
              CornerDetections &rejected, int64_t timestamp_ns, int32_t camera) override {
    good.clear();
    rejected.clear();
    // The time must match to the nanosecond. A frame or camera that is not listed simply has no
    // corners.
    const auto it = index.find({timestamp_ns, camera});
    if (it == index.end()) return;
    // Both pixel elements exist, because readObservations has refused shorter entries.
    for (const ImagePoint &p : observations[static_cast<size_t>(it->second)].points2d)
      good.add(Eigen::Vector2d(p.pixel[0], p.pixel[1]), p.id, 2.0);
  }

 protected:
  // kindOf accepts its word anywhere in the text, so the "kind" field itself is confirmed here.
  void readKind(cereal::JSONInputArchive &ar, const char *expected) {
    std::string kind;
    ar(cereal::make_nvp("kind", kind));
    if (kind != expected)
      raiseError("Calibration pattern kind \"%s\" is not \"%s\".", kind.c_str(), expected);
  }

  // Reads "images" and indexes it; ids must name one of cornerCount corners.
  void readObservations(cereal::JSONInputArchive &ar, size_t cornerCount) {
    ar(cereal::make_nvp("images", observations));
    for (size_t i = 0; i < observations.size(); ++i) {
      const ImageObservation &o = observations[i];
      for (const ImagePoint &p : o.points2d) {
        if (p.pixel.size() < 2)
          raiseError("Calibration pattern image %d: a \"pixel\" entry has fewer than 2 numbers.",
                     o.id);
        // The id later selects a 3-D point, so one outside the target is refused while the image
        // can still be named.
        if (p.id < 0 || static_cast<size_t>(p.id) >= cornerCount)
          raiseError("Calibration pattern image %d: corner id %d is not one of the %zu corners.",
                     o.id, p.id, cornerCount);
      }
      // Converted to nanoseconds only within the 64-bit range: beyond it
      // the conversion is undefined.
      const double ns = std::trunc(o.time * 1e9);
      // The upper bound is excluded because it is 2^63, one more than the largest 64-bit integer.
      // The negated form refuses NaN as well.
      if (!(ns >= -9223372036854775808.0 && ns < 9223372036854775808.0))
        raiseError("Calibration pattern image %d: the time %s s is out of range.", o.id,
                   util::numberText(o.time).c_str());
      const std::pair<int64_t, int32_t> key(static_cast<int64_t>(ns), o.camera_id);
      if (index.count(key)) {
        std::cerr << "Duplicate timestamp " << key.first << " (cam " << key.second
                  << ") in custom calibration target!" << std::endl;
      }
      // On a duplicate the later image replaces the earlier one, after the warning above.
      index[key] = static_cast<int32_t>(i);
    }
  }

  std::vector<ImageObservation> observations;
  // Maps frame time in nanoseconds and camera to a position in `observations`, which must
  // therefore not be reordered once indexed.
  std::map<std::pair<int64_t, int32_t>, int32_t> index;
};

// A target of free 3-D points, which need not lie in a plane or form a grid.
class CustomCalibrationTarget : public ListedObservations {
 public:
  CustomCalibrationTarget(cereal::JSONInputArchive &ar, PatternPoints &points) {
    readKind(ar, "custom");
    std::vector<std::vector<double>> features3d;
    ar(cereal::make_nvp("features3d", features3d));
    points.resize(features3d.size());
    for (size_t i = 0; i < features3d.size(); ++i) {
      const std::vector<double> &f = features3d[i];
      // Further numbers in an entry are accepted and ignored.
      if (f.size() < 3)
        raiseError("Calibration pattern: \"features3d\" entry %zu has fewer than 3 numbers.", i);
      points[i] = Eigen::Vector4d(f[0], f[1], f[2], 1.0);
    }
    readObservations(ar, features3d.size());
  }

  // Free points have no known straight rows, so a request for lines is an error.
  PatternLines cornerLines() const override {
    raiseError("Custom calibration pattern requires base calibration");
  }
};

// A checkerboard whose geometry and lines follow Checkerboard, but whose image positions come from
// the definition.
class ExternalCheckerboard : public ListedObservations {
 public:
  ExternalCheckerboard(cereal::JSONInputArchive &ar, PatternPoints &points) {
    readKind(ar, "ext_checker");
    ar(cereal::make_nvp("targetCols", targetCols), cereal::make_nvp("targetRows", targetRows),
       cereal::make_nvp("rowSpacingMeters", rowSpacingMeters),
       cereal::make_nvp("colSpacingMeters", colSpacingMeters));
    checkerboardLayout(targetCols, targetRows, rowSpacingMeters, colSpacingMeters, points);
    // Must follow the layout call, because the size of `points` is the limit for the listed ids.
    readObservations(ar, points.size());
    std::cout << "Found " << observations.size() << " frames" << std::endl;
  }

  PatternLines cornerLines() const override { return checkerboardLines(targetCols, targetRows); }

 private:
  int32_t targetCols = 0, targetRows = 0;
  double rowSpacingMeters = 0.0, colSpacingMeters = 0.0;
};

bool definitionContains(const std::string &text, const char *word) {
  return text.find(word) != std::string::npos;
}

enum class Kind { CHECKERBOARD, CUSTOM, EXT_CHECKER, APRILGRID, CIRCLEGRID };

// The kind is the first of these words found anywhere in the text.
Kind kindOf(const std::string &definition) {
  // The order of the tests decides when a text holds several of the words: one with both
  // "checkerboard" and "custom" counts as a checkerboard.
  if (definitionContains(definition, "checkerboard")) return Kind::CHECKERBOARD;
  if (definitionContains(definition, "custom")) return Kind::CUSTOM;
  if (definitionContains(definition, "ext_checker")) return Kind::EXT_CHECKER;
  // The field name tagCols alone also marks an AprilGrid, so such a definition needs no kind word.
  if (definitionContains(definition, "aprilgrid") || definitionContains(definition, "tagCols"))
    return Kind::APRILGRID;
  if (definitionContains(definition, "circlegrid")) return Kind::CIRCLEGRID;
  raiseError("Unknown calibration pattern type");
}

// The fewest pixels the detectors need, generously few. A grid tag is 10
// cells across (6 of data, a black border of 2 on each side) and is decoded
// by sampling every cell: one pixel per cell at the least. A checkerboard
// square of fewer than 3 pixels has no inside left to threshold. The circle
// finder's smallest blob is 10 pixels, a circle of 3.6 pixels, and the grid's
// columns are half a spacing apart: 2 pixels per point.
constexpr int64_t APRILGRID_PIXELS_PER_TAG = 10;
constexpr int64_t CHECKERBOARD_PIXELS_PER_SQUARE = 3;
constexpr int64_t CIRCLEGRID_PIXELS_PER_POINT = 2;

// Builds the pattern object and fills `points` through the reference. The stream and archive end
// with this call, so each constructor has to read all it needs.
std::unique_ptr<AbstractCalibrationPattern> makeKind(const std::string &definition,
                                                     PatternPoints &points) {
  const Kind kind = kindOf(definition);
  std::istringstream stream(definition);
  cereal::JSONInputArchive ar(stream);
  switch (kind) {
    case Kind::CHECKERBOARD:
      return std::make_unique<Checkerboard>(ar, points);
    case Kind::CUSTOM:
      return std::make_unique<CustomCalibrationTarget>(ar, points);
    case Kind::EXT_CHECKER:
      return std::make_unique<ExternalCheckerboard>(ar, points);
    case Kind::APRILGRID:
      return std::make_unique<AprilGrid>(ar, points);
    case Kind::CIRCLEGRID:
      return std::make_unique<CircleGrid>(ar, points);
  }
  raiseError("Unknown calibration pattern type");
}

}  // namespace

// Returns an empty string when the size is sufficient, and otherwise a sentence without its
// subject, which the caller puts in front. Any kind other than the two named is measured in tags,
// with a minimum of 1 x 1.
std::string patternMinimumProblem(const std::string &kind, int64_t cols, int64_t rows) {
  int32_t least = 1;
  const char *what = "tags";
  if (kind == "checkerboard") {
    least = CHECKERBOARD_MIN_CORNERS;
    what = "inner corners";
  } else if (kind == "circlegrid") {
    least = CIRCLEGRID_MIN_POINTS;
    what = "circles";
  }
  if (cols >= least && rows >= least) return "";
  return "is too small: the " + std::string(kind == "circlegrid" ? "circle grid" : kind.c_str()) +
         " detector needs at least " + std::to_string(least) + " x " + std::to_string(least) + " " +
         what + ".";
}

// Reads only the two grid counts and reports how many units the target has and how many pixels
// each needs, without building a detector.
PatternExtent CalibrationPattern::extent(const std::string &definition) {
  const Kind kind = kindOf(definition);
  PatternExtent extent;
  // These kinds take their corners from the definition and not from pixels, so the extent keeps
  // its default values.
  if (kind == Kind::CUSTOM || kind == Kind::EXT_CHECKER) return extent;
  std::istringstream stream(definition);
  cereal::JSONInputArchive ar(stream);
  int32_t cols = 0, rows = 0;
  switch (kind) {
    case Kind::APRILGRID:
      ar(cereal::make_nvp("tagCols", cols), cereal::make_nvp("tagRows", rows));
      extent.kind = "AprilGrid";
      extent.unit = "tag";
      extent.pixelsPerUnit = APRILGRID_PIXELS_PER_TAG;
      extent.mostUnits = aprilGridTagIdCount();
      extent.cols = cols;
      extent.rows = rows;
      break;
    case Kind::CHECKERBOARD:
      // The counts are the inner corners: one square more on each side.
      ar(cereal::make_nvp("targetCols", cols), cereal::make_nvp("targetRows", rows));
      extent.kind = "checkerboard";
      extent.unit = "square";
      extent.pixelsPerUnit = CHECKERBOARD_PIXELS_PER_SQUARE;
      extent.wholeInView = true;
      // Widened to 64 bits before the addition, since the largest 32-bit count plus one would
      // overflow. A board of 7 x 6 inner corners has 8 x 7 squares.
      extent.cols = int64_t{cols} + 1;
      extent.rows = int64_t{rows} + 1;
      break;
    case Kind::CIRCLEGRID:
      ar(cereal::make_nvp("rows", rows), cereal::make_nvp("cols", cols));
      extent.kind = "circle grid";
      extent.unit = "point";
      extent.pixelsPerUnit = CIRCLEGRID_PIXELS_PER_POINT;
      extent.wholeInView = true;
      extent.cols = cols;
      extent.rows = rows;
      break;
    default:
      break;
  }
  // Sizes of 0 or less are the constructor's to refuse.
  if (cols <= 0 || rows <= 0) extent.cols = extent.rows = 0;
  return extent;
}

// The object built here is dropped. The call serves to check the definition and to fill
// corner_points_3d.
CalibrationPattern::CalibrationPattern(const std::string &definition) : definition_(definition) {
  instantiate();
}

// Each call parses the stored definition again, returns a new object owned by the caller and
// rewrites corner_points_3d with the same values.
std::unique_ptr<AbstractCalibrationPattern> CalibrationPattern::instantiate() {
  return makeKind(definition_, corner_points_3d);
}

}  // namespace calibcore
