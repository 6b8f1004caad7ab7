// The engine's side of quorvex::Replay: the operations that the Python module
// and the tools use besides the public ones. The one implementation is made
// by quorvex::Replay::Builder::build.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "quorvex/replay.hpp"
#include "replay/input_record.hpp"

struct CommandLineParameters;

namespace api {
class InternalAPI;
}

namespace odometry {
class DebugAPI;
}

namespace replay {

class InternalReplay : public quorvex::Replay {
 public:
  using DataCallback = std::function<void(const odometry::InputRecord &)>;
  // The record and the seconds its pacing waited (0 when it did not wait).
  using PacedDataCallback = std::function<void(const odometry::InputRecord &, double)>;

  // Both run on the replay queue's worker, before and after the record is
  // handed to the engine; set them before the replay runs (refused after).
  virtual void setDataCallback(const DataCallback &callback) = 0;
  virtual void setPacedDataCallback(const PacedDataCallback &callback) = 0;
  // runReplay that calls keepGoing between records, every 50 ms while it
  // waits (for room in the queue, for a paced frame), and once more after
  // the end of the engine when the run reaches its end: when it returns
  // false the run stops there without ending (close() ends it) and this
  // returns false without raising; false after the end gives the run up
  // (see abandon). Also false when the run was given up meanwhile. The same
  // rules as runReplay.
  virtual bool runReplayWhile(const std::function<bool()> &keepGoing) = 0;
  // close() that calls keepGoing between its steps and every 50 ms while it
  // waits (for the queued records, the driver, the end of the engine), and
  // once more when the engine is gone: when it returns false the run is
  // given up (see abandon) and this returns false at once, without raising;
  // the end then goes on by itself (the outputs still queued are dropped),
  // and the next close() or the destruction waits for it.
  virtual bool closeWhile(const std::function<bool()> &keepGoing) = 0;
  // Gives the run up for a caller that was interrupted (Ctrl-C): it stops
  // at once, without waiting; the queued records are dropped, no callback is
  // called again, and the run's error and the no-output check are dropped.
  // The run ends at close() (or when the replay goes), which then raises
  // nothing and leaves the files the engine writes at its end
  // (mapSavePath, meshSavePath, keyframeJsonPath, calibrationValidationPath)
  // as they were before the run. After the end of the run it does nothing.
  // Any thread, also a callback.
  virtual void abandon() = 0;
  // For an owner that lets the replay go (the Python module's replay deleted
  // or left at interpreter exit): once the run has started, the outputs are
  // dropped from now on, the queued ones included, and no output, extended
  // output or mapper callback is called again (one in progress finishes).
  // A run let go of before its recording ended (not closed, not failed) did
  // not complete: it is given up as abandon() does, and one "Quorvex WARN: "
  // line names the end files that keep their earlier ones. Otherwise the run
  // ends as close() ends it. A replay that never ran keeps its outputs (its
  // end delivers what its engine holds). Any thread.
  virtual void dropOutputs() = 0;
  // For a call whose caller was interrupted (keepGoing said stop; the run is
  // given up): what became of the files of the run's end, as one sentence
  // for the interruption to carry ("The run was given up, so the files it
  // writes at its end were not put in place: ...", or that the run had
  // completed before and its files are in place); "" when it has none.
  virtual std::string interruptedEndNote() = 0;
  // Forwarded to the engine; use them while the engine exists.
  virtual void setVisualizationEnabled(bool enabled) = 0;
  virtual void connectDebugAPI(odometry::DebugAPI &debugApi) = 0;
  // Kind 0 the GNSS pause, 1 the simulated occlusion; others do nothing. The
  // first toggle of a kind adds the filter (switched on); toggles may come
  // while the replay runs, and are refused once it has ended or was closed.
  virtual void toggleInputFilter(int kind) = 0;
  // The replay's configuration store. Its helpRequested is set when the
  // option list asked for help: the listing was written and the replay,
  // which then opened and built nothing, plays nothing.
  virtual CommandLineParameters &getParameters() = 0;
  // Not owning; null once the replay has ended.
  virtual api::InternalAPI *getVio() = 0;
  // Stops the replay as its own errors do; `error` is raised again from
  // close(), runReplay() or the next replayOneLine() unless an earlier error
  // was. For the callbacks the replay hands to the engine without calling
  // them itself (the mapper callback); any thread may call it.
  virtual void stopWithError(std::exception_ptr error) = 0;
};

}  // namespace replay
