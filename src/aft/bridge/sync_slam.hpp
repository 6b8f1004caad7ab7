// The SLAM side of the factor-graph back end: it merges each message of the
// VIO side into a map of its own, culls and optimises that map, closes loops
// and fills the response. A channel owns it and calls process once per
// message, on the VIO thread or on the channel's worker, never concurrently;
// its destructor (final optimisation and saving) runs on the thread that
// destroys the channel.
#pragma once

#include <memory>

namespace odometry {
struct Parameters;
}
namespace slam {
class DebugPublisher;
class LoopClosureOptimizer;
class ReRecognition;
}  // namespace slam

namespace aft {

class KeyFrameCreator;
class SlamMapCulling;
struct SlamToVioResponse;
struct VioToSlamMessage;

// Parts of the SLAM side that a caller may supply in place of the ones made
// from the parameters (the tests do); every empty member is made as usual.
struct SyncSlamParts {
  SyncSlamParts();
  SyncSlamParts(SyncSlamParts &&) noexcept;
  ~SyncSlamParts();

  std::unique_ptr<KeyFrameCreator> keyFrameCreator;
  std::unique_ptr<SlamMapCulling> mapCulling;
  std::unique_ptr<slam::ReRecognition> reRecognition;
  std::unique_ptr<slam::LoopClosureOptimizer> loopClosureOptimizer;
};

class SyncSlam {
 public:
  virtual ~SyncSlam();
  // Clears the response's `failed` and fills the response for the message.
  // Touches only the message, the response and the side's own state.
  virtual void process(VioToSlamMessage &message, SlamToVioResponse &response) = 0;
};

// The SLAM side for the parameters; the debug publisher is borrowed (may be
// null) and must outlive it.
std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters &parameters,
                                         slam::DebugPublisher *debugPublisher);
std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters &parameters,
                                         slam::DebugPublisher *debugPublisher, SyncSlamParts parts);

}  // namespace aft
