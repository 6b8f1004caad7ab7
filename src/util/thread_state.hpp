// Per-thread state of the estimation helpers. Each thread gets its own copy at
// its first use; reseeding on one thread never changes another's sequence.
#pragma once

#include <random>
#include <vector>

namespace util {

// Mersenne Twister engine of the calling thread, seeded with 5489 when the
// thread first uses it. Only geom::RandomNumberGenerator draws from it.
std::mt19937 &threadRandomEngine();

// Scratch vector into which the polynomial minimal solvers of the calling
// thread collect the real parts of polynomial roots.
std::vector<double> &threadPolynomialRoots();

}  // namespace util
