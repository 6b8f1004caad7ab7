#include "util/earlier_files.hpp"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <system_error>

#include "util/file_plan.hpp"
#include "util/logging.hpp"

namespace util {
namespace {

namespace fs = std::filesystem;

// A file or a link: what a save replaces, and what may be moved back.
bool movable(const fs::path &path, bool &exists) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  exists = !error && status.type() != fs::file_type::not_found;
  return exists && (fs::is_regular_file(status) || fs::is_symlink(status));
}

// One name for every way of naming the file (through links, as a save
// through them writes it).
std::string realPath(const std::string &path) { return resolvedPath(path).string(); }

// The paths of the live sets, by their real path.
struct Held {
  int holders = 0;
  bool givenUp = false;
};

std::mutex &registerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, Held> &heldPaths() {
  static std::map<std::string, Held> held;
  return held;
}

}  // namespace

EarlierFiles::EarlierFiles(const std::vector<File> &files, Start start) {
  std::random_device random;
  std::lock_guard<std::mutex> lock(registerMutex());
  std::map<std::string, Held> &held = heldPaths();
  for (const File &file : files) {
    Entry entry;
    entry.file = file;
    entry.real = realPath(file.path);
    const auto found = held.find(entry.real);
    if (found != held.end()) {
      ++found->second.holders;
      entry.inner = true;
      entries_.push_back(std::move(entry));
      continue;
    }
    Held &mine = held[entry.real];
    mine.holders = 1;
    mine.givenUp = start == Start::GIVEN_UP;
    bool exists = false;
    const bool isFile = movable(entry.real, exists);
    entry.unsaved = start == Start::GIVEN_UP;
    if (!isFile) {
      entry.untouched = exists;
    } else if (start == Start::GIVEN_UP) {
      // Nothing is put there from now on: the earlier file stays where it is.
      entry.earlier = true;
    } else {
      const fs::path target(entry.real);
      const fs::path aside =
          target.parent_path() / formatString(".quorvex-earlier-%ld-%08x-%s",
                                              static_cast<long>(getpid()), random(),
                                              target.filename().c_str());
      std::error_code error;
      fs::rename(target, aside, error);
      if (error) {
        logWarn("Could not set %s aside while the run ends (%s): it may be replaced.",
                file.path.c_str(), error.message().c_str());
        entry.untouched = true;
      } else {
        entry.aside = aside.string();
        entry.earlier = true;
      }
    }
    entries_.push_back(std::move(entry));
  }
}

EarlierFiles::~EarlierFiles() {
  keep();
  std::lock_guard<std::mutex> lock(registerMutex());
  std::map<std::string, Held> &held = heldPaths();
  for (const Entry &entry : entries_) {
    const auto found = held.find(entry.real);
    if (found != held.end() && --found->second.holders <= 0) held.erase(found);
  }
}

void EarlierFiles::restoreEntry(Entry &entry) {
  if (entry.untouched) return;
  // An earlier file that was never moved is still there: nothing was put
  // over it.
  if (entry.earlier && entry.aside.empty()) return;
  std::error_code error;
  bool exists = false;
  if (movable(entry.real, exists)) entry.removed = fs::remove(entry.real, error);
  if (entry.aside.empty()) return;
  fs::rename(entry.aside, entry.real, error);
  if (error) {
    logWarn("Could not move the earlier %s back from %s (%s).", entry.file.path.c_str(),
            entry.aside.c_str(), error.message().c_str());
  }
}

void EarlierFiles::restore() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (settled_) return;
  settled_ = true;
  std::lock_guard<std::mutex> registerLock(registerMutex());
  std::map<std::string, Held> &held = heldPaths();
  for (Entry &entry : entries_) {
    held[entry.real].givenUp = true;
    if (!entry.inner) restoreEntry(entry);
  }
}

void EarlierFiles::keep() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (settled_) return;
  settled_ = true;
  std::lock_guard<std::mutex> registerLock(registerMutex());
  std::map<std::string, Held> &held = heldPaths();
  for (Entry &entry : entries_) {
    if (entry.inner) continue;
    // Given up by a set held inside this one: the run's file does not stand.
    if (held[entry.real].givenUp) {
      restoreEntry(entry);
      continue;
    }
    if (entry.aside.empty()) continue;
    std::error_code error;
    bool exists = false;
    movable(entry.real, exists);
    if (exists) {
      fs::remove(entry.aside, error);
    } else {
      // The run wrote nothing there: the earlier file stays.
      fs::rename(entry.aside, entry.real, error);
    }
    if (error) {
      logWarn("Could not settle %s (%s); the earlier file is %s.", entry.file.path.c_str(),
              error.message().c_str(), entry.aside.c_str());
    }
  }
}

std::string EarlierFiles::restoredText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  for (const Entry &entry : entries_) {
    if (entry.inner || entry.untouched || (!entry.earlier && !entry.removed && !entry.unsaved)) {
      continue;
    }
    text += formatString("%s%s %s %s", text.empty() ? "" : "; ", entry.file.setting.c_str(),
                         entry.file.path.c_str(),
                         entry.earlier ? "keeps its earlier file" : "was not saved");
  }
  return text;
}

bool EarlierFiles::givenUp(const std::string &path) {
  std::lock_guard<std::mutex> lock(registerMutex());
  const std::map<std::string, Held> &held = heldPaths();
  if (held.empty() || path.empty()) return false;
  const auto found = held.find(realPath(path));
  return found != held.end() && found->second.givenUp;
}

bool EarlierFiles::putInPlace(const std::string &path, const std::function<void()> &put) {
  std::lock_guard<std::mutex> lock(registerMutex());
  const std::map<std::string, Held> &held = heldPaths();
  if (!held.empty()) {
    const auto found = held.find(realPath(path));
    if (found != held.end() && found->second.givenUp) return false;
  }
  put();
  return true;
}

}  // namespace util
