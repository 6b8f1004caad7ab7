// Output delivery of a VIO run: decouples the pipeline from the application.
// Producers (the output conversion for pose outputs, the SLAM side for mapper
// outputs) push finished outputs; the processor calls the application's
// callbacks on the producer's thread, or from one or two delivery threads fed
// by bounded queues ("allOutput", or "vioOutput" and "mapperOutput"), or keeps
// pose outputs for polling.
//
// Delivery modes, fixed at construction:
//   not threaded:  polling queues pose outputs; otherwise callbacks run on
//                  the producer's thread (outputs without a callback are dropped).
//   threaded, polling:   pose outputs are queued for polling; "mapperOutput"
//                        delivers mapper outputs.
//   threaded, separate:  "vioOutput" and "mapperOutput", one per kind.
//   threaded:            one "allOutput" thread for both kinds, alternating.
//
// Callbacks are fixed before the first push. The first exception a callback
// throws (on a delivery thread or the producer's) is kept in callbackFailure()
// for the owner to raise to its caller; from then on no callback is called
// and outputs are dropped. So is an error of a delivery thread itself (or an
// exit of that thread, as when a callback calls into a Python interpreter that
// is shutting down): the queues it served are then closed and emptied.
// Closing (or destruction) closes the queues, wakes every waiter (pollers and
// blocked producers) and joins the threads; destruction releases undelivered
// outputs. An owner torn down from inside a callback on a delivery thread
// releases that thread first (releaseDeliveryThread), so that nothing waits
// for it or joins it.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "api/callback_failure.hpp"
#include "quorvex/output.hpp"
#include "quorvex/vio.hpp"

namespace odometry {
struct Parameters;
}
namespace slam {
class LoadedMap;
}

namespace api {

// A mapper output on its way to the mapper callback. The completion action
// runs when the last reference to the task goes (after delivery, on discard
// or at shutdown); the processor never calls it otherwise.
struct MapperOutputTask {
  MapperOutputTask() = default;
  MapperOutputTask(std::shared_ptr<const quorvex::mapping::MapperOutput> output,
                   std::function<void()> onCompletion)
      : output(std::move(output)), onCompletion(std::move(onCompletion)) {}
  MapperOutputTask(const MapperOutputTask &) = delete;
  MapperOutputTask &operator=(const MapperOutputTask &) = delete;
  // An exception from the completion action is reported, not thrown.
  ~MapperOutputTask();

  std::shared_ptr<const quorvex::mapping::MapperOutput> output;
  std::function<void()> onCompletion;
};

class OutputProcessor {
 public:
  using OutputCallback = quorvex::Vio::OutputCallback;
  using MapperCallback = quorvex::Vio::MapperCallback;

  virtual ~OutputProcessor() = default;

  // Never throw for a full queue: discard the oldest (with a warning) or wait
  // for room, as configured.
  virtual void pushMapperOutput(std::shared_ptr<MapperOutputTask> task) = 0;
  virtual void pushVioOutput(std::shared_ptr<const quorvex::VioOutput> output) = 0;

  // Refused after the first push, and (output callback) in polling mode. An
  // empty function clears the callback.
  virtual void setOutputCallback(const OutputCallback &callback) = 0;
  virtual void setMapperCallback(const MapperCallback &callback) = 0;
  virtual bool hasMapperCallback() const = 0;

  // Polling. hasOutput is also true once the processor is closing.
  virtual bool hasOutput() const = 0;
  // Empty when none is queued; never waits.
  virtual std::shared_ptr<const quorvex::VioOutput> getOutput() = 0;
  // Waits for an output; empty only once the processor is closing.
  virtual std::shared_ptr<const quorvex::VioOutput> waitForOutput() = 0;

  // Waits until the delivery threads have taken every queued output (callback
  // modes), so that destruction loses none; outputs kept for polling stay.
  // The owner calls it once no producer is left.
  virtual void flush() = 0;

  // Closes the queues: waiting pollers and producers wake, later waits return
  // empty at once, later pushes are dropped, the delivery threads end. Queued
  // outputs stay undelivered until destruction releases them.
  virtual void close() = 0;

  // The first failure of the callbacks (see the top of this file).
  virtual CallbackFailure &callbackFailure() = 0;

  // True on one of the delivery threads.
  virtual bool onDeliveryThread() const = 0;
  // On a delivery thread whose callback tears the owner down: the outputs
  // this thread would deliver are released from now on, undelivered (one
  // warning when there are any); flush no longer waits for them, and close and
  // destruction leave the thread to end by itself once its callback returns.
  // Other delivery threads go on as before.
  virtual void releaseDeliveryThread() = 0;

  // Queue sizes below 1 are refused ("Invalid value for outputQueueSize: 0").
  static std::unique_ptr<OutputProcessor> create(int vioQueueSize, int mapperQueueSize,
                                                 bool dropWhenFull, bool separateThreads,
                                                 bool threaded, bool polling);
  // From the output settings of the parameter block.
  static std::unique_ptr<OutputProcessor> create(const odometry::Parameters &parameters);

  // The map of mapLoadPath the engine read when it was built (null without
  // one). The processor is the one object of the engine that SLAM is handed:
  // each SLAM the engine starts takes its map from here. Set before the
  // engine starts anything that could start SLAM.
  void setMapToLoad(std::shared_ptr<const slam::LoadedMap> map) { mapToLoad_ = std::move(map); }
  const std::shared_ptr<const slam::LoadedMap> &mapToLoad() const { return mapToLoad_; }

 private:
  std::shared_ptr<const slam::LoadedMap> mapToLoad_;
};

}  // namespace api
