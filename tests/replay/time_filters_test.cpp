/*
 * These tests drive the replay input filters with short scripted record lists and check what comes
 * out at the far end. The usual path is a source built from records, a filter wrapped round it by
 * its factory, and a drain that pulls until the end, after which times, counts and fields are
 * compared. Two outcomes are kept apart: a filter that ends the input makes the output shorter,
 * while one that withholds data still delivers the record with the withheld fields cleared, so the
 * count stays the same. Warnings are read from stderr, with the capture opened before the records
 * are pulled.
 */
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "replay/replay_test_support.hpp"
#include "replay/time_filters.hpp"

using odometry::InputRecord;
using replay_test::drain;
using replay_test::frameRecord;
using replay_test::framesEveryHalfSecond;
using replay_test::imuRecord;
using replay_test::ScriptedSource;
using testing::HasSubstr;

namespace {

// The concrete type is returned, not the filter interface, so that a test can keep the pointer and
// read the source's restart count after a run.
std::shared_ptr<ScriptedSource> source(std::vector<InputRecord> records) {
  return std::make_shared<ScriptedSource>(std::move(records));
}

// Times of the frame records among the records.
std::vector<double> frameTimes(const std::vector<InputRecord> &records) {
  // A frame record whose frames a filter has cleared is not counted, so the result holds just the
  // frames that got through.
  std::vector<double> times;
  for (const InputRecord &r : records) {
    if (r.frames) times.push_back(r.time);
  }
  return times;
}

// Half-open range: `from` is included and `to` is not, so halfSeconds(100, 105) gives ten times,
// 100.0 to 104.5. Steps of 0.5 are exact in binary at these values, which lets callers compare
// whole vectors for equality.
std::vector<double> halfSeconds(double from, double to) {
  std::vector<double> times;
  // The small margin keeps `to` itself out should the running sum land just below it.
  for (double t = from; t < to - 1e-9; t += 0.5) times.push_back(t);
  return times;
}

}  // namespace

// The source holds 39 records, and the run ends at the frame at 105.0 with more still waiting
// behind it. The filter must therefore remember that it has ended: pulling from the source again
// would deliver the IMU record at 105.25.
TEST(InputChain, AnEndedInputReachesNoFurtherFilter) {
  auto scripted = source(framesEveryHalfSecond(100.0, 20));
  std::shared_ptr<odometry::InputFilter> runUntil = odometry::createFilterRunUntil(scripted, 5.0);
  replay_test::Probe probe(runUntil);
  const auto records = drain(probe);
  // The count is taken after the drain, so the later comparison shows that calls made after the
  // end add nothing to what the probe has received.
  const int received = probe.received;
  EXPECT_EQ(static_cast<int>(records.size()), received);
  // A filled record serves as the marker: a filter that cleared or overwrote its argument before
  // finding the end would change the time or drop the accelerometer value.
  InputRecord record = imuRecord(1.0);
  // Asked again after the end: still the end, and the record is untouched.
  EXPECT_FALSE(probe.next(record));
  EXPECT_FALSE(probe.next(record));
  EXPECT_EQ(probe.received, received);
  EXPECT_EQ(record.time, 1.0);
  EXPECT_TRUE(record.accelerometer);
}

// The same rule for eight filters over an empty source: next() returns false and leaves the
// caller's record as it was, even in filters whose work is to clear fields.
TEST(InputChain, UpstreamEndIsPassedOnWithTheRecordUntouched) {
  InputRecord record = imuRecord(7.0);
  std::vector<
      std::function<std::unique_ptr<odometry::InputFilter>(std::shared_ptr<odometry::InputFilter>)>>
      makers = {
          [](auto up) { return odometry::createFilterConsecutiveCheck(up); },
          [](auto up) { return odometry::createFilterFrameSub(up, 2); },
          [](auto up) { return odometry::createFilterImuSub(up, 2); },
          [](auto up) { return odometry::createFilterRunUntil(up, 1.0); },
          [](auto up) { return odometry::createFilterSkipUntil(up, 1.0); },
          [](auto up) { return odometry::createFilterMaxFrames(up, 5); },
          [](auto up) { return odometry::createFilterRecordingInitTiming(up, 0.0, true, true); },
          [](auto up) { return odometry::createInputFilterGnssPause(up); },
      };
  // One record is passed through all the filters in turn without being refilled, so a change made
  // by one would also show in the checks of those after it.
  for (auto &make : makers) {
    auto filter = make(source({}));
    EXPECT_FALSE(filter->next(record));
    EXPECT_EQ(record.time, 7.0);
    EXPECT_TRUE(record.accelerometer && record.gyroscope);
  }
}

