// The data.jsonl reader, one line per case: kinds and their precedence,
// defaults, malformed lines and the frame-rate scan.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/vio_output.hpp"
#include "replay/replay_test_support.hpp"

using odometry::InputRecord;
using testing::HasSubstr;

namespace {

const char *const HEADER = "{\"sdkVersion\":\"1.53.2\",\"version\":\"1.0.0\"}\n";

// Reads the header and then one line.
InputRecord readOne(const std::string &line, const CommandLineParameters &parameters,
                    bool readGlobalPose = false) {
  // Expects exactly two records and then the end, so a line that gave none or two fails here.
  // Running to the end matters for the log as well: the warnings about skipped lines are given
  // there and must fall into the caller's capture.
  const std::string folder = replay_test::writeDataLog(std::string(HEADER) + line + "\n");
  auto input = replay_test::reader(folder, parameters, readGlobalPose);
  InputRecord record;
  EXPECT_TRUE(input->next(record));
  EXPECT_TRUE(replay_test::isEmpty(record));
  EXPECT_TRUE(input->next(record));
  // The last call gets a record of its own, so whatever it does to its argument cannot touch the
  // one that is returned.
  InputRecord end;
  EXPECT_FALSE(input->next(end));
  return record;
}

// Reads with default parameters. They are a local of this function and outlive the reader, which
// the other overload destroys before it returns.
InputRecord readOne(const std::string &line, bool readGlobalPose = false) {
  const CommandLineParameters parameters;
  return readOne(line, parameters, readGlobalPose);
}

void expectDiagonal(const quorvex::Matrix3d &m, double a, double b, double c) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // Off the diagonal exactly 0 is wanted. A failure prints row and column joined, so `12`
      // means row 1, column 2.
      EXPECT_EQ(m[i][j], i != j ? 0.0 : (i == 0 ? a : (i == 1 ? b : c))) << i << j;
    }
  }
}

// One row of the table. `name` is also the key under which the expected warning is looked up, so
// renaming a case without its entry in `said` changes what the log is compared with.
struct LineCase {
  const char *name;
  std::string line;
  // Receives the record of the line. A failed ASSERT inside leaves just this function, so the
  // remaining cases still run.
  std::function<void(const InputRecord &)> check;
};

}  // namespace

