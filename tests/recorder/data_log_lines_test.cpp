// The data log's sample lines, byte for byte: member order at every depth,
// number forms, template carry-over and the lines that are not written.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recorder/color_format_names.hpp"
#include "recorder_test_support.hpp"

using recorder::Recorder;
using recorder_test::Recording;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The components are ordered x, y, z, w; the golden lines show the last one as "w":1.0.
const quorvex::Quaternion IDENTITY{0.0, 0.0, 0.0, 1.0};

// The empty braces zero the matrix first, which is where the 0.0 entries off the diagonal in the
// expected lines come from.
quorvex::Matrix3d diagonal(double a, double b, double c) {
  quorvex::Matrix3d m{};
  m[0][0] = a;
  m[1][1] = b;
  m[2][2] = c;
  return m;
}

// Time, coordinates and covariance are fixed, so the expected lines differ just in name,
// orientation and orientation variance.
quorvex::InputGlobalPose globalPose(quorvex::GlobalPoseKind kind, quorvex::Quaternion q,
                                    double variance) {
  quorvex::InputGlobalPose pose;
  pose.time = 14.0;
  pose.coordinates = {60.1, 24.9, 15.5};
  pose.enuPositionCovariance = diagonal(4.0, 4.0, 9.0);
  pose.enuOrientation = q;
  pose.enuOrientationVariance = variance;
  pose.kind = kind;
  return pose;
}

// Hands back a fixed text as its JSON form, so a test controls exactly what the recorder receives;
// the camera pose is a stub needed to make the class concrete.
class JsonOutput : public quorvex::VioOutput {
 public:
  explicit JsonOutput(std::string text) : text_(std::move(text)) {}
  quorvex::CameraPose getCameraPose(int) const override { return {}; }
  std::string asJson() const override { return text_; }

 private:
  std::string text_;
};

// One recording and the lines it must produce. The lines are compared with what close() returns,
// which leaves out the header, so an empty list means that no sample was written.
struct GoldenCase {
  const char *name;
  std::function<void(Recorder &)> record;
  std::vector<std::string> lines;
};

}  // namespace

TEST(DataLogLines, HeaderIsTheOnlyLineOfAnUnusedRecorder) {
  Recording recording;
  recording.open();
  recording.close();
  // Reads the file itself, since the list from close() would show neither the header nor the final
  // newline.
  EXPECT_EQ(recorder_test::fileText(recording.folder + "/data.jsonl"),
            "{\"sdkVersion\":\"1.53.2\",\"version\":\"1.0.0\"}\n");
}