// Toggling returns the new state of the filter, true for on. The first use puts the filter at the
// head of the chain; switching it off leaves it there, passing records through, so the head stays
// the same.
TEST(InputChain, ToggledFiltersJoinTheHeadOnFirstUse) {
  InputRecord gnss = imuRecord(1.0);
  gnss.globalPoseInput = quorvex::InputGlobalPose();
  gnss.globalPoseInput->kind = quorvex::GlobalPoseKind::GNSS;
  // The external pose also fills absolutePose and velocity, because a pause has to clear these
  // along with globalPoseInput.
  InputRecord external = gnss;
  external.globalPoseInput->kind = quorvex::GlobalPoseKind::EXTERNAL;
  external.absolutePose = InputRecord::AbsolutePose();
  external.velocity = InputRecord::Velocity();
  InputRecord truth = gnss;
  truth.globalPoseInput->kind = quorvex::GlobalPoseKind::GROUND_TRUTH;
  std::vector<InputRecord> records;
  // Nine records, one round of three for each state under test: before the pause filter exists,
  // while it is on, and after it is switched off.
  for (int pass = 0; pass < 3; ++pass) {
    records.push_back(gnss);
    records.push_back(external);
    records.push_back(truth);
  }
  auto scripted = source(records);
  odometry::InputChain chain(scripted);
  EXPECT_EQ(chain.head(), scripted);

  // Takes exactly one round, so index 0 is the GNSS record, 1 the external pose and 2 the ground
  // truth. Pulling another number would shift the indices of the later rounds.
  auto pullThree = [&] {
    std::vector<InputRecord> out(3);
    for (InputRecord &r : out) EXPECT_TRUE(chain.next(r));
    return out;
  };
  auto before = pullThree();
  EXPECT_TRUE(before[0].globalPoseInput && before[1].absolutePose && before[1].velocity);

  // A toggle that stands for no input filter reports false and must not add anything to the chain.
  EXPECT_FALSE(chain.toggle(odometry::InputFilterToggle::OTHER));
  EXPECT_EQ(chain.head(), scripted);
  EXPECT_TRUE(chain.toggle(odometry::InputFilterToggle::GNSS_PAUSE));
  const auto pauseFilter = chain.head();
  EXPECT_NE(pauseFilter, scripted);
  // The pause takes away GNSS and external poses but lets ground truth through, and the IMU data
  // in the same records survives.
  auto paused = pullThree();
  EXPECT_FALSE(paused[0].globalPoseInput);
  EXPECT_FALSE(paused[1].globalPoseInput || paused[1].absolutePose || paused[1].velocity);
  ASSERT_TRUE(paused[2].globalPoseInput);
  EXPECT_EQ(paused[2].globalPoseInput->kind, quorvex::GlobalPoseKind::GROUND_TRUTH);
  EXPECT_TRUE(paused[0].accelerometer);

  EXPECT_FALSE(chain.toggle(odometry::InputFilterToggle::GNSS_PAUSE));
  EXPECT_EQ(chain.head(), pauseFilter);
  auto after = pullThree();
  EXPECT_TRUE(after[0].globalPoseInput && after[1].absolutePose && after[1].velocity);

  // The occlusion filter joins on top of the pause filter, switched on.
  EXPECT_TRUE(chain.toggle(odometry::InputFilterToggle::SIMULATED_OCCLUSION));
  EXPECT_NE(chain.head(), pauseFilter);
  EXPECT_FALSE(chain.toggle(odometry::InputFilterToggle::SIMULATED_OCCLUSION));
}

