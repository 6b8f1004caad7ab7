// What the maps saved on a thread held, for a caller that cannot read the
// saved file back (a device such as /dev/null, a point-cloud export, a save
// that failed): while a MapSaveWatch is open on the thread, saveMap adds the
// key frames, loop closures and map points of each map it has put in place,
// and of each it failed to save. The replay command opens one around its
// run, which ends (and saves) on its thread. An inner watch hides an outer
// one until it closes.
//
// A map saved without key frames is warned about (emptyMapWarning): by
// saveMap, or, while a watch is open, by the watch's owner, who knows the
// file by the name the user gave it (the engine may have written it under
// a temporary one).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace slam {

class Map;

struct SavedMapCounts {
  // As given to saveMap.
  std::string path;
  std::size_t keyFrames = 0;
  std::size_t loopClosures = 0;
  std::size_t mapPoints = 0;
  // Why the map holds no key frame, as saveMap was told; empty when it
  // holds some.
  std::string noKeyFrames;
  // False when saving it failed: the counts are of the map in memory.
  bool saved = true;
};

class MapSaveWatch {
 public:
  MapSaveWatch();
  ~MapSaveWatch();
  MapSaveWatch(const MapSaveWatch &) = delete;
  MapSaveWatch &operator=(const MapSaveWatch &) = delete;

  // In the order saved.
  const std::vector<SavedMapCounts> &saved() const { return saved_; }

 private:
  friend bool noteSavedMap(const Map &, const std::string &, const std::string &, bool);
  std::vector<SavedMapCounts> saved_;
  MapSaveWatch *outer_;
};

// `map` was saved to `path` (`noKeyFrames`: why it holds no key frame), or
// failed to be when not `saved`: counted by the watch open on this thread,
// if any; true when one was.
bool noteSavedMap(const Map &map, const std::string &path, const std::string &noKeyFrames,
                  bool saved = true);

// The warning about a map saved to `path` without key frames, `why` none:
// the text of its "Quorvex WARN: " line.
std::string emptyMapWarning(const std::string &path, const std::string &why);

}  // namespace slam
