// The classes Hooks, Pipeline and Session of the submodule depthai: the
// Python face of the OAK plug-in's pipeline and session.
//
// Hooks and the mapper callback are Python callables the session calls on its
// own threads; what they raise is the session's failure (plugin/session.hpp),
// raised with its traceback by the owner's next call. A Session whose last
// reference goes on one of those threads is destroyed on a thread of its own,
// as its destruction joins them.
//
// Pipeline, its Hooks and Session show the Python objects they hold to the
// garbage collector (garbage_collection.hpp): a hook or mapper callback that
// refers back to its pipeline or session makes a cycle the collector frees,
// and a session freed so is let go of, as by `del`. The pipeline and each of
// its sessions hold references of their own to the mapper callable.
#include <cxxabi.h>

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "argument_types.hpp"
#include "bindings.hpp"
#include "callable_argument.hpp"
#include "engine_callback.hpp"
#include "garbage_collection.hpp"
#include "plugin/device_pipeline.hpp"
#include "plugin/session.hpp"
#include "python_text.hpp"
#include "quorvex/mapping.hpp"
#include "util/logging.hpp"

namespace quorvex_python {

namespace {

using quorvex::daiPlugin::Configuration;
using quorvex::daiPlugin::Covariance3;
using quorvex::daiPlugin::Hooks;
using quorvex::daiPlugin::Pipeline;
using quorvex::daiPlugin::Session;
using Matrix4Rows = std::array<std::array<double, 4>, 4>;
using MapperCallable = CallableArgument<void(std::shared_ptr<quorvex::mapping::MapperOutput>)>;

// A hook holds a callable or nothing: None clears it, and anything else is
// refused here, not when the session thread would call it. Not changed while
// a session started with the hooks is open (Hooks::checkChangeable).
void hook(py::class_<Hooks> &cls, const char *name, py::object Hooks::*member, const char *doc) {
  cls.def_property(
      name,
      [member, name](const Hooks &self) -> py::object {
        // An empty member has no value to convert (not even None).
        if (!(self.*member)) throw py::type_error(std::string("hook '") + name + "' is not set");
        return self.*member;
      },
      [member, name](Hooks &self, py::object value) {
        self.checkChangeable(name);
        if (value.is_none()) {
          self.*member = py::object();
          return;
        }
        if (!PyCallable_Check(value.ptr())) {
          throw argumentTypeError(std::string("Quorvex error: quorvex.depthai.Hooks.") + name,
                                  "the hook", "a callable or None (which clears it)", value);
        }
        self.*member = std::move(value);
      },
      doc);
}

template <typename Slot>
void nodeProperty(py::class_<Pipeline> &cls, const char *name, Slot Pipeline::*slot,
                  const char *doc) {
  cls.def_property(
      name,
      [slot](const Pipeline &self) -> py::object {
        const Slot &s = self.*slot;
        return s.present ? s.node : py::none();
      },
      [slot](Pipeline &self, py::object node) {
        (self.*slot).node = std::move(node);
        (self.*slot).present = true;
      },
      doc);
}

void registerHooks(py::module_ &depthai) {
  // Every Hooks object is a view into its pipeline, which it keeps alive.
  py::class_<Hooks> cls(depthai, "Hooks", "DepthAI data hooks", collectableView());
  hook(cls, "imu", &Hooks::imu, "DepthAI IMU data");
  hook(cls, "monoPrimary", &Hooks::monoPrimary, "DepthAI primary monocular camera images");
  hook(cls, "monoSecondary", &Hooks::monoSecondary, "DepthAI secondary monocular camera images");
  hook(cls, "depth", &Hooks::depth, "DepthAI depth images");
  hook(cls, "color", &Hooks::color, "DepthAI color images");
  hook(cls, "trackedFeatures", &Hooks::trackedFeatures, "DepthAI tracked features");
}

// The Python mapper callback as the pipeline's, in a slot of the pipeline's
// own; empty for None.
quorvex::daiPlugin::MapperCallback pipelineMapperCallback(const py::object &callable) {
  if (!callable) return {};
  return MapperForwarder{std::make_shared<CallableSlot>(callable), nullptr};
}

// A session's mapper callback: a slot of its own holding the callable of the
// pipeline's, called on the VIO's delivery thread; an exception it raises (or
// a conversion that fails) goes to the session, which keeps it. Null when
// the pipeline has none.
std::shared_ptr<CallableSlot> sessionMapperSlot(const Pipeline &pipeline) {
  const auto *forwarder = pipeline.mapperCallback.target<MapperForwarder>();
  if (forwarder == nullptr) return nullptr;
  return std::make_shared<CallableSlot>(forwarder->callable->get());
}

// The collector's view of a pipeline: its nodes, hooks and mapper callable.
int traversePipeline(const std::unique_ptr<Pipeline> &pipeline, visitproc visit, void *arg) {
  if (!pipeline) return 0;
  int result = 0;
  pipeline->forEachObject([&](const py::object &object) {
    if (result == 0) result = visit(object.ptr(), arg);
  });
  if (result != 0) return result;
  const auto *forwarder = pipeline->mapperCallback.target<MapperForwarder>();
  return forwarder != nullptr ? forwarder->callable->traverse(visit, arg) : 0;
}

void clearPipeline(std::unique_ptr<Pipeline> &pipeline) {
  if (!pipeline) return;
  pipeline->hooks.clear();
  if (auto *forwarder = pipeline->mapperCallback.target<MapperForwarder>()) {
    forwarder->callable->clear();
  }
}

// The Python Session's holder: see the top of this file. It also holds the
// session's mapper slot, which the VIO's callback calls through.
struct SessionDeleter {
  std::shared_ptr<CallableSlot> mapper;
  void operator()(Session *session) const { destroyOffEngineThread(session); }
};
using SessionHolder = std::unique_ptr<Session, SessionDeleter>;

// The collector's view of a session: its mapper callable, hooks and failure.
int traverseSession(const SessionHolder &session, visitproc visit, void *arg) {
  if (!session) return 0;
  if (const std::shared_ptr<CallableSlot> &mapper = session.get_deleter().mapper) {
    if (const int result = mapper->traverse(visit, arg)) return result;
  }
  return session->traversePythonObjects(visit, arg);
}

void clearSession(SessionHolder &session) {
  if (!session) return;
  if (const std::shared_ptr<CallableSlot> &mapper = session.get_deleter().mapper) mapper->clear();
  session->clearPythonObjects();
}

std::unique_ptr<Pipeline> makePipeline(py::object depthaiPipeline, const py::kwargs &kwargs) {
  Configuration record;
  // A view that neither owns nor copies the record: the class's update
  // assigns each keyword through the attribute setters.
  py::object view = py::cast(&record, py::return_value_policy::reference);
  view.attr("update")(**kwargs);
  return std::make_unique<Pipeline>(std::move(depthaiPipeline), record);
}

// Sessions still open when the interpreter exits are closed by an exit
// function, as close would close them (saving the map and the recording):
// after the exit functions the interpreter ends every other thread that asks
// for its lock, the session's own among them. Sessions dropped on their own
// threads are being destroyed on threads of their own: the function waits
// for those too. Returns the set of sessions (held weakly) that startSession
// adds to.
py::object closeSessionsAtExit() {
  py::object sessions = py::module_::import("weakref").attr("WeakSet")();
  py::module_::import("atexit").attr("register")(py::cpp_function([sessions] {
    for (const py::handle session : py::list(sessions)) {
      try {
        session.attr("close")();
      } catch (py::error_already_set &error) {
        error.discard_as_unraisable("closing a quorvex.depthai.Session at interpreter exit");
      }
    }
    waitForDetachedJobs();
  }));
  return sessions;
}

void registerPipeline(py::module_ &depthai) {
  const py::object openSessions = closeSessionsAtExit();
  py::class_<Pipeline> cls(
      depthai, "Pipeline",
      "Quorvex pipeline for Depth AI API. It is recommended to build this using the constructors "
      "provided, but it is also possible to replace or configure all parts manually. The class "
      "properties correspond to Depth AI objects created by the Quorvex SDK and it is possbile to "
      "share them, e.g., by creating new output links from them, but modifying their settings "
      "(e.g., changing camera FPS), might affect VIO performance.",
      collectable<std::unique_ptr<Pipeline>, traversePipeline, clearPipeline>());
  cls.def(py::init([](py::object p) { return std::make_unique<Pipeline>(std::move(p)); }));
  cls.def(py::init([](py::object p, const Configuration &c) {
            return std::make_unique<Pipeline>(std::move(p), c);
          }),
          "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration`");
  cls.def(py::init([](py::object p, const Configuration &c, const MapperCallable &callback) {
            return std::make_unique<Pipeline>(std::move(p), c,
                                              pipelineMapperCallback(callback.callable));
          }),
          "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration` with a mapper "
          "callback function");
  // Any other mapper callback: None, or refused naming it.
  cls.def(py::init([](py::object p, const Configuration &c, const py::object &callback) {
    return std::make_unique<Pipeline>(
        std::move(p), c,
        pipelineMapperCallback(callableOrNone(callback, "Quorvex error: quorvex.depthai.Pipeline()",
                                              "the mapper callback")));
  }));
  cls.def(py::init(&makePipeline),
          "Initialize with a ``depthai.Pipeline`` and custom kwargs (see :class:`.Configuration`)");
  cls.def(
      "startSession",
      [openSessions](const Pipeline &self, py::object device) {
        std::shared_ptr<CallableSlot> mapper = sessionMapperSlot(self);
        quorvex::daiPlugin::MapperCallback callback = self.mapperCallback;
        if (mapper) callback = MapperForwarder{mapper, nullptr};
        SessionHolder owned(self.startSession(std::move(device), std::move(callback)).release(),
                            SessionDeleter{std::move(mapper)});
        py::object session = py::cast(std::move(owned));
        openSessions.attr("add")(session);
        return session;
      },
      "Start a VIO session. The argument must be a ``depthai.Device``");
  cls.def_property_readonly(
      "hooks", [](Pipeline &self) { return &self.hooks; },
      py::return_value_policy::reference_internal,
      "Hooks to access raw data received from DepthAI such as IMU, tracked features and depth "
      "frames");
  cls.def_property(
      "imuToCameraLeft",
      [](const Pipeline &self) {
        Matrix4Rows rows{};
        for (int i = 0; i < 16; ++i) rows[i / 4][i % 4] = self.imuToCameraLeft[i];
        return rows;
      },
      [](Pipeline &self, const Matrix4Rows &rows) {
        for (int i = 0; i < 16; ++i) self.imuToCameraLeft[i] = rows[i / 4][i % 4];
      },
      "IMU to left camera extrinsic matrix");
  // Its paths are names: read as os.fsdecode gives them (python_text.hpp).
  cls.def_property(
      "quorvexConfigurationYAML",
      [](const Pipeline &self) { return nameText(self.quorvexConfigurationYAML); },
      [](Pipeline &self, const std::string &yaml) { self.quorvexConfigurationYAML = yaml; },
      "SDK internal override parameters (do not touch)");
  nodeProperty(cls, "imu", &Pipeline::imu, "DepthAI IMU node");
  nodeProperty(cls, "monoLeft", &Pipeline::monoLeft, "DepthAI left monocular camera node");
  nodeProperty(cls, "monoRight", &Pipeline::monoRight, "DepthAI right monocular camera node");
  nodeProperty(cls, "monoPrimary", &Pipeline::monoPrimary, "DepthAI primary monocular camera node");
  nodeProperty(cls, "monoSecondary", &Pipeline::monoSecondary,
               "DepthAI secondary monocular camera node");
  nodeProperty(cls, "colorLeft", &Pipeline::colorLeft, "DepthAI left color stereo camera node");
  nodeProperty(cls, "colorRight", &Pipeline::colorRight, "DepthAI right color stereo camera node");
  nodeProperty(cls, "colorPrimary", &Pipeline::colorPrimary,
               "DepthAI primary color stereo camera node");
  nodeProperty(cls, "colorSecondary", &Pipeline::colorSecondary,
               "DepthAI secondary color stereo camera node");
  nodeProperty(cls, "color", &Pipeline::color,
               "DepthAI color camera node. Requires OAK-D Series 2 and ``useColor=true`` (see "
               ":class:`.Configuration`).");
  nodeProperty(cls, "stereo", &Pipeline::stereo, "DepthAI stereo depth node");
  nodeProperty(cls, "featureTracker", &Pipeline::featureTracker, "DepthAI feature tracker node");
  nodeProperty(cls, "xoutImu", &Pipeline::xoutImu, "");
  nodeProperty(cls, "xoutLeft", &Pipeline::xoutLeft, "");
  nodeProperty(cls, "xoutRight", &Pipeline::xoutRight, "");
  nodeProperty(cls, "xoutFeatures", &Pipeline::xoutFeatures, "");
  nodeProperty(cls, "xoutDepth", &Pipeline::xoutDepth, "");
}

std::shared_ptr<quorvex::VioOutput> mutableOutput(std::shared_ptr<const quorvex::VioOutput> o) {
  return std::const_pointer_cast<quorvex::VioOutput>(std::move(o));
}

// Whether `error` is `other` or one of the exceptions in its __context__
// chain (set as another's context it would make a cycle).
bool inContextChain(const py::handle &error, const py::handle &other) {
  for (py::handle at = other; at && !at.is_none();) {
    if (at.is(error)) return true;
    PyObject *context = PyException_GetContext(at.ptr());
    at = context;
    Py_XDECREF(context);  // the chain holds it
  }
  return false;
}

// Once a close of the session ends (also with its error), the session's
// mapper callable goes with its VIO. On a callback thread the close only
// asks for the stop, so it stays.
class MapperDrop {
 public:
  explicit MapperDrop(const py::object &session) : session_(session) {}
  MapperDrop(const MapperDrop &) = delete;
  MapperDrop &operator=(const MapperDrop &) = delete;
  ~MapperDrop() {
    if (quorvex::daiPlugin::CallbackThreadMark::active()) return;
    if (SessionHolder *holder = gc_detail::ownedHolder<SessionHolder>(session_.ptr())) {
      if (const std::shared_ptr<CallableSlot> &mapper = holder->get_deleter().mapper) {
        mapper->clear();
      }
    }
  }

