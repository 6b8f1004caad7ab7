#include "slam/map/map_save_watch.hpp"

#include "slam/map/map.hpp"

namespace slam {

namespace {

thread_local MapSaveWatch *openWatch = nullptr;

}  // namespace

MapSaveWatch::MapSaveWatch() : outer_(openWatch) { openWatch = this; }

MapSaveWatch::~MapSaveWatch() { openWatch = outer_; }

void noteSavedMap(const Map &map, const std::string &path) {
  if (!openWatch) return;
  SavedMapCounts counts;
  counts.path = path;
  counts.keyFrames = map.keyFrameCount();
  counts.mapPoints = map.mapPointCount();
  for (const auto &entry : map.keyFrames()) {
    counts.loopClosures += map.loopClosures(entry.first).size();
  }
  openWatch->saved_.push_back(counts);
}

}  // namespace slam
