// Paces replayed frames against the wall clock: a frame record waits until
// its data time, measured from the first paced frame and divided by the
// playback speed, has come. More than one second of data time since the
// previous frame is a gap in the data: it is warned about and skipped (the
// anchor moves by the gap), so the records after it are paced as if it had
// not been there; at any speed, however long the waits it makes. A frame
// whose time goes back (the data starts over) is paced from there. Records
// without frames are never paced. The speed is taken when the first frame is
// paced.
//
// Used by the replay queue's worker alone; the clock and the sleep can be
// replaced (for tests, and by the replay, whose sleep ends early when it
// stops).
#pragma once

#include <functional>
#include <optional>

#include "replay/input_record.hpp"

namespace replay {

class ReplayPacer {
 public:
  // Seconds of a steady clock.
  using Clock = std::function<double()>;
  using Sleep = std::function<void(double seconds)>;

  ReplayPacer();
  ReplayPacer(Clock clock, Sleep sleep);

  // The seconds the record waited or, after a gap, would have waited; 0 when
  // it did not wait.
  double pace(const odometry::InputRecord &record, double speed);

 private:
  static constexpr double MAX_GAP_SECONDS = 1.0;

  struct Anchor {
    double dataTime = 0;
    double wallTime = 0;
    double speed = 1;
  };

  Clock clock_;
  Sleep sleep_;
  std::optional<Anchor> anchor_;
  std::optional<double> lastFrameTime_;
};

}  // namespace replay
