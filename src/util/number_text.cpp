/*
 * Prints a number with 6 significant digits and adds one at a time until strtod reads back the
 * same value; 17 digits are enough for any double.
 */
#include "util/number_text.hpp"

#include <cstdlib>

#include "util/logging.hpp"

namespace util {

namespace {

template <class T>
std::string shortestText(T value) {
  std::string text;
  for (int digits = 6; digits <= 17; ++digits) {
    text = formatString("%.*g", digits, static_cast<double>(value));
    // Comparing in T lets a float stop early: 0.1f is done at "0.1". A NaN equals nothing and runs
    // through all the rounds.
    if (static_cast<T>(std::strtod(text.c_str(), nullptr)) == value) break;
  }
  return text;
}

}  // namespace

std::string numberText(double value) { return shortestText(value); }
std::string numberText(float value) { return shortestText(value); }

}  // namespace util
