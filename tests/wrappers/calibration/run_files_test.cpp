// The files a run writes at its end, all or none: written in full beside
// their paths and renamed into place, devices and pipes written where they
// are; one that cannot be written leaves every earlier file as it was.
#include "quorvex/calibration/run_files.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/file_size_limit.hpp"
#include "support/test_support.hpp"
#include "util/util.hpp"

namespace run_files_test {
namespace {

namespace fs = std::filesystem;
using quorvex::calibration::RunFiles;
using quorvex_test::errorOf;

std::set<std::string> namesIn(const std::string &folder) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

TEST(CalibrationRunFiles, PutsEveryFileInPlaceWithTheModeOfTheFileItReplaces) {
  const std::string folder = quorvex_test::makeTempDir("run-files");
  const std::string report = folder + "/report.json";
  std::ofstream(report) << "earlier report that is longer";
  ::chmod(report.c_str(), 0640);
  const std::string target = folder + "/target.json";
  std::ofstream(target) << "earlier";
  fs::create_symlink(target, folder + "/link.json");

  RunFiles files;
  files.add(folder + "/calibration.json", "calibration\n", "the calibration (output)",
            "written: calibration\n");
  files.add(report, "report\n", "the report (report_path)", "");
  files.add(folder + "/link.json", "through the link\n", "the link", "written: link\n");
  // A device takes the text where it is: nothing is made beside it.
  files.add("/dev/null", "discarded\n", "the discarded copy", "");
  testing::internal::CaptureStdout();
  files.commit();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "written: calibration\nwritten: link\n");

  EXPECT_EQ(util::readFile(folder + "/calibration.json"), "calibration\n");
  EXPECT_EQ(util::readFile(report), "report\n");
  struct stat status;
  ASSERT_EQ(::stat(report.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  // The link stays a link to the file it names, which holds the new text.
  EXPECT_TRUE(fs::is_symlink(folder + "/link.json"));
  EXPECT_EQ(util::readFile(target), "through the link\n");
  EXPECT_EQ(namesIn(folder),
            (std::set<std::string>{"calibration.json", "report.json", "target.json", "link.json"}));
  for (const auto &entry : fs::directory_iterator("/dev"))
    EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos)
        << entry.path();
}

// One file of the run that cannot be written: the error names it and why,
// and no file of the run is written, the others listed before or after it.
TEST(CalibrationRunFiles, OneFileThatCannotBeWrittenLeavesThemAllAsTheyWere) {
  const std::string folder = quorvex_test::makeTempDir("run-files-failed");
  const std::string pipe = folder + "/pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // A socket bound for the rest of the process.
  const std::string socketPath = folder + "/socket";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof(address.sun_path)) << socketPath;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0),
                   reinterpret_cast<const sockaddr *>(&address), sizeof(address)),
            0)
      << socketPath << ": " << std::strerror(errno);
  fs::create_directory(folder + "/folder.json");
  struct Case {
    const char *name;
    std::string path;
    std::string reason;
  } cases[] = {
      {"a full device", "/dev/full", "No space left on device"},
      {"a missing folder", folder + "/missing/report.json", "No such file or directory"},
      {"a folder in its place", folder + "/folder.json", "it is a folder"},
      // Refused, not waited for.
      {"a pipe nothing reads", pipe, "a pipe that nothing reads"},
      {"a socket", socketPath, "it is a socket, which cannot be written as a file"},
  };
  for (const Case &c : cases) {
    for (const bool failingFirst : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (failingFirst ? ", listed first" : ", listed last"));
      std::ofstream(folder + "/calibration.json") << "earlier calibration";
      std::ofstream(folder + "/notes.json") << "earlier notes";
      const std::set<std::string> before = namesIn(folder);
      RunFiles files;
      if (failingFirst) files.add(c.path, "report\n", "the report (report_path)");
      files.add(folder + "/calibration.json", "new\n", "the calibration (output)", "written\n");
      files.add(folder + "/notes.json", "new\n", "the notes");
      if (!failingFirst) files.add(c.path, "report\n", "the report (report_path)");
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      const std::string error = errorOf([&] { files.commit(); });
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      const std::string message =
          "Cannot write the report (report_path) to " + c.path + ": " + c.reason + ".";
      EXPECT_EQ(error, "Quorvex " + message);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvex ERROR: " + message + "\n");
      EXPECT_EQ(util::readFile(folder + "/calibration.json"), "earlier calibration");
      EXPECT_EQ(util::readFile(folder + "/notes.json"), "earlier notes");
      EXPECT_EQ(namesIn(folder), before);
    }
  }
}

// A file that fails partway (a file size limit): the error says why, and
// every earlier file stays whole, with nothing left beside them.
TEST(CalibrationRunFiles, AFileCutShortLeavesThemAllAsTheyWere) {
  const std::string folder = quorvex_test::makeTempDir("run-files-cut");
  std::ofstream(folder + "/calibration.json") << "earlier calibration";
  std::ofstream(folder + "/report.json") << "earlier report";
  const std::set<std::string> before = namesIn(folder);
  const std::string error = quorvex_test::errorUnderFileSizeLimit(
      [&] {
        RunFiles files;
        files.add(folder + "/calibration.json", "new\n", "the calibration (output)", "written\n");
        files.add(folder + "/report.json", std::string(10000, 'r'), "the report (report_path)");
        files.commit();
      },
      4096);
  EXPECT_EQ(error, "Quorvex Cannot write the report (report_path) to " + folder +
                       "/report.json: File too large.");
  EXPECT_EQ(util::readFile(folder + "/calibration.json"), "earlier calibration");
  EXPECT_EQ(util::readFile(folder + "/report.json"), "earlier report");
  EXPECT_EQ(namesIn(folder), before);
}

}  // namespace
}  // namespace run_files_test
