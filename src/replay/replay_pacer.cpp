#include "replay/replay_pacer.hpp"

#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "util/logging.hpp"
#include "util/number_text.hpp"

namespace replay {

ReplayPacer::ReplayPacer()
    : ReplayPacer(
          [] {
            return std::chrono::duration<double>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
          },
          [](double seconds) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
          }) {}

ReplayPacer::ReplayPacer(Clock clock, Sleep sleep)
    : clock_(std::move(clock)), sleep_(std::move(sleep)) {}

double ReplayPacer::pace(const odometry::InputRecord &record, double speed) {
  if (!record.frames) return 0.0;
  if (!anchor_) anchor_ = Anchor{record.time, clock_(), speed};
  if (anchor_->speed <= 0) return 0.0;
  const double previous = lastFrameTime_.value_or(record.time);
  lastFrameTime_ = record.time;
  if (record.time < previous) {
    // The data starts over (a repeated pass): paced from here.
    anchor_->dataTime = record.time;
    anchor_->wallTime = clock_();
    return 0.0;
  }
  const double wait =
      (record.time - anchor_->dataTime) / anchor_->speed - (clock_() - anchor_->wallTime);
  // A gap is measured in data time: at a slow speed the waits between
  // consecutive frames are long, but they are no gap.
  const double gap = record.time - previous;
  if (gap > MAX_GAP_SECONDS) {
    // Frame times far apart can make a gap beyond any number: said by its ends.
    if (std::isfinite(gap)) {
      util::logWarn("Long gap in the data: %s seconds", util::numberText(gap).c_str());
    } else {
      util::logWarn("Long gap in the data: from %s s to %s s", util::numberText(previous).c_str(),
                    util::numberText(record.time).c_str());
    }
    // The gap in data time; shifting by the wall-clock wait alone would leave
    // part of the gap in place at speeds other than 1.
    if (wait > 0) anchor_->dataTime += wait * anchor_->speed;
  } else if (wait > 0) {
    sleep_(wait);
  }
  return wait > 0 ? wait : 0.0;
}

}  // namespace replay
