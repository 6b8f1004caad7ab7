// What the factor-graph SLAM side sends back after it merged and optimised a
// message: the key frames both sides share from now on (the SLAM map's newest
// key frame and the offered key frames covisible with it inside the window)
// and, by the mode fixed for the run:
// - prior mode (fullMarginalization): a marginal prior of the SLAM map over
//   the shared key frames, with the newest shared key frame as the map;
// - fixed-key-frame mode (vioCullingCustomCount): the shared key frames plus a
//   spread-out choice of older covisible SLAM key frames and their
//   neighbours, all to be held fixed by the VIO;
// - plain mode: the shared key frames with their SLAM poses.
//
// Runs inside the SLAM side's process step on whichever thread runs it. Keeps
// a reference to the parameters, which must outlive it; its scratch state is
// reused from call to call and read by no other thread.
#pragma once

#include <memory>

#include "aft/bridge/messages.hpp"

namespace odometry {
struct Parameters;
}
namespace slam {
class Map;
}

namespace aft {

class SlamResponseComputer {
 public:
  virtual ~SlamResponseComputer();
  // Fills the response's sharedVariables, hasPrior, prior and map from the
  // SLAM map and the message's offered key frames (never empty); sets
  // `failed` when the prior cannot be formed (the response is still
  // completed). The SLAM map's values are not changed.
  virtual void computeResponse(slam::Map &map, const slam::VariableIdSet &variables,
                               SlamToVioResponse &response) = 0;
};

std::unique_ptr<SlamResponseComputer> createSlamResponseComputer(
    const odometry::Parameters &parameters);

}  // namespace aft
