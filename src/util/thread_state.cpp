/*
 * Returns references to thread-local objects, so each thread uses its own without locking.
 */
#include "util/thread_state.hpp"

namespace util {

std::mt19937 &threadRandomEngine() {
  thread_local std::mt19937 engine(5489u);
  return engine;
}

std::vector<double> &threadPolynomialRoots() {
  thread_local std::vector<double> roots;
  return roots;
}

}  // namespace util