// The window is measured from the first frame and its end is excluded: with 5 s from 100.0 the
// frame at 105.0 ends the input. The start at 0.0 makes sure that a first time of zero is not
// taken for "no frame seen yet".
TEST(TimeFilters, RunUntilEndsAtTheFirstFrameBeyondTheWindow) {
  // From 100.0 and from a clock that starts at exactly 0.0.
  for (const double start : {100.0, 0.0}) {
    auto filter = odometry::createFilterRunUntil(source(framesEveryHalfSecond(start, 20)), 5.0);
    const auto records = drain(*filter);
    EXPECT_EQ(frameTimes(records), halfSeconds(start, start + 5.0)) << start;
    // The IMU record just before the ending frame still passed.
    EXPECT_DOUBLE_EQ(records.back().time, start + 4.75);
  }
}

TEST(TimeFilters, SkipUntilClearsEverythingBeforeTheStartFrame) {
  for (const double start : {100.0, 0.0}) {
    auto filter = odometry::createFilterSkipUntil(source(framesEveryHalfSecond(start, 10)), 2.0);
    const auto records = drain(*filter);
    // All 19 records (ten frames with nine IMU records between them) still come out; those before
    // the start are emptied, not dropped.
    ASSERT_EQ(records.size(), 19u);
    size_t i = 0;
    // Counts the leading empty records: four frames and four IMU records precede start + 2.0, so i
    // stops at 8, the index of the first frame passed.
    for (; i < records.size() && replay_test::isEmpty(records[i]); ++i) {
    }
    // Frames at start .. start + 1.5 and the IMU records up to start + 1.75.
    EXPECT_EQ(i, 8u) << start;
    ASSERT_TRUE(records[i].frames);
    EXPECT_DOUBLE_EQ(records[i].time, start + 2.0);
    EXPECT_EQ(frameTimes(records), halfSeconds(start + 2.0, start + 5.0));
    EXPECT_TRUE(records[i + 1].accelerometer);
  }
}

TEST(TimeFilters, SkipUntilPastTheLastFrameSaysSoOnce) {
  auto filter = odometry::createFilterSkipUntil(source(framesEveryHalfSecond(100.0, 10)), 30.0);
  testing::internal::CaptureStderr();
  const auto records = drain(*filter);
  InputRecord record;
  // One more call after the end, inside the capture, so that a warning repeated on each call would
  // break the exact comparison below.
  EXPECT_FALSE(filter->next(record));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: The start time 30 s is past the last frame (the frames span 0 to "
            "4.5 s after the first): nothing was replayed.\n");
  EXPECT_EQ(records.size(), 19u);
  for (const InputRecord &r : records) EXPECT_TRUE(replay_test::isEmpty(r));

  // A start at the last frame passes that frame; no frames at all, no word.
  for (const auto &[input, start] : std::vector<std::pair<std::vector<InputRecord>, double>>{
           {framesEveryHalfSecond(100.0, 10), 4.5}, {{imuRecord(1.0)}, 30.0}}) {
    auto quiet = odometry::createFilterSkipUntil(source(input), start);
    testing::internal::CaptureStderr();
    drain(*quiet);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << start;
  }
}

// The input ends at the first frame over the budget, not right after the last one allowed, so the
// IMU record between them passes. A budget of 3 gives three frames and three IMU records, 6 in
// all; 0 ends at the very first frame; 10 is never exceeded and gives all 19.
TEST(TimeFilters, MaxFramesEndsAtTheFrameBeyondTheBudget) {
  struct Case {
    uint64_t maxFrames;
    size_t records;
  };
  // framesEveryHalfSecond: frame, imu, frame, imu, frame, ...
  for (const Case &c : {Case{0, 0}, Case{1, 2}, Case{3, 6}, Case{10, 19}}) {
    auto filter =
        odometry::createFilterMaxFrames(source(framesEveryHalfSecond(0.0, 10)), c.maxFrames);
    const auto records = drain(*filter);
    EXPECT_EQ(records.size(), c.records) << c.maxFrames;
    EXPECT_EQ(frameTimes(records).size(), std::min<uint64_t>(c.maxFrames, 10)) << c.maxFrames;
  }
}

