// The library's lines (warnings and errors on standard error) that name a
// file the run has the engine write under a staged name (see
// staged_names.hpp): held until the run's files are in place, then said with
// the names the user gave; dropped when the run ends otherwise, since they
// speak of files that are put nowhere ("the mesh saved to ... is empty" of a
// run that failed). Other lines are written at once, as always. Once the run
// is interrupted (see runInterrupted), no line is said: what the signal
// ended with the run (its ffmpeg decoders) is not the cause, and the command
// says that the run was interrupted. Owned by a command's run
// (quorvex_replay, quorvex_synthesize), one at a time.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace tools {

class StagedLines {
 public:
  // Takes the library's lines until destroyed.
  StagedLines();
  // Drops the lines still held.
  ~StagedLines();
  StagedLines(const StagedLines &) = delete;
  StagedLines &operator=(const StagedLines &) = delete;

  // Says the lines held so far on `err` (the command's standard error), in
  // their order, with the user's names; those naming one of
  // `saidByTheCommand` (staged paths whose failure the command reports in
  // its own words) are dropped.
  void release(std::ostream &err, const std::vector<std::string> &saidByTheCommand = {});

 private:
  struct Held;
  // Shared with the taker, which a thread may still run as this one goes.
  const std::shared_ptr<Held> held_;
};

}  // namespace tools
