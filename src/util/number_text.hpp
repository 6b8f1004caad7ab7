// Numbers as messages show them: the shortest text that reads back as the
// same value, so a refused 90.0000001 is not printed as "90" and a 1e300 is
// not printed as 301 digits. A message prints only values it was given or
// measured; a figure computed from them that is not finite (a count of
// 1e308 s of samples) is said in words, never printed as "inf" or "nan".
#pragma once

#include <string>

namespace util {

// "1.5", "90.0000001", "1e+300", "-0"; non-finite values as "inf", "-inf"
// and "nan" (for the caller that prints what it was given).
std::string numberText(double value);
std::string numberText(float value);

}  // namespace util