// The stride goes by the recorded number, not by a count of frames seen. With 3, 7 and 8 missing,
// multiples of 3 leave 0, 6 and 9, whereas keeping every third frame seen would give 0, 4 and 9.
TEST(TimeFilters, FrameStrideSelectsByFrameNumber) {
  std::vector<InputRecord> records;
  for (int number : {0, 1, 2, 4, 5, 6, 9, 10}) {
    records.push_back(frameRecord(number * 0.1, number));
    records.push_back(imuRecord(number * 0.1 + 0.05));
  }
  auto filter = odometry::createFilterFrameSub(source(records), 3);
  const auto out = drain(*filter);
  // A frame that is not selected stays in the stream as a record without frames.
  ASSERT_EQ(out.size(), records.size());
  std::vector<int> kept;
  for (const InputRecord &r : out) {
    if (r.frames) kept.push_back(r.frameNumber);
    EXPECT_FALSE(r.images);
  }
  EXPECT_EQ(kept, (std::vector<int>{0, 6, 9}));
  EXPECT_TRUE(out[1].accelerometer);
  // A stride of 0 is refused when the filter is created, before any record is pulled.
  EXPECT_THAT(quorvex_test::errorOf([] { odometry::createFilterFrameSub(source({}), 0); }),
              HasSubstr("Quorvex error: x:"));
}

// Accelerometer and gyroscope records alternate here, so one shared counter would keep gyroscope
// samples 1 and 4 instead of 0, 3 and 6.
TEST(TimeFilters, ImuSubsamplingCountsEachKindOnItsOwn) {
  std::vector<InputRecord> records;
  for (int i = 0; i < 7; ++i) {
    InputRecord r;
    r.time = i;
    r.accelerometer = quorvex::Vector3d{static_cast<double>(i), 0, 0};
    records.push_back(r);
    InputRecord g;
    g.time = i + 0.5;
    g.gyroscope = quorvex::Vector3d{static_cast<double>(i), 0, 0};
    g.heading = 1.0f;
    records.push_back(g);
  }
  auto filter = odometry::createFilterImuSub(source(records), 3);
  std::vector<double> accelerometer, gyroscope;
  for (const InputRecord &r : drain(*filter)) {
    if (r.accelerometer) accelerometer.push_back(r.accelerometer->x);
    if (r.gyroscope) gyroscope.push_back(r.gyroscope->x);
    // The gyroscope records are the ones at half-second times. Their heading must remain even
    // where the gyroscope value was thinned out.
    if (r.time != std::floor(r.time)) {
      EXPECT_TRUE(r.heading);
    }
  }
  EXPECT_EQ(accelerometer, (std::vector<double>{0, 3, 6}));
  EXPECT_EQ(gyroscope, (std::vector<double>{0, 3, 6}));
  EXPECT_THAT(quorvex_test::errorOf([] { odometry::createFilterImuSub(source({}), -1); }),
              HasSubstr("Quorvex error: x:"));
}