TEST(JsonlReader, LinesOfEveryKind) {
  // Each line is read alone after the header. `version` makes a line a version object even beside
  // a `time` and a sensor, and a line that has no `time` or is no object also comes back as an
  // empty record.
  const std::vector<LineCase> cases = {
      {"version object",
       R"({"time":3,"version":"2","sensor":{"type":"gyroscope","values":[1,2,3]}})",
       [](const InputRecord &r) { EXPECT_TRUE(replay_test::isEmpty(r)); }},
      {"no time", R"({"sensor":{"type":"gyroscope","values":[1,2,3]}})",
       [](const InputRecord &r) { EXPECT_TRUE(replay_test::isEmpty(r)); }},
      {"not an object", "[1,2,3]",
       [](const InputRecord &r) { EXPECT_TRUE(replay_test::isEmpty(r)); }},
      {"accelerometer", R"({"sensor":{"type":"accelerometer","values":[1,2,3,4]},"time":0.5})",
       [](const InputRecord &r) {
         // The fourth value is ignored: more than three numbers are accepted, while fewer raise an
         // error, as MalformedLinesRaiseNamingTheKey shows.
         EXPECT_EQ(r.time, 0.5);
         ASSERT_TRUE(r.accelerometer);
         EXPECT_EQ(r.accelerometer->z, 3);
         EXPECT_FALSE(r.gyroscope);
       }},
      {"gyroscope", R"({"sensor":{"type":"gyroscope","values":[0.1,0.2,0.3]},"time":1})",
       [](const InputRecord &r) { EXPECT_EQ(r.gyroscope->y, 0.2); }},
      {"magnetometer", R"({"sensor":{"type":"magnetometer","values":[4,5,6]},"time":1})",
       [](const InputRecord &r) { EXPECT_EQ(r.magnetometer->x, 4); }},
      {"altitude", R"({"sensor":{"type":"altitude","values":[0.1]},"time":1})",
       [](const InputRecord &r) { EXPECT_EQ(*r.altitude, 0.1f); }},
      {"heading", R"({"sensor":{"type":"heading","values":[270.5]},"time":1})",
       [](const InputRecord &r) { EXPECT_EQ(*r.heading, 270.5f); }},
      {"speed", R"({"sensor":{"type":"speed","values":[3.5],"variance":0.25},"time":1})",
       [](const InputRecord &r) {
         // The speed is the first element of `values`, while the variance stands beside the array,
         // not in it.
         EXPECT_EQ(r.speed->speed, 3.5f);
         EXPECT_EQ(r.speed->variance, 0.25f);
       }},
      {"speed without variance", R"({"sensor":{"type":"speed","values":[3.5]},"time":1})",
       [](const InputRecord &r) { EXPECT_EQ(r.speed->variance, -1.0f); }},
      {"other sensor", R"({"sensor":{"type":"thermometer","values":[]},"time":2})",
       [](const InputRecord &r) {
         // An unknown sensor type costs the sample but not the record, which still carries the
         // time of its line.
         EXPECT_EQ(r.time, 2);
         EXPECT_FALSE(r.accelerometer || r.gyroscope || r.altitude || r.heading || r.speed);
       }},
      {"sensor before frames",
       R"({"frames":[{"cameraInd":0}],"number":1,"sensor":{"type":"gyroscope","values":[1,2,3]},"time":1})",
       [](const InputRecord &r) {
         // The sensor wins over `frames` in the same line, and the rest is not read: the frame
         // number stays at its default of -1 although the line says 1.
         EXPECT_TRUE(r.gyroscope);
         EXPECT_FALSE(r.frames);
         EXPECT_EQ(r.frameNumber, -1);
       }},
      {"barometer",
       R"({"barometer":{"pressureHectopascals":1013.5,"temperatureKelvins":290},"time":1})",
       [](const InputRecord &r) {
         EXPECT_EQ(r.barometer->pressureHectopascals, 1013.5);
         EXPECT_EQ(*r.barometer->temperatureKelvins, 290);
       }},
      {"barometer without temperature", R"({"barometer":{"pressureHectopascals":1000},"time":1})",
       [](const InputRecord &r) { EXPECT_FALSE(r.barometer->temperatureKelvins); }},
      {"global pose unread", R"({"globalPose":{"coordinates":{}},"time":4})",
       [](const InputRecord &r) {
         // Without the flag the kind is known but not read: the record keeps its time, and no
         // warning about an unknown kind is expected.
         EXPECT_EQ(r.time, 4);
         EXPECT_FALSE(r.gnss);
       }},
      {"depth", R"({"depth":{"x":1},"gps":{"latitude":1,"longitude":2,"altitude":3},"time":4})",
       [](const InputRecord &r) { EXPECT_FALSE(r.globalPoseInput); }},
      {"gps accuracy",
       R"({"gps":{"latitude":60,"longitude":24,"altitude":10,"accuracy":2},"time":4})",
       [](const InputRecord &r) {
         ASSERT_TRUE(r.globalPoseInput);
         // The object has no time of its own, so the pose gets the time of the line.
         EXPECT_EQ(r.globalPoseInput->time, 4);
         EXPECT_EQ(r.globalPoseInput->coordinates.longitude, 24);
         EXPECT_EQ(r.globalPoseInput->kind, quorvex::GlobalPoseKind::GNSS);
         // The accuracy is squared into a variance, 2 * 2 = 4. Without a vertical accuracy the
         // third axis takes the same value.
         expectDiagonal(r.globalPoseInput->enuPositionCovariance, 4, 4, 4);
         // A missing orientation shows as a `w` of 0, where an identity rotation would have 1,
         // together with a variance of -1.
         EXPECT_EQ(r.globalPoseInput->enuOrientation.w, 0);
         EXPECT_EQ(r.globalPoseInput->enuOrientationVariance, -1);
       }},
      {"gps vertical accuracy",
       R"({"rtkgps":{"latitude":60,"longitude":24,"altitude":10,"accuracy":2,"verticalAccuracy":3,"enuOrientation":{"x":0,"y":0,"z":1,"w":0},"enuOrientationVariance":0.5},"time":4})",
       [](const InputRecord &r) {
         // `rtkgps` is read as `gps` is. The horizontal accuracy gives 2 * 2 = 4 on the first two
         // axes and the vertical one 3 * 3 = 9 on the third.
         expectDiagonal(r.globalPoseInput->enuPositionCovariance, 4, 4, 9);
         EXPECT_EQ(r.globalPoseInput->enuOrientation.z, 1);
         EXPECT_EQ(r.globalPoseInput->enuOrientationVariance, 0.5);
       }},
      {"gps default accuracy and variance without orientation",
       R"({"gps":{"latitude":60,"longitude":24,"altitude":10,"enuOrientationVariance":0.5},"time":4})",
       [](const InputRecord &r) {
         // Without an accuracy the variances are 1. The 0.5 given for the orientation is not
         // taken, because there is no orientation it could belong to.
         expectDiagonal(r.globalPoseInput->enuPositionCovariance, 1, 1, 1);
         EXPECT_EQ(r.globalPoseInput->enuOrientationVariance, -1);
       }},
      {"external pose",
       R"({"externalPose":{"position":{"x":1,"y":2,"z":3},"orientation":{"x":0,"y":0,"z":0,"w":1}},"time":5})",
       [](const InputRecord &r) {
         ASSERT_TRUE(r.absolutePose);
         EXPECT_EQ(r.absolutePose->pose.time, 5);
         EXPECT_EQ(r.absolutePose->pose.position.y, 2);
         EXPECT_EQ(r.absolutePose->pose.orientation.w, 1);
         // Neither uncertainty is in the line, so both fall back to 1, on the diagonal for the
         // position.
         EXPECT_EQ(r.absolutePose->orientationVariance, 1);
         expectDiagonal(r.absolutePose->positionCovariance, 1, 1, 1);
       }},
      {"external pose with uncertainties and no orientation",
       R"({"externalPose":{"position":{"x":1,"y":2,"z":3},"orientationVariance":0.1,"positionCovariance":[[2,0,0],[0,3,0],[0,0,4]]},"time":5})",
       [](const InputRecord &r) {
         // Here the variance is kept although the orientation is missing, unlike in the gps case;
         // the `w` of 0 is what tells that there is no orientation.
         EXPECT_EQ(r.absolutePose->orientationVariance, 0.1);
         expectDiagonal(r.absolutePose->positionCovariance, 2, 3, 4);
         EXPECT_EQ(r.absolutePose->pose.orientation.w, 0);
       }},
      {"external pose with latitude",
       R"({"externalPose":{"latitude":1,"longitude":2,"altitude":3},"time":5})",
       [](const InputRecord &r) {
         // A latitude turns the external pose into a global one, filed as GNSS, and the local pose
         // stays unset.
         ASSERT_TRUE(r.globalPoseInput);
         EXPECT_EQ(r.globalPoseInput->kind, quorvex::GlobalPoseKind::GNSS);
         EXPECT_FALSE(r.absolutePose);
       }},
      {"external pose without position", R"({"externalPose":{"orientation":{"x":0}},"time":5})",
       [](const InputRecord &r) { EXPECT_FALSE(r.absolutePose); }},
      {"pose named ground truth with latitude",
       R"({"pose":{"name":"groundTruth","latitude":1,"longitude":2,"altitude":3,"enuOrientation":{"x":0,"y":1,"z":0,"w":0},"enuOrientationVariance":0.2},"time":6})",
       [](const InputRecord &r) {
         // For a `pose` line with a latitude the name selects the kind: `groundTruth` and
         // `external` are read, while `arkit` gives no pose at all.
         ASSERT_TRUE(r.globalPoseInput);
         EXPECT_EQ(r.globalPoseInput->kind, quorvex::GlobalPoseKind::GROUND_TRUTH);
         EXPECT_EQ(r.globalPoseInput->enuOrientation.y, 1);
         EXPECT_EQ(r.globalPoseInput->enuOrientationVariance, 0.2);
         expectDiagonal(r.globalPoseInput->enuPositionCovariance, 1, 1, 1);
       }},
      {"pose named external with latitude",
       R"({"pose":{"name":"external","latitude":1,"longitude":2,"altitude":3},"time":6})",
       [](const InputRecord &r) {
         EXPECT_EQ(r.globalPoseInput->kind, quorvex::GlobalPoseKind::EXTERNAL);
         EXPECT_EQ(r.globalPoseInput->enuOrientationVariance, -1);
       }},
      {"pose of another name with latitude",
       R"({"pose":{"name":"arkit","latitude":1,"longitude":2,"altitude":3},"time":6})",
       [](const InputRecord &r) { EXPECT_FALSE(r.globalPoseInput || r.absolutePose); }},
      {"pose named as the external pose",
       R"({"pose":{"name":"externalPose","position":{"x":1,"y":2,"z":3}},"time":6})",
       [](const InputRecord &r) { EXPECT_EQ(r.absolutePose->pose.position.z, 3); }},
      {"pose of another name",
       R"({"pose":{"name":"tracker","position":{"x":1,"y":2,"z":3}},"time":6})",
       [](const InputRecord &r) { EXPECT_FALSE(r.absolutePose); }},
      {"trigger", R"({"time":7,"trigger":{"tag":42}})",
       [](const InputRecord &r) { EXPECT_EQ(r.triggerTag, 42); }},
      {"trigger without tag", R"({"time":7,"trigger":{}})",
       [](const InputRecord &r) { EXPECT_EQ(r.triggerTag, -1); }},
      {"vps points",
       R"({"time":8,"vps":{"cameraInd":1,"points":[[4,5,6],[7,8,9]],"rays":[[1,2,3],[0,0,1],[0,1,0]],"variances":[0.5,0.25]}})",
       [](const InputRecord &r) {
         // Entries of the same index belong together: point 1 is (7, 8, 9) with ray 1 and variance
         // 0.25. The number of points decides the number of matches, so the third ray is left over
         // without an error.
         EXPECT_EQ(r.vpsCameraIndex, 1);
         ASSERT_TRUE(r.vpsPoints);
         ASSERT_EQ(r.vpsPoints->size(), 2u);
         EXPECT_EQ(r.vpsPoints->at(0).cameraRay.z, 3);
         EXPECT_EQ(r.vpsPoints->at(1).point.x, 7);
         EXPECT_EQ(r.vpsPoints->at(1).variance, 0.25);
         EXPECT_FALSE(r.absolutePose);
       }},
      {"vps coordinates", R"({"time":8,"vps":{"latLonAlt":[[60,24,3]],"rays":[[1,2,3]]}})",
       [](const InputRecord &r) {
         // The line names no camera, so the default index applies, here 0. `latLonAlt` holds
         // latitude, longitude and altitude in this order, and a match without a variance gets -1.
         EXPECT_EQ(r.vpsCameraIndex, 0);
         ASSERT_EQ(r.vpsCoordinates->size(), 1u);
         EXPECT_EQ(r.vpsCoordinates->at(0).point.longitude, 24);
         EXPECT_EQ(r.vpsCoordinates->at(0).variance, -1);
       }},
      {"vps without matches", R"({"time":8,"vps":{"cameraInd":2,"rays":[]}})",
       [](const InputRecord &r) {
         // The camera index is read even when there is nothing to match; both match lists stay
         // unset rather than empty.
         EXPECT_EQ(r.vpsCameraIndex, 2);
         EXPECT_FALSE(r.vpsPoints || r.vpsCoordinates);
       }},
      {"external velocity", R"({"externalVelocity":{"velocity":{"x":1,"y":2,"z":3}},"time":9})",
       [](const InputRecord &r) {
         // A velocity without a covariance keeps the unit one.
         EXPECT_EQ(r.velocity->velocity.y, 2);
         expectDiagonal(r.velocity->velocityCovariance, 1, 1, 1);
       }},
      {"external velocity with covariance",
       R"({"externalVelocity":{"velocity":{"x":1,"y":2,"z":3},"velocityCovariance":[[1,0,0],[0,2,0],[0,0,3]]},"time":9})",
       [](const InputRecord &r) { expectDiagonal(r.velocity->velocityCovariance, 1, 2, 3); }},
      {"world magnetic field", R"({"time":9,"worldMagneticField":{"vector":[20,0,-40]}})",
       [](const InputRecord &r) { EXPECT_EQ(r.worldMagneticField->z, -40); }},
      {"ground truth passes unchanged",
       R"({"groundTruth":{"position":{"x":1}},  "output":1,"time":10})",
       [](const InputRecord &r) {
         // Compared as text: the two spaces stay as written, and a ground-truth line keeps its
         // `output` key too. Parsing and writing the line again would lose the spaces.
         EXPECT_EQ(*r.jsonLine, R"({"groundTruth":{"position":{"x":1}},  "output":1,"time":10})");
       }},
      {"output renamed by its key", R"({"note":"output of a run","output":{"output":2},"time":10})",
       [](const InputRecord &r) {
         // Just the key at the top level is renamed. The word in the note and the key inside the
         // nested object stay, which a plain replacement in the text would change as well.
         EXPECT_EQ(*r.jsonLine,
                   R"({"note":"output of a run","outputPrevious":{"output":2},"time":10})");
       }},
      {"output key written with escapes", R"({"\u006futput":{"a":1},"time":10})",
       [](const InputRecord &r) {
         // The escape decodes to `output`, so a search for the plain text would miss this key. The
         // comparison is between parsed values, as the exact spelling of the rewritten line does
         // not matter.
         EXPECT_EQ(nlohmann::json::parse(*r.jsonLine),
                   nlohmann::json::parse(R"({"outputPrevious":{"a":1},"time":10})"));
       }},
      {"unknown kind", R"({"time":11,"wheelOdometry":{"v":1}})",
       [](const InputRecord &r) {
         // The time is kept, but the line itself is not passed on.
         EXPECT_EQ(r.time, 11);
         EXPECT_FALSE(r.jsonLine);
       }},
      // An output of the engine as the recording of its run holds it: a known
      // kind, skipped without a word.
      {"recorded output",
       [] {
         // The line comes from the engine's own writer, so this case follows when the output
         // format changes.
         api::InternalAPI::Output output;
         output.pose.time = 12;
         return api::writeVioOutputJson(output);
       }(),
       [](const InputRecord &r) {
         EXPECT_EQ(r.time, 12);
         EXPECT_FALSE(r.jsonLine);
       }},
  };
  // Lines that give no record are said, once per kind, at the end.
  const std::map<std::string, std::string> said = {
      {"no time", "1 line is JSON but no record (neither `time` nor `version`), the first line 2"},
      {"not an object",
       "1 line is JSON but no record (neither `time` nor `version`), the first line 2"},
      {"other sensor",
       "1 line of sensor type `thermometer`, which the replay does not know, the first line 2"},
      {"unknown kind",
       "1 line of kind `wheelOdometry`, which the replay does not know, the first line 2"},
  };
  for (const LineCase &c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    // readOne() opens, reads and destroys the reader within the capture, so the warnings given at
    // the end of the input are in the log.
    const InputRecord record = readOne(c.line);
    const std::string log = testing::internal::GetCapturedStderr();
    const auto warning = said.find(c.name);
    if (warning == said.end()) {
      // A case without an entry must be silent. This separates kinds that are known but give
      // nothing, such as `globalPose` without the flag, from unknown ones, since their records can
      // look the same.
      EXPECT_EQ(log, "");
    } else {
      // Looks for a part of the text, because the warning also names the path of the data log,
      // which differs between runs.
      EXPECT_THAT(log, HasSubstr(warning->second));
    }
    c.check(record);
  }
}

