#include "slam/map/loaded_map.hpp"

#include <fstream>
#include <istream>
#include <stdexcept>
#include <streambuf>
#include <utility>
#include <vector>

#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

// The kept bytes read in place, with the seeks by which the map reader
// learns how many are left (a copy into a string stream would double a
// large map).
class ByteBuffer : public std::streambuf {
 public:
  explicit ByteBuffer(const std::string &bytes) {
    char *begin = const_cast<char *>(bytes.data());
    setg(begin, begin, begin + bytes.size());
  }

 protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                   std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    const char *base = direction == std::ios_base::beg   ? eback()
                       : direction == std::ios_base::cur ? gptr()
                                                         : egptr();
    const off_type target = (base - eback()) + offset;
    if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
  }

  pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
    return seekoff(off_type(position), std::ios_base::beg, which);
  }
};

}  // namespace

std::shared_ptr<const LoadedMap> LoadedMap::read(const std::string &path, bool ignoreVersion) {
  std::ifstream in(path, std::ios::binary);
  if (!in) util::throwUnboundedError("failed to open %s for reading", path.c_str());
  // Whole, in one pass: a pipe gives its bytes once.
  std::string bytes;
  std::vector<char> chunk(1 << 16);
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    bytes.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) util::throwUnboundedError("failed to read map from %s", path.c_str());
  std::shared_ptr<const LoadedMap> loaded(new LoadedMap(path, std::move(bytes), ignoreVersion));
  // Refused now as SLAM would refuse it with its first frame.
  loaded->copyTo(*createMap());
  return loaded;
}

void LoadedMap::copyTo(Map &map) const {
  ByteBuffer buffer(bytes_);
  std::istream in(&buffer);
  bool read = false;
  try {
    read = readMapBinary(map, in, ignoreVersion_);
  } catch (const std::runtime_error &e) {
    // The stream reader knows no file name.
    throw util::makeError("map file " + path_ + ": " + util::errorReason(e));
  }
  if (!read) util::throwUnboundedError("failed to read map from %s", path_.c_str());
}

LoadedMap::LoadedMap(std::string path, std::string bytes, bool ignoreVersion)
    : path_(std::move(path)), bytes_(std::move(bytes)), ignoreVersion_(ignoreVersion) {}

}  // namespace slam
