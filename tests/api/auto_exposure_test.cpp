/*
 * Drives the auto-exposure controller with uniform or hand-made images and checks the exposure and
 * gain requests it hands to its callback. Creating a controller already produces one request, so
 * the answer to the first measured image is the second entry. A request starts a waiting time
 * during which images are ignored, so the time stamps passed in decide whether an image is
 * measured at all. The tests also cover parameter validation, the warning about slow
 * initialisation and the frame count in the shared statistics.
 */
#include "api/auto_exposure.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "parameters/parameters.hpp"
#include "quorvex/bitmap.hpp"
#include "util/static_tables.hpp"
#include "util/statistics.hpp"

#include "support/test_support.hpp"

namespace {

using quorvex::AutoExposureOutput;
using quorvex_test::errorOf;

constexpr int GRAY = static_cast<int>(quorvex::ColorFormat::GRAY);

// A controller that records every request it makes.
struct Controller {
  // The callback holds this object's address, so a Controller must stay where it was built; a copy
  // or move would leave the requests going to the old one.
  explicit Controller(const odometry::Parameters &p = {})
      : ae(util::AutoExposure::create(
            p, [this](const AutoExposureOutput &o) { requests.push_back(o); })) {}

  // A uniform gray image of the given size.
  void image(double time, int brightness, float exposure = 0, float gain = 0, int width = 64,
             int height = 48) {
    std::vector<uint8_t> pixels(static_cast<std::size_t>(width * height),
                                static_cast<uint8_t>(brightness));
    // The row stride of 0 goes with tightly packed rows. The frame number advances even when the
    // controller ignores the image.
    ae->process(time, width, height, pixels.data(), GRAY, 0, frame++, exposure, gain);
  }