// Each pass is shifted as a whole. Pass 1 runs from 1.0 to 2.0, so pass 2 is moved by 1.0001 and
// pass 3 by 2.0002. Feature ids move by 10 a pass, since 9 is the highest id of pass 1: id 3
// becomes 13 in pass 2.
TEST(TimeFilters, RepeatShiftsTimesAndFeatureIdsAndRemovesTriggers) {
  std::vector<InputRecord> records;
  std::vector<int> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(i);
  records.push_back(frameRecord(1.0, 0, ids));
  InputRecord trigger = imuRecord(1.5);
  trigger.triggerTag = 12;
  records.push_back(trigger);
  records.push_back(frameRecord(2.0, 1, {3}));
  auto scripted = source(records);
  auto filter = odometry::createFilterRepeatInput(scripted, 3);
  const auto out = drain(*filter);
  ASSERT_EQ(out.size(), 9u);
  // Three passes need two restarts; the first pass reads the source as it stands.
  EXPECT_EQ(scripted->restarts, 2);
  for (const InputRecord &r : out) EXPECT_EQ(r.triggerTag, -1);
  // Pass 2 starts 0.0001 s after the last record of pass 1.
  EXPECT_DOUBLE_EQ(out[3].time, 2.0001);
  EXPECT_DOUBLE_EQ(out[3].frames->at(0).time, 2.0001);
  EXPECT_DOUBLE_EQ(out[5].time, 3.0001);
  EXPECT_DOUBLE_EQ(out[6].time, 3.0002);
  // Frame numbers restart; feature ids lie above every id delivered before.
  EXPECT_EQ(out[3].frameNumber, 0);
  EXPECT_EQ(out[3].frames->at(0).features.front().id, 10);
  EXPECT_EQ(out[3].frames->at(0).features.back().id, 19);
  EXPECT_EQ(out[5].frames->at(0).features.front().id, 13);
  EXPECT_EQ(out[6].frames->at(0).features.front().id, 20);
  InputRecord record;
  EXPECT_FALSE(filter->next(record));
  EXPECT_EQ(scripted->restarts, 2);
}

TEST(TimeFilters, RepeatCountZeroRepeatsUntilStopped) {
  auto scripted = source({frameRecord(1.0, 0), imuRecord(1.2)});
  auto filter = odometry::createFilterRepeatInput(scripted, 0);
  // The limit of 50 is what stops this drain. At two records a pass that is 25 passes, hence 24
  // restarts: the source is restarted only when another record is asked for.
  const auto out = drain(*filter, 50);
  EXPECT_EQ(out.size(), 50u);
  EXPECT_EQ(scripted->restarts, 24);
  for (size_t i = 1; i < out.size(); ++i) EXPECT_GT(out[i].time, out[i - 1].time);
  // An empty recording ends even so.
  auto empty = odometry::createFilterRepeatInput(source({}), 0);
  EXPECT_TRUE(drain(*empty).empty());
}

// Each frame number out of line is said for what it is, with the data.jsonl
// line of its record (here each frame's record is line 2n + 1).
TEST(TimeFilters, ConsecutiveCheckWarnings) {
  struct Case {
    std::vector<int> numbers;
    std::string warning;  // empty: none
  };
  // A gap is judged against the highest number so far, not the previous frame: in 99, 101, 100,
  // 102 the last frame gives no warning although it follows 100. A late number is "out of order"
  // the first time and "repeated" if it was already seen, even when it is not the latest.
  const std::vector<Case> cases = {
      {{0, 1, 2}, ""},
      {{1, 2, 3}, ""},
      {{5, 6}, "Quorvex WARN: data.jsonl line 1: the first frame is number 5, not 0 or 1."},
      {{1, 2, 4, 5},
       "Quorvex WARN: data.jsonl line 5: frame 4 follows frame 2: frame 3 is missing (a gap)."},
      {{1, 5},
       "Quorvex WARN: data.jsonl line 3: frame 5 follows frame 1: frames 2 to 4 are missing (a "
       "gap)."},
      // Two numbers swapped: a gap that the late frame fills.
      {{99, 101, 100, 102},
       "Quorvex WARN: data.jsonl line 1: the first frame is number 99, not 0 or 1.\n"
       "Quorvex WARN: data.jsonl line 3: frame 101 follows frame 99: frame 100 is missing (a "
       "gap).\n"
       "Quorvex WARN: data.jsonl line 5: frame 100 comes after frame 101: out of order."},
      {{1, 2, 2}, "Quorvex WARN: data.jsonl line 5: frame 2 is repeated (it follows frame 2)."},
      {{1, 2, 1}, "Quorvex WARN: data.jsonl line 5: frame 1 is repeated (it follows frame 2)."},
      {{1, 3, 2, 2},
       "Quorvex WARN: data.jsonl line 3: frame 3 follows frame 1: frame 2 is missing (a gap).\n"
       "Quorvex WARN: data.jsonl line 5: frame 2 comes after frame 3: out of order.\n"
       "Quorvex WARN: data.jsonl line 7: frame 2 is repeated (it follows frame 2)."},
      {{3, 2},
       "Quorvex WARN: data.jsonl line 1: the first frame is number 3, not 0 or 1.\n"
       "Quorvex WARN: data.jsonl line 3: frame 2 comes after frame 3: out of order."},
  };
  for (const Case &c : cases) {
    std::vector<InputRecord> records;
    for (int n : c.numbers) {
      records.push_back(frameRecord(n, n));
      records.back().line = records.size();
      records.push_back(imuRecord(n + 0.5));
    }
    auto filter = odometry::createFilterConsecutiveCheck(source(records));
    testing::internal::CaptureStderr();
    const auto out = drain(*filter);
    const std::string log = testing::internal::GetCapturedStderr();
    // The check only warns; repeated and late frames are still delivered.
    EXPECT_EQ(out.size(), records.size());
    if (c.warning.empty()) {
      EXPECT_EQ(log, "") << c.numbers[0];
    } else {
      EXPECT_EQ(log, c.warning + "\n") << c.warning;
    }
  }
  // A record from elsewhere has no line to name.
  auto filter =
      odometry::createFilterConsecutiveCheck(source({frameRecord(1, 1), frameRecord(2, 3)}));
  testing::internal::CaptureStderr();
  drain(*filter);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: frame 3 follows frame 1: frame 2 is missing (a gap).\n");
}

