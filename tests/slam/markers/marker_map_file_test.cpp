// The marker map file: valid files, the specified failures in their order,
// and values of the wrong JSON type.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "slam/markers/marker_map_file.hpp"
#include "support/test_support.hpp"

namespace {

using quorvex_test::errorOf;

// The matrix is written row by row: the last column is the translation (1, 2, 3) and the bottom
// row is [0, 0, 0, 1]. It is not symmetric, so a loader that read it column by column would see a
// bottom row of [1, 2, 3, 1].
const char *const ROTATION_TRANSLATION =
    "[[0, -1, 0, 1], [1, 0, 0, 2], [0, 0, 1, 3], [0, 0, 0, 1]]";

std::string marker(const std::string &fields) { return "{" + fields + "}"; }

// Both arguments go into the text as raw JSON, without quotes or escaping. A caller can therefore
// pass a number, a quoted string to get a wrong type, or further fields: the id `2, "id": 3`
// produces an object with two id keys.
std::string fullMarker(const std::string &id, const std::string &matrix = ROTATION_TRANSLATION) {
  return marker("\"id\": " + id +
                ", \"size\": 0.16, \"family\": \"tag36h11\", \"tagToWorld\": " + matrix);
}

// GoogleTest builds a new fixture object for each test, so `dir_` is set anew and `count_` starts
// again at 0 for each of them.
class MarkerFile : public testing::Test {
 protected:
  // The stream is a temporary, destroyed at the end of its statement. That flushes and closes the
  // file before the path is returned, so a loader opening the path finds the whole text.
  std::string write(const std::string &text) {
    const std::string path = dir_ + "/markers" + std::to_string(count_++) + ".json";
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_ = quorvex_test::makeTempDir();
  // Shared by `write` and the pipe helper and raised at each use, so two files or two pipes in one
  // test get different names.
  int count_ = 0;
};

// A pipe (a shell's process substitution) cannot be measured or rewound: it
// is read once, to its end, and a document it gives that is no JSON is said
// with the reason.
TEST_F(MarkerFile, ReadsAPipeOnce) {
  // Returns the text of the loader's error, or an empty string when the load succeeds. What was
  // loaded goes to `out`, which belongs to the caller.
  const auto fromPipe = [&](const std::string &text, std::vector<slam::AprilTagDefinition> &out) {
    const std::string path = dir_ + "/pipe" + std::to_string(count_++);
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until some reader opens it, and the loader's own open
    // waits for a writer in the same way. With both ends on one thread, the first open would hang.
    std::thread writer([&] {
      const int fd = open(path.c_str(), O_WRONLY);
      if (fd < 0) return;
      // The `::` is needed: inside a member function of the fixture, plain `write` would find
      // `MarkerFile::write` and not the POSIX call.
      EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      // Closing the writing end is what gives the reader its end of file. With the descriptor left
      // open, a loader that reads to the end would keep waiting.
      close(fd);
    });
    // The loader runs on this thread, and its exception is turned into text here. If the exception
    // left the helper before the join, the destructor of the still joinable thread would call
    // std::terminate.
    const std::string error = errorOf([&] { slam::loadAprilTagMap(out, path); });
    // A reader that never opened the pipe must not leave the writer waiting.
    const int unblock = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    // The join comes after the non-blocking open, which releases a writer still stuck in its own
    // open, and before that descriptor is closed, so the writer keeps a reader while it finishes.
    writer.join();
    if (unblock >= 0) close(unblock);
    return error;
  };
  std::vector<slam::AprilTagDefinition> definitions;
  EXPECT_EQ(fromPipe("[" + fullMarker("3") + ", " + fullMarker("4") + "]", definitions), "");
  ASSERT_EQ(definitions.size(), 2u);
  EXPECT_EQ(definitions[1].id, 4);
  // The text ends inside an object, so the parser meets the end of the input where a key should
  // start.
  const std::string error = fromPipe("[{", definitions);
  EXPECT_THAT(error, testing::StartsWith("Quorvex error: Could not parse json file: " + dir_));
  // `count_` was raised after naming the pipe, so `count_ - 1` is the number that ends the latest
  // path: 1 for the second pipe. A message that stopped at the path, without the parser's reason,
  // would end in that digit.
  EXPECT_THAT(error, testing::Not(testing::EndsWith(std::to_string(count_ - 1))));
}

// The second marker gives its fields in another order, has a whole number as its size, a negative
// id and an unknown field `note`. It must load all the same.
TEST_F(MarkerFile, LoadsDefinitionsInFileOrder) {
  std::vector<slam::AprilTagDefinition> definitions;
  const std::string path = write("[" + fullMarker("3") + ", " +
                                 marker("\"tagToWorld\": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],"
                                        " \"family\": \"tag25h9\", \"size\": 2, \"id\": -4,"
                                        " \"note\": \"ignored\"") +
                                 "]");
  slam::loadAprilTagMap(definitions, path);
  ASSERT_EQ(definitions.size(), 2u);
  EXPECT_EQ(definitions[0].id, 3);
  EXPECT_FLOAT_EQ(definitions[0].size, 0.16f);
  EXPECT_EQ(definitions[0].family, "tag36h11");
  // Exact comparison works here because 1, 2 and 3 are read as doubles without rounding. The
  // rotation check after it allows a tolerance but compares quaternion coefficients, so a
  // quaternion of opposite sign would fail although it describes the same turn.
  EXPECT_EQ(definitions[0].tagToWorld.translation, Eigen::Vector3d(1, 2, 3));
  // Row by row: x maps to y, y to -x, a quarter turn about z.
  EXPECT_TRUE(definitions[0].tagToWorld.rotation.isApprox(
      Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()))));
  EXPECT_EQ(definitions[1].id, -4);
  EXPECT_EQ(definitions[1].family, "tag25h9");

