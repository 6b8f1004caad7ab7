// The message channel between the factor-graph VIO and its SLAM side. It owns
// the SLAM side and decides where it runs: the synchronous channel runs it
// inside send on the caller's thread; the asynchronous one (slamThreadEnabled)
// runs it on a worker thread of its own, over a fixed pool of message slots
// (maxPendingSlamRequests when useSlamResultsWhenReady is set, else one), a
// first-in first-out queue of filled slots and one published response, the
// latest of which always wins.
//
// Messages and responses are allocated once and reused; the callbacks fill
// and read them in place and must not keep references past the call.
//
// Threads: send, receive and the destructor belong to one thread (the VIO
// thread). The consume callback runs while the worker cannot publish, so the
// response it reads stays whole. A response with `failed` set, or an error
// raised by the SLAM side on the worker (reported on standard error and
// turned into such a response), is delivered once and then stops the worker
// for good: send drops every further message and a waiting receive returns
// false. An error of the worker itself (or an exit of its thread) stops it
// too; the next receive or send raises that error. The destructor drops
// queued messages unprocessed, lets the one in progress finish, then destroys
// the SLAM side on the destroying thread.
#pragma once

#include <functional>
#include <memory>

#include "aft/bridge/messages.hpp"
#include "aft/bridge/sync_slam.hpp"

namespace odometry {
struct Parameters;
}

namespace aft {

class Channel {
 public:
  using FillCallback = std::function<void(VioToSlamMessage &message)>;
  using ConsumeCallback = std::function<void(const SlamToVioResponse &response)>;

  virtual ~Channel();
  // Hands the fill callback a message slot (which may hold an earlier
  // cycle's contents) and passes the message on. Returns true. The
  // asynchronous channel waits while every slot is busy.
  virtual bool send(const FillCallback &fill) = 0;
  // Calls the consume callback on the newest response not yet delivered and
  // returns true; false when there is none. With `wait` the asynchronous
  // channel waits for one unless its worker has ended; the synchronous one
  // raises an internal error when nothing is pending.
  virtual bool receive(const ConsumeCallback &consume, bool wait) = 0;
};

// Called on the asynchronous channel's worker right after it has published a
// response (a seam for tests that order the two threads).
using PublishHook = std::function<void()>;

// Takes the SLAM side. The asynchronous channel keeps a reference to the
// parameters, which must outlive it. It refuses, on the calling thread, a
// slot count of 0 and a non-empty slamThreadCpuAffinity (both internal
// errors).
std::unique_ptr<Channel> createChannel(std::unique_ptr<SyncSlam> slam,
                                       const odometry::Parameters &parameters,
                                       PublishHook afterPublish = {});

}  // namespace aft