 private:
  const py::object &session_;
};

void closeSession(const py::object &self) {
  const MapperDrop drop(self);
  self.cast<Session &>().close();
}

// An error as one line of a note: "<type>: <text>".
std::string errorLine(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const py::error_already_set &raised) {
    return messageBytes(py::str(raised.type().attr("__name__"))) + ": " +
           messageBytes(py::str(raised.value()));
  } catch (const std::exception &raised) {
    return raised.what();
  } catch (...) {
    return "an unknown error";
  }
}

// Adds `note` to the exception being raised; said on standard error when it
// takes none.
void addNote(const py::object &raised, const std::string &note) {
  try {
    raised.attr("add_note")(shownText(note));
  } catch (const py::error_already_set &) {
    util::logWarn("%s", note.c_str());
  }
}

// The close that ends a `with` block; without a body exception, as close.
// When the body raised, its exception is the one that goes on: the run has
// failed, so none of its end files is put in place, and what the close would
// have raised (a hook's failure kept for the owner, a file the engine could
// not save) and what became of the end files are added to it as notes.
// Ctrl-C during the close is raised, with the body's exception as its
// __context__ as Python chains an exception raised while another is handled.
void closeAfterBody(const py::object &session, const py::object &bodyError) {
  if (bodyError.is_none()) {
    closeSession(session);
    return;
  }
  std::string filesNote;
  std::exception_ptr closeError;
  try {
    const MapperDrop drop(session);
    closeError = session.cast<Session &>().closeFailedRun(filesNote);
  } catch (py::error_already_set &error) {
    if (!inContextChain(error.value(), bodyError)) {
      PyException_SetContext(error.value().ptr(), bodyError.inc_ref().ptr());
    }
    throw;
  }
  if (closeError) {
    addNote(bodyError, "Closing the session after this error failed too: " + errorLine(closeError));
  }
  if (!filesNote.empty()) addNote(bodyError, filesNote);
}

void registerSession(py::module_ &depthai) {
  py::class_<Session, SessionHolder> cls(
      depthai, "Session",
      "VIO session. Should be created via :func:`quorvex.depthai.Pipeline.startSession`",
      collectable<SessionHolder, traverseSession, clearSession>());
  cls.def("hasOutput", &Session::hasOutput, "Check if there is new output available");
  cls.def("work", &Session::work, "DEPRECATED");
  cls.def(
      "getOutput", [](Session &self) { return mutableOutput(self.getOutput()); },
      "Removes the first unread output from an internal queue and returns it");
  cls.def(
      "waitForOutput", [](Session &self) { return mutableOutput(self.waitForOutput()); },
      "Waits until there is new output available and returns it");
  cls.def("addTrigger", &Session::addTrigger,
          "Add an external trigger input. Causes additional output corresponding to a certain "
          "timestamp to be generated. ");
  cls.def("addAbsolutePose", &Session::addAbsolutePose,
          "Add external pose information.VIO will correct its estimates to match the pose.");
  cls.def("addGnss", &Session::addGnss, "Add GNSS input (for GNSS-VIO fusion)");
  cls.def("getRgbCameraPose", &Session::getRgbCameraPose,
          "Get the :class:`.CameraPose` corresponding to the OAK RGB camera at a certain "
          ":class:`.VioOutput`. ");
  cls.def("close", &closeSession,
          "Close VIO session and free resources. Also consider using the ``with`` statement");
  cls.def("__enter__", [](py::object self) { return self; });
  cls.def("__exit__", [](const py::object &self, const py::object &, const py::object &raised,
                         const py::object &) { closeAfterBody(self, raised); });
}

}  // namespace

// Configuration (with StringVector and StringStringMap in the top level), then
// Hooks, Pipeline, Session.
void registerDepthai(py::module_ &depthai, py::module_ &topLevel) {
  registerDepthaiConfiguration(depthai, topLevel);
  registerHooks(depthai);
  registerPipeline(depthai);
  registerSession(depthai);
}

}  // namespace quorvex_python
