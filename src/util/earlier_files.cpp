#include "util/earlier_files.hpp"

#include <unistd.h>

#include <filesystem>
#include <random>
#include <system_error>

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

}  // namespace

EarlierFiles::EarlierFiles(const std::vector<File> &files) {
  std::random_device random;
  for (const File &file : files) {
    const std::string &path = file.path;
    Entry entry;
    entry.file = file;
    bool exists = false;
    if (movable(path, exists)) {
      const fs::path target(path);
      const fs::path aside =
          target.parent_path() / formatString(".quorvex-earlier-%ld-%08x-%s",
                                              static_cast<long>(getpid()), random(),
                                              target.filename().c_str());
      std::error_code error;
      fs::rename(target, aside, error);
      if (error) {
        logWarn("Could not set %s aside while the run ends (%s): it may be replaced.", path.c_str(),
                error.message().c_str());
        entry.untouched = true;
      } else {
        entry.aside = aside.string();
      }
    } else if (exists) {
      entry.untouched = true;
    }
    entries_.push_back(std::move(entry));
  }
}

EarlierFiles::~EarlierFiles() {
  if (!settled_) keep();
}

void EarlierFiles::restore() {
  settled_ = true;
  for (Entry &entry : entries_) {
    if (entry.untouched) continue;
    std::error_code error;
    bool exists = false;
    if (movable(entry.file.path, exists)) entry.removed = fs::remove(entry.file.path, error);
    if (entry.aside.empty()) continue;
    fs::rename(entry.aside, entry.file.path, error);
    if (error) {
      logWarn("Could not move the earlier %s back from %s (%s).", entry.file.path.c_str(),
              entry.aside.c_str(), error.message().c_str());
    }
  }
}

void EarlierFiles::keep() {
  settled_ = true;
  for (const Entry &entry : entries_) {
    if (entry.aside.empty()) continue;
    std::error_code error;
    bool exists = false;
    movable(entry.file.path, exists);
    if (exists) {
      fs::remove(entry.aside, error);
    } else {
      // The run wrote nothing there: the earlier file stays.
      fs::rename(entry.aside, entry.file.path, error);
    }
    if (error) {
      logWarn("Could not settle %s (%s); the earlier file is %s.", entry.file.path.c_str(),
              error.message().c_str(), entry.aside.c_str());
    }
  }
}

std::string EarlierFiles::restoredText() const {
  std::string text;
  for (const Entry &entry : entries_) {
    if (entry.untouched || (entry.aside.empty() && !entry.removed)) continue;
    text += formatString("%s%s %s %s", text.empty() ? "" : "; ", entry.file.setting.c_str(),
                         entry.file.path.c_str(),
                         entry.aside.empty() ? "was not saved" : "keeps its earlier file");
  }
  return text;
}

}  // namespace util
