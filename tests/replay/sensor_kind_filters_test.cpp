// The pause and time-shift filters: option grammar, the parts each kind
// governs, frozen and darkened images, and per-kind time shifts.
#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "replay/replay_test_support.hpp"
#include "replay/sensor_kind_filters.hpp"
#include "util/bitmap.hpp"
#include "util/util.hpp"

namespace sensor_kind_filters_test {
namespace {

using odometry::InputRecord;
using odometry::SensorKind;
using replay_test::ScriptedSource;

using Intervals = std::vector<std::pair<double, double>>;

// Flattens a parsed table into plain start and end pairs, so that EXPECT_EQ can compare it with a
// literal map, and checks on the way that no interval is marked active straight after parsing.
std::map<SensorKind, Intervals> simplified(const odometry::PauseTable &table) {
  std::map<SensorKind, Intervals> result;
  for (const auto &entry : table) {
    // Indexing creates the entry even when the kind has no intervals, so a kind with an empty list
    // stays distinct from a kind that is absent. The cases `imu,5,4` and `frames:imu,1,2` below
    // depend on that difference.
    Intervals &list = result[entry.first];
    for (const odometry::PauseInterval &interval : entry.second) {
      EXPECT_FALSE(interval.active);
      list.emplace_back(interval.start, interval.end);
    }
  }
  return result;
}

TEST(PauseData, Grammar) {
  // The warning is compared with everything the parser writes to stderr, so a case also fails on
  // unexpected output.
  struct Case {
    std::string text;
    std::map<SensorKind, Intervals> table;
    std::string warning;
  };
  // An `end` is stored as -1. Aliases share one kind and their intervals append in text order, so
  // `acc,1,2:accelerometer,3,4,5,6` gives three intervals under ACCELEROMETER. A `null` group
  // stops the parsing: groups before it count and groups after it are dropped. A kind without
  // times is accepted with an empty list, whereas a start without an end is an error.
  const std::vector<Case> cases = {
      {"frames,10,12", {{SensorKind::FRAMES, {{10, 12}}}}, ""},
      {"all,30,end", {{SensorKind::ALL, {{30, -1}}}}, ""},
      {"all,30,40", {{SensorKind::ALL, {{30, 40}}}}, ""},
      {"imu,5,4",
       {{SensorKind::IMU, {}}},
       "Quorvex WARN: replayPauseData group `imu,5,4`: the pause from 5 s to 4 s ends before it "
       "starts; it is skipped.\n"},
      {"gps,0,end", {{SensorKind::GNSS, {{0, -1}}}}, ""},
      {"frames:imu,1,2", {{SensorKind::FRAMES, {}}, {SensorKind::IMU, {{1, 2}}}}, ""},
      {"null:frames,1,2", {}, ""},
      {"null", {}, ""},
      {"frames,1,2:null:imu,1,2", {{SensorKind::FRAMES, {{1, 2}}}}, ""},
      {"acc,1,2:accelerometer,3,4,5,6",
       {{SensorKind::ACCELEROMETER, {{1, 2}, {3, 4}, {5, 6}}}},
       ""},
      {"externalPose,1,2:mag,0,1:speed,2,3",
       {{SensorKind::EXTERNAL, {{1, 2}}},
        {SensorKind::MAGNETOMETER, {{0, 1}}},
        {SensorKind::VELOCITY, {{2, 3}}}},
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Capturing has to begin before the parse and be collected before the next case, because
    // googletest allows only one stderr capture at a time.
    testing::internal::CaptureStderr();
    const odometry::PauseTable table = odometry::parsePauseData(c.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    EXPECT_EQ(simplified(table), c.table);
  }
  // Errors name the setting and the group, and say what to write.
  EXPECT_EQ(quorvex_test::errorOf([] { odometry::parsePauseData("acc,1"); }),
            "Quorvex error: replayPauseData group `acc,1` does not have a kind and start-end "
            "pairs: write a sensor kind, then start and end pairs in seconds from the first frame "
            "(`end` for no end), groups separated by `:`, e.g. replayPauseData: "
            "\"gnss,10,20:frames,30,end\".");
  EXPECT_EQ(quorvex_test::errorOf([] { odometry::parsePauseData("frames,1,2:rain,1,2"); }),
            "Quorvex error: replayPauseData group `rain,1,2`: `rain` is not a sensor kind (all, "
            "imu, acc, accelerometer, gyro, gyroscope, barometer, mag, magnetometer, frames, gnss, "
            "gps, lidar, external, externalPose, json, features, occlusion, velocity, speed, "
            "altitude, vps, freeze, heading).");
  // Names are case-sensitive, and an empty group has no kind.
  EXPECT_NE(quorvex_test::errorOf([] { odometry::parsePauseData("Frames,1,2"); }), "");
  // The doubled separator leaves an empty group between two valid ones, and that alone rejects the
  // whole text.
  EXPECT_NE(quorvex_test::errorOf([] { odometry::parsePauseData("frames,1,2::imu,1,2"); }), "");
  // The exception type tells the two failures apart: text that is no number gives
  // invalid_argument, while 1e999, beyond the largest double of about 1.8e308, gives out_of_range.
  EXPECT_THROW(odometry::parsePauseData("frames,a,2"), std::invalid_argument);
  EXPECT_THROW(odometry::parsePauseData("frames,1,1e999"), std::out_of_range);
  // The first group is valid, so this checks that the message quotes the failing group and not the
  // whole setting.
  EXPECT_EQ(quorvex_test::errorOf([] { odometry::parsePauseData("frames,1,2:imu,a,2"); }),
            "Quorvex error: replayPauseData group `imu,a,2`: `a` is not a number of seconds.");
}

TEST(ShiftTime, Grammar) {
  // Both aliases write the same slot and the last one wins, so GYROSCOPE ends at 0.02 and not at
  // 0.03. This differs from pauses, where repeated groups add intervals.
  odometry::TimeShifts shifts = odometry::parseShiftTime("gyro,0.01:imu,0.002:gyroscope,0.02");
  EXPECT_EQ(shifts[static_cast<size_t>(SensorKind::GYROSCOPE)], 0.02);
  EXPECT_EQ(shifts[static_cast<size_t>(SensorKind::IMU)], 0.002);
  EXPECT_EQ(shifts[static_cast<size_t>(SensorKind::ALL)], 0.0);
  // As with pauses, `null` ends the parsing, so `gyro,1` has no effect and the table equals a
  // value-initialized one.
  shifts = odometry::parseShiftTime("null,0:gyro,1");
  EXPECT_EQ(shifts, odometry::TimeShifts{});
  const std::string form =
      "write a sensor kind and a shift in seconds, groups separated by `:`, e.g. "
      "replayShiftTime: \"gyro,0.005:frames,-0.01\".";
  EXPECT_EQ(quorvex_test::errorOf([] { odometry::parseShiftTime("acc"); }),
            "Quorvex error: replayShiftTime group `acc` is not a kind and a shift: " + form);
  // Here even `null` needs a number after it; the bare word that parsePauseData accepts is an
  // error.
  EXPECT_EQ(quorvex_test::errorOf([] { odometry::parseShiftTime("null"); }),
            "Quorvex error: replayShiftTime group `null` is not a kind and a shift: " + form);
  // Pausing-only kinds have no shift.
  for (const char *text : {"json,1", "freeze,1", "occlusion,1", "rain,1"}) {
    // Only the start of the message is checked, up to the opening quote of the kind's name, so one
    // expectation serves all four texts.
    EXPECT_THAT(
        quorvex_test::errorOf([&] { odometry::parseShiftTime(text); }),
        testing::StartsWith("Quorvex error: replayShiftTime group `" + std::string(text) + "`: `"))
        << text;
  }
  EXPECT_THROW(odometry::parseShiftTime("gyro,x"), std::invalid_argument);
  EXPECT_EQ(quorvex_test::errorOf([] { odometry::parseShiftTime("gyro,x"); }),
            "Quorvex error: replayShiftTime group `gyro,x`: `x` is not a number of seconds.");
}

// Takes ownership, so the filter is destroyed once drained. A test that has to pull again after
// the end, or to act between pulls, must hold the filter itself.
std::vector<InputRecord> run(std::unique_ptr<odometry::InputFilter> filter) {
  return replay_test::drain(*filter);
}

// The records are taken by value, so a test can pass the same vector to several filters. The
// copies still share their image bitmaps, since a record holds those through shared_ptr.
std::unique_ptr<odometry::InputFilter> pause(std::vector<InputRecord> records,
                                             const std::string &text, float occlusion = 0.05f) {
  return odometry::createFilterPauseData(std::make_shared<ScriptedSource>(std::move(records)), text,
                                         occlusion);
}

// A record with every sensor part (one camera with an image).
InputRecord everyPart(double time) {
  // Parts are made present with default or even empty values, because the tests look only at
  // whether each optional holds something. The global pose keeps its default kind, and
  // EachKindClearsItsParts relies on `gnss` and `gps` clearing it.
  InputRecord r = replay_test::imuRecord(time);
  r.barometer = InputRecord::Barometer{1000, {}};
  r.magnetometer = quorvex::Vector3d{1, 0, 0};
  r.worldMagneticField = quorvex::Vector3d{1, 0, 0};
  r.altitude = 1.0f;
  r.heading = 2.0f;
  r.speed = InputRecord::Speed{};
  r.velocity = InputRecord::Velocity{};
  r.vpsPoints = std::vector<quorvex::CameraRayTo3DMatch>{};
  r.vpsCoordinates = std::vector<quorvex::CameraRayToWgsMatch>{};
  r.lidar = util::LidarSample{};
  r.absolutePose = InputRecord::AbsolutePose{};
  r.jsonLine = std::string("{}");
  r.globalPoseInput = quorvex::InputGlobalPose{};
  r.frames = std::vector<InputRecord::Frame>(1);
  r.images = std::map<int, std::shared_ptr<util::Bitmap>>{
      {0, util::Bitmap::createZeroed(4, 4, quorvex::ColorFormat::GRAY)}};
  return r;
}

// The names of the parts the record carries.
std::string parts(const InputRecord &r) {
  // The names are joined by single spaces in a fixed order. EachKindClearsItsParts builds its
  // expected string in the same order, so a part added here must also go into everyPart and into
  // that test's list.
  std::string s;
  auto add = [&s](bool present, const char *name) {
    if (present) s += std::string(s.empty() ? "" : " ") + name;
  };
  add(r.accelerometer.has_value(), "acc");
  add(r.gyroscope.has_value(), "gyro");
  add(r.barometer.has_value(), "baro");
  add(r.magnetometer.has_value(), "mag");
  add(r.worldMagneticField.has_value(), "field");
  add(r.altitude.has_value(), "alt");
  add(r.heading.has_value(), "heading");
  add(r.speed.has_value(), "speed");
  add(r.velocity.has_value(), "vel");
  add(r.vpsPoints.has_value(), "vps3d");
  add(r.vpsCoordinates.has_value(), "vpsWgs");
  add(r.lidar.has_value(), "lidar");
  add(r.absolutePose.has_value(), "abs");
  add(r.jsonLine.has_value(), "json");
  add(r.globalPoseInput.has_value(), "global");
  add(r.frames.has_value(), "frames");
  add(r.images.has_value(), "images");
  return s;
}

TEST(PauseData, EachKindClearsItsParts) {
  const std::string all = parts(everyPart(0));
  // Maps each option name to the parts it takes away. Some kinds govern two parts, such as `mag`
  // with the magnetometer and the world field. `features`, `occlusion` and `freeze` remove no
  // part, as they leave the frames and images present.
  const std::map<std::string, std::string> removed = {
      {"imu", "acc gyro"},
      {"acc", "acc"},
      {"accelerometer", "acc"},
      {"gyro", "gyro"},
      {"gyroscope", "gyro"},
      {"barometer", "baro"},
      {"mag", "mag field"},
      {"magnetometer", "mag field"},
      {"frames", "frames images"},
      {"gnss", "global"},
      {"gps", "global"},
      {"lidar", "lidar"},
      {"external", "abs"},
      {"externalPose", "abs"},
      {"json", "json"},
      {"features", ""},
      {"occlusion", ""},
      {"freeze", ""},
      {"velocity", "speed vel"},
      {"speed", "speed vel"},
      {"altitude", "alt"},
      {"vps", "vps3d vpsWgs"},
      {"heading", "heading"},
  };
  for (const auto &c : removed) {
    SCOPED_TRACE(c.first);
    // Pause times count from the first frame: the records at 5.0 and 6.0 are 0 s and 1 s into the
    // replay, so a pause from 0.5 s reaches only the second. Measured by raw timestamps, both
    // would be paused.
    const auto records = run(pause({everyPart(5.0), everyPart(6.0)}, c.first + ",0.5,end"));
    ASSERT_EQ(records.size(), 2u);
    // The first frame starts the clock: at 0 s nothing is paused yet.
    EXPECT_EQ(parts(records[0]), all);
    // Works out the expected string as all parts minus the removed ones, so a kind that clears too
    // much fails just as one that clears too little.
    std::string kept;
    std::vector<std::string> removedParts;
    util::splitLines(c.second, removedParts, ' ');
    for (const std::string &part : std::vector<std::string>{
             "acc", "gyro", "baro", "mag", "field", "alt", "heading", "speed", "vel", "vps3d",
             "vpsWgs", "lidar", "abs", "json", "global", "frames", "images"}) {
      if (std::find(removedParts.begin(), removedParts.end(), part) == removedParts.end()) {
        kept += (kept.empty() ? "" : " ") + part;
      }
    }
    EXPECT_EQ(parts(records[1]), kept);
  }
}

TEST(PauseData, GlobalPosesByKind) {
  std::vector<InputRecord> records;
  // The order of this list fixes the indexes used below: 0 is GNSS, 1 is EXTERNAL and 2 is
  // GROUND_TRUTH.
  for (auto kind : {quorvex::GlobalPoseKind::GNSS, quorvex::GlobalPoseKind::EXTERNAL,
                    quorvex::GlobalPoseKind::GROUND_TRUTH}) {
    InputRecord r;
    r.time = 1.0;
    r.globalPoseInput = quorvex::InputGlobalPose{};
    r.globalPoseInput->kind = kind;
    records.push_back(r);
  }
  // None of these records carries a frame, so the pause from 0 s has to apply even before a first
  // frame has started the clock.
  auto out = run(pause(records, "gps,0,end"));
  EXPECT_FALSE(out[0].globalPoseInput);
  EXPECT_TRUE(out[1].globalPoseInput && out[2].globalPoseInput);
  out = run(pause(records, "external,0,end"));
  EXPECT_TRUE(out[0].globalPoseInput && out[2].globalPoseInput);
  EXPECT_FALSE(out[1].globalPoseInput);
  // "all" clears ground truth with the rest.
  out = run(pause(records, "all,0,1"));
  // A pause excludes its end, so a record stamped 1.0 would escape `all,0,1` if its raw time were
  // used. The record is still delivered, but blank, with its time back at 0.
  EXPECT_TRUE(replay_test::isEmpty(out[2]));
}

TEST(PauseData, FramesWindowAndAllWindows) {
  // Frames every 0.5 s from 100 s, an IMU record before each but the first.
  const auto records = replay_test::framesEveryHalfSecond(100.0, 100);
  // The window includes its start and excludes its end: the frames at 10, 10.5, 11 and 11.5 s lose
  // their images and frame data, and the one at 12 s is kept. All times are multiples of 0.25,
  // which doubles hold exactly, so the boundary comparisons are exact.
  auto out = run(pause(records, "frames,10,12"));
  // A paused record is delivered without the paused parts and not dropped, so output and input can
  // be compared index by index.
  ASSERT_EQ(out.size(), records.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = records[i].time - 100.0;
    const bool paused = records[i].frames && t >= 10 && t < 12;
    EXPECT_EQ(out[i].hasFrame(), records[i].hasFrame() && !paused) << t;
    EXPECT_EQ(out[i].accelerometer.has_value(), records[i].accelerometer.has_value());
  }

  out = run(pause(records, "all,30,40"));
  ASSERT_EQ(out.size(), records.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = records[i].time - 100.0;
    // IMU records are blanked along with frames: 20 of each fall between 30 s and 40 s, which
    // makes 40 empty records.
    EXPECT_EQ(replay_test::isEmpty(out[i]), t >= 30 && t < 40) << t;
  }

  // An open-ended pause of everything ends the input instead of delivering blanks. The last record
  // out is the IMU one at 129.75, just before the frame at 130 that reaches 30 s. The filter is
  // kept in a variable so that it can be pulled once more: it must stay ended although the source
  // still has records.
  auto ending = pause(records, "all,30,end");
  out = replay_test::drain(*ending);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().time, 129.75);
  InputRecord again;
  EXPECT_FALSE(ending->next(again));
}

std::shared_ptr<util::Bitmap> image(int value, quorvex::ColorFormat format) {
  std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createZeroed(4, 3, format);
  // Filling through the matrix works because it is a view of the bitmap's own memory; the tests
  // also use it to alter delivered images.
  bitmap->asOpenCvMat().setTo(value);
  return bitmap;
}

// Samples one pixel, reading it with the element type that matches the matrix depth, as
// cv::Mat::at requires. The record must have images and the camera's entry must not be null.
double pixel(const InputRecord &r, int camera = 0) {
  const cv::Mat &mat = r.images->at(camera)->asOpenCvMat();
  return mat.depth() == CV_16U ? mat.at<uint16_t>(1, 1) : mat.at<uint8_t>(1, 1);
}

// Frames every 0.5 s from 0 s whose camera-0 pixels are the frame index.
std::vector<InputRecord> numberedFrames(int count) {
  // The index is stored in an 8-bit pixel, so frames can be told apart only up to a count of 256.
  std::vector<InputRecord> records;
  for (int i = 0; i < count; ++i) {
    InputRecord r = replay_test::frameRecord(0.5 * i, i);
    r.images = std::map<int, std::shared_ptr<util::Bitmap>>{
        {0, image(i, quorvex::ColorFormat::GRAY)}, {1, nullptr}};
    records.push_back(r);
  }
  return records;
}

TEST(PauseData, FreezeRepeatsTheFirstImageOfEachInterval) {
  // Each interval takes its own snapshot: frames 10 to 19 show 10, frame 20 shows itself again,
  // and frames 40 to 49 show 40.
  auto filter = pause(numberedFrames(60), "freeze,5,10:freeze,20,25");
  InputRecord r;
  // Records are pulled one by one because each delivered image is overwritten with 255 before the
  // next pull. If the filter handed out its snapshot itself, the next frozen frame would read 255.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(filter->next(r));
    const double t = 0.5 * i;
    int expected = i;
    if (t >= 5 && t < 10) expected = 10;
    if (t >= 20 && t < 25) expected = 40;
    EXPECT_EQ(pixel(r), expected) << t;
    // A null image stays null.
    EXPECT_EQ(r.images->at(1), nullptr);
    // Changing a delivered image in place leaves the snapshot alone.
    r.images->at(0)->asOpenCvMat().setTo(255);
  }
}

TEST(PauseData, OcclusionScalesWithSaturation) {
  std::vector<InputRecord> records(2);
  // Each record gets bitmaps of its own. The two runs below use one record each, so darkening in
  // the first run cannot alter the input of the second.
  for (InputRecord &r : records) {
    r.time = 1.0;
    r.frames = std::vector<InputRecord::Frame>(2);
    r.images = std::map<int, std::shared_ptr<util::Bitmap>>{
        {0, image(200, quorvex::ColorFormat::GRAY)},
        {1, image(40000, quorvex::ColorFormat::GRAY16)}};
  }
  // With the default factor of 0.05, 200 becomes 10 and 40000 becomes 2000.
  auto out = run(pause({records[0]}, "occlusion,0,end"));
  EXPECT_EQ(pixel(out[0], 0), 10);
  EXPECT_EQ(pixel(out[0], 1), 2000);
  // A factor of 2 would give 400 and 80000, which clamp to the maximum of each pixel format, 255
  // and 65535, instead of wrapping round.
  out = run(pause({records[1]}, "occlusion,0,end", 2.0f));
  EXPECT_EQ(pixel(out[0], 0), 255);
  EXPECT_EQ(pixel(out[0], 1), 65535);
}

std::unique_ptr<odometry::InputFilter> shift(std::vector<InputRecord> records,
                                             const std::string &text) {
  return odometry::createFilterShiftTime(std::make_shared<ScriptedSource>(std::move(records)),
                                         text);
}

TEST(ShiftTime, ShiftsByTheKindsOfThePresentParts) {
  InputRecord gyro;
  gyro.time = 10;
  gyro.gyroscope = quorvex::Vector3d{};
  InputRecord acc;
  acc.time = 10;
  acc.accelerometer = quorvex::Vector3d{};
  InputRecord frame = replay_test::frameRecord(10, 0);
  InputRecord truth;
  truth.time = 10;
  truth.globalPoseInput = quorvex::InputGlobalPose{};
  truth.globalPoseInput->kind = quorvex::GlobalPoseKind::GROUND_TRUTH;
  InputRecord gnss = truth;
  gnss.globalPoseInput->kind = quorvex::GlobalPoseKind::GNSS;

  // A part moves by its own kind's shift plus that of the group it belongs to: the gyroscope
  // record gets 0.01 + 0.002, the accelerometer record only 0.002. A frame record's inner frame
  // times move with it. Ground truth matches none of these kinds and stays at 10, while the GNSS
  // pose moves by 3.
  auto out = run(shift({gyro, acc, frame, truth, gnss}, "gyro,0.01:imu,0.002:frames,-0.5:gps,3"));
  EXPECT_DOUBLE_EQ(out[0].time, 10.012);
  EXPECT_DOUBLE_EQ(out[1].time, 10.002);
  EXPECT_DOUBLE_EQ(out[2].time, 9.5);
  EXPECT_DOUBLE_EQ((*out[2].frames)[0].time, 9.5);
  EXPECT_DOUBLE_EQ(out[3].time, 10.0);
  EXPECT_DOUBLE_EQ(out[4].time, 13.0);

  // "all" moves every record and replaces the other shifts.
  out = run(shift({gyro, frame, truth}, "all,1:gyro,5"));
  // Added together, the shifts would give 16 here; with `all` present the gyroscope's 5 is
  // ignored.
  EXPECT_DOUBLE_EQ(out[0].time, 11.0);
  EXPECT_DOUBLE_EQ(out[1].time, 11.0);
  EXPECT_DOUBLE_EQ((*out[1].frames)[0].time, 11.0);
  EXPECT_DOUBLE_EQ(out[2].time, 11.0);

  // A shift applies once per present part.
  out = run(shift({replay_test::imuRecord(10)}, "imu,0.5"));
  // The record holds both an accelerometer and a gyroscope sample, so the `imu` shift counts
  // twice: 10 + 0.5 + 0.5 = 11.
  EXPECT_DOUBLE_EQ(out[0].time, 11.0);
  out = run(shift({gyro}, "null,0:gyro,1"));
  EXPECT_DOUBLE_EQ(out[0].time, 10.0);
}

}  // namespace
}  // namespace sensor_kind_filters_test