TEST(DataLogLines, GoldenSampleLines) {
  // Shared by the three global pose lines; it is diagonal(4, 4, 9) as set in globalPose.
  const std::string gpsCovariance =
      R"("enuPositionCovariance":[[4.0,0.0,0.0],[0.0,4.0,0.0],[0.0,0.0,9.0]])";
  // Keys are sorted at each depth, so "sensor" comes before "time" but "vps" after it. Sample
  // values are doubles and keep a ".0" even when whole.
  const std::vector<GoldenCase> cases = {
      {"accelerometer",
       [](Recorder &r) {
         // The sign of negative zero must survive in the text.
         r.recordAcc(1.5, {0.1, -0.0, 2.0});
       },
       {R"({"sensor":{"type":"accelerometer","values":[0.1,-0.0,2.0]},"time":1.5})"}},
      {"gyroscope",
       [](Recorder &r) {
         // JSON has no NaN, so it becomes null and the array keeps its length. The other two
         // values straddle the change of notation: 0.0001 is written out, 1e-05 takes an exponent.
         r.recordGyro(2.0, {NaN, 0.0001, 1e-05});
       },
       {R"({"sensor":{"type":"gyroscope","values":[null,0.0001,1e-05]},"time":2.0})"}},
      {"magnetometer",
       [](Recorder &r) {
         // The upper end of the same rule: a whole number of 15 digits is written out, while
         // 1.5e20 takes an exponent.
         r.recordMagnetometer(3.25, {1.5e20, -7.0, 123456789012345.0});
       },
       {R"({"sensor":{"type":"magnetometer","values":[1.5e+20,-7.0,123456789012345.0]},"time":3.25})"}},
      {"altitude in single precision",
       [](Recorder &r) { r.recordAltitude(4.0, 0.1f); },
       {R"({"sensor":{"type":"altitude","values":[0.10000000149011612]},"time":4.0})"}},
      {"heading",
       [](Recorder &r) { r.recordHeading(5.0, 90.5f); },
       {R"({"sensor":{"type":"heading","values":[90.5]},"time":5.0})"}},
      {"speed",
       [](Recorder &r) { r.recordSpeed(6.0, 3.0, 0.25); },
       {R"({"sensor":{"type":"speed","values":[3.0],"variance":0.25},"time":6.0})"}},
      {"world magnetic field",
       [](Recorder &r) {
         r.recordWorldMagneticField(7.0, {1, 2, 3});
       },
       {R"({"time":7.0,"worldMagneticField":{"vector":[1.0,2.0,3.0]}})"}},
      {"barometer without temperature after one with it",
       [](Recorder &r) {
         // The order matters: the first call sets a temperature, and the second must not carry it
         // over into its own line.
         r.recordBarometer(8.0, 1013.25, 293.15);
         r.recordBarometer(9.0, 1000.0, std::nullopt);
       },
       {R"({"barometer":{"pressureHectopascals":1013.25,"temperatureKelvins":293.15},"time":8.0})",
        R"({"barometer":{"pressureHectopascals":1000.0},"time":9.0})"}},
      {"external pose at the pose's time",
       [](Recorder &r) {
         // There is no separate time argument; the 10.0 inside the pose becomes the line's time.
         r.recordExternalPose({10.0, {1, 2, 3}, IDENTITY}, diagonal(0.5, 0.5, 0.5), 0.01);
       },
       {R"({"externalPose":{"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"orientationVariance":0.01,)"
        R"("position":{"x":1.0,"y":2.0,"z":3.0},)"
        R"("positionCovariance":[[0.5,0.0,0.0],[0.0,0.5,0.0],[0.0,0.0,0.5]]},"time":10.0})"}},
      {"external velocity",
       [](Recorder &r) {
         r.recordVelocity(11.0, {0.5, 0.0, -1.0}, diagonal(1, 2, 3));
       },
       {R"({"externalVelocity":{"velocity":{"x":0.5,"y":0.0,"z":-1.0},)"
        R"("velocityCovariance":[[1.0,0.0,0.0],[0.0,2.0,0.0],[0.0,0.0,3.0]]},"time":11.0})"}},
      {"named pose",
       [](Recorder &r) {
         r.recordPose("tag", {12.0, {1, 0, 0}, IDENTITY});
       },
       {R"({"pose":{"name":"tag","orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
        R"("position":{"x":1.0,"y":0.0,"z":0.0}},"time":12.0})"}},
      {"named geographic pose",
       [](Recorder &r) {
         // Coordinates are latitude, longitude, altitude in that order, but the sorted keys put
         // the altitude first in the line.
         r.recordPoseWgs("gt", 13.0, {60.1, 24.9, 15.5}, IDENTITY);
       },
       {R"({"pose":{"altitude":15.5,"enuOrientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
        R"("latitude":60.1,"longitude":24.9,"name":"gt"},"time":13.0})"}},
      {"global pose kinds, zero and NaN orientation, variance 0",
       [](Recorder &r) {
         // An all-zero quaternion means no orientation, so the key is left out along with the
         // variance.
         r.recordGlobalPose(globalPose(quorvex::GlobalPoseKind::GNSS, {}, -1.0));
         // The orientation is written, but a variance of 0 is not.
         r.recordGlobalPose(globalPose(quorvex::GlobalPoseKind::EXTERNAL, IDENTITY, 0.0));
         // A NaN component makes the quaternion count as given, so it is written with null for y,
         // and the positive variance is written too.
         r.recordGlobalPose(
             globalPose(quorvex::GlobalPoseKind::GROUND_TRUTH, {0.0, NaN, 0.0, 0.0}, 0.1));
       },
       {R"({"pose":{"altitude":15.5,)" + gpsCovariance +
            R"(,"latitude":60.1,"longitude":24.9,"name":"gps"},"time":14.0})",
        R"({"pose":{"altitude":15.5,"enuOrientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)" +
            gpsCovariance + R"(,"latitude":60.1,"longitude":24.9,"name":"external"},"time":14.0})",
        R"({"pose":{"altitude":15.5,"enuOrientation":{"w":0.0,"x":0.0,"y":null,"z":0.0},)"
        R"("enuOrientationVariance":0.1,)" +
            gpsCovariance +
            R"(,"latitude":60.1,"longitude":24.9,"name":"groundTruth"},"time":14.0})"}},
      {"VPS points with variances, then without, default camera",
       [](Recorder &r) {
         // One variance of 0.5 is enough to write the whole array, including the -1.0 of the other
         // point, so that variances stay aligned with points and rays.
         r.recordVps(15.0,
                     std::vector<quorvex::CameraRayTo3DMatch>{{{0, 0, 1}, {1, 2, 3}, 0.5},
                                                              {{0, 1, 0}, {4, 5, 6}, -1.0}},
                     1);
         // With -1.0 as the sole variance the array is dropped, and it must not linger from the
         // line before. Camera -1 is replaced by the configured default, which the loop below sets
         // to 2.
         r.recordVps(16.0, std::vector<quorvex::CameraRayTo3DMatch>{{{0, 0, 1}, {1, 2, 3}, -1.0}},
                     -1);
       },
       {R"({"time":15.0,"vps":{"cameraInd":1,"points":[[1.0,2.0,3.0],[4.0,5.0,6.0]],)"
        R"("rays":[[0.0,0.0,1.0],[0.0,1.0,0.0]],"variances":[0.5,-1.0]}})",
        R"({"time":16.0,"vps":{"cameraInd":2,"points":[[1.0,2.0,3.0]],"rays":[[0.0,0.0,1.0]]}})"}},
      {"VPS geographic points, a NaN variance counts",
       [](Recorder &r) {
         // Geographic matches go under "latLonAlt" instead of "points". A test such as variance >=
         // 0 would lose this variance, because comparisons with NaN are false.
         r.recordVps(
             17.0, std::vector<quorvex::CameraRayToWgsMatch>{{{0, 0, 1}, {60.0, 25.0, 10.0}, NaN}},
             0);
       },
       {R"({"time":17.0,"vps":{"cameraInd":0,"latLonAlt":[[60.0,25.0,10.0]],)"
        R"("rays":[[0.0,0.0,1.0]],"variances":[null]}})"}},
      {"VIO output text unchanged",
       [](Recorder &r) { r.recordVioOutput(std::make_shared<JsonOutput>(R"({"b":1,"a":2})")); },
       {R"({"b":1,"a":2})"}},
      {"VIO output without a JSON form",
       [](Recorder &r) { r.recordVioOutput(std::make_shared<JsonOutput>("")); },
       {}},
      {"JSON value with sorted keys at every depth",
       [](Recorder &r) {
         // A JSON value keeps its own number types: the integer 1 stays "1" while 2.0 keeps its
         // decimal. The next call shows that the top level may also be an array.
         r.recordJson(nlohmann::json{{"z", 1}, {"a", {{"y", 2.0}, {"b", true}}}});
         r.recordJson(nlohmann::json::array({1, "x"}));
       },
       {R"({"a":{"b":true,"y":2.0},"z":1})", R"([1,"x"])"}},
  };
  for (const GoldenCase &c : cases) {
    SCOPED_TRACE(c.name);
    Recording recording;
    // Set before open(), so that the recorder starts with this default camera.
    recording.parameters.odometry.vpsDefaultCameraIndex = 2;
    // Each case gets a fresh recording, so whatever carries over between lines can come only from
    // calls within the same case.
    c.record(recording.open());
    EXPECT_EQ(recording.close(), c.lines);
  }
}

