#include "replay/unread_frames.hpp"

#include <algorithm>

#include "util/logging.hpp"

namespace replay {

void UnreadFrameLog::add(int camera, const std::string &video, int frameNumber, bool videoMissing) {
  std::lock_guard<std::mutex> lock(mutex_);
  quorvex::Replay::UnreadFrames &entry = cameras_[camera];
  if (entry.count++ == 0) {
    entry.camera = camera;
    entry.video = video;
    entry.videoMissing = videoMissing;
    entry.firstFrame = frameNumber;
  }
}

std::vector<quorvex::Replay::UnreadFrames> UnreadFrameLog::list() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<quorvex::Replay::UnreadFrames> unread;
  for (const auto &entry : cameras_) unread.push_back(entry.second);
  return unread;
}

std::string describeUnreadFrames(const std::vector<quorvex::Replay::UnreadFrames> &unread) {
  std::string text;
  for (const quorvex::Replay::UnreadFrames &camera : unread) {
    if (!text.empty()) text += "; ";
    if (camera.videoMissing) {
      text += util::formatString(
          "camera #%d's video %s is missing: data.jsonl lists %lld frames for it, the first "
          "frame #%d",
          camera.camera, camera.video.c_str(), static_cast<long long>(camera.count),
          camera.firstFrame);
      continue;
    }
    text += util::formatString(
        "camera #%d's video %s gave no image for %lld of the frames data.jsonl lists, the first "
        "frame #%d",
        camera.camera, camera.video.c_str(), static_cast<long long>(camera.count),
        camera.firstFrame);
  }
  return text;
}

void refusePartialRun(const quorvex::Replay &replay, const std::string &folder) {
  const std::vector<quorvex::Replay::UnreadFrames> lost = replay.unreadFrames();
  const std::string unread = describeUnreadFrames(lost);
  if (unread.empty()) return;
  // Why a video that is there gave no image; a missing one says it itself.
  const bool cut = std::any_of(lost.begin(), lost.end(),
                               [](const auto &camera) { return !camera.videoMissing; });
  util::throwUnboundedError(
      "the replay read only part of the recording %s: %s%s; a run over part of its recording is "
      "not judged.",
      folder.c_str(), unread.c_str(),
      cut ? " (the video ended before expected, or its decoder stopped)" : "");
}

}  // namespace replay
