/*
 * Turns a file name taken from a recording into a canonical path inside the recording folder, and
 * reads that file within a size bound. The name is first judged as text, then resolved through
 * links and compared with the folder, and after that the file's type and size are looked at.
 * readRecordingFile runs these checks first, then measures the size again on the opened stream,
 * since the file can change in between. A failure with an empty reason means the file is missing
 * or could not be examined or opened.
 */
#include "replay/recording_file.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "util/logging.hpp"

namespace odometry {
namespace {

std::string sizeLimitReason(std::uintmax_t maxBytes) {
  constexpr std::uintmax_t MEGABYTE = 1024u * 1024u;
  // A limit of 8388608 bytes prints as "8 MB"; 1000000 is not a whole multiple and prints in
  // bytes.
  if (maxBytes % MEGABYTE == 0) {
    return util::formatString("is larger than the limit of %ju MB", maxBytes / MEGABYTE);
  }
  return util::formatString("is larger than the limit of %ju bytes", maxBytes);
}

}  // namespace

std::string resolveRecordingFile(const std::string &folder, const std::string &relative,
                                 std::uintmax_t maxBytes, std::string &reason) {
  namespace fs = std::filesystem;
  reason.clear();
  const fs::path name(relative);
  if (relative.empty() || name.is_absolute() || name.has_root_name() || name.has_root_directory()) {
    reason = "is not a path relative to the recording folder";
    return "";
  }
  for (const fs::path &part : name) {
    if (part == "..") {
      reason = "leaves the recording folder";
      return "";
    }
  }
  std::error_code error;
  const fs::path base = fs::weakly_canonical(fs::path(folder.empty() ? "." : folder), error);
  if (error) return "";
  const fs::path full = fs::path(folder.empty() ? "." : folder) / name;
  if (!fs::exists(full, error)) return "";
  const fs::path resolved = fs::canonical(full, error);
  if (error) return "";
  // Component-wise prefix: "/rec" must not accept "/recording2/x".
  auto b = base.begin();
  auto r = resolved.begin();
  for (; b != base.end(); ++b, ++r) {
    if (r == resolved.end() || *b != *r) {
      reason = "resolves outside the recording folder";
      return "";
    }
  }
  if (!fs::is_regular_file(resolved, error)) {
    reason = "is not a regular file";
    return "";
  }
  const std::uintmax_t bytes = fs::file_size(resolved, error);
  if (error) return "";
  if (bytes > maxBytes) {
    reason = sizeLimitReason(maxBytes);
    return "";
  }
  return resolved.string();
}

bool readRecordingFile(const std::string &folder, const std::string &relative,
                       std::uintmax_t maxBytes, std::string &bytes, std::string &reason) {
  bytes.clear();
  const std::string path = resolveRecordingFile(folder, relative, maxBytes, reason);
  if (path.empty()) return false;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in.is_open()) return false;
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  if (static_cast<std::uintmax_t>(size) > maxBytes) {
    reason = sizeLimitReason(maxBytes);
    return false;
  }
  in.seekg(0);
  bytes.resize(static_cast<size_t>(size));
  // A short read sets eofbit and failbit but not badbit, so a file that shrank since the size was
  // taken still succeeds, cut to the bytes that arrived.
  in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return !in.bad();
}

}  // namespace odometry
