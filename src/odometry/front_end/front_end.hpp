// The low-latency front end: an optional output stage of the control object.
// It sees every paired IMU sample and every output request (frame sets,
// triggers, optionally every IMU sample) as soon as they are added, before
// the synchroniser and the back end have processed them, and answers each
// request with an output integrated forward by IMU from the latest good
// back-end output. The control object hands it those back-end outputs and
// drains its outputs with popOutput.
//
// Requests are dropped until a back-end output has been applied, and again
// after markTrackingLost until the next one. Each emitted output owns its
// pose trail and point list, so queued outputs never change afterwards.
//
// All operations may be called from any thread: the inputs take an input
// lock, popOutput only an output lock (lock order: input, then output).
// The parameter block is copied.
#pragma once

#include <memory>

#include "odometry/sync/sensor_samples.hpp"

namespace odometry {

class Output;
struct Parameters;

class FrontEnd {
 public:
  static std::unique_ptr<FrontEnd> create(const Parameters &parameters);
  virtual ~FrontEnd();

  virtual void addImu(const ImuSample &sample) = 0;
  // A good back-end output, applied once IMU data newer than its time (plus
  // frontEndFrameDelay) has arrived.
  virtual void addBackEndOutput(const Output &output) = 0;
  // Replaces the queued outputs by one copy of the last emitted output with
  // tracking state 3; requests are dropped until the next back-end output.
  virtual void markTrackingLost() = 0;
  // Camera-to-IMU time shift: frame time - shift = IMU time.
  virtual void setTimeShift(double seconds) = 0;
  // An output at a frame's time, tagged with its frame number.
  virtual void addFrameTrigger(double frameTime, int frameNumber) = 0;
  // An output at an IMU-clock time, tagged with `tag`.
  virtual void addTrigger(double time, int tag) = 0;
  // The oldest emitted output not yet taken; false when none.
  virtual bool popOutput(Output &output) = 0;
};

}  // namespace odometry