TEST(JsonlReader, GlobalPoseLinesWithTheFlag) {
  const CommandLineParameters parameters;
  // Holds both a global pose and a sensor, so that the flag decides which of them is read.
  const InputRecord r = readOne(
      R"({"globalPose":{"coordinates":{"latitude":60,"longitude":24,"altitude":5},"orientation":{"x":0,"y":0,"z":0,"w":1},"velocity":{"x":1,"y":2,"z":3},"enuPositionCovariance":[[9,0,0],[0,9,0],[0,0,16]]},"sensor":{"type":"gyroscope","values":[1,2,3]},"time":12})",
      parameters, true);
  ASSERT_TRUE(r.gnss);
  // With the flag the global pose comes before the sensor, and the sample in the same line is not
  // read.
  EXPECT_FALSE(r.gyroscope);
  EXPECT_EQ(r.gnss->time, 12);
  EXPECT_EQ(r.gnss->coordinates.altitude, 5);
  EXPECT_EQ(r.gnss->orientation->w, 1);
  EXPECT_EQ(r.gnss->velocity->z, 3);
  expectDiagonal(r.gnss->enuPositionCovariance, 9, 9, 16);
  // Just the position covariance is in the line; the one of the velocity falls back to the
  // identity.
  expectDiagonal(r.gnss->velocityCovariance, 1, 1, 1);
}

