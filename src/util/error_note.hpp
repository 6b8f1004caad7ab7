// A sentence added to an error already on its way to the caller, such as
// what a failed run did with the files it writes at its end.
//
// The library's own errors (exactly std::runtime_error, std::invalid_argument
// or util::SaveFailure) are made again with the sentence appended. An error
// of any other kind keeps its kind: the noters that higher layers register
// are asked to carry it (the Python module adds it to a Python exception as a
// note); one that no noter carries is raised as it is, and the sentence goes
// to standard error as one "Quorvex WARN: " line instead.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace util {

// True when it added `note` to `error`, which then carries it.
using ErrorNoter = std::function<bool(const std::exception_ptr &error, const std::string &note)>;

// Registered once, at start-up (a module's initialisation); never removed.
void registerErrorNoter(ErrorNoter noter);

// The error to raise in place of `error`; `error` itself when the note is
// empty, the error is null, or its kind is not the library's.
std::exception_ptr noteError(std::exception_ptr error, const std::string &note);

}  // namespace util
