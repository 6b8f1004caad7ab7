/*
 * Checks where each block of the filter state starts as the optional blocks are switched on and
 * off. The tests fill in parameters, build a layout from them and compare its offsets, counts and
 * total size with literal numbers. The fixed blocks take the first 16 entries, then come the
 * enabled optional blocks, the trail poses from CAM on and last the landmarks.
 */
#include "odometry/ekf_state_layout.hpp"

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"

namespace {

using odometry::EkfStateLayout;
using odometry::EkfVariable;

odometry::Parameters layoutParameters(double misalignmentStd, double transformStd, bool timeShift) {
  odometry::Parameters parameters;
  parameters.odometry.initialAccelerometerMisalignmentStd = misalignmentStd;
  parameters.odometry.initialAccelerometerTransformStd = transformStd;
  parameters.odometry.estimateTimeShift = timeShift;
  return parameters;
}

TEST(EkfStateLayout, OptionalBlockCombinations) {
  struct Case {
    bool bma, bat, sft;
    int bmaOffset, batOffset, sftOffset, cam;
  };
  // Offsets are worked out by hand, with -1 for an absent block. BMA and BAT take three entries
  // and SFT one, so with all three on they start at 16, 19 and 22, and CAM at 23.
  const Case cases[] = {
      {false, false, false, -1, -1, -1, 16}, {false, false, true, -1, -1, 16, 17},
      {false, true, false, -1, 16, -1, 19},  {false, true, true, -1, 16, 19, 20},
      {true, false, false, 16, -1, -1, 19},  {true, false, true, 16, -1, 19, 20},
      {true, true, false, 16, 19, -1, 22},   {true, true, true, 16, 19, 22, 23},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "BMA " << c.bma << " BAT " << c.bat << " SFT " << c.sft);
    const EkfStateLayout layout(layoutParameters(c.bma ? 0.5 : 0, c.bat ? 1e-5 : 0, c.sft));
    EXPECT_EQ(layout.index(EkfVariable::POS), 0);
    EXPECT_EQ(layout.index(EkfVariable::VEL), 3);
    EXPECT_EQ(layout.index(EkfVariable::ORI), 6);
    EXPECT_EQ(layout.index(EkfVariable::BGA), 10);
    EXPECT_EQ(layout.index(EkfVariable::BAA), 13);
    EXPECT_EQ(layout.index(EkfVariable::BMA), c.bmaOffset);
    EXPECT_EQ(layout.index(EkfVariable::BAT), c.batOffset);
    EXPECT_EQ(layout.index(EkfVariable::SFT), c.sftOffset);
    EXPECT_EQ(layout.index(EkfVariable::CAM), c.cam);
    EXPECT_EQ(layout.poseCount, 20);
    EXPECT_EQ(layout.landmarkCount, 0);
    EXPECT_EQ(layout.size(), c.cam + 140);
    // The current pose is found at POS and ORI in every layout.
    EXPECT_EQ(layout.posePositionIndex(-1), 0);
    EXPECT_EQ(layout.poseOrientationIndex(-1), 6);
    // Slot 2 starts two poses of seven entries past CAM, and its orientation follows three
    // position entries: 14 and 17.
    EXPECT_EQ(layout.posePositionIndex(2), c.cam + 14);
    EXPECT_EQ(layout.poseOrientationIndex(2), c.cam + 17);
  }
}

TEST(EkfStateLayout, DefaultsAndTrailIndices) {
  const EkfStateLayout layout{odometry::Parameters()};
  EXPECT_EQ(layout.index(EkfVariable::BMA), -1);
  EXPECT_EQ(layout.index(EkfVariable::BAT), 16);
  EXPECT_EQ(layout.index(EkfVariable::SFT), 19);
  EXPECT_EQ(layout.index(EkfVariable::CAM), 20);
  EXPECT_EQ(layout.size(), 160);
  EXPECT_EQ(layout.posePositionIndex(0), 20);
  EXPECT_EQ(layout.poseOrientationIndex(2), 37);
}

TEST(EkfStateLayout, TrailAndLandmarksSetTheSize) {
  odometry::Parameters parameters = layoutParameters(0.5, 1e-5, true);
  parameters.odometry.cameraTrailLength = 10;
  parameters.odometry.landmarkSlots = 3;
  const EkfStateLayout layout(parameters);
  EXPECT_EQ(layout.index(EkfVariable::CAM), 23);
  EXPECT_EQ(layout.poseCount, 10);
  EXPECT_EQ(layout.landmarkCount, 3);
  // Ten poses of seven entries and three landmarks of three follow CAM, 102 in all.
  EXPECT_EQ(layout.size(), 23 + 70 + 9);
}

TEST(EkfStateLayout, NegativeStdSwitchesABlockOffLikeZero) {
  const EkfStateLayout layout(layoutParameters(-0.5, -1e-5, false));
  EXPECT_EQ(layout.index(EkfVariable::BMA), -1);
  EXPECT_EQ(layout.index(EkfVariable::BAT), -1);
  EXPECT_EQ(layout.index(EkfVariable::CAM), 16);

  // A transform deviation of exactly 0 drops BAT, so CAM directly follows the three BMA entries:
  // 16 + 3 = 19.
  const EkfStateLayout magnetometerOnly(layoutParameters(0.5, 0, false));
  EXPECT_EQ(magnetometerOnly.index(EkfVariable::BMA), 16);
  EXPECT_EQ(magnetometerOnly.index(EkfVariable::CAM), 19);
}

TEST(EkfStateLayout, InvalidVariablePrintsAnErrorAndGivesMinusOne) {
  const EkfStateLayout layout{odometry::Parameters()};
  testing::internal::CaptureStderr();
  // A switched-off block also gives -1, so the return value alone does not mark a bad argument;
  // the test therefore expects one message per call as well.
  EXPECT_EQ(layout.index(static_cast<EkfVariable>(9)), -1);
  EXPECT_EQ(layout.index(static_cast<EkfVariable>(-1)), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex ERROR: Invalid EkfVariable for index()\n"
            "Quorvex ERROR: Invalid EkfVariable for index()\n");
}

}  // namespace
