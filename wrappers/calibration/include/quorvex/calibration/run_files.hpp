// The files a calibration run writes at its end (the calibration document
// and the report), put in place all or none, through util::CheckedFile. Each
// is first written in full under a temporary name in its own folder
// (".<name>.partial-<pid>-<random>", with the mode of the file it replaces;
// through a link, beside the file it names), every write, the sync and the
// close checked, and only when every one has been written are they renamed
// over their paths: a run that fails, is stopped or cannot write one of them
// leaves the earlier files of those names as they were. A path that exists
// but is neither a regular file nor a folder (a device such as /dev/null, a
// pipe) cannot be replaced by a rename: it is written directly, after the
// others were written in full and before they are put in place. A run killed
// outright leaves its temporary files behind.
#pragma once

#include <string>
#include <vector>

namespace quorvex {
namespace calibration {

class RunFiles {
 public:
  // `what` names the file in errors, with its option: "the report
  // (report_path)". `announcement` is printed to standard output once the
  // file is in place ("" prints nothing).
  void add(const std::string &path, std::string text, std::string what,
           std::string announcement = "");

  // Writes every file added, all or none: the first that cannot be written
  // is the tool error "Cannot write <what> to <path>: <reason>.", raised
  // after the temporary files were removed. Then prints the announcements.
  // The list is empty afterwards.
  void commit();

 private:
  struct File {
    std::string path, text, what, announcement;
  };
  std::vector<File> files_;
};

}  // namespace calibration
}  // namespace quorvex
