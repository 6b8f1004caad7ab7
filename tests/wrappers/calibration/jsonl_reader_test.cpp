/*
 * Checks how JsonlReader turns the lines of a data.jsonl file into callback calls, and how it
 * fails on lines it cannot use. A Recorder installs callbacks that write each delivery as text, so
 * a whole read can be compared with a plain list of strings, order included. The table tests write
 * each case to a file of its own, read it with a new reader and compare the events; the failure
 * table also compares the exception and the text on stderr. The last test covers paths that cannot
 * be read, an empty file and a callback that throws.
 */
#include "quorvex/calibration/dataset_io_jsonl.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/test_support.hpp"

namespace jsonl_reader_test {

namespace {

using quorvex::calibration::JsonlReader;
using testing::HasSubstr;

// Every delivery as one line of text, in delivery order.
struct Recorder {
  // Shared by all the callbacks, which is what makes the order between samples, frames and poses
  // visible.
  std::vector<std::string> events;

  // The default stream format drops trailing zeros and keeps six significant digits: 3e-3 becomes
  // "0.003" and 1.0 becomes "1".
  static std::string number(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
  }

  // The callbacks hold a pointer to this recorder, so it must outlive every read made with the
  // reader. With `frames` or `poses` false the callback stays unset, a state the reader treats in
  // its own way: a frames line without a frames callback is dropped along with its poses.
  void install(JsonlReader &reader, bool frames, bool poses) {
    reader.gyroscopeCallback = [this](double t, double x, double y, double z) {
      events.push_back("G " + number(t) + " " + number(x) + " " + number(y) + " " + number(z));
    };
    reader.accelerometerCallback = [this](double t, double x, double y, double z) {
      events.push_back("A " + number(t) + " " + number(x) + " " + number(y) + " " + number(z));
    };
    if (frames) {
      reader.framesCallback = [this](std::vector<JsonlReader::FrameParameters> list) {
        // One delivery covers all cameras of a line and becomes one event, with a bracket per
        // camera. A value of -1 in the expected text marks a number or camera parameter that the
        // line did not give.
        std::string text = "F";
        for (const auto &f : list) {
          text += " [" + number(f.time) + " c" + std::to_string(f.cameraInd) + " " +
                  number(f.focalLengthX) + " " + number(f.focalLengthY) + " " +
                  number(f.principalPointX) + " " + number(f.principalPointY) + " n" +
                  std::to_string(f.number) + (f.hasBitmap ? " bitmap" : " missing") + "]";
        }
        events.push_back(text);
      };
    }
    if (poses) {
      reader.poseCallback = [this](JsonlReader::Pose p) {
        // The orientation comes as w, x, y, z: w = 2 in GT prints as "q2,0,0,0".
        events.push_back("P " + number(p.time) + " q" + number(p.orientation[0]) + "," +
                         number(p.orientation[1]) + "," + number(p.orientation[2]) + "," +
                         number(p.orientation[3]) + " p" + number(p.position[0]) + "," +
                         number(p.position[1]) + "," + number(p.position[2]));
      };
    }
  }
};

std::string writeFile(const std::string &content) {
  // The counter gives each file its own name, whatever folder it lands in.
  static int counter = 0;
  const std::string path =
      quorvex_test::makeTempDir() + "/data" + std::to_string(counter++) + ".jsonl";
  // Binary mode keeps the CRLF of one case as written. The unnamed stream is closed at the end of
  // this statement, so the file is complete when its path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// A bare member without outer braces, to be spliced into a line. Its quaternion has length 2 and
// is expected back as 2, which shows that the reader does not normalise.
const char *const GT =
    R"("groundTruth":{"position":{"x":1,"y":2,"z":3},"orientation":{"w":2,"x":0,"y":0,"z":0}})";

TEST(CalibrationJsonlReader, Deliveries) {
  struct Case {
    const char *name;
    std::string content;
    std::vector<std::string> expected;
    // Empty means no filter. With a name, a "pose" entry must carry exactly that name, while
    // "groundTruth" is delivered regardless.
    std::string poseName = "";
    bool frames = true;
    bool poses = true;
  };
  // Two cases need tracing. Frames listed as cameras 1, 0, 0 come out as 0, 1, and the first entry
  // for camera 0 wins, so the focal length 9 of the second is lost. "focalLength" replaces both
  // lengths as soon as one is missing or null: X = 400 with Y null and 500 as the fallback gives
  // 500 500, whereas 400 and 410 given together are kept.
  const Case cases[] = {
      {"ignored lines",
       "[1,2]\n\"text\"\n{\"sensor\":{\"type\":\"gyroscope\",\"values\":[1,2,3]}}\n"
       "{\"time\":1,\"sensor\":{\"type\":\"magnetometer\",\"values\":[1,2,3]}}\n"
       "{\"time\":1,\"sensor\":{\"values\":[1,2,3]}}\n{\"time\":2}\n",
       {}},
      {"samples, values as written, extra elements ignored, CRLF",
       "{\"time\":0.5,\"sensor\":{\"type\":\"gyroscope\",\"values\":[0.1,-2,3e-3,9]}}\r\n"
       "{\"time\":1,\"sensor\":{\"type\":\"accelerometer\",\"values\":[9.81,0,-1]}}",
       {"G 0.5 0.1 -2 0.003", "A 1 9.81 0 -1"}},
      {"sensor line is not a frames line",
       "{\"time\":1,\"sensor\":{\"type\":\"gyroscope\",\"values\":[1,2,3]},"
       "\"frames\":[{\"cameraInd\":0}]," +
           std::string(GT) + "}\n",
       {"G 1 1 2 3", "P 1 q2,0,0,0 p1,2,3"}},
      {"camera order, first duplicate wins",
       R"({"time":3,"number":7,"frames":[{"cameraInd":1,"cameraParameters":{"focalLengthX":300,"focalLengthY":310,"principalPointX":1,"principalPointY":2}},{"cameraInd":0,"missingBitmap":true},{"cameraInd":0,"cameraParameters":{"focalLength":9}}]})"
       "\n",
       {"F [3 c0 -1 -1 -1 -1 n7 missing] [3 c1 300 310 1 2 n7 bitmap]"}},
      {"focal-length fallback, no number, missingBitmap false",
       R"({"time":4,"frames":[{"cameraInd":0,"cameraParameters":{"focalLength":500}},{"cameraInd":1,"missingBitmap":false,"cameraParameters":{"focalLengthX":400,"focalLength":500,"focalLengthY":null}},{"cameraInd":2,"cameraParameters":{"focalLengthX":400,"focalLengthY":410,"focalLength":500}},{"cameraInd":3,"cameraParameters":null,"missingBitmap":null}]})"
       "\n",
       {"F [4 c0 500 500 -1 -1 n-1 bitmap] [4 c1 500 500 -1 -1 n-1 bitmap] "
        "[4 c2 400 410 -1 -1 n-1 bitmap] [4 c3 -1 -1 -1 -1 n-1 bitmap]"}},
      {"integers: fractions cut, booleans",
       R"({"time":5,"number":12.9,"frames":[{"cameraInd":false}]})"
       "\n"
       R"({"time":6,"number":-3.7,"frames":[{"cameraInd":0.8}]})"
       "\n",
       {"F [5 c0 -1 -1 -1 -1 n12 bitmap]", "F [6 c0 -1 -1 -1 -1 n-3 bitmap]"}},
      {"empty frames list calls nothing, its poses still come",
       "{\"time\":5,\"frames\":[]," + std::string(GT) + "}\n",
       {"P 5 q2,0,0,0 p1,2,3"}},
      {"frames without a frames callback drop the whole line",
       "{\"time\":5,\"frames\":[{\"cameraInd\":0}]," + std::string(GT) + "}\n{\"time\":6," + GT +
           "}\n",
       {"P 6 q2,0,0,0 p1,2,3"},
       "",
       false},
      {"pose-name filter",
       R"({"time":7,"pose":{"name":"other","position":{"x":0,"y":0,"z":0},"orientation":{"w":1,"x":0,"y":0,"z":0}},)" +
           std::string(GT) +
           "}\n"
           R"({"time":8,"pose":{"position":{"x":0,"y":0,"z":0},"orientation":{"w":1,"x":0,"y":0,"z":0}}})"
           "\n"
           R"({"time":9,"pose":{"name":"tracker","position":{"x":4,"y":5,"z":6},"orientation":{"w":0.5,"x":0.5,"y":0.5,"z":0.5}}})"
           "\n",
       {"P 7 q2,0,0,0 p1,2,3", "P 9 q0.5,0.5,0.5,0.5 p4,5,6"},
       "tracker"},
      {"no filter: both poses, groundTruth first; incomplete entries skipped",
       R"({"time":7,"pose":{"name":"x","position":{"x":0,"y":0,"z":0},"orientation":{"w":1,"x":0,"y":0,"z":0}},)" +
           std::string(GT) +
           "}\n"
           R"({"time":8,"pose":{"position":{"x":0,"y":0,"z":0}},"groundTruth":5})"
           "\n",
       {"P 7 q2,0,0,0 p1,2,3", "P 7 q1,0,0,0 p0,0,0"}},
      {"no pose callback", "{\"time\":6," + std::string(GT) + "}\n", {}, "", true, false},
  };
  for (const Case &c : cases) {
    JsonlReader reader;
    Recorder recorder;
    // Installed anew for each case because the flags decide which callbacks exist.
    recorder.install(reader, c.frames, c.poses);
    const std::string path = writeFile(c.content);
    EXPECT_NO_THROW(reader.read(path, c.poseName)) << c.name;
    EXPECT_EQ(recorder.events, c.expected) << c.name;
    // The reader keeps nothing between reads.
    recorder.events.clear();
    // Reading the same file through the same reader must give the same list again; state left from
    // the first read would show up as a difference.
    reader.read(path, c.poseName);
    EXPECT_EQ(recorder.events, c.expected) << c.name << " (second read)";
  }
}

TEST(CalibrationJsonlReader, Failures) {
  // Delivered as "G 1 1 2 3", the single event each case may leave behind.
  const std::string good = "{\"time\":1,\"sensor\":{\"type\":\"gyroscope\",\"values\":[1,2,3]}}\n";
  struct Case {
    const char *name;
    std::string badLine;
    // Only the beginning of the message, without the "Quorvex" prefix that differs between the
    // exception and stderr.
    std::string message;
    // True where std::out_of_range is expected instead of std::runtime_error: too few values, or
    // camera indices with a gap.
    bool outOfRange = false;
  };
  // The indices of n frames must be 0 to n - 1. Cameras 0 and 2 are two frames, so 0 to 1 is
  // wanted and 1 is missing; a lone -1 is one frame, so 0 is missing. The index 4294967296 is
  // 2^32, which would turn into a valid camera 0 if it were cut to 32 bits.
  const Case cases[] = {
      {"blank line", "", "data.jsonl line 2: [json.exception.parse_error"},
      {"not JSON", "{\"time\":", "data.jsonl line 2: [json.exception.parse_error"},
      {"time not a number", R"({"time":"1","sensor":{"type":"gyroscope","values":[1,2,3]}})",
       "data.jsonl line 2: \"time\" is not a number but string"},
      {"type not a string", R"({"time":1,"sensor":{"type":3,"values":[1,2,3]}})",
       "data.jsonl line 2: \"type\" is not a string"},
      {"values missing", R"({"time":1,"sensor":{"type":"gyroscope"}})",
       "data.jsonl line 2: \"sensor\" has no \"values\""},
      {"values not an array", R"({"time":1,"sensor":{"type":"gyroscope","values":{"x":1}}})",
       "data.jsonl line 2: \"values\" is not an array"},
      {"values too short", R"({"time":1,"sensor":{"type":"accelerometer","values":[1,2]}})",
       "data.jsonl line 2: \"values\" has 2 elements, three needed", true},
      {"values not numbers", R"({"time":1,"sensor":{"type":"accelerometer","values":[1,"2",3]}})",
       "data.jsonl line 2: \"values\" holds an element that is not a number"},
      {"frames not an array", R"({"time":1,"frames":{"cameraInd":0}})",
       "data.jsonl line 2: \"frames\" is not an array"},
      {"cameraInd missing", R"({"time":1,"frames":[{"missingBitmap":true}]})",
       "data.jsonl line 2: a frame has no \"cameraInd\""},
      {"cameraInd a string", R"({"time":1,"frames":[{"cameraInd":"0"}]})",
       "data.jsonl line 2: \"cameraInd\" is not a number but string"},
      {"cameraInd beyond 32 bits", R"({"time":1,"frames":[{"cameraInd":4294967296}]})",
       "data.jsonl line 2: \"cameraInd\" is out of the 32-bit range"},
      {"camera gap", R"({"time":1,"frames":[{"cameraInd":0},{"cameraInd":2}]})",
       "data.jsonl line 2: the camera indices of a frames line are not 0 to 1 (1 is missing)",
       true},
      {"negative camera", R"({"time":1,"frames":[{"cameraInd":-1}]})",
       "data.jsonl line 2: the camera indices of a frames line are not 0 to 0 (0 is missing)",
       true},
      {"missingBitmap not a boolean", R"({"time":1,"frames":[{"cameraInd":0,"missingBitmap":1}]})",
       "data.jsonl line 2: \"missingBitmap\" is not a boolean"},
      {"cameraParameters not an object",
       R"({"time":1,"frames":[{"cameraInd":0,"cameraParameters":[500]}]})",
       "data.jsonl line 2: \"cameraParameters\" is not an object"},
      {"focal length a string",
       R"({"time":1,"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":"5"}}]})",
       "data.jsonl line 2: \"focalLengthX\" is not a number but string"},
      {"pose member missing",
       R"({"time":1,"groundTruth":{"position":{"x":1,"y":2},"orientation":{"w":1,"x":0,"y":0,"z":0}}})",
       "data.jsonl line 2: \"position\" has no \"z\""},
      {"orientation w missing",
       R"({"time":1,"pose":{"position":{"x":1,"y":2,"z":3},"orientation":{"x":0,"y":0,"z":0}}})",
       "data.jsonl line 2: \"orientation\" has no \"w\""},
      {"position not an object",
       R"({"time":1,"pose":{"position":[1,2,3],"orientation":{"w":1,"x":0,"y":0,"z":0}}})",
       "data.jsonl line 2: \"pose\" \"position\" is not an object"},
      {"pose member null",
       R"({"time":1,"pose":{"position":{"x":1,"y":null,"z":3},"orientation":{"w":1,"x":0,"y":0,"z":0}}})",
       "data.jsonl line 2: \"y\" is not a number but null"},
  };
  for (const Case &c : cases) {
    JsonlReader reader;
    Recorder recorder;
    recorder.install(reader, true, true);
    // The good lines around the bad one: the first is delivered, nothing after.
    const std::string path = writeFile(good + c.badLine + "\n" + good);
    testing::internal::CaptureStderr();
    bool outOfRange = false;
    std::string error;
    // std::out_of_range is a logic_error and not a runtime_error, so the two handlers never
    // overlap. The JSON library's own exceptions are neither; the parse cases therefore also
    // require the reader to turn them into its own error.
    try {
      reader.read(path, "");
    } catch (const std::out_of_range &e) {
      outOfRange = true;
      error = e.what();
    } catch (const std::runtime_error &e) {
      error = e.what();
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    // Compared by their beginning, as the parse errors go on with wording from the JSON library.
    EXPECT_THAT(error, testing::StartsWith("Quorvex " + c.message)) << c.name;
    EXPECT_THAT(printed, testing::StartsWith("Quorvex ERROR: " + c.message)) << c.name;
    EXPECT_EQ(outOfRange, c.outOfRange) << c.name;
    // The sample before the bad line stays delivered and the good line after it never arrives: a
    // read stops at its first error and takes nothing back.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"G 1 1 2 3"})) << c.name;
  }
}

// One reader serves the whole test, so the reads after the two failed ones also show that a
// failure leaves it usable.
TEST(CalibrationJsonlReader, FileAndCallbackErrors) {
  JsonlReader reader;
  // The path is named, with what is wrong with it.
  const std::string missingPath = quorvex_test::makeTempDir() + "/data.jsonl";
  // The folder exists but is passed where a file is expected, which must be told apart from a
  // missing path.
  const std::string folderPath = quorvex_test::makeTempDir();
  // Both failures share one capture, so the expected text holds their two lines in the order of
  // the calls.
  testing::internal::CaptureStderr();
  const std::string missing = quorvex_test::errorOf([&] { reader.read(missingPath, ""); });
  const std::string folder = quorvex_test::errorOf([&] { reader.read(folderPath, ""); });
  const std::string missingText = "data.jsonl file not found: " + missingPath + " does not exist.";
  const std::string folderText = "data.jsonl file not found: " + folderPath + " is a folder.";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex ERROR: " + missingText + "\nQuorvex ERROR: " + folderText + "\n");
  EXPECT_EQ(missing, "Quorvex " + missingText);
  EXPECT_EQ(folder, "Quorvex " + folderText);

  // Empty file: nothing, no error.
  Recorder recorder;
  recorder.install(reader, true, true);
  // A file without any line is valid, unlike a blank line within a file, which is a parse error.
  reader.read(writeFile(""), "");
  EXPECT_TRUE(recorder.events.empty());

  // A callback's own exception passes through unchanged and ends the read.
  int calls = 0;
  // Takes the place of the recorder's gyroscope callback; the lambda refers to `calls`, which has
  // to live as long as the reads.
  reader.gyroscopeCallback = [&](double, double, double, double) {
    if (++calls == 2) throw std::logic_error("stop here");
  };
  const std::string path = writeFile(
      "{\"time\":1,\"sensor\":{\"type\":\"gyroscope\",\"values\":[1,2,3]}}\n"
      "{\"time\":2,\"sensor\":{\"type\":\"gyroscope\",\"values\":[1,2,3]}}\n"
      "{\"time\":3,\"sensor\":{\"type\":\"gyroscope\",\"values\":[1,2,3]}}\n");
  // A std::logic_error is thrown because the reader's usual std::runtime_error would not match it,
  // so wrapping the exception would fail here.
  EXPECT_THROW(reader.read(path, ""), std::logic_error);
  // The file has three samples; a count of 2 proves that the third was not delivered after the
  // throw.
  EXPECT_EQ(calls, 2);
}

}  // namespace

}  // namespace jsonl_reader_test