TEST(JsonlReader, FramesLines) {
  {
    const InputRecord r = readOne(
        R"({"frames":[{"cameraInd":1,"width":640,"height":480,"colorFormat":"gray","features":[{"id":7,"point":[1.5,2.5]}]},{"cameraInd":0,"time":0.99,"cameraParameters":{"focalLengthX":400,"focalLengthY":401,"principalPointX":320,"principalPointY":240},"colorFormat":"rgba","exposureTimeSeconds":0.01,"gain":2,"descriptorPath":"freak1/00000003.bin","missingBitmap":true}],"number":3,"shouldSkip":true,"time":1})");
    EXPECT_EQ(r.frameNumber, 3);
    EXPECT_TRUE(r.shouldSkip);
    ASSERT_TRUE(r.frames);
    ASSERT_EQ(r.frames->size(), 2u);
    // The slots go by `cameraInd`, not by the order of the entries: camera 1 is listed first and
    // still lands in slot 1.
    const InputRecord::Frame &f0 = r.frames->at(0);
    const InputRecord::Frame &f1 = r.frames->at(1);
    // A time in the entry wins over the time of the line. The entry of camera 1 has none and gets
    // 1, as checked below.
    EXPECT_EQ(f0.time, 0.99);
    EXPECT_EQ(f0.focalLengthY, 401);
    EXPECT_EQ(f0.principalPointX, 320);
    // The names become numbers: `gray` is 1 and `rgba` is 2, while an entry without a format keeps
    // 5.
    EXPECT_EQ(f0.colorFormat, 2);
    EXPECT_EQ(*f0.exposureTimeSeconds, 0.01f);
    EXPECT_EQ(*f0.gain, 2.0f);
    EXPECT_EQ(f0.descriptorPath, "freak1/00000003.bin");
    EXPECT_TRUE(f0.missingBitmap);
    EXPECT_EQ(f1.time, 1);
    EXPECT_EQ(f1.colorFormat, 1);
    EXPECT_EQ(f1.width, 640);
    // Without a depth size of its own the entry takes that of the image, 640 by 480.
    EXPECT_EQ(f1.depthWidth, 640);
    EXPECT_EQ(f1.depthHeight, 480);
    ASSERT_EQ(f1.features.size(), 1u);
    EXPECT_EQ(f1.features[0].id, 7);
    EXPECT_EQ(f1.features[0].point.y, 2.5f);
    EXPECT_FALSE(f1.missingBitmap);
  }
  {
    // Only camera 2; the earlier slots are defaults at the line's time.
    const InputRecord r = readOne(
        R"({"frames":[{"cameraInd":2,"depthScale":0.001,"aligned":false,"depthWidth":320,"depthHeight":240,"features":null}],"number":0,"time":2})");
    // The list reaches up to the highest index, so camera 2 alone makes three slots, and an index
    // into the list is a camera number.
    ASSERT_EQ(r.frames->size(), 3u);
    for (int k = 0; k < 2; ++k) {
      const InputRecord::Frame &f = r.frames->at(static_cast<size_t>(k));
      EXPECT_EQ(f.time, 2);
      EXPECT_EQ(f.focalLengthX, -1);
      EXPECT_EQ(f.depthScale, -1);
      EXPECT_EQ(f.colorFormat, 5);
      EXPECT_EQ(f.width, -1);
      EXPECT_TRUE(f.features.empty());
    }
    const InputRecord::Frame &f2 = r.frames->at(2);
    // The entry has no `hasDepth`; a `depthScale` above 0 is enough to tell that there is depth.
    EXPECT_TRUE(f2.hasDepth);
    EXPECT_TRUE(f2.unalignedDepth);
    EXPECT_EQ(f2.depthScale, 0.001);
    EXPECT_EQ(f2.depthWidth, 320);
    // A `null` in place of the feature list is taken as no features and raises no error.
    EXPECT_TRUE(f2.features.empty());
    EXPECT_FALSE(r.shouldSkip);
  }
  // `entry` is a fragment of JSON that is put behind `cameraInd` in a line of one frame; the other
  // fields are what the frame must hold.
  struct DepthCase {
    const char *entry;
    double depthScale;
    bool hasDepth;
    bool unaligned;
  };
  // There is depth when the scale is above 0 and `hasDepth` is not false. So 0.5 with a false flag
  // and a scale of 0 both end as -1, the value for no depth, and 0.5 stays in the other two cases.
  // Without `aligned`, or with it true, the depth counts as aligned.
  for (const DepthCase &c : {DepthCase{R"("hasDepth":false,"depthScale":0.5)", -1, false, false},
                             DepthCase{R"("depthScale":0)", -1, false, false},
                             DepthCase{R"("hasDepth":true,"depthScale":0.5)", 0.5, true, false},
                             DepthCase{R"("depthScale":0.5,"aligned":true)", 0.5, true, false}}) {
    const InputRecord r = readOne(std::string(R"({"frames":[{"cameraInd":0,)") + c.entry +
                                  R"(}],"number":0,"time":2})");
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(r.frames->at(0).depthScale, c.depthScale);
    EXPECT_EQ(r.frames->at(0).hasDepth, c.hasDepth);
    EXPECT_EQ(r.frames->at(0).unalignedDepth, c.unaligned);
  }
  {
    // Two entries of one camera: the later one stays. "focalLength" stands
    // in for missing focal lengths only.
    const InputRecord r = readOne(
        R"({"frames":[{"cameraInd":0,"width":1},{"cameraInd":0,"width":2,"cameraParameters":{"focalLength":500}},{"cameraInd":1,"cameraParameters":{"focalLengthX":300,"focalLengthY":300,"focalLength":500}}],"number":0,"time":2})");
    // Three entries for two cameras give two slots, since a repeated camera does not add one.
    ASSERT_EQ(r.frames->size(), 2u);
    EXPECT_EQ(r.frames->at(0).width, 2);
    EXPECT_EQ(r.frames->at(0).focalLengthX, 500);
    EXPECT_EQ(r.frames->at(0).focalLengthY, 500);
    // `focalLength` fills the two focal lengths and nothing else, so the principal point stays
    // unset.
    EXPECT_EQ(r.frames->at(0).principalPointX, -1);
    EXPECT_EQ(r.frames->at(1).focalLengthX, 300);
  }
  {
    const InputRecord r = readOne(R"({"frames":[],"number":4,"time":2})");
    // An empty array is not the same as a line without frames: the list is there with no entries,
    // and the number is read.
    ASSERT_TRUE(r.frames);
    EXPECT_TRUE(r.frames->empty());
    EXPECT_EQ(r.frameNumber, 4);
  }
}

TEST(JsonlReader, PoseWarnings) {
  // `warning` is the whole log, not a part of it, so a line that warned twice or was also counted
  // as skipped would fail.
  struct Case {
    std::string line;
    std::string warning;
  };
  // A missing or null `x` gives a warning and no pose, whereas a position with `x` but no `y`
  // raises an error, and the same holds for an orientation without `x` against one without `w`.
  // The two keys of a VPS entry exclude each other even when both arrays are empty.
  const std::vector<Case> cases = {
      {R"({"externalPose":{"position":{"y":1}},"time":5})",
       "Quorvex WARN: Invalid position in `externalPose` pose.\n"},
      {R"({"externalPose":{"position":{"x":null,"y":1,"z":1}},"time":5})",
       "Quorvex WARN: Invalid position in `externalPose` pose.\n"},
      {R"({"externalPose":{"position":{"x":1,"y":1,"z":1},"orientation":{"w":1}},"time":5})",
       "Quorvex WARN: Invalid orientation in `externalPose` pose.\n"},
      {R"({"time":8,"vps":{"points":[],"latLonAlt":[],"rays":[]}})",
       "Quorvex WARN: vps entry may not simulatenously contain \"points\" and \"latLonAlt\", this "
       "entry is skipped\n"},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    const InputRecord r = readOne(c.line);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    // After a warning the record comes back without the pose or the matches; a half-read pose must
    // not get through.
    EXPECT_FALSE(r.absolutePose || r.vpsPoints || r.vpsCoordinates);
  }
}

