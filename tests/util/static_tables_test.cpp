/*
 * Pins down constant lookup tables and the initial state of some process-wide objects. The
 * chi-squared table is checked twice, by exact reference entries and by putting each quantile from
 * 1 degree of freedom upwards back through an independently computed distribution function. The
 * name and layout lookups must reject unknown keys with std::out_of_range instead of returning a
 * default. The statistics slots and octree tables are tested in their state at load, so these
 * tests need a process in which nothing has filled them earlier.
 */
#include "util/static_tables.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "util/statistics.hpp"

namespace {

// Regularised lower incomplete gamma P(a, x) by its power series, in long
// double: an independent check of the stored quantiles.
long double lowerGammaRegularized(long double a, long double x) {
  long double term = 1, sum = 1;
  for (int n = 1; n < 10000; ++n) {
    term *= x / (a + n);
    sum += term;
    // The terms are positive, so nothing cancels and a term this small relative to the sum no
    // longer matters. While x > a + n the terms still grow, and the test cannot stop the loop
    // early.
    if (term < sum * 1e-21L) break;
  }
  return std::exp(a * std::log(x) - x - std::lgamma(a + 1)) * sum;
}

TEST(ChiSquaredTable, ReferenceEntriesAreExact) {
  // 201 entries, because the index is the number of degrees of freedom and runs from 0 to 200.
  ASSERT_EQ(util::chiSquared95.size(), 201u);
  const std::pair<int, double> reference[] = {
      {0, 0.0},
      {1, 3.841458820694124},
      {2, 5.991464547107981},
      {3, 7.814727903251177},
      {4, 9.487729036781154},
      {5, 11.07049769351635},
      {6, 12.59158724374398},
      {7, 14.06714044934017},
      {8, 15.50731305586545},
      {9, 16.91897760462044},
      {10, 18.30703805327515},
      {15, 24.99579013972863},
      {20, 31.41043284423091},
      {30, 43.77297182574219},
      {50, 67.50480654954127},
      {100, 124.3421134040042},
      {150, 179.5806341541812},
      {199, 232.9118217684764},
      {200, 233.9942688923248},
  };
  for (const auto &entry : reference) {
    EXPECT_EQ(util::chiSquared95[entry.first], entry.second) << "k = " << entry.first;
  }
}

TEST(ChiSquaredTable, EveryEntryIsThe95PercentQuantile) {
  // Starts at 1: entry 0 is a plain 0 with no quantile behind it, and the k - 1 read below needs a
  // predecessor.
  for (std::size_t k = 1; k <= util::CHI_SQUARED_95_MAX_DOF; ++k) {
    const double x = util::chiSquared95[k];
    EXPECT_GT(x, util::chiSquared95[k - 1]) << "k = " << k;
    // The chi-squared distribution function with k degrees of freedom is P(k/2, x/2). The long
    // double divisor matters: for k = 3 an integer division would give 1 instead of 1.5.
    EXPECT_NEAR(static_cast<double>(lowerGammaRegularized(k / 2.0L, x / 2.0L)), 0.95, 1e-13)
        << "k = " << k;
  }
}

TEST(ChiSquaredTable, CheckedReadStopsAt200) {
  EXPECT_EQ(util::chiSquared95At(0), 0.0);
  EXPECT_EQ(util::chiSquared95At(200), 233.9942688923248);
  EXPECT_THROW(util::chiSquared95At(201), std::out_of_range);
  // -1 becomes the largest std::size_t, so the one upper bound check also catches a negative count
  // passed by mistake.
  EXPECT_THROW(util::chiSquared95At(static_cast<std::size_t>(-1)), std::out_of_range);
}

TEST(EkfVariableNames, TagsInStateOrderAndUnknownValuesThrow) {
  const char *tags[] = {"POS", "VEL", "ORI", "BGA", "BAA", "BMA", "BAT", "SFT", "CAM"};
  ASSERT_EQ(util::ekfVariableNames.size(), 9u);
  for (int i = 0; i < 9; ++i) {
    // The tags are looked up by numeric value, so reordering the enum breaks this loop. The check
    // on CAM by name then ties the last tag to its enumerator.
    EXPECT_EQ(util::ekfVariableNames.at(static_cast<odometry::EkfVariable>(i)), tags[i]);
  }
  EXPECT_EQ(util::ekfVariableNames.at(odometry::EkfVariable::CAM), "CAM");
  EXPECT_THROW(util::ekfVariableNames.at(static_cast<odometry::EkfVariable>(9)), std::out_of_range);
  EXPECT_THROW(util::ekfVariableNames.at(static_cast<odometry::EkfVariable>(-1)),
               std::out_of_range);
}

TEST(FreakBinaryLayouts, OnlyTheTwoExactTextsAreKnown) {
  EXPECT_EQ(util::freakBinaryLayouts.at("64Bfffffii"), 0);
  EXPECT_EQ(util::freakBinaryLayouts.at("64BfffBB"), 1);
  // A shared prefix, an extra trailing character, different case and an empty text: the lookup
  // must match the whole string exactly.
  for (const char *text : {"64Bfff", "64BfffBBx", "64bfffbb", ""}) {
    EXPECT_THROW(util::freakBinaryLayouts.at(text), std::out_of_range) << text;
  }
}

TEST(StaticStrings, Values) {
  // The leading space lets the suffix be appended directly to a command; NUL is the Windows null
  // device.
  EXPECT_STREQ(util::discardErrorsSuffix, " 2>NUL");
  EXPECT_STREQ(util::vioInitLogTag, "VIO init");
}

TEST(StatisticsSlots, EmptyAtLoadNamedAndReplaceable) {
  const char *names[] = {"VIO functions",
                         "VIO total",
                         "Extra (overlapping)",
                         "SLAM",
                         "Reconstruction",
                         "Auto exposure",
                         "VPS",
                         ""};
  for (std::size_t i = 0; i < util::STATISTICS_SLOT_COUNT; ++i) {
    const auto slot = static_cast<util::StatisticsSlot>(i);
    // Holds only while no slot has been filled in this process, which is why the test resets the
    // slot it uses at the end.
    EXPECT_EQ(util::statisticsSlot(slot), nullptr) << i;
    EXPECT_STREQ(util::statisticsSlotName(slot), names[i]);
  }
  EXPECT_THROW(util::statisticsSlot(static_cast<util::StatisticsSlot>(8)), std::out_of_range);

  // Taken by reference, so the assignments below change the shared slot itself.
  auto &slot = util::statisticsSlot(util::StatisticsSlot::SLAM);
  slot = std::make_unique<util::Statistics>("SLAM", false);
  slot->add("a", 1);
  // Replacing the object drops the old one with its sample "a", so the slot reports no data again.
  slot = std::make_unique<util::Statistics>("SLAM", true);
  EXPECT_FALSE(util::statisticsSlot(util::StatisticsSlot::SLAM)->hasData());
  slot.reset();
}

TEST(OctreeCaseTables, ZeroAndEmptyAtLoad) {
  EXPECT_EQ(util::octreeCaseTables.squareFaceCases.size(), 16u);
  EXPECT_EQ(util::octreeCaseTables.resolvedSquareFaceCases.size(), 32u);
  // A generic lambda, because the two tables have different sizes and so may have different types.
  auto allZero = [](const auto &cases) {
    for (const util::OctreeFaceCase &c : cases) {
      if (c.segmentCount != 0) return false;
      for (const util::OctreeSegment &s : c.segments) {
        if (s.edges[0] != 0 || s.edges[1] != 0) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(allZero(util::octreeCaseTables.squareFaceCases));
  EXPECT_TRUE(allZero(util::octreeCaseTables.resolvedSquareFaceCases));
  EXPECT_TRUE(util::octreeCaseTables.resolvedCubeCases.empty());
}

}  // namespace
