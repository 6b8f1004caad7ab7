#include "tools/common/staged_lines.hpp"

#include <mutex>
#include <ostream>
#include <utility>

#include "tools/common/interruption.hpp"
#include "tools/common/staged_names.hpp"
#include "util/logging.hpp"

namespace tools {

struct StagedLines::Held {
  std::mutex mutex;
  std::vector<std::string> lines;
};

StagedLines::StagedLines() : held_(std::make_shared<Held>()) {
  util::setLogLineTaker([held = held_](const std::string &line) {
    // What the run's interruption ended with it (a decoder that the same
    // Ctrl-C ended, whose video then seems to end early) is no word of its
    // own: the command says that the run was interrupted.
    if (runInterrupted()) return true;
    if (!namesStagedPath(line)) return false;
    const std::lock_guard<std::mutex> lock(held->mutex);
    held->lines.push_back(line);
    return true;
  });
}

StagedLines::~StagedLines() { util::setLogLineTaker(nullptr); }

void StagedLines::release(std::ostream &err, const std::vector<std::string> &saidByTheCommand) {
  std::vector<std::string> lines;
  {
    const std::lock_guard<std::mutex> lock(held_->mutex);
    lines.swap(held_->lines);
  }
  for (const std::string &line : lines) {
    bool said = false;
    for (const std::string &path : saidByTheCommand) {
      said = said || (!path.empty() && line.find(path) != std::string::npos);
    }
    if (!said) err << userPaths(line) << "\n";
  }
}

}  // namespace tools
