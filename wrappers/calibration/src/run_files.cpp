#include "quorvex/calibration/run_files.hpp"

#include <cstdio>
#include <memory>
#include <utility>

#include "calibcore/utils/error.hpp"
#include "util/checked_file.hpp"
#include "util/file_plan.hpp"

namespace quorvex {
namespace calibration {
void RunFiles::add(const std::string &path, std::string text, std::string what,
                   std::string announcement) {
  files_.push_back({path, std::move(text), std::move(what), std::move(announcement)});
}

void RunFiles::commit() {
  std::vector<File> files;
  files.swap(files_);
  const auto fail = [](const File &file, const std::string &reason) {
    calibcore::raiseError("Cannot write %s to %s: %s.", file.what.c_str(), file.path.c_str(),
                          reason.c_str());
  };
  // Each file opened and written in full first (a file written in place,
  // such as a device, after the others), then put in place; the temporary
  // files of those not put in place go with their objects.
  std::vector<std::unique_ptr<util::CheckedFile>> written(files.size());
  std::vector<size_t> order;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!util::FilePlan::writtenInPlace(files[i].path)) order.push_back(i);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (util::FilePlan::writtenInPlace(files[i].path)) order.push_back(i);
  }
  for (const size_t i : order) {
    const File &file = files[i];
    try {
      written[i] = std::make_unique<util::CheckedFile>(file.path);
      written[i]->stream().write(file.text.data(), static_cast<std::streamsize>(file.text.size()));
      if (written[i]->inPlace()) {
        written[i]->commit();
      } else {
        written[i]->finish();
      }
    } catch (const util::FileWriteError &e) {
      fail(file, e.reason());
    }
  }
  // Renames within one folder of files already written: what fails here is
  // the file system itself, and files put in place before stay.
  for (const size_t i : order) {
    try {
      written[i]->commit();
    } catch (const util::FileWriteError &e) {
      fail(files[i], e.reason());
    }
  }
  for (const File &file : files) std::printf("%s", file.announcement.c_str());
  std::fflush(stdout);
}

}  // namespace calibration
}  // namespace quorvex