  // An empty array is a valid map: the load must neither throw nor add anything.
  std::vector<slam::AprilTagDefinition> none;
  slam::loadAprilTagMap(none, write("[]"));
  EXPECT_TRUE(none.empty());
}

// Each row is loaded from its own file and its message compared in full, so a change of wording in
// the loader has to be made here too.
TEST_F(MarkerFile, Failures) {
  struct Case {
    const char *name;
    std::string text;
    std::string error;  // "%s" stands for the path; "x:" for a consistency error
  };
  const std::string prefix = "Quorvex error: ";
  const std::vector<Case> cases = {
      {"not JSON", "[{",
       "Could not parse json file: %s: [json.exception.parse_error.101] parse error at line 1, "
       "column 3: syntax error while parsing object key - unexpected end of input; expected "
       "string literal"},
      {"no size",
       "[" +
           marker("\"id\": 1, \"family\": \"f\", \"tagToWorld\": " +
                  std::string(ROTATION_TRANSLATION)) +
           "]",
       "An AprilTag in %s is missing field 'size'"},
      {"no id and no size", "[" + marker("\"family\": \"f\", \"tagToWorld\": 1") + "]",
       "An AprilTag in %s is missing field 'id'"},
      {"no family", "[" + marker("\"id\": 1, \"size\": 1, \"tagToWorld\": 1") + "]",
       "An AprilTag in %s is missing field 'family'"},
      {"element not an object", "[[1, 2]]", "An AprilTag in %s is missing field 'id'"},
      {"duplicate id with a bad matrix",
       "[" + fullMarker("5") + ", " + fullMarker("5", "[[2,0,0,0],[0,2,0,0],[0,0,2,0],[0,0,0,1]]") +
           "]",
       "AprilTag with id=5 is defined multiple times in %s"},
      {"determinant 1.01",
       "[" + fullMarker("6", "[[1.01,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]",
       "AprilTag with id=6 in %s has an invalid tagToWorld transformation matrix: it has a "
       "top-left 3 x 3 block that is no rotation (determinant 1.01; its rows must be orthonormal "
       "within 0.001)."},
      {"bottom row 1.0001",
       "[" + fullMarker("7", "[[0,-1,0,1],[1,0,0,2],[0,0,1,3],[0,0,0,1.0001]]") + "]",
       "AprilTag with id=7 in %s has an invalid tagToWorld transformation matrix: it has a bottom "
       "row [0, 0, 0, 1.0001]; it must be [0, 0, 0, 1]."},
      {"not orthogonal",
       "[" + fullMarker("8", "[[1,0.01,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]",
       "AprilTag with id=8 in %s has an invalid tagToWorld transformation matrix: it has a "
       "top-left 3 x 3 block that is no rotation (determinant 1; its rows must be orthonormal "
       "within 0.001)."},
      {"three rows", "[" + fullMarker("9", "[[1,0,0,0],[0,1,0,0],[0,0,1,0]]") + "]",
       "An AprilTag in %s has a 'tagToWorld' of 3 rows: it must be 4 rows of 4 numbers, the last "
       "[0, 0, 0, 1]."},
      {"row of three", "[" + fullMarker("9", "[[1,0,0,0],[0,1,0],[0,0,1,0],[0,0,0,1]]") + "]",
       "An AprilTag in %s has a 'tagToWorld' whose row 2 holds 3 numbers: it must be 4 rows of 4 "
       "numbers, the last [0, 0, 0, 1]."},
      {"root object", fullMarker("1"), "The AprilTag file %s is not a JSON array"},
      {"a field given twice", "[" + fullMarker("1") + ",\n" + fullMarker("2, \"id\": 3") + "]",
       "%s gives `[1].id` twice, on lines 2 and 2: keep one."},
      {"id text", "[" + fullMarker("\"1\"") + "]",
       "An AprilTag in %s has a wrong type for field 'id'"},
      {"id too large", "[" + fullMarker("1e300") + "]",
       "An AprilTag in %s has the id 1e+300: a tag's id is a whole number from -2147483647 to "
       "2147483647."},
      {"size text",
       "[" +
           marker("\"id\": 1, \"size\": \"big\", \"family\": \"f\", \"tagToWorld\": " +
                  std::string(ROTATION_TRANSLATION)) +
           "]",
       "An AprilTag in %s has a wrong type for field 'size'"},
      {"family number",
       "[" +
           marker("\"id\": 1, \"size\": 1, \"family\": 36, \"tagToWorld\": " +
                  std::string(ROTATION_TRANSLATION)) +
           "]",
       "An AprilTag in %s has a wrong type for field 'family'"},
      {"matrix object", "[" + fullMarker("1", "{\"a\": 1}") + "]",
       "An AprilTag in %s has a wrong type for field 'tagToWorld'"},
      {"row object", "[" + fullMarker("1", "[{},[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]",
       "An AprilTag in %s has a wrong type for field 'tagToWorld'"},
      {"entry text", "[" + fullMarker("1", "[[\"1\",0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]",
       "An AprilTag in %s has a wrong type for field 'tagToWorld'"},
  };
  for (const Case &c : cases) {
    // Expectations here do not stop the loop, so the row's name is what tells a reader which case
    // failed.
    SCOPED_TRACE(c.name);
    const std::string path = write(c.text);
    // A new vector for each row keeps the ids of earlier rows out of the duplicate check.
    std::vector<slam::AprilTagDefinition> definitions;
    const std::string error = errorOf([&] { slam::loadAprilTagMap(definitions, path); });
    std::string expected = c.error;
    const std::size_t at = expected.find("%s");
    // Just the first "%s" is replaced, so a message can name the path once. The test for npos
    // matters because `replace` throws when its position is past the end.
    if (at != std::string::npos) expected.replace(at, 2, path);
    if (expected == "x:") {
      EXPECT_THAT(error, testing::StartsWith(prefix + "x:")) << error;
    } else {
      EXPECT_EQ(error, prefix + expected);
    }
  }

  // The definitions before a failure stay.
  std::vector<slam::AprilTagDefinition> definitions;
  // The first marker is complete and stored before the second repeats its id, so one definition
  // must be left after the error. A caller that catches the error must expect a partly filled
  // vector.
  const std::string path = write("[" + fullMarker("1") + ", " + fullMarker("1") + "]");
  EXPECT_NE(errorOf([&] { slam::loadAprilTagMap(definitions, path); }), "");
  EXPECT_EQ(definitions.size(), 1u);

  // A path that cannot be opened has its own message, distinct from that of a file which opens but
  // does not parse.
  EXPECT_EQ(errorOf([&] { slam::loadAprilTagMap(definitions, dir_ + "/absent.json"); }),
            prefix + "Cannot open file: " + dir_ + "/absent.json");
}

// Values of the right type that cannot describe a tag: each named with the
// file and the value (a size of 3.5e38 was "a wrong type"; a tagToWorld of
// 1e300 was "invalid invalid"). Every one was accepted or refused without a
// word of what was wrong.
TEST_F(MarkerFile, ValuesThatCannotDescribeATagAreRefused) {
  // The size is inserted as raw JSON, so the spelling in the file can differ from the one in the
  // message: `1e30` comes back as 1e+30.
  const auto sized = [](const std::string &size) {
    return "[" +
           marker("\"id\": 4, \"size\": " + size +
                  ", \"family\": \"tag36h11\", \"tagToWorld\": " + ROTATION_TRANSLATION) +
           "]";
  };
  const std::string sizeRule = ": a tag's size is above 0 and at most 1000 (metres).";
  const std::string matrixRule =
      "; a rotation's entries are at most 1 and a translation is at most 1e+08 m from the "
      "world's origin.";
  // An empty `error` means that the text must load.
  struct Case {
    std::string text;
    std::string error;  // after "Quorvex error: "; %s stands for the path
  };
  // The rows sit on both sides of the limits. A size of 1000 loads and 1000.5 does not. 1e-300 is
  // above 0 as a double but would round to 0 as a float, and 3.5e38 is beyond the largest float,
  // about 3.4e38. The id range is symmetric, so its lower end is -2147483647, one above the
  // smallest 32-bit integer. An entry of 1e300 gives the same message in the rotation as in the
  // translation, while a translation of 6.4e6 stays below 1e8.
  const std::vector<Case> cases = {
      {sized("-1"), "AprilTag with id=4 in %s has the size -1" + sizeRule},
      {sized("0"), "AprilTag with id=4 in %s has the size 0" + sizeRule},
      {sized("1e-300"), "AprilTag with id=4 in %s has the size 1e-300" + sizeRule},
      {sized("1e30"), "AprilTag with id=4 in %s has the size 1e+30" + sizeRule},
      {sized("3.5e38"), "AprilTag with id=4 in %s has the size 3.5e+38" + sizeRule},
      {sized("1000.5"), "AprilTag with id=4 in %s has the size 1000.5" + sizeRule},
      {"[" + fullMarker("1.5") + "]",
       "An AprilTag in %s has the id 1.5: a tag's id is a whole number from -2147483647 to "
       "2147483647."},
      {"[" + fullMarker("2147483648") + "]",
       "An AprilTag in %s has the id 2147483648: a tag's id is a whole number from -2147483647 "
       "to 2147483647."},
      {"[" + fullMarker("2", "[[1,0,0,1e300],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]",
       "AprilTag with id=2 in %s has an invalid tagToWorld transformation matrix: it has an entry "
       "of 1e+300" +
           matrixRule},
      {"[" + fullMarker("2", "[[1e300,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]",
       "AprilTag with id=2 in %s has an invalid tagToWorld transformation matrix: it has an entry "
       "of 1e+300" +
           matrixRule},
      // Accepted: a large tag, a world of Earth-centred coordinates.
      {sized("1000"), ""},
      {"[" + fullMarker("2", "[[1,0,0,6.4e6],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]", ""},
      {"[" + fullMarker("-2147483647") + "]", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = write(c.text);
    std::vector<slam::AprilTagDefinition> definitions;
    std::string expected = c.error;
    const std::size_t at = expected.find("%s");
    // For a row that must load, `expected` is empty, the search finds nothing and the string stays
    // empty. The comparison below then adds no prefix and asks for no error at all.
    if (at != std::string::npos) expected.replace(at, 2, path);
    EXPECT_EQ(errorOf([&] { slam::loadAprilTagMap(definitions, path); }),
              expected.empty() ? "" : "Quorvex error: " + expected);
  }
}

// An empty object and an array, which has no keys at all, must give the same message. The file
// name passed as the last argument does not appear in it.
TEST(JsonMatrix, MissingKey) {
  EXPECT_EQ(errorOf([] { slam::readJsonMatrix4(nlohmann::json::object(), "M", "f.json"); }),
            "Quorvex error: Json has no key: M");
  EXPECT_EQ(errorOf([] { slam::readJsonMatrix4(nlohmann::json::array(), "M", "f.json"); }),
            "Quorvex error: Json has no key: M");
}

}  // namespace
