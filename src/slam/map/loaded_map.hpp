// The map of mapLoadPath, read once: when the engine is built its file is
// opened a single time and read whole (a map given through a pipe has nothing
// left for a second read), refused as SLAM would refuse it, and kept. Each
// SLAM the engine starts (a session that restarts starts a new one) fills its
// own map from the bytes kept, never from the file again.
//
// The engine owns the object; it is immutable once read, so SLAM workers may
// share it.
#pragma once

#include <memory>
#include <string>

namespace slam {

class Map;

class LoadedMap {
 public:
  // Reads the binary map file at `path` with the errors of loadMap: "failed
  // to open PATH for reading", "failed to read map from PATH" for a file that
  // cannot be read or is no map it accepts, and unless ignoreVersion the
  // refusal of a map of another version naming the file.
  static std::shared_ptr<const LoadedMap> read(const std::string &path, bool ignoreVersion);

  // Clears `map` and fills it with the map read.
  void copyTo(Map &map) const;

  const std::string &path() const { return path_; }

 private:
  LoadedMap(std::string path, std::string bytes, bool ignoreVersion);

  const std::string path_;
  const std::string bytes_;
  const bool ignoreVersion_;
};

}  // namespace slam
