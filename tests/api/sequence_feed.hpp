// Feeds a synthetic sequence into a Vio the way a live caller would, for the
// API tests that run the engine end to end. The sequence owns the events;
// the caller owns the Vio and decides around each input whether to go on.
#pragma once

#include <functional>

#include "quorvex/vio.hpp"
#include "synthetic/sequence.hpp"

namespace api_test {

// Gives one input: an IMU sample or a stereo frame set.
using GiveInput = std::function<void()>;

// Gives the sequence's events in time order, each IMU sample as a gyroscope
// and an accelerometer sample and each frame set as a grey stereo pair
// numbered from 0. `step`, when set, is called for each input with the call
// that gives it (it may hold a lock around it, or poll after it) and returns
// false to stop feeding; `vio` is touched only inside that call.
inline void feedSequence(quorvex::Vio &vio, const synthetic::Sequence &sequence,
                         const std::function<bool(const GiveInput &give)> &step = {}) {
  synthetic::Sequence::Cursor cursor = sequence.events();
  synthetic::Event event;
  int frameNumber = 0;
  const GiveInput give = [&] {
    if (event.imu) {
      const Eigen::Vector3d &g = event.imu->gyroscope;
      const Eigen::Vector3d &a = event.imu->accelerometer;
      vio.addGyro(event.time, {g.x(), g.y(), g.z()});
      vio.addAcc(event.time, {a.x(), a.y(), a.z()});
    } else {
      const synthetic::FrameSet &frames = *event.frames;
      vio.addFrameStereo(frames.time, frames.images[0].cols, frames.images[0].rows,
                         frames.images[0].data, frames.images[1].data, quorvex::ColorFormat::GRAY,
                         frameNumber++);
    }
  };
  while (cursor.next(event)) {
    if (!step) {
      give();
    } else if (!step(give)) {
      return;
    }
  }
}

}  // namespace api_test