TEST(JsonlReader, ExternalPoseNameAndVpsPoses) {
  CommandLineParameters parameters;
  // The name replaces the default one and does not add to it: the `externalPose` key is no longer
  // read, and `pose` lines named `tracker` are read instead.
  parameters.parameters.odometry.externalPoseName = "tracker";
  EXPECT_FALSE(readOne(R"({"externalPose":{"position":{"x":1,"y":2,"z":3}},"time":5})", parameters)
                   .absolutePose);
  EXPECT_TRUE(
      readOne(R"({"pose":{"name":"tracker","position":{"x":1,"y":2,"z":3}},"time":5})", parameters)
          .absolutePose);

  // Carries a pose but no matches, and no camera index, so the default index has to fill in.
  const std::string vps =
      R"({"time":8,"vps":{"pose":{"position":{"x":1,"y":2,"z":3},"orientationVariance":0.3},"rays":[]}})";
  const std::string external = R"({"externalPose":{"position":{"x":1,"y":2,"z":3}},"time":9})";
  const std::string named =
      R"({"pose":{"name":"externalPose","position":{"x":1,"y":2,"z":3}},"time":9})";
  // Back to the defaults, so that the name `tracker` from above does not keep the external poses
  // out below.
  parameters = CommandLineParameters();
  parameters.parameters.odometry.vpsDefaultCameraIndex = 3;
  for (const bool useVps : {false, true}) {
    parameters.parameters.odometry.useVps = useVps;
    // Written without a header, so the first record read is the VPS line; the two spellings of an
    // external pose follow.
    const std::string folder =
        replay_test::writeDataLog(vps + "\n" + external + "\n" + named + "\n");
    auto input = replay_test::reader(folder, parameters);
    InputRecord r;
    ASSERT_TRUE(input->next(r));
    EXPECT_EQ(r.vpsCameraIndex, 3);
    // The camera index is read either way, but the pose of the VPS entry is taken just when
    // `useVps` is set.
    EXPECT_EQ(r.absolutePose.has_value(), useVps);
    if (useVps) {
      EXPECT_EQ(r.absolutePose->orientationVariance, 0.3);
      EXPECT_EQ(r.absolutePose->pose.time, 8);
    }
    // Once a VPS pose was read, external poses are no longer read.
    ASSERT_TRUE(input->next(r));
    // Without `useVps` no VPS pose was read, so the external poses pass as usual.
    EXPECT_EQ(r.absolutePose.has_value(), !useVps);
    ASSERT_TRUE(input->next(r));
    EXPECT_EQ(r.absolutePose.has_value(), !useVps);
    // Nor after a restart.
    input->restart();
    // The VPS line comes first again; the external pose checked is the one of the second line.
    ASSERT_TRUE(input->next(r));
    ASSERT_TRUE(input->next(r));
    EXPECT_EQ(r.absolutePose.has_value(), !useVps);
  }
}

