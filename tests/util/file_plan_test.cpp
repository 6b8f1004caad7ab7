// The file plan over real files, folders, links, permissions, pipes, sockets
// and devices: what a read or a write may be, the clashes found after
// resolving links, and that only makeFolders makes anything.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/file_plan.hpp"

namespace file_plan_test {
namespace {

namespace fs = std::filesystem;
using Kind = util::FilePlan::Kind;

// A folder holding a file, a folder and links of every kind.
struct Layout {
  std::string dir = quorvex_test::makeTempDir("quorvex-file-plan");
  std::string file = dir + "/file";
  std::string folder = dir + "/folder";

  Layout() {
    std::ofstream(file) << "data";
    fs::create_directories(folder);
    fs::create_symlink(file, dir + "/to-file");
    fs::create_symlink(folder, dir + "/to-folder");
    fs::create_symlink(dir + "/missing", dir + "/dangling");
    fs::create_symlink(dir + "/self", dir + "/self");
    fs::create_symlink(dir + "/none/x.map", dir + "/into-missing");
    fs::create_hard_link(file, dir + "/hard");
  }
};

std::string checked(const util::FilePlan &plan) {
  return quorvex_test::errorOf([&] { plan.check(); });
}

TEST(FilePlan, RefusesWhatCannotBeReadOrWritten) {
  const Layout l;
  const std::string &d = l.dir;
  const bool root = geteuid() == 0;
  if (!root) {
    fs::create_directories(d + "/locked");
    std::ofstream(d + "/locked/kept") << "x";
    fs::permissions(d + "/locked", fs::perms::owner_read | fs::perms::owner_exec);
    std::ofstream(d + "/read-only") << "x";
    fs::permissions(d + "/read-only", fs::perms::owner_read);
    std::ofstream(d + "/unreadable") << "x";
    fs::permissions(d + "/unreadable", fs::perms::owner_write);
  }
  struct Case {
    bool write;
    Kind kind;
    std::string path;
    std::string error;       // after "Quorvex error: setting PATH"; empty: accepted
    bool needsUser = false;  // permissions bind users other than root
  };
  const std::string link = " cannot be written: it is a link that does not resolve (";
  std::string longPath = d;
  while (longPath.size() < 4096) longPath += "/" + std::string(200, 'p');
  const std::vector<Case> cases = {
      // Writes of files.
      {true, Kind::FILE, d + "/new.map", ""},
      {true, Kind::FILE, d + "/a/b/new.map", ""},
      {true, Kind::FILE, l.file, ""},
      {true, Kind::FILE, d + "/to-file", ""},
      {true, Kind::FILE, d + "/to-folder/new.map", ""},
      {true, Kind::FILE, "relative-name.map", ""},
      {true, Kind::FILE, l.folder, " is a folder; name a file to write."},
      {true, Kind::FILE, d + "/to-folder", " is a folder; name a file to write."},
      {true, Kind::FILE, d + "/new/", " names a folder; name a file to write."},
      {true, Kind::FILE, l.file + "/x.map", " cannot be written: " + l.file + " is not a folder."},
      {true, Kind::FILE, l.file + "/a/x.map",
       " cannot be written: " + l.file + " is not a folder."},
      {true, Kind::FILE, d + "/dangling", link + "No such file or directory)."},
      {true, Kind::FILE, d + "/self", link + "Too many levels of symbolic links)."},
      {true, Kind::FILE, d + "/into-missing", link + "No such file or directory)."},
      {true, Kind::FILE, d + "/dangling/x.map",
       " cannot be written: " + d + "/dangling is a link that does not resolve ("},
      {true, Kind::FILE, d + "/locked/x.map",
       " cannot be written: no permission to make files in " + d + "/locked", true},
      {true, Kind::FILE, d + "/locked/a/x.map",
       " cannot be written: no permission to make files in " + d + "/locked", true},
      {true, Kind::FILE, d + "/read-only", " cannot be written (Permission denied).", true},
      // A file that may be written, but not replaced where it is.
      {true, Kind::FILE, d + "/locked/kept",
       " cannot be written: it is replaced by a file made in " + d +
           "/locked, which takes no new files (Permission denied).",
       true},
      // Writes of folders.
      {true, Kind::FOLDER, l.folder, ""},
      {true, Kind::FOLDER, d + "/to-folder", ""},
      {true, Kind::FOLDER, d + "/new/deep/", ""},
      {true, Kind::FOLDER, l.file, " is a file, not a folder."},
      {true, Kind::FOLDER, l.file + "/sub", " cannot be written: " + l.file + " is not a folder."},
      {true, Kind::FOLDER, d + "/self", link + "Too many levels of symbolic links)."},
      {true, Kind::FOLDER, d + "/locked",
       " cannot be written: no permission to make files in " + d + "/locked", true},
      // Names the file system cannot hold, found before the run, not when it saves.
      {true, Kind::FILE, d + "/" + std::string(255, 'n'), ""},
      {true, Kind::FILE, d + "/" + std::string(300, 'n'),
       " cannot be written: it has a name of 300 bytes, and the file system of " + d +
           " takes names of at most 255 bytes."},
      {true, Kind::FILE, d + "/new/" + std::string(256, 'n') + "/x.map",
       " cannot be written: it has a name of 256 bytes, and the file system of " + d +
           " takes names of at most 255 bytes."},
      {true, Kind::FOLDER, d + "/" + std::string(300, 'f') + "/",
       " cannot be written: it has a name of 300 bytes"},
      {true, Kind::FILE, longPath,
       " cannot be written: the path is " + std::to_string(longPath.size()) +
           " bytes long; paths are shorter than 4096 bytes."},
      // Reads.
      {false, Kind::FILE, l.file, ""},
      {false, Kind::FILE, d + "/to-file", ""},
      {false, Kind::FOLDER, d + "/to-folder", ""},
      {false, Kind::FILE, d + "/missing", " does not exist."},
      // A long path is named whole.
      {false, Kind::FILE, d + "/" + std::string(200, 'm') + "/" + std::string(200, 'n'),
       " does not exist."},
      {false, Kind::FILE, l.file + "/x", " does not exist."},
      {false, Kind::FILE, l.folder, " is a folder; name a file to read."},
      {false, Kind::FOLDER, l.file, " is not a folder."},
      {false, Kind::FILE, d + "/dangling",
       " cannot be read: it is a link that does not resolve (No such file or directory)."},
      {false, Kind::FILE, d + "/self", " cannot be read: it is a link that does not resolve ("},
      {false, Kind::FILE, d + "/unreadable", " cannot be read (Permission denied).", true},
  };
  for (const Case &c : cases) {
    if (c.needsUser && root) continue;
    SCOPED_TRACE(c.path);
    util::FilePlan plan;
    if (c.write) {
      plan.addWrite("mapSavePath", c.path, c.kind);
    } else {
      plan.addRead("mapLoadPath", c.path, c.kind);
    }
    const std::string error = checked(plan);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      const std::string expected =
          "Quorvex error: " + std::string(c.write ? "mapSavePath " : "mapLoadPath ") + c.path +
          c.error;
      EXPECT_EQ(error.substr(0, expected.size()), expected);
    }
  }
  // Nothing was made by checking.
  EXPECT_FALSE(fs::exists(d + "/a"));
  EXPECT_FALSE(fs::exists(d + "/new"));
  EXPECT_FALSE(fs::exists(d + "/missing"));
}

// A path is read by the system up to its first NUL: one holding a NUL is
// refused by name before anything else is looked at, since the rest would
// name another file (an existing folder, here).
TEST(FilePlan, RefusesAPathHoldingANulFirst) {
  const Layout l;
  const std::string nul(1, '\0');
  struct Case {
    std::function<void(util::FilePlan &)> add;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[&](util::FilePlan &p) { p.addRead("the recording", l.folder + nul + "/x", Kind::FOLDER); },
       "the recording holds a NUL character (at byte " + std::to_string(l.folder.size()) +
           " of \"" + l.folder +
           "\\0/x\"), which no path can hold: the system would read "
           "the path only up to it; remove it."},
      {[&](util::FilePlan &p) {
         p.addRead("mapLoadPath", l.dir + "/missing");
         p.addWrite("mapSavePath", l.file + nul + "junk");
       },
       "mapSavePath holds a NUL character (at byte " + std::to_string(l.file.size()) + " of"},
      {[&](util::FilePlan &p) {
         p.addWrittenNames("setRecordingFolder's", l.folder + nul,
                           [](const std::string &) { return std::string(); });
       },
       "setRecordingFolder's folder holds a NUL character"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    util::FilePlan plan;
    c.add(plan);
    const std::string expected = "Quorvex error: " + c.error;
    EXPECT_EQ(checked(plan).substr(0, expected.size()), expected);
  }
}

// Neither files nor folders: whatever could keep an open or a read waiting
// for good (a named pipe), could not be opened (a socket) or never ends (a
// device, read) is refused; a device written, and a pipe another process
// holds open (what /dev/stdout of a piped command is), are written in place.
TEST(FilePlan, RefusesWhatCouldWaitForGoodAndWritesDevicesInPlace) {
  const Layout l;
  const std::string &d = l.dir;
  const std::string pipe = d + "/pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string socketPath = d + "/socket";
  const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
  // A device node of our own where this process may make one.
  std::string device = d + "/null";
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) device = "/dev/null";
  int held[2];
  ASSERT_EQ(pipe2(held, O_CLOEXEC), 0);
  const std::string heldRead = "/proc/self/fd/" + std::to_string(held[0]);
  const std::string heldWrite = "/proc/self/fd/" + std::to_string(held[1]);
  struct Case {
    bool write;
    Kind kind;
    std::string path;
    std::string error;  // after "Quorvex error: setting PATH"; empty: accepted
    bool inPlace = false;
  };
  const std::vector<Case> cases = {
      {false, Kind::FILE, pipe,
       " is a named pipe, not a file: reading it would wait for another program to write it; "
       "name a file to read."},
      {true, Kind::FILE, pipe,
       " is a named pipe: writing it would wait for another program to read it; name a file to "
       "write."},
      {true, Kind::FOLDER, pipe, " is a named pipe, not a folder."},
      {false, Kind::FILE, socketPath, " is a socket, not a file; name a file to read."},
      {true, Kind::FILE, socketPath,
       " is a socket, which cannot be written as a file; name a file to write."},
      {false, Kind::FILE, device, " is a device, not a file; name a file to read."},
      {true, Kind::FILE, device, "", true},
      {false, Kind::FILE, heldRead, ""},
      {true, Kind::FILE, heldWrite, "", true},
      {true, Kind::FILE, l.file, ""},
      {true, Kind::FILE, d + "/to-file", ""},
      {true, Kind::FILE, d + "/new.map", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE((c.write ? "write " : "read ") + c.path);
    util::FilePlan plan;
    if (c.write) {
      plan.addWrite("mapSavePath", c.path, c.kind);
    } else {
      plan.addRead("mapLoadPath", c.path, c.kind);
    }
    const std::string expected =
        c.error.empty()
            ? ""
            : "Quorvex error: " + std::string(c.write ? "mapSavePath " : "mapLoadPath ") + c.path +
                  c.error;
    EXPECT_EQ(checked(plan), expected);
    if (c.write && c.kind == Kind::FILE && c.error.empty()) {
      EXPECT_EQ(util::FilePlan::writtenInPlace(c.path), c.inPlace);
    }
  }
  // Two writes of one device do not overwrite each other.
  util::FilePlan twice;
  twice.addWrite("mapSavePath", device);
  twice.addWrite("keyframeJsonPath", device);
  EXPECT_EQ(checked(twice), "");
  close(held[0]);
  close(held[1]);
  close(sock);
}

TEST(FilePlan, RefusesAWriteThatIsAReadOrAnotherWriteAfterResolvingLinks) {
  const Layout l;
  const std::string &d = l.dir;
  struct Entry {
    bool write;
    Kind kind;
    std::string name, path;
  };
  struct Case {
    std::vector<Entry> entries;
    std::string error;  // after "Quorvex error: "; empty: accepted
  };
  const std::string reads = ", which the run reads; name another file to write.";
  const std::string twice = ", which the run would write twice; name two files.";
  const std::vector<Case> cases = {
      {{{false, Kind::FILE, "the recording's data.jsonl", l.file},
        {true, Kind::FILE, "mapSavePath", l.file}},
       "mapSavePath " + l.file + " is the recording's data.jsonl " + l.file + reads},
      {{{false, Kind::FILE, "mapLoadPath", l.file},
        {true, Kind::FILE, "keyframeJsonPath", d + "/to-file"}},
       "keyframeJsonPath " + d + "/to-file is mapLoadPath " + l.file + reads},
      {{{false, Kind::FILE, "mapLoadPath", l.file},
        {true, Kind::FILE, "meshSavePath", d + "/hard"}},
       "meshSavePath " + d + "/hard is mapLoadPath " + l.file + reads},
      {{{false, Kind::FILE, "aprilTagPath", l.file},
        {true, Kind::FILE, "mapSavePath", l.folder + "/../file"}},
       "mapSavePath " + l.folder + "/../file is aprilTagPath " + l.file + reads},
      {{{true, Kind::FILE, "mapSavePath", d + "/new.map"},
        {true, Kind::FILE, "keyframeJsonPath", d + "/./new.map"}},
       "mapSavePath " + d + "/new.map and keyframeJsonPath " + d + "/./new.map are one file" +
           twice},
      {{{true, Kind::FILE, "mapSavePath", l.folder + "/new.map"},
        {true, Kind::FILE, "the command's summary.json", d + "/to-folder/new.map"}},
       "mapSavePath " + l.folder + "/new.map and the command's summary.json " + d +
           "/to-folder/new.map are one file" + twice},
      {{{true, Kind::FILE, "mapSavePath", d + "/new"},
        {true, Kind::FOLDER, "setRecordingFolder", d + "/new/"}},
       "mapSavePath " + d + "/new and setRecordingFolder " + d + "/new/ are one file" + twice},
      // Files may be made in a folder that is read, or that two writes name.
      {{{false, Kind::FOLDER, "the recording", l.folder},
        {true, Kind::FOLDER, "--output", d + "/to-folder"},
        {true, Kind::FOLDER, "setRecordingFolder", l.folder},
        {true, Kind::FILE, "mapSavePath", l.folder + "/map.bin"}},
       ""},
      // Two reads of one file, and files with one name in two folders.
      {{{false, Kind::FILE, "mapLoadPath", l.file},
        {false, Kind::FILE, "aprilTagPath", d + "/to-file"},
        {true, Kind::FILE, "mapSavePath", d + "/a/x.map"},
        {true, Kind::FILE, "meshSavePath", d + "/b/x.map"}},
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    util::FilePlan plan;
    for (const Entry &e : c.entries) {
      if (e.write) {
        plan.addWrite(e.name, e.path, e.kind);
      } else {
        plan.addRead(e.name, e.path, e.kind);
      }
    }
    EXPECT_EQ(checked(plan), c.error.empty() ? "" : "Quorvex error: " + c.error);
  }
}

// A writer that makes its files as it goes (a recording's videos, one per
// camera) gives a rule over its folder's names: a read or write at such a
// name, or inside a folder of such a name, is refused naming both, after
// resolving links and hard links.
TEST(FilePlan, NamesAWriterMakesAsItGoesAreTheRunsToo) {
  const Layout l;
  const std::string &d = l.dir;
  const std::string videos = d + "/videos";
  fs::create_directories(videos);
  std::ofstream(videos + "/data2.mkv") << "video";
  fs::create_hard_link(videos + "/data2.mkv", d + "/elsewhere.mkv");
  fs::create_symlink(videos, d + "/to-videos");
  const auto role = [](const std::string &name) -> std::string {
    if (name == "data.mkv") return "video of camera #0";
    if (name == "data2.mkv") return "video of camera #1";
    return name == "freak1" ? "descriptor folder" : "";
  };
  struct Case {
    bool write;
    Kind kind;
    std::string folder;  // of the names
    std::string path;
    std::string error;  // after "Quorvex error: setting PATH"; empty: accepted
  };
  const std::string made = ", which the run writes; name another file.";
  const std::vector<Case> cases = {
      {true, Kind::FILE, videos, videos + "/data.mkv",
       " is setRecordingFolder's video of camera #0 " + videos + "/data.mkv" + made},
      {true, Kind::FILE, videos, d + "/to-videos/data.mkv",
       " is setRecordingFolder's video of camera #0 " + videos + "/data.mkv" + made},
      {false, Kind::FILE, videos, videos + "/data2.mkv",
       " is setRecordingFolder's video of camera #1 " + videos + "/data2.mkv" + made},
      {true, Kind::FILE, videos, d + "/elsewhere.mkv",
       " is setRecordingFolder's video of camera #1 " + videos + "/data2.mkv" + made},
      {true, Kind::FILE, videos, videos + "/freak1/k.json",
       " is setRecordingFolder's descriptor folder " + videos + "/freak1" + made},
      {true, Kind::FOLDER, videos, videos + "/data.mkv/",
       " is setRecordingFolder's video of camera #0"},
      // Not made yet: compared by path.
      {true, Kind::FILE, d + "/new", d + "/new/data.mkv",
       " is setRecordingFolder's video of camera #0 " + d + "/new/data.mkv" + made},
      // Other names, the folder itself and another folder's names.
      {true, Kind::FILE, videos, videos + "/data3.mkv", ""},
      {true, Kind::FILE, videos, videos + "/map.bin", ""},
      {true, Kind::FOLDER, videos, videos, ""},
      {true, Kind::FILE, videos, d + "/data.mkv", ""},
      {false, Kind::FILE, videos, l.file, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    util::FilePlan plan;
    plan.addWrittenNames("setRecordingFolder's", c.folder, role);
    if (c.write) {
      plan.addWrite("mapSavePath", c.path, c.kind);
    } else {
      plan.addRead("mapLoadPath", c.path, c.kind);
    }
    const std::string error = checked(plan);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      continue;
    }
    const std::string setting = c.write ? "mapSavePath " : "mapLoadPath ";
    EXPECT_THAT(error, testing::StartsWith("Quorvex error: " + setting + c.path + c.error));
  }
  // The rule travels with the plan.
  util::FilePlan outer, inner;
  inner.addWrittenNames("setRecordingFolder's", videos, role);
  outer.addWrite("keyframeJsonPath", videos + "/data.mkv");
  outer.add(inner);
  EXPECT_THAT(checked(outer), testing::HasSubstr("is setRecordingFolder's video of camera #0"));
}

TEST(FilePlan, MakesTheFoldersOfItsWritesWhenAsked) {
  const Layout l;
  const std::string &d = l.dir;
  util::FilePlan plan;
  plan.addWrite("mapSavePath", d + "/m/n/x.map");
  plan.addWrite("setRecordingFolder", d + "/p/q/", Kind::FOLDER);
  plan.addWrite("keyframeJsonPath", d + "/m/k.json");
  plan.addWrite("meshSavePath", "");  // no file named: not part of the plan
  plan.addRead("mapLoadPath", l.file);
  EXPECT_EQ(plan.writes().size(), 3u);
  plan.check();
  EXPECT_FALSE(fs::exists(d + "/m"));
  EXPECT_EQ(plan.makeFolders(),
            (std::vector<std::string>{d + "/m", d + "/m/n", d + "/p", d + "/p/q"}));
  EXPECT_TRUE(fs::is_directory(d + "/m/n"));
  EXPECT_TRUE(fs::is_directory(d + "/p/q"));
  EXPECT_FALSE(fs::exists(d + "/m/n/x.map"));
  // Made once: a second plan over them makes nothing.
  EXPECT_EQ(plan.makeFolders(), std::vector<std::string>{});
}

}  // namespace
}  // namespace file_plan_test
