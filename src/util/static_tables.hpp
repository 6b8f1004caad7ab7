// Process-wide tables and slots shared by several components. The constant
// tables are constant-initialised, so they are complete before any other
// static initialiser or thread can read them, and are read without locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "util/ekf_variable.hpp"

namespace util {

class Statistics;

// 95% quantiles of the chi-square distribution for 0 to 200 degrees of
// freedom (entry 0 is 0). A measurement fails a gate when its squared
// Mahalanobis distance is strictly greater than the entry for its dimension.
constexpr std::size_t CHI_SQUARED_95_MAX_DOF = 200;
extern const std::array<double, CHI_SQUARED_95_MAX_DOF + 1> chiSquared95;

// Checked read of chiSquared95; std::out_of_range beyond 200 degrees of freedom.
double chiSquared95At(std::size_t degreesOfFreedom);

// Three-letter tags of the EKF state blocks, written by the state dump.
class EkfVariableNameTable {
 public:
  // std::out_of_range for a value without a tag.
  std::string_view at(odometry::EkfVariable variable) const;
  static constexpr std::size_t size() { return NAMES.size(); }

 private:
  static constexpr std::array<std::string_view, 9> NAMES = {"POS", "VEL", "ORI", "BGA", "BAA",
                                                            "BMA", "BAT", "SFT", "CAM"};
};
extern const EkfVariableNameTable ekfVariableNames;

// Record layouts of recorded FREAK descriptor files, by their "binary layout" text.
class FreakLayoutTable {
 public:
  // The layout identifier; std::out_of_range for any other text.
  int at(std::string_view layoutText) const;
  static constexpr std::size_t size() { return LAYOUTS.size(); }

 private:
  struct Entry {
    std::string_view text;
    int id;
  };
  static constexpr std::array<Entry, 2> LAYOUTS = {{{"64Bfffffii", 0}, {"64BfffBB", 1}}};
};
extern const FreakLayoutTable freakBinaryLayouts;

// Suffix that discards a child's error output. Process code does not append
// it to command lines; it redirects the child's standard error instead.
inline constexpr char discardErrorsSuffix[] = " 2>NUL";

// Tag of the VIO initialisation's warnings.
inline constexpr char vioInitLogTag[] = "VIO init";

// Process-wide timing-statistics slots. Only the replay fills them (when
// timing statistics are asked for), before the components that advance them
// start; every user skips an empty slot. SPARE is never filled.
enum class StatisticsSlot : int {
  VIO_FUNCTIONS = 0,
  VIO_TOTAL,
  EXTRA_OVERLAPPING,
  SLAM,
  RECONSTRUCTION,
  AUTO_EXPOSURE,
  VPS,
  SPARE,
};
constexpr std::size_t STATISTICS_SLOT_COUNT = 8;

std::unique_ptr<Statistics> &statisticsSlot(StatisticsSlot slot);
// Display name of the slot's statistics ("VIO functions", ...); empty for SPARE.
const char *statisticsSlotName(StatisticsSlot slot);

// Case tables of the octree surface extractor. Zero or empty at load; the
// extractor fills them once, guarded by `once`, and only reads them afterwards.
struct OctreeSegment {
  std::int32_t edges[2];
};

struct OctreeFaceCase {
  std::int32_t segmentCount;
  OctreeSegment segments[2];
};

struct OctreeCaseTables {
  // One entry per corner-sign pattern of a square face.
  std::array<OctreeFaceCase, 16> squareFaceCases;
  // The 16 face patterns, each with one further bit resolving an ambiguous face.
  std::array<OctreeFaceCase, 32> resolvedSquareFaceCases;
  // Per (cube pattern, choice of ambiguous faces): lists of edge indices.
  std::vector<std::vector<std::vector<std::int32_t>>> resolvedCubeCases;
  std::once_flag once;
};
extern OctreeCaseTables octreeCaseTables;

}  // namespace util
