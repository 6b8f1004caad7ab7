/*
 * Links the watches open on a thread into a stack through outer_ and records each noted save in
 * the innermost one.
 */
#include "slam/map/map_save_watch.hpp"

#include "slam/map/map.hpp"
#include "util/logging.hpp"

namespace slam {

namespace {

thread_local MapSaveWatch *openWatch = nullptr;

}  // namespace

MapSaveWatch::MapSaveWatch() : outer_(openWatch) { openWatch = this; }

// Reinstates the watch that was open before, so watches must close in reverse order of opening, on
// the thread that opened them.
MapSaveWatch::~MapSaveWatch() { openWatch = outer_; }

bool noteSavedMap(const Map &map, const std::string &path, const std::string &noKeyFrames,
                  bool saved) {
  if (!openWatch) return false;
  SavedMapCounts counts;
  counts.path = path;
  counts.saved = saved;
  counts.keyFrames = map.keyFrameCount();
  counts.mapPoints = map.mapPointCount();
  // Summed per key frame, so a map without key frames reports zero loop closures.
  for (const auto &entry : map.keyFrames()) {
    counts.loopClosures += map.loopClosures(entry.first).size();
  }
  if (counts.keyFrames == 0) counts.noKeyFrames = noKeyFrames;
  openWatch->saved_.push_back(counts);
  return true;
}

std::string emptyMapWarning(const std::string &path, const std::string &why) {
  return util::formatString(
      "the map saved to %s holds no key frame, and so nothing to localise in or build on: %s",
      path.c_str(), why.c_str());
}

}  // namespace slam