  // Must be declared before the controller: members are built in this order, and creating the
  // controller already pushes a request into this vector.
  std::vector<AutoExposureOutput> requests;
  std::unique_ptr<util::AutoExposure> ae;
  int frame = 0;
};

TEST(AutoExposure, InitialRequestAtConstruction) {
  Controller c;
  ASSERT_EQ(c.requests.size(), 1u);
  const AutoExposureOutput &o = c.requests[0];
  EXPECT_EQ(o.brightnessError, 0);
  EXPECT_EQ(o.brightness, 0);
  EXPECT_EQ(o.exposureTimes[0], 3000u);
  EXPECT_EQ(o.exposureTimes[1], 3000u);
  EXPECT_EQ(o.gains[0], 500u);
  EXPECT_EQ(o.gains[1], 500u);
  // No image has been seen yet, so the time and the frame number are both -1.
  EXPECT_EQ(o.time, -1.0);
  EXPECT_EQ(o.frameNumber, -1);
  EXPECT_FALSE(c.ae->isInitialized());
  // Without a callback nothing is requested, but the controller still initialises.
  const auto silent = util::AutoExposure::create(odometry::Parameters(), nullptr);
  // 150 is the default target brightness, so a single image is enough to finish initialising.
  std::vector<uint8_t> pixels(64 * 48, 150);
  silent->process(0, 64, 48, pixels.data(), GRAY, 0, 0, 0, 0);
  EXPECT_TRUE(silent->isInitialized());
}

TEST(AutoExposure, Scenarios) {
  const std::vector<uint32_t> allowed = {1000, 2000, 4000, 8000, 16000};
  struct Case {
    int brightness;
    bool withAllowedList;
    uint32_t initialExposure;
    std::vector<uint32_t> candidates;  // empty: not checked
    uint32_t exposure, gain;           // the request
  };
  // The expected gains follow a damped correction, a fifth of what the brightness ratio asks for.
  // At 75 the ratio is 2, so exposure times gain grows by 1 + 0.2 * (2 - 1) = 1.2: 3000 * 600 from
  // 3000 * 500, and with the allowed list 8000 * 300 from 4000 * 500. At 140 the factor is 1.0143,
  // which gives a gain of 507. A black image asks for the longest exposure and a saturated one for
  // the lowest gain.
  const Case cases[] = {
      {150, false, 3000, {}, 3000, 500},
      {75, false, 3000, {3000, 3300, 2727, 4500, 2000, 6000, 1500, 15000, 1000, 30000}, 3000, 600},
      {140, false, 3000, {}, 3000, 507},
      {0, false, 3000, {}, 30000, 500},
      {255, false, 3000, {}, 3000, 100},
      {75, true, 4000, {4000, 2000, 8000, 16000, 1000}, 8000, 300},
  };
  for (const Case &k : cases) {
    odometry::Parameters p;
    p.odometry.aeInitialExposureTime = k.initialExposure;
    // Given out of order on purpose: the request must not depend on how the list is sorted.
    if (k.withAllowedList) p.odometry.aeAllowedExposureValues = {16000, 1000, 4000, 2000, 8000};
    Controller c(p);
    c.image(0.5, k.brightness);
    ASSERT_EQ(c.requests.size(), 2u) << k.brightness;
    const AutoExposureOutput &o = c.requests[1];
    EXPECT_EQ(o.brightness, k.brightness);
    EXPECT_EQ(o.brightnessError, 150 - k.brightness);
    EXPECT_EQ(o.exposureTimes[0], k.exposure) << k.brightness;
    EXPECT_EQ(o.exposureTimes[1], k.exposure);
    EXPECT_EQ(o.gains[0], k.gain) << k.brightness;
    EXPECT_EQ(o.gains[1], k.gain);
    EXPECT_EQ(o.time, 0.5);
    EXPECT_EQ(o.frameNumber, 0);
    // An error of 10, as at brightness 140, is still too large to count as initialised.
    EXPECT_EQ(c.ae->isInitialized(), k.brightness == 150);
    if (!k.candidates.empty()) {
      std::vector<uint32_t> candidates;
      const uint32_t maxT = k.withAllowedList ? 16000 : 30000;
      // Checks the candidate list on its own. It steps outwards from the current value in pairs:
      // 3000 times and over 1.1 gives 3300 and 2727, then 1.5 gives 4500 and 2000. Results below
      // the minimum are raised to it, so 3000 / 5 = 600 appears as 1000, and that value is not
      // listed twice.
      util::autoExposureCandidates(k.initialExposure,
                                   k.withAllowedList ? allowed : std::vector<uint32_t>{}, 1000,
                                   maxT, candidates);
      EXPECT_EQ(candidates, k.candidates) << k.brightness;
    }
  }
}

TEST(AutoExposure, ConstructionErrorsInOrder) {
  // Starts with many settings wrong at once. Each step below repairs or changes one, and the next
  // message shows which check comes next, so reordering the checks breaks this test.
  odometry::ParametersOdometry o;
  o.aeAllowedExposureValues = {2000, -5};
  o.aeTargetBrightness = 300;
  o.aeDampingFactor = 0.01f;
  o.aeStride = 0;
  o.aeMinExposureTime = 0;
  o.aeMinGain = 0;
  o.aeMaxGoodGain = 900;
  o.aeInitialExposureTime = 50;
  o.aeInitialGain = 5000;
  // Captures the settings by reference, so every call sees the edits made since the last one.
  const auto error = [&] {
    odometry::Parameters p;
    p.odometry = o;
    return errorOf([&] { util::AutoExposure::create(p, nullptr); });
  };
  const std::string prefix = "Quorvex error: ";
  EXPECT_EQ(error(), prefix + "All values in 'aeAllowedExposureValues' must be positive.");
  // A list holding just 0 passes the check for positive values and puts no limit on the exposure:
  // further down it is accepted together with an initial exposure of 2000.
  o.aeAllowedExposureValues = {0};
  EXPECT_EQ(error(), prefix + "Auto-exposure: invalid target brightness value 300 (0-255)");
  o.aeTargetBrightness = 255;
  EXPECT_EQ(error(),
            prefix + "Auto-exposure: aeDampingFactor (0.010000) must be in interval (0.05, 1.0)");
  o.aeDampingFactor = 1.5f;
  EXPECT_EQ(error(),
            prefix + "Auto-exposure: aeDampingFactor (1.500000) must be in interval (0.05, 1.0)");
  o.aeDampingFactor = 0.05f;
  EXPECT_EQ(error(), prefix + "Auto-exposure: aeStride must be > 0");
  o.aeStride = 1;
  EXPECT_EQ(error(), prefix + "Auto-exposure: aeMinExposureTime must be > 0");
  o.aeMinExposureTime = 40000;
  EXPECT_EQ(error(), prefix +
                         "Auto-exposure: aeMinExposureTime (40000) must be less than "
                         "aeMaxExposureTime (30000)");
  o.aeMinExposureTime = 1000;
  EXPECT_EQ(error(), prefix + "Auto-exposure: aeMinGain must be > 0");
  o.aeMinGain = 1000;
  EXPECT_EQ(error(), prefix + "Auto-exposure: aeMinGain (1000) must be less than aeMaxGain (800)");
  o.aeMinGain = 100;
  EXPECT_EQ(error(), prefix +
                         "Auto-exposure: aeMaxGoodGain (900) must be within range [aeMinGain "
                         "(100), aeMaxGain (800)]");
  o.aeMaxGoodGain = 800;
  EXPECT_EQ(error(), prefix +
                         "Auto-exposure: aeInitialExposureTime (50) must be within range "
                         "[aeMinExposureTime (1000), aeMaxExposureTime (30000)]");
  o.aeInitialExposureTime = 30000;
  EXPECT_EQ(error(), prefix +
                         "Auto-exposure: aeInitialGain (5000) must be within range [aeMinGain "
                         "(100), aeMaxGain (800)]");
  o.aeInitialGain = 100;
  o.aeAllowedExposureValues = {2000, 1000};
  EXPECT_EQ(error(), prefix +
                         "Auto-exposure: aeInitialExposureTime (30000) must be included in "
                         "aeAllowedExposureValues");
  o.aeInitialExposureTime = 2000;
  EXPECT_EQ(error(), "");
  // The end points of the damping interval and equal ranges are accepted.
  o.aeDampingFactor = 1.0f;
  o.aeAllowedExposureValues = {0};
  o.aeMinExposureTime = o.aeMaxExposureTime = 2000;
  o.aeMinGain = o.aeMaxGain = o.aeMaxGoodGain = 100;
  EXPECT_EQ(error(), "");
}

TEST(AutoExposure, TimingOfRequests) {
  Controller c;
  c.image(0.0, 75);  // requests (3000, 600) until 0.15
  ASSERT_EQ(c.requests.size(), 2u);
  // On target, yet still inside the wait of 0.15 s, so it may not even mark the controller as
  // initialised.
  c.image(0.149, 150);
  EXPECT_EQ(c.requests.size(), 2u);  // ignored entirely
  EXPECT_FALSE(c.ae->isInitialized());
  c.image(0.151, 150);  // adopts the request; on target, so it asks for the same again
  ASSERT_EQ(c.requests.size(), 3u);
  EXPECT_EQ(c.requests[2].exposureTimes[0], 3000u);
  EXPECT_EQ(c.requests[2].gains[0], 600u);
  EXPECT_TRUE(c.ae->isInitialized());
  // Past 0.151 + 0.15 = 0.301, so the image is measured. As it brings no request, no new wait
  // begins and the image at 0.32 is measured too.
  c.image(0.31, 141);  // error 9: within the tolerance
  EXPECT_EQ(c.requests.size(), 3u);
  c.image(0.32, 160);  // error -10
  EXPECT_EQ(c.requests.size(), 4u);
  EXPECT_EQ(c.requests[3].brightnessError, -10);
}

TEST(AutoExposure, CallerExposureAndGain) {
  struct Case {
    float exposure, gain;
    uint32_t expectedExposure, expectedGain;
  };
  // Exposures go in as seconds and come out as microseconds. Gains lose their fraction (654.9
  // becomes 654), and one too large for 32 bits becomes the largest 32-bit value. Zero and
  // negative inputs leave the controller's own setting in force.
  const Case cases[] = {
      {0.05f, 0, 30000, 500},  // 50000 µs clamped to the maximum
      {0.0011f, 654.9f, 1100, 654},
      {1e-7f, 0.5f, 1000, 100},            // below the minimums: clamped up
      {1e30f, 1e30f, 30000, 4294967295u},  // a gain above the maximum is kept
      {-1, -1, 3000, 500},                 // unknown
  };
  for (const Case &k : cases) {
    Controller c;
    // On target: the request repeats the current settings.
    c.image(0, 150, k.exposure, k.gain);
    ASSERT_EQ(c.requests.size(), 2u);
    EXPECT_EQ(c.requests[1].exposureTimes[0], k.expectedExposure) << k.exposure;
    EXPECT_EQ(c.requests[1].gains[0], k.expectedGain) << k.gain;
  }
  // With a gain below the minimum the brightness predictions stay finite.
  Controller c;
  c.image(0, 75, 0.003f, 0.5f);
  ASSERT_EQ(c.requests.size(), 2u);
  EXPECT_EQ(c.requests[1].exposureTimes[0], 3000u);
  // The gain of 0.5 is first raised to 100, then the damped correction for brightness 75 applies:
  // 100 * 1.2 = 120.
  EXPECT_EQ(c.requests[1].gains[0], 120u);
}

TEST(AutoExposure, BrightnessMeasurement) {
  odometry::Parameters p;
  p.odometry.aeBorderMargin = 1;
  p.odometry.aeStride = 2;
  {
    // Sampled: rows 1 and 3, columns 1 and 3 of a 5 x 5 image in a 6-pixel
    // stride; the other pixels and the padding are bright.
    Controller c(p);
    std::vector<uint8_t> pixels(6 * 5, 255);
    for (int y : {1, 3})
      for (int x : {1, 3}) pixels[static_cast<std::size_t>(y * 6 + x)] = 10 * (y + x);
    c.ae->process(0, 5, 5, pixels.data(), GRAY, 6, 0, 0, 0);
    EXPECT_EQ(c.requests.back().brightness, 40);  // (20 + 40 + 40 + 60) / 4
  }
  {
    // Colour pixels: the integer mean of the first three bytes; alpha ignored.
    Controller c(p);
    // With a margin of 1, the centre is the one pixel of a 3 x 3 image that gets sampled: (10 + 20
    // + 32) / 3 is 20 after dropping the fraction.
    std::vector<uint8_t> rgba(3 * 3 * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      rgba[i] = 10, rgba[i + 1] = 20, rgba[i + 2] = 32, rgba[i + 3] = 255;
    }
    c.ae->process(0, 3, 3, rgba.data(), static_cast<int>(quorvex::ColorFormat::BGRA), 0, 0, 0, 0);
    EXPECT_EQ(c.requests.back().brightness, 20);
    std::vector<uint8_t> rgb(3 * 3 * 3, 200);
    // Time 1 lies past the wait that the previous image's request began at 0.
    c.ae->process(1, 3, 3, rgb.data(), static_cast<int>(quorvex::ColorFormat::RGB), 0, 0, 0, 0);
    EXPECT_EQ(c.requests.back().brightness, 200);
  }
  Controller c;
  // Margins of 10 rows at the top and bottom use up all 20 rows; the brightness is then reported
  // as 0 instead of dividing by a count of zero.
  c.image(0, 200, 0, 0, 64, 20);  // nothing inside the 10-pixel margins
  EXPECT_EQ(c.requests.back().brightness, 0);
  std::vector<uint8_t> pixels(64 * 48 * 2);
  EXPECT_EQ(errorOf([&] {
              c.ae->process(5, 64, 48, pixels.data(),
                            static_cast<int>(quorvex::ColorFormat::GRAY16), 0, 0, 0, 0);
            }),
            "Quorvex error: Auto-exposure: Unsupported color format: 7");
  EXPECT_NE(errorOf([&] { c.ae->process(5, 64, 48, nullptr, GRAY, 0, 0, 0, 0); }), "");
}

TEST(AutoExposure, InitializationWarningRepeatsEveryTenSeconds) {
  Controller c;
  testing::internal::CaptureStderr();
  // Black images keep the controller from initialising. The first one starts the 10 s period, and
  // an image at exactly 10.0 does not exceed it yet.
  for (double t : {0.0, 5.0, 10.0}) c.image(t, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  c.image(10.5, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Auto-exposure has not finished initializing in 10s.\n");
  testing::internal::CaptureStderr();
  // The warning ends the period, and the next image starts a new one: 11 + 10 = 21, not 10.5 + 10.
  // Hence silence at 21 and a warning at 21.5.
  c.image(11, 0);  // arms again until 21
  c.image(21, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  c.image(21.5, 0);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");

  odometry::Parameters p;
  p.odometry.aeWaitUntilInitialized = false;
  Controller quiet(p);
  testing::internal::CaptureStderr();
  for (double t : {0.0, 11.0, 22.0}) quiet.image(t, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(AutoExposure, CountsFramesInItsStatistics) {
  // A reference to the shared slot that the controller counts into. It has to be filled before the
  // images arrive and emptied at the end, or later tests would count into it as well.
  auto &slot = util::statisticsSlot(util::StatisticsSlot::AUTO_EXPOSURE);
  slot = std::make_unique<util::Statistics>("Auto exposure", false);
  Controller c;
  c.image(0, 75);
  c.image(0.01, 75);  // ignored, but counted
  EXPECT_EQ(slot->frameCount(), 2);
  slot.reset();
}

}  // namespace
