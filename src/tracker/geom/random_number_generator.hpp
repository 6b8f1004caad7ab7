// Random numbers of the robust estimators.
//
// A generator holds no state: every draw comes from the Mersenne Twister of
// the drawing thread (util::threadRandomEngine), so estimators on different
// threads never share engine state. Constructing a generator reseeds the
// calling thread's engine; generators are passed around by shared pointer as
// a token that seeding has happened.
//
// Values are built from raw 32-bit engine outputs, never through the standard
// distributions, so that a seed gives the same draws with every standard library.
#pragma once

#include <cstdint>

#include <Eigen/Core>

namespace geom {

class RandomNumberGenerator {
 public:
  // Reseeds the calling thread's engine from the system clock.
  RandomNumberGenerator();
  // Reseeds the calling thread's engine with `seed`.
  explicit RandomNumberGenerator(std::uint32_t seed);

  // Standard mt19937 seeding of the calling thread's engine.
  void seed(std::uint32_t value);
  // seed() with the low 32 bits of the system time in 100-nanosecond ticks.
  void seedFromClock();

  // lower + (x mod (upper - lower + 1)) for the next engine output x, in
  // unsigned 32-bit arithmetic (a plain modulo, not an unbiased draw). Both
  // bounds are inclusive; every call consumes exactly one output.
  std::int32_t randomInt(std::int32_t lower, std::int32_t upper);

  // Four values 2u - 1 with u uniform in [0, 1) of 53 bits, each built from
  // two consecutive outputs. The first value drawn is component 3.
  Eigen::Vector4d randomVector4();
};

}  // namespace geom
