/*
 * Computes 1 / (a·√b) in double or mostly in float; a = 0.1 and b = 4 give 5.
 */
#include "util/reciprocal_scaled_sqrt.hpp"

#include <cmath>

namespace util {

double reciprocalScaledSqrt(double a, double b) { return 1.0 / (a * std::sqrt(b)); }

float reciprocalScaledSqrt(float a, float b) {
  const float scaled = a * std::sqrt(b);
  return static_cast<float>(1.0 / static_cast<double>(scaled));
}

}  // namespace util