// Every malformed line is the library's error (a RuntimeError in Python, not
// the IndexError a too short array gave) naming the line and what is wrong.
TEST(JsonlReader, MalformedLinesRaiseNamingTheKey) {
  struct Case {
    std::string line;
    std::string error;  // a part of the message
  };
  // Integers must fit 32 bits: 4294967296 is 2 to the power of 32 and is refused as a type, while
  // 7 is a valid integer outside the camera range of 0 to 4. Fields kept as float refuse what a
  // double can hold but a float cannot: 1e39 lies above the float limit of about 3.4e38. An array
  // that is too short is an error that names its key and its length.
  const std::vector<Case> cases = {
      // Missing or wrongly typed fields.
      {R"({"frames":[],"time":1})", "key `number` is missing."},
      {R"({"frames":[{"width":5}],"number":1,"time":1})", "key `cameraInd` is missing"},
      {R"({"frames":{"cameraInd":0},"number":1,"time":1})", "key `frames`: type must be array"},
      {R"({"frames":[{"cameraInd":0,"hasDepth":"yes"}],"number":1,"time":1})", "key `hasDepth`"},
      {R"({"frames":[{"cameraInd":0}],"number":1.5,"time":1})", "key `number`"},
      {R"({"frames":[{"cameraInd":0,"colorFormat":"bgr"}],"number":1,"time":1})",
       "Unsupported recorder color format bgr"},
      {R"({"frames":[{"cameraInd":0}],"number":1,"shouldSkip":1,"time":1})", "key `shouldSkip`"},
      {R"({"sensor":{"type":"gyroscope","values":[1,"2",3]},"time":1})",
       "key `values`: type must be number, but is string."},
      {R"({"sensor":{"type":5,"values":[1,2,3]},"time":1})", "key `type`: type must be string"},
      {R"({"sensor":{"type":"gyroscope","values":{}},"time":1})", "key `values`"},
      {R"({"sensor":{"type":"gyroscope"},"time":1})", "key `values` is missing"},
      {R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":"1"})",
       "key `time`: type must be number, but is string"},
      {R"({"barometer":{"temperatureKelvins":3},"time":1})",
       "key `pressureHectopascals` is missing"},
      {R"({"gps":{"longitude":1,"altitude":1},"time":1})", "key `latitude` is missing"},
      {R"({"gps":{"latitude":null,"longitude":1,"altitude":1},"time":1})",
       "key `latitude`: type must be number, but is null"},
      {R"({"gps":{"latitude":1,"longitude":1,"altitude":1,"enuPositionCovariance":[[1]]},"time":1})",
       "Expected 3 rows in matrix `enuPositionCovariance`, got 1."},
      {R"({"pose":{"latitude":1,"longitude":1,"altitude":1},"time":1})", "key `name` is missing"},
      {R"({"pose":{"position":{"x":1,"y":2,"z":3}},"time":1})", "key `name` is missing"},
      {R"({"externalPose":{"position":{"x":1,"z":3}},"time":1})", "key `y` is missing"},
      {R"({"externalPose":{"position":{"x":1,"y":2,"z":3},"orientation":{"x":0,"y":0,"z":0}},"time":1})",
       "key `w` is missing"},
      {R"({"time":1,"trigger":{"tag":"a"}})", "key `tag`"},
      {R"({"time":1,"vps":{"points":[[1,2,3]]}})", "key `rays` is missing"},
      {R"({"externalVelocity":{"velocityCovariance":[]},"time":1})", "key `velocity` is missing"},
      {R"({"time":1,"worldMagneticField":{}})", "key `vector` is missing"},
      {R"({"lidar":{"dataFile":"a.bin"},"time":1})", "key `model` is missing"},
      {R"({"lidar":{"model":"Livox MID-70","dataFile":7},"time":1})", "key `dataFile`"},
      // Arrays too short.
      {R"({"frames":[{"cameraInd":0,"features":[{"id":1,"point":[1]}]}],"number":1,"time":1})",
       "key `point` has 1 elements, element 1 was asked for."},
      {R"({"sensor":{"type":"gyroscope","values":[1,2]},"time":1})",
       "key `values`: an array of three numbers, but it has 2."},
      {R"({"sensor":{"type":"altitude","values":[]},"time":1})",
       "key `values` has 0 elements, element 0 was asked for."},
      {R"({"time":1,"vps":{"points":[[1,2,3],[4,5,6]],"rays":[[1,2,3],[1,2,3]],"variances":[1]}})",
       "key `variances` has 1 elements, element 1 was asked for."},
      {R"({"time":1,"vps":{"points":[[1,2]],"rays":[[1,2,3]]}})",
       "key `points`: an array of three numbers, but it has 2."},
      {R"({"time":1,"worldMagneticField":{"vector":[]}})",
       "key `vector`: an array of three numbers, but it has 0."},
      // Numbers out of range, huge indexes.
      {R"({"frames":[{"cameraInd":7}],"number":1,"time":1})",
       "key `cameraInd`: 7 is outside 0 to 4."},
      {R"({"frames":[{"cameraInd":-1}],"number":1,"time":1})",
       "key `cameraInd`: -1 is outside 0 to 4."},
      {R"({"frames":[{"cameraInd":4294967296}],"number":1,"time":1})",
       "key `cameraInd`: type must be a 32-bit integer"},
      {R"({"frames":[{"cameraInd":0}],"number":1e12,"time":1})", "key `number`"},
      {R"({"frames":[{"cameraInd":0}],"number":18446744073709551615,"time":1})", "key `number`"},
      {R"({"frames":[{"cameraInd":0,"features":[{"id":1e20,"point":[1,2]}]}],"number":1,"time":1})",
       "key `id`: type must be a 32-bit integer"},
      {R"({"frames":[{"cameraInd":0,"features":[{"id":1,"point":[1e39,2]}]}],"number":1,"time":1})",
       "key `point`: 1e+39 is outside the range of a float."},
      {R"({"sensor":{"type":"heading","values":[-1e300]},"time":1})",
       "key `values`: -1e+300 is outside the range of a float."},
      {R"({"frames":[{"cameraInd":0,"gain":1e40}],"number":1,"time":1})",
       "key `gain`: 1e+40 is outside the range of a float."},
      {R"({"time":1,"vps":{"cameraInd":1e10,"points":[[1,2,3]],"rays":[[1,2,3]]}})",
       "key `cameraInd`: type must be a 32-bit integer"},
      // Wrong nesting.
      {R"({"frames":[[{"cameraInd":0}]],"number":1,"time":1})",
       "key `cameraInd`: type must be an object holding it, but is array."},
      {R"({"sensor":[{"type":"gyroscope","values":[1,2,3]}],"time":1})",
       "key `type`: type must be an object holding it, but is array."},
      {R"({"frames":[{"cameraInd":0,"cameraParameters":[300]}],"number":1,"time":1})",
       "key `cameraParameters`: type must be object"},
      {R"({"time":1,"vps":{"points":[1,2,3],"rays":[[1,2,3]]}})", "key `points`"},
      {R"({"gps":5,"time":1})", "key `latitude`"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    const CommandLineParameters parameters;
    // A good line after the bad one shows that the error used up the bad line and nothing more.
    const std::string next = R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":2})";
    auto input =
        replay_test::reader(replay_test::writeDataLog(c.line + "\n" + next + "\n"), parameters);
    InputRecord record;
    try {
      // Must not return. The failure is added without leaving the function, so the remaining cases
      // still run.
      input->next(record);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
      // Any other exception type goes to the second handler: this one is reached by the library's
      // runtime errors, whose text begins with the file and the line.
      EXPECT_THAT(e.what(), testing::StartsWith("Quorvex error: Malformed data.jsonl line 1: "));
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    } catch (const std::exception &e) {
      ADD_FAILURE() << "not the library's error: " << e.what();
    }
    // The following line reads normally.
    ASSERT_TRUE(input->next(record));
    EXPECT_TRUE(record.gyroscope);
  }
}

TEST(JsonlReader, BlankAndCrlfLines) {
  // Five lines: the header, a sample with a carriage return, an empty line, a trigger with a
  // carriage return and a line of blanks. The carriage return before the line feed must not
  // disturb the parser.
  const std::string text = std::string(HEADER) +
                           "{\"sensor\":{\"type\":\"gyroscope\",\"values\":[1,2,3]},\"time\":1}\r\n"
                           "\n"
                           "{\"time\":3,\"trigger\":{\"tag\":1}}\r\n"
                           "  \t\n";
  const CommandLineParameters parameters;
  auto input = replay_test::reader(replay_test::writeDataLog(text), parameters);
  std::vector<InputRecord> records;
  testing::internal::CaptureStderr();
  // One record is reused for all calls, so the empty record at index 2 also shows that next()
  // clears what the sample before it left behind.
  for (InputRecord r; input->next(r);) records.push_back(r);
  const std::string log = testing::internal::GetCapturedStderr();
  // Blank lines give a record as well, an empty one, so records and lines stay in step.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_TRUE(records[1].gyroscope);
  EXPECT_EQ(records[1].time, 1);
  EXPECT_TRUE(replay_test::isEmpty(records[2]));
  EXPECT_EQ(records[3].triggerTag, 1);
  // Blank lines are counted in one line (a file of them gave thousands).
  const std::string path = input->getPath();
  EXPECT_EQ(log, "Quorvex WARN: " + path + ": 2 blank lines, the first line 3; skipped.\n");
  // Asked for after the input ended, when both lines have been counted. The wording differs from
  // that of the log.
  EXPECT_THAT(input->skippedLines(), HasSubstr("2 lines that are blank (the first: line 3)"));
}

// A line that is not JSON before the last one is a damaged file, not a
// recording cut short: the library's error names the line, where it stops
// being JSON and the file (before, a warning, and the replay went on as if
// the line had not been there). The lines before it are read, and so is the
// next one when the caller goes on.
TEST(JsonlReader, ALineThatIsNotJsonBeforeTheLastIsAnError) {
  // Has no line feed, so that each case can put it where it needs it.
  const std::string gyroscope =
      "{\"sensor\":{\"type\":\"gyroscope\",\"values\":[1,2,3]},\"time\":1}";
  struct Case {
    const char *name;
    std::string line;
    // What follows the line.
    std::string after;
    std::string error;  // after "line 3: "
  };
  // The column is where parsing stops. `{"time":2,"sensor":` has 19 characters, so the end is met
  // at column 20, and `{"time":2,` with its 10 characters gives column 11. In `not json` the
  // second letter already rules out the literal `null`, hence column 2.
  const std::vector<Case> cases = {
      {"a line broken off, then more", "{\"time\":2,\"sensor\":", gyroscope + "\n",
       "not JSON (column 20: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal): `{\"time\":2,\"sensor\":`"},
      {"a number beyond a double",
       "{\"sensor\":{\"type\":\"accelerometer\",\"values\":[1,2,3]},\"time\":1e999}",
       gyroscope + "\n",
       "not JSON ([json.exception.out_of_range.406] number overflow parsing '1e999'): "},
      {"text", "not json", gyroscope + "\n", "not JSON (column 2: "},
      // Blank lines after it: the line did not end the file.
      {"a line broken off, then blank lines", "{\"time\":2,", "\n\n", "not JSON (column 11: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const CommandLineParameters parameters;
    auto input = replay_test::reader(
        replay_test::writeDataLog(std::string(HEADER) + gyroscope + "\n" + c.line + "\n" + c.after),
        parameters);
    // Kept as a copy, since the message is compared with it after the reader has thrown.
    const std::string path = input->getPath();
    InputRecord record;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(input->next(record));
    ASSERT_TRUE(input->next(record));
    EXPECT_TRUE(record.gyroscope);
    try {
      input->next(record);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
      // The start and the end of the message are checked apart, since the quoted line stands
      // between them.
      EXPECT_THAT(e.what(),
                  testing::StartsWith("Quorvex error: Malformed data.jsonl line 3: " + c.error));
      EXPECT_THAT(e.what(), testing::EndsWith("; only the last line of " + path +
                                              " may break off, where a recording was cut short."));
    } catch (const std::exception &e) {
      ADD_FAILURE() << "not the library's error: " << e.what();
    }
    // The reader can be used after the error and goes on behind the damaged line. In the case of
    // the blank lines this is an empty record.
    ASSERT_TRUE(input->next(record));
    EXPECT_EQ(record.line, 4u);
    input.reset();
    // The damaged line was reported by the error and must not be said again as a warning. Other
    // text is allowed, because the case with blank lines has those counted.
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::Not(HasSubstr("not JSON")));
  }
}

// A recording cut short leaves a last line that breaks off: it is said so,
// with its line, and the lines before it are read.
TEST(JsonlReader, ALastLineThatBreaksOffIsSaidToBeCutShort) {
  // A line feed after the broken part makes no difference: nothing follows it, so the line is
  // still the last.
  for (const std::string end : {"", "\n"}) {
    const CommandLineParameters parameters;
    auto input = replay_test::reader(
        replay_test::writeDataLog(std::string(HEADER) +
                                  "{\"sensor\":{\"type\":\"gyroscope\",\"values\":[1,2,3]},"
                                  "\"time\":1}\n{\"time\":2,\"sensor\":{\"type\":\"gyr" +
                                  end),
        parameters);
    testing::internal::CaptureStderr();
    size_t records = 0;
    for (InputRecord r; input->next(r);) ++records;
    // The header, the sample and the broken line, which gives an empty record and not an error.
    EXPECT_EQ(records, 3u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quorvex WARN: " + input->getPath() +
                  " line 3, the last, breaks off (`{\"time\":2,\"sensor\":{\"type\":\"gyr`): "
                  "the recording was cut short; the line is skipped.\n");
  }
}

// Inertial samples out of time order and an empty log are reported with the
// file (and the line); the records are read all the same.
TEST(JsonlReader, ImuGoingBackAndAnEmptyLogAreReported) {
  // std::to_string writes six decimals, so 1.5 stands in the file as 1.500000. The warning prints
  // the parsed value in its short form.
  auto imu = [](const char *type, double time) {
    return std::string(R"({"sensor":{"type":")") + type + R"(","values":[1,2,3]},"time":)" +
           std::to_string(time) + "}\n";
  };
  struct Case {
    const char *name;
    std::string text;
    // How many records must come out; a sample out of order is counted like any other.
    size_t records;
    std::string warning;  // after the data path
  };
  const Case cases[] = {
      {"in order", imu("gyroscope", 1) + imu("accelerometer", 1) + imu("gyroscope", 1.005), 3, ""},
      // Equal times are duplicates, not reversals.
      {"repeated time", imu("gyroscope", 1) + imu("gyroscope", 1), 2, ""},
      // Each sensor against its own previous sample; reported once.
      {"going back",
       imu("gyroscope", 2) + imu("accelerometer", 1) + imu("gyroscope", 1.5) +
           imu("accelerometer", 0.5),
       4,
       " line 3: gyroscope time 1.5 s goes back from 2 s; the VIO drops or misplaces samples out "
       "of time order (reported once).\n"},
      // Far back: in a short form, not 309 digits.
      {"going far back",
       imu("accelerometer", 1) +
           R"({"sensor":{"type":"accelerometer","values":[1,2,3]},"time":-1e308})" + "\n",
       2,
       " line 2: accelerometer time -1e+308 s goes back from 1 s; the VIO drops or misplaces "
       "samples out of time order (reported once).\n"},
      {"empty", "", 0, " is empty: there is nothing to replay.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const CommandLineParameters parameters;
    const std::string folder = replay_test::writeDataLog(c.text);
    auto input = replay_test::reader(folder, parameters);
    testing::internal::CaptureStderr();
    size_t records = 0;
    for (InputRecord r; input->next(r);) ++records;
    // The reader reports and does not sort or drop, so the count is that of the lines.
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.warning.empty() ? "" : "Quorvex WARN: " + folder + "/data.jsonl" + c.warning);
  }
}

TEST(JsonlReader, RestartReopensAndTheFolderIsDescribed) {
  const CommandLineParameters parameters;
  const std::string folder =
      replay_test::writeDataLog(std::string(HEADER) + R"({"time":3,"trigger":{"tag":1}})" + "\n");
  auto input = replay_test::reader(folder, parameters);
  EXPECT_EQ(input->getPath(), folder + "/data.jsonl");
  // The folder holds just the data log, so there is no video.
  EXPECT_EQ(input->videoInputCount(), 0);
  bool isFrameFolder = true;
  // An index without a video gives an empty path, not an error.
  EXPECT_EQ(input->videoInputPath(0, isFrameFolder), "");
  // The first restart comes after the end was reached, and the second pass must then give the same
  // records as the first.
  for (int pass = 0; pass < 2; ++pass) {
    InputRecord r;
    ASSERT_TRUE(input->next(r));
    ASSERT_TRUE(input->next(r));
    EXPECT_EQ(r.triggerTag, 1);
    EXPECT_FALSE(input->next(r));
    input->restart();
  }
  // The file is opened when the reader is made, so the error comes before any call of next().
  EXPECT_THAT(quorvex_test::errorOf([&] { replay_test::reader(folder + "/missing", parameters); }),
              HasSubstr("Quorvex error: Could not open " + folder + "/missing/data.jsonl."));
}

TEST(JsonlReader, VideoInputsAreCountedUpToTheFirstGap) {
  const CommandLineParameters parameters;
  const std::string folder = replay_test::writeDataLog(HEADER);
  // Index 0 is `data`, index 1 is `data2`. There is no third name, so the count stops at 2 and
  // `data4.mkv` is not found.
  for (const char *name : {"data.mkv", "data2.mp4", "data4.mkv"}) {
    // One byte is no video: counting goes by the names and does not open the files as videos.
    replay_test::writeBytes(folder + "/" + name, "x");
  }
  auto input = replay_test::reader(folder, parameters);
  EXPECT_EQ(input->videoInputCount(), 2);
  // Set to true so that the check below can tell that the call wrote false.
  bool isFrameFolder = true;
  EXPECT_EQ(input->videoInputPath(1, isFrameFolder), folder + "/data2.mp4");
  EXPECT_FALSE(isFrameFolder);
}

TEST(JsonlReader, ScanFramesEstimatesTheFrameRate) {
  struct Case {
    const char *name;
    std::string text;
    // What scanFrames() must return; when it is false, `fps` must come back as -1.
    bool result;
    double fps;
    std::string warning;
  };
  // Writes one frames line per number with the time number * dt, each followed by `extra`, so that
  // lines of other kinds can be mixed in.
  auto frames = [](int from, int to, double dt, const std::string &extra = "") {
    std::string text;
    for (int n = from; n <= to; ++n) {
      text += "{\"frames\":[],\"number\":" + std::to_string(n) +
              ",\"time\":" + std::to_string(n * dt) + "}\n" + extra;
    }
    return text;
  };
  // The word stands in a value, not in a key, so a scan that looked for the text alone would take
  // this for a frames line.
  const std::string note = R"({"note":"frames of the camera","time":1})"
                           "\n";
  // The rate is the inverse of the time between frames: 0.1 s gives 10, 0.05 s gives 20 and 0.04 s
  // gives 25. Three frames lines are enough and two are not. A line that does not parse is passed
  // over here, and numbers that go down give no rate. Just a file without any frames line is worth
  // a warning.
  const std::vector<Case> cases = {
      {"0 to 30 at 10 Hz", std::string(HEADER) + frames(0, 30, 0.1, note), true, 10, ""},
      {"the text frames elsewhere is no frames line",
       std::string(HEADER) + note + note + frames(0, 2, 0.05), true, 20, ""},
      {"unparsable second line",
       frames(0, 0, 0.1) +
           R"({"frames":[],"number":1,"time":0.1,"bad":nope})"
           "\n" +
           frames(1, 20, 0.04),
       true, 25, ""},
      {"two frames lines", frames(0, 1, 0.1), false, -1, ""},
      {"no frames", std::string(HEADER) + note, false, -1,
       "Quorvex WARN: No frame data found in data.jsonl.\n"},
      {"numbers going down",
       frames(0, 1, 0.1) + R"({"frames":[],"number":0,"time":5})"
                           "\n",
       false, -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const CommandLineParameters parameters;
    auto input = replay_test::reader(replay_test::writeDataLog(c.text), parameters);
    // Starts at a value no case expects, so each case shows that the scan wrote its result.
    double fps = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(input->scanFrames(fps), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    EXPECT_EQ(fps, c.fps);
    // The scan leaves the reading position alone.
    InputRecord r;
    // Holds for a scan that fails as well, since each file has at least one line left to read.
    EXPECT_TRUE(input->next(r));
  }
  const CommandLineParameters parameters;
  // The frames line without a number is the second of four. It parses as JSON, so it is not passed
  // over like broken text but raises an error.
  auto input = replay_test::reader(replay_test::writeDataLog(frames(0, 0, 0.1) +
                                                             R"({"frames":[],"time":1})"
                                                             "\n" +
                                                             frames(2, 3, 0.1)),
                                   parameters);
  double fps = 0;
  EXPECT_THAT(quorvex_test::errorOf([&] { input->scanFrames(fps); }),
              HasSubstr("Malformed data.jsonl line 2: key `number` is missing."));
  // The same with the time missing. The scan raises here, while next() answers a sensor line
  // without a time with an empty record.
  input = replay_test::reader(replay_test::writeDataLog(frames(0, 0, 0.1) +
                                                        R"({"frames":[],"number":1})"
                                                        "\n" +
                                                        frames(2, 3, 0.1)),
                              parameters);
  EXPECT_THAT(quorvex_test::errorOf([&] { input->scanFrames(fps); }),
              HasSubstr("Malformed data.jsonl line 2: key `time` is missing."));
}

// Lines the reader skips without a word before: sensor lines of a type it
// does not know and lines that are JSON but no record. One warning per kind
// (per sensor type) with its count and first line when the input ends, not
// one per line; the same count for the no-output cause (skippedLines).
TEST(JsonlReader, SkippedKindsAreSaidOnceEachWithCountAndFirstLine) {
  // Three values are given for any type, so a line is skipped for its type and not for its
  // content.
  const auto sensor = [](const char *type, int time) {
    return "{\"sensor\":{\"type\":\"" + std::string(type) +
           "\",\"values\":[1,2,3]},\"time\":" + std::to_string(time) + "}\n";
  };
  // The same skipped lines are worded twice: `warnings` are the lines of the log, and `skipped` is
  // the one text that joins the kinds with semicolons.
  struct Case {
    const char *name;
    std::string text;                   // after the header
    std::vector<std::string> warnings;  // after "Quorvex WARN: <path>: "
    std::string skipped;                // skippedLines() after "data.jsonl skipped "
  };
  const Case cases[] = {
      {"an unknown sensor type",
       sensor("gyrometer", 1) + sensor("accelerometer", 1) + sensor("gyrometer", 2),
       {"2 lines of sensor type `gyrometer`, which the replay does not know, the first line 2; "
        "skipped."},
       "2 lines of sensor type `gyrometer`, which the replay does not know (the first: line 2)"},
      {"two unknown types",
       sensor("gyro", 1) + sensor("rotation", 2) + sensor("gyro", 3),
       {"2 lines of sensor type `gyro`, which the replay does not know, the first line 2; "
        "skipped.",
        "1 line of sensor type `rotation`, which the replay does not know, the first line 3; "
        "skipped."},
       "2 lines of sensor type `gyro`, which the replay does not know (the first: line 2); 1 "
       "line of sensor type `rotation`, which the replay does not know (the first: line 3)"},
      // Records whose key names no kind (a misspelt groundTruth), and records
      // of nothing but a time: before, dropped without a word.
      {"unknown record kinds",
       "{\"groundtruth\":{\"position\":{\"x\":1}},\"time\":1}\n" + sensor("gyroscope", 1) +
           "{\"time\":2}\n{\"groundtruth\":{},\"time\":3}\n{\"a\":1,\"b\":2,\"time\":4}\n",
       {"1 line that holds nothing but `time`, the first line 4; skipped.",
        "1 line of kind `a`, `b`, which the replay does not know, the first line 6; skipped.",
        "2 lines of kind `groundtruth`, which the replay does not know, the first line 2; "
        "skipped."},
       "1 line that holds nothing but `time` (the first: line 4); 1 line of kind `a`, `b`, which "
       "the replay does not know (the first: line 6); 2 lines of kind `groundtruth`, which the "
       "replay does not know (the first: line 2)"},
      {"JSON but no record",
       "{}\n[1,2,3]\n42\n\"text\"\n{\"values\":[1]}\n",
       {"5 lines are JSON but no record (neither `time` nor `version`), the first line 2 (`{}`); "
        "skipped."},
       "5 lines that are JSON but no record (the first: line 2)"},
      {"records only", sensor("gyroscope", 1), {}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const CommandLineParameters parameters;
    const std::string folder = replay_test::writeDataLog(std::string(HEADER) + c.text);
    auto input = replay_test::reader(folder, parameters);
    // Stays open over both passes and the end of the reader, so a repeated warning would show in
    // the log.
    testing::internal::CaptureStderr();
    size_t records = 0;
    for (InputRecord r; input->next(r);) ++records;
    // Said once, at the first end: not again at the next end or when the
    // reader goes.
    input->restart();
    // The second pass meets the same skipped lines again; its records do not matter, just its
    // silence.
    for (InputRecord r; input->next(r);) {
    }
    input.reset();
    const std::string log = testing::internal::GetCapturedStderr();
    std::string expected;
    // Without expected warnings the text stays empty, which is what "records only" needs.
    for (const std::string &warning : c.warnings) {
      expected += "Quorvex WARN: " + folder + "/data.jsonl: " + warning + "\n";
    }
    EXPECT_EQ(log, expected);
    // Every line still gives its record.
    EXPECT_EQ(records, static_cast<size_t>(std::count(c.text.begin(), c.text.end(), '\n')) + 1);
    // The first reader is gone, so a new one reads the file once to fill the counts that
    // skippedLines() reports.
    input = replay_test::reader(folder, parameters);
    // The warnings were checked above; here they are just kept out of the test output.
    testing::internal::CaptureStderr();
    for (InputRecord r; input->next(r);) {
    }
    testing::internal::GetCapturedStderr();
    // A file without skipped lines gives an empty text, without the opening words.
    EXPECT_EQ(input->skippedLines(), c.skipped.empty() ? "" : "data.jsonl skipped " + c.skipped);
  }
}

// A data.jsonl that is no file is refused naming it: a folder was "empty",
// and a named pipe would wait for a writer for good.
TEST(JsonlReader, ADataLogThatIsNoFileIsRefused) {
  const CommandLineParameters parameters;
  // Both kinds of path exist under the right name, so a check that the path exists would let them
  // through.
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "named pipe" : "folder");
    const std::string folder = quorvex_test::makeTempDir("quorvex-replay");
    const std::string path = folder + "/data.jsonl";
    // The pipe is held open for writing too: a reader that opened it would
    // not wait for good, and the test fails instead of hanging.
    int held = -1;
    if (pipe) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      // Linux opens a pipe for reading and writing at once, without waiting for another process at
      // the other end.
      held = open(path.c_str(), O_RDWR);
      ASSERT_GE(held, 0);
    } else {
      std::filesystem::create_directory(path);
    }
    // The refusal must come when the reader is made, before any line is asked for.
    const std::string error =
        quorvex_test::errorOf([&] { replay_test::reader(folder, parameters); });
    // Closed before the comparison; for the folder nothing was opened and `held` is still -1.
    if (held >= 0) close(held);
    // The message tells the two cases apart, so whoever reads it knows what stands in place of the
    // file.
    EXPECT_EQ(error,
              "Quorvex error: " + path +
                  (pipe ? " is not a regular file (a named pipe, a device or a socket): a "
                          "recording's data.jsonl is the file of its samples."
                        : " is a folder, not a file: a recording's data.jsonl is the file of its "
                          "samples."));
  }
}
