// The Python module's carrier of the library's error notes (util::noteError):
// a sentence added to an error on its way to Python, such as what a failed
// replay did with the files it writes at its end, goes onto the Python
// exception a callback raised as one of its notes (BaseException.add_note),
// which Python prints below the traceback.
#pragma once

namespace quorvex_python {

// Registers the carrier with the library; once, at module import.
void registerErrorNotes();

}  // namespace quorvex_python
