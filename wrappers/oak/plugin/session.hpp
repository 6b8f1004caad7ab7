// The plug-in session: runs VIO on an opened OAK device. It reads the device
// calibration, opens the device queues of a Pipeline, builds a quorvex::Vio
// and feeds it from its own thread (IMU messages and synchronised frame
// groups); the owner polls or waits for the outputs, adds external inputs and
// closes it. The session owns the VIO and its thread; it keeps no reference to
// the Pipeline and only a weak one to the device. Every operation is called
// with the interpreter lock held; waits release it.
//
// Starting is refused for a closed device, for a device that already has
// an open session (the two would share its queues) and for internalParameters
// that turn outputPolling off (every output would be dropped). Once the device is closed
// (or collected) the feeding ends: the outputs still come, and
// waitForOutput then ends with an error instead of waiting for ever.
//
// A failure on one of the session's threads (a hook or the mapper callback
// raising, a depthai error, a bad message) ends the feeding and no callback
// is called again; the failure is kept (a Python error with its traceback)
// and raised once by the owner's next hasOutput, getOutput, waitForOutput or
// close. It is also reported on standard error when it happens, as the owner
// may never call again. No exception leaves a thread of the session.
// After close every operation but close raises "Quorvex error: <call>: the
// session is closed". A map (or other file) the engine fails to save while
// close ends the run is raised by that close.
//
// Callback threads: the session thread (which calls the hooks), the VIO's
// threads while they run the session's mapper or auto-exposure callback, and
// any thread inside a CallbackThreadMark. A close there only asks the session
// to stop (nothing is fed after it, waits end); the owner's next close or the
// destruction joins the thread and destroys the VIO, which would otherwise
// join or wait for the very thread that asked. waitForOutput from a hook is
// refused, since no output could arrive while the feeding thread waits. The
// session must not be destroyed on a callback thread: the Python module
// hands such a destruction to a thread of its own.
#pragma once

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "plugin/device_pipeline.hpp"
#include "quorvex/output.hpp"
#include "quorvex/vio.hpp"
#include "util/delivery_thread.hpp"

namespace api {
class PollingAPI;
}

namespace quorvex {
namespace daiPlugin {

using Covariance3 = std::array<std::array<double, 3>, 3>;

class Session {
 public:
  virtual bool hasOutput() = 0;
  // Empty when no output is queued.
  virtual std::shared_ptr<const VioOutput> getOutput() = 0;
  // Waits in short slices with the interpreter lock released; Python signals
  // (KeyboardInterrupt) end the wait, and a close ends it with "the session
  // was closed". Refused from a hook. Once the feeding has ended (the device
  // closed, or a failure already raised), raises when no output has come
  // within a second of its end (the VIO's last outputs come later than its
  // last inputs).
  virtual std::shared_ptr<const VioOutput> waitForOutput() = 0;
  // Deprecated: always fails (after close as every call does).
  virtual bool work() = 0;
  virtual void addTrigger(double t, int tag) = 0;
  virtual void addAbsolutePose(const Pose &pose, const Covariance3 &positionCovariance,
                               double orientationVariance) = 0;
  virtual void addGnss(double t, const WgsCoordinates &coordinates,
                       const Covariance3 &enuPositionCovariance) = 0;
  // The colour camera's pose at an output, with the colour pinhole model.
  virtual CameraPose getRgbCameraPose(const VioOutput &output) = 0;
  virtual ~Session() = default;
  // Stops the thread and destroys the VIO, with the interpreter lock released;
  // a second call does nothing. On a callback thread it only asks for the
  // stop and leaves the rest to the next close. Python signals end its waits
  // (KeyboardInterrupt at once): no callback is called again, the VIO ends
  // on a thread of its own, and the next close (or the destruction) waits
  // for the rest. Raises a failure of the session's threads not raised
  // before, else the files the engine failed to save.
  //
  // A run that failed (a failure of the session's threads, a file the engine
  // failed to save) or was given up (Ctrl-C during close, the session
  // destroyed without a close) puts none of the files the engine writes at
  // its end (mapSavePath, meshSavePath, ...) in place: what was at those
  // paths stays (util::EarlierFiles). The error raised says so; when there is
  // none left to raise (raised by an earlier call, or the destruction), one
  // "Quorvex WARN: " line does. A run that completes keeps its files.
  virtual void close() = 0;
  // The close of a run that failed on the owner's side (the body of a Python
  // `with` block raised): as close, but the run counts as failed, so none of
  // its end files is put in place, and nothing is raised but Ctrl-C: what
  // close would raise is returned (null when nothing), and `filesNote` says
  // what became of the end files (empty when nothing was held apart), for the
  // owner to add to its own error. On a callback thread it only asks for the
  // stop, and the next close finds the run failed.
  virtual std::exception_ptr closeFailedRun(std::string &filesNote) = 0;

  // For Python's garbage collector, with the interpreter lock held (on any
  // thread): visits each Python object the session holds through which a
  // reference cycle back to it can pass (its hooks; a failure not raised yet,
  // whose traceback holds the frames of the code that raised it), once each.
  // clearPythonObjects drops them: no hook is called again and the failure is
  // not raised.
  virtual int traversePythonObjects(visitproc visit, void *arg) const = 0;
  virtual void clearPythonObjects() = 0;
};

// Marks the calling thread as a callback thread while it lives (see the top
// of this file). The Python module marks the engine callbacks it runs, so
// that a close there, of any session, does not wait for that thread. It is
// the library's delivery-thread mark: a close of a replay on a session's
// thread only asks too, and a session closed on a replay's or an engine's
// delivery thread.
using CallbackThreadMark = util::DeliveryThreadMark;

namespace internal {

// Builds the session's VIO from the prepared builder; the engine's own build
// unless a test hands in a double. The result must be an api::PollingAPI.
using VioFactory = std::function<std::unique_ptr<Vio>(Vio::Builder &builder)>;

std::unique_ptr<Session> startSession(const Pipeline &pipeline, py::object device,
                                      const VioFactory &factory);
// With the session's own mapper callback (see Pipeline::startSession).
std::unique_ptr<Session> startSession(const Pipeline &pipeline, py::object device,
                                      const VioFactory &factory, MapperCallback mapperCallback);

// Bytes per pixel of a colour format as the VIO reads it (0 for NONE and
// encoded data).
int bytesPerPixel(ColorFormat format);

}  // namespace internal
}  // namespace daiPlugin
}  // namespace quorvex
