/*
 * Adds a sentence to an exception by rethrowing it to learn its type, then building a new one of
 * the same type with longer text. Other types go to the registered callbacks in order until one
 * accepts, else the sentence is logged. One mutex guards the callback list.
 */
#include "util/error_note.hpp"

#include <mutex>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <vector>

#include "util/logging.hpp"
#include "util/save_failure.hpp"

namespace util {

namespace {

std::mutex noterMutex;
std::vector<ErrorNoter> &noters() {
  // Built on first call, so registration works even during static initialisation.
  static std::vector<ErrorNoter> registered;
  return registered;
}

std::string joined(const char *message, const std::string &note) {
  std::string text = message;
  // "Disk full" with note "Nothing saved." becomes "Disk full. Nothing saved."
  if (!text.empty() && text.back() != '.') text += '.';
  return text + " " + note;
}

}  // namespace

void registerErrorNoter(ErrorNoter noter) {
  std::lock_guard<std::mutex> lock(noterMutex);
  noters().push_back(std::move(noter));
}

std::exception_ptr noteError(std::exception_ptr error, const std::string &note) {
  if (!error || note.empty()) return error;
  // Only the exact kinds are made again: a kind derived from them (an
  // application's own) would lose what it adds.
  try {
    std::rethrow_exception(error);
  } catch (const SaveFailure &e) {
    // A derived type fails this test and falls through to the noters below.
    if (typeid(e) == typeid(SaveFailure)) {
      return std::make_exception_ptr(SaveFailure(joined(e.what(), note), e.files()));
    }
  } catch (const std::invalid_argument &e) {
    if (typeid(e) == typeid(std::invalid_argument)) {
      return std::make_exception_ptr(std::invalid_argument(joined(e.what(), note)));
    }
  } catch (const std::runtime_error &e) {
    if (typeid(e) == typeid(std::runtime_error)) {
      return std::make_exception_ptr(std::runtime_error(joined(e.what(), note)));
    }
  } catch (...) {
  }
  // Copied so noters run unlocked; one calling registerErrorNoter would otherwise deadlock.
  std::vector<ErrorNoter> asked;
  {
    std::lock_guard<std::mutex> lock(noterMutex);
    asked = noters();
  }
  for (const ErrorNoter &noter : asked) {
    if (noter(error, note)) return error;
  }
  logWarn("%s", note.c_str());
  return error;
}

}  // namespace util
