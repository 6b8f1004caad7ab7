// The frames of a replay whose image could not be read from their camera's
// video, or whose camera has no video at all: counted by the image-reading
// filter as it reads, handed to the caller by Replay::unreadFrames() once the
// run has ended, and turned into the refusal of a program that judges runs
// and must not judge one over part of its recording (the replay itself only
// warns and goes on).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "quorvex/replay.hpp"

namespace replay {

// Thread-safe: the filter adds on the thread that reads the recording, the
// caller lists from any thread.
class UnreadFrameLog {
 public:
  // `videoMissing`: the recording has no video for the camera; `video` is
  // then the name it would have.
  void add(int camera, const std::string &video, int frameNumber, bool videoMissing = false);
  std::vector<quorvex::Replay::UnreadFrames> list() const;

 private:
  mutable std::mutex mutex_;
  std::map<int, quorvex::Replay::UnreadFrames> cameras_;
};

// "" for a whole run; else what was not read, per camera: the camera, its
// video (or that it is missing), the count and the first frame.
std::string describeUnreadFrames(const std::vector<quorvex::Replay::UnreadFrames> &unread);

// Raises "Quorvex error: the replay read only part of the recording FOLDER:
// ..." when the ended replay lost frames (describeUnreadFrames).
void refusePartialRun(const quorvex::Replay &replay, const std::string &folder);

}  // namespace replay
