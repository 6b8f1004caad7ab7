// 1 / (a·√b): the weight that whitens a residual of noise density a
// accumulated over a time b (an inverse standard deviation).
#pragma once

namespace util {

// No guard: a = 0 or b = 0 gives an infinity, b < 0 a NaN.
double reciprocalScaledSqrt(double a, double b);

// The root and the product in float, the reciprocal in double, rounded to
// float at the end.
float reciprocalScaledSqrt(float a, float b);

}  // namespace util