TEST(DataLogLines, JsonStringInItsThreeForms) {
  Recording recording;
  Recorder &r = recording.open();
  // Text with line breaks inside cannot be stored as it is, so it is rewritten as one compact
  // line, which also sorts its keys.
  r.recordJsonString("{\n  \"b\": 1,\n  \"a\": [1, 2]\n}");
  // Already one line: the space after the colon is kept, and the newline it ends with is not
  // doubled. The next call has no newline and gets one.
  r.recordJsonString("{\"x\": 1}\n");
  r.recordJsonString("{\"y\": 2}");
  recording.close();
  EXPECT_EQ(recorder_test::fileText(recording.folder + "/data.jsonl"),
            "{\"sdkVersion\":\"1.53.2\",\"version\":\"1.0.0\"}\n"
            "{\"a\":[1,2],\"b\":1}\n"
            "{\"x\": 1}\n"
            "{\"y\": 2}\n");
}

// A line that cannot be written is one error line; the lines around it stay.
TEST(DataLogLines, LinesThatCannotBeWritten) {
  const std::vector<std::pair<const char *, std::function<void(Recorder &)>>> cases = {
      {"unknown pose kind",
       [](Recorder &r) {
         // The value 5 is outside the known kinds, so no name can be written for it.
         r.recordGlobalPose(globalPose(static_cast<quorvex::GlobalPoseKind>(5), {}, -1.0));
       }},
      {"invalid UTF-8 in a pose name", [](Recorder &r) { r.recordPose("a\xff", {}); }},
      {"invalid UTF-8 in a JSON value",
       [](Recorder &r) {
         // The byte 0xC3 starts a two-byte UTF-8 sequence that never ends. nlohmann::json accepts
         // such a string when the value is built and throws when it is serialised, so the failure
         // comes at writing.
         r.recordJson(nlohmann::json{{"k", "\xc3"}});
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    Recording recording;
    Recorder &r = recording.open();
    // Capturing starts before the first sample and is read after close(), so an error written from
    // the worker at any moment in between is caught.
    testing::internal::CaptureStderr();
    r.recordAcc(1.0, {1, 2, 3});
    c.second(r);
    r.recordAcc(2.0, {1, 2, 3});
    const std::vector<std::string> lines = recording.close();
    const std::string errors = testing::internal::GetCapturedStderr();
    // The two good samples around the failing one must both be there, with no partial line between
    // them.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"time\":1.0"), std::string::npos);
    EXPECT_NE(lines[1].find("\"time\":2.0"), std::string::npos);
    EXPECT_THAT(errors, testing::StartsWith("Quorvex ERROR: ")) << errors;
    // The number of newlines is the number of error lines, so this also rules out a message spread
    // over several lines.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  }
}

// JSON text that cannot be one line is refused by the call, which the caller
// learns of; nothing is posted and the lines around it stay.
TEST(DataLogLines, JsonTextThatIsNotOneValueIsRefusedByTheCall) {
  Recording recording;
  Recorder &r = recording.open();
  r.recordAcc(1.0, {1, 2, 3});
  // In turn: a value cut short, no value, two values on two lines, and a byte that is not valid
  // UTF-8.
  for (const std::string text : {"{\"a\": ", "", "{\"a\": 1}\n{\"b\": 2}", "\xff"}) {
    SCOPED_TRACE(text);
    // The error reaches the caller as an exception from the call itself, unlike the failures in
    // the test above, which show up on stderr.
    const std::string error = quorvex_test::errorOf([&] { r.recordJsonString(text); });
    EXPECT_THAT(error, testing::StartsWith(
                           "Quorvex error: addRecordingJsonString: the text is not one JSON value, "
                           "so it is not recorded ([json.exception.parse_error"))
        << error;
  }
  r.recordAcc(2.0, {1, 2, 3});
  const std::vector<std::string> lines = recording.close();
  // Four refused texts leave no trace between the two accelerometer lines, and the recorder still
  // accepts samples afterwards.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("\"time\":2.0"), std::string::npos);
}

TEST(DataLogLines, UnknownPoseKindIsNamed) {
  Recording recording;
  // Before the call: the worker may write the error at once.
  testing::internal::CaptureStderr();
  recording.open().recordGlobalPose(globalPose(static_cast<quorvex::GlobalPoseKind>(7), {}, -1.0));
  // Closing before the captured text is read gives the worker time to finish the line and report
  // its error.
  recording.close();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Unknown pose type 7 in recording"),
            std::string::npos);
}

TEST(ColorFormatNames, NamesAndErrors) {
  using quorvex::ColorFormat;
  // Casting from integers lets the test reach values that have no name to write, as well as the
  // enumerators.
  const auto format = [](int value) { return static_cast<ColorFormat>(value); };
  // Both 3 and 4 give "rgba" here, whereas recordedColorFormatName below tells them apart.
  const std::vector<std::pair<int, const char *>> names = {
      {0, "none"}, {1, "gray"},   {2, "rgb"},         {3, "rgba"},
      {4, "rgba"}, {7, "gray16"}, {9, "encoded_h264"}};
  for (const auto &n : names) EXPECT_EQ(recorder::colorFormatName(format(n.first)), n.second);
  EXPECT_EQ(quorvex_test::errorOf([&] { recorder::colorFormatName(format(6)); }),
            "Quorvex error: BGR(A) color formats should not be used in JSONL");
  EXPECT_EQ(quorvex_test::errorOf([&] { recorder::colorFormatName(format(8)); }),
            "Quorvex error: Unsupported recorder color format 8");

  // The name of the format as recorded can differ from that of the input: 3 becomes "rgb", and 6,
  // which colorFormatName refuses, is accepted here as "rgb" too.
  const std::vector<std::pair<int, const char *>> recorded = {
      {3, "rgb"}, {5, "rgb"}, {6, "rgb"}, {10, "rgb"}, {4, "rgba"}, {1, "gray"}, {0, "none"}};
  for (const auto &n : recorded) {
    EXPECT_EQ(recorder::recordedColorFormatName(format(n.first)), n.second);
  }
  EXPECT_EQ(quorvex_test::errorOf([&] { recorder::recordedColorFormatName(format(11)); }),
            "Quorvex error: Unsupported recorder color format 11");

  // Parsing is not the inverse of naming: "rgba" comes back as RGB, and "encoded_h264", which
  // colorFormatName gives for 9, is refused.
  const std::vector<std::pair<const char *, ColorFormat>> parsed = {{"gray", ColorFormat::GRAY},
                                                                    {"rgb", ColorFormat::RGB},
                                                                    {"rgba", ColorFormat::RGB},
                                                                    {"gray16", ColorFormat::GRAY16},
                                                                    {"none", ColorFormat::NONE}};
  for (const auto &p : parsed) EXPECT_EQ(recorder::parseColorFormatName(p.first), p.second);
  EXPECT_EQ(quorvex_test::errorOf([] { recorder::parseColorFormatName("encoded_h264"); }),
            "Quorvex error: Unsupported recorder color format encoded_h264");
}
