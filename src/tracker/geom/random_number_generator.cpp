/*
 * Turns raw outputs of the calling thread's engine into seeds, bounded integers and doubles. Both
 * constructors go through seed(), so creating a generator restarts the sequence for everything
 * else drawing on that thread.
 */
#include "tracker/geom/random_number_generator.hpp"

#include <ctime>

#include "util/thread_state.hpp"

namespace geom {

namespace {

// Uniform double in [0, 1) of 53 bits from two consecutive outputs a, b.
double uniformFromOutputs(std::uint32_t a, std::uint32_t b) {
  // b gives the upper 32 bits and a its top 21, so the sum stays below 2^53 and converts exactly.
  // a = 0 and b = 2^31 give 0.5.
  const std::uint64_t bits = (static_cast<std::uint64_t>(b) << 21) + (a >> 11);
  return static_cast<double>(bits) * 0x1p-53;
}

}  // namespace

RandomNumberGenerator::RandomNumberGenerator() { seedFromClock(); }

RandomNumberGenerator::RandomNumberGenerator(std::uint32_t seed) { this->seed(seed); }

void RandomNumberGenerator::seed(std::uint32_t value) { util::threadRandomEngine().seed(value); }

void RandomNumberGenerator::seedFromClock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t ticks = static_cast<std::uint64_t>(now.tv_sec) * 10000000u +
                              static_cast<std::uint64_t>(now.tv_nsec) / 100u;
  seed(static_cast<std::uint32_t>(ticks));
}

std::int32_t RandomNumberGenerator::randomInt(std::int32_t lower, std::int32_t upper) {
  const std::uint32_t x = static_cast<std::uint32_t>(util::threadRandomEngine()());
  // Unsigned arithmetic avoids signed overflow for wide bounds. For -2 to 3 the range is 6, and x
  // = 10 gives offset 4, hence 2.
  const std::uint32_t range =
      static_cast<std::uint32_t>(upper) - static_cast<std::uint32_t>(lower) + 1u;
  // A range of 0 is the full 32-bit range, where x mod 2^32 is x itself.
  const std::uint32_t offset = range == 0u ? x : x % range;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(lower) + offset);
}

Eigen::Vector4d RandomNumberGenerator::randomVector4() {
  std::mt19937 &engine = util::threadRandomEngine();
  Eigen::Vector4d result;
  for (int i = 3; i >= 0; --i) {
    // Separate statements fix the order of the two draws, on which reproducible results depend.
    const std::uint32_t a = static_cast<std::uint32_t>(engine());
    const std::uint32_t b = static_cast<std::uint32_t>(engine());
    result[i] = 2.0 * uniformFromOutputs(a, b) - 1.0;
  }
  return result;
}

}  // namespace geom
