#include "error_notes.hpp"

#include <exception>
#include <string>

#include "bindings.hpp"
#include "python_text.hpp"
#include "util/error_note.hpp"

namespace quorvex_python {

namespace {

// A Python exception carried as pybind11::error_already_set gets the note,
// with the interpreter lock taken; false for any other error, and once the
// interpreter is finalizing (a thread that asks for the lock then is ended
// where it stands).
bool addNote(const std::exception_ptr &error, const std::string &note) {
  try {
    std::rethrow_exception(error);
  } catch (const py::error_already_set &raised) {
    if (!Py_IsInitialized() || _Py_IsFinalizing()) return false;
    py::gil_scoped_acquire gil;
    const py::object &value = raised.value();
    if (!value || !py::hasattr(value, "add_note")) return false;
    try {
      value.attr("add_note")(shownText(note));
      return true;
    } catch (const py::error_already_set &) {
      // The exception refused the note (an add_note of its own that raised):
      // the library says it instead.
      return false;
    }
  } catch (...) {
    return false;
  }
}

}  // namespace

void registerErrorNotes() { util::registerErrorNoter(addNote); }

}  // namespace quorvex_python
