// Scopes for GCC 12 false positives in Eigen's AVX-512 code.
//
// Assigning a small fixed-size expression to a dynamic matrix or block goes
// through Eigen's 8-wide packet loop, which runs only for 8 values or more;
// GCC 12 cannot see that and reports the packet load of the 3- or 4-value
// temporary as out of bounds. Only functions with such assignments go
// between these two macros; other compilers and targets keep the warning.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13 && defined(__AVX512F__)
#define QUORVEX_SMALL_EIGEN_ASSIGNMENTS_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Warray-bounds\"")
#define QUORVEX_SMALL_EIGEN_ASSIGNMENTS_END _Pragma("GCC diagnostic pop")
#else
#define QUORVEX_SMALL_EIGEN_ASSIGNMENTS_BEGIN
#define QUORVEX_SMALL_EIGEN_ASSIGNMENTS_END
#endif