// Everything is emptied until a fix comes at least the given time after the first fix. That one
// fix is passed on, and later ones are removed while their IMU data stays. The two flags choose
// whether the passed fix keeps its velocity and its orientation, in that order.
TEST(TimeFilters, RecordingInitTimingWithholdsDataUntilTheWindowHasPassed) {
  // Each fix rides on an IMU record, so the test can tell a record emptied whole from one that
  // lost just its fix.
  auto gnssRecord = [](double t) {
    InputRecord r = imuRecord(t);
    r.gnss = InputRecord::GlobalPose();
    r.gnss->time = t;
    r.gnss->velocity = quorvex::Vector3d{1, 2, 3};
    r.gnss->orientation = quorvex::Quaternion{0, 0, 0, 1};
    return r;
  };
  const std::vector<InputRecord> records = {imuRecord(0.5),  gnssRecord(1.0), imuRecord(1.5),
                                            gnssRecord(2.0), imuRecord(2.2),  gnssRecord(2.5),
                                            gnssRecord(3.0)};
  {
    auto filter = odometry::createFilterRecordingInitTiming(source(records), 1.0, false, true);
    const auto out = drain(*filter);
    ASSERT_EQ(out.size(), records.size());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(replay_test::isEmpty(out[i])) << i;
    // 2.0 is exactly one second after the first fix: it initialises.
    ASSERT_TRUE(out[3].gnss);
    EXPECT_FALSE(out[3].gnss->velocity);
    EXPECT_TRUE(out[3].gnss->orientation);
    EXPECT_TRUE(out[4].accelerometer);
    EXPECT_FALSE(out[5].gnss || out[6].gnss);
    EXPECT_TRUE(out[6].accelerometer);
  }
  {
    // With a window of 0 the first fix, at 1.0, initialises at once; the IMU record at 0.5 before
    // it is still withheld.
    auto filter = odometry::createFilterRecordingInitTiming(source(records), 0.0, true, false);
    const auto out = drain(*filter);
    EXPECT_TRUE(replay_test::isEmpty(out[0]));
    ASSERT_TRUE(out[1].gnss);
    EXPECT_TRUE(out[1].gnss->velocity);
    EXPECT_FALSE(out[1].gnss->orientation);
    for (size_t i = 2; i < out.size(); ++i) EXPECT_FALSE(out[i].gnss) << i;
  }
}
